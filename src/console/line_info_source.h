// Where the running program's line information comes from: its own image, or, when that holds no
// line table, the first separate debug file that proves to be the program's own.
#pragma once

#include <cstdint>

#include "line_info/line_table.h"

namespace console {

// The program's line information as far as it is known: not looked for yet, found, or not to be
// had. Once a lookup finds it unreadable, it is never tried again.
enum class line_info_state : std::uint8_t { not_located, usable, unreadable };

struct located_line_info {
    line_info_state state = line_info_state::not_located;
    line_info::debug_sections sections;  // empty unless usable
    std::uintptr_t load_bias = 0;        // run-time address minus the address the file records
};

// The sections of the line information, with the bias of the running image: usable, or
// unreadable when the line table is nowhere to be found or cannot be made plain.
located_line_info locate_program_line_info();

}  // namespace console

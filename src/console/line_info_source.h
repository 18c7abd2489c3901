// Where the running program's line information comes from: its own image, or, when that holds no
// line table, the first separate debug file that proves to be the program's own.
#pragma once

#include <cstdint>

#include "line_info/failure.h"
#include "line_info/line_table.h"

namespace console {

struct located_line_info {
    line_info::failure reason = line_info::failure::none;  // failure::none when found
    line_info::debug_sections sections;                    // empty unless found
    std::uintptr_t load_bias = 0;  // run-time address minus the address the file records
};

// The sections of the line information, with the bias of the running image; a program whose line
// table is nowhere to be found gives its own image's failure.
located_line_info locate_program_line_info();

}  // namespace console

// The fixed memory that a stop reads the line information into: the program's own image file, one
// separate debug file, and (once a file has proved to be the program's own) its line sections
// expanded from their compressed form. It is zero-initialised static storage, so the program
// allocates nothing for it and no page of it is touched before a stop reads a file; a normal run
// never does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "line_info/compressed_section.h"

namespace console {

// The largest file that is read: the program's own image, or one debug file. A file is read whole
// (a debug link's CRC covers all of it), so its size is the room it needs.
inline constexpr std::size_t largest_line_info_file = std::size_t{32} << 20;

// Room for the program's own image file. It stays there for the whole stop: the marks that name
// its debug file (build ID, debug link) are read from it while each candidate is proved.
std::span<std::uint8_t> own_image_room();

// Room for one debug-file candidate. A candidate that does not prove to be the program's own is
// never needed again, so the next one is read over it.
std::span<std::uint8_t> debug_file_room();

// The most that the compressed line sections of one file may expand to, all three together.
inline constexpr std::size_t largest_expanded_sections = std::size_t{32} << 20;

// Room for the line sections of the file that serves, once expanded, and the workspace of the
// codec that expands them. Only a file that has proved to be the program's own is expanded, and
// only one file serves, so every expansion starts from the front.
line_info::expansion_memory expansion_room();

}  // namespace console

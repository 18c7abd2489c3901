// Where the running program's line information comes from: its own image, or, when that holds no
// line table, the first separate debug file that proves to be the program's own.
#pragma once

#include "line_info/image_sections.h"

namespace console {

// The sections of the line information, with the recorded base of the program's own image; a
// program whose line table is nowhere to be found gives its own image's failure.
line_info::section_search locate_program_line_info();

}  // namespace console

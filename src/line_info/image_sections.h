// Finding the debug sections, and where the code lies, in the program's own image file: an ELF
// file (32- or 64-bit, either byte order) or a PE file, whose long section names stand in the
// COFF string table.
#pragma once

#include <cstdint>

#include "line_info/byte_reader.h"
#include "line_info/failure.h"
#include "line_info/line_table.h"

namespace line_info {

// The sections that name and prove a separate debug file for an image: an ELF build-ID note
// section and a .gnu_debuglink section (ELF or PE), raw; empty when the image has none.
struct debug_file_marks {
    byte_span build_id_notes;  // .note.gnu.build-id
    byte_span debug_link;      // .gnu_debuglink
};

struct section_search {
    failure reason;  // failure::none when the sections were found
    debug_sections sections;
    // The base address that the file records for its image (a PE file's ImageBase; 0 for ELF,
    // whose loader reports the bias itself): the run-time image lies that far from it.
    std::uint64_t recorded_base;
    // Kept, with the recorded base, when the file holds no line table of its own: that is the
    // file whose line information lives elsewhere.
    debug_file_marks marks;
    bool big_endian;  // the file's byte order, which its marks follow
};

// Decides from the file's first bytes whether it is ELF or PE, and reads it as that.
section_search find_debug_sections(byte_span image);

}  // namespace line_info

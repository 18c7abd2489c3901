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

// How a wanted debug section lies in the file: plain, or compressed, either flagged
// SHF_COMPRESSED behind an ELF compression header or renamed .zdebug_* behind "ZLIB" and its
// size. The header is read where the section is found, since only there is the file's class
// known; the bytes are expanded later, once the file has proved to be the one wanted.
enum class section_coding : std::uint8_t {
    plain,
    zlib,
    zstd,
    unknown_type,  // a compression header of a type that no reader knows
    bad_header,    // a compressed section too short for its header, or without "ZLIB"
};

struct stored_section {
    section_coding coding = section_coding::plain;
    std::uint64_t size = 0;  // the size that the header declares for the expanded bytes
    byte_span bytes;         // the compressed stream past its header; the section when plain
};

// The three sections that the line-table reader reads, as found.
struct stored_sections {
    stored_section line;
    stored_section line_str;
    stored_section str;
};

struct section_search {
    failure reason = failure::none;  // failure::none when the sections were found
    // The plain sections; a compressed one stays empty here until it is expanded. A file
    // without a line table keeps only their byte order, which its marks follow.
    debug_sections sections;
    // The base address that the file records for its image (a PE file's ImageBase; 0 for ELF,
    // whose loader reports the bias itself): the run-time image lies that far from it.
    std::uint64_t recorded_base = 0;
    // Kept whenever the whole file was read: a file without a line table of its own names its
    // separate debug file by them, and a candidate debug file proves itself by its build ID.
    debug_file_marks marks;
    stored_sections stored;
};

// Decides from the file's first bytes whether it is ELF or PE, and reads it as that. A
// compressed wanted section is recorded in `stored`, for expand_sections to make plain.
section_search find_debug_sections(byte_span image);

}  // namespace line_info

// Reading the program's own source line information: the DWARF line table (.debug_line, with
// .debug_line_str and .debug_str for the names that it keeps elsewhere) in the program's image
// file. The bytes are untrusted: every read is bounds checked, nothing is allocated, and a
// malformed table gives a failure, never a crash, a hang or a read outside the given bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace line_table {

// A read-only run of bytes; empty when the section is absent.
struct byte_span {
    const std::uint8_t* bytes = nullptr;
    std::size_t size = 0;
};

// What one complete read of a set of sections tells later lookups in the same sections: the
// table is readable, and every row starts in [lowest_row, highest_row] (a table without rows has
// lowest_row above highest_row). An address covered by a sequence lies above one of its rows and
// at or below a later one, so an address outside (lowest_row, highest_row] has no row, and a
// lookup can say so without reading the table again. It holds for the spans and byte order it
// was taken from, and no others.
struct lookup_hull {
    bool known = false;
    byte_span line;
    byte_span line_str;
    byte_span str;
    bool big_endian = false;
    std::uint64_t lowest_row = 0;
    std::uint64_t highest_row = 0;
};

// The debug sections that the lookup needs, as found in an image file.
struct debug_sections {
    byte_span line;      // .debug_line
    byte_span line_str;  // .debug_line_str (DWARF 5 names)
    byte_span str;       // .debug_str (names given by DW_FORM_strp)
    bool big_endian = false;  // the byte order of the image, which the DWARF data follows
    // Filled in by look_up, so that the sections the error report keeps are read through once
    // however many addresses it looks up; mutable because a lookup reads the sections and only
    // remembers what it found. Like the answers' names, it relies on the bytes not changing.
    mutable lookup_hull hull;
};

enum class section_status : std::uint8_t { found, no_line_section, not_an_image };

struct section_search {
    section_status status;
    debug_sections sections;
};

// Locates the debug sections in an ELF image file (32- or 64-bit, either byte order).
section_search find_elf_sections(byte_span image);

// Locates the debug sections in a PE image file, whose long section names stand in the COFF
// string table. `image_base` receives the base address that the file records.
section_search find_pe_sections(byte_span image, std::uint64_t& image_base);

// Where an address lies in the sources.
struct source_position {
    std::string_view directory;  // empty when no directory is recorded for the file
    std::string_view file_name;  // meaningful when has_file_name
    bool has_file_name;
    std::uint64_t line;          // 0 when the table gives none
};

enum class lookup_status : std::uint8_t {
    found,       // `position` holds the answer
    no_row,      // the table was read, and no row covers the address
    unreadable,  // the table could not be read at all
};

struct lookup_result {
    lookup_status status;
    source_position position;
};

// The row for an address as the image file records it (load bias already taken off): the last
// row of a sequence that starts below the address, provided a later row of the same sequence
// (its end row included) starts at or above it. So a return address yields the row of the call
// in front of it. Records in `sections.hull` what a complete read learned, and uses it when it
// was taken from the spans that `sections` names now.
lookup_result look_up(const debug_sections& sections, std::uint64_t address);

}  // namespace line_table

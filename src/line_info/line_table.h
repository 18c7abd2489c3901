// Reading the program's own source line information: the DWARF line table (.debug_line, with
// .debug_line_str and .debug_str for the names that it keeps elsewhere) in the program's image
// file. The bytes are untrusted: every read goes through the bounds-checked byte reader, nothing
// is allocated or kept between calls, and a malformed table gives a failure with its reason,
// never a crash, a hang or a read outside the given bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "line_info/byte_reader.h"
#include "line_info/failure.h"

namespace line_info {

// Where the image's code lies, in the addresses its file records. A linker that drops an unused
// function leaves the function's line sequence at a tombstone address (0, or a value near the
// top), and in a position-independent image real code starts near 0, so a sequence counts only
// when it starts inside code. Sections not taken from an image know no code, and then every
// sequence counts.
struct code_ranges {
    static constexpr std::size_t capacity = 16;
    bool known = false;
    std::size_t count = 0;
    std::uint64_t start[capacity] = {};
    std::uint64_t end[capacity] = {};  // one past the last byte

    bool contains(std::uint64_t address) const {
        if (!known) return true;
        for (std::size_t i = 0; i < count; ++i) {
            if (address >= start[i] && address < end[i]) return true;
        }
        return false;
    }
};

// The debug sections that the lookup needs, as found in an image file.
struct debug_sections {
    byte_span line;           // .debug_line
    byte_span line_str;       // .debug_line_str (DWARF 5 names)
    byte_span str;            // .debug_str (names given by DW_FORM_strp)
    bool big_endian = false;  // the byte order of the image, which the DWARF data follows
    code_ranges code;
    // Why .debug_str could not be made plain, when it could not: a header that names a string
    // in it then cannot be read, and one that does not is read as ever.
    failure str_failure = failure::none;
};

// Whether a unit header of .debug_line names a string in .debug_str (DW_FORM_strp), as far as
// the units can be read: only then is .debug_str needed. GCC and clang name their files through
// .debug_line_str or in the header itself, and .debug_str is the largest of the three sections.
bool names_debug_str(const debug_sections& sections);

// Where an address lies in the sources.
struct source_position {
    std::string_view directory;  // empty when no directory is recorded for the file
    std::string_view file_name;  // empty when no name is recorded for the file
    std::uint64_t line = 0;      // 0 when the table gives none
};

enum class lookup_status : std::uint8_t {
    found,       // `position` holds the answer
    no_row,      // the table was read, and no row covers the address
    unreadable,  // the table could not be read at all; `reason` says why
};

struct lookup_result {
    lookup_status status = lookup_status::no_row;
    failure reason = failure::none;  // failure::none unless unreadable
    source_position position;
};

// The rows for addresses as the image file records them (load bias already taken off), all in
// one pass over the line programs: for each address the last row of a sequence that starts
// below it, provided a later row of the same sequence (its end row included) starts at or above
// it. So a return address yields the row of the call in front of it. Of the sequences that
// cover an address the one whose row starts highest wins, the first on a tie. `results` has a
// place for every address. The names in the answers point into the sections' bytes.
void look_up(const debug_sections& sections, std::span<const std::uint64_t> addresses,
             std::span<lookup_result> results);

// The same for one address.
lookup_result look_up(const debug_sections& sections, std::uint64_t address);

}  // namespace line_info

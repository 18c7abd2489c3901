// Finding the sections that the reader uses, and where the code lies, in an image file: an ELF
// file (32- or 64-bit, either byte order) or a PE file, whose long section names stand in the
// COFF string table. Only the file header, the section table and the section names are read;
// a found section is kept as the file stores it, and its bytes are read only when they are used.
#pragma once

#include <cstdint>

#include "line_info/byte_reader.h"
#include "line_info/failure.h"
#include "line_info/image_file.h"
#include "line_info/line_table.h"

namespace line_info {

// How a section's bytes stand for its plain bytes: as they are, behind an ELF compression header
// (SHF_COMPRESSED), or renamed .zdebug_* behind "ZLIB" and its size, the older GNU form.
enum class section_compression : std::uint8_t { none, compression_header, renamed };

// A section as its file stores it.
struct stored_section {
    bool found = false;
    std::uint64_t offset = 0;  // of its bytes in the file
    std::uint64_t size = 0;    // of its bytes in the file, a compression header's included
    section_compression compression = section_compression::none;
};

// What a file's headers say of it: the sections the reader uses, as stored, and where its code
// lies. The build-ID note and the debug link name and prove a separate debug file.
struct image_layout {
    failure reason = failure::none;  // failure::none when the file has a line table
    bool big_endian = false;         // the file's byte order, which its DWARF data follows
    bool is64 = false;               // the ELF class, which a compression header follows
    code_ranges code;
    // The base address that the file records for its image (a PE file's ImageBase; 0 for ELF,
    // whose loader reports the bias itself): the run-time image lies that far from it.
    std::uint64_t recorded_base = 0;
    stored_section line;           // .debug_line or .zdebug_line
    stored_section line_str;       // .debug_line_str or .zdebug_line_str
    stored_section str;            // .debug_str or .zdebug_str
    stored_section build_id_note;  // .note.gnu.build-id
    stored_section debug_link;     // .gnu_debuglink
};

// Reads the file's headers, deciding from its first bytes whether it is ELF or PE. A file without
// a line table gives failure::no_line_section with its byte order, recorded base and the two
// marks, which name and prove its separate debug file.
image_layout find_debug_sections(const image_file& file);

// The bytes of a part of the file, kept in the file's memory, as a bounds-checked cursor:
// `outside` when the part does not lie within the file, failure::unreadable_file when there is no
// memory for it or it cannot be read. The cursor's reads past
// its end are failure::truncated_image.
byte_reader read_part(const image_file& file, std::uint64_t offset, std::uint64_t count,
                      failure outside, bool big_endian, read_status& status);

}  // namespace line_info

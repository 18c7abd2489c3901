// Why the line information of an image could not be read: the first fault that a read met.
#pragma once

#include <cstdint>

namespace line_info {

enum class failure : std::uint8_t {
    none,
    // The image file.
    not_an_image,           // neither an ELF nor a PE file
    truncated_image,        // a header or table of the file runs past the file's end
    bad_section_table,      // entry size, name table or count that no section table has
    section_outside_image,  // a wanted section's bytes do not lie inside the file
    no_line_section,        // the file has no .debug_line with bytes in it
    compressed_section,     // a wanted section is compressed in a form that this build cannot undo
    unreadable_file,  // a part of the file cannot be had: it ends first, or there is no memory
    // A compressed section's expansion.
    bad_compression_header,   // too short for its compression header, or a .zdebug_* without "ZLIB"
    unknown_compression,      // a compression header of a type other than zlib and zstd
    implausible_size,         // a declared size past the ceiling, or past what zlib can give
    out_of_expansion_memory,  // no memory for the declared size or for the codec's state
    bad_compressed_data,      // the stream does not decode, or ends before its end
    expanded_size_mismatch,   // the bytes expanded are not as many as the declared size
    // The line table (DWARF 5 section 6.2, and the same section of DWARF 2 to 4).
    truncated_unit,          // a unit, or a field, table or opcode of it, runs past its end
    reserved_unit_length,    // a unit_length in the range that DWARF reserves (7.2.2)
    bad_version,             // a version other than 2 to 5
    bad_address_size,        // a DWARF 5 address_size of 0 or more than 8 bytes
    bad_header_field,        // a minimum_instruction_length, line_range or opcode_base of 0, or not
                             // 1 operation per instruction
    header_length_mismatch,  // the directory and file tables do not end where header_length says
    unknown_form,            // a DWARF 5 entry format names a form that a line table cannot hold
    entry_format_without_path,  // a DWARF 5 directory or file entry format without DW_LNCT_path
    string_outside_section,  // a name's offset or terminator lies outside its section
    bad_set_address,         // a DW_LNE_set_address operand of no byte or more than 8
    bad_extended_length,     // a known extended opcode whose operands do not end at its length
    line_below_zero,         // a row whose line register has gone below 0
};

}  // namespace line_info

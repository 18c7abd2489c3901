// The constants of the formats that the reader reads, each spelt as its standard spells it, so
// that a reader of the code can look it up there: DWARF 5 (section 7), the ELF gABI with its
// compression header, the GNU build-ID note, and the PE/COFF headers. The tests' image builder
// writes its files with the same ones.
//
// <elf.h>, <link.h> and <windows.h> define many of these names as macros, which would rewrite
// them here: no file that includes this header may include those.
#pragma once

#if defined(SHT_NOBITS) || defined(IMAGE_SCN_CNT_CODE)
#error "a system header has defined the format constants as macros: include it elsewhere"
#endif

#include <cstdint>

namespace line_info::format_constants {

// ---- DWARF 5 ----

// Line-table content types (7.22, table 7.27).
inline constexpr std::uint8_t DW_LNCT_path = 0x1;
inline constexpr std::uint8_t DW_LNCT_directory_index = 0x2;
inline constexpr std::uint8_t DW_LNCT_MD5 = 0x5;

// The forms that a line table's entry formats may name (7.5.6, table 7.6).
inline constexpr std::uint8_t DW_FORM_block2 = 0x03;
inline constexpr std::uint8_t DW_FORM_block4 = 0x04;
inline constexpr std::uint8_t DW_FORM_data2 = 0x05;
inline constexpr std::uint8_t DW_FORM_data4 = 0x06;
inline constexpr std::uint8_t DW_FORM_data8 = 0x07;
inline constexpr std::uint8_t DW_FORM_string = 0x08;
inline constexpr std::uint8_t DW_FORM_block = 0x09;
inline constexpr std::uint8_t DW_FORM_block1 = 0x0a;
inline constexpr std::uint8_t DW_FORM_data1 = 0x0b;
inline constexpr std::uint8_t DW_FORM_strp = 0x0e;
inline constexpr std::uint8_t DW_FORM_udata = 0x0f;
inline constexpr std::uint8_t DW_FORM_strx = 0x1a;
inline constexpr std::uint8_t DW_FORM_data16 = 0x1e;
inline constexpr std::uint8_t DW_FORM_line_strp = 0x1f;
inline constexpr std::uint8_t DW_FORM_strx1 = 0x25;
inline constexpr std::uint8_t DW_FORM_strx2 = 0x26;
inline constexpr std::uint8_t DW_FORM_strx3 = 0x27;
inline constexpr std::uint8_t DW_FORM_strx4 = 0x28;

// Standard opcodes (7.22, table 7.25).
inline constexpr std::uint8_t DW_LNS_copy = 0x01;
inline constexpr std::uint8_t DW_LNS_advance_pc = 0x02;
inline constexpr std::uint8_t DW_LNS_advance_line = 0x03;
inline constexpr std::uint8_t DW_LNS_set_file = 0x04;
inline constexpr std::uint8_t DW_LNS_set_column = 0x05;
inline constexpr std::uint8_t DW_LNS_negate_stmt = 0x06;
inline constexpr std::uint8_t DW_LNS_set_basic_block = 0x07;
inline constexpr std::uint8_t DW_LNS_const_add_pc = 0x08;
inline constexpr std::uint8_t DW_LNS_fixed_advance_pc = 0x09;
inline constexpr std::uint8_t DW_LNS_set_prologue_end = 0x0a;
inline constexpr std::uint8_t DW_LNS_set_epilogue_begin = 0x0b;
inline constexpr std::uint8_t DW_LNS_set_isa = 0x0c;

// Extended opcodes (7.22, table 7.26); DW_LNE_define_file is DWARF 2-4's, reserved in DWARF 5.
inline constexpr std::uint8_t DW_LNE_end_sequence = 0x01;
inline constexpr std::uint8_t DW_LNE_set_address = 0x02;
inline constexpr std::uint8_t DW_LNE_define_file = 0x03;
inline constexpr std::uint8_t DW_LNE_set_discriminator = 0x04;

// ---- ELF ----

// e_ident (gABI, "ELF Identification").
inline constexpr std::uint8_t EI_CLASS = 4;
inline constexpr std::uint8_t EI_DATA = 5;
inline constexpr std::uint8_t ELFCLASS32 = 1;
inline constexpr std::uint8_t ELFCLASS64 = 2;
inline constexpr std::uint8_t ELFDATA2LSB = 1;
inline constexpr std::uint8_t ELFDATA2MSB = 2;

// Section header fields (gABI, "Sections").
inline constexpr std::uint16_t SHN_XINDEX = 0xffff;
inline constexpr std::uint32_t SHT_PROGBITS = 1;
inline constexpr std::uint32_t SHT_STRTAB = 3;
inline constexpr std::uint32_t SHT_NOTE = 7;
inline constexpr std::uint32_t SHT_NOBITS = 8;
inline constexpr std::uint64_t SHF_ALLOC = 0x2;
inline constexpr std::uint64_t SHF_EXECINSTR = 0x4;
inline constexpr std::uint64_t SHF_COMPRESSED = 0x800;

// ch_type of a compression header (gABI, "Compressed Sections").
inline constexpr std::uint32_t ELFCOMPRESS_ZLIB = 1;
inline constexpr std::uint32_t ELFCOMPRESS_ZSTD = 2;

// The note type of a GNU build ID, whose owner name is "GNU".
inline constexpr std::uint32_t NT_GNU_BUILD_ID = 3;

// ---- PE/COFF ----

inline constexpr std::uint16_t IMAGE_DOS_SIGNATURE = 0x5a4d;     // "MZ"
inline constexpr std::uint32_t IMAGE_NT_SIGNATURE = 0x00004550;  // "PE\0\0"
inline constexpr std::uint16_t IMAGE_NT_OPTIONAL_HDR32_MAGIC = 0x10b;
inline constexpr std::uint16_t IMAGE_NT_OPTIONAL_HDR64_MAGIC = 0x20b;
inline constexpr std::uint32_t IMAGE_SIZEOF_FILE_HEADER = 20;
inline constexpr std::uint32_t IMAGE_SIZEOF_SECTION_HEADER = 40;
inline constexpr std::uint32_t IMAGE_SIZEOF_SYMBOL = 18;
inline constexpr std::uint32_t IMAGE_SCN_CNT_CODE = 0x00000020;
inline constexpr std::uint32_t IMAGE_SCN_MEM_EXECUTE = 0x20000000;

}  // namespace line_info::format_constants

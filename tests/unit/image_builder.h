// Hand-built image files and DWARF line tables for the tests: units of every version and format,
// line programs written with the opcodes' own names, ELF and PE files around them, and their
// debug sections compressed in each form.
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>
#if QUIZ_HAVE_ZSTD
// ZSTD_estimateDCtxSize, for the tests of the workspace that the reader asks for.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>
#endif

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// The reader's own names for them, which some tests take through this header.
#include "line_info/format_constants.h"
#include "line_info/line_table.h"

namespace test_image {

// The numbers of the formats as their standards give them, written here and not taken from the
// reader's own header, so that a number wrong there fails a test instead of moving the files
// with it. The names are the standards' (DWARF 5 section 7, the ELF gABI, the PE/COFF headers);
// <elf.h> and <link.h> define the ELF ones as macros and stay out.
namespace standard {
// DWARF 5, tables 7.27 (content types), 7.6 (forms), 7.25 and 7.26 (opcodes).
inline constexpr std::uint8_t DW_LNCT_path = 0x1;
inline constexpr std::uint8_t DW_LNCT_directory_index = 0x2;
inline constexpr std::uint8_t DW_LNCT_timestamp = 0x3;
inline constexpr std::uint8_t DW_LNCT_size = 0x4;
inline constexpr std::uint8_t DW_LNCT_MD5 = 0x5;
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
inline constexpr std::uint8_t DW_LNE_end_sequence = 0x01;
inline constexpr std::uint8_t DW_LNE_set_address = 0x02;
inline constexpr std::uint8_t DW_LNE_define_file = 0x03;
inline constexpr std::uint8_t DW_LNE_set_discriminator = 0x04;
// ELF gABI: e_ident, section header fields, compression header types; the GNU build-ID note.
inline constexpr std::uint8_t ELFCLASS32 = 1;
inline constexpr std::uint8_t ELFCLASS64 = 2;
inline constexpr std::uint8_t ELFDATA2LSB = 1;
inline constexpr std::uint8_t ELFDATA2MSB = 2;
inline constexpr std::uint16_t SHN_XINDEX = 0xffff;
inline constexpr std::uint32_t SHT_PROGBITS = 1;
inline constexpr std::uint32_t SHT_STRTAB = 3;
inline constexpr std::uint32_t SHT_NOTE = 7;
inline constexpr std::uint32_t SHT_NOBITS = 8;
inline constexpr std::uint64_t SHF_WRITE = 0x1;
inline constexpr std::uint64_t SHF_ALLOC = 0x2;
inline constexpr std::uint64_t SHF_EXECINSTR = 0x4;
inline constexpr std::uint64_t SHF_COMPRESSED = 0x800;
inline constexpr std::uint32_t ELFCOMPRESS_ZLIB = 1;
inline constexpr std::uint32_t ELFCOMPRESS_ZSTD = 2;
inline constexpr std::uint32_t NT_GNU_BUILD_ID = 3;
// PE/COFF: the signature, and a section's Characteristics.
inline constexpr std::uint32_t IMAGE_NT_SIGNATURE = 0x00004550;  // "PE\0\0"
inline constexpr std::uint32_t IMAGE_SCN_CNT_CODE = 0x00000020;
inline constexpr std::uint32_t IMAGE_SCN_MEM_EXECUTE = 0x20000000;
inline constexpr std::uint32_t IMAGE_SCN_MEM_READ = 0x40000000;
}  // namespace standard
using namespace standard;

using bytes = std::vector<std::uint8_t>;
using line_info::debug_sections;

// Appends values in a chosen byte order.
struct byte_writer {
    bool big_endian = false;
    bytes out;

    void u8(std::uint64_t v) { out.push_back(static_cast<std::uint8_t>(v)); }
    void fixed(std::uint64_t v, int width) {
        for (int i = 0; i < width; ++i) {
            const int shift = 8 * (big_endian ? width - 1 - i : i);
            u8(v >> shift);
        }
    }
    void u16(std::uint64_t v) { fixed(v, 2); }
    void u32(std::uint64_t v) { fixed(v, 4); }
    void u64(std::uint64_t v) { fixed(v, 8); }
    void uleb(std::uint64_t v) {
        do {
            std::uint8_t b = v & 0x7f;
            v >>= 7;
            if (v != 0) b |= 0x80;
            u8(b);
        } while (v != 0);
    }
    void sleb(std::int64_t v) {
        bool more = true;
        while (more) {
            std::uint8_t b = v & 0x7f;
            v >>= 7;
            more = !((v == 0 && (b & 0x40) == 0) || (v == -1 && (b & 0x40) != 0));
            if (more) b |= 0x80;
            u8(b);
        }
    }
    void str(const std::string& s) {
        out.insert(out.end(), s.begin(), s.end());
        u8(0);
    }
    void append(const bytes& b) { out.insert(out.end(), b.begin(), b.end()); }
};

// A line program, written with the opcodes' own names.
struct program_writer {
    byte_writer w;
    int address_size = 8;

    program_writer& set_address(std::uint64_t a) {
        w.u8(0);
        w.uleb(1 + static_cast<std::uint64_t>(address_size));
        w.u8(DW_LNE_set_address);
        w.fixed(a, address_size);
        return *this;
    }
    program_writer& end_sequence() {
        w.u8(0);
        w.uleb(1);
        w.u8(DW_LNE_end_sequence);
        return *this;
    }
    program_writer& define_file(const std::string& name, std::uint64_t dir) {
        byte_writer body;
        body.u8(DW_LNE_define_file);
        body.str(name);
        body.uleb(dir);
        body.uleb(0);
        body.uleb(0);
        w.u8(0);
        w.uleb(body.out.size());
        w.append(body.out);
        return *this;
    }
    program_writer& copy() { return op(DW_LNS_copy); }
    program_writer& advance_pc(std::uint64_t n) {
        op(DW_LNS_advance_pc);
        w.uleb(n);
        return *this;
    }
    program_writer& advance_line(std::int64_t n) {
        op(DW_LNS_advance_line);
        w.sleb(n);
        return *this;
    }
    program_writer& set_file(std::uint64_t f) {
        op(DW_LNS_set_file);
        w.uleb(f);
        return *this;
    }
    program_writer& fixed_advance_pc(std::uint64_t n) {
        op(DW_LNS_fixed_advance_pc);
        w.u16(n);
        return *this;
    }
    program_writer& op(std::uint8_t opcode) {
        w.u8(opcode);
        return *this;
    }
    // Emits a row at address + addr_step with line + line_step (line_base -5, line_range 14,
    // opcode_base 13).
    program_writer& special(int addr_step, int line_step) {
        const int opcode = 13 + (line_step + 5) + 14 * addr_step;
        EXPECT_TRUE(line_step >= -5 && line_step <= 8 && opcode <= 255)
            << "no special opcode for that";
        return op(static_cast<std::uint8_t>(opcode));
    }
};

struct file_name_entry {
    std::string name;
    std::uint64_t directory;
};

// DWARF 5 entry formats as (content type, form) pairs.
using entry_format = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// Everything a hand-built unit is made of; the defaults give a well-formed DWARF 4 unit.
struct unit_shape {
    int version = 4;
    bool dwarf64 = false;
    int address_size = 8;  // what a DWARF 5 header says
    bool big_endian = false;
    std::uint8_t min_inst_length = 1;
    std::uint8_t max_ops = 1;
    std::int8_t line_base = -5;
    std::uint8_t line_range = 14;
    std::uint8_t opcode_base = 13;
    std::vector<std::string> directories;  // v5: entry 0 is the compilation directory
    std::vector<file_name_entry> files;    // v5 from index 0, v2-4 from index 1
    // DWARF 5 only: directory paths go through .debug_line_str, file paths inline.
    entry_format directory_format = {{DW_LNCT_path, DW_FORM_line_strp}};
    entry_format file_format = {{DW_LNCT_path, DW_FORM_string},
                                {DW_LNCT_directory_index, DW_FORM_udata},
                                {DW_LNCT_MD5, DW_FORM_data16},
                                {0x2001, DW_FORM_data4}};
    bytes program;
};

// The sections for a set of units; .debug_line_str and .debug_str are filled as units need.
struct built_sections {
    bytes line;
    bytes line_str;
    bytes str;
    bool big_endian = false;

    debug_sections view() const {
        return {{line.data(), line.size()},
                {line_str.data(), line_str.size()},
                {str.data(), str.size()},
                big_endian,
                {}};
    }
};

inline std::string text_of_bytes(const bytes& b) { return std::string(b.begin(), b.end()); }

inline void write_offset(byte_writer& w, const unit_shape& shape, std::uint64_t offset) {
    w.fixed(offset, shape.dwarf64 ? 8 : 4);
}

inline std::uint64_t add_string(bytes& section, const std::string& s) {
    const std::uint64_t at = section.size();
    section.insert(section.end(), s.begin(), s.end());
    section.push_back(0);
    return at;
}

inline void write_form(byte_writer& w, const unit_shape& shape, built_sections& sections,
                       std::uint64_t form, const std::string& text, std::uint64_t number) {
    switch (form) {
        case DW_FORM_string: w.str(text); break;
        case DW_FORM_line_strp: write_offset(w, shape, add_string(sections.line_str, text)); break;
        case DW_FORM_strp: write_offset(w, shape, add_string(sections.str, text)); break;
        case DW_FORM_udata: w.uleb(number); break;
        case DW_FORM_data16: w.fixed(0, 8), w.fixed(0, 8); break;
        case DW_FORM_data4: w.u32(number); break;
        case DW_FORM_strx1: w.u8(0); break;
        // The other forms that an entry format may name, each with a value of its full width,
        // so that a reader that takes another width for it reads the next field wrong.
        case DW_FORM_data1: w.u8(number); break;
        case DW_FORM_data2: w.u16(number); break;
        case DW_FORM_data8: w.u64(number); break;
        case DW_FORM_strx: w.uleb(0x81); break;
        case DW_FORM_strx2: w.u16(0x8181); break;
        case DW_FORM_strx3: w.fixed(0x818181, 3); break;
        case DW_FORM_strx4: w.u32(0x81818181); break;
        case DW_FORM_block: w.uleb(3), w.u8(1), w.u8(2), w.u8(3); break;
        case DW_FORM_block1: w.u8(3), w.u8(1), w.u8(2), w.u8(3); break;
        case DW_FORM_block2: w.u16(3), w.u8(1), w.u8(2), w.u8(3); break;
        case DW_FORM_block4: w.u32(3), w.u8(1), w.u8(2), w.u8(3); break;
        default: FAIL() << "form the builder does not write: " << form;
    }
}

inline void write_v5_table(byte_writer& w, const unit_shape& shape, built_sections& sections,
                           const entry_format& format,
                           const std::vector<file_name_entry>& entries) {
    w.u8(format.size());
    for (auto [content, form] : format) {
        w.uleb(content);
        w.uleb(form);
    }
    w.uleb(entries.size());
    for (const file_name_entry& e : entries) {
        for (auto [content, form] : format) {
            write_form(w, shape, sections, form, e.name,
                       content == DW_LNCT_directory_index ? e.directory : 7);
        }
    }
}

inline bytes header_tables(const unit_shape& shape, built_sections& sections) {
    byte_writer w{shape.big_endian, {}};
    if (shape.version >= 5) {
        std::vector<file_name_entry> dirs;
        for (const std::string& d : shape.directories) dirs.push_back({d, 0});
        write_v5_table(w, shape, sections, shape.directory_format, dirs);
        write_v5_table(w, shape, sections, shape.file_format, shape.files);
    } else {
        for (const std::string& d : shape.directories) w.str(d);
        w.u8(0);
        for (const file_name_entry& f : shape.files) {
            w.str(f.name);
            w.uleb(f.directory);
            w.uleb(0);
            w.uleb(0);
        }
        w.u8(0);
    }
    return w.out;
}

inline void add_unit(built_sections& sections, const unit_shape& shape) {
    sections.big_endian = shape.big_endian;
    byte_writer header{shape.big_endian, {}};
    header.u8(shape.min_inst_length);
    if (shape.version >= 4) header.u8(shape.max_ops);
    header.u8(1);
    header.u8(static_cast<std::uint8_t>(shape.line_base));
    header.u8(shape.line_range);
    header.u8(shape.opcode_base);
    const std::uint8_t standard_lengths[] = {0, 1, 1, 1, 1, 0, 0, 0, 1, 0, 0, 1};
    for (int i = 1; i < shape.opcode_base; ++i) header.u8(i <= 12 ? standard_lengths[i - 1] : 2);
    header.append(header_tables(shape, sections));

    byte_writer body{shape.big_endian, {}};
    body.u16(static_cast<std::uint64_t>(shape.version));
    if (shape.version >= 5) {
        body.u8(static_cast<std::uint64_t>(shape.address_size));
        body.u8(0);
    }
    write_offset(body, shape, header.out.size());
    body.append(header.out);
    body.append(shape.program);

    byte_writer unit{shape.big_endian, {}};
    if (shape.dwarf64) {
        unit.u32(0xffffffff);
        unit.u64(body.out.size());
    } else {
        unit.u32(body.out.size());
    }
    unit.append(body.out);
    sections.line.insert(sections.line.end(), unit.out.begin(), unit.out.end());
}

inline unit_shape shape_with_files(int version) {
    unit_shape shape;
    shape.version = version;
    if (version >= 5) {
        shape.directories = {"/comp"};
        shape.files = {{"main.cpp", 0}, {"main.cpp", 0}};
    } else {
        shape.files = {{"main.cpp", 0}};
    }
    return shape;
}

// One sequence with a single row at `start` for `line`, ending at start + length.
inline bytes one_row(std::uint64_t start, std::uint64_t length, std::uint64_t line,
                     std::uint64_t file = 1) {
    program_writer p;
    p.set_file(file).set_address(start).advance_line(static_cast<std::int64_t>(line) - 1).copy();
    p.advance_pc(length).end_sequence();
    return p.w.out;
}

inline void patch_u32(bytes& b, std::size_t at, std::uint32_t v) {
    for (std::size_t i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// One ELF note: name and descriptor sizes, type, then the name and descriptor, each padded to 4.
inline bytes elf_note(std::uint32_t type, const std::string& name, const bytes& descriptor,
                      bool big_endian = false) {
    byte_writer w{big_endian, {}};
    w.u32(name.size()), w.u32(descriptor.size()), w.u32(type);
    w.out.insert(w.out.end(), name.begin(), name.end());
    w.out.resize((w.out.size() + 3) & ~std::size_t{3}, 0);
    w.append(descriptor);
    w.out.resize((w.out.size() + 3) & ~std::size_t{3}, 0);
    return w.out;
}

// The GNU build-ID note, whose owner name "GNU" keeps its NUL.
inline bytes build_id_note(const bytes& id, bool big_endian = false) {
    return elf_note(NT_GNU_BUILD_ID, std::string("GNU\0", 4), id, big_endian);
}

// A .gnu_debuglink section: the name, its NUL, padding to 4, then the CRC-32.
inline bytes debug_link_section(const std::string& name, std::uint32_t crc,
                                bool big_endian = false) {
    byte_writer w{big_endian, {}};
    w.str(name);
    w.out.resize((w.out.size() + 3) & ~std::size_t{3}, 0);
    w.u32(crc);
    return w.out;
}

struct elf_section_entry {
    std::string name;
    std::uint32_t type;
    bytes content;
    std::uint64_t flags = 0;
    std::uint64_t address = 0;
};

// An ELF file: header, section contents, then the section header table with a name table last.
inline bytes make_elf(bool is64, bool big_endian, std::vector<elf_section_entry> sections) {
    byte_writer names{big_endian, {0}};
    const std::size_t header_size = is64 ? 64 : 52;
    const std::size_t entry_size = is64 ? 64 : 40;
    sections.push_back({".shstrtab", SHT_STRTAB, {}});
    std::vector<std::uint64_t> name_offsets, content_offsets;
    for (const auto& s : sections) name_offsets.push_back(add_string(names.out, s.name));
    sections.back().content = names.out;
    byte_writer contents{big_endian, {}};
    for (const auto& s : sections) {
        content_offsets.push_back(header_size + contents.out.size());
        if (s.type != SHT_NOBITS) contents.append(s.content);
    }
    const std::uint64_t table_at = header_size + contents.out.size();

    byte_writer w{big_endian,
                  {0x7f, 'E', 'L', 'F', is64 ? ELFCLASS64 : ELFCLASS32,
                   big_endian ? ELFDATA2MSB : ELFDATA2LSB, 1}};
    w.out.resize(16, 0);
    const int word = is64 ? 8 : 4;
    w.u16(1), w.u16(62), w.u32(1);       // type, machine, version
    w.fixed(0, word), w.fixed(0, word);  // entry, phoff
    w.fixed(table_at, word);             // shoff
    w.u32(0), w.u16(header_size), w.u16(0), w.u16(0);
    w.u16(entry_size), w.u16(sections.size() + 1), w.u16(sections.size());
    w.append(contents.out);
    w.out.resize(w.out.size() + entry_size, 0);  // the null section
    for (std::size_t i = 0; i < sections.size(); ++i) {
        const std::size_t start = w.out.size();
        w.u32(name_offsets[i]), w.u32(sections[i].type);
        w.fixed(sections[i].flags, word), w.fixed(sections[i].address, word);
        w.fixed(content_offsets[i], word), w.fixed(sections[i].content.size(), word);
        w.out.resize(start + entry_size, 0);
    }
    return w.out;
}

// Moves the section count, the name table's index or both of an ELF file that make_elf wrote
// into section 0, as a file with too many sections for the header keeps them: e_shnum 0 with
// the count in section 0's sh_size, e_shstrndx SHN_XINDEX with the index in its sh_link.
inline void keep_in_section_0(bytes& elf, bool count, bool names_index) {
    const bool is64 = elf[4] == ELFCLASS64;
    const bool big_endian = elf[5] == ELFDATA2MSB;
    const std::size_t shoff_at = is64 ? 0x28 : 0x20, shnum_at = is64 ? 0x3c : 0x30;
    const auto field = [&](std::size_t at, int width) {
        std::uint64_t v = 0;
        for (int i = 0; i < width; ++i) {
            v |= std::uint64_t{elf[at + static_cast<std::size_t>(i)]}
                 << (8 * (big_endian ? width - 1 - i : i));
        }
        return v;
    };
    const auto put = [&](std::size_t at, std::uint64_t v, int width) {
        for (int i = 0; i < width; ++i) {
            elf[at + static_cast<std::size_t>(i)] =
                static_cast<std::uint8_t>(v >> (8 * (big_endian ? width - 1 - i : i)));
        }
    };
    const auto section0 = static_cast<std::size_t>(field(shoff_at, is64 ? 8 : 4));
    // sh_size and sh_link of section 0 (gABI, "Sections": Elf32_Shdr and Elf64_Shdr).
    const std::size_t size_at = section0 + (is64 ? 32 : 20), link_at = section0 + (is64 ? 40 : 24);
    if (count) {
        put(size_at, field(shnum_at, 2), is64 ? 8 : 4);
        put(shnum_at, 0, 2);
    }
    if (names_index) {
        put(link_at, field(shnum_at + 2, 2), 4);
        put(shnum_at + 2, SHN_XINDEX, 2);
    }
}

struct pe_section_entry {
    std::string name;  // longer than 8: through the string table
    bytes content;
    std::uint32_t padding;  // raw bytes past the content, as the linker pads them
    std::uint32_t characteristics = 0;
};

inline bytes make_pe(bool pe32_plus, std::uint64_t image_base,
                     const std::vector<pe_section_entry>& sections) {
    byte_writer w;
    w.out.resize(0x40, 0);
    w.out[0] = 'M', w.out[1] = 'Z';
    w.out[0x3c] = 0x40;
    const std::uint32_t optional_size = pe32_plus ? 0xf0 : 0xe0;
    const std::uint32_t table_at = 0x40 + 24 + optional_size;
    std::uint32_t data_at = table_at + 40 * static_cast<std::uint32_t>(sections.size());
    std::vector<std::uint32_t> raw_offsets;
    for (const auto& s : sections) {
        raw_offsets.push_back(data_at);
        data_at += static_cast<std::uint32_t>(s.content.size()) + s.padding;
    }
    const std::uint32_t symbols_at = data_at, symbol_count = 2;

    w.u32(IMAGE_NT_SIGNATURE);
    w.u16(pe32_plus ? 0x8664 : 0x14c), w.u16(sections.size()), w.u32(0);
    w.u32(symbols_at), w.u32(symbol_count), w.u16(optional_size), w.u16(0x22);
    const std::size_t optional_at = w.out.size();
    w.out.resize(optional_at + optional_size, 0);
    w.out[optional_at] = 0x0b, w.out[optional_at + 1] = pe32_plus ? 0x02 : 0x01;
    for (std::size_t i = 0; i < (pe32_plus ? 8u : 4u); ++i) {
        w.out[optional_at + (pe32_plus ? 24u : 28u) + i] =
            static_cast<std::uint8_t>(image_base >> (8 * i));
    }

    bytes string_table(4, 0);
    for (std::size_t i = 0; i < sections.size(); ++i) {
        const auto& s = sections[i];
        std::string field = s.name;
        if (s.name.size() > 8) field = "/" + std::to_string(add_string(string_table, s.name));
        field.resize(8, '\0');
        w.out.insert(w.out.end(), field.begin(), field.end());
        w.u32(s.content.size()), w.u32(0x1000 * (i + 1));  // VirtualSize, VirtualAddress
        w.u32(s.content.size() + s.padding), w.u32(raw_offsets[i]);
        w.out.resize(w.out.size() + 12, 0);
        w.u32(s.characteristics);
    }
    for (const auto& s : sections) {
        w.append(s.content);
        w.out.resize(w.out.size() + s.padding, 0);
    }
    w.out.resize(w.out.size() + 18 * symbol_count, 0);
    patch_u32(string_table, 0, static_cast<std::uint32_t>(string_table.size()));
    w.append(string_table);
    return w.out;
}

// The COFF file header of a file that make_pe wrote, at 4 past e_lfanew (0x40): TimeDateStamp
// at 4, PointerToSymbolTable at 8, NumberOfSymbols at 12 (PE/COFF, "COFF File Header").
inline void set_coff_field(bytes& pe, std::size_t offset, std::uint32_t value) {
    patch_u32(pe, 0x44 + offset, value);
}
inline constexpr std::size_t TimeDateStamp_at = 4;
inline constexpr std::size_t PointerToSymbolTable_at = 8;
inline constexpr std::size_t NumberOfSymbols_at = 12;

// ---- Compressed sections ----

// A zlib stream of the bytes, as compress2 makes it.
inline bytes zlib_stream(const bytes& plain) {
    uLongf size = compressBound(plain.size());
    bytes out(size);
    EXPECT_EQ(compress2(out.data(), &size, plain.data(), plain.size(), 9), Z_OK);
    out.resize(size);
    return out;
}

#if QUIZ_HAVE_ZSTD
// One zstd frame per part, one after another, as a linker may write a section.
inline bytes zstd_frames(const std::vector<bytes>& parts) {
    bytes out;
    for (const bytes& part : parts) {
        bytes frame(ZSTD_compressBound(part.size()));
        const std::size_t size =
            ZSTD_compress(frame.data(), frame.size(), part.data(), part.size(), 3);
        EXPECT_FALSE(ZSTD_isError(size));
        frame.resize(size);
        out.insert(out.end(), frame.begin(), frame.end());
    }
    return out;
}
#endif

// An SHF_COMPRESSED section's bytes: Elf32_Chdr or Elf64_Chdr in the file's class and byte
// order, then the compressed stream.
inline bytes elf_compressed(bool is64, bool big_endian, std::uint32_t type,
                            std::uint64_t declared_size, const bytes& stream) {
    byte_writer w{big_endian, {}};
    w.u32(type);
    if (is64) {
        w.u32(0);  // ch_reserved
        w.u64(declared_size);
        w.u64(1);  // ch_addralign
    } else {
        w.u32(declared_size);
        w.u32(1);
    }
    w.append(stream);
    return w.out;
}

// A .zdebug_* section's bytes: "ZLIB", the expanded size as 8 bytes big-endian, the zlib stream.
inline bytes zdebug(std::uint64_t declared_size, const bytes& stream) {
    byte_writer w{true, {'Z', 'L', 'I', 'B'}};
    w.u64(declared_size);
    w.append(stream);
    return w.out;
}

}  // namespace test_image

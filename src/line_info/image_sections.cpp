// Finding the sections that the reader uses in an image file. The file is untrusted: every part
// is checked against the file's size before it is asked for, every field is read through the byte
// reader in 64-bit arithmetic, and the first field that does not fit ends the search with its
// reason.
#include "line_info/image_sections.h"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>

#include "line_info/byte_reader.h"
#include "line_info/failure.h"
#include "line_info/format_constants.h"
#include "line_info/image_file.h"
#include "line_info/line_table.h"

namespace line_info {
namespace {

using namespace format_constants;

// A fixed field of a header: where it lies from the header's start, and how many bytes it takes.
// Every such field is read one way, checked against the bytes of the header that holds it.
struct field {
    std::uint64_t at;
    std::size_t width;
};

std::uint64_t field_value(byte_reader& header, field f) {
    return header.unsigned_at(f.at, f.width);
}

// The parts of one file that a search reads, with the failure they share.
struct file_parts {
    const image_file& file;
    read_status& status;
    bool big_endian = false;

    byte_reader part(std::uint64_t offset, std::uint64_t count,
                     failure outside = failure::truncated_image) const {
        return read_part(file, offset, count, outside, big_endian, status);
    }
    bool failed() const { return status.reason != failure::none; }
    bool require(bool holds, failure reason) const {
        if (!holds && status.reason == failure::none) status.reason = reason;
        return holds && !failed();
    }
};

// The slot of a wanted section by its name; none for a section that is not wanted. `renamed` is
// the older GNU form of compression.
struct section_slot {
    stored_section* section = nullptr;
    bool renamed = false;
    bool mark = false;  // a build-ID note or debug link, which is never read compressed
};

section_slot slot_for(std::string_view name, image_layout& layout) {
    if (name == ".debug_line") return {.section = &layout.line};
    if (name == ".debug_line_str") return {.section = &layout.line_str};
    if (name == ".debug_str") return {.section = &layout.str};
    if (name == ".zdebug_line") return {.section = &layout.line, .renamed = true};
    if (name == ".zdebug_line_str") return {.section = &layout.line_str, .renamed = true};
    if (name == ".zdebug_str") return {.section = &layout.str, .renamed = true};
    if (name == ".note.gnu.build-id") return {.section = &layout.build_id_note, .mark = true};
    if (name == ".gnu_debuglink") return {.section = &layout.debug_link, .mark = true};
    return {};
}

// The first section of a wanted name that has its bytes in the file wins, compressed or not.
void keep(const section_slot& slot, std::uint64_t offset, std::uint64_t size,
          section_compression compression) {
    if (slot.section->found) return;
    *slot.section = {.found = true,
                     .offset = offset,
                     .size = size,
                     .compression = slot.renamed ? section_compression::renamed : compression};
}

// Code ranges past the capacity widen the last one: a lookup may then count a sequence that lies
// between two of them, never leave out one inside code.
void add_code_range(std::uint64_t start, std::uint64_t size, code_ranges& code) {
    if (size == 0) return;
    const std::uint64_t end = size > ~std::uint64_t{0} - start ? ~std::uint64_t{0} : start + size;
    if (code.count < code_ranges::capacity) {
        code.start[code.count] = start;
        code.end[code.count] = end;
        ++code.count;
        return;
    }
    std::uint64_t& last_start = code.start[code_ranges::capacity - 1];
    std::uint64_t& last_end = code.end[code_ranges::capacity - 1];
    if (start < last_start) last_start = start;
    if (end > last_end) last_end = end;
}

// The file's header as far as the file has one: the ELF header (52 or 64 bytes), or the DOS
// header (64 bytes) that leads to a PE file's other headers.
constexpr std::uint64_t file_header_size = 64;

// ---- ELF ----

// Where the fields that the search reads lie, by file class: in the ELF header, and in a section
// header.
struct elf_fields {
    field e_shoff, e_shentsize, e_shnum, e_shstrndx;
    field sh_name, sh_type, sh_flags, sh_addr, sh_offset, sh_size, sh_link;
    std::uint64_t shdr_size;  // Elf32_Shdr or Elf64_Shdr: the least e_shentsize
};

// By header: the ELF header's fields, then a section header's.
// clang-format off
constexpr elf_fields elf32_fields{
    .e_shoff = {0x20, 4}, .e_shentsize = {0x2e, 2}, .e_shnum = {0x30, 2}, .e_shstrndx = {0x32, 2},
    .sh_name = {0, 4}, .sh_type = {4, 4}, .sh_flags = {8, 4}, .sh_addr = {12, 4},
        .sh_offset = {16, 4}, .sh_size = {20, 4}, .sh_link = {24, 4}, .shdr_size = 40};
constexpr elf_fields elf64_fields{
    .e_shoff = {0x28, 8}, .e_shentsize = {0x3a, 2}, .e_shnum = {0x3c, 2}, .e_shstrndx = {0x3e, 2},
    .sh_name = {0, 4}, .sh_type = {4, 4}, .sh_flags = {8, 8}, .sh_addr = {16, 8},
        .sh_offset = {24, 8}, .sh_size = {32, 8}, .sh_link = {40, 4}, .shdr_size = 64};
// clang-format on

// The fields of a section header that the search uses, past its name.
struct elf_section {
    std::uint64_t sh_type = 0;
    std::uint64_t sh_flags = 0;
    std::uint64_t sh_addr = 0;
    std::uint64_t sh_offset = 0;
    std::uint64_t sh_size = 0;
    std::uint64_t sh_link = 0;
};

elf_section elf_section_in(byte_reader header, const elf_fields& fields) {
    return {.sh_type = field_value(header, fields.sh_type),
            .sh_flags = field_value(header, fields.sh_flags),
            .sh_addr = field_value(header, fields.sh_addr),
            .sh_offset = field_value(header, fields.sh_offset),
            .sh_size = field_value(header, fields.sh_size),
            .sh_link = field_value(header, fields.sh_link)};
}

struct elf_section_table {
    byte_reader headers;  // every section header, section 0's first
    std::uint64_t entry_size = 0;
    std::uint64_t count = 0;
    std::uint64_t names_index = 0;  // the section that holds the section names
};

// Reads the section table that the file header points to, with the count and the name table's
// index taken from section 0 past 0xff00 sections. False once a field is missing or impossible.
bool read_elf_section_table(const file_parts& file, byte_reader& header, const elf_fields& fields,
                            elf_section_table& table) {
    const std::uint64_t offset = field_value(header, fields.e_shoff);
    table.entry_size = field_value(header, fields.e_shentsize);
    table.count = field_value(header, fields.e_shnum);
    table.names_index = field_value(header, fields.e_shstrndx);
    if (file.failed()) return false;
    if (!file.require(offset != 0 && table.entry_size >= fields.shdr_size,
                      failure::bad_section_table)) {
        return false;
    }
    if (table.count == 0 || table.names_index == SHN_XINDEX) {
        const elf_section first = elf_section_in(file.part(offset, table.entry_size), fields);
        if (table.count == 0) table.count = first.sh_size;
        if (table.names_index == SHN_XINDEX) table.names_index = first.sh_link;
    }
    if (!file.require(table.count <= file.file.size / table.entry_size, failure::truncated_image)) {
        return false;
    }
    table.headers = file.part(offset, table.count * table.entry_size);
    return file.require(table.names_index < table.count, failure::bad_section_table);
}

// A wanted section's place: none for a NOBITS one, which has no bytes in the file. A mark is
// read raw, so a compressed one fails the search.
void keep_elf_section(const file_parts& file, const elf_section& section,
                      const section_slot& slot) {
    if (section.sh_type == SHT_NOBITS) return;
    const bool flagged = (section.sh_flags & SHF_COMPRESSED) != 0;
    if (!file.require(!flagged || !slot.mark, failure::compressed_section)) return;
    const bool inside = section.sh_offset <= file.file.size &&
                        section.sh_size <= file.file.size - section.sh_offset;
    if (!file.require(inside, failure::section_outside_image)) return;
    keep(slot, section.sh_offset, section.sh_size,
         flagged ? section_compression::compression_header : section_compression::none);
}

// Every section after section 0: where the code lies, and where the wanted sections lie. Of most
// sections only the name and the flags are read.
void read_elf_sections(const file_parts& file, const elf_fields& fields,
                       const elf_section_table& table, byte_reader names, image_layout& layout) {
    constexpr std::uint64_t code_flags = SHF_ALLOC | SHF_EXECINSTR;
    byte_reader headers = table.headers;
    headers.skip(table.entry_size);  // section 0 holds no section
    for (std::uint64_t i = 1; i < table.count && !file.failed(); ++i) {
        byte_reader header = headers.child(table.entry_size);
        const bool code = (field_value(header, fields.sh_flags) & code_flags) == code_flags;
        const section_slot slot =
            slot_for(names.string_at(field_value(header, fields.sh_name)), layout);
        if (names.failed()) break;
        if (!code && slot.section == nullptr) continue;
        const elf_section section = elf_section_in(header, fields);
        if (code) add_code_range(section.sh_addr, section.sh_size, layout.code);
        if (slot.section != nullptr) keep_elf_section(file, section, slot);
    }
}

void find_elf_sections(file_parts& file, byte_reader& header, image_layout& layout) {
    const std::uint64_t file_class = header.unsigned_at(EI_CLASS, 1);
    const std::uint64_t byte_order = header.unsigned_at(EI_DATA, 1);
    if (!file.require((file_class == ELFCLASS32 || file_class == ELFCLASS64) &&
                          (byte_order == ELFDATA2LSB || byte_order == ELFDATA2MSB),
                      failure::not_an_image)) {
        return;
    }
    file.big_endian = byte_order == ELFDATA2MSB;
    header.big_endian = file.big_endian;
    layout.big_endian = file.big_endian;
    layout.is64 = file_class == ELFCLASS64;
    const elf_fields& fields = layout.is64 ? elf64_fields : elf32_fields;
    elf_section_table table;
    if (!read_elf_section_table(file, header, fields, table)) return;
    const elf_section names_header = elf_section_in(
        table.headers.part(table.names_index * table.entry_size, table.entry_size), fields);
    if (!file.require(names_header.sh_type != SHT_NOBITS, failure::bad_section_table)) return;
    read_elf_sections(file, fields, table, file.part(names_header.sh_offset, names_header.sh_size),
                      layout);
}

// ---- PE ----

// Where the fields that the search reads lie, under the PE format's names: the DOS header's
// pointer to the PE signature; past the signature, the COFF file header; after it, the optional
// header, whose ImageBase lies by its magic; and a section header.
constexpr field e_lfanew{0x3c, 4};
constexpr std::uint64_t signature_size = 4;
constexpr field NumberOfSections{2, 2};
constexpr field PointerToSymbolTable{8, 4};
constexpr field NumberOfSymbols{12, 4};
constexpr field SizeOfOptionalHeader{16, 2};
constexpr field Magic{0, 2};
constexpr field ImageBase_of_PE32{28, 4};
constexpr field ImageBase_of_PE32_plus{24, 8};
constexpr field VirtualSize{8, 4};
constexpr field VirtualAddress{12, 4};
constexpr field SizeOfRawData{16, 4};
constexpr field PointerToRawData{20, 4};
constexpr field Characteristics{36, 4};

struct pe_headers {
    byte_reader section_table;
    std::uint64_t section_count = 0;
    std::uint64_t string_table_at = 0;  // 0 when the file has no symbol table
    std::uint64_t image_base = 0;
    byte_reader string_table;  // read when a long name first needs it
    bool string_table_read = false;
};

// Reads the COFF and optional headers that the DOS header leads to; false when they are not
// those of a PE file.
bool read_pe_headers(const file_parts& file, byte_reader& dos_header, pe_headers& headers) {
    const std::uint64_t pe_at = field_value(dos_header, e_lfanew);
    if (file.failed()) return false;
    byte_reader signature = file.part(pe_at, signature_size);
    if (!file.require(signature.unsigned_at(0, signature_size) == IMAGE_NT_SIGNATURE,
                      failure::not_an_image)) {
        return false;
    }
    byte_reader coff = file.part(pe_at + signature_size, IMAGE_SIZEOF_FILE_HEADER);
    headers.section_count = field_value(coff, NumberOfSections);
    const std::uint64_t symbol_table = field_value(coff, PointerToSymbolTable);
    const std::uint64_t symbol_count = field_value(coff, NumberOfSymbols);
    const std::uint64_t optional_at = pe_at + signature_size + IMAGE_SIZEOF_FILE_HEADER;
    const std::uint64_t optional_size = field_value(coff, SizeOfOptionalHeader);
    byte_reader optional = file.part(optional_at, optional_size);
    const std::uint64_t magic = field_value(optional, Magic);
    if (magic == IMAGE_NT_OPTIONAL_HDR32_MAGIC) {
        headers.image_base = field_value(optional, ImageBase_of_PE32);
    } else if (!file.require(magic == IMAGE_NT_OPTIONAL_HDR64_MAGIC, failure::not_an_image)) {
        return false;
    } else {
        headers.image_base = field_value(optional, ImageBase_of_PE32_plus);
    }
    headers.section_table =
        file.part(optional_at + optional_size, headers.section_count * IMAGE_SIZEOF_SECTION_HEADER);
    headers.string_table_at =
        symbol_table == 0 ? 0 : symbol_table + symbol_count * IMAGE_SIZEOF_SYMBOL;
    return !file.failed();
}

// The 8-byte name field, NUL-padded, or all 8 bytes when the name fills it.
std::string_view pe_short_name(byte_reader header) {
    const auto* text = reinterpret_cast<const char*>(header.take(8));
    if (text == nullptr) return {};
    std::size_t length = 0;
    while (length < 8 && text[length] != 0) ++length;
    return {text, length};
}

// The COFF string table, whose first 4 bytes give its size, read whole the first time a long
// name needs it.
byte_reader& pe_string_table(const file_parts& file, pe_headers& headers) {
    if (!headers.string_table_read) {
        headers.string_table_read = true;
        const std::uint64_t table_size = file.part(headers.string_table_at, 4).unsigned_at(0, 4);
        headers.string_table = file.part(headers.string_table_at, table_size);
    }
    return headers.string_table;
}

// The section name: the short name, or for "/NNN" the name at decimal offset NNN in the COFF
// string table.
std::string_view pe_section_name(const file_parts& file, pe_headers& headers, byte_reader header) {
    const std::string_view name = pe_short_name(header);
    if (name.size() < 2 || name[0] != '/' || headers.string_table_at == 0) return name;
    std::uint64_t offset = 0;
    for (std::size_t i = 1; i < name.size(); ++i) {
        if (name[i] < '0' || name[i] > '9') return name;
        offset = offset * 10 + static_cast<std::uint64_t>(name[i] - '0');
    }
    return pe_string_table(file, headers).string_at(offset);
}

// Where a wanted section's raw bytes lie; the linker may pad them past the size that the section
// fills.
void keep_pe_section(const file_parts& file, byte_reader header, const section_slot& slot) {
    const std::uint64_t virtual_size = field_value(header, VirtualSize);
    std::uint64_t raw_size = field_value(header, SizeOfRawData);
    const std::uint64_t raw_offset = field_value(header, PointerToRawData);
    if (virtual_size != 0 && virtual_size < raw_size) raw_size = virtual_size;
    if (raw_size == 0) return;
    const bool inside = raw_offset <= file.file.size && raw_size <= file.file.size - raw_offset;
    if (!file.require(inside, failure::section_outside_image)) return;
    keep(slot, raw_offset, raw_size, section_compression::none);
}

void find_pe_sections(const file_parts& file, byte_reader& dos_header, image_layout& layout) {
    constexpr std::uint64_t code_characteristics = IMAGE_SCN_CNT_CODE | IMAGE_SCN_MEM_EXECUTE;
    pe_headers headers;
    if (!read_pe_headers(file, dos_header, headers)) return;
    byte_reader section_table = headers.section_table;
    for (std::uint64_t i = 0; i < headers.section_count && !file.failed(); ++i) {
        byte_reader header = section_table.child(IMAGE_SIZEOF_SECTION_HEADER);
        if ((field_value(header, Characteristics) & code_characteristics) != 0) {
            add_code_range(headers.image_base + field_value(header, VirtualAddress),
                           field_value(header, VirtualSize), layout.code);
        }
        const section_slot slot = slot_for(pe_section_name(file, headers, header), layout);
        if (slot.section != nullptr) keep_pe_section(file, header, slot);
    }
    layout.recorded_base = headers.image_base;
}

// The header's first bytes, as they lie in the file; a file too short to hold them has none.
std::uint64_t magic_of(byte_span header, std::size_t width) {
    read_status status;
    byte_reader bytes = reader_over(header, false, failure::not_an_image, status);
    return bytes.unsigned_at(0, width);
}

// A search that failed answers nothing but its reason.
image_layout failed_search(failure reason) {
    image_layout failed;
    failed.reason = reason;
    return failed;
}

// A file without a line table of its own answers what finds and proves its debug file.
image_layout without_line_table(const image_layout& found) {
    image_layout marks = failed_search(failure::no_line_section);
    marks.big_endian = found.big_endian;
    marks.is64 = found.is64;
    marks.recorded_base = found.recorded_base;
    marks.build_id_note = found.build_id_note;
    marks.debug_link = found.debug_link;
    return marks;
}

constexpr std::uint64_t elf_magic = 0x464c457f;  // ELFMAG, 7f 'E' 'L' 'F', as a little-endian word

}  // namespace

byte_reader read_part(const image_file& file, std::uint64_t offset, std::uint64_t count,
                      failure outside, bool big_endian, read_status& status) {
    byte_reader piece = reader_over({}, big_endian, failure::truncated_image, status);
    if (piece.failed()) return piece;
    if (offset > file.size || count > file.size - offset ||
        count > std::numeric_limits<std::size_t>::max()) {
        piece.fail(outside);
        return piece;
    }
    if (count == 0) return piece;
    const byte_span bytes = kept_part(file, offset, static_cast<std::size_t>(count));
    if (bytes.bytes == nullptr) {
        piece.fail(failure::unreadable_file);
        return piece;
    }
    return reader_over(bytes, big_endian, failure::truncated_image, status);
}

image_layout find_debug_sections(const image_file& file) {
    read_status status;
    file_parts parts{file, status};
    const std::uint64_t header_size = file.size < file_header_size ? file.size : file_header_size;
    byte_reader header = parts.part(0, header_size);
    if (parts.failed()) return failed_search(status.reason);
    const bool elf = magic_of(header.span(), 4) == elf_magic;
    if (!elf && magic_of(header.span(), 2) != IMAGE_DOS_SIGNATURE) {
        return failed_search(failure::not_an_image);
    }
    image_layout found;
    found.code.known = true;
    if (elf) {
        find_elf_sections(parts, header, found);
    } else {
        find_pe_sections(parts, header, found);
    }
    if (status.reason != failure::none) return failed_search(status.reason);
    if (!found.line.found) return without_line_table(found);
    return found;
}

}  // namespace line_info

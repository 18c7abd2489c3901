// Finding the debug sections in the program's own image file. The file is read as untrusted
// bytes through the byte reader: every offset and size is checked against the image in 64-bit
// arithmetic, and the first field that does not fit ends the search with its reason.
#include "line_info/image_sections.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "line_info/byte_reader.h"
#include "line_info/failure.h"
#include "line_info/format_constants.h"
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

// Where a wanted section is kept: a debug section with how it is stored, or a mark, raw.
// `renamed` is the older GNU form of compression, which renames a section .zdebug_* and puts
// "ZLIB" and the expanded size in front of its bytes.
struct section_slot {
    stored_section* debug = nullptr;
    byte_span* mark = nullptr;
    bool renamed = false;
};

// The slot of a section by its name; an empty slot for a section that is not wanted.
section_slot slot_for(std::string_view name, section_search& result) {
    stored_sections& stored = result.stored;
    if (name == ".debug_line") return {.debug = &stored.line};
    if (name == ".debug_line_str") return {.debug = &stored.line_str};
    if (name == ".debug_str") return {.debug = &stored.str};
    if (name == ".zdebug_line") return {.debug = &stored.line, .renamed = true};
    if (name == ".zdebug_line_str") return {.debug = &stored.line_str, .renamed = true};
    if (name == ".zdebug_str") return {.debug = &stored.str, .renamed = true};
    if (name == ".note.gnu.build-id") return {.mark = &result.marks.build_id_notes};
    if (name == ".gnu_debuglink") return {.mark = &result.marks.debug_link};
    return {};
}

bool is_wanted(const section_slot& slot) { return slot.debug != nullptr || slot.mark != nullptr; }

// The first section of a wanted name that has bytes wins, compressed or not.
void keep(const section_slot& slot, const stored_section& section) {
    if (section.bytes.bytes == nullptr) return;
    if (slot.mark != nullptr && slot.mark->bytes == nullptr) *slot.mark = section.bytes;
    if (slot.debug != nullptr && slot.debug->bytes.bytes == nullptr) *slot.debug = section;
}

stored_section plain_section(byte_span bytes) {
    return {.coding = section_coding::plain, .size = bytes.size, .bytes = bytes};
}

// A header that cannot be read keeps the section's bytes, so that the section still counts as
// found and its expansion, not the search, is what fails.
stored_section unreadable_header(byte_span bytes) {
    return {.coding = section_coding::bad_header, .size = 0, .bytes = bytes};
}

// The older form: "ZLIB", the expanded size as 8 bytes big-endian whatever the file's byte
// order, then a zlib stream.
stored_section renamed_compressed_section(byte_span bytes) {
    constexpr field magic{0, 4};
    constexpr field expanded_size{4, 8};
    constexpr std::size_t header_size = 12;
    constexpr std::uint64_t zlib_magic = 0x5a4c4942;  // "ZLIB"
    read_status status;
    byte_reader header = reader_over(bytes, true, failure::bad_compression_header, status);
    if (bytes.size < header_size || field_value(header, magic) != zlib_magic) {
        return unreadable_header(bytes);
    }
    return {.coding = section_coding::zlib,
            .size = field_value(header, expanded_size),
            .bytes = {bytes.bytes + header_size, bytes.size - header_size}};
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

// The sections that are stored plain can be read as they lie; the others wait for their expansion.
void show_plain_sections(section_search& result) {
    const auto show = [](const stored_section& stored, byte_span& shown) {
        if (stored.coding == section_coding::plain) shown = stored.bytes;
    };
    show(result.stored.line, result.sections.line);
    show(result.stored.line_str, result.sections.line_str);
    show(result.stored.str, result.sections.str);
}

// ---- ELF ----

// Where the fields that the search reads lie, by file class: in the ELF header, in a section
// header, and in the compression header of an SHF_COMPRESSED section.
struct elf_layout {
    field e_shoff, e_shentsize, e_shnum, e_shstrndx;
    field sh_name, sh_type, sh_flags, sh_addr, sh_offset, sh_size, sh_link;
    std::uint64_t shdr_size;  // Elf32_Shdr or Elf64_Shdr: the least e_shentsize
    field ch_type, ch_size;
    std::size_t chdr_size;  // Elf32_Chdr or Elf64_Chdr
};

// By header: the ELF header's fields, then a section header's, then a compression header's.
// clang-format off
constexpr elf_layout elf32_layout{
    .e_shoff = {0x20, 4}, .e_shentsize = {0x2e, 2}, .e_shnum = {0x30, 2}, .e_shstrndx = {0x32, 2},
    .sh_name = {0, 4}, .sh_type = {4, 4}, .sh_flags = {8, 4}, .sh_addr = {12, 4},
        .sh_offset = {16, 4}, .sh_size = {20, 4}, .sh_link = {24, 4}, .shdr_size = 40,
    .ch_type = {0, 4}, .ch_size = {4, 4}, .chdr_size = 12};
constexpr elf_layout elf64_layout{
    .e_shoff = {0x28, 8}, .e_shentsize = {0x3a, 2}, .e_shnum = {0x3c, 2}, .e_shstrndx = {0x3e, 2},
    .sh_name = {0, 4}, .sh_type = {4, 4}, .sh_flags = {8, 8}, .sh_addr = {16, 8},
        .sh_offset = {24, 8}, .sh_size = {32, 8}, .sh_link = {40, 4}, .shdr_size = 64,
    .ch_type = {0, 4}, .ch_size = {8, 8}, .chdr_size = 24};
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

elf_section elf_section_in(byte_reader header, const elf_layout& layout) {
    return {.sh_type = field_value(header, layout.sh_type),
            .sh_flags = field_value(header, layout.sh_flags),
            .sh_addr = field_value(header, layout.sh_addr),
            .sh_offset = field_value(header, layout.sh_offset),
            .sh_size = field_value(header, layout.sh_size),
            .sh_link = field_value(header, layout.sh_link)};
}

struct elf_section_table {
    byte_reader headers;  // every section header, section 0's first
    std::uint64_t entry_size = 0;
    std::uint64_t count = 0;
    std::uint64_t names_index = 0;  // the section that holds the section names
};

// Reads the file header's view of the section table: its place, its entry size and its count,
// with the count and the name table's index taken from section 0 past 0xff00 sections. False
// once a field is missing or impossible.
bool read_elf_section_table(byte_reader& file, const elf_layout& layout, elf_section_table& table) {
    const std::uint64_t offset = field_value(file, layout.e_shoff);
    table.entry_size = field_value(file, layout.e_shentsize);
    table.count = field_value(file, layout.e_shnum);
    table.names_index = field_value(file, layout.e_shstrndx);
    if (file.failed()) return false;
    if (!file.require(offset != 0 && table.entry_size >= layout.shdr_size,
                      failure::bad_section_table)) {
        return false;
    }
    const elf_section first = elf_section_in(file.part(offset, table.entry_size), layout);
    if (table.count == 0) table.count = first.sh_size;
    if (table.names_index == SHN_XINDEX) table.names_index = first.sh_link;
    if (!file.require(table.count <= file.size / table.entry_size, failure::truncated_image)) {
        return false;
    }
    table.headers = file.part(offset, table.count * table.entry_size);
    return file.require(table.names_index < table.count, failure::bad_section_table);
}

// The compression header of an SHF_COMPRESSED section, in the file's class and byte order.
stored_section elf_compressed_section(byte_span bytes, const elf_layout& layout, bool big_endian) {
    if (bytes.size < layout.chdr_size) return unreadable_header(bytes);
    read_status status;
    byte_reader header = reader_over(bytes, big_endian, failure::bad_compression_header, status);
    const std::uint64_t type = field_value(header, layout.ch_type);
    const section_coding coding = type == ELFCOMPRESS_ZLIB   ? section_coding::zlib
                                  : type == ELFCOMPRESS_ZSTD ? section_coding::zstd
                                                             : section_coding::unknown_type;
    return {.coding = coding,
            .size = field_value(header, layout.ch_size),
            .bytes = {bytes.bytes + layout.chdr_size, bytes.size - layout.chdr_size}};
}

// A wanted section's bytes: none for a NOBITS one, which has none in the file. A compressed
// debug section is kept with its header read; the marks are read raw, so a compressed one
// fails the search.
void keep_elf_section(byte_reader& file, const elf_layout& layout, const elf_section& section,
                      const section_slot& slot) {
    if (section.sh_type == SHT_NOBITS) return;
    const bool flagged = (section.sh_flags & SHF_COMPRESSED) != 0;
    if (!file.require(!flagged || slot.mark == nullptr, failure::compressed_section)) return;
    const byte_span bytes =
        file.part(section.sh_offset, section.sh_size, failure::section_outside_image).span();
    if (file.failed()) return;
    if (slot.renamed) {
        keep(slot, renamed_compressed_section(bytes));
    } else if (flagged) {
        keep(slot, elf_compressed_section(bytes, layout, file.big_endian));
    } else {
        keep(slot, plain_section(bytes));
    }
}

// Every section after section 0: where the code lies, and the wanted sections' bytes. Of most
// sections only the name and the flags are read.
void read_elf_sections(byte_reader& file, const elf_layout& layout, const elf_section_table& table,
                       byte_reader names, section_search& result) {
    constexpr std::uint64_t code_flags = SHF_ALLOC | SHF_EXECINSTR;
    byte_reader headers = table.headers;
    headers.skip(table.entry_size);  // section 0 holds no section
    for (std::uint64_t i = 1; i < table.count && !file.failed(); ++i) {
        byte_reader header = headers.child(table.entry_size);
        const bool code = (field_value(header, layout.sh_flags) & code_flags) == code_flags;
        const section_slot slot =
            slot_for(names.string_at(field_value(header, layout.sh_name)), result);
        if (names.failed()) break;
        if (!code && !is_wanted(slot)) continue;
        const elf_section section = elf_section_in(header, layout);
        if (code) add_code_range(section.sh_addr, section.sh_size, result.sections.code);
        if (is_wanted(slot)) keep_elf_section(file, layout, section, slot);
    }
}

void find_elf_sections(byte_reader& file, section_search& result) {
    const std::uint64_t file_class = file.unsigned_at(EI_CLASS, 1);
    const std::uint64_t byte_order = file.unsigned_at(EI_DATA, 1);
    if (!file.require((file_class == ELFCLASS32 || file_class == ELFCLASS64) &&
                          (byte_order == ELFDATA2LSB || byte_order == ELFDATA2MSB),
                      failure::not_an_image)) {
        return;
    }
    file.big_endian = byte_order == ELFDATA2MSB;
    result.sections.big_endian = file.big_endian;
    const elf_layout& layout = file_class == ELFCLASS32 ? elf32_layout : elf64_layout;
    elf_section_table table;
    if (!read_elf_section_table(file, layout, table)) return;
    const elf_section names_header = elf_section_in(
        table.headers.part(table.names_index * table.entry_size, table.entry_size), layout);
    if (!file.require(names_header.sh_type != SHT_NOBITS, failure::bad_section_table)) return;
    read_elf_sections(file, layout, table, file.part(names_header.sh_offset, names_header.sh_size),
                      result);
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
    std::uint64_t string_table = 0;  // 0 when the file has no symbol table
    std::uint64_t image_base = 0;
};

// Reads the DOS, COFF and optional headers; false when they are not those of a PE file.
bool read_pe_headers(byte_reader& file, pe_headers& headers) {
    const std::uint64_t pe_at = field_value(file, e_lfanew);
    if (!file.require(file.unsigned_at(pe_at, signature_size) == IMAGE_NT_SIGNATURE,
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
    headers.string_table =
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

// The section name: the short name, or for "/NNN" the name at decimal offset NNN in the COFF
// string table, whose first 4 bytes give its size.
std::string_view pe_section_name(byte_reader& file, const pe_headers& headers, byte_reader header) {
    const std::string_view name = pe_short_name(header);
    if (name.size() < 2 || name[0] != '/' || headers.string_table == 0) return name;
    std::uint64_t offset = 0;
    for (std::size_t i = 1; i < name.size(); ++i) {
        if (name[i] < '0' || name[i] > '9') return name;
        offset = offset * 10 + static_cast<std::uint64_t>(name[i] - '0');
    }
    const std::uint64_t table_size = file.unsigned_at(headers.string_table, 4);
    return file.part(headers.string_table, table_size).string_at(offset);
}

// The raw bytes of a section; the linker may pad them past the size that the section fills.
byte_span pe_section_bytes(byte_reader& file, byte_reader header) {
    const std::uint64_t virtual_size = field_value(header, VirtualSize);
    std::uint64_t raw_size = field_value(header, SizeOfRawData);
    const std::uint64_t raw_offset = field_value(header, PointerToRawData);
    if (virtual_size != 0 && virtual_size < raw_size) raw_size = virtual_size;
    if (raw_size == 0) return {};
    return file.part(raw_offset, raw_size, failure::section_outside_image).span();
}

void find_pe_sections(byte_reader& file, section_search& result) {
    constexpr std::uint64_t code_characteristics = IMAGE_SCN_CNT_CODE | IMAGE_SCN_MEM_EXECUTE;
    pe_headers headers;
    if (!read_pe_headers(file, headers)) return;
    byte_reader section_table = headers.section_table;
    for (std::uint64_t i = 0; i < headers.section_count && !file.failed(); ++i) {
        byte_reader header = section_table.child(IMAGE_SIZEOF_SECTION_HEADER);
        if ((field_value(header, Characteristics) & code_characteristics) != 0) {
            add_code_range(headers.image_base + field_value(header, VirtualAddress),
                           field_value(header, VirtualSize), result.sections.code);
        }
        const section_slot slot = slot_for(pe_section_name(file, headers, header), result);
        if (!is_wanted(slot)) continue;
        const byte_span bytes = pe_section_bytes(file, header);
        keep(slot, slot.renamed ? renamed_compressed_section(bytes) : plain_section(bytes));
    }
    result.recorded_base = headers.image_base;
}

// The file's first bytes, as they lie in the file; a file too short to hold them has none.
std::uint64_t magic_of(byte_span image, std::size_t width) {
    read_status status;
    byte_reader file = reader_over(image, false, failure::not_an_image, status);
    return file.unsigned_at(0, width);
}

// A search that failed answers nothing but its reason.
section_search failed_search(failure reason) {
    return {.reason = reason, .sections = {}, .recorded_base = 0, .marks = {}, .stored = {}};
}

constexpr std::uint64_t elf_magic = 0x464c457f;  // ELFMAG, 7f 'E' 'L' 'F', as a little-endian word

}  // namespace

section_search find_debug_sections(byte_span image) {
    const bool elf = magic_of(image, 4) == elf_magic;
    if (!elf && magic_of(image, 2) != IMAGE_DOS_SIGNATURE) {
        return failed_search(failure::not_an_image);
    }
    read_status status;
    byte_reader file = reader_over(image, false, failure::truncated_image, status);
    section_search found;
    found.sections.code.known = true;
    if (elf) {
        find_elf_sections(file, found);
    } else {
        find_pe_sections(file, found);
    }
    if (status.reason != failure::none) return failed_search(status.reason);
    // A file without a line table of its own answers what finds and proves its debug file.
    if (found.stored.line.bytes.bytes == nullptr) {
        return {.reason = failure::no_line_section,
                .sections = {.line = {},
                             .line_str = {},
                             .str = {},
                             .big_endian = found.sections.big_endian,
                             .code = {}},
                .recorded_base = found.recorded_base,
                .marks = found.marks,
                .stored = {}};
    }
    show_plain_sections(found);
    return found;
}

}  // namespace line_info

// Finding the debug sections in the program's own image file. The file is read as untrusted
// bytes through the byte reader: every offset and size is checked against the image in 64-bit
// arithmetic, and the first field that does not fit ends the search with its reason.
#include "line_info/image_sections.h"

#include <string_view>

#include "line_info/format_constants.h"

namespace line_info {
namespace {

using namespace format_constants;

// The sections this reader wants, by name.
enum class wanted : std::uint8_t { none, line, line_str, str, build_id_notes, debug_link };

// A wanted section, and whether it is one that the older GNU form of compression renames
// .zdebug_* and whose bytes start with "ZLIB".
struct wanted_name {
    wanted which;
    bool renamed;
};

wanted_name wanted_section(std::string_view name) {
    if (name == ".debug_line") return {wanted::line, false};
    if (name == ".debug_line_str") return {wanted::line_str, false};
    if (name == ".debug_str") return {wanted::str, false};
    if (name == ".zdebug_line") return {wanted::line, true};
    if (name == ".zdebug_line_str") return {wanted::line_str, true};
    if (name == ".zdebug_str") return {wanted::str, true};
    if (name == ".note.gnu.build-id") return {wanted::build_id_notes, false};
    if (name == ".gnu_debuglink") return {wanted::debug_link, false};
    return {wanted::none, false};
}

bool is_mark(wanted which) {
    return which == wanted::build_id_notes || which == wanted::debug_link;
}

stored_section* slot_for(wanted which, stored_sections& stored) {
    switch (which) {
        case wanted::line: return &stored.line;
        case wanted::line_str: return &stored.line_str;
        case wanted::str: return &stored.str;
        case wanted::build_id_notes:
        case wanted::debug_link:
        case wanted::none: break;
    }
    return nullptr;
}

byte_span* mark_slot_for(wanted which, debug_file_marks& marks) {
    if (which == wanted::build_id_notes) return &marks.build_id_notes;
    if (which == wanted::debug_link) return &marks.debug_link;
    return nullptr;
}

// The first section of a wanted name that has bytes wins, compressed or not.
void keep_section(wanted which, const stored_section& section, section_search& result) {
    if (section.bytes.bytes == nullptr) return;
    if (byte_span* mark = mark_slot_for(which, result.marks)) {
        if (mark->bytes == nullptr) *mark = section.bytes;
        return;
    }
    stored_section* slot = slot_for(which, result.stored);
    if (slot != nullptr && slot->bytes.bytes == nullptr) *slot = section;
}

stored_section plain_section(byte_span bytes) { return {section_coding::plain, bytes.size, bytes}; }

// A header that cannot be read keeps the section's bytes, so that the section still counts as
// found and its expansion, not the search, is what fails.
stored_section unreadable_header(byte_span bytes) { return {section_coding::bad_header, 0, bytes}; }

// The older form: "ZLIB", the expanded size as 8 bytes big-endian whatever the file's byte
// order, then a zlib stream.
stored_section renamed_compressed_section(byte_span bytes) {
    constexpr std::size_t header_size = 12;
    const byte_record header{bytes.bytes, bytes.size, true};
    if (bytes.size < header_size || header.at<std::uint32_t>(0) != 0x5a4c4942u) {  // "ZLIB"
        return unreadable_header(bytes);
    }
    return {section_coding::zlib,
            header.at<std::uint64_t>(4),
            {bytes.bytes + header_size, bytes.size - header_size}};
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

// A search fills its result in place, which each return then hands back whole without a copy;
// a failed one answers nothing but its reason.
void settle(const read_status& status, section_search& result) {
    result.reason = status.reason;
    if (result.reason == failure::none && result.stored.line.bytes.bytes == nullptr) {
        result.reason = failure::no_line_section;
    }
    if (result.reason == failure::none) {
        show_plain_sections(result);
        return;
    }
    result.sections = {};
    result.stored = {};
    if (result.reason == failure::no_line_section) return;
    result.recorded_base = 0;
    result.marks = {};
}

// ---- ELF ----

// Where the fields of the ELF file header and of a section header lie, by file class.
struct elf_layout {
    unsigned address_width;
    std::uint64_t shoff_at;
    std::uint64_t shentsize_at;
    std::uint64_t shnum_at;
    std::uint64_t shstrndx_at;
    std::uint64_t section_header_size;
};

constexpr elf_layout elf32_layout{4, 0x20, 0x2e, 0x30, 0x32, 40};
constexpr elf_layout elf64_layout{8, 0x28, 0x3a, 0x3c, 0x3e, 64};

struct elf_section {
    std::uint32_t name;
    std::uint32_t type;
    std::uint64_t flags;
    std::uint64_t address;
    std::uint64_t offset;
    std::uint64_t size;
    std::uint32_t link;
};

// A section header's fields, at their offsets for the class whose addresses are `address`: the
// address-sized ones lie in the same order in both classes, at the class's width.
template <typename address>
elf_section elf_section_in(const byte_record& header) {
    constexpr std::size_t width = sizeof(address);
    return {header.at<std::uint32_t>(0),
            header.at<std::uint32_t>(4),
            header.at<address>(8),
            header.at<address>(8 + width),
            header.at<address>(8 + 2 * width),
            header.at<address>(8 + 3 * width),
            header.at<std::uint32_t>(8 + 4 * width)};
}

// The header that `header` holds whole, for section 0 and the name table's header.
elf_section elf_section_from(byte_reader header, const elf_layout& layout) {
    const byte_record record = header.record(header.size);
    return layout.address_width == 4 ? elf_section_in<std::uint32_t>(record)
                                     : elf_section_in<std::uint64_t>(record);
}

struct elf_section_table {
    byte_reader headers;
    std::uint64_t entry_size;
    std::uint64_t count;
};

elf_section elf_section_at(elf_section_table& table, const elf_layout& layout,
                           std::uint64_t index) {
    return elf_section_from(table.headers.part(index * table.entry_size, table.entry_size), layout);
}

// Reads the file header's view of the section table: its place, its entry size and its count,
// with the count and the name table's index taken from section 0 past 0xff00 sections. False
// once a field is missing or impossible.
bool read_elf_section_table(byte_reader& file, const elf_layout& layout, elf_section_table& table,
                            std::uint64_t& names_index) {
    const std::uint64_t offset = file.unsigned_at(layout.shoff_at, layout.address_width);
    table.entry_size = file.unsigned_at(layout.shentsize_at, 2);
    table.count = file.unsigned_at(layout.shnum_at, 2);
    names_index = file.unsigned_at(layout.shstrndx_at, 2);
    if (file.failed()) return false;
    if (!file.require(offset != 0 && table.entry_size >= layout.section_header_size,
                      failure::bad_section_table)) {
        return false;
    }
    const elf_section first = elf_section_from(file.part(offset, table.entry_size), layout);
    if (table.count == 0) table.count = first.size;
    if (names_index == SHN_XINDEX) names_index = first.link;
    if (!file.require(table.count <= file.size / table.entry_size, failure::truncated_image)) {
        return false;
    }
    table.headers = file.part(offset, table.count * table.entry_size);
    return file.require(names_index < table.count, failure::bad_section_table);
}

// The compression header of an SHF_COMPRESSED section, in the file's class and byte order:
// Elf32_Chdr is ch_type, ch_size, ch_addralign, 4 bytes each; Elf64_Chdr is ch_type,
// ch_reserved, then ch_size and ch_addralign of 8 bytes. Either way ch_size lies one address
// width in.
template <typename address>
stored_section elf_compressed_section(byte_span bytes, bool big_endian) {
    constexpr std::size_t width = sizeof(address);
    constexpr std::size_t header_size = 3 * width;
    if (bytes.size < header_size) return unreadable_header(bytes);
    const byte_record header{bytes.bytes, header_size, big_endian};
    const std::uint32_t type = header.at<std::uint32_t>(0);
    const section_coding coding = type == ELFCOMPRESS_ZLIB   ? section_coding::zlib
                                  : type == ELFCOMPRESS_ZSTD ? section_coding::zstd
                                                             : section_coding::unknown_type;
    return {
        coding, header.at<address>(width), {bytes.bytes + header_size, bytes.size - header_size}};
}

// A wanted section's bytes: none for a NOBITS one, which has none in the file. A compressed
// debug section is kept with its header read; the marks are read raw, so a compressed one
// fails the search.
template <typename address>
void keep_elf_section(byte_reader& file, wanted_name name, const elf_section& section,
                      section_search& result) {
    if (section.type == SHT_NOBITS) return;
    const bool flagged = (section.flags & SHF_COMPRESSED) != 0;
    if (!file.require(!flagged || !is_mark(name.which), failure::compressed_section)) return;
    const byte_span bytes =
        file.part(section.offset, section.size, failure::section_outside_image).span();
    if (file.failed()) return;
    if (name.renamed) {
        keep_section(name.which, renamed_compressed_section(bytes), result);
    } else if (flagged) {
        keep_section(name.which, elf_compressed_section<address>(bytes, file.big_endian), result);
    } else {
        keep_section(name.which, plain_section(bytes), result);
    }
}

// Every section after section 0: where the code lies, and the wanted sections' bytes.
// Each header is taken whole as a record, and of most only the name and flags are read.
template <typename address>
void read_elf_sections(byte_reader& file, const elf_section_table& table, byte_reader names,
                       section_search& result) {
    debug_sections& sections = result.sections;
    byte_reader headers = table.headers;
    headers.skip(table.entry_size);  // section 0 holds no section
    for (std::uint64_t i = 1; i < table.count && !file.failed(); ++i) {
        const byte_record header = headers.record(table.entry_size);
        const std::uint32_t name_at = header.at<std::uint32_t>(0);
        const std::uint64_t flags = header.at<address>(8);
        const bool code = (flags & (SHF_ALLOC | SHF_EXECINSTR)) == (SHF_ALLOC | SHF_EXECINSTR);
        const std::string_view name = names.string_at(name_at);
        if (names.failed()) break;
        const wanted_name which = wanted_section(name);
        if (!code && which.which == wanted::none) continue;
        const elf_section section = elf_section_in<address>(header);
        if (code) add_code_range(section.address, section.size, sections.code);
        if (which.which != wanted::none) keep_elf_section<address>(file, which, section, result);
    }
}

section_search find_elf_sections(byte_span image) {
    read_status status;
    byte_reader file = reader_over(image, false, failure::truncated_image, status);
    const std::uint64_t file_class = file.unsigned_at(EI_CLASS, 1);
    const std::uint64_t byte_order = file.unsigned_at(EI_DATA, 1);
    file.require((file_class == ELFCLASS32 || file_class == ELFCLASS64) &&
                     (byte_order == ELFDATA2LSB || byte_order == ELFDATA2MSB),
                 failure::not_an_image);
    file.big_endian = byte_order == ELFDATA2MSB;
    const elf_layout& layout = file_class == ELFCLASS32 ? elf32_layout : elf64_layout;

    section_search result{failure::none, {}, 0, {}, file.big_endian, {}};
    debug_sections& sections = result.sections;
    sections.big_endian = file.big_endian;
    sections.code.known = true;
    elf_section_table table{};
    std::uint64_t names_index = 0;
    if (!read_elf_section_table(file, layout, table, names_index)) {
        settle(status, result);
        return result;
    }
    const elf_section names_header = elf_section_at(table, layout, names_index);
    file.require(names_header.type != SHT_NOBITS, failure::bad_section_table);
    byte_reader names = file.part(names_header.offset, names_header.size);
    if (layout.address_width == 4) {
        read_elf_sections<std::uint32_t>(file, table, names, result);
    } else {
        read_elf_sections<std::uint64_t>(file, table, names, result);
    }
    settle(status, result);
    return result;
}

// ---- PE ----

struct pe_headers {
    byte_reader section_table;
    std::uint64_t section_count;
    std::uint64_t string_table;  // 0 when the file has no symbol table
    std::uint64_t image_base;
};

// Reads the DOS, COFF and optional headers; false when they are not those of a PE file.
bool read_pe_headers(byte_reader& file, pe_headers& headers) {
    const std::uint64_t pe_at = file.unsigned_at(0x3c, 4);
    if (!file.require(file.unsigned_at(pe_at, 4) == IMAGE_NT_SIGNATURE, failure::not_an_image)) {
        return false;
    }
    byte_reader coff = file.part(pe_at + 4, IMAGE_SIZEOF_FILE_HEADER);
    headers.section_count = coff.unsigned_at(2, 2);
    const std::uint64_t symbol_table = coff.unsigned_at(8, 4);
    const std::uint64_t symbol_count = coff.unsigned_at(12, 4);
    const std::uint64_t optional_size = coff.unsigned_at(16, 2);
    byte_reader optional = file.part(pe_at + 4 + IMAGE_SIZEOF_FILE_HEADER, optional_size);
    const std::uint64_t magic = optional.unsigned_at(0, 2);
    if (magic == IMAGE_NT_OPTIONAL_HDR32_MAGIC) {
        headers.image_base = optional.unsigned_at(28, 4);
    } else if (!file.require(magic == IMAGE_NT_OPTIONAL_HDR64_MAGIC, failure::not_an_image)) {
        return false;
    } else {
        headers.image_base = optional.unsigned_at(24, 8);
    }
    headers.section_table = file.part(pe_at + 4 + IMAGE_SIZEOF_FILE_HEADER + optional_size,
                                      headers.section_count * IMAGE_SIZEOF_SECTION_HEADER);
    headers.string_table =
        symbol_table == 0 ? 0 : symbol_table + symbol_count * IMAGE_SIZEOF_SYMBOL;
    return !file.failed();
}

// The 8-byte name field, NUL-padded, or all 8 bytes when the name fills it.
std::string_view pe_short_name(byte_reader header) {
    const auto* field = reinterpret_cast<const char*>(header.take(8));
    if (field == nullptr) return {};
    std::size_t length = 0;
    while (length < 8 && field[length] != 0) ++length;
    return {field, length};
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
    const std::uint64_t virtual_size = header.unsigned_at(8, 4);
    std::uint64_t raw_size = header.unsigned_at(16, 4);
    const std::uint64_t raw_offset = header.unsigned_at(20, 4);
    if (virtual_size != 0 && virtual_size < raw_size) raw_size = virtual_size;
    if (raw_size == 0) return {};
    return file.part(raw_offset, raw_size, failure::section_outside_image).span();
}

section_search find_pe_sections(byte_span image) {
    read_status status;
    byte_reader file = reader_over(image, false, failure::truncated_image, status);
    pe_headers headers{};
    section_search result{failure::none, {}, 0, {}, false, {}};
    debug_sections& sections = result.sections;
    sections.code.known = true;
    if (!read_pe_headers(file, headers)) {
        settle(status, result);
        return result;
    }
    for (std::uint64_t i = 0; i < headers.section_count && !file.failed(); ++i) {
        const byte_reader header = headers.section_table.part(i * IMAGE_SIZEOF_SECTION_HEADER,
                                                              IMAGE_SIZEOF_SECTION_HEADER);
        byte_reader fields = header;
        const std::uint64_t characteristics = fields.unsigned_at(36, 4);
        if ((characteristics & (IMAGE_SCN_CNT_CODE | IMAGE_SCN_MEM_EXECUTE)) != 0) {
            add_code_range(headers.image_base + fields.unsigned_at(12, 4), fields.unsigned_at(8, 4),
                           sections.code);
        }
        const wanted_name which = wanted_section(pe_section_name(file, headers, header));
        if (which.which == wanted::none) continue;
        const byte_span bytes = pe_section_bytes(file, header);
        keep_section(which.which,
                     which.renamed ? renamed_compressed_section(bytes) : plain_section(bytes),
                     result);
    }
    result.recorded_base = headers.image_base;
    settle(status, result);
    return result;
}

// The file's first bytes, as they lie in the file; a file too short to hold them has none.
std::uint64_t magic_of(byte_span image, std::size_t width) {
    read_status status;
    byte_reader file = reader_over(image, false, failure::not_an_image, status);
    return file.unsigned_at(0, width);
}

constexpr std::uint64_t elf_magic = 0x464c457f;  // ELFMAG, 7f 'E' 'L' 'F', as a little-endian word

}  // namespace

section_search find_debug_sections(byte_span image) {
    if (magic_of(image, 4) == elf_magic) return find_elf_sections(image);
    if (magic_of(image, 2) == IMAGE_DOS_SIGNATURE) return find_pe_sections(image);
    return {failure::not_an_image, {}, 0, {}, false, {}};
}

}  // namespace line_info

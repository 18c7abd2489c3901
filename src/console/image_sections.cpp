// Finding the debug sections in the program's own image file. The file is read as untrusted
// bytes: every offset and size is checked against the image in 64-bit arithmetic, and a section
// whose bytes do not lie inside the image counts as absent.
#include "console/line_table.h"

#include <cstring>

#include "console/byte_order.h"

namespace line_table {
namespace {

// Reads fixed-width unsigned fields at given offsets; a field outside the image reads as
// absent, which the callers check through `in_image`.
struct image_fields {
    byte_span image;
    bool big_endian = false;

    bool in_image(std::uint64_t offset, std::uint64_t size) const {
        return offset <= image.size && size <= image.size - offset;
    }

    // Fields are 2, 4 or 8 bytes wide. Inlined, so that the width folds away at each call.
    [[gnu::always_inline]] std::uint64_t unsigned_at(std::uint64_t offset, unsigned width) const {
        if (!in_image(offset, width)) return 0;
        const std::uint8_t* start = image.bytes + offset;
        switch (width) {
        case 2: return value_at<std::uint16_t>(start, big_endian);
        case 4: return value_at<std::uint32_t>(start, big_endian);
        case 8: return value_at<std::uint64_t>(start, big_endian);
        default: return 0;
        }
    }

    byte_span span_at(std::uint64_t offset, std::uint64_t size) const {
        if (!in_image(offset, size)) return {};
        return {image.bytes + offset, static_cast<std::size_t>(size)};
    }

    // The bytes from `offset` up to `limit`, or none when `offset` lies past it.
    std::string_view text_between(std::uint64_t offset, std::uint64_t limit) const {
        if (limit > image.size) limit = image.size;
        if (offset >= limit) return {};
        return {reinterpret_cast<const char*>(image.bytes + offset), static_cast<std::size_t>(limit - offset)};
    }

    // The NUL-terminated name at `offset`, looked for no further than `limit`. A name longer
    // than any wanted one reads as empty: that keeps a name table without terminators from
    // costing a scan to its end for every section.
    std::string_view name_at(std::uint64_t offset, std::uint64_t limit) const {
        constexpr std::uint64_t longest_wanted_name = 16;  // ".debug_line_str" and its NUL
        if (limit > image.size) limit = image.size;
        if (offset <= limit && limit - offset > longest_wanted_name) limit = offset + longest_wanted_name;
        for (std::uint64_t end = offset; end < limit; ++end) {
            if (image.bytes[end] == 0) {
                return {reinterpret_cast<const char*>(image.bytes + offset),
                        static_cast<std::size_t>(end - offset)};
            }
        }
        return {};
    }
};

section_search not_an_image() { return {section_status::not_an_image, {}}; }

// Where a section of this name goes, if the lookup wants it.
byte_span* slot_named(std::string_view name, debug_sections& sections) {
    if (name == ".debug_line") return &sections.line;
    if (name == ".debug_line_str") return &sections.line_str;
    if (name == ".debug_str") return &sections.str;
    return nullptr;
}

// The first section of a wanted name that has bytes wins.
bool slot_is_open(const byte_span* slot) { return slot != nullptr && slot->bytes == nullptr; }

void keep_section(std::string_view name, byte_span bytes, debug_sections& sections) {
    byte_span* slot = slot_named(name, sections);
    if (slot_is_open(slot) && bytes.bytes != nullptr) *slot = bytes;
}

section_search search_result(const debug_sections& sections) {
    if (sections.line.bytes == nullptr) return {section_status::no_line_section, sections};
    return {section_status::found, sections};
}

// Where the fields of the ELF file header and of a section header lie, by file class.
struct elf_layout {
    unsigned address_width;
    std::uint64_t shoff_at;
    std::uint64_t shentsize_at;
    std::uint64_t shnum_at;
    std::uint64_t shstrndx_at;
    std::uint64_t section_header_size;
    std::uint64_t sh_offset_at;
    std::uint64_t sh_size_at;
    std::uint64_t sh_link_at;
};

constexpr elf_layout elf32_layout{4, 0x20, 0x2e, 0x30, 0x32, 40, 16, 20, 24};
constexpr elf_layout elf64_layout{8, 0x28, 0x3a, 0x3c, 0x3e, 64, 24, 32, 40};

constexpr std::uint32_t sht_nobits = 8;
constexpr std::uint64_t shf_compressed = 0x800;
constexpr std::uint64_t shn_xindex = 0xffff;

struct elf_section_table {
    std::uint64_t offset;
    std::uint64_t entry_size;
    std::uint64_t count;
};

struct elf_section {
    std::uint32_t name;
    std::uint32_t type;
    std::uint64_t flags;
    std::uint64_t offset;
    std::uint64_t size;
    std::uint32_t link;
};

elf_section elf_section_at(const image_fields& fields, const elf_layout& layout,
                           const elf_section_table& table, std::uint64_t index) {
    const std::uint64_t at = table.offset + index * table.entry_size;
    const unsigned width = layout.address_width;
    return {static_cast<std::uint32_t>(fields.unsigned_at(at, 4)),
            static_cast<std::uint32_t>(fields.unsigned_at(at + 4, 4)),
            fields.unsigned_at(at + 8, width),
            fields.unsigned_at(at + layout.sh_offset_at, width),
            fields.unsigned_at(at + layout.sh_size_at, width),
            static_cast<std::uint32_t>(fields.unsigned_at(at + layout.sh_link_at, 4))};
}

// Compressed section bytes are of no use to the reader, and NOBITS ones have none in the file.
byte_span elf_section_bytes(const image_fields& fields, const elf_section& section) {
    if (section.type == sht_nobits || (section.flags & shf_compressed) != 0) return {};
    return fields.span_at(section.offset, section.size);
}

// The name of a section at `name_at` in the name table, when it is one of the debug sections;
// empty otherwise. Most names differ from ".debug_" in their first bytes, so those are compared
// in place, the second first (every name starts with '.'), before any terminator is looked for.
std::string_view elf_debug_section_name(const image_fields& fields, std::uint64_t name_at, std::uint64_t limit) {
    constexpr char prefix[] = ".debug_";
    constexpr std::size_t prefix_length = sizeof prefix - 1;
    const std::string_view room = fields.text_between(name_at, limit);
    if (room.size() < prefix_length || room[1] != prefix[1]) return {};
    if (std::memcmp(room.data(), prefix, prefix_length) != 0) return {};
    return fields.name_at(name_at, limit);
}

}  // namespace

section_search find_elf_sections(byte_span image) {
    if (image.bytes == nullptr || image.size < 16) return not_an_image();
    const std::uint8_t* ident = image.bytes;
    if (ident[0] != 0x7f || ident[1] != 'E' || ident[2] != 'L' || ident[3] != 'F') return not_an_image();
    if ((ident[4] != 1 && ident[4] != 2) || (ident[5] != 1 && ident[5] != 2)) return not_an_image();
    const elf_layout& layout = ident[4] == 1 ? elf32_layout : elf64_layout;
    const image_fields fields{image, ident[5] == 2};
    if (!fields.in_image(0, layout.shstrndx_at + 2)) return not_an_image();

    elf_section_table table{fields.unsigned_at(layout.shoff_at, layout.address_width),
                            fields.unsigned_at(layout.shentsize_at, 2),
                            fields.unsigned_at(layout.shnum_at, 2)};
    if (table.offset == 0 || table.entry_size < layout.section_header_size) return not_an_image();
    if (!fields.in_image(table.offset, table.entry_size)) return not_an_image();
    // Past 0xff00 sections the count and the name-table index move into section 0.
    const elf_section first = elf_section_at(fields, layout, table, 0);
    if (table.count == 0) table.count = first.size;
    std::uint64_t names_index = fields.unsigned_at(layout.shstrndx_at, 2);
    if (names_index == shn_xindex) names_index = first.link;
    if (table.count > image.size / table.entry_size) return not_an_image();
    if (!fields.in_image(table.offset, table.count * table.entry_size)) return not_an_image();
    if (names_index >= table.count) return not_an_image();

    const elf_section names = elf_section_at(fields, layout, table, names_index);
    if (names.type == sht_nobits || !fields.in_image(names.offset, names.size)) return not_an_image();

    debug_sections sections;
    sections.big_endian = fields.big_endian;
    for (std::uint64_t i = 1; i < table.count; ++i) {
        // The name comes first: the rest of the header matters only for a wanted section.
        const std::uint64_t name = fields.unsigned_at(table.offset + i * table.entry_size, 4);
        if (name >= names.size) continue;
        const std::string_view debug_name =
            elf_debug_section_name(fields, names.offset + name, names.offset + names.size);
        if (debug_name.empty()) continue;
        byte_span* slot = slot_named(debug_name, sections);
        if (!slot_is_open(slot)) continue;
        *slot = elf_section_bytes(fields, elf_section_at(fields, layout, table, i));
    }
    return search_result(sections);
}

namespace {

constexpr std::uint64_t coff_header_size = 20;
constexpr std::uint64_t pe_section_header_size = 40;
constexpr std::uint64_t coff_symbol_size = 18;

struct pe_headers {
    std::uint64_t section_table;
    std::uint64_t section_count;
    std::uint64_t string_table;  // 0 when the file has no symbol table
};

// The 8-byte name field, NUL-padded, or all 8 bytes when the name fills it.
std::string_view pe_short_name(const image_fields& fields, std::uint64_t header_at) {
    const char* field = reinterpret_cast<const char*>(fields.image.bytes + header_at);
    std::size_t length = 0;
    while (length < 8 && field[length] != 0) ++length;
    return {field, length};
}

// The section name: the short name, or for "/NNN" the name at decimal offset NNN in the COFF
// string table.
std::string_view pe_section_name(const image_fields& fields, const pe_headers& headers,
                                 std::uint64_t header_at) {
    const std::string_view name = pe_short_name(fields, header_at);
    if (name.size() < 2 || name[0] != '/' || headers.string_table == 0) return name;
    std::uint64_t offset = 0;
    for (std::size_t i = 1; i < name.size(); ++i) {
        if (name[i] < '0' || name[i] > '9') return name;
        offset = offset * 10 + static_cast<std::uint64_t>(name[i] - '0');
    }
    const std::uint64_t table_size = fields.unsigned_at(headers.string_table, 4);
    if (offset >= table_size || !fields.in_image(headers.string_table, table_size)) return {};
    return fields.name_at(headers.string_table + offset, headers.string_table + table_size);
}

// The raw bytes of a section; the linker may pad them past the size that the section fills.
byte_span pe_section_bytes(const image_fields& fields, std::uint64_t header_at) {
    const std::uint64_t virtual_size = fields.unsigned_at(header_at + 8, 4);
    std::uint64_t raw_size = fields.unsigned_at(header_at + 16, 4);
    const std::uint64_t raw_offset = fields.unsigned_at(header_at + 20, 4);
    if (virtual_size != 0 && virtual_size < raw_size) raw_size = virtual_size;
    if (raw_size == 0) return {};
    return fields.span_at(raw_offset, raw_size);
}

// Reads the DOS, COFF and optional headers; false when they are not those of a PE file.
bool read_pe_headers(const image_fields& fields, pe_headers& headers, std::uint64_t& image_base) {
    if (!fields.in_image(0, 0x40) || fields.image.bytes[0] != 'M' || fields.image.bytes[1] != 'Z') return false;
    const std::uint64_t pe_at = fields.unsigned_at(0x3c, 4);
    if (!fields.in_image(pe_at, 4 + coff_header_size)) return false;
    if (fields.unsigned_at(pe_at, 4) != 0x00004550) return false;  // "PE\0\0"
    const std::uint64_t coff_at = pe_at + 4;
    const std::uint64_t symbol_table = fields.unsigned_at(coff_at + 8, 4);
    const std::uint64_t symbol_count = fields.unsigned_at(coff_at + 12, 4);
    const std::uint64_t optional_size = fields.unsigned_at(coff_at + 16, 2);
    const std::uint64_t optional_at = coff_at + coff_header_size;
    if (!fields.in_image(optional_at, optional_size) || optional_size < 32) return false;
    const std::uint64_t magic = fields.unsigned_at(optional_at, 2);
    if (magic == 0x10b) {
        image_base = fields.unsigned_at(optional_at + 28, 4);
    } else if (magic == 0x20b) {
        image_base = fields.unsigned_at(optional_at + 24, 8);
    } else {
        return false;
    }
    headers.section_table = optional_at + optional_size;
    headers.section_count = fields.unsigned_at(coff_at + 2, 2);
    headers.string_table = symbol_table == 0 ? 0 : symbol_table + symbol_count * coff_symbol_size;
    return fields.in_image(headers.section_table, headers.section_count * pe_section_header_size);
}

}  // namespace

section_search find_pe_sections(byte_span image, std::uint64_t& image_base) {
    image_base = 0;
    if (image.bytes == nullptr) return not_an_image();
    const image_fields fields{image, false};
    pe_headers headers{};
    if (!read_pe_headers(fields, headers, image_base)) {
        image_base = 0;
        return not_an_image();
    }
    debug_sections sections;
    for (std::uint64_t i = 0; i < headers.section_count; ++i) {
        const std::uint64_t header_at = headers.section_table + i * pe_section_header_size;
        keep_section(pe_section_name(fields, headers, header_at), pe_section_bytes(fields, header_at), sections);
    }
    return search_result(sections);
}

}  // namespace line_table

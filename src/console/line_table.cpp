// The DWARF line-table reader. One pass over every unit of .debug_line both checks the whole
// section and finds the row for an address; nothing is copied or kept but the best candidate,
// so the file and directory names of the answer are found afterwards by walking the unit's
// header tables again up to the wanted index. The pass also notes the range of addresses that
// the rows span, with which a later lookup of an address outside it needs no pass at all.
#include "console/line_table.h"

#include <cstring>

#include "console/byte_order.h"

namespace line_table {
namespace {

// A cursor over a byte span. The first read that does not fit sets `failed`; from then on every
// read gives zero, so a caller checks once after a run of reads. A failure also moves the cursor
// to the end, so that the byte reads, which run for every byte of a line program, need only
// compare the position with the end.
struct reader {
    const std::uint8_t* bytes = nullptr;
    std::size_t size = 0;
    std::size_t pos = 0;
    bool big_endian = false;
    bool failed = false;

    std::size_t left() const { return size - pos; }
    bool at_end() const { return pos == size; }

    void fail() {
        failed = true;
        pos = size;
    }

    const std::uint8_t* take(std::size_t count) {
        if (failed || count > size - pos) {
            fail();
            return nullptr;
        }
        const std::uint8_t* start = bytes + pos;
        pos += count;
        return start;
    }

    bool skip(std::uint64_t count) {
        if (count > left()) {
            fail();
            return false;
        }
        take(static_cast<std::size_t>(count));
        return true;
    }

    // The next opcode of a line program, or false at its end, which is no failure.
    bool next_opcode(std::uint8_t& opcode) {
        if (at_end()) return false;
        opcode = bytes[pos++];
        return true;
    }

    // The next byte; the line program is read a byte at a time, so this stays a bounds check
    // and a load.
    bool next_byte(std::uint8_t& byte) {
        if (at_end()) {
            fail();
            return false;
        }
        byte = bytes[pos++];
        return true;
    }

    // An unsigned value of 1 to 8 bytes in the image's byte order. Only DW_LNE_set_address
    // takes the odd widths.
    std::uint64_t unsigned_of(std::size_t width) {
        const std::uint8_t* start = take(width);
        if (start == nullptr) return 0;
        switch (width) {
        case 1: return *start;
        case 2: return value_at<std::uint16_t>(start, big_endian);
        case 4: return value_at<std::uint32_t>(start, big_endian);
        case 8: return value_at<std::uint64_t>(start, big_endian);
        default: break;
        }
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < width; ++i) {
            const std::size_t index = big_endian ? i : width - 1 - i;
            value = (value << 8) | start[index];
        }
        return value;
    }

    std::uint8_t u8() {
        std::uint8_t byte = 0;
        next_byte(byte);
        return byte;
    }
    std::uint16_t u16() { return static_cast<std::uint16_t>(unsigned_of(2)); }
    std::uint32_t u32() { return static_cast<std::uint32_t>(unsigned_of(4)); }
    std::uint64_t u64() { return unsigned_of(8); }

    // The value bits of a LEB128 whose first byte is `byte`, with `shift` left past its last
    // byte and `byte` holding that last byte. Bits past the 64th are dropped: an over-long
    // encoding still ends where its bytes end.
    std::uint64_t leb_bits(std::uint8_t& byte, unsigned& shift) {
        std::uint64_t value = 0;
        shift = 0;
        for (;;) {
            if (shift < 64) value |= static_cast<std::uint64_t>(byte & 0x7fu) << shift;
            shift += 7;
            if ((byte & 0x80u) == 0 || !next_byte(byte)) return value;
        }
    }

    std::uint64_t uleb() {
        std::uint8_t byte = 0;
        if (!next_byte(byte)) return 0;
        // Most values in a line table fit in one byte.
        if ((byte & 0x80u) == 0) return byte;
        unsigned shift = 0;
        const std::uint64_t value = leb_bits(byte, shift);
        return failed ? 0 : value;
    }

    // The two's-complement bits of a signed LEB128, so that callers add it with unsigned wrap.
    std::uint64_t sleb() {
        std::uint8_t byte = 0;
        if (!next_byte(byte)) return 0;
        unsigned shift = 0;
        std::uint64_t value = leb_bits(byte, shift);
        if (failed) return 0;
        if (shift < 64 && (byte & 0x40u) != 0) value |= ~std::uint64_t{0} << shift;
        return value;
    }

    // A NUL-terminated string; one that runs to the end of the bytes is a failure.
    std::string_view c_string() {
        const void* nul = left() == 0 ? nullptr : std::memchr(bytes + pos, 0, size - pos);
        if (nul == nullptr) {
            fail();
            return {};
        }
        const std::size_t length = static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - (bytes + pos));
        const std::string_view text(reinterpret_cast<const char*>(bytes + pos), length);
        pos += length + 1;
        return text;
    }

    // The next `count` bytes as a reader of their own; the parent moves past them.
    reader child(std::uint64_t count) {
        reader part;
        part.big_endian = big_endian;
        if (count > left()) {
            fail();
            part.failed = true;
            return part;
        }
        part.bytes = bytes + pos;
        part.size = static_cast<std::size_t>(count);
        take(part.size);
        return part;
    }
};

reader reader_over(byte_span span, bool big_endian) {
    reader r;
    r.bytes = span.bytes;
    r.size = span.bytes == nullptr ? 0 : span.size;
    r.big_endian = big_endian;
    return r;
}

// A name that is known to end with a NUL within `room` bytes. Checking a table reads every
// name in it but keeps none, so a name's length is found only once the answer needs it.
struct name_ref {
    const char* start = nullptr;
    std::size_t room = 0;

    bool empty() const { return room == 0 || start[0] == 0; }

    std::string_view text() const {
        if (empty()) return {};
        const void* nul = std::memchr(start, 0, room);
        return {start, static_cast<std::size_t>(static_cast<const char*>(nul) - start)};
    }
};

// A name that a reader has just read in place, its NUL right behind it.
name_ref inline_name(std::string_view text) {
    if (text.empty()) return {};
    return {text.data(), text.size() + 1};
}

// A string section, and whether its last byte is a NUL: then every string that starts inside
// it also ends inside it, and checking an offset needs no scan for the terminator.
struct string_section {
    byte_span span;
    bool ends_in_nul = false;
};

string_section string_section_over(byte_span span) {
    if (span.bytes == nullptr || span.size == 0) return {};
    return {span, span.bytes[span.size - 1] == 0};
}

// The string at `offset`; false when the offset lies outside the section or the string has no
// terminator inside it.
bool string_at(const string_section& section, std::uint64_t offset, name_ref& name) {
    if (offset >= section.span.size) return false;
    const auto* start = reinterpret_cast<const char*>(section.span.bytes) + static_cast<std::size_t>(offset);
    const std::size_t room = section.span.size - static_cast<std::size_t>(offset);
    if (!section.ends_in_nul && std::memchr(start, 0, room) == nullptr) return false;
    name = {start, room};
    return true;
}

// What a unit needs for decoding the forms of its DWARF 5 entries.
struct form_context {
    string_section line_str;
    string_section str;
    std::uint8_t offset_size = 4;
};

// Line-table forms and content types of DWARF 5.
enum : std::uint64_t {
    form_block2 = 0x03,
    form_block4 = 0x04,
    form_data2 = 0x05,
    form_data4 = 0x06,
    form_data8 = 0x07,
    form_string = 0x08,
    form_block = 0x09,
    form_block1 = 0x0a,
    form_data1 = 0x0b,
    form_strp = 0x0e,
    form_udata = 0x0f,
    form_strx = 0x1a,
    form_data16 = 0x1e,
    form_line_strp = 0x1f,
    form_strx1 = 0x25,
    form_strx2 = 0x26,
    form_strx3 = 0x27,
    form_strx4 = 0x28,
};

enum : std::uint64_t {
    content_path = 0x1,
    content_directory_index = 0x2,
};

enum class value_kind : std::uint8_t { none, number, text };

struct form_value {
    value_kind kind = value_kind::none;
    std::uint64_t number = 0;
    name_ref text;
};

form_value number_value(std::uint64_t number) { return {value_kind::number, number, {}}; }
form_value text_value(name_ref text) { return {value_kind::text, 0, text}; }

[[gnu::always_inline]] inline bool read_string_offset(reader& entries, const string_section& section, std::uint8_t offset_size,
                        form_value& value) {
    const std::uint64_t offset = entries.unsigned_of(offset_size);
    name_ref text;
    if (entries.failed || !string_at(section, offset, text)) return false;
    value = text_value(text);
    return true;
}

// Every supported form takes at least one byte, which bounds the entry loops by the bytes left.
// False for an unknown form, a bad string offset or too few bytes.
// Inlined so that checking a table, which drops every value, does not build them.
[[gnu::always_inline]] inline bool read_form(reader& entries, std::uint64_t form, const form_context& context,
                                             form_value& value) {
    value = form_value{};
    switch (form) {
    case form_string: value = text_value(inline_name(entries.c_string())); break;
    case form_line_strp: return read_string_offset(entries, context.line_str, context.offset_size, value);
    case form_strp: return read_string_offset(entries, context.str, context.offset_size, value);
    // Names in the string-offsets table would need the unit's base from .debug_info: no name.
    case form_strx: entries.uleb(); break;
    case form_strx1: entries.skip(1); break;
    case form_strx2: entries.skip(2); break;
    case form_strx3: entries.skip(3); break;
    case form_strx4: entries.skip(4); break;
    case form_udata: value = number_value(entries.uleb()); break;
    case form_data1: value = number_value(entries.u8()); break;
    case form_data2: value = number_value(entries.u16()); break;
    case form_data4: value = number_value(entries.u32()); break;
    case form_data8: value = number_value(entries.u64()); break;
    case form_data16: entries.skip(16); break;
    case form_block: entries.skip(entries.uleb()); break;
    case form_block1: entries.skip(entries.u8()); break;
    case form_block2: entries.skip(entries.u16()); break;
    case form_block4: entries.skip(entries.u32()); break;
    default: return false;
    }
    return !entries.failed;
}

// A directory or file entry as far as the lookup cares.
struct file_entry {
    bool has_name = false;
    name_ref name;
    bool has_directory_index = false;
    std::uint64_t directory_index = 0;
};

void record_name(name_ref name, file_entry& entry) {
    entry.has_name = !name.empty();
    entry.name = name;
}

// A DWARF 5 directory or file table: its entry format, its count, and where its entries start.
struct entry_table {
    reader formats;
    std::uint8_t format_count = 0;
    std::uint64_t count = 0;
    reader entries;
};

bool read_v5_entry(reader& entries, reader formats, std::uint8_t format_count,
                   const form_context& context, file_entry& entry) {
    entry = file_entry{};
    for (std::uint8_t i = 0; i < format_count; ++i) {
        const std::uint64_t content = formats.uleb();
        const std::uint64_t form = formats.uleb();
        form_value value;
        if (formats.failed || !read_form(entries, form, context, value)) return false;
        if (content == content_path && value.kind == value_kind::text) record_name(value.text, entry);
        if (content == content_directory_index && value.kind == value_kind::number) {
            entry.has_directory_index = true;
            entry.directory_index = value.number;
        }
    }
    return true;
}

// The forms of a table's entry format, decoded once for checking every entry. A form too large
// for a byte is unknown, and so is form 0, which stands in for it.
struct entry_forms {
    std::uint8_t form[255];
    std::uint8_t count = 0;
};

std::uint8_t form_code(std::uint64_t form) { return form > 0xff ? 0 : static_cast<std::uint8_t>(form); }

// Checking needs only the forms: the content types matter for the answer's entries alone.
bool check_v5_entry(reader& entries, const entry_forms& forms, const form_context& context) {
    for (std::uint8_t i = 0; i < forms.count; ++i) {
        form_value value;
        if (!read_form(entries, forms.form[i], context, value)) return false;
    }
    return true;
}

// Reads a table's format and checks each entry, leaving `header` past the table.
bool read_v5_table(reader& header, const form_context& context, entry_table& table) {
    entry_forms forms;
    forms.count = header.u8();
    table.format_count = forms.count;
    table.formats = header;
    for (std::uint8_t i = 0; i < forms.count; ++i) {
        header.uleb();
        forms.form[i] = form_code(header.uleb());
    }
    table.count = header.uleb();
    table.entries = header;
    if (header.failed) return false;
    // Without a format the entries hold no bytes; there is nothing to check, and a huge count
    // must not become a long loop.
    if (forms.count == 0) return true;
    for (std::uint64_t i = 0; i < table.count; ++i) {
        if (!check_v5_entry(header, forms, context)) return false;
    }
    return true;
}

// The entry at `index` of a table that read_v5_table has checked.
bool v5_entry_at(const entry_table& table, std::uint64_t index, const form_context& context,
                 file_entry& entry) {
    if (index >= table.count) return false;
    if (table.format_count == 0) {
        entry = file_entry{};
        return true;
    }
    reader entries = table.entries;
    for (std::uint64_t i = 0; i <= index; ++i) {
        if (!read_v5_entry(entries, table.formats, table.format_count, context, entry)) return false;
    }
    return true;
}

// The file attributes that follow a name in a DWARF 2-4 file entry and in DW_LNE_define_file.
file_entry read_v4_file_attributes(reader& entries, std::string_view name) {
    file_entry entry;
    record_name(inline_name(name), entry);
    entry.has_directory_index = true;
    entry.directory_index = entries.uleb();
    entries.uleb();  // modification time
    entries.uleb();  // length
    return entry;
}

struct unit_header {
    std::uint16_t version = 0;
    form_context context;
    std::uint8_t min_inst_length = 1;
    std::uint8_t max_ops_per_instruction = 1;
    std::int8_t line_base = 0;
    std::uint8_t line_range = 1;
    std::uint8_t opcode_base = 1;
    const std::uint8_t* standard_opcode_lengths = nullptr;
    entry_table directories;  // DWARF 5
    entry_table files;        // DWARF 5
    reader include_directories;          // DWARF 2-4: at the first entry of the list
    std::uint64_t include_directory_count = 0;
    reader file_names;                   // DWARF 2-4: at the first entry of the list
    std::uint64_t file_name_count = 0;
    reader program;
};

bool read_v4_tables(reader& header, unit_header& unit) {
    unit.include_directories = header;
    while (!header.failed && !header.c_string().empty()) ++unit.include_directory_count;
    unit.file_names = header;
    for (;;) {
        const std::string_view name = header.c_string();
        if (header.failed || name.empty()) break;
        read_v4_file_attributes(header, name);
        ++unit.file_name_count;
    }
    return !header.failed;
}

bool read_header_fields(reader& header, unit_header& unit) {
    unit.min_inst_length = header.u8();
    if (unit.version >= 4) unit.max_ops_per_instruction = header.u8();
    header.u8();  // default_is_stmt: every row counts, statement or not
    unit.line_base = static_cast<std::int8_t>(header.u8());
    unit.line_range = header.u8();
    unit.opcode_base = header.u8();
    unit.standard_opcode_lengths = header.take(unit.opcode_base == 0 ? 0 : unit.opcode_base - 1u);
    return !header.failed && unit.line_range != 0 && unit.max_ops_per_instruction != 0 &&
           unit.opcode_base != 0;
}

// Reads the next unit's header from `section`, leaving `section` past the unit.
bool read_unit(reader& section, const form_context& strings, unit_header& unit) {
    unit = unit_header{};
    unit.context = strings;
    std::uint64_t unit_length = section.u32();
    unit.context.offset_size = 4;
    if (unit_length == 0xffffffffu) {
        unit_length = section.u64();
        unit.context.offset_size = 8;
    } else if (unit_length >= 0xfffffff0u) {
        return false;
    }
    reader body = section.child(unit_length);
    unit.version = body.u16();
    if (section.failed || body.failed || unit.version < 2 || unit.version > 5) return false;
    if (unit.version >= 5) {
        const std::uint8_t address_size = body.u8();
        body.u8();  // segment selector size
        if (address_size == 0 || address_size > 8) return false;
    }
    const std::uint64_t header_length = body.unsigned_of(unit.context.offset_size);
    reader header = body.child(header_length);
    unit.program = body;
    if (body.failed || !read_header_fields(header, unit)) return false;
    if (unit.version >= 5) {
        return read_v5_table(header, unit.context, unit.directories) &&
               read_v5_table(header, unit.context, unit.files);
    }
    return read_v4_tables(header, unit);
}

// The state-machine registers that the lookup uses.
struct row {
    std::uint64_t address = 0;
    std::uint64_t op_index = 0;
    std::uint64_t file = 1;
    std::uint64_t line = 1;
};

void advance_operation(const unit_header& unit, std::uint64_t advance, row& state) {
    if (unit.max_ops_per_instruction == 1) {
        state.address += unit.min_inst_length * advance;
        return;
    }
    const std::uint64_t ops = state.op_index + advance;
    state.address += unit.min_inst_length * (ops / unit.max_ops_per_instruction);
    state.op_index = ops % unit.max_ops_per_instruction;
}

enum : std::uint8_t {
    lne_end_sequence = 1,
    lne_set_address = 2,
    lne_define_file = 3,
};

template <typename Visitor>
bool run_extended_opcode(const unit_header& unit, reader& program, row& state, Visitor& visitor) {
    reader body = program.child(program.uleb());
    if (program.failed) return false;
    if (body.at_end()) return true;
    switch (body.u8()) {
    case lne_end_sequence:
        visitor.on_row(state, true);
        state = row{};
        break;
    case lne_set_address: {
        const std::size_t width = body.left();
        if (width == 0 || width > 8) return false;
        state.address = body.unsigned_of(width);
        state.op_index = 0;
        break;
    }
    case lne_define_file:
        if (unit.version < 5) {
            const std::string_view name = body.c_string();
            const file_entry entry = read_v4_file_attributes(body, name);
            if (body.failed) return false;
            visitor.on_defined_file(entry);
        }
        break;
    default: break;  // set_discriminator and unknown ones: the length covers them
    }
    return !body.failed;
}

enum : std::uint8_t {
    lns_copy = 1,
    lns_advance_pc = 2,
    lns_advance_line = 3,
    lns_set_file = 4,
    lns_set_column = 5,
    lns_negate_stmt = 6,
    lns_set_basic_block = 7,
    lns_const_add_pc = 8,
    lns_fixed_advance_pc = 9,
    lns_set_prologue_end = 10,
    lns_set_epilogue_begin = 11,
    lns_set_isa = 12,
};

void run_special_opcode(const unit_header& unit, std::uint8_t opcode, row& state) {
    const std::uint8_t adjusted = static_cast<std::uint8_t>(opcode - unit.opcode_base);
    advance_operation(unit, adjusted / unit.line_range, state);
    state.line += static_cast<std::uint64_t>(static_cast<std::int64_t>(unit.line_base)) +
                  adjusted % unit.line_range;
}

template <typename Visitor>
void run_standard_opcode(const unit_header& unit, std::uint8_t opcode, reader& program, row& state,
                         Visitor& visitor) {
    switch (opcode) {
    case lns_copy: visitor.on_row(state, false); break;
    case lns_advance_pc: advance_operation(unit, program.uleb(), state); break;
    case lns_advance_line: state.line += program.sleb(); break;
    case lns_set_file: state.file = program.uleb(); break;
    case lns_set_column: program.uleb(); break;
    case lns_negate_stmt:
    case lns_set_basic_block:
    case lns_set_prologue_end:
    case lns_set_epilogue_begin: break;
    case lns_const_add_pc:
        advance_operation(unit, (255u - unit.opcode_base) / unit.line_range, state);
        break;
    case lns_fixed_advance_pc:
        state.address += program.u16();
        state.op_index = 0;
        break;
    case lns_set_isa: program.uleb(); break;
    default:
        // Opcodes newer than this reader: the header says how many LEB128 arguments they take.
        for (std::uint8_t i = 0; i < unit.standard_opcode_lengths[opcode - 1]; ++i) program.uleb();
        break;
    }
}

// Runs a unit's line program, telling `visitor` of each row and of each file it defines.
template <typename Visitor>
bool run_program(const unit_header& unit, Visitor& visitor) {
    reader program = unit.program;
    row state;
    std::uint8_t opcode = 0;
    while (program.next_opcode(opcode)) {
        if (opcode >= unit.opcode_base) {
            run_special_opcode(unit, opcode, state);
            visitor.on_row(state, false);
        } else if (opcode == 0) {
            if (!run_extended_opcode(unit, program, state, visitor)) return false;
        } else {
            run_standard_opcode(unit, opcode, program, state, visitor);
        }
    }
    return !program.failed;
}

struct candidate {
    bool found = false;
    row at;
};

// Earlier wins on a tie, so a sequence left at address 0 by a discarded function never beats
// the real one.
bool offer(const candidate& offered, candidate& best) {
    if (!offered.found || (best.found && offered.at.address <= best.at.address)) return false;
    best = offered;
    return true;
}

// The lowest and highest address at which any row starts, over every sequence (those left at
// address 0 by discarded functions too): no address outside them can be covered. Before the
// first row, lowest lies above highest, which leaves every address outside.
struct row_bounds {
    std::uint64_t lowest = ~std::uint64_t{0};
    std::uint64_t highest = 0;

    void include(std::uint64_t address) {
        if (address < lowest) lowest = address;
        if (address > highest) highest = address;
    }

    void include(const row_bounds& other) {
        if (other.lowest < lowest) lowest = other.lowest;
        if (other.highest > highest) highest = other.highest;
    }
};

// The lookup rule over a stream of rows: the last row of a sequence below the address counts
// once a later row of the same sequence reaches the address.
struct row_search {
    std::uint64_t address = 0;
    row_bounds bounds;
    candidate in_sequence;
    bool covered = false;
    candidate best;

    void on_row(const row& state, bool ends_sequence) {
        bounds.include(state.address);
        if (state.address < address) {
            in_sequence = candidate{true, state};
            covered = false;
        } else if (in_sequence.found) {
            covered = true;
        }
        if (ends_sequence) close_sequence();
    }

    void on_defined_file(const file_entry&) {}

    void close_sequence() {
        if (covered) offer(in_sequence, best);
        in_sequence = candidate{};
        covered = false;
    }
};

// Finds the file that the `wanted`-th DW_LNE_define_file of a program defines (0 is the first).
struct defined_file_search {
    std::uint64_t wanted = 0;
    std::uint64_t seen = 0;
    bool found = false;
    file_entry entry;

    void on_row(const row&, bool) {}

    void on_defined_file(const file_entry& defined) {
        if (!found && seen == wanted) {
            found = true;
            entry = defined;
        }
        ++seen;
    }
};

bool v4_list_entry_at(reader list, std::uint64_t index, bool with_attributes, file_entry& entry) {
    for (std::uint64_t i = 0;; ++i) {
        const std::string_view name = list.c_string();
        if (list.failed || name.empty()) return false;
        file_entry current;
        if (with_attributes) {
            current = read_v4_file_attributes(list, name);
        } else {
            record_name(inline_name(name), current);
        }
        if (i == index) {
            entry = current;
            return !list.failed;
        }
    }
}

// DWARF 2-4 number files from 1; past the header's list come the files the program defines.
bool v4_file_at(const unit_header& unit, std::uint64_t index, file_entry& entry) {
    if (index == 0) return false;
    if (index <= unit.file_name_count) return v4_list_entry_at(unit.file_names, index - 1, true, entry);
    defined_file_search search;
    search.wanted = index - 1 - unit.file_name_count;
    run_program(unit, search);
    entry = search.entry;
    return search.found;
}

// DWARF 2-4 directory 0 is the compilation directory, which the line table does not record.
std::string_view v4_directory(const unit_header& unit, const file_entry& file) {
    file_entry directory;
    if (!file.has_directory_index || file.directory_index == 0) return {};
    if (!v4_list_entry_at(unit.include_directories, file.directory_index - 1, false, directory)) return {};
    return directory.name.text();
}

std::string_view v5_directory(const unit_header& unit, const file_entry& file) {
    file_entry directory;
    if (!file.has_directory_index) return {};
    if (!v5_entry_at(unit.directories, file.directory_index, unit.context, directory)) return {};
    return directory.name.text();
}

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_absolute(std::string_view name) {
    if (!name.empty() && (name[0] == '/' || name[0] == '\\')) return true;
    return name.size() >= 2 && is_letter(name[0]) && name[1] == ':';
}

source_position position_of(const unit_header& unit, const row& found) {
    source_position position{{}, {}, false, found.line};
    file_entry file;
    const bool listed = unit.version >= 5 ? v5_entry_at(unit.files, found.file, unit.context, file)
                                          : v4_file_at(unit, found.file, file);
    if (!listed || !file.has_name) return position;
    position.has_file_name = true;
    position.file_name = file.name.text();
    if (!is_absolute(position.file_name)) {
        position.directory = unit.version >= 5 ? v5_directory(unit, file) : v4_directory(unit, file);
    }
    return position;
}

bool same_span(byte_span a, byte_span b) { return a.bytes == b.bytes && a.size == b.size; }

// Whether the hull was taken from the spans and byte order that `sections` names now.
bool hull_describes(const lookup_hull& hull, const debug_sections& sections) {
    return hull.known && same_span(hull.line, sections.line) && same_span(hull.line_str, sections.line_str) &&
           same_span(hull.str, sections.str) && hull.big_endian == sections.big_endian;
}

// An address is covered only if a row starts below it and a later one at or above it.
bool outside_hull(const lookup_hull& hull, std::uint64_t address) {
    return address <= hull.lowest_row || address > hull.highest_row;
}

lookup_hull hull_of(const debug_sections& sections, const row_bounds& bounds) {
    return {true, sections.line, sections.line_str, sections.str, sections.big_endian, bounds.lowest, bounds.highest};
}

}  // namespace

lookup_result look_up(const debug_sections& sections, std::uint64_t address) {
    const lookup_result unreadable{lookup_status::unreadable, {{}, {}, false, 0}};
    const lookup_result no_row{lookup_status::no_row, {{}, {}, false, 0}};
    if (sections.line.bytes == nullptr || sections.line.size == 0) return unreadable;
    if (hull_describes(sections.hull, sections) && outside_hull(sections.hull, address)) return no_row;
    // Whether the string sections end in NUL is found once here, not for every name.
    const form_context strings{string_section_over(sections.line_str), string_section_over(sections.str), 4};
    reader section = reader_over(sections.line, sections.big_endian);
    row_bounds bounds;
    candidate best;
    unit_header best_unit;
    while (!section.at_end()) {
        unit_header unit;
        if (!read_unit(section, strings, unit)) return unreadable;
        row_search search;
        search.address = address;
        if (!run_program(unit, search)) return unreadable;
        // Rows after the last end_sequence still form a sequence, ended by the unit's end.
        search.close_sequence();
        bounds.include(search.bounds);
        if (offer(search.best, best)) best_unit = unit;
    }
    sections.hull = hull_of(sections, bounds);
    if (!best.found) return no_row;
    return {lookup_status::found, position_of(best_unit, best.at)};
}

}  // namespace line_table

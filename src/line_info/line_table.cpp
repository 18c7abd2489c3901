// The DWARF line-table reader. One pass over every unit of .debug_line both checks the whole
// section and finds the rows for the addresses asked; nothing is copied or kept but each
// address's best candidate, so the file and directory names of an answer are found afterwards
// by walking its unit's header tables again up to the wanted index. Section numbers in the
// comments are those of DWARF 5; DWARF 2 to 4 lay the same tables out as their section 6.2 does.
#include "line_info/line_table.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "line_info/byte_reader.h"
#include "line_info/failure.h"
#include "line_info/format_constants.h"

namespace line_info {
namespace {

using namespace format_constants;

// How names given as offsets into a string section are read: looked up, or stepped over while
// the headers are looked over for the forms they name, before .debug_str is read.
enum class strp_reading : std::uint8_t { look_up, step_over };

// What a unit needs for decoding the forms of its DWARF 5 entries.
struct form_context {
    byte_reader line_str;
    byte_reader str;
    failure str_failure = failure::none;  // why .debug_str cannot serve, when it cannot
    strp_reading strp = strp_reading::look_up;
    std::uint8_t offset_size = 4;
};

enum class value_kind : std::uint8_t { none, number, text };

struct form_value {
    value_kind kind = value_kind::none;
    std::uint64_t number = 0;
    std::string_view text;
};

form_value number_value(std::uint64_t number) { return {value_kind::number, number, {}}; }
form_value text_value(std::string_view text) { return {value_kind::text, 0, text}; }

// A name given as an offset into a string section must start, and end with its NUL, inside
// that section (7.5.5).
form_value string_at_offset(byte_reader& entries, byte_reader strings, std::uint8_t offset_size) {
    const std::uint64_t offset = entries.unsigned_of(offset_size);
    if (entries.failed()) return {};
    return text_value(strings.string_at(offset));
}

// A name in .debug_str. A look over the headers steps over it, and finds no name.
form_value strp_value(byte_reader& entries, const form_context& context) {
    if (context.strp == strp_reading::step_over) {
        entries.skip(context.offset_size);
        return {};
    }
    if (context.str_failure != failure::none) {
        entries.fail(context.str_failure);
        return {};
    }
    return string_at_offset(entries, context.str, context.offset_size);
}

// Every supported form takes at least one byte, which bounds the entry loops by the bytes left.
// False once anything failed: an unknown form, a bad string offset or too few bytes.
bool read_form(byte_reader& entries, std::uint8_t form, const form_context& context,
               form_value& value) {
    value = form_value{};
    switch (form) {
        case DW_FORM_string: value = text_value(entries.c_string()); break;
        case DW_FORM_line_strp:
            if (context.strp == strp_reading::step_over) {
                entries.skip(context.offset_size);
                break;
            }
            value = string_at_offset(entries, context.line_str, context.offset_size);
            break;
        case DW_FORM_strp: value = strp_value(entries, context); break;
        // Names in the string-offsets table would need the unit's base from .debug_info: no name.
        case DW_FORM_strx: entries.uleb(); break;
        case DW_FORM_strx1: entries.skip(1); break;
        case DW_FORM_strx2: entries.skip(2); break;
        case DW_FORM_strx3: entries.skip(3); break;
        case DW_FORM_strx4: entries.skip(4); break;
        case DW_FORM_udata: value = number_value(entries.uleb()); break;
        case DW_FORM_data1: value = number_value(entries.u8()); break;
        case DW_FORM_data2: value = number_value(entries.u16()); break;
        case DW_FORM_data4: value = number_value(entries.u32()); break;
        case DW_FORM_data8: value = number_value(entries.u64()); break;
        case DW_FORM_data16: entries.skip(16); break;
        case DW_FORM_block: entries.skip(entries.uleb()); break;
        case DW_FORM_block1: entries.skip(entries.u8()); break;
        case DW_FORM_block2: entries.skip(entries.u16()); break;
        case DW_FORM_block4: entries.skip(entries.u32()); break;
        default: entries.fail(failure::unknown_form); break;
    }
    return !entries.failed();
}

// A directory or file entry as far as the lookup cares.
struct file_entry {
    std::string_view name;  // empty when the entry has none
    bool has_directory_index = false;
    std::uint64_t directory_index = 0;
};

// One field of a DWARF 5 entry format (6.2.4, items 13 and 18): what it holds and its form. No
// content that the lookup uses, and no form that a line table can hold, needs more than a byte;
// a larger code becomes 0, which stands for none.
struct entry_field {
    std::uint8_t content;
    std::uint8_t form;
};

struct entry_format {
    entry_field field[255];
    std::uint8_t count = 0;
};

std::uint8_t small_code(std::uint64_t code) {
    return code > 0xff ? 0 : static_cast<std::uint8_t>(code);
}

// A DWARF 5 directory or file table (6.2.4, items 13 to 20): its entry format, decoded once, its
// count, and where its entries start.
struct entry_table {
    entry_format format;
    std::uint64_t count = 0;
    byte_reader entries;
};

void record_field(std::uint8_t content, const form_value& value, file_entry& entry) {
    if (content == DW_LNCT_path && value.kind == value_kind::text) entry.name = value.text;
    if (content == DW_LNCT_directory_index && value.kind == value_kind::number) {
        entry.has_directory_index = true;
        entry.directory_index = value.number;
    }
}

// The one walker of a table's entries: reads `count` entries from `entries`, leaving `last` the
// last one read. False once one cannot be read. Checking a table walks all of its entries; the
// lookup of one walks up to it.
bool walk_v5_entries(byte_reader& entries, const entry_format& format, std::uint64_t count,
                     const form_context& context, file_entry& last) {
    for (std::uint64_t i = 0; i < count; ++i) {
        last = file_entry{};
        for (std::uint8_t f = 0; f < format.count; ++f) {
            form_value value;
            if (!read_form(entries, format.field[f].form, context, value)) return false;
            record_field(format.field[f].content, value, last);
        }
    }
    return true;
}

bool format_holds(const entry_format& format, std::uint8_t content) {
    for (std::uint8_t f = 0; f < format.count; ++f) {
        if (format.field[f].content == content) return true;
    }
    return false;
}

bool format_names_str(const entry_format& format) {
    for (std::uint8_t f = 0; f < format.count; ++f) {
        if (format.field[f].form == DW_FORM_strp) return true;
    }
    return false;
}

// Reads a table's format and checks each entry, leaving `header` past the table. Every directory
// and file entry has a path (6.2.4.1): a format without one is a garbled header, whose entries
// would be read at the wrong widths or named by nothing.
void read_entry_format(byte_reader& header, entry_format& format) {
    format.count = header.u8();
    for (std::uint8_t f = 0; f < format.count; ++f) {
        format.field[f].content = small_code(header.uleb());
        format.field[f].form = small_code(header.uleb());
    }
}

bool read_v5_table(byte_reader& header, const form_context& context, entry_table& table) {
    read_entry_format(header, table.format);
    table.count = header.uleb();
    table.entries = header;
    if (header.failed()) return false;
    if (!header.require(table.count == 0 || format_holds(table.format, DW_LNCT_path),
                        failure::entry_format_without_path)) {
        return false;
    }
    file_entry last;
    return walk_v5_entries(header, table.format, table.count, context, last);
}

// The entry at `index` of a table that read_v5_table has checked.
bool v5_entry_at(const entry_table& table, std::uint64_t index, const form_context& context,
                 file_entry& entry) {
    entry = file_entry{};
    if (index >= table.count) return false;
    byte_reader entries = table.entries;
    return walk_v5_entries(entries, table.format, index + 1, context, entry);
}

// The file attributes that follow a name in a DWARF 2-4 file entry and in DW_LNE_define_file.
file_entry read_v4_file_attributes(byte_reader& entries, std::string_view name) {
    file_entry entry;
    entry.name = name;
    entry.has_directory_index = true;
    entry.directory_index = entries.uleb();
    entries.uleb();  // modification time
    entries.uleb();  // length
    return entry;
}

struct unit_header {
    std::uint16_t version = 0;
    std::uint8_t address_size = 0;  // DWARF 5 says; 0 for the versions before, which do not
    form_context context;
    std::uint8_t min_inst_length = 1;
    std::int8_t line_base = 0;
    std::uint8_t line_range = 1;
    std::uint8_t opcode_base = 1;
    byte_reader standard_opcode_lengths;  // one byte for each opcode below opcode_base
    entry_table directories;              // DWARF 5
    entry_table files;                    // DWARF 5
    byte_reader include_directories;      // DWARF 2-4: at the first entry of the list
    byte_reader file_names;               // DWARF 2-4: at the first entry of the list
    std::uint64_t file_name_count = 0;
    byte_reader program;
};

// DWARF 2-4 keep both lists as strings, each list ended by an empty one; a file's name is
// followed by its attributes.
enum class v4_list : std::uint8_t { directories, files };

// One entry of a DWARF 2-4 list; false at the empty name that ends the list (a failed read gives
// one too), or when the entry cannot be read.
bool read_v4_entry(byte_reader& list, v4_list kind, file_entry& entry) {
    const std::string_view name = list.c_string();
    if (list.failed() || name.empty()) return false;
    if (kind == v4_list::files) {
        entry = read_v4_file_attributes(list, name);
    } else {
        entry = file_entry{.name = name, .has_directory_index = false, .directory_index = 0};
    }
    return !list.failed();
}

// The one walker of a DWARF 2-4 list: reads up to `count` entries, stopping early at the list's
// end, and leaves `last` the last one read; gives how many it read. Checking a list walks all of
// it; the lookup of an entry walks up to it.
std::uint64_t walk_v4_entries(byte_reader& list, v4_list kind, std::uint64_t count,
                              file_entry& last) {
    std::uint64_t read = 0;
    while (read < count && read_v4_entry(list, kind, last)) ++read;
    return read;
}

bool read_v4_tables(byte_reader& header, unit_header& unit) {
    file_entry last;
    unit.include_directories = header;
    walk_v4_entries(header, v4_list::directories, UINT64_MAX, last);
    unit.file_names = header;
    unit.file_name_count = walk_v4_entries(header, v4_list::files, UINT64_MAX, last);
    return !header.failed();
}

// The fixed fields after header_length (6.2.4, items 6 to 12). A line_range or an opcode_base
// of 0 would divide by zero or leave no room for the standard opcodes. A
// minimum_instruction_length of 0 turns every advance into none: the rows stay at the address
// last set and no longer say where their lines start, so an answer from such a table would be a
// wrong line given with confidence.
// maximum_operations_per_instruction is other than 1 only for VLIW machines, and this program
// runs on none: another value, 0 among them, is a garbled byte, whose op-index arithmetic would
// move every later row to a wrong line.
bool read_header_fields(byte_reader& header, unit_header& unit) {
    unit.min_inst_length = header.u8();
    const std::uint8_t max_ops_per_instruction = unit.version >= 4 ? header.u8() : 1;
    header.u8();  // default_is_stmt: every row counts, statement or not
    unit.line_base = static_cast<std::int8_t>(header.u8());
    unit.line_range = header.u8();
    unit.opcode_base = header.u8();
    if (header.failed()) return false;
    if (!header.require(unit.min_inst_length != 0 && unit.line_range != 0 &&
                            max_ops_per_instruction == 1 && unit.opcode_base != 0,
                        failure::bad_header_field)) {
        return false;
    }
    unit.standard_opcode_lengths = header.child(unit.opcode_base - 1u);
    return !header.failed();
}

// The unit_length (7.4): 0xffffffff announces the 64-bit format, and the values just below it
// are reserved.
std::uint64_t read_unit_length(byte_reader& section, std::uint8_t& offset_size) {
    offset_size = 4;
    const std::uint64_t length = section.u32();
    if (length == 0xffffffffu) {
        offset_size = 8;
        return section.u64();
    }
    section.require(length < 0xfffffff0u, failure::reserved_unit_length);
    return length;
}

// Reads the next unit's header from `section` into a fresh `unit`, leaving `section` past the
// unit (6.2.4).
bool read_unit(byte_reader& section, const form_context& strings, unit_header& unit) {
    unit.context = strings;
    const std::uint64_t unit_length = read_unit_length(section, unit.context.offset_size);
    byte_reader body = section.child(unit_length);
    unit.version = body.u16();
    if (body.failed() ||
        !body.require(unit.version >= 2 && unit.version <= 5, failure::bad_version)) {
        return false;
    }
    if (unit.version >= 5) {
        unit.address_size = body.u8();
        body.u8();  // segment selector size
        if (!body.require(unit.address_size != 0 && unit.address_size <= 8,
                          failure::bad_address_size)) {
            return false;
        }
    }
    const std::uint64_t header_length = body.unsigned_of(unit.context.offset_size);
    byte_reader header = body.child(header_length);
    unit.program = body;
    if (body.failed() || !read_header_fields(header, unit)) return false;
    const bool tables_read = unit.version >= 5
                                 ? read_v5_table(header, unit.context, unit.directories) &&
                                       read_v5_table(header, unit.context, unit.files)
                                 : read_v4_tables(header, unit);
    // header_length is the distance to the first byte of the line program (6.2.4, item 5): a header
    // whose tables end anywhere else would start the program at a byte that is not its first.
    return tables_read && header.require(header.at_end(), failure::header_length_mismatch);
}

// The state-machine registers that the lookup uses (6.2.2).
struct row {
    std::uint64_t address = 0;
    std::uint64_t file = 1;
    std::uint64_t line = 1;
};

// With one operation per instruction an advance counts whole instructions (6.2.5.1).
void advance_address(const unit_header& unit, std::uint64_t advance, row& state) {
    state.address += unit.min_inst_length * advance;
}

// A row goes to the visitor only with a line register that a line can hold: the register is
// unsigned (6.2.2), so one that has gone below 0 is garbage, not a line number. Every opcode that
// makes a row comes after a successful one, so only the line needs checking here.
template <typename Visitor>
bool emit_row(byte_reader& program, const row& state, bool ends_sequence, Visitor& visitor) {
    if (static_cast<std::int64_t>(state.line) < 0) {
        program.fail(failure::line_below_zero);
        return false;
    }
    visitor.on_row(state, ends_sequence);
    return true;
}

// A DW_LNE_set_address operand is as wide as the unit's addresses. Before DWARF 5 the unit does
// not say how wide they are, but every machine that a tool chain writes such tables for has
// addresses of 2, 4 or 8 bytes; a width between them is a length one off.
bool is_address_width(const unit_header& unit, std::size_t width) {
    if (unit.address_size != 0) return width == unit.address_size;
    return width == 2 || width == 4 || width == 8;
}

// A file entry of its own, as the header's list holds them, that must fill the opcode's length.
template <typename Visitor>
bool run_define_file(byte_reader& body, Visitor& visitor) {
    const std::string_view name = body.c_string();
    const file_entry entry = read_v4_file_attributes(body, name);
    if (!body.require(body.at_end(), failure::bad_extended_length)) return false;
    visitor.on_defined_file(entry);
    return true;
}

// An extended opcode (6.2.5.3) carries its own length, which also covers the unknown ones. The
// operands of a known one must end exactly at that length: one that ends anywhere else marks a
// garbled length or opcode, and reading on from there would decode the rest of the program from
// a byte that starts no opcode.
template <typename Visitor>
bool run_extended_opcode(const unit_header& unit, byte_reader& program, row& state,
                         Visitor& visitor) {
    byte_reader body = program.child(program.uleb());
    if (program.failed()) return false;
    body.overrun = failure::bad_extended_length;
    // Not even the opcode's own byte: no opcode at all.
    if (!body.require(!body.at_end(), failure::bad_extended_length)) return false;
    switch (body.u8()) {
        case DW_LNE_end_sequence:
            if (!body.require(body.at_end(), failure::bad_extended_length)) return false;
            if (!emit_row(program, state, true, visitor)) return false;
            state = row{};
            break;
        case DW_LNE_set_address: {
            const std::size_t width = body.left();
            if (!body.require(width != 0 && width <= 8, failure::bad_set_address) ||
                !body.require(is_address_width(unit, width), failure::bad_extended_length)) {
                return false;
            }
            state.address = body.unsigned_of(width);
            break;
        }
        // DWARF 5 took it away, and its opcode stands for nothing there.
        case DW_LNE_define_file: return unit.version >= 5 || run_define_file(body, visitor);
        case DW_LNE_set_discriminator: body.uleb(); break;
        default: return true;  // unknown ones: the length covers them
    }
    return body.require(body.at_end(), failure::bad_extended_length);
}

// A special opcode (6.2.5.1) advances both the address and the line, then makes a row.
template <typename Visitor>
bool run_special_opcode(const unit_header& unit, std::uint8_t opcode, byte_reader& program,
                        row& state, Visitor& visitor) {
    const std::uint8_t adjusted = static_cast<std::uint8_t>(opcode - unit.opcode_base);
    advance_address(unit, adjusted / unit.line_range, state);
    state.line += static_cast<std::uint64_t>(static_cast<std::int64_t>(unit.line_base)) +
                  adjusted % unit.line_range;
    return emit_row(program, state, false, visitor);
}

// The standard opcodes (6.2.5.2); false once the program cannot be read on.
template <typename Visitor>
bool run_standard_opcode(const unit_header& unit, std::uint8_t opcode, byte_reader& program,
                         row& state, Visitor& visitor) {
    switch (opcode) {
        case DW_LNS_copy: return emit_row(program, state, false, visitor);
        case DW_LNS_advance_pc: advance_address(unit, program.uleb(), state); break;
        case DW_LNS_advance_line: state.line += program.sleb(); break;
        case DW_LNS_set_file: state.file = program.uleb(); break;
        case DW_LNS_set_column: program.uleb(); break;
        case DW_LNS_negate_stmt:
        case DW_LNS_set_basic_block:
        case DW_LNS_set_prologue_end:
        case DW_LNS_set_epilogue_begin: break;
        case DW_LNS_const_add_pc:
            advance_address(unit, (255u - unit.opcode_base) / unit.line_range, state);
            break;
        case DW_LNS_fixed_advance_pc: state.address += program.u16(); break;
        case DW_LNS_set_isa: program.uleb(); break;
        default: {
            // Opcodes newer than this reader: the header says how many LEB128 arguments they take.
            byte_reader lengths = unit.standard_opcode_lengths;
            const std::uint64_t arguments = lengths.unsigned_at(opcode - 1u, 1);
            for (std::uint64_t i = 0; i < arguments; ++i) program.uleb();
            break;
        }
    }
    return !program.failed();
}

// Runs a unit's line program, telling `visitor` of each row and of each file it defines.
template <typename Visitor>
bool run_program(const unit_header& unit, Visitor& visitor) {
    byte_reader program = unit.program;
    row state;
    while (!program.at_end()) {
        const std::uint8_t opcode = program.u8();
        bool going = true;
        if (opcode >= unit.opcode_base) {
            going = run_special_opcode(unit, opcode, program, state, visitor);
        } else if (opcode == 0) {
            going = run_extended_opcode(unit, program, state, visitor);
        } else {
            going = run_standard_opcode(unit, opcode, program, state, visitor);
        }
        if (!going) return false;
    }
    return !program.failed();
}

// The lookup rule for one address, fed the rows of the sequences that count and told of each
// sequence's end: the last row of a sequence below the address counts once a later row of the
// same sequence reaches the address. Of the sequences that count, the one whose row starts
// highest wins, the earlier on a tie.
struct address_search {
    std::uint64_t address = 0;
    bool has_below = false;  // a row of the sequence under way starts below the address
    row below;               // the last such row
    bool reached = false;    // a row after `below` starts at or above the address
    bool found = false;
    row best;  // over the sequences ended so far
    bool best_in_this_unit = false;
    source_position position{};  // of `best`, found while its unit's header is at hand

    void on_row(const row& state) {
        if (state.address < address) {
            has_below = true;
            below = state;
            reached = false;
        } else if (has_below) {
            reached = true;
        }
    }

    void on_sequence_end() {
        if (reached && (!found || below.address > best.address)) {
            found = true;
            best = below;
            best_in_this_unit = true;
        }
        has_below = false;
        reached = false;
    }
};

// The addresses that one pass answers together.
constexpr std::size_t addresses_per_pass = 10;

// Every address's search over one stream of rows. A sequence that does not start inside the
// image's code belongs to no code of it, and its rows reach no search.
struct pass_search {
    const code_ranges* code = nullptr;
    std::span<address_search> searches;
    bool in_sequence = false;      // a row of the sequence under way has been seen
    bool sequence_counts = false;  // meaningful when in_sequence

    void on_row(const row& state, bool ends_sequence) {
        if (!in_sequence) {
            in_sequence = true;
            sequence_counts = code->contains(state.address);
        }
        if (sequence_counts) {
            for (address_search& search : searches) search.on_row(state);
        }
        if (ends_sequence) end_sequence();
    }

    void on_defined_file(const file_entry&) {}

    void end_sequence() {
        for (address_search& search : searches) search.on_sequence_end();
        in_sequence = false;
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

// The file that a row's file register names. DWARF 5 numbers the files of its table from 0;
// DWARF 2-4 number them from 1, and past the header's list come the files the program defines.
bool file_at(const unit_header& unit, std::uint64_t index, file_entry& file) {
    if (unit.version >= 5) return v5_entry_at(unit.files, index, unit.context, file);
    if (index == 0) return false;
    if (index <= unit.file_name_count) {
        byte_reader list = unit.file_names;
        return walk_v4_entries(list, v4_list::files, index, file) == index;
    }
    defined_file_search search;
    search.wanted = index - 1 - unit.file_name_count;
    run_program(unit, search);
    file = search.entry;
    return search.found;
}

// The directory that a file's index names; empty when there is none. DWARF 5 numbers the
// directories of its table from 0, the compilation directory. DWARF 2-4 number their list from
// 1: their directory 0 is the compilation directory, which the line table does not record.
std::string_view directory_at(const unit_header& unit, std::uint64_t index) {
    file_entry directory;
    if (unit.version >= 5) {
        return v5_entry_at(unit.directories, index, unit.context, directory) ? directory.name
                                                                             : std::string_view{};
    }
    if (index == 0) return {};
    byte_reader list = unit.include_directories;
    return walk_v4_entries(list, v4_list::directories, index, directory) == index
               ? directory.name
               : std::string_view{};
}

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_absolute(std::string_view name) {
    if (!name.empty() && (name[0] == '/' || name[0] == '\\')) return true;
    return name.size() >= 2 && is_letter(name[0]) && name[1] == ':';
}

source_position position_of(const unit_header& unit, const row& found) {
    source_position position{.directory = {}, .file_name = {}, .line = found.line};
    file_entry file;
    if (!file_at(unit, found.file, file) || file.name.empty()) return position;
    position.file_name = file.name;
    if (file.has_directory_index && !is_absolute(file.name)) {
        position.directory = directory_at(unit, file.directory_index);
    }
    return position;
}

form_context string_sections(const debug_sections& sections, strp_reading strp,
                             read_status& status) {
    return {.line_str = reader_over(sections.line_str, sections.big_endian,
                                    failure::string_outside_section, status),
            .str = reader_over(sections.str, sections.big_endian, failure::string_outside_section,
                               status),
            .str_failure = sections.str_failure,
            .strp = strp,
            .offset_size = 4};
}

// One pass over every unit for at most addresses_per_pass addresses; the reason of the first
// failure, or none.
failure run_pass(const debug_sections& sections, std::span<const std::uint64_t> addresses,
                 std::span<lookup_result> results) {
    read_status status;
    const form_context strings = string_sections(sections, strp_reading::look_up, status);
    byte_reader section =
        reader_over(sections.line, sections.big_endian, failure::truncated_unit, status);
    if (section.at_end()) return failure::no_line_section;
    address_search searches[addresses_per_pass];
    for (std::size_t i = 0; i < addresses.size(); ++i) searches[i].address = addresses[i];
    pass_search search;
    search.code = &sections.code;
    search.searches = std::span<address_search>(searches, addresses.size());
    while (!section.at_end()) {
        unit_header unit;
        if (!read_unit(section, strings, unit) || !run_program(unit, search)) return status.reason;
        // Rows after the last end_sequence still form a sequence, ended by the unit's end.
        search.end_sequence();
        // The position is found while its unit's header is at hand, rather than keeping a copy
        // of the header for every address; a later unit's better row finds it again.
        for (address_search& address : search.searches) {
            if (address.best_in_this_unit) address.position = position_of(unit, address.best);
            address.best_in_this_unit = false;
        }
    }
    if (status.reason != failure::none) return status.reason;
    for (std::size_t i = 0; i < search.searches.size(); ++i) {
        results[i] = {.status = searches[i].found ? lookup_status::found : lookup_status::no_row,
                      .reason = failure::none,
                      .position = searches[i].found ? searches[i].position : source_position{}};
    }
    return failure::none;
}

// Whether a unit's tables name a string in .debug_str, read as far as the file table's format
// and count and no further: the file entries after it, and the line program, say nothing of it.
// Names are stepped over unread. False too when the unit cannot be read that far; `section`
// moves past the unit either way.
bool unit_names_str(byte_reader& section, form_context context) {
    unit_header unit;
    const std::uint64_t unit_length = read_unit_length(section, context.offset_size);
    byte_reader body = section.child(unit_length);
    unit.version = body.u16();
    if (body.failed() || unit.version < 5) return false;
    body.skip(2);  // address and segment selector sizes
    byte_reader header = body.child(body.unsigned_of(context.offset_size));
    if (body.failed() || !read_header_fields(header, unit) ||
        !read_v5_table(header, context, unit.directories)) {
        return false;
    }
    read_entry_format(header, unit.files.format);
    unit.files.count = header.uleb();
    if (header.failed()) return false;
    return (unit.directories.count != 0 && format_names_str(unit.directories.format)) ||
           (unit.files.count != 0 && format_names_str(unit.files.format));
}

}  // namespace

// A unit that cannot be read as far as its formats ends the look: the lookup fails there whatever
// .debug_str holds, and a unit before it that names .debug_str has been seen.
bool names_debug_str(const debug_sections& sections) {
    read_status status;
    const form_context strings = string_sections(sections, strp_reading::step_over, status);
    byte_reader section =
        reader_over(sections.line, sections.big_endian, failure::truncated_unit, status);
    while (!section.at_end() && !section.failed()) {
        if (unit_names_str(section, strings)) return true;
    }
    return false;
}

void look_up(const debug_sections& sections, std::span<const std::uint64_t> addresses,
             std::span<lookup_result> results) {
    for (std::size_t first = 0; first < addresses.size(); first += addresses_per_pass) {
        const std::size_t count = addresses.size() - first < addresses_per_pass
                                      ? addresses.size() - first
                                      : addresses_per_pass;
        const failure reason =
            run_pass(sections, addresses.subspan(first, count), results.subspan(first, count));
        if (reason == failure::none) continue;
        // A table that cannot be read is unreadable for every address.
        for (lookup_result& result : results) {
            result = {.status = lookup_status::unreadable, .reason = reason, .position = {}};
        }
        return;
    }
}

lookup_result look_up(const debug_sections& sections, std::uint64_t address) {
    lookup_result result{};
    look_up(sections, std::span<const std::uint64_t>(&address, 1),
            std::span<lookup_result>(&result, 1));
    return result;
}

}  // namespace line_info

/*
 * Reads the unwind tables that the running program carries in memory (.eh_frame, with the
 * .eh_frame_hdr search table) to find how to recover the caller's frame at a code address.
 * rules_at goes through find_fde, which binary searches the header's sorted table for the FDE
 * covering pc, and then rules_of_fde, which parses that FDE and its CIE and runs the CIE's call
 * frame program and then the FDE's up to pc, leaving frame_rules for the tracked columns. Every
 * read goes through a cursor holding an address, the range it may read and a sticky failed flag:
 * once a read fails, each later read returns 0 and the caller checks the flag. Both programs draw
 * on one instruction budget and one fixed remember stack, so malformed tables end in
 * lookup::unreadable rather than unbounded work. evaluate_expression computes the small subset of
 * DWARF expressions that the rules may refer to.
 */
#include "frame_tables/eh_frame.h"

#include <cstring>

namespace frame_tables {

namespace {

namespace pe = pointer_encoding;

// DW_CFA_* (DWARF 5, 6.4.2), and the GNU ones that this toolchain writes.
namespace cfa_op {
inline constexpr std::uint8_t advance_loc = 0x40;  // high two bits; delta in the low six
inline constexpr std::uint8_t offset = 0x80;       // register in the low six
inline constexpr std::uint8_t restore = 0xc0;      // register in the low six
inline constexpr std::uint8_t nop = 0x00;
inline constexpr std::uint8_t set_loc = 0x01;
inline constexpr std::uint8_t advance_loc1 = 0x02;
inline constexpr std::uint8_t advance_loc2 = 0x03;
inline constexpr std::uint8_t advance_loc4 = 0x04;
inline constexpr std::uint8_t offset_extended = 0x05;
inline constexpr std::uint8_t restore_extended = 0x06;
inline constexpr std::uint8_t undefined = 0x07;
inline constexpr std::uint8_t same_value = 0x08;
inline constexpr std::uint8_t register_ = 0x09;
inline constexpr std::uint8_t remember_state = 0x0a;
inline constexpr std::uint8_t restore_state = 0x0b;
inline constexpr std::uint8_t def_cfa = 0x0c;
inline constexpr std::uint8_t def_cfa_register = 0x0d;
inline constexpr std::uint8_t def_cfa_offset = 0x0e;
inline constexpr std::uint8_t def_cfa_expression = 0x0f;
inline constexpr std::uint8_t expression = 0x10;
inline constexpr std::uint8_t offset_extended_sf = 0x11;
inline constexpr std::uint8_t def_cfa_sf = 0x12;
inline constexpr std::uint8_t def_cfa_offset_sf = 0x13;
inline constexpr std::uint8_t val_offset = 0x14;
inline constexpr std::uint8_t val_offset_sf = 0x15;
inline constexpr std::uint8_t val_expression = 0x16;
// Only accepted where columns.negate_ra_state is set (see run_one), since 0x2d names a different
// GNU operation on other targets.
inline constexpr std::uint8_t aarch64_negate_ra_state = 0x2d;
inline constexpr std::uint8_t gnu_args_size = 0x2e;
inline constexpr std::uint8_t gnu_negative_offset_extended = 0x2f;
}  // namespace cfa_op

// A cursor at `at` inside `range`, already failed when range.holds(at, 0) refuses `at`, so a bad
// starting address makes every later read fail and return 0 rather than touch memory outside the
// range.
cursor cursor_at(std::uintptr_t at, byte_range range) {
    return {at, range, !range.holds(at, 0)};
}

bool fits_int32(std::int64_t value) { return value >= INT32_MIN && value <= INT32_MAX; }

// What a CIE gives its FDEs.
struct common_information {
    // Multiplies every advance delta: with 4 here, a DW_CFA_advance_loc of 3 moves the row 12
    // bytes on.
    std::uint64_t code_alignment;
    // Multiplies every factored offset: with -8 here, DW_CFA_offset with factored 2 gives an
    // offset of -16 from the CFA.
    std::int64_t data_alignment;
    std::uint64_t return_address_column;
    // The pointer encoding of the FDE's pc_begin and pc_range and of DW_CFA_set_loc; absptr unless
    // the augmentation has 'R'.
    std::uint8_t fde_encoding;
    // Set when the augmentation string is not empty, which parse_cie only accepts when it starts
    // with 'z'.
    bool has_augmentation_data;
    bool signal_frame;
    cursor instructions;  // its range ends where the CIE ends
};

// The length field of a CIE or an FDE; the entry's end, or 0 for the terminator or when it
// does not fit.
std::uintptr_t entry_end(cursor& from) {
    // A 32-bit length of 0xffffffff is the escape to a 64-bit length that follows it; either
    // counts the bytes after the length field itself, so a length of 0x14 read at X ends the entry
    // at X + 4 + 0x14.
    std::uint64_t length = read_fixed(from, 4);
    if (length == 0xffffffffu) length = read_fixed(from, 8);
    // Comparing against the bytes left, after the read, keeps the end inside the range without
    // forming an address that could overflow.
    if (from.failed || length == 0 || length > from.range.end - from.at) return 0;
    return from.at + static_cast<std::uintptr_t>(length);
}

// Reads the CIE's augmentation data letter by letter from index 1, past the 'z'; any letter it
// does not know makes the CIE unreadable, because the sizes of the fields after it would be
// unknown.
bool parse_augmentation_data(cursor& from, const char* augmentation, std::size_t length,
                             common_information& cie) {
    if (!cie.has_augmentation_data) return true;
    const std::uint64_t size = read_uleb128(from);
    if (from.failed || size > from.range.end - from.at) return false;
    // The data is read through its own cursor bounded to the declared size, and `from` jumps past
    // the whole block first, so the instructions start at the right place however many bytes the
    // letters used.
    cursor data{from.at, {from.at, from.at + static_cast<std::uintptr_t>(size)}, false};
    from.at = data.range.end;
    for (std::size_t i = 1; i < length; ++i) {
        switch (augmentation[i]) {
            case 'L': read_u8(data); break;  // the LSDA's encoding: the FDE's data is skipped whole
            case 'R': cie.fde_encoding = read_u8(data); break;
            case 'P': {
                // The personality routine, which a walk never calls: only its size counts.
                const std::uint8_t encoding = read_u8(data);
                std::uintptr_t ignored = 0;
                // The indirect bit is cleared so that the pointer's stored form is only stepped
                // over, never followed; data_base 0 makes a datarel personality encoding fail.
                if (!read_encoded(data, static_cast<std::uint8_t>(encoding & ~pe::indirect), 0,
                                  ignored)) {
                    return false;
                }
                break;
            }
            case 'S': cie.signal_frame = true; break;
            case 'B': break;  // aarch64's B key signs return addresses: stripped alike
            default: return false;
        }
    }
    return !data.failed;
}

// In .eh_frame a CIE carries the id 0 after its length; versions 1 and 3 differ only in how the
// return address column is stored.
bool parse_cie(byte_range frames, std::uintptr_t at, common_information& cie) {
    cursor from = cursor_at(at, frames);
    const std::uintptr_t end = entry_end(from);
    if (end == 0) return false;
    from.range.end = end;
    if (read_fixed(from, 4) != 0) return false;  // an FDE, not a CIE: no chain of them is followed
    const std::uint8_t version = read_u8(from);
    if (from.failed || (version != 1 && version != 3)) return false;
    // The augmentation string: 'z' first where any letter follows, then one letter for each
    // field of the augmentation data.
    char augmentation[8] = {};
    std::size_t length = 0;
    for (;;) {
        const std::uint8_t c = read_u8(from);
        // The check comes before the terminator test, so at most seven letters are accepted: an
        // eighth letter leaves length at 8 and the next byte fails even when it is the terminator.
        if (from.failed || length == sizeof augmentation) return false;
        if (c == 0) break;
        augmentation[length++] = static_cast<char>(c);
    }
    if (length != 0 && augmentation[0] != 'z') return false;
    // Cleared first so that a CIE with no augmentation keeps absptr, no signal frame and no
    // augmentation data.
    cie = {};
    cie.fde_encoding = pe::absptr;
    cie.has_augmentation_data = length != 0;
    cie.code_alignment = read_uleb128(from);
    cie.data_alignment = read_sleb128(from);
    cie.return_address_column = version == 1 ? read_u8(from) : read_uleb128(from);
    if (!parse_augmentation_data(from, augmentation, length, cie) || from.failed) return false;
    cie.instructions = from;
    return true;
}

// The state of the table's row while a program runs.
struct program_state {
    frame_rules rules;
    // The address where the row now in force starts; it only moves forward, and advance keeps it
    // at or below pc until a row past pc is found.
    std::uintptr_t location;
};

struct program_context {
    // Expressions are not evaluated here: their bytes are recorded as an offset from this address
    // and a length.
    std::uintptr_t frames_begin;  // where expressions' places count from
    const tracked_columns& columns;
    const common_information& cie;
    // Also the marker that restore_rule uses to refuse DW_CFA_restore inside the CIE's own
    // program.
    const frame_rules* initial;  // the CIE's rules, for restore; null while the CIE's program runs
    std::uintptr_t pc;
    // Shared by both programs, since rules_of_fde passes the same context to each run_program and
    // each instruction takes one from it.
    int instructions_left;
};

// A column the caller does not track is ignored, so its rule never reaches frame_rules and the
// instruction still succeeds.
void set_rule(frame_rules& rules, const tracked_columns& columns, std::uint64_t column,
              register_rule rule) {
    const std::size_t slot = slot_of(columns, column);
    if (slot < columns.count) rules.rule[slot] = rule;
}

// Bounding the factored value to 32 bits and the alignment to ±64 keeps the product far inside 64
// bits, so it can be checked afterwards: factored 2 with alignment -8 gives -16; factored
// 0x7fffffff with alignment 8 fails the int32 test.
bool factored_offset(std::int64_t factored, const common_information& cie, std::int32_t& out) {
    const std::int64_t alignment = cie.data_alignment;
    if (factored > INT32_MAX || factored < INT32_MIN || alignment > 64 || alignment < -64) {
        return false;
    }
    const std::int64_t value = factored * alignment;
    if (!fits_int32(value)) return false;
    out = static_cast<std::int32_t>(value);
    return true;
}

bool set_offset_rule(frame_rules& rules, const program_context& context, std::uint64_t column,
                     std::int64_t factored, rule_kind kind) {
    std::int32_t offset = 0;
    if (!factored_offset(factored, context.cie, offset)) return false;
    // The rule is built as kind, register and offset; offset rules use no register.
    set_rule(rules, context.columns, column, {kind, 0, offset});
    return true;
}

bool restore_rule(frame_rules& rules, const program_context& context, std::uint64_t column) {
    // Restoring an untracked column still succeeds and changes nothing, like set_rule.
    if (context.initial == nullptr) return false;  // no initial rule to go back to in the CIE
    const std::size_t slot = slot_of(context.columns, column);
    if (slot < context.columns.count) rules.rule[slot] = context.initial->rule[slot];
    return true;
}

bool set_cfa_register(frame_rules& rules, std::uint64_t column) {
    if (column > UINT16_MAX) return false;
    // The CFA's offset is left as it was, which DW_CFA_def_cfa_register relies on.
    rules.cfa = cfa_kind::register_offset;
    rules.cfa_register = static_cast<std::uint16_t>(column);
    return true;
}

// Moves the row's location on; false once it passes pc, where the row in force is the one
// before.
bool advance(program_state& state, const program_context& context, std::uint64_t delta) {
    // The division undoes the multiplication to catch overflow; with code_alignment 0 every step
    // is 0 and the location stays put.
    const std::uint64_t step = delta * context.cie.code_alignment;
    if (context.cie.code_alignment != 0 && step / context.cie.code_alignment != delta) return false;
    // pc - location does not underflow because location never passes pc while the program goes on.
    // With location 0x1000 and pc 0x1010, a step of 0x10 lands exactly on pc and that row applies;
    // a step of 0x20 starts the next row past pc, so the current row is the answer.
    if (step > context.pc - state.location) {
        // Past pc marks, for the caller, that a row was found and not that the step overflowed.
        state.location = context.pc + 1;
        return false;
    }
    state.location += static_cast<std::uintptr_t>(step);
    return true;
}

// Passes over an expression's bytes (its length first), keeping where they lie.
bool skip_expression(cursor& from, const program_context& context, std::uint32_t& start,
                     std::uint16_t& length) {
    const std::uint64_t size = read_uleb128(from);
    // Besides the bytes left in the range, the length must fit 16 bits and the start offset 31
    // bits, the sizes the rule's fields keep them in.
    if (from.failed || size > from.range.end - from.at || size > UINT16_MAX ||
        from.at - context.frames_begin > INT32_MAX) {
        return false;
    }
    start = static_cast<std::uint32_t>(from.at - context.frames_begin);
    length = static_cast<std::uint16_t>(size);
    from.at += static_cast<std::uintptr_t>(size);
    return true;
}

enum class step_outcome : std::uint8_t { go_on, row_found, unreadable };

struct remember_stack {
    frame_rules saved[remember_depth];
    // Pushes beyond remember_depth make the table unreadable, rather than dropping a saved row.
    int depth;
};

step_outcome run_one(cursor& from, program_state& state, const program_context& context,
                     remember_stack& remembered) {
    frame_rules& rules = state.rules;
    // The high two bits pick the three primary opcodes, which carry their operand in the low six;
    // every other opcode has 00 there and is matched by its whole byte.
    const std::uint8_t op = read_u8(from);
    const std::uint8_t low = op & 0x3f;
    bool ok = true;
    switch (op & 0xc0) {
        case cfa_op::advance_loc:
            return advance(state, context, low) ? step_outcome::go_on : step_outcome::row_found;
        case cfa_op::offset:
            ok = set_offset_rule(rules, context, low,
                                 static_cast<std::int64_t>(read_uleb128(from) & INT64_MAX),
                                 rule_kind::offset);
            return ok && !from.failed ? step_outcome::go_on : step_outcome::unreadable;
        case cfa_op::restore:
            return restore_rule(rules, context, low) ? step_outcome::go_on
                                                     : step_outcome::unreadable;
        default: break;
    }
    switch (op) {
        case cfa_op::nop: break;
        case cfa_op::set_loc: {
            std::uintptr_t location = 0;
            if (!read_encoded(from, context.cie.fde_encoding, 0, location)) {
                return step_outcome::unreadable;
            }
            // A table whose rows go backwards is refused; a location past pc means the current row
            // is the answer.
            if (location < state.location) return step_outcome::unreadable;
            if (location > context.pc) return step_outcome::row_found;
            state.location = location;
            break;
        }
        case cfa_op::advance_loc1:
        case cfa_op::advance_loc2:
        case cfa_op::advance_loc4: {
            const std::size_t size = op == cfa_op::advance_loc1 ? 1 : op == cfa_op::advance_loc2 ? 2 : 4;
            const std::uint64_t delta = read_fixed(from, size);
            if (from.failed) return step_outcome::unreadable;
            if (!advance(state, context, delta)) {
                // Only a false from advance that moved location past pc means a row was found; a
                // false that left it in place is an overflowing step.
                return state.location > context.pc ? step_outcome::row_found
                                                   : step_outcome::unreadable;
            }
            break;
        }
        case cfa_op::offset_extended:
        case cfa_op::val_offset: {
            const std::uint64_t column = read_uleb128(from);
            const auto factored = static_cast<std::int64_t>(read_uleb128(from) & INT64_MAX);
            ok = set_offset_rule(rules, context, column, factored,
                                 op == cfa_op::val_offset ? rule_kind::val_offset : rule_kind::offset);
            break;
        }
        case cfa_op::offset_extended_sf:
        case cfa_op::val_offset_sf: {
            const std::uint64_t column = read_uleb128(from);
            const std::int64_t factored = read_sleb128(from);
            ok = set_offset_rule(rules, context, column, factored,
                                 op == cfa_op::val_offset_sf ? rule_kind::val_offset
                                                             : rule_kind::offset);
            break;
        }
        case cfa_op::gnu_negative_offset_extended: {
            const std::uint64_t column = read_uleb128(from);
            // The value is kept to 31 bits before negation, so the negative offset always fits the
            // factored range.
            const auto factored = static_cast<std::int64_t>(read_uleb128(from) & INT32_MAX);
            ok = set_offset_rule(rules, context, column, -factored, rule_kind::offset);
            break;
        }
        case cfa_op::restore_extended: ok = restore_rule(rules, context, read_uleb128(from)); break;
        case cfa_op::undefined:
            set_rule(rules, context.columns, read_uleb128(from), {rule_kind::undefined, 0, 0});
            break;
        case cfa_op::same_value:
            set_rule(rules, context.columns, read_uleb128(from), {rule_kind::same_value, 0, 0});
            break;
        case cfa_op::register_: {
            const std::uint64_t column = read_uleb128(from);
            const std::uint64_t other = read_uleb128(from);
            ok = other <= UINT16_MAX;
            // The rule is written even when the other register does not fit 16 bits; ok false then
            // makes the whole lookup unreadable, so it is never used.
            set_rule(rules, context.columns, column,
                     {rule_kind::in_register, static_cast<std::uint16_t>(other), 0});
            break;
        }
        case cfa_op::remember_state:
            if (remembered.depth == remember_depth) return step_outcome::unreadable;
            remembered.saved[remembered.depth++] = rules;
            break;
        case cfa_op::restore_state: {
            if (remembered.depth == 0) return step_outcome::unreadable;
            // The whole row comes back: the CFA's rule, every register's, and on aarch64 whether
            // the return address is signed (an epilogue's changes end where its block ends).
            rules = remembered.saved[--remembered.depth];
            break;
        }
        case cfa_op::def_cfa:
            ok = set_cfa_register(rules, read_uleb128(from));
            // Unlike the _sf forms, this offset is not factored; it is kept to 31 bits while ok
            // follows only the register.
            rules.cfa_offset = static_cast<std::int64_t>(read_uleb128(from) & INT32_MAX);
            break;
        case cfa_op::def_cfa_sf: {
            ok = set_cfa_register(rules, read_uleb128(from));
            std::int32_t offset = 0;
            ok = ok && factored_offset(read_sleb128(from), context.cie, offset);
            rules.cfa_offset = offset;
            break;
        }
        case cfa_op::def_cfa_register:
            // Keeps the offset, 0 where no rule gave one yet (riscv64's CIEs start so).
            ok = set_cfa_register(rules, read_uleb128(from));
            break;
        case cfa_op::def_cfa_offset:
            // Only an offset change to a register-based CFA has a meaning; after an expression
            // CFA, or before any CFA rule, it is refused.
            ok = rules.cfa == cfa_kind::register_offset;
            rules.cfa_offset = static_cast<std::int64_t>(read_uleb128(from) & INT32_MAX);
            break;
        case cfa_op::def_cfa_offset_sf: {
            std::int32_t offset = 0;
            ok = rules.cfa == cfa_kind::register_offset &&
                 factored_offset(read_sleb128(from), context.cie, offset);
            rules.cfa_offset = offset;
            break;
        }
        // The argument size matters only to exception handling, so its operand is read and
        // dropped.
        case cfa_op::gnu_args_size: read_uleb128(from); break;
        case cfa_op::aarch64_negate_ra_state:
            if (!context.columns.negate_ra_state) return step_outcome::unreadable;
            rules.return_address_signed = !rules.return_address_signed;
            break;
        case cfa_op::def_cfa_expression: {
            std::uint32_t start = 0;
            std::uint16_t length = 0;
            ok = skip_expression(from, context, start, length);
            // An expression CFA reuses the fields: cfa_register holds the expression's length and
            // cfa_offset its start counted from frames_begin.
            rules.cfa = cfa_kind::expression;
            rules.cfa_register = length;
            rules.cfa_offset = start;
            break;
        }
        case cfa_op::expression:
        case cfa_op::val_expression: {
            const std::uint64_t column = read_uleb128(from);
            std::uint32_t start = 0;
            std::uint16_t length = 0;
            ok = skip_expression(from, context, start, length);
            // Expression rules keep the length in the register field and the start in the offset
            // field, as the CFA does.
            set_rule(rules, context.columns, column,
                     {op == cfa_op::expression ? rule_kind::expression : rule_kind::val_expression,
                      length, static_cast<std::int32_t>(start)});
            break;
        }
        default: return step_outcome::unreadable;
    }
    return ok && !from.failed ? step_outcome::go_on : step_outcome::unreadable;
}

// Runs a program from `from` to its range's end or to the first row past pc.
bool run_program(cursor from, program_state& state, program_context& context) {
    remember_stack remembered;
    remembered.depth = 0;
    while (from.at < from.range.end) {
        if (--context.instructions_left < 0) return false;
        switch (run_one(from, state, context, remembered)) {
            case step_outcome::go_on: break;
            case step_outcome::row_found: return true;
            case step_outcome::unreadable: return false;
        }
    }
    return !from.failed;
}

}  // namespace

std::uint8_t read_u8(cursor& from) { return static_cast<std::uint8_t>(read_fixed(from, 1)); }

// Values are read in the host's byte order, the order of the tables the running program carries:
// on a little-endian host the bytes 34 12 give 0x1234. A failed cursor stays failed, does not move
// and yields 0.
std::uint64_t read_fixed(cursor& from, std::size_t size) {
    if (from.failed || !from.range.holds(from.at, size)) {
        from.failed = true;
        return 0;
    }
    std::uint8_t bytes[8] = {};
    // `at` is an address in this process, so the bytes are copied straight from memory once the
    // range check has passed.
    std::memcpy(bytes, reinterpret_cast<const void*>(from.at), size);
    from.at += size;
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < size; ++i) {
        const std::size_t index = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? size - 1 - i : i;
        value = (value << 8) | bytes[index];
    }
    return value;
}

// Seven bits per byte, lowest first, ending at a byte without 0x80: E5 8E 26 gives 0x65 + (0x0E <<
// 7) + (0x26 << 14) = 624485. Bits beyond 64 are dropped, and a value still continuing at shift
// 77, its twelfth byte, fails.
std::uint64_t read_uleb128(cursor& from) {
    std::uint64_t value = 0;
    for (unsigned shift = 0;; shift += 7) {
        const std::uint8_t byte = read_u8(from);
        if (from.failed) return 0;
        if (shift < 64) value |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
        if ((byte & 0x80) == 0) return value;
        if (shift > 70) {  // longer than any value of 64 bits
            from.failed = true;
            return 0;
        }
    }
}

std::int64_t read_sleb128(cursor& from) {
    std::uint64_t value = 0;
    for (unsigned shift = 0;; shift += 7) {
        const std::uint8_t byte = read_u8(from);
        if (from.failed) return 0;
        if (shift < 64) value |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
        if ((byte & 0x80) == 0) {
            // A last byte with 0x40 set is negative, and the bits above it are filled with ones:
            // the single byte 7F gives -1. When shift + 7 reaches 64 no bits are left to fill.
            if (shift + 7 < 64 && (byte & 0x40) != 0) value |= ~std::uint64_t{0} << (shift + 7);
            return static_cast<std::int64_t>(value);
        }
        if (shift > 70) {
            from.failed = true;
            return 0;
        }
    }
}

// The low nibble of the encoding picks the stored form and the high nibble what it is relative to;
// omit and every other unknown form fail. Signed forms are sign-extended before a base is added.
bool read_encoded(cursor& from, std::uint8_t encoding, std::uintptr_t data_base,
                  std::uintptr_t& value) {
    // pcrel values count from the field's own address, so it is taken before the read moves the
    // cursor.
    const std::uintptr_t field = from.at;
    std::uint64_t raw = 0;
    switch (encoding & 0x0f) {
        case pe::absptr: raw = read_fixed(from, sizeof(void*)); break;
        case pe::uleb128: raw = read_uleb128(from); break;
        case pe::udata2: raw = read_fixed(from, 2); break;
        case pe::udata4: raw = read_fixed(from, 4); break;
        case pe::udata8: raw = read_fixed(from, 8); break;
        case pe::sleb128: raw = static_cast<std::uint64_t>(read_sleb128(from)); break;
        case pe::sdata2: raw = static_cast<std::uint64_t>(static_cast<std::int16_t>(read_fixed(from, 2))); break;
        case pe::sdata4: raw = static_cast<std::uint64_t>(static_cast<std::int32_t>(read_fixed(from, 4))); break;
        case pe::sdata8: raw = read_fixed(from, 8); break;
        default: return false;
    }
    if (from.failed) return false;
    switch (encoding & 0xf0) {
        case 0: break;
        case pe::pcrel: raw += field; break;
        case pe::datarel:
            // A datarel value needs a base; find_fde passes the start of .eh_frame_hdr, every
            // other caller 0 so that such a value fails.
            if (data_base == 0) return false;
            raw += data_base;
            break;
        default: return false;  // textrel, funcrel, aligned, indirect: none is written here
    }
    value = static_cast<std::uintptr_t>(raw);
    return true;
}

// Evaluates on a stack of eight values, pushing `initial` first when has_initial is set. Registers
// are read only from tracked columns known in `registers`, and memory only inside `stack`, aligned
// to a pointer; an empty or unknown opcode, a short stack or a ninth value fails. Example: 0x77
// with offset 8 (DW_OP_breg7 8) pushes register 7's value plus 8.
bool evaluate_expression(byte_range bytes, expression_registers registers, byte_range stack,
                         bool has_initial, std::uintptr_t initial, std::uintptr_t& result) {
    constexpr int depth = 8;
    std::uintptr_t values[depth];
    int count = 0;
    if (has_initial) values[count++] = initial;
    cursor from{bytes.begin, bytes, false};
    while (from.at < bytes.end) {
        const std::uint8_t op = read_u8(from);
        std::uintptr_t pushed = 0;
        if (op >= 0x30 && op <= 0x4f) {  // DW_OP_lit0..31
            pushed = op - 0x30u;
        } else if ((op >= 0x70 && op <= 0x8f) || op == 0x92) {  // DW_OP_breg0..31, DW_OP_bregx
            const std::uint64_t column = op == 0x92 ? read_uleb128(from) : op - 0x70u;
            const std::int64_t offset = read_sleb128(from);
            const std::size_t slot = slot_of(*registers.columns, column);
            if (slot == registers.columns->count || !registers.known[slot]) return false;
            pushed = registers.value[slot] + static_cast<std::uintptr_t>(offset);
        } else if (op == 0x08 || op == 0x0a || op == 0x0c || op == 0x0e) {  // DW_OP_constNu
            // 0x08, 0x0a, 0x0c and 0x0e read 1, 2, 4 and 8 unsigned bytes: (op - 0x08) / 2 is 0 to
            // 3, the power of two of the size.
            pushed = static_cast<std::uintptr_t>(read_fixed(from, std::size_t{1} << ((op - 0x08) / 2)));
        } else if (op == 0x10) {  // DW_OP_constu
            pushed = static_cast<std::uintptr_t>(read_uleb128(from));
        } else if (op == 0x11) {  // DW_OP_consts
            pushed = static_cast<std::uintptr_t>(read_sleb128(from));
        } else if (op == 0x06 || op == 0x23 || op == 0x22 || op == 0x1c) {
            // DW_OP_deref, DW_OP_plus_uconst, DW_OP_plus, DW_OP_minus: they take from the stack.
            const int needs = op == 0x22 || op == 0x1c ? 2 : 1;
            if (count < needs) return false;
            const std::uintptr_t top = values[--count];
            if (op == 0x06) {
                if (!stack.holds(top, sizeof pushed) || top % alignof(std::uintptr_t) != 0) {
                    return false;
                }
                std::memcpy(&pushed, reinterpret_cast<const void*>(top), sizeof pushed);
            } else if (op == 0x23) {
                pushed = top + static_cast<std::uintptr_t>(read_uleb128(from));
            } else {
                const std::uintptr_t below = values[--count];
                pushed = op == 0x22 ? below + top : below - top;
            }
        } else {
            return false;
        }
        if (from.failed || count == depth) return false;
        values[count++] = pushed;
    }
    if (count == 0) return false;
    result = values[count - 1];
    return true;
}

// A linear search over the tracked columns; count stands for a column that is not tracked, which
// every caller tests for.
std::size_t slot_of(const tracked_columns& columns, std::uint64_t column) {
    for (std::size_t i = 0; i < columns.count; ++i) {
        if (columns.column[i] == column) return i;
    }
    return columns.count;
}

lookup find_fde(const eh_tables& tables, std::uintptr_t pc, std::uintptr_t& fde) {
    const std::uintptr_t base = tables.header.begin;
    cursor from = cursor_at(base, tables.header);
    const std::uint8_t version = read_u8(from);
    const std::uint8_t frame_pointer_encoding = read_u8(from);
    const std::uint8_t count_encoding = read_u8(from);
    const std::uint8_t table_encoding = read_u8(from);
    std::uintptr_t frames = 0;
    std::uintptr_t count = 0;
    // The header's fields come in order: version, three encodings, the .eh_frame pointer and the
    // entry count; datarel values count from the header's start.
    if (from.failed || version != 1 || !read_encoded(from, frame_pointer_encoding, base, frames) ||
        count_encoding == pe::omit || !read_encoded(from, count_encoding, base, count)) {
        return lookup::unreadable;
    }
    // A binary search needs entries of one size.
    std::size_t size = 0;
    switch (table_encoding & 0x0f) {
        case pe::udata2: case pe::sdata2: size = 2; break;
        case pe::udata4: case pe::sdata4: size = 4; break;
        case pe::udata8: case pe::sdata8: size = 8; break;
        default: return lookup::unreadable;
    }
    const std::uintptr_t table = from.at;
    if (count == 0) return lookup::no_entry;
    // Bounding count by the bytes left keeps every entry inside the header and keeps index * 2 *
    // size from overflowing.
    if (count > (tables.header.end - table) / (2 * size)) return lookup::unreadable;
    auto initial_location = [&](std::uintptr_t index, std::uintptr_t& location) {
        cursor entry = cursor_at(table + index * 2 * size, tables.header);
        return read_encoded(entry, table_encoding, base, location);
    };
    // The last entry whose initial location is not above pc.
    std::uintptr_t low = 0;
    std::uintptr_t high = count;
    while (high - low > 1) {
        const std::uintptr_t middle = low + (high - low) / 2;
        std::uintptr_t location = 0;
        if (!initial_location(middle, location)) return lookup::unreadable;
        if (location <= pc) low = middle; else high = middle;
    }
    std::uintptr_t location = 0;
    if (!initial_location(low, location)) return lookup::unreadable;
    // Only entry 0 can still lie above pc here, and then pc is below every function the table
    // covers.
    if (location > pc) return lookup::no_entry;
    // Each entry is a pair, initial location then FDE address, both in the table's encoding.
    cursor entry = cursor_at(table + low * 2 * size + size, tables.header);
    return read_encoded(entry, table_encoding, base, fde) ? lookup::found : lookup::unreadable;
}

lookup rules_of_fde(byte_range frames, std::uintptr_t fde, const tracked_columns& columns,
                    std::uintptr_t pc, frame_rules& rules) {
    cursor from = cursor_at(fde, frames);
    const std::uintptr_t end = entry_end(from);
    if (end == 0) return lookup::unreadable;
    from.range.end = end;
    const std::uintptr_t pointer_field = from.at;
    const std::uint64_t cie_pointer = read_fixed(from, 4);
    // The CIE pointer is the distance back from this field to the CIE; 0 would mark a CIE, and a
    // value beyond the field's address would wrap.
    if (from.failed || cie_pointer == 0 || cie_pointer > pointer_field) return lookup::unreadable;
    common_information cie;
    if (!parse_cie(frames, pointer_field - static_cast<std::uintptr_t>(cie_pointer), cie)) {
        return lookup::unreadable;
    }
    std::uintptr_t pc_begin = 0;
    std::uintptr_t pc_range = 0;
    if (!read_encoded(from, cie.fde_encoding, 0, pc_begin) ||
        !read_encoded(from, static_cast<std::uint8_t>(cie.fde_encoding & 0x0f), 0, pc_range)) {
        return lookup::unreadable;
    }
    if (pc < pc_begin || pc - pc_begin >= pc_range) return lookup::no_entry;
    // The FDE's augmentation data, such as an LSDA pointer, is stepped over whole.
    if (cie.has_augmentation_data) {
        const std::uint64_t size = read_uleb128(from);
        if (from.failed || size > from.range.end - from.at) return lookup::unreadable;
        from.at += static_cast<std::uintptr_t>(size);
    }
    // Without a tracked return address column the caller's pc could not be recovered from the
    // rules.
    if (cie.return_address_column > UINT16_MAX ||
        slot_of(columns, cie.return_address_column) == columns.count) {
        return lookup::unreadable;
    }

    program_state state{};
    state.rules.cfa = cfa_kind::unknown;
    state.rules.return_address_column = static_cast<std::uint16_t>(cie.return_address_column);
    state.rules.signal_frame = cie.signal_frame;
    // Every tracked register starts as same_value and the CFA as unknown, until the CIE's program
    // sets them.
    for (std::size_t i = 0; i < columns.count; ++i) state.rules.rule[i] = {rule_kind::same_value, 0, 0};
    state.location = pc_begin;
    program_context context{frames.begin, columns, cie, nullptr, pc, most_instructions};
    // The CIE's program gives the initial rules; the FDE's runs from them up to pc.
    if (!run_program(cie.instructions, state, context)) return lookup::unreadable;
    // The CIE's program may have moved the location, but the FDE's rows count from its own
    // pc_begin.
    state.location = pc_begin;
    // A copy of the CIE's rules, kept for the whole FDE run, is what DW_CFA_restore goes back to.
    const frame_rules initial = state.rules;
    context.initial = &initial;
    if (!run_program(from, state, context)) return lookup::unreadable;
    // A row that never defines its CFA cannot recover a frame, so it counts as unreadable.
    if (state.rules.cfa == cfa_kind::unknown) return lookup::unreadable;
    rules = state.rules;
    return lookup::found;
}

lookup rules_at(const eh_tables& tables, const tracked_columns& columns, std::uintptr_t pc,
                frame_rules& rules) {
    std::uintptr_t fde = 0;
    const lookup found = find_fde(tables, pc, fde);
    // no_entry and unreadable from the search pass through unchanged.
    if (found != lookup::found) return found;
    return rules_of_fde(tables.frames, fde, columns, pc, rules);
}

}  // namespace frame_tables

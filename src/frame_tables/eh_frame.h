// A reader of the call-frame information that the compiler writes into .eh_frame, found through
// the search table of .eh_frame_hdr: for a code address, the rules that give each register's
// value in the caller and the caller's canonical frame address (CFA). Pure functions over bytes
// in memory, at the run-time addresses the loader mapped them to; nothing of the console or the
// OS lies below it. Every read stays inside the range it is given. Anything it does not know, an
// opcode, an augmentation, a pointer encoding, gives `unreadable`, never a guess.
#pragma once

#include <cstddef>
#include <cstdint>

namespace frame_tables {

// Readable bytes at run-time addresses [begin, end).
struct byte_range {
    std::uintptr_t begin;
    std::uintptr_t end;

    bool holds(std::uintptr_t at, std::size_t size) const {
        return at >= begin && at <= end && end - at >= size;
    }
};

// .eh_frame_hdr, and the mapped bytes in which .eh_frame lies: every frame description the
// search table leads to must lie wholly inside `frames`.
struct eh_tables {
    byte_range header;
    byte_range frames;
};

// The few DWARF expressions that this toolchain writes in call-frame information: a register
// plus an offset, a constant, a sum, and a load from the stack. Every load is a whole word inside
// `stack`; `initial` is pushed first where the rule asks for it (has_initial). False for an
// operation it does not know, a stack it would overflow or empty, or a load outside the stack.
struct expression_registers {
    const std::uintptr_t* value;
    const bool* known;
    const struct tracked_columns* columns;
};
bool evaluate_expression(byte_range bytes, expression_registers registers, byte_range stack,
                         bool has_initial, std::uintptr_t initial, std::uintptr_t& result);

// DW_EH_PE_*: the pointer encodings of .eh_frame and .eh_frame_hdr, a format in the low four
// bits and how the value applies in the high ones.
namespace pointer_encoding {
inline constexpr std::uint8_t absptr = 0x00;
inline constexpr std::uint8_t uleb128 = 0x01;
inline constexpr std::uint8_t udata2 = 0x02;
inline constexpr std::uint8_t udata4 = 0x03;
inline constexpr std::uint8_t udata8 = 0x04;
inline constexpr std::uint8_t sleb128 = 0x09;
inline constexpr std::uint8_t sdata2 = 0x0a;
inline constexpr std::uint8_t sdata4 = 0x0b;
inline constexpr std::uint8_t sdata8 = 0x0c;
inline constexpr std::uint8_t pcrel = 0x10;
inline constexpr std::uint8_t datarel = 0x30;
inline constexpr std::uint8_t indirect = 0x80;
inline constexpr std::uint8_t omit = 0xff;
}  // namespace pointer_encoding

// A cursor over bytes in memory; once a read would leave its range, it is failed and every
// later read gives 0.
struct cursor {
    std::uintptr_t at;
    byte_range range;
    bool failed;
};

std::uint8_t read_u8(cursor& from);
std::uint64_t read_fixed(cursor& from, std::size_t size);  // little- or big-endian as the host
std::uint64_t read_uleb128(cursor& from);
std::int64_t read_sleb128(cursor& from);

// A pointer in `encoding`. pcrel counts from the pointer's own address, datarel from
// `data_base` (the start of .eh_frame_hdr, where only that section uses it). Fails on an encoding
// it does not know, on an indirect one, and on datarel without a base.
bool read_encoded(cursor& from, std::uint8_t encoding, std::uintptr_t data_base,
                  std::uintptr_t& value);

// How one register's value in the caller is found (DWARF 5, 6.4.1).
enum class rule_kind : std::uint8_t {
    same_value,   // the same as in this frame
    undefined,    // not recoverable: for the return address, the outermost frame
    offset,       // saved at CFA + offset
    val_offset,   // is CFA + offset
    in_register,     // held in another register
    expression,      // saved at the address that a DWARF expression gives, the CFA pushed first
    val_expression,  // is the value of that expression
};

// For the expression kinds, `offset` is where the expression's bytes start, counted from the
// start of .eh_frame, and `other` their length.
struct register_rule {
    rule_kind kind;
    std::uint16_t other;  // for in_register: the DWARF column
    std::int32_t offset;  // for offset and val_offset: already multiplied by the data alignment
};

// The registers whose rules the reader keeps: the stack pointer, the return address and every
// register a function saves for its caller, named by their DWARF columns. Rules for any other
// column (floating-point and vector registers, condition fields) are read and dropped: the CFA
// and the return address never depend on them.
inline constexpr std::size_t most_tracked = 24;
struct tracked_columns {
    std::uint16_t column[most_tracked];
    std::uint8_t count;
    // On aarch64, 0x2d is DW_CFA_AARCH64_negate_ra_state, which flips whether the return
    // address is signed; elsewhere it is no opcode this reader knows.
    bool negate_ra_state;
};

// The slot of a DWARF column among the tracked ones; `count` when it is not tracked.
std::size_t slot_of(const tracked_columns& columns, std::uint64_t column);

// The CFA is a register plus an offset, or the value of a DWARF expression (i686's main, which
// realigns its stack, has one); unknown until a rule gives it.
enum class cfa_kind : std::uint8_t { register_offset, expression, unknown };

// The rules of one row of the table: the CFA and every tracked register's rule.
struct frame_rules {
    cfa_kind cfa;
    std::uint16_t cfa_register;  // DWARF column; for an expression, its length
    std::int64_t cfa_offset;     // for an expression, where it starts, from .eh_frame's start
    std::uint16_t return_address_column;
    bool return_address_signed;  // aarch64: signed, so its code address is the plain form
    bool signal_frame;           // the CIE's 'S': the address is the interrupted instruction's
    register_rule rule[most_tracked];
};

// Bounds of one table walk.
inline constexpr int most_instructions = 4096;  // per frame: the CIE's and the FDE's together
inline constexpr int remember_depth = 4;

enum class lookup : std::uint8_t { found, no_entry, unreadable };

// The row of the table that covers `pc`: the binary search of .eh_frame_hdr's table, the FDE it
// leads to (which must cover pc), its CIE, and their programs run up to pc.
lookup rules_at(const eh_tables& tables, const tracked_columns& columns, std::uintptr_t pc,
                frame_rules& rules);

// Parts of the lookup, each usable alone (the tests give them their own bytes).

// The address of the FDE that the search table names for pc: the entry with the greatest
// initial location not above it.
lookup find_fde(const eh_tables& tables, std::uintptr_t pc, std::uintptr_t& fde);

// The FDE at `fde` and its CIE, both inside `frames`, with the programs run for pc.
lookup rules_of_fde(byte_range frames, std::uintptr_t fde, const tracked_columns& columns,
                    std::uintptr_t pc, frame_rules& rules);

}  // namespace frame_tables

// The 32-bit Arm unwind tables of the exception-handling ABI (EHABI): the index `.ARM.exidx`, its
// out-of-line entries in `.ARM.extab`, and the unwind instructions of the compact model that both
// hold. Pure functions over memory that the caller names: every read goes through a window that
// knows its own bounds, in the target's 32-bit address space, so that the same code reads the
// running program's tables and stack, and a test's hand-built bytes at any address it chooses.
#pragma once

#include <cstddef>
#include <cstdint>

namespace frame_tables::ehabi {

// Bytes that lie at a target address, and no further than `size` from it.
struct memory_window {
    const std::uint8_t* bytes;  // what lies at `address`
    std::uint32_t address;
    std::uint32_t size;
};

// Whether the `count` bytes at `at` lie wholly inside the window.
bool holds(const memory_window& window, std::uint32_t at, std::uint32_t count);

// The little-endian word at `at` (the byte order of armel and armhf); false where it lies outside
// the window.
bool read_word(const memory_window& window, std::uint32_t at, std::uint32_t& word);

// The address that a prel31 field at `place` leads to: its low 31 bits, sign-extended, added to the
// field's own address.
std::uint32_t prel31_target(std::uint32_t place, std::uint32_t field);

// Where a program's tables lie: the index, sorted by function start, 8 bytes an entry; and the
// read-only memory that its out-of-line entries must lie in (the segment that holds the index).
struct unwind_tables {
    memory_window exidx;
    memory_window extab;
};

// The second word of an index entry that marks a function which cannot be unwound.
inline constexpr std::uint32_t EXIDX_CANTUNWIND = 1;

// The most unwind instructions a frame's entry may run; a compact entry holds up to 1022 bytes,
// while a compiler's prologue takes a handful.
inline constexpr std::size_t most_instructions_per_frame = 32;

// Why a frame could not be unwound, or none where it was.
enum class unwind_status : std::uint8_t {
    unwound,
    no_entry,             // the address lies before the first entry, or the index is empty
    cant_unwind,          // EXIDX_CANTUNWIND
    refused,              // the "refuse to unwind" instruction
    generic_personality,  // an entry of a personality routine of its own, whose data we cannot read
    reserved_personality, // a compact model with a reserved personality index (3 to 15)
    outside_tables,       // an index or table word outside its window
    outside_stack,        // a pop outside the stack's window
    unknown_instruction,  // a spare or reserved encoding, or one for registers we do not keep
    instruction_limit,    // more than most_instructions_per_frame
};

// A frame's core registers as the caller of its function will see them: r0 to r15, where r13 is
// the stack pointer, r14 the link register and r15 the program counter.
struct core_registers {
    std::uint32_t r[16];
};

// The bytes of unwind instructions that an entry holds, in the order they run: each word's bytes
// from the most significant down.
struct instruction_bytes {
    memory_window words;   // the words that hold them (the index entry itself, for an inline one)
    std::uint32_t first;   // address of the first word
    std::uint8_t skipped;  // bytes of the first word before the first instruction
    std::uint16_t count;   // instruction bytes in all
};

// The entry of the function that holds `address`: its unwind instructions, or why there are none.
struct entry_lookup {
    unwind_status status;
    instruction_bytes instructions;
};

// Binary-searches the index for the last entry whose function starts at or before `address`, and
// decodes it. The search takes at most log2 of the entry count steps, whatever the entries hold.
entry_lookup find_entry(const unwind_tables& tables, std::uint32_t address);

// Runs unwind instructions over `registers`, the frame's own, popping from `stack`. On success
// they hold the caller's: r13 the virtual stack pointer at the end, r15 the caller's program
// counter (r14's value unless an instruction popped r15). On failure they are left half-unwound.
unwind_status run_instructions(const instruction_bytes& instructions, const memory_window& stack,
                               core_registers& registers);

// find_entry then run_instructions: one frame unwound, from the frame whose function holds
// `address` (for a return address, an address within its call instruction).
unwind_status unwind_frame(const unwind_tables& tables, const memory_window& stack,
                           std::uint32_t address, core_registers& registers);

}  // namespace frame_tables::ehabi

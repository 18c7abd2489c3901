#include "frame_tables/ehabi.h"

namespace frame_tables::ehabi {

namespace {

constexpr std::uint32_t entry_size = 8;
constexpr std::uint32_t word_size = 4;
constexpr std::uint32_t compact_model = 0x80000000u;

// The index entry's first word, the function's start.
bool entry_start(const memory_window& exidx, std::uint32_t index, std::uint32_t& start) {
    const std::uint32_t place = exidx.address + index * entry_size;
    std::uint32_t field = 0;
    if (!read_word(exidx, place, field)) return false;
    start = prel31_target(place, field);
    return true;
}

// The compact model's word 0: 1000 in the top four bits, then the personality index.
bool is_compact(std::uint32_t word) { return (word >> 28) == (compact_model >> 28); }
std::uint32_t personality_index(std::uint32_t word) { return (word >> 24) & 0x0Fu; }

entry_lookup found(const memory_window& words, std::uint32_t first, std::uint8_t skipped,
                   std::uint16_t count) {
    return {unwind_status::unwound, {words, first, skipped, count}};
}

entry_lookup failed(unwind_status status) { return {status, {}}; }

// An out-of-line entry in .ARM.extab: a generic personality routine's, which we cannot read, or
// one of the compact model's three personality routines, whose instructions follow the index.
entry_lookup decode_table_entry(const memory_window& extab, std::uint32_t place) {
    std::uint32_t word = 0;
    if (!read_word(extab, place, word)) return failed(unwind_status::outside_tables);
    if ((word & compact_model) == 0) return failed(unwind_status::generic_personality);
    if (!is_compact(word)) return failed(unwind_status::reserved_personality);
    switch (personality_index(word)) {
        case 0:  // Su16: three instruction bytes in the same word
            return found(extab, place, 1, 3);
        case 1:  // Lu16 and Lu32: a count of further words, two instruction bytes, then the words
        case 2: {
            const std::uint32_t further = (word >> 16) & 0xFFu;
            if (!holds(extab, place, (1 + further) * word_size)) {
                return failed(unwind_status::outside_tables);
            }
            return found(extab, place, 2, static_cast<std::uint16_t>(2 + further * word_size));
        }
        default: return failed(unwind_status::reserved_personality);
    }
}

// The entry's second word: cannot unwind, three instruction bytes inline, or a prel31 to the table.
entry_lookup decode_entry(const unwind_tables& tables, std::uint32_t index) {
    const std::uint32_t place = tables.exidx.address + index * entry_size + word_size;
    std::uint32_t word = 0;
    if (!read_word(tables.exidx, place, word)) return failed(unwind_status::outside_tables);
    if (word == EXIDX_CANTUNWIND) return failed(unwind_status::cant_unwind);
    if ((word & compact_model) == 0) {
        return decode_table_entry(tables.extab, prel31_target(place, word));
    }
    if ((word >> 24) != (compact_model >> 24)) return failed(unwind_status::reserved_personality);
    return found(tables.exidx, place, 1, 3);
}

// The instruction bytes in their running order, each read through its window.
struct instruction_cursor {
    const instruction_bytes& source;
    std::uint16_t next = 0;

    bool at_end() const { return next >= source.count; }

    bool take(std::uint8_t& byte) {
        if (at_end()) return false;
        const std::uint32_t position = source.skipped + std::uint32_t{next};
        std::uint32_t word = 0;
        if (!read_word(source.words, source.first + (position / word_size) * word_size, word)) {
            return false;
        }
        byte = static_cast<std::uint8_t>(word >> (24 - 8 * (position % word_size)));
        ++next;
        return true;
    }
};

// The virtual register set that the instructions act on.
struct unwind_state {
    core_registers& registers;
    const memory_window& stack;
    std::uint32_t vsp;
    bool pc_popped;
};

// Pops the registers of `mask` (bit n for rn) from vsp upward, lowest-numbered first. A popped r13
// becomes vsp only once the whole instruction is done, as the ABI asks.
unwind_status pop_registers(unwind_state& state, std::uint16_t mask) {
    std::uint32_t popped_sp = 0;
    bool sp_popped = false;
    for (std::uint32_t n = 0; n < 16; ++n) {
        if ((mask & (1u << n)) == 0) continue;
        std::uint32_t word = 0;
        if (!read_word(state.stack, state.vsp, word)) return unwind_status::outside_stack;
        state.vsp += word_size;
        if (n == 13) {
            popped_sp = word;
            sp_popped = true;
        } else {
            state.registers.r[n] = word;
        }
        if (n == 15) state.pc_popped = true;
    }
    if (sp_popped) state.vsp = popped_sp;
    return unwind_status::unwound;
}

// 10110010 uleb128: vsp = vsp + 0x204 + (uleb128 << 2). A value whose sum leaves 32 bits is refused
// rather than wrapped back into the stack.
unwind_status add_long_offset(unwind_state& state, instruction_cursor& cursor) {
    std::uint64_t value = 0;
    for (std::uint32_t shift = 0; shift < 35; shift += 7) {
        std::uint8_t byte = 0;
        if (!cursor.take(byte)) return unwind_status::unknown_instruction;
        value |= std::uint64_t{byte & 0x7Fu} << shift;
        if ((byte & 0x80u) != 0) continue;
        const std::uint64_t sum = std::uint64_t{state.vsp} + 0x204u + (value << 2);
        if (sum > 0xFFFFFFFFu) return unwind_status::outside_stack;
        state.vsp = static_cast<std::uint32_t>(sum);
        return unwind_status::unwound;
    }
    return unwind_status::unknown_instruction;
}

// The VFP pops move vsp past the saved double-precision registers, whose values a walk of callers
// does not need: 8 bytes each, and for the FSTMFDX forms one pad word more. `first + count` must stay
// within the 16 registers of the bank the instruction names.
unwind_status skip_vfp(unwind_state& state, std::uint32_t first, std::uint32_t count,
                       std::uint32_t pad) {
    if (first + count > 16) return unwind_status::unknown_instruction;
    state.vsp += count * 8 + pad;
    return unwind_status::unwound;
}

unwind_status skip_vfp_range(unwind_state& state, instruction_cursor& cursor, std::uint32_t pad) {
    std::uint8_t range = 0;
    if (!cursor.take(range)) return unwind_status::unknown_instruction;
    return skip_vfp(state, range >> 4, (range & 0x0Fu) + 1u, pad);
}

// 1000iiii iiiiiiii: pop under the mask {r15-r12} {r11-r4}; a zero mask refuses to unwind.
unwind_status pop_under_mask(unwind_state& state, instruction_cursor& cursor, std::uint8_t first) {
    std::uint8_t second = 0;
    if (!cursor.take(second)) return unwind_status::unknown_instruction;
    const auto mask = static_cast<std::uint16_t>(((first & 0x0Fu) << 8) | second);
    if (mask == 0) return unwind_status::refused;
    return pop_registers(state, static_cast<std::uint16_t>(mask << 4));
}

// 10110001 0000iiii: pop under the mask {r3-r0}; every other second byte is spare.
unwind_status pop_low_registers(unwind_state& state, instruction_cursor& cursor) {
    std::uint8_t mask = 0;
    if (!cursor.take(mask)) return unwind_status::unknown_instruction;
    if (mask == 0 || (mask & 0xF0u) != 0) return unwind_status::unknown_instruction;
    return pop_registers(state, mask);
}

// r4 to r[4+n], and r14 where asked: the mask that 10100nnn and 10101nnn pop.
std::uint16_t low_run(std::uint8_t byte, bool with_link) {
    const std::uint32_t run = ((2u << (byte & 0x07u)) - 1u) << 4;
    return static_cast<std::uint16_t>(with_link ? run | (1u << 14) : run);
}

// One instruction from its first byte; `finished` is set by "finish".
unwind_status run_one(unwind_state& state, instruction_cursor& cursor, std::uint8_t byte,
                      bool& finished) {
    if ((byte & 0xC0u) == 0x00u) {
        state.vsp += ((byte & 0x3Fu) << 2) + 4u;
        return unwind_status::unwound;
    }
    if ((byte & 0xC0u) == 0x40u) {
        state.vsp -= ((byte & 0x3Fu) << 2) + 4u;
        return unwind_status::unwound;
    }
    if ((byte & 0xF0u) == 0x80u) return pop_under_mask(state, cursor, byte);
    if ((byte & 0xF0u) == 0x90u) {
        const std::uint32_t n = byte & 0x0Fu;
        // 10011101 and 10011111 are reserved (the r13 and r15 forms).
        if (n == 13 || n == 15) return unwind_status::unknown_instruction;
        state.vsp = state.registers.r[n];
        return unwind_status::unwound;
    }
    if ((byte & 0xF8u) == 0xA0u) return pop_registers(state, low_run(byte, false));
    if ((byte & 0xF8u) == 0xA8u) return pop_registers(state, low_run(byte, true));
    switch (byte) {
        case 0xB0: finished = true; return unwind_status::unwound;
        case 0xB1: return pop_low_registers(state, cursor);
        case 0xB2: return add_long_offset(state, cursor);
        case 0xB3: return skip_vfp_range(state, cursor, word_size);  // D[ssss]... by FSTMFDX
        case 0xC8: {  // D[16+ssss]-D[16+ssss+cccc] by VPUSH: the upper bank
            std::uint8_t range = 0;
            if (!cursor.take(range)) return unwind_status::unknown_instruction;
            return skip_vfp(state, range >> 4, (range & 0x0Fu) + 1u, 0);
        }
        case 0xC9: return skip_vfp_range(state, cursor, 0);  // D[ssss]... by VPUSH
        default: break;
    }
    if ((byte & 0xF8u) == 0xB8u) return skip_vfp(state, 8, (byte & 0x07u) + 1u, word_size);
    if ((byte & 0xF8u) == 0xD0u) return skip_vfp(state, 8, (byte & 0x07u) + 1u, 0);
    // 101101nn spare, the Intel Wireless MMX pops (registers this walk does not keep), 11001yyy
    // spare, and 11xxxyyy spare.
    return unwind_status::unknown_instruction;
}

}  // namespace

bool holds(const memory_window& window, std::uint32_t at, std::uint32_t count) {
    if (at < window.address || count > window.size) return false;
    return at - window.address <= window.size - count;
}

bool read_word(const memory_window& window, std::uint32_t at, std::uint32_t& word) {
    if (!holds(window, at, word_size)) return false;
    const std::uint8_t* const bytes = window.bytes + (at - window.address);
    word = std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 | std::uint32_t{bytes[2]} << 16 |
           std::uint32_t{bytes[3]} << 24;
    return true;
}

std::uint32_t prel31_target(std::uint32_t place, std::uint32_t field) {
    // Bit 30 is the sign: moving it to bit 31 and shifting back extends it.
    const auto offset = static_cast<std::uint32_t>(static_cast<std::int32_t>(field << 1) >> 1);
    return place + offset;
}

entry_lookup find_entry(const unwind_tables& tables, std::uint32_t address) {
    const std::uint32_t entries = tables.exidx.size / entry_size;
    std::uint32_t start = 0;
    if (entries == 0) return failed(unwind_status::no_entry);
    if (!entry_start(tables.exidx, 0, start)) return failed(unwind_status::outside_tables);
    if (start > address) return failed(unwind_status::no_entry);
    // Entry `low` starts at or before the address; every entry from `high` on starts after it.
    std::uint32_t low = 0;
    std::uint32_t high = entries;
    while (high - low > 1) {
        const std::uint32_t middle = low + (high - low) / 2;
        if (!entry_start(tables.exidx, middle, start)) {
            return failed(unwind_status::outside_tables);
        }
        if (start <= address) {
            low = middle;
        } else {
            high = middle;
        }
    }
    return decode_entry(tables, low);
}

unwind_status run_instructions(const instruction_bytes& instructions, const memory_window& stack,
                               core_registers& registers) {
    unwind_state state{registers, stack, registers.r[13], false};
    instruction_cursor cursor{instructions};
    bool finished = false;
    // Running out of bytes is an implied "finish".
    for (std::size_t run = 0; !finished && !cursor.at_end(); ++run) {
        if (run == most_instructions_per_frame) return unwind_status::instruction_limit;
        std::uint8_t byte = 0;
        if (!cursor.take(byte)) return unwind_status::outside_tables;
        const unwind_status status = run_one(state, cursor, byte, finished);
        if (status != unwind_status::unwound) return status;
    }
    if (!state.pc_popped) registers.r[15] = registers.r[14];
    registers.r[13] = state.vsp;
    return unwind_status::unwound;
}

unwind_status unwind_frame(const unwind_tables& tables, const memory_window& stack,
                           std::uint32_t address, core_registers& registers) {
    const entry_lookup entry = find_entry(tables, address);
    if (entry.status != unwind_status::unwound) return entry.status;
    return run_instructions(entry.instructions, stack, registers);
}

}  // namespace frame_tables::ehabi

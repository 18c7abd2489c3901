// The reader of the 32-bit Arm unwind tables and the interpreter of their unwind instructions, over
// index entries, table entries and stacks built here by hand at target addresses of their own.
// The expected values are the unwind instructions' effects as the Arm exception-handling ABI
// defines them.
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "frame_tables/ehabi.h"

using namespace frame_tables::ehabi;

namespace {

// Bytes at a target address, written word by word in the little-endian order of armel and armhf.
struct target_memory {
    std::uint32_t address;
    std::vector<std::uint8_t> bytes;

    target_memory(std::uint32_t at, std::size_t size) : address(at), bytes(size, 0) {}

    void put_word(std::uint32_t at, std::uint32_t value) {
        for (std::uint32_t i = 0; i < 4; ++i) {
            bytes.at(at - address + i) = static_cast<std::uint8_t>(value >> (8 * i));
        }
    }
    // A prel31 field at `at` that leads to `target`, with bit 31 as given.
    void put_prel31(std::uint32_t at, std::uint32_t target, std::uint32_t top_bit = 0) {
        put_word(at, ((target - at) & 0x7FFFFFFFu) | top_bit);
    }
    memory_window window() const {
        return {bytes.data(), address, static_cast<std::uint32_t>(bytes.size())};
    }
};

// Instruction bytes packed into words as the tables hold them: the first byte the word's most
// significant.
std::uint32_t packed(std::initializer_list<std::uint8_t> four) {
    std::uint32_t word = 0;
    for (const std::uint8_t byte : four) word = word << 8 | byte;
    return word;
}

constexpr std::uint32_t stack_base = 0x7FF00000;
constexpr std::uint32_t stack_words = 64;

// A stack whose word i holds 0xA0000000 + i, so that each popped value tells where it came from;
// and registers r0 to r15 that hold 0xC0000000 + n, with r13 at the stack's lowest word.
struct Interpreter : ::testing::Test {
    target_memory stack{stack_base, stack_words * 4};
    target_memory code{0x00020000, 1100};
    core_registers registers{};

    void SetUp() override {
        for (std::uint32_t i = 0; i < stack_words; ++i) stack.put_word(stack_base + 4 * i, 0xA0000000 + i);
        for (std::uint32_t n = 0; n < 16; ++n) registers.r[n] = 0xC0000000 + n;
        registers.r[13] = stack_base;
    }

    // Runs exactly these instruction bytes, packed into words at `code`.
    unwind_status run(const std::vector<std::uint8_t>& instructions) {
        std::vector<std::uint8_t> padded = instructions;
        while (padded.size() % 4 != 0) padded.push_back(0xB0);
        for (std::size_t i = 0; i < padded.size(); i += 4) {
            code.put_word(static_cast<std::uint32_t>(code.address + i),
                          packed({padded[i], padded[i + 1], padded[i + 2], padded[i + 3]}));
        }
        const instruction_bytes bytes{code.window(), code.address, 0,
                                      static_cast<std::uint16_t>(instructions.size())};
        return run_instructions(bytes, stack.window(), registers);
    }
};

constexpr std::uint32_t word_at(std::uint32_t index) { return 0xA0000000 + index; }
constexpr std::uint32_t untouched(std::uint32_t n) { return 0xC0000000 + n; }

TEST_F(Interpreter, StackPointerAdjustments) {
    struct row {
        std::vector<std::uint8_t> instructions;
        std::int64_t moved;  // the caller's sp minus the frame's
    };
    const row rows[] = {
        {{0x00}, 4},                   // 00xxxxxx: vsp += (x << 2) + 4
        {{0x3F}, 0x100},
        {{0x3F, 0x40}, 0xFC},          // 01xxxxxx: vsp -= (x << 2) + 4
        {{0x3F, 0x7F}, 0},
        {{0xB2, 0x00}, 0x204},         // 10110010 uleb128: vsp += 0x204 + (uleb128 << 2)
        {{0xB2, 0x81, 0x01}, 0x204 + (129 << 2)},
        {{0xB3, 0x12}, 3 * 8 + 4},     // D1-D3 saved by FSTMFDX: a pad word more
        {{0xB8}, 8 + 4},               // D8 by FSTMFDX
        {{0xBF}, 8 * 8 + 4},           // D8-D15 by FSTMFDX
        {{0xC8, 0x00}, 8},             // D16 by VPUSH
        {{0xC9, 0x0F}, 16 * 8},        // D0-D15 by VPUSH
        {{0xD0}, 8},                   // D8 by VPUSH
        {{0xD7}, 8 * 8},               // D8-D15 by VPUSH
    };
    for (const row& r : rows) {
        SetUp();
        ASSERT_EQ(run(r.instructions), unwind_status::unwound) << "first byte " << int{r.instructions[0]};
        EXPECT_EQ(std::int64_t{registers.r[13]} - stack_base, r.moved)
            << "first byte " << int{r.instructions[0]};
        // With nothing popped, the caller's pc is the frame's link register.
        EXPECT_EQ(registers.r[15], untouched(14));
        EXPECT_EQ(registers.r[4], untouched(4));
    }
}

TEST_F(Interpreter, PopsOfRunsOfRegisters) {
    // 10101nnn: r4-r[4+nnn] and r14; the caller returns to the popped r14.
    ASSERT_EQ(run({0xAF}), unwind_status::unwound);
    for (std::uint32_t n = 4; n <= 11; ++n) EXPECT_EQ(registers.r[n], word_at(n - 4)) << "r" << n;
    EXPECT_EQ(registers.r[14], word_at(8));
    EXPECT_EQ(registers.r[15], word_at(8));
    EXPECT_EQ(registers.r[13], stack_base + 9 * 4);

    // 10100nnn: r4-r[4+nnn] alone; r14 stays and is the return address.
    SetUp();
    ASSERT_EQ(run({0xA1}), unwind_status::unwound);
    EXPECT_EQ(registers.r[4], word_at(0));
    EXPECT_EQ(registers.r[5], word_at(1));
    EXPECT_EQ(registers.r[6], untouched(6));
    EXPECT_EQ(registers.r[15], untouched(14));
    EXPECT_EQ(registers.r[13], stack_base + 2 * 4);

    // A frame's sp adjustment undone first, then its pushes: what GCC's prologues give.
    SetUp();
    ASSERT_EQ(run({0x02, 0xA8}), unwind_status::unwound);
    EXPECT_EQ(registers.r[4], word_at(3));
    EXPECT_EQ(registers.r[15], word_at(4));
    EXPECT_EQ(registers.r[13], stack_base + 5 * 4);
}

TEST_F(Interpreter, PopsUnderMasks) {
    // 1000iiii iiiiiiii: {r15-r12} in the first byte's low half, {r11-r4} in the second byte; the
    // lowest-numbered register from the lowest address.
    ASSERT_EQ(run({0x84, 0x01}), unwind_status::unwound);  // {r4, r14}
    EXPECT_EQ(registers.r[4], word_at(0));
    EXPECT_EQ(registers.r[14], word_at(1));
    EXPECT_EQ(registers.r[15], word_at(1));
    EXPECT_EQ(registers.r[13], stack_base + 8);

    // A popped r15 is the caller's pc, whatever r14 holds.
    SetUp();
    ASSERT_EQ(run({0x88, 0x80}), unwind_status::unwound);  // {r11, r15}
    EXPECT_EQ(registers.r[11], word_at(0));
    EXPECT_EQ(registers.r[15], word_at(1));
    EXPECT_EQ(registers.r[14], untouched(14));

    // A popped r13 becomes vsp once the whole pop is done: r14 comes from the word after it.
    SetUp();
    stack.put_word(stack_base + 4, stack_base + 0x80);
    ASSERT_EQ(run({0x86, 0x01}), unwind_status::unwound);  // {r4, r13, r14}
    EXPECT_EQ(registers.r[4], word_at(0));
    EXPECT_EQ(registers.r[14], word_at(2));
    EXPECT_EQ(registers.r[13], stack_base + 0x80);

    // 10110001 0000iiii: {r3-r0}.
    SetUp();
    ASSERT_EQ(run({0xB1, 0x09}), unwind_status::unwound);  // {r0, r3}
    EXPECT_EQ(registers.r[0], word_at(0));
    EXPECT_EQ(registers.r[3], word_at(1));
    EXPECT_EQ(registers.r[1], untouched(1));
    EXPECT_EQ(registers.r[13], stack_base + 8);
}

TEST_F(Interpreter, StackPointerFromARegisterAndFinish) {
    // 1001nnnn: vsp = r[nnnn], as a frame that keeps its own sp in r7 is unwound.
    registers.r[7] = stack_base + 0x40;
    ASSERT_EQ(run({0x97, 0x84, 0x00}), unwind_status::unwound);  // vsp = r7; pop {r14}
    EXPECT_EQ(registers.r[15], word_at(0x10));
    EXPECT_EQ(registers.r[13], stack_base + 0x44);

    // Nothing after "finish" runs.
    SetUp();
    ASSERT_EQ(run({0xB0, 0x84, 0x00}), unwind_status::unwound);
    EXPECT_EQ(registers.r[13], stack_base);
    EXPECT_EQ(registers.r[15], untouched(14));
}

TEST_F(Interpreter, RefusedAndUnknownEncodingsEndTheFrame) {
    struct row {
        std::vector<std::uint8_t> instructions;
        unwind_status status;
    };
    const row rows[] = {
        {{0x80, 0x00}, unwind_status::refused},               // refuse to unwind
        {{0x9D}, unwind_status::unknown_instruction},         // reserved: register moves
        {{0x9F}, unwind_status::unknown_instruction},         // reserved: iWMMXt moves
        {{0xB1, 0x00}, unwind_status::unknown_instruction},   // spare
        {{0xB1, 0x10}, unwind_status::unknown_instruction},   // spare
        {{0xB4}, unwind_status::unknown_instruction},         // spare (was FPA)
        {{0xB7}, unwind_status::unknown_instruction},
        {{0xC0}, unwind_status::unknown_instruction},         // iWMMXt pops: not kept here
        {{0xC6, 0x00}, unwind_status::unknown_instruction},
        {{0xC7, 0x01}, unwind_status::unknown_instruction},
        {{0xCA}, unwind_status::unknown_instruction},         // spare 11001yyy
        {{0xCF}, unwind_status::unknown_instruction},
        {{0xD8}, unwind_status::unknown_instruction},         // spare 11xxxyyy
        {{0xFF}, unwind_status::unknown_instruction},
        {{0xB3, 0x1F}, unwind_status::unknown_instruction},   // D1-D16: past the bank
        {{0xC8, 0x2F}, unwind_status::unknown_instruction},   // D18-D33: past the bank
        {{0x84}, unwind_status::unknown_instruction},         // a two-byte form cut short
        {{0xB2}, unwind_status::unknown_instruction},
        {{0xB2, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}, unwind_status::unknown_instruction},
        {{0xB2, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, unwind_status::outside_stack},  // past 32 bits
    };
    for (const row& r : rows) {
        SetUp();
        EXPECT_EQ(run(r.instructions), r.status) << "first byte " << int{r.instructions[0]};
    }
}

TEST_F(Interpreter, PopsStayInsideTheStack) {
    // The top word of the stack can be popped; the one past it cannot.
    registers.r[13] = stack_base + (stack_words - 1) * 4;
    EXPECT_EQ(run({0x84, 0x00}), unwind_status::unwound);
    registers.r[13] = stack_base + (stack_words - 1) * 4;
    EXPECT_EQ(run({0xA8}), unwind_status::outside_stack);
    // Below the stack's lowest word: vsp moved down, or set from a register that points elsewhere.
    SetUp();
    EXPECT_EQ(run({0x40, 0x84, 0x00}), unwind_status::outside_stack);
    SetUp();
    registers.r[11] = 0x1000;
    EXPECT_EQ(run({0x9B, 0x84, 0x00}), unwind_status::outside_stack);
    // A word that straddles the top: vsp two bytes below it.
    SetUp();
    registers.r[13] = stack_base + stack_words * 4 - 2;
    EXPECT_EQ(run({0x84, 0x00}), unwind_status::outside_stack);
    // vsp near the top of the address space: no wrap back to the stack's base.
    SetUp();
    registers.r[13] = 0xFFFFFFFE;
    EXPECT_EQ(run({0x84, 0x00}), unwind_status::outside_stack);
}

TEST_F(Interpreter, AtMostAFixedNumberOfInstructionsPerFrame) {
    const std::vector<std::uint8_t> most(most_instructions_per_frame, 0x00);
    ASSERT_EQ(run(most), unwind_status::unwound);
    EXPECT_EQ(registers.r[13], stack_base + 4 * most_instructions_per_frame);
    SetUp();
    std::vector<std::uint8_t> one_more = most;
    one_more.push_back(0x00);
    EXPECT_EQ(run(one_more), unwind_status::instruction_limit);
}

// An index of three functions, at 0x10000, 0x10100 and 0x10200, and a table of out-of-line
// entries, laid out as a linker lays them out: the table, then the index, in one read-only segment.
struct Tables : Interpreter {
    static constexpr std::uint32_t segment = 0x00090000;
    static constexpr std::uint32_t extab = segment;
    static constexpr std::uint32_t exidx = segment + 0x100;
    target_memory memory{segment, 0x200};

    void entry(std::uint32_t index, std::uint32_t function, std::uint32_t second) {
        memory.put_prel31(exidx + 8 * index, function);
        memory.put_word(exidx + 8 * index + 4, second);
    }
    void entry_into_table(std::uint32_t index, std::uint32_t function, std::uint32_t at) {
        memory.put_prel31(exidx + 8 * index, function);
        memory.put_prel31(exidx + 8 * index + 4, at);
    }
    unwind_tables tables(std::uint32_t entries = 3) const {
        return {{memory.bytes.data() + (exidx - segment), exidx, 8 * entries}, memory.window()};
    }
    unwind_status unwind_at(std::uint32_t address) {
        return unwind_frame(tables(), stack.window(), address, registers);
    }
};

TEST_F(Tables, BinarySearchFindsTheFunctionThatHoldsTheAddress) {
    entry(0, 0x10000, packed({0x80, 0xA8, 0xB0, 0xB0}));  // inline: pop {r4, r14}
    entry(1, 0x10100, EXIDX_CANTUNWIND);
    entry(2, 0x10200, packed({0x80, 0x00, 0xB0, 0xB0}));  // inline: vsp += 4
    struct row {
        std::uint32_t address;
        unwind_status status;
        std::uint32_t sp_moved;
    };
    const row rows[] = {
        {0x0FFFF, unwind_status::no_entry, 0},
        {0x10000, unwind_status::unwound, 8},
        {0x100FF, unwind_status::unwound, 8},
        {0x10100, unwind_status::cant_unwind, 0},
        {0x101FF, unwind_status::cant_unwind, 0},
        {0x10200, unwind_status::unwound, 4},
        {0xFFFFFFFF, unwind_status::unwound, 4},  // the last entry reaches to the end
    };
    for (const row& r : rows) {
        SetUp();
        EXPECT_EQ(unwind_at(r.address), r.status) << std::hex << r.address;
        if (r.status == unwind_status::unwound) {
            EXPECT_EQ(registers.r[13], stack_base + r.sp_moved) << std::hex << r.address;
        }
    }
    // A function's start below the index itself: a negative prel31.
    entry(0, 0x00080000, packed({0x80, 0xA8, 0xB0, 0xB0}));
    SetUp();
    EXPECT_EQ(unwind_frame(tables(1), stack.window(), 0x00080010, registers),
              unwind_status::unwound);
    EXPECT_EQ(registers.r[15], word_at(1));
    // An empty index, and one cut inside its first entry, hold no entry.
    EXPECT_EQ(find_entry(tables(0), 0x10000).status, unwind_status::no_entry);
    unwind_tables cut = tables();
    cut.exidx.size = 6;
    EXPECT_EQ(find_entry(cut, 0x10000).status, unwind_status::no_entry);
}

TEST_F(Tables, OutOfLineEntriesOfTheThreeCompactPersonalities) {
    // Su16: index 0, three instruction bytes.
    memory.put_word(extab, packed({0x80, 0x01, 0xA8, 0xB0}));  // vsp += 8; pop {r4, r14}
    // Lu16: index 1, one word more; the handler data that would follow is not read.
    memory.put_word(extab + 0x10, packed({0x81, 0x01, 0x02, 0xAB}));  // vsp += 12; pop {r4-r7, r14}
    memory.put_word(extab + 0x14, packed({0xB0, 0xB0, 0xB0, 0xB0}));
    // Lu32: index 2, two words more, the last instruction in the last word.
    memory.put_word(extab + 0x20, packed({0x82, 0x02, 0xC9, 0x01}));  // D0-D1 by VPUSH: 16 bytes
    memory.put_word(extab + 0x24, packed({0xB1, 0x01, 0x00, 0x00}));  // pop {r0}; vsp += 8
    memory.put_word(extab + 0x28, packed({0x00, 0x00, 0x00, 0x84}));  // a pop cut short
    entry_into_table(0, 0x10000, extab);
    entry_into_table(1, 0x10100, extab + 0x10);
    entry_into_table(2, 0x10200, extab + 0x20);

    ASSERT_EQ(unwind_at(0x10004), unwind_status::unwound);
    EXPECT_EQ(registers.r[4], word_at(2));
    EXPECT_EQ(registers.r[15], word_at(3));
    EXPECT_EQ(registers.r[13], stack_base + 16);

    SetUp();
    ASSERT_EQ(unwind_at(0x10104), unwind_status::unwound);
    EXPECT_EQ(registers.r[4], word_at(3));
    EXPECT_EQ(registers.r[7], word_at(6));
    EXPECT_EQ(registers.r[15], word_at(7));
    EXPECT_EQ(registers.r[13], stack_base + 32);

    // The Lu32 entry ends in a mask pop whose second byte lies past its words.
    SetUp();
    EXPECT_EQ(unwind_at(0x10204), unwind_status::unknown_instruction);
    memory.put_word(extab + 0x28, packed({0x84, 0x00, 0xB0, 0xB0}));  // pop {r14}
    SetUp();
    ASSERT_EQ(unwind_at(0x10204), unwind_status::unwound);
    EXPECT_EQ(registers.r[0], word_at(4));
    EXPECT_EQ(registers.r[15], word_at(7));
    EXPECT_EQ(registers.r[13], stack_base + 32);
}

TEST_F(Tables, EntriesThatEndTheWalk) {
    memory.put_word(extab, 0x00001234);                           // a generic personality's prel31
    memory.put_word(extab + 0x10, packed({0x83, 0x00, 0x00, 0x00}));  // personality index 3
    memory.put_word(extab + 0x20, packed({0x90, 0xA8, 0xB0, 0xB0}));  // bits 30-28 not 000
    entry_into_table(0, 0x10000, extab);
    entry_into_table(1, 0x10100, extab + 0x10);
    entry_into_table(2, 0x10200, extab + 0x20);
    EXPECT_EQ(unwind_at(0x10000), unwind_status::generic_personality);
    EXPECT_EQ(unwind_at(0x10100), unwind_status::reserved_personality);
    EXPECT_EQ(unwind_at(0x10200), unwind_status::reserved_personality);
    // An inline entry names personality index 0 alone.
    entry(0, 0x10000, packed({0x81, 0xA8, 0xB0, 0xB0}));
    EXPECT_EQ(unwind_at(0x10000), unwind_status::reserved_personality);
}

TEST_F(Tables, EveryTableReadStaysInsideItsWindow) {
    entry(0, 0x10000, EXIDX_CANTUNWIND);
    entry(1, 0x10100, EXIDX_CANTUNWIND);
    entry(2, 0x10200, EXIDX_CANTUNWIND);
    // A prel31 that leads before the segment, or past its end.
    memory.put_prel31(exidx + 4, segment - 8);
    EXPECT_EQ(unwind_at(0x10000), unwind_status::outside_tables);
    memory.put_prel31(exidx + 4, segment + 0x1FE);
    EXPECT_EQ(unwind_at(0x10000), unwind_status::outside_tables);
    // A prel31 that leads back to its own field: read as a table entry, its word is a prel31 of a
    // generic personality, and the walk ends there, once.
    memory.put_prel31(exidx + 4, exidx + 4);
    EXPECT_EQ(unwind_at(0x10000), unwind_status::generic_personality);
    // A table entry whose count of further words reaches past the segment.
    memory.put_word(segment + 0x1F0, packed({0x81, 0x04, 0xB0, 0xB0}));
    memory.put_prel31(exidx + 4, segment + 0x1F0);
    EXPECT_EQ(unwind_at(0x10000), unwind_status::outside_tables);
    memory.put_word(segment + 0x1F0, packed({0x81, 0x03, 0xB0, 0xB0}));
    EXPECT_EQ(unwind_at(0x10000), unwind_status::unwound);
    // The index's own size bounds the search: with two entries, an address in the third
    // function falls to the second.
    unwind_tables short_index = tables(2);
    EXPECT_EQ(find_entry(short_index, 0x10200).status, unwind_status::cant_unwind);
}

TEST(Prel31, SignExtendsBit30AndIgnoresBit31) {
    EXPECT_EQ(prel31_target(0x1000, 0x00000010), 0x1010u);
    EXPECT_EQ(prel31_target(0x1000, 0x80000010), 0x1010u);
    EXPECT_EQ(prel31_target(0x1000, 0x7FFFFFFC), 0x0FFCu);
    EXPECT_EQ(prel31_target(0x1000, 0x40000000), 0x1000u - 0x40000000u);
    EXPECT_EQ(prel31_target(0x1000, 0x3FFFFFFF), 0x1000u + 0x3FFFFFFFu);
}

}  // namespace

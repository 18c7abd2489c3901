// The reader of the call-frame information over small hand-built .eh_frame_hdr and .eh_frame
// tables, and one step of the walk over a hand-made stack. Expected values follow the DWARF
// rules for the encodings and the call-frame instructions (DWARF 5, 7.6 and 6.4), and the
// search table's layout as the ELF ABI's LSB supplement gives it.
#include <gtest/gtest.h>

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "frame_tables/eh_frame.h"
#include "frame_tables/frame_step.h"

using namespace frame_tables;

namespace {

using bytes = std::vector<std::uint8_t>;
namespace pe = pointer_encoding;

// A made-up machine: column 7 the stack pointer, 6 a frame register, 3 a saved register, 16 the
// return address; 5 is a register the walk does not track.
constexpr machine_description test_machine{{{7, 6, 3, 16}, 4, false}, 7, 0};
constexpr std::size_t sp_slot = 0, fp_slot = 1, saved_slot = 2, ra_slot = 3;

std::uintptr_t at(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

void put(bytes& out, std::uint64_t value, std::size_t size) {
    std::uint8_t raw[8];
    std::memcpy(raw, &value, 8);  // the host's order, as the reader reads it
    if (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__) {
        for (std::size_t i = 0; i < size; ++i) out.push_back(raw[8 - size + i]);
    } else {
        out.insert(out.end(), raw, raw + size);
    }
}
void put_uleb(bytes& out, std::uint64_t value) {
    do {
        std::uint8_t byte = value & 0x7f;
        value >>= 7;
        if (value != 0) byte |= 0x80;
        out.push_back(byte);
    } while (value != 0);
}
void put_sleb(bytes& out, std::int64_t value) {
    for (;;) {
        const std::uint8_t byte = static_cast<std::uint8_t>(value & 0x7f);
        value >>= 7;
        if ((value == 0 && (byte & 0x40) == 0) || (value == -1 && (byte & 0x40) != 0)) {
            out.push_back(byte);
            return;
        }
        out.push_back(byte | 0x80);
    }
}

// One buffer that holds the search table at 0, .eh_frame from 256 and pretend code from 16 KiB,
// so that every pc-relative and data-relative value is small.
struct tables_fixture {
    static constexpr std::size_t frames_at = 256;
    static constexpr std::size_t code_at = 16384;
    bytes buffer = bytes(code_at + 4096, 0);
    bytes frames;  // .eh_frame as it is built
    struct entry {
        std::uintptr_t pc;
        std::size_t fde;
    };
    std::vector<entry> entries;
    std::uint8_t fde_encoding = pe::pcrel | pe::sdata4;

    std::uintptr_t base() const { return at(buffer.data()); }
    std::uintptr_t frames_base() const { return base() + frames_at; }
    std::uintptr_t code(std::size_t offset) const { return base() + code_at + offset; }

    // A CIE: version 1, "zR" with the FDEs' encoding unless told otherwise, code alignment 1,
    // data alignment -8, the return address in column 16.
    std::size_t add_cie(const bytes& instructions, const std::string& augmentation = "zR",
                        const bytes& augmentation_data = {}) {
        bytes body;
        put(body, 0, 4);  // CIE id
        body.push_back(1);
        body.insert(body.end(), augmentation.begin(), augmentation.end());
        body.push_back(0);
        put_uleb(body, 1);
        put_sleb(body, -8);
        body.push_back(16);
        if (!augmentation.empty()) {
            bytes data = augmentation_data;
            if (augmentation == "zR") data = {fde_encoding};
            put_uleb(body, data.size());
            body.insert(body.end(), data.begin(), data.end());
        }
        body.insert(body.end(), instructions.begin(), instructions.end());
        return add_entry(body);
    }

    // An FDE of the CIE at `cie`, covering [pc, pc + range).
    std::size_t add_fde(std::size_t cie, std::uintptr_t pc, std::uintptr_t range,
                        const bytes& instructions, bool in_table = true) {
        const std::size_t start = frames.size();
        bytes body;
        put(body, start + 4 - cie, 4);  // back from this field to the CIE
        const std::uintptr_t field = frames_base() + start + 8;
        if ((fde_encoding & 0x70) == pe::pcrel) {
            put(body, static_cast<std::uint32_t>(pc - field), 4);
            put(body, range, 4);
        } else {
            put(body, pc, sizeof(void*));
            put(body, range, sizeof(void*));
        }
        body.push_back(0);  // no augmentation data
        body.insert(body.end(), instructions.begin(), instructions.end());
        const std::size_t fde = add_entry(body);
        if (in_table) entries.push_back({pc, fde});
        return fde;
    }

    std::size_t add_entry(const bytes& body) {
        const std::size_t start = frames.size();
        put(frames, body.size(), 4);
        frames.insert(frames.end(), body.begin(), body.end());
        return start;
    }

    // Lays out .eh_frame (with its terminator) and a search table of the entries, in order.
    eh_tables lay_out(std::size_t table_count_override = SIZE_MAX) {
        bytes header{1, pe::pcrel | pe::sdata4, pe::udata4, pe::datarel | pe::sdata4};
        put(header, static_cast<std::uint32_t>(frames_base() - (base() + 4)), 4);
        put(header, table_count_override == SIZE_MAX ? entries.size() : table_count_override, 4);
        for (const entry& e : entries) {
            put(header, static_cast<std::uint32_t>(e.pc - base()), 4);
            put(header, static_cast<std::uint32_t>(frames_base() + e.fde - base()), 4);
        }
        std::fill(buffer.begin(), buffer.begin() + code_at, 0);
        std::memcpy(buffer.data(), header.data(), header.size());
        std::memcpy(buffer.data() + frames_at, frames.data(), frames.size());
        return {{base(), base() + header.size()},
                {frames_base(), frames_base() + frames.size() + 4}};
    }
};

// DW_CFA_* as DWARF 5's table 7.29 numbers them.
constexpr std::uint8_t advance_loc(std::uint8_t delta) { return 0x40 | delta; }
constexpr std::uint8_t offset(std::uint8_t column) { return 0x80 | column; }
constexpr std::uint8_t restore(std::uint8_t column) { return 0xc0 | column; }
constexpr std::uint8_t nop = 0x00, advance_loc1 = 0x02, offset_extended_sf = 0x11,
                       undefined = 0x07, same_value = 0x08, register_ = 0x09,
                       remember_state = 0x0a, restore_state = 0x0b, def_cfa = 0x0c,
                       def_cfa_register = 0x0d, def_cfa_offset = 0x0e, def_cfa_expression = 0x0f,
                       expression = 0x10, def_cfa_sf = 0x12, val_offset = 0x14,
                       gnu_args_size = 0x2e,
                       negate_ra_state = 0x2d;

// The CIE of an x86-64-like machine: CFA = sp + 8, the return address at CFA - 8.
const bytes usual_cie{def_cfa, 7, 8, offset(16), 1};

frame_rules rules_for(const eh_tables& tables, std::uintptr_t pc, lookup expected = lookup::found,
                      const tracked_columns& columns = test_machine.columns) {
    frame_rules rules{};
    EXPECT_EQ(rules_at(tables, columns, pc, rules), expected) << "at pc offset " << pc;
    return rules;
}

TEST(PointerEncodings, DecodeAsDwarfDefinesThem) {
    struct row {
        const char* name;
        bytes data;
        std::uint8_t encoding;
        std::int64_t expected;  // relative to the field's address for pcrel, to 0x1000 for datarel
    };
    const row rows[] = {
        // DWARF 5's table 7.6 and 7.7 examples of LEB128.
        {"uleb128 2", {2}, pe::uleb128, 2},
        {"uleb128 127", {0x7f}, pe::uleb128, 127},
        {"uleb128 128", {0x80, 1}, pe::uleb128, 128},
        {"uleb128 12857", {0xb9, 0x64}, pe::uleb128, 12857},
        {"sleb128 -2", {0x7e}, pe::sleb128, -2},
        {"sleb128 -127", {0x81, 0x7f}, pe::sleb128, -127},
        {"sleb128 -128", {0x80, 0x7f}, pe::sleb128, -128},
        {"sleb128 129", {0x81, 0x01}, pe::sleb128, 129},
        {"udata2", {0x34, 0x12}, pe::udata2, 0x1234},
        {"sdata2 negative", {0xfe, 0xff}, pe::sdata2, -2},
        {"sdata4 negative", {0xf0, 0xff, 0xff, 0xff}, pe::sdata4, -16},
        {"pcrel sdata4", {0x10, 0, 0, 0}, pe::pcrel | pe::sdata4, 16},
        {"pcrel sdata4 backwards", {0xf8, 0xff, 0xff, 0xff}, pe::pcrel | pe::sdata4, -8},
        {"datarel sdata4", {0x20, 0, 0, 0}, pe::datarel | pe::sdata4, 0x20},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        bytes data = r.data;
        if (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__ && (r.encoding & 0x0f) != pe::uleb128 &&
            (r.encoding & 0x0f) != pe::sleb128) {
            std::reverse(data.begin(), data.end());
        }
        cursor from{at(data.data()), {at(data.data()), at(data.data()) + data.size()}, false};
        std::uintptr_t value = 0;
        ASSERT_TRUE(read_encoded(from, r.encoding, 0x1000, value));
        std::int64_t base = 0;
        if ((r.encoding & 0x70) == pe::pcrel) base = static_cast<std::int64_t>(at(data.data()));
        if ((r.encoding & 0x70) == pe::datarel) base = 0x1000;
        EXPECT_EQ(value, static_cast<std::uintptr_t>(base + r.expected));
        EXPECT_EQ(from.at, at(data.data()) + data.size()) << "the whole field is taken";
    }
}

TEST(PointerEncodings, RefusesWhatItDoesNotKnowAndReadsNoFurtherThanItsRange) {
    const bytes data{0x80, 0x80, 0x80, 0x80};  // a LEB128 that never ends inside the range
    struct row {
        const char* name;
        std::uint8_t encoding;
        std::size_t size;
        std::uintptr_t data_base;
    };
    const row rows[] = {
        {"textrel", 0x20 | pe::udata4, 4, 0},       {"funcrel", 0x40 | pe::udata4, 4, 0},
        {"aligned", 0x50, 4, 0},                    {"indirect", pe::indirect | pe::udata4, 4, 0},
        {"format 0x05", 0x05, 4, 0},                {"omit", pe::omit, 4, 0},
        {"datarel without a base", pe::datarel | pe::sdata4, 4, 0},
        {"udata8 past the end", pe::udata8, 4, 0},  {"unended uleb128", pe::uleb128, 4, 0},
        {"sdata2 past the end", pe::sdata2, 1, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        cursor from{at(data.data()), {at(data.data()), at(data.data()) + r.size}, false};
        std::uintptr_t value = 0;
        EXPECT_FALSE(read_encoded(from, r.encoding, r.data_base, value));
    }
}

TEST(CallFrameProgram, RowsFollowTheInstructionsUpToThePc) {
    // A prologue as this toolchain writes it for x86-64: push the frame register, make it the
    // CFA's register; an epilogue inside remember/restore_state; and a block after it.
    tables_fixture t;
    const std::size_t cie = t.add_cie(usual_cie);
    t.add_fde(cie, t.code(0), 64,
              {advance_loc(1), def_cfa_offset, 16, offset(6), 2,  // at 1: CFA sp+16, fp at CFA-16
               advance_loc(3), def_cfa_register, 6,               // at 4: CFA fp+16
               advance_loc1, 20, offset(3), 3,                    // at 24: r3 at CFA-24
               advance_loc(8), remember_state, def_cfa, 7, 8,     // at 32: CFA sp+8
               restore(6), restore(3),                            //        fp, r3 as on entry
               advance_loc(1), restore_state});                   // at 33: as at 24 again
    const eh_tables tables = t.lay_out();
    struct row {
        std::size_t pc;
        std::uint16_t cfa_register;
        std::int64_t cfa_offset;
        rule_kind fp;
        std::int32_t fp_offset;
        rule_kind saved;
    };
    const row rows[] = {
        {0, 7, 8, rule_kind::same_value, 0, rule_kind::same_value},
        {1, 7, 16, rule_kind::offset, -16, rule_kind::same_value},
        {3, 7, 16, rule_kind::offset, -16, rule_kind::same_value},
        {4, 6, 16, rule_kind::offset, -16, rule_kind::same_value},
        {23, 6, 16, rule_kind::offset, -16, rule_kind::same_value},
        {24, 6, 16, rule_kind::offset, -16, rule_kind::offset},
        {32, 7, 8, rule_kind::same_value, 0, rule_kind::same_value},
        {33, 6, 16, rule_kind::offset, -16, rule_kind::offset},
        {63, 6, 16, rule_kind::offset, -16, rule_kind::offset},
    };
    for (const row& r : rows) {
        SCOPED_TRACE("pc offset " + std::to_string(r.pc));
        const frame_rules rules = rules_for(tables, t.code(r.pc));
        EXPECT_EQ(rules.cfa_register, r.cfa_register);
        EXPECT_EQ(rules.cfa_offset, r.cfa_offset);
        EXPECT_EQ(rules.rule[fp_slot].kind, r.fp);
        EXPECT_EQ(rules.rule[fp_slot].offset, r.fp_offset);
        EXPECT_EQ(rules.rule[saved_slot].kind, r.saved);
        EXPECT_EQ(rules.rule[ra_slot].kind, rule_kind::offset);
        EXPECT_EQ(rules.rule[ra_slot].offset, -8);
        EXPECT_EQ(rules.return_address_column, 16);
    }
    // Past the FDE's range, and below the first entry of the table, nothing covers the pc.
    rules_for(tables, t.code(64), lookup::no_entry);
    rules_for(tables, t.code(0) - 1, lookup::no_entry);
}

TEST(CallFrameProgram, EveryRuleKindAndTheUntrackedColumns) {
    tables_fixture t;
    const std::size_t cie = t.add_cie(usual_cie);
    t.add_fde(cie, t.code(0), 16,
              {register_, 6, 3,            // fp held in r3
               val_offset, 3, 2,           // r3 is CFA + 2 * -8
               offset_extended_sf, 16, 0x7f,  // the return address at CFA + -1 * -8
               undefined, 7,               // the stack pointer lost
               offset(5), 4, same_value, 5,  // untracked: read and dropped
               gnu_args_size, 16});
    const frame_rules rules = rules_for(t.lay_out(), t.code(0));
    EXPECT_EQ(rules.rule[fp_slot].kind, rule_kind::in_register);
    EXPECT_EQ(rules.rule[fp_slot].other, 3);
    EXPECT_EQ(rules.rule[saved_slot].kind, rule_kind::val_offset);
    EXPECT_EQ(rules.rule[saved_slot].offset, -16);
    EXPECT_EQ(rules.rule[ra_slot].kind, rule_kind::offset);
    EXPECT_EQ(rules.rule[ra_slot].offset, 8);
    EXPECT_EQ(rules.rule[sp_slot].kind, rule_kind::undefined);
}

TEST(CallFrameProgram, SearchTableFindsEachFunctionsOwnEntry) {
    tables_fixture t;
    const std::size_t cie = t.add_cie(usual_cie);
    // Three functions with a gap between the second and third; each sets its own CFA offset.
    t.add_fde(cie, t.code(0), 16, {def_cfa_offset, 16});
    t.add_fde(cie, t.code(16), 16, {def_cfa_offset, 24});
    t.add_fde(cie, t.code(48), 16, {def_cfa_offset, 32});
    const eh_tables tables = t.lay_out();
    EXPECT_EQ(rules_for(tables, t.code(0)).cfa_offset, 16);
    EXPECT_EQ(rules_for(tables, t.code(15)).cfa_offset, 16);
    EXPECT_EQ(rules_for(tables, t.code(16)).cfa_offset, 24);
    EXPECT_EQ(rules_for(tables, t.code(31)).cfa_offset, 24);
    rules_for(tables, t.code(40), lookup::no_entry);
    EXPECT_EQ(rules_for(tables, t.code(63)).cfa_offset, 32);
    rules_for(tables, t.code(64), lookup::no_entry);
}

TEST(CallFrameProgram, AugmentationsItKnowsAndOnesItDoesNot) {
    struct row {
        const char* name;
        std::string augmentation;
        bytes data;
        lookup expected;
    };
    const std::uint8_t fde = pe::pcrel | pe::sdata4;
    const row rows[] = {
        {"none", "", {}, lookup::found},
        {"R", "zR", {fde}, lookup::found},
        {"personality, skipped", "zPLR", {pe::indirect | pe::pcrel | pe::sdata4, 0, 0, 0, 0, 0, fde},
         lookup::found},
        {"signal frame", "zRS", {fde}, lookup::found},
        {"aarch64's B key", "zRB", {fde}, lookup::found},
        {"unknown letter", "zRX", {fde}, lookup::unreadable},
        {"no z", "eh", {}, lookup::unreadable},
        {"personality encoding unknown", "zPR", {0x07, 0, 0, 0, 0, fde}, lookup::unreadable},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        tables_fixture t;
        if (r.augmentation.empty()) t.fde_encoding = pe::absptr;
        const std::size_t cie = t.add_cie(usual_cie, r.augmentation, r.data);
        t.add_fde(cie, t.code(0), 16, {});
        const frame_rules rules = rules_for(t.lay_out(), t.code(0), r.expected);
        if (r.expected == lookup::found) {
            EXPECT_EQ(rules.signal_frame, r.augmentation.find('S') != std::string::npos);
        }
    }
}

TEST(CallFrameProgram, InstructionsThatEndTheWalk) {
    struct row {
        const char* name;
        bytes instructions;
        lookup expected;
    };
    const row rows[] = {
        {"unknown opcode 0x17", {0x17}, lookup::unreadable},
        {"unknown opcode 0x3f", {0x3f}, lookup::unreadable},
        {"def_cfa_expression longer than the FDE", {def_cfa_expression, 9, 0x70}, lookup::unreadable},
        {"expression longer than the FDE", {expression, 6, 9, 0x70}, lookup::unreadable},
        {"def_cfa_expression kept for the step", {def_cfa_expression, 2, 0x70, 0}, lookup::found},
        {"def_cfa_offset after an expression", {def_cfa_expression, 2, 0x70, 0, def_cfa_offset, 8},
         lookup::unreadable},
        {"0x2d where it means nothing", {negate_ra_state}, lookup::unreadable},
        {"restore_state with nothing remembered", {restore_state}, lookup::unreadable},
        {"an operand cut off by the FDE's end", {def_cfa, 7}, lookup::unreadable},
        {"four remembered states", bytes(4, remember_state), lookup::found},
        {"five remembered states", bytes(5, remember_state), lookup::unreadable},
        {"an instruction past the pc is not run", {advance_loc(1), 0x17}, lookup::found},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        tables_fixture t;
        const std::size_t cie = t.add_cie(usual_cie);
        t.add_fde(cie, t.code(0), 16, r.instructions);
        rules_for(t.lay_out(), t.code(0), r.expected);
    }
}

TEST(CallFrameProgram, AtMost4096InstructionsForAFrame) {
    // The CIE's two instructions count with the FDE's.
    for (const std::size_t nops : {std::size_t{4094}, std::size_t{4095}}) {
        SCOPED_TRACE(nops);
        tables_fixture t;
        const std::size_t cie = t.add_cie(usual_cie);
        t.add_fde(cie, t.code(0), 16, bytes(nops, nop));
        rules_for(t.lay_out(), t.code(0), nops == 4094 ? lookup::found : lookup::unreadable);
    }
}

TEST(CallFrameProgram, AArch64SignedReturnAddressState) {
    constexpr tracked_columns aarch64_like{{7, 6, 3, 16}, 4, true};
    tables_fixture t;
    const std::size_t cie = t.add_cie(usual_cie);
    t.add_fde(cie, t.code(0), 16,
              {negate_ra_state, advance_loc(4), remember_state, negate_ra_state, advance_loc(4),
               restore_state});
    const eh_tables tables = t.lay_out();
    EXPECT_TRUE(rules_for(tables, t.code(0), lookup::found, aarch64_like).return_address_signed);
    EXPECT_FALSE(rules_for(tables, t.code(4), lookup::found, aarch64_like).return_address_signed);
    EXPECT_TRUE(rules_for(tables, t.code(8), lookup::found, aarch64_like).return_address_signed);
}

TEST(DamagedTables, EndInNoEntryOrUnreadableNeverAReadOutside) {
    // A CIE pointer that leads back to the FDE itself, one that leads before the section, an
    // FDE whose length runs past the section, a search table that claims more entries than it
    // holds, and one with an encoding a binary search cannot use.
    {
        tables_fixture t;
        const std::size_t cie = t.add_cie(usual_cie);
        const std::size_t fde = t.add_fde(cie, t.code(0), 16, {});
        // The CIE pointer is the FDE's second word: make it point at the FDE's own start.
        const std::uint32_t to_itself = 4;
        std::memcpy(t.frames.data() + fde + 4, &to_itself, 4);
        rules_for(t.lay_out(), t.code(0), lookup::unreadable);
    }
    {
        tables_fixture t;
        const std::size_t cie = t.add_cie(usual_cie);
        const std::size_t fde = t.add_fde(cie, t.code(0), 16, {});
        const std::uint32_t before_the_section = static_cast<std::uint32_t>(fde + 4 + 64);
        std::memcpy(t.frames.data() + fde + 4, &before_the_section, 4);
        rules_for(t.lay_out(), t.code(0), lookup::unreadable);
    }
    {
        tables_fixture t;
        const std::size_t cie = t.add_cie(usual_cie);
        const std::size_t fde = t.add_fde(cie, t.code(0), 16, {});
        const std::uint32_t too_long = 1000;
        std::memcpy(t.frames.data() + fde, &too_long, 4);
        rules_for(t.lay_out(), t.code(0), lookup::unreadable);
    }
    {
        tables_fixture t;
        const std::size_t cie = t.add_cie(usual_cie);
        t.add_fde(cie, t.code(0), 16, {});
        rules_for(t.lay_out(1000), t.code(0), lookup::unreadable);
    }
    {
        tables_fixture t;
        const std::size_t cie = t.add_cie(usual_cie);
        t.add_fde(cie, t.code(0), 16, {});
        const eh_tables tables = t.lay_out();
        t.buffer[3] = pe::datarel | pe::uleb128;
        rules_for(tables, t.code(0), lookup::unreadable);
        t.buffer[3] = pe::datarel | pe::sdata4;
        t.buffer[0] = 2;  // a version it does not know
        rules_for(tables, t.code(0), lookup::unreadable);
    }
}

// ---- One step outward, over a stack of the test's own ----

struct stack_fixture {
    std::uintptr_t words[32] = {};
    byte_range range() const { return {at(&words[0]), at(&words[32])}; }
    std::uintptr_t address(std::size_t word) const { return at(&words[word]); }
};

frame_registers frame_at(std::uintptr_t pc, std::uintptr_t sp) {
    frame_registers frame{};
    frame.pc = pc;
    frame.registers.value[sp_slot] = sp;
    frame.registers.known[sp_slot] = true;
    frame.registers.value[saved_slot] = 0x3333;
    frame.registers.known[saved_slot] = true;
    return frame;
}

TEST(FrameStep, GivesTheCallersRegistersFromTheRules) {
    tables_fixture t;
    const std::size_t cie = t.add_cie(usual_cie);
    t.add_fde(cie, t.code(0), 16, {def_cfa_offset, 32, offset(3), 3});
    const eh_tables tables = t.lay_out();
    stack_fixture stack;
    // sp at word 4: the CFA is 32 bytes up (word 8 on a 64-bit machine), the return address in
    // the word below it, the saved register 24 bytes below the CFA.
    const std::uintptr_t sp = stack.address(4);
    const std::uintptr_t cfa = sp + 32;
    stack.words[(cfa - 8 - stack.address(0)) / sizeof(std::uintptr_t)] = t.code(8);
    stack.words[(cfa - 24 - stack.address(0)) / sizeof(std::uintptr_t)] = 0x5555;
    frame_registers frame = frame_at(t.code(4), sp);
    bool is_signed = true;
    ASSERT_EQ(step_out(tables, test_machine, stack.range(), frame, is_signed), step_end::stepped);
    EXPECT_EQ(frame.pc, t.code(8));
    EXPECT_TRUE(frame.pc_is_return_address);
    EXPECT_EQ(frame.cfa, cfa);
    EXPECT_EQ(frame.registers.value[sp_slot], cfa) << "the caller's sp is the CFA";
    EXPECT_EQ(frame.registers.value[saved_slot], 0x5555u);
    EXPECT_FALSE(frame.registers.known[fp_slot]) << "never known, so still unknown";
    EXPECT_FALSE(is_signed);
}

TEST(FrameStep, BoundsOfTheStackAndOfTheFrames) {
    tables_fixture t;
    const std::size_t cie = t.add_cie(usual_cie);
    t.add_fde(cie, t.code(0), 16, {def_cfa_offset, 32});
    // A CFA below the stack pointer (a rule leading down the stack).
    t.add_fde(cie, t.code(16), 16, {def_cfa_sf, 7, 0x02});
    // The return address undefined: the outermost frame.
    t.add_fde(cie, t.code(32), 16, {undefined, 16});
    // The CFA in an untracked register.
    t.add_fde(cie, t.code(48), 16, {def_cfa, 5, 16});
    // The return address above the CFA.
    t.add_fde(cie, t.code(64), 16, {def_cfa_offset, 32, offset_extended_sf, 16, 0x7f});
    const eh_tables tables = t.lay_out();
    const std::size_t four_words_below_the_top = 32 - 32 / sizeof(std::uintptr_t);
    stack_fixture stack;
    bool is_signed = false;
    struct row {
        const char* name;
        std::uintptr_t pc;
        std::uintptr_t sp;
        step_end expected;
    };
    const row rows[] = {
        {"CFA above the stack's top", t.code(0), stack.address(30), step_end::untrusted},
        {"return address read above the stack's top", t.code(64),
         stack.address(four_words_below_the_top), step_end::untrusted},
        {"CFA below the stack pointer", t.code(16), stack.address(4), step_end::untrusted},
        {"undefined return address", t.code(32), stack.address(4), step_end::outermost},
        {"CFA from a register not known", t.code(48), stack.address(4), step_end::untrusted},
        {"no entry for the pc", t.code(80), stack.address(4), step_end::untrusted},
        {"a zero return address", t.code(0), stack.address(4), step_end::outermost},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        frame_registers frame = frame_at(r.pc, r.sp);
        EXPECT_EQ(step_out(tables, test_machine, stack.range(), frame, is_signed), r.expected);
    }
}

// i686's main realigns its stack: its rules are DWARF expressions over the frame register, as
// this toolchain writes them (CFA = *(ebp - 16); ebp saved at ebp + 0; the return address at
// CFA - 4 as everywhere).
TEST(FrameStep, ExpressionRulesOfARealignedFrame) {
    constexpr std::uint8_t breg6 = 0x70 + 6, deref = 0x06, plus_uconst = 0x23, lit8 = 0x30 + 8,
                           minus = 0x1c;
    tables_fixture t;
    const std::size_t cie = t.add_cie(usual_cie);
    t.add_fde(cie, t.code(0), 16,
              {expression, 6, 2, breg6, 0,                           // fp saved at fp + 0
               expression, 3, 2, lit8, minus,                        // r3 saved at CFA - 8
               def_cfa_expression, 5, breg6, 0x70 /* -16 */, deref, plus_uconst, 8});
    const eh_tables tables = t.lay_out();
    stack_fixture stack;
    constexpr std::size_t word = sizeof(std::uintptr_t);
    // The frame register points at word 10; word 10 - 16 / word holds the CFA less 8 (the value
    // before plus_uconst), the CFA is word 20.
    const std::uintptr_t fp = stack.address(10);
    const std::uintptr_t cfa = stack.address(20);
    stack.words[10 - 16 / word] = cfa - 8;
    stack.words[10] = 0xf00d;                   // the caller's fp
    stack.words[20 - 8 / word] = t.code(4);     // the return address at CFA - 8
    frame_registers frame = frame_at(t.code(0), stack.address(2));
    frame.registers.value[fp_slot] = fp;
    frame.registers.known[fp_slot] = true;
    bool is_signed = false;
    ASSERT_EQ(step_out(tables, test_machine, stack.range(), frame, is_signed), step_end::stepped);
    EXPECT_EQ(frame.cfa, cfa);
    EXPECT_EQ(frame.registers.value[fp_slot], 0xf00du);
    EXPECT_EQ(frame.pc, t.code(4));
    // r3's expression pushes the CFA and takes 8 off: the return address's word.
    EXPECT_EQ(frame.registers.value[saved_slot], t.code(4));
}

TEST(FrameStep, ExpressionsItCannotEvaluateLoseTheirValue) {
    stack_fixture stack;
    const std::uintptr_t values[4] = {stack.address(4), 0, 0, 0};
    const bool known[4] = {true, false, false, false};
    const expression_registers registers{values, known, &test_machine.columns};
    struct row {
        const char* name;
        bytes expression;
        bool evaluates;
    };
    const row rows[] = {
        {"breg of the stack pointer", {0x70 + 7, 8}, true},
        {"breg of a register not known", {0x70 + 6, 0}, false},
        {"breg of a register not tracked", {0x70 + 5, 0}, false},
        {"load outside the stack", {0x10, 0x08, 0x06}, false},
        {"plus with one value", {0x30, 0x22}, false},
        {"an operation it does not know", {0x96}, false},
        {"nine values", bytes(9, 0x30), false},
        {"empty", {}, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const byte_range bytes_of{at(r.expression.data()), at(r.expression.data()) + r.expression.size()};
        std::uintptr_t result = 0;
        EXPECT_EQ(evaluate_expression(bytes_of, registers, stack.range(), false, 0, result),
                  r.evaluates);
        if (r.evaluates) {
            EXPECT_EQ(result, stack.address(4) + 8);
        }
    }
}

// A return address is looked up one byte back: a call that does not return can be the last
// instruction of its function, and its return address the first of the next.
TEST(FrameStep, ReturnAddressesAreLookedUpOneByteBack) {
    tables_fixture t;
    const std::size_t cie = t.add_cie(usual_cie);
    t.add_fde(cie, t.code(0), 16, {def_cfa_offset, 16});
    t.add_fde(cie, t.code(16), 16, {def_cfa_offset, 32});
    const eh_tables tables = t.lay_out();
    stack_fixture stack;
    const std::uintptr_t sp = stack.address(4);
    stack.words[4 + (16 - 8) / sizeof(std::uintptr_t)] = t.code(40);  // at CFA - 8
    frame_registers frame = frame_at(t.code(16), sp);
    frame.pc_is_return_address = true;
    bool is_signed = false;
    ASSERT_EQ(step_out(tables, test_machine, stack.range(), frame, is_signed), step_end::stepped);
    EXPECT_EQ(frame.cfa, sp + 16) << "the first function's row, not the second's";
}

}  // namespace

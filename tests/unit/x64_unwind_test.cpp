// The reader of x64 unwind information over images and stacks built by hand: RUNTIME_FUNCTION
// entries, UNWIND_INFO structures and their UNWIND_CODE slots laid out byte by byte as the
// format defines them, and stacks holding what each prolog would have pushed and saved. The
// expected registers follow from the prolog that each table describes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "pe_unwind/x64_unwind.h"

using namespace pe_unwind;

namespace {

using bytes = std::vector<std::uint8_t>;

constexpr std::uint64_t image_base = 0x140000000;
// The image's layout: headers, then .text, .pdata and .xdata, a page each.
constexpr std::uint32_t text_rva = 0x1000;
constexpr std::uint32_t pdata_rva = 0x2000;
constexpr std::uint32_t xdata_rva = 0x3000;
constexpr std::uint32_t image_size = 0x4000;
constexpr std::uint32_t optional_header_size = 240;  // PE32+ with 16 data directories

void put(bytes& out, std::size_t at, std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i) out[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
}

// One UNWIND_CODE slot: the prolog offset, the operation and its information.
std::uint16_t code(std::uint8_t offset, std::uint8_t op, std::uint8_t info) {
    return static_cast<std::uint16_t>(offset | (op << 8) | (info << 12));
}

// An UNWIND_INFO as the format lays it out: version and flags, prolog size, code count, frame
// register and offset, the codes padded to an even count, then what the flags add.
struct unwind_info {
    std::uint8_t version = 1;
    std::uint8_t flags = 0;
    std::uint8_t prolog = 0;
    std::uint8_t frame_register = 0;
    std::uint8_t frame_offset = 0;
    std::vector<std::uint16_t> codes;
    std::uint8_t count_of_codes = 0xff;  // 0xff: as many as `codes` holds
    RUNTIME_FUNCTION chained{};          // written where flags has UNW_FLAG_CHAININFO

    bytes encode() const {
        const std::size_t padded = (codes.size() + 1) & ~std::size_t{1};
        bytes out(4 + 2 * padded + 12, 0);
        out[0] = static_cast<std::uint8_t>(version | (flags << 3));
        out[1] = prolog;
        out[2] = count_of_codes == 0xff ? static_cast<std::uint8_t>(codes.size()) : count_of_codes;
        out[3] = static_cast<std::uint8_t>(frame_register | (frame_offset << 4));
        for (std::size_t i = 0; i < codes.size(); ++i) put(out, 4 + 2 * i, codes[i], 2);
        const std::size_t after = 4 + 2 * padded;
        put(out, after, chained.BeginAddress, 4);
        put(out, after + 4, chained.EndAddress, 4);
        put(out, after + 8, chained.UnwindData, 4);
        return out;
    }
};

// A PE32+ image for x64, in memory as a loader maps it.
struct test_image {
    bytes memory = bytes(image_size, 0);
    std::uint32_t functions = 0;
    std::uint32_t next_info = xdata_rva;

    test_image() {
        put(memory, 0, IMAGE_DOS_SIGNATURE, 2);
        const std::size_t nt = 0x80;
        put(memory, 0x3c, nt, 4);
        put(memory, nt, IMAGE_NT_SIGNATURE, 4);
        const std::size_t file = nt + 4;
        put(memory, file, IMAGE_FILE_MACHINE_AMD64, 2);
        put(memory, file + 2, 3, 2);  // NumberOfSections
        put(memory, file + 16, optional_header_size, 2);
        const std::size_t optional = file + 20;
        put(memory, optional, IMAGE_NT_OPTIONAL_HDR64_MAGIC, 2);
        put(memory, optional + 56, image_size, 4);  // SizeOfImage
        put(memory, optional + 108, 16, 4);         // NumberOfRvaAndSizes
        const std::size_t sections = optional + optional_header_size;
        section(sections, text_rva, 0x20 | 0x40000000 | IMAGE_SCN_MEM_EXECUTE);
        section(sections + 40, pdata_rva, 0x40 | 0x40000000);
        section(sections + 80, xdata_rva, 0x40 | 0x40000000);
        set_directory(pdata_rva, 0);
    }

    void section(std::size_t header, std::uint32_t rva, std::uint32_t characteristics) {
        put(memory, header + 8, 0x1000, 4);  // VirtualSize
        put(memory, header + 12, rva, 4);    // VirtualAddress
        put(memory, header + 36, characteristics, 4);
    }

    // The exception directory's entry in the optional header's data directories.
    void set_directory(std::uint32_t rva, std::uint32_t size) {
        const std::size_t entry = 0x80 + 4 + 20 + 112 + 8 * IMAGE_DIRECTORY_ENTRY_EXCEPTION;
        put(memory, entry, rva, 4);
        put(memory, entry + 4, size, 4);
    }

    // Writes an UNWIND_INFO into .xdata, on a 4-byte boundary, and returns its RVA.
    std::uint32_t add_info(const unwind_info& info) {
        const bytes encoded = info.encode();
        const std::uint32_t rva = next_info;
        std::copy(encoded.begin(), encoded.end(), memory.begin() + rva);
        next_info += static_cast<std::uint32_t>((encoded.size() + 3) & ~std::size_t{3});
        return rva;
    }

    // Appends a RUNTIME_FUNCTION entry; entries must be added in address order.
    void add_entry(std::uint32_t begin, std::uint32_t end, std::uint32_t unwind_data) {
        const std::size_t at = pdata_rva + std::size_t{functions} * runtime_function_size;
        put(memory, at, begin, 4);
        put(memory, at + 4, end, 4);
        put(memory, at + 8, unwind_data, 4);
        ++functions;
        set_directory(pdata_rva, functions * runtime_function_size);
    }

    void add_function(std::uint32_t begin, std::uint32_t end, const unwind_info& info) {
        add_entry(begin, end, add_info(info));
    }

    image_tables tables() const {
        return read_image_tables({image_base, memory.data(), memory.size()});
    }
};

constexpr std::uint64_t stack_base = 0x7ff000;

// A stack of 8-byte slots from stack_base up; slot 0 is where the walked frame's stack pointer
// points.
// One 8-byte stack slot as an x64 stack holds it, little-endian, whatever the byte order of the
// host that runs the tests.
struct stack_slot {
    std::uint8_t bytes[8] = {};

    stack_slot& operator=(std::uint64_t value) {
        for (std::uint8_t& byte : bytes) {
            byte = static_cast<std::uint8_t>(value);
            value >>= 8;
        }
        return *this;
    }
};
static_assert(sizeof(stack_slot) == 8);

struct test_stack {
    std::vector<stack_slot> slots = std::vector<stack_slot>(0x2400);

    memory_range range() const {
        return {stack_base, reinterpret_cast<const std::uint8_t*>(slots.data()), slots.size() * 8};
    }
    static std::uint64_t at(std::size_t slot) { return stack_base + 8 * slot; }
};

register_context context_at(std::uint64_t rip, std::uint64_t rsp) {
    register_context context{};
    context.rip = rip;
    context.integer[RSP] = rsp;
    return context;
}

constexpr std::uint64_t in_text(std::uint32_t offset) { return image_base + text_rva + offset; }

TEST(X64UnwindImage, ReadsTheExceptionDirectoryAndTheCodeSections) {
    test_image image;
    image.add_function(0x1000, 0x1010, {});
    image.add_function(0x1010, 0x1020, {});
    const image_tables tables = image.tables();
    ASSERT_TRUE(tables.found);
    EXPECT_EQ(tables.image.size, image_size);
    EXPECT_EQ(tables.exception_directory, pdata_rva);
    EXPECT_EQ(tables.function_count, 2u);
    EXPECT_TRUE(in_code(tables, in_text(0)));
    EXPECT_TRUE(in_code(tables, in_text(0xfff)));
    EXPECT_FALSE(in_code(tables, image_base + pdata_rva));  // readable, not executable
    EXPECT_FALSE(in_code(tables, image_base + image_size));
    EXPECT_FALSE(in_code(tables, image_base - 1));
}

TEST(X64UnwindImage, RefusesWhatIsNoX64Image) {
    struct damage {
        const char* what;
        std::size_t at;
        std::uint64_t value;
        int width;
    };
    for (const damage& d : {damage{"no MZ", 0, 0x4d5a, 2}, damage{"no PE signature", 0x80, 0x4551, 4},
                            damage{"an i386 machine", 0x84, 0x14c, 2},
                            damage{"a PE32 optional header", 0x98, 0x10b, 2},
                            damage{"e_lfanew past the headers", 0x3c, 0xfffffff0, 4},
                            damage{"more sections than the format allows", 0x86, 97, 2},
                            damage{"a section table past SizeOfImage", 0x98 + 56, 0x100, 4}}) {
        SCOPED_TRACE(d.what);
        test_image image;
        put(image.memory, d.at, d.value, d.width);
        EXPECT_FALSE(image.tables().found);
    }
}

TEST(X64UnwindImage, ExceptionDirectoryOutsideTheImageHoldsNoFunction) {
    test_image image;
    image.add_function(0x1000, 0x1100, {});
    for (const auto& [rva, size] : {std::pair<std::uint32_t, std::uint32_t>{pdata_rva, image_size},
                                    {image_size - 6, 12},
                                    {0xfffffff4, 24}}) {
        image.set_directory(rva, size);
        const image_tables tables = image.tables();
        ASSERT_TRUE(tables.found);
        EXPECT_EQ(tables.function_count, 0u);
    }
    // A size that is not a whole number of entries keeps the whole ones.
    image.set_directory(pdata_rva, 12 + 7);
    EXPECT_EQ(image.tables().function_count, 1u);
}

TEST(X64UnwindLookup, BinarySearchFindsTheFunctionThatHoldsAnAddress) {
    test_image image;
    // Functions at 0x1000, 0x1040, ... each 0x30 long, with gaps between them.
    for (std::uint32_t i = 0; i < 9; ++i) {
        image.add_entry(0x1000 + 0x40 * i, 0x1030 + 0x40 * i, xdata_rva + 4 * i);
    }
    const image_tables tables = image.tables();
    for (std::uint32_t i = 0; i < 9; ++i) {
        for (const std::uint32_t offset : {0u, 0x17u, 0x2fu}) {
            RUNTIME_FUNCTION found{};
            ASSERT_TRUE(find_function(tables, 0x1000 + 0x40 * i + offset, found)) << i << " " << offset;
            EXPECT_EQ(found.BeginAddress, 0x1000 + 0x40 * i);
            EXPECT_EQ(found.EndAddress, 0x1030 + 0x40 * i);
            EXPECT_EQ(found.UnwindData, xdata_rva + 4 * i);
        }
        RUNTIME_FUNCTION gap{};
        EXPECT_FALSE(find_function(tables, 0x1030 + 0x40 * i, gap)) << "EndAddress is past the end";
    }
    RUNTIME_FUNCTION none{};
    EXPECT_FALSE(find_function(tables, 0xfff, none));
    EXPECT_FALSE(find_function(tables, 0x2000, none));
}

step_status step(const test_image& image, const test_stack& stack, register_context& context,
                 bool at_return_address = true) {
    return step_to_caller(image.tables(), stack.range(), context, at_return_address);
}

// push rbx; push rsi; sub rsp, 0x28, as the codes describe it in reverse: the allocation ends at
// offset 6, the pushes at 2 and 1.
unwind_info pushes_and_small_allocation() {
    unwind_info info;
    info.prolog = 6;
    info.codes = {code(6, UWOP_ALLOC_SMALL, 4), code(2, UWOP_PUSH_NONVOL, RSI),
                  code(1, UWOP_PUSH_NONVOL, RBX)};
    return info;
}

TEST(X64UnwindStep, UndoesPushesAndASmallAllocation) {
    test_image image;
    image.add_function(0x1000, 0x1100, pushes_and_small_allocation());
    test_stack stack;
    // Above the 0x28 bytes of the allocation: rsi, rbx, then the return address.
    stack.slots[5] = 0x5151;
    stack.slots[6] = 0xb0b0;
    stack.slots[7] = in_text(0x234);
    register_context context = context_at(in_text(0x40), stack.at(0));
    context.integer[R12] = 0x1212;  // not saved: the caller's value still
    ASSERT_EQ(step(image, stack, context), step_status::unwound);
    EXPECT_EQ(context.rip, in_text(0x234));
    EXPECT_EQ(context.integer[RSP], stack.at(8));
    EXPECT_EQ(context.integer[RSI], 0x5151u);
    EXPECT_EQ(context.integer[RBX], 0xb0b0u);
    EXPECT_EQ(context.integer[R12], 0x1212u);
}

TEST(X64UnwindStep, InThePrologUndoesOnlyWhatHasRun) {
    test_image image;
    image.add_function(0x1000, 0x1100, pushes_and_small_allocation());
    struct part {
        std::uint32_t offset;        // of the instruction pointer in the function
        std::size_t return_slot;     // where the return address lies
        bool rbx_pushed, rsi_pushed;
    };
    for (const part& p : {part{0, 0, false, false}, part{1, 1, true, false},
                          part{2, 2, true, true}, part{5, 2, true, true},
                          part{6, 7, true, true}}) {
        SCOPED_TRACE(p.offset);
        test_stack stack;
        register_context context = context_at(in_text(p.offset), stack.at(0));
        context.integer[RBX] = 0xb0;
        context.integer[RSI] = 0x51;
        stack.slots[p.return_slot] = in_text(0x800);
        if (p.rsi_pushed) stack.slots[p.return_slot - 2] = 0x5151;
        if (p.rbx_pushed) stack.slots[p.return_slot - 1] = 0xb0b0;
        ASSERT_EQ(step(image, stack, context, false), step_status::unwound);
        EXPECT_EQ(context.rip, in_text(0x800));
        EXPECT_EQ(context.integer[RSP], stack.at(p.return_slot + 1));
        EXPECT_EQ(context.integer[RBX], p.rbx_pushed ? 0xb0b0u : 0xb0u);
        EXPECT_EQ(context.integer[RSI], p.rsi_pushed ? 0x5151u : 0x51u);
    }
}

TEST(X64UnwindStep, LargeAllocationsInBothForms) {
    // UWOP_ALLOC_LARGE with OpInfo 0: the size divided by 8 in the next slot; with OpInfo 1: the
    // size itself in the next two, low half first.
    struct form {
        std::vector<std::uint16_t> codes;
        std::size_t size;
    };
    for (const form& f : {form{{code(7, UWOP_ALLOC_LARGE, 0), 0x0200 / 8}, 0x200},
                          form{{code(7, UWOP_ALLOC_LARGE, 0), 0x7ff8 / 8}, 0x7ff8},
                          form{{code(7, UWOP_ALLOC_LARGE, 1), 0x0008, 0x0001}, 0x10008}}) {
        SCOPED_TRACE(f.size);
        test_image image;
        unwind_info info;
        info.prolog = 7;
        info.codes = f.codes;
        image.add_function(0x1000, 0x1100, info);
        test_stack stack;
        stack.slots[f.size / 8] = in_text(0x300);
        register_context context = context_at(in_text(0x50), stack.at(0));
        ASSERT_EQ(step(image, stack, context), step_status::unwound);
        EXPECT_EQ(context.rip, in_text(0x300));
        EXPECT_EQ(context.integer[RSP], stack.at(f.size / 8 + 1));
    }
}

TEST(X64UnwindStep, FrameRegisterSetBeforeTheAllocationSurvivesAlloca) {
    // push rbp; lea rbp, [rsp + 0x20] (FrameOffset 2); sub rsp, 0x40; mov [rsp + 0x18], rbx; then
    // the body moved the stack pointer further down by 0x100 (alloca). The codes: the save, the
    // allocation, the frame register, the push.
    test_image image;
    unwind_info info;
    info.prolog = 14;
    info.frame_register = RBP;
    info.frame_offset = 2;
    info.codes = {code(14, UWOP_SAVE_NONVOL, RBX), 0x18 / 8, code(9, UWOP_ALLOC_SMALL, 7),
                  code(5, UWOP_SET_FPREG, 0), code(1, UWOP_PUSH_NONVOL, RBP)};
    image.add_function(0x1000, 0x1100, info);
    test_stack stack;
    // From the stack pointer up: 0x100 alloca'd, 0x40 allocated, rbp, the return address.
    const std::size_t pushed = (0x100 + 0x40) / 8;
    stack.slots[pushed] = 0xbbbb;
    stack.slots[pushed + 1] = in_text(0x444);
    stack.slots[pushed - 0x40 / 8 + 0x18 / 8] = 0xb0b0;
    register_context context = context_at(in_text(0x60), stack.at(0));
    context.integer[RBP] = stack.at(pushed) + 0x20;  // the stack pointer after the push, + 0x20
    ASSERT_EQ(step(image, stack, context), step_status::unwound);
    EXPECT_EQ(context.rip, in_text(0x444));
    EXPECT_EQ(context.integer[RSP], stack.at(pushed + 2));
    EXPECT_EQ(context.integer[RBP], 0xbbbbu);
    EXPECT_EQ(context.integer[RBX], 0xb0b0u);
}

TEST(X64UnwindStep, SavesCountFromTheStackPointerThatTheAllocationLeft) {
    // push rdi; sub rsp, 0x1000 (large); lea rbp, [rsp + 0x80] (FrameOffset 8); mov [rsp+0x20],
    // rbx (UWOP_SAVE_NONVOL, 0x20 / 8); mov [rsp+0x80008], rsi (UWOP_SAVE_NONVOL_FAR); movaps
    // [rsp+0x30], xmm6 (UWOP_SAVE_XMM128) and movaps [rsp+0x40000], xmm7 (UWOP_SAVE_XMM128_FAR),
    // which the walk passes over; then alloca of 0x50.
    test_image image;
    unwind_info info;
    info.prolog = 40;
    info.frame_register = RBP;
    info.frame_offset = 8;
    info.codes = {code(40, UWOP_SAVE_XMM128_FAR, 7), 0x0000, 0x0004,
                  code(32, UWOP_SAVE_XMM128, 6),     0x0003,
                  code(24, UWOP_SAVE_NONVOL_FAR, RSI), 0x0008, 0x0001,
                  code(16, UWOP_SAVE_NONVOL, RBX),   0x0004,
                  code(12, UWOP_SET_FPREG, 0),
                  code(8, UWOP_ALLOC_LARGE, 0),      0x1000 / 8,
                  code(1, UWOP_PUSH_NONVOL, RDI)};
    image.add_function(0x1000, 0x1100, info);
    test_stack stack;
    stack.slots.resize(0x80008 / 8 + 0x1000);
    const std::size_t base = 0x50 / 8;  // the stack pointer as the prolog left it
    stack.slots[base + 0x20 / 8] = 0xb0b0;
    stack.slots[base + 0x10008 / 8] = 0x5151;
    stack.slots[base + 0x1000 / 8] = 0xd1d1;
    stack.slots[base + 0x1000 / 8 + 1] = in_text(0x555);
    register_context context = context_at(in_text(0x90), stack.at(0));
    context.integer[RBP] = stack.at(base) + 0x80;
    ASSERT_EQ(step(image, stack, context), step_status::unwound);
    EXPECT_EQ(context.rip, in_text(0x555));
    EXPECT_EQ(context.integer[RSP], stack.at(base + 0x1000 / 8 + 2));
    EXPECT_EQ(context.integer[RBX], 0xb0b0u);
    EXPECT_EQ(context.integer[RSI], 0x5151u);
    EXPECT_EQ(context.integer[RDI], 0xd1d1u);
}

TEST(X64UnwindStep, VersionTwoPassesOverItsEpilogCodes) {
    test_image image;
    unwind_info info = pushes_and_small_allocation();
    info.version = 2;
    // Two epilog descriptions ahead of the prolog's codes, as version 2 places them.
    info.codes.insert(info.codes.begin(), {code(3, UWOP_EPILOG, 1), code(0x20, UWOP_EPILOG, 0)});
    image.add_function(0x1000, 0x1100, info);
    test_stack stack;
    stack.slots[5] = 0x5151;
    stack.slots[6] = 0xb0b0;
    stack.slots[7] = in_text(0x234);
    register_context context = context_at(in_text(0x40), stack.at(0));
    ASSERT_EQ(step(image, stack, context), step_status::unwound);
    EXPECT_EQ(context.rip, in_text(0x234));
    EXPECT_EQ(context.integer[RSP], stack.at(8));
    EXPECT_EQ(context.integer[RBX], 0xb0b0u);
}

TEST(X64UnwindStep, ChainedInfoAddsThePrimaryFunctionsPrologWhole) {
    // A function split in two: its primary part at 0x1000 pushes rbx and allocates 0x20; a
    // fragment at 0x1800 saves rsi at [rsp+0x18] on entry (its own code), and names the primary
    // entry for the rest.
    test_image image;
    unwind_info primary;
    primary.prolog = 5;
    primary.codes = {code(5, UWOP_ALLOC_SMALL, 3), code(1, UWOP_PUSH_NONVOL, RBX)};
    const std::uint32_t primary_info = image.add_info(primary);
    unwind_info fragment;
    fragment.flags = UNW_FLAG_CHAININFO;
    fragment.prolog = 5;
    fragment.codes = {code(5, UWOP_SAVE_NONVOL, RSI), 0x18 / 8};
    fragment.chained = {0x1000, 0x1080, primary_info};
    image.add_entry(0x1000, 0x1080, primary_info);
    image.add_entry(0x1800, 0x1900, image.add_info(fragment));
    test_stack stack;
    stack.slots[3] = 0x5151;
    stack.slots[4] = 0xb0b0;
    stack.slots[5] = in_text(0x666);
    // At offset 2 of the fragment, before its own save: only the primary's codes, all of them.
    register_context early = context_at(in_text(0x802), stack.at(0));
    early.integer[RSI] = 0x51;
    ASSERT_EQ(step(image, stack, early, false), step_status::unwound);
    EXPECT_EQ(early.rip, in_text(0x666));
    EXPECT_EQ(early.integer[RSP], stack.at(6));
    EXPECT_EQ(early.integer[RBX], 0xb0b0u);
    EXPECT_EQ(early.integer[RSI], 0x51u);
    // Past the save: the fragment's code as well.
    register_context late = context_at(in_text(0x840), stack.at(0));
    ASSERT_EQ(step(image, stack, late), step_status::unwound);
    EXPECT_EQ(late.integer[RSI], 0x5151u);
    EXPECT_EQ(late.integer[RBX], 0xb0b0u);
    EXPECT_EQ(late.integer[RSP], stack.at(6));
}

TEST(X64UnwindStep, LeafWithoutEntryReturnsThroughTheStackPointer) {
    test_image image;
    image.add_function(0x1000, 0x1100, pushes_and_small_allocation());
    test_stack stack;
    stack.slots[0] = in_text(0x20);
    register_context context = context_at(in_text(0x200), stack.at(0));
    context.integer[RBX] = 0xb0;
    ASSERT_EQ(step(image, stack, context, false), step_status::unwound);
    EXPECT_EQ(context.rip, in_text(0x20));
    EXPECT_EQ(context.integer[RSP], stack.at(1));
    EXPECT_EQ(context.integer[RBX], 0xb0u);
    // A return address follows a call, which no leaf makes: without an entry the step ends.
    register_context returned = context_at(in_text(0x200), stack.at(0));
    EXPECT_EQ(step(image, stack, returned, true), step_status::no_entry);
    EXPECT_EQ(returned.rip, in_text(0x200));
}

TEST(X64UnwindStep, ReturnAddressIsLookedUpAtTheCallBeforeIt) {
    // The first function ends with a call, so its return address is the second one's first byte:
    // the frame is the first function's, which allocated 0x28; the second's pushes nothing.
    test_image image;
    unwind_info first;
    first.prolog = 4;
    first.codes = {code(4, UWOP_ALLOC_SMALL, 4)};
    image.add_function(0x1000, 0x1040, first);
    image.add_function(0x1040, 0x1080, {});
    test_stack stack;
    stack.slots[5] = in_text(0x999);
    register_context context = context_at(in_text(0x40), stack.at(0));
    ASSERT_EQ(step(image, stack, context, true), step_status::unwound);
    EXPECT_EQ(context.rip, in_text(0x999));
    EXPECT_EQ(context.integer[RSP], stack.at(6));
}

// ---- bounds ----

// One malformed or out-of-bounds table, and the status that must end its step.
struct bad_table {
    const char* what;
    unwind_info info;
    step_status expected;
};

std::vector<bad_table> bad_tables() {
    auto with_codes = [](std::vector<std::uint16_t> codes, std::uint8_t version = 1) {
        unwind_info info;
        info.version = version;
        info.prolog = 8;
        info.codes = std::move(codes);
        return info;
    };
    unwind_info version_3 = with_codes({});
    version_3.version = 3;
    unwind_info version_0 = with_codes({});
    version_0.version = 0;
    unwind_info unknown_flag = with_codes({});
    unknown_flag.flags = 0x8;
    unwind_info handler_and_chain = with_codes({});
    handler_and_chain.flags = UNW_FLAG_CHAININFO | UNW_FLAG_EHANDLER;
    unwind_info no_frame_register = with_codes({code(4, UWOP_SET_FPREG, 0)});
    unwind_info rsp_frame_register = with_codes({code(4, UWOP_SET_FPREG, 0)});
    rsp_frame_register.frame_register = RSP;
    unwind_info cut_code = with_codes({code(8, UWOP_ALLOC_SMALL, 0), code(4, UWOP_ALLOC_LARGE, 1), 4});
    cut_code.count_of_codes = 2;
    unwind_info half_large = with_codes({code(8, UWOP_ALLOC_LARGE, 0), 0x10});
    half_large.count_of_codes = 1;
    return {
        {"version 3", version_3, step_status::unknown_version},
        {"version 0", version_0, step_status::unknown_version},
        {"an undefined flag", unknown_flag, step_status::unknown_flags},
        {"a chained entry with a handler", handler_and_chain, step_status::unknown_flags},
        {"operation 7", with_codes({code(4, 7, 0)}), step_status::unknown_code},
        {"operation 11", with_codes({code(4, 11, 0)}), step_status::unknown_code},
        {"operation 15", with_codes({code(4, 15, 3)}), step_status::unknown_code},
        {"UWOP_ALLOC_LARGE with OpInfo 2", with_codes({code(4, UWOP_ALLOC_LARGE, 2), 0, 0}),
         step_status::unknown_code},
        {"UWOP_EPILOG in version 1", with_codes({code(4, UWOP_EPILOG, 0)}),
         step_status::unknown_code},
        {"a code cut by CountOfCodes", cut_code, step_status::unknown_code},
        {"a large allocation without its size slot", half_large, step_status::unknown_code},
        {"a machine frame", with_codes({code(0, UWOP_PUSH_MACHFRAME, 0)}), step_status::machine_frame},
        {"UWOP_SET_FPREG without a frame register", no_frame_register, step_status::bad_register},
        {"rsp as the frame register", rsp_frame_register, step_status::bad_register},
        {"rsp pushed", with_codes({code(1, UWOP_PUSH_NONVOL, RSP)}), step_status::bad_register},
        {"rsp saved", with_codes({code(1, UWOP_SAVE_NONVOL, RSP), 1}), step_status::bad_register},
    };
}

TEST(X64UnwindBounds, AnUnknownOrMalformedTableEndsTheStepAndKeepsTheContext) {
    for (const bad_table& bad : bad_tables()) {
        SCOPED_TRACE(bad.what);
        test_image image;
        image.add_function(0x1000, 0x1100, bad.info);
        test_stack stack;
        stack.slots[0] = in_text(0x10);
        stack.slots[1] = in_text(0x20);
        register_context context = context_at(in_text(0x40), stack.at(0));
        context.integer[RBP] = stack.at(4);
        const register_context before = context;
        EXPECT_EQ(step(image, stack, context), bad.expected);
        EXPECT_EQ(context.rip, before.rip);
        EXPECT_EQ(context.integer[RSP], before.integer[RSP]);
        EXPECT_EQ(context.integer[RBP], before.integer[RBP]);
    }
}

TEST(X64UnwindBounds, TablesOutsideTheImage) {
    struct where {
        const char* what;
        std::uint32_t unwind_data;
    };
    for (const where& w : {where{"past SizeOfImage", image_size + 0x100},
                           where{"far past it", 0xfffffffc},
                           where{"not on a 4-byte boundary", xdata_rva + 2}}) {
        SCOPED_TRACE(w.what);
        test_image image;
        image.add_entry(0x1000, 0x1100, w.unwind_data);
        test_stack stack;
        register_context context = context_at(in_text(0x40), stack.at(0));
        EXPECT_EQ(step(image, stack, context), step_status::table_outside_image);
    }
    // An UNWIND_INFO whose codes run past the end of the image.
    test_image image;
    const std::uint32_t last = image_size - 8;
    put(image.memory, last, 1 | (200u << 16), 4);  // version 1, 200 codes
    image.add_entry(0x1000, 0x1100, last);
    test_stack stack;
    register_context context = context_at(in_text(0x40), stack.at(0));
    EXPECT_EQ(step(image, stack, context), step_status::table_outside_image);
    // A chained entry past the end of the image: the codes fit, the RUNTIME_FUNCTION after them
    // does not.
    test_image chained;
    put(chained.memory, image_size - 8, 1 | (UNW_FLAG_CHAININFO << 3) | (2u << 16), 4);
    chained.add_entry(0x1000, 0x1100, image_size - 8);
    EXPECT_EQ(step(chained, stack, context), step_status::table_outside_image);
    // An instruction pointer outside the image.
    register_context outside = context_at(image_base + image_size, stack.at(0));
    EXPECT_EQ(step(image, stack, outside), step_status::outside_image);
}

TEST(X64UnwindBounds, AChainThatLoopsEndsAtTheBound) {
    test_image image;
    // An UNWIND_INFO whose chained entry names itself, and two that name each other.
    const std::uint32_t self = image.next_info;
    unwind_info looping;
    looping.flags = UNW_FLAG_CHAININFO;
    looping.codes = {code(0, UWOP_ALLOC_SMALL, 0)};
    looping.chained = {0x1000, 0x1100, self};
    image.add_entry(0x1000, 0x1100, image.add_info(looping));
    const std::uint32_t first = image.next_info;
    const std::uint32_t second = first + 4 + 4 + 12;
    unwind_info a = looping;
    a.chained.UnwindData = second;
    unwind_info b = looping;
    b.chained.UnwindData = first;
    image.add_info(a);
    ASSERT_EQ(image.add_info(b), second);
    image.add_entry(0x1200, 0x1300, first);
    test_stack stack;
    for (const std::uint64_t rip : {in_text(0x40), in_text(0x240)}) {
        register_context context = context_at(rip, stack.at(0));
        EXPECT_EQ(step(image, stack, context), step_status::chain_too_long);
    }
}

TEST(X64UnwindBounds, ReadsOutsideTheStackEndTheStep) {
    test_image image;
    image.add_function(0x1000, 0x1100, pushes_and_small_allocation());
    unwind_info framed;
    framed.prolog = 4;
    framed.frame_register = RBP;
    framed.codes = {code(4, UWOP_SET_FPREG, 0), code(1, UWOP_PUSH_NONVOL, RBP)};
    image.add_function(0x1200, 0x1300, framed);
    test_stack stack;
    const std::uint64_t top = stack_base + stack.slots.size() * 8;
    struct reach {
        const char* what;
        std::uint64_t rip;
        std::uint64_t rsp;
        std::uint64_t rbp;
    };
    for (const reach& r : {
             reach{"a push past the top", in_text(0x40), top - 0x28 - 8, 0},
             reach{"the return address past the top", in_text(0x40), top - 0x28 - 16, 0},
             reach{"a leaf's return address past the top", in_text(0x800), top - 4, 0},
             reach{"a frame register below the stack", in_text(0x240), stack.at(0), stack_base - 64},
             reach{"a frame register above the stack", in_text(0x240), stack.at(0), top + 64},
             reach{"a frame register that wraps", in_text(0x240), stack.at(0), 0xfffffffffffffff8},
         }) {
        SCOPED_TRACE(r.what);
        register_context context = context_at(r.rip, r.rsp);
        context.integer[RBP] = r.rbp;
        EXPECT_EQ(step(image, stack, context, false), step_status::outside_stack);
        EXPECT_EQ(context.integer[RSP], r.rsp);
    }
}

TEST(X64UnwindBounds, ACallerFrameMustLieAboveItsCallee) {
    // A frame register that points below the stack pointer leads to a caller below the callee.
    test_image image;
    unwind_info framed;
    framed.prolog = 4;
    framed.frame_register = RBP;
    framed.codes = {code(4, UWOP_SET_FPREG, 0), code(1, UWOP_PUSH_NONVOL, RBP)};
    image.add_function(0x1000, 0x1100, framed);
    test_stack stack;
    register_context context = context_at(in_text(0x40), stack.at(100));
    context.integer[RBP] = stack.at(10);
    stack.slots[11] = in_text(0x20);
    EXPECT_EQ(step(image, stack, context), step_status::not_above);
}

// ---- the walk ----

// A stack of frames of one function, which allocates 0x28 bytes, at 0x1000 to 0x1800: the walk's
// own frame, then the inner frames up to the stop's, then the callers.
struct frame_stack {
    test_image image;
    test_stack stack;
    std::vector<std::uint64_t> return_addresses;

    // `returns`: for each frame from the walk's own outward, the address it returns to.
    explicit frame_stack(const std::vector<std::uint64_t>& returns) : return_addresses(returns) {
        unwind_info info;
        info.prolog = 4;
        info.codes = {code(4, UWOP_ALLOC_SMALL, 4)};
        image.add_function(0x1000, 0x1800, info);
        for (std::size_t i = 0; i < returns.size(); ++i) stack.slots[6 * i + 5] = returns[i];
    }
    register_context start() const { return context_at(in_text(0x10), stack.at(0)); }
    // The stack pointer in the frame that `returns[i]` returns to.
    static std::uint64_t caller_stack_pointer(std::size_t i) { return test_stack::at(6 * (i + 1)); }

    std::vector<std::uint64_t> walk(std::uint64_t stop, std::uint64_t stop_frame,
                                    std::size_t capacity = 9) const {
        std::vector<std::uint64_t> found(capacity + 1, 0xdead);
        const std::size_t count = caller_return_addresses(image.tables(), stack.range(), start(),
                                                          stop, stop_frame, found.data(), capacity);
        EXPECT_EQ(found[capacity], 0xdeadu) << "written past the capacity";
        found.resize(count);
        return found;
    }
};

TEST(X64UnwindWalk, ListsTheReturnAddressesAfterTheStopUntilOneLeavesTheCode) {
    const std::uint64_t outside = image_base + pdata_rva + 0x10;  // in the image, not its code
    frame_stack frames({in_text(0x100), in_text(0x200), in_text(0x300), in_text(0x400),
                        in_text(0x500), outside, in_text(0x700)});
    // The stop is the third frame's return: 0x300, into the frame whose stack pointer is there.
    EXPECT_EQ(frames.walk(in_text(0x300), frame_stack::caller_stack_pointer(2)),
              (std::vector<std::uint64_t>{in_text(0x400), in_text(0x500)}));
    // The same return address into another frame is not the stop.
    EXPECT_EQ(frames.walk(in_text(0x300), frame_stack::caller_stack_pointer(3)),
              std::vector<std::uint64_t>{});
    // A stop the walk never meets gives nothing.
    EXPECT_EQ(frames.walk(in_text(0x123), frame_stack::caller_stack_pointer(2)),
              std::vector<std::uint64_t>{});
}

TEST(X64UnwindWalk, GivesAtMostItsCapacityAndFindsTheStopWithinItsBound) {
    std::vector<std::uint64_t> returns;
    for (std::uint32_t i = 0; i < 40; ++i) returns.push_back(in_text(0x100 + 0x10 * i));
    frame_stack frames(returns);
    const std::vector<std::uint64_t> found =
        frames.walk(returns[0], frame_stack::caller_stack_pointer(0));
    EXPECT_EQ(found, std::vector<std::uint64_t>(returns.begin() + 1, returns.begin() + 10));
    EXPECT_EQ(frames.walk(returns[0], frame_stack::caller_stack_pointer(0), 3),
              std::vector<std::uint64_t>(returns.begin() + 1, returns.begin() + 4));
    // The stop as the 16th frame's return is found; as the 17th, it lies past the bound on the
    // frames between the walk and the stop.
    const std::size_t last = most_inner_frames - 1;
    EXPECT_EQ(frames.walk(returns[last], frame_stack::caller_stack_pointer(last), 1),
              std::vector<std::uint64_t>{returns[last + 1]});
    EXPECT_EQ(frames.walk(returns[last + 1], frame_stack::caller_stack_pointer(last + 1), 1),
              std::vector<std::uint64_t>{});
}

TEST(X64UnwindWalk, AFailedStepKeepsTheCallersFoundBeforeIt) {
    // The fourth return address leads into a function whose table holds an unknown code.
    frame_stack frames({in_text(0x100), in_text(0x200), in_text(0x300), in_text(0x840),
                        in_text(0x500)});
    unwind_info unknown;
    unknown.codes = {code(0, 7, 0)};
    frames.image.add_function(0x1800, 0x1900, unknown);
    EXPECT_EQ(frames.walk(in_text(0x100), frame_stack::caller_stack_pointer(0)),
              (std::vector<std::uint64_t>{in_text(0x200), in_text(0x300), in_text(0x840)}));
}

}  // namespace

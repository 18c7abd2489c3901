// The walk of the frame chain, over fake stacks laid out as each machine lays out its frame
// records: every machine's layout is tried on whatever machine runs the tests.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console/caller_walk_chain.h"
#include "console/frame_record.h"
#include "fake_platform.h"
#include "fake_stack.h"

using namespace console;
using fake_stack::address;
using fake_stack::frame_chain;

namespace {

using addresses = std::vector<std::uintptr_t>;

struct FrameWalk : ::testing::TestWithParam<frame_record_layout> {
    void SetUp() override { fake_os::reset(); }
};

// The walk from a chain's first frame, with the stack's top where a test puts it: by default just
// above the chain. The chain must lie on the stack above the walker, so each test keeps its own as
// a local.
addresses walk_below(const frame_chain& chain, const void* top) {
    fake_os::os.stack_top = top;
    report_addresses callers{};
    walk_frame_chain(chain.frame(0), callers, chain.layout);
    addresses found;
    for (std::size_t i = 0; i < callers.count; ++i) {
        found.push_back(reinterpret_cast<std::uintptr_t>(callers.address[i]));
    }
    return found;
}

addresses walk_from(const frame_chain& chain) { return walk_below(chain, chain.top()); }

TEST_P(FrameWalk, EndsAtNullLinkOrNullReturnAddress) {
    frame_chain chain{GetParam()};
    chain.link(0, chain.frame(1), 0x1000);
    chain.link(1, chain.frame(2), 0x2000);
    chain.link(2, nullptr, 0x3000);
    chain.link(3, chain.frame(4), 0x4000);  // beyond the null link: never reached
    EXPECT_EQ(walk_from(chain), (addresses{0x1000, 0x2000, 0x3000}));

    // A null return address ends the walk without a line of its own.
    chain.link(1, chain.frame(2), 0);
    EXPECT_EQ(walk_from(chain), (addresses{0x1000}));
}

TEST_P(FrameWalk, GivesAtMostNineReturnAddresses) {
    frame_chain chain{GetParam()};
    for (std::size_t i = 0; i + 1 < frame_chain::frames; ++i) {
        chain.link(i, chain.frame(i + 1), 0x100 + 4 * i);
    }
    EXPECT_EQ(walk_from(chain),
              (addresses{0x100, 0x104, 0x108, 0x10C, 0x110, 0x114, 0x118, 0x11C, 0x120}));
}

TEST_P(FrameWalk, GivesCodeAddressesWithoutTheirModeBits) {
    frame_chain chain{GetParam()};
    // On 32-bit ARM a return into Thumb code has its lowest bit set, which is no part of the
    // address; elsewhere an odd address is a code address as it is (x86's, say).
    chain.link(0, chain.frame(1), 0x401235);
    chain.link(1, nullptr, 0x401240);
    const bool marks_thumb = std::string(GetParam().machine).rfind("arm_", 0) == 0;
    const std::uintptr_t first = marks_thumb ? 0x401234 : 0x401235;
    EXPECT_EQ(walk_from(chain), (addresses{first, 0x401240}));
}

TEST_P(FrameWalk, OnlyMovesUpTheStackAndStaysBelowItsTop) {
    frame_chain chain{GetParam()};
    struct row {
        const char* name;
        const void* second_link;
    };
    const row rows[] = {
        {"link back down", chain.frame(0)},
        {"link to itself", chain.frame(1)},
        {"link at the top", chain.top()},
        {"link far above", address(UINTPTR_MAX - 8)},
        {"link below the walker", address(0x1000)},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        chain.link(0, chain.frame(1), 0x10);
        chain.link(1, r.second_link, 0x20);
        chain.link(2, nullptr, 0x30);
        EXPECT_EQ(walk_from(chain), (addresses{0x10, 0x20}));
    }
}

TEST_P(FrameWalk, ReadsNoRecordThatReachesPastTheTop) {
    frame_chain chain{GetParam()};
    chain.link(0, nullptr, 0x10);
    const auto* frame = static_cast<const char*>(chain.frame(0));
    const std::size_t reach = words_above_frame(chain.layout) * sizeof(void*);
    // A top short of the record's reach (below the frame, for a record that lies wholly below its
    // frame address), and a top at the frame address itself.
    EXPECT_EQ(walk_below(chain, frame + reach - 1), addresses{});
    EXPECT_EQ(walk_below(chain, frame), addresses{});
    // A record that ends right at the top is read; a frame needs to lie below the top even when
    // its record lies wholly below its address.
    EXPECT_EQ(walk_below(chain, frame + (reach == 0 ? 1 : reach)), (addresses{0x10}));
}

std::string machine_name(const ::testing::TestParamInfo<frame_record_layout>& info) {
    return info.param.machine;
}

INSTANTIATE_TEST_SUITE_P(EveryMachine, FrameWalk, ::testing::ValuesIn(every_frame_record),
                         machine_name);

// A machine without a chain: whatever its stack holds, the walk reads none of it.
TEST(FrameRecord, NoChainGivesNoCaller) {
    fake_os::reset();
    for (const frame_record_layout& laid_out : every_frame_record) {
        SCOPED_TRACE(laid_out.machine);
        frame_chain chain{laid_out};
        chain.link(0, chain.frame(1), 0x10);
        chain.link(1, nullptr, 0x20);
        fake_os::os.stack_top = chain.top();
        report_addresses callers{};
        walk_frame_chain(chain.frame(0), callers, no_frame_record);
        EXPECT_EQ(callers.count, 0u);
    }
    EXPECT_EQ(own_record(address(0x1000), no_frame_record), nullptr);
    EXPECT_EQ(callers_record(address(0x1000), no_frame_record), nullptr);
}

// Where a function's record lies from the address __builtin_frame_address gives: there, or, where
// the caller's frame holds it, at the caller's stack pointer that the first word links to.
TEST(FrameRecord, OwnRecordAndItsCallers) {
    frame_chain chain{ppc64le_frame_record};
    chain.link(0, chain.frame(1), 0x10);
    chain.link(1, chain.frame(2), 0x20);
    // A function's own stack pointer, whose back chain leads to its record.
    const void* const own_stack_pointer[1] = {chain.frame(0)};
    EXPECT_EQ(own_record(own_stack_pointer, ppc64le_frame_record), chain.frame(0));
    EXPECT_EQ(callers_record(own_stack_pointer, ppc64le_frame_record), chain.frame(1));

    frame_chain at_frame{x86_64_frame_record};
    at_frame.link(0, at_frame.frame(1), 0x10);
    EXPECT_EQ(own_record(at_frame.frame(0), x86_64_frame_record), at_frame.frame(0));
    EXPECT_EQ(callers_record(at_frame.frame(0), x86_64_frame_record), at_frame.frame(1));
}

// The return addresses that the walk finds, outward from `frame`.
std::vector<std::uintptr_t> callers_of(const void* frame) {
    report_addresses callers{};
    walk_frame_chain(frame, callers);
    std::vector<std::uintptr_t> found;
    for (std::size_t i = 0; i < callers.count; ++i) {
        found.push_back(reinterpret_cast<std::uintptr_t>(callers.address[i]));
    }
    return found;
}

// A return address signed as a function built with pointer authentication stores it in its frame
// record (pacia1716: x17 signed with x16 as the modifier). It lies in the hint space, so where the
// machine has no pointer authentication, or is not aarch64, the address stays plain.
std::uintptr_t signed_return_address(std::uintptr_t address, const void* frame) {
#if defined(__aarch64__)
    register std::uintptr_t value asm("x17") = address;
    register const void* modifier asm("x16") = frame;
    asm("hint 8" : "+r"(value) : "r"(modifier));
    return value;
#else
    static_cast<void>(frame);
    return address;
#endif
}

TEST(FrameRecord, WalkTakesSignedReturnAddressesPlain) {
    fake_os::reset();
    frame_chain chain;
    fake_os::os.stack_top = chain.top();
    const std::uintptr_t stored = signed_return_address(0x401234, chain.frame(1));
    if (stored == 0x401234) GTEST_SKIP() << "return addresses are not signed on this machine";
    chain.link(0, chain.frame(1), stored);
    chain.link(1, nullptr, signed_return_address(0x405678, chain.frame(2)));
    EXPECT_EQ(callers_of(chain.frame(0)), (std::vector<std::uintptr_t>{0x401234, 0x405678}));
}

// A real chain of calls on this machine: the walk from the innermost frame gives the return
// addresses into each caller in turn, which the layout of this machine must find.
[[gnu::noinline]] report_addresses innermost_walk() {
    report_addresses callers{};
    const void* const record = own_record(__builtin_frame_address(0), native_frame_record);
    if (record != nullptr) walk_frame_chain(record, callers);
    return callers;
}

[[gnu::noinline]] report_addresses first_caller() {
    const report_addresses callers = innermost_walk();
    asm volatile("" ::: "memory");  // a call, not a jump: this frame stays on the chain
    return callers;
}

[[gnu::noinline]] report_addresses second_caller() {
    const report_addresses callers = first_caller();
    asm volatile("" ::: "memory");
    return callers;
}

bool lies_in(const void* address, report_addresses (*function)()) {
    const auto at = reinterpret_cast<std::uintptr_t>(address);
    const auto start = reinterpret_cast<std::uintptr_t>(function);
    return at > start && at < start + 256;
}

TEST(FrameRecord, ThisMachinesLayoutWalksItsOwnFrames) {
    fake_os::reset();
    // The walk stays below the top of the stack; this frame's own data lies above its callees'.
    const char above_the_callees = 0;
    fake_os::os.stack_top = &above_the_callees;
    const report_addresses callers = second_caller();
    if (native_frame_record.place == record_place::none) {
        EXPECT_EQ(callers.count, 0u) << "a walk on a machine whose frames keep no chain";
        return;
    }
    ASSERT_GE(callers.count, 2u);
    EXPECT_TRUE(lies_in(callers.address[0], first_caller));
    EXPECT_TRUE(lies_in(callers.address[1], second_caller));
}

}  // namespace

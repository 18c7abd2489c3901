// The program's walk of the call-frame information against the C++ runtime's unwinder, taken from
// the same point on the same stack: both must name the same return addresses, in the same order,
// on each shape of call. The runtime's walk allocates, which a test may.
#include <gtest/gtest.h>
#include <unwind.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "console/caller_walk.h"

namespace {

using addresses = std::vector<std::uintptr_t>;

struct both_walks {
    addresses program;  // the program's: the callers of the probe's caller
    addresses runtime;  // the runtime's: every frame's address, the probe's own first
    std::uintptr_t stop_address;
};

both_walks taken;

_Unwind_Reason_Code note_frame(_Unwind_Context* context, void* into) {
    static_cast<addresses*>(into)->push_back(_Unwind_GetIP(context));
    return _URC_NO_REASON;
}

// Stands where check_io stands in the program: its caller is the procedure whose callers the
// walk names, and it records what check_io records.
[[gnu::noinline]] void probe() {
    const console::stop_record record{0, __builtin_return_address(0), __builtin_dwarf_cfa()};
    console::report_addresses found{};
    found.address[found.count++] = record.stop_address;
    console::walk_callers(record, found);
    taken.program.clear();
    for (std::size_t i = 1; i < found.count; ++i) {
        taken.program.push_back(reinterpret_cast<std::uintptr_t>(found.address[i]));
    }
    taken.runtime.clear();
    _Unwind_Backtrace(note_frame, &taken.runtime);
    taken.stop_address = reinterpret_cast<std::uintptr_t>(record.stop_address);
    asm volatile("" ::: "memory");  // a call, not a jump: this frame stays on the stack
}

// The runtime's return addresses after the stop address, as many as a report has room for.
addresses runtime_callers() {
    addresses after;
    bool past = false;
    for (const std::uintptr_t address : taken.runtime) {
        if (past && after.size() < console::most_caller_lines) after.push_back(address);
        if (address == taken.stop_address) past = true;
    }
    EXPECT_TRUE(past) << "the runtime's walk never reached the probe's caller";
    return after;
}

void expect_same_walks() {
    const addresses expected = runtime_callers();
    EXPECT_GE(expected.size(), 2u);
    EXPECT_EQ(taken.program, expected);
}

// ---- The shapes of call ----

[[gnu::noinline]] void plain_innermost() {
    probe();
    asm volatile("" ::: "memory");
}
[[gnu::noinline]] void plain_middle() {
    plain_innermost();
    asm volatile("" ::: "memory");
}
[[gnu::noinline]] void plain_outer() {
    plain_middle();
    asm volatile("" ::: "memory");
}

// A frame whose size is known only at run time: its CFA is kept in a frame register.
[[gnu::noinline]] void with_variable_array(std::size_t length) {
    volatile char bytes[length];
    for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>(i);
    probe();
    asm volatile("" : : "r"(bytes[length - 1]) : "memory");
}

// Values live across the call, which the compiler keeps in callee-saved registers and whose
// saves the frame's rules describe.
[[gnu::noinline]] std::uintptr_t with_live_registers(std::uintptr_t seed) {
    std::uintptr_t a = seed * 3, b = seed * 5, c = seed * 7, d = seed * 11, e = seed * 13;
    std::uintptr_t f = seed * 17;
    asm volatile("" : "+r"(a), "+r"(b), "+r"(c), "+r"(d), "+r"(e), "+r"(f));
    probe();
    asm volatile("" : "+r"(a), "+r"(b), "+r"(c), "+r"(d), "+r"(e), "+r"(f));
    return a + b + c + d + e + f;
}

[[gnu::noinline]] int recursing(int depth) {
    if (depth == 0) {
        probe();
        return 0;
    }
    const int below = recursing(depth - 1);
    asm volatile("" ::: "memory");
    return below + 1;
}

bool probed_in_comparison;
int compare_after_probing(const void* left, const void* right) {
    if (!probed_in_comparison) {
        probed_in_comparison = true;
        probe();
    }
    const int a = *static_cast<const int*>(left);
    const int b = *static_cast<const int*>(right);
    return (a > b) - (a < b);
}

TEST(WalkAgainstUnwinder, PlainChain) {
    plain_outer();
    expect_same_walks();
}

TEST(WalkAgainstUnwinder, FrameWithVariableLengthArray) {
    with_variable_array(100);
    expect_same_walks();
    with_variable_array(3000);
    expect_same_walks();
}

TEST(WalkAgainstUnwinder, LiveCalleeSavedRegisters) {
    EXPECT_EQ(with_live_registers(1), 3u + 5 + 7 + 11 + 13 + 17);
    expect_same_walks();
}

TEST(WalkAgainstUnwinder, Recursion) {
    // Deeper than a report's nine lines: the walk stops at its limit, the runtime's goes on.
    recursing(12);
    expect_same_walks();
    EXPECT_EQ(taken.program.size(), console::most_caller_lines);
    recursing(2);
    expect_same_walks();
}

TEST(WalkAgainstUnwinder, FrameInTheCLibrary) {
    int values[] = {5, 3, 9, 1, 7, 2, 8};
    probed_in_comparison = false;
    std::qsort(values, sizeof values / sizeof values[0], sizeof values[0], compare_after_probing);
    expect_same_walks();
    EXPECT_EQ(values[0], 1);
}

}  // namespace

// The program's caller walk against libgcc's _Unwind_Backtrace, taken from the same point on
// several call shapes: both must give the same return addresses, up to the walk's limit of lines.
// The point stands where check_io stands in the program: a call whose return address and
// canonical frame address make the stop record, and the walk then lists that call's callers.
// A test program may allocate, and libgcc's first walk does; the program's walk never does.
#include <elf.h>
#include <sys/auxv.h>
#include <unwind.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "console/caller_walk.h"
#include "console/return_address.h"
#include "frame_tables/ehabi.h"

namespace {

namespace ehabi = frame_tables::ehabi;
using addresses = std::vector<std::uintptr_t>;

std::uintptr_t plain(std::uintptr_t address) {
    return reinterpret_cast<std::uintptr_t>(
        console::plain_return_address(reinterpret_cast<const void*>(address)));
}

_Unwind_Reason_Code collect(_Unwind_Context* context, void* found) {
    static_cast<addresses*>(found)->push_back(plain(_Unwind_GetIP(context)));
    return _URC_NO_REASON;
}

const char* shape_name = "";
int failures = 0;

void print(const char* which, const addresses& list) {
    std::fprintf(stderr, "  %-7s", which);
    for (const std::uintptr_t address : list) std::fprintf(stderr, " %#lx", static_cast<unsigned long>(address));
    std::fprintf(stderr, "\n");
}

// Whether the program's exception index marks the function that holds `address` as one that
// cannot be unwound, as it marks the start-up code's first function: libgcc's walk names no frame
// it cannot unwind, and so stops one return address short of the program's walk there. The index
// is found here on its own, straight from the program headers.
bool in_a_function_that_cannot_be_unwound(std::uintptr_t address) {
    const auto* const headers = reinterpret_cast<const Elf32_Phdr*>(getauxval(AT_PHDR));
    const auto count = static_cast<std::size_t>(getauxval(AT_PHNUM));
    ehabi::unwind_tables tables{};
    for (std::size_t i = 0; i < count; ++i) {
        const ehabi::memory_window window{reinterpret_cast<const std::uint8_t*>(headers[i].p_vaddr),
                                          headers[i].p_vaddr, headers[i].p_memsz};
        if (headers[i].p_type == PT_ARM_EXIDX) tables.exidx = window;
        if (headers[i].p_type == PT_LOAD && (headers[i].p_flags & PF_X) != 0) tables.extab = window;
    }
    return ehabi::find_entry(tables, static_cast<std::uint32_t>(address - 1)).status ==
           ehabi::unwind_status::cant_unwind;
}

// libgcc's frames from here outward: this function's own, then the probe's caller onward.
[[gnu::noinline]] addresses libgcc_callers_after(std::uintptr_t stop_address) {
    addresses all;
    _Unwind_Backtrace(collect, &all);
    addresses after;
    bool past = false;
    for (const std::uintptr_t address : all) {
        if (past) after.push_back(address);
        if (address == stop_address) past = true;
    }
    return after;
}

// Stands where check_io stands: its return address is the stop's, and the callers follow.
[[gnu::noinline]] void probe() {
    const console::stop_record record{0, console::plain_return_address(__builtin_return_address(0)),
                                      __builtin_dwarf_cfa()};
    console::report_addresses ours{};
    ours.address[ours.count++] = record.stop_address;
    console::walk_callers(record, ours);
    addresses walked;
    for (std::size_t i = 1; i < ours.count; ++i) {
        walked.push_back(reinterpret_cast<std::uintptr_t>(ours.address[i]));
    }
    addresses expected = libgcc_callers_after(reinterpret_cast<std::uintptr_t>(record.stop_address));
    if (walked.size() == expected.size() + 1 && in_a_function_that_cannot_be_unwound(walked.back())) {
        expected.push_back(walked.back());
    }
    if (expected.size() > console::most_caller_lines) expected.resize(console::most_caller_lines);
    const bool same = !walked.empty() && walked == expected;
    std::fprintf(stderr, "%s: %s\n", shape_name, same ? "same" : "DIFFERENT");
    if (!same) {
        ++failures;
        print("walk", walked);
        print("libgcc", expected);
    }
}

// Keeps a value live across a call, so that a call is no tail call and a frame stays.
volatile int sink;

// A plain chain of three frames.
[[gnu::noinline]] void plain_c() { probe(); sink = 3; }
[[gnu::noinline]] void plain_b() { plain_c(); sink = 2; }
[[gnu::noinline]] void plain_a() { plain_b(); sink = 1; }

// A frame whose size is known only at run time: its function restores sp from a frame register.
[[gnu::noinline]] void variable_length(int length) {
    char bytes[length];
    std::memset(bytes, sink, static_cast<std::size_t>(length));
    probe();
    sink = bytes[length - 1];
}

// Values kept in callee-saved registers across the call, which the frame saves and restores.
[[gnu::noinline]] void live_registers() {
    const int a = sink, b = sink + 1, c = sink + 2, d = sink + 3, e = sink + 4, f = sink + 5,
              g = sink + 6, h = sink + 7;
    probe();
    sink = a * b + c * d + e * f + g * h;
}

// Recursion deeper than the walk's limit of lines.
[[gnu::noinline]] void recurse(int depth) {
    if (depth == 0) {
        probe();
    } else {
        recurse(depth - 1);
    }
    sink = depth;
}

// A frame in the C library: its sort calls back into the program.
int compare_and_probe(const void* left, const void* right) {
    static bool probed = false;
    if (!probed) {
        probed = true;
        probe();
    }
    return *static_cast<const int*>(left) - *static_cast<const int*>(right);
}

[[gnu::noinline]] void through_the_c_library() {
    int values[] = {3, 1, 2};
    std::qsort(values, 3, sizeof values[0], compare_and_probe);
    sink = values[0];
}

// A frame in the other instruction set: ARM code called from Thumb-2 code on armhf.
#if defined(__arm__) && defined(__thumb2__)
[[gnu::noinline, gnu::target("arm")]] void other_instruction_set() {
    probe();
    sink = 4;
}
#endif

}  // namespace

int main() {
    shape_name = "plain chain";
    plain_a();
    shape_name = "variable-length array";
    variable_length(sink + 100);
    shape_name = "live callee-saved registers";
    live_registers();
    shape_name = "recursion 10 deep";
    recurse(10);
    shape_name = "a frame in the C library";
    through_the_c_library();
#if defined(__arm__) && defined(__thumb2__)
    shape_name = "ARM code called from Thumb-2 code";
    other_instruction_set();
#endif
    return failures == 0 ? EXIT_SUCCESS : EXIT_FAILURE;
}

// The callers from Windows x64's function table: the exception directory (.pdata) and the unwind
// information it points to (.xdata), which the compiler writes for every function, read by the
// program's own reader (pe_unwind/x64_unwind.h) in the image as the loader mapped it. The
// system's lookup and unwind calls are not used: the lookup may take a lock of the loader's,
// which a stop must not wait for, and the unwind reads the stack wherever the tables lead, with
// no bound that the walk could set; the reader of our own checks every read, and the host's tests
// run it over tables and stacks built by hand.
#include <cstddef>
#include <cstdint>

#include "console/caller_walk.h"
#include "pe_unwind/x64_unwind.h"
#include "platform/platform.h"

#if !defined(__x86_64__)
#error "the function table's walk reads x64 unwind information"
#endif

namespace console {

namespace {

// The image's headers lie in its first page, which the loader maps whole.
constexpr std::uint64_t header_page = 4096;

// The registers that the unwind information restores, as they are at the capture, with the
// address of the capture's own instruction. Every nonvolatile register of the x64 convention is
// taken; the volatile ones are never read through a frame and stay 0.
[[gnu::always_inline]] inline pe_unwind::register_context captured_context() {
    pe_unwind::register_context context{};
    std::uint64_t* const registers = context.integer;
    asm volatile(
        "leaq 0(%%rip), %%rax\n\t"
        "movq %%rax, %[rip]\n\t"
        "movq %%rsp, 32(%[registers])\n\t"
        "movq %%rbx, 24(%[registers])\n\t"
        "movq %%rbp, 40(%[registers])\n\t"
        "movq %%rsi, 48(%[registers])\n\t"
        "movq %%rdi, 56(%[registers])\n\t"
        "movq %%r12, 96(%[registers])\n\t"
        "movq %%r13, 104(%[registers])\n\t"
        "movq %%r14, 112(%[registers])\n\t"
        "movq %%r15, 120(%[registers])"
        : [rip] "=m"(context.rip)
        : [registers] "r"(registers)
        : "rax", "memory");
    return context;
}

static_assert(pe_unwind::RSP * 8 == 32 && pe_unwind::RBX * 8 == 24 && pe_unwind::RBP * 8 == 40 &&
                  pe_unwind::RSI * 8 == 48 && pe_unwind::RDI * 8 == 56 &&
                  pe_unwind::R12 * 8 == 96 && pe_unwind::R15 * 8 == 120,
              "the capture stores each register at its number's slot");

pe_unwind::memory_range at_address(std::uint64_t address, std::uint64_t size) {
    return {address, reinterpret_cast<const std::uint8_t*>(address), size};
}

}  // namespace

void walk_callers(const stop_record& record, report_addresses& addresses) {
    const pe_unwind::register_context context = captured_context();
    const std::uint64_t stack_pointer = context.integer[pe_unwind::RSP];
    const auto top = reinterpret_cast<std::uintptr_t>(platform::stack_top());
    if (top <= stack_pointer) return;
    const pe_unwind::memory_range stack = at_address(stack_pointer, top - stack_pointer);
    const pe_unwind::image_tables tables =
        pe_unwind::read_image_tables(at_address(platform::image_base(), header_page));

    std::uint64_t callers[most_caller_lines];
    const std::size_t found = pe_unwind::caller_return_addresses(
        tables, stack, context, reinterpret_cast<std::uintptr_t>(record.stop_address),
        reinterpret_cast<std::uintptr_t>(record.stop_frame), callers, most_caller_lines);
    for (std::size_t i = 0; i < found && addresses.count < most_report_addresses; ++i) {
        addresses.address[addresses.count++] = reinterpret_cast<const void*>(callers[i]);
    }
}

}  // namespace console

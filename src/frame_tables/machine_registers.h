// This machine's registers as its call-frame information numbers them, and their capture where
// a walk starts: the one place that differs from machine to machine.
#pragma once

#include <cstdint>

#include "frame_tables/frame_step.h"

namespace frame_tables {

// Each machine's tracked columns are the stack pointer, the return-address column and the
// general registers that a function saves for its caller, in the order in which
// capture_registers stores them; the ABI's column numbers are those of its DWARF register
// mapping.
#if defined(__x86_64__)
// rbx 3, rbp 6, rsp 7, r12-r15 12-15, the return address 16.
inline constexpr machine_description this_machine{{{3, 6, 7, 12, 13, 14, 15, 16}, 8, false}, 7, 0};
inline constexpr std::uint16_t captured_registers = 7;  // all but the return address

[[gnu::always_inline]] inline void capture_registers(std::uintptr_t* words, std::uintptr_t& pc) {
    asm volatile(
        "leaq 1f(%%rip), %%rax\n\t"
        "movq %%rax, %[pc]\n\t"
        "movq %%rbx, 0(%[w])\n\t"
        "movq %%rbp, 8(%[w])\n\t"
        "movq %%rsp, 16(%[w])\n\t"
        "movq %%r12, 24(%[w])\n\t"
        "movq %%r13, 32(%[w])\n\t"
        "movq %%r14, 40(%[w])\n\t"
        "movq %%r15, 48(%[w])\n"
        "1:"
        : [pc] "=m"(pc) : [w] "r"(words) : "rax", "memory");
}
#elif defined(__i386__)
// ebx 3, esp 4, ebp 5, esi 6, edi 7, the return address 8. The call pushes the address of its
// label and the pop takes it back, so the stack pointer stored after them is the one that the
// label's row describes.
inline constexpr machine_description this_machine{{{3, 4, 5, 6, 7, 8}, 6, false}, 4, 0};
inline constexpr std::uint16_t captured_registers = 5;

[[gnu::always_inline]] inline void capture_registers(std::uintptr_t* words, std::uintptr_t& pc) {
    asm volatile(
        "call 1f\n"
        "1:\tpopl %%eax\n\t"
        "movl %%eax, %[pc]\n\t"
        "movl %%ebx, 0(%[w])\n\t"
        "movl %%esp, 4(%[w])\n\t"
        "movl %%ebp, 8(%[w])\n\t"
        "movl %%esi, 12(%[w])\n\t"
        "movl %%edi, 16(%[w])"
        : [pc] "=m"(pc) : [w] "r"(words) : "eax", "memory");
}
#else
#error "no call-frame description of this machine's registers"
#endif

// Every tracked register of the running function, and the address of the instruction at which
// they were taken: a start of a walk that the rows of that function's own FDE describe. Inlined
// into its caller, so that the frame is the caller's own.
[[gnu::always_inline]] inline void capture_frame(frame_registers& frame) {
    capture_registers(frame.registers.value, frame.pc);
    for (std::uint16_t i = 0; i < this_machine.columns.count; ++i) {
        frame.registers.known[i] = i < captured_registers;
    }
    frame.pc_is_return_address = false;
    frame.cfa = 0;
}

}  // namespace frame_tables

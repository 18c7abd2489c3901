// This machine's registers as its call-frame information numbers them, and their capture where
// a walk starts: the one place that differs from machine to machine.
#pragma once

#include <cstdint>

#include "frame_tables/frame_step.h"

namespace frame_tables {

// Each machine's tracked columns are the stack pointer, the general registers that a function
// saves for its caller, and last the return-address column, in the order in which
// capture_registers stores them (all but the last, whose register holds no return address where
// the walk starts); the numbers are those of the ABI's DWARF register mapping. The code address
// of the capture's label goes to `pc`.
#if defined(__x86_64__)
// rbx 3, rbp 6, rsp 7, r12-r15 12-15; the return address 16.
inline constexpr machine_description this_machine{{{3, 6, 7, 12, 13, 14, 15, 16}, 8, false}, 7, 0};

[[gnu::always_inline]] inline void capture_registers(std::uintptr_t* words, std::uintptr_t* pc) {
    asm volatile(
        "leaq 1f(%%rip), %%rax\n\t"
        "movq %%rax, (%[p])\n\t"
        "movq %%rbx, 0(%[w])\n\t"
        "movq %%rbp, 8(%[w])\n\t"
        "movq %%rsp, 16(%[w])\n\t"
        "movq %%r12, 24(%[w])\n\t"
        "movq %%r13, 32(%[w])\n\t"
        "movq %%r14, 40(%[w])\n\t"
        "movq %%r15, 48(%[w])\n"
        "1:"
        : : [w] "r"(words), [p] "r"(pc) : "rax", "memory");
}
#elif defined(__i386__)
// ebx 3, esp 4, ebp 5, esi 6, edi 7; the return address 8. The call pushes the address of its
// label and the pop takes it back, so the stack pointer stored after them is the one that the
// label's row describes.
inline constexpr machine_description this_machine{{{3, 4, 5, 6, 7, 8}, 6, false}, 4, 0};

[[gnu::always_inline]] inline void capture_registers(std::uintptr_t* words, std::uintptr_t* pc) {
    asm volatile(
        "call 1f\n"
        "1:\tpopl %%eax\n\t"
        "movl %%eax, (%[p])\n\t"
        "movl %%ebx, 0(%[w])\n\t"
        "movl %%esp, 4(%[w])\n\t"
        "movl %%ebp, 8(%[w])\n\t"
        "movl %%esi, 12(%[w])\n\t"
        "movl %%edi, 16(%[w])"
        : : [w] "r"(words), [p] "r"(pc) : "eax", "memory");
}
#elif defined(__aarch64__)
// x19-x28 19-28, the frame pointer x29 29, sp 31; the link register x30 30. 0x2d flips whether
// the return address is signed (pointer authentication, -mbranch-protection).
inline constexpr machine_description this_machine{
    {{19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 31, 30}, 13, true}, 31, 0};

[[gnu::always_inline]] inline void capture_registers(std::uintptr_t* words, std::uintptr_t* pc) {
    asm volatile(
        "adr x16, 1f\n\t"
        "str x16, [%[p]]\n\t"
        "stp x19, x20, [%[w], #0]\n\t"
        "stp x21, x22, [%[w], #16]\n\t"
        "stp x23, x24, [%[w], #32]\n\t"
        "stp x25, x26, [%[w], #48]\n\t"
        "stp x27, x28, [%[w], #64]\n\t"
        "str x29, [%[w], #80]\n\t"
        "mov x16, sp\n\t"
        "str x16, [%[w], #88]\n"
        "1:"
        : : [w] "r"(words), [p] "r"(pc) : "x16", "memory");
}
#elif defined(__riscv) && __riscv_xlen == 64
// sp 2, s0-s1 8-9, s2-s11 18-27; the return address register ra 1.
inline constexpr machine_description this_machine{
    {{2, 8, 9, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 1}, 14, false}, 2, 0};

[[gnu::always_inline]] inline void capture_registers(std::uintptr_t* words, std::uintptr_t* pc) {
    asm volatile(
        "lla t0, 1f\n\t"
        "sd t0, 0(%[p])\n\t"
        "sd sp, 0(%[w])\n\t"
        "sd s0, 8(%[w])\n\t"
        "sd s1, 16(%[w])\n\t"
        "sd s2, 24(%[w])\n\t"
        "sd s3, 32(%[w])\n\t"
        "sd s4, 40(%[w])\n\t"
        "sd s5, 48(%[w])\n\t"
        "sd s6, 56(%[w])\n\t"
        "sd s7, 64(%[w])\n\t"
        "sd s8, 72(%[w])\n\t"
        "sd s9, 80(%[w])\n\t"
        "sd s10, 88(%[w])\n\t"
        "sd s11, 96(%[w])\n"
        "1:"
        : : [w] "r"(words), [p] "r"(pc) : "t0", "memory");
}
#elif defined(__s390x__)
// r6-r13 6-13, the stack pointer r15 15; the return address register r14 14. The CFA lies 160
// bytes above the caller's stack pointer: the register save area that the ABI keeps there.
inline constexpr machine_description this_machine{
    {{6, 7, 8, 9, 10, 11, 12, 13, 15, 14}, 10, false}, 15, 160};

[[gnu::always_inline]] inline void capture_registers(std::uintptr_t* words, std::uintptr_t* pc) {
    asm volatile(
        "larl %%r1, 1f\n\t"
        "stg %%r1, 0(%[p])\n\t"
        "stmg %%r6, %%r13, 0(%[w])\n\t"
        "stg %%r15, 64(%[w])\n"
        "1:"
        : : [w] "a"(words), [p] "a"(pc) : "r1", "memory");
}
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
// The stack pointer r1 1, the TOC pointer r2 2, r14-r31 14-31; the link register 65.
inline constexpr machine_description this_machine{
    {{1, 2, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 65},
     21, false},
    1, 0};

[[gnu::always_inline]] inline void capture_registers(std::uintptr_t* words, std::uintptr_t* pc) {
    asm volatile(
        "bcl 20, 31, 1f\n"
        "1:\tmflr 0\n\t"
        "std 0, 0(%[p])\n\t"
        "std 1, 0(%[w])\n\t"
        "std 2, 8(%[w])\n\t"
        "std 14, 16(%[w])\n\t"
        "std 15, 24(%[w])\n\t"
        "std 16, 32(%[w])\n\t"
        "std 17, 40(%[w])\n\t"
        "std 18, 48(%[w])\n\t"
        "std 19, 56(%[w])\n\t"
        "std 20, 64(%[w])\n\t"
        "std 21, 72(%[w])\n\t"
        "std 22, 80(%[w])\n\t"
        "std 23, 88(%[w])\n\t"
        "std 24, 96(%[w])\n\t"
        "std 25, 104(%[w])\n\t"
        "std 26, 112(%[w])\n\t"
        "std 27, 120(%[w])\n\t"
        "std 28, 128(%[w])\n\t"
        "std 29, 136(%[w])\n\t"
        "std 30, 144(%[w])\n\t"
        "std 31, 152(%[w])"
        : : [w] "b"(words), [p] "b"(pc) : "r0", "lr", "memory");
}
#elif defined(__mips__) && _MIPS_SIM == _ABI64
// s0-s7 16-23, gp 28, sp 29, the frame pointer 30; the return address register ra 31. The
// branch-and-link leaves the address of its label in ra, past the delay slot's nop.
inline constexpr machine_description this_machine{
    {{16, 17, 18, 19, 20, 21, 22, 23, 28, 29, 30, 31}, 12, false}, 29, 0};

[[gnu::always_inline]] inline void capture_registers(std::uintptr_t* words, std::uintptr_t* pc) {
    asm volatile(
        ".set push\n\t"
        ".set noreorder\n\t"
        "bal 1f\n\t"
        "nop\n"
        "1:\t.set pop\n\t"
        "sd $31, 0(%[p])\n\t"
        "sd $16, 0(%[w])\n\t"
        "sd $17, 8(%[w])\n\t"
        "sd $18, 16(%[w])\n\t"
        "sd $19, 24(%[w])\n\t"
        "sd $20, 32(%[w])\n\t"
        "sd $21, 40(%[w])\n\t"
        "sd $22, 48(%[w])\n\t"
        "sd $23, 56(%[w])\n\t"
        "sd $28, 64(%[w])\n\t"
        "sd $29, 72(%[w])\n\t"
        "sd $30, 80(%[w])"
        : : [w] "r"(words), [p] "r"(pc) : "$31", "memory");
}
#else
#error "no call-frame description of this machine's registers"
#endif

// Every tracked register of the running function, and the address of the instruction at which
// they were taken: a start of a walk that the rows of that function's own FDE describe. Inlined
// into its caller, so that the frame is the caller's own.
[[gnu::always_inline]] inline void capture_frame(frame_registers& frame) {
    capture_registers(frame.registers.value, &frame.pc);
    const std::size_t last = this_machine.columns.count - 1u;
    for (std::size_t i = 0; i < this_machine.columns.count; ++i) frame.registers.known[i] = i < last;
    frame.pc_is_return_address = false;
    frame.cfa = 0;
}

}  // namespace frame_tables

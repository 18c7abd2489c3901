// Where each machine keeps a frame's link to its caller's frame and its return address into the
// caller, relative to the frame address that __builtin_frame_address gives on that machine.
#pragma once

#include <cstddef>
#include <cstdint>

namespace console {

// Where a function's own record lies, seen from the address that __builtin_frame_address(0) gives
// in it.
enum class record_place : std::uint8_t {
    frame_address,  // at that address
    back_chain,     // at the address its first word holds, its caller's stack pointer
    none,           // nowhere a walk can trust: the machine's frames keep no chain
};

// Offsets in words of the machine's pointer size, which places a record the same way on the
// 32-bit and 64-bit forms of a machine and lets every layout be laid out on any host's stack.
struct frame_record_layout {
    const char* machine;
    std::ptrdiff_t link_word;            // the caller's frame address, as its own frame gives it
    std::ptrdiff_t return_address_word;  // where the frame's function returns to in its caller
    record_place place = record_place::frame_address;
    // Bits of a stored return address that mark how to return, not where: the code address is
    // the one without them.
    std::uintptr_t mode_bits = 0;
};

// x86-64, i686 and aarch64: the frame pointer points at the saved frame pointer, with the return
// address in the word above it.
inline constexpr frame_record_layout x86_64_frame_record{"x86_64", 0, 1};
inline constexpr frame_record_layout i686_frame_record{"i686", 0, 1};
inline constexpr frame_record_layout aarch64_frame_record{"aarch64", 0, 1};
// riscv64: the frame pointer is the stack pointer at entry; the saved frame pointer and the return
// address are the two words below it.
inline constexpr frame_record_layout riscv64_frame_record{"riscv64", -2, -1};
// s390x: the frame address is the caller's stack pointer. There the caller's back chain (stored
// only by code built with -mbackchain) holds the caller's own frame address, and the function
// saves its return register r14 in the register save area, 112 bytes up.
inline constexpr frame_record_layout s390x_frame_record{"s390x", 0, 14};
// ppc64le: the frame address is the function's own stack pointer, whose first word, the back
// chain that every function stores, holds its caller's. A function saves its return address in
// its caller's frame, in the link register save doubleword 16 bytes up, so its record is the
// caller's stack pointer, laid out from there as on s390x.
inline constexpr frame_record_layout ppc64le_frame_record{"ppc64le", 0, 2,
                                                          record_place::back_chain};
// 32-bit ARM in ARM mode (Thumb-2 code keeps no chain): GCC points the frame pointer at the saved
// return address, with the caller's frame pointer in the word below; clang points it at the saved
// frame pointer, with the return address in the word above, as on aarch64. A return address into
// Thumb code, such as the C library's of armhf, has its lowest bit set.
inline constexpr frame_record_layout arm_gcc_frame_record{"arm_gcc", -1, 0,
                                                          record_place::frame_address, 1};
inline constexpr frame_record_layout arm_clang_frame_record{"arm_clang", 0, 1,
                                                            record_place::frame_address, 1};

inline constexpr frame_record_layout every_frame_record[] = {
    x86_64_frame_record, i686_frame_record,    aarch64_frame_record, riscv64_frame_record,
    s390x_frame_record,  ppc64le_frame_record, arm_gcc_frame_record, arm_clang_frame_record};

// Any other machine, and a build configured with QUIZ_FRAME_WALK off: a report names the stop
// alone. mips64el is one: its functions save the return address and the frame pointer at offsets
// of their own, which only the unwind tables give.
inline constexpr frame_record_layout no_frame_record{"none", 0, 0, record_place::none};

#if defined(QUIZ_NO_FRAME_WALK)
inline constexpr frame_record_layout native_frame_record = no_frame_record;
#elif defined(__x86_64__)
inline constexpr frame_record_layout native_frame_record = x86_64_frame_record;
#elif defined(__i386__)
inline constexpr frame_record_layout native_frame_record = i686_frame_record;
#elif defined(__aarch64__)
inline constexpr frame_record_layout native_frame_record = aarch64_frame_record;
#elif defined(__riscv) && __riscv_xlen == 64
inline constexpr frame_record_layout native_frame_record = riscv64_frame_record;
#elif defined(__s390x__)
inline constexpr frame_record_layout native_frame_record = s390x_frame_record;
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
inline constexpr frame_record_layout native_frame_record = ppc64le_frame_record;
#elif defined(__arm__) && !defined(__thumb__) && defined(__clang__)
inline constexpr frame_record_layout native_frame_record = arm_clang_frame_record;
#elif defined(__arm__) && !defined(__thumb__)
inline constexpr frame_record_layout native_frame_record = arm_gcc_frame_record;
#else
inline constexpr frame_record_layout native_frame_record = no_frame_record;
#endif

// How many words from the frame address the record reaches up: what must still lie below the top
// of the stack before the record is read. The part of a record below its frame address needs no
// such test: a walk only moves up from its own frame, so that part lies above its stack pointer.
constexpr std::size_t words_above_frame(const frame_record_layout& layout) {
    const std::ptrdiff_t highest = layout.link_word > layout.return_address_word
                                       ? layout.link_word
                                       : layout.return_address_word;
    return highest < 0 ? 0 : static_cast<std::size_t>(highest + 1);
}

inline const void* record_word(const void* frame, std::ptrdiff_t word) {
    return static_cast<const void* const*>(frame)[word];
}

inline const void* caller_frame(const void* frame, const frame_record_layout& layout) {
    return record_word(frame, layout.link_word);
}

// A return address, as the frame stored it or with its signature taken off, made a code address.
inline const void* code_address(const void* return_address, const frame_record_layout& layout) {
    return reinterpret_cast<const void*>(reinterpret_cast<std::uintptr_t>(return_address) &
                                         ~layout.mode_bits);
}

// The record of the function in which __builtin_frame_address(0) gave `frame`; null where the
// machine keeps none.
inline const void* own_record(const void* frame, const frame_record_layout& layout) {
    switch (layout.place) {
        case record_place::frame_address: return frame;
        case record_place::back_chain: return record_word(frame, 0);
        case record_place::none: break;
    }
    return nullptr;
}

// The record of the function that called the one in which __builtin_frame_address(0) gave
// `frame`; null where the machine keeps none.
inline const void* callers_record(const void* frame, const frame_record_layout& layout) {
    const void* const own = own_record(frame, layout);
    return own == nullptr ? nullptr : caller_frame(own, layout);
}

// As the frame stored it: where return addresses are signed, still signed.
inline const void* stored_return_address(const void* frame, const frame_record_layout& layout) {
    return record_word(frame, layout.return_address_word);
}

}  // namespace console

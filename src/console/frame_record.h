// Where each machine keeps a frame's link to its caller's frame and its return address into the
// caller, relative to the frame address that __builtin_frame_address gives on that machine.
#pragma once

#include <cstddef>

namespace console {

// Offsets in words of the machine's pointer size, which places a record the same way on the
// 32-bit and 64-bit forms of a machine and lets every layout be laid out on any host's stack.
struct frame_record_layout {
    const char* machine;
    std::ptrdiff_t link_word;            // the caller's frame address, as its own frame gives it
    std::ptrdiff_t return_address_word;  // where the frame's function returns to in its caller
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

inline constexpr frame_record_layout every_frame_record[] = {
    x86_64_frame_record, i686_frame_record, aarch64_frame_record, riscv64_frame_record,
    s390x_frame_record};

#if defined(__x86_64__)
inline constexpr frame_record_layout native_frame_record = x86_64_frame_record;
#elif defined(__i386__)
inline constexpr frame_record_layout native_frame_record = i686_frame_record;
#elif defined(__aarch64__)
inline constexpr frame_record_layout native_frame_record = aarch64_frame_record;
#elif defined(__riscv) && __riscv_xlen == 64
inline constexpr frame_record_layout native_frame_record = riscv64_frame_record;
#elif defined(__s390x__)
inline constexpr frame_record_layout native_frame_record = s390x_frame_record;
#else
#error "no frame record layout known for this machine"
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

// As the frame stored it: where return addresses are signed, still signed.
inline const void* stored_return_address(const void* frame, const frame_record_layout& layout) {
    return record_word(frame, layout.return_address_word);
}

}  // namespace console

// Feeds untrusted bytes to the reader of 32-bit Arm's unwind tables as a walk of callers uses it:
// a read-only segment that holds the exception index and its table, and a stack, each in a buffer
// of its own exact size, so that any read past a window's bounds is a read past a buffer. The
// input's first 12 bytes (little endian) give where the index lies in the segment, its size, and
// the first frame's pc; the rest is split in half, the segment then the stack. Frames are unwound
// from there as far as the tables lead, at most 16, each from the byte before its return address.
//
// The seed in corpus/ehabi, tables_and_stack, holds an index of three entries (an inline
// "pop {r4, r14}", EXIDX_CANTUNWIND, and an out-of-line entry of personality routine 1 in the
// table before the index) over a stack whose return addresses lead from the first function to
// the third and on to the second: written by hand in that layout.
#include "frame_tables/ehabi.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

namespace ehabi = frame_tables::ehabi;

constexpr std::uint32_t segment_address = 0x00090000;
constexpr std::uint32_t stack_address = 0x7FF00000;
constexpr int most_frames = 16;

std::uint32_t word_at(const std::uint8_t* bytes) {
    return std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 | std::uint32_t{bytes[2]} << 16 |
           std::uint32_t{bytes[3]} << 24;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 12) return 0;
    const std::uint32_t index_offset = word_at(data);
    const std::uint32_t index_size = word_at(data + 4);
    const std::uint32_t first_pc = word_at(data + 8);
    const std::size_t rest = size - 12;
    const std::vector<std::uint8_t> segment(data + 12, data + 12 + rest / 2);
    const std::vector<std::uint8_t> stack(data + 12 + rest / 2, data + size);
    const auto segment_size = static_cast<std::uint32_t>(segment.size());
    const auto stack_size = static_cast<std::uint32_t>(stack.size());

    // The index lies inside the segment, as the walk's own check of the program headers makes it.
    const std::uint32_t offset = segment_size == 0 ? 0 : index_offset % segment_size;
    const std::uint32_t room = segment_size - offset;
    const ehabi::unwind_tables tables{
        {segment.data() + offset, segment_address + offset, room == 0 ? 0 : index_size % (room + 1)},
        {segment.data(), segment_address, segment_size}};
    const ehabi::memory_window stack_window{stack.data(), stack_address, stack_size};

    ehabi::core_registers registers{};
    for (std::uint32_t n = 0; n < 16; ++n) registers.r[n] = stack_address + 4 * n;
    registers.r[13] = stack_address;
    std::uint32_t lookup = first_pc;
    for (int frame = 0; frame < most_frames; ++frame) {
        const std::uint32_t sp = registers.r[13];
        if (ehabi::unwind_frame(tables, stack_window, lookup, registers) !=
            ehabi::unwind_status::unwound) {
            break;
        }
        if (registers.r[13] <= sp) break;
        lookup = (registers.r[15] & ~1u) - 1;
    }
    return 0;
}

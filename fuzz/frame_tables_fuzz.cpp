// The reader of the call-frame information and one step of the walk, over arbitrary tables and
// an arbitrary stack. The input is: one byte, the length of the search table; two bytes, where
// in the input the pc lies (from the start of .eh_frame); the search table; .eh_frame. The stack
// holds the input's bytes again, so that rules that read it find the table's own values.
// Whatever the bytes, the reader reads only inside the ranges it is given, and a step ends in
// one of its three outcomes.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "frame_tables/eh_frame.h"
#include "frame_tables/frame_step.h"
#include "frame_tables/machine_registers.h"

namespace {

constexpr std::size_t most_input = 4096;
alignas(16) std::uint8_t tables_bytes[most_input];
alignas(16) std::uintptr_t stack_words[most_input / sizeof(std::uintptr_t) + 1];

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3 || size > most_input) return 0;
    const std::size_t header_size = data[0];
    const std::size_t pc_offset = static_cast<std::size_t>(data[1]) | (std::size_t{data[2]} << 8);
    const std::size_t tables_size = size - 3;
    if (header_size > tables_size) return 0;
    std::memcpy(tables_bytes, data + 3, tables_size);
    const auto begin = reinterpret_cast<std::uintptr_t>(tables_bytes);
    const frame_tables::eh_tables tables{{begin, begin + header_size},
                                         {begin + header_size, begin + tables_size}};
    const std::uintptr_t pc = begin + header_size + pc_offset;

    frame_tables::frame_rules rules;
    const frame_tables::lookup found =
        frame_tables::rules_at(tables, frame_tables::this_machine.columns, pc, rules);
    if (found == frame_tables::lookup::found && rules.cfa == frame_tables::cfa_kind::unknown) {
        __builtin_trap();  // a row is only given with a CFA rule to follow
    }

    std::memset(stack_words, 0, sizeof stack_words);
    std::memcpy(stack_words, data, size);
    const auto stack_begin = reinterpret_cast<std::uintptr_t>(stack_words);
    const frame_tables::byte_range stack{stack_begin, stack_begin + sizeof stack_words};
    frame_tables::frame_registers frame{};
    for (std::size_t i = 0; i < frame_tables::this_machine.columns.count; ++i) {
        frame.registers.value[i] = stack_begin + 8 * i;
        frame.registers.known[i] = true;
    }
    frame.pc = pc;
    bool is_signed = false;
    const frame_tables::step_end end =
        frame_tables::step_out(tables, frame_tables::this_machine, stack, frame, is_signed);
    if (end == frame_tables::step_end::stepped && (frame.cfa <= stack_begin || frame.cfa > stack.end)) {
        __builtin_trap();  // a step only ever leads up the stack, and stays inside it
    }
    return 0;
}

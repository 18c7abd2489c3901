// One step of a walk up the stack by the call-frame information: from a frame's registers to its
// caller's. Every read of the stack stays inside the range it is given.
#pragma once

#include <cstdint>

#include "frame_tables/eh_frame.h"

namespace frame_tables {

// A machine as the walk sees it: its tracked DWARF columns (frame_rules's slots), which of them is
// the stack pointer, and how far the CFA lies above the caller's stack pointer at the call.
struct machine_description {
    tracked_columns columns;
    std::uint16_t stack_pointer;            // DWARF column
    std::uint16_t cfa_above_stack_pointer;  // s390x: the 160-byte register save area
};

// The tracked registers' values, slot by slot as the machine's columns list them.
struct register_file {
    std::uintptr_t value[most_tracked];
    bool known[most_tracked];
};

struct frame_registers {
    register_file registers;
    std::uintptr_t pc;
    // Whether pc is a return address, which may lie just past the end of its call's function
    // (after a call that does not return), so that its row is looked up at pc - 1; false for the
    // first frame, taken where the walk runs, and for an interrupted one.
    bool pc_is_return_address;
    std::uintptr_t cfa;  // of the frame that the step left, once stepped
};

enum class step_end : std::uint8_t {
    stepped,    // `frame` now holds the caller's registers, pc its return address
    outermost,  // the return address is undefined or 0: the start-up code's first frame
    untrusted,  // no row, an unreadable one, a rule that cannot be followed, a read outside the
                // stack, or a CFA that does not lie above the stack pointer
};

// Steps from `frame` to its caller. The caller's pc is the return address as the frame stored
// it; `return_address_signed` says whether aarch64's pointer authentication signed it.
step_end step_out(const eh_tables& tables, const machine_description& machine, byte_range stack,
                  frame_registers& frame, bool& return_address_signed);

}  // namespace frame_tables

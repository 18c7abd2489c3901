// The check that follows every console call, the stop that a failed call leads to, and the one
// end sequence shared by the stop and the normal end.
#pragma once

#include <cstdint>

namespace console {

// Where and why the program stopped; empty (null address) until a stop happens.
struct stop_record {
    std::uint16_t stop_code;
    const void* stop_address;  // right after the failing check's call site
    const void* stop_frame;    // check_io's canonical frame address (see caller_walk.h)
};

extern stop_record stop;
extern std::int32_t exit_status;

// Returns when nothing is pending; otherwise stops the program with the pending code. It must
// stay a real call from the quiz code: its return address is what the report names.
[[gnu::noinline]] void check_io();

[[noreturn]] void stop_with_error(std::uint16_t code, const void* address, const void* frame);

// The report (after a stop only), the write-out of the output streams, and the process exit with
// exit_status.
[[noreturn]] void end_program();

}  // namespace console

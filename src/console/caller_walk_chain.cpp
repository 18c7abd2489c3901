// The callers from the frame chain: every function on the way from the walk to the quiz
// procedure is built with its frame record kept.
#include "console/caller_walk_chain.h"

#include <cstdint>

#include "console/frame_record.h"
#include "console/return_address.h"
#include "platform/platform.h"

namespace console {

namespace {

bool record_fits_below(std::uintptr_t frame, std::uintptr_t top, const frame_record_layout& layout) {
    return frame < top && top - frame >= words_above_frame(layout) * sizeof(void*);
}

const void* plain_code_address(const void* record, const frame_record_layout& layout) {
    return code_address(plain_return_address(stored_return_address(record, layout)), layout);
}

// Frames between the walk's own and check_io's: the report's, the end sequence's and the stop's.
constexpr int most_inner_frames = 16;

}  // namespace

void walk_frame_chain(const void* frame, report_addresses& addresses,
                      const frame_record_layout& layout) {
    // Where the machine keeps no chain, a walk would read whatever the stack holds.
    if (layout.place == record_place::none) return;
    // Callers' frames lie at higher addresses; a link that does not move up the stack, or that
    // leaves it, ends the walk.
    std::uint16_t caller_lines = 0;
    auto previous = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    const auto top = reinterpret_cast<std::uintptr_t>(platform::stack_top());
    auto current = reinterpret_cast<std::uintptr_t>(frame);
    while (current > previous && record_fits_below(current, top, layout)) {
        previous = current;
        const void* const record = reinterpret_cast<const void*>(current);
        const void* const caller_link = caller_frame(record, layout);
        const void* const return_address = plain_code_address(record, layout);
        if (return_address == nullptr) break;
        addresses.address[addresses.count++] = return_address;
        if (caller_link == nullptr) break;
        ++caller_lines;
        if (caller_lines > caller_line_limit) break;
        current = reinterpret_cast<std::uintptr_t>(caller_link);
    }
}

// From the walk's own record outward to check_io's, the one that returns to the stop address;
// the chain from its caller's record on gives the callers.
void walk_callers(const stop_record& record, report_addresses& addresses) {
    const frame_record_layout& layout = native_frame_record;
    const void* const own = own_record(__builtin_frame_address(0), layout);
    if (own == nullptr) return;
    auto previous = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)) - 1;
    const auto top = reinterpret_cast<std::uintptr_t>(platform::stack_top());
    auto current = reinterpret_cast<std::uintptr_t>(own);
    for (int step = 0; step < most_inner_frames; ++step) {
        if (current <= previous || !record_fits_below(current, top, layout)) return;
        const void* const frame = reinterpret_cast<const void*>(current);
        if (plain_code_address(frame, layout) == record.stop_address) {
            walk_frame_chain(caller_frame(frame, layout), addresses, layout);
            return;
        }
        previous = current;
        current = reinterpret_cast<std::uintptr_t>(caller_frame(frame, layout));
    }
}

}  // namespace console

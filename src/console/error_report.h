// The run-time error report that a stop writes on standard error.
#pragma once

#include <cstdint>
#include <string_view>

#include "console/frame_record.h"
#include "console/io_check.h"
#include "console/text_stream.h"
#include "line_info/line_table.h"

namespace console {

// Bounds the caller lines of a report. The walk counts a caller line once it is written and its
// frame has a caller, and stops when the count is greater than the limit: the ninth line makes
// the count 9, so at most nine caller lines follow the stop's own line.
inline constexpr std::uint16_t caller_line_limit = 8;

// One report line for a code address: "  $" and 16 hex digits, then, when the program's line
// information knows the address, " line N" (when N is not 0) and " of " with the file. Cut at
// 255 bytes.
struct report_line {
    char text[text_limit];
    std::size_t length;
    std::string_view view() const { return {text, length}; }
};

// Forgets what was learnt about the line information, as at start-up.
void reset_line_information();

// The line for an address whose source position is already known (null: none known).
report_line format_address_line(const void* address, const line_info::source_position* position);

// The addresses that a report names: the stop address, then its callers' return addresses.
inline constexpr std::size_t most_report_addresses = 1 + caller_line_limit + 1;
struct report_addresses {
    const void* address[most_report_addresses];
    std::size_t count;
};

// Adds to `addresses`, which hold the stop address or nothing yet, the return addresses into the
// calling frames, outward from the record `frame`, as far as the frame chain can be trusted and
// no further than caller_line_limit allows; nothing where the layout keeps no chain. The program's
// frames are this machine's; the tests lay out every machine's records on this one's stack.
void walk_callers(const void* frame, report_addresses& addresses,
                  const frame_record_layout& layout = native_frame_record);

struct report_lines {
    report_line line[most_report_addresses];  // one for each address, in the same order
};

// The lines for a report's addresses, looked up together in one pass over the line programs.
// Once the line information proves unreadable, these lines and all later ones take the plain form.
report_lines address_lines(const report_addresses& addresses);

// The report of a stop: its first line, the stop's line, a line for each caller that the walk
// over `layout` gives, and an empty line.
void write_error_report(text_stream& stream, const stop_record& record,
                        const frame_record_layout& layout = native_frame_record);

}  // namespace console

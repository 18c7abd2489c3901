// The run-time error report that a stop writes on standard error.
#pragma once

#include <cstdint>
#include <string_view>

#include "console/caller_walk.h"
#include "console/io_check.h"
#include "console/text_stream.h"
#include "line_info/line_table.h"

namespace console {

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

// How a report finds the stop's callers: walk_callers, or in a test a walk of its own making.
using caller_walk = void (*)(const stop_record& record, report_addresses& addresses);

struct report_lines {
    report_line line[most_report_addresses];  // one for each address, in the same order
};

// The lines for a report's addresses, looked up together in one pass over the line programs.
// Once the line information proves unreadable, these lines and all later ones take the plain form.
report_lines address_lines(const report_addresses& addresses);

// The report of a stop: its first line, the stop's line, a line for each caller that `walk`
// gives, and an empty line.
void write_error_report(text_stream& stream, const stop_record& record,
                        caller_walk walk = walk_callers);

}  // namespace console

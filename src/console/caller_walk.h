// The walk that finds a stop's callers: the one seam between the report and the unwind tables that
// each machine's compiler writes. Exactly one implementation file is linked, chosen by target in
// src/CMakeLists.txt:
//   caller_walk_dwarf.cpp   the Linux machines whose compiler writes .eh_frame: the call-frame
//                           information, found through .eh_frame_hdr;
//   caller_walk_ehabi.cpp   32-bit Arm Linux: the exception index .ARM.exidx and .ARM.extab;
//   caller_walk_pdata.cpp   Windows x64: the function table .pdata and its .xdata;
//   caller_walk_none.cpp    a machine whose tables the program does not read, and a build with
//                           QUIZ_FRAME_WALK off: the report names the stop alone.
#pragma once

#include <cstddef>
#include <cstdint>

#include "console/io_check.h"

namespace console {

// Bounds the caller lines of a report. The walk counts a caller line once it is written and its
// frame has a caller, and stops when the count is greater than the limit: the ninth line makes
// the count 9, so at most nine caller lines follow the stop's own line.
inline constexpr std::uint16_t caller_line_limit = 8;
inline constexpr std::size_t most_caller_lines = caller_line_limit + 1;

// The addresses that a report names: the stop address, then its callers' return addresses.
inline constexpr std::size_t most_report_addresses = 1 + most_caller_lines;
struct report_addresses {
    const void* address[most_report_addresses];
    std::size_t count;
};

// Appends to `addresses`, after the stop address that they already hold, the return addresses
// into the callers of the procedure that made the failing check (each a plain code address: any
// signature or mode bit taken off), outward to the start-up code, at most most_caller_lines of
// them. The walk starts from its own frame and steps outward until the frame of check_io, the one
// whose canonical frame address is `record.stop_frame` and whose return address is
// `record.stop_address`; every return address after that one is a caller line. It ends at the
// first thing it cannot trust: a table entry it cannot read or does not know, a read outside a
// table's mapped section or outside the stack [current stack pointer, platform::stack_top()), a
// return address outside the program's code, or a frame that does not lie above the one before.
// What is found up to there stays. It allocates nothing, takes no lock and calls no unwinder of
// the C library or the C++ runtime.
//
// stop_record::stop_frame is check_io's canonical frame address, __builtin_dwarf_cfa() there:
// the value the stack pointer had in the quiz procedure right before its call of check_io (plus
// the fixed area that the ABI puts above it, where it has one, as s390x's 160 bytes), the same
// value that every machine's tables give as that frame's CFA.
void walk_callers(const stop_record& record, report_addresses& addresses);

}  // namespace console

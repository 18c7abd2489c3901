// The walk of frame records, for a machine whose report is still walked by its frame chain.
#pragma once

#include "console/caller_walk.h"
#include "console/frame_record.h"

namespace console {

// Adds to `addresses` the return addresses into the calling frames, outward from the record
// `frame`, as far as the frame chain can be trusted and no further than caller_line_limit allows;
// nothing where the layout keeps no chain. The program's frames are this machine's; the tests lay
// out every machine's records on this one's stack.
void walk_frame_chain(const void* frame, report_addresses& addresses,
                      const frame_record_layout& layout = native_frame_record);

}  // namespace console

// A machine whose unwind tables the program does not read, and a build with QUIZ_FRAME_WALK off:
// the report names the stop alone.
#include "console/caller_walk.h"

namespace console {

void walk_callers(const stop_record&, report_addresses&) {}

}  // namespace console

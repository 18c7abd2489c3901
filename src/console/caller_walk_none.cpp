// A machine whose code keeps neither unwind tables nor a frame chain that a walk could trust, and
// a build with QUIZ_FRAME_WALK off: the report names the stop alone.
#include "console/caller_walk.h"

namespace console {

void walk_callers(const stop_record&, report_addresses&) {}

}  // namespace console

# Cross-building the quiz for Linux with Debian's cross tool chain s390x-linux-gnu. The target's
# architecture, processor and emulator are its line in tools/targets.
set(target_prefix s390x-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/debian-linux-cross.cmake)

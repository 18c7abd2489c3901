# Cross-building the quiz for Linux with Debian's cross tool chain aarch64-linux-gnu. The target's
# architecture, processor and emulator are its line in tools/targets.
set(target_prefix aarch64-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/debian-linux-cross.cmake)

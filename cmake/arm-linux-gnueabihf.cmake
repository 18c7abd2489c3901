# Cross-building the quiz for Linux with Debian's cross tool chain arm-linux-gnueabihf. The target's
# architecture, processor and emulator are its line in tools/targets.
set(target_prefix arm-linux-gnueabihf)
include(${CMAKE_CURRENT_LIST_DIR}/debian-linux-cross.cmake)

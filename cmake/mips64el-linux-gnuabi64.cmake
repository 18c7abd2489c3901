# Cross-building the quiz for Linux with Debian's cross tool chain mips64el-linux-gnuabi64. The target's
# architecture, processor and emulator are its line in tools/targets.
set(target_prefix mips64el-linux-gnuabi64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-linux-cross.cmake)

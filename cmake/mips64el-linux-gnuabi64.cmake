# Cross-building the quiz for 64-bit little-endian MIPS Linux with the n64 ABI (Debian's mips64el)
# with Debian's tool chain (g++-mips64el-linux-gnuabi64, binutils-mips64el-linux-gnuabi64); the
# built programs run here under qemu-mips64el-static.
set(CMAKE_SYSTEM_PROCESSOR mips64el)
set(target_prefix mips64el-linux-gnuabi64)
set(target_debian_arch mips64el)
set(target_emulator qemu-mips64el-static)
include(${CMAKE_CURRENT_LIST_DIR}/debian-linux-cross.cmake)

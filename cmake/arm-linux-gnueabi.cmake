# Cross-building the quiz for 32-bit Arm Linux with soft-float calls (Debian's armel: ARMv5TE) with
# Debian's tool chain (g++-arm-linux-gnueabi, binutils-arm-linux-gnueabi); the built programs run
# here under qemu-arm-static.
set(CMAKE_SYSTEM_PROCESSOR arm)
set(target_prefix arm-linux-gnueabi)
set(target_debian_arch armel)
set(target_emulator qemu-arm-static)
include(${CMAKE_CURRENT_LIST_DIR}/debian-linux-cross.cmake)

# Cross-building the quiz for 32-bit Arm Linux with hardware floating point (Debian's armhf:
# ARMv7-A) with Debian's tool chain (g++-arm-linux-gnueabihf, binutils-arm-linux-gnueabihf); the
# built programs run here under qemu-arm-static.
set(CMAKE_SYSTEM_PROCESSOR arm)
set(target_prefix arm-linux-gnueabihf)
set(target_debian_arch armhf)
set(target_emulator qemu-arm-static)
include(${CMAKE_CURRENT_LIST_DIR}/debian-linux-cross.cmake)

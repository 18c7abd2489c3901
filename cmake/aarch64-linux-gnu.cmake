# Cross-building the quiz for 64-bit Arm Linux with Debian's tool chain (g++-aarch64-linux-gnu,
# binutils-aarch64-linux-gnu); the built programs run here under qemu-aarch64-static.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(target_prefix aarch64-linux-gnu)
set(target_debian_arch arm64)
set(target_emulator qemu-aarch64-static)
include(${CMAKE_CURRENT_LIST_DIR}/debian-linux-cross.cmake)

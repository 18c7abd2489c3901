# Cross-building the quiz for 64-bit RISC-V Linux with Debian's tool chain (g++-riscv64-linux-gnu,
# binutils-riscv64-linux-gnu); the built programs run here under qemu-riscv64-static.
set(CMAKE_SYSTEM_PROCESSOR riscv64)
set(target_prefix riscv64-linux-gnu)
set(target_debian_arch riscv64)
set(target_emulator qemu-riscv64-static)
include(${CMAKE_CURRENT_LIST_DIR}/debian-linux-cross.cmake)

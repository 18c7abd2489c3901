# Cross-building the quiz for 32-bit x86 Linux with Debian's tool chain (g++-i686-linux-gnu,
# binutils-i686-linux-gnu); the built programs run here under qemu-i386-static, since this kernel
# does not run 32-bit programs itself.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(target_prefix i686-linux-gnu)
set(target_debian_arch i386)
set(target_emulator qemu-i386-static)
include(${CMAKE_CURRENT_LIST_DIR}/debian-linux-cross.cmake)

# Cross-building the quiz for 64-bit little-endian POWER Linux (Debian's ppc64el) with Debian's
# tool chain (g++-powerpc64le-linux-gnu, binutils-powerpc64le-linux-gnu); the built programs run
# here under qemu-ppc64le-static.
set(CMAKE_SYSTEM_PROCESSOR ppc64le)
set(target_prefix powerpc64le-linux-gnu)
set(target_debian_arch ppc64el)
set(target_emulator qemu-ppc64le-static)
include(${CMAKE_CURRENT_LIST_DIR}/debian-linux-cross.cmake)

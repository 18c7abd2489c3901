# Cross-building the quiz for 64-bit IBM Z Linux, a big-endian machine, with Debian's tool chain
# (g++-s390x-linux-gnu, binutils-s390x-linux-gnu); the built programs run here under
# qemu-s390x-static.
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(target_prefix s390x-linux-gnu)
set(target_debian_arch s390x)
set(target_emulator qemu-s390x-static)
include(${CMAKE_CURRENT_LIST_DIR}/debian-linux-cross.cmake)

# What the toolchain files of the Linux cross builds share: Debian's cross tool chain for
# `target_prefix`, the target's binutils for the tests that inspect the built file, and qemu's
# user-mode emulator `target_emulator`, named explicitly rather than found through binfmt_misc,
# which these machines do not have mounted.
set(CMAKE_SYSTEM_NAME Linux)

set(CMAKE_C_COMPILER ${target_prefix}-gcc)
set(CMAKE_CXX_COMPILER ${target_prefix}-g++)
set(CMAKE_AR ${target_prefix}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${target_prefix}-ranlib CACHE FILEPATH "")
# The tests inspect the built file with the target's own binutils.
set(QUIZ_BINUTILS_PREFIX ${target_prefix}- CACHE STRING "")

# -L: where a dynamically linked test program finds the target's loader and libraries.
set(CMAKE_CROSSCOMPILING_EMULATOR ${target_emulator} -L /usr/${target_prefix} CACHE STRING "")

set(CMAKE_FIND_ROOT_PATH /usr/${target_prefix})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

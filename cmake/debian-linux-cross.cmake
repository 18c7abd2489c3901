# What the toolchain files of the Linux cross builds share. Each names `target_prefix`, Debian's
# cross tool chain of its target; the target's line in tools/targets gives the rest: its Debian
# architecture (whose zlib and libzstd it links), its processor, and qemu's user-mode emulator,
# named explicitly rather than found through binfmt_misc, which these machines do not have mounted.
# Found from this file rather than from CMAKE_SOURCE_DIR, which is another folder in the checks
# CMake compiles.
get_filename_component(source_root "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
file(STRINGS "${source_root}/tools/targets" target_rows REGEX "^[^#]")
set(target_debian_arch "")
foreach(row IN LISTS target_rows)
    string(REGEX MATCHALL "[^ \t]+" fields "${row}")
    list(GET fields 3 prefix)
    if(prefix STREQUAL target_prefix)
        list(GET fields 1 target_debian_arch)
        list(GET fields 4 CMAKE_SYSTEM_PROCESSOR)
        list(GET fields 5 target_emulator)
    endif()
endforeach()
if(target_debian_arch STREQUAL "")
    message(FATAL_ERROR "tools/targets has no target whose tool chain is ${target_prefix}")
endif()
set(CMAKE_SYSTEM_NAME Linux)

# CMake finds the target's binutils (CMAKE_AR, CMAKE_OBJCOPY, CMAKE_ADDR2LINE and the rest) by the
# compiler's prefix.
set(CMAKE_C_COMPILER ${target_prefix}-gcc)
set(CMAKE_CXX_COMPILER ${target_prefix}-g++)

# -L: where a dynamically linked test program finds the target's loader and libraries.
set(CMAKE_CROSSCOMPILING_EMULATOR ${target_emulator} -L /usr/${target_prefix} CACHE STRING "")

# Debian's cross tool chains bring no zlib or libzstd. The target's packages of them install
# beside this machine's only while both architectures have the same versions (and Debian 12 has no
# riscv64 at all), so tools/fetch-target-libs unpacks them into a sysroot of the build's own
# instead, searched after the tool chain's. It holds the headers of the two libraries and nothing
# else, so no header there can stand in for one of the tool chain's.
set(QUIZ_TARGET_LIBS "${source_root}/build-target-libs/${target_debian_arch}/sysroot" CACHE PATH
    "The target's zlib and libzstd: DIR/sysroot, as tools/fetch-target-libs ARCH DIR fills it")
# What configure tells a build that lacks them to run, from the source folder.
get_filename_component(fetch_dir "${QUIZ_TARGET_LIBS}" DIRECTORY)
file(RELATIVE_PATH fetch_dir_from_source "${source_root}" "${fetch_dir}")
if(NOT fetch_dir_from_source MATCHES "^\\.\\./")
    set(fetch_dir "${fetch_dir_from_source}")
endif()
set(QUIZ_TARGET_LIBS_FETCH "tools/fetch-target-libs ${target_debian_arch} ${fetch_dir}")

set(CMAKE_FIND_ROOT_PATH /usr/${target_prefix} ${QUIZ_TARGET_LIBS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

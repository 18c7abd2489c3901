# The compression libraries that the line-information reader expands compressed debug sections
# with, linked statically as the program is. zlib is required: the debug link's CRC-32 comes from
# it too. libzstd is optional in a user's build, which without it reads no zstd section; CI's
# build requires it. Both are found through CMake's own search paths (zlib by FindZLIB, libzstd by
# the CMake package it ships), so that a toolchain file's CMAKE_FIND_ROOT_PATH leads the search
# into a target's sysroot.
option(QUIZ_REQUIRE_ZSTD "Fail the configure, rather than build without zstd, where libzstd is missing (on where CI=true)" "$ENV{CI}")

# Where a missing library comes from: this machine's Debian package, or, for a Linux cross
# target, whose libraries no package here brings, the fetch that its toolchain file names.
function(compression_library_source package out)
    if(DEFINED QUIZ_TARGET_LIBS_FETCH)
        set(${out} "looked for in ${QUIZ_TARGET_LIBS}; run ${QUIZ_TARGET_LIBS_FETCH}" PARENT_SCOPE)
    else()
        set(${out} "Debian: ${package}" PARENT_SCOPE)
    endif()
endfunction()

set(ZLIB_USE_STATIC_LIBS ON)
find_package(ZLIB)
if(NOT ZLIB_FOUND)
    if(WIN32)
        compression_library_source(libz-mingw-w64-dev source)
    else()
        compression_library_source(zlib1g-dev source)
    endif()
    message(FATAL_ERROR "zlib's static library and header (libz.a, zlib.h) not found (${source})")
endif()

# What the reader, and the tests that make compressed sections, link and compile with.
add_library(compression_libraries INTERFACE)
target_link_libraries(compression_libraries INTERFACE ZLIB::ZLIB)

# libzstd through the CMake package that its Debian package ships (zstdConfig.cmake). A PE file
# never holds a zstd section, and Debian has no libzstd for MinGW: the Windows program is built
# without it, in CI as well.
if(NOT WIN32)
    find_package(zstd CONFIG QUIET)
endif()
# Whether zstd is in the build, for the code and for the tests' CMake files. Only the package's
# static library counts, as the program is linked statically.
if(TARGET zstd::libzstd_static)
    set(QUIZ_HAVE_ZSTD ON)
else()
    set(QUIZ_HAVE_ZSTD OFF)
endif()
target_compile_definitions(compression_libraries INTERFACE QUIZ_HAVE_ZSTD=$<BOOL:${QUIZ_HAVE_ZSTD}>)

if(QUIZ_HAVE_ZSTD)
    get_target_property(zstd_archive zstd::libzstd_static LOCATION)
    message(STATUS "libzstd found: ${zstd_archive}, through ${zstd_DIR}")
    target_link_libraries(compression_libraries INTERFACE zstd::libzstd_static)
elseif(WIN32)
    message(STATUS "libzstd not looked for: a Windows program reads zlib's sections alone")
else()
    compression_library_source(libzstd-dev source)
    set(missing "libzstd's CMake package with its static library (zstdConfig.cmake, libzstd.a) not found (${source})")
    if(QUIZ_REQUIRE_ZSTD)
        message(FATAL_ERROR "${missing}")
    endif()
    message(WARNING "${missing}: the program is built without zstd, and reads no section compressed with it")
endif()

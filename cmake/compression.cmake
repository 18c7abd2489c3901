# The compression libraries that the line-information reader expands compressed debug sections
# with, linked statically as the program is. zlib is required: the debug link's CRC-32 comes from
# it too. libzstd is optional in a user's build, which without it reads no zstd section; CI's
# build requires it. Both are found through CMake's own search paths, so that a toolchain file's
# CMAKE_FIND_ROOT_PATH leads the search into a target's sysroot.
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

# What the reader, and the tests that make compressed sections, link and compile with;
# QUIZ_HAVE_ZSTD says to the rest of the build whether zstd is in it.
add_library(compression_libraries INTERFACE)
target_link_libraries(compression_libraries INTERFACE ZLIB::ZLIB)
set(QUIZ_HAVE_ZSTD OFF)

# A PE file never holds a zstd section, and Debian has no libzstd for MinGW: the Windows program
# is built without it, in CI as well.
if(WIN32)
    message(STATUS "libzstd not looked for: a Windows program reads zlib's sections alone")
    target_compile_definitions(compression_libraries INTERFACE QUIZ_HAVE_ZSTD=0)
    return()
endif()

find_path(QUIZ_ZSTD_INCLUDE_DIR zstd.h)
find_library(QUIZ_ZSTD_LIBRARY NAMES libzstd.a)

if(QUIZ_ZSTD_INCLUDE_DIR AND QUIZ_ZSTD_LIBRARY)
    set(QUIZ_HAVE_ZSTD ON)
    message(STATUS "libzstd found: ${QUIZ_ZSTD_LIBRARY}")
    add_library(quiz_zstd STATIC IMPORTED)
    set_target_properties(quiz_zstd PROPERTIES
        IMPORTED_LOCATION ${QUIZ_ZSTD_LIBRARY}
        INTERFACE_INCLUDE_DIRECTORIES ${QUIZ_ZSTD_INCLUDE_DIR})
    target_link_libraries(compression_libraries INTERFACE quiz_zstd)
    target_compile_definitions(compression_libraries INTERFACE QUIZ_HAVE_ZSTD=1)
else()
    compression_library_source(libzstd-dev source)
    if(QUIZ_REQUIRE_ZSTD)
        message(FATAL_ERROR "libzstd's static library and header (libzstd.a, zstd.h) not found (${source})")
    endif()
    message(WARNING "libzstd's static library and header (libzstd.a, zstd.h) not found (${source}): "
                    "the program is built without zstd, and reads no section compressed with it")
    target_compile_definitions(compression_libraries INTERFACE QUIZ_HAVE_ZSTD=0)
endif()

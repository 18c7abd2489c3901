# The compression libraries that the line-information reader expands compressed debug sections
# with, linked statically as the program is. zlib is required: the debug link's CRC-32 comes from
# it too. libzstd is optional in a user's build, which without it reads no zstd section; CI's
# build requires it. Both are found through CMake's own search paths, so that a toolchain file's
# CMAKE_FIND_ROOT_PATH leads the search into a target's sysroot.
option(QUIZ_REQUIRE_ZSTD "Fail the configure, rather than build without zstd, where libzstd is missing (on where CI=true)" "$ENV{CI}")

set(ZLIB_USE_STATIC_LIBS ON)
find_package(ZLIB)
if(NOT ZLIB_FOUND)
    message(FATAL_ERROR "zlib's static library and header (libz.a, zlib.h) not found (Debian: zlib1g-dev)")
endif()

find_path(QUIZ_ZSTD_INCLUDE_DIR zstd.h)
find_library(QUIZ_ZSTD_LIBRARY NAMES libzstd.a)

# What the reader, and the tests that make compressed sections, link and compile with;
# QUIZ_HAVE_ZSTD says to the rest of the build whether zstd is in it.
add_library(compression_libraries INTERFACE)
target_link_libraries(compression_libraries INTERFACE ZLIB::ZLIB)
set(QUIZ_HAVE_ZSTD OFF)
if(QUIZ_ZSTD_INCLUDE_DIR AND QUIZ_ZSTD_LIBRARY)
    set(QUIZ_HAVE_ZSTD ON)
    message(STATUS "libzstd found: ${QUIZ_ZSTD_LIBRARY}")
    add_library(quiz_zstd STATIC IMPORTED)
    set_target_properties(quiz_zstd PROPERTIES
        IMPORTED_LOCATION ${QUIZ_ZSTD_LIBRARY}
        INTERFACE_INCLUDE_DIRECTORIES ${QUIZ_ZSTD_INCLUDE_DIR})
    target_link_libraries(compression_libraries INTERFACE quiz_zstd)
    target_compile_definitions(compression_libraries INTERFACE QUIZ_HAVE_ZSTD=1)
elseif(QUIZ_REQUIRE_ZSTD)
    message(FATAL_ERROR "libzstd's static library and header (libzstd.a, zstd.h) not found (Debian: libzstd-dev)")
else()
    message(WARNING "libzstd's static library and header (libzstd.a, zstd.h) not found (Debian: libzstd-dev): "
                    "the program is built without zstd, and reads no section compressed with it")
    target_compile_definitions(compression_libraries INTERFACE QUIZ_HAVE_ZSTD=0)
endif()

# Run by CPack after deb-layout.cmake on the staged files of the .deb: the program's debug
# information moves to a quiz-dbgsym package, as Debian's packaging does it. The .deb keeps the
# program stripped, with its build-ID note and a debug link; quiz-dbgsym holds the debug file at
# /usr/lib/debug/.build-id/NN/REST.debug, where the run-time error report looks by build ID,
# and shares the .deb's documentation folder. CPack's own debug-symbols package is not used: its
# md5sums name the staging paths instead of the installed ones.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
    return()
endif()

set(program "${CPACK_TEMPORARY_DIRECTORY}/usr/games/quiz")
set(dbgsym_name "${CPACK_PACKAGE_NAME}-dbgsym")
set(dbgsym_root "${CPACK_TOPLEVEL_DIRECTORY}/${dbgsym_name}")

# The build ID, read from the bytes of its note rather than from a tool's listing, which follows the
# locale: the note's name and descriptor sizes, its type, the name "GNU" padded to 4 bytes, then
# the ID itself. The sizes are in the program's byte order; the descriptor is what follows.
set(note_file "${CPACK_TOPLEVEL_DIRECTORY}/build-id.note")
execute_process(COMMAND "${CPACK_QUIZ_OBJCOPY}" "--dump-section=.note.gnu.build-id=${note_file}"
                        "${program}" "${note_file}.scratch"
                RESULT_VARIABLE status ERROR_VARIABLE error)
file(REMOVE "${note_file}.scratch")
if(NOT status EQUAL 0 OR NOT EXISTS "${note_file}")
    message(FATAL_ERROR "${program} carries no build ID: the debug file would have no place\n${error}")
endif()
file(READ "${note_file}" note HEX)
file(REMOVE "${note_file}")
string(LENGTH "${note}" note_digits)
math(EXPR id_digits "${note_digits} - 32")
if(id_digits LESS 2)
    message(FATAL_ERROR "${program}'s build-ID note is ${note_digits} hex digits long, too short")
endif()
string(SUBSTRING "${note}" 8 8 id_size)
string(REGEX REPLACE "(..)(..)(..)(..)" "\\4\\3\\2\\1" id_size_swapped "${id_size}")
string(SUBSTRING "${note}" 24 8 note_name)
math(EXPR id_size "0x${id_size}")
math(EXPR id_size_swapped "0x${id_size_swapped}")
math(EXPR id_bytes "${id_digits} / 2")
if(NOT note_name STREQUAL "474e5500" OR (NOT id_size EQUAL id_bytes AND NOT id_size_swapped EQUAL id_bytes))
    message(FATAL_ERROR "${program}'s .note.gnu.build-id holds no GNU build-ID note: ${note}")
endif()
string(SUBSTRING "${note}" 32 -1 build_id)
string(SUBSTRING "${build_id}" 0 2 id_head)
string(SUBSTRING "${build_id}" 2 -1 id_rest)
set(debug_dir "usr/lib/debug/.build-id/${id_head}")
set(debug_file "${debug_dir}/${id_rest}.debug")

file(REMOVE_RECURSE "${dbgsym_root}")
file(MAKE_DIRECTORY "${dbgsym_root}/DEBIAN" "${dbgsym_root}/${debug_dir}"
     "${dbgsym_root}/usr/share/doc")
# The debug file's sections compressed with zlib, as Debian's packaging makes its debug files; the
# report expands them.
execute_process(COMMAND "${CPACK_QUIZ_OBJCOPY}" --only-keep-debug --compress-debug-sections "${program}"
                        "${dbgsym_root}/${debug_file}" COMMAND_ERROR_IS_FATAL ANY)
# As Debian's own stripping does, the compilers' version strings in .comment go too.
execute_process(COMMAND "${CPACK_QUIZ_OBJCOPY}" --strip-unneeded --remove-section=.comment "${program}"
                COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND "${CPACK_QUIZ_OBJCOPY}" "--add-gnu-debuglink=${dbgsym_root}/${debug_file}"
                        "${program}" COMMAND_ERROR_IS_FATAL ANY)
file(CREATE_LINK "${CPACK_PACKAGE_NAME}" "${dbgsym_root}/usr/share/doc/${dbgsym_name}" SYMBOLIC)

execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE architecture
                OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
file(SIZE "${dbgsym_root}/${debug_file}" debug_size)
math(EXPR installed_kib "(${debug_size} + 1023) / 1024")
file(MD5 "${dbgsym_root}/${debug_file}" debug_md5)
file(WRITE "${dbgsym_root}/DEBIAN/md5sums" "${debug_md5}  ${debug_file}\n")
file(WRITE "${dbgsym_root}/DEBIAN/control"
"Package: ${dbgsym_name}
Source: ${CPACK_PACKAGE_NAME}
Version: ${CPACK_PACKAGE_VERSION}
Auto-Built-Package: debug-symbols
Architecture: ${architecture}
Maintainer: ${CPACK_PACKAGE_CONTACT}
Installed-Size: ${installed_kib}
Depends: ${CPACK_PACKAGE_NAME} (= ${CPACK_PACKAGE_VERSION})
Section: debug
Priority: optional
Description: debug symbols for ${CPACK_PACKAGE_NAME}
Build-Ids: ${build_id}
")
set(dbgsym_deb
    "${CPACK_PACKAGE_DIRECTORY}/${dbgsym_name}_${CPACK_PACKAGE_VERSION}_${architecture}.deb")
# The debug file is data to the package, not a program, though objcopy keeps the program's mode.
file(CHMOD "${dbgsym_root}/${debug_file}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
include(${CMAKE_CURRENT_LIST_DIR}/deb-pack.cmake)
pack_deb("${dbgsym_root}" "${dbgsym_deb}")
message(STATUS "- package: ${dbgsym_deb} generated.")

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

execute_process(COMMAND "${CPACK_QUIZ_READELF}" --notes "${program}"
                OUTPUT_VARIABLE notes COMMAND_ERROR_IS_FATAL ANY)
if(NOT notes MATCHES "Build ID: ([0-9a-f][0-9a-f])([0-9a-f]+)")
    message(FATAL_ERROR "${program} carries no build ID: the debug file would have no place")
endif()
set(build_id "${CMAKE_MATCH_1}${CMAKE_MATCH_2}")
set(debug_dir "usr/lib/debug/.build-id/${CMAKE_MATCH_1}")
set(debug_file "${debug_dir}/${CMAKE_MATCH_2}.debug")

file(REMOVE_RECURSE "${dbgsym_root}")
file(MAKE_DIRECTORY "${dbgsym_root}/DEBIAN" "${dbgsym_root}/${debug_dir}"
     "${dbgsym_root}/usr/share/doc")
execute_process(COMMAND "${CPACK_QUIZ_OBJCOPY}" --only-keep-debug "${program}"
                        "${dbgsym_root}/${debug_file}" COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND "${CPACK_QUIZ_OBJCOPY}" --strip-unneeded "${program}"
                COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND "${CPACK_QUIZ_OBJCOPY}" "--add-gnu-debuglink=${dbgsym_root}/${debug_file}"
                        "${program}" COMMAND_ERROR_IS_FATAL ANY)
file(CHMOD "${dbgsym_root}/${debug_file}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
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
execute_process(COMMAND dpkg-deb --root-owner-group --build "${dbgsym_root}" "${dbgsym_deb}"
                OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
message(STATUS "- package: ${dbgsym_deb} generated.")

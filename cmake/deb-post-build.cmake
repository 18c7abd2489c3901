# Run by CPack after it has made each package: the .deb is packed again by dpkg-deb, as the -dbgsym
# package is (deb-pack.cmake), from the files and control files of CPack's own. CPack's writer
# takes each ar member's mode from the umask of the packing; dpkg-deb gives them Debian's.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
    return()
endif()
include(${CMAKE_CURRENT_LIST_DIR}/deb-pack.cmake)
foreach(package IN LISTS CPACK_PACKAGE_FILES)
    if(package MATCHES "\\.deb$")
        set(tree "${CPACK_TOPLEVEL_DIRECTORY}/repack")
        file(REMOVE_RECURSE "${tree}")
        execute_process(COMMAND dpkg-deb --raw-extract "${package}" "${tree}" COMMAND_ERROR_IS_FATAL ANY)
        pack_deb("${tree}" "${package}")
        file(REMOVE_RECURSE "${tree}")
    endif()
endforeach()

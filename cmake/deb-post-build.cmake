# Run by CPack after it has made each package: the .deb's ar members get the mode that Debian's
# own tools give them, whatever the umask of the packing.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
    return()
endif()
if(NOT CPACK_QUIZ_PYTHON3)
    message(FATAL_ERROR "python3 (Debian: python3) is needed to set the .deb's member modes: "
                        "install it and configure again")
endif()
foreach(package IN LISTS CPACK_PACKAGE_FILES)
    if(package MATCHES "\\.deb$")
        execute_process(COMMAND "${CPACK_QUIZ_PYTHON3}" "${CPACK_QUIZ_SOURCE_DIR}/cmake/deb-member-modes.py"
                                "${package}" COMMAND_ERROR_IS_FATAL ANY)
    endif()
endforeach()

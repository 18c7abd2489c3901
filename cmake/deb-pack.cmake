# pack_deb(TREE DEB): packs TREE, a package's files with its control files in TREE/DEBIAN, into the
# Debian package DEB with dpkg-deb, so that the same tree gives the same bytes on any machine.
# Every directory and program gets mode 0755 and every other file 0644, whatever the umask left;
# every entry the stamp's time (SOURCE_DATE_EPOCH), set before packing: dpkg-deb gives its ar
# members and control files the stamp, but only lowers a later file time to it, and keeps an
# earlier one, which a machine whose clock is behind the last commit would have left.
# --root-owner-group makes every entry root's.
function(pack_deb tree deb)
    set(stamp "$ENV{SOURCE_DATE_EPOCH}")
    if(NOT stamp MATCHES "^[0-9]+$")
        message(FATAL_ERROR "No SOURCE_DATE_EPOCH to pack ${deb} with: "
                            "cmake/cpack-environment.cmake, CPack's project configuration file, sets it")
    endif()
    execute_process(COMMAND find "${tree}" -type d -exec chmod 0755 {} +
                    COMMAND_ERROR_IS_FATAL ANY)
    execute_process(COMMAND find "${tree}" -type f -perm -u+x -exec chmod 0755 {} +
                    COMMAND_ERROR_IS_FATAL ANY)
    execute_process(COMMAND find "${tree}" -type f ! -perm -u+x -exec chmod 0644 {} +
                    COMMAND_ERROR_IS_FATAL ANY)
    execute_process(COMMAND find "${tree}" -exec touch -h -d "@${stamp}" {} +
                    COMMAND_ERROR_IS_FATAL ANY)
    # gzip, as CPack's own writer compresses.
    execute_process(COMMAND dpkg-deb --root-owner-group -Zgzip --build "${tree}" "${deb}"
                    OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
endfunction()

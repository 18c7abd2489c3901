# make_directories_world_readable(ROOT): ROOT and every directory below it (symbolic links left
# alone) get mode 0755, the one a Debian package gives them, whatever the umask left when they
# were made.
function(make_directories_world_readable root)
    file(GLOB_RECURSE entries LIST_DIRECTORIES true "${root}/*")
    set(directories "${root}")
    foreach(entry IN LISTS entries)
        if(IS_DIRECTORY "${entry}" AND NOT IS_SYMLINK "${entry}")
            list(APPEND directories "${entry}")
        endif()
    endforeach()
    file(CHMOD ${directories}
         PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ
                     WORLD_EXECUTE)
endfunction()

# Run by CPack on the staged files of each package before it is packed. A .deb takes Debian's
# layout for a game: the program in /usr/games, the manual page compressed, and the changelog,
# copyright file and lintian overrides that a Debian package carries; the other packages keep the
# install layout.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
    return()
endif()

set(root "${CPACK_TEMPORARY_DIRECTORY}/usr")
set(source_doc "${CPACK_QUIZ_SOURCE_DIR}/doc")

file(MAKE_DIRECTORY "${root}/games")
file(RENAME "${root}/bin/quiz" "${root}/games/quiz")
file(REMOVE_RECURSE "${root}/bin")

# The changelog is history written by hand; its newest entry must be the release being packed.
file(STRINGS "${source_doc}/changelog" newest LIMIT_COUNT 1)
if(NOT newest MATCHES "^quiz \\(${CPACK_PACKAGE_VERSION}\\) ")
    message(FATAL_ERROR "doc/changelog's newest entry is not version ${CPACK_PACKAGE_VERSION}: ${newest}")
endif()

file(MAKE_DIRECTORY "${root}/share/doc/quiz" "${root}/share/lintian/overrides")
file(COPY_FILE "${source_doc}/changelog" "${root}/share/doc/quiz/changelog")
# Debian's machine-readable copyright file says what LICENSE and THIRD-PARTY-NOTICES say, in the
# place of them.
file(REMOVE "${root}/share/doc/quiz/LICENSE" "${root}/share/doc/quiz/THIRD-PARTY-NOTICES")
file(COPY_FILE "${source_doc}/copyright" "${root}/share/doc/quiz/copyright")
file(COPY_FILE "${source_doc}/lintian-overrides" "${root}/share/lintian/overrides/quiz")
foreach(page "${root}/share/man/man6/quiz.6" "${root}/share/doc/quiz/changelog")
    execute_process(COMMAND gzip -9nf "${page}" COMMAND_ERROR_IS_FATAL ANY)
endforeach()
# A copy keeps its source's mode, and a new directory takes the umask's: each gets the mode a
# Debian package gives it, whatever the build's umask and the checkout's (the staged directories
# before this script have theirs from staged-modes.cmake).
file(CHMOD "${root}/games" "${root}/share/doc/quiz" "${root}/share/lintian"
     "${root}/share/lintian/overrides"
     PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
file(CHMOD "${root}/share/doc/quiz/changelog.gz" "${root}/share/doc/quiz/copyright"
     "${root}/share/lintian/overrides/quiz" "${root}/share/man/man6/quiz.6.gz"
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

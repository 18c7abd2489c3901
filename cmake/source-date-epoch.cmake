# The packages' stamp, in seconds since the epoch: the time that every member of every archive,
# the gzip headers and the zip's entries carry, so that a rebuild of the same sources on another
# machine, at another time, gives the same bytes. A SOURCE_DATE_EPOCH in the environment wins;
# otherwise it is the date of the last commit, which every clone of it shares; in a tree without
# git, the newest modification time of the files that go into the packages.
# Sets QUIZ_SOURCE_DATE_EPOCH.

function(quiz_newest_source_mtime out)
    file(GLOB_RECURSE files LIST_DIRECTORIES false
        "${PROJECT_SOURCE_DIR}/src/*" "${PROJECT_SOURCE_DIR}/doc/*" "${PROJECT_SOURCE_DIR}/cmake/*")
    list(APPEND files "${PROJECT_SOURCE_DIR}/CMakeLists.txt" "${PROJECT_SOURCE_DIR}/LICENSE")
    set(newest 0)
    foreach(file IN LISTS files)
        file(TIMESTAMP "${file}" mtime "%s" UTC)
        if(mtime GREATER newest)
            set(newest "${mtime}")
        endif()
    endforeach()
    # Without git, only a change of a source can move the stamp: each one re-runs configure.
    set_property(DIRECTORY "${PROJECT_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${files})
    set(${out} "${newest}" PARENT_SCOPE)
endfunction()

# quiz_last_commit_date(OUT WHY): the committer date of HEAD, or empty with WHY saying why not. A
# tree that only lies inside some other repository (an unpacked source archive, say) is not
# dated by that repository's commits.
function(quiz_last_commit_date out why)
    set(${out} "" PARENT_SCOPE)
    find_package(Git QUIET)
    if(NOT GIT_EXECUTABLE)
        set(${why} "git is not installed" PARENT_SCOPE)
        return()
    endif()
    set(git "${CMAKE_COMMAND}" -E env LC_ALL=C "${GIT_EXECUTABLE}" -C "${PROJECT_SOURCE_DIR}")
    execute_process(COMMAND ${git} rev-parse --show-toplevel RESULT_VARIABLE status
                    OUTPUT_VARIABLE top ERROR_VARIABLE error OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT status EQUAL 0)
        # git's own words say why: no repository, or one that it will not use (another owner's).
        string(REGEX REPLACE "\n.*" "" error "${error}")
        set(${why} "git takes the source tree for no work tree (${error})" PARENT_SCOPE)
        return()
    endif()
    file(REAL_PATH "${top}" top)
    file(REAL_PATH "${PROJECT_SOURCE_DIR}" source)
    if(NOT top STREQUAL source)
        set(${why} "the source tree is not the top of its git work tree (${top})" PARENT_SCOPE)
        return()
    endif()
    execute_process(COMMAND ${git} log -1 --format=%ct RESULT_VARIABLE status
                    OUTPUT_VARIABLE date ERROR_VARIABLE error OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT status EQUAL 0 OR NOT date MATCHES "^[0-9]+$")
        set(${why} "git gives no date of a last commit" PARENT_SCOPE)
        return()
    endif()
    # A commit, a checkout or a reset moves HEAD and writes these files: the next build then
    # configures again and takes the new date.
    foreach(name HEAD logs/HEAD)
        execute_process(COMMAND ${git} rev-parse --path-format=absolute --git-path "${name}"
                        OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
        if(EXISTS "${path}")
            set_property(DIRECTORY "${PROJECT_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${path}")
        endif()
    endforeach()
    set(${out} "${date}" PARENT_SCOPE)
endfunction()

if(NOT "$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
    set(QUIZ_SOURCE_DATE_EPOCH "$ENV{SOURCE_DATE_EPOCH}")
    if(NOT QUIZ_SOURCE_DATE_EPOCH MATCHES "^[0-9]+$")
        message(FATAL_ERROR "SOURCE_DATE_EPOCH is '${QUIZ_SOURCE_DATE_EPOCH}', not a count of seconds")
    endif()
else()
    quiz_last_commit_date(QUIZ_SOURCE_DATE_EPOCH why)
    if(QUIZ_SOURCE_DATE_EPOCH STREQUAL "")
        quiz_newest_source_mtime(QUIZ_SOURCE_DATE_EPOCH)
        message(STATUS "The packages' stamp is the newest modification time of the sources, "
                       "${QUIZ_SOURCE_DATE_EPOCH}: ${why}")
    endif()
endif()

# Packages of the installed program: a .deb and a .tar.gz on Linux, a .zip of quiz.exe for
# Windows. The program is linked statically, so the packages depend on nothing. The .tar.gz and
# the .zip keep the program as installed, with its line table inside; the .deb ships it stripped,
# as Debian does, and its line table in a quiz-dbgsym package at the build-ID path, where the
# run-time error report looks for it.
set(CPACK_PACKAGE_NAME quiz)
set(CPACK_PACKAGE_VENDOR "Seed 82eed7f5 maintainers")
set(CPACK_PACKAGE_CONTACT "Seed 82eed7f5 maintainers <maintainers@users.noreply.c-seed-82eed7f5.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
# Broken into lines, since a .deb's description keeps the lines it is given.
set(CPACK_PACKAGE_DESCRIPTION
    "Ten fixed multiple-choice questions on introductory computer programming,
up to three tries each for 3, 2 or 1 points, and the score out of 30.
Answers are read one per line from standard input; a failed read or write
stops the program with a run-time error report that names the failing
source line.")
set(CPACK_STRIP_FILES OFF)
set(CPACK_SOURCE_GENERATOR "")

if(WIN32)
    set(CPACK_GENERATOR ZIP)
    set(CPACK_SYSTEM_NAME win64)
else()
    set(CPACK_GENERATOR DEB TGZ)
endif()

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION games)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "")
set(CPACK_QUIZ_SOURCE_DIR "${PROJECT_SOURCE_DIR}")
set(CPACK_QUIZ_OBJCOPY "${CMAKE_OBJCOPY}")
set(CPACK_PRE_BUILD_SCRIPTS "${PROJECT_SOURCE_DIR}/cmake/staged-modes.cmake"
                            "${PROJECT_SOURCE_DIR}/cmake/deb-layout.cmake"
                            "${PROJECT_SOURCE_DIR}/cmake/deb-dbgsym.cmake")
set(CPACK_POST_BUILD_SCRIPTS "${PROJECT_SOURCE_DIR}/cmake/deb-post-build.cmake")

# The packages' stamp (cmake/source-date-epoch.cmake), taken to cpack through the project's CPack
# configuration file.
include(${CMAKE_CURRENT_LIST_DIR}/source-date-epoch.cmake)
set(CPACK_QUIZ_SOURCE_DATE_EPOCH "${QUIZ_SOURCE_DATE_EPOCH}")
set(CPACK_PROJECT_CONFIG_FILE "${PROJECT_SOURCE_DIR}/cmake/cpack-environment.cmake")

include(CPack)

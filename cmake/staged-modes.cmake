# Run by CPack on the staged files of each package before it is packed. The install makes its
# directories with CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS, but through mkdir, which the umask
# still masks (0700 under umask 0077): each one is given its mode here.
include(${CMAKE_CURRENT_LIST_DIR}/directory-modes.cmake)
make_directories_world_readable("${CPACK_TEMPORARY_DIRECTORY}")

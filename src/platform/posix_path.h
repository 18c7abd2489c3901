// The POSIX host's resolution of a path to the file it names, for where /proc cannot name the
// program's own file. It has no counterpart on Windows, whose loader names the module itself, so
// it stands apart from the host-neutral layer; the platform tests reach it, and the program's own
// path built from a start path of their choosing, here.
#pragma once

#include <cstddef>

namespace platform {

// The absolute path of the file that `path` names, NUL-terminated in `out`: a relative path
// counts from the working directory, every symbolic link on the way is followed (a relative
// target from the link's own directory), and no ".", ".." or empty component is left. Gives its
// length; 0, with `out` empty, when a component is missing or cannot be read, when links lead on
// further than the kernel itself follows (a loop), when the working directory cannot be had, or
// when the path, a link's target or the result would not fit in `capacity` bytes or PATH_MAX.
// Nothing is allocated, and the frame is small: the work is done in fixed static buffers, so one
// resolution runs at a time.
std::size_t resolve_path(const char* path, char* out, std::size_t capacity);

// The program's own path where /proc cannot give it, from the path that the program was started
// by: that path resolved, else as it was given, made absolute from the working directory when it
// is relative and that directory can be had; empty when the result would not fit in PATH_MAX.
// NUL-terminated in the storage that own_path() gives.
const char* own_path_without_proc(const char* started_by);

}  // namespace platform

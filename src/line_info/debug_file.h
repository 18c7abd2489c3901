// A separate debug file: what names it in a stripped image (the build ID, the debug link), how
// it proves to belong to that image, and the paths where it may lie. The marks come from the
// image's bytes and are untrusted: every read is bounds-checked, and a name from a debug link is
// used only when it is a plain file name. Paths are built in fixed buffers; one that does not
// fit is no path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "line_info/byte_reader.h"
#include "line_info/image_sections.h"

namespace line_info {

// The descriptor of the first GNU build-ID note among a note section's notes; empty when there
// is none or the notes do not parse.
byte_span build_id_in(byte_span notes, bool big_endian);

// What a .gnu_debuglink section records: a file name, NUL-terminated and padded to 4 bytes,
// then the CRC-32 of the whole debug file in the image's byte order.
struct debug_link {
    std::string_view file_name;  // a plain file name when found
    std::uint32_t crc = 0;
    bool found = false;
};
debug_link debug_link_in(byte_span section, bool big_endian);

// Whether a name from an image can stand as a file name in a directory and nothing else: not
// empty, no more than most_link_name_length bytes, no separator of either host, no NUL, not
// "." or "..".
inline constexpr std::size_t most_link_name_length = 255;
bool is_plain_file_name(std::string_view name);

// The CRC-32 that a debug link records (the reflected polynomial 0xEDB88320, all ones in and
// out), over the whole file: `running` is the CRC of the bytes before these, 0 before the first,
// so that a file is checked piece by piece.
std::uint32_t crc32(byte_span bytes, std::uint32_t running = 0);

// The most that one piece of a file's CRC-32 is read in: a smaller file is read in one.
inline constexpr std::size_t crc32_piece_size = std::size_t{64} * 1024;

// How a host lays out the places of debug files.
struct debug_file_layout {
    char separator;                      // between a directory and a name
    std::string_view system_debug_root;  // empty on a host that has none
};

// A NUL-terminated path, for the OS to open.
struct debug_file_path {
    static constexpr std::size_t capacity = 4096;
    char text[capacity];
    std::size_t length;
    std::string_view view() const { return {text, length}; }
};

// The places to look, in order: the build-ID path under the system root, then the debug link's
// name in the program's directory, in its .debug subdirectory, and under the system root
// followed by the program's directory.
enum class debug_file_place : std::uint8_t {
    by_build_id,
    beside_program,
    in_debug_subdirectory,
    under_system_root,
};
inline constexpr debug_file_place debug_file_places[] = {
    debug_file_place::by_build_id,
    debug_file_place::beside_program,
    debug_file_place::in_debug_subdirectory,
    debug_file_place::under_system_root,
};

// What a search needs of the stripped image and the running program.
struct debug_file_query {
    byte_span build_id;  // empty when the image has none
    debug_link link;     // not found when the image has none
    std::string_view program_path;
    debug_file_layout layout;
};

// The path of one place, into `path`; false when the place does not apply (no build ID, no
// link, no system root, a program path without a directory) or the path does not fit.
bool debug_file_path_for(debug_file_place place, const debug_file_query& query,
                         debug_file_path& path);

// The build ID of a file, read from its note; empty when it has none or the note cannot be read.
byte_span build_id_of(const image_file& file, const image_layout& layout);

// The build ID and debug link of an image that holds no line table, read from its file.
debug_file_query debug_file_query_of(const image_file& file, const image_layout& image,
                                     std::string_view program_path, debug_file_layout layout);

// Whether a candidate found at `place`, whose sections were found, proves to be the image's own.
// Where the image carries a build ID, a file at any place must carry the same one: a debug file
// that has been processed again (compressed, stripped further) keeps its build ID but not its
// CRC, and a file without one is refused. Only an image without one (a PE file, one linked with
// --build-id=none) has its files at the debug link's places proved by the link's CRC-32 of the
// whole file, read piece by piece into one piece of the candidate's memory: that proof reads the
// whole candidate, up to the largest file that its caller opens. At the build ID's place such an
// image proves no file.
bool proves_to_be_own(debug_file_place place, const debug_file_query& query,
                      const image_file& candidate, const image_layout& layout);

}  // namespace line_info

#include "console/line_info_memory.h"

#include <cstdint>
#include <span>

#include "line_info/compressed_section.h"

namespace console {
namespace {

// Why 32 MiB: the quiz as built here is about 1.1 MiB with zlib and libzstd linked in, its debug
// file about 130 KiB, and the three line sections under 9 KiB. The ceiling leaves room many times
// over for a build with other options (a debug build, macro information, another compiler), while
// a stop that reads a file this size and checks its CRC-32 still ends well within a second (about
// 0.13 s natively for two such candidates). Anything larger is taken for something that is not
// the program's file, and the report keeps its plain form. The rooms cost no memory until a stop
// reads into them.
constinit std::uint8_t own_image_bytes[largest_line_info_file]{};
constinit std::uint8_t debug_file_bytes[largest_line_info_file]{};

// As large as a file that is read: the plain form of a file no larger than the ceiling holds no
// more than that in its sections, so whatever reads plain also reads compressed.
constinit std::uint8_t expanded_bytes[largest_expanded_sections]{};

// zlib's state and zstd's context hold wide fields; a cache line's alignment suits both.
alignas(64) constinit std::uint8_t codec_workspace[line_info::codec_workspace_size]{};

}  // namespace

std::span<std::uint8_t> own_image_room() { return own_image_bytes; }

std::span<std::uint8_t> debug_file_room() { return debug_file_bytes; }

line_info::expansion_memory expansion_room() { return {expanded_bytes, codec_workspace}; }

}  // namespace console

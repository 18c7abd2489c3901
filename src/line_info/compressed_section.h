// Making compressed debug sections plain: the step between finding a file's sections and reading
// its line table, so that the line-table reader only ever sees plain bytes. zlib and zstd do the
// decoding; every byte they write and every byte of state they keep lies in memory that the
// caller gives, since the reader allocates nothing and knows nothing of the OS. The sizes in a
// compression header are untrusted: each is checked before any memory is used for it, and the
// bytes expanded must come to it exactly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "line_info/image_sections.h"

namespace line_info {

struct expansion_memory {               // given by the caller, never by line_info
    std::span<std::uint8_t> output;     // uncompressed bytes are placed here from the front
    std::span<std::uint8_t> workspace;  // zlib's inflate state and window, or zstd's static DCtx
};

// What the larger codec needs of the workspace, with room to align its start: zstd's decoding
// context (94 KiB in the libzstd of Debian 12) outweighs zlib's inflate state and window (7 KiB
// and 32 KiB).
inline constexpr std::size_t codec_workspace_size = std::size_t{128} * 1024;

// The most that a zlib stream can expand, per compressed byte; a declared size past it is a lie,
// whatever the codec.
inline constexpr std::uint64_t most_expansion_per_byte = 1032;

// Makes each wanted debug section of a successful search plain: a compressed one is expanded into
// memory.output and its span pointed there. A section that cannot be expanded fails the search
// (search.reason set, sections cleared).
void expand_sections(section_search& search, expansion_memory memory);

}  // namespace line_info

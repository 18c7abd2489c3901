// The plain bytes of a stored section: its bytes read from the file and, when they are
// compressed, expanded by zlib or zstd. Every byte the codecs write and every byte of state they
// keep lies in memory that the file's caller gives, since the reader allocates nothing and knows
// nothing of the OS. The sizes in a compression header are untrusted: each is checked before any
// memory is asked for it, and the bytes expanded must come to it exactly.
#pragma once

#include <cstddef>
#include <cstdint>

#include "line_info/image_sections.h"

namespace line_info {

// The most that one section's plain bytes, or its stored bytes, may take. The quiz's three line
// sections take under 9 KiB and its whole debug file about 130 KiB; 1 GiB leaves room for any
// build of it many times over, keeps a stop's memory and work bounded whatever a header declares,
// and lets every size that reaches a codec fit its 32-bit counts in one piece.
inline constexpr std::uint64_t most_section_size = std::uint64_t{1} << 30;

// The most that a zlib stream can expand, per compressed byte, as zlib's own notes give it
// (1032:1): a declared size past it is a lie that no memory is asked for. zstd has no such bound (a
// run of zeros compresses to almost nothing), so there only the ceiling holds.
inline constexpr std::uint64_t most_zlib_expansion_per_byte = 1032;

// The memory that zlib's output is given past a section's declared size: zlib decodes in its fast
// loop only while the longest match that deflate writes (258 bytes) still fits, and the last 258
// bytes, decoded symbol by symbol, cost several times as much. For the few hundred bytes of the
// quiz's line sections that is about a third of their expansion. A stream that holds more than
// declared still shows: it ends past the declared size or does not end.
inline constexpr std::size_t zlib_output_room = 258;

// What a codec's state takes of the memory asked for it: zlib's inflate state (7 KiB in Debian
// 12's zlib) and, when a stream is inflated in more than one call, its 32 KiB window; zstd's
// decoding context is what ZSTD_estimateDCtxSize gives (94 KiB in Debian 12's libzstd). Either
// gets 8 bytes more, for its start's alignment.
inline constexpr std::size_t zlib_workspace_size = std::size_t{48} * 1024;
std::size_t zstd_workspace_size();

struct plain_section {
    failure reason = failure::none;
    byte_span bytes;  // the plain bytes; empty unless the reason is failure::none
};

// The plain bytes of one found section of `layout`, read from its file and expanded when it is
// compressed. The codec's state is kept in `workspace`, which is asked of the file's memory the
// first time a codec needs more than it holds, and serves the next section too.
plain_section plain_bytes(const image_file& file, const image_layout& layout,
                          const stored_section& section, std::span<std::uint8_t>& workspace);

// The plain bytes of the line sections of a file whose layout has a line table, with its byte
// order and code ranges: what the lookup reads. A .debug_line or .debug_line_str that cannot be
// made plain fails them all, with its reason. .debug_str is read only when a unit header names a
// string in it, and one that cannot be made plain fails only the tables that name one: its
// reason is kept beside the sections.
struct line_sections {
    failure reason = failure::none;
    debug_sections sections;  // empty unless the reason is failure::none
};
line_sections plain_line_sections(const image_file& file, const image_layout& layout);

}  // namespace line_info

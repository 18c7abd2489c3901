#include "line_info/compressed_section.h"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>

// Input is never written through: zlib's next_in is then a pointer to const.
#define ZLIB_CONST
#include <zconf.h>
#include <zlib.h>

#if QUIZ_HAVE_ZSTD
// ZSTD_initStaticDCtx, which builds the decoding context in the caller's memory.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>
#include <zstd_errors.h>
#endif

#include "line_info/byte_reader.h"
#include "line_info/failure.h"
#include "line_info/image_sections.h"

namespace line_info {
namespace {

// ---- zlib ----

// zlib's allocations, over the caller's workspace: it asks for its inflate state and, only when
// a stream is inflated in more than one call, its window, and gives both back only at the end,
// so memory is handed out from the front and never reused.
struct arena {
    void* next;
    std::size_t left;
};

// Moves `start` up to the next multiple of `alignment` (a power of two) and takes the skipped
// bytes off `room`; false when `room` cannot then still hold `bytes`.
bool align_within(std::size_t alignment, std::size_t bytes, void*& start, std::size_t& room) {
    const auto at = reinterpret_cast<std::uintptr_t>(start);
    const std::size_t skip = static_cast<std::size_t>((alignment - at % alignment) % alignment);
    if (skip > room || bytes > room - skip) return false;
    start = static_cast<std::uint8_t*>(start) + skip;
    room -= skip;
    return true;
}

void* arena_allocate(void* opaque, uInt items, uInt size) {
    arena& space = *static_cast<arena*>(opaque);
    const std::uint64_t bytes = std::uint64_t{items} * size;
    if (bytes > space.left) return Z_NULL;
    void* start = space.next;
    if (!align_within(alignof(std::max_align_t), static_cast<std::size_t>(bytes), start,
                      space.left)) {
        return Z_NULL;
    }
    space.next = static_cast<std::uint8_t*>(start) + bytes;
    space.left -= static_cast<std::size_t>(bytes);
    return start;
}

void arena_release(void*, void*) {}

// zlib counts its input and output in uInt, which may be narrower than a section: each is handed
// over in pieces that fit.
uInt next_piece(std::size_t& left) {
    constexpr std::size_t most = std::numeric_limits<uInt>::max();
    const std::size_t piece = left < most ? left : most;
    left -= piece;
    return static_cast<uInt>(piece);
}

// Runs an initialised stream over all of `stream` into all of `out`. Once everything has been
// handed over, Z_FINISH lets zlib write straight into the output without a window of its own.
failure run_inflate(z_stream& z, byte_span stream, std::span<std::uint8_t> out) {
    std::size_t in_left = stream.size;
    std::size_t out_left = out.size();
    z.next_in = stream.bytes;
    z.next_out = out.data();
    z.avail_in = next_piece(in_left);
    z.avail_out = next_piece(out_left);
    for (;;) {
        if (z.avail_in == 0 && in_left != 0) z.avail_in = next_piece(in_left);
        if (z.avail_out == 0 && out_left != 0) z.avail_out = next_piece(out_left);
        const bool all_given = in_left == 0 && out_left == 0;
        const int status = inflate(&z, all_given ? Z_FINISH : Z_NO_FLUSH);
        const bool out_full = z.avail_out == 0 && out_left == 0;
        const bool input_left = z.avail_in != 0 || in_left != 0;
        if (status == Z_STREAM_END) {
            return out_full ? failure::none : failure::expanded_size_mismatch;
        }
        if (status == Z_OK) continue;
        // Stuck with no room left and input still to go: the stream holds more than declared.
        if (status == Z_BUF_ERROR && out_full && input_left) {
            return failure::expanded_size_mismatch;
        }
        if (status == Z_MEM_ERROR) return failure::out_of_expansion_memory;
        // Stuck with no input left, a corrupt stream, or one that needs a preset dictionary.
        return failure::bad_compressed_data;
    }
}

failure inflate_into(byte_span stream, std::span<std::uint8_t> out,
                     std::span<std::uint8_t> workspace) {
    arena space{workspace.data(), workspace.size()};
    z_stream z{};
    z.zalloc = arena_allocate;
    z.zfree = arena_release;
    z.opaque = &space;
    const int started = inflateInit(&z);
    if (started == Z_MEM_ERROR) return failure::out_of_expansion_memory;
    if (started != Z_OK) return failure::bad_compressed_data;
    const failure result = run_inflate(z, stream, out);
    inflateEnd(&z);
    return result;
}

// ---- zstd ----

#if QUIZ_HAVE_ZSTD
constexpr bool zstd_decodes = true;

// Every frame of the stream, one after another, each into the room that the ones before left: a
// linker may write a section as several frames.
failure decode_zstd_into(byte_span stream, std::span<std::uint8_t> out,
                         std::span<std::uint8_t> workspace) {
    void* start = workspace.data();
    std::size_t room = workspace.size();
    // The context must start on an 8-byte boundary.
    if (!align_within(8, 1, start, room)) return failure::out_of_expansion_memory;
    ZSTD_DCtx* context = ZSTD_initStaticDCtx(start, room);
    if (context == nullptr) return failure::out_of_expansion_memory;
    // The frames' headers may state their sizes, which must then add up to the declared one;
    // that is known from the headers alone, before any block is decoded.
    const unsigned long long stated = ZSTD_findDecompressedSize(stream.bytes, stream.size);
    if (stated == ZSTD_CONTENTSIZE_ERROR) return failure::bad_compressed_data;
    if (stated != ZSTD_CONTENTSIZE_UNKNOWN && stated != out.size()) {
        return failure::expanded_size_mismatch;
    }
    const std::size_t produced =
        ZSTD_decompressDCtx(context, out.data(), out.size(), stream.bytes, stream.size);
    if (ZSTD_isError(produced) != 0) {
        // Frames that do not state their sizes and hold more than declared.
        return ZSTD_getErrorCode(produced) == ZSTD_error_dstSize_tooSmall
                   ? failure::expanded_size_mismatch
                   : failure::bad_compressed_data;
    }
    return produced == out.size() ? failure::none : failure::expanded_size_mismatch;
}
#else
constexpr bool zstd_decodes = false;

failure decode_zstd_into(byte_span, std::span<std::uint8_t>, std::span<std::uint8_t>) {
    return failure::compressed_section;
}
#endif

// ---- expansion ----

// Why a section cannot be expanded whatever its bytes: its header, or a form this build lacks.
failure coding_failure(section_coding coding) {
    switch (coding) {
        case section_coding::bad_header: return failure::bad_compression_header;
        case section_coding::unknown_type: return failure::unknown_compression;
        case section_coding::zstd:
            return zstd_decodes ? failure::none : failure::compressed_section;
        case section_coding::plain:
        case section_coding::zlib: break;
    }
    return failure::none;
}

// Whether `size` bytes can come from `compressed` bytes: no more than most_expansion_per_byte
// each, reckoned by division so that no declared size can overflow it.
bool plausible_size(std::uint64_t size, std::size_t compressed) {
    const std::uint64_t least_compressed =
        size / most_expansion_per_byte + (size % most_expansion_per_byte != 0 ? 1 : 0);
    return least_compressed <= compressed;
}

// Expands one section into the output past `used`, and shows it as plain.
failure expand_section(stored_section& stored, byte_span& shown, const expansion_memory& memory,
                       std::size_t& used) {
    if (stored.coding == section_coding::plain) return failure::none;
    const failure unusable = coding_failure(stored.coding);
    if (unusable != failure::none) return unusable;
    if (!plausible_size(stored.size, stored.bytes.size)) return failure::implausible_size;
    if (stored.size > memory.output.size() - used) return failure::out_of_expansion_memory;
    const std::span<std::uint8_t> out =
        memory.output.subspan(used, static_cast<std::size_t>(stored.size));
    const failure decoded = stored.coding == section_coding::zlib
                                ? inflate_into(stored.bytes, out, memory.workspace)
                                : decode_zstd_into(stored.bytes, out, memory.workspace);
    if (decoded != failure::none) return decoded;
    used += out.size();
    stored = {section_coding::plain, out.size(), {out.data(), out.size()}};
    shown = stored.bytes;
    return failure::none;
}

}  // namespace

void expand_sections(section_search& search, expansion_memory memory) {
    if (search.reason != failure::none) return;
    std::size_t used = 0;
    failure reason = expand_section(search.stored.line, search.sections.line, memory, used);
    if (reason == failure::none) {
        reason = expand_section(search.stored.line_str, search.sections.line_str, memory, used);
    }
    if (reason == failure::none) {
        reason = expand_section(search.stored.str, search.sections.str, memory, used);
    }
    if (reason == failure::none) return;
    search.reason = reason;
    search.sections = {};
    search.stored = {};
}

}  // namespace line_info

#include "line_info/compressed_section.h"

#include <cstddef>
#include <cstdint>
#include <memory>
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
#include "line_info/format_constants.h"
#include "line_info/image_file.h"
#include "line_info/image_sections.h"

namespace line_info {
namespace {

using namespace format_constants;

// ---- zlib ----

// zlib's allocations, over the caller's workspace: it asks for its inflate state and, only when
// a stream is inflated in more than one call, its window, and gives both back only at the end,
// so memory is handed out from the front and never reused.
struct arena {
    void* next;
    std::size_t left;
};

void* arena_allocate(void* opaque, uInt items, uInt size) {
    arena& space = *static_cast<arena*>(opaque);
    const std::uint64_t bytes = std::uint64_t{items} * size;
    if (bytes > space.left) return Z_NULL;
    void* start = std::align(alignof(std::max_align_t), static_cast<std::size_t>(bytes), space.next,
                             space.left);
    if (start == nullptr) return Z_NULL;
    space.next = static_cast<std::uint8_t*>(start) + bytes;
    space.left -= static_cast<std::size_t>(bytes);
    return start;
}

void arena_release(void*, void*) {}

// Runs an initialised stream over all of `stream` into `out`, which holds the declared size and
// zlib_output_room past it, in one call: both are below most_section_size plus that room, so
// zlib's 32-bit counts hold them whole, and with everything handed over at once Z_FINISH lets zlib
// write straight into the output without a window of its own.
failure run_inflate(z_stream& z, byte_span stream, std::span<std::uint8_t> out,
                    std::size_t declared) {
    z.next_in = stream.bytes;
    z.next_out = out.data();
    z.avail_in = static_cast<uInt>(stream.size);
    z.avail_out = static_cast<uInt>(out.size());
    const int status = inflate(&z, Z_FINISH);
    if (status == Z_STREAM_END) {
        return z.total_out == declared ? failure::none : failure::expanded_size_mismatch;
    }
    // Stuck with no room left and input still to go: the stream holds more than declared.
    if (status == Z_BUF_ERROR && z.avail_out == 0 && z.avail_in != 0) {
        return failure::expanded_size_mismatch;
    }
    if (status == Z_MEM_ERROR) return failure::out_of_expansion_memory;
    // Stuck with no input left, a corrupt stream, or one that needs a preset dictionary.
    return failure::bad_compressed_data;
}

failure inflate_into(byte_span stream, std::span<std::uint8_t> out, std::size_t declared,
                     std::span<std::uint8_t> workspace) {
    arena space{workspace.data(), workspace.size()};
    z_stream z{};
    z.zalloc = arena_allocate;
    z.zfree = arena_release;
    z.opaque = &space;
    const int started = inflateInit(&z);
    if (started == Z_MEM_ERROR) return failure::out_of_expansion_memory;
    if (started != Z_OK) return failure::bad_compressed_data;
    const failure result = run_inflate(z, stream, out, declared);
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
    if (std::align(8, 1, start, room) == nullptr) return failure::out_of_expansion_memory;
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

// ---- the stored form ----

// How a section's stored bytes stand for its plain bytes, once its header is read.
enum class section_coding : std::uint8_t {
    plain,
    zlib,
    zstd,
    unknown_type,  // a compression header of a type that no reader knows
    bad_header,    // a compressed section too short for its header, or without "ZLIB"
};

struct coded_bytes {
    section_coding coding = section_coding::plain;
    std::uint64_t plain_size = 0;  // the size that the header declares for the plain bytes
    byte_span stream;              // the stored bytes past the header
};

// A header that cannot be read fails the expansion, not the search: the section was found.
coded_bytes bad_header() {
    return {.coding = section_coding::bad_header, .plain_size = 0, .stream = {}};
}

// The older form: "ZLIB", the plain size as 8 bytes big-endian whatever the file's byte order,
// then a zlib stream.
coded_bytes renamed_form(byte_span stored) {
    constexpr std::size_t header_size = 12;
    constexpr std::uint64_t zlib_magic = 0x5a4c4942;  // "ZLIB"
    read_status status;
    byte_reader header = reader_over(stored, true, failure::bad_compression_header, status);
    if (stored.size < header_size || header.unsigned_at(0, 4) != zlib_magic) return bad_header();
    return {.coding = section_coding::zlib,
            .plain_size = header.unsigned_at(4, 8),
            .stream = {stored.bytes + header_size, stored.size - header_size}};
}

// An ELF compression header (Elf32_Chdr or Elf64_Chdr), in the file's class and byte order:
// ch_type, then (past ch_reserved in the 64-bit form) ch_size.
coded_bytes compression_header_form(byte_span stored, const image_layout& layout) {
    const std::size_t header_size = layout.is64 ? 24 : 12;
    if (stored.size < header_size) return bad_header();
    read_status status;
    byte_reader header =
        reader_over(stored, layout.big_endian, failure::bad_compression_header, status);
    const std::uint64_t type = header.unsigned_at(0, 4);
    const section_coding coding = type == ELFCOMPRESS_ZLIB   ? section_coding::zlib
                                  : type == ELFCOMPRESS_ZSTD ? section_coding::zstd
                                                             : section_coding::unknown_type;
    return {.coding = coding,
            .plain_size = layout.is64 ? header.unsigned_at(8, 8) : header.unsigned_at(4, 4),
            .stream = {stored.bytes + header_size, stored.size - header_size}};
}

coded_bytes coded_form(const stored_section& section, byte_span stored,
                       const image_layout& layout) {
    switch (section.compression) {
        case section_compression::none: break;
        case section_compression::compression_header:
            return compression_header_form(stored, layout);
        case section_compression::renamed: return renamed_form(stored);
    }
    return {.coding = section_coding::plain, .plain_size = stored.size, .stream = stored};
}

// ---- expansion ----

plain_section unmade(failure reason) { return {.reason = reason, .bytes = {}}; }
plain_section made(byte_span bytes) { return {.reason = failure::none, .bytes = bytes}; }

line_sections unmade_sections(failure reason) {
    line_sections none;
    none.reason = reason;
    return none;
}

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

// Whether a declared size can be believed before any memory is asked for it: within the
// ceiling, and for zlib within its most expansion, reckoned by division so that no declared size
// can overflow it.
bool plausible_size(const coded_bytes& coded) {
    if (coded.plain_size > most_section_size) return false;
    if (coded.coding != section_coding::zlib) return true;
    const std::uint64_t least_compressed =
        coded.plain_size / most_zlib_expansion_per_byte +
        (coded.plain_size % most_zlib_expansion_per_byte != 0 ? 1 : 0);
    return least_compressed <= coded.stream.size;
}

// The workspace for a codec, asked of the file's memory when the one held is too small.
bool workspace_for(section_coding coding, const image_file& file,
                   std::span<std::uint8_t>& workspace) {
    const std::size_t needed =
        coding == section_coding::zlib ? zlib_workspace_size : zstd_workspace_size();
    if (workspace.size() >= needed) return true;
    workspace = file.memory(file.source, needed);
    return workspace.size() >= needed;
}

plain_section expanded(const image_file& file, const coded_bytes& coded,
                       std::span<std::uint8_t>& workspace) {
    const failure unusable = coding_failure(coded.coding);
    if (unusable != failure::none) return unmade(unusable);
    if (!plausible_size(coded)) return unmade(failure::implausible_size);
    const auto declared = static_cast<std::size_t>(coded.plain_size);
    const std::size_t room = coded.coding == section_coding::zlib ? zlib_output_room : 0;
    const std::span<std::uint8_t> out = file.memory(file.source, declared + room);
    if (out.size() != declared + room || !workspace_for(coded.coding, file, workspace)) {
        return unmade(failure::out_of_expansion_memory);
    }
    const failure decoded = coded.coding == section_coding::zlib
                                ? inflate_into(coded.stream, out, declared, workspace)
                                : decode_zstd_into(coded.stream, out, workspace);
    if (decoded != failure::none) return unmade(decoded);
    return made({out.data(), declared});
}

// A found section of no bytes still counts as found: its bytes are empty, not absent.
constexpr std::uint8_t no_bytes[1] = {0};

}  // namespace

std::size_t zstd_workspace_size() {
#if QUIZ_HAVE_ZSTD
    return ZSTD_estimateDCtxSize() + 8;
#else
    return 0;
#endif
}

plain_section plain_bytes(const image_file& file, const image_layout& layout,
                          const stored_section& section, std::span<std::uint8_t>& workspace) {
    if (!section.found) return {};
    if (section.size > most_section_size) return unmade(failure::implausible_size);
    read_status status;
    const byte_reader stored = read_part(file, section.offset, section.size,
                                         failure::section_outside_image, layout.big_endian, status);
    if (status.reason != failure::none) return unmade(status.reason);
    if (section.size == 0) return made({no_bytes, 0});
    const coded_bytes coded = coded_form(section, stored.span(), layout);
    if (coded.coding == section_coding::plain) return made(coded.stream);
    return expanded(file, coded, workspace);
}

line_sections plain_line_sections(const image_file& file, const image_layout& layout) {
    if (layout.reason != failure::none) return unmade_sections(layout.reason);
    std::span<std::uint8_t> workspace;
    line_sections result;
    result.sections.big_endian = layout.big_endian;
    result.sections.code = layout.code;
    const struct {
        const stored_section& stored;
        byte_span& plain;
    } wanted[] = {{layout.line, result.sections.line},
                  {layout.line_str, result.sections.line_str}};
    for (const auto& [stored, plain] : wanted) {
        const plain_section bytes = plain_bytes(file, layout, stored, workspace);
        if (bytes.reason != failure::none) return unmade_sections(bytes.reason);
        plain = bytes.bytes;
    }
    // Only a table that names a string in .debug_str reads it, and only such a table fails with
    // it: the other tables are read as they are.
    if (names_debug_str(result.sections)) {
        const plain_section str = plain_bytes(file, layout, layout.str, workspace);
        result.sections.str = str.bytes;
        result.sections.str_failure = str.reason;
    }
    return result;
}

}  // namespace line_info

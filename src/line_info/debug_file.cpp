#include "line_info/debug_file.h"

#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include <zlib.h>

#include "line_info/byte_reader.h"
#include "line_info/failure.h"
#include "line_info/format_constants.h"
#include "line_info/image_file.h"
#include "line_info/image_sections.h"

namespace line_info {
namespace {

using namespace format_constants;

constexpr std::uint64_t aligned_to_4(std::uint64_t size) { return (size + 3) & ~std::uint64_t{3}; }

// A note: name size, descriptor size, type, then the name and the descriptor, each padded to 4.
struct note {
    std::string_view name;
    byte_span descriptor;
    std::uint32_t type;
};

note next_note(byte_reader& notes) {
    const std::uint64_t name_size = notes.u32();
    const std::uint64_t descriptor_size = notes.u32();
    const std::uint32_t type = notes.u32();
    const byte_reader name = notes.child(aligned_to_4(name_size)).part(0, name_size);
    const byte_reader descriptor =
        notes.child(aligned_to_4(descriptor_size)).part(0, descriptor_size);
    return {{reinterpret_cast<const char*>(name.bytes), name.size}, descriptor.span(), type};
}

bool same_bytes(byte_span a, byte_span b) {
    return a.size == b.size && (a.size == 0 || std::memcmp(a.bytes, b.bytes, a.size) == 0);
}

// Appends to a path buffer; once a piece does not fit the path is spoilt for good.
struct path_builder {
    debug_file_path& path;
    bool fits = true;

    void add(std::string_view piece) {
        // One byte stays for the NUL.
        if (!fits || piece.size() >= debug_file_path::capacity - path.length) {
            fits = false;
            return;
        }
        std::memcpy(path.text + path.length, piece.data(), piece.size());
        path.length += piece.size();
    }

    void add_hex(byte_span bytes) {
        static constexpr char hex_digit[] = "0123456789abcdef";
        for (std::size_t i = 0; i < bytes.size; ++i) {
            const char pair[2] = {hex_digit[bytes.bytes[i] >> 4], hex_digit[bytes.bytes[i] & 0xF]};
            add({pair, 2});
        }
    }

    bool finish() {
        if (fits) path.text[path.length] = '\0';
        return fits;
    }
};

// The program's directory: its path up to the last separator, without it. A host whose
// separator is not '/' also takes '/', as Windows does.
bool program_directory(std::string_view program_path, char separator, std::string_view& directory) {
    for (std::size_t i = program_path.size(); i-- > 0;) {
        if (program_path[i] == separator || program_path[i] == '/') {
            directory = program_path.substr(0, i);
            return true;
        }
    }
    return false;
}

bool build_id_path(const debug_file_query& query, path_builder& builder) {
    const byte_span id = query.build_id;
    // The first byte names the subdirectory, the rest the file.
    if (id.size < 2 || query.layout.system_debug_root.empty()) return false;
    const char separator[1] = {query.layout.separator};
    builder.add(query.layout.system_debug_root);
    builder.add({separator, 1});
    builder.add(".build-id");
    builder.add({separator, 1});
    builder.add_hex({id.bytes, 1});
    builder.add({separator, 1});
    builder.add_hex({id.bytes + 1, id.size - 1});
    builder.add(".debug");
    return builder.finish();
}

bool debug_link_path(debug_file_place place, const debug_file_query& query, path_builder& builder) {
    std::string_view directory;
    if (!query.link.found ||
        !program_directory(query.program_path, query.layout.separator, directory)) {
        return false;
    }
    const char separator[1] = {query.layout.separator};
    if (place == debug_file_place::under_system_root) {
        if (query.layout.system_debug_root.empty()) return false;
        builder.add(query.layout.system_debug_root);
    }
    builder.add(directory);
    builder.add({separator, 1});
    if (place == debug_file_place::in_debug_subdirectory) {
        builder.add(".debug");
        builder.add({separator, 1});
    }
    builder.add(query.link.file_name);
    return builder.finish();
}

// A mark's bytes as the file stores them: the search refuses a compressed one, so none is
// expanded.
byte_reader marks_of(const image_file& file, const image_layout& layout,
                     const stored_section& section, read_status& status) {
    if (!section.found) return reader_over({}, layout.big_endian, failure::truncated_image, status);
    return read_part(file, section.offset, section.size, failure::section_outside_image,
                     layout.big_endian, status);
}

// How a file found at a place proves to be the image's own. Where the image carries a build ID,
// a file at any place must carry the same one: a debug file that has been processed again
// (compressed, stripped further) keeps its build ID but not its CRC. Only an image without one
// (a PE file, one linked with --build-id=none) has its files at the debug link's places proved by
// the link's CRC-32 of the whole file.
enum class debug_file_proof : std::uint8_t { build_id, crc32, none };

debug_file_proof proof_at(debug_file_place place, const debug_file_query& query) {
    if (query.build_id.size != 0) return debug_file_proof::build_id;
    if (place != debug_file_place::by_build_id && query.link.found) return debug_file_proof::crc32;
    return debug_file_proof::none;
}

bool carries_build_id(const image_file& candidate, const image_layout& layout,
                      const debug_file_query& query) {
    const byte_span id = build_id_of(candidate, layout);
    return id.size != 0 && same_bytes(id, query.build_id);
}

// The CRC-32 of the whole file, read piece by piece into one piece of the file's memory; none
// when the piece cannot be had or a read fails.
struct whole_file_crc {
    bool read = false;
    std::uint32_t crc = 0;
};

whole_file_crc crc_of_file(const image_file& file) {
    const std::size_t piece_size =
        file.size < crc32_piece_size ? static_cast<std::size_t>(file.size) : crc32_piece_size;
    const std::span<std::uint8_t> piece = file.memory(file.source, piece_size);
    if (piece.size() != piece_size) return {};
    std::uint32_t crc = 0;
    for (std::uint64_t at = 0; at < file.size;) {
        const std::uint64_t left = file.size - at;
        const std::span<std::uint8_t> next =
            piece.first(left < piece.size() ? static_cast<std::size_t>(left) : piece.size());
        if (!file.read(file.source, at, next)) return {};
        crc = crc32({next.data(), next.size()}, crc);
        at += next.size();
    }
    return {.read = true, .crc = crc};
}

}  // namespace

byte_span build_id_in(byte_span notes, bool big_endian) {
    read_status status;
    byte_reader reader = reader_over(notes, big_endian, failure::truncated_image, status);
    while (!reader.at_end() && !reader.failed()) {
        const note found = next_note(reader);
        if (reader.failed()) break;
        if (found.type == NT_GNU_BUILD_ID && found.name == std::string_view("GNU\0", 4)) {
            return found.descriptor;
        }
    }
    return {};
}

debug_link debug_link_in(byte_span section, bool big_endian) {
    read_status status;
    byte_reader reader = reader_over(section, big_endian, failure::truncated_image, status);
    const std::string_view name = reader.c_string();
    reader.skip(aligned_to_4(name.size() + 1) - (name.size() + 1));
    const std::uint32_t crc = reader.u32();
    if (reader.failed() || !is_plain_file_name(name)) return {};
    return {.file_name = name, .crc = crc, .found = true};
}

bool is_plain_file_name(std::string_view name) {
    if (name.empty() || name.size() > most_link_name_length) return false;
    if (name == "." || name == "..") return false;
    for (const char c : name) {
        if (c == '/' || c == '\\' || c == '\0') return false;
    }
    return true;
}

std::uint32_t crc32(byte_span bytes, std::uint32_t running) {
    // zlib's CRC-32 is this one, and takes the whole length at once.
    return static_cast<std::uint32_t>(crc32_z(running, bytes.bytes, bytes.size));
}

bool debug_file_path_for(debug_file_place place, const debug_file_query& query,
                         debug_file_path& path) {
    path.length = 0;
    path_builder builder{path};
    if (place == debug_file_place::by_build_id) return build_id_path(query, builder);
    return debug_link_path(place, query, builder);
}

byte_span build_id_of(const image_file& file, const image_layout& layout) {
    read_status status;
    const byte_reader note = marks_of(file, layout, layout.build_id_note, status);
    return status.reason == failure::none ? build_id_in(note.span(), layout.big_endian)
                                          : byte_span{};
}

debug_file_query debug_file_query_of(const image_file& file, const image_layout& image,
                                     std::string_view program_path, debug_file_layout layout) {
    read_status status;
    const byte_reader link = marks_of(file, image, image.debug_link, status);
    return {.build_id = build_id_of(file, image),
            .link = status.reason == failure::none ? debug_link_in(link.span(), image.big_endian)
                                                   : debug_link{},
            .program_path = program_path,
            .layout = layout};
}

bool proves_to_be_own(debug_file_place place, const debug_file_query& query,
                      const image_file& candidate, const image_layout& layout) {
    switch (proof_at(place, query)) {
        case debug_file_proof::build_id: return carries_build_id(candidate, layout, query);
        case debug_file_proof::crc32: {
            const whole_file_crc whole = crc_of_file(candidate);
            return whole.read && whole.crc == query.link.crc;
        }
        case debug_file_proof::none: break;
    }
    return false;
}

}  // namespace line_info

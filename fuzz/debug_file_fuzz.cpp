// Feeds untrusted bytes to the reading of a separate debug file's marks: the input is read as an
// image file, whose build-ID note and debug link name the places to look, and as a note section
// and a .gnu_debuglink section by themselves, in either byte order. Whatever the bytes, a build
// ID and a link name lie inside the bytes they were read from (the input, or the memory that the
// image's parts are read into), a link name is a plain file name, and every path
// built fits its buffer and ends with a NUL.
//
// The seeds in corpus/debug_file: tiny_stripped.elf, a `gcc -g -Os -nostdlib -static
// -Wl,--build-id -Wl,-z,noseparate-code -Wl,-z,max-page-size=16` build of
// `void _start(void) { for (;;) {} }`, stripped with `strip --strip-debug` and linked with
// `objcopy --add-gnu-debuglink` to tiny.debug, its `objcopy --only-keep-debug` file, also a seed;
// tiny_stripped.exe, the same for `x86_64-w64-mingw32-gcc -g -Os -nostdlib -e _start
// -Wl,--file-alignment=16`, linked to its debug file; build_id_note and debug_link, those two
// sections of tiny_stripped.elf, dumped with `objcopy --dump-section`; tiny_zlib_gnu.debug,
// tiny.debug after `objcopy --compress-debug-sections=zlib-gnu`; forty_lines_zlib.debug and
// forty_lines_zstd.debug, `objcopy --only-keep-debug --compress-debug-sections=zlib` and `=zstd`
// of a build as tiny_stripped.elf's of a C program with 40 statements in `void _start(void)`
// (objcopy leaves tiny.debug's sections plain in those forms: they would not get smaller).
// A debug file that proves to be the image's own is expanded, as the report does it, into fixed
// memory: whatever its headers declare, the expansion fails or gives plain sections.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "line_info/compressed_section.h"
#include "line_info/debug_file.h"
#include "line_info/image_sections.h"

namespace {

using line_info::byte_span;

bool inside(const void* start, std::size_t size, const std::uint8_t* data, std::size_t length) {
    const auto* begin = static_cast<const std::uint8_t*>(start);
    return size == 0 || (begin >= data && begin + size <= data + length);
}

void check_link(const line_info::debug_link& link, const std::uint8_t* data, std::size_t size) {
    if (!link.found) return;
    if (!line_info::is_plain_file_name(link.file_name) ||
        !inside(link.file_name.data(), link.file_name.size(), data, size)) {
        __builtin_trap();
    }
}

void check_build_id(byte_span id, const std::uint8_t* data, std::size_t size) {
    if (!inside(id.bytes, id.size, data, size)) __builtin_trap();
}

// Every place's path, for a host of each layout and a program path taken from the input.
void check_paths(const line_info::image_file& file, const line_info::image_layout& image,
                 const std::uint8_t* data, std::size_t size, std::span<const std::uint8_t> memory) {
    static line_info::debug_file_path path;
    const std::string_view program(reinterpret_cast<const char*>(data), size < 300 ? size : 300);
    for (const line_info::debug_file_layout layout :
         {line_info::debug_file_layout{'/', "/usr/lib/debug"},
          line_info::debug_file_layout{'\\', ""}}) {
        const line_info::debug_file_query query =
            line_info::debug_file_query_of(file, image, program, layout);
        check_build_id(query.build_id, memory.data(), memory.size());
        check_link(query.link, memory.data(), memory.size());
        for (const line_info::debug_file_place place : line_info::debug_file_places) {
            if (!line_info::debug_file_path_for(place, query, path)) continue;
            if (path.length >= line_info::debug_file_path::capacity ||
                path.text[path.length] != '\0') {
                __builtin_trap();
            }
            // The input proves to be the image's own or not; either answer is fine, but the
            // proof must read only what it is given.
            line_info::proves_to_be_own(place, query, file, image);
        }
    }
}

// The expansion of the input's own sections: a failed one leaves no sections.
void check_expansion(const line_info::image_file& file, const line_info::image_layout& image) {
    const line_info::line_sections found = line_info::plain_line_sections(file, image);
    if (found.reason != line_info::failure::none && found.sections.line.bytes != nullptr) {
        __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    alignas(16) static std::uint8_t memory[std::size_t{2} << 20];
    line_info::image_in_memory in_memory{.bytes = {data, size}, .spare = memory};
    const line_info::image_file file = line_info::file_of(in_memory);
    const line_info::image_layout image = line_info::find_debug_sections(file);
    if (image.reason == line_info::failure::none ||
        image.reason == line_info::failure::no_line_section) {
        check_paths(file, image, data, size, memory);
    }
    check_expansion(file, image);
    for (const bool big_endian : {false, true}) {
        check_build_id(line_info::build_id_in({data, size}, big_endian), data, size);
        check_link(line_info::debug_link_in({data, size}, big_endian), data, size);
    }
    return 0;
}

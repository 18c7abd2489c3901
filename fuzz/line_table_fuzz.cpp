// Feeds untrusted bytes to the section finder and to the line-table reader. The input is read
// both as an image file and directly as debug sections: when its last 4 bytes (little endian)
// give a length that fits, that many leading bytes are .debug_line and the bytes between them
// and the last 4 are .debug_line_str and .debug_str; otherwise all of it is .debug_line and its
// second half the name sections. The addresses looked up come from the input, among them the
// operand of the first DW_LNE_set_address, so that lookups also reach rows that exist.
//
// The seeds in corpus/line_table: *_debug_line are .debug_line + .debug_line_str + their split
// length, taken with `objcopy --dump-section` from a two-function program (one function in a
// header) linked with `-O1 -nostartfiles -Wl,-e,main` by g++ -g (DWARF 5), g++ -gdwarf-4,
// g++ -gdwarf-2 -gstrict-dwarf (DWARF 3) and clang++ -g; tiny_object.elf is that program's
// `g++ -g -Os -c` object, made smaller by removing .debug_info, .debug_abbrev, .debug_aranges
// and .debug_rnglists (and their relocations) with objcopy;
// tiny_mingw.exe is a `x86_64-w64-mingw32-gcc -g -O1 -nostdlib` build of a C equivalent.
// gcc_gc_sections_pie_debug_line and clang_dwarf64_debug_line, in the same form, come from a C
// program like the real-compiler test's, made small (main with an inline function from a header,
// a second file, and a 40-statement function that nothing calls): `gcc -gdwarf-5 -O0 -fPIE
// -ffunction-sections -pie -Wl,--gc-sections` of all three, whose discarded function's sequence
// starts at 0, and `clang -gdwarf-5 -gdwarf64 -O0` of the first two, whose units are 64-bit.
// The compressed seeds: tiny_object_zlib.elf and tiny_object_zlib_gnu.elf are tiny_object.elf
// after `objcopy --compress-debug-sections=zlib` and `=zlib-gnu` (objcopy leaves a section plain
// where compression would not make it smaller, and it leaves all of them so for zstd);
// tiny_mingw_zdebug.exe is tiny_mingw.exe after `x86_64-w64-mingw32-objcopy
// --compress-debug-sections`, whose .zdebug_line has its long name in the string table;
// forty_lines_zlib.elf, forty_lines_zstd.elf and forty_lines_zlib_gnu.elf are a C program of 40
// statements in `void _start(void)`, built as tiny_stripped.elf of the debug_file corpus is, less
// .debug_info, .debug_abbrev, .debug_aranges and .comment (objcopy --remove-section), then
// compressed by objcopy in each form. The expansion gets fixed memory, as the report's does.
#include "line_info/compressed_section.h"
#include "line_info/image_sections.h"
#include "line_info/line_table.h"

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>
#include <string_view>

namespace {

std::uint64_t u64_at(const std::uint8_t* data, std::size_t size, std::size_t at) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < 8 && at + i < size; ++i) {
        value |= std::uint64_t{data[at + i]} << (8 * i);
    }
    return value;
}

// The operand of the first 8-byte DW_LNE_set_address (00 09 02), or 0.
std::uint64_t first_set_address(const std::uint8_t* data, std::size_t size) {
    for (std::size_t i = 0; i + 3 <= size; ++i) {
        if (data[i] == 0 && data[i + 1] == 9 && data[i + 2] == 2) return u64_at(data, size, i + 3);
    }
    return 0;
}

// Checks the answer's views lie inside the given sections, which the reader promises.
bool inside(std::string_view text, const line_info::byte_span& span) {
    const auto* begin = reinterpret_cast<const char*>(span.bytes);
    return text.empty() || (span.bytes != nullptr && text.data() >= begin &&
                            text.data() + text.size() <= begin + span.size);
}

void check_views(const line_info::debug_sections& sections, std::string_view text) {
    if (!inside(text, sections.line) && !inside(text, sections.line_str) &&
        !inside(text, sections.str)) {
        __builtin_trap();
    }
}

// Every answer lies inside the given sections, an unreadable table is unreadable for every
// address with the same reason, and one pass over all the addresses answers as one lookup each.
void look_up_some(const line_info::debug_sections& sections, const std::uint8_t* data,
                  std::size_t size) {
    const std::uint64_t start = first_set_address(data, size);
    const std::uint64_t addresses[] = {0,
                                       1,
                                       start,
                                       start + 1,
                                       start + 8,
                                       start + 0x40,
                                       ~std::uint64_t{0},
                                       u64_at(data, size, size > 8 ? size - 8 : 0),
                                       start + 2,
                                       start + 3,
                                       start + 0x100,
                                       0x1000};
    line_info::lookup_result together[std::size(addresses)];
    line_info::look_up(sections, addresses, together);
    for (std::size_t i = 0; i < std::size(addresses); ++i) {
        const line_info::lookup_result alone = line_info::look_up(sections, addresses[i]);
        if (alone.status != together[i].status || alone.reason != together[i].reason ||
            alone.position.line != together[i].position.line ||
            alone.position.file_name.data() != together[i].position.file_name.data()) {
            __builtin_trap();
        }
        if ((alone.status == line_info::lookup_status::unreadable) !=
            (together[0].status == line_info::lookup_status::unreadable)) {
            __builtin_trap();
        }
        if (alone.status == line_info::lookup_status::found) {
            check_views(sections, alone.position.directory);
            check_views(sections, alone.position.file_name);
        }
    }
}

line_info::debug_sections raw_sections(const std::uint8_t* data, std::size_t size) {
    line_info::debug_sections raw;
    raw.line = {data, size};
    raw.line_str = {data + size / 2, size - size / 2};
    if (size >= 4) {
        const std::uint64_t line_size = u64_at(data, size, size - 4);
        if (line_size <= size - 4) {
            raw.line = {data, static_cast<std::size_t>(line_size)};
            raw.line_str = {data + line_size, size - 4 - static_cast<std::size_t>(line_size)};
        }
    }
    raw.str = raw.line_str;
    raw.big_endian = size > 0 && (data[0] & 0x80) != 0;
    return raw;
}

// After an expansion every section lies inside the input or the memory given; a failed one
// leaves none.
void check_expanded(const line_info::line_sections& found, const std::uint8_t* data,
                    std::size_t size, std::span<std::uint8_t> memory) {
    const line_info::byte_span input{data, size};
    const line_info::byte_span given{memory.data(), memory.size()};
    const line_info::byte_span shown[] = {found.sections.line, found.sections.line_str,
                                          found.sections.str};
    for (const line_info::byte_span section : shown) {
        const std::string_view bytes(reinterpret_cast<const char*>(section.bytes), section.size);
        const bool failed = found.reason != line_info::failure::none;
        if (failed && section.bytes != nullptr) __builtin_trap();
        if (!inside(bytes, input) && !inside(bytes, given)) __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    alignas(16) static std::uint8_t memory[std::size_t{2} << 20];
    line_info::image_in_memory in_memory{.bytes = {data, size}, .spare = memory};
    const line_info::image_file file = line_info::file_of(in_memory);
    const line_info::line_sections found =
        line_info::plain_line_sections(file, line_info::find_debug_sections(file));
    check_expanded(found, data, size, memory);
    if (found.reason == line_info::failure::none) look_up_some(found.sections, data, size);
    look_up_some(raw_sections(data, size), data, size);
    return 0;
}

#include "console/line_info_source.h"

#include <cstddef>
#include <cstdint>
#include <span>

#include "console/line_info_memory.h"
#include "line_info/byte_reader.h"
#include "line_info/compressed_section.h"
#include "line_info/debug_file.h"
#include "line_info/failure.h"
#include "line_info/image_file.h"
#include "line_info/image_sections.h"
#include "platform/platform.h"

namespace console {
namespace {

// The largest file that is opened: the program's own image, or one debug file. Only its headers
// and the sections used are read, so its size costs nothing itself, but for a debug file proved
// by the debug link's CRC-32 (a program without a build ID: every PE program, and one linked with
// --build-id=none), which is read whole, this far at most. The ceiling is the same as a
// section's, so that every offset and size within the file is one the reader takes whole.
constexpr std::uint64_t largest_line_info_file = line_info::most_section_size;

// Bytes of an opened file, read into the reader's buffer.
bool read_from_file(void* source, std::uint64_t offset, std::span<std::uint8_t> buffer) {
    const auto& file = *static_cast<const platform::opened_file*>(source);
    return platform::read_file_at(file, offset, buffer.data(), buffer.size());
}

std::span<std::uint8_t> memory_for_file(void*, std::size_t count) { return stop_memory(count); }

// The file at a path, opened for the reader; not opened when it is larger than the ceiling.
struct line_info_file {
    platform::opened_file opened;

    explicit line_info_file(const char* path) : opened(platform::open_file(path)) {
        if (opened.opened && opened.size > largest_line_info_file) {
            platform::close_file(opened);
            opened = {};
        }
    }
    ~line_info_file() { platform::close_file(opened); }
    line_info_file(const line_info_file&) = delete;
    line_info_file& operator=(const line_info_file&) = delete;

    line_info::image_file file() {
        return {.size = opened.opened ? opened.size : 0,
                .read = read_from_file,
                .memory = memory_for_file,
                .source = &opened};
    }
};

line_info::debug_file_layout host_layout() {
    const platform::debug_file_layout layout = platform::host_debug_file_layout();
    return {layout.separator, layout.system_debug_root};
}

// The line sections of the file at one place, when it is there and proves to be the image's own.
// Its line sections are read only once it has proved so: they cost memory and, compressed, time.
// One whose sections cannot be read serves no better than a missing one.
bool search_place(line_info::debug_file_place place, const line_info::debug_file_query& query,
                  line_info::line_sections& found) {
    // Static because a path is 4 KiB, and a stop comes at whatever depth the stopped program
    // had reached, with no telling how much of its stack is left. Nothing else can be using it:
    // a process stops once, and its search tries one place at a time.
    static line_info::debug_file_path path;
    if (!line_info::debug_file_path_for(place, query, path)) return false;
    line_info_file candidate(path.text);
    if (!candidate.opened.opened) return false;
    const line_info::image_layout layout = line_info::find_debug_sections(candidate.file());
    if (layout.reason != line_info::failure::none) return false;
    if (!line_info::proves_to_be_own(place, query, candidate.file(), layout)) return false;
    found = line_info::plain_line_sections(candidate.file(), layout);
    return found.reason == line_info::failure::none;
}

// A program without usable line information.
constexpr located_line_info not_found{
    .state = line_info_state::unreadable, .sections = {}, .load_bias = 0};

// The found sections, with the bias of the running image from the base that the program's own
// file records: a debug file's addresses are the image's.
located_line_info located(const line_info::line_sections& found, std::uint64_t recorded_base) {
    if (found.reason != line_info::failure::none) return not_found;
    return {.state = line_info_state::usable,
            .sections = found.sections,
            .load_bias = platform::image_base() - static_cast<std::uintptr_t>(recorded_base)};
}

}  // namespace

located_line_info locate_program_line_info() {
    line_info_file own(platform::own_image_path());
    if (!own.opened.opened) return not_found;
    const line_info::image_layout image = line_info::find_debug_sections(own.file());
    if (image.reason == line_info::failure::none) {
        return located(line_info::plain_line_sections(own.file(), image), image.recorded_base);
    }
    if (image.reason != line_info::failure::no_line_section) return not_found;
    const line_info::debug_file_query query =
        line_info::debug_file_query_of(own.file(), image, platform::own_path(), host_layout());
    line_info::line_sections found;
    for (const line_info::debug_file_place place : line_info::debug_file_places) {
        if (search_place(place, query, found)) return located(found, image.recorded_base);
    }
    return not_found;
}

}  // namespace console

#include "console/line_info_source.h"

#include "console/line_info_memory.h"
#include "line_info/compressed_section.h"
#include "line_info/debug_file.h"
#include "platform/platform.h"

namespace console {
namespace {

// The whole file at a path, read into a room of the fixed memory; empty when it cannot be read.
line_info::byte_span read_into(const char* path, std::span<std::uint8_t> room) {
    return {room.data(), platform::read_file(path, room.data(), room.size())};
}

line_info::debug_file_layout host_layout() {
    const platform::debug_file_layout layout = platform::host_debug_file_layout();
    return {layout.separator, layout.system_debug_root};
}

// The sections of the file at one place, when it is there and proves to be the image's own; a
// file that does not is never read again, and the next place's file takes its room.
bool search_place(line_info::debug_file_place place, const line_info::debug_file_query& query,
                  line_info::section_search& found) {
    // A path is 4 KiB: kept in static storage, not on the stack of the stopped program, whose
    // depth the stop does not know.
    static line_info::debug_file_path path;
    if (!line_info::debug_file_path_for(place, query, path)) return false;
    const line_info::byte_span file = read_into(path.text, debug_file_room());
    if (file.size == 0) return false;
    line_info::section_search candidate = line_info::find_debug_sections(file);
    if (!line_info::debug_file_belongs(place, query, file, candidate)) return false;
    // Expanded only once it has proved to be the program's own: expanding costs time, and the
    // room for expanded sections holds one file's. One whose sections cannot be expanded serves
    // no better than a missing one.
    line_info::expand_sections(candidate, expansion_room());
    if (candidate.reason != line_info::failure::none) return false;
    found = candidate;
    return true;
}

}  // namespace

line_info::section_search locate_program_line_info() {
    line_info::section_search image =
        line_info::find_debug_sections(read_into(platform::own_image_path(), own_image_room()));
    if (image.reason == line_info::failure::none) {
        line_info::expand_sections(image, expansion_room());
        return image;
    }
    if (image.reason != line_info::failure::no_line_section) return image;
    const line_info::debug_file_query query =
        line_info::debug_file_query_of(image, platform::own_path(), host_layout());
    line_info::section_search found{};
    for (const line_info::debug_file_place place : line_info::debug_file_places) {
        if (!search_place(place, query, found)) continue;
        // Run-time addresses lie as far from the debug file's as from the image's, whose base
        // the loader placed.
        found.recorded_base = image.recorded_base;
        return found;
    }
    return image;
}

}  // namespace console

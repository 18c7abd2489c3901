#include "console/line_info_source.h"

#include <cstdint>
#include <span>

#include "console/line_info_memory.h"
#include "line_info/byte_reader.h"
#include "line_info/compressed_section.h"
#include "line_info/debug_file.h"
#include "line_info/failure.h"
#include "line_info/image_sections.h"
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
    // Static because a path is 4 KiB, and a stop comes at whatever depth the stopped program
    // had reached, with no telling how much of its stack is left. Nothing else can be using it:
    // a process stops once, and its search tries one place at a time.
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

// A program without usable line information: the reason is all there is to tell.
program_sections not_found(line_info::failure reason) {
    return {.reason = reason, .sections = {}, .load_bias = 0};
}

// The found sections, with the bias of the running image from the base that the program's own
// file records: a debug file's addresses are the image's.
program_sections found_sections(const line_info::section_search& found,
                                std::uint64_t recorded_base) {
    if (found.reason != line_info::failure::none) return not_found(found.reason);
    return {.reason = line_info::failure::none,
            .sections = found.sections,
            .load_bias = platform::image_base() - static_cast<std::uintptr_t>(recorded_base)};
}

}  // namespace

program_sections locate_program_line_info() {
    line_info::section_search image =
        line_info::find_debug_sections(read_into(platform::own_image_path(), own_image_room()));
    if (image.reason == line_info::failure::none) {
        line_info::expand_sections(image, expansion_room());
        return found_sections(image, image.recorded_base);
    }
    if (image.reason != line_info::failure::no_line_section) return not_found(image.reason);
    const line_info::debug_file_query query =
        line_info::debug_file_query_of(image, platform::own_path(), host_layout());
    line_info::section_search found{};
    for (const line_info::debug_file_place place : line_info::debug_file_places) {
        if (search_place(place, query, found)) return found_sections(found, image.recorded_base);
    }
    return not_found(image.reason);
}

}  // namespace console

#include "console/line_info_source.h"

#include "line_info/debug_file.h"
#include "platform/platform.h"

namespace console {
namespace {

line_info::byte_span span_of(platform::image_view view) { return {view.bytes, view.size}; }

line_info::debug_file_layout host_layout() {
    const platform::debug_file_places places = platform::debug_file_layout();
    return {places.separator, places.system_debug_root};
}

// The sections of the file at one place, when it is there and proves to be the image's own; a
// file that does not is given back and never read again.
bool search_place(line_info::debug_file_place place, const line_info::debug_file_names& names,
                  line_info::section_search& found) {
    static line_info::debug_file_path path;
    if (!line_info::debug_file_path_for(place, names, path)) return false;
    const platform::image_view file = platform::map_file(path.text);
    if (file.size == 0) return false;
    const line_info::section_search candidate = line_info::find_debug_sections(span_of(file));
    if (!line_info::debug_file_belongs(place, names, span_of(file), candidate)) {
        platform::unmap_file(file);
        return false;
    }
    found = candidate;
    return true;
}

}  // namespace

line_info::section_search locate_program_line_info() {
    const line_info::section_search image =
        line_info::find_debug_sections(span_of(platform::own_image()));
    if (image.reason != line_info::failure::no_line_section) return image;
    const line_info::debug_file_names names =
        line_info::debug_file_names_of(image, platform::own_path(), host_layout());
    line_info::section_search found{};
    for (const line_info::debug_file_place place : line_info::debug_file_places) {
        if (!search_place(place, names, found)) continue;
        // Run-time addresses lie as far from the debug file's as from the image's, whose base
        // the loader placed.
        found.recorded_base = image.recorded_base;
        return found;
    }
    return image;
}

}  // namespace console

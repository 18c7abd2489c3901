// The line-information reader's answers for one image file, for the real-compiler test to
// compare with its oracles. Reads hexadecimal addresses, one a line, from standard input, and
// looks them all up together, as the report does; writes "image <reason>", then for each
// address "<address> found <line> <path>", "<address> no_row" or "<address> unreadable <reason>".
// The path is the file's name with its recorded directory in front, as a report joins them.
// Compressed debug sections are expanded first.
#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "line_info/compressed_section.h"
#include "line_info/image_sections.h"
#include "line_info/line_table.h"

namespace {

const char* name_of(line_info::failure reason) {
    using line_info::failure;
    switch (reason) {
        case failure::none: return "none";
        case failure::not_an_image: return "not_an_image";
        case failure::truncated_image: return "truncated_image";
        case failure::bad_section_table: return "bad_section_table";
        case failure::section_outside_image: return "section_outside_image";
        case failure::no_line_section: return "no_line_section";
        case failure::compressed_section: return "compressed_section";
        case failure::unreadable_file: return "unreadable_file";
        case failure::bad_compression_header: return "bad_compression_header";
        case failure::unknown_compression: return "unknown_compression";
        case failure::implausible_size: return "implausible_size";
        case failure::out_of_expansion_memory: return "out_of_expansion_memory";
        case failure::bad_compressed_data: return "bad_compressed_data";
        case failure::expanded_size_mismatch: return "expanded_size_mismatch";
        case failure::truncated_unit: return "truncated_unit";
        case failure::reserved_unit_length: return "reserved_unit_length";
        case failure::bad_version: return "bad_version";
        case failure::bad_address_size: return "bad_address_size";
        case failure::bad_header_field: return "bad_header_field";
        case failure::header_length_mismatch: return "header_length_mismatch";
        case failure::unknown_form: return "unknown_form";
        case failure::entry_format_without_path: return "entry_format_without_path";
        case failure::string_outside_section: return "string_outside_section";
        case failure::bad_set_address: return "bad_set_address";
        case failure::bad_extended_length: return "bad_extended_length";
        case failure::line_below_zero: return "line_below_zero";
    }
    return "?";
}

std::string path_of(const line_info::source_position& position) {
    if (position.file_name.empty()) return "(Unknown file)";
    std::string path(position.directory);
    if (!path.empty() && path.back() != '/') path += '/';
    return path + std::string(position.file_name);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <image file> < addresses\n", argv[0]);
        return 2;
    }
    std::ifstream file(argv[1], std::ios::binary);
    const std::vector<std::uint8_t> image((std::istreambuf_iterator<char>(file)),
                                          std::istreambuf_iterator<char>());
    // Compressed sections are expanded as the report does it, into memory that is asked for as
    // the sections' headers declare; 64 MiB is more than any test program's need.
    std::vector<std::uint8_t> spare(std::size_t{64} << 20);
    line_info::image_in_memory in_memory{.bytes = {image.data(), image.size()}, .spare = spare};
    const line_info::image_file image_file = line_info::file_of(in_memory);
    const line_info::line_sections search =
        line_info::plain_line_sections(image_file, line_info::find_debug_sections(image_file));
    std::printf("image %s\n", name_of(search.reason));

    std::vector<std::uint64_t> addresses;
    std::uint64_t address = 0;
    while (std::scanf("%" SCNx64, &address) == 1) addresses.push_back(address);
    std::vector<line_info::lookup_result> results(addresses.size());
    if (search.reason == line_info::failure::none) {
        line_info::look_up(search.sections, addresses, results);
    }
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        const line_info::lookup_result& r = results[i];
        if (search.reason != line_info::failure::none) {
            std::printf("%" PRIx64 " unreadable %s\n", addresses[i], name_of(search.reason));
        } else if (r.status == line_info::lookup_status::found) {
            std::printf("%" PRIx64 " found %" PRIu64 " %s\n", addresses[i], r.position.line,
                        path_of(r.position).c_str());
        } else if (r.status == line_info::lookup_status::no_row) {
            std::printf("%" PRIx64 " no_row\n", addresses[i]);
        } else {
            std::printf("%" PRIx64 " unreadable %s\n", addresses[i], name_of(r.reason));
        }
    }
    return 0;
}

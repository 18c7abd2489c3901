#include "console/error_report.h"

#include <cstring>

#include "console/line_table.h"
#include "console/return_address.h"
#include "platform/platform.h"

namespace console {

namespace {

constexpr std::size_t address_digits = 16;

// Builds a line piece by piece, keeping what fits in a text and dropping the rest.
struct line_builder {
    report_line& line;

    void add(std::string_view piece) {
        const std::size_t room = text_limit - line.length;
        const std::size_t taken = piece.size() < room ? piece.size() : room;
        std::memcpy(line.text + line.length, piece.data(), taken);
        line.length += taken;
    }

    void add_decimal(std::uint64_t value) {
        char digits[20];
        std::size_t first = sizeof digits;
        do {
            digits[--first] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0);
        add({digits + first, sizeof digits - first});
    }
};

struct hex_address {
    char digits[address_digits];
    std::string_view view() const { return {digits, address_digits}; }
};

hex_address in_hex(const void* address) {
    static constexpr char hex_digit[] = "0123456789ABCDEF";
    std::uint64_t value = reinterpret_cast<std::uintptr_t>(address);
    hex_address text;
    for (std::size_t i = address_digits; i-- > 0;) {
        text.digits[i] = hex_digit[value & 0xFu];
        value >>= 4;
    }
    return text;
}

// The program's line information, located once. Once it proves unreadable, it is never tried
// again and every later line takes the plain form.
enum class line_info_state : std::uint8_t { not_located, usable, unreadable };

struct line_info {
    line_info_state state;
    line_table::debug_sections sections;
};

constinit line_info program_lines{};

line_table::section_search locate_sections(const platform::image_view image) {
    const line_table::byte_span bytes{image.bytes, image.size};
    line_table::section_search search = line_table::find_elf_sections(bytes);
    if (search.status == line_table::section_status::not_an_image) {
        std::uint64_t recorded_base = 0;
        search = line_table::find_pe_sections(bytes, recorded_base);
    }
    return search;
}

bool line_info_usable() {
    if (program_lines.state == line_info_state::not_located) {
        const line_table::section_search search = locate_sections(platform::own_image());
        program_lines.state = search.status == line_table::section_status::found
                                  ? line_info_state::usable
                                  : line_info_state::unreadable;
        program_lines.sections = search.sections;
    }
    return program_lines.state == line_info_state::usable;
}

void add_source_position(line_builder& builder, const line_table::source_position& position) {
    if (position.line != 0) {
        builder.add(" line ");
        builder.add_decimal(position.line);
    }
    builder.add(" of ");
    if (!position.has_file_name) {
        builder.add("(Unknown file)");
        return;
    }
    if (!position.directory.empty()) {
        builder.add(position.directory);
        if (position.directory.back() != '/') builder.add("/");
    }
    builder.add(position.file_name);
}

// The source position of an address, when the line information is readable and knows it.
bool find_source_position(const void* address, line_table::source_position& position) {
    if (!line_info_usable()) return false;
    const std::uint64_t recorded =
        reinterpret_cast<std::uintptr_t>(address) - platform::load_bias();
    const line_table::lookup_result result = line_table::look_up(program_lines.sections, recorded);
    if (result.status == line_table::lookup_status::unreadable) {
        program_lines.state = line_info_state::unreadable;
        return false;
    }
    position = result.position;
    return result.status == line_table::lookup_status::found;
}

void write_report_line(text_stream& stream, const report_line& line) {
    write_text(stream, line.view(), 0);
    end_line(stream);
}

bool word_fits_below(std::uintptr_t frame, std::uintptr_t top, std::size_t words) {
    return frame < top && top - frame >= words * sizeof(void*);
}

}  // namespace

void reset_line_information() { program_lines = {}; }

report_line format_address_line(const void* address, const line_table::source_position* position) {
    report_line line{};
    line_builder builder{line};
    builder.add("  $");
    builder.add(in_hex(address).view());
    if (position != nullptr) add_source_position(builder, *position);
    return line;
}

report_line address_line(const void* address) {
    line_table::source_position position{};
    const bool known = find_source_position(address, position);
    return format_address_line(address, known ? &position : nullptr);
}

void list_callers(text_stream& stream, const void* frame) {
    // A frame holds the link to its caller's frame, then the return address into the caller.
    // Callers' frames lie at higher addresses; a link that does not move up the stack, or that
    // leaves it, ends the walk.
    std::uint16_t count = 0;
    auto previous = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    const auto top = reinterpret_cast<std::uintptr_t>(platform::stack_top());
    auto current = reinterpret_cast<std::uintptr_t>(frame);
    while (current > previous && word_fits_below(current, top, 2)) {
        previous = current;
        const auto* words = reinterpret_cast<const void* const*>(current);
        const void* const caller_link = words[0];
        const void* const return_address = plain_return_address(words[1]);
        if (return_address == nullptr) return;
        write_report_line(stream, address_line(return_address));
        if (caller_link == nullptr) return;
        ++count;
        if (count > caller_line_limit) return;
        current = reinterpret_cast<std::uintptr_t>(caller_link);
    }
}

void write_error_report(text_stream& stream, const stop_record& record) {
    write_text(stream, "Runtime error ", 0);
    write_integer(stream, record.stop_code, 0);
    write_text(stream, " at $", 0);
    write_text(stream, in_hex(record.stop_address).view(), 0);
    end_line(stream);
    write_report_line(stream, address_line(record.stop_address));
    list_callers(stream, record.stop_frame);
    end_line(stream);
}

}  // namespace console

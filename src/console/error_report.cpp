/*
 * Writes the report a run-time stop prints: a heading with the stop code and address, one line per
 * code address, then an empty line. write_error_report gathers the stop address and the callers
 * that the given walk appends, then address_lines looks all of them up in one pass of the
 * program's line information and formats each line. That line information is located lazily on the
 * first report and kept in a file-wide state. Once it proves unreadable it is never read again,
 * until reset_line_information clears it.
 */
#include "console/error_report.h"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "console/io_check.h"
#include "console/line_info_memory.h"
#include "console/line_info_source.h"
#include "console/text_stream.h"
#include "line_info/failure.h"
#include "line_info/line_table.h"
#include "platform/platform.h"

namespace console {

namespace {

// Four bits per digit over 64 bits, so every address prints with its leading zeros.
constexpr std::size_t address_digits = 16;

// Builds a line piece by piece, keeping what fits in a text and dropping the rest.
struct line_builder {
    report_line& line;

    // A piece that does not fit is cut to the room left, and any later piece adds nothing. For
    // example, with 3 bytes of room, adding " of " keeps " of".
    void add(std::string_view piece) {
        const std::size_t room = text_limit - line.length;
        const std::size_t taken = piece.size() < room ? piece.size() : room;
        std::memcpy(line.text + line.length, piece.data(), taken);
        line.length += taken;
    }

    void add_decimal(std::uint64_t value) {
        char digits[20];  // the most a 64-bit value has
        // Twenty digits hold any 64-bit value, so the conversion cannot run out of room and its
        // end pointer is always valid.
        const char* const end = std::to_chars(digits, digits + sizeof digits, value).ptr;
        add({digits, static_cast<std::size_t>(end - digits)});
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
    // Fills the digits from the right with the lowest nibble each time. For example, 0x1A0 gives
    // "00000000000001A0".
    for (std::size_t i = address_digits; i-- > 0;) {
        text.digits[i] = hex_digit[value & 0xFu];
        value >>= 4;
    }
    return text;
}

// The program's line information, located once. Once it proves unreadable, it is never tried
// again and every later line takes the plain form.
enum class line_info_state : std::uint8_t { not_located, usable, unreadable };

struct program_line_info {
    line_info_state state;
    line_info::debug_sections sections;
    std::uintptr_t load_bias;  // run-time address minus the address the file records
};

constinit program_line_info program_lines{};

bool line_info_usable() {
    // Location is tried at most once. A failure is remembered as unreadable, so later reports skip
    // straight to the plain form.
    if (program_lines.state == line_info_state::not_located) {
        const located_line_info found = locate_program_line_info();
        program_lines.state = found.reason == line_info::failure::none
                                  ? line_info_state::usable
                                  : line_info_state::unreadable;
        program_lines.sections = found.sections;
        program_lines.load_bias = found.load_bias;
    }
    return program_lines.state == line_info_state::usable;
}

void add_source_position(line_builder& builder, const line_info::source_position& position) {
    if (position.line != 0) {
        builder.add(" line ");
        builder.add_decimal(position.line);
    }
    builder.add(" of ");
    if (position.file_name.empty()) {
        builder.add("(Unknown file)");
        return;
    }
    // Joins the directory and the file with exactly one slash. Both "src" and "src/" with "a.c"
    // give "src/a.c".
    if (!position.directory.empty()) {
        builder.add(position.directory);
        if (position.directory.back() != '/') builder.add("/");
    }
    builder.add(position.file_name);
}

void write_report_line(text_stream& stream, const report_line& line) {
    write_text(stream, line.view(), 0);
    end_line(stream);
}

// The stop address, then the return addresses into the frames that called the stopped procedure.
report_addresses addresses_of(const stop_record& record, caller_walk walk) {
    report_addresses addresses{};
    // The stop address always takes the first slot, so the walk only appends callers after it.
    addresses.address[addresses.count++] = record.stop_address;
    walk(record, addresses);
    return addresses;
}

}  // namespace

void reset_line_information() {
    program_lines = {};
    forget_stop_memory();
}

report_line format_address_line(const void* address, const line_info::source_position* position) {
    report_line line{};
    line_builder builder{line};
    builder.add("  $");
    builder.add(in_hex(address).view());
    if (position != nullptr) add_source_position(builder, *position);
    return line;
}

report_lines address_lines(const report_addresses& addresses) {
    const std::size_t count = addresses.count;
    line_info::lookup_result results[most_report_addresses];  // no row until looked up
    if (line_info_usable()) {
        std::uint64_t recorded[most_report_addresses];
        for (std::size_t i = 0; i < count; ++i) {
            // Turns each run-time address into the address the file records before lookup. For
            // example, with a bias of 0x400000, 0x401234 becomes 0x1234.
            recorded[i] =
                reinterpret_cast<std::uintptr_t>(addresses.address[i]) - program_lines.load_bias;
        }
        line_info::look_up(program_lines.sections, {recorded, count}, {results, count});
        // Only the first result is checked for unreadable tables, since that status comes from
        // reading the line programs and not from any one address. Marking the state here makes
        // later reports skip the lookup.
        if (count > 0 && results[0].status == line_info::lookup_status::unreadable) {
            program_lines.state = line_info_state::unreadable;
        }
    }
    report_lines lines;
    for (std::size_t i = 0; i < count; ++i) {
        // Any status other than found, including a lookup that never ran, gives the plain line
        // with the address alone.
        const bool known = results[i].status == line_info::lookup_status::found;
        lines.line[i] =
            format_address_line(addresses.address[i], known ? &results[i].position : nullptr);
    }
    return lines;
}

void write_error_report(text_stream& stream, const stop_record& record, caller_walk walk) {
    const report_addresses addresses = addresses_of(record, walk);
    const report_lines lines = address_lines(addresses);

    // The heading repeats the stop address that the first report line also carries. The blank line
    // written at the end separates this report from any output that follows.
    write_text(stream, "Runtime error ", 0);
    write_integer(stream, record.stop_code, 0);
    write_text(stream, " at $", 0);
    write_text(stream, in_hex(record.stop_address).view(), 0);
    end_line(stream);
    for (std::size_t i = 0; i < addresses.count; ++i) write_report_line(stream, lines.line[i]);
    end_line(stream);
}

}  // namespace console

#include "console/text_stream.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string_view>

#include "console/os_error.h"
#include "platform/platform.h"

namespace console {

text_stream standard_input;
text_stream standard_output;
text_stream standard_error;
std::uint16_t io_result;

namespace {

constexpr std::uint8_t carriage_return = 13;
constexpr std::uint8_t line_feed = 10;
constexpr std::uint8_t space = 32;

void bind(text_stream& stream, platform::standard_stream which, stream_mode mode) {
    stream.handle = platform::standard_handle(which);
    stream.mode = mode;
    stream.flush_at_line_end = mode == stream_mode::output;
    stream.last_taken = taken_line_end::none;
    stream.position = 0;
    stream.filled = 0;
    stream.line_end[0] = carriage_return;
    stream.line_end[1] = line_feed;
}

// The streams are bound before main runs: nothing the program does comes before them.
[[maybe_unused]] const bool streams_opened = (open_standard_streams(), true);

// The common test in front of every operation: nothing while a code is pending, and only on a
// stream open in the operation's direction. It touches no stream.
bool ready_for(const text_stream& stream, stream_mode direction) {
    if (io_result != 0) return false;
    if (stream.mode == direction) return true;
    if (stream.mode == stream_mode::closed) {
        io_result = code_not_open;
    } else {
        io_result =
            direction == stream_mode::input ? code_not_open_for_input : code_not_open_for_output;
    }
    return false;
}

// A refused write, or one that took fewer bytes than asked (complete only on a terminal that
// takes Unicode text, where a count of bytes can fall short of what was shown), is a failed
// write whatever the OS error was.
[[gnu::noinline]] void note_failed_write(const text_stream& stream,
                                         const platform::write_outcome& outcome) {
    if (outcome.failed || !platform::short_write_is_complete(stream.handle)) {
        io_result = code_write_failed;
    }
}

// One OS write of what the buffer holds.
void flush_buffer(text_stream& stream) {
    if (stream.position == 0) return;
    const std::size_t asked = stream.position;
    // Bytes that did not go out are dropped, not retried.
    stream.position = 0;
    const platform::write_outcome outcome =
        platform::write_bytes(stream.handle, stream.buffer, asked);
    if (outcome.failed || outcome.written < asked) note_failed_write(stream, outcome);
}

// One OS read into the emptied buffer.
void fill_buffer(text_stream& stream) {
    const platform::read_outcome outcome =
        platform::read_bytes(stream.handle, stream.buffer, buffer_size);
    stream.position = 0;
    if (outcome.failed) {
        stream.filled = 0;
        map_os_error(outcome.error);
        return;
    }
    stream.filled =
        static_cast<std::uint32_t>(outcome.count < buffer_size ? outcome.count : buffer_size);
}

// The slow path of append: fills the buffer, hands it over, and goes on while bytes remain. A
// full buffer is handed to the OS only when more bytes arrive.
[[gnu::noinline]] void append_overflowing(text_stream& stream, const std::uint8_t* bytes,
                                          std::size_t count) {
    std::size_t room = buffer_size - stream.position;
    while (count > room) {
        std::memcpy(stream.buffer + stream.position, bytes, room);
        stream.position = buffer_size;
        flush_buffer(stream);
        bytes += room;
        count -= room;
        room = buffer_size;
    }
    std::memcpy(stream.buffer + stream.position, bytes, count);
    stream.position += static_cast<std::uint32_t>(count);
}

// Every quiz line fits the buffer whole: that case is one copy.
inline void append(text_stream& stream, const std::uint8_t* bytes, std::size_t count) {
    if (count > buffer_size - stream.position) {
        append_overflowing(stream, bytes, count);
        return;
    }
    std::memcpy(stream.buffer + stream.position, bytes, count);
    stream.position += static_cast<std::uint32_t>(count);
}

// Padding comes from one constant run of spaces, a buffer's worth at a time.
constexpr std::array<std::uint8_t, buffer_size> spaces_run() {
    std::array<std::uint8_t, buffer_size> run{};
    run.fill(space);
    return run;
}

[[gnu::noinline]] void append_spaces(text_stream& stream, std::size_t count) {
    static constexpr std::array<std::uint8_t, buffer_size> spaces = spaces_run();
    while (count > 0) {
        const std::size_t piece = count < buffer_size ? count : buffer_size;
        append(stream, spaces.data(), piece);
        count -= piece;
    }
}

bool buffer_empty(const text_stream& stream) { return stream.position >= stream.filled; }

std::uint8_t next_byte(const text_stream& stream) { return stream.buffer[stream.position]; }

// After the line byte b has been taken: whether the line is over now. A 13 looks at the byte
// after it, reading from the OS once more when the 13 was the last byte delivered; a 26 ends the
// skip in front of it.
bool line_over_after(text_stream& stream, std::uint8_t b) {
    if (b == line_feed) return true;
    if (buffer_empty(stream)) {
        fill_buffer(stream);
        if (buffer_empty(stream)) return true;
    }
    if (next_byte(stream) == end_of_input_char) return true;
    if (b == carriage_return) {
        if (next_byte(stream) == line_feed) ++stream.position;
        return true;
    }
    return false;
}

taken_line_end line_end_taken(std::uint8_t byte) {
    if (byte == line_feed) return taken_line_end::line_feed;
    if (byte == carriage_return) return taken_line_end::carriage_return;
    return taken_line_end::none;
}

}  // namespace

void map_os_error(platform::os_error error) { io_result = io_code_for(error); }

void open_standard_streams() {
    platform::prepare_process();
    bind(standard_input, platform::standard_stream::input, stream_mode::input);
    bind(standard_output, platform::standard_stream::output, stream_mode::output);
    bind(standard_error, platform::standard_stream::error, stream_mode::output);
    io_result = 0;
}

void write_text(text_stream& stream, std::string_view text, std::int32_t width) {
    if (!ready_for(stream, stream_mode::output)) return;
    const std::size_t length = text.size() < text_limit ? text.size() : text_limit;
    if (width > 0 && static_cast<std::size_t>(width) > length) {
        append_spaces(stream, static_cast<std::size_t>(width) - length);
    }
    append(stream, reinterpret_cast<const std::uint8_t*>(text.data()), length);
}

void write_integer(text_stream& stream, std::int64_t value, std::int32_t width) {
    if (io_result != 0) return;
    char text[20];  // the longest is the most negative value, "-9223372036854775808"
    const char* const end = std::to_chars(text, text + sizeof text, value).ptr;
    write_text(stream, std::string_view(text, static_cast<std::size_t>(end - text)), width);
}

void end_line(text_stream& stream) {
    if (!ready_for(stream, stream_mode::output)) return;
    if (stream.position + sizeof stream.line_end <= buffer_size) {
        stream.buffer[stream.position] = stream.line_end[0];
        stream.buffer[stream.position + 1] = stream.line_end[1];
        stream.position += sizeof stream.line_end;
    } else {
        append_overflowing(stream, stream.line_end, sizeof stream.line_end);
    }
    if (stream.flush_at_line_end) flush_buffer(stream);
}

void read_char(text_stream& stream, std::uint8_t& answer) {
    answer = 0;
    if (!ready_for(stream, stream_mode::input)) return;
    stream.last_taken = taken_line_end::none;
    if (buffer_empty(stream)) fill_buffer(stream);
    if (buffer_empty(stream)) {
        answer = end_of_input_char;
        stream.last_taken = taken_line_end::end_of_input;
        return;
    }
    answer = next_byte(stream);
    ++stream.position;
    stream.last_taken = line_end_taken(answer);
}

void skip_line(text_stream& stream) {
    if (!ready_for(stream, stream_mode::input)) return;
    const taken_line_end taken = stream.last_taken;
    stream.last_taken = taken_line_end::none;
    // A line that read_char already ended is not skipped again: the next line is the next answer.
    if (taken == taken_line_end::line_feed || taken == taken_line_end::end_of_input) return;
    if (taken == taken_line_end::carriage_return) {
        line_over_after(stream, carriage_return);
        return;
    }
    if (buffer_empty(stream)) fill_buffer(stream);
    if (buffer_empty(stream)) return;
    if (next_byte(stream) == end_of_input_char) return;
    std::uint8_t b;
    do {
        b = next_byte(stream);
        ++stream.position;
    } while (!line_over_after(stream, b));
}

void flush_standard_streams() {
    for (text_stream* stream : {&standard_output, &standard_error}) {
        if (stream->mode == stream_mode::output && io_result == 0) flush_buffer(*stream);
    }
}

}  // namespace console

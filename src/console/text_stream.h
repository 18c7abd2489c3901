// The console layer: one state for each standard stream, with its fixed buffer inside it, and the
// line operations the quiz and the error report use. No operation returns a failure: each leaves
// its outcome in io_result, and while a code is pending every operation returns at once without
// touching any stream (read_char still sets its answer to 0). The caller checks io_result
// straight after every call.
#pragma once

#include <cstdint>
#include <string_view>

#include "console/os_error.h"
#include "platform/platform.h"

namespace console {

inline constexpr std::uint32_t buffer_size = 256;

// What makes a text: a short string of at most 255 bytes.
inline constexpr std::size_t text_limit = 255;

enum class stream_mode : std::uint8_t { closed, input, output };

// What the last read_char took when it ended its line by itself, so that the skip_line after it
// does not go on to swallow the next line.
enum class taken_line_end : std::uint8_t {
    none,             // a byte of the line's text, or nothing read yet
    line_feed,        // a 10: the line is over
    end_of_input,     // nothing was delivered: there is no line left to skip
    carriage_return,  // a 13: one 10 may still follow
};

struct text_stream {
    platform::os_handle handle;
    stream_mode mode;
    // Output streams bound to a standard stream hand each line to the OS when it is ended.
    bool flush_at_line_end;
    taken_line_end last_taken;
    // Input: index of the next byte to take. Output: number of bytes waiting.
    std::uint32_t position;
    // Input: number of valid bytes, as delivered by the last OS read.
    std::uint32_t filled;
    std::uint8_t line_end[2];
    std::uint8_t buffer[buffer_size];
};

extern text_stream standard_input;
extern text_stream standard_output;
extern text_stream standard_error;

// The pending I/O result code: 0 when nothing is pending.
extern std::uint16_t io_result;

// Leaves pending the code for a failed OS call with this error number.
void map_os_error(platform::os_error error);

// The codes the layer sets by itself, besides code_write_failed for every failed write.
inline constexpr std::uint16_t code_not_open = 103;
inline constexpr std::uint16_t code_not_open_for_input = 104;
inline constexpr std::uint16_t code_not_open_for_output = 105;

// The byte read_char yields when the input has nothing more to give.
inline constexpr std::uint8_t end_of_input_char = 26;

void write_text(text_stream& stream, std::string_view text, std::int32_t width);
void write_integer(text_stream& stream, std::int64_t value, std::int32_t width);
void end_line(text_stream& stream);
void read_char(text_stream& stream, std::uint8_t& answer);
void skip_line(text_stream& stream);

// Binds the three standard streams and clears io_result; runs before main.
void open_standard_streams();
// Hands to the OS what the output streams still hold: standard output, then standard error.
void flush_standard_streams();

}  // namespace console

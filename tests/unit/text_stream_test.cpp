// The console layer's line input and output, over the scripted OS.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console/text_stream.h"
#include "fake_platform.h"

using namespace console;

namespace {

// Each test starts from a freshly reset scripted OS, so queued reads and writes and the records of
// calls start empty.
struct ConsoleTest : ::testing::Test {
    void SetUp() override { fake_os::reset(); }

    // Keeps the bytes of each write to one handle, in order, so a test can see exactly where lines
    // were split into OS writes.
    static std::vector<std::string> writes_to(platform::os_handle handle) {
        std::vector<std::string> writes;
        for (const auto& write : fake_os::os.written) {
            if (write.handle == handle) writes.push_back(write.bytes);
        }
        return writes;
    }
};

// ---- input -------------------------------------------------------------------------------------

struct input_case {
    const char* name;
    std::vector<std::string> chunks;  // what each OS read delivers; "" is an end of input
    std::vector<int> answers;         // what each read_char + skip_line pair yields, in order
    std::vector<std::size_t> reads;   // the OS reads made so far, after each pair
};

// Lets googletest print a failing parameter by its name rather than by its raw bytes.
void PrintTo(const input_case& c, std::ostream* out) { *out << c.name; }

struct InputCase : ConsoleTest, ::testing::WithParamInterface<input_case> {};

// Each step is read_char then skip_line, as one quiz answer takes; the answer starts at 0xEE so
// that a byte left unset would show.
TEST_P(InputCase, AnswersAreFirstBytesOfLines) {
    const input_case& c = GetParam();
    for (const std::string& chunk : c.chunks) fake_os::os.reads.push_back({chunk});
    // answers and reads are indexed together, so a case with lists of different lengths is stopped
    // before the loop.
    ASSERT_EQ(c.answers.size(), c.reads.size());
    for (std::size_t i = 0; i < c.answers.size(); ++i) {
        std::uint8_t answer = 0xEE;
        read_char(standard_input, answer);
        EXPECT_EQ(io_result, 0);
        skip_line(standard_input);
        EXPECT_EQ(io_result, 0);
        EXPECT_EQ(answer, c.answers[i]) << "answer " << i;
        // The read count after each pair shows when the layer goes back to the OS, not only what
        // it returns.
        EXPECT_EQ(fake_os::os.read_calls.size(), c.reads[i]) << "reads after answer " << i;
    }
    for (const auto& call : fake_os::os.read_calls) {
        EXPECT_EQ(call.handle, fake_os::input_handle);
        // Every OS read goes to the input handle and asks for 256 bytes at most.
        EXPECT_EQ(call.capacity, 256u);
    }
}

// The line is 301 bytes, more than one 256-byte read holds: in LineLongerThanBuffer the first read
// gives 'x' and 255 more bytes, and the skip needs a second read for the last 45 bytes, which also
// brings "z\n".
const std::string long_line = "x" + std::string(299, 'y') + "\n";

// In CrLfLine and CrLastBeforeEnd, the read_char after the only line finds input ended and yields
// 26; in EmptyLineCrLf the answer is 13 because read_char returns the first byte even when it is a
// line end.
INSTANTIATE_TEST_SUITE_P(
    Lines, InputCase,
    ::testing::Values(
        input_case{"CrLfLine", {"b\r\n"}, {'b', 26}, {1, 2}},
        input_case{"RestOfLineDiscarded", {"bcd\r\na\r\n"}, {'b', 'a'}, {1, 1}},
        input_case{"EmptyLineCrLf", {"\r\na\r\n"}, {13, 'a'}, {1, 1}},
        // An empty line ended by 10 is one wrong answer; the next line is the next answer.
        input_case{"EmptyLineLf", {"\na\n"}, {10, 'a'}, {1, 1}},
        input_case{"TwoEmptyLinesLf", {"\n\nc\n"}, {10, 10, 'c'}, {1, 1, 1}},
        input_case{"EmptyLineCrAlone", {"\rX\n"}, {13, 'X'}, {1, 1}},
        input_case{"LineEndedByCrAlone", {"b\rc\n"}, {'b', 'c'}, {1, 1}},
        // A 13 that is the last byte delivered makes the skip read once more.
        input_case{"CrLastOfReadThenLf", {"b\r", "\nc\n"}, {'b', 'c'}, {2, 2}},
        input_case{"CrLastOfReadThenOther", {"b\r", "c\n"}, {'b', 'c'}, {2, 2}},
        input_case{"EmptyCrLastOfRead", {"\r", "\nd\n"}, {13, 'd'}, {2, 2}},
        input_case{"CrLastBeforeEnd", {"b\r"}, {'b', 26}, {2, 3}},
        input_case{"LineSplitAcrossReads", {"ab", "cd\n", "e\n"}, {'a', 'e'}, {2, 3}},
        input_case{"LineLongerThanBuffer", {long_line + "z\n"}, {'x', 'z'}, {2, 2}},
        // A 26 ends a skip in front of it; read_char then takes it like any byte.
        input_case{"SubstituteInsideLine",
                   {"b\x1a"
                    "c\r\n"},
                   {'b', 26, 26},
                   {1, 1, 2}},
        input_case{"SubstituteFirstOfLine", {"a\n\x1a\nb\n"}, {'a', 26, 'b'}, {1, 1, 1}},
        // The end of input is not remembered: each read that finds the buffer empty asks again.
        input_case{"EmptyInput", {}, {26, 26, 26}, {1, 2, 3}},
        input_case{"TerminalEndOfInputOnce", {"", "a\n"}, {26, 'a'}, {1, 2}},
        input_case{"InputEndsMidLine", {"ab"}, {'a', 26}, {2, 3}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(ConsoleTest, FinalWaitDiscardsOneLineOrReturnsAtEnd) {
    fake_os::os.reads = {{"anything at all\r\n"}, {"next\n"}};
    // With nothing taken yet, skip_line discards the whole first line using one read; the
    // read_char that follows gets the first byte of the next line, 'n'.
    skip_line(standard_input);
    EXPECT_EQ(fake_os::os.read_calls.size(), 1u);
    std::uint8_t answer = 0;
    read_char(standard_input, answer);
    EXPECT_EQ(answer, 'n');

    fake_os::reset();
    // With no input queued, skip_line makes one read, finds the end and returns without setting a
    // code.
    skip_line(standard_input);
    EXPECT_EQ(io_result, 0);
    EXPECT_EQ(fake_os::os.read_calls.size(), 1u);
}

TEST_F(ConsoleTest, FailedReadLeavesMappedCodeAndEndOfInputChar) {
    // The failed read leaves its mapped code, 6 for OS error 6, and gives 26 as the answer.
    fake_os::os.reads = {{"", true, 6}};
    std::uint8_t answer = 0;
    read_char(standard_input, answer);
    EXPECT_EQ(io_result, 6);
    EXPECT_EQ(answer, 26);

    fake_os::reset();
    // The 13 ends the only bytes delivered, so skip_line reads again to look for a 10; that read
    // fails with OS error 21, which becomes code 152.
    fake_os::os.reads = {{"b\r"}, {"", true, 21}};
    read_char(standard_input, answer);
    skip_line(standard_input);  // the 13 was last: the read after it fails
    EXPECT_EQ(io_result, 152);
}

// A failed read leaves nothing of the bytes that an earlier read delivered: once the code is
// taken, the next read asks the OS again and its line is the next answer.
TEST_F(ConsoleTest, AFailedReadLeavesNoBytesOfTheLinesBefore) {
    fake_os::os.reads = {{"a\n"}, {"", true, 6}, {"b\n"}};
    std::uint8_t answer = 0;
    read_char(standard_input, answer);
    skip_line(standard_input);
    EXPECT_EQ(answer, 'a');
    read_char(standard_input, answer);
    EXPECT_EQ(io_result, 6);
    EXPECT_EQ(answer, 26);
    // The code has to be cleared here, since while a code is pending every operation does nothing.
    io_result = 0;
    read_char(standard_input, answer);
    EXPECT_EQ(answer, 'b');
    EXPECT_EQ(fake_os::os.read_calls.size(), 3u);
}

// ---- output ------------------------------------------------------------------------------------

TEST_F(ConsoleTest, EachEndedLineIsOneWrite) {
    write_text(standard_output, "Your score: ", 0);
    write_integer(standard_output, 17, 0);
    write_text(standard_output, "/30", 0);
    // Text stays in the buffer until the line ends; no write is made before end_line.
    EXPECT_TRUE(fake_os::os.written.empty());  // nothing goes out before the line ends
    end_line(standard_output);
    // A second end_line on an empty line makes a write of its own that holds only CR LF.
    end_line(standard_output);
    EXPECT_EQ(writes_to(fake_os::output_handle),
              (std::vector<std::string>{"Your score: 17/30\r\n", "\r\n"}));
    EXPECT_EQ(io_result, 0);
}

// 300 bytes do not fit in the 256-byte buffer: when it is full and another byte comes, the full
// 256 are written, and the remaining 44 go out with CR LF at the line end.
TEST_F(ConsoleTest, OverflowHandsOverFullBuffers) {
    const std::string half(150, 'h');
    write_text(standard_output, half, 0);
    write_text(standard_output, half, 0);
    end_line(standard_output);
    EXPECT_EQ(writes_to(fake_os::output_handle),
              (std::vector<std::string>{std::string(256, 'h'), std::string(44, 'h') + "\r\n"}));
}

// 200 plus 56 fills the buffer exactly, yet nothing is written until the CR from end_line arrives;
// then the full buffer goes out and CR LF follows in a write of its own.
TEST_F(ConsoleTest, FullBufferWaitsForTheNextByte) {
    write_text(standard_output, std::string(200, 'f'), 0);
    write_text(standard_output, std::string(56, 'g'), 0);
    EXPECT_TRUE(fake_os::os.written.empty());
    end_line(standard_output);
    EXPECT_EQ(writes_to(fake_os::output_handle),
              (std::vector<std::string>{std::string(200, 'f') + std::string(56, 'g'), "\r\n"}));
}

// 255 bytes plus the CR fill the buffer, so the LF forces out the full buffer and the line end
// lands in two writes.
TEST_F(ConsoleTest, LineEndSplitsAcrossAFullBuffer) {
    write_text(standard_output, std::string(255, 'w'), 0);
    end_line(standard_output);
    EXPECT_EQ(writes_to(fake_os::output_handle),
              (std::vector<std::string>{std::string(255, 'w') + "\r", "\n"}));
}

TEST_F(ConsoleTest, FormsOfTextAndNumbers) {
    // A positive width pads on the left with spaces up to that width; a width smaller than the
    // text, or negative, writes the text as is. Text longer than 255 bytes is cut to 255, but
    // padding is not: width 601 gives 600 spaces before "x".
    struct row {
        std::string expected;
        // A plain function pointer is enough because none of the lambdas captures anything.
        void (*write)();
    };
    const row rows[] = {
        {"   ab", [] { write_text(standard_output, "ab", 5); }},
        {"abc", [] { write_text(standard_output, "abc", 2); }},
        {"abc", [] { write_text(standard_output, "abc", -4); }},
        {"0", [] { write_integer(standard_output, 0, 0); }},
        {"30", [] { write_integer(standard_output, 30, 0); }},
        {"-7", [] { write_integer(standard_output, -7, 0); }},
        {"  -7", [] { write_integer(standard_output, -7, 4); }},
        {"-9223372036854775808", [] { write_integer(standard_output, INT64_MIN, 0); }},
        {"9223372036854775807", [] { write_integer(standard_output, INT64_MAX, 0); }},
        {std::string(255, 't'), [] { write_text(standard_output, std::string(300, 't'), 0); }},
        {std::string(600, ' ') + "x", [] { write_text(standard_output, "x", 601); }},
    };
    for (const row& r : rows) {
        fake_os::reset();
        r.write();
        end_line(standard_output);
        EXPECT_EQ(fake_os::written_to(fake_os::output_handle), r.expected + "\r\n");
        EXPECT_EQ(io_result, 0);
    }
}

// Each row fails the first write. Refusals and short writes give code 101, except a short write on
// a Unicode terminal, which leaves 0; a refusal there still gives 101.
TEST_F(ConsoleTest, FailedOrShortWriteSetsWriteFailedAndDropsTheBytes) {
    struct row {
        const char* name;
        fake_os::write_step step;
        bool unicode_terminal;
        std::uint16_t expected;
    };
    const row rows[] = {
        {"refused, disk full", {fake_os::write_step::refused, 0, 112}, false, 101},
        {"refused, invalid handle", {fake_os::write_step::refused, 0, 6}, false, 101},
        {"refused, broken pipe", {fake_os::write_step::refused, 0, 109}, false, 101},
        {"short", {fake_os::write_step::short_by, 1, 0}, false, 101},
        {"nothing taken", {fake_os::write_step::short_by, 100, 0}, false, 101},
        {"short on a Unicode terminal", {fake_os::write_step::short_by, 3, 0}, true, 0},
        {"refused on a Unicode terminal", {fake_os::write_step::refused, 0, 5}, true, 101},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        fake_os::reset();
        fake_os::os.writes = {r.step};
        fake_os::os.terminal_with_unicode = r.unicode_terminal;
        write_text(standard_output, "lost line", 0);
        end_line(standard_output);
        EXPECT_EQ(io_result, r.expected);
        // The code is cleared so that the writes of "next" are not skipped.
        io_result = 0;
        write_text(standard_output, "next", 0);
        end_line(standard_output);
        // The write after the failure holds only "next", so the failed bytes were neither retried
        // nor kept in the buffer.
        EXPECT_EQ(fake_os::os.written.back().bytes, "next\r\n");  // not retried, not kept
    }
}

TEST_F(ConsoleTest, EveryOverflowWritesEvenAfterAFailure) {
    // 400 bytes overflow the 256-byte buffer once, so one write is made and it is refused; OS
    // error 112 becomes code 101.
    fake_os::os.writes = {{fake_os::write_step::refused, 0, 112}};
    write_text(standard_output, std::string(200, 'a'), 0);
    write_text(standard_output, std::string(200, 'b'), 0);  // overflows: the first write fails
    EXPECT_EQ(io_result, 101);
    EXPECT_EQ(fake_os::os.written.size(), 1u);
}

// ---- a pending code, and streams used the wrong way --------------------------------------------

TEST_F(ConsoleTest, PendingCodeMakesEveryOperationDoNothing) {
    fake_os::os.reads = {{"a\n"}};
    // "kept" enters the buffer before a code is pending; after io_result is set to 42, nothing
    // below writes, reads or changes the code.
    write_text(standard_output, "kept", 0);
    io_result = 42;
    write_text(standard_output, "dropped", 0);
    write_integer(standard_output, 5, 0);
    end_line(standard_output);
    std::uint8_t answer = 0xEE;
    read_char(standard_input, answer);
    // read_char still sets its answer to 0 while a code is pending.
    EXPECT_EQ(answer, 0);
    skip_line(standard_input);
    flush_standard_streams();
    EXPECT_TRUE(fake_os::os.written.empty());
    EXPECT_TRUE(fake_os::os.read_calls.empty());
    EXPECT_EQ(io_result, 42);
    io_result = 0;
    end_line(standard_output);
    // Only "kept" goes out after the code is cleared, so "dropped" and the 5 never reached the
    // buffer.
    EXPECT_EQ(fake_os::written_to(fake_os::output_handle), "kept\r\n");
}

// What read_char noted about the line end it took stays as it was through calls made while a code
// is pending, and through calls on a stream used the wrong way: after an empty line ended by 10
// alone, the skip_line that follows still knows that the line is over, and the next line is the
// next answer.
TEST_F(ConsoleTest, PendingCodeLeavesTheTakenLineEndAsItWas) {
    // The loop runs once with a pending code and once with the input stream turned to output;
    // either way, the calls in between must leave read_char's note about the line end untouched.
    for (const bool wrong_way : {false, true}) {
        SCOPED_TRACE(wrong_way ? "wrong direction" : "pending code");
        fake_os::reset();
        // The first line is empty and ended by 10 alone, so read_char takes its whole line end and
        // answers 10.
        fake_os::os.reads = {{"\nnext\nlater\n"}};
        std::uint8_t answer = 0;
        read_char(standard_input, answer);
        ASSERT_EQ(answer, 10);
        if (wrong_way) {
            standard_input.mode = stream_mode::output;
        } else {
            io_result = 42;
        }
        read_char(standard_input, answer);
        skip_line(standard_input);
        standard_input.mode = stream_mode::input;
        io_result = 0;
        // Had the calls in between changed the note, this skip_line would discard "next" and the
        // answer would be 'l'.
        skip_line(standard_input);
        read_char(standard_input, answer);
        EXPECT_EQ(answer, 'n');
        EXPECT_EQ(io_result, 0);
    }
}

// Every such operation sets its code and touches no stream; read_char still sets its answer to 0,
// and the operations that take no answer leave the caller's byte as it was.
TEST_F(ConsoleTest, WrongDirectionAndClosedStreams) {
    // 0xEE marks a byte that no operation set, so the rows can tell which operations write their
    // answer.
    constexpr std::uint8_t untouched = 0xEE;
    struct row {
        const char* name;
        void (*operation)(std::uint8_t&);
        stream_mode input_mode, output_mode;
        std::uint16_t expected_code;
        std::uint8_t expected_answer;
    };
    // Output operations on an input stream give 105, input operations on an output stream give
    // 104, and any operation on a closed stream gives 103.
    const row rows[] = {
        {"write to input", [](std::uint8_t&) { write_text(standard_input, "x", 0); },
         stream_mode::input, stream_mode::output, 105, untouched},
        {"integer to input", [](std::uint8_t&) { write_integer(standard_input, 1, 0); },
         stream_mode::input, stream_mode::output, 105, untouched},
        {"line end on input", [](std::uint8_t&) { end_line(standard_input); }, stream_mode::input,
         stream_mode::output, 105, untouched},
        {"read from output", [](std::uint8_t& a) { read_char(standard_output, a); },
         stream_mode::input, stream_mode::output, 104, 0},
        {"skip on output", [](std::uint8_t&) { skip_line(standard_output); }, stream_mode::input,
         stream_mode::output, 104, untouched},
        {"write to closed", [](std::uint8_t&) { write_text(standard_output, "x", 0); },
         stream_mode::input, stream_mode::closed, 103, untouched},
        {"integer to closed", [](std::uint8_t&) { write_integer(standard_output, 1, 0); },
         stream_mode::input, stream_mode::closed, 103, untouched},
        {"line end on closed", [](std::uint8_t&) { end_line(standard_output); }, stream_mode::input,
         stream_mode::closed, 103, untouched},
        {"read from closed", [](std::uint8_t& a) { read_char(standard_input, a); },
         stream_mode::closed, stream_mode::output, 103, 0},
        {"skip on closed", [](std::uint8_t&) { skip_line(standard_input); }, stream_mode::closed,
         stream_mode::output, 103, untouched},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        fake_os::reset();
        // A line is queued so that any read made would be seen in read_calls.
        fake_os::os.reads = {{"a\n"}};
        standard_input.mode = r.input_mode;
        standard_output.mode = r.output_mode;
        std::uint8_t answer = untouched;
        r.operation(answer);
        EXPECT_EQ(io_result, r.expected_code);
        EXPECT_EQ(answer, r.expected_answer);
        EXPECT_TRUE(fake_os::os.written.empty());
        EXPECT_TRUE(fake_os::os.read_calls.empty());
    }
}

// ---- the write-out at the end ------------------------------------------------------------------

TEST_F(ConsoleTest, WriteOutHandsOverUnendedLinesInOrder) {
    write_text(standard_error, "err", 0);
    write_text(standard_output, "out", 0);
    // Neither line was ended, so both wait in their buffers; the final write-out hands over
    // standard output before standard error, whatever order they were filled in.
    flush_standard_streams();
    ASSERT_EQ(fake_os::os.written.size(), 2u);
    EXPECT_EQ(fake_os::os.written[0].handle, fake_os::output_handle);
    EXPECT_EQ(fake_os::os.written[0].bytes, "out");
    EXPECT_EQ(fake_os::os.written[1].handle, fake_os::error_handle);
    EXPECT_EQ(fake_os::os.written[1].bytes, "err");
}

TEST_F(ConsoleTest, FailedWriteOutSkipsStandardError) {
    // The first write, for standard output, is refused: the code becomes 101 and standard error is
    // not written at all, leaving one recorded write.
    fake_os::os.writes = {{fake_os::write_step::refused, 0, 112}};
    write_text(standard_error, "err", 0);
    write_text(standard_output, "out", 0);
    flush_standard_streams();
    EXPECT_EQ(io_result, 101);
    EXPECT_EQ(fake_os::os.written.size(), 1u);
}

TEST_F(ConsoleTest, ReadingDoesNotWriteOutPendingOutput) {
    fake_os::os.reads = {{"a\n"}};
    // A prompt with no line end stays buffered; reading input does not force it out.
    write_text(standard_output, "prompt without line end", 0);
    std::uint8_t answer = 0;
    read_char(standard_input, answer);
    skip_line(standard_input);
    EXPECT_TRUE(fake_os::os.written.empty());
}

// Whatever state the streams were left in, start-up gives each its handle, its direction and a
// write per ended line, with no code pending.
TEST_F(ConsoleTest, StartUpOpensEachStreamOnItsHandleInItsDirection) {
    standard_input.mode = stream_mode::output;
    standard_input.handle = fake_os::error_handle;
    standard_output.mode = stream_mode::closed;
    standard_output.handle = fake_os::input_handle;
    // With this flag off, an ended line would not be written, so the writes checked below also
    // show that start-up set it back.
    standard_output.flush_at_line_end = false;
    standard_error.mode = stream_mode::input;
    standard_error.handle = fake_os::output_handle;
    standard_error.flush_at_line_end = false;
    io_result = 9;
    // Start-up must restore every stream's handle and direction and clear the code 9 set above.
    open_standard_streams();
    EXPECT_EQ(io_result, 0);

    fake_os::os.reads = {{"a\n"}};
    std::uint8_t answer = 0;
    read_char(standard_input, answer);
    EXPECT_EQ(answer, 'a');
    write_text(standard_output, "out", 0);
    end_line(standard_output);
    write_text(standard_error, "err", 0);
    end_line(standard_error);
    EXPECT_EQ(io_result, 0);
    ASSERT_EQ(fake_os::os.read_calls.size(), 1u);
    EXPECT_EQ(fake_os::os.read_calls[0].handle, fake_os::input_handle);
    EXPECT_EQ(writes_to(fake_os::output_handle), std::vector<std::string>{"out\r\n"});
    EXPECT_EQ(writes_to(fake_os::error_handle), std::vector<std::string>{"err\r\n"});
    // No write reached the input handle, even though standard output had been pointed at it.
    EXPECT_TRUE(writes_to(fake_os::input_handle).empty());
}

}  // namespace

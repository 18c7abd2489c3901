// The whole quiz run over the scripted OS: scoring, and a stop at every console call that fails.
#include <gtest/gtest.h>

#include <string>

#include "fake_platform.h"
#include "quiz_run.h"

namespace {

// Each test starts from a freshly reset scripted OS, so reads, writes and records queued or made
// by an earlier test cannot leak into the next.
struct QuizRun : ::testing::Test {
    void SetUp() override { fake_os::reset(); }

    static std::int32_t run(const std::string& input) {
        // An empty input queues no read step at all, rather than an empty chunk.
        if (!input.empty()) fake_os::os.reads.push_back({input});
        // The returned value is the run's exit status; the tests expect 0 for a finished quiz or
        // the runtime error code of the call that failed.
        return fake_os::run_to_exit([] { quiz::run_quiz(); });
    }

    // Walks the recorded writes from the newest back and returns the bytes of the latest one to
    // standard output, or an empty string if there is none; since each write is one whole line,
    // this is the last line shown.
    static std::string last_stdout_line() {
        for (auto it = fake_os::os.written.rbegin(); it != fake_os::os.written.rend(); ++it) {
            if (it->handle == fake_os::output_handle) return it->bytes;
        }
        return {};
    }

    // The search restarts one byte after each match, so overlapping pieces are counted too; for
    // "\r\n" in "a\r\n" the result is 1.
    static std::size_t count(const std::string& text, const std::string& piece) {
        std::size_t found = 0;
        for (std::size_t at = text.find(piece); at != std::string::npos;
             at = text.find(piece, at + 1)) {
            ++found;
        }
        return found;
    }
};

// The right letters of the ten questions, in order.
const std::string right_letters = "acdcaaabdc";

// Gives each letter its own line ended by 10 alone, so "ab" becomes "a\nb\n".
std::string lines(const std::string& letters) {
    std::string input;
    for (char letter : letters) input += std::string(1, letter) + "\n";
    return input;
}

TEST_F(QuizRun, ScoresEachAttemptAndEndsWithStatusZero) {
    std::string upper_case;
    for (char letter : right_letters) upper_case += static_cast<char>(letter - 'a' + 'A');
    std::string second_try, third_try;
    for (char letter : right_letters) {
        // Picks a letter that is surely wrong: 'b' where the right one is 'a', else 'a'. A second
        // try is then one wrong line and the right one, a third try two wrong lines and the right
        // one.
        const char wrong = letter == 'a' ? 'b' : 'a';
        second_try += std::string(1, wrong) + letter;
        third_try += std::string(1, wrong) + wrong + letter;
    }
    struct row {
        const char* name;
        std::string input;
        int score;
    };
    // Ten questions scoring 30, 20 and 10 mean three, two and one points a question for a right
    // answer at the first, second and third try.
    const row rows[] = {
        {"all right first", lines(right_letters), 30},
        {"all right first, upper case", lines(upper_case), 30},
        {"all right second", lines(second_try), 20},
        {"all right third", lines(third_try), 10},
        {"no input at all", "", 0},
        {"only empty lines", std::string(40, '\n'), 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // The loop resets the OS itself because SetUp runs only once for the whole test, not once
        // per row.
        fake_os::reset();
        EXPECT_EQ(run(r.input), 0);
        EXPECT_EQ(last_stdout_line(), "Your score: " + std::to_string(r.score) + "/30\r\n");
        EXPECT_EQ(fake_os::written_to(fake_os::error_handle), "");
        // Every OS write is one whole line.
        for (const auto& write : fake_os::os.written) {
            EXPECT_EQ(count(write.bytes, "\r\n"), 1u);
            // Together with the count above, this requires exactly one CR LF per write and that it
            // ends the write.
            EXPECT_EQ(write.bytes.substr(write.bytes.size() - 2), "\r\n");
        }
    }
}

TEST_F(QuizRun, EveryFailedWriteStopsAtOnce) {
    EXPECT_EQ(run(lines(right_letters)), 0);
    // A clean run first counts its writes so that each of them can be made to fail in turn.
    const std::size_t writes_in_full_run = fake_os::os.written.size();
    for (std::size_t failing = 0; failing < writes_in_full_run; ++failing) {
        SCOPED_TRACE("write " + std::to_string(failing));
        fake_os::reset();
        // Default steps let the first failing writes succeed; the next is refused with OS error
        // 112, which the layer maps to code 101.
        fake_os::os.writes.assign(failing, fake_os::write_step{});
        fake_os::os.writes.push_back({fake_os::write_step::refused, 0, 112});
        EXPECT_EQ(run(lines(right_letters)), 101);
        std::size_t output_writes = 0;
        for (const auto& write : fake_os::os.written) {
            output_writes += write.handle == fake_os::output_handle;
        }
        // The output writes are the failing successful ones plus the refused one, so nothing is
        // written to standard output after the failure.
        EXPECT_EQ(output_writes, failing + 1);
        // rfind with a start of 0 only matches at position 0, so this checks that the error text
        // begins with the message.
        EXPECT_EQ(fake_os::written_to(fake_os::error_handle).rfind("Runtime error 101 at $", 0),
                  0u);
    }
}

TEST_F(QuizRun, EveryFailedReadStopsAtOnce) {
    // With one answer per read, the reads of a run are numbered: fail each in turn.
    for (std::size_t failing = 0; failing < 11; ++failing) {
        SCOPED_TRACE("read " + std::to_string(failing));
        fake_os::reset();
        for (std::size_t i = 0; i < failing; ++i) fake_os::os.reads.push_back({"x\n"});
        // The failing read carries OS error 6, and the chunk queued after it must never be asked
        // for; the count of read calls below proves the run stopped.
        fake_os::os.reads.push_back({"", true, 6});
        fake_os::os.reads.push_back({"never read\n"});
        EXPECT_EQ(fake_os::run_to_exit([] { quiz::run_quiz(); }), 6);
        EXPECT_EQ(fake_os::os.read_calls.size(), failing + 1);
        EXPECT_EQ(fake_os::written_to(fake_os::error_handle).rfind("Runtime error 6 at $", 0), 0u);
    }
}

TEST_F(QuizRun, NothingIsReadBeforeTheFirstQuestionIsShown) {
    // Failing the very first read leaves standard output holding only what the quiz wrote before
    // asking: its heading, a blank line, the title, the first question and its four options.
    fake_os::os.reads.push_back({"", true, 6});
    EXPECT_EQ(fake_os::run_to_exit([] { quiz::run_quiz(); }), 6);
    EXPECT_EQ(fake_os::written_to(fake_os::output_handle),
              "Quiz, Tamberlow, v1.6, 1/9/18\r\n\r\nComputer programming quiz.\r\n"
              "1. If the program is going to use random numbers or values, what do you type "
              "after \"begin\"? 1F\r\n"
              "a. randomize;\r\nb. random;\r\nc. random numbers;\r\nd. shuffle;\r\n");
}

}  // namespace

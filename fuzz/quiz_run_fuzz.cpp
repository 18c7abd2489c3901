// The whole quiz run over arbitrary input bytes, delivered in arbitrary chunks by the scripted
// OS of the unit tests. Each input is run twice, once in the chunks it asks for and once in a
// single chunk, and both dialogues must equal the one an independent model of the input rules
// gives: the answer is the first byte of a line; a line ends at 13 10, at 10, or at 13 followed
// by any other byte; the end of input yields 26; a 26 ends a skip in front of it; and an answer
// that was itself a 10 or the end of input leaves nothing to skip, one that was a 13 leaves one
// 10 at most. Any difference, a crash or a sanitizer finding is a fault.
//
// Input layout: the first byte's low four bits give k, the number of chunk-length bytes that
// follow; each is a chunk length of 1 to 256 bytes. The rest is standard input, cut into chunks
// of those lengths in turn (k = 0: one chunk). Reads of at least one byte each never change the
// dialogue, so the chunking must not show in the output.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "fake_platform.h"
#include "quiz_run.h"

namespace {

constexpr std::uint8_t line_feed = 10;
constexpr std::uint8_t carriage_return = 13;
constexpr std::uint8_t end_of_input = 26;

struct fuzz_input {
    std::vector<std::size_t> chunk_lengths;  // empty: the whole input in one chunk
    std::string bytes;
};

fuzz_input split(const std::uint8_t* data, std::size_t size) {
    fuzz_input input;
    if (size == 0) return input;
    std::size_t at = 1;
    const std::size_t count = data[0] & 0x0Fu;
    for (std::size_t i = 0; i < count && at < size; ++i, ++at) {
        input.chunk_lengths.push_back(std::size_t{data[at]} + 1);
    }
    input.bytes.assign(reinterpret_cast<const char*>(data + at), size - at);
    return input;
}

std::vector<std::string> chunks_of(const fuzz_input& input) {
    std::vector<std::string> chunks;
    if (input.chunk_lengths.empty()) {
        if (!input.bytes.empty()) chunks.push_back(input.bytes);
        return chunks;
    }
    std::size_t at = 0;
    for (std::size_t turn = 0; at < input.bytes.size(); ++turn) {
        const std::size_t length = input.chunk_lengths[turn % input.chunk_lengths.size()];
        chunks.push_back(input.bytes.substr(at, length));
        at += length;
    }
    return chunks;
}

// The input rules over the whole byte string at once: what each read of an answer yields and
// where each skip leaves the next read.
class input_model {
public:
    explicit input_model(std::string_view bytes) : bytes_(bytes) {}

    std::uint8_t read_answer() {
        if (at_end()) {
            ended_line_ = ended::completely;
            return end_of_input;
        }
        const auto answer = static_cast<std::uint8_t>(bytes_[position_++]);
        ended_line_ = answer == line_feed         ? ended::completely
                      : answer == carriage_return ? ended::after_return
                                                  : ended::not_yet;
        return answer;
    }

    void skip() {
        const ended taken = ended_line_;
        ended_line_ = ended::not_yet;
        if (taken == ended::completely) return;
        if (taken == ended::after_return) {
            if (!at_end() && peek() == line_feed) ++position_;
            return;
        }
        if (at_end() || peek() == end_of_input) return;
        for (;;) {
            const std::uint8_t b = peek();
            ++position_;
            if (b == line_feed || at_end() || peek() == end_of_input) return;
            if (b == carriage_return) {
                if (peek() == line_feed) ++position_;
                return;
            }
        }
    }

private:
    enum class ended { not_yet, completely, after_return };

    bool at_end() const { return position_ >= bytes_.size(); }
    std::uint8_t peek() const { return static_cast<std::uint8_t>(bytes_[position_]); }

    std::string_view bytes_;
    std::size_t position_ = 0;
    ended ended_line_ = ended::not_yet;
};

struct expected_run {
    std::string output;
    int score = 0;
};

void add_line(std::string& output, std::string_view text) {
    output.append(text);
    output.append("\r\n");
}

bool is_right_answer(std::uint8_t answer, char letter) {
    return answer == static_cast<std::uint8_t>(letter) ||
           answer == static_cast<std::uint8_t>(letter - 'a' + 'A');
}

// The dialogue the run must write for these input bytes, built from the question bank's texts.
expected_run model_run(std::string_view bytes) {
    static constexpr std::string_view right_lines[3] = {
        "That's correct. 3 points.", "That's correct. 2 points.", "That's correct. 1 point"};
    input_model input(bytes);
    expected_run run;
    add_line(run.output, "Quiz, Tamberlow, v1.6, 1/9/18");
    add_line(run.output, "");
    add_line(run.output, "Computer programming quiz.");
    for (const quiz::Question& question : quiz::question_bank) {
        add_line(run.output, question.prompt);
        for (std::string_view option : question.options) add_line(run.output, option);
        int attempt = 0;
        for (; attempt < 3; ++attempt) {
            const std::uint8_t answer = input.read_answer();
            input.skip();
            if (is_right_answer(answer, question.right_letter)) break;
            if (attempt < 2) add_line(run.output, "That's incorrect. Try again.");
        }
        if (attempt < 3) {
            add_line(run.output, right_lines[attempt]);
            run.score += 3 - attempt;
        } else {
            add_line(run.output, quiz::reveal_message(question.right_letter));
        }
        add_line(run.output, "");
    }
    add_line(run.output, "Your score: " + std::to_string(run.score) + "/30");
    input.skip();
    return run;
}

struct actual_run {
    std::int32_t status;
    int exits;
    std::string output;
    std::string errors;
    std::vector<std::string> writes;
};

actual_run run_quiz_over(const std::vector<std::string>& chunks) {
    fake_os::reset();
    for (const std::string& chunk : chunks) fake_os::os.reads.push_back({chunk});
    actual_run run;
    run.status = fake_os::run_to_exit([] { quiz::run_quiz(); });
    run.exits = fake_os::os.exit_count;
    run.output = fake_os::written_to(fake_os::output_handle);
    run.errors = fake_os::written_to(fake_os::error_handle);
    for (const fake_os::recorded_write& write : fake_os::os.written) {
        if (write.handle == fake_os::output_handle) run.writes.push_back(write.bytes);
    }
    return run;
}

[[noreturn]] void fault(const char* what, const fuzz_input& input) {
    std::cerr << "quiz run fault: " << what << "\ninput bytes (" << input.bytes.size() << "):";
    for (unsigned char c : input.bytes) std::cerr << ' ' << static_cast<int>(c);
    std::cerr << "\nchunk lengths:";
    for (std::size_t length : input.chunk_lengths) std::cerr << ' ' << length;
    std::cerr << '\n';
    std::abort();
}

std::size_t count_of(std::string_view text, std::string_view piece) {
    std::size_t found = 0;
    for (std::size_t at = text.find(piece); at != std::string_view::npos;
         at = text.find(piece, at + 1)) {
        ++found;
    }
    return found;
}

// What holds for every run whatever the model says: a normal end, ten question blocks and one
// score line of 0 to 30 as the last line, each line its own write.
void check_shape(const actual_run& run, const fuzz_input& input) {
    if (run.exits != 1 || run.status != 0) fault("the run did not end once with status 0", input);
    if (!run.errors.empty()) fault("a normal run wrote on standard error", input);
    for (const std::string& write : run.writes) {
        if (write.size() < 2 || write.compare(write.size() - 2, 2, "\r\n") != 0 ||
            write.find("\r\n") != write.size() - 2) {
            fault("an output write is not exactly one line", input);
        }
    }
    std::size_t blocks = 0;
    for (const quiz::Question& question : quiz::question_bank) {
        blocks += count_of(run.output, std::string(question.prompt) + "\r\n");
    }
    if (blocks != quiz::question_count) fault("not exactly ten question blocks", input);
    constexpr std::string_view score_prefix = "Your score: ";
    if (run.writes.empty() || run.writes.back().rfind(score_prefix, 0) != 0) {
        fault("the last line is not the score line", input);
    }
    const std::string& last = run.writes.back();
    const std::string number =
        last.substr(score_prefix.size(), last.size() - score_prefix.size() - 5);
    if (number.empty() || number.size() > 2 ||
        number.find_first_not_of("0123456789") != std::string::npos || std::stoi(number) > 30 ||
        last.compare(last.size() - 5, 5, "/30\r\n") != 0) {
        fault("the score line does not hold a score of 0 to 30", input);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fuzz_input input = split(data, size);
    const expected_run expected = model_run(input.bytes);

    const actual_run chunked = run_quiz_over(chunks_of(input));
    check_shape(chunked, input);
    if (chunked.output != expected.output) fault("the dialogue differs from the model's", input);

    if (!input.chunk_lengths.empty()) {
        const actual_run whole = run_quiz_over(chunks_of({{}, input.bytes}));
        if (whole.output != chunked.output) {
            fault("chunked reads changed the dialogue from the single-chunk one", input);
        }
    }
    return 0;
}

// The quiz run: the header, the ten questions with up to three attempts each, the score out of
// 30, and the wait for Enter.
//
// Every console call is followed at once, on the same line, by its check: the check's return
// address is what a run-time error report names, so it has to lie in this procedure, on the
// statement whose console operation failed. That is also why the run is forced inline into its
// caller: the report's frame walk then goes straight from the quiz to the start-up code.
#pragma once

#include <cstdint>

#include "console/io_check.h"
#include "console/text_stream.h"
#include "quiz/question_bank.h"

namespace quiz {

inline constexpr std::string_view header_line = "Quiz, Tamberlow, v1.6, 1/9/18";
inline constexpr std::string_view intro_line = "Computer programming quiz.";
inline constexpr std::string_view right_first = "That's correct. 3 points.";
inline constexpr std::string_view right_second = "That's correct. 2 points.";
inline constexpr std::string_view right_third = "That's correct. 1 point";
inline constexpr std::string_view wrong_try_again = "That's incorrect. Try again.";
inline constexpr std::string_view score_before = "Your score: ";
inline constexpr std::string_view score_after = "/30";

// An answer is right when its byte is the right letter in lower or upper case; nothing else is
// folded or trimmed.
constexpr bool is_right(std::uint8_t answer, char right_letter) {
    const auto lower = static_cast<std::uint8_t>(right_letter);
    const auto upper = static_cast<std::uint8_t>(right_letter - 'a' + 'A');
    return answer == lower || answer == upper;
}
// clang-format off
[[gnu::always_inline, noreturn]] inline void run_quiz() {
    using namespace console;
    text_stream& out = standard_output;
    text_stream& in = standard_input;

    write_text(out, header_line, 0); check_io();
    end_line(out); check_io();
    end_line(out); check_io();
    std::int32_t points = 0;
    write_text(out, intro_line, 0); check_io();
    end_line(out); check_io();

    for (const Question& question : question_bank) {
        write_text(out, question.prompt, 0); check_io();
        end_line(out); check_io();
        for (const std::string_view option : question.options) {
            write_text(out, option, 0); check_io();
            end_line(out); check_io();
        }

        std::uint8_t answer;
        read_char(in, answer); check_io();
        skip_line(in); check_io();
        if (is_right(answer, question.right_letter)) {
            write_text(out, right_first, 0); check_io();
            end_line(out); check_io();
            points += 3;
        } else {
            write_text(out, wrong_try_again, 0); check_io();
            end_line(out); check_io();
            std::uint8_t try2;
            read_char(in, try2); check_io();
            skip_line(in); check_io();
            if (is_right(try2, question.right_letter)) {
                write_text(out, right_second, 0); check_io();
                end_line(out); check_io();
                points += 2;
            } else {
                write_text(out, wrong_try_again, 0); check_io();
                end_line(out); check_io();
                std::uint8_t try3;
                read_char(in, try3); check_io();
                skip_line(in); check_io();
                if (is_right(try3, question.right_letter)) {
                    write_text(out, right_third, 0); check_io();
                    end_line(out); check_io();
                    points += 1;
                } else {
                    write_text(out, reveal_message(question.right_letter), 0); check_io();
                    end_line(out); check_io();
                }
            }
        }
        end_line(out); check_io();
    }

    write_text(out, score_before, 0); check_io();
    write_integer(out, points, 0); check_io();
    write_text(out, score_after, 0); check_io();
    end_line(out); check_io();
    skip_line(in); check_io();
    end_program();
}
// clang-format on
}  // namespace quiz

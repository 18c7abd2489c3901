// One question of the quiz as the run asks it.
#pragma once

#include <string_view>

namespace quiz {

inline constexpr int option_count = 4;

struct Question {
    std::string_view prompt;                 // the prompt line, ending in its tag
    std::string_view options[option_count];  // the lines for a, b, c and d, in that order
    char right_letter;                       // 'a' to 'd', lower case
};

// The line written after a third wrong attempt: it names the right letter.
std::string_view reveal_message(char right_letter);

}  // namespace quiz

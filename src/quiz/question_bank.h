// The fixed table of the ten questions, in the order the run asks them.
#pragma once

#include "quiz/question.h"

namespace quiz {

inline constexpr int question_count = 10;

extern const Question question_bank[question_count];

}  // namespace quiz

/*
 * Holds the ten questions that the run asks in turn, and the line that names the right letter
 * after a third miss. The table is a constant array of Question records whose text views point at
 * string literals; the run walks it in order and uses each record's right letter both to judge an
 * answer and to pick its reveal line here.
 */
#include "quiz/question_bank.h"

#include <string_view>

#include "quiz/question.h"

namespace quiz {

namespace {

// The texts are the quiz's own, exactly as its users have always seen them: their spelling, the
// missing closing parenthesis of question 8's option d, and the option lines shared by questions
// 9 and 10 are all part of it.
constexpr std::string_view variable_types[option_count] = {"a. integer", "b. longint", "c. string",
                                                           "d. char"};

}  // namespace

// constinit has the whole table built at compile time, so no start-up code fills it and no other
// static's initialization order matters. Each right letter must be lower case: is_right makes the
// upper-case form as the letter minus 'a' plus 'A', so 'd' also accepts 'D'.
constinit const Question question_bank[question_count] = {
    {"1. If the program is going to use random numbers or values, what do you type after "
     "\"begin\"? 1F",
     {"a. randomize;", "b. random;", "c. random numbers;", "d. shuffle;"},
     'a'},
    {"2. In For to Do loops, where should the user set the number of repetitions? 3C",
     {"a. During the loop", "b. After the loop", "c. Before the loop",
      "d. At the very beginning of the program."},
     'c'},
    {"3. It is best to not cut off any words in a line. What is the window width of a program? "
     "2C",
     {"a. 50 characters", "b. 60 characters", "c. 70 characters", "d. 80 characters"},
     'd'},
    {"4. Which loop requires a boolean arguement to be true? 4A",
     {"a. If then", "b. For to Do", "c. While Do", "d. Repeat Until"},
     'c'},
    {"5. If the program uses crt, the programmer must put \"uses crt;\" where? 6C",
     {"a. After the program header", "b. Right before the main program.", "c. In a procedure",
      "d. At the very end of the program"},
     'a'},
    {"6. What is is the ratio of number od desired out comes to the number of possible outcomes? "
     "5E",
     {"a. Probability", "b. Odds", "c. Permutation", "d. Combination"},
     'a'},
    {"7. Linear change is what? 2D",
     {"a. Equal (constant) change", "b. Completely random change",
      "c. Change driven by the percentage change in y", "d. Changes through time"},
     'a'},
    {"8. If you want your program to pick a random number from 1 to 10, what should you type "
     "into your code? 1F",
     {"a. my_variable:=random(10)", "b. my_variable:=random(10)+1", "c. my_variable:=10(random)",
      "d. my_variable:=10(random+1"},
     'b'},
    {"9. Which of these variable types can hold a single symbol? 3A",
     {variable_types[0], variable_types[1], variable_types[2], variable_types[3]},
     'd'},
    {"10. Which character type can hold many characters? 3A",
     {variable_types[0], variable_types[1], variable_types[2], variable_types[3]},
     'c'},
};

// Each letter has a whole literal of its own, so nothing is built at run time and the view stays
// valid for the program's life.
std::string_view reveal_message(char right_letter) {
    switch (right_letter) {
        case 'a': return "That's incorrect. The answer is a. 0 points";
        case 'b': return "That's incorrect. The answer is b. 0 points";
        case 'c': return "That's incorrect. The answer is c. 0 points";
        // Any byte other than 'a', 'b' or 'c' lands here, 'd' included, so a letter outside the
        // range still gets the line naming d.
        default: return "That's incorrect. The answer is d. 0 points";
    }
}

}  // namespace quiz

/* The floor of the quiz dialogue: the same OS reads and writes as a whole quiz run, with the
 * same bytes, and nothing else. Each output line is one write(2); input comes in reads of at
 * most 256 bytes, taken by the same line rules (answer = first byte of a line; a line ends at
 * 13 10, 10, or 13 and any other byte; byte 26 ends a skip in front of it; after an answer that
 * was itself a line end or the end of input the skip takes nothing, after a 13 one 10 at most).
 * On a failed read or write it writes a six-line report of the same shape as the quiz's on x86-64
 * (the stop's line and three caller lines; its addresses are zeros: it has no line lookup and no
 * walk) and exits with the same code.
 *
 * This is what the benchmark measures the quiz against; bench/run.sh checks that both make the
 * same reads and writes before it compares anything. */
#include <errno.h>
#include <unistd.h>

enum { buffer_size = 256 };

/* Every line with its line end, so that each is one write straight from constant data. */
struct text {
    const char* bytes;
    unsigned length;
};
#define LINE(literal) \
    { literal "\r\n", sizeof literal + 1 }

static const struct text header_line = LINE("Quiz, Tamberlow, v1.6, 1/9/18");
static const struct text empty_line = LINE("");
static const struct text intro_line = LINE("Computer programming quiz.");
static const struct text right_lines[3] = {LINE("That's correct. 3 points."),
                                           LINE("That's correct. 2 points."),
                                           LINE("That's correct. 1 point")};
static const struct text wrong_line = LINE("That's incorrect. Try again.");
static const struct text reveal_lines[4] = {LINE("That's incorrect. The answer is a. 0 points"),
                                            LINE("That's incorrect. The answer is b. 0 points"),
                                            LINE("That's incorrect. The answer is c. 0 points"),
                                            LINE("That's incorrect. The answer is d. 0 points")};

struct question {
    struct text lines[5]; /* the prompt, then options a to d */
    char right;
};

static const struct question questions[10] = {
    {{LINE("1. If the program is going to use random numbers or values, what do you type after "
           "\"begin\"? 1F"),
      LINE("a. randomize;"), LINE("b. random;"), LINE("c. random numbers;"), LINE("d. shuffle;")},
     'a'},
    {{LINE("2. In For to Do loops, where should the user set the number of repetitions? 3C"),
      LINE("a. During the loop"), LINE("b. After the loop"), LINE("c. Before the loop"),
      LINE("d. At the very beginning of the program.")},
     'c'},
    {{LINE("3. It is best to not cut off any words in a line. What is the window width of a "
           "program? 2C"),
      LINE("a. 50 characters"), LINE("b. 60 characters"), LINE("c. 70 characters"),
      LINE("d. 80 characters")},
     'd'},
    {{LINE("4. Which loop requires a boolean arguement to be true? 4A"), LINE("a. If then"),
      LINE("b. For to Do"), LINE("c. While Do"), LINE("d. Repeat Until")},
     'c'},
    {{LINE("5. If the program uses crt, the programmer must put \"uses crt;\" where? 6C"),
      LINE("a. After the program header"), LINE("b. Right before the main program."),
      LINE("c. In a procedure"), LINE("d. At the very end of the program")},
     'a'},
    {{LINE("6. What is is the ratio of number od desired out comes to the number of possible "
           "outcomes? 5E"),
      LINE("a. Probability"), LINE("b. Odds"), LINE("c. Permutation"), LINE("d. Combination")},
     'a'},
    {{LINE("7. Linear change is what? 2D"), LINE("a. Equal (constant) change"),
      LINE("b. Completely random change"), LINE("c. Change driven by the percentage change in y"),
      LINE("d. Changes through time")},
     'a'},
    {{LINE("8. If you want your program to pick a random number from 1 to 10, what should you "
           "type into your code? 1F"),
      LINE("a. my_variable:=random(10)"), LINE("b. my_variable:=random(10)+1"),
      LINE("c. my_variable:=10(random)"), LINE("d. my_variable:=10(random+1")},
     'b'},
    {{LINE("9. Which of these variable types can hold a single symbol? 3A"), LINE("a. integer"),
      LINE("b. longint"), LINE("c. string"), LINE("d. char")},
     'd'},
    {{LINE("10. Which character type can hold many characters? 3A"), LINE("a. integer"),
      LINE("b. longint"), LINE("c. string"), LINE("d. char")},
     'c'},
};

static unsigned char input[buffer_size];
static unsigned input_position, input_filled;

/* The code of the failed read, or 0. */
static int read_failure;

static void stop(int code);

static ssize_t write_all_once(int fd, const void* bytes, unsigned length) {
    ssize_t written;
    do {
        written = write(fd, bytes, length);
    } while (written < 0 && errno == EINTR);
    return written;
}

static void say(const struct text* line) {
    if (write_all_once(1, line->bytes, line->length) != (ssize_t)line->length) stop(101);
}

/* The codes of the quiz for the failures a benchmark run can meet. */
static int code_for_errno(int error) {
    switch (error) {
        case EBADF: return 6;
        case EISDIR: return 1;
        default: return 162;
    }
}

static void fill(void) {
    ssize_t got;
    do {
        got = read(0, input, buffer_size);
    } while (got < 0 && errno == EINTR);
    input_position = 0;
    input_filled = got > 0 ? (unsigned)got : 0;
    if (got < 0 && read_failure == 0) read_failure = code_for_errno(errno);
}

static int buffer_empty(void) { return input_position >= input_filled; }

enum last_taken { taken_text, taken_line_feed, taken_end, taken_return };
static enum last_taken last;

static unsigned char read_answer(void) {
    if (buffer_empty()) fill();
    if (read_failure != 0) stop(read_failure);
    if (buffer_empty()) {
        last = taken_end;
        return 26;
    }
    unsigned char answer = input[input_position++];
    last = answer == 10 ? taken_line_feed : answer == 13 ? taken_return : taken_text;
    return answer;
}

/* After byte b of a line was taken: whether the line is over. */
static int line_over_after(unsigned char b) {
    if (b == 10) return 1;
    if (buffer_empty()) {
        fill();
        if (buffer_empty()) return 1;
    }
    if (input[input_position] == 26) return 1;
    if (b == 13) {
        if (input[input_position] == 10) ++input_position;
        return 1;
    }
    return 0;
}

static void skip(void) {
    enum last_taken taken = last;
    last = taken_text;
    if (taken == taken_line_feed || taken == taken_end) return;
    if (taken == taken_return) {
        line_over_after(13);
    } else {
        if (buffer_empty()) fill();
        if (!buffer_empty() && input[input_position] != 26) {
            unsigned char b;
            do {
                b = input[input_position++];
            } while (!line_over_after(b));
        }
    }
    if (read_failure != 0) stop(read_failure);
}

static int is_right(unsigned char answer, char right) {
    return answer == (unsigned char)right || answer == (unsigned char)(right - 'a' + 'A');
}

static void stop(int code) {
    static const char zeros[] = "$0000000000000000\r\n";
    char first[40] = "Runtime error ";
    unsigned length = sizeof "Runtime error " - 1;
    if (code >= 100) first[length++] = (char)('0' + code / 100);
    if (code >= 10) first[length++] = (char)('0' + code / 10 % 10);
    first[length++] = (char)('0' + code % 10);
    for (const char* at = " at "; *at != '\0'; ++at) first[length++] = *at;
    for (unsigned i = 0; i < sizeof zeros - 1; ++i) first[length++] = zeros[i];
    static const char address_line[] = "  $0000000000000000\r\n";
    write_all_once(2, first, length);
    for (int line = 0; line < 4; ++line) write_all_once(2, address_line, sizeof address_line - 1);
    write_all_once(2, "\r\n", 2);
    _exit(code);
}

int main(void) {
    say(&header_line);
    say(&empty_line);
    int points = 0;
    say(&intro_line);
    for (int q = 0; q < 10; ++q) {
        const struct question* question = &questions[q];
        for (int l = 0; l < 5; ++l) say(&question->lines[l]);
        int attempt = 0;
        for (; attempt < 3; ++attempt) {
            unsigned char answer = read_answer();
            skip();
            if (is_right(answer, question->right)) break;
            if (attempt < 2) say(&wrong_line);
        }
        if (attempt < 3) {
            say(&right_lines[attempt]);
            points += 3 - attempt;
        } else {
            say(&reveal_lines[question->right - 'a']);
        }
        say(&empty_line);
    }
    char score[20] = "Your score: ";
    unsigned length = sizeof "Your score: " - 1;
    if (points >= 10) score[length++] = (char)('0' + points / 10);
    score[length++] = (char)('0' + points % 10);
    score[length++] = '/';
    score[length++] = '3';
    score[length++] = '0';
    score[length++] = '\r';
    score[length++] = '\n';
    const struct text score_line = {score, length};
    say(&score_line);
    last = taken_text;
    skip();
    _exit(0);
}

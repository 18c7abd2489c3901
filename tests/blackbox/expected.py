"""What the quiz must write for a given input: the question table, the run's fixed texts, and how
answers are taken from the bytes that each OS read delivers.

Everything here is typed from the quiz's required behaviour, never taken from the program's output,
so a test compares the program against an independent model of it.
"""

from collections import namedtuple

LINE_END = b"\r\n"
BUFFER_SIZE = 256
END_OF_INPUT = 26  # the answer an attempt gets when the input has nothing more to give

HEADER_LINE = b"Quiz, Tamberlow, v1.6, 1/9/18"
INTRO_LINE = b"Computer programming quiz."
RIGHT_ON_ATTEMPT = (
    b"That's correct. 3 points.",
    b"That's correct. 2 points.",
    b"That's correct. 1 point",  # no final period: the quiz has always printed it so
)
POINTS_ON_ATTEMPT = (3, 2, 1)
WRONG_TRY_AGAIN = b"That's incorrect. Try again."
SCORE_BEFORE = b"Your score: "
SCORE_AFTER = b"/30"

REVEAL_MESSAGE = {
    "a": b"That's incorrect. The answer is a. 0 points",
    "b": b"That's incorrect. The answer is b. 0 points",
    "c": b"That's incorrect. The answer is c. 0 points",
    "d": b"That's incorrect. The answer is d. 0 points",
}

Question = namedtuple("Question", "prompt options right_letter")

_VARIABLE_TYPES = (b"a. integer", b"b. longint", b"c. string", b"d. char")

QUESTIONS = (
    Question(b'1. If the program is going to use random numbers or values, what do you type after "begin"? 1F',
             (b"a. randomize;", b"b. random;", b"c. random numbers;", b"d. shuffle;"), "a"),
    Question(b"2. In For to Do loops, where should the user set the number of repetitions? 3C",
             (b"a. During the loop", b"b. After the loop", b"c. Before the loop",
              b"d. At the very beginning of the program."), "c"),
    Question(b"3. It is best to not cut off any words in a line. What is the window width of a program? 2C",
             (b"a. 50 characters", b"b. 60 characters", b"c. 70 characters", b"d. 80 characters"), "d"),
    Question(b"4. Which loop requires a boolean arguement to be true? 4A",
             (b"a. If then", b"b. For to Do", b"c. While Do", b"d. Repeat Until"), "c"),
    Question(b'5. If the program uses crt, the programmer must put "uses crt;" where? 6C',
             (b"a. After the program header", b"b. Right before the main program.", b"c. In a procedure",
              b"d. At the very end of the program"), "a"),
    Question(b"6. What is is the ratio of number od desired out comes to the number of possible outcomes? 5E",
             (b"a. Probability", b"b. Odds", b"c. Permutation", b"d. Combination"), "a"),
    Question(b"7. Linear change is what? 2D",
             (b"a. Equal (constant) change", b"b. Completely random change",
              b"c. Change driven by the percentage change in y", b"d. Changes through time"), "a"),
    Question(b"8. If you want your program to pick a random number from 1 to 10, what should you type into your code? 1F",
             (b"a. my_variable:=random(10)", b"b. my_variable:=random(10)+1", b"c. my_variable:=10(random)",
              b"d. my_variable:=10(random+1"), "b"),
    Question(b"9. Which of these variable types can hold a single symbol? 3A", _VARIABLE_TYPES, "d"),
    Question(b"10. Which character type can hold many characters? 3A", _VARIABLE_TYPES, "c"),
)

RIGHT_LETTERS = "".join(question.right_letter for question in QUESTIONS)


def question_block(question):
    """The prompt line and the four option lines that come before a question's first answer."""
    return (question.prompt,) + question.options


def opening_lines():
    """Everything written before the first answer is read."""
    return (HEADER_LINE, b"", INTRO_LINE) + question_block(QUESTIONS[0])


def as_output(lines):
    return b"".join(line + LINE_END for line in lines)


class FileReads:
    """The OS reads of a file, or of a pipe whose writer wrote everything and has gone: each delivers
    up to 256 bytes; after the last byte every read delivers nothing, however often it is asked."""

    def __init__(self, data):
        self.data = data
        self.offset = 0
        self.count = 0

    def __call__(self):
        self.count += 1
        chunk = self.data[self.offset:self.offset + BUFFER_SIZE]
        self.offset += len(chunk)
        return chunk


class ScriptedReads:
    """The OS reads of a terminal: one chunk per read, as the user's typing delivers them (an empty
    chunk is the terminal's end-of-input). Asking for more reads than scripted means the program
    would wait for the user here."""

    def __init__(self, chunks):
        self.chunks = list(chunks)
        self.count = 0

    def __call__(self):
        if self.count >= len(self.chunks):
            raise AssertionError("the model waits for a read the script does not hold")
        chunk = self.chunks[self.count]
        self.count += 1
        return chunk


class ConsoleInput:
    """The standard input stream state: one buffer, refilled by one OS read when it runs empty."""

    def __init__(self, read):
        self.read = read
        self.buffer = b""
        self.position = 0

    def _empty(self):
        return self.position >= len(self.buffer)

    def _fill(self):
        self.buffer = self.read()
        self.position = 0

    def _next_byte(self):
        return self.buffer[self.position]

    def read_char(self):
        """The attempt's answer byte, and whether a byte was delivered (False at end of input)."""
        if self._empty():
            self._fill()
        if self._empty():
            return END_OF_INPUT, False
        answer = self._next_byte()
        self.position += 1
        return answer, True

    def skip_line(self):
        """Discards up to and including the next line end (13 10, 10, or 13 and any other byte);
        stops at end of input and in front of a byte 26."""
        if self._empty():
            self._fill()
        if self._empty() or self._next_byte() == END_OF_INPUT:
            return
        while True:
            taken = self._next_byte()
            self.position += 1
            if taken == 10:
                return
            if self._empty():
                self._fill()
                if self._empty():
                    return
            if self._next_byte() == END_OF_INPUT:
                return
            if taken == 13:
                if self._next_byte() == 10:
                    self.position += 1
                return

    def skip_after_answer(self, answer, delivered):
        """The skip that follows each answer. An answer that was itself a line end, or the end of
        input, has already ended its line: the skip must not discard the user's next line."""
        if not delivered or answer == 10:
            return
        if answer == 13:
            if self._empty():
                self._fill()
            if not self._empty() and self._next_byte() == 10:
                self.position += 1
            return
        self.skip_line()


RunModel = namedtuple("RunModel", "lines points")


def is_right(answer, letter):
    return answer in (ord(letter), ord(letter.upper()))


def attempt_question(console, question):
    """The feedback lines of one question and the points it earns."""
    feedback = []
    for attempt in range(3):
        answer, delivered = console.read_char()
        console.skip_after_answer(answer, delivered)
        if is_right(answer, question.right_letter):
            feedback.append(RIGHT_ON_ATTEMPT[attempt])
            return feedback, POINTS_ON_ATTEMPT[attempt]
        if attempt < 2:
            feedback.append(WRONG_TRY_AGAIN)
    feedback.append(REVEAL_MESSAGE[question.right_letter])
    return feedback, 0


def simulate(read):
    """The whole run for the given source of OS reads, final wait included."""
    console = ConsoleInput(read)
    lines = [HEADER_LINE, b"", INTRO_LINE]
    points = 0
    for question in QUESTIONS:
        lines.extend(question_block(question))
        feedback, earned = attempt_question(console, question)
        lines.extend(feedback)
        lines.append(b"")
        points += earned
    lines.append(SCORE_BEFORE + str(points).encode("ascii") + SCORE_AFTER)
    console.skip_line()
    return RunModel(lines, points)


def transcript_for_input(data):
    """The exact standard output of a run whose standard input is a file (or drained pipe) of data."""
    return as_output(simulate(FileReads(data)).lines)


def reads_for_input(data):
    """How many OS reads of standard input a run on a file of data makes."""
    reads = FileReads(data)
    simulate(reads)
    return reads.count


def answer_lines(answers, line_end=b"\n"):
    """An input of one line per answer, plus the final Enter."""
    return b"".join(answer.encode("ascii") + line_end for answer in answers) + line_end

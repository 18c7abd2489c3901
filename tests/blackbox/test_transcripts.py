"""Whole runs on complete inputs: standard input from a file, from a pipe whose writer has gone or
from a pipe that is fed line by line, standard output to a file or a pipe; every run byte-exact,
nothing on standard error, exit 0."""

import os
import threading
import time
import unittest

import expected
import harness
from expected import QUESTIONS, RIGHT_LETTERS, answer_lines


def other_letters(letter):
    return [other for other in "abcd" if other != letter]


def per_question(make_lines):
    """The input built by joining each question's lines, then the final Enter."""
    return b"".join(make_lines(question.right_letter) for question in QUESTIONS) + b"\n"


def rest_right_from(question_number):
    """Right first answers for every question from question_number on, then the final Enter."""
    return answer_lines(RIGHT_LETTERS[question_number - 1:])


# (name, standard input, the score it must give, counted by hand)
INPUT_CASES = (
    ("all right first, lower case", answer_lines(RIGHT_LETTERS), 30),
    ("all right first, upper case", answer_lines(RIGHT_LETTERS.upper(), b"\r\n"), 30),
    ("all wrong three times, with each other letter",
     per_question(lambda right: b"".join(w.encode() + b"\n" for w in other_letters(right))), 0),
    ("wrong then right, lower case", per_question(lambda right: b"x\n" + right.encode() + b"\n"), 20),
    ("wrong then right, upper case",
     per_question(lambda right: other_letters(right)[0].upper().encode() + b"\r\n"
                  + right.upper().encode() + b"\r\n"), 20),
    ("two wrong then right, lower case",
     per_question(lambda right: b"1\n?\n" + right.encode() + b"\n"), 10),
    ("two wrong then right, upper case",
     per_question(lambda right: b"".join(w.upper().encode() + b"\r\n" for w in other_letters(right)[:2])
                  + right.upper().encode() + b"\r\n"), 10),
    ("lines with trailing text count by their first byte",
     per_question(lambda right: b"z" + right.encode() * 2 + b" is it\r\n" + right.encode() + b"bcd\n"), 20),
    ("a line beginning with a space is wrong",
     per_question(lambda right: b" " + right.encode() + b"\n" + right.encode() + b"\n"), 20),
    ("empty lines ended by 13 10", per_question(lambda right: b"\r\n\r\n" + right.encode() + b"\r\n"), 10),
    ("empty lines ended by 10 alone", per_question(lambda right: b"\n\n" + right.upper().encode() + b"\n"), 10),
    ("empty lines ended by 13 alone", per_question(lambda right: b"\r\r" + right.encode() + b"\r"), 10),
    ("empty lines of each ending mixed",
     per_question(lambda right: b"\r\n\n" + right.encode() + b"\r"), 10),
    ("a byte 26 inside a line", b"b\x1ac\r\na\r\n" + rest_right_from(2), 28),
    ("a byte 26 first on a line", b"\x1a\nA\n" + rest_right_from(2), 29),
    ("a line longer than 256 bytes", b"b" + b"x" * 300 + b"\r\na\r\n" + rest_right_from(2), 29),
    ("a line end split across two reads", b"b" + b"x" * 254 + b"\r\nA\n" + rest_right_from(2), 29),
    ("an empty line split across two reads", b"b" + b"x" * 253 + b"\n\r\na\n" + rest_right_from(2), 28),
    ("input ends after a complete line", b"a\nc\nd\n", 9),
    ("input ends inside a line", b"a\nc\nd", 9),
    ("input ends after a 13", b"a\r\nc\r", 6),
    ("input ends after an empty line", b"a\n\n", 3),
    ("empty input", b"", 0),
)


def feed_slowly(write_end, pieces, pause):
    """Writes each piece after a pause, then closes the pipe while the quiz waits on it."""
    try:
        for piece in pieces:
            time.sleep(pause)
            os.write(write_end, piece)
        time.sleep(pause)
    finally:
        os.close(write_end)


class HandCountedScores(unittest.TestCase):
    """The model's scores agree with the scores counted by hand for the input table."""

    def test_model_scores(self):
        for name, data, score in INPUT_CASES:
            with self.subTest(name):
                self.assertEqual(expected.simulate(expected.FileReads(data)).points, score)


class CompleteInputRuns(unittest.TestCase):
    def assert_normal_run(self, finished, stdout, data):
        self.assertEqual(finished.returncode, 0)
        self.assertEqual(finished.stderr, b"")
        self.assertEqual(stdout, expected.transcript_for_input(data))

    def test_file_input_to_pipe_output(self):
        for name, data, _ in INPUT_CASES:
            with self.subTest(name), harness.input_file(data) as stdin:
                finished = harness.run_quiz(stdin)
                self.assert_normal_run(finished, finished.stdout, data)

    def test_drained_pipe_input_to_file_output(self):
        for name, data, _ in INPUT_CASES:
            with self.subTest(name), harness.output_file() as stdout:
                stdin = harness.drained_pipe(data)
                try:
                    finished = harness.run_quiz(stdin, stdout)
                finally:
                    os.close(stdin)
                self.assert_normal_run(finished, harness.file_contents(stdout), data)

    def test_pipe_closed_while_the_quiz_waits(self):
        # Lines arrive one at a time, and the writer goes while a read waits on the pipe: that end
        # of input may come as a failed read (a broken pipe) or as a read of 0 bytes.
        for name, data in (("complete input", answer_lines(RIGHT_LETTERS)),
                           ("input that ends early", b"a\nc\nd\n")):
            with self.subTest(name):
                read_end, write_end = os.pipe()
                feeder = threading.Thread(target=feed_slowly,
                                          args=(write_end, data.splitlines(keepends=True), 0.05))
                feeder.start()
                try:
                    finished = harness.run_quiz(read_end)
                finally:
                    feeder.join()
                    os.close(read_end)
                self.assert_normal_run(finished, finished.stdout, data)

    def test_arguments_are_ignored(self):
        data = answer_lines("bad" * 10)
        with harness.input_file(data) as stdin:
            finished = harness.run_quiz(stdin, args=("--help", "-x", "answers.txt"))
        self.assert_normal_run(finished, finished.stdout, data)


class EmptyInput(unittest.TestCase):
    """An empty file runs the whole quiz at once, every attempt wrong; counted here line by line
    rather than through the model."""

    def test_every_question_revealed_and_score_zero(self):
        with harness.input_file(b"") as stdin:
            finished = harness.run_quiz(stdin)
        self.assertEqual(finished.returncode, 0)
        self.assertEqual(finished.stderr, b"")
        lines = finished.stdout.split(b"\r\n")
        self.assertEqual(lines[:3], [expected.HEADER_LINE, b"", expected.INTRO_LINE])
        self.assertEqual(lines[-2:], [b"Your score: 0/30", b""])
        self.assertEqual(lines.count(expected.WRONG_TRY_AGAIN), 20)
        reveals = [line for line in lines if line.startswith(b"That's incorrect. The answer is ")]
        self.assertEqual(reveals, [expected.REVEAL_MESSAGE[letter] for letter in RIGHT_LETTERS])
        self.assertEqual(len(lines), 3 + 10 * (5 + 3 + 1) + 1 + 1)


if __name__ == "__main__":
    harness.main()

"""quiz.exe run black-box under wine: whole runs on complete inputs from files and from pipes,
compared byte for byte with the model of the expected output, and the stop on an unwritable
standard output with its run-time error report.

Usage: test_wine_runs.py <quiz.exe> <project source dir>

The runs share one wine session (wine_session.py).
"""

import os
import re
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "blackbox"))

import expected  # noqa: E402
from expected import RIGHT_LETTERS, answer_lines  # noqa: E402
from harness import drained_pipe, input_file  # noqa: E402
from wine_session import WineSession  # noqa: E402

RUN_TIMEOUT_SECONDS = 60
ADDR2LINE = "x86_64-w64-mingw32-addr2line"


class Paths:
    quiz = None
    source_dir = None


session = WineSession()


def setUpModule():
    session.start(Paths.quiz)


def tearDownModule():
    session.stop()


def run_quiz(stdin, stdout=subprocess.PIPE):
    """One whole run of quiz.exe under wine; returns (exit status, stdout bytes or None, stderr)."""
    completed = subprocess.run(["wine", Paths.quiz], stdin=stdin, stdout=stdout,
                               stderr=subprocess.PIPE, env=session.environment,
                               timeout=RUN_TIMEOUT_SECONDS)
    return completed.returncode, completed.stdout, completed.stderr


# ---------------------------------------------------------------------------------------------
# Standard input as a file or a pipe

def feed_slowly(write_end, pieces, pause):
    """Writes each piece after a pause, then closes the pipe while the quiz waits on it."""
    try:
        for piece in pieces:
            time.sleep(pause)
            os.write(write_end, piece)
        time.sleep(pause)
    finally:
        os.close(write_end)


def file_contents(handle):
    handle.seek(0)
    return handle.read()


def per_question(make_lines):
    return b"".join(make_lines(question.right_letter) for question in expected.QUESTIONS) + b"\n"


# (name, standard input): the line ends, the byte 26, the long lines and the early ends in which
# the console layer's reading can go wrong.
INPUT_CASES = (
    ("all right first, lines ended by 10", answer_lines(RIGHT_LETTERS)),
    ("all right first, upper case, lines ended by 13 10", answer_lines(RIGHT_LETTERS.upper(), b"\r\n")),
    ("wrong, wrong, right", per_question(lambda right: b"1\n?\n" + right.encode() + b"\n")),
    ("empty lines of each ending", per_question(lambda right: b"\r\n\n" + right.encode() + b"\r")),
    ("a byte 26 inside a line", b"b\x1ac\r\na\r\n" + answer_lines(RIGHT_LETTERS[1:])),
    ("a line longer than 256 bytes", b"b" + b"x" * 300 + b"\r\na\r\n" + answer_lines(RIGHT_LETTERS[1:])),
    ("a line end split across two reads", b"b" + b"x" * 254 + b"\r\nA\n" + answer_lines(RIGHT_LETTERS[1:])),
    ("input ends after a 13", b"a\r\nc\r"),
    ("empty input", b""),
)


class CompleteInputRuns(unittest.TestCase):
    def assert_normal_run(self, finished, output, data):
        status, _, errors = finished
        self.assertEqual(errors, b"")
        self.assertEqual(status, 0)
        self.assertEqual(output, expected.transcript_for_input(data))

    def test_file_input_to_pipe_output(self):
        for name, data in INPUT_CASES:
            with self.subTest(name), input_file(data) as stdin:
                finished = run_quiz(stdin)
                self.assert_normal_run(finished, finished[1], data)

    def test_drained_pipe_input_to_file_output(self):
        # The end of a pipe may come as ERROR_BROKEN_PIPE or as a read of 0 bytes: either is the
        # end of input, so the transcript is the same.
        for name, data in INPUT_CASES:
            with self.subTest(name), tempfile.TemporaryFile() as stdout:
                stdin = drained_pipe(data)
                try:
                    finished = run_quiz(stdin, stdout)
                finally:
                    os.close(stdin)
                self.assert_normal_run(finished, file_contents(stdout), data)

    def test_pipe_closed_while_the_quiz_waits(self):
        # Lines arrive one at a time, and the writer goes while a read is waiting on the pipe.
        for name, data in (("complete input", answer_lines(RIGHT_LETTERS)),
                           ("input that ends early", b"a\nc\nd\n")):
            with self.subTest(name):
                read_end, write_end = os.pipe()
                pieces = data.splitlines(keepends=True)
                feeder = threading.Thread(target=feed_slowly, args=(write_end, pieces, 0.05))
                feeder.start()
                try:
                    finished = run_quiz(read_end)
                finally:
                    feeder.join()
                    os.close(read_end)
                self.assert_normal_run(finished, finished[1], data)


# ---------------------------------------------------------------------------------------------
# The stop on an unwritable standard output

REPORT_FIRST = re.compile(rb"^Runtime error 101 at \$([0-9A-F]{16})$")
REPORT_SECOND = re.compile(rb"^  \$([0-9A-F]{16}) line ([1-9][0-9]*) of (.+)$")
CALLER_LINE = re.compile(rb"^  \$[0-9A-F]{16}(?: line [1-9][0-9]*)?(?: of .+)?$")
CALLER_LINE_LIMIT = 9


def recorded_image_range(path):
    """The addresses that the PE file's optional header gives its image: [ImageBase, + SizeOfImage)."""
    with open(path, "rb") as image:
        head = image.read(4096)
    pe_at = struct.unpack_from("<I", head, 0x3C)[0]
    optional_at = pe_at + 4 + 20
    magic, = struct.unpack_from("<H", head, optional_at)
    assert magic == 0x20B, "quiz.exe is not a PE32+ image"
    image_base, = struct.unpack_from("<Q", head, optional_at + 24)
    image_size, = struct.unpack_from("<I", head, optional_at + 56)
    return image_base, image_base + image_size


def addr2line(address):
    """MinGW's own answer for an address as the file records it: (file, line)."""
    answer = subprocess.run([ADDR2LINE, "-e", Paths.quiz, "0x%x" % address], capture_output=True,
                            check=True, timeout=RUN_TIMEOUT_SECONDS).stdout.decode().strip()
    answer = answer.split(" (discriminator")[0]
    file_name, _, line = answer.rpartition(":")
    return file_name, int(line)


def line_after_header_write():
    """The source line of the quiz statement that ends the header line: the first end_line after
    the header's write_text. On an unwritable standard output it is the one that fails."""
    path = os.path.join(Paths.source_dir, "src", "quiz_run.h")
    with open(path, encoding="utf-8") as source:
        lines = source.read().splitlines()
    header_write = next(i for i, text in enumerate(lines) if "write_text(out, header_line" in text)
    return header_write + 2, lines[header_write + 1]


class StopOnUnwritableOutput(unittest.TestCase):
    def assert_report_for_header_line_end(self, errors):
        self.assertTrue(errors.endswith(b"\r\n\r\n"), errors)
        lines = errors[:-2].split(b"\r\n")[:-1]
        self.assertGreaterEqual(len(lines), 3, errors)
        first, second, callers = lines[0], lines[1], lines[2:]
        first_match = REPORT_FIRST.match(first)
        second_match = REPORT_SECOND.match(second)
        self.assertIsNotNone(first_match, first)
        self.assertIsNotNone(second_match, second)
        digits, line, file_name = second_match.groups()
        self.assertEqual(digits, first_match.group(1))
        self.assert_names_failing_statement(int(digits, 16), int(line), file_name.decode())
        # The start-up code's frames: its line information, when the run-time library has any,
        # may show or not.
        self.assertLessEqual(len(callers), CALLER_LINE_LIMIT)
        for caller in callers:
            self.assertRegex(caller, CALLER_LINE)

    def assert_names_failing_statement(self, address, line, file_name):
        expected_line, statement = line_after_header_write()
        self.assertEqual(os.path.normpath(file_name), os.path.join("src", "quiz_run.h"))
        self.assertEqual(line, expected_line)
        self.assertIn("end_line(out); check_io();", statement)
        # Where the image lies at its recorded base, the reported address is the file's own and
        # MinGW's addr2line must agree; a relocated image gives no way to undo the move here.
        low, high = recorded_image_range(Paths.quiz)
        if low <= address - 1 < high:
            tool_file, tool_line = addr2line(address - 1)
            self.assertEqual(tool_line, line)
            self.assertTrue(os.path.normpath(tool_file).endswith(os.path.normpath(file_name)),
                            (tool_file, file_name))

    def test_standard_output_on_a_full_device(self):
        with input_file(answer_lines(RIGHT_LETTERS)) as stdin, open("/dev/full", "wb") as full:
            status, _, errors = run_quiz(stdin, full)
            self.assertEqual(os.lseek(stdin.fileno(), 0, os.SEEK_CUR), 0, "input was read")
        self.assertEqual(status, 101)
        self.assert_report_for_header_line_end(errors)

    def test_standard_output_a_pipe_whose_reader_has_gone(self):
        read_end, write_end = os.pipe()
        os.close(read_end)
        try:
            with input_file(answer_lines(RIGHT_LETTERS)) as stdin:
                status, _, errors = run_quiz(stdin, write_end)
        finally:
            os.close(write_end)
        self.assertEqual(status, 101)
        self.assert_report_for_header_line_end(errors)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit("usage: %s <quiz.exe> <project source dir>" % sys.argv[0])
    Paths.quiz = os.path.abspath(sys.argv[1])
    Paths.source_dir = os.path.abspath(sys.argv[2])
    unittest.main(argv=[sys.argv[0]], verbosity=2)

"""Runs whose output files reach the file-size limit (a shell's `ulimit -f`): a write that starts at
or past the limit fails, one that crosses it is cut short, and either is a failed write that stops
the quiz with its code and report, never a process killed by the limit's signal. What reached each
file is checked byte for byte."""

import contextlib
import fcntl
import os
import re
import resource
import subprocess
import unittest

import expected
import harness
from harness import FAILED_WRITE, INVALID_HANDLE
from report import FIRST_LINE, first_line_start, parse_report

ALL_RIGHT = expected.answer_lines(expected.RIGHT_LETTERS)
TRANSCRIPT = expected.transcript_for_input(ALL_RIGHT)
LINE_ENDS = [match.end() for match in re.finditer(re.escape(expected.LINE_END), TRANSCRIPT)]
# A place deep in the run, so that many lines have gone out whole before the limit.
LINE_BOUNDARY = LINE_ENDS[20]
INSIDE_LINE = LINE_ENDS[20] + 7
SHELL_BLOCK_LIMIT = 1024  # `ulimit -f 1` in bash
# Where a limit may fall in the dialogue: (name, the limit in bytes).
DIALOGUE_LIMITS = (("at a line boundary", LINE_BOUNDARY),
                   ("inside a line", INSIDE_LINE),
                   ("one shell block", SHELL_BLOCK_LIMIT))
REPORT_START = first_line_start(INVALID_HANDLE)


@contextlib.contextmanager
def file_size_limit(limit):
    """The limit in force for the runs started inside. It is set on the tests' own process, whose
    children inherit it, so that the program is started exactly as every other test starts it. The
    limit's signal is ignored in this interpreter, and the harness's subprocess start restores its
    default action in the child: the quiz meets the limit as a program started from a shell does."""
    soft, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
    harness.skip_unless(hard == resource.RLIM_INFINITY or hard >= limit,
                        "the hard file-size limit here is below %d bytes" % limit)
    resource.setrlimit(resource.RLIMIT_FSIZE, (limit, hard))
    try:
        yield
    finally:
        resource.setrlimit(resource.RLIMIT_FSIZE, (soft, hard))


def file_holding(data):
    """An output file that already holds data, open for appending as `>>` opens it."""
    handle = harness.output_file()
    handle.write(data)
    handle.flush()
    flags = fcntl.fcntl(handle, fcntl.F_GETFL)
    fcntl.fcntl(handle, fcntl.F_SETFL, flags | os.O_APPEND)
    return handle


class LimitInForce(unittest.TestCase):
    """The limit is in force for what the tests start: a writer that leaves the signal at its
    default action is ended by it. Without this, a passing test below would prove nothing."""

    def test_default_action_ends_a_plain_writer(self):
        with harness.output_file() as out, file_size_limit(16):
            completed = subprocess.run(["head", "-c", "64", "/dev/zero"], stdout=out,
                                       timeout=harness.RUN_TIMEOUT_SECONDS)
        self.assertLess(completed.returncode, 0, "the file-size limit did not end the writer")


class StandardOutputAtTheLimit(unittest.TestCase):
    """Standard output a file, standard error a pipe: the dialogue up to the limit, then the stop
    with 101 and a whole report."""

    def test_limit_cuts_the_dialogue(self):
        for name, limit in DIALOGUE_LIMITS:
            with self.subTest(name, limit=limit), harness.input_file(ALL_RIGHT) as stdin, \
                    harness.output_file() as out:
                with file_size_limit(limit):
                    finished = harness.run_quiz(stdin, out)
                self.assertEqual(finished.returncode, FAILED_WRITE)
                self.assertEqual(parse_report(finished.stderr).code, FAILED_WRITE)
                self.assertEqual(harness.file_contents(out), TRANSCRIPT[:limit])

    def test_appending_to_a_file_already_past_the_limit(self):
        earlier = b"x" * 100
        with harness.input_file(ALL_RIGHT) as stdin, file_holding(earlier) as out:
            with file_size_limit(len(earlier) - 1):
                finished = harness.run_quiz(stdin, out)
            self.assertEqual(finished.returncode, FAILED_WRITE)
            self.assertEqual(parse_report(finished.stderr).code, FAILED_WRITE)
            self.assertEqual(harness.file_contents(out), earlier)


class BothStreamsInOneFile(unittest.TestCase):
    """Standard output and standard error the same open file, as `> log 2>&1` makes them: the report
    starts at or past the limit too, so it cannot be written, and the exit status stays the stop's
    code, 101."""

    def test_report_meets_the_limit_too(self):
        for name, limit in DIALOGUE_LIMITS:
            with self.subTest(name, limit=limit), harness.input_file(ALL_RIGHT) as stdin, \
                    harness.output_file() as log:
                with file_size_limit(limit):
                    finished = harness.run_quiz(stdin, log, stderr=log)
                self.assertEqual(finished.returncode, FAILED_WRITE)
                self.assertEqual(harness.file_contents(log), TRANSCRIPT[:limit])

    def test_appending_to_a_log_already_past_the_limit(self):
        earlier = b"an earlier run's log\n" * 10
        with harness.input_file(ALL_RIGHT) as stdin, file_holding(earlier) as log:
            with file_size_limit(len(earlier)):
                finished = harness.run_quiz(stdin, log, stderr=log)
            self.assertEqual(finished.returncode, FAILED_WRITE)
            self.assertEqual(harness.file_contents(log), earlier)


class StandardErrorAtTheLimit(unittest.TestCase):
    """Standard input closed, standard output a pipe, standard error a file that reaches the limit
    inside the report: the report is cut where the limit falls, and the exit status stays the read
    failure's code, 6, not the 101 of the failed report line."""

    def run_with_stderr_limit(self, limit):
        with harness.output_file() as err:
            with file_size_limit(limit):
                finished = harness.run_quiz(subprocess.DEVNULL, stderr=err, closed_in_child=(0,))
            self.assertEqual(finished.returncode, INVALID_HANDLE)
            self.assertEqual(finished.stdout, expected.as_output(expected.opening_lines()))
            return harness.file_contents(err)

    def test_limit_before_the_report(self):
        self.assertEqual(self.run_with_stderr_limit(0), b"")

    def test_limit_inside_the_first_line(self):
        limit = len(REPORT_START) - 3
        self.assertEqual(self.run_with_stderr_limit(limit), REPORT_START[:limit])

    def test_limit_after_the_first_line(self):
        first_line_length = len(REPORT_START) + 16 + len(expected.LINE_END)
        written = self.run_with_stderr_limit(first_line_length)
        first_line = FIRST_LINE.match(written)
        self.assertIsNotNone(first_line, written)
        self.assertEqual(int(first_line.group(1)), INVALID_HANDLE)
        self.assertEqual(len(written), first_line_length)


if __name__ == "__main__":
    harness.main()

"""quiz.exe started under wine with a standard descriptor closed. Of the files that wine opens as it
starts, its working directory stays open, for reading; it takes the lowest closed descriptor's
place, and the program's standard handle for that descriptor refers to it. A second closed
descriptor is taken by wine's connection to its server. So what a closed descriptor gives the
program here is what such a file gives it: a directory, which can be neither read nor written
through it, or a socket that is not the program's to write."""

import os
import subprocess
import sys
import unittest

# The harness lies beside the black-box tests.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "blackbox"))

import expected  # noqa: E402
import harness  # noqa: E402
from harness import FAILED_WRITE, INVALID_FUNCTION  # noqa: E402
from report import parse_report  # noqa: E402

OPENING_OUTPUT = expected.as_output(expected.opening_lines())


class ClosedDescriptors(unittest.TestCase):
    def test_stdout_closed(self):
        # The header line's write fails, as on a full device: the same stop, the same report.
        finished = harness.run_quiz(subprocess.DEVNULL, subprocess.DEVNULL, closed_in_child=(1,))
        self.assertEqual(finished.returncode, FAILED_WRITE)
        self.assertEqual(parse_report(finished.stderr).code, FAILED_WRITE)
        self.assertEqual(finished.stderr, harness.stdout_full_run().stderr)

    def test_stdin_closed(self):
        # The first read is a read of a directory, which fails as "invalid function".
        finished = harness.run_quiz(subprocess.DEVNULL, closed_in_child=(0,))
        self.assertEqual(finished.returncode, INVALID_FUNCTION)
        self.assertEqual(finished.stdout, OPENING_OUTPUT)
        self.assertEqual(parse_report(finished.stderr).code, INVALID_FUNCTION)

    def test_stdin_closed_and_stderr_full(self):
        # No report can be written, and the exit status stays the read failure's code.
        with harness.full_device() as full:
            finished = harness.run_quiz(subprocess.DEVNULL, stderr=full, closed_in_child=(0,))
        self.assertEqual(finished.returncode, INVALID_FUNCTION)
        self.assertEqual(finished.stdout, OPENING_OUTPUT)

    def test_stdin_and_stderr_closed(self):
        # Standard error is then wine's connection to its server, and the report written into it
        # makes the server end the process with an exit status of its own choosing, so only the
        # stop at the first read is the program's to show.
        finished = harness.run_quiz(subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                    closed_in_child=(0, 2))
        self.assertEqual(finished.stdout, OPENING_OUTPUT)


if __name__ == "__main__":
    harness.main()

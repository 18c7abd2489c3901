"""The OS calls of a normal run, as strace records them: every ended line reaches the OS in one
write of its own, and standard input is read in reads of at most 256 bytes, exactly as many as the
input rules imply."""

import subprocess
import sys

sys.dont_write_bytecode = True

import unittest  # noqa: E402

import expected  # noqa: E402
import harness  # noqa: E402
from expected import RIGHT_LETTERS, answer_lines  # noqa: E402

# Inputs whose reads differ: one read for everything, refills inside a long line, a 13 that is the
# last byte of a read, and end of input met again by every remaining attempt.
TRACED_INPUTS = (
    ("all right first", answer_lines(RIGHT_LETTERS)),
    ("empty lines, then right", b"\n\nA\n\r\n\r\nc\r\r" + answer_lines(RIGHT_LETTERS[2:])),
    ("a line longer than two buffers", b"b" + b"x" * 600 + b"\r\na\n" + answer_lines(RIGHT_LETTERS[1:])),
    ("a 13 as the last byte of a read", b"b" + b"x" * 254 + b"\r\nA\n" + answer_lines(RIGHT_LETTERS[1:])),
    ("input ends part way", b"a\nc\nd"),
)


STANDARD_STREAMS = (0, 1, 2)


def program_calls(calls):
    """The calls that are the program's own. Under an emulator the trace is the emulator's: it
    reads the program's file, its own /proc entries and the target's libraries as well, on
    descriptors it opens for itself, so only the calls on the standard streams are counted."""
    if not harness.under_emulator():
        return calls
    return [call for call in calls if call.fd in STANDARD_STREAMS]


class OneWritePerLine(unittest.TestCase):
    def setUp(self):
        unusable = harness.strace_usable()
        if unusable:
            self.skipTest(unusable)

    def test_writes_and_reads(self):
        for name, data in TRACED_INPUTS:
            with self.subTest(name), harness.input_file(data) as stdin:
                finished, traced = harness.traced_run(stdin, subprocess.PIPE)
                calls = program_calls(traced)
                self.assertEqual(finished.returncode, 0)
                self.assertEqual(finished.stderr, b"")
                self.assert_one_write_per_line(calls, expected.transcript_for_input(data))
                self.assert_reads(calls, data)

    def assert_one_write_per_line(self, calls, transcript):
        writes = [call for call in calls if call.name == "write"]
        self.assertEqual([call.fd for call in writes], [1] * len(writes), "a write not to standard output")
        for call in writes:
            self.assertTrue(call.data.endswith(b"\r\n") and call.data.count(b"\r\n") == 1,
                            "a write that is not one whole line: %r" % call.data)
            self.assertEqual(call.result, len(call.data))
        self.assertEqual(b"".join(call.data for call in writes), transcript)

    def assert_reads(self, calls, data):
        reads = [call for call in calls if call.name == "read"]
        self.assertEqual({call.fd for call in reads}, {0}, "a read not of standard input")
        for call in reads:
            self.assertLessEqual(call.count, expected.BUFFER_SIZE)
        delivered = b"".join(call.data[:call.result] for call in reads)
        self.assertEqual(delivered, data[:len(delivered)])
        self.assertEqual(len(reads), expected.reads_for_input(data))


if __name__ == "__main__":
    harness.main()

"""The quiz at a real pseudo-terminal, answered as a user would: each line typed only once the
question is on the screen. The terminal delivers one line per read, Enter gives 10, and its
end-of-input (Ctrl-D at the start of a line) ends one read only."""

import os
import select
import subprocess
import sys
import termios
import time

sys.dont_write_bytecode = True

import unittest  # noqa: E402

import expected  # noqa: E402
import harness  # noqa: E402
from expected import LINE_END, WRONG_TRY_AGAIN  # noqa: E402

WAIT_SECONDS = 5
QUIET_SECONDS = 0.3
TERMINAL_END_OF_INPUT = b"\x04"


def raw_output_terminal():
    """A pseudo-terminal that hands the program's bytes through untouched and echoes nothing, but
    still edits input in lines."""
    master, slave = os.openpty()
    attributes = termios.tcgetattr(slave)
    attributes[1] &= ~termios.OPOST
    attributes[3] &= ~(termios.ECHO | termios.ECHONL)
    attributes[3] |= termios.ICANON
    attributes[6][termios.VEOF] = TERMINAL_END_OF_INPUT
    termios.tcsetattr(slave, termios.TCSANOW, attributes)
    return master, slave


class TerminalSession:
    def __init__(self):
        self.master, slave = raw_output_terminal()
        self.process = subprocess.Popen(harness.quiz_command(), stdin=slave, stdout=slave,
                                        stderr=subprocess.PIPE, start_new_session=True)
        os.close(slave)
        self.screen = b""
        self.cursor = 0

    def _read_available(self, timeout):
        ready, _, _ = select.select([self.master], [], [], timeout)
        if not ready:
            return False
        try:
            chunk = os.read(self.master, 4096)
        except OSError:  # every slave descriptor is closed: the program has ended
            return False
        self.screen += chunk
        return bool(chunk)

    def wait_for(self, text):
        """Waits until text appears after what was last waited for."""
        deadline = time.monotonic() + WAIT_SECONDS
        while self.screen.find(text, self.cursor) < 0:
            remaining = deadline - time.monotonic()
            if remaining <= 0 or not self._read_available(remaining):
                raise AssertionError("waited in vain for %r; the screen ends %r"
                                     % (text, self.screen[-300:]))
        self.cursor = self.screen.find(text, self.cursor) + len(text)

    def stays_waiting(self):
        """True if the program writes nothing more and keeps running for a while."""
        before = len(self.screen)
        deadline = time.monotonic() + QUIET_SECONDS
        while time.monotonic() < deadline:
            self._read_available(deadline - time.monotonic())
        return len(self.screen) == before and self.process.poll() is None

    def type(self, keys):
        os.write(self.master, keys)

    def finish(self):
        """Waits for the program to end; returns its exit status and standard error."""
        try:
            _, stderr = self.process.communicate(timeout=WAIT_SECONDS)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.communicate()
            raise AssertionError("the quiz did not end")
        while self._read_available(0):
            pass
        return self.process.returncode, stderr

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.communicate()
        os.close(self.master)


# The reads the session below makes the terminal deliver, in order ("" is the end-of-input).
SESSION_READS = (b"b\n", b"", b"A\n", b"\n", b"c\n", b"d\n",
                 b"c\n", b"a\n", b"a\n", b"a\n", b"b\n", b"d\n", b"c\n", b"\n")


def last_option(question_number):
    return expected.QUESTIONS[question_number - 1].options[-1] + LINE_END


class TerminalRun(unittest.TestCase):
    def setUp(self):
        self.session = TerminalSession()
        self.addCleanup(self.session.close)

    def test_interactive_session(self):
        session = self.session
        session.wait_for(last_option(1))
        session.type(b"b\n")
        session.wait_for(WRONG_TRY_AGAIN + LINE_END)
        # The end-of-input is one wrong attempt at once; the attempt after it waits for new input.
        session.type(TERMINAL_END_OF_INPUT)
        session.wait_for(WRONG_TRY_AGAIN + LINE_END)
        self.assertTrue(session.stays_waiting(), "the third attempt did not wait for input")
        session.type(b"A\n")
        session.wait_for(b"That's correct. 1 point" + LINE_END)
        session.wait_for(last_option(2))
        # Enter alone is one wrong attempt and leaves the next line to be the next answer.
        session.type(b"\n")
        session.wait_for(WRONG_TRY_AGAIN + LINE_END)
        self.assertTrue(session.stays_waiting(), "the second attempt did not wait for input")
        session.type(b"c\n")
        session.wait_for(b"That's correct. 2 points." + LINE_END)
        session.wait_for(last_option(3))
        session.type(b"d\n")
        session.wait_for(b"That's correct. 3 points." + LINE_END)
        session.wait_for(last_option(4))
        session.type(b"c\na\na\na\nb\nd\nc\n")
        session.wait_for(b"Your score: 27/30" + LINE_END)
        self.assertTrue(session.stays_waiting(), "the quiz did not wait for the final Enter")
        session.type(b"\n")
        returncode, stderr = session.finish()
        self.assertEqual(returncode, 0)
        self.assertEqual(stderr, b"")
        reads = expected.ScriptedReads(SESSION_READS)
        model = expected.simulate(reads)
        self.assertEqual(reads.count, len(SESSION_READS))
        self.assertEqual(session.screen, expected.as_output(model.lines))


if __name__ == "__main__":
    harness.main()

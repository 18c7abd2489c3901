"""The quiz at a real pseudo-terminal, answered as a user would: each line typed only once the
question is on the screen. The terminal delivers one line per read, Enter gives 10, and its
end-of-input (Ctrl-D at the start of a line) ends one read only. That the quiz waits for input at a
point is seen as a state: it is blocked in a read of its terminal, with nothing more written."""

import subprocess
import unittest

import expected
import harness
from expected import LINE_END, WRONG_TRY_AGAIN
from pty_session import RAW_END_OF_INPUT, PtySession, RawScreen, raw_output_terminal


class TerminalSession(PtySession):
    """The quiz on a terminal that shows its bytes raw; standard error is kept apart."""

    def __init__(self):
        super().__init__(harness.quiz_command(), raw_output_terminal(), RawScreen(),
                         stderr=subprocess.PIPE)

    def wait_for(self, text):
        """Waits until text appears after what was last waited for."""
        self.wait_until(lambda: self.screen.advance_past(text), repr(text))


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
        session.type(RAW_END_OF_INPUT)
        session.wait_for(WRONG_TRY_AGAIN + LINE_END)
        self.assertTrue(session.waits_for_input(), "the third attempt did not wait for input")
        session.type(b"A\n")
        session.wait_for(b"That's correct. 1 point" + LINE_END)
        session.wait_for(last_option(2))
        # Enter alone is one wrong attempt and leaves the next line to be the next answer.
        session.type(b"\n")
        session.wait_for(WRONG_TRY_AGAIN + LINE_END)
        self.assertTrue(session.waits_for_input(), "the second attempt did not wait for input")
        session.type(b"c\n")
        session.wait_for(b"That's correct. 2 points." + LINE_END)
        session.wait_for(last_option(3))
        session.type(b"d\n")
        session.wait_for(b"That's correct. 3 points." + LINE_END)
        session.wait_for(last_option(4))
        session.type(b"c\na\na\na\nb\nd\nc\n")
        session.wait_for(b"Your score: 27/30" + LINE_END)
        self.assertTrue(session.waits_for_input(), "the quiz did not wait for the final Enter")
        session.type(b"\n")
        returncode, stderr = session.finish()
        self.assertEqual(returncode, 0)
        self.assertEqual(stderr, b"")
        reads = expected.ScriptedReads(SESSION_READS)
        model = expected.simulate(reads)
        self.assertEqual(reads.count, len(SESSION_READS))
        self.assertEqual(session.screen.received, expected.as_output(model.lines))


if __name__ == "__main__":
    harness.main()

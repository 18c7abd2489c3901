"""quiz.exe at a console. Started on a pseudo-terminal, wine gives the program a real console (its
standard handles are console handles) and draws that console's screen on the terminal with escape
sequences. A user's session is typed key by key, each line only once the quiz waits for it, and
the screen as a terminal emulator renders it is compared with the dialogue the quiz must show: its
own lines, with the console's echo of each typed line where the user typed it.

Where wine's console differs from a Windows console, the difference is named where a test allows
for it.
"""

import os
import sys
import unittest
from collections import namedtuple

# The harness lies beside the black-box tests.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "blackbox"))

import expected  # noqa: E402
import harness  # noqa: E402
from expected import REVEAL_MESSAGE, RIGHT_ON_ATTEMPT, WRONG_TRY_AGAIN  # noqa: E402
from pty_session import PtySession, RenderedScreen, sized_terminal  # noqa: E402

# Tall enough that the whole dialogue stays on the screen: nothing scrolls away before the end.
ROWS, COLUMNS = 160, 132
WAIT_SECONDS = 30
QUIET_SECONDS = 0.5


# One typed line: the keys as the terminal sends them, what the console echoes of them on the
# screen, and the bytes that one ReadFile of the console then delivers (a console in line mode
# ends the line with 13 10).
Typed = namedtuple("Typed", "keys echo delivered")

ENTER = b"\r"


def answer(text):
    return Typed(text.encode() + ENTER, text, text.encode() + b"\r\n")


ENTER_ALONE = Typed(ENTER, "", b"\r\n")
# Ctrl-D means nothing to a console: it is the character 4, echoed as ^D, and its line is an
# ordinary wrong answer.
CTRL_D_LINE = Typed(b"\x04" + ENTER, "^D", b"\x04\r\n")
# Ctrl-Z first on a line, then Enter. A Windows console echoes ^Z, and ReadFile delivers 0 bytes:
# the end of input, for that read only. Wine's console echoes nothing and delivers the line end
# alone. Either way the attempt is wrong and the next line is the next attempt's (the model must
# agree, see WINDOWS_CTRL_Z_READ below), so the dialogue differs only in the echo, which is
# written here as wine shows it.
CTRL_Z_LINE = Typed(b"\x1a" + ENTER, "", b"\r\n")
WINDOWS_CTRL_Z_READ = b""

FEEDBACK_LINES = set(RIGHT_ON_ATTEMPT) | {WRONG_TRY_AGAIN} | set(REVEAL_MESSAGE.values())

# Question by question, every kind of line a user types: right and wrong letters in either case,
# Enter alone, Ctrl-D and Ctrl-Z at the start of a line. The final wait's line comes from each
# session.
ANSWERS = (
    (answer("b"), CTRL_Z_LINE, answer("A")),      # wrong, end of input, right on the third
    (ENTER_ALONE, answer("c")),                   # Enter alone is one wrong attempt
    (CTRL_D_LINE, answer("x"), answer("a")),      # three wrong: the answer is revealed
    (answer("C"),), (answer("a"),), (answer("a"),), (answer("abc"),),
    (answer("b"),), (answer("d"),), (CTRL_Z_LINE, answer("c")),
)


def typed_session(final_line):
    return [line for question in ANSWERS for line in question] + [final_line]


def model_lines(delivered):
    """The quiz's own lines for a console that delivers one read per typed line."""
    reads = expected.ScriptedReads(delivered)
    model = expected.simulate(reads)
    if reads.count != len(delivered):
        raise AssertionError("the model made %d reads for %d typed lines"
                             % (reads.count, len(delivered)))
    return model.lines


def screen_dialogue(quiz_lines, echoes):
    """The screen's lines: the quiz's, with each typed line's echo in front of the feedback line
    that its attempt gives, and the final wait's after the score line. Also the screen line of each
    echo, where the quiz waits for that line to be typed."""
    pending = list(echoes)
    screen, echo_rows = [], []

    def add_echo():
        echo_rows.append(len(screen))
        screen.append(pending.pop(0))

    for line in quiz_lines:
        if line in FEEDBACK_LINES:
            add_echo()
        screen.append(line.decode("ascii"))
    add_echo()
    if pending:
        raise AssertionError("typed lines left over: %r" % pending)
    return screen, echo_rows


class ConsoleSession(PtySession):
    """quiz.exe under wine on a terminal, and the screen that terminal shows."""

    def __init__(self, environment):
        super().__init__(harness.quiz_command(), sized_terminal(ROWS, COLUMNS),
                         RenderedScreen(ROWS, COLUMNS), environment=environment,
                         wait_seconds=WAIT_SECONDS, quiet_seconds=QUIET_SECONDS)

    def wait_for_lines(self, wanted):
        """Waits until the screen begins with the wanted lines and the cursor stands on the line
        after them, where the next typed line will be echoed."""
        self.wait_until(lambda: self.screen.shows_lines(wanted),
                        "the screen to begin\n" + "\n".join(wanted))


# (name, locale, the line typed at the final wait). At a console every write asks the short-write
# rule whether the console's output code page is a Unicode one. Wine's console reports 437 from
# GetConsoleOutputCP under either locale, and reports every write to it whole (even with 65001 set
# and multi-byte text), so the rule's console branch runs in every session here but a short count
# never reaches it: what these sessions show is that the branch stops nothing that succeeded.
SESSIONS = (
    ("UTF-8 locale, Enter at the final wait", "C.UTF-8", ENTER_ALONE),
    ("UTF-8 locale, Ctrl-Z at the final wait", "C.UTF-8", CTRL_Z_LINE),
    ("C locale, Ctrl-D at the final wait", "C", CTRL_D_LINE),
)


class ConsoleSessions(unittest.TestCase):
    def test_windows_end_of_input_gives_the_same_dialogue(self):
        # What wine's console delivers for Ctrl-Z must not hide what a Windows console delivers.
        typed = typed_session(CTRL_Z_LINE)
        on_wine = model_lines([line.delivered for line in typed])
        on_windows = model_lines([WINDOWS_CTRL_Z_READ if line is CTRL_Z_LINE else line.delivered
                                  for line in typed])
        self.assertEqual(on_wine, on_windows)

    def test_typed_sessions(self):
        for name, locale, final_line in SESSIONS:
            with self.subTest(name):
                self.run_session(locale, typed_session(final_line))

    def run_session(self, locale, typed):
        environment = dict(os.environ, LANG=locale, LC_ALL=locale)
        quiz_lines = model_lines([line.delivered for line in typed])
        screen, echo_rows = screen_dialogue(quiz_lines, [line.echo for line in typed])
        console = ConsoleSession(environment)
        self.addCleanup(console.close)
        for line, row in zip(typed, echo_rows):
            console.wait_for_lines(screen[:row])
            if line is CTRL_Z_LINE or line is typed[-1]:
                self.assertTrue(console.stays_waiting(), "the quiz did not wait for the next line")
            console.type(line.keys)
        self.assertEqual(console.finish()[0], 0)
        # The final Enter leaves the cursor on a new line below the last echo.
        self.assertEqual(console.screen.cursor_row(), len(screen))
        while screen[-1] == "":
            screen.pop()
        self.assertEqual(console.screen.lines(), screen)


if __name__ == "__main__":
    harness.main()

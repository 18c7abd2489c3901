"""quiz.exe at a console. Started on a pseudo-terminal, wine gives the program a real console (its
standard handles are console handles) and draws that console's screen on the terminal with escape
sequences. A user's session is typed key by key, each line only once the quiz waits for it, and
the screen as a terminal emulator renders it is compared with the dialogue the quiz must show: its
own lines, with the console's echo of each typed line where the user typed it.

A session waits for what each step needs, never for a time: for the screen to show the quiz's lines
up to its read; before each typed line, for wine's console to have taken the terminal's input (it
switches the terminal to raw mode only once the program first reads, from a thread that it starts
then, so a line typed earlier would meet the terminal's own line editing); after it, for the console
to echo the line, which it does only as a read takes it; and at the end for every process that held
the terminal (the program, wine's console and the server's hold on the terminal) to be gone before
the next session starts. Each limit is a ceiling. When wine's console loses a typed line, the test
says so (WineLostLine) rather than fail as if the quiz had, and types that session again, three
times in all at most.

Where wine's console differs from a Windows console, or one version of wine from another, the
difference is named where a test allows for it.
"""

import os
import sys
import termios
import unittest
from collections import namedtuple

# The harness lies beside the black-box tests.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "blackbox"))

import expected  # noqa: E402
import harness  # noqa: E402
from expected import REVEAL_MESSAGE, RIGHT_ON_ATTEMPT, WRONG_TRY_AGAIN  # noqa: E402
from pty_session import POLL_SECONDS, PtySession, RenderedScreen, sized_terminal  # noqa: E402

# Tall enough that the whole dialogue stays on the screen: nothing scrolls away before the end.
ROWS, COLUMNS = 160, 132
# The ceiling of each wait; a session on an idle machine takes about a second in all.
WAIT_SECONDS = 30


# One typed line: the keys as the terminal sends them, what the console may echo of them on the
# screen (one text, or the stated alternatives where versions of wine differ), and the bytes that
# one ReadFile of the console then delivers (a console in line mode ends the line with 13 10).
Typed = namedtuple("Typed", "keys echoes delivered")

ENTER = b"\r"


def answer(text):
    return Typed(text.encode() + ENTER, (text,), text.encode() + b"\r\n")


ENTER_ALONE = Typed(ENTER, ("",), b"\r\n")
# Ctrl-D means nothing to a console: it is the character 4, echoed as ^D, and its line is an
# ordinary wrong answer.
CTRL_D_LINE = Typed(b"\x04" + ENTER, ("^D",), b"\x04\r\n")
# Ctrl-Z first on a line, then Enter. A Windows console echoes ^Z, and ReadFile delivers 0 bytes:
# the end of input, for that read only. Wine 8's console (Debian 12) echoes nothing and delivers
# the line end alone; wine 10's (Debian 13) echoes ^Z as Windows does. Whether a console delivers
# the line end or nothing, the attempt is wrong and the next line is the next attempt's (the model
# must agree, see WINDOWS_CTRL_Z_READ below), so the dialogue differs only in the echo: one of the
# two, the same at each Ctrl-Z of a session.
WINE_8_CTRL_Z_ECHO, WINE_10_CTRL_Z_ECHO = "", "^Z"
CTRL_Z_LINE = Typed(b"\x1a" + ENTER, (WINE_8_CTRL_Z_ECHO, WINE_10_CTRL_Z_ECHO), b"\r\n")
WINDOWS_CTRL_Z_READ = b""

# A console in line mode sees Enter as 13. A terminal in its own line mode turns it into 10, which
# wine's console echoes as ^J and does not take as the end of a line: the sign that a line was
# typed while the terminal, not wine's console, edited it. No line of the quiz holds the text.
LINE_FEED_ECHO = "^J"

# Where no desktop process runs for the wine server, the first process that needs the desktop
# starts one (explorer.exe), which inherits that process's standard error: at a console, the
# terminal. Wine 10's (Debian 13) then tries its Wayland driver, and where XDG_RUNTIME_DIR is not
# set the Wayland client library writes this line there; wine 8 (Debian 12) writes nothing. The
# prefix's set-up (wine_prefix.py) starts the server's first process itself, away from any console,
# and that one starts the desktop; but on a loaded machine the desktop has been seen not to come up
# or to stay, and then each session's console starts one when it first turns a typed key into an
# input event, and waits for it: the line stands after the first typed line's keys and before
# their echo, and nowhere else. (A quiz that was the first process of a fresh server would get the
# line before its first line, and a desktop that then stays on its terminal; the set-up keeps that
# from happening.)
WINE_10_NO_RUNTIME_DIR_LINE = "error: XDG_RUNTIME_DIR is invalid or not set in the environment."


def wine_desktop_start_lines(environment):
    """What wine may write on the console before the first typed line's echo: the alternatives."""
    if environment.get("XDG_RUNTIME_DIR"):
        return ([],)
    return ([], [WINE_10_NO_RUNTIME_DIR_LINE])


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


def screen_dialogue(quiz_lines, typed_count):
    """The screen's lines: the quiz's, with a place for each typed line's echo in front of the
    feedback line that its attempt gives, and the final wait's after the score line (the places
    hold None until the console has echoed there). Also the screen line of each echo, where the
    quiz waits for that line to be typed."""
    screen, echo_rows = [], []
    for line in quiz_lines:
        if line in FEEDBACK_LINES:
            echo_rows.append(len(screen))
            screen.append(None)
        screen.append(line.decode("ascii"))
    echo_rows.append(len(screen))
    screen.append(None)
    if len(echo_rows) != typed_count:
        raise AssertionError("%d typed lines for %d places" % (typed_count, len(echo_rows)))
    return screen, echo_rows


class WineLostLine(AssertionError):
    """Wine's console lost a typed line: the quiz never had it, and the failure is wine's."""


class ConsoleSession(PtySession):
    """quiz.exe under wine on a terminal, and the screen that terminal shows."""

    def __init__(self, environment):
        super().__init__(harness.quiz_command(), sized_terminal(ROWS, COLUMNS),
                         RenderedScreen(ROWS, COLUMNS), environment=environment,
                         wait_seconds=WAIT_SECONDS)
        # Whether the console has been seen to have the terminal.
        self.taken = False

    def console_has_the_terminal(self):
        """Wine's console has switched the terminal to its raw mode: the terminal neither edits
        lines nor echoes, and every key reaches the console as typed. The modes are the slave's,
        read through the master side."""
        has = not termios.tcgetattr(self.master)[3] & (termios.ICANON | termios.ECHO)
        self.taken = self.taken or has
        return has

    def lost_line_evidence(self):
        """What shows that wine's console has lost a typed line, or None."""
        if any(LINE_FEED_ECHO in line for line in self.screen.lines()):
            return ("the console echoed a line feed as %s: the terminal still edited lines when "
                    "a line was typed, and turned its Enter into a line feed" % LINE_FEED_ECHO)
        if (self.taken and self.process.poll() is None and not self.released
                and not self.console_has_the_terminal()):
            return "the terminal is back in its own line mode while the quiz runs"
        return None

    def wait_for(self, shown, what):
        """Waits until shown() holds, as wait_until does, but stops at the first sign that wine's
        console has lost a typed line, and then says so."""
        def shown_unless_lost():
            evidence = self.lost_line_evidence()
            if evidence:
                raise WineLostLine("wine's console lost a typed line, not the quiz: %s; while "
                                   "waiting for %s; %s" % (evidence, what, self.screen.describe()))
            return shown()
        self.wait_until(shown_unless_lost, what)

    def wait_for_lines(self, wanted):
        """Waits until the screen begins with the wanted lines and the cursor stands on the line
        after them, where the next typed line will be echoed."""
        self.wait_for(lambda: self.screen.shows_lines(wanted),
                      "the screen to begin\n" + "\n".join(wanted))

    def wait_for_console_input(self):
        """Waits until wine's console has taken the terminal's input, which it does once the
        program first reads: keys typed before that would meet the terminal's own line editing."""
        taken_before = self.taken
        try:
            self.wait_until(self.console_has_the_terminal, "wine's console to take the terminal's "
                            "input (the terminal in raw mode)", poll_seconds=POLL_SECONDS)
        except AssertionError as failure:
            if taken_before:
                raise WineLostLine("wine's console gave the terminal back while the quiz runs: %s"
                                   % failure) from None
            raise AssertionError("the terminal never went to raw mode: the quiz did not read, or "
                                 "wine's console did not take the terminal; %s" % failure) from None

    def type_line(self, line, before, alternatives=([],)):
        """Types a line once the console can take it, and waits until the console has echoed it
        on the line after `before` (the screen so far), after one of the alternatives of wine's
        own lines where those are given, and ended that line: the console echoes a typed line only
        as a read of the program takes it. Returns wine's lines and the echo."""
        self.wait_for_console_input()
        self.type(line.keys)
        row = len(before)

        def echoed():
            shown = self.screen.lines()
            if shown[:row] != before:
                return None
            for lines in alternatives:
                echo_row = row + len(lines)
                echo = shown[echo_row] if echo_row < len(shown) else ""
                if (shown[row:echo_row] == lines and echo in line.echoes
                        and self.screen.cursor_row() > echo_row):
                    return lines, echo
            return None

        try:
            self.wait_for(lambda: echoed() is not None,
                          "the console's echo of the typed line %r, one of %r%s"
                          % (line.keys, line.echoes, "" if alternatives == ([],) else
                             ", after one of these lines of wine's: %r" % (alternatives,)))
        except WineLostLine:
            raise
        except AssertionError as failure:
            if self.process.poll() is not None:
                raise AssertionError("the quiz ended without reading the line %r; %s"
                                     % (line.keys, failure)) from None
            raise AssertionError("the console did not echo the typed line %r: the quiz did not "
                                 "read it, or wine's console lost it; %s"
                                 % (line.keys, failure)) from None
        return echoed()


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


# Under load wine's console loses a typed line now and then (see WineLostLine); a session that it
# spoiled so is typed again, as a user would type the line again, at most this many times in all.
WINE_SESSION_ATTEMPTS = 3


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
                self.run_session_that_wine_keeps(locale, typed_session(final_line))

    def run_session_that_wine_keeps(self, locale, typed):
        """Runs a session again when wine's console lost one of its typed lines (the quiz never
        had that line, so the session showed nothing of the quiz), up to a bound. A failure of the
        quiz's own is never run again."""
        for attempt in range(1, WINE_SESSION_ATTEMPTS + 1):
            try:
                self.run_session(locale, typed)
                return
            except WineLostLine as lost:
                if attempt == WINE_SESSION_ATTEMPTS:
                    raise
                print("session %d of %d: %s" % (attempt, WINE_SESSION_ATTEMPTS, lost),
                      file=sys.stderr)

    def run_session(self, locale, typed):
        environment = dict(os.environ, LANG=locale, LC_ALL=locale)
        quiz_lines = model_lines([line.delivered for line in typed])
        screen, echo_rows = screen_dialogue(quiz_lines, len(typed))
        console = ConsoleSession(environment)
        self.addCleanup(console.close)
        desktop_start = wine_desktop_start_lines(environment)

        def insert(lines, at):
            # Wine's own lines, on the screen before row `at`: the rows from there move down.
            screen[at:at] = lines
            echo_rows[:] = [row + len(lines) if row >= at else row for row in echo_rows]

        try:
            # Each line is typed once the quiz's lines up to its read are on the screen; the echo
            # that follows is the proof that the quiz read it (at the final wait too, where the
            # quiz must not end before it reads).
            for index, line in enumerate(typed):
                row = echo_rows[index]
                console.wait_for_lines(screen[:row])
                lines, screen[row] = console.type_line(
                    line, screen[:row], desktop_start if index == 0 else ([],))
                insert(lines, row)
            ctrl_z_echoes = {screen[row] for line, row in zip(typed, echo_rows)
                             if line is CTRL_Z_LINE}
            self.assertLessEqual(len(ctrl_z_echoes), 1, "Ctrl-Z echoed differently in one session")
            # The quiz ends, and so does every process that held the terminal (the console, and
            # the server's hold on it) before the next session starts.
            self.assertEqual(console.finish()[0], 0)
        finally:
            console.close()
        # The final Enter leaves the cursor on a new line below the last echo.
        self.assertEqual(console.screen.cursor_row(), len(screen))
        while screen[-1] == "":
            screen.pop()
        self.assertEqual(console.screen.lines(), screen)


if __name__ == "__main__":
    harness.main()

"""A program on a pseudo-terminal of its own, typed at as a user types, and what its terminal shows:
either the bytes the program wrote, raw, or the screen that a terminal emulator renders from them
(for a program whose console draws its screen with escape sequences)."""

import fcntl
import os
import select
import struct
import subprocess
import termios
import time

# The raw terminal's end-of-input key, Ctrl-D.
RAW_END_OF_INPUT = b"\x04"


class RawScreen:
    """The terminal's bytes, in order, and a cursor that moves past each text waited for."""

    def __init__(self):
        self.received = b""
        self.cursor = 0

    def feed(self, chunk):
        self.received += chunk

    def advance_past(self, text):
        """True, with the cursor moved past it, once text stands after the cursor."""
        found = self.received.find(text, self.cursor)
        if found < 0:
            return False
        self.cursor = found + len(text)
        return True

    def describe(self):
        return "the screen ends %r" % self.received[-300:]


class RenderedScreen:
    """The screen as a terminal emulator (pyte; Debian: python3-pyte) renders it."""

    def __init__(self, rows, columns):
        import pyte  # only the sessions that render a screen need it
        self.screen = pyte.Screen(columns, rows)
        self.stream = pyte.ByteStream(self.screen)

    def feed(self, chunk):
        self.stream.feed(chunk)

    def lines(self):
        """The screen's lines without trailing blanks, down to the last that is not empty."""
        shown = [line.rstrip() for line in self.screen.display]
        while shown and shown[-1] == "":
            shown.pop()
        return shown

    def cursor_row(self):
        return self.screen.cursor.y

    def shows_lines(self, wanted):
        """The screen begins with the wanted lines, and the cursor stands on the line after them."""
        return self.lines()[:len(wanted) + 1] == wanted and self.cursor_row() == len(wanted)

    def describe(self):
        return "the screen shows\n" + "\n".join(self.lines())


def raw_output_terminal():
    """A pseudo-terminal that hands the program's bytes through untouched and echoes nothing, but
    still edits input in lines."""
    master, slave = os.openpty()
    attributes = termios.tcgetattr(slave)
    attributes[1] &= ~termios.OPOST
    attributes[3] &= ~(termios.ECHO | termios.ECHONL)
    attributes[3] |= termios.ICANON
    attributes[6][termios.VEOF] = RAW_END_OF_INPUT
    termios.tcsetattr(slave, termios.TCSANOW, attributes)
    return master, slave


def sized_terminal(rows, columns):
    """A pseudo-terminal of the given size, its modes left to the program that runs on it."""
    master, slave = os.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", rows, columns, 0, 0))
    return master, slave


class PtySession:
    """The program started on the slave side of `terminal` (a (master, slave) pair), its own
    session leader, with standard error on the terminal too unless `stderr` says otherwise."""

    def __init__(self, command, terminal, screen, environment=None, stderr=None,
                 wait_seconds=5, quiet_seconds=0.3):
        self.master, slave = terminal
        self.screen = screen
        self.wait_seconds = wait_seconds
        self.quiet_seconds = quiet_seconds
        self.received = 0
        self.process = subprocess.Popen(command, stdin=slave, stdout=slave,
                                        stderr=slave if stderr is None else stderr,
                                        env=environment, start_new_session=True)
        os.close(slave)

    def _read_available(self, timeout):
        ready, _, _ = select.select([self.master], [], [], timeout)
        if not ready:
            return False
        try:
            chunk = os.read(self.master, 65536)
        except OSError:  # every slave descriptor is closed: the program has ended
            return False
        self.received += len(chunk)
        self.screen.feed(chunk)
        return bool(chunk)

    def wait_until(self, shown, what):
        """Reads what the program writes until shown() holds; `what` names it for the failure."""
        deadline = time.monotonic() + self.wait_seconds
        while not shown():
            remaining = deadline - time.monotonic()
            if remaining <= 0 or not self._read_available(remaining):
                raise AssertionError("waited in vain for %s; %s" % (what, self.screen.describe()))

    def stays_waiting(self):
        """True if the program writes nothing more and keeps running for a while."""
        before = self.received
        deadline = time.monotonic() + self.quiet_seconds
        while time.monotonic() < deadline:
            self._read_available(deadline - time.monotonic())
        return self.received == before and self.process.poll() is None

    def type(self, keys):
        os.write(self.master, keys)

    def finish(self):
        """Waits for the program to end and reads the rest of its output; returns its exit status
        and its standard error where that was a pipe."""
        try:
            _, stderr = self.process.communicate(timeout=self.wait_seconds)
        except subprocess.TimeoutExpired:
            raise AssertionError("the program did not end; " + self.screen.describe())
        while self._read_available(0.2):
            pass
        return self.process.returncode, stderr

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.communicate()
        os.close(self.master)

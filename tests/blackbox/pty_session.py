"""A program on a pseudo-terminal of its own, typed at as a user types, and what its terminal shows:
either the bytes the program wrote, raw, or the screen that a terminal emulator renders from them
(for a program whose console draws its screen with escape sequences).

A session waits only for states, each with its time limit as a ceiling that a working program never
comes near: for what the terminal shows, which its output signals; for a state that no output
signals, such as the terminal's modes or the program blocked in a read, by looking again at short
intervals; and at the end for every process that holds the terminal to have let go of it, which the
terminal signals itself (a read of its master side fails with EIO once every slave descriptor is
closed)."""

import errno
import fcntl
import os
import platform
import select
import signal
import struct
import subprocess
import termios
import time

# The raw terminal's end-of-input key, Ctrl-D.
RAW_END_OF_INPUT = b"\x04"

# How often a state that no output signals is looked at again while the session waits for it.
POLL_SECONDS = 0.01

# The number of the read system call of this machine's kernel, as /proc/PID/syscall gives it. A
# program for another machine under qemu's user-mode emulator makes its reads through this machine's
# read, so the number is this machine's in every case.
READ_SYSCALL = {"x86_64": 0, "aarch64": 63, "riscv64": 63, "i386": 3, "i686": 3, "s390x": 3,
                "ppc64le": 3, "armv7l": 3}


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

    def after_cursor(self):
        """What the program wrote after the last text waited for."""
        return self.received[self.cursor:]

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


def blocked_reading_standard_input(pid):
    """Whether a thread of process `pid` is blocked in a read of its descriptor 0, as the kernel
    shows it in /proc/PID/task/TID/syscall (the number and arguments of the system call a thread is
    blocked in, "running" for one that is not). The caller must be allowed to trace the process, as
    the parent that started it is."""
    machine = platform.machine()
    if machine not in READ_SYSCALL:
        raise AssertionError("the number of the read system call on %s is not known here" % machine)
    try:
        threads = os.listdir("/proc/%d/task" % pid)
    except FileNotFoundError:
        return False  # the process has ended
    for thread in threads:
        try:
            with open("/proc/%d/task/%s/syscall" % (pid, thread)) as status:
                fields = status.read().split()
        except (FileNotFoundError, ProcessLookupError):
            continue  # the thread has ended
        if (len(fields) > 1 and fields[0] == str(READ_SYSCALL[machine])
                and int(fields[1], 16) == 0):
            return True
    return False


def live_processes_of_session(session):
    """The processes of a session (by its leader's id) that still run, from the process table in
    /proc; a process that has ended and waits for its parent to collect it (a zombie) holds
    nothing and is not counted."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
        except (FileNotFoundError, ProcessLookupError, IndexError):
            continue
        # After the name: the state, the parent, the process group and the session.
        if fields[3] == str(session) and fields[0] != "Z":
            found.append(int(entry))
    return found


class PtySession:
    """The program started on the slave side of `terminal` (a (master, slave) pair), its own
    session leader, with standard error on the terminal too unless `stderr` says otherwise.
    `wait_seconds` is the ceiling of every wait."""

    def __init__(self, command, terminal, screen, environment=None, stderr=None, wait_seconds=5):
        self.master, slave = terminal
        self.screen = screen
        self.wait_seconds = wait_seconds
        self.received = 0
        # Every slave descriptor closed: no process holds the terminal any longer.
        self.released = False
        self.process = subprocess.Popen(command, stdin=slave, stdout=slave,
                                        stderr=slave if stderr is None else stderr,
                                        env=environment, start_new_session=True)
        os.close(slave)
        # A read that finds nothing fails at once rather than blocking: it still takes what the
        # program wrote last, which the terminal may not yet have handed to the master side.
        os.set_blocking(self.master, False)

    def _read_available(self, timeout):
        """Waits up to `timeout` seconds for output, and takes all there is. True if any came."""
        if self.released:
            return False
        select.select([self.master], [], [], timeout)
        took = False
        while True:
            try:
                chunk = os.read(self.master, 65536)
            except BlockingIOError:
                return took
            except OSError as error:
                if error.errno != errno.EIO:
                    raise
                self.released = True
                return took
            self.received += len(chunk)
            self.screen.feed(chunk)
            took = True

    def wait_until(self, shown, what, poll_seconds=None):
        """Reads what the program writes until shown() holds; `what` names it for the failure. A
        state that the program's output does not signal is looked at again every `poll_seconds`."""
        deadline = time.monotonic() + self.wait_seconds
        while not shown():
            remaining = deadline - time.monotonic()
            if remaining <= 0 or (self.released and poll_seconds is None):
                raise AssertionError("waited in vain for %s; %s" % (what, self.screen.describe()))
            self._read_available(remaining if poll_seconds is None
                                 else min(remaining, poll_seconds))

    def waits_for_input(self):
        """Waits until the program is blocked in a read of its terminal, its standard input, and
        then takes what it wrote before that read. True if the program wrote nothing after the
        text last waited for and waits for input; False if it wrote more first, or ended instead.
        For a raw screen, which knows what was waited for."""
        self.wait_until(lambda: self.process.poll() is not None
                        or blocked_reading_standard_input(self.process.pid),
                        "the program to read its terminal", poll_seconds=POLL_SECONDS)
        self._read_available(0)
        return self.screen.after_cursor() == b"" and self.process.poll() is None

    def type(self, keys):
        """Types the keys, all of them: the master side does not block, so a terminal whose input
        is full takes the rest once it has room (the program reads), up to the ceiling."""
        deadline = time.monotonic() + self.wait_seconds
        while keys:
            try:
                keys = keys[os.write(self.master, keys):]
            except BlockingIOError:
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    raise AssertionError("the terminal took no more input; %r left to type"
                                         % keys) from None
                select.select([], [self.master], [], remaining)

    def finish(self):
        """Reads the program's output until no process holds the terminal any longer and none of
        the program's session runs (the program has ended, and so has every process that it
        started), then returns its exit status and its standard error where that was a pipe."""
        self.wait_until(lambda: self.released, "every process on the terminal to let go of it")
        self.wait_until(lambda: self.process.poll() is not None
                        and not live_processes_of_session(self.process.pid),
                        "every process of the program's session to end", poll_seconds=POLL_SECONDS)
        try:
            _, stderr = self.process.communicate(timeout=self.wait_seconds)
        except subprocess.TimeoutExpired:
            raise AssertionError("the program did not end; " + self.screen.describe())
        return self.process.returncode, stderr

    def close(self):
        """Ends the program and whatever it started in its session if they still hold the terminal,
        waits (up to the ceiling, without a failure of its own) for the terminal to be let go of,
        and closes it."""
        if self.master is None:
            return
        if self.process.poll() is None or not self.released:
            try:
                os.killpg(self.process.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            self.process.communicate()
            deadline = time.monotonic() + self.wait_seconds
            while not self.released and time.monotonic() < deadline:
                self._read_available(max(0.0, deadline - time.monotonic()))
        os.close(self.master)
        self.master = None

"""tools/wait-for-apt-lock against a real fcntl lock, of the kind apt and dpkg take on their lock
files, held on a scratch file by a child process: the wait names the holder, returns only once the
lock is released, gives up at its bound with exit status 1, and is silent on a free file; and,
with an lslocks of the test's own, that a long list of locks naming the holder early is read whole.

Every step waits for a state, never for a time: the holder has the lock when it says so, and lets
go when the test tells it to; the wait is seen to wait by its own words and by the looks it takes
(lslocks runs through a wrapper that counts each look once it has ended), and the lock is released
only while it is still waiting, after it has looked and found the file held more than once. Its
whole seconds are counted by those looks, one sleep of a second between two. Each time limit is a
ceiling.

The wait sees holders through lslocks (util-linux). Without it the script goes on as if the file
were free, and a held case here could pass by the luck of its timing alone: its absence fails the
test rather than skipping it. util-linux is essential in Debian, so a Debian machine has it.

Usage: test_wait_for_apt_lock.py <tools/wait-for-apt-lock>"""

import contextlib
import os
import re
import select
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

SCRIPT = None
# The ceiling of every wait here; each step takes a fraction of it.
WAIT_SECONDS = 20
# How often the count of looks, a state no output signals, is read again.
POLL_SECONDS = 0.01
# The looks that the wait must have taken, each finding the file held, before the lock is released:
# the first, and two more after a sleep each.
LOOKS_WHILE_HELD = 3
# The child takes the lock, says so, and lets go by ending once its standard input is closed.
HOLDER = """
import fcntl, sys
lock = open(sys.argv[1], "r+")
fcntl.lockf(lock, fcntl.LOCK_EX)
print("locked", flush=True)
sys.stdin.read()
"""

# lslocks through a wrapper that counts the looks: a line in LOOKS_FILE for each, once it has ended.
COUNTING_LSLOCKS = """#!/bin/sh
"$REAL_LSLOCKS" "$@"
status=$?
echo look >>"$LOOKS_FILE"
exit $status
"""

# An lslocks that names the holder first, then lists more locks than a pipe holds: a reader that
# left at the match would kill it with SIGPIPE on a later write, whenever it left.
LONG_LSLOCKS = """#!/bin/sh
printf '%s holder %s\\n' 4242 "$LOCK_PATH"
i=0
while [ $i -lt 20000 ]; do printf '%s other /run/lock/other-%s.lock\\n' $i $i; i=$((i + 1)); done
"""


@contextlib.contextmanager
def scratch_file():
    handle, path = tempfile.mkstemp(prefix="apt-lock-")
    os.close(handle)
    try:
        yield path
    finally:
        os.unlink(path)


def read_line(stream, deadline, what):
    """The next line of a child's pipe, waited for until the deadline."""
    line = b""
    while not line.endswith(b"\n"):
        remaining = deadline - time.monotonic()
        if remaining <= 0 or not select.select([stream], [], [], remaining)[0]:
            raise AssertionError("waited in vain for %s; had %r" % (what, line))
        byte = os.read(stream.fileno(), 1)
        if not byte:
            raise AssertionError("the stream ended before %s; had %r" % (what, line))
        line += byte
    return line.decode()


@contextlib.contextmanager
def lock_held(path):
    """The holder, once it has the lock, and its name as lslocks gives it; ended on leaving."""
    with subprocess.Popen([sys.executable, "-c", HOLDER, path], stdin=subprocess.PIPE,
                          stdout=subprocess.PIPE) as holder:
        try:
            said = read_line(holder.stdout, time.monotonic() + WAIT_SECONDS, "the holder's lock")
            if said != "locked\n":
                raise AssertionError("the holder said %r" % said)
            yield holder, "python3 (pid %d)" % holder.pid
        finally:
            holder.kill()


def release(holder):
    """Tells the holder to let go, and waits until it has ended and so let go."""
    holder.stdin.close()
    holder.wait(timeout=WAIT_SECONDS)


class WaitForAptLock(unittest.TestCase):
    def setUp(self):
        real_lslocks = shutil.which("lslocks")
        self.assertIsNotNone(real_lslocks,
                             "lslocks (Debian: util-linux) is missing: the wait cannot see holders")
        scratch = tempfile.TemporaryDirectory()
        self.addCleanup(scratch.cleanup)
        self.looks_file = os.path.join(scratch.name, "looks")
        wrapper = os.path.join(scratch.name, "lslocks")
        with open(wrapper, "w") as script:
            script.write(COUNTING_LSLOCKS)
        os.chmod(wrapper, 0o755)
        self.environment = dict(os.environ, PATH=scratch.name + os.pathsep + os.environ["PATH"],
                                REAL_LSLOCKS=real_lslocks, LOOKS_FILE=self.looks_file)

    def looks(self):
        try:
            with open(self.looks_file) as looks:
                return len(looks.read().splitlines())
        except FileNotFoundError:
            return 0

    def start_wait(self, path, bound):
        wait = subprocess.Popen([SCRIPT, path, str(bound)], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, env=self.environment)
        self.addCleanup(wait.kill)
        self.addCleanup(wait.stdout.close)
        self.addCleanup(wait.stderr.close)
        return wait

    def finished(self, wait):
        """The wait's exit status, standard output and standard error, once it has ended."""
        stdout, stderr = wait.communicate(timeout=WAIT_SECONDS)
        return wait.returncode, stdout.decode(), stderr.decode()

    def assert_lines(self, text, patterns, path, holder_name):
        lines = text.splitlines()
        self.assertEqual(len(lines), len(patterns), text)
        for line, pattern in zip(lines, patterns):
            self.assertRegex(line, "^%s$" % pattern.format(path=re.escape(path),
                                                           holder=re.escape(holder_name)))

    def test_free_file(self):
        # Silent, at once: one look, and no sleep.
        with scratch_file() as path:
            status, stdout, stderr = self.finished(self.start_wait(path, 10))
        self.assertEqual((status, stdout, stderr), (0, "", ""))
        self.assertEqual(self.looks(), 1)

    def test_released_while_waiting(self):
        with scratch_file() as path, lock_held(path) as (holder, holder_name):
            started = time.monotonic()
            wait = self.start_wait(path, 10)
            deadline = time.monotonic() + WAIT_SECONDS
            first = read_line(wait.stderr, deadline, "the wait's first line")
            self.assert_lines(first, [r"waiting up to 10 s for {path}, which {holder} holds"],
                              path, holder_name)
            while self.looks() < LOOKS_WHILE_HELD and wait.poll() is None:
                if time.monotonic() > deadline:
                    self.fail("the wait took %d looks in %d s" % (self.looks(), WAIT_SECONDS))
                time.sleep(POLL_SECONDS)
            self.assertIsNone(wait.poll(), "the wait ended while the file was held")
            release(holder)
            status, stdout, rest = self.finished(wait)
            ended = time.monotonic()
        self.assertEqual((status, stdout), (0, ""), rest)
        # One sleep of a second between two looks: the seconds it names are its looks but one,
        # and at least as many went by.
        seconds = self.looks() - 1
        self.assertGreaterEqual(seconds, LOOKS_WHILE_HELD)
        self.assert_lines(rest, [r"{path} is free after %d s" % seconds], path, holder_name)
        self.assertGreaterEqual(ended - started, seconds)

    def test_still_held_at_its_bound(self):
        with scratch_file() as path, lock_held(path) as (_, holder_name):
            started = time.monotonic()
            status, stdout, stderr = self.finished(self.start_wait(path, 1))
            ended = time.monotonic()
        self.assertEqual((status, stdout), (1, ""), stderr)
        self.assert_lines(stderr, [r"waiting up to 1 s for {path}, which {holder} holds",
                                   r"gave up after 1 s: {path} is still held by {holder}"],
                          path, holder_name)
        # It looked, slept its one second, looked again and gave up: the bound, not a clock.
        self.assertEqual(self.looks(), 2)
        self.assertGreaterEqual(ended - started, 1.0)

    def test_long_lock_list_naming_the_holder_early(self):
        with scratch_file() as path, tempfile.TemporaryDirectory() as bin_dir:
            fake = os.path.join(bin_dir, "lslocks")
            with open(fake, "w") as script:
                script.write(LONG_LSLOCKS)
            os.chmod(fake, 0o755)
            env = dict(os.environ, PATH=bin_dir + os.pathsep + os.environ["PATH"],
                       LOCK_PATH=os.path.realpath(path))
            done = subprocess.run([SCRIPT, path, "1"], capture_output=True, text=True, env=env,
                                  timeout=WAIT_SECONDS)
            self.assertEqual(done.returncode, 1, done.stderr)
            self.assertEqual(done.stderr.splitlines(), [
                "waiting up to 1 s for %s, which holder (pid 4242) holds" % path,
                "gave up after 1 s: %s is still held by holder (pid 4242)" % path,
            ])


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    SCRIPT = os.path.abspath(sys.argv[1])
    unittest.main(argv=[sys.argv[0]], verbosity=2)

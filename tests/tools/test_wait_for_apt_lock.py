"""tools/wait-for-apt-lock against a real fcntl lock, of the kind apt and dpkg take on their lock
files, held on a scratch file by a child process: the wait names the holder, returns only once the
lock is released, gives up at its bound with exit status 1, and is silent on a free file; and,
with an lslocks of the test's own, that a long list of locks naming the holder early is read whole.

The wait sees holders through lslocks (util-linux). Without it the script goes on as if the file
were free, and a held case here could pass by the luck of its timing alone: its absence fails the
test rather than skipping it. util-linux is essential in Debian, so a Debian machine has it.

Usage: test_wait_for_apt_lock.py <tools/wait-for-apt-lock>"""

import contextlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
from collections import namedtuple

SCRIPT = None
RUN_TIMEOUT_SECONDS = 20
# The child takes the lock, prints the monotonic time (one clock for every process on Linux) at
# which it will let go, and lets go by ending then.
HOLDER = """
import fcntl, sys, time
lock = open(sys.argv[1], "r+")
fcntl.lockf(lock, fcntl.LOCK_EX)
release_at = time.monotonic() + float(sys.argv[2])
print(release_at, flush=True)
time.sleep(max(0.0, release_at - time.monotonic()))
"""

# hold: seconds the lock is held from before the wait starts (None: never taken). lines: the lines
# on standard error, {path} the file and {holder} "python3 (pid N)". returns_after_release: whether
# the wait ends after the holder let go (None where nothing holds it).
Case = namedtuple("Case", "name hold bound status lines least most returns_after_release")
CASES = (
    Case("free file", None, 10, 0, [], 0.0, 1.0, None),
    # The wait counts whole seconds slept: at least 2 of the 3 s, and no more than it took.
    Case("released after 3 s", 3.0, 10, 0,
         [r"waiting up to 10 s for {path}, which {holder} holds", r"{path} is free after [2-5] s"],
         2.0, 6.0, True),
    Case("still held at a bound of 1 s", 5.0, 1, 1,
         [r"waiting up to 1 s for {path}, which {holder} holds",
          r"gave up after 1 s: {path} is still held by {holder}"],
         1.0, 4.0, False),
)


# An lslocks that names the holder first, waits, then lists many other locks: a reader that left at
# the match would kill it with SIGPIPE on its next write.
LONG_LSLOCKS = """#!/bin/sh
printf '%s holder %s\\n' 4242 "$LOCK_PATH"
sleep 0.3
i=0
while [ $i -lt 4000 ]; do printf '%s other /run/lock/other-%s.lock\\n' $i $i; i=$((i + 1)); done
"""


@contextlib.contextmanager
def scratch_file():
    handle, path = tempfile.mkstemp(prefix="apt-lock-")
    os.close(handle)
    try:
        yield path
    finally:
        os.unlink(path)


@contextlib.contextmanager
def lock_held(path, seconds):
    """The holder's name as lslocks gives it and the time it lets go; it is ended on leaving."""
    with subprocess.Popen([sys.executable, "-c", HOLDER, path, str(seconds)],
                          stdout=subprocess.PIPE, text=True) as holder:
        try:
            yield "python3 (pid %d)" % holder.pid, float(holder.stdout.readline())
        finally:
            holder.kill()


class WaitForAptLock(unittest.TestCase):
    def setUp(self):
        self.assertIsNotNone(shutil.which("lslocks"),
                             "lslocks (Debian: util-linux) is missing: the wait cannot see holders")

    def test_cases(self):
        for case in CASES:
            with self.subTest(case.name), scratch_file() as path, contextlib.ExitStack() as stack:
                holder_name, release_at = ("", None) if case.hold is None else \
                    stack.enter_context(lock_held(path, case.hold))
                started = time.monotonic()
                done = subprocess.run([SCRIPT, path, str(case.bound)], capture_output=True,
                                      text=True, timeout=RUN_TIMEOUT_SECONDS)
                ended = time.monotonic()
                print("%s: %.2f s" % (case.name, ended - started))
                self.assertEqual(done.returncode, case.status, done.stderr)
                self.assertEqual(done.stdout, "")
                got = done.stderr.splitlines()
                self.assertEqual(len(got), len(case.lines), done.stderr)
                for line, pattern in zip(got, case.lines):
                    self.assertRegex(line, "^%s$" % pattern.format(
                        path=re.escape(path), holder=re.escape(holder_name)))
                self.assertGreaterEqual(ended - started, case.least)
                self.assertLessEqual(ended - started, case.most)
                if release_at is not None:
                    self.assertEqual(ended >= release_at, case.returns_after_release,
                                     "ended %.2f s after the holder let go" % (ended - release_at))

    def test_long_lock_list_naming_the_holder_early(self):
        with scratch_file() as path, tempfile.TemporaryDirectory() as bin_dir:
            fake = os.path.join(bin_dir, "lslocks")
            with open(fake, "w") as script:
                script.write(LONG_LSLOCKS)
            os.chmod(fake, 0o755)
            env = dict(os.environ, PATH=bin_dir + os.pathsep + os.environ["PATH"],
                       LOCK_PATH=os.path.realpath(path))
            done = subprocess.run([SCRIPT, path, "1"], capture_output=True, text=True, env=env,
                                  timeout=RUN_TIMEOUT_SECONDS)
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

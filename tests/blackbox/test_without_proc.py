"""A program started where /proc is not mounted (a container, a chroot, a private mount namespace)
still finds its own file by the path it was started by, and its report names the same source lines
as where /proc is there: from its own line table, and from the debug file that its debug link names
beside it, whether it was started by an absolute path or by one relative to the directory it was
started in.

Each run is made in a private mount namespace of its own, with /proc unmounted (or, where it cannot
be unmounted, covered by an empty tmpfs), so the machine's /proc stays as it is. Where no such
namespace can be made the tests are skipped, except in CI's run (CI=true), which needs them."""

import os
import shutil
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True

import unittest  # noqa: E402

import harness  # noqa: E402
from test_faults import FAILED_WRITE  # noqa: E402

# Runs its command with no /proc to be seen by it: unmounted in a namespace of its own, or hidden
# under an empty tmpfs where the unmount is refused.
WITHOUT_PROC = ("unshare", "-m", "sh", "-c",
                "{ umount -l /proc || mount -t tmpfs quiz-no-proc /proc; } 2>/dev/null"
                ' && ! test -e /proc/self/exe && exec "$@"', "without-proc")


def without_proc_unusable():
    """Why no run without /proc can be made here, or None when it can."""
    if harness.under_emulator():
        return ("under an emulator the emulator answers for /proc/self/exe itself, so there is "
                "nothing to fall back from")
    if shutil.which("unshare") is None:
        return "unshare is not installed (Debian: util-linux)"
    probe = subprocess.run(list(WITHOUT_PROC) + ["true"], capture_output=True,
                           timeout=harness.RUN_TIMEOUT_SECONDS)
    if probe.returncode != 0:
        return ("no private mount namespace without /proc can be made here (it needs "
                "CAP_SYS_ADMIN): " + probe.stderr.decode(errors="replace").strip())
    return None


def failing_run(program, wrapper=(), cwd=None):
    """A run whose header line cannot be written: the report of its first check."""
    with open("/dev/full", "wb") as full:
        completed = subprocess.run(list(wrapper) + [program], stdin=subprocess.DEVNULL,
                                   stdout=full, stderr=subprocess.PIPE, cwd=cwd,
                                   timeout=harness.RUN_TIMEOUT_SECONDS)
    if completed.returncode < 0:
        raise AssertionError("the quiz was ended by signal %d" % -completed.returncode)
    return completed


class WithoutProc(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        unusable = without_proc_unusable()
        if unusable and os.environ.get("CI") == "true" and not harness.under_emulator():
            raise AssertionError("CI needs the runs without /proc: " + unusable)
        if unusable:
            raise unittest.SkipTest(unusable)
        cls.scratch = tempfile.mkdtemp(prefix="quiz-without-proc-")
        # Stripped of its line table, with a debug link to the debug file beside it.
        cls.stripped = os.path.join(cls.scratch, "quiz")
        debug_file = os.path.join(cls.scratch, "quiz.debug")
        subprocess.run([harness.binutil("objcopy"), "--only-keep-debug", harness.Paths.quiz,
                        debug_file], check=True, capture_output=True, timeout=60)
        subprocess.run([harness.binutil("objcopy"), "--strip-debug",
                        "--add-gnu-debuglink=" + debug_file, harness.Paths.quiz, cls.stripped],
                       check=True, capture_output=True, timeout=60)
        cls.report = failing_run(harness.Paths.quiz).stderr

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch)

    def test_the_report_names_its_lines_without_proc(self):
        self.assertRegex(self.report.split(b"\r\n")[1], rb" line \d+ of ",
                         "the report where /proc is there names no line")
        rows = (
            ("its own line table", harness.Paths.quiz, None),
            ("the debug file beside it", self.stripped, None),
            ("the debug file beside it, started by a relative path", "./quiz", self.scratch),
        )
        for name, program, cwd in rows:
            with self.subTest(name):
                finished = failing_run(program, WITHOUT_PROC, cwd)
                self.assertEqual(finished.returncode, FAILED_WRITE)
                self.assertEqual(finished.stderr, self.report)


if __name__ == "__main__":
    harness.main()

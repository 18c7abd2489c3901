"""A program started where /proc is not mounted (a container, a chroot, a private mount namespace)
still finds its own file by the path it was started by, and its report names the same source lines
as where /proc is there: from its own line table, and from the debug file that its debug link names
beside it or under the system's debug root, whether it was started by an absolute path or by one
relative to the directory it was started in, and when it was started through a symbolic link, whose
own folder holds no debug file: the one beside the link's target serves.

Each run is made in a private mount namespace of its own, with /proc unmounted (or, where it cannot
be unmounted, covered by an empty tmpfs), so the machine's /proc stays as it is. Where no such
namespace can be made the tests are skipped, except in CI's run (CI=true), which needs them."""

import os
import shutil
import subprocess
import tempfile
import unittest

import harness
from harness import FAILED_WRITE
from report import parse_report
from test_debug_files import SYSTEM_DEBUG_ROOT, system_debug_root_unusable

# Runs its command with no /proc to be seen by it: unmounted in a namespace of its own, or hidden
# under an empty tmpfs where the unmount is refused.
WITHOUT_PROC = ("unshare", "-m", "sh", "-c",
                "{ umount -l /proc || mount -t tmpfs quiz-no-proc /proc; } 2>/dev/null"
                ' && ! test -e /proc/self/exe && exec "$@"', "without-proc")


def without_proc_over_debug_root(folder):
    """The same, with `folder` laid over the system's folder of debug files as well."""
    return ("unshare", "-m", "sh", "-c",
            "{ umount -l /proc || mount -t tmpfs quiz-no-proc /proc; } 2>/dev/null"
            ' && ! test -e /proc/self/exe && mount --bind "$0" %s && exec "$@"' % SYSTEM_DEBUG_ROOT,
            folder)


def without_proc_unusable():
    """Why no run without /proc can be made here, or None when it can."""
    if harness.under_emulator():
        return ("under an emulator the emulator answers for /proc/self/exe itself, so there is "
                "nothing to fall back from")
    # The namespace's shell runs these by name; a missing one would read as a refused unmount.
    for program, package in (("unshare", "util-linux"), ("mount", "mount"), ("umount", "mount")):
        if shutil.which(program) is None:
            return "%s is not installed (Debian: %s)" % (program, package)
    unusable = system_debug_root_unusable()
    if unusable:
        return unusable
    with tempfile.TemporaryDirectory() as folder:
        probe = subprocess.run(list(without_proc_over_debug_root(folder)) + ["true"],
                               capture_output=True, timeout=harness.RUN_TIMEOUT_SECONDS)
    if probe.returncode != 0:
        return ("no private mount namespace without /proc can be made here (it needs "
                "CAP_SYS_ADMIN): " + probe.stderr.decode(errors="replace").strip())
    return None


class WithoutProc(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        unusable = without_proc_unusable()
        if unusable and harness.in_ci() and not harness.under_emulator():
            raise AssertionError("CI needs the runs without /proc: " + unusable)
        harness.skip_unless(unusable is None, unusable)
        cls.scratch = tempfile.mkdtemp(prefix="quiz-without-proc-")
        # Stripped of its line table, with a debug link to the debug file beside it; and a copy
        # in a folder of its own, whose debug file lies under the system's debug root followed by
        # the copy's absolute folder, without a build ID to be found by.
        cls.beside = os.path.join(cls.scratch, "beside")
        cls.alone = os.path.join(cls.scratch, "alone")
        cls.debug_root = os.path.join(cls.scratch, "debug-root")
        # Links to the copy beside its debug file, from a folder without one: an absolute link,
        # and a relative link reached through a link to it.
        cls.links = os.path.join(cls.scratch, "links")
        under_root = os.path.join(cls.debug_root, cls.alone.lstrip("/"))
        for folder in (cls.beside, cls.alone, under_root, cls.links):
            os.makedirs(folder)
        os.symlink(os.path.join(cls.beside, "quiz"), os.path.join(cls.links, "absolute"))
        os.symlink("../beside/quiz", os.path.join(cls.links, "relative"))
        os.symlink("relative", os.path.join(cls.links, "chain"))
        debug_file = os.path.join(cls.beside, "quiz.debug")
        objcopy = harness.binutil("objcopy")
        subprocess.run([objcopy, "--only-keep-debug", harness.Paths.quiz, debug_file],
                       check=True, capture_output=True, timeout=60)
        subprocess.run([objcopy, "--strip-debug", "--add-gnu-debuglink=" + debug_file,
                        harness.Paths.quiz, os.path.join(cls.beside, "quiz")],
                       check=True, capture_output=True, timeout=60)
        subprocess.run([objcopy, "--remove-section=.note.gnu.build-id",
                        os.path.join(cls.beside, "quiz"), os.path.join(cls.alone, "quiz")],
                       check=True, capture_output=True, timeout=60)
        shutil.copy(debug_file, under_root)
        cls.report = harness.stdout_full_run().stderr

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch)

    def test_the_report_names_its_lines_without_proc(self):
        self.assertTrue(parse_report(self.report).names_a_source_line(),
                        "the report where /proc is there names no line: %r" % self.report)
        over_root = without_proc_over_debug_root(self.debug_root)
        rows = (
            ("its own line table", harness.Paths.quiz, None, WITHOUT_PROC),
            ("the debug file beside it", os.path.join(self.beside, "quiz"), None, WITHOUT_PROC),
            ("the debug file beside it, started by a relative path", "./quiz", self.beside,
             WITHOUT_PROC),
            ("the debug file under the system's debug root, started by a relative path", "./quiz",
             self.alone, over_root),
            ("the debug file beside the target, started through an absolute link",
             os.path.join(self.links, "absolute"), None, WITHOUT_PROC),
            ("the debug file beside the target, started by a relative path through a chain of "
             "links to a relative target", "./chain", self.links, WITHOUT_PROC),
        )
        for name, program, cwd, wrapper in rows:
            with self.subTest(name):
                finished = harness.stdout_full_run(program, wrapper, cwd=cwd)
                self.assertEqual(finished.returncode, FAILED_WRITE)
                self.assertEqual(finished.stderr, self.report)


if __name__ == "__main__":
    harness.main()

"""The program under limits of its address space (RLIMIT_AS) and its data (RLIMIT_DATA), natively.
A normal run reserves little beyond its streams: it completes with the right transcript in not
much more address space than an empty static C program needs, both measured here in the same run,
and in 1 MiB of data. A stop asks for the memory it reads the line information into at the stop:
at every limit from what the normal run needs up to three times that it ends with its exit code
and a well-formed report, with source lines or plain, never by a signal, whether it reads its own
file or a compressed debug file beside it; with twice what the empty program needs it names its
line."""

import os
import resource
import shutil
import subprocess
import sys
import tempfile
import unittest

import expected
import harness
from expected import RIGHT_LETTERS, answer_lines
from harness import FAILED_WRITE
from report import parse_report, plain_form

PAGE = resource.getpagesize()
# The bounds of the search for a program's need: none runs in 64 KiB, and a limit of 1 GiB is
# more than the quiz ever took.
LEAST_LIMIT = 64 * 1024
MOST_LIMIT = 1 << 30
NORMAL_RUN_FACTOR = 1.6
NAMING_STOP_FACTOR = 2.0
STOP_SWEEP_FACTOR = 3.0
DATA_LIMIT = 1 << 20
EMPTY_PROGRAM = b"int main(void) { return 0; }\n"
NORMAL_INPUT = answer_lines(RIGHT_LETTERS)


def limited(address_space, data=None):
    """What sets the limits in the child, between the fork and the exec."""
    def set_limits():
        resource.setrlimit(resource.RLIMIT_AS, (address_space, address_space))
        if data is not None:
            resource.setrlimit(resource.RLIMIT_DATA, (data, data))
    return set_limits


def run_limited(command, address_space, stdin_data=b"", stdout=subprocess.PIPE, data=None):
    return subprocess.run(command, input=stdin_data, stdout=stdout, stderr=subprocess.PIPE,
                          preexec_fn=limited(address_space, data),
                          timeout=harness.RUN_TIMEOUT_SECONDS)


def least_limit(completes):
    """The least limit, in whole pages, under which `completes(limit)` holds, searched by halves
    between LEAST_LIMIT (where it must not hold) and MOST_LIMIT (where it must)."""
    low, high = LEAST_LIMIT // PAGE, MOST_LIMIT // PAGE
    if completes(low * PAGE) or not completes(high * PAGE):
        raise AssertionError("no least limit between %d and %d bytes" % (LEAST_LIMIT, MOST_LIMIT))
    while high - low > 1:
        middle = (low + high) // 2
        if completes(middle * PAGE):
            high = middle
        else:
            low = middle
    return high * PAGE


def in_pages(limit):
    return int(limit) // PAGE * PAGE


class AddressSpace(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        harness.skip_unless(not harness.under_emulator() and not harness.under_wine(),
                            "an emulator's own address space is what a limit would bound")
        harness.skip_unless(harness.program_image().is_static_executable(),
                            "a dynamically linked program's needs are its loader's and its "
                            "libraries' as much as its own")
        compiler = shutil.which("cc") or shutil.which("gcc")
        harness.skip_unless(compiler is not None, "no C compiler to build the empty program with")
        cls.scratch = tempfile.mkdtemp(prefix="quiz-address-space-")
        cls.empty = os.path.join(cls.scratch, "empty")
        subprocess.run([compiler, "-static", "-O2", "-x", "c", "-", "-o", cls.empty],
                       input=EMPTY_PROGRAM, check=True, capture_output=True, timeout=120)
        cls.empty_need = least_limit(
            lambda limit: run_limited([cls.empty], limit).returncode == 0)
        cls.transcript = expected.transcript_for_input(NORMAL_INPUT)
        cls.normal_need = least_limit(cls.normal_run_completes)
        # The program as a distribution ships it: stripped, its debug sections compressed in a
        # debug file beside it, which its build ID proves.
        cls.stripped = os.path.join(cls.scratch, "quiz")
        debug_file = os.path.join(cls.scratch, "quiz.debug")
        objcopy = harness.binutil("objcopy")
        for command in ([objcopy, "--only-keep-debug", "--compress-debug-sections=zlib",
                         harness.Paths.quiz, debug_file],
                        [harness.binutil("strip"), "--strip-debug", "-o", cls.stripped,
                         harness.Paths.quiz],
                        [objcopy, "--add-gnu-debuglink=" + debug_file, cls.stripped]):
            subprocess.run(command, check=True, capture_output=True, timeout=60)
        os.chmod(cls.stripped, 0o755)
        with harness.full_device() as full:
            unlimited = harness.run_quiz(subprocess.DEVNULL, full)
        cls.named_report = unlimited.stderr
        if not parse_report(cls.named_report).names_a_source_line():
            raise AssertionError("the unlimited stop names no source line: %r" % cls.named_report)
        with harness.full_device() as full:
            stripped = harness.run_quiz(subprocess.DEVNULL, full, program=cls.stripped)
        if stripped.stderr != cls.named_report:
            raise AssertionError("the stripped program's unlimited stop differs: %r"
                                 % stripped.stderr)
        print("needs: empty static C program %d KiB, normal run %d KiB"
              % (cls.empty_need // 1024, cls.normal_need // 1024), file=sys.stderr)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch)

    @classmethod
    def normal_run_completes(cls, limit, data=None):
        finished = run_limited(harness.quiz_command(), limit, NORMAL_INPUT, data=data)
        return finished.returncode == 0 and finished.stdout == cls.transcript

    def stop_under(self, limit, program=None):
        with harness.full_device() as full:
            finished = run_limited(harness.quiz_command(program), limit, stdout=full)
        self.assertGreaterEqual(finished.returncode, 0,
                                "ended by signal %d under %d KiB" % (-finished.returncode,
                                                                     limit // 1024))
        self.assertEqual(finished.returncode, FAILED_WRITE)
        return finished.stderr

    def test_a_normal_run_needs_little_more_than_an_empty_c_program(self):
        limit = in_pages(NORMAL_RUN_FACTOR * self.empty_need)
        self.assertLessEqual(self.normal_need, limit,
                             "a normal run needs %d KiB, an empty static C program %d KiB"
                             % (self.normal_need // 1024, self.empty_need // 1024))
        self.assertTrue(self.normal_run_completes(limit))

    def test_a_normal_run_completes_in_a_megabyte_of_data(self):
        self.assertTrue(self.normal_run_completes(MOST_LIMIT, data=DATA_LIMIT))

    def test_a_stop_under_every_limit_from_the_normal_runs_need_ends_with_a_report(self):
        allowed = {self.named_report: "lines", plain_form(self.named_report): "plain"}
        for name, program in (("its own file", None), ("a compressed debug file", self.stripped)):
            with self.subTest(reading=name):
                outcomes = []
                for limit in range(self.normal_need,
                                   in_pages(STOP_SWEEP_FACTOR * self.normal_need) + 1, PAGE):
                    report = self.stop_under(limit, program)
                    self.assertIn(report, allowed, "under %d KiB: %r" % (limit // 1024, report))
                    outcomes.append(allowed[report])
                # Memory enough, the stop names its line: the last limits are the most generous.
                self.assertEqual(outcomes[-1], "lines")

    def test_a_stop_with_twice_an_empty_programs_need_names_its_line(self):
        limit = in_pages(NAMING_STOP_FACTOR * self.empty_need)
        for name, program in (("its own file", None), ("a compressed debug file", self.stripped)):
            with self.subTest(reading=name):
                self.assertEqual(self.stop_under(limit, program), self.named_report)


if __name__ == "__main__":
    harness.main()

"""Runs whose standard streams fail: the stop at the failing check, the run-time error report on
standard error, the exit status, and the report's source line checked against addr2line."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

import expected
import harness
from elf_file import ElfFile
from harness import FAILED_WRITE, INVALID_FUNCTION, INVALID_HANDLE
from pe_file import PeFile
from report import LOCATION, first_line_start, parse_report, report_lines


def left_in_pipe(read_end):
    """What the program did not read of an input pipe whose writer has gone."""
    os.set_blocking(read_end, False)
    try:
        return os.read(read_end, 4096)
    except BlockingIOError:
        return b""


def skip_unless_closing_works():
    unusable = harness.closing_descriptors_unusable()
    harness.skip_unless(unusable is None, unusable)


class OutputFaults(unittest.TestCase):
    """Standard output that cannot be written: the header's line end fails, nothing is read."""

    PENDING_INPUT = b"a\nc\n"

    def run_with_stdout(self, stdout, closed_in_child=()):
        stdin = harness.drained_pipe(self.PENDING_INPUT)
        try:
            finished = harness.run_quiz(stdin, stdout, closed_in_child=closed_in_child)
            self.assertEqual(left_in_pipe(stdin), self.PENDING_INPUT, "input was read")
        finally:
            os.close(stdin)
        return finished

    def stdout_closed(self):
        skip_unless_closing_works()
        return self.run_with_stdout(subprocess.DEVNULL, closed_in_child=(1,))

    def stdout_full(self):
        with harness.full_device() as full:
            return self.run_with_stdout(full)

    def stdout_reader_gone(self):
        read_end, write_end = os.pipe()
        os.close(read_end)
        try:
            return self.run_with_stdout(write_end)
        finally:
            os.close(write_end)

    def test_fault_matrix(self):
        reports = {}
        for name, start in (("closed", self.stdout_closed), ("/dev/full", self.stdout_full),
                            ("pipe without reader", self.stdout_reader_gone)):
            with self.subTest(name):
                finished = start()
                self.assertEqual(finished.returncode, FAILED_WRITE)
                report = parse_report(finished.stderr)
                self.assertEqual(report.code, FAILED_WRITE)
                reports[name] = finished.stderr
        self.assertEqual(len(set(reports.values())), 1,
                         "the same failing check gave different reports: %r" % reports)

    def test_one_failed_write_then_the_report(self):
        unusable = harness.strace_usable()
        harness.skip_unless(unusable is None, unusable)
        stdin = harness.drained_pipe(self.PENDING_INPUT)
        try:
            with harness.full_device() as full:
                finished, calls = harness.traced_run(stdin, full)
        finally:
            os.close(stdin)
        self.assertEqual(finished.returncode, FAILED_WRITE)
        self.assertEqual([call for call in calls if call.name == "read" and call.fd == 0], [])
        output_writes = [call for call in calls if call.name == "write" and call.fd == 1]
        self.assertEqual([(call.data, call.result < 0) for call in output_writes],
                         [(expected.HEADER_LINE + expected.LINE_END, True)])
        report_writes = [call.data for call in calls if call.name == "write" and call.fd == 2]
        self.assertEqual(report_writes, report_lines(finished.stderr))


class InputFaults(unittest.TestCase):
    """Standard input that cannot be read while standard output works: the opening lines, then the
    stop at question 1's first read."""

    # (name, the code that the first read's failure maps to)
    UNREADABLE_INPUTS = (("closed", INVALID_HANDLE), ("a directory", INVALID_FUNCTION))

    def run_with_stdin(self, kind, stderr=subprocess.PIPE, closed_in_child=()):
        if kind == "closed":
            skip_unless_closing_works()
            return harness.run_quiz(subprocess.DEVNULL, stderr=stderr,
                                    closed_in_child=(0,) + closed_in_child)
        return harness.stdin_unreadable_run(stderr=stderr, closed_in_child=closed_in_child)

    def assert_stopped_at_first_read(self, finished, code):
        self.assertEqual(finished.returncode, code)
        self.assertEqual(finished.stdout, expected.as_output(expected.opening_lines()))

    def test_unreadable_stdin(self):
        # With standard input closed, the program's own file is opened as descriptor 0; the report
        # still names the failing check's source line, the same line as for any other unreadable
        # input, since the same check fails.
        stop_lines = {}
        for kind, code in self.UNREADABLE_INPUTS:
            with self.subTest(kind):
                finished = self.run_with_stdin(kind)
                self.assert_stopped_at_first_read(finished, code)
                report = parse_report(finished.stderr)
                self.assertEqual(report.code, code)
                self.assertTrue(report.names_a_source_line(),
                                "the report names no source line: %r" % finished.stderr)
                stop_lines[kind] = report_lines(finished.stderr)[1]
        self.assertLessEqual(len(set(stop_lines.values())), 1,
                             "the same failing check named different lines: %r" % stop_lines)

    def test_unwritable_stderr_too(self):
        # The report cannot be written, and the exit status stays the read failure's code.
        for kind, code in self.UNREADABLE_INPUTS:
            with self.subTest(kind, stderr="closed"):
                skip_unless_closing_works()
                self.assert_stopped_at_first_read(
                    self.run_with_stdin(kind, subprocess.DEVNULL, closed_in_child=(2,)), code)
            with self.subTest(kind, stderr="/dev/full"), harness.full_device() as full:
                self.assert_stopped_at_first_read(self.run_with_stdin(kind, full), code)

    def test_failed_report_line_stops_the_report(self):
        unusable = harness.strace_usable()
        harness.skip_unless(unusable is None, unusable)
        with harness.full_device() as full:
            finished, calls = harness.traced_run(subprocess.DEVNULL, subprocess.PIPE, stderr=full,
                                                 closed_in_child=(0,))
        self.assert_stopped_at_first_read(finished, INVALID_HANDLE)
        report_writes = [call for call in calls if call.name == "write" and call.fd == 2]
        self.assertEqual(len(report_writes), 1, "writes after the failed report line: %r" % report_writes)
        self.assertTrue(report_writes[0].data.startswith(first_line_start(INVALID_HANDLE)))
        self.assertLess(report_writes[0].result, 0)


def addr2line(program, address):
    """binutils' file and line for the instruction just before a return address, or None where no
    line-table row covers it (it then prints "?" for the line, after the name of the object file
    whose symbols hold the address, or after "??")."""
    found = subprocess.run([harness.binutil("addr2line"), "-e", program, "%x" % (address - 1)],
                           capture_output=True,
                           text=True, timeout=harness.RUN_TIMEOUT_SECONDS, check=True)
    location = found.stdout.splitlines()[0].split(" (discriminator")[0]
    file_name, line = location.rsplit(":", 1)
    if line == "?" or file_name == "??":
        return None
    return file_name, int(line)


def function_of(program, address):
    """The function that holds the instruction just before a return address, by the symbol table."""
    found = subprocess.run([harness.binutil("addr2line"), "-f", "-e", program, "%x" % (address - 1)],
                           capture_output=True, text=True, timeout=harness.RUN_TIMEOUT_SECONDS,
                           check=True)
    return found.stdout.splitlines()[0]


class ReportSourceLines(unittest.TestCase):
    """The report's second line names the failing quiz statement, as addr2line finds it too."""

    def setUp(self):
        harness.skip_unless_installed(harness.binutil("addr2line"))
        harness.skip_unless(harness.Paths.source_dir, "no project source directory given")
        harness.skip_unless(harness.program_image().runs_at_recorded_addresses(),
                            "the quiz is position-independent: report addresses need the load offset")

    def assert_agrees_with_addr2line(self, location, digits):
        """A report line's text after its address is what addr2line finds for that address: the
        line and the file, or nothing where it finds nothing. Returns the file and line."""
        address = int(digits, 16)
        found = addr2line(harness.Paths.quiz, address)
        if found is None:
            self.assertEqual(location, b"", "addr2line finds nothing at %x" % address)
            return None
        oracle_file, oracle_line = found
        match = LOCATION.fullmatch(location)
        self.assertIsNotNone(match, "no source location in %r where addr2line finds %s:%d"
                             % (location, oracle_file, oracle_line))
        line_number = int(match.group(1) or b"0")
        file_name = match.group(2).decode()
        self.assertEqual(line_number, oracle_line)
        # addr2line also puts the compilation directory in front of a relative line-table
        # directory; the report joins only the file's own recorded directory and name.
        reported = os.path.normpath(file_name)
        oracle = os.path.normpath(oracle_file)
        self.assertTrue(oracle == reported or oracle.endswith("/" + reported),
                        "the report names %s, addr2line %s" % (reported, oracle))
        return file_name, line_number

    def test_named_statements(self):
        for name, stderr, statement in (
                ("failed header line end", harness.stdout_full_run().stderr, "end_line"),
                ("failed first answer read", harness.stdin_unreadable_run().stderr, "read_char")):
            with self.subTest(name):
                report = parse_report(stderr)
                named = self.assert_agrees_with_addr2line(report.location, report.address)
                self.assertIsNotNone(named, "the second line has no source location: %r" % stderr)
                file_name, line_number = named
                self.assertTrue(file_name.startswith("src/"), file_name)
                self.assertIn(statement, harness.source_line(file_name, line_number))
                # The start-up code's lines: plain, unless its own line information names a line.
                for digits, location in zip(report.caller_addresses(), report.caller_locations()):
                    self.assert_agrees_with_addr2line(location, digits)

    def test_every_check_names_its_own_statement(self):
        # Whichever console call fails, its check's return address must lead back to the quiz
        # statement that makes that call: the build keeps each check on its own line-table row.
        # So the calls name exactly the lines that hold a check, one line for each check of the
        # source (a loop that the compiler unrolled has several calls for one check).
        objdump = harness.binutil("objdump")
        harness.skip_unless_installed(objdump)
        listing = subprocess.run([objdump, "-d", "--no-show-raw-insn", harness.Paths.quiz],
                                 capture_output=True, text=True, check=True,
                                 timeout=harness.RUN_TIMEOUT_SECONDS).stdout
        calls = check_calls_in_main(listing, call_mnemonic(harness.Paths.quiz),
                                    return_offset(harness.Paths.quiz))
        self.assertGreater(len(calls), 20, "the quiz procedure's checks were not found")
        named = set()
        for call, return_address in calls:
            file_name, line_number = addr2line(harness.Paths.quiz, return_address)
            relative = file_name[file_name.index("src/"):]
            self.assertIn("check_io()", harness.source_line(relative, line_number),
                          "the check at %x maps to %s:%d" % (call, relative, line_number))
            named.add((relative, line_number))
        with open(os.path.join(harness.Paths.source_dir, QUIZ_RUN), encoding="utf-8") as source:
            checks = {(QUIZ_RUN, number) for number, text in enumerate(source, start=1)
                      if "check_io();" in text}
        self.assertEqual(sorted(named), sorted(checks),
                         "the checks' calls do not name each check's line once")


QUIZ_RUN = "src/quiz_run.h"


# The call instruction of each machine whose programs are tested here, by the machine number that
# each file format records (ELF e_machine, PE Machine).
CALL_MNEMONICS = {ElfFile: {3: "call", 8: "bal", 21: "bl", 22: "brasl", 40: "bl", 62: "call",
                            183: "bl", 243: "jal"},
                  PeFile: {0x8664: "call"}}

# The machines whose calls have a delay slot, an instruction after the call that runs before the
# callee: a return address there is the instruction after the delay slot (MIPS).
DELAY_SLOT_MACHINES = {(ElfFile, 8)}


def return_offset(path):
    """How many instructions after a call its return address lies."""
    image = harness.program_image(path)
    return 2 if (type(image), image.machine) in DELAY_SLOT_MACHINES else 1


def call_mnemonic(path):
    image = harness.program_image(path)
    known = CALL_MNEMONICS[type(image)]
    if image.machine not in known:
        raise AssertionError("no call instruction known for %s machine %#x"
                             % (type(image).__name__, image.machine))
    return known[image.machine]


# objdump writes an instruction's prefixes before its name: a static link's call through the
# global offset table, relaxed to a direct call, keeps its address-size prefix as "addr32 call".
_INSTRUCTION = re.compile(r"^\s*([0-9a-f]+):\s+(?:(?:addr32|data16|bnd|notrack)\s+)*(\S+)(?:\s+(.*))?$")
# The same with the instruction's bytes, as hexadecimal words, between its address and its name.
_RAW_INSTRUCTION = re.compile(
    r"^\s*([0-9a-f]+):\t((?:[0-9a-f]+ )+)\s*\t(?:(?:addr32|data16|bnd|notrack)\s+)*(\S+)")
# A call of check_io as objdump names its target: the function, or on ppc64le, where a call from
# code that shares the callee's table of contents skips the two instructions that set up r2, its
# local entry point 8 bytes in.
CHECK_IO_TARGET = re.compile(r"<_ZN7console8check_ioEv(?:\+0x8)?>$")


def check_calls_in_main(listing, mnemonic, offset):
    """(address of each call of check_io in main, the address of the instruction `offset` after
    it, which is the call's return address) in a disassembly."""
    main_body = listing.split("<main>:\n", 1)[1].split("\n\n", 1)[0]
    instructions = [match.groups() for match in map(_INSTRUCTION.match, main_body.splitlines())
                    if match is not None]
    calls = []
    for (address, name, operands), following in zip(instructions, instructions[offset:]):
        if name == mnemonic and CHECK_IO_TARGET.search(operands or ""):
            calls.append((int(address, 16), int(following[0], 16)))
    return calls


class ReportAddresses(unittest.TestCase):
    """Every address a report prints is a plain code address of the program: where the machine
    signs return addresses in frame records, the report shows them with the signature taken off."""

    def test_addresses_lie_in_the_programs_code(self):
        image = harness.program_image()
        harness.skip_unless(image.is_static_executable(),
                            "the start-up code of a dynamically linked quiz lies in another object")
        code = image.code_ranges()
        for name, stderr in (("failed header line end", harness.stdout_full_run().stderr),
                             ("failed first answer read", harness.stdin_unreadable_run().stderr)):
            with self.subTest(name):
                report = parse_report(stderr)
                addresses = [int(digits, 16) for digits in [report.address] + report.caller_addresses()]
                for address in addresses:
                    self.assertTrue(any(start < address <= end for start, end in code),
                                    "$%016X lies outside the program's code %s in %r"
                                    % (address, ["%x-%x" % r for r in code], stderr))


# The caller lines of a static program's report, by file format and the machine number it records,
# as each machine's walk gives them, measured. Every walk reads the unwind tables that the
# machine's compiler writes and lists the quiz procedure's callers up to the start-up code's first
# frame, _start: on every Linux machine but 32-bit Arm, whose return address the call-frame
# information leaves undefined, the C library's call of main, its main entry's call of that, and
# the return into _start; on 32-bit Arm, whose exception index marks _start as a function that
# cannot be unwound, the same three. On ppc64le _start branches to the main entry with the link
# register zeroed, which the entry saves as its return address: two. On Windows x64 the function
# table describes the C run-time's frames too: its start-up routine that calls main, and the
# program's entry point that calls that, whose return address into the system's own code ends the
# walk.
CALLER_LINES = {(ElfFile, 62): 3, (ElfFile, 3): 3, (ElfFile, 183): 3, (ElfFile, 243): 3,
                (ElfFile, 8): 3, (ElfFile, 22): 3, (ElfFile, 21): 2, (ElfFile, 40): 3,
                (PeFile, 0x8664): 2}


class StartUpCaller(unittest.TestCase):
    """The quiz procedure (main, into which the quiz run is inlined) is entered from the program's
    start-up code: after the failing check's line, the report of a static program names only
    return addresses into the start-up code, as many as the machine's walk finds there."""

    def setUp(self):
        self.image = harness.program_image()
        harness.skip_unless(self.image.is_static_executable(),
                            "a dynamically linked quiz's start-up code lies in another object")
        # (name, the run, the exit status that its failure maps to)
        self.runs = (("failed header line end", harness.stdout_full_run(), FAILED_WRITE),
                     ("failed first answer read", harness.stdin_unreadable_run(), INVALID_FUNCTION))
        self.reports = [(name, finished.stderr) for name, finished, _ in self.runs]

    def test_report_through_the_start_up_code(self):
        harness.skip_unless(harness.frames_walked(), "the program walks no frames on this machine")
        self.assert_report_lines(3 + CALLER_LINES[(type(self.image), self.image.machine)])

    def test_three_line_report_without_a_walk(self):
        harness.skip_unless(not harness.frames_walked(), "the program walks its machine's frames")
        self.assert_report_lines(3)

    def assert_report_lines(self, count):
        for name, finished, code in self.runs:
            with self.subTest(name):
                self.assertEqual(finished.returncode, code)
                self.assertEqual(parse_report(finished.stderr).code, code)
                self.assertEqual(len(report_lines(finished.stderr)), count,
                                 "not %d lines: %r" % (count, finished.stderr))

    def test_caller_lines_lie_in_the_start_up_code(self):
        harness.skip_unless_installed(harness.binutil("addr2line"))
        for name, stderr in self.reports:
            with self.subTest(name):
                for digits in parse_report(stderr).caller_addresses():
                    function = function_of(harness.Paths.quiz, int(digits, 16))
                    self.assertNotEqual(function, "main", "in %r" % stderr)


# Every instruction of each machine that calls and leaves the return address in a register or on
# the stack, directly and through a register, by file format and machine number, as objdump
# names them.
CALL_INSTRUCTIONS = {
    ElfFile: {3: {"call"}, 8: {"bal", "jal", "jalr"}, 21: {"bl", "bctrl", "blrl"},
              22: {"brasl", "basr"}, 40: {"bl", "blx"}, 62: {"call"}, 183: {"bl", "blr"},
              243: {"jal", "jalr"}},
    PeFile: {0x8664: {"call"}}}

# On Arm the return address of a call from Thumb code has its lowest bit set, as the mark of the
# instruction set to return to; the code address is the one without it.
THUMB_BIT_MACHINES = {(ElfFile, 40)}


class CallerReturnAddresses(unittest.TestCase):
    """Each caller line's address is a return address: the instruction just before it (before its
    delay slot, where calls have one), in the program's own code, is a call."""

    def test_each_caller_follows_a_call(self):
        harness.skip_unless(harness.frames_walked(), "the program walks no frames on this machine")
        image = harness.program_image()
        harness.skip_unless(image.is_static_executable(),
                            "a dynamically linked quiz's start-up code lies in another object")
        objdump = harness.binutil("objdump")
        harness.skip_unless_installed(objdump)
        listing = subprocess.run([objdump, "-d", "--no-show-raw-insn", harness.Paths.quiz],
                                 capture_output=True, text=True, check=True,
                                 timeout=harness.RUN_TIMEOUT_SECONDS).stdout
        instructions = [(int(address, 16), name) for address, name, _ in
                        (match.groups() for match in map(_INSTRUCTION.match, listing.splitlines())
                         if match is not None)]
        offset = return_offset(harness.Paths.quiz)
        before = {following[0]: name
                  for (_, name), following in zip(instructions, instructions[offset:])}
        if offset == 1:
            # A call that does not return may be the last instruction before padding that objdump
            # leaves out ("..."), as _start's is on s390x: its end is its address and length.
            raw = subprocess.run([objdump, "-d", "--insn-width=16", harness.Paths.quiz],
                                 capture_output=True, text=True, check=True,
                                 timeout=harness.RUN_TIMEOUT_SECONDS).stdout
            for match in map(_RAW_INSTRUCTION.match, raw.splitlines()):
                if match is not None:
                    length = sum(len(word) // 2 for word in match.group(2).split())
                    before.setdefault(int(match.group(1), 16) + length, match.group(3))
        calls = CALL_INSTRUCTIONS[type(image)][image.machine]
        checked = 0
        for name, run in STOPS:
            with self.subTest(name):
                stderr = run().stderr
                for digits in parse_report(stderr).caller_addresses():
                    address = int(digits, 16)
                    if (type(image), image.machine) in THUMB_BIT_MACHINES:
                        address &= ~1
                    self.assertIn(address, before, "$%s is no instruction's end in %r"
                                  % (digits.decode(), stderr))
                    self.assertIn(before[address], calls, "$%s follows %s, not a call, in %r"
                                  % (digits.decode(), before[address], stderr))
                    checked += 1
        self.assertGreater(checked, 0, "no caller line was checked")


# The two stops whose reports differ in their second line: (name, the run of a program to it).
STOPS = (("failed header line end", harness.stdout_full_run),
         ("failed first answer read", harness.stdin_unreadable_run))


class PlainForm(unittest.TestCase):
    """A copy without debug information reports bare addresses, the same ones."""

    @classmethod
    def setUpClass(cls):
        objcopy = harness.binutil("objcopy")
        harness.skip_unless_installed(objcopy)
        cls.scratch = tempfile.mkdtemp(prefix="quiz-plain-form-")
        cls.stripped = os.path.join(cls.scratch, os.path.basename(harness.Paths.quiz))
        subprocess.run([objcopy, "--strip-debug", harness.Paths.quiz, cls.stripped], check=True,
                       timeout=harness.RUN_TIMEOUT_SECONDS)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch)

    def test_stripped_copy_names_no_source(self):
        for name, run in STOPS:
            with self.subTest(name):
                plain = parse_report(run(self.stripped).stderr)
                self.assertEqual(plain.location, b"")
                self.assertEqual(plain.caller_locations(), [b""] * len(plain.callers))

    def test_stripped_copy_reports_the_same_addresses(self):
        harness.skip_unless(harness.program_image().runs_at_recorded_addresses(),
                            "the quiz is position-independent: each run has its own addresses")
        for name, run in STOPS:
            with self.subTest(name):
                plain = parse_report(run(self.stripped).stderr)
                with_lines = parse_report(run().stderr)
                self.assertEqual(plain.address, with_lines.address)
                self.assertEqual(plain.caller_addresses(), with_lines.caller_addresses())


if __name__ == "__main__":
    harness.main()

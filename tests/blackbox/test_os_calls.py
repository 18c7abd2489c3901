"""The OS calls of the program, as strace records them. A normal run: every ended line reaches the
OS in one write of its own, and standard input is read in reads of at most 256 bytes, exactly as
many as the input rules imply. A stop: the program's own image, and each debug file it tries, is
opened without waiting and read at offsets where its headers lead, each read within the size the
file had at its open; no file is mapped, so a file that another process shrinks meanwhile cannot
end the stop by a signal, and the memory read into is anonymous pages asked for at the stop."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest
from collections import namedtuple

import expected
import harness
from expected import RIGHT_LETTERS, answer_lines
from harness import FAILED_WRITE
from report import parse_report

# Inputs whose reads differ: one read for everything, refills inside a long line, a 13 that is the
# last byte of a read, and end of input met again by every remaining attempt.
TRACED_INPUTS = (
    ("all right first", answer_lines(RIGHT_LETTERS)),
    ("empty lines, then right", b"\n\nA\n\r\n\r\nc\r\r" + answer_lines(RIGHT_LETTERS[2:])),
    ("a line longer than two buffers", b"b" + b"x" * 600 + b"\r\na\n" + answer_lines(RIGHT_LETTERS[1:])),
    ("a 13 as the last byte of a read", b"b" + b"x" * 254 + b"\r\nA\n" + answer_lines(RIGHT_LETTERS[1:])),
    ("input ends part way", b"a\nc\nd"),
)


STANDARD_STREAMS = (0, 1, 2)


def program_calls(calls):
    """The calls that are the program's own. Under an emulator the trace is the emulator's: it
    reads the program's file, its own /proc entries and the target's libraries as well, on
    descriptors it opens for itself, so only the calls on the standard streams are counted."""
    if not harness.under_emulator():
        return calls
    return [call for call in calls if call.fd in STANDARD_STREAMS]


class OneWritePerLine(unittest.TestCase):
    def setUp(self):
        unusable = harness.strace_usable()
        harness.skip_unless(unusable is None, unusable)

    def test_writes_and_reads(self):
        for name, data in TRACED_INPUTS:
            with self.subTest(name), harness.input_file(data) as stdin:
                finished, traced = harness.traced_run(stdin, subprocess.PIPE)
                calls = program_calls(traced)
                self.assertEqual(finished.returncode, 0)
                self.assertEqual(finished.stderr, b"")
                self.assert_one_write_per_line(calls, expected.transcript_for_input(data))
                self.assert_reads(calls, data)

    def assert_one_write_per_line(self, calls, transcript):
        writes = [call for call in calls if call.name == "write"]
        self.assertEqual([call.fd for call in writes], [1] * len(writes), "a write not to standard output")
        for call in writes:
            self.assertTrue(call.data.endswith(b"\r\n") and call.data.count(b"\r\n") == 1,
                            "a write that is not one whole line: %r" % call.data)
            self.assertEqual(call.result, len(call.data))
        self.assertEqual(b"".join(call.data for call in writes), transcript)

    def assert_reads(self, calls, data):
        reads = [call for call in calls if call.name == "read"]
        self.assertEqual({call.fd for call in reads}, {0}, "a read not of standard input")
        for call in reads:
            self.assertLessEqual(call.count, expected.BUFFER_SIZE)
        delivered = b"".join(call.data[:call.result] for call in reads)
        self.assertEqual(delivered, data[:len(delivered)])
        self.assertEqual(len(reads), expected.reads_for_input(data))


# Any call of a traced line, with its arguments as strace prints them under -xx.
_ANY_CALL = re.compile(r"^(?:\d+\s+)?(\w+)\((.*)\)\s+= (-?\d+|\?)")
_QUOTED = re.compile(r'"((?:\\x[0-9a-f]{2})*)"')
_FILE_SIZE = re.compile(r"\bst_size=(\d+)|\bstx_size=(\d+)")

TracedCall = namedtuple("TracedCall", "name arguments result")

# The open flags of a file the stop reads: read-only, no wait on a FIFO, no controlling terminal
# taken, and the descriptor is not inherited.
READ_FLAGS = {"O_RDONLY", "O_NONBLOCK", "O_NOCTTY", "O_CLOEXEC"}
STAT_CALLS = {"fstat", "newfstatat", "fstatat64", "statx"}
MAPPING_CALLS = {"mmap", "mmap2", "munmap", "mremap", "brk"}
READ_CALLS = {"read", "pread64", "readv", "preadv", "preadv2"}
# What the stop may read of its own file beyond its line sections: the file header, the section
# table, the section names and the build-ID note.
MOST_READ_BEYOND_LINE_SECTIONS = 64 * 1024
# The most that a debug link's CRC reads at a time.
CRC_PIECE = 64 * 1024
LINE_SECTIONS = (".debug_line", ".debug_line_str", ".debug_str")


def _decoded(text):
    return bytes.fromhex(text.replace("\\x", "")).decode("utf-8", "replace")


def traced_calls(program, stdout):
    """Runs a program under strace with every call on files, descriptors and memory traced; returns
    the run and its calls in order, their quoted strings decoded."""
    with tempfile.TemporaryDirectory() as scratch:
        trace_path = os.path.join(scratch, "trace")
        finished = harness.run_quiz(subprocess.DEVNULL, stdout, program=program,
                                    wrapper=("strace", "-f", "-qq", "-xx", "-s", "256",
                                             "-e", "trace=%file,%desc,%memory", "-o", trace_path))
        calls = []
        with open(trace_path, encoding="ascii", errors="replace") as trace:
            for line in trace:
                match = _ANY_CALL.match(line)
                if match:
                    name, arguments, result = match.groups()
                    arguments = _QUOTED.sub(lambda m: '"%s"' % _decoded(m.group(1)), arguments)
                    calls.append(TracedCall(name, arguments, None if result == "?" else int(result)))
    return finished, calls


def stop_calls(calls):
    """The calls of the stop: after the failed write of the header line, before the report."""
    failed = next(i for i, call in enumerate(calls)
                  if call.name == "write" and call.arguments.startswith("1,") and call.result < 0)
    report = next(i for i, call in enumerate(calls)
                  if call.name == "write" and call.arguments.startswith("2,"))
    return calls[failed + 1:report]


def opened_path(call):
    """The path and flags of an open(2) or openat(2), or None for any other call."""
    if call.name not in ("open", "openat"):
        return None
    match = re.match(r'(?:AT_FDCWD, )?"(.*)", ([A-Z_|]+)', call.arguments)
    return match.group(1), set(match.group(2).split("|"))


def on_descriptor(call, fd):
    return call.arguments.startswith("%d," % fd) or call.arguments == str(fd)


def positioned_read(call):
    """(offset, count) of a pread64: its last two arguments."""
    count, offset = call.arguments.rsplit(", ", 2)[1:]
    return int(offset), int(count)


def line_sections_size(path):
    image = harness.program_image(path)
    return sum(section.size for section in image.sections() if section.name in LINE_SECTIONS)


class StopReadsWhatItUses(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        unusable = harness.strace_usable()
        harness.skip_unless(unusable is None, unusable)
        harness.skip_unless(not harness.under_emulator(),
                            "under an emulator the trace is the emulator's: it opens, maps and "
                            "reads the program's file and libraries for itself")
        harness.skip_unless(harness.program_image().is_static_executable(),
                            "a dynamically linked program's loader maps its libraries with calls "
                            "of its own")
        cls.scratch = tempfile.mkdtemp(prefix="quiz-os-calls-")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch)

    def stop_of(self, program):
        with harness.full_device() as full:
            finished, calls = traced_calls(program, full)
        self.assertEqual(finished.returncode, FAILED_WRITE)
        return finished, stop_calls(calls)

    def reads_of(self, calls, start):
        """The file opened at calls[start] is sized, read only by positioned reads that each lie
        within that size and deliver all they ask for, then closed; gives (size, [(offset,
        count)])."""
        fd = calls[start].result
        self.assertGreaterEqual(fd, 0)
        on_file = []
        for call in calls[start + 1:]:
            if on_descriptor(call, fd):
                on_file.append(call)
                if call.name == "close":
                    break
        else:
            self.fail("the file opened as descriptor %d is never closed" % fd)
        self.assertIn(on_file[0].name, STAT_CALLS)
        size_match = _FILE_SIZE.search(on_file[0].arguments)
        size = int(size_match.group(1) or size_match.group(2))
        self.assertEqual(on_file[-1].result, 0)
        reads = []
        for call in on_file[1:-1]:
            self.assertEqual(call.name, "pread64", "not a positioned read: %s" % (call,))
            offset, count = positioned_read(call)
            self.assertLessEqual(offset + count, size)
            self.assertEqual(call.result, count)
            reads.append((offset, count))
        return size, reads

    def files_read(self, calls, paths):
        """Each file of `paths` opened in turn, without waiting, and its reads; the memory calls
        are anonymous mappings alone, and nothing else is read."""
        for call in calls:
            if call.name in MAPPING_CALLS:
                self.assertEqual(call.name, "mmap", "the stop changes memory by %s" % (call,))
                arguments = call.arguments.split(", ")
                self.assertIn("MAP_ANONYMOUS", arguments[3], "a file is mapped: %s" % (call,))
                self.assertEqual(arguments[4], "-1")
        opens = [(index, opened_path(call)) for index, call in enumerate(calls)
                 if opened_path(call) is not None]
        self.assertEqual([path for _, (path, _) in opens], paths)
        read = {}
        for index, (path, flags) in opens:
            with self.subTest(path):
                self.assertEqual(flags, READ_FLAGS)
                read[path] = self.reads_of(calls, index)
        self.assertEqual([call for call in calls if call.name in READ_CALLS and
                          call.name != "pread64"], [])
        return read

    def assert_read_where_the_headers_lead(self, program, size, reads):
        """No more than the line sections and 64 KiB besides, no byte twice."""
        taken = sum(count for _, count in reads)
        self.assertLess(taken, size)
        self.assertLessEqual(taken, line_sections_size(program) + MOST_READ_BEYOND_LINE_SECTIONS,
                             "the stop reads %d bytes of a file of %d" % (taken, size))

    def test_the_programs_own_image(self):
        finished, calls = self.stop_of(harness.Paths.quiz)
        self.assertTrue(parse_report(finished.stderr).names_a_source_line(), finished.stderr)
        read = self.files_read(calls, ["/proc/self/exe"])
        self.assert_read_where_the_headers_lead(harness.Paths.quiz, *read["/proc/self/exe"])

    def test_a_stripped_programs_debug_files(self):
        # No build ID: the debug link alone names the candidates, beside the program and then in
        # its .debug folder, and its CRC proves them. The first is another file, refused by its
        # header; the second is the program's own, read whole for its CRC, piece by piece.
        program = os.path.join(self.scratch, "quiz")
        beside = os.path.join(self.scratch, "quiz.debug")
        in_debug_folder = os.path.join(self.scratch, ".debug", "quiz.debug")
        os.mkdir(os.path.dirname(in_debug_folder))
        objcopy = harness.binutil("objcopy")
        subprocess.run([objcopy, "--only-keep-debug", harness.Paths.quiz, in_debug_folder],
                       check=True, timeout=60)
        subprocess.run([objcopy, "--strip-debug", "--remove-section=.note.gnu.build-id",
                        "--add-gnu-debuglink=" + in_debug_folder, harness.Paths.quiz, program],
                       check=True, timeout=60)
        with open(beside, "wb") as other:
            other.write(b"not the program's debug file")
        plain, _ = self.stop_of(harness.Paths.quiz)
        finished, calls = self.stop_of(program)
        self.assertEqual(finished.stderr, plain.stderr)
        read = self.files_read(calls, ["/proc/self/exe", beside, in_debug_folder])
        self.assert_read_where_the_headers_lead(program, *read["/proc/self/exe"])
        size, reads = read[in_debug_folder]
        pieces = [(offset, count) for offset, count in reads if count > 64]
        covered = 0
        for offset, count in reads:
            self.assertLessEqual(count, CRC_PIECE)
            if offset == 0:
                covered = count
            elif offset == covered:
                covered += count
        self.assertEqual(covered, size, "the CRC does not read the whole file: %r" % (pieces,))


if __name__ == "__main__":
    harness.main()

"""Starting the built quiz as a process: its paths from the command line, its streams wired to files,
pipes or closed descriptors, and the system calls it makes as strace records them.

A program built for another machine or system runs under an emulator, and the tools that inspect its
file are that target's binutils; both come from the environment, as CTest sets it for a cross build:
QUIZ_EMULATOR (the emulator's command line, such as "qemu-aarch64-static -L /usr/aarch64-linux-gnu"
or "wine") and QUIZ_ADDR2LINE, QUIZ_OBJCOPY, QUIZ_OBJDUMP and QUIZ_STRIP (such as
"/usr/bin/aarch64-linux-gnu-objcopy"); without them, this machine's own serve."""

import contextlib
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import unittest
from collections import namedtuple

from elf_file import ElfFile
from pe_file import PeFile, is_pe_file

# The ceiling of one run of the program: met only by a run that hangs. A run that ends takes well
# under a second natively, but under wine or qemu on a loaded machine one has taken over 10 s.
RUN_TIMEOUT_SECONDS = 120

# The exit codes of the stops that the tests bring about: a failed write, a read of a closed
# descriptor (an invalid handle), and a read of a directory (which maps to "invalid function").
FAILED_WRITE = 101
INVALID_HANDLE = 6
INVALID_FUNCTION = 1

# Every write to it fails, as to a device that is full.
FULL_DEVICE = "/dev/full"

# Now and then wine fails to start a program at all, before any of the program has run: it cannot
# lay out the new process's memory (measured here at about one run in 3000, more often on a busy
# machine). It then exits with 1 and says so on the error channel of its virtual-memory code,
# which the runs keep on; such a run tells nothing of the program, and is started again.
WINE_START_FAILURE = b"err:virtual:virtual_alloc_first_teb"
WINE_START_ATTEMPTS = 3


class Paths:
    quiz = None          # the built program
    source_dir = None    # the project root, against which reported source files are resolved
    emulator = ()        # the command that runs the program, put in front of it; empty for a native build


def main():
    """Runs the calling script's tests: argv is <quiz executable> [<project source dir>]."""
    if len(sys.argv) < 2:
        sys.exit("usage: %s <quiz executable> [<project source dir>]" % sys.argv[0])
    Paths.quiz = os.path.abspath(sys.argv[1])
    if len(sys.argv) > 2:
        Paths.source_dir = os.path.abspath(sys.argv[2])
    Paths.emulator = tuple(shlex.split(os.environ.get("QUIZ_EMULATOR", "")))
    unittest.main(argv=[sys.argv[0]], verbosity=2)


def under_emulator():
    return bool(Paths.emulator)


def under_wine():
    """A Windows program, run here by wine on Linux's descriptors."""
    return under_emulator() and os.path.basename(Paths.emulator[0]) in ("wine", "wine64")


def program_image(path=None):
    """The built program's file (or another build's), read in the format it has."""
    path = path or Paths.quiz
    return PeFile(path) if is_pe_file(path) else ElfFile(path)


def loaded_where_recorded(path=None):
    """Whether every address of a report is the same from run to run: true of a PE file and of a
    static ELF executable; a dynamically linked program's start-up code is the C library's, which
    the loader places anew each run."""
    image = program_image(path)
    return isinstance(image, PeFile) or image.is_static_executable()


def in_ci():
    """A run of CI (CI=true), whose machine has every tool and facility that the tests use."""
    return os.environ.get("CI") == "true"


def skip_unless(condition, reason):
    """Skips what runs (a test, a case of it inside its subTest, or from setUpClass the whole
    class) unless `condition` holds; `reason` says why it cannot run here."""
    if not condition:
        raise unittest.SkipTest(reason)


def skip_unless_installed(program):
    skip_unless(shutil.which(program), "%s is not installed" % program)


def missing_prerequisite(test, reason):
    """Skips a test that cannot run here for want of something a machine may lack; under CI, which
    has everything, fails it instead, so that CI cannot pass by skipping."""
    if in_ci():
        test.fail(reason + "; CI (CI=true) has it, so this is a failure")
    test.skipTest(reason)


def closing_descriptors_unusable():
    """Why a standard descriptor closed before the start does not reach the program closed, or
    None when it does."""
    if under_wine():
        return ("wine opens files of its own at start-up, which take a closed standard descriptor's "
                "place (tests/wine/test_wine_descriptors.py)")
    return None


# The machines, by file format and the machine number it records (ELF e_machine, PE Machine),
# whose report walks their frames for its caller lines: by the unwind tables, i386, MIPS
# (mips64el), PowerPC 64-bit (little-endian), s390x, x86-64, aarch64, riscv64 and Arm (its
# exception index); by the frame chain, Windows x64. In a build configured with QUIZ_FRAME_WALK
# off, which CTest's environment passes on, a report names the stop alone.
WALKED_MACHINES = {ElfFile: {3, 8, 21, 22, 40, 62, 183, 243}, PeFile: {0x8664}}


def frames_walked(path=None):
    """Whether the program's report lists the callers that its machine's frames give."""
    if os.environ.get("QUIZ_FRAME_WALK", "ON") == "OFF":
        return False
    image = program_image(path)
    return image.machine in WALKED_MACHINES[type(image)]


def quiz_command(program=None, args=()):
    """The command line that starts the quiz (or another build of it) on this machine."""
    return list(Paths.emulator) + [program or Paths.quiz] + list(args)


def binutil(name):
    """The binutils program that reads or rewrites the built file (addr2line, objcopy, objdump or
    strip): the target's where the environment names it (QUIZ_OBJCOPY and the like), otherwise
    this machine's."""
    return os.environ.get("QUIZ_" + name.upper()) or name


Finished = namedtuple("Finished", "returncode stdout stderr")


def run_quiz(stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE, closed_in_child=(),
             program=None, args=(), wrapper=(), cwd=None):
    """Runs the quiz to its end. `closed_in_child` lists descriptors closed just before exec, as a
    shell's `n>&-` does. A run that ends by a signal fails the calling test."""
    def close_descriptors():
        for fd in closed_in_child:
            try:
                os.close(fd)
            except OSError:  # already closed where the tests themselves were started
                pass

    environment = None
    if under_wine():
        environment = dict(os.environ, WINEDEBUG=os.environ.get("WINEDEBUG", "-all") + ",err+virtual")
    for _ in range(WINE_START_ATTEMPTS):
        completed = subprocess.run(
            list(wrapper) + quiz_command(program, args),
            stdin=stdin, stdout=stdout, stderr=stderr, env=environment, cwd=cwd,
            preexec_fn=close_descriptors if closed_in_child else None,
            timeout=RUN_TIMEOUT_SECONDS)
        if not (under_wine() and completed.stderr and WINE_START_FAILURE in completed.stderr):
            break
    if completed.returncode < 0:
        raise AssertionError("the quiz was ended by signal %d" % -completed.returncode)
    return Finished(completed.returncode, completed.stdout, completed.stderr)


def full_device():
    """The full device, open for writing, to stand for a stream that no write reaches."""
    return open(FULL_DEVICE, "wb")


def stdout_full_run(program=None, wrapper=(), stdin=subprocess.DEVNULL, cwd=None):
    """A run whose header line cannot be written, as standard output is the full device: the stop
    at its first check, with the report on standard error."""
    with full_device() as full:
        return run_quiz(stdin, full, program=program, wrapper=wrapper, cwd=cwd)


@contextlib.contextmanager
def directory_descriptor():
    """A descriptor open for reading on a directory, which any read of fails."""
    with tempfile.TemporaryDirectory() as directory:
        descriptor = os.open(directory, os.O_RDONLY)
        try:
            yield descriptor
        finally:
            os.close(descriptor)


def stdin_unreadable_run(program=None, wrapper=(), stderr=subprocess.PIPE, closed_in_child=()):
    """A run whose first read of an answer fails, as standard input is a directory: the opening
    lines, then the stop at question 1's first read."""
    with directory_descriptor() as stdin:
        return run_quiz(stdin, stderr=stderr, closed_in_child=closed_in_child, program=program,
                        wrapper=wrapper)


def source_line(relative_path, line_number):
    """A line of the project's sources, by its path under the project root."""
    with open(os.path.join(Paths.source_dir, relative_path), encoding="utf-8") as source:
        return source.read().splitlines()[line_number - 1]


def input_file(data):
    """A regular file holding data, positioned at its start."""
    handle = tempfile.TemporaryFile()
    handle.write(data)
    handle.seek(0)
    return handle


def drained_pipe(data):
    """The read end of a pipe that holds data and whose writer has already gone."""
    read_end, write_end = os.pipe()
    os.write(write_end, data)
    os.close(write_end)
    return read_end


def output_file():
    return tempfile.TemporaryFile()


def file_contents(handle):
    handle.seek(0)
    return handle.read()


# One system call as `strace -xx` prints it; a failed read shows its buffer as a bare pointer.
_CALL = re.compile(
    r'^(?:\d+\s+)?(read|write)\((\d+), (?:"((?:\\x[0-9a-f]{2})*)"(?:\.\.\.)?|0x[0-9a-f]+|NULL), (\d+)\)'
    r'\s+= (-?\d+)')

SystemCall = namedtuple("SystemCall", "name fd data count result")


def strace_usable():
    """Why strace cannot trace here, or None when it can."""
    if under_wine():
        return ("under wine the program's OS calls are wine's calls on its behalf, made on "
                "descriptors of wine's own choosing")
    if shutil.which("strace") is None:
        return "strace is not installed"
    probe = subprocess.run(["strace", "-o", os.devnull, "true"], capture_output=True,
                           timeout=RUN_TIMEOUT_SECONDS)
    if probe.returncode != 0:
        return "strace cannot trace here: " + probe.stderr.decode(errors="replace").strip()
    return None


def traced_run(stdin, stdout, stderr=subprocess.PIPE, closed_in_child=()):
    """Runs the quiz under strace; returns the run and its reads and writes in order."""
    with tempfile.TemporaryDirectory() as scratch:
        trace_path = os.path.join(scratch, "trace")
        finished = run_quiz(stdin, stdout, stderr, closed_in_child=closed_in_child,
                            wrapper=("strace", "-f", "-qq", "-xx", "-s", "65536",
                                     "-e", "trace=read,write", "-o", trace_path))
        with open(trace_path, encoding="ascii", errors="replace") as trace:
            calls = [call for call in map(_parse_call, trace) if call is not None]
    return finished, calls


def _parse_call(text):
    match = _CALL.match(text)
    if match is None:
        return None
    name, fd, hex_data, count, result = match.groups()
    data = bytes.fromhex(hex_data.replace("\\x", "")) if hex_data else b""
    return SystemCall(name, int(fd), data, int(count), int(result))

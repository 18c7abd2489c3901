#!/usr/bin/env python3
"""Measures the quiz against the floor program, run for run, and prints the markdown tables.

Usage: compare.py QUIZ FLOOR STEPCOUNT [--no-build-id QUIZ] [--runs N] [--strict] [--markdown FILE]

The bounds are guards against regressions, not goals: the full run's instructions may not grow
past their present ratio to the floor's, nor its peak memory past 1.25x, nor its address space past
1.6x; a stop's address space may not pass 2x the floor's in the same case; the stop path, which
runs once when the program is already failing, may take up to 4x the floor's full run, which a pass
per address or a second read of the image would exceed and a difference of inlining would not (a
stop that must first prove and inflate a compressed debug file has bounds of its own, below, and
so does one that proves it by the CRC-32 of the whole file, given the quiz linked without a build ID
with --no-build-id). The tables give the figures, their ratios and the bounds; --strict also names each bound that a figure
exceeds, and exits 1 then.

Every run gets an empty environment, so that the C library's start-up (which scans it) costs the
same on every machine. Before anything is compared, both programs are traced and must make the same
reads and writes with the same bytes on standard input and output (the report on standard error is
compared by its number of lines only: the floor has no line lookup), and must end with the same
status. Then, for each case: instructions as the processor runs them (perf's user-mode
instruction counter where the kernel offers it, otherwise the STEPCOUNT helper single-stepping the
program under ptrace) and as callgrind counts them, system calls by kind (strace -f), the program's
own peak resident memory and peak address space (VmHWM and VmPeak of /proc/PID/status, read by
STEPCOUNT at the stop just before the exit), and wall time over repeated runs.

The two instruction counts differ in what they count. Under callgrind the program runs on a
simulated Intel processor, so the C library's start-up takes its Intel cache-detection path, which
the real processor may never run, and a repeated string instruction counts once per iteration; the
native count is what this machine's processor executes.
"""

import argparse
import collections
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "blackbox"))
import expected  # noqa: E402  the black-box tests' model of the quiz

# The right letters in question order; the all-right input answers each question at once.
RIGHT_LETTERS = expected.RIGHT_LETTERS

# System calls the quiz may make beyond the floor's, each needed once by the platform layer.
NAMED_EXTRA_CALLS = {
    # SIGPIPE and SIGXFSZ are ignored at start-up, so that a write into a pipe without a reader,
    # or one at the file-size limit, fails as an ordinary write instead of killing the process.
    "full": {"rt_sigaction"},
    # The stop path also finds its own image file (a readlink of /proc/self/exe tells whether
    # that works), opens and sizes it, asks the OS for anonymous pages to read into, and reads
    # its headers and the sections it uses at their offsets.
    "stop": {"rt_sigaction", "readlink", "openat", "open", "newfstatat", "fstat", "mmap",
             "pread64", "close"},
}

# A full run's instructions against the floor's same run: the present ratios (1.60 and 1.70 with
# the release build of g++ 12 on the development machine) with a little room for the start-up's
# run-to-run shift.
INSTRUCTION_BOUND_RIGHT = 1.65
INSTRUCTION_BOUND_WRONG = 1.75
MEMORY_BOUND_FULL = 1.25
# Address space (VmPeak) against the floor's in the same case: a normal run reserves little
# beyond its code and streams, and a stop adds the pages it reads the line information into.
ADDRESS_SPACE_BOUND_FULL = 1.6
ADDRESS_SPACE_BOUND_STOP = 2.0
# A stop's instructions against the floor's full run with all answers right.
INSTRUCTION_BOUND_STOP = 4.0
# The same for a stop whose line table lies compressed in a debug file found by its debug link
# and proved by its build ID: zlib's inflating of .debug_line and .debug_line_str comes before the
# lookup (.debug_str, which the program's tables do not name, is neither read nor inflated), about
# 64,000 instructions for their 1.1 KB, of which building the two streams' Huffman tables takes
# 25,200 and the Adler-32 checks 4,100, on top of the plain stop's 3.8x (its walk of the unwind
# tables included); the whole stop stands at about 9.3x, so 4x cannot hold there, and this bound
# guards that figure.
INSTRUCTION_BOUND_STOP_COMPRESSED = 9.5
# The same stop with a debug file 64 MiB larger in a section it never reads, against the stop
# above: what it costs is what its line sections cost, not what its file weighs.
PADDED_BOUND_AGAINST_COMPRESSED = 1.05
PADDING_SIZE = 64 << 20
# The same stop of a program linked without a build ID, which proves its debug file by the debug
# link's CRC-32 of the whole file: the one stop whose cost grows with the file's size, up to the
# ceiling of 1 GiB on the file. Its instructions beyond those of (d), per byte of the debug file:
# 3.83 on the development machine, the CRC-32 taking most of them and the reads in 64 KiB pieces
# little; the bound leaves some 17% above that.
CRC_INSTRUCTIONS_PER_BYTE_BOUND = 4.5


class Case:
    def __init__(self, name, key, stdin_bytes, stdin_closed, stdout_full, status, kind,
                 instruction_bound, stripped=False, padded=False, build_id=True):
        self.name = name
        self.key = key
        self.stdin_bytes = stdin_bytes
        self.stdin_closed = stdin_closed
        self.stdout_full = stdout_full
        self.status = status
        self.kind = kind  # "full" or "stop": which calls and which bounds apply
        self.instruction_bound = instruction_bound
        # Whether the quiz runs as Debian ships it: stripped, its line table in a separate debug
        # file whose sections are compressed.
        self.stripped = stripped
        # Whether its debug file also holds a non-allocated section of PADDING_SIZE bytes, added
        # before the debug link was made.
        self.padded = padded
        # Whether the program carries a build ID; without one, its debug file is proved by the
        # debug link's CRC-32 of the whole file.
        self.build_id = build_id


def cases():
    right = expected.answer_lines(RIGHT_LETTERS)
    # Every attempt of every question wrong: three lines a question.
    wrong = expected.answer_lines("x" * (3 * len(expected.QUESTIONS)))
    return [
        Case("(a) full run from a file, all right first", "right", right, False, False,
             0, "full", INSTRUCTION_BOUND_RIGHT),
        Case("(a) full run from a file, all wrong", "wrong", wrong, False, False, 0,
             "full", INSTRUCTION_BOUND_WRONG),
        Case("(b) stop: standard input closed", "stdin-closed", None, True, False, 6, "stop",
             INSTRUCTION_BOUND_STOP),
        Case("(c) stop: standard output on /dev/full", "dev-full", right, False, True,
             101, "stop", INSTRUCTION_BOUND_STOP),
        Case("(d) stop of the stripped quiz, compressed debug file", "dbgsym", right, False,
             True, 101, "stop", INSTRUCTION_BOUND_STOP_COMPRESSED, stripped=True),
        Case("(e) stop as (d), the debug file padded by 64 MiB", "padded", right, False, True,
             101, "stop", INSTRUCTION_BOUND_STOP_COMPRESSED, stripped=True, padded=True),
        Case("(f) stop as (d), linked without a build ID: the debug file proved by its CRC-32",
             "crc", right, False, True, 101, "stop", None, stripped=True, build_id=False),
    ]


def stripped_with_debug_file(quiz, workdir, padded, folder):
    """A copy of the quiz stripped as Debian's packaging strips it, and its debug file made by the
    same command (the debug sections compressed with zlib), beside it and found by the debug
    link: a place that needs no root, unlike the build-ID folder under /usr/lib/debug. The program
    keeps its build ID, which proves the file there as at the build-ID place. A padded debug file
    also holds PADDING_SIZE bytes in a section that nothing loads or reads. Gives the program and
    its debug file."""
    folder = os.path.join(workdir, folder)
    os.makedirs(folder, exist_ok=True)
    program = os.path.join(folder, "quiz")
    debug_file = os.path.join(folder, "quiz.debug")
    shutil.copyfile(quiz, program)
    os.chmod(program, 0o755)
    commands = [["objcopy", "--only-keep-debug", "--compress-debug-sections", quiz, debug_file]]
    if padded:
        padding = os.path.join(folder, "padding")
        with open(padding, "wb") as handle:
            handle.write(b"\x5a" * PADDING_SIZE)
        commands.append(["objcopy", "--add-section", ".padding=" + padding, debug_file])
    commands += [["objcopy", "--strip-unneeded", "--remove-section=.comment", program],
                 ["objcopy", "--add-gnu-debuglink=" + debug_file, program]]
    for command in commands:
        subprocess.run(command, check=True, cwd=folder, env=dict(os.environ, LC_ALL="C"))
    return program, debug_file


class Streams:
    """The descriptors a run of one case starts with; closed again by close()."""

    def __init__(self, case, workdir):
        self.files = []
        self.stdin = subprocess.DEVNULL
        if case.stdin_bytes is not None:
            path = os.path.join(workdir, case.key + ".in")
            with open(path, "wb") as handle:
                handle.write(case.stdin_bytes)
            self.stdin = self._open(path, "rb")
        self.stdout = self._open("/dev/full", "wb") if case.stdout_full else subprocess.DEVNULL
        self.preexec = (lambda: os.close(0)) if case.stdin_closed else None

    def _open(self, path, mode):
        handle = open(path, mode)
        self.files.append(handle)
        return handle

    def rewind(self):
        for handle in self.files:
            if "r" in handle.mode:
                handle.seek(0)

    def close(self):
        for handle in self.files:
            handle.close()


def run(command, case, workdir, stdout=None, stderr=None):
    streams = Streams(case, workdir)
    try:
        completed = subprocess.run(
            command, stdin=None if case.stdin_closed else streams.stdin,
            stdout=stdout if stdout is not None else streams.stdout,
            stderr=stderr if stderr is not None else subprocess.DEVNULL,
            preexec_fn=streams.preexec, env={}, timeout=120)
    finally:
        streams.close()
    return completed.returncode


# --- system calls -----------------------------------------------------------------------------

CALL_LINE = re.compile(r"^(\d+)\s+(\w+)\((.*)\)\s+=\s+(-?\d+|\?)")
QUOTED = re.compile(r'"((?:\\x[0-9a-f]{2})*)"')


def decode(escaped):
    return bytes(int(escaped[i + 2:i + 4], 16) for i in range(0, len(escaped), 4))


def trace(program, case, workdir):
    """The status, the calls by kind, and the reads and writes of one traced run."""
    log = os.path.join(workdir, "trace.log")
    status = run(["strace", "-f", "-qq", "-xx", "-s", "65536", "-o", log, program], case, workdir)
    counts = collections.Counter()
    file_bytes = 0
    transfers = []
    opened = set()
    error_lines = 0
    with open(log, encoding="ascii", errors="replace") as handle:
        for line in handle:
            match = CALL_LINE.match(line)
            if match is None:
                continue
            name, arguments, result = match.group(2), match.group(3), match.group(4)
            counts[name] += 1
            # The program's own image, read at a stop, is no part of the dialogue the two share:
            # the reads of a descriptor it opened are left out (with standard input closed, the
            # image takes descriptor 0).
            if name in ("open", "openat") and int(result) >= 0:
                opened.add(int(result))
            if name == "close":
                opened.discard(int(arguments))
            if name == "pread64" and int(result) > 0:
                file_bytes += int(result)
            if name not in ("read", "write"):
                continue
            fd = int(arguments.split(",", 1)[0])
            if fd in opened:
                continue
            quoted = QUOTED.search(arguments)
            data = decode(quoted.group(1)) if quoted else b""
            if name == "write" and fd == 2:
                error_lines += 1
                continue
            if name == "read" and int(result) <= 0:
                data = b""  # the buffer's address differs between the programs
            transfers.append((name, fd, data, result))
    return status, counts, transfers, error_lines, file_bytes


# --- instructions, memory, time ----------------------------------------------------------------

def callgrind_instructions(program, case, workdir):
    out = os.path.join(workdir, "callgrind.out")
    run(["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out, program], case, workdir)
    with open(out) as handle:
        for line in handle:
            if line.startswith("summary:") or line.startswith("totals:"):
                return int(line.split()[1])
    raise RuntimeError("callgrind wrote no total for " + program)


def stepcount(helper, options, program, case, workdir):
    """The helper's readings of one run: instructions, vmhwm_kib and status."""
    out = os.path.join(workdir, "stepcount.out")
    if run([helper] + options + [out, program], case, workdir) != 0:
        raise RuntimeError("stepcount could not measure " + program)
    with open(out) as handle:
        return {key: int(value) for key, value in (line.split() for line in handle)}


PERF_VALUE = re.compile(r"^(\d+),[^,]*,instructions:u,")


def perf_instructions(program, case, workdir):
    """The user-mode instruction counter over one run, or None where the kernel does not offer it."""
    if shutil.which("perf") is None:
        return None
    out = os.path.join(workdir, "perf.out")
    run(["perf", "stat", "-x,", "-e", "instructions:u", "-o", out, "--", program], case, workdir)
    with open(out) as handle:
        for line in handle:
            match = PERF_VALUE.match(line)
            if match:
                return int(match.group(1))
    return None


class NativeCounter:
    """perf where it counts, otherwise the single-stepping helper; the choice is made once."""

    def __init__(self, helper, workdir):
        self.helper = helper
        probe = Case("probe", "probe", b"", False, False, 0, "full", None)
        self.use_perf = perf_instructions("/bin/true", probe, workdir) is not None
        self.method = ("perf stat -e instructions:u" if self.use_perf
                       else "ptrace single-stepping (bench/stepcount.c)")

    def __call__(self, program, case, workdir, repeats=3):
        """The median of a few runs: the start-up's work shifts by a few instructions with where
        the kernel places the stack."""
        if self.use_perf:
            counts = [perf_instructions(program, case, workdir) for _ in range(repeats)]
        else:
            counts = [stepcount(self.helper, [], program, case, workdir)["instructions"]
                      for _ in range(repeats)]
        return statistics.median(counts)


def peak_memory_kib(helper, program, case, workdir, repeats=5):
    """The medians of the peak resident memory and of the peak address space."""
    readings = [stepcount(helper, ["--no-step"], program, case, workdir) for _ in range(repeats)]
    return (statistics.median(reading["vmhwm_kib"] for reading in readings),
            statistics.median(reading["vmpeak_kib"] for reading in readings))


def spawn_actions(case, workdir):
    actions = []
    if case.stdin_closed:
        actions.append((os.POSIX_SPAWN_CLOSE, 0))
    else:
        path = os.path.join(workdir, case.key + ".in")
        if case.stdin_bytes is not None:
            with open(path, "wb") as handle:
                handle.write(case.stdin_bytes)
            actions.append((os.POSIX_SPAWN_OPEN, 0, path, os.O_RDONLY, 0))
        else:
            actions.append((os.POSIX_SPAWN_OPEN, 0, "/dev/null", os.O_RDONLY, 0))
    out = "/dev/full" if case.stdout_full else "/dev/null"
    actions.append((os.POSIX_SPAWN_OPEN, 1, out, os.O_WRONLY, 0))
    actions.append((os.POSIX_SPAWN_OPEN, 2, "/dev/null", os.O_WRONLY, 0))
    return actions


def wall_times(programs, case, workdir, runs):
    """Wall times in microseconds, the programs taking turns so that both see the same machine."""
    actions = spawn_actions(case, workdir)
    samples = {program: [] for program in programs}
    for _ in range(runs):
        for program in programs:
            start = time.perf_counter()
            pid = os.posix_spawn(program, [program], {}, file_actions=actions)
            os.waitpid(pid, 0)
            samples[program].append((time.perf_counter() - start) * 1e6)
    return samples


# --- the report --------------------------------------------------------------------------------

def ratio(a, b):
    return a / b if b else float("inf")


def calls_text(counts):
    return ", ".join("%s %d" % (name, counts[name]) for name in sorted(counts))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("quiz")
    parser.add_argument("floor")
    parser.add_argument("stepcount")
    parser.add_argument("--no-build-id", metavar="QUIZ",
                        help="the quiz linked without a build ID, for case (f); left out without it")
    parser.add_argument("--runs", type=int, default=200)
    parser.add_argument("--strict", action="store_true",
                        help="name each bound that a figure exceeds, and exit 1 then")
    parser.add_argument("--markdown", help="also write the tables to this file")
    options = parser.parse_args()
    for tool in ("valgrind", "strace"):
        if shutil.which(tool) is None:
            sys.exit("compare.py needs %s" % tool)

    quiz, floor = os.path.abspath(options.quiz), os.path.abspath(options.floor)
    helper = os.path.abspath(options.stepcount)
    workdir = tempfile.mkdtemp(prefix="quiz-bench-")
    native = NativeCounter(helper, workdir)
    faults = []
    rows = []
    floor_full_instructions = None
    compressed_instructions = None
    for case in cases():
        debug_size = None
        if case.stripped:
            if not case.build_id and not options.no_build_id:
                print("%s: left out, no --no-build-id program given" % case.name, file=sys.stderr)
                continue
            source = quiz if case.build_id else os.path.abspath(options.no_build_id)
            program, debug_file = stripped_with_debug_file(source, workdir, case.padded, case.key)
            debug_size = os.path.getsize(debug_file)
        else:
            program = quiz
        q_status, q_calls, q_io, q_errors, q_file_bytes = trace(program, case, workdir)
        f_status, f_calls, f_io, f_errors, _ = trace(floor, case, workdir)
        if q_status != case.status or f_status != case.status:
            faults.append("%s: exit status quiz %d, floor %d, expected %d"
                          % (case.name, q_status, f_status, case.status))
        if q_io != f_io:
            faults.append("%s: the quiz and the floor make different reads or writes" % case.name)
        if q_errors != f_errors:
            faults.append("%s: %d report lines from the quiz, %d from the floor"
                          % (case.name, q_errors, f_errors))
        extra = {name for name in q_calls if q_calls[name] > f_calls.get(name, 0)}
        unnamed = extra - NAMED_EXTRA_CALLS[case.kind]

        q_ir, f_ir = native(program, case, workdir), native(floor, case, workdir)
        q_cg = callgrind_instructions(program, case, workdir)
        f_cg = callgrind_instructions(floor, case, workdir)
        if case.key == "right":
            floor_full_instructions = f_ir
        if case.stripped and not case.padded and case.build_id:
            compressed_instructions = q_ir
        if not case.build_id and (debug_size is None or q_file_bytes < debug_size):
            faults.append("%s: the stop read %d bytes of files, less than its %d-byte debug file: "
                          "it was not proved by its CRC-32" % (case.name, q_file_bytes, debug_size))
        q_rss, q_peak = peak_memory_kib(helper, program, case, workdir)
        f_rss, f_peak = peak_memory_kib(helper, floor, case, workdir)
        times = wall_times([program, floor], case, workdir, options.runs)
        rows.append({
            "case": case, "q_ir": q_ir, "f_ir": f_ir, "q_cg": q_cg, "f_cg": f_cg,
            "q_rss": q_rss, "f_rss": f_rss, "q_peak": q_peak, "f_peak": f_peak,
            "q_calls": q_calls, "f_calls": f_calls, "extra": extra, "unnamed": unnamed,
            "q_t": times[program], "f_t": times[floor],
            "file_bytes": q_file_bytes, "debug_size": debug_size,
        })

    lines = []
    lines.append("Instructions executed natively (%s; the bounds apply to these), instructions "
                 "under callgrind, and the program's own peak resident memory (VmHWM at exit, "
                 "median of 5 runs), empty environment; native counts are the median of 3 runs. "
                 "A stop is also measured against the floor's full run with all answers right:"
                 % native.method)
    lines.append("")
    lines.append("| case | native quiz | floor | quiz/floor | bound | callgrind quiz | floor "
                 "| quiz/floor | VmHWM quiz KiB | floor KiB | quiz/floor | bound |")
    lines.append("|---|---:|---:|---:|---|---:|---:|---:|---:|---:|---:|---|")
    exceeded = []
    for row in rows:
        case = row["case"]
        ir_ratio = ratio(row["q_ir"], row["f_ir"])
        rss_ratio = ratio(row["q_rss"], row["f_rss"])
        if case.kind == "full":
            bounded_ratio = ir_ratio
            ir_bound = "<= %.2fx" % case.instruction_bound
            rss_bound = "<= %.2fx" % MEMORY_BOUND_FULL
            if rss_ratio > MEMORY_BOUND_FULL:
                exceeded.append("%s: peak memory %.2fx the floor's, bound %.2fx"
                                % (case.name, rss_ratio, MEMORY_BOUND_FULL))
        else:
            bounded_ratio = ratio(row["q_ir"], floor_full_instructions)
            rss_bound = "-"
        if case.instruction_bound is None:
            # The CRC-32 proof: bounded per byte of the file it reads whole.
            per_byte = (row["q_ir"] - compressed_instructions) / row["debug_size"]
            ir_bound = ("%.2fx the floor's full run; %.2f per byte of its %d-byte debug file "
                        "beyond (d), <= %.1f" % (bounded_ratio, per_byte, row["debug_size"],
                                                  CRC_INSTRUCTIONS_PER_BYTE_BOUND))
            if per_byte > CRC_INSTRUCTIONS_PER_BYTE_BOUND:
                exceeded.append("%s: %.2f instructions per byte of the debug file beyond (d), "
                                "bound %.1f" % (case.name, per_byte,
                                                CRC_INSTRUCTIONS_PER_BYTE_BOUND))
        elif case.kind == "stop":
            ir_bound = "%.2fx the floor's full run, <= %.0fx" % (bounded_ratio,
                                                                 case.instruction_bound)
        if case.instruction_bound is not None and bounded_ratio > case.instruction_bound:
            exceeded.append("%s: instructions %.2fx, bound %.2fx"
                            % (case.name, bounded_ratio, case.instruction_bound))
        if case.padded:
            padded_ratio = ratio(row["q_ir"], compressed_instructions)
            ir_bound += "; %.3fx (d), <= %.2fx" % (padded_ratio, PADDED_BOUND_AGAINST_COMPRESSED)
            if padded_ratio > PADDED_BOUND_AGAINST_COMPRESSED:
                exceeded.append("%s: instructions %.3fx those of (d), bound %.2fx"
                                % (case.name, padded_ratio, PADDED_BOUND_AGAINST_COMPRESSED))
        lines.append("| %s | %d | %d | %.2f | %s | %d | %d | %.2f | %d | %d | %.2f | %s |" % (
            case.name, row["q_ir"], row["f_ir"], ir_ratio, ir_bound, row["q_cg"], row["f_cg"],
            ratio(row["q_cg"], row["f_cg"]), row["q_rss"], row["f_rss"], rss_ratio, rss_bound))

    lines.append("")
    lines.append("Peak address space (VmPeak at exit, median of 5 runs), against the floor's in "
                 "the same case:")
    lines.append("")
    lines.append("| case | VmPeak quiz KiB | floor KiB | quiz/floor | bound |")
    lines.append("|---|---:|---:|---:|---|")
    for row in rows:
        case = row["case"]
        peak_ratio = ratio(row["q_peak"], row["f_peak"])
        peak_bound = ADDRESS_SPACE_BOUND_FULL if case.kind == "full" else ADDRESS_SPACE_BOUND_STOP
        if peak_ratio > peak_bound:
            exceeded.append("%s: address space %.2fx the floor's, bound %.2fx"
                            % (case.name, peak_ratio, peak_bound))
        lines.append("| %s | %d | %d | %.2f | <= %.1fx |" % (
            case.name, row["q_peak"], row["f_peak"], peak_ratio, peak_bound))

    lines.append("")
    lines.append("System calls by kind (`strace -f`); the reads and writes themselves are checked "
                 "to be the same calls with the same bytes:")
    lines.append("")
    lines.append("| case | reads quiz / floor | writes quiz / floor | other calls, both "
                 "| quiz only | beyond the named ones | bytes of files read (pread64) |")
    lines.append("|---|---:|---:|---|---|---|---:|")
    for row in rows:
        unnamed = row["unnamed"]
        q_calls, f_calls = row["q_calls"], row["f_calls"]
        if unnamed:
            exceeded.append("%s: unnamed system calls %s" % (row["case"].name, sorted(unnamed)))
        extra_text = ", ".join(
            "%s +%d" % (name, q_calls[name] - f_calls.get(name, 0))
            for name in sorted(row["extra"])) or "none"
        shared = collections.Counter(
            {name: min(q_calls[name], f_calls.get(name, 0)) for name in q_calls
             if name not in ("read", "write") and f_calls.get(name, 0) > 0})
        file_bytes = "%d" % row["file_bytes"]
        if row["debug_size"] is not None:
            file_bytes += " (debug file: %d)" % row["debug_size"]
        lines.append("| %s | %d / %d | %d / %d | %s | %s | %s | %s |" % (
            row["case"].name, q_calls["read"], f_calls["read"], q_calls["write"],
            f_calls["write"], calls_text(shared), extra_text,
            ", ".join(sorted(unnamed)) or "none", file_bytes))

    lines.append("")
    lines.append("Wall time per run in microseconds, spawn to exit, %d runs each, the two programs "
                 "taking turns:" % options.runs)
    lines.append("")
    lines.append("| case | quiz median | min | max | floor median | min | max | quiz/floor "
                 "(medians) |")
    lines.append("|---|---:|---:|---:|---:|---:|---:|---:|")
    for row in rows:
        q, f = row["q_t"], row["f_t"]
        lines.append("| %s | %.0f | %.0f | %.0f | %.0f | %.0f | %.0f | %.2f |" % (
            row["case"].name, statistics.median(q), min(q), max(q), statistics.median(f), min(f),
            max(f), ratio(statistics.median(q), statistics.median(f))))

    text = "\n".join(lines) + "\n"
    print(text)
    if options.markdown:
        with open(options.markdown, "w") as handle:
            handle.write(text)
    shutil.rmtree(workdir, ignore_errors=True)
    for fault in faults:
        print("FAULT: " + fault, file=sys.stderr)
    if options.strict:
        for bound in exceeded:
            print("bound exceeded: " + bound, file=sys.stderr)
    if faults or (options.strict and exceeded):
        sys.exit(1)


if __name__ == "__main__":
    main()

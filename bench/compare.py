#!/usr/bin/env python3
"""Measures the quiz against the floor program, run for run, and prints the markdown tables.

Usage: compare.py QUIZ FLOOR STEPCOUNT [--runs N] [--strict] [--markdown FILE]

The bounds are guards against regressions, not goals: the full run's instructions may not grow
past their present ratio to the floor's, nor its peak memory past 1.25x; the stop path, which runs
once when the program is already failing, may take up to 4x the floor's full run, which a pass per
address or a second read of the image would exceed and a difference of inlining would not. The
tables give the figures, their ratios and the bounds; --strict also names each bound that a figure
exceeds, and exits 1 then.

Every run gets an empty environment, so that the C library's start-up (which scans it) costs the
same on every machine. Before anything is compared, both programs are traced and must make the same
reads and writes with the same bytes on standard input and output (the report on standard error is
compared by its number of lines only: the floor has no line lookup), and must end with the same
status. Then, for each case: instructions as the processor runs them (perf's user-mode
instruction counter where the kernel offers it, otherwise the STEPCOUNT helper single-stepping the
program under ptrace) and as callgrind counts them, system calls by kind (strace -f), the program's
own peak resident memory (VmHWM of /proc/PID/status, read by STEPCOUNT at the stop just before the
exit), and wall time over repeated runs.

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
    # that works), then opens it and reads it whole to read the line table.
    "stop": {"rt_sigaction", "readlink", "openat", "open", "newfstatat", "fstat", "read", "close"},
}

# A full run's instructions against the floor's same run: the present ratios (1.60 and 1.70 with
# the release build of g++ 12 on the development machine) with a little room for the start-up's
# run-to-run shift.
INSTRUCTION_BOUND_RIGHT = 1.65
INSTRUCTION_BOUND_WRONG = 1.75
MEMORY_BOUND_FULL = 1.25
# A stop's instructions against the floor's full run with all answers right.
INSTRUCTION_BOUND_STOP = 4.0


class Case:
    def __init__(self, name, key, stdin_bytes, stdin_closed, stdout_full, status, kind,
                 instruction_bound):
        self.name = name
        self.key = key
        self.stdin_bytes = stdin_bytes
        self.stdin_closed = stdin_closed
        self.stdout_full = stdout_full
        self.status = status
        self.kind = kind  # "full" or "stop": which calls and which bounds apply
        self.instruction_bound = instruction_bound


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
    ]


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
    return status, counts, transfers, error_lines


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
    readings = [stepcount(helper, ["--no-step"], program, case, workdir)["vmhwm_kib"]
                for _ in range(repeats)]
    return statistics.median(readings)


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
    for case in cases():
        q_status, q_calls, q_io, q_errors = trace(quiz, case, workdir)
        f_status, f_calls, f_io, f_errors = trace(floor, case, workdir)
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

        q_ir, f_ir = native(quiz, case, workdir), native(floor, case, workdir)
        q_cg = callgrind_instructions(quiz, case, workdir)
        f_cg = callgrind_instructions(floor, case, workdir)
        if case.key == "right":
            floor_full_instructions = f_ir
        q_rss = peak_memory_kib(helper, quiz, case, workdir)
        f_rss = peak_memory_kib(helper, floor, case, workdir)
        times = wall_times([quiz, floor], case, workdir, options.runs)
        rows.append({
            "case": case, "q_ir": q_ir, "f_ir": f_ir, "q_cg": q_cg, "f_cg": f_cg,
            "q_rss": q_rss, "f_rss": f_rss,
            "q_calls": q_calls, "f_calls": f_calls, "extra": extra, "unnamed": unnamed,
            "q_t": times[quiz], "f_t": times[floor],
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
            ir_bound = "%.2fx the floor's full run, <= %.0fx" % (bounded_ratio,
                                                                 case.instruction_bound)
            rss_bound = "-"
        if bounded_ratio > case.instruction_bound:
            exceeded.append("%s: instructions %.2fx, bound %.2fx"
                            % (case.name, bounded_ratio, case.instruction_bound))
        lines.append("| %s | %d | %d | %.2f | %s | %d | %d | %.2f | %d | %d | %.2f | %s |" % (
            case.name, row["q_ir"], row["f_ir"], ir_ratio, ir_bound, row["q_cg"], row["f_cg"],
            ratio(row["q_cg"], row["f_cg"]), row["q_rss"], row["f_rss"], rss_ratio, rss_bound))

    lines.append("")
    lines.append("System calls by kind (`strace -f`); the reads and writes themselves are checked "
                 "to be the same calls with the same bytes:")
    lines.append("")
    lines.append("| case | reads quiz / floor | writes quiz / floor | other calls, both "
                 "| quiz only | beyond the named ones |")
    lines.append("|---|---:|---:|---|---|---|")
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
        lines.append("| %s | %d / %d | %d / %d | %s | %s | %s |" % (
            row["case"].name, q_calls["read"], f_calls["read"], q_calls["write"],
            f_calls["write"], calls_text(shared), extra_text,
            ", ".join(sorted(unnamed)) or "none"))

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

#!/usr/bin/env bash
# The release build of the quiz, black-box, under valgrind's memcheck: a normal run with input
# from a file, the end of input part way, and the stop paths (standard input closed; standard
# output on /dev/full; both standard input and standard error unusable). Each run must end with
# the quiz's own exit status for that case, and valgrind must report no error.
#
# QUIZ=path checks that executable; otherwise build/quiz of the default preset, built if missing.
set -euo pipefail
cd "$(dirname "$0")/../.."
timeout 1200 tools/install-build-deps valgrind

quiz="${QUIZ:-build/quiz}"
if [ -z "${QUIZ:-}" ] && [ ! -x "$quiz" ]; then
    timeout 300 cmake --preset default
    timeout 900 cmake --build --preset default --target quiz
fi
quiz="$(realpath "$quiz")"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
# Every first answer right, from the black-box tests' model of the quiz.
timeout 60 python3 - "$work/all-right" <<'PY'
import sys
sys.path.insert(0, "tests/blackbox")
import expected
open(sys.argv[1], "wb").write(expected.answer_lines(expected.RIGHT_LETTERS))
PY
printf 'b\r\nA\r\n' >"$work/part-way"

# run_quiz INPUT OUTPUT ERROR: one run under memcheck, its standard input from the file INPUT, or
# closed where INPUT is "closed", its standard output and error into the files OUTPUT and ERROR.
run_quiz() {
    local memcheck=(timeout 120 valgrind --tool=memcheck --error-exitcode=1 -q
                    --suppressions=tools/checks/valgrind-static-libc.supp --log-file="$work/valgrind.log")
    if [ "$1" = closed ]; then
        "${memcheck[@]}" "$quiz" <&- >"$2" 2>"$3"
    else
        "${memcheck[@]}" "$quiz" <"$1" >"$2" 2>"$3"
    fi
}

failures=0
# check NAME EXPECTED-STATUS EXPECTED-STDOUT-TAIL EXPECTED-STDERR-HEAD INPUT OUTPUT ERROR: the run
# that run_quiz INPUT OUTPUT ERROR makes ends with that status and writes what is expected.
check() {
    local name="$1" expected="$2" stdout_tail="$3" stderr_head="$4"
    local status=0
    run_quiz "$5" "$6" "$7" || status=$?
    local problem=""
    [ "$status" -eq "$expected" ] || problem="exit status $status, expected $expected"
    if [ -s "$work/valgrind.log" ]; then problem="${problem:+$problem; }valgrind reported errors"; fi
    if [ -n "$stdout_tail" ] && ! tail -c 200 "$work/out" | grep -aF "$stdout_tail" >/dev/null; then
        problem="${problem:+$problem; }standard output does not end with '$stdout_tail'"
    fi
    if [ -n "$stderr_head" ] && ! head -n 1 "$work/err" | grep -a "^$stderr_head" >/dev/null; then
        problem="${problem:+$problem; }standard error does not begin with '$stderr_head'"
    fi
    if [ -z "$stderr_head" ] && [ -s "$work/err" ]; then
        problem="${problem:+$problem; }unexpected output on standard error"
    fi
    if [ -n "$problem" ]; then
        echo "FAIL $name: $problem" >&2
        head -n 40 "$work/valgrind.log" >&2
        failures=$((failures + 1))
    else
        echo "ok   $name (exit status $status)"
    fi
    rm -f "$work/out" "$work/err" "$work/valgrind.log"
    touch "$work/out" "$work/err"
}

touch "$work/out" "$work/err"
check "normal run, input from a file" 0 "Your score: 30/30" "" \
    "$work/all-right" "$work/out" "$work/err"
check "input ends part way" 0 "Your score: 2/30" "" \
    "$work/part-way" "$work/out" "$work/err"
check "stop: standard input closed" 6 "d. shuffle;" "Runtime error 6 at \\$" \
    closed "$work/out" "$work/err"
check "stop: standard output on /dev/full" 101 "" "Runtime error 101 at \\$" \
    "$work/all-right" /dev/full "$work/err"
check "stop: standard input closed, standard error on /dev/full" 6 "d. shuffle;" "" \
    closed "$work/out" /dev/full

if [ "$failures" -ne 0 ]; then
    echo "valgrind: $failures of the runs failed" >&2
    exit 1
fi
echo "valgrind: all runs clean"

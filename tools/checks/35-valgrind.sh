#!/usr/bin/env bash
# The release build of the quiz, black-box, under valgrind's memcheck: a normal run with input
# from a file, the end of input part way, and the stop paths (standard input closed; standard
# output on /dev/full; both standard input and standard error unusable). Each run must end with
# the quiz's own exit status for that case, and valgrind must report no error.
#
# QUIZ=path checks that executable; otherwise build/quiz of the default preset, built if missing.
set -euo pipefail
cd "$(dirname "$0")/../.."
tools/install-build-deps valgrind

quiz="${QUIZ:-build/quiz}"
if [ -z "${QUIZ:-}" ] && [ ! -x "$quiz" ]; then
    cmake --preset default
    cmake --build --preset default --target quiz
fi
quiz="$(realpath "$quiz")"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
# Every first answer right, from the black-box tests' model of the quiz.
python3 - "$work/all-right" <<'PY'
import sys
sys.path.insert(0, "tests/blackbox")
import expected
open(sys.argv[1], "wb").write(expected.answer_lines(expected.RIGHT_LETTERS))
PY
printf 'b\r\nA\r\n' >"$work/part-way"

failures=0
# check NAME EXPECTED-STATUS EXPECTED-STDOUT-TAIL EXPECTED-STDERR-HEAD -- redirections via eval
check() {
    local name="$1" expected="$2" stdout_tail="$3" stderr_head="$4" redirections="$5"
    local status=0
    eval "valgrind --tool=memcheck --error-exitcode=1 -q \
        --suppressions=tools/checks/valgrind-static-libc.supp --log-file=\"$work/valgrind.log\" \"$quiz\" $redirections" || status=$?
    local problem=""
    [ "$status" -eq "$expected" ] || problem="exit status $status, expected $expected"
    if [ -s "$work/valgrind.log" ]; then problem="${problem:+$problem; }valgrind reported errors"; fi
    if [ -n "$stdout_tail" ] && ! tail -c 200 "$work/out" | grep -aqF "$stdout_tail"; then
        problem="${problem:+$problem; }standard output does not end with '$stdout_tail'"
    fi
    if [ -n "$stderr_head" ] && ! head -n 1 "$work/err" | grep -aq "^$stderr_head"; then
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
    "<\"$work/all-right\" >\"$work/out\" 2>\"$work/err\""
check "input ends part way" 0 "Your score: 2/30" "" \
    "<\"$work/part-way\" >\"$work/out\" 2>\"$work/err\""
check "stop: standard input closed" 6 "d. shuffle;" "Runtime error 6 at \\$" \
    "<&- >\"$work/out\" 2>\"$work/err\""
check "stop: standard output on /dev/full" 101 "" "Runtime error 101 at \\$" \
    "<\"$work/all-right\" >/dev/full 2>\"$work/err\""
check "stop: standard input closed, standard error on /dev/full" 6 "d. shuffle;" "" \
    "<&- >\"$work/out\" 2>/dev/full"

if [ "$failures" -ne 0 ]; then
    echo "valgrind: $failures of the runs failed" >&2
    exit 1
fi
echo "valgrind: all runs clean"

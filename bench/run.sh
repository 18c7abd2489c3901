#!/usr/bin/env bash
# The benchmark: builds the release quiz and the floor program, checks that both make the same
# reads and writes, and prints instructions (native and under callgrind), system calls, each
# program's own peak memory and address space, and wall time side by side.
#
# Usage: bench/run.sh [--runs N] [--strict] [--markdown FILE]
#   QUIZ=path   measure this quiz executable instead of building build-release/quiz
#   QUIZ_NO_BUILD_ID=path   the same program linked without a build ID, for the stop whose debug
#               file is proved by its CRC-32, instead of building build-bench/no-build-id/quiz
#   --strict    name each bound that a figure exceeds, and exit 1 then (a fault in the comparison
#               always exits 1)
set -euo pipefail
cd "$(dirname "$0")/.."

tools/install-build-deps valgrind

build=build-bench
if [ -z "${QUIZ:-}" ]; then
    # The program exactly as a user builds it, from the release preset.
    cmake --preset release >/dev/null
    cmake --build --preset release --target quiz >/dev/null
    QUIZ=build-release/quiz
fi
mkdir -p "$build"
if [ -z "${QUIZ_NO_BUILD_ID:-}" ]; then
    # The same program linked without a build ID, as every Windows program is: its stop proves its
    # debug file by the debug link's CRC-32, over the whole file.
    cmake --preset release -B "$build/no-build-id" -DCMAKE_EXE_LINKER_FLAGS=-Wl,--build-id=none >/dev/null
    cmake --build "$build/no-build-id" --target quiz >/dev/null
    QUIZ_NO_BUILD_ID="$build/no-build-id/quiz"
fi
gcc -std=c11 -O2 -static -Wall -Wextra -Werror -o "$build/floor" bench/floor.c
gcc -std=c11 -O2 -Wall -Wextra -Werror -o "$build/stepcount" bench/stepcount.c

# The instruction counter checked on a program whose count is known before it counts anything.
gcc -nostdlib -static -o "$build/stepcount-probe" bench/stepcount_probe.S
"$build/stepcount" "$build/stepcount-probe.out" "$build/stepcount-probe" || true
if ! printf 'instructions 14\nstatus 7\n' | cmp -s - <(grep -v '^vm' "$build/stepcount-probe.out"); then
    echo "stepcount miscounts its probe (14 instructions, exit status 7):" >&2
    cat "$build/stepcount-probe.out" >&2
    exit 1
fi

exec python3 bench/compare.py "$QUIZ" "$build/floor" "$build/stepcount" --no-build-id "$QUIZ_NO_BUILD_ID" "$@"

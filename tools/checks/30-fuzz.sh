#!/usr/bin/env bash
# Each fuzz target for a bounded time (FUZZ_SECONDS, 60 by default) from its seed corpus, under
# AddressSanitizer and UndefinedBehaviorSanitizer. The corpus is copied to a temporary directory,
# so that the repository's seeds stay as they are. Any crash, sanitizer report, leak, time-out
# or broken invariant fails; libFuzzer writes the input that found it into the work directory,
# and this script shows where.
set -euo pipefail
cd "$(dirname "$0")/../.."
timeout 1200 tools/install-build-deps clang @clang-rt

seconds="${FUZZ_SECONDS:-60}"
timeout 1800 cmake --workflow --preset fuzz

work="$(mktemp -d)"
failed=0
for target in build-fuzz/fuzz/*_fuzz; do
    [ -x "$target" ] || continue
    name="$(basename "$target" _fuzz)"
    mkdir -p "$work/$name/corpus" "$work/$name/findings"
    if [ -d "fuzz/corpus/$name" ]; then cp -R "fuzz/corpus/$name/." "$work/$name/corpus/"; fi
    echo "== fuzzing $name for ${seconds}s"
    # libFuzzer stops itself at the time given; the outer bound leaves it room to write its findings.
    if ! timeout $((seconds + 300)) "$target" -max_total_time="$seconds" -timeout=10 \
            -rss_limit_mb=2048 -max_len=4096 -print_final_stats=1 -artifact_prefix="$work/$name/findings/" \
            "$work/$name/corpus" >"$work/$name/log" 2>&1; then
        failed=1
        tail -n 60 "$work/$name/log"
        echo "FAULT in $name; the input that found it:" >&2
        ls -l "$work/$name/findings/" >&2
        for finding in "$work/$name/findings/"*; do
            [ -f "$finding" ] && od -A d -t u1 "$finding" | sed -n '1,20p' >&2
        done
    else
        grep -E '^(Done|stat::number_of_executed_units|stat::new_units_added)' "$work/$name/log"
    fi
done
if [ "$failed" -ne 0 ]; then
    echo "fuzzing found faults; work directory kept: $work" >&2
    exit 1
fi
rm -rf "$work"
echo "fuzzing: no findings"

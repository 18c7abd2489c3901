#!/usr/bin/env bash
# clang-tidy over the program's code in src/, with the checks of clang-tidy.yaml beside this
# script; any warning fails.
set -euo pipefail
cd "$(dirname "$0")/../.."
tools/install-build-deps clang clang-tidy

build=build-tidy
cmake -S . -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DBUILD_TESTING=OFF -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
python3 - "$build/compile_commands.json" >"$build/tidy-files" <<'PY'
import json, sys
for entry in json.load(open(sys.argv[1])):
    if "/src/" in entry["file"]:
        print(entry["file"])
PY
[ -s "$build/tidy-files" ] || { echo "no source files of src/ in the compile database" >&2; exit 1; }
echo "clang-tidy over $(wc -l <"$build/tidy-files") files of src/ (and the headers they include)"
# clang-tidy counts the warnings it suppressed in headers outside src/ on standard error; only
# its findings are shown.
config="${TIDY_CONFIG:-tools/checks/clang-tidy.yaml}"
set +e
xargs -P2 -n2 clang-tidy -p "$build" --quiet --config-file="$config" <"$build/tidy-files" 2>&1 |
    grep -vE '^[0-9]+ warnings? generated\.$'
status=${PIPESTATUS[0]}
set -e
if [ "$status" -ne 0 ]; then
    echo "clang-tidy: findings in src/ (exit status $status)" >&2
    exit 1
fi
echo "clang-tidy: clean"

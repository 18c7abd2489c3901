#!/usr/bin/env bash
# clang-tidy over the program's code in src/ and the headers it includes, with the checks of
# clang-tidy.yaml beside this script: the tidy workflow runs it on every file as it compiles, and
# any finding fails the build. Its build starts clean, so that every file is checked again.
set -euo pipefail
cd "$(dirname "$0")/../.."
timeout 1200 tools/install-build-deps clang clang-tidy

timeout 2100 cmake --workflow --preset tidy
echo "clang-tidy: clean"

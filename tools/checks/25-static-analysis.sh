#!/usr/bin/env bash
# clang-tidy over the program's code in src/ and the headers it includes, with the checks of
# clang-tidy.yaml beside this script: the tidy preset runs it on every file as it compiles, and any
# finding fails the build. The build starts clean, so that every file is checked again.
set -euo pipefail
cd "$(dirname "$0")/../.."
timeout 1200 tools/install-build-deps clang clang-tidy

timeout 300 cmake --preset tidy
timeout 1800 cmake --build --preset tidy --clean-first
echo "clang-tidy: clean"

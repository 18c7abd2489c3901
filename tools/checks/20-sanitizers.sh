#!/usr/bin/env bash
# The whole test suite, built with clang under AddressSanitizer and UndefinedBehaviorSanitizer
# (any finding aborts the test that meets it), beside the normal build. The seed corpora of the
# fuzz targets run once in it as tests too. It runs with address randomization off and without
# two black-box tests, which the asan test preset leaves out: doc/DEVELOPING.md says why.
set -euo pipefail
cd "$(dirname "$0")/../.."
timeout 1200 tools/install-build-deps clang @clang-rt @llvm lld

# Every test inside has its own time limit; this bounds the whole.
timeout 2400 setarch "$(uname -m)" -R cmake --workflow --preset asan

#!/usr/bin/env bash
# The whole test suite, built with clang under AddressSanitizer and UndefinedBehaviorSanitizer
# (any finding aborts the test that meets it), beside the normal build. The seed corpora of the
# fuzz targets run once in it as tests too.
#
# The black-box tests run with address randomization off: the sanitizer build links the C library
# dynamically, and the report's caller line (an address in the C library's start-up code) is
# compared between runs. blackbox_os_calls is left out here: it checks the release build's exact
# system calls, and the sanitizer runtime makes calls of its own at start-up (reading /proc);
# the default build runs it. So is blackbox_without_proc: without /proc that runtime writes
# warnings of its own to standard error ahead of the report.
set -euo pipefail
cd "$(dirname "$0")/../.."
tools/install-build-deps clang libclang-rt-14-dev llvm-14 lld

cmake --preset asan
cmake --build --preset asan
setarch "$(uname -m)" -R ctest --preset asan -E '^blackbox_(os_calls|without_proc)$'

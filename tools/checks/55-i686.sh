#!/usr/bin/env bash
# The Linux i686 program: cross-built with Debian's tool chain (not gcc-multilib, which apt does
# not keep beside the aarch64 cross compiler) and tested whole under qemu's user-mode emulator,
# since this kernel does not run 32-bit programs itself.
set -euo pipefail
cd "$(dirname "$0")/../.."

timeout 1200 tools/install-build-deps \
    g++-i686-linux-gnu binutils-i686-linux-gnu qemu-user-static googletest

# Warnings are errors here, as in every CI build.
timeout 300 cmake --preset i686 -DCMAKE_COMPILE_WARNING_AS_ERROR=ON
timeout 900 cmake --build --preset i686
# Every test inside has its own time limit; this bounds the whole.
timeout 900 ctest --preset i686

#!/usr/bin/env bash
# The Linux aarch64 program: cross-built with Debian's tool chain and tested whole (unit tests and
# black-box tests) under qemu's user-mode emulator, then built again with return addresses signed
# (-mbranch-protection=standard) and tested on an emulated core that implements pointer
# authentication, so that the report has to print plain addresses from signed frame records.
set -euo pipefail
cd "$(dirname "$0")/../.."

timeout 1200 tools/install-build-deps \
    g++-aarch64-linux-gnu binutils-aarch64-linux-gnu qemu-user-static googletest
# The target's zlib and libzstd, which no package of this machine's brings.
timeout 900 tools/fetch-target-libs arm64 build-target-libs/arm64

# Every test inside has its own time limit; these bound the whole of each.
timeout 2100 cmake --workflow --preset aarch64
timeout 2100 cmake --workflow --preset aarch64-branch-protection

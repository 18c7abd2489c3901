#!/usr/bin/env bash
# The Linux aarch64 program: cross-built with Debian's tool chain and tested whole (unit tests and
# black-box tests) under qemu's user-mode emulator, then built again with return addresses signed
# (-mbranch-protection=standard) and tested on an emulated core that implements pointer
# authentication, so that the report has to print plain addresses from signed frame records.
set -euo pipefail
cd "$(dirname "$0")/../.."
tools/linux-cross-check aarch64
# Every test inside has its own time limit; this bounds the whole.
timeout 2100 cmake --workflow --preset aarch64-branch-protection

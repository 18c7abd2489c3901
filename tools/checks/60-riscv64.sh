#!/usr/bin/env bash
# The Linux riscv64 program, cross-built with Debian's tool chain and tested whole (unit tests and
# black-box tests) under qemu. Its frame records lie below the frame address, not at it.
set -euo pipefail
"$(dirname "$0")/../linux-cross-check" riscv64 riscv64 \
    g++-riscv64-linux-gnu binutils-riscv64-linux-gnu qemu-user-static googletest

#!/usr/bin/env bash
# The Linux riscv64 program, cross-built with Debian's tool chain and tested whole (unit tests and
# black-box tests) under qemu. Its frame records lie below the frame address, not at it.
exec "$(dirname "$0")/../linux-cross-check" riscv64

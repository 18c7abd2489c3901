#!/usr/bin/env bash
# The Linux armel program (32-bit Arm, ARMv5TE, soft-float calls): cross-built with Debian's tool
# chain in ARM mode and tested whole under qemu's user-mode emulator.
exec "$(dirname "$0")/../linux-cross-check" armel

#!/usr/bin/env bash
# The Linux armhf program (32-bit Arm, ARMv7-A, hardware floating point), what 32-bit Raspberry Pi
# systems run: cross-built with Debian's tool chain in ARM mode, not its default Thumb-2, and
# tested whole under qemu's user-mode emulator.
exec "$(dirname "$0")/../linux-cross-check" armhf

#!/usr/bin/env bash
# The Linux mips64el program (64-bit little-endian MIPS, n64 ABI): cross-built with Debian's tool
# chain and tested whole under qemu's user-mode emulator. Its frames keep no chain, so its report
# names the stop alone.
exec "$(dirname "$0")/../linux-cross-check" mips64el

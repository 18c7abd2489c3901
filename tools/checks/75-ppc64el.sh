#!/usr/bin/env bash
# The Linux ppc64el program (64-bit little-endian POWER): cross-built with Debian's tool chain and
# tested whole under qemu's user-mode emulator; its report walks the back chain that every
# function stores.
exec "$(dirname "$0")/../linux-cross-check" ppc64el

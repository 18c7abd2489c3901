#!/usr/bin/env bash
# The Linux i686 program: cross-built with Debian's tool chain (not gcc-multilib, which apt does
# not keep beside the aarch64 cross compiler) and tested whole under qemu's user-mode emulator,
# since this kernel does not run 32-bit programs itself.
exec "$(dirname "$0")/../linux-cross-check" i686

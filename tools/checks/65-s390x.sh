#!/usr/bin/env bash
# The Linux s390x program, the one big-endian target, cross-built with Debian's tool chain and
# tested whole (unit tests and black-box tests) under qemu: the program's reading of its own line
# table and the tests' reading of the file must both follow the file's byte order.
exec "$(dirname "$0")/../linux-cross-check" s390x

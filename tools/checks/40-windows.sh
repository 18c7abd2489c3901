#!/usr/bin/env bash
# The Windows program: cross-builds quiz.exe with MinGW-w64 and tests it under wine, in a wine
# prefix of the build tree that the tests make and remove themselves (the same black-box tests as
# every other target's, and the ones of wine's own: closed standard descriptors and its console on
# a pseudo-terminal), then packs it in a .zip.
set -euo pipefail
cd "$(dirname "$0")/../.."

timeout 1200 tools/install-build-deps \
    g++-mingw-w64-x86-64 binutils-mingw-w64-x86-64 libz-mingw-w64-dev @wine python3-pyte

# Configure, build, test and pack. Every test inside has its own time limit; this bounds the whole.
rm -f build-windows/quiz-*-win64.zip
timeout 2400 cmake --workflow --preset windows

# The Windows package holds quiz.exe, its licence and the libraries' notices.
timeout 60 python3 - build-windows/quiz-*-win64.zip <<'PY'
import sys, zipfile
names = zipfile.ZipFile(sys.argv[1]).namelist()
for wanted in ("/bin/quiz.exe", "/share/doc/quiz/LICENSE", "/share/doc/quiz/THIRD-PARTY-NOTICES"):
    if not any(name.endswith(wanted) for name in names):
        sys.exit("%s does not hold %s: %r" % (sys.argv[1], wanted[1:], names))
print("ok   %s holds quiz.exe, its licence and the libraries' notices" % sys.argv[1])
PY

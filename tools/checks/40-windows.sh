#!/usr/bin/env bash
# The Windows program: cross-builds quiz.exe with MinGW-w64, runs its black-box tests under
# wine, in a fresh wine prefix whose server is started once for all runs (whole runs on files and
# pipes, and sessions typed at the console that wine gives it on a pseudo-terminal), and packs it
# in a .zip.
set -euo pipefail
cd "$(dirname "$0")/../.."

timeout 1800 tools/install-build-deps \
    g++-mingw-w64-x86-64 binutils-mingw-w64-x86-64 wine wine64 python3-pyte

scratch=$(mktemp -d)
export WINEPREFIX="$scratch/prefix"
export WINEDEBUG=-all
stop_wine() {
    timeout 60 wineserver -k || true
    rm -rf "$scratch"
}
trap stop_wine EXIT

# Made once, so that each run of quiz.exe costs tens of milliseconds rather than seconds.
timeout 300 wineboot -i >/dev/null 2>&1
timeout 300 wineserver -w
wineserver -p

# Warnings are errors here, as in every CI build; a user's Windows build keeps them as warnings.
timeout 300 cmake --preset windows -DCMAKE_COMPILE_WARNING_AS_ERROR=ON
timeout 900 cmake --build --preset windows
# Every run inside has its own time limit; this bounds the whole.
timeout 900 ctest --preset windows

# The Windows package: quiz.exe in a .zip.
rm -f build-windows/quiz-*-win64.zip
timeout 300 cpack --preset windows >/dev/null
python3 - build-windows/quiz-*-win64.zip <<'PY'
import sys, zipfile
names = zipfile.ZipFile(sys.argv[1]).namelist()
if not any(name.endswith("/bin/quiz.exe") for name in names):
    sys.exit("%s does not hold bin/quiz.exe: %r" % (sys.argv[1], names))
print("ok   %s holds quiz.exe" % sys.argv[1])
PY

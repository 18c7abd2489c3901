#!/usr/bin/env bash
# The release as a user gets it: the release preset installed with `cmake --install` into a
# temporary prefix, the installed program run once (a full run from a file, byte for byte), the
# manual page rendered without a warning, and the .deb, its -dbgsym package and the .tar.gz
# packed with CPack and their contents checked: the .deb's with dpkg-deb and lintian, the program
# inside it run too, and the two Debian packages installed with dpkg into a root of their own,
# where a stop's report names its source line only while the -dbgsym package is there too.
set -euo pipefail
cd "$(dirname "$0")/../.."
# What this script reads from tools (binutils, dpkg-deb, tar) it reads untranslated.
export LC_ALL=C
# zlib1g-dev and libzstd-dev: the licence texts that the packages must carry are theirs.
timeout 1200 tools/install-build-deps groff-base zlib1g-dev libzstd-dev
# CI's run (CI=true) needs every check here, so that it cannot pass with one left out; a user's
# run goes on without lintian, mount or a private mount namespace and says what it leaves out.
required() { [ "${CI:-}" = true ]; }
if ! command -v lintian >/dev/null 2>&1; then
    if ! timeout 1200 tools/install-build-deps lintian; then
        if required; then
            echo "FAIL lintian could not be installed, and CI checks the .deb with it" >&2
            exit 1
        fi
        echo "lintian could not be installed: the .deb is checked without it" >&2
    fi
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL $*" >&2; failures=$((failures + 1)); }
ok() { echo "ok   $*"; }

timeout 600 cmake --preset release >/dev/null
timeout 600 cmake --build --preset release >/dev/null
timeout 120 cmake --install build-release --prefix "$work/prefix" >/dev/null

# The input and the output a full run must give, from the black-box tests' model of the quiz.
python3 - "$work" <<'PY'
import sys
sys.path.insert(0, "tests/blackbox")
import expected
data = expected.answer_lines(expected.RIGHT_LETTERS)
open(sys.argv[1] + "/input", "wb").write(data)
open(sys.argv[1] + "/expected", "wb").write(expected.transcript_for_input(data))
PY

# check_stop_form NAME PROGRAM FORM [WRAPPER...]: a stop on a full standard output, under the
# wrapper, writes the report whose line for the failing check has the FORM "source line" or
# "plain".
check_stop_form() {
    local name="$1" program="$2" form="$3" status=0 line pattern
    shift 3
    timeout 10 "$@" "$program" </dev/null >/dev/full 2>"$work/stop-err" || status=$?
    line="$(sed -n '2p' "$work/stop-err" | tr -d '\r')"
    case "$form" in
        "source line") pattern='^  \$[0-9A-F]{16} line [0-9]+ of src/.+$' ;;
        *) pattern='^  \$[0-9A-F]{16}$' ;;
    esac
    if [ "$status" -ne 101 ]; then fail "$name: a stop ended with status $status"
    elif printf '%s\n' "$line" | grep -E "$pattern" >/dev/null; then ok "$name: the report's line has the $form form"
    else fail "$name: the report's line '$line' has not the $form form"; fi
}

# has_line_table FILE: whether the file itself holds the line table. grep reads all that objdump
# writes: with -q it would stop at the match, and objdump, still writing its second buffer, would
# die of SIGPIPE and fail the pipeline, at random, as pipefail counts the writer too.
has_line_table() { objdump -h "$1" | grep -E ' \.debug_line +' >/dev/null; }

# carries_licences NAME FILE: the file holds the licences of the libraries linked into the
# program: zlib's word for word as Debian's zlib1g-dev gives it, and the zstd library's
# BSD-3-clause licence under the copyright line that its header zstd.h carries. Debian's
# libzstd-dev gives a BSD-3-clause text copied from another project, so of it only the
# disclaimer's first sentence, which every BSD-3-clause text shares, is required. The spacing and
# the copyright format's " ." lines do not count.
carries_licences() {
    if python3 - "$2" <<'PY'; then ok "$1 carries the licences of zlib and zstd"; else fail "$1 lacks a licence text"; fi
import re, sys
def words(text):
    return " ".join(word for word in text.split() if word not in (".", "*"))
def paragraph(path, name):
    found = re.search(r"^License: %s\n((?: .*\n)+)" % re.escape(name), open(path).read(), re.M)
    return words(found.group(1))
held = words(open(sys.argv[1]).read())
zstd_header = open("/usr/include/zstd.h").read()
zstd_copyright = words(re.search(r"^ \* (Copyright .*)$", zstd_header, re.M).group(1))
bsd_disclaimer = re.search(r"THIS SOFTWARE IS PROVIDED .*? DISCLAIMED\.",
                           paragraph("/usr/share/doc/libzstd-dev/copyright", "BSD-3-clause")).group(0)
wanted = {
    "zlib licence": paragraph("/usr/share/doc/zlib1g-dev/copyright", "Zlib"),
    "zstd copyright line": zstd_copyright,
    "zstd's name in the third clause": "Neither the name Facebook, nor Meta, nor the names of its contributors",
    "BSD-3-clause disclaimer": bsd_disclaimer,
}
missing = [name for name, text in wanted.items() if text not in held]
for name in missing:
    print("%s: no %s" % (sys.argv[1], name), file=sys.stderr)
sys.exit(1 if missing else 0)
PY
}

# A root of its own for dpkg, so that nothing is installed on this machine. Its /usr/lib/debug
# stays empty unless a package puts a debug file there.
dpkg_root() {
    local root="$work/$1"
    mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers" \
        "$root/usr/lib/debug"
    touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"
    printf '%s\n' "$root"
}

# The program looks for its debug file by build ID in /usr/lib/debug; a run under this wrapper
# and a root's path finds that root's folder there, in a private mount namespace seen by it alone.
over_debug_root=(unshare -m sh -c 'mount --bind "$0/usr/lib/debug" /usr/lib/debug && exec "$@"')

# over_debug_root_unusable ROOT: why no run under that wrapper can be made here; nothing when one
# can. A system with no debug package installed has no /usr/lib/debug: it is made, as the first
# such package's install would make it, and left there, since an empty folder holds nothing that
# any lookup could find.
over_debug_root_unusable() {
    if ! command -v mount >/dev/null 2>&1; then
        echo "mount is not installed (Debian: mount)"
    elif [ ! -d /usr/lib/debug ] && ! mkdir -p /usr/lib/debug 2>/dev/null; then
        echo "there is no /usr/lib/debug to lay a folder over, and it cannot be made here"
    elif ! "${over_debug_root[@]}" "$1" true 2>/dev/null; then
        echo "no private mount namespace here"
    fi
}

# check_run NAME PROGRAM: a full run from a file gives the transcript, nothing on standard error
# and exit status 0.
check_run() {
    local status=0
    timeout 10 "$2" <"$work/input" >"$work/out" 2>"$work/err" || status=$?
    if [ "$status" -ne 0 ]; then fail "$1: exit status $status"
    elif ! cmp -s "$work/out" "$work/expected"; then fail "$1: standard output differs"
    elif [ -s "$work/err" ]; then fail "$1: output on standard error"
    else ok "$1"
    fi
}

for file in bin/quiz share/man/man6/quiz.6; do
    if [ -f "$work/prefix/$file" ]; then ok "installed $file"; else fail "not installed: $file"; fi
done
[ -x "$work/prefix/bin/quiz" ] && check_run "installed quiz, full run from a file" "$work/prefix/bin/quiz"
[ -x "$work/prefix/bin/quiz" ] && check_stop_form "installed quiz" "$work/prefix/bin/quiz" "source line"

if [ -f "$work/prefix/share/man/man6/quiz.6" ]; then
    # grotty's -c: bold and underlining as overstrikes, which sed takes off below, whatever the
    # groff's default; groff 1.23's is terminal escape sequences instead.
    LC_ALL=C.UTF-8 timeout 60 groff -man -Tutf8 -P-c -ww "$work/prefix/share/man/man6/quiz.6" \
        >"$work/page" 2>"$work/page-warnings" || fail "groff failed on the manual page"
    if [ -s "$work/page-warnings" ]; then
        fail "the manual page renders with warnings:"; cat "$work/page-warnings" >&2
    else
        ok "manual page renders without warnings"
    fi
    sed 's/.\x08//g' "$work/page" >"$work/page-text"
    # An escape sequence left in the text would hide a heading from the search below.
    if grep -q $'\x1b' "$work/page-text"; then
        fail "the rendered manual page still holds terminal escape sequences"
    fi
    for section in "EXIT STATUS" ENVIRONMENT EXAMPLES BUGS AUTHORS COPYRIGHT "SEE ALSO"; do
        grep -qxF "$section" "$work/page-text" || fail "the rendered manual page has no $section section"
    done
fi

timeout 300 cpack --preset release >"$work/cpack-log" 2>&1 || { fail "cpack failed"; cat "$work/cpack-log" >&2; }
version="$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build-release/CMakeCache.txt)"
deb="build-release/quiz_${version}_$(dpkg --print-architecture).deb"
dbgsym="build-release/quiz-dbgsym_${version}_$(dpkg --print-architecture).deb"
tgz="build-release/quiz-${version}-Linux.tar.gz"
if [ -f "$deb" ]; then
    dpkg-deb -c "$deb" | awk '{print $NF}' >"$work/deb-files"
    for file in ./usr/games/quiz ./usr/share/man/man6/quiz.6.gz ./usr/share/doc/quiz/changelog.gz \
        ./usr/share/doc/quiz/copyright; do
        if grep -qxF "$file" "$work/deb-files"; then ok "the .deb holds $file"
        else fail "the .deb does not hold $file"; fi
    done
    for field in Package:quiz Section:games Version:"$version"; do
        value="$(dpkg-deb -f "$deb" "${field%%:*}")"
        [ "$value" = "${field#*:}" ] || fail "the .deb's ${field%%:*} is '$value'"
    done
    [ -z "$(dpkg-deb -f "$deb" Depends)" ] || fail "the .deb has run-time dependencies"
    dpkg-deb -x "$deb" "$work/deb-root"
    carries_licences "the .deb's copyright file" "$work/deb-root/usr/share/doc/quiz/copyright"
    check_run "quiz from the .deb, full run from a file" "$work/deb-root/usr/games/quiz"
    if has_line_table "$work/deb-root/usr/games/quiz"; then fail "the .deb's program is not stripped"
    else ok "the .deb's program is stripped"; fi
    if command -v lintian >/dev/null 2>&1; then
        # No tag is suppressed here, down to the pedantic ones: the package's own overrides, each
        # with its reason, are the only exceptions.
        status=0
        packages=("$deb")
        if [ -f "$dbgsym" ]; then packages+=("$dbgsym"); fi
        timeout 300 lintian --pedantic --display-info --fail-on error,warning,info,pedantic \
            "${packages[@]}" >"$work/lintian" 2>&1 || status=$?
        grep -v 'running with root privileges' "$work/lintian" >&2 || true
        if [ "$status" -eq 0 ]; then ok "lintian: no tag, the pedantic ones included"
        else fail "lintian findings (exit status $status)"; fi
    fi
else
    fail "no .deb at $deb"
fi
if [ -f "$deb" ] && [ -f "$dbgsym" ]; then
    build_id="$(readelf --notes "$work/deb-root/usr/games/quiz" | sed -n 's/.*Build ID: //p')"
    debug_file="./usr/lib/debug/.build-id/${build_id:0:2}/${build_id:2}.debug"
    if dpkg-deb -c "$dbgsym" | awk '{print $NF}' | grep -xF "$debug_file" >/dev/null; then
        ok "the -dbgsym package holds $debug_file"
        # Compressed as Debian's debug files are, so that the installed packages' report below
        # expands it.
        dpkg-deb -x "$dbgsym" "$work/dbgsym-root"
        if readelf -SW "$work/dbgsym-root/$debug_file" |
                grep -E ' \.debug_line +PROGBITS .* C[A-Z]* +[0-9]+ +[0-9]+ +[0-9]+$' >/dev/null; then
            ok "the -dbgsym package's line table is compressed"
        else
            fail "the -dbgsym package's line table is not compressed"
        fi
    else
        fail "the -dbgsym package does not hold $debug_file"
    fi
    [ "$(dpkg-deb -f "$dbgsym" Depends)" = "quiz (= $version)" ] ||
        fail "the -dbgsym package does not depend on quiz (= $version)"
    together="$(dpkg_root together)"
    alone="$(dpkg_root alone)"
    if ! timeout 120 dpkg --root="$together" -i "$deb" "$dbgsym" >"$work/dpkg-log" 2>&1 ||
        ! timeout 120 dpkg --root="$alone" -i "$deb" >>"$work/dpkg-log" 2>&1; then
        fail "dpkg -i failed"; cat "$work/dpkg-log" >&2
    elif unusable="$(over_debug_root_unusable "$together")" && [ -n "$unusable" ]; then
        if required; then fail "the installed packages' reports cannot be run: $unusable"
        else echo "skip the installed packages' reports: $unusable"; fi
    else
        check_stop_form "the .deb and the -dbgsym package installed" \
            "$together/usr/games/quiz" "source line" "${over_debug_root[@]}" "$together"
        check_stop_form "the .deb installed alone" \
            "$alone/usr/games/quiz" plain "${over_debug_root[@]}" "$alone"
    fi
else
    fail "no -dbgsym package at $dbgsym"
fi
if [ -f "$tgz" ]; then
    tar -tzf "$tgz" >"$work/tgz-files"
    for file in "quiz-${version}-Linux/bin/quiz" "quiz-${version}-Linux/share/man/man6/quiz.6" \
            "quiz-${version}-Linux/share/doc/quiz/LICENSE" \
            "quiz-${version}-Linux/share/doc/quiz/THIRD-PARTY-NOTICES"; do
        if grep -qxF "$file" "$work/tgz-files"; then ok "the .tar.gz holds $file"
        else fail "the .tar.gz does not hold $file"; fi
    done
    tar -xzf "$tgz" -C "$work" "quiz-${version}-Linux/bin/quiz" \
        "quiz-${version}-Linux/share/doc/quiz/THIRD-PARTY-NOTICES"
    carries_licences "the .tar.gz's notices" "$work/quiz-${version}-Linux/share/doc/quiz/THIRD-PARTY-NOTICES"
    if has_line_table "$work/quiz-${version}-Linux/bin/quiz"; then
        ok "the .tar.gz's program keeps its line table"
    else
        fail "the .tar.gz's program has lost its line table"
    fi
else
    fail "no .tar.gz at $tgz"
fi

if [ "$failures" -ne 0 ]; then
    echo "install and packages: $failures checks failed" >&2
    exit 1
fi
echo "install and packages: all checks passed"

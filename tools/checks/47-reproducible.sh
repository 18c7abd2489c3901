#!/usr/bin/env bash
# The release packages are the same bytes wherever and whenever they are built: the .deb, its
# -dbgsym package, the .tar.gz, the Windows .zip and quiz.exe, built four times from clones of
# HEAD at different paths, none with SOURCE_DATE_EPOCH set, compared with cmp. The first build is
# plain (umask 0022, LC_ALL=C, TZ=UTC, this machine's clock); the second and third differ from it
# in every way at once: umask 0002 or 0077, a translated locale, a time zone far from UTC, and a
# clock a year away (faketime). The fourth differs in its clock alone, 30 days behind, with every
# file's time seen as such a clock would have stamped it: earlier than the last commit. Every
# member of each package is checked for its mode and its time, the stamp's: the last commit's
# date. On a difference, diffoscope's report says where. Then reprotest builds the Linux packages
# twice more with its own variations.
set -euo pipefail
cd "$(dirname "$0")/../.."
# What this script reads from tools it reads untranslated; the builds set their own locales.
export LC_ALL=C
required() { [ "${CI:-}" = true ]; }

# The release build's static zlib and libzstd, and the Windows build's zlib, besides the check's own.
packages=(faketime diffoscope-minimal locales g++-mingw-w64-x86-64 binutils-mingw-w64-x86-64 reprotest
          zlib1g-dev libzstd-dev libz-mingw-w64-dev)
if ! timeout 1200 tools/install-build-deps "${packages[@]}"; then
    if required; then
        echo "FAIL the packages of the reproducibility check could not be installed: ${packages[*]}" >&2
        exit 1
    fi
    echo "some packages could not be installed: the check goes on without what they bring" >&2
fi
# leave_out WHAT: CI needs every part of the check; a user's run goes on without one and says so.
leave_out() {
    if required; then echo "FAIL $1" >&2; exit 1; fi
    echo "skip $1"
}

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL $*" >&2; failures=$((failures + 1)); }
ok() { echo "ok   $*"; }

# The translated locales, made into a private folder where the machine has none of its own.
# Each build reads binutils' listings in its locale, so the check proves that none is parsed.
locpath="$work/locales"
mkdir -p "$locpath"
locales=()
for locale in fr_FR ru_RU; do
    if timeout 120 localedef -i "$locale" -f UTF-8 "$locpath/$locale.UTF-8" >/dev/null 2>&1; then
        locales+=("$locale.UTF-8")
    else
        leave_out "the $locale.UTF-8 locale could not be made (Debian: locales)"
    fi
done
translated() {
    [ "$(LOCPATH="$locpath" LC_ALL="$1" LANGUAGE='' readelf --help 2>&1 | sed -n 1p)" != \
      "$(LC_ALL=C readelf --help 2>&1 | sed -n 1p)" ]
}
for locale in "${locales[@]}"; do
    translated "$locale" || leave_out "binutils prints no translation under $locale"
done
[ ${#locales[@]} -gt 0 ] || locales=(C C)
[ ${#locales[@]} -gt 1 ] || locales+=("${locales[0]}")

# A clock a year ahead, one a year back, and one a month back.
clocks=("+380d" "-400d" "-30d")
if command -v faketime >/dev/null 2>&1; then
    shifted="$(timeout 10 faketime -f "${clocks[0]}" date +%s)"
    if [ $((shifted - $(date +%s))) -lt $((379 * 86400)) ]; then
        leave_out "faketime does not move the clock"
        clocks=("" "" "")
    fi
else
    leave_out "faketime is not installed (Debian: faketime): the builds share the clock"
    clocks=("" "" "")
fi

windows=true
if ! command -v x86_64-w64-mingw32-g++ >/dev/null 2>&1; then
    leave_out "MinGW-w64 is not installed (Debian: g++-mingw-w64-x86-64 binutils-mingw-w64-x86-64): no .zip"
    windows=false
fi

head="$(git rev-parse HEAD)"
stamp="$(git log -1 --format=%ct HEAD)"
echo "building HEAD ${head:0:12} four times (changes not committed are not in it); its stamp is $stamp"

# build DIR UMASK LOCALE ZONE CLOCK [STORED|SEEN]: clones HEAD to DIR under the umask and builds
# and packs the release and the Windows program there, in that locale, time zone and clock.
build() {
    local dir="$1" mask="$2" locale="$3" zone="$4" clock="$5" times="${6:-STORED}" log="$1.log"
    local wrap=(env -u SOURCE_DATE_EPOCH -u LANGUAGE -u LANG LC_ALL="$locale" LOCPATH="$locpath"
                TZ="$zone" CMAKE_BUILD_PARALLEL_LEVEL=2)
    # The files the build writes get this machine's times, whatever faketime tells the programs.
    # STORED: the programs see each file's times as stored (NO_FAKE_STAT). SEEN: libfaketime shows
    # them to most programs that read them (tar among them) moved by the clock's offset, as a
    # machine whose clock is that far off would have stamped them: with a clock behind, times
    # before the last commit. A time that a program sets (touch -d) it stores moved the other way
    # (FAKE_UTIME), so that it is seen as set, as on such a machine.
    if [ -n "$clock" ]; then
        if [ "$times" = SEEN ]; then wrap+=(FAKE_UTIME=1); else wrap+=(NO_FAKE_STAT=1); fi
        wrap+=(faketime -f "$clock")
    fi
    echo "     build in $dir: umask $mask, LC_ALL=$locale, TZ=$zone, clock ${clock:-unchanged}${clock:+, file times $times}"
    # set -e does not reach into a subshell whose status is tested: each step exits on its own.
    (
        umask "$mask"
        timeout 120 git clone -q --no-checkout "$PWD" "$dir" || exit 1
        timeout 120 git -C "$dir" -c advice.detachedHead=false checkout -q "$head" || exit 1
        cd "$dir" || exit 1
        # Configure, build and pack.
        timeout 1200 "${wrap[@]}" cmake --workflow --preset release || exit 1
        if $windows; then
            timeout 1200 "${wrap[@]}" cmake --workflow --preset windows-release || exit 1
        fi
    ) >"$log" 2>&1 || { fail "the build in $dir failed:"; sed -n '1,200p' "$log" >&2; return 1; }
}

# The paths differ in length too, as paths inside a file would then shift what follows.
builds=("$work/a/quiz" "$work/second/q" "$work/the/third/build/quiz-source" "$work/behind/quiz")
mkdir -p "$work/a" "$work/second" "$work/the/third/build" "$work/behind"
build "${builds[0]}" 0022 C UTC "" || exit 1
build "${builds[1]}" 0002 "${locales[0]}" Pacific/Kiritimati "${clocks[0]}" || exit 1
build "${builds[2]}" 0077 "${locales[1]}" America/Adak "${clocks[1]}" || exit 1
build "${builds[3]}" 0022 C UTC "${clocks[2]}" SEEN || exit 1

version="$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "${builds[0]}/build-release/CMakeCache.txt")"
arch="$(dpkg --print-architecture)"
files=("build-release/quiz_${version}_${arch}.deb" "build-release/quiz-dbgsym_${version}_${arch}.deb"
       "build-release/quiz-${version}-Linux.tar.gz")
$windows && files+=("build-windows-release/quiz-${version}-win64.zip" "build-windows-release/quiz.exe")

for dir in "${builds[@]}"; do
    packed=()
    for file in "${files[@]}"; do
        [ "$file" = build-windows-release/quiz.exe ] || packed+=("$dir/$file")
    done
    timeout 120 python3 tools/checks/package-members.py "$stamp" "${packed[@]}" || fail "members of the packages in $dir"
done

for file in "${files[@]}"; do
    for dir in "${builds[@]:1}"; do
        if cmp "${builds[0]}/$file" "$dir/$file"; then
            ok "$file: the same bytes from ${builds[0]#"$work"/} and ${dir#"$work"/}"
        else
            fail "$file differs between ${builds[0]#"$work"/} and ${dir#"$work"/}"
            if command -v diffoscope >/dev/null 2>&1; then
                timeout 300 diffoscope --text - "${builds[0]}/$file" "$dir/$file" 2>&1 | sed -n '1,300p' >&2 || true
            else
                echo "     (diffoscope, Debian: diffoscope-minimal, is not installed to say where)" >&2
            fi
        fi
    done
done

# reprotest, a second opinion with variations of its own: two builds of the Linux packages from
# copies of a clone at two paths, the second in another environment, home, PATH, locale
# (et_EE.UTF-8, whose messages fall back to French), time zone, umask, clock and address layout.
# Left fixed: the user (this runs as root, with no second user to build as), the host and domain
# names, the kernel's reported version, the file order (disorderfs needs FUSE) and the CPU count
# (the machine has 2).
if command -v reprotest >/dev/null 2>&1; then
    timeout 120 localedef -i et_EE -f UTF-8 "$locpath/et_EE.UTF-8" >/dev/null 2>&1 ||
        leave_out "the et_EE.UTF-8 locale for reprotest could not be made (Debian: locales)"
    reprotest_tree="$work/reprotest/quiz"
    mkdir -p "$work/reprotest"
    timeout 120 git clone -q --no-checkout "$PWD" "$reprotest_tree" &&
        timeout 120 git -C "$reprotest_tree" -c advice.detachedHead=false checkout -q "$head"
    status=0
    (cd "$reprotest_tree" && timeout 900 env -u SOURCE_DATE_EPOCH LOCPATH="$locpath" reprotest \
        --vary=-user_group,-domain_host,-kernel,-fileordering,-num_cpus \
        'CMAKE_BUILD_PARALLEL_LEVEL=2 cmake --workflow --preset release >/dev/null' \
        'build-release/*.deb build-release/*.tar.gz') >"$work/reprotest.log" 2>&1 || status=$?
    if [ "$status" -eq 0 ] && grep -x 'Reproduction successful' "$work/reprotest.log" >/dev/null; then
        ok "reprotest: the .deb, the -dbgsym package and the .tar.gz reproduced"
    else
        fail "reprotest (exit status $status):"
        grep -v 'setlocale: LC_ALL: cannot change locale' "$work/reprotest.log" | sed -n '1,300p' >&2
    fi
else
    leave_out "reprotest is not installed (Debian: reprotest)"
fi

if [ "$failures" -ne 0 ]; then
    echo "reproducible packages: $failures checks failed" >&2
    exit 1
fi
echo "reproducible packages: all checks passed"

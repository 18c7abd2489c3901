"""The line-information reader on what the compilers on this machine write. Small multi-file C and
C++ programs are built at test time, with gcc and with clang, in the variants below; for each
image the reader (through line_info_probe) answers every row start + 1, every sequence's first and
end address, and a few hundred addresses in between.

The truth is the lookup rule applied to the rows that llvm-dwarfdump decodes, less the sequences
that start in no executable section (the code a linker discarded): for an address, the last row
of a sequence that starts below it, provided a later row of that sequence starts at or above it;
of the sequences that cover it, the one whose row starts highest, the first on a tie. The reader
must agree with it at every address. binutils' addr2line on the address minus 1 is a second
opinion, compared by line number and base name (it puts the compilation directory in front of
names that the table records without one); where it is wrong in a known way, the disagreement is
counted under its reason, and any other disagreement fails the test.

A tool that is not installed fails the test, since the builds it would make go untested. With
--skip-when-missing (a user's build), the test exits with SKIP_EXIT_STATUS instead when nothing
can be checked, naming the Debian packages to install, and otherwise leaves out the builds that
need a missing compiler or linker and names them.

With --without-zstd (a reader built without libzstd), zstd sections must read as unreadable.

Usage: test_real_compilers.py [--skip-when-missing] [--without-zstd] <line_info_probe>
       [<directory to keep the images in>]"""

import bisect
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import time
from collections import Counter, namedtuple
from concurrent.futures import ThreadPoolExecutor

BUILD_TIMEOUT_SECONDS = 120
SKIP_EXIT_STATUS = 77
TOOL_TIMEOUT_SECONDS = 60
ADDRESSES_IN_BETWEEN = 300

# ---- The programs ----

UNUSED_STATEMENTS = 600


def unused_function():
    """A large function that nothing calls, in a file of its own: a linker that drops unused
    sections drops it, and leaves its line sequence at a tombstone address."""
    body = "\n".join("    sink[%d] = sink[%d] + %d;" % (i % 64, (i * 7) % 64, i)
                     for i in range(UNUSED_STATEMENTS))
    return ("void never_called(volatile int *sink)\n{\n%s\n}\n\n"
            "int also_never_called(int x)\n{\n    return x * 3 + 1;\n}\n" % body)


C_PROGRAM = {
    "main.c": """#include "ops.h"

int combine(int total, int step);
int classify(int value);

int main(int argc, char **argv)
{
    int total = 0;
    (void)argv;
    for (int i = 0; i < argc + 5; ++i) {
        total += twice(i);
        total = combine(total,
                        i);
        if (classify(total) > 2)
            total -= 1;
    }
    return total & 1;
}
""",
    "ops.h": """#ifndef OPS_H
#define OPS_H

static inline int twice(int x)
{
    int doubled = x * 2;
    if (doubled > 100)
        doubled -= 100;
    return doubled + 1;
}

#endif
""",
    "combine.c": """#include "ops.h"

static int mix(int a, int b)
{
    int m = a ^ (b << 3);
    return m + twice(b);
}

int combine(int total, int step)
{
    int result = mix(total, step);
    while (result > 1000)
        result /= 3;
    return result;
}

int classify(int value)
{
    switch (value % 5) {
    case 0:
        return 1;
    case 1:
    case 2:
        return value > 10 ? 2 : 3;
    default:
        break;
    }
    return 4;
}
""",
    "unused.c": unused_function(),
}

CXX_PROGRAM = {
    "main.cpp": """#include "shapes.h"

int main(int argc, char **)
{
    shapes::square s(argc + 2);
    shapes::circle c(argc);
    double sum = shapes::total_area(s, c);
    int scaled = shapes::scaled(static_cast<int>(sum), argc);
    return scaled > 1000 ? 1 : 0;
}
""",
    "shapes.h": """#pragma once

namespace shapes {

struct shape {
    virtual ~shape() = default;
    virtual double area() const = 0;
};

struct square : shape {
    explicit square(int side) : side_(side) {}
    double area() const override
    {
        return static_cast<double>(side_) * side_;
    }
    int side_;
};

struct circle : shape {
    explicit circle(int radius) : radius_(radius) {}
    double area() const override;
    int radius_;
};

template <typename T>
T scaled(T value, int factor)
{
    T result = value;
    for (int i = 0; i < factor; ++i)
        result = result + value / 2;
    return result;
}

double total_area(const shape &a, const shape &b);

}  // namespace shapes
""",
    "shapes.cpp": """#include "shapes.h"

namespace shapes {

double circle::area() const
{
    const double pi = 3.14159;
    return pi * radius_ * radius_;
}

double total_area(const shape &a, const shape &b)
{
    double first = a.area();
    double second = b.area();
    return scaled(first + second, 2);
}

}  // namespace shapes
""",
    "unused.cpp": unused_function(),
}

# ---- The variants ----

# expect_unreadable: None when the reader must agree with the rows at every address; otherwise
# the reason it must give for every address. garble: None, or what to do to the built image.
# compress: None, or the objcopy --compress-debug-sections form that the reader's copy of the
# image is compressed with; the oracles read the image as built, since llvm-dwarfdump 14 reads
# no zstd.
Variant = namedtuple("Variant",
                     "name compiler program compile link expect_unreadable garble compress")


def compressed_copy(image, form):
    copy = image + "." + form
    subprocess.run(["objcopy", "--compress-debug-sections=" + form, image, copy],
                   capture_output=True, check=True, timeout=TOOL_TIMEOUT_SECONDS)
    return copy


def lengthen_first_header(image):
    """One byte changed: the first unit's header_length (DWARF 5, 32-bit: at offset 8) made 1
    larger, so that it points past the unit's file table into its line program."""
    listing = subprocess.run(["readelf", "-SW", image], capture_output=True, text=True, check=True,
                             timeout=TOOL_TIMEOUT_SECONDS).stdout
    offset = int(re.search(r"\s\.debug_line\s+\S+\s+[0-9a-f]+\s+([0-9a-f]+)", listing).group(1), 16)
    with open(image, "r+b") as file:
        file.seek(offset + 8)
        value = file.read(1)[0]
        file.seek(offset + 8)
        file.write(bytes([value + 1]))


# Debian 12's binutils provides the name binutils-gold, so apt installs gold by it on each release.
LINKER_PACKAGES = {"lld": "lld", "gold": "binutils-gold"}
COMPILER_PACKAGES = {"gcc": "gcc g++", "clang": "clang"}


def variants_for(compiler, skipped, with_zstd):
    """The builds for one compiler family ("gcc" or "clang"); a build that needs a linker that is
    not installed is left out, with the reason added to `skipped`. A reader built without zstd
    must find a zstd section unreadable for that reason."""
    gnu = compiler == "gcc"
    cc, cxx = ("gcc", "g++") if gnu else ("clang", "clang++")
    table = []

    def add(name, program, compile_flags, link_flags=(), expect_unreadable=None, garble=None,
            compress=None):
        driver = cc if program is C_PROGRAM else cxx
        for flag in link_flags:
            if flag.startswith("-fuse-ld=") and shutil.which("ld." + flag[len("-fuse-ld="):]) is None:
                linker = flag[len("-fuse-ld="):]
                skipped.append("%s %s: ld.%s is not installed (Debian: %s)"
                               % (compiler, name, linker, LINKER_PACKAGES.get(linker, "binutils")))
                return
        table.append(Variant("%s %s" % (compiler, name), driver, program, list(compile_flags),
                             list(link_flags), expect_unreadable, garble, compress))

    for version in (2, 3, 4, 5):
        add("dwarf%d -O0 pie" % version, C_PROGRAM, ["-gdwarf-%d" % version, "-O0", "-fPIE"], ["-pie"])
    if gnu:
        # The assembler writes a version 3 table for -gdwarf-2; gcc itself writes version 2.
        add("dwarf2 -O0 pie, table by gcc", C_PROGRAM,
            ["-gdwarf-2", "-gno-as-loc-support", "-O0", "-fPIE"], ["-pie"])
    for version in (4, 5):
        add("dwarf%d -O2 pie c++" % version, CXX_PROGRAM, ["-gdwarf-%d" % version, "-O2", "-fPIE"],
            ["-pie"])
    add("dwarf5 -O2 static", C_PROGRAM, ["-gdwarf-5", "-O2", "-fno-pie"], ["-static", "-no-pie"])
    add("dwarf5 -O2 static-pie", C_PROGRAM, ["-gdwarf-5", "-O2", "-fPIE"], ["-static-pie"])
    # The assembler writes 32-bit tables unless the compiler writes the line table itself.
    add("dwarf5 64-bit -O0 c++", CXX_PROGRAM,
        ["-gdwarf-5", "-gdwarf64", "-O0"] + (["-gno-as-loc-support"] if gnu else []))
    # The line table stays in the image; the rest of the debug information goes to .dwo files.
    add("dwarf5 -O0 split pie", C_PROGRAM, ["-gdwarf-5", "-gsplit-dwarf", "-O0", "-fPIE"], ["-pie"])
    for linker in ("bfd", "gold", "lld"):
        add("dwarf5 -O0 gc-sections pie %s" % linker, C_PROGRAM,
            ["-gdwarf-5", "-O0", "-fPIE", "-ffunction-sections"],
            ["-pie", "-Wl,--gc-sections", "-fuse-ld=%s" % linker])
    add("dwarf4 -O2 gc-sections pie lld c++", CXX_PROGRAM,
        ["-gdwarf-4", "-O2", "-fPIE", "-ffunction-sections"],
        ["-pie", "-Wl,--gc-sections", "-fuse-ld=lld"])
    add("dwarf5 -O2 lto c++", CXX_PROGRAM, ["-gdwarf-5", "-O2", "-flto"],
        ["-flto"] + ([] if gnu else ["-fuse-ld=lld"]))
    # Compressed by the tool chain itself (zlib, SHF_COMPRESSED), and afterwards in each form.
    add("dwarf5 -gz", C_PROGRAM, ["-gdwarf-5", "-O0", "-gz"], ["-gz"])
    zstd_unreadable = None if with_zstd else "compressed_section"
    add("dwarf5 -O0 pie, objcopy zlib-gnu", C_PROGRAM, ["-gdwarf-5", "-O0", "-fPIE"], ["-pie"],
        compress="zlib-gnu")
    add("dwarf5 -O0 pie, objcopy zstd", C_PROGRAM, ["-gdwarf-5", "-O0", "-fPIE"], ["-pie"],
        expect_unreadable=zstd_unreadable, compress="zstd")
    add("dwarf4 -O2 pie c++, objcopy zstd", CXX_PROGRAM, ["-gdwarf-4", "-O2", "-fPIE"], ["-pie"],
        expect_unreadable=zstd_unreadable, compress="zstd")
    add("dwarf5 -O0 pie, header_length +1", C_PROGRAM, ["-gdwarf-5", "-O0", "-fPIE"], ["-pie"],
        expect_unreadable="header_length_mismatch", garble=lengthen_first_header)
    return table


# ---- The oracles ----

Row = namedtuple("Row", "address line file end")


class Unit:
    def __init__(self):
        self.version = 0
        self.directories = {}
        self.files = {}        # index as the table numbers it: (name, directory index)
        self.sequences = []

    def path_of(self, file_index):
        """The file's name with its recorded directory in front, as the report joins them."""
        entry = self.files.get(file_index)
        if entry is None or entry[0] == "":
            return "(Unknown file)"
        name, directory_index = entry
        if name.startswith("/") or name.startswith("\\") or re.match(r"[A-Za-z]:", name):
            return name
        if self.version < 5 and directory_index == 0:
            return name  # directory 0 is the compilation directory, which the table does not keep
        directory = self.directories.get(directory_index, "")
        if directory == "":
            return name
        return directory + ("" if directory.endswith("/") else "/") + name


_ROW = re.compile(r"^0x([0-9a-f]+)\s+(\d+)\s+(\d+)\s+(\d+)\s+(\d+)\s+(\d+)\s*(.*)$")
_STRING = re.compile(r'"(.*)"$')


def decoded_units(dwarfdump, image):
    """The units of .debug_line as llvm-dwarfdump decodes them."""
    listing = subprocess.run([dwarfdump, "--debug-line", image], capture_output=True, text=True,
                             check=True, timeout=TOOL_TIMEOUT_SECONDS).stdout
    units = []
    unit = None
    rows = []
    file_index = None
    for text in listing.splitlines():
        stripped = text.strip()
        if text.startswith("debug_line["):
            if unit is not None and rows:
                unit.sequences.append(rows)
            unit, rows, file_index = Unit(), [], None
            units.append(unit)
        elif unit is None:
            continue
        elif stripped.startswith("version:"):
            unit.version = int(stripped.split()[1])
        elif stripped.startswith("include_directories["):
            index = int(stripped[len("include_directories["):].split("]")[0])
            unit.directories[index] = _STRING.search(stripped).group(1)
        elif stripped.startswith("file_names["):
            file_index = int(stripped[len("file_names["):].split("]")[0])
            unit.files[file_index] = ["", 0]
        elif stripped.startswith("name:") and file_index is not None:
            unit.files[file_index][0] = _STRING.search(stripped).group(1)
        elif stripped.startswith("dir_index:") and file_index is not None:
            unit.files[file_index][1] = int(stripped.split()[1])
        else:
            match = _ROW.match(stripped)
            if match is None:
                continue
            row = Row(int(match.group(1), 16), int(match.group(2)), int(match.group(4)),
                      "end_sequence" in match.group(7))
            rows.append(row)
            if row.end:
                unit.sequences.append(rows)
                rows = []
    if unit is not None and rows:
        unit.sequences.append(rows)
    for unit in units:
        unit.files = {index: tuple(entry) for index, entry in unit.files.items()}
    return units


def code_ranges(image):
    """The executable sections' address ranges, as readelf lists the section headers."""
    listing = subprocess.run(["readelf", "-SW", image], capture_output=True, text=True, check=True,
                             timeout=TOOL_TIMEOUT_SECONDS).stdout
    ranges = []
    for text in listing.splitlines():
        match = re.match(r"^\s*\[\s*\d+\]\s+(\S+)\s+(\S+)\s+([0-9a-f]+)\s+[0-9a-f]+\s+([0-9a-f]+)"
                         r"\s+[0-9a-f]+\s+(\S*)\s", text)
        if match and "A" in match.group(5) and "X" in match.group(5):
            start = int(match.group(3), 16)
            ranges.append((start, start + int(match.group(4), 16)))
    return ranges


class Sequence:
    """One sequence's rows, with their starts sorted for bisection (rows within a sequence never
    go down in address in what compilers write; the check below says so if they do)."""

    def __init__(self, unit, rows):
        self.unit = unit
        self.rows = rows
        self.starts = [row.address for row in rows]
        if self.starts != sorted(self.starts):
            raise AssertionError("a sequence whose rows go down in address")

    def covering_row(self, address):
        """The last row that starts below the address, when a later row starts at or above it."""
        below = bisect.bisect_left(self.starts, address) - 1
        if below < 0 or below + 1 >= len(self.rows):
            return None
        return self.rows[below]


def truth_for(sequences, address):
    """The answer that the rows give, and the row and sequence it comes from."""
    best = None
    for sequence in sequences:
        if not sequence.starts[0] < address <= sequence.starts[-1]:
            continue
        row = sequence.covering_row(address)
        if row is not None and (best is None or row.address > best[0].address):
            best = (row, sequence)
    if best is None:
        return ("no_row",), None, None
    row, sequence = best
    return ("found", row.line, sequence.unit.path_of(row.file)), row, sequence


def addresses_to_ask(units, ranges, seed):
    wanted = set()
    for unit in units:
        for rows in unit.sequences:
            wanted.add(rows[0].address)
            wanted.add(rows[-1].address)
            for row in rows:
                wanted.add(row.address + 1)
    spread = random.Random(seed)
    for _ in range(ADDRESSES_IN_BETWEEN):
        start, end = spread.choice(ranges)
        if end > start:
            wanted.add(spread.randrange(start, end + 1))
    return sorted(address for address in wanted if 0 <= address < 1 << 64)


def probe_answers(probe, image, addresses):
    found = subprocess.run([probe, image], input="".join("%x\n" % a for a in addresses),
                           capture_output=True, text=True, check=True,
                           timeout=TOOL_TIMEOUT_SECONDS).stdout.splitlines()
    image_reason = found[0].split()[1]
    answers = {}
    for text in found[1:]:
        fields = text.split(" ", 3)
        address = int(fields[0], 16)
        if fields[1] == "found":
            answers[address] = ("found", int(fields[2]), fields[3])
        else:
            answers[address] = tuple(fields[1:])
    return image_reason, answers


def addr2line_answers(image, addresses):
    asked = [a for a in addresses if a > 0]
    found = subprocess.run(["addr2line", "-e", image], input="".join("%x\n" % (a - 1) for a in asked),
                           capture_output=True, text=True, check=True,
                           timeout=TOOL_TIMEOUT_SECONDS).stdout.splitlines()
    answers = {}
    for address, text in zip(asked, found):
        location = text.split(" (discriminator")[0]
        name, _, line = location.rpartition(":")
        answers[address] = (name, int(line) if line.isdigit() else 0)
    return answers


def same_place(second, line, path):
    name, second_line = second
    return not name.startswith("??") and second_line == line \
        and os.path.basename(name) == os.path.basename(path)


FILE_1_AS_0 = "addr2line reads DWARF 5 file register 1 as file entry 0"
DISCARDED = "addr2line answers from a discarded function's sequence, left at a tombstone address"
UNEXPLAINED = "unexplained"


def addr2line_disagreement(second, truth, row, sequence, discarded):
    """None when addr2line agrees with the truth; otherwise the reason why not."""
    if truth[0] == "no_row":
        if second[0].startswith("??") or second[1] == 0:
            return None
        left_out, _, _ = discarded
        if left_out[0] == "found" and same_place(second, left_out[1], left_out[2]):
            return DISCARDED
        return UNEXPLAINED
    if same_place(second, truth[1], truth[2]):
        return None
    unit = sequence.unit
    if unit.version >= 5 and row.file == 1 and 0 in unit.files \
            and same_place(second, truth[1], unit.files[0][0]):
        return FILE_1_AS_0
    return UNEXPLAINED


# ---- The test ----

Outcome = namedtuple("Outcome", "variant addresses agreed second_agreed classes faults seconds")


def build(variant, directory, sources):
    os.makedirs(directory, exist_ok=True)
    for name, text in sources.items():
        with open(os.path.join(directory, name), "w", encoding="ascii") as source:
            source.write(text)
    units = [os.path.join(directory, name) for name in sources if not name.endswith(".h")]
    image = os.path.join(directory, "program")
    command = [variant.compiler] + variant.compile + units + variant.link + ["-o", image]
    done = subprocess.run(command, capture_output=True, text=True, cwd=directory,
                          timeout=BUILD_TIMEOUT_SECONDS)
    if done.returncode != 0:
        raise AssertionError("%s: %s failed:\n%s" % (variant.name, " ".join(command), done.stderr))
    return image


def check(variant, probe, dwarfdump, workspace, index):
    started = time.monotonic()
    image = build(variant, os.path.join(workspace, "build%02d" % index), variant.program)
    if variant.garble is not None:
        variant.garble(image)
    read_image = image if variant.compress is None else compressed_copy(image, variant.compress)
    faults = []
    if variant.expect_unreadable is not None:
        # One pass reads every unit: every address is unreadable, for the same reason.
        addresses = [0x1000, 0x1100, 0x1200, 0x10000000]
        image_reason, answers = probe_answers(probe, read_image, addresses)
        expected = ("unreadable", variant.expect_unreadable)
        agreed = sum(answers[a] == expected for a in addresses)
        if agreed != len(addresses):
            faults.append("the tables read as %s, %s; expected %s"
                          % (image_reason, sorted(answers.values()), expected))
        return Outcome(variant, len(addresses), agreed, None, Counter(), faults,
                       time.monotonic() - started)

    units = decoded_units(dwarfdump, image)
    ranges = code_ranges(image)
    sequences = []
    discarded = []
    for unit in units:
        for rows in unit.sequences:
            in_code = any(start <= rows[0].address < end for start, end in ranges)
            (sequences if in_code else discarded).append(Sequence(unit, rows))
    addresses = addresses_to_ask(units, ranges, index)
    image_reason, answers = probe_answers(probe, read_image, addresses)
    if image_reason != "none":
        faults.append("the image read as %s" % image_reason)
    second = addr2line_answers(image, addresses)
    agreed = 0
    second_agreed = 0
    classes = Counter()
    for address in addresses:
        truth, row, sequence = truth_for(sequences, address)
        if answers.get(address) == truth:
            agreed += 1
        elif len(faults) < 10:
            faults.append("at %x the reader answers %s, the rows say %s"
                          % (address, answers.get(address), truth))
        if address not in second:
            continue
        reason = addr2line_disagreement(second[address], truth, row, sequence,
                                        truth_for(discarded, address))
        if reason is None:
            second_agreed += 1
            continue
        classes[reason] += 1
        if reason == UNEXPLAINED and classes[reason] <= 5:
            faults.append("at %x addr2line says %s:%d, the rows say %s"
                          % (address, second[address][0], second[address][1], truth))
    return Outcome(variant, len(addresses), agreed, second_agreed, classes, faults,
                   time.monotonic() - started)


def available_compilers():
    usable = []
    skipped = []
    for family, drivers in (("gcc", ("gcc", "g++")), ("clang", ("clang", "clang++"))):
        missing = [d for d in drivers if shutil.which(d) is None]
        if missing:
            skipped.append("%s: %s not installed (Debian: %s)"
                           % (family, ", ".join(missing), COMPILER_PACKAGES[family]))
        else:
            usable.append(family)
    return usable, skipped


def dwarfdump_names():
    """The names llvm-dwarfdump is looked for by: Debian installs it as llvm-dwarfdump-N beside
    clang-N, so first the one of the LLVM that clang here comes from, which decodes all that clang
    writes; then the plain name, which Debian's llvm package gives it."""
    names = []
    clang = shutil.which("clang")
    if clang:
        version = subprocess.run([clang, "-dumpversion"], capture_output=True, text=True,
                                 timeout=TOOL_TIMEOUT_SECONDS).stdout.strip()
        if re.fullmatch(r"\d+(\.\d+)*", version):
            names.append("llvm-dwarfdump-" + version.split(".")[0])
    return tuple(names) + ("llvm-dwarfdump",)


# Every program that the test starts, by the names it looks for, and the Debian package that has
# it; the linkers are the ones the builds name with -fuse-ld.
TOOLS = (
    (dwarfdump_names(), "llvm"),
    (("addr2line",), "binutils"),
    (("readelf",), "binutils"),
    (("objcopy",), "binutils"),
    (("gcc",), "gcc"),
    (("g++",), "g++"),
    (("clang",), "clang"),
    (("clang++",), "clang"),
    (("ld.bfd",), "binutils"),
    (("ld.gold",), LINKER_PACKAGES["gold"]),
    (("ld.lld",), "lld"),
)


def missing_tools():
    """Each tool not on PATH, with its package, as "clang, clang++ (Debian: clang)"."""
    by_package = {}
    for names, package in TOOLS:
        if not any(shutil.which(name) for name in names):
            by_package.setdefault(package, []).append(names[-1])
    return ", ".join("%s (Debian: %s)" % (", ".join(tools), package)
                     for package, tools in by_package.items())


def cannot_test(reason, skip_when_missing):
    """Ends the test where nothing can be checked, naming every tool missing here, not only the
    ones that stopped it, so that one install brings them all."""
    reason = "%s; missing here: %s" % (reason, missing_tools())
    if skip_when_missing:
        print("skipped: " + reason)
        sys.exit(SKIP_EXIT_STATUS)
    sys.exit(reason)


def main():
    arguments = sys.argv[1:]
    skip_when_missing = "--skip-when-missing" in arguments
    with_zstd = "--without-zstd" not in arguments
    arguments = [a for a in arguments if a not in ("--skip-when-missing", "--without-zstd")]
    if not arguments:
        sys.exit(__doc__)
    probe = os.path.abspath(arguments[0])
    dwarfdump = next(filter(None, map(shutil.which, dwarfdump_names())), None)
    oracles = ("addr2line", "readelf", "objcopy")
    if dwarfdump is None or any(shutil.which(tool) is None for tool in oracles):
        cannot_test("the oracles are missing", skip_when_missing)
    compilers, skipped = available_compilers()
    if not compilers:
        cannot_test("no compiler to test with", skip_when_missing)
    variants = [v for family in compilers for v in variants_for(family, skipped, with_zstd)]
    if skipped and not skip_when_missing:
        sys.exit("builds that cannot be made here: " + "; ".join(skipped))
    keep = arguments[1] if len(arguments) > 1 else None
    workspace = keep or tempfile.mkdtemp(prefix="line-info-real-")
    started = time.monotonic()
    try:
        with ThreadPoolExecutor(max_workers=2) as pool:
            outcomes = list(pool.map(lambda pair: check(pair[1], probe, dwarfdump, workspace, pair[0]),
                                     enumerate(variants)))
    finally:
        if keep is None:
            shutil.rmtree(workspace, ignore_errors=True)

    print("%-46s %9s %9s %9s  %s" % ("binary", "addresses", "reader", "addr2line", "seconds"))
    totals = Counter()
    classes = Counter()
    faults = []
    for outcome in outcomes:
        second = "-" if outcome.second_agreed is None else str(outcome.second_agreed)
        print("%-46s %9d %9d %9s  %.1f" % (outcome.variant.name, outcome.addresses, outcome.agreed,
                                           second, outcome.seconds))
        totals["binaries"] += 1
        totals["addresses"] += outcome.addresses
        totals["agreed"] += outcome.agreed
        totals["second"] += outcome.second_agreed or 0
        classes.update(outcome.classes)
        faults.extend("%s: %s" % (outcome.variant.name, fault) for fault in outcome.faults)
    print("%-46s %9d %9d %9d  %.1f" % ("all %d binaries" % totals["binaries"], totals["addresses"],
                                       totals["agreed"], totals["second"], time.monotonic() - started))
    for reason, count in sorted(classes.items()):
        print("addr2line disagrees at %d addresses: %s" % (count, reason))
    for reason in skipped:
        print("skipped %s" % reason)
    if faults:
        print("\n".join(["FAULTS:"] + faults))
        sys.exit(1)
    print("the reader agrees with the rows at every address")


if __name__ == "__main__":
    main()

"""A program stripped of its debug sections keeps its report's source lines when its separate debug
file is where the report looks: at the build-ID path under /usr/lib/debug, or named by its debug
link beside the program, in the .debug folder next to it or under /usr/lib/debug followed by the
program's folder. A debug file that belongs to another build is not believed: the report then
takes the plain form, as it does with no debug file at all. Where the program carries a build ID,
the file proves itself by the same build ID at every place, so a debug file compressed or stripped
again after the link was made still serves, and one of another build ID is refused even where its
CRC is the one the link records; only a program without one (the PE file) is proved by the CRC.

The build-ID path is a system folder; those cases lay a folder of the test's own over
/usr/lib/debug in a private mount namespace (making /usr/lib/debug first where the system has no
debug package yet), and are skipped where that cannot be done, except in CI's run (CI=true). The
Windows program (a PE file, run under wine) has no build ID: only its debug link is looked for,
beside quiz.exe and in its .debug folder.

Whatever lies at a place, be it no regular file or the right file cut short or garbled, the report
must still come, in the plain form, and the program must neither wait nor crash."""

import os
import random
import shutil
import subprocess
import tempfile
import unittest
import zlib
from collections import namedtuple

import harness
from harness import FAILED_WRITE
from pe_file import is_pe_file
from report import parse_report, plain_form, without_caller_addresses

SYSTEM_DEBUG_ROOT = "/usr/lib/debug"


def tool(name, *args):
    subprocess.run([harness.binutil(name)] + list(args), check=True, capture_output=True,
                   timeout=60)


def other_builds_note(note_path, original):
    """A build-ID note like the original's, whose last ID byte differs."""
    with open(note_path, "rb") as note:
        data = bytearray(note.read())
    start = len(data) - (len(original) + 3) // 4 * 4
    data[start + len(original) - 1] ^= 0xFF
    with open(note_path, "wb") as note:
        note.write(bytes(data))


def section_in_file(path, name):
    """(file offset, size) of a section, as objdump reads them from the file's section table."""
    listing = subprocess.run([harness.binutil("objdump"), "-h", path], capture_output=True,
                             text=True, check=True, timeout=60).stdout
    for line in listing.splitlines():
        fields = line.split()  # index, name, size, VMA, LMA, file offset, alignment
        if len(fields) == 7 and fields[1] == name:
            return int(fields[5], 16), int(fields[2], 16)
    raise AssertionError("no %s section in %s" % (name, path))


def overwritten(data, start, size):
    """The bytes with `size` of them from `start` on replaced by garbage, the same on every run."""
    garbage = random.Random(start).randbytes(size)
    return data[:start] + garbage + data[start + size:]


def with_longer_first_unit(right):
    """The right file whose first line-table unit claims every byte of .debug_line after its
    length field and 4 more: a unit that runs past the section's end."""
    start, size = right.line
    return right.data[:start] + size.to_bytes(4, right.image.byte_order) + right.data[start + 4:]


# The right debug file as the damage below starts from: its bytes, its headers as read, and the
# file offset and size of its .debug_line.
RightFile = namedtuple("RightFile", "data image line")


def written(damage):
    """What writes the right file's bytes, damaged, as a regular file at a path."""
    def make(path, right):
        with open(path, "wb") as file:
            file.write(damage(right))
    return make


# What lies at a place instead of the right debug file, and how it is made there. A regular file
# that has bytes is read at least as far as its section table. An ELF file's lies at its end, so a
# cut file loses it (a PE file's lies in front, and a cut loses the sections' bytes instead); the
# file is then refused before its identity is weighed. The last two keep their sections and their
# identity (the build-ID note, or a debug link made to the damaged file itself), so they reach the
# line table.
BROKEN_DEBUG_FILES = (
    ("a directory", lambda path, right: os.mkdir(path)),
    ("a FIFO that nobody writes to", lambda path, right: os.mkfifo(path)),
    ("an empty file", written(lambda right: b"")),
    ("the right file cut to half", written(lambda right: right.data[:len(right.data) // 2])),
    ("the right file cut to its headers",
     written(lambda right: right.data[:right.image.header_size()])),
    ("garbage over the section table",
     written(lambda right: overwritten(right.data, *right.image.section_table()))),
    ("garbage over .debug_line", written(lambda right: overwritten(right.data, *right.line))),
    ("a first line-table unit that runs past .debug_line", written(with_longer_first_unit)),
)


def comparable(stderr):
    """A report as it can be compared from run to run: whole where every address stays where it
    is recorded, else without its caller addresses, which lie in another object that the loader
    places anew each run."""
    if harness.loaded_where_recorded():
        return stderr
    return without_caller_addresses(stderr)


def system_debug_root_unusable():
    """Why there is no system folder of debug files to lay a folder over, or None once there is.
    A system with no debug package installed has none; where it is missing it is made, as the
    first such package's install would make it, and left there: an empty folder holds no file for
    any lookup to find, so nothing that runs later sees a difference."""
    try:
        os.makedirs(SYSTEM_DEBUG_ROOT, exist_ok=True)
    except OSError as error:
        return "there is no %s to lay a folder over, and it cannot be made here: %s" % (
            SYSTEM_DEBUG_ROOT, error.strerror)
    return None


def mount_namespace_usable():
    """Why a folder cannot be laid over /usr/lib/debug here, or None when it can."""
    if shutil.which("unshare") is None:
        return "unshare is not installed (Debian: util-linux)"
    if shutil.which("mount") is None:
        return "mount is not installed (Debian: mount)"
    unusable = system_debug_root_unusable()
    if unusable:
        return unusable
    with tempfile.TemporaryDirectory() as scratch:
        probe = subprocess.run(["unshare", "-m", "mount", "--bind", scratch, SYSTEM_DEBUG_ROOT],
                               capture_output=True, timeout=harness.RUN_TIMEOUT_SECONDS)
    if probe.returncode != 0:
        return "no private mount namespace here: " + probe.stderr.decode(errors="replace").strip()
    return None


def over_debug_root(folder):
    """A wrapper that runs its command with `folder` in place of /usr/lib/debug, seen by it alone."""
    return ("unshare", "-m", "sh", "-c", 'mount --bind "$0" %s && exec "$@"' % SYSTEM_DEBUG_ROOT,
            folder)


class StrippedProgram(unittest.TestCase):
    """The program stripped of its debug sections in a scratch folder, the report of the unstripped
    program, which names source lines, and the ways of laying a debug file where the report looks
    for one. Its subclasses bring the debug files."""

    @classmethod
    def setUpClass(cls):
        cls.pe = is_pe_file(harness.Paths.quiz)
        cls.program_name = "quiz.exe" if cls.pe else "quiz"
        cls.debug_name = cls.program_name + ".debug"
        cls.scratch = tempfile.mkdtemp(prefix="quiz-debug-files-")
        cls.stripped = cls.in_scratch("stripped")
        quiz = harness.Paths.quiz
        tool("strip", "--strip-debug", "-o", cls.stripped, quiz)
        if not cls.pe:
            cls.build_id = harness.program_image(quiz).build_id()
        cls.unstripped_report = harness.stdout_full_run(quiz)
        if cls.unstripped_report.returncode != FAILED_WRITE:
            raise AssertionError("the unstripped program did not stop: %r" % (cls.unstripped_report,))
        report = parse_report(cls.unstripped_report.stderr)
        if report.code != FAILED_WRITE or not report.names_a_source_line():
            raise AssertionError("the unstripped program's report names no source line: %r"
                                 % cls.unstripped_report.stderr)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch)

    @classmethod
    def in_scratch(cls, name):
        return os.path.join(cls.scratch, name)

    def program_folder(self):
        folder = tempfile.mkdtemp(dir=self.scratch)
        os.mkdir(os.path.join(folder, ".debug"))
        return folder

    def linked_program(self, folder, debug_file):
        """The stripped program in `folder`, with a debug link to `debug_file` by the debug name."""
        named = os.path.join(self.scratch, "link-target", self.debug_name)
        os.makedirs(os.path.dirname(named), exist_ok=True)
        shutil.copyfile(debug_file, named)
        program = os.path.join(folder, self.program_name)
        tool("objcopy", "--add-gnu-debuglink=" + named, self.stripped, program)
        os.chmod(program, 0o755)
        return program

    def assert_report(self, finished, expected_stderr, code=FAILED_WRITE):
        self.assertEqual(finished.returncode, code)
        self.assertEqual(comparable(finished.stderr), comparable(expected_stderr))

    def same_report(self):
        return self.unstripped_report.stderr

    def plain_report(self):
        return plain_form(self.unstripped_report.stderr)

    def skip_unless_build_id_place(self):
        """Skips where no file can be laid at the build-ID path for the program: always for a PE
        file, which has no build ID, and where no private mount namespace can be made, except in
        CI, which has one and fails instead."""
        harness.skip_unless(not self.pe, "a PE file carries no build ID")
        unusable = mount_namespace_usable()
        if unusable:
            harness.missing_prerequisite(self, unusable)

    def at_build_id_path(self, make):
        """The stripped program, with what `make` lays at the path it is given, the program's
        build-ID path, and the wrapper that shows it there."""
        hex_id = self.build_id.hex()
        root = tempfile.mkdtemp(dir=self.scratch)
        place = os.path.join(root, ".build-id", hex_id[:2], hex_id[2:] + ".debug")
        os.makedirs(os.path.dirname(place))
        make(place)
        return self.stripped, over_debug_root(root)


class SeparateDebugFiles(StrippedProgram):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.debug_file = cls.in_scratch(cls.debug_name)
        quiz = harness.Paths.quiz
        tool("objcopy", "--only-keep-debug", quiz, cls.debug_file)
        # Another build's debug file: the same line table, but a file that is not this one.
        cls.other_crc = cls.in_scratch("other-crc.debug")
        tool("objcopy", "--add-section", ".comment.other=" + cls.debug_file, cls.debug_file,
             cls.other_crc)
        if not cls.pe:
            note = cls.in_scratch("other-note")
            tool("objcopy", "--dump-section", ".note.gnu.build-id=" + note, cls.debug_file,
                 cls.in_scratch("ignored"))
            other_builds_note(note, cls.build_id)
            cls.other_build_id = cls.in_scratch("other-id.debug")
            tool("objcopy", "--update-section", ".note.gnu.build-id=" + note, cls.debug_file,
                 cls.other_build_id)
        with open(cls.debug_file, "rb") as right:
            cls.right = RightFile(right.read(), harness.program_image(cls.debug_file),
                                  section_in_file(cls.debug_file, ".debug_line"))

    def test_without_a_debug_file_the_report_takes_the_plain_form(self):
        folder = self.program_folder()
        program = os.path.join(folder, self.program_name)
        shutil.copy(self.stripped, program)
        self.assert_report(harness.stdout_full_run(program), self.plain_report())
        # A debug link to a file that is nowhere to be found changes nothing.
        self.assert_report(harness.stdout_full_run(self.linked_program(folder, self.debug_file)),
                           self.plain_report())

    def test_by_debug_link_beside_the_program_and_in_its_debug_folder(self):
        # A file of another CRC but the program's build ID is the program's own, where it has one.
        if self.pe:
            files = ((self.debug_file, self.same_report()), (self.other_crc, self.plain_report()))
        else:
            files = ((self.debug_file, self.same_report()), (self.other_crc, self.same_report()),
                     (self.other_build_id, self.plain_report()))
        for place in (self.debug_name, os.path.join(".debug", self.debug_name)):
            for debug_file, expected in files:
                with self.subTest(place=place, debug_file=os.path.basename(debug_file)):
                    folder = self.program_folder()
                    # The link records the CRC of the program's own debug file.
                    program = self.linked_program(folder, self.debug_file)
                    shutil.copyfile(debug_file, os.path.join(folder, place))
                    self.assert_report(harness.stdout_full_run(program), expected)

    def test_the_place_that_does_not_prove_gives_way_to_the_next(self):
        folder = self.program_folder()
        program = self.linked_program(folder, self.debug_file)
        shutil.copyfile(self.other_crc, os.path.join(folder, self.debug_name))
        shutil.copyfile(self.debug_file, os.path.join(folder, ".debug", self.debug_name))
        self.assert_report(harness.stdout_full_run(program), self.same_report())

    def at_link_place(self, place, make):
        """The stripped program in a folder of its own, with a debug link to what `make` lays at
        `place` in that folder. Where that is a regular file the link records its own CRC, so the
        CRC check alone does not refuse it; elsewhere the right file's."""
        folder = self.program_folder()
        path = os.path.join(folder, place)
        make(path, self.right)
        return self.linked_program(folder, path if os.path.isfile(path) else self.debug_file), ()

    def test_what_is_no_readable_debug_file_gives_the_plain_form(self):
        # (place, what skips where it cannot be tried here, the program and the wrapper to run it in)
        places = (("beside the program", lambda: None,
                   lambda make: self.at_link_place(self.debug_name, make)),
                  ("in .debug", lambda: None,
                   lambda make: self.at_link_place(os.path.join(".debug", self.debug_name), make)),
                  ("by build ID", self.skip_unless_build_id_place,
                   lambda make: self.at_build_id_path(lambda path: make(path, self.right))))
        for place, skip_unless_usable, broken_with in places:
            with self.subTest(place=place):
                skip_unless_usable()
                for name, make in BROKEN_DEBUG_FILES:
                    with self.subTest(debug_file=name):
                        program, wrapper = broken_with(make)
                        self.assert_report(harness.stdout_full_run(program, wrapper),
                                           self.plain_report())

    def test_by_build_id_under_the_system_debug_folder(self):
        self.skip_unless_build_id_place()
        for debug_file, expected in ((self.debug_file, self.same_report()),
                                     (self.other_build_id, self.plain_report())):
            with self.subTest(debug_file=os.path.basename(debug_file)):
                program, wrapper = self.at_build_id_path(
                    lambda path, copied=debug_file: shutil.copyfile(copied, path))
                self.assert_report(harness.stdout_full_run(program, wrapper), expected)


def link_crc(program):
    """The CRC-32 that a program's debug link records: the last 4 bytes of .gnu_debuglink."""
    image = harness.program_image(program)
    link = [section for section in image.named_sections() if section.name == ".gnu_debuglink"][0]
    return int.from_bytes(image.data[link.offset + link.size - 4:link.offset + link.size],
                          image.byte_order)


def file_crc(path):
    with open(path, "rb") as file:
        return zlib.crc32(file.read())


class DebugLinkPlacesByBuildId(StrippedProgram):
    """The debug-link places of an ELF program that carries a build ID: a debug file processed
    again after the link was made (its CRC no longer the link's) still names the program's lines
    there, and one whose build ID differs is refused although the link records its CRC."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        if cls.pe:
            return
        quiz = harness.Paths.quiz
        # binutils: the debug file kept, the program stripped and linked to it, then the debug
        # file compressed in place.
        folder = cls.in_scratch("objcopy")
        os.mkdir(folder)
        cls.objcopy_debug = os.path.join(folder, cls.debug_name)
        cls.objcopy_program = os.path.join(folder, cls.program_name)
        tool("objcopy", "--only-keep-debug", quiz, cls.objcopy_debug)
        tool("strip", "--strip-debug", "-o", cls.objcopy_program, quiz)
        tool("objcopy", "--add-gnu-debuglink=" + cls.objcopy_debug, cls.objcopy_program)
        tool("objcopy", "--compress-debug-sections=zlib", cls.objcopy_debug)
        # elfutils: the debug file split off with its link, then compressed in place.
        cls.elfutils_usable = shutil.which("eu-strip") and shutil.which("eu-elfcompress")
        if cls.elfutils_usable:
            folder = cls.in_scratch("elfutils")
            os.mkdir(folder)
            cls.elfutils_debug = os.path.join(folder, cls.debug_name)
            cls.elfutils_program = os.path.join(folder, cls.program_name)
            shutil.copyfile(quiz, cls.elfutils_program)
            subprocess.run(["eu-strip", "-f", cls.elfutils_debug, cls.elfutils_program],
                           check=True, capture_output=True, timeout=60)
            subprocess.run(["eu-elfcompress", "-t", "zlib", cls.elfutils_debug], check=True,
                           capture_output=True, timeout=60)

    def setUp(self):
        harness.skip_unless(not self.pe, "a PE file carries no build ID")

    def laid_at(self, place, program, debug_file):
        """A copy of `program` in a folder of its own, with a copy of `debug_file` at one of the
        debug link's places; gives the program and the wrapper to run it in."""
        folder = self.program_folder()
        copied = os.path.join(folder, self.program_name)
        shutil.copyfile(program, copied)
        os.chmod(copied, 0o755)
        wrapper = ()
        if place == "beside the program":
            path = os.path.join(folder, self.debug_name)
        elif place == "in .debug":
            path = os.path.join(folder, ".debug", self.debug_name)
        else:
            unusable = mount_namespace_usable()
            if unusable:
                harness.missing_prerequisite(self, unusable)
            root = tempfile.mkdtemp(dir=self.scratch)
            path = root + folder + "/" + self.debug_name
            os.makedirs(os.path.dirname(path))
            wrapper = over_debug_root(root)
        shutil.copyfile(debug_file, path)
        return copied, wrapper

    PLACES = ("beside the program", "in .debug", "under the system debug folder")

    def test_a_debug_file_processed_again_names_the_programs_lines(self):
        made_by = [("objcopy and strip", self.objcopy_program, self.objcopy_debug)]
        if self.elfutils_usable:
            made_by.append(("eu-strip and eu-elfcompress", self.elfutils_program,
                            self.elfutils_debug))
        for name, program, debug_file in made_by:
            with self.subTest(made_by=name):
                # The file is no longer the one the link was made to.
                self.assertNotEqual(file_crc(debug_file), link_crc(program))
                self.assertEqual(harness.program_image(debug_file).build_id(), self.build_id)
                for place in self.PLACES:
                    with self.subTest(place=place):
                        self.assert_report(harness.stdout_full_run(*self.laid_at(
                            place, program, debug_file)), self.same_report())
        if not self.elfutils_usable:
            harness.missing_prerequisite(self, "eu-strip or eu-elfcompress is not installed "
                                               "(Debian: elfutils)")

    def test_a_file_of_another_build_id_is_refused_though_its_crc_matches(self):
        # The note's bytes patched, then the link made to the patched file.
        folder = self.program_folder()
        other = os.path.join(folder, "other-id.debug")
        debug_file = os.path.join(folder, "own.debug")
        tool("objcopy", "--only-keep-debug", harness.Paths.quiz, debug_file)
        note = os.path.join(folder, "note")
        tool("objcopy", "--dump-section", ".note.gnu.build-id=" + note, debug_file,
             os.path.join(folder, "ignored"))
        other_builds_note(note, self.build_id)
        tool("objcopy", "--update-section", ".note.gnu.build-id=" + note, debug_file, other)
        program = self.linked_program(folder, other)
        self.assertEqual(file_crc(other), link_crc(program))
        self.assertNotEqual(harness.program_image(other).build_id(), self.build_id)
        for place in self.PLACES:
            with self.subTest(place=place):
                self.assert_report(harness.stdout_full_run(*self.laid_at(place, program, other)),
                                   self.plain_report())


if __name__ == "__main__":
    harness.main()

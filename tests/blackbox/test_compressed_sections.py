"""Debug sections stored compressed, as objcopy writes them: in the ELF form (a compression header
in front of a zlib or zstd stream, the section flagged SHF_COMPRESSED) and in the older GNU form
(a .zdebug_ section holding "ZLIB", the size big-endian and a zlib stream), which is the only one a
PE file holds. The report reads them wherever it looks for a line table, in the program's own
image and in a separate debug file, and writes the same report as the plain program does.

A compressed section whose headers lie, or whose stream is cut short, cannot be read: the report
then takes the plain form, and the stop still ends at once. The tool chain's line tables name their
files through .debug_line_str or in their own headers, so a damaged .debug_str is never read and
the report names its lines as ever. So does a debug file far larger than
any the report reads, and one that another process cuts short and writes anew while the program
stops: the program must never end by a signal, whatever it finds."""

import multiprocessing
import multiprocessing.connection
import os
import random
import resource
import shutil
import sys
import time
import zlib
from collections import namedtuple

import harness
from elf_file import ELFCOMPRESS_ZLIB, ELFCOMPRESS_ZSTD, SHF_COMPRESSED
from harness import FAILED_WRITE, INVALID_FUNCTION
from report import parse_report
from test_debug_files import StrippedProgram, comparable, mount_namespace_usable, tool

# A compressed form: its name, objcopy's option that writes it, and the ch_type of its ELF
# compression header (None for the .zdebug_ form, which has none).
Form = namedtuple("Form", "name option ch_type")
GNU_FORM = None
IN_PLACE_FORMS = (Form("zlib", "--compress-debug-sections=zlib", ELFCOMPRESS_ZLIB),
                  Form("zstd", "--compress-debug-sections=zstd", ELFCOMPRESS_ZSTD),
                  Form("zlib-gnu", "--compress-debug-sections=zlib-gnu", GNU_FORM))
# A debug package's file is made as dh_strip makes it: the option without a type, which is zlib.
DEBUG_FILE_FORMS = (Form("zlib", "--compress-debug-sections", ELFCOMPRESS_ZLIB),) + IN_PLACE_FORMS[1:]
# MinGW's objcopy takes no type: for a PE file it writes the .zdebug_ form.
PE_OPTION = "--compress-debug-sections"

# The sections the line reader reads. Not every target's line table has the last two (a DWARF 3
# table names its files itself), and objcopy leaves a section plain where compressing would not
# shrink it; .debug_line is compressed on every target.
READ_SECTIONS = (".debug_line", ".debug_line_str", ".debug_str")

# The two stops whose reports differ in their second line: (name, how a program is run to it, the
# exit status it ends with).
STOPS = (("failed header line end", harness.stdout_full_run, FAILED_WRITE),
         ("failed first answer read", harness.stdin_unreadable_run, INVALID_FUNCTION))

NATIVE_STOP_SECONDS = 1.0
# Under an emulator a stop takes many times as long as natively, however little it does: the
# bound there is a multiple of the plain program's own stop under the same emulator.
EMULATED_STOP_FACTOR = 4
EMULATED_STOP_MIN_SECONDS = 5.0

SPARSE_SIZE = 4 << 30
RACE_RUNS = 200
# The moment the rewriting process leaves the file whole after each round: not a wait for anything,
# but what lets a run meet the file whole as well as cut or part written.
REWRITE_PAUSE_SECONDS = 0.0002
# The ceiling of the waits for the rewriting process: to have rewritten the file once, and to end.
REWRITER_WAIT_SECONDS = 30


def zstd_left_out():
    """Whether the build was configured without zstd, as a user's build may be; CTest says so in
    QUIZ_ZSTD."""
    return os.environ.get("QUIZ_ZSTD", "ON") != "ON"


# A field of a header that a damage rewrites: its file offset, width and byte order.
Field = namedtuple("Field", "offset width byte_order")

# A compressed section as the tests find it in a file: the fields that declare its expanded size
# and (ELF form only) its type, the field of the section header that bounds its bytes, the length
# of the header in front of the stream, and where the stream lies.
Compressed = namedtuple("Compressed", "declared declared_size kind section_size header_length "
                                      "stream_start stream_length")


def compressed_section(image, name, ch_type):
    """The section `name` (such as .debug_line) of an image, compressed in the given form."""
    if ch_type is GNU_FORM:
        section = image.section(gnu_name(name))
        if image.data[section.offset:section.offset + 4] != b"ZLIB":
            raise AssertionError("%s does not start with ZLIB" % section.name)
        stream_start = section.offset + 12
        stream = image.data[stream_start:section.offset + section.size]
        # A PE section's bytes are padded to the file alignment after the stream.
        rest = zlib.decompressobj()
        rest.decompress(stream)
        if not rest.eof:
            raise AssertionError("the zlib stream of %s does not end in it" % section.name)
        declared = Field(section.offset + 4, 8, "big")
        return Compressed(declared, _number(image.data, declared), None,
                          Field(*image.size_field(section), image.byte_order), 12, stream_start,
                          len(stream) - len(rest.unused_data))
    section = image.section(name)
    header = image.compression_header(section)
    if header.type != ch_type:
        raise AssertionError("%s is compressed with type %d, not %d" % (name, header.type, ch_type))
    declared = Field(*image.field_at(section.offset, "ch_size"), image.byte_order)
    return Compressed(declared, header.size,
                      Field(*image.field_at(section.offset, "ch_type"), image.byte_order),
                      Field(*image.size_field(section), image.byte_order), header.length,
                      section.offset + header.length, section.size - header.length)


def _number(data, field):
    return int.from_bytes(data[field.offset:field.offset + field.width], field.byte_order)


def gnu_name(name):
    return ".z" + name[1:]


def compressed_read_sections(image, ch_type):
    """The sections of READ_SECTIONS that the image holds compressed in the form."""
    sections = {section.name: section for section in image.named_sections()}
    if ch_type is GNU_FORM:
        return [name for name in READ_SECTIONS if gnu_name(name) in sections]
    return [name for name in READ_SECTIONS
            if name in sections and sections[name].flags & SHF_COMPRESSED]


def assert_compressed(path, form):
    """The file holds its line table compressed in the form, so that a test of it tests that
    form, and no section the reader reads in both forms."""
    image = harness.program_image(path)
    compressed = compressed_read_sections(image, form.ch_type)
    if ".debug_line" not in compressed:
        raise AssertionError("objcopy left .debug_line of %s uncompressed" % path)
    for name in compressed:
        compressed_section(image, name, form.ch_type)
    names = {section.name for section in image.named_sections()}
    both = [name for name in READ_SECTIONS if name in names and gnu_name(name) in names]
    if both:
        raise AssertionError("%s holds %s in both forms" % (path, both))


def zstd_content_size(data, compressed):
    """The Frame_Content_Size field of the zstd frame at the stream's start, and the size it
    records."""
    at = compressed.stream_start
    if data[at:at + 4] != b"\x28\xb5\x2f\xfd":
        raise AssertionError("no zstd frame at the start of the stream")
    descriptor = data[at + 4]
    single_segment = descriptor >> 5 & 1
    size_flag = descriptor >> 6
    width = (single_segment, 2, 4, 8)[size_flag]
    if width == 0:
        raise AssertionError("the zstd frame records no content size")
    start = at + 5 + (0 if single_segment else 1) + (0, 1, 2, 4)[descriptor & 3]
    field = Field(start, width, "little")
    # A two-byte field holds the size less 256.
    return field, _number(data, field) + (256 if width == 2 else 0)


def content_size_off_by(delta):
    def patches(data, compressed):
        field, size = zstd_content_size(data, compressed)
        return [(field, size + delta - (256 if field.width == 2 else 0))]
    return patches


def largest(field, value):
    return min(value, (1 << 8 * field.width) - 1)


# The damages a compressed section is given: (name, the forms it applies to, the fields it
# rewrites and their new values). Each leaves a section that cannot be expanded to what it
# declares.
ALL_FORMS = (ELFCOMPRESS_ZLIB, ELFCOMPRESS_ZSTD, GNU_FORM)
DAMAGES = (
    ("declared size 2^40, or the most an Elf32_Chdr holds", ALL_FORMS,
     lambda data, c: [(c.declared, largest(c.declared, 1 << 40))]),
    ("declared size one more than the stream holds", ALL_FORMS,
     lambda data, c: [(c.declared, c.declared_size + 1)]),
    ("declared size one less than the stream holds", ALL_FORMS,
     lambda data, c: [(c.declared, c.declared_size - 1)]),
    ("the stream cut to half", ALL_FORMS,
     lambda data, c: [(c.section_size, c.header_length + c.stream_length // 2)]),
    ("an unknown ch_type", (ELFCOMPRESS_ZLIB, ELFCOMPRESS_ZSTD),
     lambda data, c: [(c.kind, 3)]),
    ("a zstd frame whose content size is one more", (ELFCOMPRESS_ZSTD,), content_size_off_by(1)),
    ("a zstd frame whose content size is one less", (ELFCOMPRESS_ZSTD,), content_size_off_by(-1)),
)


def damaged(data, patches):
    result = bytearray(data)
    for field, value in patches:
        result[field.offset:field.offset + field.width] = value.to_bytes(field.width,
                                                                          field.byte_order)
    return bytes(result)


def timed(run, *args):
    """A run, and the processor time (user and system) that its processes took, as the kernel
    counts it for waited-for children: the work a stop did, which a loaded machine does not
    stretch as it stretches the wall clock. A run that waits rather than works meets the run's
    own time limit instead."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    finished = run(*args)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return finished, (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)


def rewrite_until_stopped(path, data, stop, rounds, rewriting):
    """Cuts the file at `path` short at a random length and writes the rest back, in place, over
    and over until `stop` is set; says so on the connection `rewriting` after the first round, and
    closes it. Each time it leaves the file whole for a moment about as long as the rest takes, so
    that a run may meet the file cut, part written or whole."""
    chooser = random.Random(len(data))
    with open(path, "r+b", buffering=0) as file:
        while not stop.is_set():
            cut = chooser.randrange(len(data))
            file.truncate(cut)
            file.seek(cut)
            rest = memoryview(data)[cut:]
            while rest:
                rest = rest[file.write(rest):]
            rounds.value += 1
            if not rewriting.closed:
                rewriting.send(True)
                rewriting.close()
            time.sleep(REWRITE_PAUSE_SECONDS)


def first_message(connection, timeout):
    """The first message on a connection, waited for up to `timeout` seconds; None if none comes
    before then, or before the other end closes."""
    if not multiprocessing.connection.wait([connection], timeout):
        return None
    try:
        return connection.recv()
    except EOFError:
        return None


class CompressedSections(StrippedProgram):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.references = {}
        for stop, run, code in STOPS:
            finished, seconds = timed(run, harness.Paths.quiz)
            if (finished.returncode != code
                    or not parse_report(finished.stderr).names_a_source_line()):
                raise AssertionError("the plain program's %s names no source line: %r"
                                     % (stop, finished))
            cls.references[stop] = finished.stderr
        # The plain program's last stop, timed, scales the bound under an emulator.
        cls.stop_seconds = NATIVE_STOP_SECONDS if not harness.under_emulator() else max(
            EMULATED_STOP_MIN_SECONDS, EMULATED_STOP_FACTOR * seconds)

    def usable_form(self, form):
        """objcopy's option that writes the form into this program, or skips the test."""
        harness.skip_unless(not self.pe or form.ch_type is GNU_FORM,
                            "a PE file has no section flags: it holds compressed sections only in "
                            "the .zdebug_ form (case zlib-gnu)")
        if form.ch_type == ELFCOMPRESS_ZSTD and zstd_left_out():
            harness.missing_prerequisite(
                self, "this build has no zstd: libzstd-dev was missing when it was configured")
        return PE_OPTION if self.pe else form.option

    def compressed(self, form, destination, *options):
        tool("objcopy", self.usable_form(form), *options, harness.Paths.quiz, destination)
        assert_compressed(destination, form)
        return destination

    def compressed_program(self, form):
        program = os.path.join(self.program_folder(), self.program_name)
        self.compressed(form, program)
        os.chmod(program, 0o755)
        return program

    def packaged_form(self):
        """The form of the debug file a package of this target carries: as dh_strip makes it on
        Linux, as MinGW's objcopy makes it for a PE file."""
        return IN_PLACE_FORMS[2] if self.pe else DEBUG_FILE_FORMS[0]

    def compressed_debug_file(self, form):
        return self.compressed(form, os.path.join(self.program_folder(), self.debug_name),
                               "--only-keep-debug")

    def at_link_place(self, place, make, linked_to):
        """The stripped program in a folder of its own with what `make` lays at `place` in it,
        and a debug link that records the CRC of the file `linked_to`."""
        folder = self.program_folder()
        path = os.path.join(folder, place)
        make(path)
        return self.linked_program(folder, linked_to), (), path

    def at_build_id_place(self, make, linked_to):
        laid = []
        program, wrapper = self.at_build_id_path(lambda path: (make(path), laid.append(path)))
        return program, wrapper, laid[0]

    def places(self):
        """(name, the program, the wrapper it runs in and the path of what was laid, from what
        lays it and the file the debug link is made to) for each place the report looks at."""
        return (("beside the program",
                 lambda make, linked_to: self.at_link_place(self.debug_name, make, linked_to)),
                ("in .debug",
                 lambda make, linked_to: self.at_link_place(os.path.join(".debug", self.debug_name),
                                                            make, linked_to)),
                ("by build ID", self.at_build_id_place))

    def skip_unless_usable(self, place):
        if place != "by build ID":
            return
        harness.skip_unless(not self.pe, "a PE file carries no build ID")
        unusable = mount_namespace_usable()
        if unusable:
            harness.missing_prerequisite(self, unusable)

    def assert_plain_in_time(self, finished, seconds, expected=None):
        self.assert_report(finished, self.plain_report() if expected is None else expected)
        self.assertLessEqual(seconds, self.stop_seconds,
                             "the stop took %.2f s of processor time" % seconds)

    def test_program_compressed_in_place(self):
        for form in IN_PLACE_FORMS:
            with self.subTest(form=form.name):
                program = self.compressed_program(form)
                for stop, run, code in STOPS:
                    with self.subTest(stop=stop):
                        self.assert_report(run(program), self.references[stop], code)

    def test_compressed_debug_file_at_each_place(self):
        for form in DEBUG_FILE_FORMS:
            with self.subTest(form=form.name):
                debug_file = self.compressed_debug_file(form)
                for place, lay in self.places():
                    with self.subTest(place=place):
                        self.skip_unless_usable(place)
                        program, wrapper, _ = lay(
                            lambda path: shutil.copyfile(debug_file, path), debug_file)
                        for stop, run, code in STOPS:
                            with self.subTest(stop=stop):
                                self.assert_report(run(program, wrapper), self.references[stop],
                                                   code)

    def damaged_copies(self, form):
        """(where, the compressed file, how a damaged copy of it is laid and run) for the program's
        own image and a debug file beside the program, whose link is made to the damaged copy so
        that it is believed and its sections reached."""
        def own_image(data):
            program = os.path.join(self.program_folder(), self.program_name)
            with open(program, "wb") as file:
                file.write(data)
            os.chmod(program, 0o755)
            return program, ()

        def beside_program(data):
            path = os.path.join(self.program_folder(), "damaged")
            with open(path, "wb") as file:
                file.write(data)
            program, wrapper, _ = self.at_link_place(
                self.debug_name, lambda place: shutil.copyfile(path, place), path)
            return program, wrapper

        return (("in the program's own image", self.compressed_program(form), own_image),
                ("in the debug file beside the program", self.compressed_debug_file(form),
                 beside_program))

    def test_damaged_sections_give_the_plain_form_at_once(self):
        for form in IN_PLACE_FORMS:
            with self.subTest(form=form.name):
                for where, path, laid in self.damaged_copies(form):
                    image = harness.program_image(path)
                    for name in compressed_read_sections(image, form.ch_type):
                        compressed = compressed_section(image, name, form.ch_type)
                        # No line table of the program names a string in .debug_str.
                        expected = self.same_report() if name == ".debug_str" else None
                        for damage, _, patches in [d for d in DAMAGES if form.ch_type in d[1]]:
                            with self.subTest(where=where, section=name, damage=damage):
                                program, wrapper = laid(
                                    damaged(image.data, patches(image.data, compressed)))
                                self.assert_plain_in_time(
                                    *timed(harness.stdout_full_run, program, wrapper), expected)

    def test_sparse_debug_file_of_4_gib_gives_the_plain_form_at_once(self):
        debug_file = self.compressed_debug_file(self.packaged_form())

        def holes(path):
            with open(path, "wb") as file:
                file.truncate(SPARSE_SIZE)

        def right_file_then_holes(path):
            shutil.copyfile(debug_file, path)
            with open(path, "r+b") as file:
                file.truncate(SPARSE_SIZE)

        for place, lay in self.places():
            for name, make in (("holes alone", holes),
                               ("the right debug file, then holes", right_file_then_holes)):
                with self.subTest(place=place, debug_file=name):
                    self.skip_unless_usable(place)
                    try:
                        program, wrapper, path = lay(make, debug_file)
                    except OSError as error:
                        harness.missing_prerequisite(self, "no sparse file of 4 GiB here: %s"
                                                     % error)
                    self.assertEqual(os.stat(path).st_size, SPARSE_SIZE)
                    self.assert_plain_in_time(*timed(harness.stdout_full_run, program, wrapper))
                    os.remove(path)

    def test_debug_file_rewritten_while_the_program_stops(self):
        debug_file = self.compressed_debug_file(self.packaged_form())
        with open(debug_file, "rb") as file:
            data = file.read()
        expected = {comparable(self.same_report()): "right", comparable(self.plain_report()): "plain"}
        context = multiprocessing.get_context("fork")
        # The two kinds of place: a debug link's (beside the program) and the build-ID path.
        for place, lay in [p for p in self.places() if p[0] in ("beside the program", "by build ID")]:
            with self.subTest(place=place):
                self.skip_unless_usable(place)
                program, wrapper, path = lay(lambda at: shutil.copyfile(debug_file, at), debug_file)
                stop, rounds = context.Event(), context.Value("q", 0)
                first_round, rewriting = context.Pipe(duplex=False)
                writer = context.Process(target=rewrite_until_stopped,
                                         args=(path, data, stop, rounds, rewriting))
                writer.start()
                rewriting.close()
                try:
                    # The runs begin once the file is being rewritten, or not at all if the
                    # rewriting process ends first (its end of the connection closes unused).
                    self.assertTrue(first_message(first_round, REWRITER_WAIT_SECONDS),
                                    "the rewriting process never rewrote the file")
                    before = rounds.value
                    reports = []
                    for _ in range(RACE_RUNS):
                        finished = harness.stdout_full_run(program, wrapper)  # fails the test on a signal
                        self.assertEqual(finished.returncode, FAILED_WRITE, finished)
                        reports.append(comparable(finished.stderr))
                    during = rounds.value - before
                finally:
                    stop.set()
                    writer.join(timeout=REWRITER_WAIT_SECONDS)
                    first_round.close()
                self.assertEqual(writer.exitcode, 0, "the rewriting process failed")
                self.assertGreater(during, 0, "the file was not rewritten while the program ran")
                self.assertEqual([report for report in reports if report not in expected], [],
                                 "reports neither the right one nor plain")
                outcomes = [expected[report] for report in reports]
                print("%s: %d right, %d plain, %d rewrites" % (
                    place, outcomes.count("right"), outcomes.count("plain"), during),
                    file=sys.stderr)


if __name__ == "__main__":
    harness.main()

"""Copies of the Windows x64 program whose function table is damaged: random bytes over .pdata or
.xdata, a truncated or misplaced exception directory, and the unwind information of the function
that the first caller line returns into rewritten to what the walk must not follow (an unknown
code, an unknown version, a chain that names itself, a frame register that leads outside the
stack). Each stop still ends with its code and a well-formed report, whose caller lines are
addresses in the program's code; where only the caller's own information is damaged, the caller
line found before it stays and nothing follows it."""

import os
import random
import shutil
import struct
import tempfile
import unittest

import harness
from harness import FAILED_WRITE
from pe_file import IMAGE_DIRECTORY_ENTRY_EXCEPTION, PeFile
from report import MAX_CALLER_LINES, parse_report

IMAGE_FILE_MACHINE_AMD64 = 0x8664
UNW_FLAG_CHAININFO = 0x4
UWOP_SET_FPREG = 3
RCX = 1  # a volatile register: nothing that the walk reads restores it
# The seeds of the random damage, fixed so that every run damages the same bytes.
SEEDS = (1, 2, 3)


class DamagedFunctionTable(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        image = harness.program_image()
        harness.skip_unless(isinstance(image, PeFile) and image.machine == IMAGE_FILE_MACHINE_AMD64,
                            "only a Windows x64 program has a function table")
        harness.skip_unless(harness.frames_walked(), "the program walks no frames")
        cls.image = image
        cls.scratch = tempfile.mkdtemp(prefix="quiz-damaged-table-")
        cls.intact = parse_report(harness.stdout_full_run().stderr)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch)

    def damaged_run(self, damage):
        """The stop of a copy of the program that `damage` has rewritten (it is given the file's
        bytes as a bytearray), with its report checked for its shape; returns its caller lines'
        addresses."""
        data = bytearray(self.image.data)
        damage(data)
        copy = os.path.join(self.scratch, "quiz.exe")
        with open(copy, "wb") as out:
            out.write(data)
        finished = harness.stdout_full_run(copy)
        self.assertEqual(finished.returncode, FAILED_WRITE, finished.stderr)
        report = parse_report(finished.stderr, range(0, MAX_CALLER_LINES + 1))
        self.assertEqual((report.code, report.address, report.location),
                         (self.intact.code, self.intact.address, self.intact.location))
        code = self.image.code_ranges()
        callers = [int(digits, 16) for digits in report.caller_addresses()]
        for address in callers:
            self.assertTrue(any(start <= address < end for start, end in code),
                            "$%016X lies outside the program's code in %r"
                            % (address, finished.stderr))
        return callers

    def section_bytes(self, name):
        section = self.image.section(name)
        return section.offset, section.size

    def test_random_bytes_over_the_tables(self):
        for name in (".pdata", ".xdata"):
            offset, size = self.section_bytes(name)
            for seed in SEEDS:
                with self.subTest(name, seed=seed):
                    noise = random.Random(seed).randbytes(size)
                    self.damaged_run(lambda data: data.__setitem__(slice(offset, offset + size),
                                                                   noise))

    def test_random_bytes_over_part_of_the_entries(self):
        # A tenth of the entries, at a place that each seed chooses: the rest still sorted.
        offset, size = self.section_bytes(".pdata")
        for seed in SEEDS:
            with self.subTest(seed=seed):
                chooser = random.Random(seed)
                length = size // 10
                start = offset + chooser.randrange(size - length)
                noise = chooser.randbytes(length)
                self.damaged_run(lambda data: data.__setitem__(slice(start, start + length), noise))

    def test_exception_directory_truncated_or_misplaced(self):
        field, rva, size = self.image.data_directory(IMAGE_DIRECTORY_ENTRY_EXCEPTION)
        image_size = struct.unpack_from("<I", self.image.data, self.optional_header() + 56)[0]
        for what, new_rva, new_size in (("no entry", rva, 0), ("one entry", rva, 12),
                                        ("half the entries and a part", rva, size // 2 + 5),
                                        ("past the image", image_size, size),
                                        ("across the image's end", image_size - 12, size)):
            with self.subTest(what):
                callers = self.damaged_run(
                    lambda data: struct.pack_into("<II", data, field, new_rva, new_size))
                if new_size < 24 or new_rva >= image_size - 12:
                    # No entry describes the walk's own function: it steps once as a leaf, and
                    # the return address it then reads has no entry either.
                    self.assertEqual(callers, [])

    def optional_header(self):
        nt = struct.unpack_from("<I", self.image.data, 0x3C)[0]
        return nt + 4 + 20

    def first_callers_info(self):
        """The file offset of the UNWIND_INFO of the function that the intact report's first
        caller line returns into, and that structure's size up to its codes' end."""
        return_address = int(self.intact.caller_addresses()[0], 16) - self.image.image_base
        entries = [entry for entry in self.image.function_table()
                   if entry[0] <= return_address - 1 < entry[1]]
        self.assertEqual(len(entries), 1, "no entry holds the first caller's call")
        unwind_data = entries[0][2]
        xdata = self.image.section(".xdata")
        start = self.image.section_rva(xdata)
        self.assertTrue(start <= unwind_data < start + xdata.size)
        at = xdata.offset + unwind_data - start
        count = self.image.data[at + 2]
        return at, unwind_data, count

    def test_the_first_callers_information_rewritten(self):
        at, rva, count = self.first_callers_info()
        self.assertGreater(count, 0, "the first caller's function has no codes to rewrite")
        padded = (count + 1) & ~1

        def unknown_code(data):
            data[at + 5] = 0x07  # the first code's operation: 7, which the format leaves undefined

        def unknown_version(data):
            data[at] = (data[at] & ~0x7) | 3

        def chain_to_itself(data):
            data[at] = (data[at] & 0x7) | (UNW_FLAG_CHAININFO << 3)
            struct.pack_into("<III", data, at + 4 + 2 * padded, 0, 0xFFFFFFFF, rva)

        def frame_register_outside_the_stack(data):
            # One code, UWOP_SET_FPREG at offset 0, with RCX as the frame register: the stack
            # pointer it gives is RCX's value, which the walk never learns (0).
            struct.pack_into("<BBBB", data, at, 1, 0, 1, RCX)
            struct.pack_into("<H", data, at + 4, UWOP_SET_FPREG << 8)

        first = int(self.intact.caller_addresses()[0], 16)
        for name, damage in (("an unknown code", unknown_code),
                             ("an unknown version", unknown_version),
                             ("a chained entry naming itself", chain_to_itself),
                             ("a frame register outside the stack",
                              frame_register_outside_the_stack)):
            with self.subTest(name):
                self.assertEqual(self.damaged_run(damage), [first])


if __name__ == "__main__":
    harness.main()

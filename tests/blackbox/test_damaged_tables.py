"""Copies of the program whose unwind tables are damaged, in the ways a walk of them must survive:
random bytes in .eh_frame and in .eh_frame_hdr, tables cut short, CIE pointers that lead back to
their own FDE, one FDE that covers every address, and CFA rules that lead outside the stack. Each
copy's stop ends with its exit code and a well-formed report, never a signal: whatever callers
the walk found before the damage, each an address in the program's code, and no more than nine."""

import os
import random
import shutil
import struct
import tempfile
import unittest

import harness
from elf_file import ElfFile
from harness import FAILED_WRITE
from report import FIRST_LINE, MAX_CALLER_LINES, _CALLER_LINE, report_lines

# DW_EH_PE_* formats by their sizes; the tables this toolchain writes use only these.
_ENCODED_SIZES = {0x02: 2, 0x03: 4, 0x04: 8, 0x0a: 2, 0x0b: 4, 0x0c: 8}


def uleb128(data, at):
    value, shift = 0, 0
    while True:
        byte = data[at]
        at += 1
        value |= (byte & 0x7F) << shift
        shift += 7
        if byte & 0x80 == 0:
            return value, at


class FrameEntries:
    """The CIEs and FDEs of an .eh_frame, as (offset in the section, is_cie, length) and, for each
    FDE, where its instructions lie."""

    def __init__(self, image, section_bytes):
        self.order = image.byte_order
        self.data = section_bytes
        self.fde_encoding = {}  # CIE offset -> the size of its FDEs' pointers
        self.fdes = []          # (offset, cie pointer field, pc_begin field, pointer size, instructions start, end)
        at = 0
        while at + 4 <= len(section_bytes):
            length = self.number(at, 4)
            if length == 0:
                break
            body = at + 4
            end = body + length
            pointer = self.number(body, 4)
            if pointer == 0:
                self.fde_encoding[at] = self.cie_pointer_size(body + 4)
            else:
                size = self.fde_encoding.get(body - pointer, 4)
                start = body + 4 + 2 * size
                augmentation, start = uleb128(section_bytes, start)
                self.fdes.append((at, body, body + 4, size, start + augmentation, end))
            at = end

    def number(self, at, size):
        return int.from_bytes(self.data[at:at + size], self.order)

    def cie_pointer_size(self, at):
        version = self.data[at]
        end = self.data.index(b"\0", at + 1)
        augmentation = self.data[at + 1:end].decode("ascii", "replace")
        at = end + 1
        _, at = uleb128(self.data, at)  # code alignment
        _, at = uleb128(self.data, at)  # data alignment (its sign does not matter here)
        at = at + 1 if version == 1 else uleb128(self.data, at)[1]
        if not augmentation.startswith("z"):
            return 4  # no augmentation: absolute pointers, which this toolchain never writes
        _, at = uleb128(self.data, at)
        for letter in augmentation[1:]:
            if letter == "R":
                return _ENCODED_SIZES.get(self.data[at] & 0x0F, 4)
            if letter == "P":
                encoding = self.data[at]
                at += 1 + _ENCODED_SIZES.get(encoding & 0x0F, 4)
            elif letter == "L":
                at += 1
        return 4


class DamagedTables(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        image = harness.program_image()
        if not isinstance(image, ElfFile):
            raise unittest.SkipTest("the program keeps no .eh_frame: its tables are another kind")
        names = {section.name for section in image.sections()}
        if ".eh_frame_hdr" not in names or not harness.frames_walked():
            raise unittest.SkipTest("the program's walk reads no .eh_frame on this machine")
        cls.image = image
        cls.frames = image.section(".eh_frame")
        cls.header = image.section(".eh_frame_hdr")
        cls.code = image.code_ranges()
        cls.scratch = tempfile.mkdtemp(prefix="quiz-damaged-tables-")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch)

    def copy_with(self, name, changes):
        """A copy of the program with each (file offset, bytes) written over it."""
        data = bytearray(self.image.data)
        for offset, replacement in changes:
            data[offset:offset + len(replacement)] = replacement
        path = os.path.join(self.scratch, name)
        with open(path, "wb") as copy:
            copy.write(data)
        os.chmod(path, 0o755)
        return path

    def assert_well_formed_stop(self, path):
        finished = harness.stdout_full_run(path)  # a signal fails the run
        self.assertEqual(finished.returncode, FAILED_WRITE, finished.stderr)
        lines = report_lines(finished.stderr)
        self.assertGreaterEqual(len(lines), 3, finished.stderr)
        first = FIRST_LINE.match(lines[0])
        self.assertIsNotNone(first, finished.stderr)
        self.assertEqual(int(first.group(1)), FAILED_WRITE)
        self.assertTrue(lines[1].startswith(b"  $" + first.group(2)), finished.stderr)
        self.assertEqual(lines[-1], b"\r\n", finished.stderr)
        callers = lines[2:-1]
        self.assertLessEqual(len(callers), MAX_CALLER_LINES, finished.stderr)
        for line in callers:
            match = _CALLER_LINE.match(line)
            self.assertIsNotNone(match, finished.stderr)
            address = int(match.group(1), 16)
            self.assertTrue(any(start <= address < end for start, end in self.code),
                            "$%016X outside the program's code in %r" % (address, finished.stderr))
        return len(callers)

    def entries(self):
        frames = self.frames
        return FrameEntries(self.image, self.image.data[frames.offset:frames.offset + frames.size])

    def test_random_bytes(self):
        for section in (self.frames, self.header):
            for seed in range(6):
                with self.subTest(section=section.name, seed=seed):
                    chance = random.Random(seed)
                    changes = []
                    # A few scattered bytes, and one run of them, anywhere in the section.
                    for _ in range(8):
                        changes.append((section.offset + chance.randrange(section.size),
                                        bytes([chance.randrange(256)])))
                    start = chance.randrange(section.size)
                    run = bytes(chance.randrange(256) for _ in range(min(64, section.size - start)))
                    changes.append((section.offset + start, run))
                    self.assert_well_formed_stop(
                        self.copy_with("random-%s-%d" % (section.name[1:], seed), changes))

    def test_truncated_tables(self):
        cases = {
            # .eh_frame ends half way: a terminator there, zeros after it.
            "eh_frame cut in half": [(self.frames.offset + self.frames.size // 2,
                                      bytes(self.frames.size - self.frames.size // 2))],
            # The search table cut to its first entries: the count says more than the rest holds.
            "search table cut short": [(self.header.offset + 12 + 8 * 4,
                                        bytes(max(0, self.header.size - 12 - 8 * 4)))],
            # A count larger than the table.
            "search table count too large": [(self.header.offset + 8,
                                              self.image.encoded(0x7FFFFFFF, 4))],
        }
        for name, changes in cases.items():
            with self.subTest(name):
                self.assert_well_formed_stop(self.copy_with(name.replace(" ", "-"), changes))

    def test_cie_pointers_that_lead_back_to_their_own_entry(self):
        base = self.frames.offset
        # The CIE pointer counts back from its own field: 4 leads to the FDE's length field.
        changes = [(base + field, self.image.encoded(4, 4)) for _, field, _, _, _, _ in self.entries().fdes]
        self.assertGreater(len(changes), 10)
        self.assert_well_formed_stop(self.copy_with("looping-cie-pointers", changes))

    def test_an_fde_that_covers_every_address(self):
        entries = self.entries()
        base = self.frames.offset
        first, _, pc_field, size, _, _ = entries.fdes[0]
        # Its range the largest, and every entry of the search table leading to it.
        changes = [(base + pc_field + size, b"\xff" * (size - 1) + b"\x7f"
                    if self.image.byte_order == "little" else b"\x7f" + b"\xff" * (size - 1))]
        header = self.image.data[self.header.offset:self.header.offset + self.header.size]
        count = int.from_bytes(header[8:12], self.image.byte_order)
        first_address = self.frames.offset + first  # as a file offset; the table counts from its own start
        target = first_address - self.header.offset
        for index in range(count):
            changes.append((self.header.offset + 12 + 8 * index + 4,
                            self.image.encoded(target & 0xFFFFFFFF, 4)))
        self.assert_well_formed_stop(self.copy_with("fde-covering-everything", changes))

    def test_cfa_rules_that_lead_outside_the_stack(self):
        base = self.frames.offset
        changes = []
        # Every FDE with room for it starts with DW_CFA_def_cfa_offset 2^30: a CFA far above
        # any stack's top.
        for _, _, _, _, start, end in self.entries().fdes:
            if end - start >= 6:
                changes.append((base + start, bytes([0x0E, 0x80, 0x80, 0x80, 0x80, 0x04])))
        self.assertGreater(len(changes), 10)
        self.assertEqual(self.assert_well_formed_stop(self.copy_with("cfa-outside", changes)), 0,
                         "a walk past a frame whose CFA leaves the stack")


if __name__ == "__main__":
    harness.main()

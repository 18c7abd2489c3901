"""Copies of the program whose unwind tables are damaged: random bytes in the 32-bit Arm exception
index and its table, an index cut short, an entry that covers every address, and entries whose
unwind instructions lead outside the stack. Each stop still ends with its code and a well-formed
report: the first line, the stop's line, no more than nine caller lines, each a return address in
the program's code, and the empty line; never with a signal, which fails a run by itself."""

import os
import random
import shutil
import tempfile
import unittest

import harness
from elf_file import ElfFile
from harness import FAILED_WRITE
from report import MAX_CALLER_LINES, parse_report

PT_ARM_EXIDX = 0x70000001
ENTRY_SIZE = 8
# The second word of an index entry: three unwind instructions inline, after the 0x80 of the
# compact model's personality routine 0.
INLINE = 0x80000000
FINISH = 0xB0


def inline_entry(*instructions):
    padded = list(instructions) + [FINISH] * (3 - len(instructions))
    return INLINE | padded[0] << 16 | padded[1] << 8 | padded[2]


class DamagedExceptionIndex(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.image = harness.program_image()
        harness.skip_unless(cls.image.machine == 40 and harness.frames_walked(),
                            "only a 32-bit Arm program walks its exception index")
        harness.skip_unless(cls.image.is_static_executable(),
                            "a dynamically linked quiz's start-up code lies in another object")
        cls.exidx = cls.image.section(".ARM.exidx")
        cls.extab = cls.image.section(".ARM.extab")
        # Where the index is loaded: its program header's address.
        cls.exidx_address = next(segment.address for segment in cls.image.segments()
                                 if segment.type == PT_ARM_EXIDX)
        cls.scratch = tempfile.mkdtemp(prefix="quiz-damaged-exidx-")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch)

    def copy_with(self, name, changes):
        """A copy of the program with bytes replaced: `changes` maps file offsets to bytes."""
        data = bytearray(self.image.data)
        for offset, replacement in changes.items():
            data[offset:offset + len(replacement)] = replacement
        path = os.path.join(self.scratch, name)
        with open(path, "wb") as copy:
            copy.write(data)
        os.chmod(path, 0o755)
        return path

    def word(self, value):
        return self.image.encoded(value, 4)

    def assert_stops_well(self, path):
        code = self.image.code_ranges()
        for name, run in (("failed header line end", harness.stdout_full_run),
                          ("failed first answer read", harness.stdin_unreadable_run)):
            with self.subTest(os.path.basename(path), stop=name):
                finished = run(path)
                self.assertEqual(finished.returncode, FAILED_WRITE if "header" in name else 1,
                                 finished.stderr)
                report = parse_report(finished.stderr, range(0, MAX_CALLER_LINES + 1))
                for digits in report.caller_addresses():
                    address = int(digits, 16)
                    self.assertTrue(any(start < address <= end for start, end in code),
                                    "$%s lies outside the program's code in %r"
                                    % (digits.decode(), finished.stderr))

    def entries(self):
        return range(self.exidx.size // ENTRY_SIZE)

    def test_random_bytes_in_the_index(self):
        for seed in range(4):
            noise = random.Random(seed).randbytes(self.exidx.size)
            self.assert_stops_well(self.copy_with("random-index-%d" % seed,
                                                  {self.exidx.offset: noise}))

    def test_random_unwind_instructions_in_every_entry(self):
        # The functions' starts stay as they were, so the search finds each frame's own entry and
        # the walk runs whatever its damaged second word holds.
        for seed in range(4):
            chosen = random.Random(seed)
            changes = {self.exidx.offset + ENTRY_SIZE * entry + 4:
                       self.word(INLINE | chosen.getrandbits(24)) for entry in self.entries()}
            self.assert_stops_well(self.copy_with("random-instructions-%d" % seed, changes))

    def test_random_bytes_in_the_table(self):
        for seed in range(2):
            noise = random.Random(seed).randbytes(self.extab.size)
            self.assert_stops_well(self.copy_with("random-table-%d" % seed,
                                                  {self.extab.offset: noise}))

    def test_index_cut_short(self):
        # The program header that the walk finds the index by says it holds one entry, or none,
        # or ends inside its first entry.
        header = next(h for h in self.image.segment_headers()
                      if self.image.segment_type(h) == PT_ARM_EXIDX)
        for size in (0, 4, ENTRY_SIZE):
            changes = {}
            for field in ("p_filesz", "p_memsz"):
                offset, width = self.image.field_at(header, field)
                changes[offset] = self.image.encoded(size, width)
            self.assert_stops_well(self.copy_with("index-of-%d-bytes" % size, changes))

    def test_entry_that_covers_every_address(self):
        # Every entry's function starts at address 0, so the search ends on the last one for
        # every frame, and that entry's instructions unwind frames that are not its function's.
        changes = {}
        for entry in self.entries():
            place = self.exidx_address + ENTRY_SIZE * entry
            changes[self.exidx.offset + ENTRY_SIZE * entry] = self.word((0 - place) & 0x7FFFFFFF)
        last = self.exidx.offset + ENTRY_SIZE * (len(self.entries()) - 1) + 4
        for name, second in (("pop-r4-r14", inline_entry(0xA8)),
                             ("pop-r4-r11-r14", inline_entry(0xAF))):
            changes[last] = self.word(second)
            self.assert_stops_well(self.copy_with("every-address-%s" % name, changes))

    def test_instructions_that_lead_outside_the_stack(self):
        cases = (("below-the-stack", inline_entry(0x7F, 0x84, 0x00)),    # vsp -= 256; pop {r14}
                 ("past-the-stack-top", inline_entry(0xB2, 0xFF, 0x7F)),  # vsp += 0x204 + 0xFFFC
                 ("from-r0", inline_entry(0x90, 0xA8)))                  # vsp = r0; pop {r4, r14}
        for name, second in cases:
            changes = {self.exidx.offset + ENTRY_SIZE * entry + 4: self.word(second)
                       for entry in self.entries()}
            self.assert_stops_well(self.copy_with(name, changes))


if __name__ == "__main__":
    harness.main()

"""The report of a position-independent build, which the loader places at an address of its own
choosing: the line information is recorded against the file's addresses, so the report has to
take the load offset off before it looks an address up."""

import re
import subprocess
import unittest

import harness
from test_faults import parse_report, source_line

ELF_SHARED_OBJECT = 3
PT_LOAD = 1


# Where the ELF header and a program header keep their fields, by ELF class (1: 32-bit, 2: 64-bit):
# (e_phoff, e_phentsize, e_phnum) as (offset, size), and a program header's p_vaddr and p_memsz.
HEADER_FIELDS = {
    1: {"phoff": (0x1C, 4), "phentsize": (0x2A, 2), "phnum": (0x2C, 2),
        "vaddr": (8, 4), "memsz": (20, 4)},
    2: {"phoff": (0x20, 8), "phentsize": (0x36, 2), "phnum": (0x38, 2),
        "vaddr": (16, 8), "memsz": (40, 8)},
}


def recorded_range_end(path):
    """The end of the highest loadable segment, in the addresses the file records."""
    with open(path, "rb") as image:
        data = image.read()
    if data[:4] != b"\x7fELF" or data[4] not in HEADER_FIELDS or data[5] != 1:
        raise AssertionError("%s is not a little-endian ELF file" % path)
    fields = HEADER_FIELDS[data[4]]

    def field(base, name):
        offset, size = fields[name]
        return int.from_bytes(data[base + offset:base + offset + size], "little")

    if int.from_bytes(data[16:18], "little") != ELF_SHARED_OBJECT:
        raise AssertionError("%s is not position-independent" % path)
    table, entry_size, count = field(0, "phoff"), field(0, "phentsize"), field(0, "phnum")
    end = 0
    for index in range(count):
        header = table + index * entry_size
        if int.from_bytes(data[header:header + 4], "little") == PT_LOAD:
            end = max(end, field(header, "vaddr") + field(header, "memsz"))
    return end


class RelocatedReport(unittest.TestCase):
    def test_report_names_the_statement_after_relocation(self):
        with open("/dev/full", "wb") as full:
            finished = harness.run_quiz(subprocess.DEVNULL, full)
        self.assertEqual(finished.returncode, 101)
        report = parse_report(finished.stderr)
        # The loader put the image above every address the file records, so an address looked up
        # without the offset taken off would find no row at all.
        self.assertGreater(int(report.address, 16), recorded_range_end(harness.Paths.quiz))
        location = re.fullmatch(rb" line (\d+) of (src/[^\r\n]+)", report.location)
        self.assertIsNotNone(location, "no source location in %r" % finished.stderr)
        self.assertIn("end_line", source_line(location.group(2).decode(), int(location.group(1))))


if __name__ == "__main__":
    harness.main()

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


def recorded_range_end(path):
    """The end of the highest loadable segment, in the addresses the file records."""
    with open(path, "rb") as image:
        data = image.read()
    if data[:4] != b"\x7fELF" or data[4] != 2:
        raise AssertionError("%s is not a 64-bit ELF file" % path)
    if int.from_bytes(data[16:18], "little") != ELF_SHARED_OBJECT:
        raise AssertionError("%s is not position-independent" % path)
    table = int.from_bytes(data[0x20:0x28], "little")
    entry_size = int.from_bytes(data[0x36:0x38], "little")
    count = int.from_bytes(data[0x38:0x3A], "little")
    end = 0
    for index in range(count):
        header = data[table + index * entry_size:table + (index + 1) * entry_size]
        if int.from_bytes(header[0:4], "little") == PT_LOAD:
            address = int.from_bytes(header[16:24], "little")
            size = int.from_bytes(header[40:48], "little")
            end = max(end, address + size)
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

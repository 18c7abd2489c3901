"""The report of a position-independent build, which the loader places at an address of its own
choosing: the line information is recorded against the file's addresses, so the report has to
take the load offset off before it looks an address up."""

import re
import unittest

import harness
from elf_file import ET_DYN, ElfFile
from harness import FAILED_WRITE
from report import parse_report


def recorded_code_ranges(path):
    """[start, end) of each executable segment, in the addresses the file records."""
    image = ElfFile(path)
    if image.type != ET_DYN:
        raise AssertionError("%s is not position-independent" % path)
    return image.code_ranges()


class RelocatedReport(unittest.TestCase):
    def test_report_names_the_statement_after_relocation(self):
        finished = harness.stdout_full_run()
        self.assertEqual(finished.returncode, FAILED_WRITE)
        report = parse_report(finished.stderr)
        # The loader moved the image off the addresses the file records, far enough that the
        # reported address, taken as a recorded one, lies in none of the file's code: looked up
        # without the load offset taken off, it would find no row at all. Where the image lies
        # is the loader's choice (above all that the file records, or lower, inside the span of
        # a large .bss), so only the file's own code ranges count.
        address = int(report.address, 16)
        code = recorded_code_ranges(harness.Paths.quiz)
        self.assertFalse(any(start <= address < end for start, end in code),
                         "the reported address %#x lies in the file's own code %s: the image was "
                         "not moved off it, and the report's lookup proves nothing"
                         % (address, ", ".join("[%#x, %#x)" % r for r in code)))
        location = re.fullmatch(rb" line (\d+) of (src/[^\r\n]+)", report.location)
        self.assertIsNotNone(location, "no source location in %r" % finished.stderr)
        self.assertIn("end_line", harness.source_line(location.group(2).decode(), int(location.group(1))))


if __name__ == "__main__":
    harness.main()

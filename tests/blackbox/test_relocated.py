"""The report of a position-independent build, which the loader places at an address of its own
choosing: the line information is recorded against the file's addresses, so the report has to
take the load offset off before it looks an address up."""

import re
import unittest

import harness
from elf_file import ET_DYN, ElfFile
from harness import FAILED_WRITE
from report import parse_report


def recorded_range_end(path):
    """The end of the highest loadable segment, in the addresses the file records."""
    image = ElfFile(path)
    if image.type != ET_DYN:
        raise AssertionError("%s is not position-independent" % path)
    return image.loaded_end()


class RelocatedReport(unittest.TestCase):
    def test_report_names_the_statement_after_relocation(self):
        finished = harness.stdout_full_run()
        self.assertEqual(finished.returncode, FAILED_WRITE)
        report = parse_report(finished.stderr)
        # The loader put the image above every address the file records, so an address looked up
        # without the offset taken off would find no row at all.
        self.assertGreater(int(report.address, 16), recorded_range_end(harness.Paths.quiz))
        location = re.fullmatch(rb" line (\d+) of (src/[^\r\n]+)", report.location)
        self.assertIsNotNone(location, "no source location in %r" % finished.stderr)
        self.assertIn("end_line", harness.source_line(location.group(2).decode(), int(location.group(1))))


if __name__ == "__main__":
    harness.main()

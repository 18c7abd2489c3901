"""Windows x64's function table: every function of the program's own code has its RUNTIME_FUNCTION
entry in the exception directory (.pdata), by which the report's walk, a debugger or a profiler
steps through its frame. Read from the built file: its COFF symbol table names each function and
the source file it came from."""

import os
import unittest

import harness
from pe_file import PeFile

IMAGE_FILE_MACHINE_AMD64 = 0x8664

# Beyond a 14-character name, the linker here keeps the first 14 in the file record.
SHORT_FILE_NAME = 14


def own_source_names(source_dir):
    """The file names of the program's own C++ sources."""
    names = set()
    for directory, _, files in os.walk(os.path.join(source_dir, "src")):
        names.update(name for name in files if name.endswith(".cpp"))
    return names


def is_own(recorded, own_names):
    return recorded in own_names or (
        recorded is not None and len(recorded) == SHORT_FILE_NAME
        and any(name.startswith(recorded) for name in own_names))


class FunctionTable(unittest.TestCase):

    def setUp(self):
        self.image = harness.program_image()
        harness.skip_unless(isinstance(self.image, PeFile)
                            and self.image.machine == IMAGE_FILE_MACHINE_AMD64,
                            "only a Windows x64 program has a function table")
        harness.skip_unless(harness.Paths.source_dir, "no project source directory given")

    def test_every_function_of_the_programs_code_has_an_entry(self):
        own_names = own_source_names(harness.Paths.source_dir)
        functions = [(recorded, name, rva) for recorded, name, rva in self.image.function_symbols()
                     if is_own(recorded, own_names)]
        self.assertIn("main", [name for _, name, _ in functions])
        self.assertGreater(len({recorded for recorded, _, _ in functions}), 10,
                           "the symbol table names few of the program's sources: %r" % functions)
        begins = {begin for begin, _, _ in self.image.function_table()}
        missing = ["%s (%s, RVA %#x)" % (name, recorded, rva)
                   for recorded, name, rva in functions if rva not in begins]
        self.assertEqual(missing, [], "functions without a RUNTIME_FUNCTION entry")

    def test_entries_are_sorted_and_disjoint(self):
        # The walk binary-searches the entries by BeginAddress.
        entries = self.image.function_table()
        self.assertGreater(len(entries), 0)
        for (begin, end, _), (next_begin, _, _) in zip(entries, entries[1:]):
            self.assertLess(begin, end)
            self.assertLessEqual(end, next_begin)


if __name__ == "__main__":
    harness.main()

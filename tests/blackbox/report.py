"""The run-time error report as the program must write it on standard error: "Runtime error N at $"
and the failing check's 16 hexadecimal digits, the same address again with its source location,
one line for each caller the walk reached, each "  $" and its digits, and an empty line; every
line ends in 13 10. Where the machine's frames keep no chain to walk, no caller line comes between
the stop's line and the empty one. A program without line information writes every address line
plain: "  $" and the digits alone."""

import re

import harness
from elf_file import PT_INTERP, ElfFile

MAX_CALLER_LINES = 9

FIRST_LINE = re.compile(rb"Runtime error (\d+) at \$([0-9A-F]{16})\r\n\Z")
# A caller's address, and its source location where the start-up code has line information of its
# own (as MinGW's run-time library has).
_CALLER_LINE = re.compile(rb"  \$([0-9A-F]{16})((?: line [1-9][0-9]*)? of [^\r\n]+)?\r\n\Z")
# What follows an address line's digits where its source is known: the line, where the line table
# gives one, and the file.
LOCATION = re.compile(rb"(?: line ([1-9][0-9]*))? of ([^\r\n]+)")
_SOURCE_LINE = re.compile(rb" line [1-9][0-9]* of src/[^\r\n]+")
# Any address line, split into "  $" with its digits and the location after them.
_ADDRESS_LINE = re.compile(rb"(  \$[0-9A-F]{16})(?: line \d+)?(?: of .+)?\Z")
_DIGITS = re.compile(rb"\$[0-9A-F]{16}")


def first_line_start(code):
    """What the report's first line starts with for a stop with exit code `code`."""
    return b"Runtime error %d at $" % code


class Report:
    def __init__(self, code, address, location, callers):
        self.code = code            # the exit code the report names
        self.address = address      # the 16 hexadecimal digits of the failing check's return address
        self.location = location    # the second line after "  $" and the digits
        self.callers = callers      # the caller lines, whole

    def caller_addresses(self):
        return [_CALLER_LINE.match(line).group(1) for line in self.callers]

    def caller_locations(self):
        """Each caller line after "  $" and the digits."""
        return [_CALLER_LINE.match(line).group(2) or b"" for line in self.callers]

    def names_a_source_line(self):
        """Whether the second line names a line of one of the program's own source files."""
        return _SOURCE_LINE.fullmatch(self.location) is not None


def report_lines(stderr):
    lines = stderr.split(b"\r\n")
    if lines[-1] != b"":
        raise AssertionError("the report does not end with a line end: %r" % stderr)
    return [line + b"\r\n" for line in lines[:-1]]


def caller_line_counts():
    """How many caller lines a report of the program under test may have: one to nine where it
    walks its machine's frames, none where it does not. A dynamically linked program (the
    sanitizer build) is entered from the C library's own object, whose return address lies outside
    the program's code and ends the walk before any line: none to nine there."""
    if not harness.frames_walked():
        return range(0, 1)
    image = harness.program_image()
    if isinstance(image, ElfFile) and any(s.type == PT_INTERP for s in image.segments()):
        return range(0, MAX_CALLER_LINES + 1)
    return range(1, MAX_CALLER_LINES + 1)


def parse_report(stderr, caller_counts=None):
    """Checks the report's shape and returns its parts. `caller_counts` is how many caller lines
    it may have, by default caller_line_counts()."""
    lines = report_lines(stderr)
    if len(lines) < 3 or lines[-1] != b"\r\n":
        raise AssertionError("not a report of at least three lines ending in an empty one: %r" % stderr)
    first = FIRST_LINE.match(lines[0])
    if first is None:
        raise AssertionError("bad first report line %r" % lines[0])
    address = first.group(2)
    second_start = b"  $" + address
    if not lines[1].startswith(second_start):
        raise AssertionError("the second line %r does not repeat the address %r" % (lines[1], address))
    callers = lines[2:-1]
    if len(callers) not in (caller_line_counts() if caller_counts is None else caller_counts):
        raise AssertionError("%d caller lines in %r" % (len(callers), stderr))
    for line in callers:
        if _CALLER_LINE.match(line) is None:
            raise AssertionError("bad caller line %r" % line)
    return Report(int(first.group(1)), address, lines[1][len(second_start):-2], callers)


def plain_form(stderr):
    """The report with every address line in the plain form: "  $" and the 16 digits alone."""
    lines = stderr.split(b"\r\n")
    plain = [_ADDRESS_LINE.match(line).group(1) if _ADDRESS_LINE.match(line) else line
             for line in lines[1:]]
    return b"\r\n".join([lines[0]] + plain)


def without_caller_addresses(stderr):
    """The report with the digits of its caller lines, which may lie in another object, left out."""
    lines = stderr.split(b"\r\n")
    return b"\r\n".join(lines[:2] + [_DIGITS.sub(b"$", line) for line in lines[2:]])

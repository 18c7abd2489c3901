"""The few fields of an ELF file that the tests read: its type, machine, loadable segments, sections,
the header of a compressed section, the build ID and where its headers lie, in either class (32-bit
or 64-bit) and either byte order, as the built program's file records them. Where a test damages a
header it needs to know where each field lies in the file, so a section and a compression header
give the file offset and width of the fields a test may change."""

from collections import namedtuple

ET_EXEC = 2
ET_DYN = 3
PT_LOAD = 1
PT_INTERP = 3
PF_X = 1
SHF_COMPRESSED = 0x800
ELFCOMPRESS_ZLIB = 1
ELFCOMPRESS_ZSTD = 2
NT_GNU_BUILD_ID = 3

# (offset, size) of each field, by ELF class (1: 32-bit, 2: 64-bit): the header's, a program
# header's, a section header's, then a compression header's (Elf32_Chdr, Elf64_Chdr), whose own
# size is "chdr_size".
_FIELDS = {
    1: {"phoff": (0x1C, 4), "shoff": (0x20, 4), "ehsize": (0x28, 2), "phentsize": (0x2A, 2),
        "phnum": (0x2C, 2), "shentsize": (0x2E, 2), "shnum": (0x30, 2), "shstrndx": (0x32, 2),
        "p_type": (0, 4), "p_offset": (4, 4), "p_vaddr": (8, 4), "p_filesz": (16, 4),
        "p_memsz": (20, 4), "p_flags": (24, 4),
        "sh_name": (0, 4), "sh_type": (4, 4), "sh_flags": (8, 4), "sh_offset": (16, 4),
        "sh_size": (20, 4),
        "ch_type": (0, 4), "ch_size": (4, 4), "chdr_size": 12},
    2: {"phoff": (0x20, 8), "shoff": (0x28, 8), "ehsize": (0x34, 2), "phentsize": (0x36, 2),
        "phnum": (0x38, 2), "shentsize": (0x3A, 2), "shnum": (0x3C, 2), "shstrndx": (0x3E, 2),
        "p_type": (0, 4), "p_flags": (4, 4), "p_offset": (8, 8), "p_vaddr": (16, 8),
        "p_filesz": (32, 8), "p_memsz": (40, 8),
        "sh_name": (0, 4), "sh_type": (4, 4), "sh_flags": (8, 8), "sh_offset": (24, 8),
        "sh_size": (32, 8),
        "ch_type": (0, 4), "ch_size": (8, 8), "chdr_size": 24},
}

# The byte order of the file's fields, by EI_DATA (1: little-endian, 2: big-endian).
_BYTE_ORDERS = {1: "little", 2: "big"}

Segment = namedtuple("Segment", "type address size flags")
# A section as its header records it; `header` is the file offset of the header itself.
Section = namedtuple("Section", "name type flags offset size header")
# A compressed section's header: its type and declared uncompressed size, its own length (the
# compressed stream follows it), and the file offset of the section's first byte.
CompressionHeader = namedtuple("CompressionHeader", "type size length at")


class ElfFile:
    def __init__(self, path):
        with open(path, "rb") as image:
            self.data = image.read()
        if self.data[:4] != b"\x7fELF" or self.data[4] not in _FIELDS or self.data[5] not in _BYTE_ORDERS:
            raise AssertionError("%s is not an ELF file of a known class and byte order" % path)
        self.fields = _FIELDS[self.data[4]]
        self.byte_order = _BYTE_ORDERS[self.data[5]]

    def _number(self, offset, size):
        return int.from_bytes(self.data[offset:offset + size], self.byte_order)

    def _field(self, base, name):
        offset, size = self.fields[name]
        return self._number(base + offset, size)

    @property
    def type(self):
        return self._number(16, 2)

    @property
    def machine(self):
        return self._number(18, 2)

    def header_size(self):
        """The bytes of the file header, which come before everything else."""
        return self._field(0, "ehsize")

    def section_table(self):
        """(file offset, size) of the section header table."""
        return self._field(0, "shoff"), self._field(0, "shnum") * self._field(0, "shentsize")

    def field_at(self, base, name):
        """(file offset, width) of a field of the header or table entry that starts at `base`."""
        offset, size = self.fields[name]
        return base + offset, size

    def encoded(self, value, width):
        """A field's bytes for `value`, in the file's byte order."""
        return value.to_bytes(width, self.byte_order)

    def sections(self):
        table, _ = self.section_table()
        entry_size = self._field(0, "shentsize")
        headers = [table + index * entry_size for index in range(self._field(0, "shnum"))]
        names = self._field(headers[self._field(0, "shstrndx")], "sh_offset") if headers else 0
        for header in headers:
            name_start = names + self._field(header, "sh_name")
            name = self.data[name_start:self.data.index(b"\0", name_start)].decode("ascii")
            yield Section(name, self._field(header, "sh_type"), self._field(header, "sh_flags"),
                          self._field(header, "sh_offset"), self._field(header, "sh_size"), header)

    def named_sections(self):
        """The sections, as a PE file gives them too."""
        return self.sections()

    def section(self, name):
        found = [section for section in self.sections() if section.name == name]
        if len(found) != 1:
            raise AssertionError("%d sections named %s" % (len(found), name))
        return found[0]

    def size_field(self, section):
        """(file offset, width) of the field that records a section's size in the file."""
        return self.field_at(section.header, "sh_size")

    def compression_header(self, section):
        """The Elf32_Chdr or Elf64_Chdr in front of a compressed section's stream."""
        if not section.flags & SHF_COMPRESSED:
            raise AssertionError("%s is not compressed" % section.name)
        return CompressionHeader(self._field(section.offset, "ch_type"),
                                 self._field(section.offset, "ch_size"),
                                 self.fields["chdr_size"], section.offset)

    def build_id(self):
        """The build ID that the GNU build-ID note records: the note's name size, descriptor size
        and type, each 4 bytes in the file's byte order, then its name and descriptor, each padded
        to 4 bytes."""
        note = self.section(".note.gnu.build-id")
        name_size, descriptor_size, note_type = (self._number(note.offset + at, 4)
                                                 for at in (0, 4, 8))
        name_start = note.offset + 12
        if note_type != NT_GNU_BUILD_ID or self.data[name_start:name_start + name_size] != b"GNU\0":
            raise AssertionError("no GNU build-ID note in .note.gnu.build-id")
        start = name_start + (name_size + 3) // 4 * 4
        return self.data[start:start + descriptor_size]

    def segment_headers(self):
        """The file offset of each program header."""
        table = self._field(0, "phoff")
        entry_size = self._field(0, "phentsize")
        return [table + index * entry_size for index in range(self._field(0, "phnum"))]

    def segment_type(self, header):
        return self._field(header, "p_type")

    def segments(self):
        for header in self.segment_headers():
            yield Segment(self._field(header, "p_type"), self._field(header, "p_vaddr"),
                          self._field(header, "p_memsz"), self._field(header, "p_flags"))

    def runs_at_recorded_addresses(self):
        """Not position-independent: the loader puts it where its file says."""
        return self.type == ET_EXEC

    def is_static_executable(self):
        """Loaded at the addresses it records, with no other object's code beside it."""
        return self.type == ET_EXEC and all(s.type != PT_INTERP for s in self.segments())

    def code_ranges(self):
        """[start, end) of each executable loadable segment, as recorded."""
        return [(s.address, s.address + s.size) for s in self.segments()
                if s.type == PT_LOAD and s.flags & PF_X]

    def loaded_end(self):
        """The end of the highest loadable segment, as recorded."""
        return max(s.address + s.size for s in self.segments() if s.type == PT_LOAD)

"""The few fields of a PE file (a Windows program) that the tests read: its machine, where it asks
to be loaded, its sections by name and where its headers lie, in either optional-header form
(PE32 and PE32+), as the built program's file records them."""

import struct

from elf_file import Section

IMAGE_FILE_DLL = 0x2000
IMAGE_SCN_MEM_EXECUTE = 0x20000000
SECTION_HEADER_SIZE = 40

# The optional header's magic number, and where its ImageBase field lies and how wide it is.
_IMAGE_BASE = {0x10B: (28, "<I"), 0x20B: (24, "<Q")}
_ENTRY_POINT = 16
_SYMBOL_SIZE = 18  # of a COFF symbol table entry; the string table follows the last
_VIRTUAL_SIZE = 8  # in a section header, before SizeOfRawData at 16 and PointerToRawData at 20
_VIRTUAL_ADDRESS = 12
# Where the optional header's data directories begin, by its magic number.
_DATA_DIRECTORIES = {0x10B: 96, 0x20B: 112}
IMAGE_DIRECTORY_ENTRY_EXCEPTION = 3
IMAGE_SYM_CLASS_FILE = 103
IMAGE_SYM_DTYPE_FUNCTION = 0x20
RUNTIME_FUNCTION_SIZE = 12


def is_pe_file(path):
    """Whether the file starts as every PE file does, with the MZ of its DOS header."""
    with open(path, "rb") as image:
        return image.read(2) == b"MZ"


class PeFile:
    byte_order = "little"  # of every field of the format

    def __init__(self, path):
        with open(path, "rb") as image:
            self.data = image.read()
        if self.data[:2] != b"MZ":
            raise AssertionError("%s is not a PE file: no MZ header" % path)
        header = self._unpack("<I", 0x3C)
        if self.data[header:header + 4] != b"PE\0\0":
            raise AssertionError("%s is not a PE file: no PE signature" % path)
        coff = header + 4
        self.machine = self._unpack("<H", coff)
        section_count = self._unpack("<H", coff + 2)
        optional_size = self._unpack("<H", coff + 16)
        self.characteristics = self._unpack("<H", coff + 18)
        optional = coff + 20
        magic = self._unpack("<H", optional)
        if magic not in _IMAGE_BASE:
            raise AssertionError("%s has an optional header of unknown magic %#x" % (path, magic))
        base_offset, base_format = _IMAGE_BASE[magic]
        self.image_base = self._unpack(base_format, optional + base_offset)
        self.entry = self.image_base + self._unpack("<I", optional + _ENTRY_POINT)
        self._directories = optional + _DATA_DIRECTORIES[magic]
        table = optional + optional_size
        self._section_table = table, section_count * SECTION_HEADER_SIZE
        self.sections = [self._section(table + index * SECTION_HEADER_SIZE)
                         for index in range(section_count)]
        self._headers = [table + index * SECTION_HEADER_SIZE for index in range(section_count)]
        symbols, symbol_count = struct.unpack_from("<II", self.data, coff + 8)
        self._symbols = symbols, symbol_count
        self._strings = symbols + symbol_count * _SYMBOL_SIZE

    def _unpack(self, form, offset):
        return struct.unpack_from(form, self.data, offset)[0]

    def _section(self, at):
        """(start address, size in memory, characteristics) of the section header at `at`."""
        size, relative = struct.unpack_from("<II", self.data, at + 8)
        return self.image_base + relative, size, self._unpack("<I", at + 36)

    def _name(self, header):
        """A section's name: in its header, or, where it reads "/N", at offset N of the COFF
        string table, as long names such as .debug_line_str are kept."""
        name = self.data[header:header + 8].rstrip(b"\0")
        if name.startswith(b"/"):
            start = self._strings + int(name[1:])
            name = self.data[start:self.data.index(b"\0", start)]
        return name.decode("ascii")

    def named_sections(self):
        """Each section with its name, characteristics and bytes in the file: as many as its
        size in memory, where the raw data (padded to the file alignment) holds more."""
        for header in self._headers:
            virtual_size, _, raw_size, raw_offset = struct.unpack_from("<IIII", self.data,
                                                                      header + _VIRTUAL_SIZE)
            size = min(virtual_size, raw_size) if virtual_size else raw_size
            yield Section(self._name(header), None, self._unpack("<I", header + 36), raw_offset,
                          size, header)

    def section(self, name):
        found = [section for section in self.named_sections() if section.name == name]
        if len(found) != 1:
            raise AssertionError("%d sections named %s" % (len(found), name))
        return found[0]

    def size_field(self, section):
        """(file offset, width) of the field that bounds a section's bytes: its size in memory."""
        return section.header + _VIRTUAL_SIZE, 4

    def encoded(self, value, width):
        return value.to_bytes(width, self.byte_order)

    def header_size(self):
        """The bytes of the headers in front of the section table: the DOS header and stub, the
        PE signature, the COFF header and the optional header."""
        return self._section_table[0]

    def section_table(self):
        """(file offset, size) of the section table."""
        return self._section_table

    def runs_at_recorded_addresses(self):
        """A program's own image is the first thing mapped into its new process, so the loader
        puts it at the base it records unless it moves it on purpose, as Windows's address-space
        randomisation does and wine does not."""
        return not self.characteristics & IMAGE_FILE_DLL

    def is_static_executable(self):
        """Loaded at the addresses it records, with its start-up code (the C run-time's entry,
        which calls main) in its own code."""
        return self.runs_at_recorded_addresses() and any(
            start <= self.entry < end for start, end in self.code_ranges())

    def code_ranges(self):
        """[start, end) of each executable section, as recorded."""
        return [(start, start + size) for start, size, flags in self.sections
                if flags & IMAGE_SCN_MEM_EXECUTE]

    def data_directory(self, index):
        """(file offset of the entry, RVA, size) of one of the optional header's data
        directories."""
        at = self._directories + 8 * index
        rva, size = struct.unpack_from("<II", self.data, at)
        return at, rva, size

    def section_rva(self, section):
        return self._unpack("<I", section.header + _VIRTUAL_ADDRESS)

    def function_table(self):
        """(BeginAddress, EndAddress, UnwindData) of each RUNTIME_FUNCTION entry of the exception
        directory, as RVAs, read from the section that holds it."""
        _, rva, size = self.data_directory(IMAGE_DIRECTORY_ENTRY_EXCEPTION)
        for section in self.named_sections():
            start = self.section_rva(section)
            if start <= rva and rva + size <= start + section.size:
                at = section.offset + rva - start
                return [struct.unpack_from("<III", self.data, at + i * RUNTIME_FUNCTION_SIZE)
                        for i in range(size // RUNTIME_FUNCTION_SIZE)]
        raise AssertionError("no section holds the exception directory")

    def function_symbols(self):
        """(source file name, symbol name, RVA) of each function in the COFF symbol table, the
        file being the one that the last file record before it names."""
        first, count = self._symbols
        headers = self._headers
        file_name = None
        index = 0
        while index < count:
            at = first + index * _SYMBOL_SIZE
            value, number, kind, storage, aux = struct.unpack_from("<IhHBB", self.data, at + 8)
            if storage == IMAGE_SYM_CLASS_FILE:
                file_name = self._file_name(at + _SYMBOL_SIZE, aux)
            elif kind == IMAGE_SYM_DTYPE_FUNCTION and 0 < number <= len(headers):
                section_rva = self._unpack("<I", headers[number - 1] + _VIRTUAL_ADDRESS)
                yield file_name, self._symbol_name(at), section_rva + value
            index += 1 + aux

    def _file_name(self, at, aux):
        """The name that a file record's auxiliary records hold, or, where their first four bytes
        are 0, the string table holds at the offset in the next four. The linker here keeps at
        most 14 characters of a name that it writes in the records themselves."""
        if self.data[at:at + 4] == b"\0\0\0\0":
            start = self._strings + self._unpack("<I", at + 4)
            return self.data[start:self.data.index(b"\0", start)].decode("utf-8", "replace")
        name = self.data[at:at + _SYMBOL_SIZE * aux]
        return name.split(b"\0", 1)[0].decode("utf-8", "replace")

    def _symbol_name(self, at):
        """A symbol's name: in its record, or, where the first four bytes are 0, at the offset in
        the string table that the next four give."""
        if self.data[at:at + 4] == b"\0\0\0\0":
            start = self._strings + self._unpack("<I", at + 4)
            return self.data[start:self.data.index(b"\0", start)].decode("ascii")
        return self.data[at:at + 8].rstrip(b"\0").decode("ascii")

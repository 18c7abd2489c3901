"""Gives every member of the .deb files named on the command line the mode 100644, in place.

CPack writes debian-binary, control.tar.gz and data.tar.gz to disk, then takes each member's mode
in the .deb's ar archive from the file's own, which the umask of the packing process decides."""
import sys

AR_MAGIC = b"!<arch>\n"
HEADER_SIZE = 60
MODE = slice(40, 48)
SIZE = slice(48, 58)
END = b"`\n"


def set_member_modes(path):
    with open(path, "r+b") as deb:
        data = deb.read()
        if not data.startswith(AR_MAGIC):
            sys.exit("%s is not an ar archive" % path)
        offset = len(AR_MAGIC)
        while offset < len(data):
            header = data[offset:offset + HEADER_SIZE]
            if len(header) != HEADER_SIZE or header[58:60] != END:
                sys.exit("%s: no ar member header at offset %d" % (path, offset))
            size = int(header[SIZE].decode("ascii"))
            deb.seek(offset + MODE.start)
            deb.write(b"100644".ljust(MODE.stop - MODE.start))
            offset += HEADER_SIZE + size + (size & 1)


for name in sys.argv[1:]:
    set_member_modes(name)

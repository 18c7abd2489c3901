#!/usr/bin/env python3
"""Checks every member of the release packages for the mode and the time that make them the same
on every machine: directories 0755, the program 0755, every other file 0644 (a .deb's ar members
too), whatever the umask of the build; every time the stamp's, none the build's, and a zip's DOS
times the stamp's in UTC, whatever the time zone.

Usage: package-members.py STAMP PACKAGE...   (.deb, .tar.gz, .zip)
Prints a line per package; exits 1 if any member is wrong."""
import io
import os
import stat
import sys
import tarfile
import time
import zipfile

PROGRAMS = ("usr/games/quiz", "bin/quiz", "bin/quiz.exe")


def wanted_mode(name, is_dir):
    if is_dir:
        return 0o755
    return 0o755 if name.rstrip("/").endswith(PROGRAMS) else 0o644


def ar_members(data):
    """(name, mode, mtime, contents) of each member of an ar archive."""
    if not data.startswith(b"!<arch>\n"):
        raise ValueError("not an ar archive")
    offset = 8
    while offset < len(data):
        header = data[offset:offset + 60]
        size = int(header[48:58])
        yield (header[0:16].decode().strip().rstrip("/"), int(header[40:48], 8),
               int(header[16:28]), data[offset + 60:offset + 60 + size])
        offset += 60 + size + (size & 1)


def tar_faults(where, archive, stamp):
    faults = []
    for member in archive.getmembers():
        want = wanted_mode(member.name, member.isdir())
        # A symbolic link's own mode means nothing; its time is kept all the same.
        if not member.issym() and stat.S_IMODE(member.mode) != want:
            faults.append("%s %s: mode %04o, not %04o" % (where, member.name, member.mode, want))
        if member.mtime != stamp:
            faults.append("%s %s: time %d, not the stamp %d" % (where, member.name, member.mtime, stamp))
    return faults


def gzip_faults(where, data, stamp):
    # The header's time: none (0) or the stamp, never the time of the packing.
    if data[:2] == b"\x1f\x8b":
        header_time = int.from_bytes(data[4:8], "little")
        if header_time not in (0, stamp):
            return ["%s: the gzip header holds the time %d" % (where, header_time)]
    return []


def deb_faults(path, stamp):
    faults = []
    for name, mode, mtime, contents in ar_members(open(path, "rb").read()):
        where = "%s(%s)" % (path, name)
        if mode & 0o7777 != 0o644:
            faults.append("%s: ar member mode %04o, not 0644" % (where, mode & 0o7777))
        if mtime != stamp:
            faults.append("%s: ar member time %d, not the stamp %d" % (where, mtime, stamp))
        if name.startswith(("control.tar", "data.tar")):
            faults += gzip_faults(where, contents, stamp)
            with tarfile.open(fileobj=io.BytesIO(contents)) as archive:
                if name.startswith("control.tar"):
                    # The control files are data, not programs.
                    for member in archive.getmembers():
                        if member.isfile() and stat.S_IMODE(member.mode) != 0o644:
                            faults.append("%s %s: mode %04o, not 0644"
                                          % (where, member.name, member.mode))
                else:
                    faults += tar_faults(where, archive, stamp)
    return faults


def tgz_faults(path, stamp):
    data = open(path, "rb").read()
    with tarfile.open(fileobj=io.BytesIO(data)) as archive:
        return gzip_faults(path, data, stamp) + tar_faults(path, archive, stamp)


def zip_faults(path, stamp):
    faults = []
    utc = time.gmtime(stamp)
    # DOS times count seconds in twos.
    want = (utc.tm_year, utc.tm_mon, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec // 2 * 2)
    for info in zipfile.ZipFile(path).infolist():
        mode = info.external_attr >> 16
        want_mode = wanted_mode(info.filename, info.is_dir())
        if stat.S_IMODE(mode) != want_mode:
            faults.append("%s %s: mode %04o, not %04o"
                          % (path, info.filename, stat.S_IMODE(mode), want_mode))
        if info.date_time != want:
            faults.append("%s %s: DOS time %r, not the stamp's in UTC %r"
                          % (path, info.filename, info.date_time, want))
    return faults


def main():
    stamp = int(sys.argv[1])
    failed = False
    for path in sys.argv[2:]:
        if not os.path.isfile(path):
            faults = ["%s: no such package" % path]
        elif path.endswith(".deb"):
            faults = deb_faults(path, stamp)
        elif path.endswith(".tar.gz"):
            faults = tgz_faults(path, stamp)
        elif path.endswith(".zip"):
            faults = zip_faults(path, stamp)
        else:
            sys.exit("no check for the package %s" % path)
        for fault in faults:
            print("FAIL %s" % fault, file=sys.stderr)
        if faults:
            failed = True
        else:
            print("ok   %s: every member's mode and time" % path)
    sys.exit(1 if failed else 0)


main()

#!/usr/bin/env python3
"""Writes a "newc" cpio archive from a manifest, with no need for root.

Every entry gets owner 0:0 and the one modification time given, so the archive depends
only on the manifest and the files it names. Manifest lines (blank lines and lines
starting with "#" are ignored; fields are separated by blanks):

  dir   PATH MODE                    a directory
  node  PATH MODE c|b MAJOR MINOR    a character or block device
  fifo  PATH MODE                    a named pipe
  file  PATH MODE SOURCE             a regular file with the contents of SOURCE
  link  PATH TARGET                  a symbolic link (mode 0777)

PATH is the name in the archive (a leading "/" is dropped); MODE is octal.
"""
import argparse
import os
import sys

S_IFDIR, S_IFREG, S_IFLNK, S_IFCHR, S_IFBLK, S_IFIFO = 0o040000, 0o100000, 0o120000, 0o020000, 0o060000, 0o010000


def header(ino, mode, nlink, mtime, size, rmajor, rminor, namesize):
    fields = [ino, mode, 0, 0, nlink, mtime, size, 0, 0, rmajor, rminor, namesize, 0]
    return b"070701" + b"".join(b"%08X" % f for f in fields)


def pad4(n):
    return (4 - n % 4) % 4


class Writer:
    def __init__(self, mtime):
        self.out = bytearray()
        self.ino = 721
        self.mtime = mtime

    def entry(self, name, mode, nlink=1, data=b"", rdev=(0, 0)):
        raw = name.encode() + b"\0"
        self.out += header(self.ino, mode, nlink, self.mtime, len(data), rdev[0], rdev[1], len(raw))
        self.out += raw + b"\0" * pad4(110 + len(raw))
        self.out += data + b"\0" * pad4(len(data))
        self.ino += 1

    def trailer(self):
        self.ino = 0
        self.mtime = 0
        self.entry("TRAILER!!!", 0)


def parse(manifest, w):
    for lineno, line in enumerate(manifest, 1):
        f = line.split()
        if not f or f[0].startswith("#"):
            continue
        kind, name = f[0], f[1].lstrip("/")

        def need(n):
            if len(f) != n:
                sys.exit("%s:%d: %s takes %d fields" % (manifest.name, lineno, kind, n - 1))

        if kind == "dir":
            need(3)
            w.entry(name, S_IFDIR | int(f[2], 8), nlink=2)
        elif kind == "node":
            need(6)
            if f[3] not in ("c", "b"):
                sys.exit("%s:%d: node type must be c or b" % (manifest.name, lineno))
            ftype = S_IFCHR if f[3] == "c" else S_IFBLK
            w.entry(name, ftype | int(f[2], 8), rdev=(int(f[4]), int(f[5])))
        elif kind == "fifo":
            need(3)
            w.entry(name, S_IFIFO | int(f[2], 8))
        elif kind == "file":
            need(4)
            with open(f[3], "rb") as src:
                w.entry(name, S_IFREG | int(f[2], 8), data=src.read())
        elif kind == "link":
            need(3)
            w.entry(name, S_IFLNK | 0o777, data=f[2].encode())
        else:
            sys.exit("%s:%d: unknown entry kind %r" % (manifest.name, lineno, kind))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("manifest", type=argparse.FileType("r"))
    ap.add_argument("output")
    ap.add_argument("--mtime", type=int, default=0, help="modification time of every entry")
    a = ap.parse_args()
    w = Writer(a.mtime)
    parse(a.manifest, w)
    w.trailer()
    tmp = a.output + ".tmp"
    with open(tmp, "wb") as o:
        o.write(w.out)
    os.replace(tmp, a.output)


if __name__ == "__main__":
    main()

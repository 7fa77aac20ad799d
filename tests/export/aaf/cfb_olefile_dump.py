#!/usr/bin/env python3
# Lists a compound file through python3-olefile, which shares no code with
# libgsf: the sector sizes, then one line per storage and stream, sorted:
# path, kind, class id, size and SHA-256 of the bytes. Opening runs at
# Python's default recursion limit, so a directory tree too deep for a
# recursive reader fails here. The tree is walked through each entry's
# children rather than by path, which olefile looks up one sibling at a time.
import hashlib
import sys

import olefile


def walk(ole, entry, path, lines):
    for kid in entry.kids:
        name = path + "/" + kid.name if path else kid.name
        if kid.entry_type == olefile.STGTY_STORAGE:
            lines.append("%s\tstorage\t%s\t0\t-" % (name, kid.clsid))
            walk(ole, kid, name, lines)
        elif kid.entry_type == olefile.STGTY_STREAM:
            data = ole._open(kid.isectStart, kid.size).read()
            if len(data) != kid.size:
                raise ValueError("stream %s: %d of %d bytes" % (name, len(data), kid.size))
            lines.append("%s\tstream\t-\t%d\t%s" % (name, len(data), hashlib.sha256(data).hexdigest()))


def main(path):
    ole = olefile.OleFileIO(path)
    print("sectors %d %d" % (ole.sectorsize, ole.minisectorsize))
    lines = ["\tstorage\t%s\t0\t-" % ole.root.clsid]
    walk(ole, ole.root, "", lines)
    for line in sorted(lines):
        print(line)
    ole.close()


if __name__ == "__main__":
    main(sys.argv[1])

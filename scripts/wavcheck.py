#!/usr/bin/env python3
"""Prints the chunks of a delivered RIFF/RF64 WAVE file, its fmt, ds64 and bext
fields and its iXML text, one "key=value" line each, using the standard library
only, so a delivered file is checked by something other than the program that
wrote it.  Exit status 1 (with a line on stderr) for a file that is not WAVE."""
import os
import struct
import sys


def text(b):
    return b.split(b"\0", 1)[0].decode("latin-1")


def main(path):
    # Read chunk by chunk: a delivered RF64 file may be larger than memory.
    with open(path, "rb") as f:
        return walk(f, os.fstat(f.fileno()).st_size)


def walk(f, length):
    head = f.read(12)
    if len(head) < 12 or head[0:4] not in (b"RIFF", b"RF64") or head[8:12] != b"WAVE":
        print("not a WAVE file", file=sys.stderr)
        return 1
    print("container=%s" % head[0:4].decode())
    print("size32=%d" % struct.unpack_from("<I", head, 4)[0])
    print("length=%d" % length)
    ds64_data = None
    pos = 12
    count = 0
    while pos + 8 <= length and count < 1000:
        f.seek(pos)
        ch = f.read(8)
        cid = ch[0:4].decode("latin-1")
        size = struct.unpack_from("<I", ch, 4)[0]
        body_size = size
        if cid == "data" and size == 0xFFFFFFFF and ds64_data is not None:
            body_size = ds64_data
        body = f.read(min(body_size, 1 << 20))
        print("chunk=%s offset=%d size=%d" % (cid, pos, size))
        if cid == "ds64":
            riff, dsize, frames = struct.unpack_from("<QQQ", body, 0)
            ds64_data = dsize
            print("ds64.riff=%d" % riff)
            print("ds64.data=%d" % dsize)
        elif cid == "fmt ":
            tag, ch, rate, brate, align, bits = struct.unpack_from("<HHIIHH", body, 0)
            print("fmt.tag=%d" % tag)
            print("fmt.channels=%d" % ch)
            print("fmt.rate=%d" % rate)
            print("fmt.bits=%d" % bits)
            if tag == 0xFFFE and len(body) >= 40:
                print("fmt.mask=%d" % struct.unpack_from("<I", body, 20)[0])
        elif cid == "data":
            print("data.bytes=%d" % body_size)
        elif cid == "bext":
            print("bext.description=%s" % text(body[0:256]))
            print("bext.originator=%s" % text(body[256:288]))
            print("bext.originator_reference=%s" % text(body[288:320]))
            print("bext.date=%s" % text(body[320:330]))
            print("bext.time=%s" % text(body[330:338]))
            print("bext.time_reference=%d" % struct.unpack_from("<Q", body, 338)[0])
            print("bext.version=%d" % struct.unpack_from("<H", body, 346)[0])
            history = text(body[602:]).replace("\r\n", "\n").split("\n")
            print("bext.coding_history_first=%s" % history[0])
        elif cid == "smpl" and len(body) >= 36:
            loops = struct.unpack_from("<I", body, 28)[0]
            print("smpl.loops=%d" % loops)
            if loops > 0 and len(body) >= 60:
                ltype, start, end = struct.unpack_from("<III", body, 40)
                print("smpl.loop0=%d %d %d" % (ltype, start, end))
        elif cid == "iXML":
            # Writers pad chunks with NULs; the text itself holds none.
            print("ixml=%s" % body.rstrip(b"\0").decode("utf-8", "replace").replace("\n", "\\n"))
        count += 1
        pos += 8 + body_size + (body_size & 1)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))

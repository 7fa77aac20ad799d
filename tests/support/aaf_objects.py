#!/usr/bin/env python3
# A second reading of an AAF file's objects, from the published stored-format
# description only, over python3-olefile (which shares no code with libgsf).
# Prints one line per object, depth first from the root:
#   <path> <class auid> <pid>:<form>=<value> ...
# data values as hex, strong references as the children's paths in index
# order, weak references as '@' and the keys they name, data streams as
# "<length>:<fnv1a-32>". Damaged files end with "aaf_objects: <reason>" on
# stderr and exit status 2, never a traceback. With --rules the strict
# receivers' rules are checked (aaf_rules.py), one line per fault and exit
# status 3; with --tree the mobs are printed as a tree.
import struct
import sys
import uuid

import olefile

FORM_DATA = 0x82
FORM_STRONG = 0x22
FORM_STRONG_VECTOR = 0x32
FORM_STRONG_SET = 0x3A
FORM_WEAK = 0x02
FORM_WEAK_VECTOR = 0x12
FORM_WEAK_SET = 0x1A
FORM_STREAM = 0x42
MAX_DEPTH = 256


class Damaged(Exception):
    pass


def name_from(value, skip=0):
    raw = value[skip:]
    if len(raw) < 4 or len(raw) % 2 or raw[-2:] != b"\0\0":
        raise Damaged("a stored name without its terminator")
    text = raw[:-2].decode("utf-16-le", errors="replace")
    if "\0" in text:
        raise Damaged("a stored name with a null inside")
    return text


def auid_text(b):
    return "{" + str(uuid.UUID(bytes_le=bytes(b))) + "}"


def fnv(data):
    h = 2166136261
    for x in data:
        h = ((h ^ x) * 16777619) & 0xFFFFFFFF
    return h


class Reading:
    def __init__(self, ole):
        self.ole = ole
        self.objects = []  # [path, clsid bytes, [props]]

    def kids(self, entry):
        return {k.name: k for k in entry.kids}

    def stream(self, entry):
        if entry.entry_type != olefile.STGTY_STREAM:
            raise Damaged("%s is not a stream" % entry.name)
        return self.ole._open(entry.isectStart, entry.size).read()

    def properties(self, data, where):
        if len(data) < 4:
            raise Damaged(where + ": properties stream shorter than its header")
        order, version, count = struct.unpack_from("<BBH", data, 0)
        if order != 0x4C or version != 0x20:
            raise Damaged(where + ": properties stream of unknown byte order or version")
        if 4 + 6 * count > len(data):
            raise Damaged(where + ": properties table past the stream's end")
        table = [struct.unpack_from("<HHH", data, 4 + 6 * i) for i in range(count)]
        at = 4 + 6 * count
        if at + sum(t[2] for t in table) > len(data):
            raise Damaged(where + ": property values past the stream's end")
        props = []
        seen = set()
        for pid, form, size in table:
            if pid in seen:
                raise Damaged(where + ": a property stored twice")
            seen.add(pid)
            props.append([pid, form, data[at:at + size]])
            at += size
        return props

    def child(self, kids, used, name, path, depth):
        k = kids.get(name)
        if k is None or k.entry_type != olefile.STGTY_STORAGE:
            raise Damaged('%s: no storage "%s"' % (path, name))
        if name in used:
            raise Damaged('%s: storage "%s" referenced twice' % (path, name))
        used.add(name)
        return self.read(k, ("" if path == "/" else path) + "/" + name, depth + 1)

    def index(self, kids, name, where):
        k = kids.get(name + " index")
        if k is None or k.entry_type != olefile.STGTY_STREAM:
            raise Damaged('%s: no index stream "%s index"' % (where, name))
        return self.stream(k)

    def read(self, entry, path, depth):
        if depth > MAX_DEPTH:
            raise Damaged(path + ": objects nested too deep")
        kids = self.kids(entry)
        if "properties" not in kids:
            raise Damaged(path + ": no properties stream")
        props = self.properties(self.stream(kids["properties"]), path)
        me = len(self.objects)
        self.objects.append([path, entry.clsid, []])
        used = set()
        out = []
        for pid, form, value in props:
            where = "%s property %x" % (path, pid)
            shown = None
            if form == FORM_STRONG:
                shown = [self.child(kids, used, name_from(value), path, depth)]
            elif form in (FORM_STRONG_VECTOR, FORM_STRONG_SET):
                name = name_from(value)
                ix = self.index(kids, name, where)
                if len(ix) < 12:
                    raise Damaged(where + ": index shorter than its header")
                count = struct.unpack_from("<I", ix, 0)[0]
                keys = []
                if form == FORM_STRONG_VECTOR:
                    if len(ix) != 12 + 4 * count:
                        raise Damaged(where + ": vector index count does not match its stream")
                    locals_ = [struct.unpack_from("<I", ix, 12 + 4 * i)[0] for i in range(count)]
                else:
                    if len(ix) < 15:
                        raise Damaged(where + ": set index shorter than its header")
                    key_size = ix[14]
                    each = 8 + key_size
                    if len(ix) != 15 + each * count:
                        raise Damaged(where + ": set index count does not match its stream")
                    locals_ = []
                    seen = set()
                    for i in range(count):
                        at = 15 + each * i
                        key = ix[at + 8:at + 8 + key_size]
                        if key in seen:
                            continue  # the first of two equal keys is kept
                        seen.add(key)
                        locals_.append(struct.unpack_from("<I", ix, at)[0])
                        keys.append(key)
                shown = [self.child(kids, used, "%s{%x}" % (name, k), path, depth) for k in locals_]
                if form == FORM_STRONG_SET:
                    out.append((pid, form, value, shown, keys))
                    continue
            elif form == FORM_WEAK:
                if len(value) < 5 or value[4] != len(value) - 5:
                    raise Damaged(where + ": weak reference key size does not match")
                shown = ("@", [value[5:]])
            elif form in (FORM_WEAK_VECTOR, FORM_WEAK_SET):
                ix = self.index(kids, name_from(value), where)
                if len(ix) < 9:
                    raise Damaged(where + ": weak index shorter than its header")
                count, _tag, _kpid, key_size = struct.unpack_from("<IHHB", ix, 0)
                if key_size == 0 or len(ix) != 9 + key_size * count:
                    raise Damaged(where + ": weak index count does not match its stream")
                shown = ("@", [ix[9 + key_size * i:9 + key_size * (i + 1)] for i in range(count)])
            elif form == FORM_STREAM:
                name = name_from(value, 1)
                k = kids.get(name)
                if k is None or k.entry_type != olefile.STGTY_STREAM:
                    raise Damaged('%s: no data stream "%s"' % (where, name))
                data = self.stream(k)
                shown = "%d:%08x" % (len(data), fnv(data))
            out.append((pid, form, value, shown, None))
        self.objects[me][2] = out
        return me

    def referenced(self, data):
        # byte order, path count, total pids (terminators included), paths
        if len(data) < 7:
            raise Damaged("the referenced-properties table is shorter than its header")
        if data[0] != 0x4C:
            raise Damaged("the referenced-properties table in a byte order other than little-endian")
        count, total = struct.unpack_from("<HI", data, 1)
        if len(data) != 7 + 2 * total:
            raise Damaged("the referenced-properties table does not match its stream")
        pids = struct.unpack_from("<%dH" % total, data, 7)
        if (total and pids[-1] != 0) or pids.count(0) != count:
            raise Damaged("the referenced-properties table's paths do not match its count")

    def listing(self):
        lines = []
        for path, clsid, props in self.objects:
            # olefile gives the class id already in GUID order, upper case.
            parts = [path, "{" + clsid.lower() + "}" if clsid else auid_text(bytes(16))]
            for pid, form, value, shown, _keys in props:
                if isinstance(shown, list):
                    text = "[" + ",".join(self.objects[i][0] for i in shown) + "]"
                elif isinstance(shown, tuple):
                    text = "@" + ",".join(k.hex() for k in shown[1])
                elif isinstance(shown, str):
                    text = shown
                else:
                    text = value.hex()
                parts.append("%04x:%02x=%s" % (pid, form, text))
            lines.append(" ".join(parts))
        return "\n".join(lines) + "\n"


def main():
    args = sys.argv[1:]
    mode = "listing"
    if args and args[0] in ("--rules", "--tree"):
        mode = args.pop(0)[2:]
    if len(args) != 1:
        print("usage: aaf_objects.py [--rules | --tree] FILE", file=sys.stderr)
        return 2
    try:
        ole = olefile.OleFileIO(args[0])
        reading = Reading(ole)
        reading.read(ole.root, "/", 0)
        kids = reading.kids(ole.root)
        if "referenced properties" in kids:
            reading.referenced(reading.stream(kids["referenced properties"]))
        if mode == "rules":
            import aaf_rules
            faults = aaf_rules.check(reading, args[0])
            for f in faults:
                print(f)
            return 3 if faults else 0
        if mode == "tree":
            import aaf_rules
            sys.stdout.write(aaf_rules.tree(reading))
            return 0
        sys.stdout.write(reading.listing())
    except Damaged as e:
        print("aaf_objects: " + str(e), file=sys.stderr)
        return 2
    except Exception as e:  # olefile's own refusals
        print("aaf_objects: %s" % e, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())

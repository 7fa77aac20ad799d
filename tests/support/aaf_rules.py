# The rules a strict receiver of our AAF files holds them to, checked over
# the second reading (aaf_objects.py), from the object specification and the
# file's own meta-dictionary; and a tree of the mobs for tests to compare
# with what they built. Each fault is one line "rule N: what"; a rule that
# cannot be checked because the file lacks what it needs is a fault of it.
import struct
import urllib.parse
import uuid

COMPOSITION = "{0d010101-0101-3500-060e-2b3402060101}"
MASTER = "{0d010101-0101-3600-060e-2b3402060101}"
SOURCE = "{0d010101-0101-3700-060e-2b3402060101}"
SOURCE_CLIP = "{0d010101-0101-1100-060e-2b3402060101}"
SEQUENCE = "{0d010101-0101-0f00-060e-2b3402060101}"
TRANSITION = "{0d010101-0101-1700-060e-2b3402060101}"
OPERATION_GROUP = "{0d010101-0101-0a00-060e-2b3402060101}"
WAVE = "{0d010101-0101-2c00-060e-2b3402060101}"
CONSTANT = "{0d010101-0101-3d00-060e-2b3402060101}"
VARYING = "{0d010101-0101-3e00-060e-2b3402060101}"
MOB_LABEL = bytes.fromhex("060a2b340101010501010f20")
CLASS_NAMES = {
    COMPOSITION: "CompositionMob", MASTER: "MasterMob", SOURCE: "SourceMob", SOURCE_CLIP: "SourceClip",
    SEQUENCE: "Sequence", TRANSITION: "Transition", OPERATION_GROUP: "OperationGroup", WAVE: "WAVEDescriptor",
    CONSTANT: "ConstantValue", VARYING: "VaryingValue",
    "{0d010101-0101-0900-060e-2b3402060101}": "Filler",
    "{0d010101-0101-1400-060e-2b3402060101}": "Timecode",
    "{0d010101-0101-0800-060e-2b3402060101}": "CommentMarker",
    "{0d010101-0101-4100-060e-2b3402060101}": "DescriptiveMarker",
    "{0d010101-0101-3b00-060e-2b3402060101}": "TimelineMobSlot",
    "{0d010101-0101-3900-060e-2b3402060101}": "EventMobSlot",
    "{0d010101-0101-3200-060e-2b3402060101}": "NetworkLocator",
    "{0d010101-0101-3f00-060e-2b3402060101}": "TaggedValue",
    "{0d010101-0101-1900-060e-2b3402060101}": "ControlPoint",
}

USAGES = {
    "{0d010102-0101-0500-060e-2b3404010101}": "Usage_SubClip",
    "{0d010102-0101-0700-060e-2b3404010101}": "Usage_TopLevel",
    "{0d010102-0101-0800-060e-2b3404010101}": "Usage_LowerLevel",
}


def auid_text(b):
    return "{" + str(uuid.UUID(bytes_le=bytes(b))) + "}"


class Graph:
    def __init__(self, reading):
        self.objects = reading.objects
        self.parent = {}
        for i, (_path, _clsid, props) in enumerate(self.objects):
            for pid, form, value, shown, keys in props:
                if isinstance(shown, list):
                    for k in shown:
                        self.parent[k] = i

    def cls(self, i):
        c = self.objects[i][1]
        return "{" + c.lower() + "}" if c else ""

    def entry(self, i, pid):
        for e in self.objects[i][2]:
            if e[0] == pid:
                return e
        return None

    def val(self, i, pid):
        e = self.entry(i, pid)
        return e[2] if e else None

    def kids(self, i, pid):
        e = self.entry(i, pid)
        return e[3] if e and isinstance(e[3], list) else []

    def weak(self, i, pid):
        e = self.entry(i, pid)
        return e[3][1] if e and isinstance(e[3], tuple) else []

    def i64(self, i, pid):
        v = self.val(i, pid)
        return struct.unpack("<q", v)[0] if v is not None and len(v) == 8 else None

    def u32(self, i, pid):
        v = self.val(i, pid)
        return struct.unpack("<I", v)[0] if v is not None and len(v) == 4 else None

    def rat(self, i, pid):
        v = self.val(i, pid)
        return struct.unpack("<ii", v) if v is not None and len(v) == 8 else None

    def text(self, i, pid):
        v = self.val(i, pid)
        if v is None or len(v) < 2:
            return None
        return v[:-2].decode("utf-16-le", errors="replace")

    def under(self, i, cls):
        """The nearest holder of object i of class cls."""
        seen = 0
        while i in self.parent and seen < 1000:
            i = self.parent[i]
            seen += 1
            if self.cls(i) == cls:
                return i
        return None

    def mob_of(self, i):
        seen = 0
        while i in self.parent and seen < 1000:
            i = self.parent[i]
            seen += 1
            if self.cls(i) in (COMPOSITION, MASTER, SOURCE):
                return i
        return None


def wav_info(path):
    """(channels, rate, bits, block align, frames, format) of a WAV, or None."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError:
        return None
    if len(data) < 12 or data[:4] != b"RIFF" or data[8:12] != b"WAVE":
        return None
    at, fmt, size = 12, None, None
    while at + 8 <= len(data):
        cid, n = data[at:at + 4], struct.unpack_from("<I", data, at + 4)[0]
        if cid == b"fmt " and n >= 16:
            fmt = struct.unpack_from("<HHIIHH", data, at + 8)
        elif cid == b"data":
            size = min(n, len(data) - at - 8)
        at += 8 + n + (n & 1)
    if not fmt or size is None or fmt[4] == 0:
        return None
    return (fmt[1], fmt[2], fmt[5], fmt[4], size // fmt[4], fmt[0])


def file_url_path(url):
    """The local path a file URL names by RFC 8089: the "file" scheme, an
    empty or "localhost" authority, an absolute path, percent-decoded as
    UTF-8; None for anything else."""
    parts = urllib.parse.urlsplit(url)
    if parts.scheme != "file" or parts.netloc not in ("", "localhost") or parts.query or parts.fragment:
        return None
    if not url.lower().startswith("file://") or not parts.path.startswith("/"):
        return None
    return urllib.parse.unquote(parts.path, encoding="utf-8", errors="surrogateescape")


def check(reading, aaf_path):
    g = Graph(reading)
    faults = []

    def fault(rule, what):
        faults.append("rule %d: %s" % (rule, what))

    header = (g.kids(0, 0x0002) or [None])[0]
    meta = (g.kids(0, 0x0001) or [None])[0]
    if header is None or meta is None:
        return ["rule 9: no header or no meta-dictionary"]
    content = (g.kids(header, 0x3B03) or [None])[0]
    dictionary = (g.kids(header, 0x3B04) or [None])[0]
    if content is None or dictionary is None:
        return ["rule 9: the header has no content or no dictionary"]
    mobs = g.kids(content, 0x1901)

    def defs(pid):
        return {bytes(g.val(d, 0x1B01) or b""): d for d in g.kids(dictionary, pid)}

    datadefs, opdefs, paramdefs = defs(0x2605), defs(0x2603), defs(0x2604)

    # 1: one composition.
    comps = [m for m in mobs if g.cls(m) == COMPOSITION]
    if len(comps) != 1:
        fault(1, "%d composition mobs" % len(comps))

    # 2: MobIDs.
    by_id = {}
    for m in mobs:
        mid = g.val(m, 0x4401)
        if mid is None or len(mid) != 32 or mid == bytes(32):
            fault(2, "mob %s has a zero or missing MobID" % g.objects[m][0])
            continue
        if mid[:12] != MOB_LABEL:
            fault(2, "mob %s has a MobID without the UMID label" % g.objects[m][0])
        if mid in by_id:
            fault(2, "MobID %s held by two mobs" % mid.hex())
        else:
            by_id[mid] = m

    def slots(m):
        return {g.u32(s, 0x4801): s for s in g.kids(m, 0x4403)}

    # 3: source clips resolve.
    for i in range(len(g.objects)):
        if g.cls(i) != SOURCE_CLIP:
            continue
        mob = g.mob_of(i)
        sid = g.val(i, 0x1101) or bytes(32)
        slot = g.u32(i, 0x1102)
        if sid == bytes(32):
            desc = (g.kids(mob, 0x4701) or [None])[0] if mob is not None else None
            if mob is None or g.cls(mob) != SOURCE or desc is None or g.cls(desc) != WAVE:
                fault(3, "a zero source reference outside a file source mob (%s)" % g.objects[i][0])
            continue
        target = by_id.get(bytes(sid))
        if target is None:
            fault(3, "a source clip names a mob the file does not hold (%s)" % g.objects[i][0])
            continue
        if slot not in slots(target):
            fault(3, "a source clip names slot %s, which its mob lacks (%s)" % (slot, g.objects[i][0]))
        if mob is not None and g.cls(mob) == MASTER and g.cls(target) != SOURCE:
            fault(3, "a master mob references a %s" % CLASS_NAMES.get(g.cls(target), g.cls(target)))
        if mob is not None and g.cls(mob) == COMPOSITION and g.cls(target) != MASTER:
            fault(3, "the composition references a %s" % CLASS_NAMES.get(g.cls(target), g.cls(target)))

    # 4: essence descriptors.
    if g.kids(content, 0x1902):
        fault(4, "the file embeds essence")
    for m in mobs:
        if g.cls(m) != SOURCE:
            continue
        desc = (g.kids(m, 0x4701) or [None])[0]
        if desc is None or g.cls(desc) != WAVE:
            fault(4, "source mob %s has no WAVE descriptor" % g.objects[m][0])
            continue
        rate, length = g.rat(desc, 0x3001), g.i64(desc, 0x3002)
        for s in g.kids(m, 0x4403):
            if g.rat(s, 0x4B01) != rate:
                fault(4, "a descriptor's sample rate %s unlike its slot's edit rate %s" % (rate, g.rat(s, 0x4B01)))
            for seg in g.kids(s, 0x4803):
                if g.i64(seg, 0x0202) != length:
                    fault(4, "a descriptor's length %s unlike its clip's %s" % (length, g.i64(seg, 0x0202)))
        summary = g.val(desc, 0x3801) or b""
        ok = len(summary) == 44 and summary[:4] == b"RIFF" and summary[8:16] == b"WAVEfmt "
        if ok:
            fmt_tag, ch, srate, bps, align, bits = struct.unpack_from("<HHIIHH", summary, 20)
            dsize = struct.unpack_from("<I", summary, 40)[0]
            want = min((length or 0) * 3, 0xFFFFFFFF)
            ok = (fmt_tag, ch, bits, align) == (1, 1, 24, 3) and rate and srate == rate[0] and dsize == want \
                and bps == srate * 3 and summary[36:40] == b"data"
        if not ok:
            fault(4, "source mob %s: the summary is not a mono 24-bit PCM header of its length" % g.objects[m][0])
        locs = g.kids(desc, 0x2F01)
        url = g.text(locs[0], 0x4001) if locs else None
        wav = file_url_path(url) if url else None
        if wav is None:
            fault(4, "source mob %s has no absolute file URL as its locator (%s)" % (g.objects[m][0], url))
            continue
        info = wav_info(wav)
        if info is None:
            fault(4, "the locator names %s, which is not a WAV file" % url)
            continue
        if info[4] != length:
            fault(4, "the descriptor's length %s unlike the %d frames of %s" % (length, info[4], url))
        if ok and (info[0], info[1], info[2], info[3]) != (1, srate, 24, 3):
            fault(4, "the summary disagrees with %s" % url)

    # 5 to 8, per object.
    for i in range(len(g.objects)):
        c = g.cls(i)
        dd = g.weak(i, 0x0201)
        if g.entry(i, 0x0201) is not None and (not dd or bytes(dd[0]) not in datadefs):
            fault(5, "a component's data definition does not resolve (%s)" % g.objects[i][0])
        if c == SEQUENCE:
            comps_ = g.kids(i, 0x1001)
            mine = g.weak(i, 0x0201)
            for k in comps_:
                if g.weak(k, 0x0201) != mine:
                    fault(5, "a sequence holds a component of another data definition (%s)" % g.objects[k][0])
            total = 0
            for n, k in enumerate(comps_):
                ln = g.i64(k, 0x0202) or 0
                if g.cls(k) == TRANSITION:
                    total -= ln
                    where = g.objects[k][0]
                    if n == 0 or n == len(comps_) - 1:
                        fault(6, "a transition first or last in a sequence (%s)" % where)
                    if n > 0 and g.cls(comps_[n - 1]) == TRANSITION:
                        fault(6, "two transitions in a row (%s)" % where)
                    for nb in (comps_[n - 1] if n > 0 else None, comps_[n + 1] if n + 1 < len(comps_) else None):
                        if nb is not None and g.cls(nb) != TRANSITION and (g.i64(nb, 0x0202) or 0) < ln:
                            fault(6, "a transition longer than its neighbour (%s)" % where)
                else:
                    total += ln
            if g.i64(i, 0x0202) != total:
                fault(6, "a sequence's length %s unlike its components' %d (%s)" % (g.i64(i, 0x0202), total,
                                                                                    g.objects[i][0]))
        if c in (COMPOSITION, MASTER, SOURCE):
            ids = [g.u32(s, 0x4801) for s in g.kids(i, 0x4403)]
            for sid in set(ids):
                if ids.count(sid) > 1:
                    fault(7, "slot ID %s twice in mob %s" % (sid, g.objects[i][0]))
        if c == TRANSITION and not g.kids(i, 0x1801):
            fault(8, "a transition without its operation group (%s)" % g.objects[i][0])
        if c == OPERATION_GROUP:
            op = g.weak(i, 0x0B01)
            if not op or bytes(op[0]) not in opdefs:
                fault(8, "an operation group's definition does not resolve (%s)" % g.objects[i][0])
        if c in (CONSTANT, VARYING):
            pd = g.val(i, 0x4C01)
            if pd is None or bytes(pd) not in paramdefs:
                fault(8, "a parameter's definition does not resolve (%s)" % g.objects[i][0])

    # 9: required properties, by the file's own meta-dictionary; the header.
    classes = {}
    for cd in g.kids(meta, 0x0003):
        ident = bytes(g.val(cd, 0x0005) or b"")
        parent = g.weak(cd, 0x0008)
        req = set()
        for pd in g.kids(cd, 0x0009):
            opt = g.val(pd, 0x000C)
            lid = g.val(pd, 0x000D)
            if opt is not None and opt[:1] == b"\x00" and lid is not None and len(lid) == 2:
                req.add((struct.unpack("<H", lid)[0], g.text(pd, 0x0006)))
        classes[ident] = (g.text(cd, 0x0006), bytes(parent[0]) if parent else ident, req)
    for i, (path, clsid, _props) in enumerate(g.objects):
        if not path.startswith("/Header-2") and path != "/Header-2":
            continue
        key = uuid.UUID(clsid).bytes_le if clsid else b""
        if key not in classes:
            fault(9, "no class definition for %s (%s)" % (g.cls(i), path))
            continue
        name = classes[key][0]
        seen = 0
        while key in classes and seen < 64:
            for pid, pname in classes[key][2]:
                if pid != 0x0101 and g.entry(i, pid) is None:
                    fault(9, "%s lacks its required property %s (%s)" % (name, pname, path))
            if classes[key][1] == key:
                break
            key = classes[key][1]
            seen += 1
    if g.val(header, 0x3B01) != b"\x49\x49":
        fault(9, "the header's byte order is not 0x4949")
    if g.val(header, 0x3B05) != b"\x01\x01":
        fault(9, "the header's version is not 1.1")
    if g.u32(header, 0x3B07) != 1:
        fault(9, "the header's object model version is not 1")
    if len(g.kids(header, 0x3B06)) < 1:
        fault(9, "the header has no identification")
    return faults


def tree(reading):
    """The mobs as an indented tree: class names and the values a test sets."""
    g = Graph(reading)
    header = g.kids(0, 0x0002)[0]
    content = g.kids(header, 0x3B03)[0]
    dictionary = g.kids(header, 0x3B04)[0]
    names = {}
    for pid in (0x2603, 0x2604, 0x2605, 0x2609):
        for d in g.kids(dictionary, pid):
            names[bytes(g.val(d, 0x1B01) or b"")] = g.text(d, 0x1B02)
    mob_names = {bytes(g.val(m, 0x4401) or b""): g.text(m, 0x4402) for m in g.kids(content, 0x1901)}
    lines = []

    def indirect(v):
        if v is None or len(v) < 17:
            return "?"
        body = v[17:]
        if len(body) == 8:
            return "%d/%d" % struct.unpack("<ii", body)
        if len(body) == 4:
            return "%d" % struct.unpack("<i", body)
        return body.hex()

    def show(i, depth, label):
        c = g.cls(i)
        parts = [label + CLASS_NAMES.get(c, c)]
        for pid, fmt, tag in ((0x4402, "s", "name"), (0x4801, "u", "id"), (0x4802, "s", "name"),
                              (0x4B01, "r", "rate"), (0x4901, "r", "rate"), (0x0202, "q", "len"),
                              (0x1802, "q", "cut"), (0x1201, "q", "start"), (0x1102, "u", "slot"),
                              (0x1501, "q", "tc"), (0x1502, "h", "fps"), (0x0601, "q", "pos"),
                              (0x0602, "s", "comment"), (0x5001, "s", "tag"), (0x5003, "i", "value"),
                              (0x4D01, "i", "value"), (0x1A02, "i", "value"), (0x1A03, "r", "time")):
            v = g.val(i, pid)
            if v is None:
                continue
            if fmt == "s":
                parts.append('%s="%s"' % (tag, g.text(i, pid)))
            elif fmt == "u":
                parts.append("%s=%d" % (tag, struct.unpack("<I", v)[0]))
            elif fmt == "h":
                parts.append("%s=%d" % (tag, struct.unpack("<H", v)[0]))
            elif fmt == "q":
                parts.append("%s=%d" % (tag, struct.unpack("<q", v)[0]))
            elif fmt == "r":
                parts.append("%s=%d/%d" % ((tag,) + struct.unpack("<ii", v)))
            elif fmt == "i":
                parts.append("%s=%s" % (tag, indirect(v)))
        for pid, tag in ((0x0B01, "op"), (0x4E01, "interp")):
            for k in g.weak(i, pid):
                parts.append('%s="%s"' % (tag, names.get(bytes(k), "?")))
        usage = g.val(i, 0x4408)
        if usage is not None:
            parts.append('usage="%s"' % USAGES.get(auid_text(usage), auid_text(usage)))
        pd = g.val(i, 0x4C01)
        if pd is not None:
            parts.append('param="%s"' % names.get(bytes(pd), "?"))
        sid = g.val(i, 0x1101)
        if sid is not None:
            parts.append('ref="%s"' % (mob_names.get(bytes(sid)) if sid != bytes(32) else ""))
        lines.append("  " * depth + " ".join(parts))
        for pid, _form, _value, shown, _keys in g.objects[i][2]:
            if isinstance(shown, list) and pid not in (0x4701,):
                for k in shown:
                    show(k, depth + 1, "")

    for m in g.kids(content, 0x1901):
        show(m, 0, "")
    return "\n".join(lines) + "\n"

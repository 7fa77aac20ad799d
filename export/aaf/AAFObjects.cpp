/*
 * Turns a tree of objects in memory into the nested storages and streams of a compound file, and
 * reads such storages back into a flat graph. Writing recurses from WriteRoot: an object becomes a
 * storage, its owned objects become child storages, its collections get an index stream, and its
 * property values go into a "properties" stream whose entries name those children. Reading follows
 * the same names down again and appends objects parent first, so object 0 is the root and links
 * are indexes into one list. Weak references hold just a tag and a key, so ReadGraph resolves them
 * in a second pass, once the whole tree is loaded. The encoders and decoders of each index stream
 * are pairs and must change together.
 */
#include "export/aaf/AAFObjects.h"

#include "platform/ForkJoin.h"
#include "platform/Seams.h"
#include "platform/Utf8.h"

#include <atomic>
#include <cstdio>
#include <map>
#include <set>
#include <unordered_map>

using AAFStored::Reader;
using AAFStored::Writer;

namespace AAFObjects {

// The SDK's squeeze: a name longer than room keeps its first half, one '-',
// and the end that fills the rest.
static std::u16string ObjSqueeze(const std::u16string& name, size_t room)
{
    // A name that fits is kept whole. With room 16, the 20 letters a to t become
    // "abcdefgh-nopqrst": eight from the front, the dash, and the last seven, so the result fills
    // the room exactly.
    if (name.size() <= room)
        return name;
    std::u16string out;
    const size_t half = room / 2;
    for (size_t i = 0; i < room; i++) {
        if (i < half)
            out += name[i];
        else if (i == half)
            out += u'-';
        else
            out += name[name.size() - (room - i)];
    }
    return out;
}

// v in lower-case hex without leading zeros, as "%x" gives it: every element
// of every collection is named with one.
static std::string ObjHex(uint32_t v)
{
    // Eight digits are enough for the largest 32-bit value, FFFFFFFF.
    char t[8];
    int n = 0;
    // The test comes after the digit, so zero gives "0" and not an empty string. Digits come out
    // lowest first and are reversed below.
    do {
        t[n++] = "0123456789abcdef"[v & 15];
        v >>= 4;
    } while (v);
    std::string out(n, '0');
    for (int i = 0; i < n; i++)
        out[i] = t[n - 1 - i];
    return out;
}

static std::string ObjToUtf8(const std::u16string& s)
{
    // Only what ToUtf16 accepted comes back here; a plain re-encoding.
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        uint32_t c = s[i];
        // A high and a low surrogate make one code point: D83D DE00 gives 0x10000 + (0x3D << 10) +
        // 0x200 = 0x1F600. The bound on i + 1 keeps a high surrogate at the end of the string from
        // reading past it.
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000) {
            c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            i++;
        }
        Utf8Text::Append(out, c);
    }
    return out;
}

// Builds the squeezed property name, a dash and the id in hex, at most size - 1 UTF-16 units long.
// For size 32 and a four-digit id the name gets 26 units, and 26 + 1 + 4 = 31, which leaves the
// last of a compound file's 32 name units for the terminator. Lengths are counted in UTF-16 units,
// so the squeeze happens before the text goes back to UTF-8.
static std::string ObjMangle(const std::string& propertyName, uint16_t pid, size_t size)
{
    std::u16string name;
    // A name that can't be converted still yields a usable one, "?-" and the id; the id then does
    // all the telling apart.
    if (!CompoundFile::ToUtf16(propertyName, name))
        name.assign(1, u'?');
    const std::string p = ObjHex(pid);
    return ObjToUtf8(ObjSqueeze(name, size - p.size() - 2)) + "-" + p;
}

std::string ReferenceName(const std::string& propertyName, uint16_t pid)
{
    return ObjMangle(propertyName, pid, 32);
}

// Ten units are held back because an element's name adds "{", up to eight hex digits and "}". A
// collection name of 21 units therefore grows to 31 at most, and the " index" suffix takes six.
std::string CollectionName(const std::string& propertyName, uint16_t pid)
{
    return ObjMangle(propertyName, pid, 32 - 10);
}

// Element 31 of a collection is named by the collection name followed by "{1f}". Writer and reader
// both build names here, so the local key in an index stream is enough to find the element's
// storage.
std::string ElementName(const std::string& collectionName, uint32_t localKey)
{
    const std::string hex = ObjHex(localKey);
    std::string out;
    out.reserve(collectionName.size() + hex.size() + 2);
    out += collectionName;
    out += '{';
    out += hex;
    out += '}';
    return out;
}

std::string IndexName(const std::string& collectionName)
{
    return collectionName + " index";
}

// The value is tag, key id, a one-byte key size and the key, so a 16-byte key makes 21 bytes. The
// size byte limits a key to 255 bytes.
void EncodeWeakRef(const WeakRef& w, std::vector<uint8_t>& out)
{
    Writer wr;
    wr.U16(w.tag);
    wr.U16(w.keyPid);
    wr.U8((uint8_t)w.key.size());
    wr.Bytes(w.key.data(), w.key.size());
    out = std::move(wr.out);
}

bool DecodeWeakRef(const std::vector<uint8_t>& value, WeakRef& out, std::string& reason)
{
    Reader r(value);
    out.tag = r.U16();
    out.keyPid = r.U16();
    const uint8_t size = r.U8();
    // The size must match what is left exactly, so both a cut-off key and trailing bytes are
    // refused.
    if (r.failed || r.Left() != size) {
        reason = "a weak reference's key size does not match its value";
        return false;
    }
    // The reader stands just behind the five header bytes here, and the rest of the value is the
    // key.
    out.key.assign(value.begin() + (long)r.at, value.end());
    return true;
}

// Twelve bytes of header (count, first and last free key) come before four bytes per element. The
// order of the keys is the order of the vector.
void EncodeVectorIndex(const VectorIndex& v, std::vector<uint8_t>& out)
{
    Writer w;
    w.U32((uint32_t)v.localKeys.size());
    w.U32(v.firstFreeKey);
    w.U32(v.lastFreeKey);
    for (uint32_t k : v.localKeys)
        w.U32(k);
    out = std::move(w.out);
}

bool DecodeVectorIndex(const std::vector<uint8_t>& data, VectorIndex& out, std::string& reason)
{
    Reader r(data);
    const uint32_t count = r.U32();
    out.firstFreeKey = r.U32();
    out.lastFreeKey = r.U32();
    // The division comes first so that a huge count is refused before count * 4 is formed, which
    // could wrap where size_t has 32 bits. Passing this test also bounds the resize below by the
    // size of the stream.
    if (r.failed || r.Left() / 4 < count || r.Left() != (size_t)count * 4) {
        reason = "a vector index's count does not match its stream";
        return false;
    }
    out.localKeys.resize(count);
    for (uint32_t i = 0; i < count; i++)
        out.localKeys[i] = r.U32();
    return true;
}

// The key size is written once in the header, while each key is written at its own length. Every
// key must therefore be keySize long, or the reader loses its place; ObjWriteTo checks this before
// it adds an entry.
void EncodeSetIndex(const SetIndex& s, std::vector<uint8_t>& out)
{
    Writer w;
    w.U32((uint32_t)s.entries.size());
    w.U32(s.firstFreeKey);
    w.U32(s.lastFreeKey);
    w.U16(s.keyPid);
    w.U8(s.keySize);
    for (const SetEntry& e : s.entries) {
        w.U32(e.localKey);
        w.U32(e.referenceCount);
        w.Bytes(e.key.data(), e.key.size());
    }
    out = std::move(w.out);
}

bool DecodeSetIndex(const std::vector<uint8_t>& data, SetIndex& out, std::string& reason)
{
    Reader r(data);
    const uint32_t count = r.U32();
    out.firstFreeKey = r.U32();
    out.lastFreeKey = r.U32();
    out.keyPid = r.U16();
    out.keySize = r.U8();
    // An entry is its local key, its reference count and the key, 24 bytes for a 16-byte key. It
    // is never less than 8, so the division below can't be by zero even when the key size is.
    const size_t each = 8 + (size_t)out.keySize;
    if (r.failed || r.Left() / each < count || r.Left() != (size_t)count * each) {
        reason = "a set index's count does not match its stream";
        return false;
    }
    out.entries.resize(count);
    for (SetEntry& e : out.entries) {
        e.localKey = r.U32();
        e.referenceCount = r.U32();
        e.key.resize(out.keySize);
        r.Take(e.key.data(), out.keySize);
    }
    return !r.failed;
}

void EncodeWeakIndex(const WeakIndex& wi, std::vector<uint8_t>& out)
{
    Writer w;
    w.U32((uint32_t)wi.keys.size());
    w.U16(wi.tag);
    w.U16(wi.keyPid);
    w.U8(wi.keySize);
    for (const std::vector<uint8_t>& k : wi.keys)
        w.Bytes(k.data(), k.size());
    out = std::move(w.out);
}

bool DecodeWeakIndex(const std::vector<uint8_t>& data, WeakIndex& out, std::string& reason)
{
    Reader r(data);
    const uint32_t count = r.U32();
    out.tag = r.U16();
    out.keyPid = r.U16();
    out.keySize = r.U8();
    // The zero test has to stand before the division. It also means that a list with no keys must
    // still state a key size, which ObjWriteTo provides for.
    if (r.failed || out.keySize == 0 || r.Left() / out.keySize < count || r.Left() != (size_t)count * out.keySize) {
        reason = "a weak index's count does not match its stream";
        return false;
    }
    out.keys.assign(count, std::vector<uint8_t>(out.keySize));
    for (std::vector<uint8_t>& k : out.keys)
        r.Take(k.data(), k.size());
    return !r.failed;
}

// The position of a path in this table is the tag by which weak references name it, so reordering
// the paths redirects every reference already written with a tag.
void EncodeReferencedProperties(const std::vector<PropertyPath>& paths, std::vector<uint8_t>& out)
{
    Writer w;
    uint32_t total = 0;
    // The total counts ids and one closing zero per path: paths of two and three ids give 3 + 4 =
    // 7, so 14 bytes follow the header. Zero ends a path, so it can't be used as an id within one.
    for (const PropertyPath& p : paths)
        total += (uint32_t)p.size() + 1;
    w.U8(AAFStored::kByteOrderLittle);
    w.U16((uint16_t)paths.size());
    w.U32(total);
    for (const PropertyPath& p : paths) {
        for (uint16_t pid : p)
            w.U16(pid);
        w.U16(0);
    }
    out = std::move(w.out);
}

bool DecodeReferencedProperties(const std::vector<uint8_t>& data, std::vector<PropertyPath>& out,
                                std::string& reason)
{
    Reader r(data);
    const uint8_t order = r.U8();
    const uint16_t count = r.U16();
    const uint32_t total = r.U32();
    if (r.failed || order != AAFStored::kByteOrderLittle || r.Left() / 2 < total || r.Left() != (size_t)total * 2) {
        reason = "the referenced-properties table does not match its stream";
        return false;
    }
    out.clear();
    PropertyPath cur;
    // Two zeros in a row give an empty path, which still takes a place in the table, so the tags
    // of later paths don't shift.
    for (uint32_t i = 0; i < total; i++) {
        const uint16_t pid = r.U16();
        if (pid == 0) {
            out.push_back(cur);
            cur.clear();
        } else {
            cur.push_back(pid);
        }
    }
    // Ids left in cur mean that the last path had no closing zero.
    if (!cur.empty() || out.size() != count) {
        reason = "the referenced-properties table's paths do not match its count";
        return false;
    }
    return true;
}

// ---- writing

static bool ObjNameValue(const std::string& name, std::vector<uint8_t>& out)
{
    Writer w;
    if (!w.String(name))
        return false;
    out = std::move(w.out);
    return true;
}

// Wraps bytes as a stream entry; data is taken by value so that callers can move large streams in
// without a copy.
static CompoundFile::Entry ObjStream(const std::string& name, std::vector<uint8_t> data)
{
    CompoundFile::Entry e;
    e.name = name;
    e.data = std::move(data);
    return e;
}

// The stored name of a property and that name as its value holds it, for
// each (local id, kind) a thread has written: the names of a file's hundred
// thousand objects come from a few dozen properties.
struct ObjNameCache {
    // The property name the slot was built from, compared on each use because one id may come with
    // different names.
    std::string property;
    std::string name;
    std::vector<uint8_t> value;
};

// The slot key is the id with bit 16 set for collections, so id 0x4402 uses 0x4402 as a reference
// and 0x14402 as a collection, whose name is squeezed shorter. The map is per thread and needs no
// lock. Later insertions leave the returned reference valid, but a call with the same id and kind
// and another property name overwrites what it refers to.
static const ObjNameCache& ObjCachedName(const std::string& propertyName, uint16_t pid, bool collection)
{
    static thread_local std::unordered_map<uint32_t, ObjNameCache> t_names;
    ObjNameCache& c = t_names[(uint32_t)pid | (collection ? 0x10000u : 0u)];
    if (c.name.empty() || c.property != propertyName) {
        c.property = propertyName;
        c.name = collection ? CollectionName(propertyName, pid) : ReferenceName(propertyName, pid);
        c.value.clear();
        ObjNameValue(c.name, c.value);
    }
    return c;
}

// Opens the error texts of the writer; the reader puts the object's path in front instead.
static std::string ObjWhat(uint16_t pid)
{
    return "property " + ObjHex(pid) + ": ";
}

// Collections of this many elements or more are written on workers.
static constexpr size_t kObjWriteParallelFrom = 256;
// Set on a worker writing elements: its own collections stay on it.
static thread_local bool t_objWriteParallel = false;

// consume: the object's bytes move into the storage (the root's own objects,
// written once); otherwise they are copied and object is left as it was.
static bool ObjWriteTo(WriteObject& object, CompoundFile::Entry& storage, std::string& reason, bool consume)
{
    storage.storage = true;
    // The class id goes into the storage entry itself and not into a property; ObjReadObject takes
    // it back from there.
    AAFStored::AUIDBytes(object.classId, storage.classId);
    std::vector<AAFStored::Property> props;
    props.reserve(object.properties.size());
    // Each property's storages and streams, and the properties stream: the
    // children are moved once, not on every growth.
    size_t children = 1;
    // Data and weak references live wholly in the properties stream and add no child. A strong set
    // of three adds four, its elements and its index; the other forms add one.
    for (const WriteProperty& wp : object.properties)
        children += wp.form == AAFStored::kFormData || wp.form == AAFStored::kFormWeakRef ? 0
            : wp.form == AAFStored::kFormStrongVector || wp.form == AAFStored::kFormStrongSet
            ? wp.objects.size() + 1
            : 1;
    storage.children.reserve(storage.children.size() + children);
    for (WriteProperty& wp : object.properties) {
        AAFStored::Property p;
        p.pid = wp.pid;
        p.form = wp.form;
        switch (wp.form) {
        case AAFStored::kFormData:
            p.value = consume ? std::move(wp.value) : wp.value;
            break;
        case AAFStored::kFormStrongRef: {
            // An absent optional reference has to be left out of the object's properties, since an
            // empty one fails the whole write.
            if (wp.objects.size() != 1) {
                reason = ObjWhat(wp.pid) + "a strong reference needs one object";
                return false;
            }
            // Name and value are both copied out before the recursion below, because a nested
            // object may refill this cache slot.
            const ObjNameCache& named = ObjCachedName(wp.name, wp.pid, false);
            const std::string& name = named.name;
            p.value = named.value;
            CompoundFile::Entry child;
            child.name = name;
            if (!ObjWriteTo(wp.objects[0], child, reason, consume))
                return false;
            storage.children.push_back(std::move(child));
            break;
        }
        case AAFStored::kFormStrongVector:
        case AAFStored::kFormStrongSet: {
            const bool set = wp.form == AAFStored::kFormStrongSet;
            const ObjNameCache& named = ObjCachedName(wp.name, wp.pid, true);
            // Copied: the workers below fill caches of their own.
            const std::string name = named.name;
            p.value = named.value;
            // Keys and objects are matched by position, so their counts must agree before the loop
            // below indexes both.
            if (set && wp.keys.size() != wp.objects.size()) {
                reason = ObjWhat(wp.pid) + "a set needs one key per element";
                return false;
            }
            VectorIndex vi;
            SetIndex si;
            si.keyPid = wp.keyPid;
            // The stated size wins, then the first key's length. An empty set with neither gets
            // zero, which DecodeSetIndex accepts.
            si.keySize = wp.keySize ? wp.keySize : wp.keys.empty() ? 0 : (uint8_t)wp.keys[0].size();
            // A file's tens of thousands of mobs and components are written
            // on a few threads, each element into a storage of its own, taken
            // in order (the first failing element gives the reason).
            std::vector<CompoundFile::Entry> made;
            // With 255 elements the loop below writes them in turn; from 256 on, workers fill made
            // first. Writing by copy stays on the calling thread, and so do collections nested in
            // an element that a worker is writing.
            if (consume && !t_objWriteParallel && wp.objects.size() >= kObjWriteParallelFrom) {
                const size_t n = wp.objects.size();
                made.resize(n);
                std::vector<std::string> reasons(n);
                // Chars and not bools: vector<bool> packs its flags into shared words, and workers
                // setting neighbouring flags would race.
                std::vector<char> ok(n, 0);
                std::atomic<size_t> next{0};
                // Between one and six threads: a reported count of 0 still gives one, and 16 gives
                // six.
                ForkJoin(std::min<size_t>(std::max(Seams::HardwareThreads(), 1u), 6), [&](size_t) {
                    t_objWriteParallel = true;
                    // The shared counter hands each index to one worker, so made, ok, reasons and
                    // wp.objects need no lock as long as a worker touches only its own j.
                    for (size_t j; (j = next.fetch_add(1)) < n;) {
                        made[j].name = ElementName(name, (uint32_t)j);
                        ok[j] = ObjWriteTo(wp.objects[j], made[j], reasons[j], true);
                        // The spent object is freed here on the worker, but its place in the
                        // vector stays, since the size of wp.objects is used again for the loop
                        // and the free key.
                        wp.objects[j] = WriteObject{};
                    }
                    // The flag belongs to the thread and outlives this work, so leaving it set
                    // would keep later large collections on that thread from being split.
                    t_objWriteParallel = false;
                });
                // Scanning in index order makes the reported reason independent of which worker
                // failed first.
                for (size_t j = 0; j < n; j++)
                    if (!ok[j]) {
                        reason = reasons[j];
                        return false;
                    }
            }
            for (size_t i = 0; i < wp.objects.size(); i++) {
                CompoundFile::Entry child;
                // made is empty unless the workers ran, and then it holds one finished storage per
                // element.
                if (!made.empty()) {
                    child = std::move(made[i]);
                } else {
                    child.name = ElementName(name, (uint32_t)i);
                    if (!ObjWriteTo(wp.objects[i], child, reason, consume))
                        return false;
                }
                storage.children.push_back(std::move(child));
                if (set) {
                    if (wp.keys[i].size() != si.keySize) {
                        reason = ObjWhat(wp.pid) + "a set's keys differ in size";
                        return false;
                    }
                    // The local key is the element's position, the same number its storage name
                    // was built from. The reference count is written as 1.
                    si.entries.push_back({(uint32_t)i, 1, consume ? std::move(wp.keys[i]) : wp.keys[i]});
                } else {
                    vi.localKeys.push_back((uint32_t)i);
                }
            }
            // Keys 0 to n - 1 are taken, so three elements make 3 the first free key. Both indexes
            // are set, though just one of them is encoded.
            vi.firstFreeKey = si.firstFreeKey = (uint32_t)wp.objects.size();
            std::vector<uint8_t> index;
            if (set)
                EncodeSetIndex(si, index);
            else
                EncodeVectorIndex(vi, index);
            storage.children.push_back(ObjStream(IndexName(name), std::move(index)));
            break;
        }
        case AAFStored::kFormWeakRef: {
            if (wp.keys.size() != 1) {
                reason = ObjWhat(wp.pid) + "a weak reference needs one key";
                return false;
            }
            EncodeWeakRef({wp.tag, wp.keyPid, wp.keys[0]}, p.value);
            break;
        }
        case AAFStored::kFormWeakVector:
        case AAFStored::kFormWeakSet: {
            const ObjNameCache& named = ObjCachedName(wp.name, wp.pid, true);
            const std::string& name = named.name;
            p.value = named.value;
            WeakIndex wi;
            wi.tag = wp.tag;
            wi.keyPid = wp.keyPid;
            // An empty list falls back to 16, because DecodeWeakIndex refuses a key size of zero
            // even when there are no keys.
            wi.keySize = wp.keySize ? wp.keySize : wp.keys.empty() ? 16 : (uint8_t)wp.keys[0].size();
            wi.keys = consume ? std::move(wp.keys) : wp.keys;
            for (const std::vector<uint8_t>& k : wp.keys)
                if (k.size() != wi.keySize) {
                    reason = ObjWhat(wp.pid) + "weak keys differ in size";
                    return false;
                }
            std::vector<uint8_t> index;
            EncodeWeakIndex(wi, index);
            storage.children.push_back(ObjStream(IndexName(name), std::move(index)));
            break;
        }
        case AAFStored::kFormDataStream: {
            const ObjNameCache& named = ObjCachedName(wp.name, wp.pid, false);
            const std::string& name = named.name;
            // Unlike the other named forms, the value starts with a byte-order byte before the
            // stream's name; the reader skips it by passing 1 to ObjReadName.
            p.value.push_back(AAFStored::kByteOrderLittle);
            p.value.insert(p.value.end(), named.value.begin(), named.value.end());
            storage.children.push_back(ObjStream(name, consume ? std::move(wp.stream) : wp.stream));
            break;
        }
        default:
            reason = ObjWhat(wp.pid) + "unknown stored form";
            return false;
        }
        props.push_back(std::move(p));
    }
    // The properties are encoded after the loop, since their values hold the child names settled
    // in it. A failure here or earlier leaves storage partly filled, so a caller must drop it.
    std::vector<uint8_t> bytes;
    if (!AAFStored::EncodeProperties(props, bytes, reason))
        return false;
    storage.children.push_back(ObjStream("properties", std::move(bytes)));
    return true;
}

// The children are added to those storage already has; nothing is cleared first. The whole write
// runs on the calling thread.
bool WriteObjectTo(const WriteObject& object, CompoundFile::Entry& storage, std::string& reason)
{
    // Only read: nothing of object is moved.
    return ObjWriteTo(const_cast<WriteObject&>(object), storage, reason, false);
}

// Takes both trees by value because writing consumes them: their bytes are moved into root, which
// keeps large streams from existing twice. After a failure root holds an incomplete tree.
bool WriteRoot(WriteObject metaDictionary, WriteObject header, const std::vector<PropertyPath>& paths,
               CompoundFile::Entry& root, std::string& reason)
{
    WriteObject r;
    AAFStored::ParseAUID(kRootClass, r.classId);
    r.properties.resize(2);
    WriteProperty& md = r.properties[0];
    md.pid = kPidRootMetaDictionary;
    md.form = AAFStored::kFormStrongRef;
    md.name = "MetaDictionary";
    md.objects.push_back(std::move(metaDictionary));
    WriteProperty& h = r.properties[1];
    h.pid = kPidRootHeader;
    h.form = AAFStored::kFormStrongRef;
    h.name = "Header";
    h.objects.push_back(std::move(header));
    // Anything root held before is dropped, so the tree starts with no children.
    root = CompoundFile::Entry();
    if (!ObjWriteTo(r, root, reason, true))
        return false;
    std::vector<uint8_t> table;
    EncodeReferencedProperties(paths, table);
    // This stream hangs directly under the root with no property that refers to it, so ReadGraph
    // looks it up by this fixed name.
    root.children.push_back(ObjStream("referenced properties", std::move(table)));
    return true;
}

// ---- reading

namespace {

// Shared by the whole recursive read: the graph being filled and the reason of the failure that
// ended it.
struct ObjReadState {
    Graph* g = nullptr;
    std::string reason;
};

const CompoundFile::Entry* ObjChild(const CompoundFile::Entry& s, const std::string& name)
{
    for (const CompoundFile::Entry& c : s.children)
        if (c.name == name)
            return &c;
    return nullptr;
}

bool ObjReadName(const std::vector<uint8_t>& value, size_t skip, std::string& out)
{
    // This guards the subtraction below, which would wrap for a value shorter than skip. An empty
    // name counts as unreadable too.
    if (value.size() < skip)
        return false;
    Reader r(value.data() + skip, value.size() - skip);
    out = r.String();
    return !r.failed && !out.empty();
}

// Declared ahead because it and ObjReadChild call each other, one level deeper each time.
bool ObjReadObject(ObjReadState& st, const CompoundFile::Entry& s, const std::string& path, int depth, int& index);

// A storage's children by name, made once per object: a set of many
// thousand mobs is looked up one element at a time.
using ObjNames = std::unordered_map<std::string, const CompoundFile::Entry*>;

const CompoundFile::Entry* ObjFind(const ObjNames& names, const std::string& name)
{
    auto it = names.find(name);
    return it == names.end() ? nullptr : it->second;
}

// Looks the storage up among its parent's children, reads it and hands back its place in the graph
// through index. The set used belongs to one parent object, so a storage named by two of its
// properties, or twice in one collection, is refused and can't become two objects.
bool ObjReadChild(ObjReadState& st, const ObjNames& names, const std::string& name, const std::string& path,
                  int depth, std::set<std::string>& used, int& index)
{
    const CompoundFile::Entry* c = ObjFind(names, name);
    if (!c || !c->storage) {
        st.reason = path + ": no storage \"" + name + "\"";
        return false;
    }
    if (!used.insert(name).second) {
        st.reason = path + ": storage \"" + name + "\" referenced twice";
        return false;
    }
    // The root's path is already "/", so it is left out here to give "/Header-2" style paths and
    // not a doubled slash.
    return ObjReadObject(st, *c, (path == "/" ? "" : path) + "/" + name, depth + 1, index);
}

bool ObjReadObject(ObjReadState& st, const CompoundFile::Entry& s, const std::string& path, int depth, int& index)
{
    // The root has depth 0, so a depth equal to the limit is still read. The check stops a deeply
    // nested input from exhausting the stack.
    if (depth > kMaxDepth) {
        st.reason = path + ": objects nested deeper than " + std::to_string(kMaxDepth);
        return false;
    }
    ObjNames names;
    names.reserve(s.children.size());
    // The map points into the entry tree, which must stay unchanged during the read. Of two
    // children with the same name the first is kept.
    for (const CompoundFile::Entry& c : s.children)
        names.emplace(c.name, &c);
    const CompoundFile::Entry* ps = ObjFind(names, "properties");
    if (!ps || ps->storage) {
        st.reason = path + ": no properties stream";
        return false;
    }
    std::vector<AAFStored::Property> props;
    std::string why;
    if (!AAFStored::DecodeProperties(ps->data.data(), ps->data.size(), props, why)) {
        st.reason = path + ": " + why;
        return false;
    }
    // The object is appended before its children are read, which gives it a lower index than
    // anything it owns. Its place is remembered as a number because reading children grows the
    // vector and can move every object.
    index = (int)st.g->objects.size();
    {
        ReadObject o;
        o.path = path;
        AAFStored::Reader r(s.classId, 16);
        o.classId = r.Auid();
        st.g->objects.push_back(std::move(o));
    }
    std::set<std::string> used;
    for (const AAFStored::Property& p : props) {
        ReadProperty rp;
        rp.pid = p.pid;
        rp.form = p.form;
        // The raw value is kept for every form, beside whatever is decoded from it below.
        rp.value = p.value;
        const std::string where = path + " property " + ObjHex(p.pid) + ": ";
        std::string name;
        switch (p.form) {
        case AAFStored::kFormStrongRef: {
            if (!ObjReadName(p.value, 0, name)) {
                st.reason = where + "unreadable storage name";
                return false;
            }
            int child = -1;
            if (!ObjReadChild(st, names, name, path, depth, used, child))
                return false;
            rp.objects.push_back(child);
            break;
        }
        case AAFStored::kFormStrongVector:
        case AAFStored::kFormStrongSet: {
            if (!ObjReadName(p.value, 0, name)) {
                st.reason = where + "unreadable collection name";
                return false;
            }
            const CompoundFile::Entry* ix = ObjFind(names, IndexName(name));
            if (!ix || ix->storage) {
                st.reason = where + "no index stream \"" + IndexName(name) + "\"";
                return false;
            }
            std::vector<uint32_t> keys;
            if (p.form == AAFStored::kFormStrongVector) {
                VectorIndex vi;
                if (!DecodeVectorIndex(ix->data, vi, why)) {
                    st.reason = where + why;
                    return false;
                }
                keys = vi.localKeys;
            } else {
                SetIndex si;
                if (!DecodeSetIndex(ix->data, si, why)) {
                    st.reason = where + why;
                    return false;
                }
                std::set<std::vector<uint8_t>> seen;
                for (const SetEntry& e : si.entries) {
                    // A dropped element is skipped in both lists, so rp.keys and rp.objects stay
                    // matched by position, as ReadGraph needs. Its storage is never opened.
                    if (!seen.insert(e.key).second) {
                        st.g->notes.push_back(where + "a key held twice; the first kept");
                        continue;
                    }
                    keys.push_back(e.localKey);
                    rp.keys.push_back(e.key);
                }
            }
            // Elements are read in the order of the index stream, not in the order of the
            // storages, so a vector keeps its sequence even where its local keys have gaps.
            for (uint32_t k : keys) {
                int child = -1;
                if (!ObjReadChild(st, names, ElementName(name, k), path, depth, used, child))
                    return false;
                rp.objects.push_back(child);
            }
            break;
        }
        case AAFStored::kFormWeakRef: {
            WeakRef w;
            if (!DecodeWeakRef(p.value, w, why)) {
                st.reason = where + why;
                return false;
            }
            rp.keys.push_back(w.key);
            rp.tag = w.tag;
            break;
        }
        case AAFStored::kFormWeakVector:
        case AAFStored::kFormWeakSet: {
            if (!ObjReadName(p.value, 0, name)) {
                st.reason = where + "unreadable collection name";
                return false;
            }
            const CompoundFile::Entry* ix = ObjFind(names, IndexName(name));
            WeakIndex wi;
            if (!ix || ix->storage || !DecodeWeakIndex(ix->data, wi, why)) {
                st.reason = where + (ix ? why : "no index stream \"" + IndexName(name) + "\"");
                return false;
            }
            // The keys are stored unresolved; the sets they point into may not have been read yet.
            rp.keys = wi.keys;
            rp.tag = wi.tag;
            break;
        }
        case AAFStored::kFormDataStream: {
            const CompoundFile::Entry* ds = nullptr;
            if (ObjReadName(p.value, 1, name))
                ds = ObjFind(names, name);
            if (!ds || ds->storage) {
                st.reason = where + "no data stream \"" + name + "\"";
                return false;
            }
            rp.streamName = name;
            rp.stream = ds->data;
            break;
        }
        default:
            break; // data and unknown forms stay raw
        }
        // The object is looked up by index again, since a reference taken before the recursion
        // could be dangling by now.
        st.g->objects[(size_t)index].properties.push_back(std::move(rp));
    }
    return true;
}

// The object a property path names, from the root, through single strong
// references; the last id names the set itself.
const ReadProperty* ObjFollowPath(const Graph& g, const PropertyPath& path)
{
    // Object 0 is the root, because ObjReadObject appends it first. For a path of three ids the
    // first two must be strong references to one object each, and the third must be a strong set.
    // An empty path, a missing id or another form gives null.
    int obj = 0;
    for (size_t i = 0; i < path.size(); i++) {
        const ReadProperty* found = nullptr;
        for (const ReadProperty& p : g.objects[(size_t)obj].properties)
            if (p.pid == path[i])
                found = &p;
        if (!found)
            return nullptr;
        if (i + 1 == path.size())
            return found->form == AAFStored::kFormStrongSet ? found : nullptr;
        if (found->form != AAFStored::kFormStrongRef || found->objects.size() != 1)
            return nullptr;
        obj = found->objects[0];
    }
    return nullptr;
}

} // namespace

// Clears out and fills it anew. A broken storage or table ends the read with a reason, while a
// reference that can't be resolved is just noted. After a failure out may hold the objects read so
// far.
bool ReadGraph(const CompoundFile::Entry& root, Graph& out, std::string& reason)
{
    out = Graph();
    ObjReadState st;
    st.g = &out;
    int rootIndex = -1;
    if (!ObjReadObject(st, root, "/", 0, rootIndex)) {
        reason = st.reason;
        return false;
    }
    const CompoundFile::Entry* rp = ObjChild(root, "referenced properties");
    // A file without this stream is still read; its weak keys then all resolve to nothing.
    if (rp && !rp->storage) {
        if (!DecodeReferencedProperties(rp->data, out.referencedPaths, reason))
            return false;
    }
    // Resolve weak references: each tag names a set; its key is looked up
    // among the set's keys.
    std::vector<std::map<std::vector<uint8_t>, int>> tables(out.referencedPaths.size());
    for (size_t t = 0; t < out.referencedPaths.size(); t++) {
        const ReadProperty* set = ObjFollowPath(out, out.referencedPaths[t]);
        if (!set) {
            out.notes.push_back("referenced path " + std::to_string(t) + " names no set");
            continue;
        }
        for (size_t i = 0; i < set->keys.size() && i < set->objects.size(); i++)
            tables[t].emplace(set->keys[i], set->objects[i]);
    }
    for (ReadObject& o : out.objects) {
        for (ReadProperty& p : o.properties) {
            if (p.form != AAFStored::kFormWeakRef && p.form != AAFStored::kFormWeakVector &&
                p.form != AAFStored::kFormWeakSet)
                continue;
            const uint16_t tag = p.tag;
            for (const std::vector<uint8_t>& k : p.keys) {
                int target = -1;
                // A tag past the end of the table is treated like a key that isn't found.
                if (tag < tables.size()) {
                    auto it = tables[tag].find(k);
                    if (it != tables[tag].end())
                        target = it->second;
                }
                // A target is added even when it is -1, so targets and keys keep the same length
                // and order.
                p.targets.push_back(target);
                if (target < 0)
                    out.notes.push_back(o.path + " property " + ObjHex(p.pid) + ": weak key names nothing");
            }
        }
    }
    return true;
}

static std::string ObjHexBytes(const std::vector<uint8_t>& b)
{
    static const char* kDigits = "0123456789abcdef";
    std::string s;
    s.reserve(b.size() * 2);
    for (uint8_t x : b) {
        s += kDigits[x >> 4];
        s += kDigits[x & 15];
    }
    return s;
}

// Writes one line per object in graph order: path, class id, then each property as id, form and
// content. Owned objects appear by path and weak references by their keys, so the text doesn't
// depend on object numbers. Notes and resolved targets are not listed.
std::string Listing(const Graph& graph)
{
    std::string out;
    // The longest text put here is a stream's length and hash, at most 20 + 1 + 8 characters and
    // the terminator.
    char t[64];
    for (const ReadObject& o : graph.objects) {
        out += o.path;
        out += ' ';
        out += AAFStored::AUIDText(o.classId);
        for (const ReadProperty& p : o.properties) {
            std::snprintf(t, sizeof(t), " %04x:%02x=", p.pid, p.form);
            out += t;
            switch (p.form) {
            case AAFStored::kFormStrongRef:
            case AAFStored::kFormStrongVector:
            case AAFStored::kFormStrongSet:
                out += '[';
                for (size_t i = 0; i < p.objects.size(); i++) {
                    if (i)
                        out += ',';
                    out += graph.objects[(size_t)p.objects[i]].path;
                }
                out += ']';
                break;
            case AAFStored::kFormWeakRef:
            case AAFStored::kFormWeakVector:
            case AAFStored::kFormWeakSet:
                out += '@';
                for (size_t i = 0; i < p.keys.size(); i++) {
                    if (i)
                        out += ',';
                    out += ObjHexBytes(p.keys[i]);
                }
                break;
            case AAFStored::kFormDataStream: {
                // A stream is listed as its length and a 32-bit hash of its bytes, which keeps
                // large media out of the text. The multiplication wraps by design of unsigned
                // arithmetic, and the order of the bytes affects the result.
                uint32_t h = 2166136261u;
                for (uint8_t x : p.stream)
                    h = (h ^ x) * 16777619u;
                std::snprintf(t, sizeof(t), "%zu:%08x", p.stream.size(), h);
                out += t;
                break;
            }
            // Plain data and unknown forms are shown as the hex of their whole value, so a form
            // this code can't decode still shows up in a comparison.
            default:
                out += ObjHexBytes(p.value);
            }
        }
        out += '\n';
    }
    return out;
}

} // namespace AAFObjects

#include "export/aaf/AAFFile.h"

#include "platform/ForkJoin.h"
#include "platform/Memory.h"
#include "platform/Seams.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <unordered_map>

using AAFModel::ClassInfo;
using AAFModel::PropertyInfo;
using AAFModel::TypeInfo;
using AAFModel::TypeKind;

namespace AAFFile {

static std::string FileHex(uint32_t v)
{
    char t[16];
    std::snprintf(t, sizeof(t), "%04x", v);
    return t;
}

// What the writer needs of one property of one class, found once per save:
// a file holds a hundred thousand objects of a few dozen classes.
struct FileWriteProperty {
    const PropertyInfo* p = nullptr;
    const TypeInfo* t = nullptr;
    uint16_t form = 0;
    uint16_t keyPid = 0; // strong sets, weak references
    uint8_t keySize = 0; // strong sets
    uint16_t tag = 0;    // weak references
    // The direct save's: the stored name of the child storage, stream or
    // collection (UTF-16), that name as the property's value holds it, and
    // the collection's index stream name.
    std::u16string name;
    std::vector<uint8_t> nameValue;
    std::u16string indexName;
};

struct FileWriteState {
    const File* f = nullptr;
    std::vector<AAFObjects::PropertyPath>* paths = nullptr;
    std::string reason;
    std::unordered_map<uint32_t, FileWriteProperty> known; // (class << 16 | local id)
};

// The referenced-properties tag of a weak reference type: its target path as
// local ids from the root, entered on first use.
static bool FileTag(const File& f, const TypeInfo& weak, std::vector<AAFObjects::PropertyPath>& paths, uint16_t& tag,
                    uint16_t& keyPid, std::string& reason)
{
    AAFObjects::PropertyPath path;
    const ClassInfo* at = nullptr;
    if (weak.targetPath.empty()) {
        reason = weak.name + ": no target path";
        return false;
    }
    if (weak.targetPath[0] == "Header") {
        path.push_back(AAFObjects::kPidRootHeader);
        at = AAFModel::FindClass(f.model, "Header");
    } else if (weak.targetPath[0] == "MetaDictionary") {
        path.push_back(AAFObjects::kPidRootMetaDictionary);
        at = AAFModel::FindClass(f.model, "MetaDictionary");
    }
    for (size_t i = 1; i < weak.targetPath.size() && at; i++) {
        const PropertyInfo* p = AAFModel::FindProperty(f.model, *at, weak.targetPath[i]);
        const TypeInfo* t = p ? AAFModel::TypeOf(f.model, *p) : nullptr;
        if (!p || !t) {
            at = nullptr;
            break;
        }
        path.push_back(p->pid);
        const TypeInfo* ref = t->kind == TypeKind::Set ? AAFModel::ElementOf(f.model, *t) : t;
        at = ref ? AAFModel::FindClass(f.model, ref->referencedClass) : nullptr;
    }
    const ClassInfo* target = AAFModel::FindClass(f.model, weak.referencedClass);
    const PropertyInfo* u = target ? AAFModel::UniqueProperty(f.model, *target) : nullptr;
    if (!at || !u) {
        reason = weak.name + ": its target path does not resolve";
        return false;
    }
    keyPid = u->pid;
    for (size_t i = 0; i < paths.size(); i++)
        if (paths[i] == path) {
            tag = (uint16_t)i;
            return true;
        }
    tag = (uint16_t)paths.size();
    paths.push_back(path);
    return true;
}

// The writer's view of property pid on class c (index cls); false with the
// reason when it has none. Only what succeeds is kept.
static bool FileWriteLookup(FileWriteState& st, const ClassInfo* c, int cls, uint16_t pid,
                            const FileWriteProperty*& out)
{
    const uint32_t key = (uint32_t)cls << 16 | pid;
    auto it = st.known.find(key);
    if (it != st.known.end()) {
        out = &it->second;
        return true;
    }
    const File& f = *st.f;
    FileWriteProperty w;
    w.p = AAFModel::FindProperty(f.model, *c, pid);
    w.t = w.p ? AAFModel::TypeOf(f.model, *w.p) : nullptr;
    if (!w.p || !w.t) {
        st.reason = c->name + ": a value of no property (" + FileHex(pid) + ")";
        return false;
    }
    const TypeInfo* t = w.t;
    w.form = AAFModel::StoredForm(f.model, *t);
    if (w.form == AAFStored::kFormStrongSet) {
        const TypeInfo* e = AAFModel::ElementOf(f.model, *t);
        const ClassInfo* ec = e ? AAFModel::FindClass(f.model, e->referencedClass) : nullptr;
        const PropertyInfo* u = ec ? AAFModel::UniqueProperty(f.model, *ec) : nullptr;
        const TypeInfo* ut = u ? AAFModel::TypeOf(f.model, *u) : nullptr;
        w.keyPid = u ? u->pid : 0;
        w.keySize = ut && ut->name == "MobIDType" ? 32 : 16;
    } else if (w.form == AAFStored::kFormWeakRef || w.form == AAFStored::kFormWeakVector ||
               w.form == AAFStored::kFormWeakSet) {
        const TypeInfo* weak = w.form == AAFStored::kFormWeakRef ? t : AAFModel::ElementOf(f.model, *t);
        if (!weak || !FileTag(f, *weak, *st.paths, w.tag, w.keyPid, st.reason))
            return false;
    }
    out = &st.known.emplace(key, w).first->second;
    return true;
}

static bool FileWrite(FileWriteState& st, ObjectId id, int depth, AAFObjects::WriteObject& out)
{
    const File& f = *st.f;
    const ClassInfo* c = ClassOf(f, id);
    if (!c) {
        st.reason = "a reference to no object";
        return false;
    }
    if (depth > kMaxDepth) {
        st.reason = "objects nested deeper than " + std::to_string(kMaxDepth);
        return false;
    }
    const int cls = f.objects[id].cls;
    out.classId = c->id;
    out.properties.clear();
    out.properties.reserve(f.objects[id].values.size());
    for (const Value& v : f.objects[id].values) {
        const FileWriteProperty* known = nullptr;
        if (!FileWriteLookup(st, c, cls, v.pid, known))
            return false;
        const PropertyInfo* p = known->p;
        out.properties.emplace_back();
        AAFObjects::WriteProperty& wp = out.properties.back();
        wp.pid = v.pid;
        wp.form = known->form;
        wp.name = p->name;
        switch (wp.form) {
        case AAFStored::kFormData:
            wp.value = v.data;
            break;
        case AAFStored::kFormDataStream:
            wp.stream = v.data;
            break;
        case AAFStored::kFormStrongRef:
        case AAFStored::kFormStrongVector:
        case AAFStored::kFormStrongSet: {
            if (wp.form == AAFStored::kFormStrongRef && v.objects.size() != 1) {
                st.reason = c->name + " property " + p->name + ": a strong reference to nothing";
                return false;
            }
            if (wp.form == AAFStored::kFormStrongSet) {
                wp.keyPid = known->keyPid;
                wp.keySize = known->keySize;
                wp.keys.reserve(v.objects.size());
            }
            wp.objects.resize(v.objects.size());
            for (size_t i = 0; i < v.objects.size(); i++) {
                if (!FileWrite(st, v.objects[i], depth + 1, wp.objects[i]))
                    return false;
                if (wp.form == AAFStored::kFormStrongSet) {
                    std::vector<uint8_t> key;
                    if (!FileKey(f, v.objects[i], key, nullptr)) {
                        st.reason = c->name + " property " + p->name + ": an element without its key";
                        return false;
                    }
                    wp.keys.push_back(std::move(key));
                }
            }
            break;
        }
        case AAFStored::kFormWeakRef:
        case AAFStored::kFormWeakVector:
        case AAFStored::kFormWeakSet: {
            wp.tag = known->tag;
            wp.keyPid = known->keyPid;
            if (wp.form == AAFStored::kFormWeakRef) {
                if (v.data.empty()) {
                    st.reason = c->name + " property " + p->name + ": a weak reference to nothing";
                    return false;
                }
                wp.keys.push_back(v.data);
            } else {
                wp.keys = v.keys;
            }
            break;
        }
        default:
            st.reason = c->name + " property " + p->name + ": unknown stored form";
            return false;
        }
    }
    return true;
}

bool BuildRoot(File& f, CompoundFile::Entry& root, std::string& reason)
{
    if (!f.failure.empty()) {
        reason = f.failure;
        return false;
    }
    if (f.header == kNone) {
        reason = "the file has no header";
        return false;
    }
    SetData(f, f.header, "LastModified", BytesTime(StampNow()), reason);
    if (!CheckRequired(f, reason))
        return false;
    std::vector<AAFObjects::PropertyPath> paths;
    FileWriteState st;
    st.f = &f;
    st.paths = &paths;
    AAFObjects::WriteObject header;
    if (!FileWrite(st, f.header, 0, header)) {
        reason = st.reason;
        return false;
    }
    const MetaContents contents = MetaDictionaryContents(f);
    AAFObjects::WriteObject meta = BuildMetaDictionary(f, contents, paths);
    return AAFObjects::WriteRoot(std::move(meta), std::move(header), paths, root, reason);
}

// [SECTION] the direct save
//
// The same bytes as BuildRoot and the container's writer give, made from the
// records in two walks: the first counts what each object's tree takes
// (entries, small and large stream bytes), which places every region of the
// file and every object's entries and streams in it; the second writes each
// entry and stream straight into the file's bytes, with no object, entry or
// flat tree between. Any fault stops it, and the save is made again the long
// way, whose reason is the one given.

namespace {

// What one object's tree takes in the file, itself included.
struct FwCount {
    uint32_t weight = 1;  // objects
    uint32_t entries = 0; // directory entries
    uint64_t mini = 0;    // small streams' bytes, each padded to 64
    uint64_t big = 0;     // large streams' bytes, each padded to a sector
    uint64_t bytes = 0;   // every stream's own bytes
};

// Where the next entry and stream go. Without a file it only counts, and
// no stream's bytes are made.
struct FwOut {
    uint8_t* file = nullptr;
    const CompoundFile::FlatPlace* place = nullptr;
    uint32_t entry = 0;
    uint64_t mini = 0, big = 0, bytes = 0;
    std::vector<uint32_t> kids; // the open storages' children so far
};

struct FwState {
    FileWriteState ws;
    // (class, local id) to its writer view, by class: a few ids each.
    std::vector<std::vector<std::pair<uint16_t, FileWriteProperty*>>> byClass;
    std::vector<int> uniquePid; // by class, -1 for none
    // By object, from the walk that finds the views; after it nothing here
    // changes, and workers read it.
    std::vector<FwCount> counts;
    bool frozen = false;
};

// Set on a worker making a share of a collection: its own collections stay
// on it.
thread_local bool t_fwWorker = false;

constexpr uint32_t kFwEnd = 0xFFFFFFFEu;

bool FwEntry(FwOut& o, const char16_t* name, size_t units, bool storage, const uint8_t* classId, uint32_t start,
             uint32_t size)
{
    if (o.file) {
        if (o.entry >= o.place->entries ||
            !CompoundFile::PutEntry(o.file, *o.place, o.entry, name, (uint32_t)units, storage, classId, start, size))
            return false;
    }
    o.kids.push_back(o.entry++);
    return true;
}

// Room for a stream of size bytes, named, in its place; p is null for an
// empty one, and when only counting.
bool FwStream(FwOut& o, const char16_t* name, size_t units, size_t size, uint8_t*& p)
{
    if (size >= (1ull << 31))
        return false;
    const bool small = size < CompoundFile::kMiniCutoff;
    uint64_t& at = small ? o.mini : o.big;
    const uint64_t room = CompoundFile::StreamRoom(size, AAFModel::kAaf512BinarySectorBytes);
    uint32_t start = kFwEnd;
    p = nullptr;
    if (o.file) {
        if (at + room > (small ? o.place->miniBytes : o.place->bigBytes))
            return false;
        p = CompoundFile::PutStream(o.file, *o.place, at, (uint32_t)size, start);
    }
    at += room;
    o.bytes += size;
    return FwEntry(o, name, units, false, nullptr, start, (uint32_t)size);
}

bool FwStreamOf(FwOut& o, const char16_t* name, size_t units, const std::vector<uint8_t>& data)
{
    uint8_t* p = nullptr;
    if (!FwStream(o, name, units, data.size(), p))
        return false;
    if (o.file && !data.empty())
        std::memcpy(p, data.data(), data.size());
    return true;
}

// Closes storage index: the children made since mark are its.
bool FwClose(FwOut& o, uint32_t index, size_t mark)
{
    const bool linked = !o.file || CompoundFile::LinkChildren(o.file, *o.place, index, o.kids.data() + mark,
                                                              (uint32_t)(o.kids.size() - mark));
    o.kids.resize(mark);
    return linked;
}

inline uint8_t* FwPut16(uint8_t* p, uint16_t v)
{
    p[0] = (uint8_t)v, p[1] = (uint8_t)(v >> 8);
    return p + 2;
}
inline uint8_t* FwPut32(uint8_t* p, uint32_t v)
{
    p[0] = (uint8_t)v, p[1] = (uint8_t)(v >> 8), p[2] = (uint8_t)(v >> 16), p[3] = (uint8_t)(v >> 24);
    return p + 4;
}

void FwUnits(const std::string& text, std::u16string& units, std::vector<uint8_t>* value)
{
    if (!CompoundFile::ToUtf16(text, units))
        units.clear();
    if (value) {
        value->resize(2 * (units.size() + 1));
        uint8_t* p = value->data();
        for (char16_t c : units)
            p = FwPut16(p, (uint16_t)c);
        FwPut16(p, 0);
    }
}

// The writer's view of property pid on class c, with its stored names.
bool FwLookup(FwState& s, const ClassInfo* c, int cls, uint16_t pid, const FileWriteProperty*& out)
{
    std::vector<std::pair<uint16_t, FileWriteProperty*>>& list = s.byClass[(size_t)cls];
    for (const auto& [k, w] : list)
        if (k == pid) {
            out = w;
            return true;
        }
    if (s.frozen)
        return false;
    const FileWriteProperty* found = nullptr;
    if (!FileWriteLookup(s.ws, c, cls, pid, found))
        return false;
    FileWriteProperty* w = const_cast<FileWriteProperty*>(found);
    const uint16_t form = w->form;
    const bool collection = form == AAFStored::kFormStrongVector || form == AAFStored::kFormStrongSet ||
        form == AAFStored::kFormWeakVector || form == AAFStored::kFormWeakSet;
    if (collection || form == AAFStored::kFormStrongRef || form == AAFStored::kFormDataStream) {
        const std::string name = collection ? AAFObjects::CollectionName(w->p->name, pid)
                                            : AAFObjects::ReferenceName(w->p->name, pid);
        FwUnits(name, w->name, &w->nameValue);
        if (collection)
            FwUnits(AAFObjects::IndexName(name), w->indexName, nullptr);
    }
    list.push_back({pid, w});
    out = w;
    return true;
}

// The set key of object id: its unique property's value; null without one.
const std::vector<uint8_t>* FwKey(FwState& s, ObjectId id)
{
    const File& f = *s.ws.f;
    const int cls = f.objects[id].cls;
    const int u = s.uniquePid[(size_t)cls];
    if (u < 0)
        return nullptr;
    for (const Value& v : f.objects[id].values)
        if (v.pid == (uint16_t)u)
            return v.data.empty() ? nullptr : &v.data;
    return nullptr;
}

const char16_t kFwProperties[] = u"properties";

// The bytes of one property's value in the "properties" stream.
size_t FwValueBytes(const FileWriteProperty& w, const Value& v)
{
    return w.form == AAFStored::kFormData ? v.data.size()
        : w.form == AAFStored::kFormWeakRef   ? 5 + v.data.size()
        : w.form == AAFStored::kFormDataStream ? 1 + w.nameValue.size()
                                               : w.nameValue.size();
}

// The bytes of a collection's index stream; zero for other forms.
size_t FwIndexBytes(const FileWriteProperty& w, const Value& v)
{
    switch (w.form) {
    case AAFStored::kFormStrongSet:
        return 15 + v.objects.size() * (8 + (size_t)w.keySize);
    case AAFStored::kFormStrongVector:
        return 12 + 4 * v.objects.size();
    case AAFStored::kFormWeakVector:
    case AAFStored::kFormWeakSet:
        return 9 + v.keys.size() * (v.keys.empty() ? 16 : v.keys[0].size());
    default:
        return 0;
    }
}

void FwCountStream(FwCount& n, size_t size)
{
    n.entries++;
    (size < CompoundFile::kMiniCutoff ? n.mini : n.big) +=
        CompoundFile::StreamRoom(size, AAFModel::kAaf512BinarySectorBytes);
    n.bytes += size;
}

// Every property's writer view found in the order the walk below meets
// them, as FileWrite's walk does: the weak references' tags are entered in
// that order, and the meta-dictionary, written before the header, takes
// its paths after them. Each object's count is what FwObject will make of
// it, entry for entry and byte for byte.
bool FwVisit(FwState& s, ObjectId id, int depth)
{
    const File& f = *s.ws.f;
    const ClassInfo* c = ClassOf(f, id);
    if (!c || depth > kMaxDepth)
        return false;
    const int cls = f.objects[id].cls;
    const std::vector<Value>& values = f.objects[id].values;
    FwCount n;
    n.entries = 1;
    size_t properties = 4 + 6 * values.size();
    for (const Value& v : values) {
        const FileWriteProperty* w = nullptr;
        if (!FwLookup(s, c, cls, v.pid, w))
            return false;
        properties += FwValueBytes(*w, v);
        if (w->form == AAFStored::kFormDataStream)
            FwCountStream(n, v.data.size());
        if (w->form == AAFStored::kFormStrongRef || w->form == AAFStored::kFormStrongVector ||
            w->form == AAFStored::kFormStrongSet)
            for (ObjectId o : v.objects) {
                if (!FwVisit(s, o, depth + 1))
                    return false;
                const FwCount& k = s.counts[o];
                n.weight += k.weight;
                n.entries += k.entries;
                n.mini += k.mini;
                n.big += k.big;
                n.bytes += k.bytes;
            }
        if (w->form != AAFStored::kFormData && w->form != AAFStored::kFormWeakRef &&
            w->form != AAFStored::kFormStrongRef && w->form != AAFStored::kFormDataStream)
            FwCountStream(n, FwIndexBytes(*w, v));
    }
    FwCountStream(n, properties);
    s.counts[id] = n;
    return true;
}

bool FwObject(FwState& s, FwOut& o, ObjectId id, int depth, const char16_t* name, size_t units);

// "<collection>{<hex i>}"
void FwElementName(std::u16string& out, const std::u16string& collection, size_t i)
{
    out = collection;
    out += u'{';
    char16_t hex[16];
    int n = 0;
    do {
        hex[n++] = u"0123456789abcdef"[i & 15];
        i >>= 4;
    } while (i);
    while (n > 0)
        out += hex[--n];
    out += u'}';
}

// Collections holding this many objects or more are made on workers, their
// elements in shares of about equal weight, each share from the place its
// count gives; an element heavier than a share is made here, and its own
// collections in turn on workers.
constexpr uint32_t kFwParallelFrom = 4096;

bool FwElements(FwState& s, FwOut& o, const FileWriteProperty& w, const std::vector<ObjectId>& objects, int depth)
{
    const size_t n = objects.size();
    uint64_t total = 0;
    if (!t_fwWorker && s.frozen && n >= 2)
        for (ObjectId id : objects)
            total += s.counts[id].weight;
    std::u16string element;
    if (total < kFwParallelFrom) {
        for (size_t i = 0; i < n; i++) {
            FwElementName(element, w.name, i);
            if (!FwObject(s, o, objects[i], depth + 1, element.data(), element.size()))
                return false;
        }
        return true;
    }
    const size_t threads = std::min<size_t>(std::max(Seams::HardwareThreads(), 1u), 6);
    const uint64_t share = std::max<uint64_t>(total / (threads * 4), 256);
    struct Share {
        size_t from = 0, to = 0;
        bool heavy = false;
        FwOut at, end; // where its first entry and streams go, and where the next share's do
    };
    std::vector<Share> shares;
    uint64_t filled = 0;
    FwOut at;
    at.entry = o.entry, at.mini = o.mini, at.big = o.big;
    for (size_t i = 0; i < n; i++) {
        const FwCount& k = s.counts[objects[i]];
        const bool heavy = k.weight > share;
        if (heavy || shares.empty() || shares.back().heavy || filled >= share) {
            shares.emplace_back();
            shares.back().from = i;
            shares.back().heavy = heavy;
            shares.back().at.entry = at.entry, shares.back().at.mini = at.mini, shares.back().at.big = at.big;
            filled = 0;
        }
        o.kids.push_back(at.entry);
        at.entry += k.entries, at.mini += k.mini, at.big += k.big;
        shares.back().to = i + 1;
        shares.back().end.entry = at.entry, shares.back().end.mini = at.mini, shares.back().end.big = at.big;
        filled += k.weight;
    }
    std::vector<char> ok(shares.size(), 1);
    auto make = [&](size_t k) {
        Share& sh = shares[k];
        FwOut& out = sh.at;
        out.file = o.file;
        out.place = o.place;
        std::u16string name;
        for (size_t i = sh.from; i < sh.to && ok[k]; i++) {
            FwElementName(name, w.name, i);
            ok[k] = FwObject(s, out, objects[i], depth + 1, name.data(), name.size());
        }
        // A share that made other than its count would lie over the next.
        ok[k] = ok[k] && out.entry == sh.end.entry && out.mini == sh.end.mini && out.big == sh.end.big;
        out.kids = std::vector<uint32_t>();
    };
    std::atomic<size_t> next{0};
    ForkJoin(threads, [&](size_t) {
        t_fwWorker = true;
        for (size_t k; (k = next.fetch_add(1)) < shares.size();)
            if (!shares[k].heavy)
                make(k);
        t_fwWorker = false;
    });
    for (size_t k = 0; k < shares.size(); k++)
        if (shares[k].heavy)
            make(k);
    for (char good : ok)
        if (!good)
            return false;
    o.entry = at.entry, o.mini = at.mini, o.big = at.big;
    return true;
}

// The children of one object's properties, in the order ObjWriteTo makes
// them.
bool FwChildren(FwState& s, FwOut& o, ObjectId id, const ClassInfo* c, int depth)
{
    const File& f = *s.ws.f;
    const int cls = f.objects[id].cls;
    for (const Value& v : f.objects[id].values) {
        const FileWriteProperty* w = nullptr;
        if (!FwLookup(s, c, cls, v.pid, w))
            return false;
        switch (w->form) {
        case AAFStored::kFormData:
        case AAFStored::kFormWeakRef:
            if (w->form == AAFStored::kFormWeakRef && v.data.empty())
                return false;
            break;
        case AAFStored::kFormDataStream:
            if (!FwStreamOf(o, w->name.data(), w->name.size(), v.data))
                return false;
            break;
        case AAFStored::kFormStrongRef:
            if (v.objects.size() != 1)
                return false;
            if (!FwObject(s, o, v.objects[0], depth + 1, w->name.data(), w->name.size()))
                return false;
            break;
        case AAFStored::kFormStrongVector:
        case AAFStored::kFormStrongSet: {
            const bool set = w->form == AAFStored::kFormStrongSet;
            const size_t n = v.objects.size();
            if (!FwElements(s, o, *w, v.objects, depth))
                return false;
            uint8_t* p = nullptr;
            if (!FwStream(o, w->indexName.data(), w->indexName.size(), FwIndexBytes(*w, v), p))
                return false;
            if (!o.file)
                break;
            p = FwPut32(p, (uint32_t)n);
            p = FwPut32(p, (uint32_t)n);
            p = FwPut32(p, 0xFFFFFFFFu);
            if (set) {
                p = FwPut16(p, w->keyPid);
                *p++ = w->keySize;
                for (size_t i = 0; i < n; i++) {
                    const std::vector<uint8_t>* key = FwKey(s, v.objects[i]);
                    if (!key || key->size() != w->keySize)
                        return false;
                    p = FwPut32(p, (uint32_t)i);
                    p = FwPut32(p, 1);
                    std::memcpy(p, key->data(), key->size());
                    p += key->size();
                }
            } else {
                for (size_t i = 0; i < n; i++)
                    p = FwPut32(p, (uint32_t)i);
            }
            break;
        }
        case AAFStored::kFormWeakVector:
        case AAFStored::kFormWeakSet: {
            const size_t keySize = v.keys.empty() ? 16 : v.keys[0].size();
            for (const std::vector<uint8_t>& k : v.keys)
                if (k.size() != keySize)
                    return false;
            uint8_t* p = nullptr;
            if (!FwStream(o, w->indexName.data(), w->indexName.size(), FwIndexBytes(*w, v), p))
                return false;
            if (!o.file)
                break;
            p = FwPut32(p, (uint32_t)v.keys.size());
            p = FwPut16(p, w->tag);
            p = FwPut16(p, w->keyPid);
            *p++ = (uint8_t)keySize;
            for (const std::vector<uint8_t>& k : v.keys) {
                std::memcpy(p, k.data(), k.size());
                p += k.size();
            }
            break;
        }
        default:
            return false;
        }
    }
    return true;
}

// The "properties" stream of one object, its views found already.
bool FwProperties(FwState& s, FwOut& o, ObjectId id, const ClassInfo* c)
{
    const File& f = *s.ws.f;
    const int cls = f.objects[id].cls;
    const std::vector<Value>& values = f.objects[id].values;
    if (values.size() > 0xFFFF)
        return false;
    size_t total = 4 + 6 * values.size();
    for (const Value& v : values) {
        const FileWriteProperty* w = nullptr;
        FwLookup(s, c, cls, v.pid, w);
        const size_t size = FwValueBytes(*w, v);
        if (size > 0xFFFF)
            return false;
        total += size;
    }
    uint8_t* p = nullptr;
    if (!FwStream(o, kFwProperties, 10, total, p))
        return false;
    if (!o.file)
        return true;
    *p++ = AAFStored::kByteOrderLittle;
    *p++ = AAFStored::kFormatVersion;
    p = FwPut16(p, (uint16_t)values.size());
    uint8_t* table = p;
    p += 6 * values.size();
    for (const Value& v : values) {
        const FileWriteProperty* w = nullptr;
        FwLookup(s, c, cls, v.pid, w);
        const uint8_t* from = p;
        switch (w->form) {
        case AAFStored::kFormData:
            if (!v.data.empty())
                std::memcpy(p, v.data.data(), v.data.size());
            p += v.data.size();
            break;
        case AAFStored::kFormWeakRef:
            p = FwPut16(p, w->tag);
            p = FwPut16(p, w->keyPid);
            *p++ = (uint8_t)v.data.size();
            std::memcpy(p, v.data.data(), v.data.size());
            p += v.data.size();
            break;
        case AAFStored::kFormDataStream:
            *p++ = AAFStored::kByteOrderLittle;
            [[fallthrough]];
        default:
            std::memcpy(p, w->nameValue.data(), w->nameValue.size());
            p += w->nameValue.size();
            break;
        }
        table = FwPut16(table, v.pid);
        table = FwPut16(table, w->form);
        table = FwPut16(table, (uint16_t)(p - from));
    }
    return true;
}

bool FwObject(FwState& s, FwOut& o, ObjectId id, int depth, const char16_t* name, size_t units)
{
    const File& f = *s.ws.f;
    const ClassInfo* c = ClassOf(f, id);
    if (!c || depth > kMaxDepth)
        return false;
    uint8_t classId[16];
    AAFStored::AUIDBytes(c->id, classId);
    const uint32_t index = o.entry;
    if (!FwEntry(o, name, units, true, classId, 0, 0))
        return false;
    const size_t mark = o.kids.size();
    return FwChildren(s, o, id, c, depth) && FwProperties(s, o, id, c) && FwClose(o, index, mark);
}

// An object made as a WriteObject (the meta-dictionary, the root), as
// ObjWriteTo stores it.
bool FwWriteObject(FwOut& o, const AAFObjects::WriteObject& ob, const char16_t* name, size_t units);

bool FwWriteChildren(FwOut& o, const AAFObjects::WriteObject& ob, std::vector<AAFStored::Property>& props)
{
    std::u16string n, element;
    std::vector<uint8_t> value;
    for (const AAFObjects::WriteProperty& wp : ob.properties) {
        AAFStored::Property p;
        p.pid = wp.pid;
        p.form = wp.form;
        switch (wp.form) {
        case AAFStored::kFormData:
            p.value = wp.value;
            break;
        case AAFStored::kFormStrongRef:
            if (wp.objects.size() != 1)
                return false;
            FwUnits(AAFObjects::ReferenceName(wp.name, wp.pid), n, &p.value);
            if (!FwWriteObject(o, wp.objects[0], n.data(), n.size()))
                return false;
            break;
        case AAFStored::kFormStrongVector:
        case AAFStored::kFormStrongSet: {
            const bool set = wp.form == AAFStored::kFormStrongSet;
            const std::string cname = AAFObjects::CollectionName(wp.name, wp.pid);
            FwUnits(cname, n, &p.value);
            if (set && wp.keys.size() != wp.objects.size())
                return false;
            AAFObjects::VectorIndex vi;
            AAFObjects::SetIndex si;
            si.keyPid = wp.keyPid;
            si.keySize = wp.keySize ? wp.keySize : wp.keys.empty() ? 0 : (uint8_t)wp.keys[0].size();
            for (size_t i = 0; i < wp.objects.size(); i++) {
                FwUnits(AAFObjects::ElementName(cname, (uint32_t)i), element, nullptr);
                if (!FwWriteObject(o, wp.objects[i], element.data(), element.size()))
                    return false;
                if (set) {
                    if (wp.keys[i].size() != si.keySize)
                        return false;
                    si.entries.push_back({(uint32_t)i, 1, wp.keys[i]});
                } else {
                    vi.localKeys.push_back((uint32_t)i);
                }
            }
            vi.firstFreeKey = si.firstFreeKey = (uint32_t)wp.objects.size();
            if (set)
                AAFObjects::EncodeSetIndex(si, value);
            else
                AAFObjects::EncodeVectorIndex(vi, value);
            FwUnits(AAFObjects::IndexName(cname), n, nullptr);
            if (!FwStreamOf(o, n.data(), n.size(), value))
                return false;
            break;
        }
        case AAFStored::kFormWeakRef:
            if (wp.keys.size() != 1)
                return false;
            AAFObjects::EncodeWeakRef({wp.tag, wp.keyPid, wp.keys[0]}, p.value);
            break;
        case AAFStored::kFormWeakVector:
        case AAFStored::kFormWeakSet: {
            const std::string cname = AAFObjects::CollectionName(wp.name, wp.pid);
            FwUnits(cname, n, &p.value);
            AAFObjects::WeakIndex wi;
            wi.tag = wp.tag;
            wi.keyPid = wp.keyPid;
            wi.keySize = wp.keySize ? wp.keySize : wp.keys.empty() ? 16 : (uint8_t)wp.keys[0].size();
            wi.keys = wp.keys;
            for (const std::vector<uint8_t>& k : wp.keys)
                if (k.size() != wi.keySize)
                    return false;
            AAFObjects::EncodeWeakIndex(wi, value);
            FwUnits(AAFObjects::IndexName(cname), n, nullptr);
            if (!FwStreamOf(o, n.data(), n.size(), value))
                return false;
            break;
        }
        case AAFStored::kFormDataStream: {
            std::vector<uint8_t> v;
            FwUnits(AAFObjects::ReferenceName(wp.name, wp.pid), n, &v);
            p.value.push_back(AAFStored::kByteOrderLittle);
            p.value.insert(p.value.end(), v.begin(), v.end());
            if (!FwStreamOf(o, n.data(), n.size(), wp.stream))
                return false;
            break;
        }
        default:
            return false;
        }
        props.push_back(std::move(p));
    }
    return true;
}

bool FwWriteObject(FwOut& o, const AAFObjects::WriteObject& ob, const char16_t* name, size_t units)
{
    uint8_t classId[16];
    AAFStored::AUIDBytes(ob.classId, classId);
    const uint32_t index = o.entry;
    if (!FwEntry(o, name, units, true, classId, 0, 0))
        return false;
    const size_t mark = o.kids.size();
    std::vector<AAFStored::Property> props;
    std::vector<uint8_t> bytes;
    std::string why;
    return FwWriteChildren(o, ob, props) && AAFStored::EncodeProperties(props, bytes, why) &&
        FwStreamOf(o, kFwProperties, 10, bytes) && FwClose(o, index, mark);
}

// Everything under the root but the header's tree, which the first walk
// counted: the meta-dictionary before it, the root's properties and the
// referenced-properties table after it.
struct FwRootParts {
    const AAFObjects::WriteObject* meta = nullptr;
    std::u16string metaName, headerName;
    std::vector<uint8_t> properties, table;
};

bool FwRoot(FwState& s, FwOut& o, const FwRootParts& r)
{
    const File& f = *s.ws.f;
    if (!FwWriteObject(o, *r.meta, r.metaName.data(), r.metaName.size()))
        return false;
    if (o.file) {
        if (!FwObject(s, o, f.header, 0, r.headerName.data(), r.headerName.size()))
            return false;
    } else {
        const FwCount& h = s.counts[f.header];
        o.kids.push_back(o.entry);
        o.entry += h.entries, o.mini += h.mini, o.big += h.big, o.bytes += h.bytes;
    }
    const std::u16string tableName = u"referenced properties";
    return FwStreamOf(o, kFwProperties, 10, r.properties) &&
        FwStreamOf(o, tableName.data(), tableName.size(), r.table) && FwClose(o, 0, 0);
}

} // namespace

bool SaveBytes(File& f, std::vector<uint8_t>& out)
{
    if (!f.failure.empty() || f.header == kNone)
        return false;
    std::string reason;
    SetData(f, f.header, "LastModified", BytesTime(StampNow()), reason);
    std::vector<AAFObjects::PropertyPath> paths;
    FwState s;
    s.ws.f = &f;
    s.ws.paths = &paths;
    s.byClass.resize(f.model.classes.size());
    s.uniquePid.assign(f.model.classes.size(), -1);
    for (size_t k = 0; k < f.model.classes.size(); k++) {
        const PropertyInfo* u = AAFModel::UniqueProperty(f.model, f.model.classes[k]);
        s.uniquePid[k] = u ? u->pid : -1;
    }
    s.counts.resize(f.objects.size());
    // Three walks over the records that only read them: the views (this
    // thread's, with the tags) and the counts, the required check and what
    // the meta-dictionary holds. A large file's run side by side.
    MetaContents contents;
    bool visited = false, required = false;
    std::string why;
    auto walk = [&](size_t k) {
        if (k == 0)
            visited = FwVisit(s, f.header, 0);
        else if (k == 1)
            required = CheckRequired(f, why);
        else
            contents = MetaDictionaryContents(f);
    };
    if (f.objects.size() >= 8192 && Seams::HardwareThreads() > 1)
        ForkJoin(3, walk);
    else
        for (size_t k = 0; k < 3; k++)
            walk(k);
    if (!visited || !required)
        return false;
    s.frozen = true;
    const AAFObjects::WriteObject meta = BuildMetaDictionary(f, contents, paths);

    // The root: the meta-dictionary, the header, the root's properties and
    // the referenced-properties table.
    FwRootParts r;
    r.meta = &meta;
    std::vector<AAFStored::Property> props(2);
    props[0].pid = AAFObjects::kPidRootMetaDictionary;
    props[1].pid = AAFObjects::kPidRootHeader;
    FwUnits(AAFObjects::ReferenceName("MetaDictionary", AAFObjects::kPidRootMetaDictionary), r.metaName,
            &props[0].value);
    FwUnits(AAFObjects::ReferenceName("Header", AAFObjects::kPidRootHeader), r.headerName, &props[1].value);
    for (AAFStored::Property& p : props)
        p.form = AAFStored::kFormStrongRef;
    if (!AAFStored::EncodeProperties(props, r.properties, reason))
        return false;
    AAFObjects::EncodeReferencedProperties(paths, r.table);

    // Counted once more with the root's parts, the file is placed, then
    // written.
    FwOut count;
    count.entry = 1;
    if (!FwRoot(s, count, r))
        return false;
    CompoundFile::FlatPlace place;
    place.sectorBytes = AAFModel::kAaf512BinarySectorBytes;
    place.entries = count.entry;
    place.miniBytes = count.mini;
    place.bigBytes = count.big;
    place.streamBytes = count.bytes;
    if (!CompoundFile::PlaceFlat(place, reason))
        return false;
    // Tens of megabytes written once: in 4 KiB pages their faults are a
    // good part of the save's time, and a large file's are taken on a few
    // threads side by side before the one that zeroes them.
    out.clear();
    out.reserve(place.size);
    Memory::PreferLargePagesFor(out);
    if (place.entries >= 8192)
        Memory::Prefault(out.data(), place.size, std::min<size_t>(std::max(Seams::HardwareThreads(), 1u), 6));
    out.resize(place.size);
    FwOut o;
    o.file = out.data();
    o.place = &place;
    AAFStored::AUID rootClass;
    AAFStored::ParseAUID(AAFObjects::kRootClass, rootClass);
    uint8_t rootId[16];
    AAFStored::AUIDBytes(rootClass, rootId);
    if (!FwEntry(o, nullptr, 0, true, rootId, 0, 0))
        return false;
    o.kids.clear();
    if (!FwRoot(s, o, r) || o.entry != place.entries || o.mini != place.miniBytes || o.big != place.bigBytes) {
        out.clear();
        return false;
    }
    CompoundFile::FinishFlat(o.file, place);
    return true;
}

// On one thread: a free waits on the lock of the arena the record came
// from, so several threads freeing one file only wait on each other.
void Release(File& f)
{
    f = File();
}

// BuildRoot and the container's own save, for a file the direct save
// refused: it names the fault.
static bool SaveLongWay(File& f, const std::string& path, std::string& reason)
{
    CompoundFile::Entry root;
    if (!BuildRoot(f, root, reason)) {
        CompoundFile::Release(root);
        return false;
    }
    const bool saved = CompoundFile::Save(root, path, reason, AAFModel::kAaf512BinarySectorBytes);
    CompoundFile::Release(root);
    return saved;
}

bool Save(File& f, const std::string& path, std::string& reason)
{
    std::vector<uint8_t> bytes;
    if (SaveBytes(f, bytes))
        return CompoundFile::SaveBytes(bytes, path, reason);
    return SaveLongWay(f, path, reason);
}

bool SaveAndRelease(File& f, const std::string& path, std::string& reason)
{
    std::vector<uint8_t> bytes;
    if (!SaveBytes(f, bytes)) {
        const bool saved = SaveLongWay(f, path, reason);
        Release(f);
        return saved;
    }
    // Once the bytes are made the records are not read again: a large
    // file's are freed on a second thread while the bytes go to disk. The
    // write stays on this thread, inside the caller's export transaction.
    if (f.objects.size() < 8192 || Seams::HardwareThreads() < 2) {
        const bool saved = CompoundFile::SaveBytes(bytes, path, reason);
        Release(f);
        return saved;
    }
    bool saved = false;
    ForkJoin(2, [&](size_t k) {
        if (k == 0)
            saved = CompoundFile::SaveBytes(bytes, path, reason);
        else
            Release(f);
    });
    return saved;
}

} // namespace AAFFile

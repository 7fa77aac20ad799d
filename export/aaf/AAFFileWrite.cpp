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
// records in one walk: each object's entries go straight into the flat tree
// the container writes (names as UTF-16 in one array, small streams in
// their mini sectors), with no object or entry tree between. Any fault
// stops it, and the save is made again the long way, whose reason is the
// one given.

namespace {

// One flat tree being made, its entries numbered in depth-first order.
struct FwTree {
    CompoundFile::Flat flat;
    std::vector<std::vector<uint8_t>> owned; // large streams made here
    std::vector<uint32_t> kidStack;          // the open storages' children so far
};

struct FwState {
    FileWriteState ws;
    // (class, local id) to its writer view, by class: a few ids each.
    std::vector<std::vector<std::pair<uint16_t, FileWriteProperty*>>> byClass;
    std::vector<int> uniquePid; // by class, -1 for none
    // Objects under each object, itself counted, from the walk that finds
    // the views; after it nothing here changes, and workers read it.
    std::vector<uint32_t> weight;
    // About what the header's tree will take: its entries, and its small
    // streams' bytes once padded (counted high), so a first save sizes its
    // arrays once.
    size_t entries = 0, miniBytes = 0;
    bool frozen = false;
};

// Set on a worker making a share of a collection: its own collections stay
// on it.
thread_local bool t_fwWorker = false;

uint32_t FwEntry(FwTree& t, const char16_t* name, size_t units, bool storage)
{
    CompoundFile::Flat& fl = t.flat;
    const uint32_t index = (uint32_t)fl.entries.size();
    fl.entries.emplace_back();
    CompoundFile::FlatEntry& e = fl.entries.back();
    e.nameAt = (uint32_t)fl.names.size();
    e.nameUnits = (uint32_t)units;
    e.storage = storage;
    fl.names.insert(fl.names.end(), name, name + units);
    t.kidStack.push_back(index);
    return index;
}

// Room for a stream of size bytes, named, in its place: small ones in the
// mini stream, large ones in a buffer of their own. Written at once (the
// next stream may move it).
uint8_t* FwStream(FwTree& t, const char16_t* name, size_t units, size_t size)
{
    const uint32_t index = FwEntry(t, name, units, false);
    CompoundFile::Flat& fl = t.flat;
    CompoundFile::FlatEntry& e = fl.entries[index];
    e.size = (uint32_t)size;
    if (size >= 4096) {
        e.dataAt = (uint32_t)fl.bigs.size();
        t.owned.emplace_back(size);
        fl.bigs.push_back(t.owned.back().data());
        return t.owned.back().data();
    }
    e.dataAt = (uint32_t)fl.mini.size();
    if (size == 0)
        return nullptr;
    fl.mini.resize(fl.mini.size() + (size + 63) / 64 * 64, 0);
    return fl.mini.data() + e.dataAt;
}

// A stream of data's bytes. lasting: they outlive the write, and large ones
// are not copied.
void FwStreamOf(FwTree& t, const char16_t* name, size_t units, const std::vector<uint8_t>& data, bool lasting)
{
    if (lasting && data.size() >= 4096) {
        const uint32_t index = FwEntry(t, name, units, false);
        CompoundFile::FlatEntry& e = t.flat.entries[index];
        e.size = (uint32_t)data.size();
        e.dataAt = (uint32_t)t.flat.bigs.size();
        t.flat.bigs.push_back(data.data());
        return;
    }
    uint8_t* p = FwStream(t, name, units, data.size());
    if (!data.empty())
        std::memcpy(p, data.data(), data.size());
}

// Closes storage index: the children made since mark are its.
void FwClose(FwTree& t, uint32_t index, size_t mark)
{
    CompoundFile::Flat& fl = t.flat;
    CompoundFile::FlatEntry& e = fl.entries[index];
    e.kidsAt = (uint32_t)fl.kids.size();
    e.kidCount = (uint32_t)(t.kidStack.size() - mark);
    fl.kids.insert(fl.kids.end(), t.kidStack.begin() + (long)mark, t.kidStack.end());
    t.kidStack.resize(mark);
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

// Every property's writer view found in the order the walk below meets
// them, as FileWrite's walk does: the weak references' tags are entered in
// that order, and the meta-dictionary, written before the header, takes
// its paths after them.
bool FwVisit(FwState& s, ObjectId id, int depth)
{
    const File& f = *s.ws.f;
    const ClassInfo* c = ClassOf(f, id);
    if (!c || depth > kMaxDepth)
        return false;
    const int cls = f.objects[id].cls;
    uint32_t weight = 1;
    const std::vector<Value>& values = f.objects[id].values;
    s.entries += 2;
    s.miniBytes += 4 + 64 + 6 * values.size();
    for (const Value& v : values) {
        const FileWriteProperty* w = nullptr;
        if (!FwLookup(s, c, cls, v.pid, w))
            return false;
        s.miniBytes += v.data.size() + w->nameValue.size() + 5;
        if (w->form != AAFStored::kFormData && w->form != AAFStored::kFormWeakRef &&
            w->form != AAFStored::kFormStrongRef) {
            s.entries++;
            s.miniBytes += 64 + 15 + v.data.size() + 40 * (v.objects.size() + v.keys.size());
        }
        if (w->form == AAFStored::kFormStrongRef || w->form == AAFStored::kFormStrongVector ||
            w->form == AAFStored::kFormStrongSet)
            for (ObjectId o : v.objects) {
                if (!FwVisit(s, o, depth + 1))
                    return false;
                weight += s.weight[o];
            }
    }
    s.weight[id] = weight;
    return true;
}

bool FwObject(FwState& s, FwTree& t, ObjectId id, int depth, const char16_t* name, size_t units);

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

// Appends each tree of from, in order, as children of the storage being made
// in to: their entries, names, kids and streams renumbered, a tree to a
// thread.
void FwSpliceAll(FwTree& to, std::vector<FwTree>& from, size_t threads)
{
    CompoundFile::Flat& a = to.flat;
    struct Base {
        uint32_t entries, names, kids, mini, bigs;
    };
    std::vector<Base> base(from.size());
    Base at = {(uint32_t)a.entries.size(), (uint32_t)a.names.size(), (uint32_t)a.kids.size(),
               (uint32_t)a.mini.size(), (uint32_t)a.bigs.size()};
    for (size_t k = 0; k < from.size(); k++) {
        base[k] = at;
        const CompoundFile::Flat& b = from[k].flat;
        at.entries += (uint32_t)b.entries.size();
        at.names += (uint32_t)b.names.size();
        at.kids += (uint32_t)b.kids.size();
        at.mini += (uint32_t)b.mini.size();
        at.bigs += (uint32_t)b.bigs.size();
        for (uint32_t e : from[k].kidStack)
            to.kidStack.push_back(e + base[k].entries);
    }
    a.entries.resize(at.entries);
    a.names.resize(at.names);
    a.kids.resize(at.kids);
    a.mini.resize(at.mini);
    a.bigs.resize(at.bigs);
    std::atomic<size_t> next{0};
    ForkJoin(std::min(threads, from.size()), [&](size_t) {
        for (size_t k; (k = next.fetch_add(1)) < from.size();) {
            const CompoundFile::Flat& b = from[k].flat;
            const Base& o = base[k];
            CompoundFile::FlatEntry* e = a.entries.data() + o.entries;
            for (CompoundFile::FlatEntry x : b.entries) {
                x.nameAt += o.names;
                x.kidsAt += o.kids;
                if (!x.storage && x.size > 0)
                    x.dataAt += x.size >= 4096 ? o.bigs : o.mini;
                *e++ = x;
            }
            std::copy(b.names.begin(), b.names.end(), a.names.begin() + o.names);
            uint32_t* kid = a.kids.data() + o.kids;
            for (uint32_t x : b.kids)
                *kid++ = x + o.entries;
            std::copy(b.mini.begin(), b.mini.end(), a.mini.begin() + o.mini);
            std::copy(b.bigs.begin(), b.bigs.end(), a.bigs.begin() + o.bigs);
            // Each share's own arrays are let go on its thread.
            from[k].flat = CompoundFile::Flat();
        }
    });
    for (FwTree& tree : from)
        for (std::vector<uint8_t>& o : tree.owned)
            to.owned.push_back(std::move(o));
}

// Collections holding this many objects or more are made on workers, their
// elements in shares of about equal weight, each share a tree of its own
// spliced in order; an element heavier than a share is made here, in a
// tree of its own, and its own collections in turn on workers.
constexpr uint32_t kFwParallelFrom = 4096;

bool FwElements(FwState& s, FwTree& t, const FileWriteProperty& w, const std::vector<ObjectId>& objects, int depth)
{
    const size_t n = objects.size();
    uint64_t total = 0;
    if (!t_fwWorker && s.frozen && n >= 2)
        for (ObjectId o : objects)
            total += o < s.weight.size() ? s.weight[o] : 1;
    std::u16string element;
    if (total < kFwParallelFrom) {
        for (size_t i = 0; i < n; i++) {
            FwElementName(element, w.name, i);
            if (!FwObject(s, t, objects[i], depth + 1, element.data(), element.size()))
                return false;
        }
        return true;
    }
    const size_t threads = std::min<size_t>(std::max(Seams::HardwareThreads(), 1u), 6);
    const uint64_t share = std::max<uint64_t>(total / (threads * 4), 256);
    struct Share {
        size_t from = 0, to = 0;
        bool heavy = false;
    };
    std::vector<Share> shares;
    uint64_t filled = 0;
    for (size_t i = 0; i < n; i++) {
        const uint64_t wi = s.weight[objects[i]];
        if (wi > share) {
            shares.push_back({i, i + 1, true});
            filled = 0;
            continue;
        }
        if (shares.empty() || shares.back().heavy || filled >= share) {
            shares.push_back({i, i, false});
            filled = 0;
        }
        shares.back().to = i + 1;
        filled += wi;
    }
    std::vector<FwTree> trees(shares.size());
    std::vector<char> ok(shares.size(), 1);
    auto make = [&](size_t k) {
        std::u16string name;
        for (size_t i = shares[k].from; i < shares[k].to && ok[k]; i++) {
            FwElementName(name, w.name, i);
            ok[k] = FwObject(s, trees[k], objects[i], depth + 1, name.data(), name.size());
        }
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
    FwSpliceAll(t, trees, threads);
    return true;
}

// The children of one object's properties, in the order ObjWriteTo makes
// them.
bool FwChildren(FwState& s, FwTree& t, ObjectId id, const ClassInfo* c, int depth)
{
    const File& f = *s.ws.f;
    const int cls = f.objects[id].cls;
    std::u16string element;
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
            FwStreamOf(t, w->name.data(), w->name.size(), v.data, true);
            break;
        case AAFStored::kFormStrongRef:
            if (v.objects.size() != 1)
                return false;
            if (!FwObject(s, t, v.objects[0], depth + 1, w->name.data(), w->name.size()))
                return false;
            break;
        case AAFStored::kFormStrongVector:
        case AAFStored::kFormStrongSet: {
            const bool set = w->form == AAFStored::kFormStrongSet;
            const size_t n = v.objects.size();
            if (!FwElements(s, t, *w, v.objects, depth))
                return false;
            if (set) {
                const size_t each = 8 + (size_t)w->keySize;
                uint8_t* p = FwStream(t, w->indexName.data(), w->indexName.size(), 15 + n * each);
                p = FwPut32(p, (uint32_t)n);
                p = FwPut32(p, (uint32_t)n);
                p = FwPut32(p, 0xFFFFFFFFu);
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
                uint8_t* p = FwStream(t, w->indexName.data(), w->indexName.size(), 12 + 4 * n);
                p = FwPut32(p, (uint32_t)n);
                p = FwPut32(p, (uint32_t)n);
                p = FwPut32(p, 0xFFFFFFFFu);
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
            uint8_t* p = FwStream(t, w->indexName.data(), w->indexName.size(), 9 + v.keys.size() * keySize);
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
bool FwProperties(FwState& s, FwTree& t, ObjectId id, const ClassInfo* c)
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
        const size_t size = w->form == AAFStored::kFormData ? v.data.size()
            : w->form == AAFStored::kFormWeakRef            ? 5 + v.data.size()
            : w->form == AAFStored::kFormDataStream         ? 1 + w->nameValue.size()
                                                            : w->nameValue.size();
        if (size > 0xFFFF)
            return false;
        total += size;
    }
    uint8_t* p = FwStream(t, kFwProperties, 10, total);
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

bool FwObject(FwState& s, FwTree& t, ObjectId id, int depth, const char16_t* name, size_t units)
{
    const File& f = *s.ws.f;
    const ClassInfo* c = ClassOf(f, id);
    if (!c || depth > kMaxDepth)
        return false;
    const uint32_t index = FwEntry(t, name, units, true);
    AAFStored::AUIDBytes(c->id, t.flat.entries[index].classId);
    const size_t mark = t.kidStack.size();
    if (!FwChildren(s, t, id, c, depth) || !FwProperties(s, t, id, c))
        return false;
    FwClose(t, index, mark);
    return true;
}

// An object made as a WriteObject (the meta-dictionary, the root), as
// ObjWriteTo stores it.
bool FwWriteObject(FwTree& t, const AAFObjects::WriteObject& o, const char16_t* name, size_t units);

bool FwWriteChildren(FwTree& t, const AAFObjects::WriteObject& o, std::vector<AAFStored::Property>& props)
{
    std::u16string n, element;
    std::vector<uint8_t> value;
    for (const AAFObjects::WriteProperty& wp : o.properties) {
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
            if (!FwWriteObject(t, wp.objects[0], n.data(), n.size()))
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
                if (!FwWriteObject(t, wp.objects[i], element.data(), element.size()))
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
            FwStreamOf(t, n.data(), n.size(), value, false);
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
            FwStreamOf(t, n.data(), n.size(), value, false);
            break;
        }
        case AAFStored::kFormDataStream: {
            std::vector<uint8_t> v;
            FwUnits(AAFObjects::ReferenceName(wp.name, wp.pid), n, &v);
            p.value.push_back(AAFStored::kByteOrderLittle);
            p.value.insert(p.value.end(), v.begin(), v.end());
            FwStreamOf(t, n.data(), n.size(), wp.stream, false);
            break;
        }
        default:
            return false;
        }
        props.push_back(std::move(p));
    }
    return true;
}

bool FwWriteObject(FwTree& t, const AAFObjects::WriteObject& o, const char16_t* name, size_t units)
{
    const uint32_t index = FwEntry(t, name, units, true);
    AAFStored::AUIDBytes(o.classId, t.flat.entries[index].classId);
    const size_t mark = t.kidStack.size();
    std::vector<AAFStored::Property> props;
    std::vector<uint8_t> bytes;
    std::string why;
    if (!FwWriteChildren(t, o, props) || !AAFStored::EncodeProperties(props, bytes, why))
        return false;
    FwStreamOf(t, kFwProperties, 10, bytes, false);
    FwClose(t, index, mark);
    return true;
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
    s.weight.assign(f.objects.size(), 1);
    // Three walks over the records that only read them: the views (this
    // thread's, with the tags), the required check and what the
    // meta-dictionary holds. A large file's run side by side.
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
    // the referenced-properties table. The last tree this thread wrote, or
    // the walk's count, sizes the arrays (in large pages: each is touched
    // once, and tens of megabytes in 4 KiB pages fault page by page).
    static thread_local size_t t_entries = 0, t_names = 0, t_mini = 0;
    FwTree root;
    const size_t entries = std::max(t_entries, s.entries + 2048);
    root.flat.entries.reserve(entries);
    root.flat.kids.reserve(entries);
    root.flat.names.reserve(std::max(t_names, 24 * entries));
    root.flat.mini.reserve(std::max(t_mini, s.miniBytes + (256 << 10)));
    Memory::PreferLargePagesFor(root.flat.entries);
    Memory::PreferLargePagesFor(root.flat.kids);
    Memory::PreferLargePagesFor(root.flat.names);
    Memory::PreferLargePagesFor(root.flat.mini);
    FwEntry(root, nullptr, 0, true);
    root.kidStack.clear();
    AAFStored::AUID rootClass;
    AAFStored::ParseAUID(AAFObjects::kRootClass, rootClass);
    AAFStored::AUIDBytes(rootClass, root.flat.entries[0].classId);
    std::vector<AAFStored::Property> props(2);
    props[0].pid = AAFObjects::kPidRootMetaDictionary;
    props[1].pid = AAFObjects::kPidRootHeader;
    std::u16string n;
    FwUnits(AAFObjects::ReferenceName("MetaDictionary", AAFObjects::kPidRootMetaDictionary), n, &props[0].value);
    if (!FwWriteObject(root, meta, n.data(), n.size()))
        return false;
    FwUnits(AAFObjects::ReferenceName("Header", AAFObjects::kPidRootHeader), n, &props[1].value);
    if (!FwObject(s, root, f.header, 0, n.data(), n.size()))
        return false;
    for (AAFStored::Property& p : props)
        p.form = AAFStored::kFormStrongRef;
    std::vector<uint8_t> bytes;
    if (!AAFStored::EncodeProperties(props, bytes, reason))
        return false;
    FwStreamOf(root, kFwProperties, 10, bytes, false);
    std::vector<uint8_t> table;
    AAFObjects::EncodeReferencedProperties(paths, table);
    const std::u16string tableName = u"referenced properties";
    FwStreamOf(root, tableName.data(), tableName.size(), table, false);
    FwClose(root, 0, 0);
    t_entries = root.flat.entries.size();
    t_names = root.flat.names.size();
    t_mini = root.flat.mini.size();
    return CompoundFile::WriteFlat(root.flat, out, reason, AAFModel::kAaf512BinarySectorBytes);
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

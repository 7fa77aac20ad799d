/*
 * Builds an AAF file's object graph in memory: a flat array of objects that refer to each other by
 * index, each holding values keyed by local property id. Create lays down the header, content,
 * dictionary and identification; callers then make objects, fill their values as stored bytes and
 * attach them, and CheckRequired walks the result from the header. Setters that take a property
 * name check it against the class model and give a reason on refusal, while those ending in At
 * take a local id already looked up and skip those checks. Objects can also be built in separate
 * records and moved in by Take, which renumbers them. Elements of strong sets are indexed by key
 * as they are attached, so an element needs its key before it is appended.
 */
#include "export/aaf/AAFFile.h"

#include "platform/Seams.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <set>
#include <unordered_map>

using AAFModel::ClassInfo;
using AAFModel::PropertyInfo;
using AAFModel::TypeInfo;
using AAFModel::TypeKind;

namespace AAFFile {

// Goes unchanged to the front of each MobID that MintMobID makes, so two minted IDs differ only in
// their material.
const uint8_t kMobIDLabel[12] = {0x06, 0x0A, 0x2B, 0x34, 0x01, 0x01, 0x01, 0x05, 0x01, 0x01, 0x0F, 0x20};

// ---- value helpers: each value's bytes in one allocation

std::vector<uint8_t> BytesU8(uint8_t v)
{
    return {v};
}
std::vector<uint8_t> BytesU16(uint16_t v)
{
    AAFStored::Writer w;
    w.U16(v);
    return w.out;
}
std::vector<uint8_t> BytesU32(uint32_t v)
{
    AAFStored::Writer w;
    w.U32(v);
    return w.out;
}
std::vector<uint8_t> BytesI32(int32_t v)
{
    AAFStored::Writer w;
    w.I32(v);
    return w.out;
}
std::vector<uint8_t> BytesI64(int64_t v)
{
    AAFStored::Writer w;
    w.I64(v);
    return w.out;
}
std::vector<uint8_t> BytesBool(bool v)
{
    return {(uint8_t)(v ? 1 : 0)};
}
std::vector<uint8_t> BytesRational(AAFStored::Rational r)
{
    AAFStored::Writer w;
    w.out.reserve(8);
    w.Rat(r);
    return w.out;
}
std::vector<uint8_t> BytesAUID(const AAFStored::AUID& id)
{
    AAFStored::Writer w;
    w.out.reserve(16);
    w.Auid(id);
    return w.out;
}
std::vector<uint8_t> BytesMobID(const AAFStored::MobID& id)
{
    AAFStored::Writer w;
    w.out.reserve(32);
    w.Mob(id);
    return w.out;
}
std::vector<uint8_t> BytesTime(const AAFStored::TimeStamp& t)
{
    AAFStored::Writer w;
    w.out.reserve(8);
    w.Time(t);
    return w.out;
}
// On false, out keeps what it held; callers report the failure as text that is not valid UTF-8.
bool BytesString(const std::string& text, std::vector<uint8_t>& out)
{
    AAFStored::Writer w;
    if (!w.String(text))
        return false;
    out = std::move(w.out);
    return true;
}

size_t File::KeyHash::operator()(const std::vector<uint8_t>& key) const
{
    // FNV-1a: a MobID's varying bytes are its last, so every byte counts.
    uint64_t h = 1469598103934665603ull;
    for (uint8_t b : key)
        h = (h ^ b) * 1099511628211ull;
    return (size_t)h;
}

AAFStored::TimeStamp StampNow()
{
    // The time is UTC in whole seconds; the fraction is dropped, so two stamps within one second
    // are equal.
    const double s = Seams::WallSeconds();
    // A clock that answers nonsense gives the epoch rather than a date gmtime
    // cannot hold.
    time_t t = 0;
    // The tests come before the cast because converting a NaN or an out-of-range double to an
    // integer is undefined. A clock answering -5.0, for instance, leaves t at 0 and gives
    // 1970-01-01 00:00:00.
    if (std::isfinite(s) && s >= 0.0 && s < 253402300800.0)
        t = (time_t)std::floor(s);
    // A writer stamps thousands of mobs within one second: that second's
    // date is worked out once.
    static thread_local time_t s_second = -1;
    // The -1 beside this matches no t, which is 0 or more here, so a thread's first call cannot
    // return the unfilled stamp. Being per thread, the pair needs no lock.
    static thread_local AAFStored::TimeStamp s_stamp;
    if (t == s_second)
        return s_stamp;
    struct tm u = {};
    gmtime_r(&t, &u);
    AAFStored::TimeStamp out;
    // tm_year counts from 1900 and tm_mon from 0: March 2024 arrives as 124 and 2 and leaves as
    // 2024 and 3.
    out.year = (int16_t)(u.tm_year + 1900);
    out.month = (uint8_t)(u.tm_mon + 1);
    out.day = (uint8_t)u.tm_mday;
    out.hour = (uint8_t)u.tm_hour;
    out.minute = (uint8_t)u.tm_min;
    out.second = (uint8_t)u.tm_sec;
    out.fraction = 0;
    s_second = t;
    s_stamp = out;
    return out;
}

// ---- objects and values

const Object* Get(const File& f, ObjectId id)
{
    // The pointer goes into the objects array, so it must not be kept across a call that adds an
    // object: growth may move the array.
    if (id == kNone || id >= f.objects.size())
        return nullptr;
    return &f.objects[id];
}

const ClassInfo* ClassOf(const File& f, ObjectId id)
{
    const Object* o = Get(f, id);
    // An object whose class index is negative or beyond the model has no class, and the callers
    // here treat that like a missing object.
    if (!o || o->cls < 0 || (size_t)o->cls >= f.model.classes.size())
        return nullptr;
    return &f.model.classes[(size_t)o->cls];
}

bool IsA(const File& f, ObjectId id, const std::string& base)
{
    const ClassInfo* c = ClassOf(f, id);
    return c && AAFModel::IsA(f.model, *c, base);
}

bool IsA(const File& f, ObjectId id, const char* base)
{
    const ClassInfo* c = ClassOf(f, id);
    return c && AAFModel::IsA(f.model, *c, base);
}

ObjectId NewObject(File& f, const std::string& className)
{
    // An unknown name becomes index -1, which PrepareClass refuses, so the caller gets kNone.
    const ClassInfo* found = AAFModel::FindClass(f.model, className);
    return NewObjectOf(f, found ? (int)(found - f.model.classes.data()) : -1);
}

// The index NewObjectOf, PrepareClass and NewObjectIn take, so that a caller making many objects
// looks the name up once. Unknown, abstract and meta classes give -1.
int ClassIndex(const File& f, const std::string& className)
{
    const ClassInfo* found = AAFModel::FindClass(f.model, className);
    return found && found->concrete && !found->meta ? (int)(found - f.model.classes.data()) : -1;
}

// Fills the per-class tables that making an object reads. NewObjectIn has only a const file and
// cannot do this itself, so a class must be prepared before objects of it are made in records.
// Repeating the call is cheap, since the property walk runs once per class.
bool PrepareClass(File& f, int index)
{
    if (index < 0 || (size_t)index >= f.model.classes.size() || !f.model.classes[(size_t)index].concrete ||
        f.model.classes[(size_t)index].meta)
        return false;
    // Index 0 is held by a placeholder, so no real object gets it, even in a file that did not go
    // through Create.
    if (f.objects.empty())
        f.objects.emplace_back();
    // Required collections exist from the start, empty, as the SDK writes
    // them for an object nothing was appended to.
    if (f.newCollections.size() < f.model.classes.size()) {
        // Both tables are sized for the whole model at once, which lets any class index be used in
        // them directly.
        f.newCollections.resize(f.model.classes.size());
        f.newCollectionsKnown.resize(f.model.classes.size(), 0);
    }
    std::vector<uint16_t>& collections = f.newCollections[(size_t)index];
    // A separate flag is needed because an empty list is a valid answer: a class without required
    // collections would otherwise be walked again each time.
    if (!f.newCollectionsKnown[(size_t)index]) {
        const ClassInfo* c = &f.model.classes[(size_t)index];
        // Inherited properties count too, so the walk goes up through the parents. The depth limit
        // ends it even if the parents formed a loop.
        for (int d = 0; c && d < kMaxDepth; d++) {
            for (const PropertyInfo& p : c->properties) {
                const TypeInfo* t = AAFModel::TypeOf(f.model, p);
                if (p.optional || !t)
                    continue;
                // Only the four collection forms get an empty value. A required single reference
                // or plain value is left absent, so CheckRequired can still report that nobody set
                // it.
                const uint16_t form = AAFModel::StoredForm(f.model, *t);
                if (form == AAFStored::kFormStrongVector || form == AAFStored::kFormStrongSet ||
                    form == AAFStored::kFormWeakVector || form == AAFStored::kFormWeakSet)
                    collections.push_back(p.pid);
            }
            c = AAFModel::ParentOf(f.model, *c);
        }
        f.newCollectionsKnown[(size_t)index] = 1;
    }
    // What NewObjectOf learns about the size of each class's objects; lastOfClass starts at kNone,
    // meaning that none has been made yet.
    if (f.valuesHint.size() < f.model.classes.size()) {
        f.valuesHint.resize(f.model.classes.size(), 0);
        f.lastOfClass.resize(f.model.classes.size(), kNone);
    }
    return true;
}

// A new object of a prepared class at the end of objects, with room for
// room values.
static ObjectId FileAppend(const File& f, std::vector<Object>& objects, int index, size_t room)
{
    // The class must be prepared: the index is used unchecked here, and an unprepared class would
    // lack its required collections.
    const std::vector<uint16_t>& collections = f.newCollections[(size_t)index];
    Object& o = objects.emplace_back();
    o.cls = index;
    // Room is never less than the collections need, so the resize below does not allocate a second
    // time.
    o.values.reserve(std::max(room, collections.size()));
    o.values.resize(collections.size());
    for (size_t k = 0; k < collections.size(); k++)
        o.values[k].pid = collections[k];
    return (ObjectId)(objects.size() - 1);
}

// Learns how much room to reserve from the previous object of the class, which has usually been
// filled by the time the next is made. If the hint is 4 and the previous object now holds 7
// values, the new one reserves 7. The hint never shrinks.
ObjectId NewObjectOf(File& f, int index)
{
    if (!PrepareClass(f, index))
        return kNone;
    const ObjectId last = f.lastOfClass[(size_t)index];
    uint32_t& hint = f.valuesHint[(size_t)index];
    if (last != kNone && last < f.objects.size())
        hint = std::max(hint, (uint32_t)f.objects[last].values.size());
    const ObjectId id = FileAppend(f, f.objects, index, hint);
    f.lastOfClass[(size_t)index] = id;
    return id;
}

// The counterpart of NewObjectOf for a separate set of records: the file is only read, and the
// sizes learned are kept in r. The id returned counts within r and means nothing in the file until
// Take has shifted it.
ObjectId NewObjectIn(const File& f, Records& r, int index)
{
    // The flag table may be shorter than the model when no class was prepared since it grew, so
    // its own size is the limit tested.
    if (index < 0 || (size_t)index >= f.newCollectionsKnown.size() || !f.newCollectionsKnown[(size_t)index])
        return kNone;
    if (r.lastOfClass.size() < f.newCollections.size()) {
        r.lastOfClass.resize(f.newCollections.size(), kNone);
        r.valuesHint.resize(f.newCollections.size(), 0);
    }
    const ObjectId last = r.lastOfClass[(size_t)index];
    uint32_t& hint = r.valuesHint[(size_t)index];
    if (last != kNone)
        hint = std::max(hint, (uint32_t)(*r.objects)[last].values.size());
    // The larger of the two hints is used, so the first object in new records already profits from
    // what the file learned about the class.
    const ObjectId id = FileAppend(f, *r.objects, index, std::max<size_t>(hint, f.valuesHint[(size_t)index]));
    r.lastOfClass[(size_t)index] = id;
    return id;
}

// Moves a run of records to the end of the file and returns the file id of the run's first object.
// Entry 0 of the run is a placeholder and is not moved, so a run of fewer than two entries has
// nothing to give and yields kNone.
ObjectId Take(File& f, std::vector<Object>& run)
{
    if (run.size() < 2)
        return kNone;
    // Run ids start at 1, hence the shift of first - 1. With 10 objects in the file and a run of a
    // placeholder and three objects, first is 10 and shift is 9, so run ids 1, 2 and 3 become 10,
    // 11 and 12.
    const ObjectId first = (ObjectId)f.objects.size();
    const ObjectId shift = first - 1;
    // Runs taken one after another grow the array as pushing would.
    if (f.objects.capacity() < f.objects.size() + run.size() - 1)
        f.objects.reserve(std::max(f.objects.size() + run.size() - 1, 2 * f.objects.capacity()));
    for (size_t k = 1; k < run.size(); k++) {
        Object& o = f.objects.emplace_back(std::move(run[k]));
        // An object without an owner must keep kNone; shifting it would make it look held by some
        // unrelated object. Weak references are stored as keys rather than ids, so they need no
        // change.
        if (o.owner != kNone)
            o.owner += shift;
        for (Value& v : o.values)
            for (ObjectId& e : v.objects)
                e += shift;
    }
    // Empties the run, placeholder included; ids the caller still holds into it are valid only
    // after adding the shift.
    run.clear();
    return first;
}

// Null means the property has no value at all. An empty collection is found, as a value with no
// objects. The pointer holds only until the object gains another value or the objects array grows.
const Value* Find(const File& f, ObjectId id, uint16_t pid)
{
    const Object* o = Get(f, id);
    if (!o)
        return nullptr;
    for (const Value& v : o->values)
        if (v.pid == pid)
            return &v;
    return nullptr;
}

// The property a named call found on class cls before, or null.
static const File::NamedProperty* FileNamed(const File& f, int cls, const std::string& prop)
{
    if (cls < 0 || (size_t)cls >= f.namedProperties.size())
        return nullptr;
    for (const File::NamedProperty& n : f.namedProperties[(size_t)cls])
        if (n.name == prop)
            return &n;
    return nullptr;
}

const Value* Find(const File& f, ObjectId id, const std::string& prop)
{
    const ClassInfo* c = ClassOf(f, id);
    if (!c)
        return nullptr;
    // Uses the name cache but cannot add to it, as the file is const; FileProperty is what fills
    // it. An unknown property and an unset one both come back as null.
    if (const File::NamedProperty* n = FileNamed(f, f.objects[id].cls, prop))
        return Find(f, id, n->pid);
    const PropertyInfo* p = AAFModel::FindProperty(f.model, *c, prop);
    return p ? Find(f, id, p->pid) : nullptr;
}

// The property's local id and type when it is stored in one of the two
// forms, or false with a reason.
static bool FileProperty(File& f, ObjectId id, const std::string& prop, uint16_t wantForm, uint16_t altForm,
                         uint16_t* pid, const TypeInfo** type, std::string& reason)
{
    const ClassInfo* c = ClassOf(f, id);
    if (!c) {
        reason = "no such object";
        return false;
    }
    const int ci = f.objects[id].cls;
    const File::NamedProperty* n = FileNamed(f, ci, prop);
    if (!n) {
        // A failed lookup is not cached, so a property that RegisterExtension adds later is still
        // found under its name.
        const PropertyInfo* p = AAFModel::FindProperty(f.model, *c, prop);
        if (!p) {
            reason = c->name + " has no property " + prop;
            return false;
        }
        const TypeInfo* t = AAFModel::TypeOf(f.model, *p);
        if (f.namedProperties.size() < f.model.classes.size())
            f.namedProperties.resize(f.model.classes.size());
        // The type is kept as an index, with -1 for a property whose type is not found, and the
        // form beside it, so later calls need neither the property search nor the type lookup.
        f.namedProperties[(size_t)ci].push_back(
            {prop, p->pid, t ? (int)(t - f.model.types.data()) : -1, t ? AAFModel::StoredForm(f.model, *t) : (uint16_t)0});
        n = &f.namedProperties[(size_t)ci].back();
    }
    const TypeInfo* t = n->type >= 0 ? &f.model.types[(size_t)n->type] : nullptr;
    // The form is tested after caching, so one cache entry serves setters that want different
    // forms. This test is what stops, say, SetData from writing plain bytes into a reference
    // property.
    if (!t || (n->form != wantForm && n->form != altForm)) {
        reason = c->name + " property " + prop + " is not stored that way";
        return false;
    }
    *pid = n->pid;
    if (type)
        *type = t;
    return true;
}

// Finds the value for pid or adds an empty one, which keeps each object to one value per property.
// The reference dies when another value is added to the same object.
static Value& FileSlot(std::vector<Object>& objects, ObjectId id, uint16_t pid)
{
    Object& o = objects[id];
    for (Value& v : o.values)
        if (v.pid == pid)
            return v;
    Value& v = o.values.emplace_back();
    v.pid = pid;
    return v;
}

static Value& FileSlot(File& f, ObjectId id, uint16_t pid)
{
    return FileSlot(f.objects, id, pid);
}

// Looks a property up once for the At functions and Slot, which take the local id on trust. 0
// stands for an unknown class or property as well as for one stored in another form, so the caller
// must test for it.
uint16_t PropertyPid(const File& f, int cls, const std::string& prop, uint16_t form)
{
    if (cls < 0 || (size_t)cls >= f.model.classes.size())
        return 0;
    const PropertyInfo* p = AAFModel::FindProperty(f.model, f.model.classes[(size_t)cls], prop);
    const TypeInfo* t = p ? AAFModel::TypeOf(f.model, *p) : nullptr;
    return t && AAFModel::StoredForm(f.model, *t) == form ? p->pid : 0;
}

// Adds the value when it is missing. Neither id nor pid is checked: id must be an object of r, and
// pid one that PropertyPid gave for its class.
Value& Slot(Records& r, ObjectId id, uint16_t pid)
{
    return FileSlot(*r.objects, id, pid);
}

static void FileSetStrong(std::vector<Object>& objects, ObjectId id, uint16_t pid, ObjectId child)
{
    Value& v = FileSlot(objects, id, pid);
    // A replaced child is let go, not destroyed: the caller may hold it.
    for (ObjectId old : v.objects)
        if (old < objects.size())
            objects[old].owner = kNone;
    v.objects.assign(1, child);
    // Must follow the loop above: if child is the one already held, the loop has just cleared its
    // owner and this sets it again.
    objects[child].owner = id;
}

static void FileAppendStrong(std::vector<Object>& objects, ObjectId id, uint16_t pid, ObjectId child)
{
    // The reference to the value is used and dropped within this line; the vector and the owner
    // must change together, as the ownership checks read only the owner.
    FileSlot(objects, id, pid).objects.push_back(child);
    objects[child].owner = id;
}

// Skips the checks SetStrong makes. Both ids must lie in r, and the caller answers for the child's
// class and for its being free.
void SetStrongAt(Records& r, ObjectId id, uint16_t pid, ObjectId child)
{
    FileSetStrong(*r.objects, id, pid, child);
}

void AppendStrongAt(Records& r, ObjectId id, uint16_t pid, ObjectId child)
{
    FileAppendStrong(*r.objects, id, pid, child);
}

// Attaches child to a strong set and records it under key. The index is tried first, so a
// duplicate key returns false with the set and the child's owner unchanged. FindMob depends on
// this index. Class and ownership are left to the caller.
bool AppendToSetAt(File& f, ObjectId id, uint16_t pid, ObjectId child, std::vector<uint8_t> key)
{
    auto& index = f.setIndex[{id, pid}];
    if (!index.emplace(std::move(key), child).second)
        return false;
    FileAppendStrong(f.objects, id, pid, child);
    return true;
}

// Replaces any earlier value. A property that serves as an element's key has to be set before the
// element joins a set, because the key is copied into the index at that moment.
bool SetData(File& f, ObjectId id, const std::string& prop, std::vector<uint8_t> bytes, std::string& reason)
{
    uint16_t pid = 0;
    if (!FileProperty(f, id, prop, AAFStored::kFormData, AAFStored::kFormData, &pid, nullptr, reason))
        return false;
    // 65535 bytes are accepted and 65536 refused; longer data needs a stream property and
    // SetStream, which has no such limit.
    if (bytes.size() > 0xFFFF) {
        reason = "a value of " + std::to_string(bytes.size()) + " bytes for " + prop;
        return false;
    }
    FileSlot(f, id, pid).data = std::move(bytes);
    return true;
}

bool SetStream(File& f, ObjectId id, const std::string& prop, std::vector<uint8_t> bytes, std::string& reason)
{
    uint16_t pid = 0;
    if (!FileProperty(f, id, prop, AAFStored::kFormDataStream, AAFStored::kFormDataStream, &pid, nullptr, reason))
        return false;
    FileSlot(f, id, pid).data = std::move(bytes);
    return true;
}

// Reads the value of the class's unique property, by which sets tell their elements apart. False
// when the class has none or the value is unset or empty, and key is then untouched; keyPid is
// still filled if the property exists.
bool FileKey(const File& f, ObjectId id, std::vector<uint8_t>& key, uint16_t* keyPid)
{
    const ClassInfo* c = ClassOf(f, id);
    const PropertyInfo* u = c ? AAFModel::UniqueProperty(f.model, *c) : nullptr;
    if (!u)
        return false;
    if (keyPid)
        *keyPid = u->pid;
    const Value* v = Find(f, id, u->pid);
    if (!v || v->data.empty())
        return false;
    key = v->data;
    return true;
}

// Ownership: the child is free, not the header, and not above the parent.
static bool FileCanTake(const File& f, ObjectId parent, ObjectId child, const TypeInfo* refType,
                        const std::string& prop, std::string& reason)
{
    const ClassInfo* cc = ClassOf(f, child);
    if (!cc) {
        reason = prop + ": no such object to hold";
        return false;
    }
    // The header is the root and has no owner, so the owner test alone would let it be attached
    // somewhere.
    if (child == f.header || f.objects[child].owner != kNone) {
        reason = prop + ": the " + cc->name + " is already held";
        return false;
    }
    // Without a known reference type the class test is skipped; the ownership tests still apply.
    if (refType && !AAFModel::IsA(f.model, *cc, refType->referencedClass)) {
        reason = prop + ": a " + cc->name + " where a " + refType->referencedClass + " belongs";
        return false;
    }
    // Climbs from the parent to its topmost holder. If A is held by B and B by C, attaching C to A
    // visits A, B and then C, and is refused; otherwise the three would form a loop unreachable
    // from the header. The first step also catches an object given to itself.
    ObjectId up = parent;
    for (int d = 0; up != kNone && d <= kMaxDepth + 1; d++) {
        if (up == child) {
            reason = prop + ": the " + cc->name + " holds its own holder";
            return false;
        }
        up = f.objects[up].owner;
    }
    return true;
}

bool SetStrong(File& f, ObjectId id, const std::string& prop, ObjectId child, std::string& reason)
{
    uint16_t pid = 0;
    const TypeInfo* t = nullptr;
    if (!FileProperty(f, id, prop, AAFStored::kFormStrongRef, AAFStored::kFormStrongRef, &pid, &t, reason))
        return false;
    // All checks come before the change, so a refusal leaves the child held until now in place.
    if (!FileCanTake(f, id, child, t, prop, reason))
        return false;
    FileSetStrong(f.objects, id, pid, child);
    return true;
}

// Serves both strong vectors and strong sets. A vector keeps the order of appending and asks for
// no key; a set element must carry a key that no other element of that set has.
bool AppendStrong(File& f, ObjectId id, const std::string& prop, ObjectId child, std::string& reason)
{
    uint16_t pid = 0;
    const TypeInfo* t = nullptr;
    if (!FileProperty(f, id, prop, AAFStored::kFormStrongVector, AAFStored::kFormStrongSet, &pid, &t, reason))
        return false;
    const TypeInfo* elem = AAFModel::ElementOf(f.model, *t);
    if (!FileCanTake(f, id, child, elem, prop, reason))
        return false;
    const bool set = AAFModel::StoredForm(f.model, *t) == AAFStored::kFormStrongSet;
    if (set) {
        std::vector<uint8_t> key;
        // The key is read from the child as it stands now, so its identifying property must
        // already be filled in.
        if (!FileKey(f, child, key, nullptr)) {
            reason = prop + ": an element without its key";
            return false;
        }
        if (!AppendToSetAt(f, id, pid, child, std::move(key))) {
            reason = prop + ": an element with that key is already there";
            return false;
        }
        return true;
    }
    FileAppendStrong(f.objects, id, pid, child);
    return true;
}

// Stores the target's key instead of its object id. Nothing looks the target up, so it may be made
// later, and providing it is up to the caller.
bool SetWeak(File& f, ObjectId id, const std::string& prop, std::vector<uint8_t> key, std::string& reason)
{
    uint16_t pid = 0;
    if (!FileProperty(f, id, prop, AAFStored::kFormWeakRef, AAFStored::kFormWeakRef, &pid, nullptr, reason))
        return false;
    if (key.empty() || key.size() > 255) {
        reason = prop + ": a key of " + std::to_string(key.size()) + " bytes";
        return false;
    }
    FileSlot(f, id, pid).data = std::move(key);
    return true;
}

bool AppendWeak(File& f, ObjectId id, const std::string& prop, std::vector<uint8_t> key, std::string& reason)
{
    uint16_t pid = 0;
    if (!FileProperty(f, id, prop, AAFStored::kFormWeakVector, AAFStored::kFormWeakSet, &pid, nullptr, reason))
        return false;
    Value& v = FileSlot(f, id, pid);
    // All keys of one collection share the length of the first: after a 16-byte key, a 32-byte one
    // is refused.
    if (key.empty() || key.size() > 255 || (!v.keys.empty() && v.keys[0].size() != key.size())) {
        reason = prop + ": a key of " + std::to_string(key.size()) + " bytes";
        return false;
    }
    v.keys.push_back(std::move(key));
    return true;
}

// ---- the skeleton

static bool FileSet(File& f, ObjectId id, const char* prop, std::vector<uint8_t> bytes, std::string& reason)
{
    return SetData(f, id, prop, std::move(bytes), reason);
}

static bool FileSetString(File& f, ObjectId id, const char* prop, const std::string& text, std::string& reason)
{
    std::vector<uint8_t> b;
    if (!BytesString(text, b)) {
        reason = std::string(prop) + ": not valid UTF-8";
        return false;
    }
    return SetData(f, id, prop, std::move(b), reason);
}

bool Create(File& f, const ProductInfo& product, std::string& reason)
{
    // Discards whatever f held, so object ids from before this call are no longer valid.
    f = File();
    f.model = AAFModel::Builtin();
    f.objects.emplace_back();
    uint8_t generation[16];
    // A short read counts as failure, since the generation id must be wholly random. The reason is
    // also kept in f.failure.
    if (Seams::RandomBytes(generation, sizeof(generation)) != sizeof(generation)) {
        reason = "the system's random source failed";
        f.failure = reason;
        return false;
    }
    AAFStored::Reader gr(generation, sizeof(generation));
    const AAFStored::AUID generationId = gr.Auid();
    // Read once, so the header's modification time and the identification's date agree.
    const AAFStored::TimeStamp now = StampNow();

    // A failed creation needs no test here: it gives kNone, which the first setter in the chain
    // below that uses it reports as no such object.
    f.header = NewObject(f, "Header");
    f.content = NewObject(f, "ContentStorage");
    f.dictionary = NewObject(f, "Dictionary");
    f.identification = NewObject(f, "Identification");
    const ObjectId h = f.header, id = f.identification;
    AAFStored::Writer version;
    version.Version({1, 1});
    AAFStored::Writer pv, tv;
    pv.Product(product.version);
    tv.Product({1, 0, 0, 0, 0});
    // The chain stops at its first failure, whose text is then in reason; f is left half built and
    // should not be used further.
    const bool ok = FileSet(f, h, "ByteOrder", BytesU16(0x4949), reason) &&
        FileSet(f, h, "LastModified", BytesTime(now), reason) && FileSet(f, h, "Version", version.out, reason) &&
        FileSet(f, h, "ObjectModelVersion", BytesU32(1), reason) && SetStrong(f, h, "Content", f.content, reason) &&
        SetStrong(f, h, "Dictionary", f.dictionary, reason) &&
        FileSetString(f, id, "CompanyName", product.companyName, reason) &&
        FileSetString(f, id, "ProductName", product.productName, reason) &&
        FileSet(f, id, "ProductVersion", pv.out, reason) &&
        FileSetString(f, id, "ProductVersionString", product.versionText, reason) &&
        FileSet(f, id, "ProductID", BytesAUID(product.productId), reason) &&
        FileSet(f, id, "Date", BytesTime(now), reason) && FileSet(f, id, "ToolkitVersion", tv.out, reason) &&
        FileSetString(f, id, "Platform", product.platform, reason) &&
        FileSet(f, id, "GenerationAUID", BytesAUID(generationId), reason) &&
        AppendStrong(f, h, "IdentificationList", id, reason);
    if (!ok)
        return false;
    // The content's essence set is present and empty: the essence lives
    // outside the file.
    FileSlot(f, f.content, 0x1902);
    return true;
}

// ---- mobs

bool MintMobID(File& f, AAFStored::MobID& out, std::string& reason)
{
    // The seed is drawn once per file; after that only the counter moves, so making thousands of
    // IDs costs one read of the random source.
    if (!f.mobSeeded) {
        if (Seams::RandomBytes(f.mobSeed, sizeof(f.mobSeed)) != sizeof(f.mobSeed)) {
            reason = "the system's random source failed; no MobID can be made";
            f.failure = reason;
            return false;
        }
        f.mobSeeded = true;
    }
    uint8_t material[16];
    for (;;) {
        // splitmix64 of the counter: a bijection, so distinct counters give
        // distinct materials over the same seed.
        uint64_t z = (f.mobCounter++) * 0x9E3779B97F4A7C15ull + 0x9E3779B97F4A7C15ull;
        // The constant added above keeps counter 0 from entering these steps as 0, which they
        // would return as 0, leaving the seed unmixed.
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        std::memcpy(material, f.mobSeed, 16);
        // The first eight bytes stay the seed's, and z goes into the last eight, lowest byte
        // first: 0x1122334455667788 changes byte 8 by 0x88 and byte 15 by 0x11. XOR with a fixed
        // seed can be undone, so distinct z still give distinct materials.
        for (int i = 0; i < 8; i++)
            material[8 + i] ^= (uint8_t)(z >> (8 * i));
        bool zero = true;
        for (uint8_t b : material)
            zero = zero && b == 0;
        // An all-zero material is passed over and the next counter value tried. Distinct counters
        // give distinct materials, so this can happen at most once in a row.
        if (!zero)
            break;
    }
    out = AAFStored::MobID();
    std::memcpy(out.label, kMobIDLabel, 12);
    out.length = kMobIDLength;
    AAFStored::Reader r(material, 16);
    out.material = r.Auid();
    return true;
}

// Makes a mob with a new MobID and equal creation and modification times. It is not yet part of
// the content: the caller fills it and then calls AddMob, until which FindMob does not see it.
bool NewMob(File& f, const std::string& className, ObjectId& out, std::string& reason)
{
    out = kNone;
    const ClassInfo* c = AAFModel::FindClass(f.model, className);
    if (!c || !AAFModel::IsA(f.model, *c, "Mob") || !c->concrete) {
        reason = className + " is not a kind of mob";
        return false;
    }
    AAFStored::MobID mid;
    if (!MintMobID(f, mid, reason))
        return false;
    const ObjectId m = NewObject(f, className);
    const AAFStored::TimeStamp now = StampNow();
    if (!SetData(f, m, "MobID", BytesMobID(mid), reason) || !SetData(f, m, "CreationTime", BytesTime(now), reason) ||
        !SetData(f, m, "LastModified", BytesTime(now), reason))
        return false;
    // Set only at the end, so after a failure the caller holds kNone and not a half-filled mob.
    out = m;
    return true;
}

bool AddMob(File& f, ObjectId mob, std::string& reason)
{
    if (!IsA(f, mob, "Mob")) {
        reason = "not a mob";
        return false;
    }
    // The set's key check applies here: a mob whose key is already in the content is refused.
    return AppendStrong(f, f.content, "Mobs", mob, reason);
}

ObjectId FindMob(const File& f, const AAFStored::MobID& id)
{
    // A hash lookup in the index that AppendToSetAt keeps, not a walk over the mobs. Before the
    // first mob is added there is no index, and the answer is kNone.
    auto set = f.setIndex.find({f.content, 0x1901});
    if (set == f.setIndex.end())
        return kNone;
    auto it = set->second.find(BytesMobID(id));
    return it == set->second.end() ? kNone : it->second;
}

// ---- definitions

struct FileBuiltinDef {
    // The dictionary property the definition belongs in; LookupDefinition compares it with the set
    // asked for.
    const char* set;
    const char* cls;
    const char* id;
    const char* name;
    const char* description;
};
// Definitions made on demand: a new file holds none of them, and LookupDefinition adds one when it
// is first asked for.
static const FileBuiltinDef kFileBuiltinDefs[] = {
    {"DataDefinitions", "DataDefinition", AAFModel::kDataDefSound, "Sound", "Sound data"},
    {"DataDefinitions", "DataDefinition", AAFModel::kDataDefTimecode, "Timecode", "Timecode data"},
    {"DataDefinitions", "DataDefinition", AAFModel::kDataDefDescriptiveMetadata, "DescriptiveMetadata",
     "Descriptive metadata"},
};

// Returns the existing definition when the dictionary has it, and otherwise creates it if it is
// one of the built-in ones. A repeated lookup therefore gives the same object. An id that is
// neither gives kNone.
ObjectId LookupDefinition(File& f, const std::string& set, const AAFStored::AUID& id)
{
    const std::vector<uint8_t> key = BytesAUID(id);
    const Value* v = Find(f, f.dictionary, set);
    if (v)
        for (ObjectId o : v->objects) {
            const Value* k = Find(f, o, "Identification");
            if (k && k->data == key)
                return o;
        }
    for (const FileBuiltinDef& b : kFileBuiltinDefs) {
        if (set != b.set || AAFModel::Id(b.id) != id)
            continue;
        const ObjectId d = NewObject(f, b.cls);
        std::string why;
        // Identification comes first because AddDefinition needs it as the set key. On failure the
        // reason is dropped and the object stays unattached, where CheckRequired, which starts at
        // the header, does not reach it.
        if (d == kNone || !SetData(f, d, "Identification", key, why) || !FileSetString(f, d, "Name", b.name, why) ||
            !FileSetString(f, d, "Description", b.description, why) || !AddDefinition(f, set, d, why))
            return kNone;
        return d;
    }
    return kNone;
}

bool AddDefinition(File& f, const std::string& set, ObjectId def, std::string& reason)
{
    return AppendStrong(f, f.dictionary, set, def, reason);
}

// Adds an optional property to a class of this file's own model and hands out its local id. Later
// lookups by name find it on the class and on those derived from it.
bool RegisterExtension(File& f, const std::string& className, const std::string& name, const AAFStored::AUID& id,
                       const AAFStored::AUID& type, uint16_t& pid, std::string& reason)
{
    ClassInfo* c = nullptr;
    for (ClassInfo& k : f.model.classes)
        if (k.name == className)
            c = &k;
    if (!c || c->meta) {
        reason = className + " is not a class of the file";
        return false;
    }
    const TypeInfo* t = AAFModel::FindType(f.model, type);
    if (!t) {
        reason = name + ": type " + AAFStored::AUIDText(type) + " is not defined";
        return false;
    }
    for (const ClassInfo& k : f.model.classes)
        for (const PropertyInfo& p : k.properties)
            if (p.id == id) {
                // Registering the same AUID again on the same class with the same type returns the
                // id given before, so callers may repeat the call. The name is not compared.
                if (&k == c && p.extension && p.type == t->name) {
                    pid = p.pid;
                    return true;
                }
                reason = name + ": its AUID already names " + k.name + "'s " + p.name;
                return false;
            }
    // A name may not hide one of the class's family, above or below it.
    for (const ClassInfo& k : f.model.classes)
        if (AAFModel::IsA(f.model, k, c->name) || AAFModel::IsA(f.model, *c, k.name))
            for (const PropertyInfo& p : k.properties)
                if (p.name == name) {
                    reason = className + " already has a property named " + name;
                    return false;
                }
    // 0xFFFF is where the counter stops and is itself never handed out; going on would wrap the
    // 16-bit id round to 0.
    if (f.nextExtensionPid == 0xFFFF) {
        reason = "no local id left for " + name;
        return false;
    }
    PropertyInfo p;
    p.name = name;
    p.id = id;
    p.pid = f.nextExtensionPid++;
    p.type = t->name;
    p.typeIndex = (int)(t - f.model.types.data());
    // Being optional keeps objects of the class that already exist valid in CheckRequired, and
    // keeps the collection lists PrepareClass has already worked out correct.
    p.optional = true;
    p.extension = true;
    c->properties.push_back(p);
    bool listed = false;
    // Each extended class is listed once, however many properties it gains.
    for (const std::string& e : f.extendedClasses)
        listed = listed || e == className;
    if (!listed)
        f.extendedClasses.push_back(className);
    pid = p.pid;
    return true;
}

// ---- the required check

bool CheckRequired(const File& f, std::string& reason)
{
    std::vector<std::vector<const PropertyInfo*>> required(f.model.classes.size());
    std::vector<uint8_t> listed(f.model.classes.size(), 0);
    // An explicit stack replaces recursion, with each object's depth beside it. Only what the
    // header reaches is checked; objects made but never attached are ignored.
    std::vector<std::pair<ObjectId, int>> stack = {{f.header, 0}};
    while (!stack.empty()) {
        // Both fields are copied before the pop, which destroys the entry.
        const ObjectId id = stack.back().first;
        const int depth = stack.back().second;
        stack.pop_back();
        const ClassInfo* c = ClassOf(f, id);
        if (!c) {
            reason = "a reference to no object";
            return false;
        }
        // Also ends the walk if references form a loop, which the At functions do not check for.
        if (depth > kMaxDepth) {
            reason = "objects nested deeper than " + std::to_string(kMaxDepth);
            return false;
        }
        // Each class's required properties listed once, in the order of
        // the walk up its ancestors.
        const size_t ci = (size_t)f.objects[id].cls;
        if (!listed[ci]) {
            listed[ci] = 1;
            const ClassInfo* a = c;
            for (int d = 0; a && d < kMaxDepth; d++) {
                for (const PropertyInfo& p : a->properties)
                    // The object's class is its storage's class id, not a value.
                    if (!p.optional && p.pid != 0x0101)
                        required[ci].push_back(&p);
                a = AAFModel::ParentOf(f.model, *a);
            }
        }
        // Presence is enough: a required collection with no elements passes, because PrepareClass
        // gave the object an empty value for it.
        for (const PropertyInfo* p : required[ci])
            if (!Find(f, id, p->pid)) {
                reason = c->name + " lacks its required property " + p->name;
                return false;
            }
        // Follows owned objects only. Weak references are stored as keys, so a key whose target is
        // absent is not noticed here.
        for (const Value& v : f.objects[id].values)
            for (ObjectId o : v.objects)
                stack.push_back({o, depth + 1});
    }
    return true;
}

} // namespace AAFFile

/*
 * Carries out calls on lightweight views, each holding just a handle made of a file serial and an
 * object number. A call looks the serial up in a shared table of open files, checks that the
 * object is live and of the class the view needs, then reads or changes that object's stored
 * properties in memory and answers with a result code. Work runs from opening a file through its
 * header and dictionary to class definitions, new objects, their initialisation and their
 * attachment to an owner. Nothing reaches the disk before Save or SaveAndClose, and closing a file
 * kills its handles.
 */
#include "export/aaf/AAFInterfaces.h"
#include "platform/Utf8.h"

#include "export/ExportCleanup.h"
#include "export/aaf/AAFFile.h"
#include "platform/FileOps.h"

#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <sys/stat.h>

using AAFFile::ObjectId;

// The one file kind AAFFileOpenNewModifyEx accepts; a different one is answered with
// AAFRESULT_BAD_PROP.
const aafUID_t kAAFFileKind_Aaf512Binary = AAFModel::Id("{42464141-000d-4d4f-060e-2b34010101ff}");

// The ids from here down are namespace-scope constants. Unless AAFModel::Id can be evaluated at
// compile time they are filled in during static initialisation, so a static initialiser in another
// source file must not read them.
const aafUID_t AUID_AAFSourceMob = AAFModel::Id("{0d010101-0101-3700-060e-2b3402060101}");
const aafUID_t AUID_AAFMasterMob = AAFModel::Id("{0d010101-0101-3600-060e-2b3402060101}");
const aafUID_t AUID_AAFCompositionMob = AAFModel::Id("{0d010101-0101-3500-060e-2b3402060101}");
const aafUID_t AUID_AAFWAVEDescriptor = AAFModel::Id("{0d010101-0101-2c00-060e-2b3402060101}");
const aafUID_t AUID_AAFNetworkLocator = AAFModel::Id("{0d010101-0101-3200-060e-2b3402060101}");
const aafUID_t AUID_AAFSourceClip = AAFModel::Id("{0d010101-0101-1100-060e-2b3402060101}");
const aafUID_t AUID_AAFSequence = AAFModel::Id("{0d010101-0101-0f00-060e-2b3402060101}");
const aafUID_t AUID_AAFFiller = AAFModel::Id("{0d010101-0101-0900-060e-2b3402060101}");
const aafUID_t AUID_AAFTransition = AAFModel::Id("{0d010101-0101-1700-060e-2b3402060101}");
const aafUID_t AUID_AAFOperationGroup = AAFModel::Id("{0d010101-0101-0a00-060e-2b3402060101}");
const aafUID_t AUID_AAFConstantValue = AAFModel::Id("{0d010101-0101-3d00-060e-2b3402060101}");
const aafUID_t AUID_AAFVaryingValue = AAFModel::Id("{0d010101-0101-3e00-060e-2b3402060101}");
const aafUID_t AUID_AAFControlPoint = AAFModel::Id("{0d010101-0101-1900-060e-2b3402060101}");
const aafUID_t AUID_AAFTimecode = AAFModel::Id("{0d010101-0101-1400-060e-2b3402060101}");
const aafUID_t AUID_AAFCommentMarker = AAFModel::Id("{0d010101-0101-0800-060e-2b3402060101}");
const aafUID_t AUID_AAFDescriptiveMarker = AAFModel::Id("{0d010101-0101-4100-060e-2b3402060101}");
const aafUID_t AUID_AAFEventMobSlot = AAFModel::Id("{0d010101-0101-3900-060e-2b3402060101}");
const aafUID_t AUID_AAFTimelineMobSlot = AAFModel::Id("{0d010101-0101-3b00-060e-2b3402060101}");
const aafUID_t AUID_AAFTaggedValue = AAFModel::Id("{0d010101-0101-3f00-060e-2b3402060101}");
const aafUID_t AUID_AAFComponent = AAFModel::Id("{0d010101-0101-0200-060e-2b3402060101}");
const aafUID_t AUID_AAFOperationDef = AAFModel::Id("{0d010101-0101-1c00-060e-2b3402060101}");
const aafUID_t AUID_AAFParameterDef = AAFModel::Id("{0d010101-0101-1d00-060e-2b3402060101}");
const aafUID_t AUID_AAFInterpolationDef = AAFModel::Id("{0d010101-0101-2100-060e-2b3402060101}");

const aafUID_t kAAFDataDef_Sound = AAFModel::Id(AAFModel::kDataDefSound);
const aafUID_t kAAFDataDef_Timecode = AAFModel::Id(AAFModel::kDataDefTimecode);
const aafUID_t kAAFDataDef_DescriptiveMetadata = AAFModel::Id(AAFModel::kDataDefDescriptiveMetadata);
const aafUID_t kAAFUsage_TopLevel = AAFModel::Id(AAFModel::kUsageTopLevel);
const aafUID_t kAAFOperationDef_MonoAudioDissolve = AAFModel::Id(AAFModel::kOperationDefMonoAudioDissolve);
const aafUID_t kAAFOperationDef_MonoAudioGain = AAFModel::Id(AAFModel::kOperationDefMonoAudioGain);
const aafUID_t kAAFParameterDef_Level = AAFModel::Id(AAFModel::kParameterDefLevel);
const aafUID_t kAAFParameterDef_Amplitude = AAFModel::Id(AAFModel::kParameterDefAmplitude);
const aafUID_t kAAFInterpolationDef_Linear = AAFModel::Id(AAFModel::kInterpolationDefLinear);
const aafUID_t kAAFTypeID_Rational = AAFModel::Id(AAFModel::kTypeRational);
const aafUID_t kAAFTypeID_Int32 = AAFModel::Id(AAFModel::kTypeInt32);
const aafUID_t kAAFTypeID_TaggedValueStrongReferenceVector =
    AAFModel::Id(AAFModel::kTypeTaggedValueStrongReferenceVector);

std::string AAFResultText(AAFRESULT r)
{
    // The cast through uint32_t keeps the text at eight digits where long is 64 bits wide: a
    // result of -1 prints as hr=0xFFFFFFFF and is not sign-extended to sixteen digits.
    char t[32];
    std::snprintf(t, sizeof(t), "hr=0x%08lX", (unsigned long)(uint32_t)r);
    return t;
}

// ---- the open files

namespace {

// Handles of things that are not objects of the file: the file itself, its
// class, type and property definitions, and property values, each in its
// own range of ids.
const uint32_t kIfcFileObject = 0x7FFFFFFFu;
// The top four bits of an object number tell its kind and the low 28 are an index. Real objects
// have zero there, so 0x20000005 is type definition 5 while plain 5 is object 5 of the file.
const uint32_t kIfcKindMask = 0xF0000000u;
const uint32_t kIfcClassDef = 0x10000000u;
const uint32_t kIfcTypeDef = 0x20000000u;
// Leaves 16 bits for the class index and 12 for the property index: property 3 of class 12 is
// 0x3000C003. LookupPropertyDef packs this and SetPropertyValue takes it apart, so the two must
// change together.
const uint32_t kIfcPropertyDef = 0x30000000u; // class index << 12 | property index
const uint32_t kIfcValue = 0x40000000u;
// No open file can have this serial, because the serial counter restarts at 1 when it reaches it.
const uint32_t kIfcPluginFile = 0xFFFFFFFFu; // the plug-in manager's "file"

// A view's class asked of a class: its name as asked (views name theirs by
// one literal each, so the pointer nearly always matches) and the answer.
struct IfcIsAnswer {
    // A match on this pointer skips the text comparison, so a class name passed in must keep its
    // address and its text for as long as the file is open.
    const char* asked = nullptr;
    std::string name;
    bool answer = false;
};

// What is kept for one open file. The table holds it by unique_ptr, so its address stays the same
// while other files come and go, which the raw pointers from IfcFind depend on. The vectors refs
// and gone run parallel to file.objects. Entries of values are appended and not removed, so the
// index inside a value handle holds until the file is closed.
struct IfcOpen {
    AAFFile::File file;
    std::string path;
    std::vector<uint32_t> refs;                // per object
    std::vector<uint8_t> gone;                 // released to nothing while unowned
    std::vector<std::vector<ObjectId>> values; // property values: the objects they hold
    bool readOnly = false;                     // opened by AAFFileOpenExistingRead
    // Per class index, the class names asked of it and the answer: every
    // call checks its object's class against its view's, and a class's
    // ancestry never changes.
    std::vector<std::vector<IfcIsAnswer>> isA;
    // The type index of the last indirect value set: a composition sets
    // thousands, nearly all of one type, and the types are many.
    size_t lastIndirectType = 0;
};

// Whether class index ci is or derives from cls.
bool IfcClassIsA(IfcOpen& o, int ci, const char* cls)
{
    // A class index that is negative or past the table derives from nothing, so the answer is
    // false and no failure.
    if (ci < 0 || (size_t)ci >= o.file.model.classes.size())
        return false;
    // Resized before the reference below is taken, since growing isA afterwards would leave that
    // reference dangling.
    if (o.isA.size() < o.file.model.classes.size())
        o.isA.resize(o.file.model.classes.size());
    std::vector<IfcIsAnswer>& known = o.isA[(size_t)ci];
    for (const IfcIsAnswer& k : known)
        if (k.asked == cls)
            return k.answer;
    // The same name came from another address. The new pointer is recorded so that the quick loop
    // above finds it next time.
    for (IfcIsAnswer& k : known)
        if (k.name == cls) {
            k.asked = cls;
            return k.answer;
        }
    // First time this name is asked of this class: the ancestry is walked once and the answer kept
    // for the file's lifetime.
    const bool answer = AAFModel::IsA(o.file.model, o.file.model.classes[(size_t)ci], cls);
    known.push_back({cls, cls, answer});
    return answer;
}

// The same question for an object: its id is turned into its class index. No object, or an id past
// the end, answers false.
bool IfcIsA(IfcOpen& o, ObjectId id, const char* cls)
{
    if (id == AAFFile::kNone || id >= o.file.objects.size())
        return false;
    return IfcClassIsA(o, o.file.objects[id].cls, cls);
}

// Guards the table, the next serial, the loaded flag and the last failure text. It does not cover
// what is inside an open file, so calls on one file must not overlap, and a file must not be
// closed while another thread is using it.
std::mutex s_ifcMutex;
std::map<uint32_t, std::unique_ptr<IfcOpen>> s_ifcFiles;
// Starts at 1 because file 0 marks a null handle.
uint32_t s_ifcNextSerial = 1;
bool s_ifcLoaded = false;
std::string s_ifcLastFailure;
// Counts every file let go: a thread's last file found stays its answer
// until one is.
std::atomic<uint32_t> s_ifcReleased{0};

// Turns a serial into its open file, or null when there is none. The pointer is good until that
// file is closed.
IfcOpen* IfcFind(uint32_t serial)
{
    // Every call of a writer resolves its handles: the file it used last is
    // remembered rather than looked up under the lock each time.
    struct Last {
        uint32_t serial = 0;
        uint32_t released = 0;
        IfcOpen* open = nullptr;
    };
    // One remembered file per thread. It is used only while the serial matches and s_ifcReleased
    // still has the count stored with it, so closing one file sends every thread back to the table
    // once, whichever file it was using.
    static thread_local Last t_last;
    const uint32_t released = s_ifcReleased.load(std::memory_order_acquire);
    if (serial != 0 && t_last.open && t_last.serial == serial && t_last.released == released)
        return t_last.open;
    std::lock_guard<std::mutex> lock(s_ifcMutex);
    auto it = s_ifcFiles.find(serial);
    // A miss leaves the remembered file as it was, so asking for a closed serial does not cost the
    // thread its current one.
    if (it == s_ifcFiles.end())
        return nullptr;
    // The count is read again under the lock, where it is also raised, so it belongs to the same
    // state of the table as the pointer stored beside it. The lock gives the ordering, so a
    // relaxed read is enough.
    t_last = {serial, s_ifcReleased.load(std::memory_order_relaxed), it->second.get()};
    return it->second.get();
}

void IfcGrow(IfcOpen& o)
{
    // New objects start with no references and not gone. This has to run after objects are added
    // and before refs or gone is indexed by a new id.
    o.refs.resize(o.file.objects.size(), 0);
    o.gone.resize(o.file.objects.size(), 0);
}

// An object handle resolved: its file and id, or the failure to return.
struct IfcObj {
    IfcOpen* open = nullptr;
    AAFFile::File* f = nullptr;
    ObjectId id = 0;
};

// The gate for calls on real objects. A null handle answers NULLOBJECT, a closed file or an object
// that is gone answers DEAD_HANDLE, and a live object of the wrong class answers NO_INTERFACE.
// Passing null for cls skips the class check. The result in out is written only on success.
AAFRESULT IfcResolve(const AAFHandle& h, const char* cls, IfcObj& out)
{
    if (h.file == 0)
        return AAFRESULT_NULLOBJECT;
    IfcOpen* o = IfcFind(h.file);
    if (!o)
        return AAFRESULT_DEAD_HANDLE;
    // The file may have made objects of its own (built-in definitions)
    // since the counts last grew.
    IfcGrow(*o);
    // Object 0 stands for no object, and a number with kind bits set names a definition, a value
    // or the file itself, none of which has an entry in file.objects.
    if (h.object == 0 || (h.object & kIfcKindMask) || h.object >= o->file.objects.size() || o->gone[h.object])
        return AAFRESULT_DEAD_HANDLE;
    if (cls && !IfcIsA(*o, h.object, cls))
        return AAFRESULT_NO_INTERFACE;
    out.open = o;
    out.f = &o->file;
    out.id = h.object;
    return AAFRESULT_SUCCESS;
}

// A handle of a pseudo object (definitions, values): its file and index.
AAFRESULT IfcResolveKind(const AAFHandle& h, uint32_t kind, IfcOpen*& open, uint32_t& index)
{
    // Checks the kind but not the index, because each kind has its own table: callers must compare
    // the index with the size of theirs before using it.
    if (h.file == 0)
        return AAFRESULT_NULLOBJECT;
    open = IfcFind(h.file);
    if (!open)
        return AAFRESULT_DEAD_HANDLE;
    if ((h.object & kIfcKindMask) != kind || h.object == kIfcFileObject)
        return AAFRESULT_DEAD_HANDLE;
    // Drops the kind bits, so 0x20000005 gives 5.
    index = h.object & ~kIfcKindMask;
    return AAFRESULT_SUCCESS;
}

// Makes a counted handle: each one given out adds a reference that the caller is expected to
// Release. The id must name an existing object.
AAFHandle IfcHandle(IfcOpen& o, uint32_t serial, ObjectId id)
{
    // The object may have been made a moment ago, in which case refs has no entry for it yet.
    IfcGrow(o);
    o.refs[id]++;
    return {serial, id};
}


AAFRESULT IfcSetString(const IfcObj& o, const char* prop, const aafCharacter* text)
{
    // Null text is refused here, so callers with an optional text test it before calling.
    if (!text)
        return AAFRESULT_NULL_PARAM;
    std::vector<uint8_t> b;
    std::string reason;
    if (!AAFInterfaces::TextBytes(text, b))
        return AAFRESULT_BAD_PROP;
    // The reason text is dropped: callers of this and of IfcSet learn only that the property was
    // refused, and LastFailure is not updated.
    if (!AAFFile::SetData(*o.f, o.id, prop, std::move(b), reason))
        return AAFRESULT_BAD_PROP;
    return AAFRESULT_SUCCESS;
}

AAFRESULT IfcSet(const IfcObj& o, const char* prop, std::vector<uint8_t> bytes)
{
    std::string reason;
    return AAFFile::SetData(*o.f, o.id, prop, std::move(bytes), reason) ? AAFRESULT_SUCCESS : AAFRESULT_BAD_PROP;
}

// A definition's identification, the key weak references name it by.
bool IfcDefKey(const IfcObj& def, std::vector<uint8_t>& key)
{
    const AAFFile::Value* v = AAFFile::Find(*def.f, def.id, "Identification");
    // An AUID takes 16 bytes. A definition whose Identification is missing or of another size
    // cannot be referred to, so it has to be initialised before other objects use it.
    if (!v || v->data.size() != 16)
        return false;
    key = v->data;
    return true;
}

// Resolves an argument of the same file.
AAFRESULT IfcArg(const IfcObj& self, const AAFHandle& h, const char* cls, IfcObj& out)
{
    // A missing argument answers NULL_PARAM, which tells it apart from the NULLOBJECT given when
    // the view being called is itself null.
    if (h.file == 0)
        return AAFRESULT_NULL_PARAM;
    const AAFRESULT r = IfcResolve(h, cls, out);
    if (AAFRESULT_FAILED(r))
        return r;
    // Object numbers mean something only inside their own file: object 40 of another file would
    // otherwise be taken for an unrelated object 40 here.
    if (out.open != self.open)
        return AAFRESULT_NOT_OPEN; // an object of another file
    return AAFRESULT_SUCCESS;
}

// Points an object at its data definition by storing the definition's 16-byte identification, not
// its object number.
AAFRESULT IfcSetDataDef(const IfcObj& o, const AAFHandle& def)
{
    IfcObj d;
    const AAFRESULT r = IfcArg(o, def, "DataDefinition", d);
    if (AAFRESULT_FAILED(r))
        return r;
    std::vector<uint8_t> key;
    std::string reason;
    if (!IfcDefKey(d, key) || !AAFFile::SetWeak(*o.f, o.id, "DataDefinition", std::move(key), reason))
        return AAFRESULT_INVALID_DATADEF;
    return AAFRESULT_SUCCESS;
}

// Attaches a child to its owner, either at the end of a list or as the single value of a property.
// A refusal is reported as OBJECT_ALREADY_ATTACHED whatever the underlying reason. Attached
// children are kept by the file even after their last handle is released.
AAFRESULT IfcTake(const IfcObj& o, const char* prop, const AAFHandle& child, const char* cls, bool append)
{
    IfcObj c;
    const AAFRESULT r = IfcArg(o, child, cls, c);
    if (AAFRESULT_FAILED(r))
        return r;
    std::string reason;
    const bool ok = append ? AAFFile::AppendStrong(*o.f, o.id, prop, c.id, reason)
                           : AAFFile::SetStrong(*o.f, o.id, prop, c.id, reason);
    return ok ? AAFRESULT_SUCCESS : AAFRESULT_OBJECT_ALREADY_ATTACHED;
}

int64_t IfcI64(const AAFFile::File& f, ObjectId id, const char* prop)
{
    const AAFFile::Value* v = AAFFile::Find(f, id, prop);
    // A missing or wrongly sized property reads as 0, so a caller cannot tell an unset length from
    // a zero one.
    if (!v || v->data.size() != 8)
        return 0;
    AAFStored::Reader r(v->data);
    return r.I64();
}

// Shared by the four Lookup calls for definitions. The dictionary is resolved before out is
// tested, so a bad dictionary is reported ahead of a null out.
AAFRESULT IfcDefLookup(const AAFHandle& dict, const char* set, const aafUID_t& id, const char* cls, AAFHandle* out)
{
    IfcObj d;
    AAFRESULT r = IfcResolve(dict, "Dictionary", d);
    if (AAFRESULT_FAILED(r))
        return r;
    if (!out)
        return AAFRESULT_NULL_PARAM;
    *out = AAFHandle();
    const ObjectId def = AAFFile::LookupDefinition(*d.f, set, id);
    // A definition that is in the set but of another class is answered as not found rather than as
    // a wrong interface.
    if (def == AAFFile::kNone || !AAFFile::IsA(*d.f, def, cls))
        return AAFRESULT_OBJECT_NOT_FOUND;
    *out = IfcHandle(*d.open, dict.file, def);
    return AAFRESULT_SUCCESS;
}

// Adds a definition of the same file to one of the dictionary's sets. A definition from another
// file is refused by IfcArg before the set is touched.
AAFRESULT IfcDefRegister(const AAFHandle& dict, const char* set, const AAFHandle& def, const char* cls)
{
    IfcObj d, x;
    AAFRESULT r = IfcResolve(dict, "Dictionary", d);
    if (AAFRESULT_FAILED(r))
        return r;
    r = IfcArg(d, def, cls, x);
    if (AAFRESULT_FAILED(r))
        return r;
    std::string reason;
    return AAFFile::AddDefinition(*d.f, set, x.id, reason) ? AAFRESULT_SUCCESS : AAFRESULT_OBJECT_ALREADY_ATTACHED;
}

// Writes the parts that the definition classes share. The name is required and is tested before
// the first write. The description may be null and is then left unset.
AAFRESULT IfcDefInit(const AAFHandle& h, const char* cls, const aafUID_t& id, const aafCharacter* name,
                     const aafCharacter* description)
{
    IfcObj o;
    AAFRESULT r = IfcResolve(h, cls, o);
    if (AAFRESULT_FAILED(r))
        return r;
    if (!name)
        return AAFRESULT_NULL_PARAM;
    // The identification goes first because weak references name a definition by it. If a later
    // text is refused, what was already written stays.
    r = IfcSet(o, "Identification", AAFFile::BytesAUID(id));
    if (AAFRESULT_SUCCEEDED(r))
        r = IfcSetString(o, "Name", name);
    if (AAFRESULT_SUCCEEDED(r) && description)
        r = IfcSetString(o, "Description", description);
    return r;
}

// The type a parameter definition gives its values, as an AUID.
bool IfcParamType(const AAFFile::File& f, ObjectId paramDef, aafUID_t& type)
{
    const AAFFile::Value* v = AAFFile::Find(f, paramDef, "Type");
    if (!v || v->data.size() != 16)
        return false;
    AAFStored::Reader r(v->data);
    type = r.Auid();
    return true;
}

// The same bytes as AAFStored::Writer::Indirect, made in one allocation.
std::vector<uint8_t> IfcIndirect(const aafUID_t& type, const void* value, aafUInt32 size)
{
    AAFStored::Writer w;
    // The 17 bytes in front of the value are one byte-order mark and the 16-byte type id, so a
    // 4-byte integer is stored in 21 bytes.
    w.out.reserve(17 + (size_t)size);
    w.U8(AAFStored::kByteOrderLittle);
    w.Auid(type);
    w.Bytes(value, size);
    return w.out;
}

// Stores a value together with the id of its type. The type must exist in the file's model, but
// the size is not compared with the type, so the caller must pass the size that fits it.
AAFRESULT IfcSetIndirect(const IfcObj& o, const char* prop, const aafUID_t& type, aafUInt32 size, const void* value)
{
    // Null is accepted only with size 0, which stores a value of no bytes.
    if (!value && size)
        return AAFRESULT_NULL_PARAM;
    const std::vector<AAFModel::TypeInfo>& types = o.f->model.types;
    size_t& last = o.open->lastIndirectType;
    // The remembered index is only a hint: it is used when it lies inside the table and the entry
    // there has the id asked for, otherwise the table is searched and the hint replaced.
    if (last >= types.size() || types[last].id != type) {
        const AAFModel::TypeInfo* t = AAFModel::FindType(o.f->model, type);
        if (!t)
            return AAFRESULT_BAD_TYPE;
        // Pointer arithmetic gives the index, which works because FindType answers with an element
        // of this same vector.
        last = (size_t)(t - types.data());
    }
    // The whole value with its 17-byte prefix may take at most 65535 bytes, which leaves 65518 for
    // the value itself.
    if (size > 0xFFFF - 17)
        return AAFRESULT_BAD_PROP;
    return IfcSet(o, prop, IfcIndirect(type, value, size));
}

} // namespace

// Asks whether a handle can be seen as another view. Real objects are checked against the class
// ancestry and come back with a new reference, while definitions, values, files and the plug-in
// manager come back unchanged and uncounted. cls must not be null, and out must not be the same
// handle as from, since it is cleared before from is read.
AAFRESULT AAFQueryView(const AAFHandle& from, const char* cls, AAFHandle* out)
{
    if (!out)
        return AAFRESULT_NULL_PARAM;
    *out = AAFHandle();
    if (from.file == 0)
        return AAFRESULT_NULLOBJECT;
    // The plug-in manager has no entry in the table, so it is answered before the lookup that
    // would call it dead.
    if (from.file == kIfcPluginFile) {
        if (std::string(cls) != "PluginManager")
            return AAFRESULT_NO_INTERFACE;
        *out = from;
        return AAFRESULT_SUCCESS;
    }
    IfcOpen* o = IfcFind(from.file);
    if (!o)
        return AAFRESULT_DEAD_HANDLE;
    const uint32_t kind = from.object & kIfcKindMask;
    const char* pseudo = from.object == kIfcFileObject ? "File"
        : kind == kIfcClassDef                         ? "ClassDefinition"
        : kind == kIfcTypeDef                          ? "TypeDefinition"
        : kind == kIfcPropertyDef                      ? "PropertyDefinition"
        : kind == kIfcValue                            ? "PropertyValue"
                                                       : nullptr;
    // For these handles the class name must match exactly. They have no object whose ancestry
    // could be walked.
    if (pseudo) {
        if (std::string(cls) != pseudo)
            return AAFRESULT_NO_INTERFACE;
        *out = from;
        return AAFRESULT_SUCCESS;
    }
    IfcObj x;
    const AAFRESULT r = IfcResolve(from, cls, x);
    if (AAFRESULT_FAILED(r))
        return r;
    *out = IfcHandle(*x.open, from.file, x.id);
    return AAFRESULT_SUCCESS;
}

// Reference counts: objects of the file count; an unowned object released
// to nothing is gone (its handles dead); everything else answers 1.
static aafUInt32 IfcAddRef(const AAFHandle& h)
{
    IfcObj o;
    // Only a null handle answers 0. Dead handles and handles of definitions or files answer 1
    // here, so that number does not prove a handle is live.
    if (AAFRESULT_FAILED(IfcResolve(h, nullptr, o)))
        return h.file ? 1 : 0;
    IfcGrow(*o.open);
    return ++o.open->refs[o.id];
}

static aafUInt32 IfcRelease(const AAFHandle& h)
{
    IfcObj o;
    // A handle that does not resolve answers 0 on release, the handles of files and definitions
    // included, and changes nothing.
    if (AAFRESULT_FAILED(IfcResolve(h, nullptr, o)))
        return 0;
    IfcGrow(*o.open);
    uint32_t& n = o.open->refs[o.id];
    // A surplus release stays at zero instead of wrapping round to a huge count.
    if (n > 0)
        n--;
    // An object with an owner outlives its last handle because the file still contains it, and the
    // four root objects are kept although they may have no owner. For example, a new slot released
    // before AppendSlot is gone, while one released after it stays in its mob. The object is only
    // marked: its entry remains, so other ids do not shift.
    if (n == 0 && o.f->objects[o.id].owner == AAFFile::kNone && o.id != o.f->header && o.id != o.f->dictionary &&
        o.id != o.f->content && o.id != o.f->identification)
        o.open->gone[o.id] = 1;
    return n;
}

// The views differ in class but count alike, so their AddRef and Release are generated. A new view
// that declares the two needs its own line below, or code calling them will not link.
#define AAF_VIEW_REFS(Name)                                                                                            \
    aafUInt32 Name::AddRef() const                                                                                     \
    {                                                                                                                  \
        return IfcAddRef(h);                                                                                           \
    }                                                                                                                  \
    aafUInt32 Name::Release() const                                                                                    \
    {                                                                                                                  \
        return IfcRelease(h);                                                                                          \
    }

AAF_VIEW_REFS(IAAFDataDef)
AAF_VIEW_REFS(IAAFDefObject)
AAF_VIEW_REFS(IAAFSoundDescriptor)
AAF_VIEW_REFS(IAAFAIFCDescriptor)
AAF_VIEW_REFS(IAAFEssenceData)
AAF_VIEW_REFS(IAAFTypeDef)
AAF_VIEW_REFS(IAAFPropertyDef)
AAF_VIEW_REFS(IAAFPropertyValue)
AAF_VIEW_REFS(IAAFObject)
AAF_VIEW_REFS(IAAFTypeDefObjectRef)
AAF_VIEW_REFS(IAAFTypeDefVariableArray)
AAF_VIEW_REFS(IAAFParameterDef)
AAF_VIEW_REFS(IAAFInterpolationDef)
AAF_VIEW_REFS(IAAFOperationDef)
AAF_VIEW_REFS(IAAFClassDef)
AAF_VIEW_REFS(IAAFSegment)
AAF_VIEW_REFS(IAAFComponent)
AAF_VIEW_REFS(IAAFSourceClip)
AAF_VIEW_REFS(IAAFFiller)
AAF_VIEW_REFS(IAAFTimecode)
AAF_VIEW_REFS(IAAFParameter)
AAF_VIEW_REFS(IAAFConstantValue)
AAF_VIEW_REFS(IAAFControlPoint)
AAF_VIEW_REFS(IAAFVaryingValue)
AAF_VIEW_REFS(IAAFOperationGroup)
AAF_VIEW_REFS(IAAFTransition)
AAF_VIEW_REFS(IAAFSequence)
AAF_VIEW_REFS(IAAFEvent)
AAF_VIEW_REFS(IAAFCommentMarker)
AAF_VIEW_REFS(IAAFDescriptiveMarker)
AAF_VIEW_REFS(IAAFMob2)
AAF_VIEW_REFS(IAAFTaggedValue)
AAF_VIEW_REFS(IAAFMobSlot)
AAF_VIEW_REFS(IAAFTimelineMobSlot)
AAF_VIEW_REFS(IAAFEventMobSlot)
AAF_VIEW_REFS(IAAFLocator)
AAF_VIEW_REFS(IAAFNetworkLocator)
AAF_VIEW_REFS(IAAFEssenceDescriptor)
AAF_VIEW_REFS(IAAFFileDescriptor)
AAF_VIEW_REFS(IAAFWAVEDescriptor)
AAF_VIEW_REFS(IAAFMob)
AAF_VIEW_REFS(IAAFSourceMob)
AAF_VIEW_REFS(IAAFMasterMob)
AAF_VIEW_REFS(IAAFCompositionMob)
AAF_VIEW_REFS(IAAFDictionary)
AAF_VIEW_REFS(IAAFHeader)
AAF_VIEW_REFS(IAAFFile)
AAF_VIEW_REFS(IAAFPluginManager)

// ---- entry points

namespace AAFInterfaces {

// Lets a caller choose what AAFLoad answers: 0 leaves it alone, AAFRESULT_ALREADY_LOADED still
// marks the layer loaded, and another value makes the load fail without marking it.
AAFRESULT g_loadResultHook = 0;

// Turns true with the first AAFLoad that is let through, and nothing here turns it back.
bool Loaded()
{
    std::lock_guard<std::mutex> lock(s_ifcMutex);
    return s_ifcLoaded;
}

// Returns a copy taken under the lock. A later success does not clear the text, so read it right
// after a failed call. Failures to create a file, make a mob or save set it, and so does
// NoteFailure, but most refusals give only their code.
std::string LastFailure()
{
    std::lock_guard<std::mutex> lock(s_ifcMutex);
    return s_ifcLastFailure;
}

// Counts files being written and files adopted for reading alike.
size_t OpenFiles()
{
    std::lock_guard<std::mutex> lock(s_ifcMutex);
    return s_ifcFiles.size();
}

// Looks at the file part of the handle alone, so it works for definition and value handles too. It
// answers null for a null handle, a closed file or the plug-in manager.
AAFFile::File* FileOf(const AAFHandle& h)
{
    IfcOpen* o = h.file ? IfcFind(h.file) : nullptr;
    return o ? &o->file : nullptr;
}

// The same checks as IfcResolve for code outside this unit. f and object are left as they were on
// failure.
AAFRESULT Resolve(const AAFHandle& h, const char* cls, AAFFile::File*& f, uint32_t& object)
{
    IfcObj o;
    const AAFRESULT r = IfcResolve(h, cls, o);
    if (AAFRESULT_FAILED(r))
        return r;
    f = o.f;
    object = o.id;
    return AAFRESULT_SUCCESS;
}

// Turns an object number into a counted handle in the file of another handle, for code that found
// the object by walking the file. A number out of range gives a null handle.
AAFHandle NewHandle(const AAFHandle& sameFile, uint32_t object)
{
    IfcOpen* o = sameFile.file ? IfcFind(sameFile.file) : nullptr;
    if (!o || object == 0 || object >= o->file.objects.size())
        return AAFHandle();
    return IfcHandle(*o, sameFile.file, object);
}

// Takes over a file that has already been read and gives it a handle like any other. The caller's
// File is moved from, and the new entry is marked so that Save and SaveAndClose refuse it.
AAFHandle AdoptRead(AAFFile::File&& f, const std::string& path)
{
    auto open = std::make_unique<IfcOpen>();
    open->file = std::move(f);
    open->path = path;
    open->readOnly = true;
    // The entry is completed before the lock is taken and before it is in the table, where other
    // threads could find it.
    IfcGrow(*open);
    std::lock_guard<std::mutex> lock(s_ifcMutex);
    const uint32_t serial = s_ifcNextSerial++;
    // Skips the plug-in manager's serial and 0: after 0xFFFFFFFE is given out the next serial is
    // 1.
    if (s_ifcNextSerial == kIfcPluginFile)
        s_ifcNextSerial = 1;
    // After the serials have wrapped, this one may still name an open file, which the assignment
    // below destroys. Raising the count first stops threads from using a remembered pointer to it.
    if (s_ifcFiles.count(serial))
        s_ifcReleased.fetch_add(1, std::memory_order_acq_rel);
    s_ifcFiles[serial] = std::move(open);
    return {serial, kIfcFileObject};
}

// Lets code outside this unit, such as a reader that failed before it had a handle, put its reason
// where LastFailure finds it.
void NoteFailure(const std::string& reason)
{
    std::lock_guard<std::mutex> lock(s_ifcMutex);
    s_ifcLastFailure = reason;
}

} // namespace AAFInterfaces

AAFRESULT AAFLoad(const char* dllName)
{
    (void)dllName; // the layer is linked in: no name is ever looked up
    // Read without the lock, so the hook has to be set before other threads call this.
    const AAFRESULT hook = AAFInterfaces::g_loadResultHook;
    std::lock_guard<std::mutex> lock(s_ifcMutex);
    if (hook != 0 && hook != AAFRESULT_ALREADY_LOADED)
        return hook;
    // The first load answers SUCCESS and later ones ALREADY_LOADED, which callers should take as
    // loaded too.
    const bool was = s_ifcLoaded;
    s_ifcLoaded = true;
    return hook == AAFRESULT_ALREADY_LOADED || was ? AAFRESULT_ALREADY_LOADED : AAFRESULT_SUCCESS;
}

AAFRESULT AAFGetPluginManager(IAAFPluginManager* out)
{
    if (!out)
        return AAFRESULT_NULL_PARAM;
    // This handle is a constant pair: no file is opened, nothing is counted and nothing has to be
    // released.
    out->h = {kIfcPluginFile, 1};
    return AAFRESULT_SUCCESS;
}

AAFRESULT IAAFPluginManager::RegisterSharedPlugins() const
{
    // There is nothing to register, so the call only checks that the view came from
    // AAFGetPluginManager.
    return h.file == kIfcPluginFile ? AAFRESULT_SUCCESS : AAFRESULT_NULLOBJECT;
}

AAFRESULT AAFFileOpenNewModifyEx(const aafCharacter* path, const aafUID_t* fileKind, aafUInt32 modeFlags,
                                 const aafProductIdentification_t* ident, IAAFFile* out)
{
    (void)modeFlags;
    // out is tested and cleared before anything else, so each later failure leaves the caller with
    // a null handle rather than an old one.
    if (!out)
        return AAFRESULT_NULL_PARAM;
    out->h = AAFHandle();
    if (!path || !fileKind || !ident)
        return AAFRESULT_NULL_PARAM;
    if (*fileKind != kAAFFileKind_Aaf512Binary)
        return AAFRESULT_BAD_PROP;
    const std::string target = AAFInterfaces::Utf8Of(path);
    // An empty path names no file and is answered like a missing one.
    if (target.empty())
        return AAFRESULT_NULL_PARAM;
    // Outside an export run nothing is overwritten; inside one the run's
    // transaction has set the earlier file aside and owns putting it back.
    struct stat st;
    // lstat looks at the name itself, so a symbolic link counts as an existing file even when its
    // target is missing.
    if (!g_exportCleanup && lstat(target.c_str(), &st) == 0)
        return AAFRESULT_FILE_EXISTS;
    auto open = std::make_unique<IfcOpen>();
    AAFFile::ProductInfo product;
    // Each text of the identification is optional, and one left null keeps the default that
    // ProductInfo gives it.
    if (ident->companyName)
        product.companyName = AAFInterfaces::Utf8Of(ident->companyName);
    if (ident->productName)
        product.productName = AAFInterfaces::Utf8Of(ident->productName);
    if (ident->productVersionString)
        product.versionText = AAFInterfaces::Utf8Of(ident->productVersionString);
    if (ident->platform)
        product.platform = AAFInterfaces::Utf8Of(ident->platform);
    if (ident->productVersion)
        product.version = *ident->productVersion;
    product.productId = ident->productID;
    std::string reason;
    // Builds the new file in memory. On failure no serial has been used and the half-built entry
    // is freed on return. The lock is taken only to note the reason, so other files are not held
    // up meanwhile.
    if (!AAFFile::Create(open->file, product, reason)) {
        std::lock_guard<std::mutex> lock(s_ifcMutex);
        s_ifcLastFailure = reason;
        return AAFRESULT_NOT_WRITEABLE;
    }
    // Kept for Save, which has no path argument of its own.
    open->path = target;
    IfcGrow(*open);
    std::lock_guard<std::mutex> lock(s_ifcMutex);
    const uint32_t serial = s_ifcNextSerial++;
    if (s_ifcNextSerial == kIfcPluginFile)
        s_ifcNextSerial = 1;
    // As in AdoptRead: a serial reused after wrapping replaces an open file, so remembered
    // pointers must be dropped first.
    if (s_ifcFiles.count(serial))
        s_ifcReleased.fetch_add(1, std::memory_order_acq_rel);
    s_ifcFiles[serial] = std::move(open);
    out->h = {serial, kIfcFileObject};
    return AAFRESULT_SUCCESS;
}

// ---- file, header, dictionary

static AAFRESULT IfcFileOf(const AAFHandle& h, IfcOpen*& o)
{
    // Accepts only the handle of the file itself, not of an object inside it. A closed file
    // answers NOT_OPEN here, where IfcResolve answers DEAD_HANDLE.
    if (h.file == 0)
        return AAFRESULT_NULLOBJECT;
    if (h.object != kIfcFileObject)
        return AAFRESULT_NO_INTERFACE;
    o = IfcFind(h.file);
    return o ? AAFRESULT_SUCCESS : AAFRESULT_NOT_OPEN;
}

AAFRESULT IAAFFile::GetHeader(IAAFHeader* out) const
{
    IfcOpen* o = nullptr;
    const AAFRESULT r = IfcFileOf(h, o);
    if (AAFRESULT_FAILED(r))
        return r;
    if (!out)
        return AAFRESULT_NULL_PARAM;
    // Every call adds a reference to the same header object.
    out->h = IfcHandle(*o, h.file, o->file.header);
    return AAFRESULT_SUCCESS;
}

// An open file that may be saved: a file opened for reading is refused.
static AAFRESULT IfcWritable(const AAFHandle& h, IfcOpen*& o)
{
    const AAFRESULT r = IfcFileOf(h, o);
    if (AAFRESULT_FAILED(r))
        return r;
    return o->readOnly ? AAFRESULT_NOT_WRITEABLE : AAFRESULT_SUCCESS;
}

// A save's answer, its reason kept for LastFailure when it failed.
static AAFRESULT IfcSaved(bool saved, const std::string& reason)
{
    // Success leaves an older failure text in place.
    if (saved)
        return AAFRESULT_SUCCESS;
    std::lock_guard<std::mutex> lock(s_ifcMutex);
    s_ifcLastFailure = reason;
    return AAFRESULT_WRITE_FAILURE;
}

// Writes the file to its path and leaves it open with its handles alive, so work can go on and
// Save can be called again.
AAFRESULT IAAFFile::Save() const
{
    IfcOpen* o = nullptr;
    const AAFRESULT r = IfcWritable(h, o);
    if (AAFRESULT_FAILED(r))
        return r;
    std::string reason;
    // Runs without the table's lock, so threads working on other files are not blocked by the
    // write.
    const bool saved = AAFFile::Save(o->file, o->path, reason);
    return IfcSaved(saved, reason);
}

// Takes a file out of the open ones: every handle of it is dead from here.
static std::unique_ptr<IfcOpen> IfcTakeFile(uint32_t file)
{
    std::unique_ptr<IfcOpen> gone;
    std::lock_guard<std::mutex> lock(s_ifcMutex);
    // Raised inside the lock and before the entry is removed: a thread that looks the file up
    // afterwards either misses it or stores the new count. It goes up even if the serial is not
    // found, which costs others one lookup.
    s_ifcReleased.fetch_add(1, std::memory_order_acq_rel);
    auto it = s_ifcFiles.find(file);
    if (it != s_ifcFiles.end()) {
        gone = std::move(it->second);
        s_ifcFiles.erase(it);
    }
    // Handed to the caller so that the destruction happens after the lock is released.
    return gone;
}

AAFRESULT IAAFFile::SaveAndClose() const
{
    IfcOpen* o = nullptr;
    const AAFRESULT r = IfcWritable(h, o);
    if (AAFRESULT_FAILED(r))
        return r;
    // The file leaves the table before it is written, so its handles are dead whether or not the
    // save succeeds and a failed save cannot be tried again through them.
    std::unique_ptr<IfcOpen> gone = IfcTakeFile(h.file);
    // IfcWritable let go of the lock, so another thread may have taken the file in between.
    if (!gone)
        return AAFRESULT_DEAD_HANDLE;
    std::string reason;
    const bool saved = AAFFile::SaveAndRelease(gone->file, gone->path, reason);
    return IfcSaved(saved, reason);
}

// Drops the file without saving, so changes since the last Save are lost. It works on files opened
// for reading too. A second Close answers NOT_OPEN.
AAFRESULT IAAFFile::Close() const
{
    IfcOpen* o = nullptr;
    const AAFRESULT r = IfcFileOf(h, o);
    if (AAFRESULT_FAILED(r))
        return r;
    std::unique_ptr<IfcOpen> gone = IfcTakeFile(h.file);
    // A file's hundred thousand objects are freed outside the lock, on a
    // few threads.
    if (gone)
        AAFFile::Release(gone->file);
    return AAFRESULT_SUCCESS;
}

AAFRESULT IAAFHeader::GetDictionary(IAAFDictionary* out) const
{
    IfcObj o;
    const AAFRESULT r = IfcResolve(h, "Header", o);
    if (AAFRESULT_FAILED(r))
        return r;
    if (!out)
        return AAFRESULT_NULL_PARAM;
    out->h = IfcHandle(*o.open, h.file, o.f->dictionary);
    return AAFRESULT_SUCCESS;
}

// Puts a mob of the same file into the file's set of mobs. Creating a mob does not replace this
// call, which is the step that makes it part of the content.
AAFRESULT IAAFHeader::AddMob(IAAFMob mob) const
{
    IfcObj o, m;
    AAFRESULT r = IfcResolve(h, "Header", o);
    if (AAFRESULT_FAILED(r))
        return r;
    r = IfcArg(o, mob.h, "Mob", m);
    if (AAFRESULT_FAILED(r))
        return r;
    // Fetched before the attempt, because a mob without an ID could not be told from others.
    const AAFFile::Value* id = AAFFile::Find(*o.f, m.id, "MobID");
    if (!id)
        return AAFRESULT_BAD_PROP;
    // The set refuses a second mob of an ID without a change: the ID is
    // looked for only to tell that refusal from the others.
    std::string reason;
    if (AAFFile::AddMob(*o.f, m.id, reason))
        return AAFRESULT_SUCCESS;
    // The pointer taken above is still valid here because a refused mob has changed nothing.
    // Adding the same mob twice finds its own ID and so answers DUPLICATE_MOBID.
    AAFStored::Reader rd(id->data);
    return AAFFile::FindMob(*o.f, rd.Mob()) != AAFFile::kNone ? AAFRESULT_DUPLICATE_MOBID
                                                               : AAFRESULT_OBJECT_ALREADY_ATTACHED;
}

AAFRESULT IAAFDictionary::LookupClassDef(const aafUID_t& id, IAAFClassDef* out) const
{
    IfcObj o;
    const AAFRESULT r = IfcResolve(h, "Dictionary", o);
    if (AAFRESULT_FAILED(r))
        return r;
    if (!out)
        return AAFRESULT_NULL_PARAM;
    out->h = AAFHandle();
    // Every object made asks for its class: the last few answers are kept,
    // each checked against the table before it is given.
    // The built-in classes differ in data3's high byte alone: it picks the
    // slot, or every class would share one.
    static thread_local uint32_t t_seen[64] = {};
    // The remembered indexes are per thread, not per file, and two files may order their classes
    // differently. That is why an index is compared with this file's table before it is used, and
    // also why the initial zeros do no harm.
    const std::vector<AAFModel::ClassInfo>& classes = o.f->model.classes;
    // For a data3 of 0x3700 the other parts cancel in the low six bits and 0x37 is left, so the
    // slot is 55, and 0x3600 gets slot 54. Two ids may share a slot: they then replace each other
    // and cost a search, not a wrong answer.
    uint32_t& seen = t_seen[(id.data1 ^ id.data2 ^ id.data3 ^ (id.data3 >> 8)) & 63];
    if (seen < classes.size() && classes[seen].id == id && !classes[seen].meta) {
        out->h = {h.file, kIfcClassDef | seen};
        return AAFRESULT_SUCCESS;
    }
    // Entries marked meta are passed over, so an id that belongs only to one of them is not found.
    for (size_t i = 0; i < classes.size(); i++)
        if (classes[i].id == id && !classes[i].meta) {
            seen = (uint32_t)i;
            out->h = {h.file, kIfcClassDef | (uint32_t)i};
            return AAFRESULT_SUCCESS;
        }
    return AAFRESULT_OBJECT_NOT_FOUND;
}

AAFRESULT IAAFDictionary::LookupTypeDef(const aafUID_t& id, IAAFTypeDef* out) const
{
    IfcObj o;
    const AAFRESULT r = IfcResolve(h, "Dictionary", o);
    if (AAFRESULT_FAILED(r))
        return r;
    if (!out)
        return AAFRESULT_NULL_PARAM;
    out->h = AAFHandle();
    // Types are matched by id alone. The handle carries the position in the table and is not
    // counted.
    for (size_t i = 0; i < o.f->model.types.size(); i++)
        if (o.f->model.types[i].id == id) {
            out->h = {h.file, kIfcTypeDef | (uint32_t)i};
            return AAFRESULT_SUCCESS;
        }
    return AAFRESULT_OBJECT_NOT_FOUND;
}

AAFRESULT IAAFDictionary::LookupDataDef(const aafUID_t& id, IAAFDataDef* out) const
{
    // The test of out keeps a member address from being formed on a null pointer. IfcDefLookup
    // then turns the null into its own failure.
    return IfcDefLookup(h, "DataDefinitions", id, "DataDefinition", out ? &out->h : nullptr);
}
AAFRESULT IAAFDictionary::LookupOperationDef(const aafUID_t& id, IAAFOperationDef* out) const
{
    return IfcDefLookup(h, "OperationDefinitions", id, "OperationDefinition", out ? &out->h : nullptr);
}
AAFRESULT IAAFDictionary::LookupParameterDef(const aafUID_t& id, IAAFParameterDef* out) const
{
    return IfcDefLookup(h, "ParameterDefinitions", id, "ParameterDefinition", out ? &out->h : nullptr);
}
AAFRESULT IAAFDictionary::LookupInterpolationDef(const aafUID_t& id, IAAFInterpolationDef* out) const
{
    return IfcDefLookup(h, "InterpolationDefinitions", id, "InterpolationDefinition", out ? &out->h : nullptr);
}
AAFRESULT IAAFDictionary::RegisterOperationDef(IAAFOperationDef def) const
{
    return IfcDefRegister(h, "OperationDefinitions", def.h, "OperationDefinition");
}
// Register a parameter definition before initialising control points that use it:
// IAAFControlPoint::Initialize finds the value type through this set.
AAFRESULT IAAFDictionary::RegisterParameterDef(IAAFParameterDef def) const
{
    return IfcDefRegister(h, "ParameterDefinitions", def.h, "ParameterDefinition");
}
AAFRESULT IAAFDictionary::RegisterInterpolationDef(IAAFInterpolationDef def) const
{
    return IfcDefRegister(h, "InterpolationDefinitions", def.h, "InterpolationDefinition");
}

// ---- class, type and property definitions, property values

AAFRESULT AAFCreateInstance(const AAFHandle& classDef, const char* viewClass, AAFHandle* out)
{
    // Makes an object of the class and returns it with one reference and no owner. It has to be
    // attached before that reference is released, or it is gone.
    if (!out)
        return AAFRESULT_NULL_PARAM;
    *out = AAFHandle();
    IfcOpen* o = nullptr;
    uint32_t index = 0;
    const AAFRESULT r = IfcResolveKind(classDef, kIfcClassDef, o, index);
    if (AAFRESULT_FAILED(r))
        return r;
    if (index >= o->file.model.classes.size())
        return AAFRESULT_DEAD_HANDLE;
    const AAFModel::ClassInfo& c = o->file.model.classes[index];
    // Checked before the object is made, so asking for a view that does not fit leaves no stray
    // object behind.
    if (!IfcClassIsA(*o, (int)index, viewClass))
        return AAFRESULT_NO_INTERFACE;
    ObjectId id = AAFFile::kNone;
    std::string reason;
    // Mobs go through their own maker, which can fail with a reason worth keeping. Other objects
    // are made straight from the class index.
    if (IfcClassIsA(*o, (int)index, "Mob")) {
        if (!AAFFile::NewMob(o->file, c.name, id, reason)) {
            std::lock_guard<std::mutex> lock(s_ifcMutex);
            s_ifcLastFailure = reason;
            return AAFRESULT_NOT_WRITEABLE;
        }
    } else {
        id = AAFFile::NewObjectOf(o->file, (int)index);
        if (id == AAFFile::kNone)
            return AAFRESULT_BAD_TYPE; // an abstract class
    }
    *out = IfcHandle(*o, classDef.file, id);
    return AAFRESULT_SUCCESS;
}

// Searches the class and then its ancestors, so inherited properties are found from a derived
// class and the nearest declaration wins.
AAFRESULT IAAFClassDef::LookupPropertyDef(const aafUID_t& id, IAAFPropertyDef* out) const
{
    IfcOpen* o = nullptr;
    uint32_t index = 0;
    const AAFRESULT r = IfcResolveKind(h, kIfcClassDef, o, index);
    if (AAFRESULT_FAILED(r))
        return r;
    if (!out)
        return AAFRESULT_NULL_PARAM;
    out->h = AAFHandle();
    const AAFModel::Model& m = o->file.model;
    if (index >= m.classes.size())
        return AAFRESULT_DEAD_HANDLE;
    for (const AAFModel::ClassInfo* c = &m.classes[index]; c;
         c = c->parent.empty() ? nullptr : AAFModel::FindClass(m, c->parent)) {
        for (size_t p = 0; p < c->properties.size(); p++)
            if (c->properties[p].id == id) {
                // The handle names the class that declares the property, not the one asked: a
                // property found at position 3 of ancestor class 12 gives 0x3000C003.
                out->h = {h.file, kIfcPropertyDef | (uint32_t)(c - m.classes.data()) << 12 | (uint32_t)p};
                return AAFRESULT_SUCCESS;
            }
    }
    return AAFRESULT_PROPERTY_NOT_FOUND;
}

AAFRESULT IAAFClassDef::RegisterOptionalPropertyDef(const aafUID_t& id, const aafCharacter* name, IAAFTypeDef type,
                                                    IAAFPropertyDef* out) const
{
    IfcOpen* o = nullptr;
    uint32_t index = 0;
    AAFRESULT r = IfcResolveKind(h, kIfcClassDef, o, index);
    if (AAFRESULT_FAILED(r))
        return r;
    IfcOpen* to = nullptr;
    uint32_t typeIndex = 0;
    // Both are required, while out may be null when the caller does not need the new definition.
    if (type.h.file == 0 || !name)
        return AAFRESULT_NULL_PARAM;
    r = IfcResolveKind(type.h, kIfcTypeDef, to, typeIndex);
    if (AAFRESULT_FAILED(r))
        return r;
    // The class and the type must belong to the same open file, and their indexes are checked here
    // because IfcResolveKind does not do it.
    if (to != o || index >= o->file.model.classes.size() || typeIndex >= o->file.model.types.size())
        return AAFRESULT_DEAD_HANDLE;
    uint16_t pid = 0;
    std::string reason;
    // Copied rather than referenced, because RegisterExtension works on the same model that holds
    // this name.
    const std::string cls = o->file.model.classes[index].name;
    if (!AAFFile::RegisterExtension(o->file, cls, AAFInterfaces::Utf8Of(name), id, o->file.model.types[typeIndex].id, pid, reason))
        return AAFRESULT_BAD_PROP;
    if (out) {
        // The new property is looked up like any other, which gives a handle with its position in
        // the class's list.
        IAAFClassDef self;
        self.h = h;
        return self.LookupPropertyDef(id, out);
    }
    return AAFRESULT_SUCCESS;
}

AAFRESULT IAAFTypeDefVariableArray::GetType(IAAFTypeDef* out) const
{
    IfcOpen* o = nullptr;
    uint32_t index = 0;
    const AAFRESULT r = IfcResolveKind(h, kIfcTypeDef, o, index);
    if (AAFRESULT_FAILED(r))
        return r;
    if (!out)
        return AAFRESULT_NULL_PARAM;
    out->h = AAFHandle();
    const AAFModel::Model& m = o->file.model;
    // Only variable arrays have an element type to give here. The array stores that type's id,
    // which is resolved to a table position below.
    if (index >= m.types.size() || m.types[index].kind != AAFModel::TypeKind::VariableArray)
        return AAFRESULT_BAD_TYPE;
    const AAFModel::TypeInfo* e = AAFModel::FindType(m, m.types[index].element);
    if (!e)
        return AAFRESULT_BAD_TYPE;
    out->h = {h.file, kIfcTypeDef | (uint32_t)(e - m.types.data())};
    return AAFRESULT_SUCCESS;
}

// Wraps one object in a property value. The value notes the object's id without owning it or
// adding a reference: ownership starts when SetPropertyValue attaches it.
AAFRESULT IAAFTypeDefObjectRef::CreateValue(IAAFObject object, IAAFPropertyValue* out) const
{
    IfcOpen* o = nullptr;
    uint32_t index = 0;
    AAFRESULT r = IfcResolveKind(h, kIfcTypeDef, o, index);
    if (AAFRESULT_FAILED(r))
        return r;
    if (!out)
        return AAFRESULT_NULL_PARAM;
    out->h = AAFHandle();
    const AAFModel::Model& m = o->file.model;
    if (index >= m.types.size() || m.types[index].kind != AAFModel::TypeKind::StrongRef)
        return AAFRESULT_BAD_TYPE;
    IfcObj self;
    self.open = o;
    self.f = &o->file;
    IfcObj x;
    // The type decides what may go in: the object must be of the class the reference type names,
    // or derived from it.
    r = IfcArg(self, object.h, m.types[index].referencedClass.c_str(), x);
    if (AAFRESULT_FAILED(r))
        return r;
    o->values.push_back({x.id});
    out->h = {h.file, kIfcValue | (uint32_t)(o->values.size() - 1)};
    return AAFRESULT_SUCCESS;
}

// Joins the objects of several values into one list, in the order given: values holding 5 and 9
// become a value holding 5 then 9. A count of 0 makes an empty value, which clears a list when it
// is set.
AAFRESULT IAAFTypeDefVariableArray::CreateValueFromValues(const IAAFPropertyValue* values, aafUInt32 count,
                                                          IAAFPropertyValue* out) const
{
    IfcOpen* o = nullptr;
    uint32_t index = 0;
    const AAFRESULT r = IfcResolveKind(h, kIfcTypeDef, o, index);
    if (AAFRESULT_FAILED(r))
        return r;
    if (!out || (!values && count))
        return AAFRESULT_NULL_PARAM;
    out->h = AAFHandle();
    std::vector<ObjectId> all;
    for (aafUInt32 i = 0; i < count; i++) {
        IfcOpen* vo = nullptr;
        uint32_t vi = 0;
        if (values[i].h.file == 0)
            return AAFRESULT_NULL_PARAM;
        const AAFRESULT vr = IfcResolveKind(values[i].h, kIfcValue, vo, vi);
        if (AAFRESULT_FAILED(vr))
            return vr;
        // A value of another file, or an index past this file's values, is refused.
        if (vo != o || vi >= o->values.size())
            return AAFRESULT_DEAD_HANDLE;
        all.insert(all.end(), o->values[vi].begin(), o->values[vi].end());
    }
    // The list was gathered separately because adding an entry may move the others while they are
    // being read.
    o->values.push_back(std::move(all));
    out->h = {h.file, kIfcValue | (uint32_t)(o->values.size() - 1)};
    return AAFRESULT_SUCCESS;
}

// Replaces a whole list of owned objects on an object. The object, the property definition and the
// value must belong to one file, and properties of other forms than a list of owned objects are
// refused with BAD_TYPE.
AAFRESULT IAAFObject::SetPropertyValue(IAAFPropertyDef def, IAAFPropertyValue value) const
{
    IfcObj o;
    AAFRESULT r = IfcResolve(h, "InterchangeObject", o);
    if (AAFRESULT_FAILED(r))
        return r;
    IfcOpen *po = nullptr, *vo = nullptr;
    uint32_t pi = 0, vi = 0;
    if (def.h.file == 0 || value.h.file == 0)
        return AAFRESULT_NULL_PARAM;
    r = IfcResolveKind(def.h, kIfcPropertyDef, po, pi);
    if (AAFRESULT_SUCCEEDED(r))
        r = IfcResolveKind(value.h, kIfcValue, vo, vi);
    if (AAFRESULT_FAILED(r))
        return r;
    if (po != o.open || vo != o.open || vi >= o.open->values.size())
        return AAFRESULT_DEAD_HANDLE;
    const AAFModel::Model& m = o.f->model;
    // Undoes the packing of LookupPropertyDef: 0xC003 splits into class 12 and property 3.
    const uint32_t ci = pi >> 12, pj = pi & 0xFFF;
    if (ci >= m.classes.size() || pj >= m.classes[ci].properties.size())
        return AAFRESULT_DEAD_HANDLE;
    const AAFModel::PropertyInfo prop = m.classes[ci].properties[pj];
    // The class that declares the property must be the object's own or one of its ancestors.
    if (!AAFFile::IsA(*o.f, o.id, m.classes[ci].name))
        return AAFRESULT_PROPERTY_NOT_FOUND;
    const AAFModel::TypeInfo* t = AAFModel::FindType(m, prop.type);
    if (!t || AAFModel::StoredForm(m, *t) != AAFStored::kFormStrongVector)
        return AAFRESULT_BAD_TYPE;
    // The list replaces any list the object had; the old elements are let go.
    const std::vector<ObjectId> objects = o.open->values[vi];
    for (AAFFile::Value& v : o.f->objects[o.id].values)
        if (v.pid == prop.pid) {
            // Old elements lose their owner first. Without that, an element present in both the
            // old and the new list would still count as attached when it is appended again.
            for (ObjectId old : v.objects)
                o.f->objects[old].owner = AAFFile::kNone;
            v.objects.clear();
        }
    std::string reason;
    // If one element is refused, those appended before it stay and the old list is not brought
    // back.
    for (ObjectId x : objects)
        if (!AAFFile::AppendStrong(*o.f, o.id, prop.name, x, reason))
            return AAFRESULT_OBJECT_ALREADY_ATTACHED;
    return AAFRESULT_SUCCESS;
}

// ---- definitions

AAFRESULT IAAFParameterDef::Initialize(const aafUID_t& id, const aafCharacter* name, const aafCharacter* description,
                                       IAAFTypeDef type) const
{
    AAFRESULT r = IfcDefInit(h, "ParameterDefinition", id, name, description);
    if (AAFRESULT_FAILED(r))
        return r;
    IfcObj o;
    // The result needs no test, since IfcDefInit has just resolved the same handle.
    IfcResolve(h, nullptr, o);
    IfcOpen* to = nullptr;
    uint32_t ti = 0;
    if (type.h.file == 0)
        return AAFRESULT_NULL_PARAM;
    r = IfcResolveKind(type.h, kIfcTypeDef, to, ti);
    if (AAFRESULT_FAILED(r))
        return r;
    if (to != o.open || ti >= o.f->model.types.size())
        return AAFRESULT_DEAD_HANDLE;
    std::string reason;
    // The type is stored by its id, not by its position in the table. IfcParamType reads it back
    // when a constant value or control point is given its bytes.
    return AAFFile::SetWeak(*o.f, o.id, "Type", AAFFile::BytesAUID(o.f->model.types[ti].id), reason)
        ? AAFRESULT_SUCCESS
        : AAFRESULT_BAD_PROP;
}

AAFRESULT IAAFInterpolationDef::Initialize(const aafUID_t& id, const aafCharacter* name,
                                           const aafCharacter* description) const
{
    return IfcDefInit(h, "InterpolationDefinition", id, name, description);
}

AAFRESULT IAAFOperationDef::Initialize(const aafUID_t& id, const aafCharacter* name,
                                       const aafCharacter* description) const
{
    return IfcDefInit(h, "OperationDefinition", id, name, description);
}

AAFRESULT IAAFOperationDef::SetDataDef(IAAFDataDef def) const
{
    IfcObj o, d;
    AAFRESULT r = IfcResolve(h, "OperationDefinition", o);
    if (AAFRESULT_SUCCEEDED(r))
        r = IfcArg(o, def.h, "DataDefinition", d);
    if (AAFRESULT_FAILED(r))
        return r;
    std::vector<uint8_t> key;
    std::string reason;
    // The definition is referred to by its identification, so it must already have one.
    if (!IfcDefKey(d, key) || !AAFFile::SetWeak(*o.f, o.id, "DataDefinition", std::move(key), reason))
        return AAFRESULT_INVALID_DATADEF;
    return AAFRESULT_SUCCESS;
}

AAFRESULT IAAFOperationDef::SetIsTimeWarp(bool timeWarp) const
{
    IfcObj o;
    const AAFRESULT r = IfcResolve(h, "OperationDefinition", o);
    return AAFRESULT_FAILED(r) ? r : IfcSet(o, "IsTimeWarp", AAFFile::BytesBool(timeWarp));
}

AAFRESULT IAAFOperationDef::SetNumberInputs(aafInt32 inputs) const
{
    IfcObj o;
    const AAFRESULT r = IfcResolve(h, "OperationDefinition", o);
    return AAFRESULT_FAILED(r) ? r : IfcSet(o, "NumberInputs", AAFFile::BytesI32(inputs));
}

AAFRESULT IAAFOperationDef::SetBypass(aafUInt32 bypass) const
{
    IfcObj o;
    const AAFRESULT r = IfcResolve(h, "OperationDefinition", o);
    return AAFRESULT_FAILED(r) ? r : IfcSet(o, "Bypass", AAFFile::BytesU32(bypass));
}

// Adds to the operation's list of accepted parameters, each kept as an identification. Register
// the definition in the dictionary separately, as this does not do it.
AAFRESULT IAAFOperationDef::AddParameterDef(IAAFParameterDef def) const
{
    IfcObj o, d;
    AAFRESULT r = IfcResolve(h, "OperationDefinition", o);
    if (AAFRESULT_SUCCEEDED(r))
        r = IfcArg(o, def.h, "ParameterDefinition", d);
    if (AAFRESULT_FAILED(r))
        return r;
    std::vector<uint8_t> key;
    std::string reason;
    if (!IfcDefKey(d, key) || !AAFFile::AppendWeak(*o.f, o.id, "ParametersDefined", std::move(key), reason))
        return AAFRESULT_BAD_PROP;
    return AAFRESULT_SUCCESS;
}

// ---- components

AAFRESULT IAAFComponent::SetDataDef(IAAFDataDef def) const
{
    // The short setters from here on share one form: the handle is resolved against the class that
    // carries the property, a failure is passed on unchanged, and otherwise the stored bytes are
    // replaced.
    IfcObj o;
    const AAFRESULT r = IfcResolve(h, "Component", o);
    return AAFRESULT_FAILED(r) ? r : IfcSetDataDef(o, def.h);
}

AAFRESULT IAAFComponent::SetLength(aafLength_t length) const
{
    IfcObj o;
    const AAFRESULT r = IfcResolve(h, "Component", o);
    return AAFRESULT_FAILED(r) ? r : IfcSet(o, "Length", AAFFile::BytesI64(length));
}

// Fills a clip in steps and stops at the first failure, keeping the steps already done. The source
// reference is spread over three properties: the mob, the slot in it and the start within that
// slot.
AAFRESULT IAAFSourceClip::Initialize(IAAFDataDef def, aafLength_t length, aafSourceRef_t ref) const
{
    IfcObj o;
    AAFRESULT r = IfcResolve(h, "SourceClip", o);
    if (AAFRESULT_SUCCEEDED(r))
        r = IfcSetDataDef(o, def.h);
    if (AAFRESULT_SUCCEEDED(r))
        r = IfcSet(o, "Length", AAFFile::BytesI64(length));
    if (AAFRESULT_SUCCEEDED(r))
        r = IfcSet(o, "SourceID", AAFFile::BytesMobID(ref.sourceID));
    if (AAFRESULT_SUCCEEDED(r))
        r = IfcSet(o, "SourceMobSlotID", AAFFile::BytesU32(ref.sourceSlotID));
    if (AAFRESULT_SUCCEEDED(r))
        r = IfcSet(o, "StartTime", AAFFile::BytesI64(ref.startTime));
    return r;
}

AAFRESULT IAAFFiller::Initialize(IAAFDataDef def, aafLength_t length) const
{
    IfcObj o;
    AAFRESULT r = IfcResolve(h, "Filler", o);
    if (AAFRESULT_SUCCEEDED(r))
        r = IfcSetDataDef(o, def.h);
    if (AAFRESULT_SUCCEEDED(r))
        r = IfcSet(o, "Length", AAFFile::BytesI64(length));
    return r;
}

AAFRESULT IAAFTimecode::Initialize(aafLength_t length, const aafTimecode_t* timecode) const
{
    IfcObj o;
    AAFRESULT r = IfcResolve(h, "Timecode", o);
    if (AAFRESULT_FAILED(r))
        return r;
    // Tested before the first write, so a null timecode leaves the object as it was.
    if (!timecode)
        return AAFRESULT_NULL_PARAM;
    // A timecode is of the timecode data definition until told otherwise.
    const ObjectId tc = AAFFile::LookupDefinition(*o.f, "DataDefinitions", kAAFDataDef_Timecode);
    // Without that definition in the dictionary the reference is simply left unset, and the rest
    // of the timecode is still written.
    if (tc != AAFFile::kNone) {
        std::string reason;
        AAFFile::SetWeak(*o.f, o.id, "DataDefinition", AAFFile::BytesAUID(kAAFDataDef_Timecode), reason);
    }
    r = IfcSet(o, "Length", AAFFile::BytesI64(length));
    if (AAFRESULT_SUCCEEDED(r))
        r = IfcSet(o, "Start", AAFFile::BytesI64(timecode->startFrame));
    if (AAFRESULT_SUCCEEDED(r))
        r = IfcSet(o, "FPS", AAFFile::BytesU16(timecode->fps));
    // Any nonzero drop value is stored as true.
    if (AAFRESULT_SUCCEEDED(r))
        r = IfcSet(o, "Drop", AAFFile::BytesBool(timecode->drop != 0));
    return r;
}

// The caller does not name the type of the value: it comes from the parameter definition, which
// must therefore have been initialised with one.
AAFRESULT IAAFConstantValue::Initialize(IAAFParameterDef def, aafUInt32 valueSize, const void* value) const
{
    IfcObj o, d;
    AAFRESULT r = IfcResolve(h, "ConstantValue", o);
    if (AAFRESULT_SUCCEEDED(r))
        r = IfcArg(o, def.h, "ParameterDefinition", d);
    if (AAFRESULT_FAILED(r))
        return r;
    std::vector<uint8_t> key;
    aafUID_t type;
    if (!IfcDefKey(d, key) || !IfcParamType(*o.f, d.id, type))
        return AAFRESULT_BAD_PROP;
    // Stored as the definition's 16 identification bytes.
    r = IfcSet(o, "Definition", std::move(key));
    return AAFRESULT_FAILED(r) ? r : IfcSetIndirect(o, "Value", type, valueSize, value);
}

// Must come before control points are initialised, because they read the Definition written here
// to learn the type of their values.
AAFRESULT IAAFVaryingValue::Initialize(IAAFParameterDef def, IAAFInterpolationDef interpolation) const
{
    IfcObj o, d, i;
    AAFRESULT r = IfcResolve(h, "VaryingValue", o);
    if (AAFRESULT_SUCCEEDED(r))
        r = IfcArg(o, def.h, "ParameterDefinition", d);
    if (AAFRESULT_SUCCEEDED(r))
        r = IfcArg(o, interpolation.h, "InterpolationDefinition", i);
    if (AAFRESULT_FAILED(r))
        return r;
    std::vector<uint8_t> key, interp;
    std::string reason;
    // Both identifications are fetched before the first write, so an uninitialised definition
    // leaves the object unchanged.
    if (!IfcDefKey(d, key) || !IfcDefKey(i, interp))
        return AAFRESULT_BAD_PROP;
    r = IfcSet(o, "Definition", std::move(key));
    if (AAFRESULT_SUCCEEDED(r) && !AAFFile::SetWeak(*o.f, o.id, "Interpolation", std::move(interp), reason))
        r = AAFRESULT_BAD_PROP;
    return r;
}

// A control point's time as a double, for ordering.
static double IfcPointTime(const AAFFile::File& f, ObjectId p)
{
    const AAFFile::Value* v = AAFFile::Find(f, p, "Time");
    if (!v || v->data.size() != 8)
        return 0.0;
    AAFStored::Reader r(v->data);
    const AAFStored::Rational t = r.Rat();
    // A time of 1/4 gives 0.25. A missing time or a zero denominator counts as 0, so such a point
    // sorts to the front.
    return t.denominator ? (double)t.numerator / (double)t.denominator : 0.0;
}

// Attaches a point and sorts it in by time. The point needs its time set beforehand, since a later
// change does not move it.
AAFRESULT IAAFVaryingValue::AddControlPoint(IAAFControlPoint point) const
{
    IfcObj o, p;
    AAFRESULT r = IfcResolve(h, "VaryingValue", o);
    if (AAFRESULT_SUCCEEDED(r))
        r = IfcArg(o, point.h, "ControlPoint", p);
    if (AAFRESULT_FAILED(r))
        return r;
    std::string reason;
    if (!AAFFile::AppendStrong(*o.f, o.id, "PointList", p.id, reason))
        return AAFRESULT_OBJECT_ALREADY_ATTACHED;
    // Kept in time order: the new point moves before every later one.
    for (AAFFile::Value& v : o.f->objects[o.id].values)
        if (v.pid == 0x4E02) {
            const double t = IfcPointTime(*o.f, p.id);
            // The new point was just appended, so it is the last one and the list is not empty.
            size_t at = v.objects.size() - 1;
            // With times 0, 0.5, 1 and a new 0.25, the 1 and the 0.5 each move up one place and
            // the new point lands at index 1. Points of equal time keep the order they were added
            // in, because only strictly later ones move.
            while (at > 0 && IfcPointTime(*o.f, v.objects[at - 1]) > t) {
                v.objects[at] = v.objects[at - 1];
                at--;
            }
            v.objects[at] = p.id;
        }
    return AAFRESULT_SUCCESS;
}

// The varying value is used only to find the type. The point is not attached to it here: that is a
// separate AddControlPoint, which should follow once the time is set.
AAFRESULT IAAFControlPoint::Initialize(IAAFVaryingValue varying, aafRational_t time, aafUInt32 valueSize,
                                       const void* value) const
{
    IfcObj o, v;
    AAFRESULT r = IfcResolve(h, "ControlPoint", o);
    if (AAFRESULT_SUCCEEDED(r))
        r = IfcArg(o, varying.h, "VaryingValue", v);
    if (AAFRESULT_FAILED(r))
        return r;
    // The value's type is the varying value's parameter definition's.
    const AAFFile::Value* def = AAFFile::Find(*o.f, v.id, "Definition");
    // Fails when the varying value has not been initialised yet.
    if (!def || def->data.size() != 16)
        return AAFRESULT_BAD_PROP;
    AAFStored::Reader rd(def->data);
    const ObjectId pd = AAFFile::LookupDefinition(*o.f, "ParameterDefinitions", rd.Auid());
    aafUID_t type;
    // The parameter definition must be registered in the dictionary, not merely created, and must
    // have a type.
    if (pd == AAFFile::kNone || !IfcParamType(*o.f, pd, type))
        return AAFRESULT_OBJECT_NOT_FOUND;
    r = IfcSet(o, "Time", AAFFile::BytesRational(time));
    return AAFRESULT_FAILED(r) ? r : IfcSetIndirect(o, "Value", type, valueSize, value);
}

// The operation is resolved before the data definition is written, so a bad operation handle
// leaves the group unchanged.
AAFRESULT IAAFOperationGroup::Initialize(IAAFDataDef def, aafLength_t length, IAAFOperationDef operation) const
{
    IfcObj o, d;
    AAFRESULT r = IfcResolve(h, "OperationGroup", o);
    if (AAFRESULT_SUCCEEDED(r))
        r = IfcArg(o, operation.h, "OperationDefinition", d);
    if (AAFRESULT_SUCCEEDED(r))
        r = IfcSetDataDef(o, def.h);
    if (AAFRESULT_FAILED(r))
        return r;
    std::vector<uint8_t> key;
    std::string reason;
    if (!IfcDefKey(d, key) || !AAFFile::SetWeak(*o.f, o.id, "Operation", std::move(key), reason))
        return AAFRESULT_BAD_PROP;
    return IfcSet(o, "Length", AAFFile::BytesI64(length));
}

AAFRESULT IAAFOperationGroup::AppendInputSegment(IAAFSegment segment) const
{
    IfcObj o;
    const AAFRESULT r = IfcResolve(h, "OperationGroup", o);
    return AAFRESULT_FAILED(r) ? r : IfcTake(o, "InputSegments", segment.h, "Segment", true);
}

AAFRESULT IAAFOperationGroup::AddParameter(IAAFParameter parameter) const
{
    IfcObj o;
    const AAFRESULT r = IfcResolve(h, "OperationGroup", o);
    return AAFRESULT_FAILED(r) ? r : IfcTake(o, "Parameters", parameter.h, "Parameter", true);
}

AAFRESULT IAAFTransition::Initialize(IAAFDataDef def, aafLength_t length, aafPosition_t cutPoint,
                                     IAAFOperationGroup group) const
{
    IfcObj o;
    AAFRESULT r = IfcResolve(h, "Transition", o);
    if (AAFRESULT_SUCCEEDED(r))
        r = IfcSetDataDef(o, def.h);
    if (AAFRESULT_SUCCEEDED(r))
        r = IfcSet(o, "Length", AAFFile::BytesI64(length));
    if (AAFRESULT_SUCCEEDED(r))
        r = IfcSet(o, "CutPoint", AAFFile::BytesI64(cutPoint));
    // The group is attached last, so if an earlier step fails it remains free to be used
    // elsewhere.
    if (AAFRESULT_SUCCEEDED(r))
        r = IfcTake(o, "OperationGroup", group.h, "OperationGroup", false);
    return r;
}

AAFRESULT IAAFSequence::Initialize(IAAFDataDef def) const
{
    IfcObj o;
    AAFRESULT r = IfcResolve(h, "Sequence", o);
    if (AAFRESULT_SUCCEEDED(r))
        r = IfcSetDataDef(o, def.h);
    // An empty sequence has length 0, and AppendComponent adjusts it from there.
    if (AAFRESULT_SUCCEEDED(r))
        r = IfcSet(o, "Length", AAFFile::BytesI64(0));
    return r;
}

// Adds a component at the end and keeps the sequence's Length in step. Set the component's data
// definition and final length first: the length is counted once, at this moment, and later changes
// to the component do not reach the total.
AAFRESULT IAAFSequence::AppendComponent(IAAFComponent component) const
{
    IfcObj o, c;
    AAFRESULT r = IfcResolve(h, "Sequence", o);
    if (AAFRESULT_SUCCEEDED(r))
        r = IfcArg(o, component.h, "Component", c);
    if (AAFRESULT_FAILED(r))
        return r;
    const AAFFile::File& f = *o.f;
    const AAFFile::Value* mine = AAFFile::Find(f, o.id, "DataDefinition");
    const AAFFile::Value* theirs = AAFFile::Find(f, c.id, "DataDefinition");
    // The component must have a data definition and it must equal the sequence's. A sequence
    // without one takes whatever comes.
    if (!theirs || (mine && mine->data != theirs->data))
        return AAFRESULT_INVALID_DATADEF;
    const AAFFile::Value* list = AAFFile::Find(f, o.id, "Components");
    const bool transition = IfcIsA(*o.open, c.id, "Transition");
    const int64_t len = IfcI64(f, c.id, "Length");
    if (list && !list->objects.empty()) {
        // A transition overlaps both its neighbours: neither may be shorter.
        const ObjectId last = list->objects.back();
        const int64_t lastLen = IfcI64(f, last, "Length");
        const bool lastTransition = IfcIsA(*o.open, last, "Transition");
        // Two transitions in a row would have no material between them to overlap.
        if (transition && lastTransition)
            return AAFRESULT_ADJACENT_TRAN;
        // Checked from both sides: a transition of 24 is refused after a clip of 10, and a clip of
        // 10 is refused after a transition of 24. Equal lengths are allowed.
        if ((transition && lastLen < len) || (lastTransition && len < lastLen))
            return AAFRESULT_INSUFF_TRAN_MATERIAL;
    } else if (transition) {
        // The first component has nothing before it for a transition to overlap.
        return AAFRESULT_LEADING_TRAN;
    }
    r = IfcTake(o, "Components", component.h, "Component", true);
    if (AAFRESULT_FAILED(r))
        return r;
    // A transition takes its length away, because its neighbours play at the same time there. A
    // clip of 100, a transition of 20 and a clip of 80 bring the total to 100, then 80, then 160.
    const int64_t total = IfcI64(f, o.id, "Length") + (transition ? -len : len);
    // A sequence of thousands of components has its length's 8 bytes
    // rewritten in place rather than made anew for each one.
    std::vector<AAFFile::Value>& values = o.f->objects[o.id].values;
    // Looked up only now, after the attachment, because that may have added to the object's
    // properties and moved them.
    if (const AAFFile::Value* now = AAFFile::Find(f, o.id, "Length"); now && now->data.size() == 8) {
        // Find answers with a read-only pointer into this vector, so its offset is used to reach
        // the same element for writing.
        std::vector<uint8_t>& bytes = values[(size_t)(now - values.data())].data;
        // Lowest byte first: a total of 258 is stored as 02 01 and six zero bytes. The unsigned
        // cast keeps the shifts well defined for a negative total.
        for (size_t i = 0; i < 8; i++)
            bytes[i] = (uint8_t)((uint64_t)total >> (8 * i));
        return AAFRESULT_SUCCESS;
    }
    return IfcSet(o, "Length", AAFFile::BytesI64(total));
}

AAFRESULT IAAFEvent::SetPosition(aafPosition_t position) const
{
    IfcObj o;
    const AAFRESULT r = IfcResolve(h, "Event", o);
    return AAFRESULT_FAILED(r) ? r : IfcSet(o, "Position", AAFFile::BytesI64(position));
}

AAFRESULT IAAFEvent::SetComment(const aafCharacter* comment) const
{
    IfcObj o;
    const AAFRESULT r = IfcResolve(h, "Event", o);
    return AAFRESULT_FAILED(r) ? r : IfcSetString(o, "Comment", comment);
}

// A named value with a type chosen by the caller. The type is resolved before the name is written,
// so a bad type leaves the object unchanged.
AAFRESULT IAAFTaggedValue::Initialize(const aafCharacter* name, IAAFTypeDef type, aafUInt32 valueSize,
                                      const void* value) const
{
    IfcObj o;
    AAFRESULT r = IfcResolve(h, "TaggedValue", o);
    if (AAFRESULT_FAILED(r))
        return r;
    IfcOpen* to = nullptr;
    uint32_t ti = 0;
    if (type.h.file == 0)
        return AAFRESULT_NULL_PARAM;
    r = IfcResolveKind(type.h, kIfcTypeDef, to, ti);
    if (AAFRESULT_FAILED(r))
        return r;
    if (to != o.open || ti >= o.f->model.types.size())
        return AAFRESULT_DEAD_HANDLE;
    r = IfcSetString(o, "Name", name);
    return AAFRESULT_FAILED(r) ? r : IfcSetIndirect(o, "Value", o.f->model.types[ti].id, valueSize, value);
}

// ---- slots, descriptors, locators, mobs

AAFRESULT IAAFMobSlot::SetSegment(IAAFSegment segment) const
{
    IfcObj o;
    const AAFRESULT r = IfcResolve(h, "MobSlot", o);
    // A slot has one segment, so this sets the single value and does not append.
    return AAFRESULT_FAILED(r) ? r : IfcTake(o, "Segment", segment.h, "Segment", false);
}

AAFRESULT IAAFMobSlot::SetSlotID(aafSlotID_t id) const
{
    IfcObj o;
    const AAFRESULT r = IfcResolve(h, "MobSlot", o);
    return AAFRESULT_FAILED(r) ? r : IfcSet(o, "SlotID", AAFFile::BytesU32(id));
}

AAFRESULT IAAFEventMobSlot::SetEditRate(aafRational_t rate) const
{
    IfcObj o;
    const AAFRESULT r = IfcResolve(h, "EventMobSlot", o);
    return AAFRESULT_FAILED(r) ? r : IfcSet(o, "EditRate", AAFFile::BytesRational(rate));
}

AAFRESULT IAAFLocator::SetPath(const aafCharacter* path) const
{
    IfcObj o;
    // The view is of locators in general, but the property belongs to network locators, so one of
    // another class answers NO_INTERFACE. The text is stored as given, without any escaping.
    const AAFRESULT r = IfcResolve(h, "NetworkLocator", o);
    return AAFRESULT_FAILED(r) ? r : IfcSetString(o, "URLString", path);
}

AAFRESULT IAAFEssenceDescriptor::AppendLocator(IAAFLocator locator) const
{
    IfcObj o;
    const AAFRESULT r = IfcResolve(h, "EssenceDescriptor", o);
    return AAFRESULT_FAILED(r) ? r : IfcTake(o, "Locator", locator.h, "Locator", true);
}

AAFRESULT IAAFFileDescriptor::SetSampleRate(aafRational_t rate) const
{
    IfcObj o;
    const AAFRESULT r = IfcResolve(h, "FileDescriptor", o);
    return AAFRESULT_FAILED(r) ? r : IfcSet(o, "SampleRate", AAFFile::BytesRational(rate));
}

AAFRESULT IAAFFileDescriptor::SetLength(aafLength_t length) const
{
    IfcObj o;
    const AAFRESULT r = IfcResolve(h, "FileDescriptor", o);
    return AAFRESULT_FAILED(r) ? r : IfcSet(o, "Length", AAFFile::BytesI64(length));
}

AAFRESULT IAAFWAVEDescriptor::SetSummary(aafUInt32 size, const void* summary) const
{
    IfcObj o;
    const AAFRESULT r = IfcResolve(h, "WAVEDescriptor", o);
    if (AAFRESULT_FAILED(r))
        return r;
    // A null summary is accepted only with size 0 and then stores an empty one. Otherwise the
    // bytes are copied as they are, without looking at their content.
    if (!summary && size)
        return AAFRESULT_NULL_PARAM;
    return IfcSet(o, "Summary", std::vector<uint8_t>((const uint8_t*)summary, (const uint8_t*)summary + size));
}

AAFRESULT IAAFSourceMob::SetEssenceDescriptor(IAAFEssenceDescriptor descriptor) const
{
    IfcObj o;
    const AAFRESULT r = IfcResolve(h, "SourceMob", o);
    return AAFRESULT_FAILED(r) ? r : IfcTake(o, "EssenceDescription", descriptor.h, "EssenceDescriptor", false);
}

AAFRESULT IAAFMob::SetName(const aafCharacter* name) const
{
    IfcObj o;
    const AAFRESULT r = IfcResolve(h, "Mob", o);
    return AAFRESULT_FAILED(r) ? r : IfcSetString(o, "Name", name);
}

AAFRESULT IAAFMob2::SetUsageCode(const aafUID_t& code) const
{
    IfcObj o;
    // The second mob interface is another view of the same object, so it is checked against the
    // same class as IAAFMob.
    const AAFRESULT r = IfcResolve(h, "Mob", o);
    return AAFRESULT_FAILED(r) ? r : IfcSet(o, "UsageCode", AAFFile::BytesAUID(code));
}

AAFRESULT IAAFMob::GetMobID(aafMobID_t* out) const
{
    IfcObj o;
    const AAFRESULT r = IfcResolve(h, "Mob", o);
    if (AAFRESULT_FAILED(r))
        return r;
    if (!out)
        return AAFRESULT_NULL_PARAM;
    const AAFFile::Value* v = AAFFile::Find(*o.f, o.id, "MobID");
    if (!v)
        return AAFRESULT_BAD_PROP;
    AAFStored::Reader rd(v->data);
    *out = rd.Mob();
    return AAFRESULT_SUCCESS;
}

AAFRESULT IAAFMob::CountSlots(aafNumSlots_t* out) const
{
    IfcObj o;
    const AAFRESULT r = IfcResolve(h, "Mob", o);
    if (AAFRESULT_FAILED(r))
        return r;
    if (!out)
        return AAFRESULT_NULL_PARAM;
    // A mob that was never given a slot has no such property, and that counts as 0 rather than as
    // a failure.
    const AAFFile::Value* v = AAFFile::Find(*o.f, o.id, "Slots");
    *out = v ? (aafNumSlots_t)v->objects.size() : 0;
    return AAFRESULT_SUCCESS;
}

AAFRESULT IAAFMob::AppendSlot(IAAFMobSlot slot) const
{
    IfcObj o;
    const AAFRESULT r = IfcResolve(h, "Mob", o);
    return AAFRESULT_FAILED(r) ? r : IfcTake(o, "Slots", slot.h, "MobSlot", true);
}

// Makes a slot, fills it and attaches it in one call. The slot id is stored as given and not
// compared with those of the mob's other slots.
AAFRESULT IAAFMob::AppendNewTimelineSlot(aafRational_t editRate, IAAFSegment segment, aafSlotID_t slotID,
                                         const aafCharacter* name, aafPosition_t origin, IAAFTimelineMobSlot* out) const
{
    IfcObj o, s;
    AAFRESULT r = IfcResolve(h, "Mob", o);
    if (AAFRESULT_SUCCEEDED(r))
        r = IfcArg(o, segment.h, "Segment", s);
    if (AAFRESULT_FAILED(r))
        return r;
    if (out)
        out->h = AAFHandle();
    // Tested before the slot is made, so a segment already in use elsewhere leaves no unfinished
    // slot behind.
    if (s.f->objects[s.id].owner != AAFFile::kNone)
        return AAFRESULT_OBJECT_ALREADY_ATTACHED;
    const ObjectId slot = AAFFile::NewObject(*o.f, "TimelineMobSlot");
    // Gives the new slot its entries in refs and gone, which the failure path below indexes.
    IfcGrow(*o.open);
    // A copy of the mob's resolved handle with the id changed lets the property helpers write to
    // the slot.
    IfcObj so = o;
    so.id = slot;
    std::string reason;
    r = IfcSet(so, "SlotID", AAFFile::BytesU32(slotID));
    if (AAFRESULT_SUCCEEDED(r) && name)
        r = IfcSetString(so, "SlotName", name);
    if (AAFRESULT_SUCCEEDED(r))
        r = IfcSet(so, "EditRate", AAFFile::BytesRational(editRate));
    if (AAFRESULT_SUCCEEDED(r))
        r = IfcSet(so, "Origin", AAFFile::BytesI64(origin));
    if (AAFRESULT_SUCCEEDED(r) && !AAFFile::SetStrong(*o.f, slot, "Segment", s.id, reason))
        r = AAFRESULT_OBJECT_ALREADY_ATTACHED;
    // The slot joins the mob last, so the mob does not get one that is only partly filled.
    if (AAFRESULT_SUCCEEDED(r) && !AAFFile::AppendStrong(*o.f, o.id, "Slots", slot, reason))
        r = AAFRESULT_OBJECT_ALREADY_ATTACHED;
    if (AAFRESULT_FAILED(r)) {
        // The unfinished slot cannot be removed from the file's objects, so it is marked gone like
        // an object released while unowned.
        o.open->gone[slot] = 1;
        return r;
    }
    // A reference is counted only if the caller takes the handle. The slot is kept by its mob in
    // either case.
    if (out)
        out->h = IfcHandle(*o.open, h.file, slot);
    return AAFRESULT_SUCCESS;
}

namespace AAFInterfaces {

// Turns text into the stored form, UTF-16 with the low byte first and a two-byte terminator: Ab
// becomes 41 00 62 00 00 00. The text must not be null, which IfcSetString makes sure of.
bool TextBytes(const aafCharacter* text, std::vector<uint8_t>& out)
{
    // Names and paths are nearly always ASCII: their UTF-16 is each
    // character widened, without the round trip through UTF-8.
    size_t n = 0;
    while (text[n] && (uint32_t)text[n] < 0x80)
        n++;
    // Reaching the terminator means every character was ASCII. An empty text comes through here
    // too and gives just the two zero bytes.
    if (!text[n]) {
        // Filling with zeros supplies the high bytes and the terminator, so only the low bytes are
        // left to write.
        out.assign(2 * (n + 1), 0);
        for (size_t k = 0; k < n; k++)
            out[2 * k] = (uint8_t)text[k];
        return true;
    }
    // One character outside ASCII sends the whole text this way, and here the conversion can fail,
    // which callers report as a bad property.
    return AAFFile::BytesString(AAFInterfaces::Utf8Of(text), out);
}

// Null gives an empty string, the same as empty text, so callers that care about the difference
// test the pointer first.
std::string Utf8Of(const aafCharacter* w)
{
    std::string out;
    for (; w && *w; w++) {
        uint32_t c = (uint32_t)*w;
        // Each element is read as a whole code point. Values above the Unicode range and surrogate
        // halves become U+FFFD one by one, so a surrogate pair turns into two replacement
        // characters.
        if (c > 0x10FFFF || (c >= 0xD800 && c < 0xE000))
            c = 0xFFFD;
        Utf8Text::Append(out, c);
    }
    return out;
}

} // namespace AAFInterfaces

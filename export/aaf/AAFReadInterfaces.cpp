// The reading side of the SDK subset: the calls a returned session is walked
// with, over the same handles and records as the writing side. A failed call
// leaves its out value null or zero; nothing here changes the file.
#include "export/aaf/AAFInterfaces.h"
#include "platform/Utf8.h"
#include "export/aaf/AAFFile.h"
#include "export/aaf/AAFRead.h"

#include <algorithm>
#include <cstring>
#include <set>

using AAFFile::ObjectId;

namespace {

// Local ids of the standard properties read here.
const uint16_t kRiComponentDataDef = 0x0201, kRiComponentLength = 0x0202;
const uint16_t kRiOperation = 0x0B01, kRiInputSegments = 0x0B02, kRiParameters = 0x0B03;
const uint16_t kRiComponents = 0x1001;
const uint16_t kRiSourceID = 0x1101, kRiSourceSlotID = 0x1102, kRiStartTime = 0x1201;
const uint16_t kRiTcStart = 0x1501, kRiTcFPS = 0x1502, kRiTcDrop = 0x1503;
// Both belong to the content storage object, so they are looked up on f->content and not on the
// header the calls start from.
const uint16_t kRiMobs = 0x1901, kRiEssenceDataSet = 0x1902;
// Shared by the definition classes: IsSoundKind reads the id from a data definition, and GetAUID
// reads it from any DefinitionObject.
const uint16_t kRiDefId = 0x1B01, kRiDefName = 0x1B02;
const uint16_t kRiNumberInputs = 0x1E07;
// These name sets of the dictionary object. RiDefinition pairs one of them with the dictionary's
// object id to form the key into setIndex.
const uint16_t kRiOperationDefs = 0x2603, kRiParameterDefs = 0x2604, kRiDataDefs = 0x2605;
const uint16_t kRiEssenceMobID = 0x2701, kRiEssenceStream = 0x2702;
const uint16_t kRiLocators = 0x2F01;
const uint16_t kRiSampleRate = 0x3001, kRiFileLength = 0x3002;
const uint16_t kRiAIFCSummary = 0x3101, kRiWAVESummary = 0x3801;
const uint16_t kRiQuantBits = 0x3D01, kRiAudioRate = 0x3D03, kRiChannels = 0x3D07;
const uint16_t kRiURLString = 0x4001, kRiTextLocatorName = 0x4101;
const uint16_t kRiMobName = 0x4402, kRiSlots = 0x4403, kRiUsageCode = 0x4408;
const uint16_t kRiEssenceDescription = 0x4701;
const uint16_t kRiSlotID = 0x4801, kRiSlotName = 0x4802, kRiSegment = 0x4803;
const uint16_t kRiEditRate = 0x4B01, kRiOrigin = 0x4B02;
const uint16_t kRiParamDef = 0x4C01, kRiConstValue = 0x4D01;

// A handle after resolution: the file and object id that lookups need, plus the handle itself,
// because NewHandle derives handles to other objects of the file from it. It takes no reference of
// its own, so an RiObj has nothing to release.
struct RiObj {
    AAFFile::File* f = nullptr;
    uint32_t id = 0;
    AAFHandle h;
};

// The first step of the calls below. Resolve checks the handle against cls and fills in f and id,
// which may be used only once the result has been tested. Calls that serve objects of more than
// one class pass a null cls.
AAFRESULT RiGet(const AAFHandle& h, const char* cls, RiObj& o)
{
    o.h = h;
    return AAFInterfaces::Resolve(h, cls, o.f, o.id);
}

// Null means the object lacks the property. The pointer is borrowed from the file, so callers
// neither free it nor keep it past the call.
const AAFFile::Value* RiVal(const RiObj& o, uint16_t pid)
{
    return AAFFile::Find(*o.f, o.id, pid);
}

// A fixed-size value, or PROP_NOT_PRESENT when absent or of another size.
AAFRESULT RiFixed(const RiObj& o, uint16_t pid, size_t size, AAFStored::Reader*& r, AAFStored::Reader& store)
{
    // The exact size match is what lets the callers decode without a bounds check of their own: a
    // damaged value of 3 bytes where 4 are expected is reported as absent instead of being read
    // short.
    const AAFFile::Value* v = RiVal(o, pid);
    if (!v || v->data.size() != size)
        return AAFRESULT_PROP_NOT_PRESENT;
    // The reader is placed in the caller's store, because r must still point at something alive
    // after this function returns.
    store = AAFStored::Reader(v->data);
    r = &store;
    return AAFRESULT_SUCCESS;
}

// On failure out is not written. GetSourceReference relies on this: it sets defaults first and
// lets a missing property leave them in place.
AAFRESULT RiI64(const RiObj& o, uint16_t pid, int64_t* out)
{
    if (!out)
        return AAFRESULT_NULL_PARAM;
    AAFStored::Reader s(nullptr, 0), *r = nullptr;
    const AAFRESULT res = RiFixed(o, pid, 8, r, s);
    if (AAFRESULT_FAILED(res))
        return res;
    *out = r->I64();
    return AAFRESULT_SUCCESS;
}

AAFRESULT RiU32(const RiObj& o, uint16_t pid, uint32_t* out)
{
    if (!out)
        return AAFRESULT_NULL_PARAM;
    AAFStored::Reader s(nullptr, 0), *r = nullptr;
    const AAFRESULT res = RiFixed(o, pid, 4, r, s);
    if (AAFRESULT_FAILED(res))
        return res;
    *out = r->U32();
    return AAFRESULT_SUCCESS;
}

// Eight bytes, the size of a numerator and a denominator of 32 bits each. As with RiI64, out is
// written only on success.
AAFRESULT RiRational(const RiObj& o, uint16_t pid, aafRational_t* out)
{
    if (!out)
        return AAFRESULT_NULL_PARAM;
    AAFStored::Reader s(nullptr, 0), *r = nullptr;
    const AAFRESULT res = RiFixed(o, pid, 8, r, s);
    if (AAFRESULT_FAILED(res))
        return res;
    *out = r->Rat();
    return AAFRESULT_SUCCESS;
}

// UTF-16LE as stored to code points, up to the first zero or the end; a
// pair of surrogates is one character outside the Basic Multilingual Plane,
// an unpaired one U+FFFD.
std::u32string RiWide(const std::vector<uint8_t>& b)
{
    std::u32string out;
    // Counts whole 16-bit units, so an odd last byte is ignored: 5 stored bytes give 2 units.
    const size_t n = b.size() / 2;
    for (size_t i = 0; i < n; i++) {
        uint32_t c = (uint32_t)(b[2 * i] | b[2 * i + 1] << 8);
        if (c == 0)
            break;
        // The test i + 1 < n keeps the look at the second unit inside the buffer. A high surrogate
        // in the last unit fails it and falls to the branch below, which replaces it.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n) {
            const uint32_t d = (uint32_t)(b[2 * i + 2] | b[2 * i + 3] << 8);
            if (d >= 0xDC00 && d <= 0xDFFF) {
                // Each half carries 10 bits. For D83D DE00 the high half gives 0x3D << 10 = 0xF400
                // and the low half 0x200, so the sum with 0x10000 is 0x1F600.
                c = 0x10000 + ((c - 0xD800) << 10) + (d - 0xDC00);
                // The low half is used up here. Without this step the next round would meet it
                // alone and add a false U+FFFD.
                i++;
            } else {
                // Only the high unit is consumed. The unit after it is judged afresh in the next
                // round, so D800 0041 becomes U+FFFD followed by the letter A.
                c = 0xFFFD;
            }
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            // Reached by a low surrogate with no high one before it, and by a high one that ends
            // the data.
            c = 0xFFFD;
        }
        out += (char32_t)c;
    }
    return out;
}

// The size is in bytes and includes the terminating zero, so a name of three characters asks for
// room for four. It is counted on the decoded text, where a surrogate pair is one character, so
// halving the stored size would not give the same answer. A property that is present but empty
// still asks for one character.
AAFRESULT RiNameLen(const RiObj& o, uint16_t pid, aafUInt32* out)
{
    if (!out)
        return AAFRESULT_NULL_PARAM;
    *out = 0;
    const AAFFile::Value* v = RiVal(o, pid);
    if (!v)
        return AAFRESULT_PROP_NOT_PRESENT;
    *out = (aafUInt32)((RiWide(v->data).size() + 1) * sizeof(aafCharacter));
    return AAFRESULT_SUCCESS;
}

// Decodes the name again and measures it the way RiNameLen does, so a buffer of the size RiNameLen
// reported is large enough.
AAFRESULT RiName(const RiObj& o, uint16_t pid, aafCharacter* buf, aafUInt32 bufBytes)
{
    if (!buf)
        return AAFRESULT_NULL_PARAM;
    const AAFFile::Value* v = RiVal(o, pid);
    if (!v)
        return AAFRESULT_PROP_NOT_PRESENT;
    const std::u32string w = RiWide(v->data);
    // The comparison is made in 64 bits and counts the terminator. It comes before the first
    // write, so a buffer that is too small is left untouched and no cut-off name is handed out.
    if ((uint64_t)bufBytes < (w.size() + 1) * sizeof(aafCharacter))
        return AAFRESULT_SMALLBUF;
    for (size_t i = 0; i < w.size(); i++)
        buf[i] = (aafCharacter)w[i];
    buf[w.size()] = 0;
    return AAFRESULT_SUCCESS;
}

// Bytes as stored, for summaries and values.
AAFRESULT RiBytesLen(const RiObj& o, uint16_t pid, size_t skip, aafUInt32* out)
{
    // skip leaves out a head the caller does not want to see. A value shorter than skip counts as
    // absent, while one of exactly skip bytes is present with length zero.
    if (!out)
        return AAFRESULT_NULL_PARAM;
    *out = 0;
    const AAFFile::Value* v = RiVal(o, pid);
    if (!v || v->data.size() < skip)
        return AAFRESULT_PROP_NOT_PRESENT;
    *out = (aafUInt32)(v->data.size() - skip);
    return AAFRESULT_SUCCESS;
}

AAFRESULT RiBytes(const RiObj& o, uint16_t pid, size_t skip, aafUInt32 size, void* buf, aafUInt32* bytesRead)
{
    if (!buf)
        return AAFRESULT_NULL_PARAM;
    // Cleared before the lookup, so the failures that follow report zero bytes. The count is
    // optional, and GetSummary passes null for it.
    if (bytesRead)
        *bytesRead = 0;
    const AAFFile::Value* v = RiVal(o, pid);
    if (!v || v->data.size() < skip)
        return AAFRESULT_PROP_NOT_PRESENT;
    const size_t n = v->data.size() - skip;
    // The copy is all or nothing: a short buffer gets no part of the value. The size to offer is
    // the one RiBytesLen gives for the same skip.
    if (size < n)
        return AAFRESULT_SMALLBUF;
    // An empty vector may return a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (n)
        std::memcpy(buf, v->data.data() + skip, n);
    if (bytesRead)
        *bytesRead = (aafUInt32)n;
    return AAFRESULT_SUCCESS;
}

// The object a strong reference holds.
AAFRESULT RiChild(const RiObj& o, uint16_t pid, AAFHandle* out)
{
    if (!out)
        return AAFRESULT_NULL_PARAM;
    *out = AAFHandle();
    const AAFFile::Value* v = RiVal(o, pid);
    // A single strong reference holds exactly one object. A value with none or with several is not
    // one, and is treated as absent.
    if (!v || v->objects.size() != 1)
        return AAFRESULT_PROP_NOT_PRESENT;
    *out = AAFInterfaces::NewHandle(o.h, v->objects[0]);
    // A handle without a file means that NewHandle could not make one, so success is reported only
    // with a handle that can be used.
    return out->file ? AAFRESULT_SUCCESS : AAFRESULT_PROP_NOT_PRESENT;
}

// A missing collection counts as an empty one and the call succeeds, so callers need not tell the
// two apart.
AAFRESULT RiCount(const RiObj& o, uint16_t pid, uint32_t* out)
{
    if (!out)
        return AAFRESULT_NULL_PARAM;
    const AAFFile::Value* v = RiVal(o, pid);
    *out = v ? (uint32_t)v->objects.size() : 0;
    return AAFRESULT_SUCCESS;
}

// The index is 64 bits wide so that both the signed and the unsigned indexes of the callers fit.
// It is compared with the size before it is narrowed to size_t, so narrowing cannot change which
// element is meant.
AAFRESULT RiAt(const RiObj& o, uint16_t pid, uint64_t index, AAFHandle* out)
{
    if (!out)
        return AAFRESULT_NULL_PARAM;
    *out = AAFHandle();
    const AAFFile::Value* v = RiVal(o, pid);
    // A missing collection behaves as an empty one, where even index 0 is out of range. This
    // agrees with the zero that RiCount reports.
    if (!v || index >= v->objects.size())
        return AAFRESULT_BADINDEX;
    *out = AAFInterfaces::NewHandle(o.h, v->objects[(size_t)index]);
    return out->file ? AAFRESULT_SUCCESS : AAFRESULT_BADINDEX;
}

// A definition a key names, in one of the dictionary's sets.
AAFRESULT RiDefinition(const RiObj& o, uint16_t setPid, const std::vector<uint8_t>& key, AAFHandle* out)
{
    if (!out)
        return AAFRESULT_NULL_PARAM;
    *out = AAFHandle();
    // setIndex has two levels: the owning object with the property id of the set, then the key's
    // raw bytes. The definition is therefore found without walking the set.
    auto set = o.f->setIndex.find({o.f->dictionary, setPid});
    if (set == o.f->setIndex.end())
        return AAFRESULT_OBJECT_NOT_FOUND;
    // The key is compared as bytes, so it must be in the form the file stores. The callers pass
    // the property data unchanged.
    auto it = set->second.find(key);
    if (it == set->second.end())
        return AAFRESULT_OBJECT_NOT_FOUND;
    *out = AAFInterfaces::NewHandle(o.h, it->second);
    return out->file ? AAFRESULT_SUCCESS : AAFRESULT_OBJECT_NOT_FOUND;
}

// A weak reference is stored as the 16-byte id of its target and not as an object link, so
// following it takes a lookup in the dictionary. The two failures differ: PROP_NOT_PRESENT when
// the object has no usable reference, OBJECT_NOT_FOUND when the dictionary lacks the definition it
// names.
AAFRESULT RiWeakDefinition(const RiObj& o, uint16_t pid, uint16_t setPid, AAFHandle* out)
{
    if (!out)
        return AAFRESULT_NULL_PARAM;
    *out = AAFHandle();
    const AAFFile::Value* v = RiVal(o, pid);
    if (!v || v->data.size() != 16)
        return AAFRESULT_PROP_NOT_PRESENT;
    return RiDefinition(o, setPid, v->data, out);
}

// Finds a property by its name instead of its local id, since the dynamic ids are given out by
// each file. An empty name finds nothing, and the callers then report the property as not found.
const AAFFile::Value* RiExtension(const RiObj& o, const aafCharacter* name)
{
    const std::string n = AAFInterfaces::Utf8Of(name);
    return n.empty() ? nullptr : AAFFile::Find(*o.f, o.id, n);
}

// Decides by the class of the mob, and for file, tape and film mobs also by the class of its
// descriptor, because all three are SourceMobs. A null criterion accepts the mob.
bool RiMobMatches(const AAFFile::File& f, ObjectId mob, const aafSearchCrit_t* c)
{
    if (!c || c->searchTag == kAAFNoSearch)
        return true;
    auto descriptorIs = [&](const char* cls) {
        // A mob whose descriptor is missing, or is not a single object, matches none of the kinds
        // that depend on it.
        const AAFFile::Value* d = AAFFile::Find(f, mob, kRiEssenceDescription);
        return d && d->objects.size() == 1 && AAFFile::IsA(f, d->objects[0], cls);
    };
    switch (c->searchTag) {
    case kAAFByCompositionMob:
        return AAFFile::IsA(f, mob, "CompositionMob");
    case kAAFByMasterMob:
        return AAFFile::IsA(f, mob, "MasterMob");
    case kAAFBySourceMob:
        return AAFFile::IsA(f, mob, "SourceMob");
    case kAAFByMobKind:
        switch (c->tags.mobKind) {
        case kAAFCompMob:
            return AAFFile::IsA(f, mob, "CompositionMob");
        case kAAFMasterMob:
            return AAFFile::IsA(f, mob, "MasterMob");
        case kAAFFileMob:
            return AAFFile::IsA(f, mob, "SourceMob") && descriptorIs("FileDescriptor");
        case kAAFTapeMob:
            return AAFFile::IsA(f, mob, "SourceMob") && descriptorIs("TapeDescriptor");
        case kAAFFilmMob:
            return AAFFile::IsA(f, mob, "SourceMob") && descriptorIs("FilmDescriptor");
        case kAAFAllMob:
            return true;
        }
        // A mob kind without a case above matches no mob.
        return false;
    default:
        return false;
    }
}

// GetMobs asks this before it makes an enumerator, so an unusable criterion is reported as an
// error and not as an empty list. A tag accepted here needs a case in RiMobMatches as well, or the
// enumeration finds nothing.
bool RiCriterionKnown(const aafSearchCrit_t* c)
{
    if (!c)
        return true;
    switch (c->searchTag) {
    case kAAFNoSearch:
    case kAAFByCompositionMob:
    case kAAFByMasterMob:
    case kAAFBySourceMob:
        return true;
    case kAAFByMobKind:
        // Relies on the enum values running from kAAFCompMob up to kAAFAllMob, with 5 refused
        // although it lies between them.
        return c->tags.mobKind >= kAAFCompMob && c->tags.mobKind <= kAAFAllMob && c->tags.mobKind != 5;
    }
    return false;
}

// The next element of a holder's collection from at; the enumerators share it.
AAFRESULT RiNext(const AAFHandle& holder, const char* cls, uint16_t pid, aafUInt32& at, AAFHandle* out,
                 const aafSearchCrit_t* criterion = nullptr)
{
    if (!out)
        return AAFRESULT_NULL_PARAM;
    *out = AAFHandle();
    // The holder is resolved again on each step, so an enumerator whose holder is no longer valid
    // gets an error and does not read on through an old pointer.
    RiObj o;
    const AAFRESULT r = RiGet(holder, cls, o);
    if (AAFRESULT_FAILED(r))
        return r;
    const AAFFile::Value* v = RiVal(o, pid);
    const size_t n = v ? v->objects.size() : 0;
    while (at < n) {
        // at moves on before the element is judged, so a rejected one is not seen again by the
        // next call. With three mobs of which only the third matches, the first call returns it
        // with at = 3, and the second call finds at equal to n and reports the end.
        const ObjectId id = v->objects[at++];
        if (criterion && !RiMobMatches(*o.f, id, criterion))
            continue;
        *out = AAFInterfaces::NewHandle(holder, id);
        // An element for which no handle can be made is passed over, and the walk goes on with the
        // next.
        if (out->file)
            return AAFRESULT_SUCCESS;
    }
    // at stays at the end, so further calls give the same answer until Reset.
    return AAFRESULT_NO_MORE_OBJECTS;
}

// An enumerator's holder with a reference of the enumerator's own.
AAFRESULT RiEnum(const AAFHandle& holder, const char* cls, AAFHandle& outHolder, aafUInt32& at)
{
    // Cleared first, so a failed call leaves an enumerator without a holder. For the same reason
    // holder and outHolder must be different objects: clearing one would wipe the other before it
    // is resolved.
    outHolder = AAFHandle();
    at = 0;
    RiObj o;
    const AAFRESULT r = RiGet(holder, cls, o);
    if (AAFRESULT_FAILED(r))
        return r;
    // This reference belongs to the enumerator and must be given back through its Release. The
    // caller's own handle may be released before that.
    outHolder = AAFInterfaces::NewHandle(holder, o.id);
    return outHolder.file ? AAFRESULT_SUCCESS : AAFRESULT_DEAD_HANDLE;
}

} // namespace

// ---- the entry point

AAFRESULT AAFFileOpenExistingRead(const aafCharacter* path, aafUInt32 modeFlags, IAAFFile* out)
{
    (void)modeFlags; // reading has one mode
    // out is checked and cleared before the path is looked at, so a refused path leaves an empty
    // file handle.
    if (!out)
        return AAFRESULT_NULL_PARAM;
    out->h = AAFHandle();
    if (!path)
        return AAFRESULT_NULL_PARAM;
    const std::string p = AAFInterfaces::Utf8Of(path);
    // A path that converts to nothing is answered like a null one, before the disk is touched.
    if (p.empty())
        return AAFRESULT_NULL_PARAM;
    AAFFile::File f;
    std::vector<std::string> notes;
    std::string reason;
    // The caller gets just NOT_OPEN. The reason in words goes to NoteFailure.
    if (!AAFRead::FromPath(p, f, notes, reason)) {
        AAFInterfaces::NoteFailure(reason);
        return AAFRESULT_NOT_OPEN;
    }
    // The loaded file is moved into the handle's keeping, so f must not be used after this line.
    out->h = AAFInterfaces::AdoptRead(std::move(f), p);
    return AAFRESULT_SUCCESS;
}

// ---- header, mobs, slots

AAFRESULT IAAFHeader::GetMobs(const aafSearchCrit_t* criterion, IEnumAAFMobs* out) const
{
    if (!out)
        return AAFRESULT_NULL_PARAM;
    *out = IEnumAAFMobs();
    RiObj o;
    AAFRESULT r = RiGet(h, "Header", o);
    if (AAFRESULT_FAILED(r))
        return r;
    // Checked after the handle and before the enumerator is made, so a refused criterion leaves no
    // reference behind.
    if (!RiCriterionKnown(criterion))
        return AAFRESULT_INVALID_SEARCH_CRIT;
    // The enumerator holds the header and not the content storage. NextOne goes from one to the
    // other on each step.
    r = RiEnum(h, "Header", out->h, out->at);
    // The criterion is copied, so the caller's structure need not outlive this call. Without one
    // the enumerator keeps the criterion it was constructed with.
    if (AAFRESULT_SUCCEEDED(r) && criterion)
        out->criterion = *criterion;
    return r;
}

// Counts the mobs of all kinds, so an enumeration with a criterion may return fewer.
AAFRESULT IAAFHeader::CountMobs(aafUInt32* out) const
{
    RiObj o;
    const AAFRESULT r = RiGet(h, "Header", o);
    if (AAFRESULT_FAILED(r))
        return r;
    // The content storage is addressed directly by its object id. RiCount makes no handle, so
    // there is no reference to release.
    RiObj content{o.f, o.f->content, h};
    return RiCount(content, kRiMobs, out);
}

AAFRESULT IAAFHeader::LookupEssenceData(const aafMobID_t& id, IAAFEssenceData* out) const
{
    if (!out)
        return AAFRESULT_NULL_PARAM;
    *out = IAAFEssenceData();
    RiObj o;
    const AAFRESULT r = RiGet(h, "Header", o);
    if (AAFRESULT_FAILED(r))
        return r;
    // Essence is found through the index of the content storage's set, keyed by the mob id in its
    // stored byte form. BytesMobID turns the id into that form, and a key built in another byte
    // order would miss.
    auto set = o.f->setIndex.find({o.f->content, kRiEssenceDataSet});
    if (set == o.f->setIndex.end())
        return AAFRESULT_ESSENCE_NOT_FOUND;
    auto it = set->second.find(AAFFile::BytesMobID(id));
    // The class is checked because the index says just that the set holds an object under this
    // key, not what that object is.
    if (it == set->second.end() || !AAFFile::IsA(*o.f, it->second, "EssenceData"))
        return AAFRESULT_ESSENCE_NOT_FOUND;
    out->h = AAFInterfaces::NewHandle(h, it->second);
    return out->h.file ? AAFRESULT_SUCCESS : AAFRESULT_ESSENCE_NOT_FOUND;
}

AAFRESULT IEnumAAFMobs::NextOne(IAAFMob* out)
{
    if (!out)
        return AAFRESULT_NULL_PARAM;
    *out = IAAFMob();
    RiObj o;
    const AAFRESULT r = RiGet(h, "Header", o);
    if (AAFRESULT_FAILED(r))
        return r;
    // A temporary handle, since RiNext resolves its holder from a handle. It carries a reference
    // of its own, which is released below whether or not a mob was found. An early return between
    // the two would leak it.
    const AAFHandle content = AAFInterfaces::NewHandle(h, o.f->content);
    const AAFRESULT n = RiNext(content, "ContentStorage", kRiMobs, at, &out->h, &criterion);
    IAAFObject{content}.Release();
    return n;
}

// A null out is passed on as null, and RiNext answers it with NULL_PARAM before it touches the
// position. The next two enumerators do the same.
AAFRESULT IEnumAAFMobSlots::NextOne(IAAFMobSlot* out)
{
    return RiNext(h, "Mob", kRiSlots, at, out ? &out->h : nullptr);
}

AAFRESULT IEnumAAFParameters::NextOne(IAAFParameter* out)
{
    return RiNext(h, "OperationGroup", kRiParameters, at, out ? &out->h : nullptr);
}

AAFRESULT IEnumAAFLocators::NextOne(IAAFLocator* out)
{
    return RiNext(h, "EssenceDescriptor", kRiLocators, at, out ? &out->h : nullptr);
}

// Reset rewinds only while the holder still resolves. Its class is left open with a null cls,
// because the enumerators hold objects of different classes. Release gives up the reference that
// RiEnum took for the enumerator.
#define RI_ENUM_COMMON(Name)                                                                                           \
    AAFRESULT Name::Reset()                                                                                            \
    {                                                                                                                  \
        RiObj o;                                                                                                       \
        const AAFRESULT r = RiGet(h, nullptr, o);                                                                      \
        if (AAFRESULT_SUCCEEDED(r))                                                                                    \
            at = 0;                                                                                                    \
        return r;                                                                                                      \
    }                                                                                                                  \
    aafUInt32 Name::Release() const                                                                                    \
    {                                                                                                                  \
        return IAAFObject{h}.Release();                                                                                \
    }
RI_ENUM_COMMON(IEnumAAFMobs)
RI_ENUM_COMMON(IEnumAAFMobSlots)
RI_ENUM_COMMON(IEnumAAFParameters)
RI_ENUM_COMMON(IEnumAAFLocators)
#undef RI_ENUM_COMMON

AAFRESULT IAAFMob::GetNameBufLen(aafUInt32* out) const
{
    RiObj o;
    const AAFRESULT r = RiGet(h, "Mob", o);
    return AAFRESULT_FAILED(r) ? r : RiNameLen(o, kRiMobName, out);
}

// The handle is checked before the buffer, so a bad handle is reported as such even when buf is
// null as well. The other name calls keep this order.
AAFRESULT IAAFMob::GetName(aafCharacter* buf, aafUInt32 bufBytes) const
{
    RiObj o;
    const AAFRESULT r = RiGet(h, "Mob", o);
    return AAFRESULT_FAILED(r) ? r : RiName(o, kRiMobName, buf, bufBytes);
}

AAFRESULT IAAFMob::GetSlots(IEnumAAFMobSlots* out) const
{
    if (!out)
        return AAFRESULT_NULL_PARAM;
    *out = IEnumAAFMobSlots();
    return RiEnum(h, "Mob", out->h, out->at);
}

AAFRESULT IAAFMob::LookupSlot(aafSlotID_t id, IAAFMobSlot* out) const
{
    if (!out)
        return AAFRESULT_NULL_PARAM;
    *out = IAAFMobSlot();
    RiObj o;
    const AAFRESULT r = RiGet(h, "Mob", o);
    if (AAFRESULT_FAILED(r))
        return r;
    const AAFFile::Value* v = RiVal(o, kRiSlots);
    // Slots are searched in stored order, so the first one wins if two carry the same id. A slot
    // whose id is missing or not 4 bytes long is passed over and does not end the search.
    if (v)
        for (ObjectId s : v->objects) {
            const AAFFile::Value* sid = AAFFile::Find(*o.f, s, kRiSlotID);
            if (sid && sid->data.size() == 4 && AAFStored::Reader(sid->data).U32() == id) {
                out->h = AAFInterfaces::NewHandle(h, s);
                return out->h.file ? AAFRESULT_SUCCESS : AAFRESULT_SLOT_NOT_FOUND;
            }
        }
    return AAFRESULT_SLOT_NOT_FOUND;
}

// Lists the mobs named by source clips anywhere below this one, each once and in the order first
// met. It does not enter the mobs it names: a SourceID is stored as bytes, not as an object link,
// so the walk does not follow it.
AAFRESULT IAAFMob::GetReferencedMobIDs(std::vector<aafMobID_t>* out) const
{
    if (!out)
        return AAFRESULT_NULL_PARAM;
    out->clear();
    RiObj o;
    const AAFRESULT r = RiGet(h, "Mob", o);
    if (AAFRESULT_FAILED(r))
        return r;
    // Strong references make a tree; the visited set still ends a damaged
    // file's cycle, and the explicit stack keeps a deep one off the call stack.
    std::vector<ObjectId> stack{o.id};
    // One flag per object of the file, indexed by object id.
    std::vector<bool> seen(o.f->objects.size(), false);
    std::set<std::vector<uint8_t>> named;
    while (!stack.empty()) {
        const ObjectId at = stack.back();
        stack.pop_back();
        // Tests the id before it is used as an index. The order matters: seen[at] may be read only
        // once at is known to be in range.
        if (at == AAFFile::kNone || at >= seen.size() || seen[at])
            continue;
        seen[at] = true;
        if (at != o.id && AAFFile::IsA(*o.f, at, "SourceClip")) {
            const AAFFile::Value* id = AAFFile::Find(*o.f, at, kRiSourceID);
            // A clip with a null id names no mob and is left out. The insertion comes last in the
            // chain, so only a usable id is recorded, and its second member is true just the first
            // time that id appears.
            if (id && id->data.size() == 32 && id->data != std::vector<uint8_t>(32, 0) && named.insert(id->data).second)
                out->push_back(AAFStored::Reader(id->data).Mob());
        }
        // Values and their objects are pushed in reverse because the stack returns the last one
        // first. Children a, b, c are pushed as c, b, a and come off as a, b, c, which keeps the
        // result in stored order.
        const std::vector<AAFFile::Value>& values = o.f->objects[at].values;
        for (auto v = values.rbegin(); v != values.rend(); ++v)
            for (auto c = v->objects.rbegin(); c != v->objects.rend(); ++c)
                stack.push_back(*c);
    }
    return AAFRESULT_SUCCESS;
}

AAFRESULT IAAFMob2::GetUsageCode(aafUID_t* out) const
{
    RiObj o;
    const AAFRESULT r = RiGet(h, "Mob", o);
    if (AAFRESULT_FAILED(r))
        return r;
    if (!out)
        return AAFRESULT_NULL_PARAM;
    const AAFFile::Value* v = RiVal(o, kRiUsageCode);
    if (!v || v->data.size() != 16)
        return AAFRESULT_PROP_NOT_PRESENT;
    *out = AAFStored::Reader(v->data).Auid();
    return AAFRESULT_SUCCESS;
}

AAFRESULT IAAFSourceMob::GetEssenceDescriptor(IAAFEssenceDescriptor* out) const
{
    RiObj o;
    if (out)
        *out = IAAFEssenceDescriptor();
    const AAFRESULT r = RiGet(h, "SourceMob", o);
    if (AAFRESULT_FAILED(r))
        return r;
    if (!out)
        return AAFRESULT_NULL_PARAM;
    // The reason for a failure is not passed on: a mob without a usable descriptor is reported as
    // NO_ESSENCE_DESC whatever RiChild said.
    const AAFRESULT c = RiChild(o, kRiEssenceDescription, &out->h);
    if (AAFRESULT_SUCCEEDED(c) && !AAFFile::IsA(*o.f, out->h.object, "EssenceDescriptor")) {
        // RiChild has already made a handle with a reference. It must be released before it is
        // cleared, or the reference could no longer be given back.
        IAAFObject{out->h}.Release();
        out->h = AAFHandle();
        return AAFRESULT_NO_ESSENCE_DESC;
    }
    return AAFRESULT_FAILED(c) ? AAFRESULT_NO_ESSENCE_DESC : c;
}

AAFRESULT IAAFMobSlot::GetSegment(IAAFSegment* out) const
{
    RiObj o;
    if (out)
        *out = IAAFSegment();
    const AAFRESULT r = RiGet(h, "MobSlot", o);
    if (AAFRESULT_FAILED(r))
        return r;
    if (!out)
        return AAFRESULT_NULL_PARAM;
    // Unlike GetEssenceDescriptor this passes on RiChild's own result. A slot without a segment
    // gives PROP_NOT_PRESENT, and one that holds an object of another class gives NO_INTERFACE.
    const AAFRESULT c = RiChild(o, kRiSegment, &out->h);
    if (AAFRESULT_SUCCEEDED(c) && !AAFFile::IsA(*o.f, out->h.object, "Segment")) {
        IAAFObject{out->h}.Release();
        out->h = AAFHandle();
        return AAFRESULT_NO_INTERFACE;
    }
    return c;
}

AAFRESULT IAAFMobSlot::GetSlotID(aafSlotID_t* out) const
{
    RiObj o;
    const AAFRESULT r = RiGet(h, "MobSlot", o);
    return AAFRESULT_FAILED(r) ? r : RiU32(o, kRiSlotID, out);
}

AAFRESULT IAAFMobSlot::GetNameBufLen(aafUInt32* out) const
{
    RiObj o;
    const AAFRESULT r = RiGet(h, "MobSlot", o);
    return AAFRESULT_FAILED(r) ? r : RiNameLen(o, kRiSlotName, out);
}

AAFRESULT IAAFMobSlot::GetName(aafCharacter* buf, aafUInt32 bufBytes) const
{
    RiObj o;
    const AAFRESULT r = RiGet(h, "MobSlot", o);
    return AAFRESULT_FAILED(r) ? r : RiName(o, kRiSlotName, buf, bufBytes);
}

AAFRESULT IAAFTimelineMobSlot::GetEditRate(aafRational_t* out) const
{
    RiObj o;
    const AAFRESULT r = RiGet(h, "TimelineMobSlot", o);
    return AAFRESULT_FAILED(r) ? r : RiRational(o, kRiEditRate, out);
}

AAFRESULT IAAFTimelineMobSlot::GetOrigin(aafPosition_t* out) const
{
    RiObj o;
    const AAFRESULT r = RiGet(h, "TimelineMobSlot", o);
    return AAFRESULT_FAILED(r) ? r : RiI64(o, kRiOrigin, out);
}

// ---- components

AAFRESULT IAAFComponent::GetDataDef(IAAFDataDef* out) const
{
    RiObj o;
    if (out)
        *out = IAAFDataDef();
    const AAFRESULT r = RiGet(h, "Component", o);
    if (AAFRESULT_FAILED(r))
        return r;
    return RiWeakDefinition(o, kRiComponentDataDef, kRiDataDefs, out ? &out->h : nullptr);
}

AAFRESULT IAAFComponent::GetLength(aafLength_t* out) const
{
    RiObj o;
    const AAFRESULT r = RiGet(h, "Component", o);
    return AAFRESULT_FAILED(r) ? r : RiI64(o, kRiComponentLength, out);
}

// A definition with a missing or malformed id is not an error: the call succeeds and the answer is
// false.
AAFRESULT IAAFDataDef::IsSoundKind(bool* out) const
{
    RiObj o;
    const AAFRESULT r = RiGet(h, "DataDefinition", o);
    if (AAFRESULT_FAILED(r))
        return r;
    if (!out)
        return AAFRESULT_NULL_PARAM;
    const AAFFile::Value* v = RiVal(o, kRiDefId);
    AAFStored::AUID id;
    // id is filled only from a value of the right size. The size is tested again in the result, so
    // an id that was not read is not taken for a match.
    if (v && v->data.size() == 16)
        id = AAFStored::Reader(v->data).Auid();
    *out = v && v->data.size() == 16 && (id == AAFRead::kDataDefSound || id == AAFRead::kDataDefLegacySound);
    return AAFRESULT_SUCCESS;
}

AAFRESULT IAAFSequence::CountComponents(aafUInt32* out) const
{
    RiObj o;
    const AAFRESULT r = RiGet(h, "Sequence", o);
    return AAFRESULT_FAILED(r) ? r : RiCount(o, kRiComponents, out);
}

AAFRESULT IAAFSequence::GetComponentAt(aafUInt32 index, IAAFComponent* out) const
{
    RiObj o;
    if (out)
        *out = IAAFComponent();
    const AAFRESULT r = RiGet(h, "Sequence", o);
    return AAFRESULT_FAILED(r) ? r : RiAt(o, kRiComponents, index, out ? &out->h : nullptr);
}

AAFRESULT IAAFTimecode::GetTimecode(aafTimecode_t* out) const
{
    RiObj o;
    const AAFRESULT r = RiGet(h, "Timecode", o);
    if (AAFRESULT_FAILED(r))
        return r;
    if (!out)
        return AAFRESULT_NULL_PARAM;
    const AAFFile::Value* start = RiVal(o, kRiTcStart);
    const AAFFile::Value* fps = RiVal(o, kRiTcFPS);
    const AAFFile::Value* drop = RiVal(o, kRiTcDrop);
    // The start and the rate are required, and both are checked before out is written, so a failed
    // call does not leave half a timecode.
    if (!start || start->data.size() != 8 || !fps || fps->data.size() != 2)
        return AAFRESULT_PROP_NOT_PRESENT;
    out->startFrame = AAFStored::Reader(start->data).I64();
    out->fps = AAFStored::Reader(fps->data).U16();
    // The drop flag is optional. When it is missing or not one byte long it reads as 0, and any
    // nonzero byte reads as 1.
    out->drop = drop && drop->data.size() == 1 && drop->data[0] != 0 ? 1 : 0;
    return AAFRESULT_SUCCESS;
}

AAFRESULT IAAFSourceClip::GetSourceReference(aafSourceRef_t* out) const
{
    RiObj o;
    const AAFRESULT r = RiGet(h, "SourceClip", o);
    if (AAFRESULT_FAILED(r))
        return r;
    if (!out)
        return AAFRESULT_NULL_PARAM;
    *out = aafSourceRef_t();
    // A missing SourceID is the null MobID: a reference to nothing.
    if (const AAFFile::Value* id = RiVal(o, kRiSourceID); id && id->data.size() == 32)
        out->sourceID = AAFStored::Reader(id->data).Mob();
    // The results of these two reads are ignored on purpose. A missing or malformed property
    // leaves the field as the reset above set it, and the reference is still returned.
    RiU32(o, kRiSourceSlotID, &out->sourceSlotID);
    RiI64(o, kRiStartTime, &out->startTime);
    return AAFRESULT_SUCCESS;
}

AAFRESULT IAAFSourceClip::ResolveRef(IAAFMob* out) const
{
    if (out)
        *out = IAAFMob();
    aafSourceRef_t ref;
    const AAFRESULT r = GetSourceReference(&ref);
    if (AAFRESULT_FAILED(r))
        return r;
    if (!out)
        return AAFRESULT_NULL_PARAM;
    RiObj o;
    // Needed for the file pointer alone. GetSourceReference has just resolved the same handle, so
    // the result is not tested again.
    RiGet(h, nullptr, o);
    // The search covers this file only. A clip that refers to nothing, or to a mob the file does
    // not hold, ends in MOB_NOT_FOUND, which callers should expect in sound files.
    const ObjectId mob = AAFFile::FindMob(*o.f, ref.sourceID);
    if (mob == AAFFile::kNone || !AAFFile::IsA(*o.f, mob, "Mob"))
        return AAFRESULT_MOB_NOT_FOUND;
    out->h = AAFInterfaces::NewHandle(h, mob);
    return out->h.file ? AAFRESULT_SUCCESS : AAFRESULT_MOB_NOT_FOUND;
}

// ---- operation groups, parameters, definitions

AAFRESULT IAAFOperationGroup::GetOperationDefinition(IAAFOperationDef* out) const
{
    RiObj o;
    if (out)
        *out = IAAFOperationDef();
    const AAFRESULT r = RiGet(h, "OperationGroup", o);
    if (AAFRESULT_FAILED(r))
        return r;
    return RiWeakDefinition(o, kRiOperation, kRiOperationDefs, out ? &out->h : nullptr);
}

AAFRESULT IAAFOperationGroup::CountSourceSegments(aafInt32* out) const
{
    RiObj o;
    const AAFRESULT r = RiGet(h, "OperationGroup", o);
    if (AAFRESULT_FAILED(r))
        return r;
    if (!out)
        return AAFRESULT_NULL_PARAM;
    // Counted in a local because the result is signed while the collection's count is not. A count
    // above 0x7FFFFFFF is held at that value so that it cannot turn negative.
    uint32_t n = 0;
    RiCount(o, kRiInputSegments, &n);
    *out = n > 0x7FFFFFFFu ? 0x7FFFFFFF : (aafInt32)n;
    return AAFRESULT_SUCCESS;
}

AAFRESULT IAAFOperationGroup::GetInputSegmentAt(aafInt32 index, IAAFSegment* out) const
{
    RiObj o;
    if (out)
        *out = IAAFSegment();
    const AAFRESULT r = RiGet(h, "OperationGroup", o);
    if (AAFRESULT_FAILED(r))
        return r;
    // Refused before the cast below, which would turn -1 into the largest 64-bit index.
    if (index < 0)
        return AAFRESULT_BADINDEX;
    return RiAt(o, kRiInputSegments, (uint64_t)index, out ? &out->h : nullptr);
}

AAFRESULT IAAFOperationGroup::CountParameters(aafUInt32* out) const
{
    RiObj o;
    const AAFRESULT r = RiGet(h, "OperationGroup", o);
    return AAFRESULT_FAILED(r) ? r : RiCount(o, kRiParameters, out);
}

AAFRESULT IAAFOperationGroup::GetParameters(IEnumAAFParameters* out) const
{
    if (!out)
        return AAFRESULT_NULL_PARAM;
    *out = IEnumAAFParameters();
    return RiEnum(h, "OperationGroup", out->h, out->at);
}

AAFRESULT IAAFOperationDef::GetNumberInputs(aafInt32* out) const
{
    RiObj o;
    const AAFRESULT r = RiGet(h, "OperationDefinition", o);
    if (AAFRESULT_FAILED(r))
        return r;
    if (!out)
        return AAFRESULT_NULL_PARAM;
    uint32_t n = 0;
    // The four bytes are read as unsigned and then taken as signed, so FF FF FF FF comes out as
    // -1. If the property is missing, out is not written.
    const AAFRESULT v = RiU32(o, kRiNumberInputs, &n);
    if (AAFRESULT_SUCCEEDED(v))
        *out = (aafInt32)n;
    return v;
}

AAFRESULT IAAFParameter::GetParameterDefinition(IAAFParameterDef* out) const
{
    RiObj o;
    if (out)
        *out = IAAFParameterDef();
    const AAFRESULT r = RiGet(h, "Parameter", o);
    if (AAFRESULT_FAILED(r))
        return r;
    if (!out)
        return AAFRESULT_NULL_PARAM;
    const AAFFile::Value* v = RiVal(o, kRiParamDef);
    if (!v || v->data.size() != 16)
        return AAFRESULT_PROP_NOT_PRESENT;
    return RiDefinition(o, kRiParameterDefs, v->data, &out->h);
}

// An indirect value: byte order, the value's type, then the value.
const size_t kRiIndirectHead = 17;

// The length is that of the value without its head. A stored property of 25 bytes reports 8, and
// one shorter than the 17 bytes of the head is reported as absent.
AAFRESULT IAAFConstantValue::GetValueBufLen(aafUInt32* out) const
{
    RiObj o;
    const AAFRESULT r = RiGet(h, "ConstantValue", o);
    return AAFRESULT_FAILED(r) ? r : RiBytesLen(o, kRiConstValue, kRiIndirectHead, out);
}

// Skips the same head as GetValueBufLen, so the two sizes agree. The bytes come as stored: neither
// the byte order nor the type in the head is applied or reported, so the caller must know the
// type, for example from the parameter's definition.
AAFRESULT IAAFConstantValue::GetValue(aafUInt32 size, void* buf, aafUInt32* bytesRead) const
{
    RiObj o;
    const AAFRESULT r = RiGet(h, "ConstantValue", o);
    return AAFRESULT_FAILED(r) ? r : RiBytes(o, kRiConstValue, kRiIndirectHead, size, buf, bytesRead);
}

AAFRESULT IAAFDefObject::GetAUID(aafUID_t* out) const
{
    RiObj o;
    const AAFRESULT r = RiGet(h, "DefinitionObject", o);
    if (AAFRESULT_FAILED(r))
        return r;
    if (!out)
        return AAFRESULT_NULL_PARAM;
    const AAFFile::Value* v = RiVal(o, kRiDefId);
    if (!v || v->data.size() != 16)
        return AAFRESULT_PROP_NOT_PRESENT;
    *out = AAFStored::Reader(v->data).Auid();
    return AAFRESULT_SUCCESS;
}

AAFRESULT IAAFDefObject::GetNameBufLen(aafUInt32* out) const
{
    RiObj o;
    const AAFRESULT r = RiGet(h, "DefinitionObject", o);
    return AAFRESULT_FAILED(r) ? r : RiNameLen(o, kRiDefName, out);
}

AAFRESULT IAAFDefObject::GetName(aafCharacter* buf, aafUInt32 bufBytes) const
{
    RiObj o;
    const AAFRESULT r = RiGet(h, "DefinitionObject", o);
    return AAFRESULT_FAILED(r) ? r : RiName(o, kRiDefName, buf, bufBytes);
}

// Works on an object of any class. The length covers the whole stored value: unlike the constant
// value calls, nothing is skipped at its start.
AAFRESULT IAAFObject::GetExtensionValueBufLen(const aafCharacter* name, aafUInt32* out) const
{
    RiObj o;
    const AAFRESULT r = RiGet(h, nullptr, o);
    if (AAFRESULT_FAILED(r))
        return r;
    if (!name || !out)
        return AAFRESULT_NULL_PARAM;
    *out = 0;
    const AAFFile::Value* v = RiExtension(o, name);
    if (!v)
        return AAFRESULT_PROPERTY_NOT_FOUND;
    *out = (aafUInt32)v->data.size();
    return AAFRESULT_SUCCESS;
}

AAFRESULT IAAFObject::GetExtensionValue(const aafCharacter* name, aafUInt32 size, void* buf,
                                        aafUInt32* bytesRead) const
{
    RiObj o;
    const AAFRESULT r = RiGet(h, nullptr, o);
    if (AAFRESULT_FAILED(r))
        return r;
    if (!name || !buf)
        return AAFRESULT_NULL_PARAM;
    if (bytesRead)
        *bytesRead = 0;
    // The rules are those of RiBytes, with the whole value or SMALLBUF, but a missing property is
    // reported as PROPERTY_NOT_FOUND.
    const AAFFile::Value* v = RiExtension(o, name);
    if (!v)
        return AAFRESULT_PROPERTY_NOT_FOUND;
    if (size < v->data.size())
        return AAFRESULT_SMALLBUF;
    if (!v->data.empty())
        std::memcpy(buf, v->data.data(), v->data.size());
    if (bytesRead)
        *bytesRead = (aafUInt32)v->data.size();
    return AAFRESULT_SUCCESS;
}

// ---- descriptors and locators

AAFRESULT IAAFEssenceDescriptor::CountLocators(aafUInt32* out) const
{
    RiObj o;
    const AAFRESULT r = RiGet(h, "EssenceDescriptor", o);
    return AAFRESULT_FAILED(r) ? r : RiCount(o, kRiLocators, out);
}

AAFRESULT IAAFEssenceDescriptor::GetLocators(IEnumAAFLocators* out) const
{
    if (!out)
        return AAFRESULT_NULL_PARAM;
    *out = IEnumAAFLocators();
    return RiEnum(h, "EssenceDescriptor", out->h, out->at);
}

// A network locator's URL, or a text locator's name.
static uint16_t RiLocatorPid(const RiObj& o)
{
    // The URL wins when a locator has both. With neither, the name's id is returned and the lookup
    // that follows reports the property as missing. GetPathBufLen and GetPath both choose through
    // here, so the size and the text come from the same property.
    return RiVal(o, kRiURLString) ? kRiURLString : kRiTextLocatorName;
}

AAFRESULT IAAFLocator::GetPathBufLen(aafUInt32* out) const
{
    RiObj o;
    const AAFRESULT r = RiGet(h, "Locator", o);
    return AAFRESULT_FAILED(r) ? r : RiNameLen(o, RiLocatorPid(o), out);
}

AAFRESULT IAAFLocator::GetPath(aafCharacter* buf, aafUInt32 bufBytes) const
{
    RiObj o;
    const AAFRESULT r = RiGet(h, "Locator", o);
    return AAFRESULT_FAILED(r) ? r : RiName(o, RiLocatorPid(o), buf, bufBytes);
}

AAFRESULT IAAFFileDescriptor::GetSampleRate(aafRational_t* out) const
{
    RiObj o;
    const AAFRESULT r = RiGet(h, "FileDescriptor", o);
    return AAFRESULT_FAILED(r) ? r : RiRational(o, kRiSampleRate, out);
}

AAFRESULT IAAFFileDescriptor::GetLength(aafLength_t* out) const
{
    RiObj o;
    const AAFRESULT r = RiGet(h, "FileDescriptor", o);
    return AAFRESULT_FAILED(r) ? r : RiI64(o, kRiFileLength, out);
}

// The summary is handed out whole, with no head to skip.
AAFRESULT IAAFWAVEDescriptor::GetSummaryBufferSize(aafUInt32* out) const
{
    RiObj o;
    const AAFRESULT r = RiGet(h, "WAVEDescriptor", o);
    return AAFRESULT_FAILED(r) ? r : RiBytesLen(o, kRiWAVESummary, 0, out);
}

// The number of bytes copied is not reported, so the caller takes it from GetSummaryBufferSize. A
// smaller buffer gets SMALLBUF and no data.
AAFRESULT IAAFWAVEDescriptor::GetSummary(aafUInt32 size, void* buf) const
{
    RiObj o;
    const AAFRESULT r = RiGet(h, "WAVEDescriptor", o);
    return AAFRESULT_FAILED(r) ? r : RiBytes(o, kRiWAVESummary, 0, size, buf, nullptr);
}

AAFRESULT IAAFAIFCDescriptor::GetSummaryBufferSize(aafUInt32* out) const
{
    RiObj o;
    const AAFRESULT r = RiGet(h, "AIFCDescriptor", o);
    return AAFRESULT_FAILED(r) ? r : RiBytesLen(o, kRiAIFCSummary, 0, out);
}

AAFRESULT IAAFAIFCDescriptor::GetSummary(aafUInt32 size, void* buf) const
{
    RiObj o;
    const AAFRESULT r = RiGet(h, "AIFCDescriptor", o);
    return AAFRESULT_FAILED(r) ? r : RiBytes(o, kRiAIFCSummary, 0, size, buf, nullptr);
}

AAFRESULT IAAFSoundDescriptor::GetChannelCount(aafUInt32* out) const
{
    RiObj o;
    const AAFRESULT r = RiGet(h, "SoundDescriptor", o);
    return AAFRESULT_FAILED(r) ? r : RiU32(o, kRiChannels, out);
}

AAFRESULT IAAFSoundDescriptor::GetQuantizationBits(aafUInt32* out) const
{
    RiObj o;
    const AAFRESULT r = RiGet(h, "SoundDescriptor", o);
    return AAFRESULT_FAILED(r) ? r : RiU32(o, kRiQuantBits, out);
}

AAFRESULT IAAFSoundDescriptor::GetAudioSamplingRate(aafRational_t* out) const
{
    RiObj o;
    const AAFRESULT r = RiGet(h, "SoundDescriptor", o);
    return AAFRESULT_FAILED(r) ? r : RiRational(o, kRiAudioRate, out);
}

// ---- essence data

AAFRESULT IAAFEssenceData::GetSize(aafLength_t* out) const
{
    RiObj o;
    const AAFRESULT r = RiGet(h, "EssenceData", o);
    if (AAFRESULT_FAILED(r))
        return r;
    if (!out)
        return AAFRESULT_NULL_PARAM;
    uint64_t size = 0;
    // Asked through StreamSize and not from the property's data, because a large stream stays in
    // the mapping. The result is ignored: an object without a stream keeps the zero set above and
    // succeeds as empty essence.
    AAFRead::StreamSize(*o.f, o.id, kRiEssenceStream, size);
    *out = (aafLength_t)size;
    return AAFRESULT_SUCCESS;
}

AAFRESULT IAAFEssenceData::SetPosition(aafPosition_t offset) const
{
    RiObj o;
    const AAFRESULT r = RiGet(h, "EssenceData", o);
    if (AAFRESULT_FAILED(r))
        return r;
    uint64_t size = 0;
    AAFRead::StreamSize(*o.f, o.id, kRiEssenceStream, size);
    // The sign is tested before the cast, which would make a negative offset huge. An offset equal
    // to the size is allowed: in a stream of 100 bytes 100 is a valid position and 101 is not.
    if (offset < 0 || (uint64_t)offset > size)
        return AAFRESULT_BADINDEX;
    // The position is kept in this interface object and not in the file, so setting it leaves the
    // records unchanged.
    position = offset;
    return AAFRESULT_SUCCESS;
}

AAFRESULT IAAFEssenceData::GetPosition(aafPosition_t* out) const
{
    RiObj o;
    const AAFRESULT r = RiGet(h, "EssenceData", o);
    if (AAFRESULT_FAILED(r))
        return r;
    if (!out)
        return AAFRESULT_NULL_PARAM;
    *out = position;
    return AAFRESULT_SUCCESS;
}

AAFRESULT IAAFEssenceData::Read(aafUInt32 bytes, void* buf, aafUInt32* bytesRead) const
{
    RiObj o;
    const AAFRESULT r = RiGet(h, "EssenceData", o);
    if (AAFRESULT_FAILED(r))
        return r;
    if (!buf || !bytesRead)
        return AAFRESULT_NULL_PARAM;
    *bytesRead = 0;
    uint64_t size = 0;
    AAFRead::StreamSize(*o.f, o.id, kRiEssenceStream, size);
    // At the end of the stream a request for bytes gives EOF, while one for zero bytes succeeds.
    // This also covers an object without a stream, whose size stays zero.
    if (position < 0 || (uint64_t)position >= size)
        return bytes ? AAFRESULT_EOF : AAFRESULT_SUCCESS;
    size_t got = 0;
    if (!AAFRead::StreamRead(*o.f, o.id, kRiEssenceStream, (uint64_t)position, buf, bytes, got))
        return AAFRESULT_EOF;
    // Advances by what was delivered and not by what was asked for, so the next Read goes on where
    // this one stopped. A failed StreamRead returns before this and leaves the position where it
    // was.
    position += (aafPosition_t)got;
    *bytesRead = (aafUInt32)got;
    return AAFRESULT_SUCCESS;
}

AAFRESULT IAAFEssenceData::GetFileMobID(aafMobID_t* out) const
{
    RiObj o;
    const AAFRESULT r = RiGet(h, "EssenceData", o);
    if (AAFRESULT_FAILED(r))
        return r;
    if (!out)
        return AAFRESULT_NULL_PARAM;
    const AAFFile::Value* v = RiVal(o, kRiEssenceMobID);
    // A mob id is 32 bytes long. A value of another size is reported as absent and out is left
    // unwritten.
    if (!v || v->data.size() != 32)
        return AAFRESULT_PROP_NOT_PRESENT;
    *out = AAFStored::Reader(v->data).Mob();
    return AAFRESULT_SUCCESS;
}

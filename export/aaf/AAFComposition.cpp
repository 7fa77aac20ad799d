/*
 * Builds the composition mob of an AAF export: a timecode slot, a timeline slot for each track
 * holding a sequence of clips, fillers, transitions and gain groups, and on request an event slot
 * of markers. BuildCompositionMob registers the definitions first, because AcMakeKit then copies
 * their keys and the file's class and property ids into a kit. With that kit, tracks of one
 * channel are made as records in private runs, possibly on several workers. The calling thread
 * then takes the runs into the file in track order and merges each track's notes. Tracks of
 * several channels are made directly in the file at their turn, since their combiners go through
 * the interface.
 */
#include "export/aaf/AAFComposition.h"

#include "export/aaf/AAFFile.h"
#include "export/aaf/AAFModel.h"
#include "platform/ForkJoin.h"
#include "platform/NumConv.h"
#include "platform/Seams.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>

// Atomic because AcSequence adds to them from whichever worker makes the track.
// BuildCompositionMob does not reset them, so they run on from one build to the next.
std::atomic<int> g_aafOverlapTrimmedClips{0};
std::atomic<int> g_aafOverlapDroppedClips{0};

// Filled only on the thread that called BuildCompositionMob, from the notes of each track. A
// worker writing here would reach its own thread's copy, and the caller would not see the entry.
static thread_local std::vector<AAFOverlapClip> t_aafOverlapClips;
std::vector<AAFOverlapClip>& AAFOverlapClipsForThisThread() { return t_aafOverlapClips; }
// Plain ints suffice within a build: workers count into AcTrackNotes, and the sums are added here
// after they have finished. They are zeroed on each build that gets as far as the tracks.
int g_dbgClipsSeen = 0, g_dbgClipsWantGain = 0, g_dbgClipsWrapped = 0;

namespace {

const aafUID_t kAcCombiner = AAFModel::Id("{6b46dd7a-132d-4856-ab21-8b751d8462ec}");
const aafUID_t kAcComponentAttributes = AAFModel::Id("{60958184-47b1-11d4-a01c-0004ac969f50}");
const aafUID_t kAcSlotAttributes = AAFModel::Id("{107f8331-1914-4234-b2c4-5a3eb755b7ca}");
// Chosen with the cap in AcGain: 25 * 85899345 = 2147483625, just under the int32 limit of
// 2147483647. Raising the cap or this number would overflow the numerator in AcWrapGain.
const int32_t kAcGainDenominator = 85899345;

// Gives back a null view when the class is not in the dictionary. The result of CreateInstance is
// not looked at, so callers to whom it matters test IsNull.
template <class View> View AcNew(const AAFContext& c, const aafUID_t& cls)
{
    IAAFClassDef classDef;
    View v;
    if (AAFRESULT_SUCCEEDED(c.dictionary.LookupClassDef(cls, &classDef))) {
        classDef.CreateInstance(&v);
        classDef.Release();
    }
    return v;
}

// The view returned is released apart from the one it came from; callers here release both.
template <class To, class From> To AcAs(const From& from)
{
    To to;
    from.QueryInterface(&to);
    return to;
}

// Releases from left to right and skips null views, so an early exit can hand over its whole set
// of views, filled or not.
template <class... Views> void AcRelease(const Views&... views)
{
    auto one = [](const auto& v) {
        if (!v.IsNull())
            v.Release();
    };
    (one(views), ...);
}

// A parameter definition as a value of it needs it: its key, and its type
// (a value without it is refused; one of a type the file lacks has its
// definition set and no value).
struct AcParam {
    // The handle names a definition of this file; it can be set while key is still empty.
    bool live = false;
    std::vector<uint8_t> key;
    // hasType: the definition names a type. typed: the model knows that type too. AcConstant
    // writes the definition with the first and the value only with both.
    bool hasType = false, typed = false;
    aafUID_t type;
};

// The tracks' objects (sequences, fillers, source clips, transitions with
// their dissolve groups, gain groups with their values and points) are made
// as records, with their classes, local ids and definitions' keys found
// once: each gets the values its interface calls would set, in the same
// order, and stops where they would fail; a sequence takes its components
// with the checks and length its AppendComponent makes. The records are
// made apart from the file, a track's in a run of its own, so tracks are
// made side by side.
struct AcKit {
    // Null means there is no kit: a needed class or property was not found. The makers test it
    // before they touch the file, and then make nothing.
    AAFFile::File* f = nullptr;
    AAFHandle file; // a handle of the file, to make new ones from
    // Class indexes, below 0 when not found; the uint16_t members are property ids, with 0 for not
    // found.
    int filler = -1, group = -1, constant = -1, transition = -1;
    AAFSequenceIds sequence;
    uint16_t fillerDef = 0, fillerLength = 0;
    AAFClipIds clip;
    uint16_t groupDef = 0, operation = 0, groupLength = 0, parameters = 0;
    uint16_t constantDef = 0, constantValue = 0;
    uint16_t transitionDef = 0, transitionLength = 0, cutPoint = 0, transitionGroup = 0;
    int varying = -1, point = -1;
    uint16_t inputs = 0, varyingDef = 0, interpolation = 0, points = 0, pointTime = 0, pointValue = 0;
    std::vector<uint8_t> soundKey, dissolveKey, gainKey, linearKey; // empty: none to be had
    bool dissolveLive = false, gainLive = false, linearLive = false; // the handle names a definition
    AcParam level, amplitude;
    // What a control point of the amplitude gets: 0 nothing (its definition
    // is not in the dictionary or names no type), 1 its time, 2 its value too.
    int pointValues = 0;
    aafUID_t pointType;
};

// The definitions the composition refers to; null when not registered.
struct AcDefs {
    IAAFParameterDef level, amplitude;
    IAAFOperationDef dissolve, gain, combiner;
    IAAFInterpolationDef linear;
    AcKit kit;
};

} // namespace

// Fills out as far as it can even when it returns false, so the result has to be checked before
// the ids are used.
bool AAFClipIdsOf(AAFFile::File& f, AAFClipIds& out)
{
    const uint16_t data = AAFStored::kFormData;
    out.cls = AAFFile::ClassIndex(f, "SourceClip");
    out.dataDef = AAFFile::PropertyPid(f, out.cls, "DataDefinition", AAFStored::kFormWeakRef);
    out.length = AAFFile::PropertyPid(f, out.cls, "Length", data);
    out.sourceID = AAFFile::PropertyPid(f, out.cls, "SourceID", data);
    out.sourceSlot = AAFFile::PropertyPid(f, out.cls, "SourceMobSlotID", data);
    out.startTime = AAFFile::PropertyPid(f, out.cls, "StartTime", data);
    return AAFFile::PrepareClass(f, out.cls) && out.dataDef && out.length && out.sourceID && out.sourceSlot &&
        out.startTime;
}

// Without a sound key the clip is returned bare, with none of its five values. AAFAppendComponent
// then refuses it for its missing data definition.
AAFFile::ObjectId AAFNewClip(const AAFFile::File& f, AAFFile::Records& r, const AAFClipIds& ids,
                             const std::vector<uint8_t>& soundKey, int64_t length, const aafMobID_t& source,
                             uint32_t sourceSlot, int64_t start)
{
    const AAFFile::ObjectId clip = AAFFile::NewObjectIn(f, r, ids.cls);
    if (soundKey.empty())
        return clip;
    AAFFile::Slot(r, clip, ids.dataDef).data = soundKey;
    AAFFile::Slot(r, clip, ids.length).data = AAFFile::BytesI64(length);
    AAFFile::Slot(r, clip, ids.sourceID).data = AAFFile::BytesMobID(source);
    AAFFile::Slot(r, clip, ids.sourceSlot).data = AAFFile::BytesU32(sourceSlot);
    AAFFile::Slot(r, clip, ids.startTime).data = AAFFile::BytesI64(start);
    return clip;
}

bool AAFSequenceIdsOf(AAFFile::File& f, AAFSequenceIds& out)
{
    out.cls = AAFFile::ClassIndex(f, "Sequence");
    // Needed beside the sequence's own ids because AAFAppendComponent tells a transition from
    // other components by its class index.
    out.transition = AAFFile::ClassIndex(f, "Transition");
    out.dataDef = AAFFile::PropertyPid(f, out.cls, "DataDefinition", AAFStored::kFormWeakRef);
    out.length = AAFFile::PropertyPid(f, out.cls, "Length", AAFStored::kFormData);
    out.components = AAFFile::PropertyPid(f, out.cls, "Components", AAFStored::kFormStrongVector);
    return AAFFile::PrepareClass(f, out.cls) && out.transition >= 0 && out.dataDef && out.length && out.components;
}

// The pointer leads into the object's values, so it must not be used after a value is added to
// that object.
static const AAFFile::Value* AcFind(const AAFFile::Object& o, uint16_t pid)
{
    for (const AAFFile::Value& v : o.values)
        if (v.pid == pid)
            return &v;
    return nullptr;
}

// A length that is absent or not 8 bytes long counts as 0.
static int64_t AcLength(const AAFSequenceIds& ids, const AAFFile::Object& o)
{
    const AAFFile::Value* v = AcFind(o, ids.length);
    if (!v || v->data.size() != 8)
        return 0;
    AAFStored::Reader rd(v->data);
    return rd.I64();
}

// Refusals are silent: the component stays in the records without an owner and the sequence keeps
// its length. Accepted components extend the length, so it always matches the list built so far.
void AAFAppendComponent(const AAFSequenceIds& ids, AAFFile::Records& r, AAFFile::ObjectId seq,
                        AAFFile::ObjectId component)
{
    if (seq == AAFFile::kNone || component == AAFFile::kNone)
        return;
    // The references and pointers below lead into the records. What is needed from them is read
    // before AppendStrongAt, which may move the storage.
    std::vector<AAFFile::Object>& objects = *r.objects;
    const AAFFile::Object& c = objects[component];
    const AAFFile::Value* mine = AcFind(objects[seq], ids.dataDef);
    const AAFFile::Value* theirs = AcFind(c, ids.dataDef);
    // A component needs a data definition, and it must equal the sequence's. A sequence that has
    // none itself takes a component of whatever kind.
    if (!theirs || (mine && mine->data != theirs->data))
        return;
    const AAFFile::Value* list = AcFind(objects[seq], ids.components);
    const bool transition = c.cls == ids.transition;
    const int64_t len = AcLength(ids, c);
    // A transition overlaps both neighbours, so it cannot come first or follow another transition,
    // and each neighbour must be at least as long. After a clip of 480 a transition of 500 is
    // refused, and after a transition of 1000 so is a clip of 800.
    if (list && !list->objects.empty()) {
        const AAFFile::Object& last = objects[list->objects.back()];
        const bool lastTransition = last.cls == ids.transition;
        const int64_t lastLen = AcLength(ids, last);
        if (transition && lastTransition)
            return;
        if ((transition && lastLen < len) || (lastTransition && len < lastLen))
            return;
    } else if (transition) {
        return;
    }
    // A strong reference has one owner, so a component already held elsewhere is not taken again.
    if (c.owner != AAFFile::kNone)
        return;
    // A transition shares its time with its neighbours and so takes its length away. Filler 600,
    // transition 100, clip 500 gives 600 - 100 + 500 = 1000.
    const int64_t total = AcLength(ids, objects[seq]) + (transition ? -len : len);
    AAFFile::AppendStrongAt(r, seq, ids.components, component);
    std::vector<uint8_t>& bytes = AAFFile::Slot(r, seq, ids.length).data;
    bytes.resize(8);
    // Written low byte first, the order AcLength reads back. The cast to unsigned keeps the shifts
    // free of sign.
    for (size_t i = 0; i < 8; i++)
        bytes[i] = (uint8_t)((uint64_t)total >> (8 * i));
}

namespace {

// A definition's identification, as the interface reads it for a key;
// live tells whether the handle names a definition of the file at all.
std::vector<uint8_t> AcKey(const AAFFile::File& f, const AAFHandle& def, const char* cls, bool* live = nullptr)
{
    AAFFile::File* df = nullptr;
    uint32_t id = 0;
    if (def.file == 0 || AAFRESULT_FAILED(AAFInterfaces::Resolve(def, cls, df, id)) || df != &f)
        return {};
    // Set before the identification is read, so a definition without a usable one is still
    // reported as live.
    if (live)
        *live = true;
    const AAFFile::Value* v = AAFFile::Find(f, id, "Identification");
    return v && v->data.size() == 16 ? v->data : std::vector<uint8_t>();
}

AcParam AcParamOf(const AAFFile::File& f, const AAFHandle& def)
{
    AcParam p;
    p.key = AcKey(f, def, "ParameterDefinition", &p.live);
    if (p.key.empty())
        return p;
    AAFFile::File* df = nullptr;
    uint32_t id = 0;
    // Resolved without a class name this time: AcKey has already checked the class, or the key
    // would be empty.
    AAFInterfaces::Resolve(def, nullptr, df, id);
    const AAFFile::Value* type = AAFFile::Find(f, id, "Type");
    if (type && type->data.size() == 16) {
        AAFStored::Reader r(type->data);
        p.type = r.Auid();
        p.hasType = true;
        p.typed = AAFModel::FindType(f.model, p.type) != nullptr;
    }
    return p;
}

// A kit is complete or absent: each failed check sets f to null, so the makers need no checks of
// single ids. Missing definitions do not count as a failure; their keys stay empty and the objects
// are made with fewer values.
AcKit AcMakeKit(const AAFContext& c, const AcDefs& d)
{
    AcKit k;
    uint32_t header = 0;
    if (AAFRESULT_FAILED(AAFInterfaces::Resolve(c.header.h, "Header", k.f, header))) {
        k.f = nullptr;
        return k;
    }
    AAFFile::File& f = *k.f;
    k.file = c.header.h;
    k.filler = AAFFile::ClassIndex(f, "Filler");
    k.group = AAFFile::ClassIndex(f, "OperationGroup");
    k.constant = AAFFile::ClassIndex(f, "ConstantValue");
    k.transition = AAFFile::ClassIndex(f, "Transition");
    const uint16_t data = AAFStored::kFormData, weak = AAFStored::kFormWeakRef;
    k.fillerDef = AAFFile::PropertyPid(f, k.filler, "DataDefinition", weak);
    k.fillerLength = AAFFile::PropertyPid(f, k.filler, "Length", data);
    // Fills k.clip here; the result is tested with the other ids below.
    const bool clipIds = AAFClipIdsOf(f, k.clip);
    k.groupDef = AAFFile::PropertyPid(f, k.group, "DataDefinition", weak);
    k.operation = AAFFile::PropertyPid(f, k.group, "Operation", weak);
    k.groupLength = AAFFile::PropertyPid(f, k.group, "Length", data);
    k.parameters = AAFFile::PropertyPid(f, k.group, "Parameters", AAFStored::kFormStrongVector);
    k.constantDef = AAFFile::PropertyPid(f, k.constant, "Definition", data);
    k.constantValue = AAFFile::PropertyPid(f, k.constant, "Value", data);
    k.transitionDef = AAFFile::PropertyPid(f, k.transition, "DataDefinition", weak);
    k.transitionLength = AAFFile::PropertyPid(f, k.transition, "Length", data);
    k.cutPoint = AAFFile::PropertyPid(f, k.transition, "CutPoint", data);
    k.transitionGroup = AAFFile::PropertyPid(f, k.transition, "OperationGroup", AAFStored::kFormStrongRef);
    if (k.filler < 0 || !clipIds || k.group < 0 || k.constant < 0 || k.transition < 0 || !k.fillerDef ||
        !k.fillerLength ||
        !k.groupDef || !k.operation || !k.groupLength || !k.parameters || !k.constantDef || !k.constantValue ||
        !k.transitionDef || !k.transitionLength || !k.cutPoint || !k.transitionGroup) {
        k.f = nullptr;
        return k;
    }
    // Keys are copied once, so that making a track needs no dictionary lookups and no handles.
    k.soundKey = AcKey(f, c.soundDef.h, "DataDefinition");
    k.dissolveKey = AcKey(f, d.dissolve.h, "OperationDefinition", &k.dissolveLive);
    k.gainKey = AcKey(f, d.gain.h, "OperationDefinition", &k.gainLive);
    k.linearKey = AcKey(f, d.linear.h, "InterpolationDefinition", &k.linearLive);
    k.level = AcParamOf(f, d.level.h);
    k.amplitude = AcParamOf(f, d.amplitude.h);
    k.varying = AAFFile::ClassIndex(f, "VaryingValue");
    k.point = AAFFile::ClassIndex(f, "ControlPoint");
    k.inputs = AAFFile::PropertyPid(f, k.group, "InputSegments", AAFStored::kFormStrongVector);
    k.varyingDef = AAFFile::PropertyPid(f, k.varying, "Definition", data);
    k.interpolation = AAFFile::PropertyPid(f, k.varying, "Interpolation", weak);
    k.points = AAFFile::PropertyPid(f, k.varying, "PointList", AAFStored::kFormStrongVector);
    k.pointTime = AAFFile::PropertyPid(f, k.point, "Time", data);
    k.pointValue = AAFFile::PropertyPid(f, k.point, "Value", data);
    // Every component's data definition and length are the component's own
    // properties, whatever its class.
    const AAFSequenceIds& q = k.sequence;
    // AAFAppendComponent reads every component through the sequence's ids for data definition and
    // length. If a class used other ids, its lengths would read as 0 and its data definition as
    // absent, so such a file gets no kit.
    const bool component = AAFSequenceIdsOf(f, k.sequence) && q.dataDef == k.fillerDef &&
        q.dataDef == k.clip.dataDef && q.dataDef == k.groupDef && q.dataDef == k.transitionDef &&
        q.length == k.fillerLength && q.length == k.clip.length && q.length == k.groupLength &&
        q.length == k.transitionLength;
    bool prepared = true;
    // PrepareClass stands before the && so that it runs for each class, even after one has failed.
    for (int cls : {k.filler, k.group, k.constant, k.transition, k.varying, k.point})
        prepared = AAFFile::PrepareClass(f, cls) && prepared;
    if (!prepared || !component || !k.inputs || !k.varyingDef || !k.interpolation || !k.points || !k.pointTime ||
        !k.pointValue) {
        k.f = nullptr;
        return k;
    }
    // A point's type is that of the definition its varying value names, as
    // the dictionary holds it.
    if (k.amplitude.key.size() == 16) {
        AAFStored::Reader r(k.amplitude.key);
        const AAFFile::ObjectId def = AAFFile::LookupDefinition(*k.f, "ParameterDefinitions", r.Auid());
        const AAFFile::Value* type = def != AAFFile::kNone ? AAFFile::Find(f, def, "Type") : nullptr;
        if (type && type->data.size() == 16) {
            AAFStored::Reader tr(type->data);
            k.pointType = tr.Auid();
            // 2 lets AcWrapGain write time and value. With 1 the type is named but unknown to the
            // model, so the value is left out.
            k.pointValues = AAFModel::FindType(f.model, k.pointType) ? 2 : 1;
        }
    }
    return k;
}

// A new handle of an object the kit made; null when it made none.
template <class View> View AcView(const AcKit& k, AAFFile::ObjectId id)
{
    View v;
    if (id != AAFFile::kNone)
        v.h = AAFInterfaces::NewHandle(k.file, id);
    return v;
}

// What one track's making leaves for the calling thread, in the order it
// came: the overlap warnings and clips, and the clip counts.
struct AcTrackNotes {
    std::string log;
    std::vector<AAFOverlapClip> overlaps;
    int seen = 0, wantGain = 0, wrapped = 0;
};

// Without a sound key the filler has no values, and AAFAppendComponent will refuse it.
AAFFile::ObjectId AcNewFiller(const AcKit& k, AAFFile::Records& r, int64_t length)
{
    if (!k.f)
        return AAFFile::kNone;
    const AAFFile::ObjectId o = AAFFile::NewObjectIn(*k.f, r, k.filler);
    if (!k.soundKey.empty()) {
        AAFFile::Slot(r, o, k.fillerDef).data = k.soundKey;
        AAFFile::Slot(r, o, k.fillerLength).data = AAFFile::BytesI64(length);
    }
    return o;
}

// A new sequence of sound, as its Initialize makes it; kNone without a kit.
AAFFile::ObjectId AcNewSequence(const AcKit& k, AAFFile::Records& r)
{
    if (!k.f)
        return AAFFile::kNone;
    const AAFFile::ObjectId o = AAFFile::NewObjectIn(*k.f, r, k.sequence.cls);
    if (!k.soundKey.empty()) {
        AAFFile::Slot(r, o, k.sequence.dataDef).data = k.soundKey;
        // Starts at 0 and grows as AAFAppendComponent adds components.
        AAFFile::Slot(r, o, k.sequence.length).data = AAFFile::BytesI64(0);
    }
    return o;
}

// A definition already in the dictionary is used as it stands, name and type included; only a new
// one gets the rational type. The caller releases the result.
IAAFParameterDef AcParameter(const AAFContext& c, const aafUID_t& id, const wchar_t* name, const wchar_t* description)
{
    IAAFParameterDef def;
    if (AAFRESULT_SUCCEEDED(c.dictionary.LookupParameterDef(id, &def)))
        return def;
    IAAFTypeDef rational;
    c.dictionary.LookupTypeDef(kAAFTypeID_Rational, &rational);
    def = AcNew<IAAFParameterDef>(c, AUID_AAFParameterDef);
    def.Initialize(id, name, description, rational);
    c.dictionary.RegisterParameterDef(def);
    AcRelease(rational);
    return def;
}

// As with AcParameter, an existing definition is returned unchanged: inputs, parameter and bypass
// apply only to one made here.
IAAFOperationDef AcOperation(const AAFContext& c, const aafUID_t& id, const wchar_t* name, const wchar_t* description,
                             aafInt32 inputs, IAAFParameterDef parameter, bool bypass)
{
    IAAFOperationDef def;
    if (AAFRESULT_SUCCEEDED(c.dictionary.LookupOperationDef(id, &def)))
        return def;
    def = AcNew<IAAFOperationDef>(c, AUID_AAFOperationDef);
    def.Initialize(id, name, description);
    def.SetDataDef(c.soundDef);
    def.SetIsTimeWarp(false);
    def.SetNumberInputs(inputs);
    if (bypass)
        def.SetBypass(0);
    if (!parameter.IsNull())
        def.AddParameterDef(parameter);
    c.dictionary.RegisterOperationDef(def);
    return def;
}

// Registers only what this composition uses. What is not asked for stays null, and the code that
// would use it tests for that.
AcDefs AcRegister(const AAFContext& c, bool fades, bool gains, bool combined)
{
    AcDefs d;
    if (fades) {
        d.level = AcParameter(c, kAAFParameterDef_Level, L"Level", L"Dissolve level parameter");
        d.dissolve = AcOperation(c, kAAFOperationDef_MonoAudioDissolve, L"Mono Audio Dissolve",
                                 L"A mono audio dissolve", 2, d.level, false);
    }
    if (gains) {
        if (AAFRESULT_FAILED(c.dictionary.LookupInterpolationDef(kAAFInterpolationDef_Linear, &d.linear))) {
            d.linear = AcNew<IAAFInterpolationDef>(c, AUID_AAFInterpolationDef);
            d.linear.Initialize(kAAFInterpolationDef_Linear, L"LinearInterp", L"Linear interpolation");
            c.dictionary.RegisterInterpolationDef(d.linear);
        }
        d.amplitude = AcParameter(c, kAAFParameterDef_Amplitude, L"Amplitude", L"Gain amplitude parameter");
        // Tests withhold the gain definition to see the mismatch reported.
        if (!g_aafCallHook || g_aafCallHook("GainDefinition") == AAFRESULT_SUCCESS)
            d.gain = AcOperation(c, kAAFOperationDef_MonoAudioGain, L"Mono Audio Gain",
                                 L"A mono audio gain adjustment", 1, d.amplitude, false);
    }
    // An input count of -1 stands for any number of inputs, so one definition serves every channel
    // count.
    if (combined)
        d.combiner = AcOperation(c, kAcCombiner, L"Audio Channel Combiner", L"", -1, IAAFParameterDef(), true);
    return d;
}

// An indirect value of a rational, as the interface stores one.
std::vector<uint8_t> AcIndirect(const aafUID_t& type, const aafRational_t& r)
{
    AAFStored::Writer w;
    w.out.reserve(25);
    w.U8(AAFStored::kByteOrderLittle);
    w.Auid(type);
    w.Rat(r);
    return w.out;
}

// A constant value of parameter p, as ConstantValue::Initialize sets it.
AAFFile::ObjectId AcConstant(const AcKit& k, AAFFile::Records& r, const AcParam& p, const aafRational_t& value)
{
    const AAFFile::ObjectId o = AAFFile::NewObjectIn(*k.f, r, k.constant);
    if (p.live && !p.key.empty() && p.hasType) {
        AAFFile::Slot(r, o, k.constantDef).data = p.key;
        if (p.typed)
            AAFFile::Slot(r, o, k.constantValue).data = AcIndirect(p.type, value);
    }
    return o;
}

// Without a kit AcNewFiller returns kNone, which AAFAppendComponent ignores.
void AcFiller(const AcDefs& d, AAFFile::Records& r, AAFFile::ObjectId seq, int64_t length)
{
    AAFAppendComponent(d.kit.sequence, r, seq, AcNewFiller(d.kit, r, length));
}

// Serves three uses, told apart by cut: 0 for a fade from filler into a clip, the full length for
// a fade out, and half the length for a crossfade. The components on both sides must be at least
// length long, or the append is refused.
void AcTransition(const AcDefs& d, AAFFile::Records& r, AAFFile::ObjectId seq, int64_t length, int64_t cut)
{
    const AcKit& k = d.kit;
    if (!k.f)
        return;
    const AAFFile::File& f = *k.f;
    const bool sound = !k.soundKey.empty();
    const AAFFile::ObjectId group = AAFFile::NewObjectIn(f, r, k.group);
    // The values stop where the interface calls would have failed: no dissolve or sound, no values
    // at all; a dissolve without a key, the data definition alone.
    if (k.dissolveLive && sound) {
        AAFFile::Slot(r, group, k.groupDef).data = k.soundKey;
        if (!k.dissolveKey.empty()) {
            AAFFile::Slot(r, group, k.operation).data = k.dissolveKey;
            AAFFile::Slot(r, group, k.groupLength).data = AAFFile::BytesI64(length);
        }
    }
    if (!d.level.IsNull())
        AAFFile::AppendStrongAt(r, group, k.parameters, AcConstant(k, r, k.level, {1, 1}));
    const AAFFile::ObjectId t = AAFFile::NewObjectIn(f, r, k.transition);
    if (sound) {
        AAFFile::Slot(r, t, k.transitionDef).data = k.soundKey;
        AAFFile::Slot(r, t, k.transitionLength).data = AAFFile::BytesI64(length);
        AAFFile::Slot(r, t, k.cutPoint).data = AAFFile::BytesI64(cut);
        // The transition owns the group from here on; the group itself is not a component of the
        // sequence.
        AAFFile::SetStrongAt(r, t, k.transitionGroup, group);
    }
    AAFAppendComponent(k.sequence, r, seq, t);
}

AAFFile::ObjectId AcClip(const AcDefs& d, AAFFile::Records& r, const aafMobID_t& master, int64_t length,
                         int64_t offset)
{
    const AcKit& k = d.kit;
    if (!k.f)
        return AAFFile::kNone;
    // Clips refer to slot 1 of the master mob, starting offset samples into it.
    return AAFNewClip(*k.f, r, k.clip, k.soundKey, length, master, 1, offset);
}

// A clip's gain as the clip gain carries it: 1 for what is not a gain.
float AcGain(const std::vector<float>& gains, size_t row)
{
    float g = row < gains.size() ? gains[row] : 1.0f;
    if (!std::isfinite(g) || (g < 0.0f))
        g = 1.0f;
    return std::min(g, 25.0f);
}

// A gain group over input, as OperationGroup's Initialize and
// AppendInputSegment make it.
AAFFile::ObjectId AcGainGroup(const AcKit& k, AAFFile::Records& r, AAFFile::ObjectId input, int64_t length)
{
    const AAFFile::ObjectId op = AAFFile::NewObjectIn(*k.f, r, k.group);
    if (k.gainLive && !k.soundKey.empty()) {
        AAFFile::Slot(r, op, k.groupDef).data = k.soundKey;
        if (!k.gainKey.empty()) {
            AAFFile::Slot(r, op, k.operation).data = k.gainKey;
            AAFFile::Slot(r, op, k.groupLength).data = AAFFile::BytesI64(length);
        }
    }
    if (input != AAFFile::kNone && (*r.objects)[input].owner == AAFFile::kNone)
        AAFFile::AppendStrongAt(r, op, k.inputs, input);
    return op;
}

// Wraps a segment in up to two groups: an inner one with the constant gain, and an outer one with
// a varying value for the automation. A constant gain brings the outer group along even without
// automation, its varying value then having no points. A clip with neither is returned as it came,
// so the result must replace the caller's segment.
AAFFile::ObjectId AcWrapGain(const AcDefs& d, AAFFile::Records& r, AcTrackNotes& notes, AAFFile::ObjectId segment,
                             int64_t length, size_t row, const std::vector<AAFClipAutomation>& automation,
                             const std::vector<float>& gains)
{
    const AcKit& k = d.kit;
    // Without the gain definition the automation is ignored, since its group would have no
    // operation.
    const bool automated = row < automation.size() && automation[row].present && !d.gain.IsNull();
    const float g = AcGain(gains, row);
    // A gain within 0.001 of 1 counts as none. BuildCompositionMob uses the same threshold to
    // decide whether the gain definition is registered, so the two must change together.
    if (std::fabs(g - 1.0f) > 0.001f) {
        notes.seen++;
        notes.wantGain++;
        if (d.gain.IsNull())
            return segment;
        // Counted before the kit is tested, so the mismatch line reports a missing gain definition
        // and not a missing kit.
        notes.wrapped++;
        if (!k.f)
            return segment;
        const AAFFile::ObjectId op = AcGainGroup(k, r, segment, length);
        // A gain of 2 becomes 171798690/85899345.
        const aafRational_t gain = {Num::RoundToInt<int32_t>((double)g * kAcGainDenominator), kAcGainDenominator};
        AAFFile::AppendStrongAt(r, op, k.parameters, AcConstant(k, r, k.amplitude, gain));
        segment = op;
    } else {
        notes.seen++;
        if (!automated || !k.f)
            return segment;
    }
    const AAFFile::File& f = *k.f;
    const AAFFile::ObjectId op = AcGainGroup(k, r, segment, length);
    const AAFFile::ObjectId varying = AAFFile::NewObjectIn(f, r, k.varying);
    // The varying value needs both the parameter and the interpolation. If either is lacking, the
    // points are still made, but without time or value.
    const bool defined = k.amplitude.live && k.linearLive && !k.amplitude.key.empty() && !k.linearKey.empty();
    if (defined) {
        AAFFile::Slot(r, varying, k.varyingDef).data = k.amplitude.key;
        AAFFile::Slot(r, varying, k.interpolation).data = k.linearKey;
    }
    // The points come in time order: none moves before another.
    if (automated)
        for (int i = 0; i < AAFClipAutomation::kPoints; i++) {
            const AAFFile::ObjectId point = AAFFile::NewObjectIn(f, r, k.point);
            if (defined && k.pointValues > 0) {
                // Times run from 0 to 1 over the clip's length: the last point is (kPoints -
                // 1)/(kPoints - 1).
                AAFFile::Slot(r, point, k.pointTime).data = AAFFile::BytesRational({i, AAFClipAutomation::kPoints - 1});
                if (k.pointValues > 1) {
                    const float factor = automation[row].factors[i];
                    // Factors are stored in thousandths, with a half added before the conversion:
                    // a factor of 0.5 reaches ToI32 as 500.5.
                    const aafRational_t value = {Num::ToI32((double)(factor * 1000.0f) + 0.5), 1000};
                    AAFFile::Slot(r, point, k.pointValue).data = AcIndirect(k.pointType, value);
                }
            }
            AAFFile::AppendStrongAt(r, varying, k.points, point);
        }
    AAFFile::AppendStrongAt(r, op, k.parameters, varying);
    return op;
}

// References only, so the vectors must outlive the ForkJoin that reads them from several threads.
// Automation, gains and fades may be shorter than the rows and are checked by index; mobIDs,
// starts, lengths and sourceOffsets are not, and need an entry for each row.
struct AcInputs {
    const std::vector<aafMobID_t>& mobIDs;
    // Starts relative to the composition's beginning, as BuildCompositionMob places them; they may
    // be negative.
    const std::vector<int64_t>& starts;
    const std::vector<int64_t>& lengths;
    const std::vector<int64_t>& sourceOffsets;
    const std::vector<int32_t>& fadeIns;
    const std::vector<int32_t>& fadeOuts;
    const std::vector<AAFClipAutomation>& automation;
    const std::vector<float>& gains;
    const AAFMultichannelPlan* plan;
};

// The segment of one item: its clip, or its rows in their seats under a
// channel combiner. The combiner and its attribute are made through the
// interface, in the file: an item of several channels is made in place.
AAFFile::ObjectId AcItemSegment(const AAFContext& c, const AcDefs& d, AAFFile::Records& r, const AcInputs& in,
                                const std::vector<size_t>& rows, int channels, int64_t len, int64_t off)
{
    if (channels <= 1)
        return AcClip(d, r, in.mobIDs[rows[0]], len, off);
    // Seats are given in two passes. A row first gets the seat it asks for if that is in range and
    // free; the others then fill the empty seats from the lowest. With 2 channels and rows 4 and 7
    // both asking for seat 0, row 4 gets it and row 7 goes to seat 1. Rows beyond the number of
    // channels are left out.
    std::vector<int> seatRow((size_t)channels, -1);
    std::vector<size_t> unseated;
    for (size_t m : rows) {
        const int32_t seat = in.plan && m < in.plan->seats.size() ? in.plan->seats[m] : 0;
        if (seat >= 0 && seat < channels && seatRow[(size_t)seat] < 0)
            seatRow[(size_t)seat] = (int)m;
        else
            unseated.push_back(m);
    }
    size_t next = 0;
    for (int s = 0; s < channels && next < unseated.size(); s++)
        if (seatRow[(size_t)s] < 0)
            seatRow[(size_t)s] = (int)unseated[next++];
    std::vector<AAFFile::ObjectId> seats;
    for (int s = 0; s < channels; s++) {
        if (seatRow[(size_t)s] >= 0) {
            seats.push_back(AcClip(d, r, in.mobIDs[(size_t)seatRow[(size_t)s]], len, off));
        } else {
            // A filler keeps an empty seat's place, so that each input's position still matches
            // its channel.
            seats.push_back(AcNewFiller(d.kit, r, len));
        }
    }
    // With no combiner definition the first seat alone stands for the item.
    if (d.combiner.IsNull())
        return seats[0];
    IAAFOperationGroup op = AcNew<IAAFOperationGroup>(c, AUID_AAFOperationGroup);
    op.Initialize(c.soundDef, len, d.combiner);
    for (AAFFile::ObjectId s : seats) {
        // Handles can be made for these ids because, for a track of several channels, r works on
        // the file's own objects and not on a separate run.
        const IAAFSegment seat = AcView<IAAFSegment>(d.kit, s);
        op.AppendInputSegment(seat);
        AcRelease(seat);
    }
    IAAFObject object = AcAs<IAAFObject>(op);
    AddAvidInt32Attribute(c, object, AUID_AAFComponent, kAcComponentAttributes, L"ComponentAttributeList",
                          L"_IGNORE_TRACKING", 0);
    AcRelease(object);
    AAFFile::File* opFile = nullptr;
    uint32_t out = AAFFile::kNone;
    // The group's id is read while its handle is still held. Without a kit the files differ and
    // the result is kNone.
    if (op.IsNull() || AAFRESULT_FAILED(AAFInterfaces::Resolve(op.h, "Segment", opFile, out)) || opFile != d.kit.f)
        out = AAFFile::kNone;
    AcRelease(op);
    return out;
}

// At most half the clip, so fade-in and fade-out cannot meet: with a length of 1000, a fade of 800
// becomes 500. Missing, zero and negative fades give 0.
int64_t AcFade(const std::vector<int32_t>& fades, size_t row, int64_t len)
{
    return row < fades.size() && fades[row] > 0 ? std::min<int64_t>(fades[row], len / 2) : 0;
}

// Appends the items of one track; false when nothing was appended.
bool AcSequence(const AAFContext& c, const AcDefs& d, AAFFile::Records& r, AcTrackNotes& notes, const AcInputs& in,
                AAFFile::ObjectId seq, const std::vector<std::vector<size_t>>& items, int channels)
{
    char line[160];
    int64_t cursor = 0, previousX = 0;
    bool pending = false, appended = false;
    for (size_t k = 0; k < items.size(); k++) {
        // The first row speaks for the whole item: its start, length, offset, fades and gain are
        // used.
        const size_t row = items[k][0];
        int64_t len = in.lengths[row];
        if (len <= 0)
            continue;
        int64_t pos = in.starts[row], off = in.sourceOffsets[row];
        // What lies before the composition's start is cut from the head. A start of -300 with
        // length 1000 and offset 0 becomes start 0, length 700, offset 300.
        if (pos < 0) {
            len += pos;
            if (len <= 0)
                continue;
            off -= pos;
            pos = 0;
        }
        int64_t fi = AcFade(in.fadeIns, row, len), fo = AcFade(in.fadeOuts, row, len);
        // Takes samples off the head while the end stays put: position and source offset move on
        // as the length shrinks. The fades are limited again to half of what is left.
        auto trim = [&](int64_t by) {
            snprintf(line, sizeof line,
                     "[AAF] OverlapWarning: clip %d overlaps the previous clip by %lld samples - head trimmed to stay "
                     "at timecode\n",
                     (int)row, (long long)by);
            notes.log += line;
            g_aafOverlapTrimmedClips.fetch_add(1);
            notes.overlaps.push_back({row, false, by});
            off += by;
            len -= by;
            pos += by;
            fi = std::min(fi, len / 2);
            fo = std::min(fo, len / 2);
        };
        // Overlap without a crossfade, as when two items start together or one ends inside the
        // other. With cursor 1000 and a start of 600, a length of 300 is dropped; a length of 700
        // loses 400 and starts at 1000.
        if (!pending && cursor > pos) {
            if (len - (cursor - pos) <= 0) {
                snprintf(line, sizeof line,
                         "[AAF] OverlapWarning: clip %d fully overlapped on its track - dropped (%lld samples)\n",
                         (int)row, (long long)len);
                notes.log += line;
                g_aafOverlapDroppedClips.fetch_add(1);
                notes.overlaps.push_back({row, true, len});
                pending = false;
                continue;
            }
            trim(cursor - pos);
        } else if (pending && cursor - pos > previousX) {
            // The item after a transition starts where the transition
            // begins: a crossfade shorter than the overlap would put this
            // clip late by the difference, so that much of its head goes.
            trim(cursor - pos - previousX);
        }
        // The part of this item's head already used by a transition. After a crossfade the item's
        // own fade-in is not applied.
        const int64_t incoming = pending ? previousX : fi;

        int64_t x = 0;
        if (k + 1 < items.size()) {
            const size_t n = items[k + 1][0];
            const int64_t ns = in.starts[n], nl = in.lengths[n];
            // A crossfade is planned only if the next item starts inside this one and ends after
            // it. Such an item has a positive length and is neither skipped nor dropped, so the
            // transition gets the component it needs behind it. An item of 1000 at 0 and one of
            // 500 at 800 give x = 200. Taking incoming off the length keeps two transitions from
            // sharing samples.
            if (pos + len > ns && ns > pos && ns + nl > pos + len)
                x = std::min({std::max<int64_t>(len - incoming, 0), pos + len - ns, nl});
        }
        if (!pending) {
            // The filler is longer than the gap by the fade-in, because the transition takes that
            // much back. With cursor 0, start 500 and a fade-in of 100, the filler is 600, and 600
            // - 100 puts the clip at 500.
            const int64_t gap = pos - cursor + fi;
            if (gap > 0) {
                AcFiller(d, r, seq, gap);
                if (fi > 0)
                    AcTransition(d, r, seq, fi, 0);
            }
        }
        AAFFile::ObjectId segment = AcItemSegment(c, d, r, in, items[k], channels, len, off);
        // The gain goes round the finished segment, so for an item of several channels one gain
        // covers them all.
        segment = AcWrapGain(d, r, notes, segment, len, row, in.automation, in.gains);
        AAFAppendComponent(d.kit.sequence, r, seq, segment);
        appended = true;
        if (x > 0) {
            AcTransition(d, r, seq, x, x / 2);
        } else {
            const int64_t tail = std::min(fo, std::max<int64_t>(len - incoming, 0));
            if (tail > 0) {
                // A fade-out is a dissolve into a filler of the same length. The transition takes
                // tail off the sequence and the filler puts it back, so the item still ends at
                // cursor.
                AcTransition(d, r, seq, tail, tail);
                AcFiller(d, r, seq, tail);
            }
        }
        // The item's true end, even with a crossfade pending, when the next item begins previousX
        // samples before it.
        cursor = pos + len;
        pending = x > 0;
        previousX = x;
    }
    return appended;
}

} // namespace

// Splits a frame rate into a whole nominal rate and a flag for the 1000/1001 rates: 29.97 gives n
// = 30 and fractional, 25 gives n = 25 and not. A rate that is zero, negative or not finite counts
// as 24.
AAFTimecodeRate AAFTimecodeFor(float fps, bool dropFrame, float start)
{
    AAFTimecodeRate t;
    const double f = std::isfinite(fps) && fps > 0.0f ? (double)fps : 24.0;
    t.n = std::max(1, Num::RoundToInt<int32_t>(f));
    const bool fractional = std::fabs(f - (double)t.n) > 0.01;
    t.fractional = fractional;
    // Drop-frame counting exists only for the fractional rates with nominal 30 and 60; for others
    // the request is ignored.
    t.drop = dropFrame && fractional && (t.n == 30 || t.n == 60);
    // The start is in seconds and is rounded to a whole frame: 3600 at 29.97 gives 108000 * 1000 /
    // 1001, or frame 107892. A start that is not finite leaves startFrame at its initial value.
    if (std::isfinite(start))
        t.startFrame = fractional ? Num::RoundToInt<int32_t>((double)start * t.n * 1000.0 / 1001.0)
                                  : Num::RoundToInt<int32_t>((double)start * t.n);
    return t;
}

aafRational_t AAFTimecodeEditRate(const AAFTimecodeRate& t)
{
    return t.fractional ? aafRational_t{t.n * 1000, 1001} : aafRational_t{t.n, 1};
}

// Converts the rounded start frame and not the original seconds. Frame 107892 at nominal 30,
// fractional, and 48000 Hz gives 172799827 samples, 173 fewer than 3600 full seconds.
int64_t AAFTimecodeStartSamples(const AAFTimecodeRate& t, int32_t sampleRate)
{
    // The export's start in samples is made the same way, so the clip
    // table's start lands on position 0.
    const double nominal = t.fractional ? 1000.0 * t.n : (double)t.n;
    const double pull = t.fractional ? 1001.0 : 1.0;
    return Num::RoundToInt<int64_t>((double)t.startFrame * (double)sampleRate * pull / nominal);
}

// Sets the property to a list holding one tagged int32. Errors are not reported: the function
// releases what it has and leaves the object without the attribute.
void AddAvidInt32Attribute(const AAFContext& c, IAAFObject object, const aafUID_t& classID,
                           const aafUID_t& propertyID, const std::wstring& propertyName,
                           const std::wstring& attributeName, int32_t value)
{
    IAAFClassDef classDef;
    IAAFTypeDef vectorType, int32Type, elementType;
    IAAFPropertyDef property;
    IAAFTaggedValue tagged;
    IAAFTypeDefVariableArray array;
    IAAFTypeDefObjectRef reference;
    IAAFPropertyValue one, list;
    // Captures by reference, so it releases whatever has been filled in by the time it is called.
    auto done = [&] {
        AcRelease(list, one, reference, array, tagged, property, elementType, int32Type, vectorType, classDef);
    };
    if (AAFRESULT_FAILED(c.dictionary.LookupClassDef(classID, &classDef)) ||
        AAFRESULT_FAILED(c.dictionary.LookupTypeDef(kAAFTypeID_TaggedValueStrongReferenceVector, &vectorType)) ||
        AAFRESULT_FAILED(c.dictionary.LookupTypeDef(kAAFTypeID_Int32, &int32Type)))
        return done();
    // The property is registered on the class only when the lookup fails, so later calls for the
    // same class reuse it.
    if (AAFRESULT_FAILED(classDef.LookupPropertyDef(propertyID, &property)) &&
        AAFRESULT_FAILED(classDef.RegisterOptionalPropertyDef(propertyID, propertyName.c_str(), vectorType, &property)))
        return done();
    tagged = AcNew<IAAFTaggedValue>(c, AUID_AAFTaggedValue);
    if (AAFRESULT_FAILED(tagged.Initialize(attributeName.c_str(), int32Type, 4, &value)) ||
        AAFRESULT_FAILED(vectorType.QueryInterface(&array)) || AAFRESULT_FAILED(array.GetType(&elementType)) ||
        AAFRESULT_FAILED(elementType.QueryInterface(&reference)))
        return done();
    IAAFObject taggedObject = AcAs<IAAFObject>(tagged);
    const AAFRESULT r = reference.CreateValue(taggedObject, &one);
    // Released before r is tested, so that it goes on the failing path as well; done does not know
    // this view.
    AcRelease(taggedObject);
    if (AAFRESULT_FAILED(r) || AAFRESULT_FAILED(array.CreateValueFromValues(&one, 1, &list)))
        return done();
    object.SetPropertyValue(property, list);
    done();
}

// The size of starts sets the number of rows; mobIDs, lengths, sourceOffsets and tracks must be at
// least as long. Returns a null mob if the hook refuses or the mob cannot be made. Otherwise the
// mob is already added to the header, and the caller holds the returned handle.
IAAFMob BuildCompositionMob(const AAFContext& context, const std::vector<aafMobID_t>& mobIDs,
                            const std::vector<int64_t>& starts, const std::vector<int64_t>& lengths,
                            const std::vector<int64_t>& sourceOffsets, const std::vector<int32_t>& tracks,
                            const std::vector<std::string>& trackNames, int32_t sampleRate,
                            const std::vector<int32_t>& fadeIns, const std::vector<int32_t>& fadeOuts,
                            const std::vector<AAFClipAutomation>& automation, const std::vector<float>& gains,
                            const AAFMultichannelPlan* plan, float fps, float start, bool dropFrame)
{
    // Cleared before the early returns, so a failed build does not leave the previous one's clips
    // behind.
    t_aafOverlapClips.clear();
    const AAFContext& c = context;
    // Track slots run at the sample rate, so the lengths and positions in their sequences are in
    // samples.
    const aafRational_t rate = {sampleRate, 1};
    if (g_aafCallHook && g_aafCallHook("CompositionMob") != AAFRESULT_SUCCESS)
        return IAAFMob();
    IAAFCompositionMob compMob = AcNew<IAAFCompositionMob>(c, AUID_AAFCompositionMob);
    IAAFMob comp = AcAs<IAAFMob>(compMob);
    AcRelease(compMob);
    if (comp.IsNull())
        return comp;
    comp.SetName(L"Tarnwell Timeline");
    IAAFMob2 usage = AcAs<IAAFMob2>(comp);
    usage.SetUsageCode(kAAFUsage_TopLevel);
    AcRelease(usage);
    const size_t rows = starts.size();

    // Receivers count every slot from the composition's start and take its
    // timecode from the timecode slot: the session start is position 0.
    const AAFTimecodeRate tcRate = AAFTimecodeFor(fps, dropFrame, start);
    const int64_t origin = AAFTimecodeStartSamples(tcRate, sampleRate);
    std::vector<int64_t> placed(rows);
    int64_t end = 0;
    for (size_t i = 0; i < rows; i++) {
        // Negative for a clip that starts before the composition; AcSequence cuts off that part.
        placed[i] = starts[i] - origin;
        end = std::max(end, placed[i] + lengths[i]);
    }
    // The timecode runs at the frame rate, over whole frames to the end.
    const aafRational_t tcEditRate = AAFTimecodeEditRate(tcRate);
    // Rounded up to a whole frame. With 48000 Hz and 24 frames a second, an end of 48001 samples
    // gives (1152024 + 47999) / 48000 = 25 frames, as 24 would miss the last sample. An empty
    // composition gets 60 seconds counted at the nominal rate.
    const int64_t tcLength = end > 0 ? (end * tcEditRate.numerator + (int64_t)sampleRate * tcEditRate.denominator - 1) /
                                           ((int64_t)sampleRate * tcEditRate.denominator)
                                     : (int64_t)tcRate.n * 60;
    IAAFTimecode tc = AcNew<IAAFTimecode>(c, AUID_AAFTimecode);
    aafTimecode_t t;
    t.startFrame = tcRate.startFrame;
    t.drop = tcRate.drop ? 1 : 0;
    t.fps = (aafUInt16)std::min(tcRate.n, 65535);
    tc.Initialize(tcLength, &t);
    IAAFDataDef tcDef;
    c.dictionary.LookupDataDef(kAAFDataDef_Timecode, &tcDef);
    IAAFComponent tcComp = AcAs<IAAFComponent>(tc);
    tcComp.SetDataDef(tcDef);
    IAAFSegment tcSeg = AcAs<IAAFSegment>(tc);
    comp.AppendNewTimelineSlot(tcEditRate, tcSeg, 100, L"TC", 0, nullptr);
    AcRelease(tcSeg, tcComp, tcDef, tc);

    bool fades = false, gainsWanted = false;
    for (size_t i = 0; i < rows; i++) {
        fades = fades || (i < fadeIns.size() && fadeIns[i] > 0) || (i < fadeOuts.size() && fadeOuts[i] > 0);
        gainsWanted = gainsWanted || (i < automation.size() && automation[i].present) ||
            (i < gains.size() && std::fabs(gains[i] - 1.0f) > 0.001f);
    }
    // Crossfades come from overlaps alone, so the dissolve is there for them
    // too; one planned without its definition would leave its group dangling.
    for (size_t i = 0; i < rows && !fades; i++)
        for (size_t j = 0; j < rows && !fades; j++)
            fades = i != j && tracks[i] == tracks[j] && lengths[i] > 0 && lengths[j] > 0 && placed[j] > placed[i] &&
                placed[j] < placed[i] + lengths[i] && placed[j] + lengths[j] > placed[i] + lengths[i];
    const bool combined = plan && plan->enabled;
    AcDefs defs = AcRegister(c, fades, gainsWanted, combined);
    // After AcRegister, since the kit reads the keys of the definitions and looks up the
    // amplitude's type in the dictionary.
    defs.kit = AcMakeKit(c, defs);
    g_dbgClipsSeen = g_dbgClipsWantGain = g_dbgClipsWrapped = 0;

    // Ordered by track number, which sets the order of the slots and their ids.
    std::map<int32_t, std::vector<size_t>> trackRows;
    for (size_t t2 = 0; t2 < trackNames.size(); t2++)
        if (!trackNames[t2].empty())
            trackRows[(int32_t)t2];
    for (size_t i = 0; i < rows; i++)
        trackRows[tracks[i]].push_back(i);

    struct Track {
        int32_t track = 0;
        int channels = 1;
        std::vector<std::vector<size_t>> items;
        std::vector<AAFFile::Object> run; // its records, the sequence first
        AcTrackNotes notes;
    };
    std::vector<Track> list;
    list.reserve(trackRows.size());
    for (auto& [track, trackList] : trackRows) {
        Track& t = list.emplace_back();
        t.track = track;
        // Stable, so that rows with equal starts keep their order and the same input gives the
        // same trims and drops.
        std::stable_sort(trackList.begin(), trackList.end(),
                         [&](size_t a, size_t b) { return placed[a] < placed[b]; });
        if (combined) {
            const auto found = plan->trackChannels.find(track);
            if (found != plan->trackChannels.end() && found->second > 1)
                t.channels = found->second;
        }
        if (t.channels == 1) {
            for (size_t r : trackList)
                t.items.push_back({r});
        } else {
            std::map<int64_t, std::vector<size_t>> groups;
            // Rows sharing a key form one item. A row past the end of groupKeys uses its own index
            // as its key.
            for (size_t r : trackList)
                groups[r < plan->groupKeys.size() ? plan->groupKeys[r] : (int64_t)r].push_back(r);
            auto seatOf = [&](size_t r) { return r < plan->seats.size() ? plan->seats[r] : 0; };
            for (auto& [key, g] : groups) {
                // The lowest seat comes first, and with it the row whose start, length, fades and
                // gain AcSequence uses for the item.
                std::sort(g.begin(), g.end(), [&](size_t a, size_t b) {
                    return seatOf(a) != seatOf(b) ? seatOf(a) < seatOf(b) : a < b;
                });
                t.items.push_back(g);
            }
            // The groups come out in order of key, while AcSequence needs them by start. The row
            // number settles ties.
            std::sort(t.items.begin(), t.items.end(),
                      [&](const std::vector<size_t>& a, const std::vector<size_t>& b) {
                          return placed[a[0]] != placed[b[0]] ? placed[a[0]] < placed[b[0]] : a[0] < b[0];
                      });
        }
    }

    // A track's sequence and everything in it, in records; false when
    // nothing of the rows was appended and a filler stands for them.
    const AcInputs in = {mobIDs, placed, lengths, sourceOffsets, fadeIns, fadeOuts, automation, gains, plan};
    auto make = [&](Track& t, AAFFile::Records& r) {
        const AAFFile::ObjectId seq = AcNewSequence(defs.kit, r);
        if (!AcSequence(c, defs, r, t.notes, in, seq, t.items, t.channels))
            AcFiller(defs, r, seq, end > 0 ? end : sampleRate);
        return seq;
    };
    // Tracks of one channel are made on up to six workers, each track in a
    // run of its own, biggest first; a track of several channels makes its
    // combiners through the interface, so it is made in place when its turn
    // comes below. Small compositions stay on this thread.
    std::vector<size_t> apart;
    for (size_t t = 0; t < list.size(); t++)
        if (list[t].channels == 1)
            apart.push_back(t);
    // Taking the longest tracks first keeps one from being started last, with the other workers
    // idle.
    std::stable_sort(apart.begin(), apart.end(),
                     [&](size_t a, size_t b) { return list[a].items.size() > list[b].items.size(); });
    const size_t kRowsPerWorker = 256;
    // One worker for each full 256 rows, limited by tracks, threads and six: 1000 rows on at least
    // three tracks and threads get 3. Under 256 rows the division gives 0, and the max makes it 1.
    const size_t workers = std::max<size_t>(
        1, std::min({rows / kRowsPerWorker, apart.size(), (size_t)6, (size_t)std::max(Seams::HardwareThreads(), 1u)}));
    std::atomic<size_t> next{0};
    ForkJoin(workers, [&](size_t) {
        // Each fetch_add hands out a different index, so no two workers touch the same track.
        for (size_t at = next.fetch_add(1); at < apart.size(); at = next.fetch_add(1)) {
            Track& t = list[apart[at]];
            t.run.resize(1);
            AAFFile::Records r(t.run);
            make(t, r);
        }
    });

    // Room for all the runs and slots at once, so the file's list of objects need not grow again
    // for each track.
    if (defs.kit.f) {
        size_t taken = 0;
        for (const Track& t : list)
            taken += t.run.size() + 1; // its slot too
        defs.kit.f->objects.reserve(defs.kit.f->objects.size() + taken);
    }
    aafSlotID_t slotID = 0;
    for (Track& t : list) {
        // Without a kit nothing is made but the notes.
        AAFFile::ObjectId seq = AAFFile::kNone;
        if (t.channels > 1) {
            // Made on the file's own objects, because AcItemSegment gives handles of them to the
            // interface.
            AAFFile::Records r(defs.kit.f ? defs.kit.f->objects : t.run);
            seq = make(t, r);
        } else if (defs.kit.f) {
            seq = AAFFile::Take(*defs.kit.f, t.run);
        }
        // Printed and merged here, in track order and on the calling thread, however the workers
        // were scheduled.
        fputs(t.notes.log.c_str(), stdout);
        t_aafOverlapClips.insert(t_aafOverlapClips.end(), t.notes.overlaps.begin(), t.notes.overlaps.end());
        g_dbgClipsSeen += t.notes.seen;
        g_dbgClipsWantGain += t.notes.wantGain;
        g_dbgClipsWrapped += t.notes.wrapped;
        // Slot 100 is the timecode's.
        if (++slotID == 100)
            ++slotID;
        const int32_t track = t.track;
        const std::string name = (size_t)track < trackNames.size() && track >= 0 && !trackNames[(size_t)track].empty()
            ? trackNames[(size_t)track]
            : "Track " + std::to_string((int64_t)track + 1);
        const std::wstring wname = ToWide(name);
        const IAAFSegment seqSeg = AcView<IAAFSegment>(defs.kit, seq);
        IAAFTimelineMobSlot slot;
        comp.AppendNewTimelineSlot(rate, seqSeg, slotID, wname.c_str(), 0, &slot);
        AcRelease(seqSeg);
        // Only tracks of 2, 6 and 8 channels have a format number here; others get no attribute.
        const int format = t.channels == 2 ? 2 : t.channels == 6 ? 3 : t.channels == 8 ? 4 : 0;
        if (format != 0) {
            IAAFObject slotObject = AcAs<IAAFObject>(slot);
            AddAvidInt32Attribute(c, slotObject, AUID_AAFTimelineMobSlot, kAcSlotAttributes,
                                  L"TimelineMobAttributeList", L"_TRACK_FORMAT", format);
            AcRelease(slotObject);
        }
        AcRelease(slot);
    }

    // Added once all the slots are in place.
    c.header.AddMob(comp);
    printf("[AAF] %d clip segment(s): %d with gain, %d wrapped%s\n", g_dbgClipsSeen, g_dbgClipsWantGain,
           g_dbgClipsWrapped, g_dbgClipsWantGain != g_dbgClipsWrapped ? "  ** MISMATCH **" : "");
    fflush(stdout);
    AcRelease(defs.level, defs.amplitude, defs.dissolve, defs.gain, defs.combiner, defs.linear);
    return comp;
}

// Positions and origin are both in samples on the same clock. Markers at negative positions or
// before origin are left out; the others are stored relative to origin.
void AddMarkersToComposition(const AAFContext& c, IAAFMob composition, const std::vector<AAFMarker>& markers,
                             int32_t sampleRate, int64_t origin)
{
    if (markers.empty())
        return;
    // Descriptive markers on descriptive metadata, as picture and sound
    // programs write them: readers of comment markers still see them.
    IAAFDataDef metadata;
    c.dictionary.LookupDataDef(kAAFDataDef_DescriptiveMetadata, &metadata);
    IAAFSequence seq = AcNew<IAAFSequence>(c, AUID_AAFSequence);
    seq.Initialize(metadata);
    // Pointers are sorted so that the caller's list keeps its order; they stay valid because
    // markers is not changed here.
    std::vector<const AAFMarker*> sorted;
    for (const AAFMarker& m : markers)
        sorted.push_back(&m);
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const AAFMarker* a, const AAFMarker* b) { return a->position < b->position; });
    for (const AAFMarker* m : sorted) {
        if (m->position < 0 || m->position < origin)
            continue;
        IAAFDescriptiveMarker marker = AcNew<IAAFDescriptiveMarker>(c, AUID_AAFDescriptiveMarker);
        IAAFEvent event = AcAs<IAAFEvent>(marker);
        // With an origin of 172800000, a marker at 172848000 is stored at 48000, one second in at
        // 48000 Hz.
        event.SetPosition(m->position - origin);
        const std::wstring comment = ToWide(m->name);
        event.SetComment(comment.c_str());
        IAAFComponent comp = AcAs<IAAFComponent>(marker);
        comp.SetDataDef(metadata);
        // A marker is a point in time, so it adds nothing to the sequence's length.
        comp.SetLength(0);
        seq.AppendComponent(comp);
        AcRelease(comp, event, marker);
    }
    AcRelease(metadata);
    IAAFEventMobSlot eventSlot = AcNew<IAAFEventMobSlot>(c, AUID_AAFEventMobSlot);
    // The same rate as the track slots, so marker positions count in samples as the clips do.
    eventSlot.SetEditRate({sampleRate, 1});
    IAAFMobSlot slot = AcAs<IAAFMobSlot>(eventSlot);
    IAAFSegment seg = AcAs<IAAFSegment>(seq);
    slot.SetSegment(seg);
    aafNumSlots_t count = 0;
    composition.CountSlots(&count);
    slot.SetSlotID(count + 1);
    composition.AppendSlot(slot);
    AcRelease(seg, slot, eventSlot, seq);
}

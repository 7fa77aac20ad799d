// The SDK interface subset, driven in the calling style of the AAF writer:
// two essence chains and a composition with every kind of component it
// writes, read back every way and checked against the strict rules; the
// rules shown to bite one at a time; every method safe on null and dead
// handles; the facade's refusals; loading, opening and saving.
#include "export/aaf/AAFInterfaces.h"

#include "export/ExportCleanup.h"
#include "export/ExportRunJournal.h"
#include "export/aaf/AAFFile.h"
#include "export/aaf/AAFWriter.h"
#include "platform/FileOps.h"
#include "tests/export/aaf/AAFTestFile.h"
#include "tests/support/SeamPins.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestShell.h"
#include "tests/support/WavFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <functional>
#include <set>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Builds one complete AAF file through the interface calls and then tests the file, the calls and
// the ways a save can end. IfOpen fills an IfContext, IfBuild adds two mob chains and a
// composition, and nothing reaches the disk until a save. The tests then compare the file read
// back with kIfTree, damage the object graph behind the interfaces, or make the nth file operation
// fail. The handles in an IfContext belong to one open file and stop working once it is closed.
// IfRegisterDefinitions has to run before a gain, dissolve or combiner definition is looked up.
struct IfContext {
    IAAFFile file;
    IAAFHeader header;
    IAAFDictionary dict;
    IAAFDataDef sound;
};

// Opens a new file at path and fills c in dependency order: the file gives the header, the header
// the dictionary, the dictionary the sound definition. The && chain stops at the first failure, so
// on false c may be partly filled and must not be used. Outside a writer's transaction the path
// must not exist yet.
bool IfOpen(const std::string& path, IfContext& c)
{
    // AAFRESULT_ALREADY_LOADED, 0x80120166, has the failure bit set, so a plain success test would
    // reject a layer loaded by an earlier test. When the first call fails, the second one tells
    // that case from a real failure: already loaded carries on, any other code returns false.
    if (AAFRESULT_FAILED(AAFLoad(nullptr)) && AAFLoad(nullptr) != AAFRESULT_ALREADY_LOADED)
        return false;
    // Registering the plugins is best effort: the outcome is not checked, and a failure to get the
    // manager does not stop the file from being opened.
    IAAFPluginManager pm;
    if (AAFRESULT_SUCCEEDED(AAFGetPluginManager(&pm))) {
        pm.RegisterSharedPlugins();
        pm.Release();
    }
    AAFStored::ProductVersion v = {1, 0, 0, 0, 0};
    aafProductIdentification_t ident;
    ident.companyName = L"Tarnwell";
    ident.productName = L"Tarnwell";
    ident.productVersion = &v;
    // Widens byte by byte, one wide character for each char, which gives the right name for ASCII
    // paths only.
    const std::wstring wpath(path.begin(), path.end());
    return AAFRESULT_SUCCEEDED(AAFFileOpenNewModifyEx(wpath.c_str(), &kAAFFileKind_Aaf512Binary, 0, &ident, &c.file)) &&
        AAFRESULT_SUCCEEDED(c.file.GetHeader(&c.header)) && AAFRESULT_SUCCEEDED(c.header.GetDictionary(&c.dict)) &&
        AAFRESULT_SUCCEEDED(c.dict.LookupDataDef(kAAFDataDef_Sound, &c.sound));
}

// An object made as the writer makes every object: its class looked up, an
// instance created through the view wanted, the class released at once.
template <class View> View IfNew(const IfContext& c, const aafUID_t& cls)
{
    // Failures are not reported here. If the class is missing or cannot make an instance, the
    // later calls run on null handles and answer with errors, so the caller gets a view whose
    // methods fail too. The tree comparison or an assertion then shows the problem.
    IAAFClassDef cd;
    View v;
    c.dict.LookupClassDef(cls, &cd);
    cd.CreateInstance(&v);
    // The instance does not depend on this reference to its class, so v stays usable after the
    // class is released.
    cd.Release();
    return v;
}

// Gives another view of the same object, not a copy: a change made through one view is seen
// through the other. If the object's class does not support To, the result stays null and its
// methods return errors.
template <class To, class From> To IfAs(const From& from)
{
    To to;
    from.QueryInterface(&to);
    return to;
}

// One second at 48 kHz. The descriptor's length, the WAV summary, the clips and the WAV files on
// disk all take this value, and the strict rules compare the descriptor with the WAV. The numbers
// in kIfTree are written out by hand, so they have to change with it.
const int64_t kIfFrames = 48000;

// One mob chain: a file source mob over its WAV and a master mob.
aafMobID_t IfChain(const IfContext& c, const wchar_t* name, const wchar_t* url)
{
    // The source mob and its IAAFMob view are one object: the name and slots are set through
    // srcMob, the essence descriptor through src.
    IAAFSourceMob src = IfNew<IAAFSourceMob>(c, AUID_AAFSourceMob);
    IAAFMob srcMob = IfAs<IAAFMob>(src);
    srcMob.SetName(name);
    IAAFWAVEDescriptor wave = IfNew<IAAFWAVEDescriptor>(c, AUID_AAFWAVEDescriptor);
    IAAFFileDescriptor fd = IfAs<IAAFFileDescriptor>(wave);
    fd.SetSampleRate({48000, 1});
    fd.SetLength(kIfFrames);
    // Builds the 44-byte header of a mono 24-bit PCM WAV. One frame is 3 bytes, so the data size
    // is 48000 * 3 = 144000, the RIFF size is 144000 + 36 = 144036 and the byte rate is again
    // 144000. The bit depth lands at offset 34, which one of the rule cases overwrites.
    AAFStored::Writer s;
    s.Bytes("RIFF", 4);
    s.U32((uint32_t)(kIfFrames * 3 + 36));
    s.Bytes("WAVEfmt ", 8);
    s.U32(16);
    s.U16(1);
    s.U16(1);
    s.U32(48000);
    s.U32(48000 * 3);
    s.U16(3);
    s.U16(24);
    s.Bytes("data", 4);
    s.U32((uint32_t)(kIfFrames * 3));
    wave.SetSummary((aafUInt32)s.out.size(), s.out.data());
    IAAFNetworkLocator net = IfNew<IAAFNetworkLocator>(c, AUID_AAFNetworkLocator);
    IAAFLocator loc = IfAs<IAAFLocator>(net);
    // The locator takes the URL as given. IfBuild passes an absolute file URL, because the rules
    // look the WAV up through it.
    loc.SetPath(url);
    IAAFEssenceDescriptor ed = IfAs<IAAFEssenceDescriptor>(wave);
    ed.AppendLocator(loc);
    src.SetEssenceDescriptor(ed);
    IAAFSourceClip clip = IfNew<IAAFSourceClip>(c, AUID_AAFSourceClip);
    // A default source reference names no mob, which ends the chain here. The expected tree shows
    // it as slot=0 with an empty ref.
    clip.Initialize(c.sound, kIfFrames, aafSourceRef_t());
    srcMob.AppendNewTimelineSlot({48000, 1}, IfAs<IAAFSegment>(clip), 1, L"Audio", 0, nullptr);
    aafMobID_t fileId;
    // The MobID is already there before the mob joins the header. It is kept because the master's
    // clip below has to name this mob.
    srcMob.GetMobID(&fileId);
    c.header.AddMob(srcMob);

    IAAFMasterMob master = IfNew<IAAFMasterMob>(c, AUID_AAFMasterMob);
    IAAFMob masterMob = IfAs<IAAFMob>(master);
    masterMob.SetName(name);
    IAAFSourceClip mclip = IfNew<IAAFSourceClip>(c, AUID_AAFSourceClip);
    // Ties the master to the file mob: the reference holds the file mob's ID and slot 1, the ID
    // given to the slot appended above. Any other slot number would point at nothing.
    aafSourceRef_t ref;
    ref.sourceID = fileId;
    ref.sourceSlotID = 1;
    mclip.Initialize(c.sound, kIfFrames, ref);
    masterMob.AppendNewTimelineSlot({48000, 1}, IfAs<IAAFSegment>(mclip), 1, L"Audio", 0, nullptr);
    aafMobID_t masterId;
    masterMob.GetMobID(&masterId);
    c.header.AddMob(masterMob);
    // Gives up this function's named references, each through a plain IAAFObject that carries the
    // same handle. The objects live on because something holds them by now: the header holds the
    // mobs, a mob its slots and descriptor, a slot its segment.
    for (auto* v :
         {&src.h, &srcMob.h, &wave.h, &fd.h, &net.h, &loc.h, &ed.h, &clip.h, &master.h, &masterMob.h, &mclip.h}) {
        IAAFObject o;
        o.h = *v;
        o.Release();
    }
    // Callers get the master's ID and not the file mob's, since the composition's clips refer to
    // masters, which lead on to the files.
    return masterId;
}

// These three are not among the ready-made kAAF constants used elsewhere here. The combiner has to
// be registered before use, and the two attribute lists are added to their classes by IfAttribute
// when first needed.
const aafUID_t kIfCombiner = AAFModel::Id("{6b46dd7a-132d-4856-ab21-8b751d8462ec}");
const aafUID_t kIfComponentAttributes = AAFModel::Id("{60958184-47b1-11d4-a01c-0004ac969f50}");
const aafUID_t kIfSlotAttributes = AAFModel::Id("{107f8331-1914-4234-b2c4-5a3eb755b7ca}");

// Puts into the dictionary what the composition refers to by ID. Each parameter definition is
// registered before the operation that lists it. Called once per file, after IfOpen; until then
// looking up the gain or amplitude definition answers AAFRESULT_OBJECT_NOT_FOUND.
void IfRegisterDefinitions(const IfContext& c)
{
    // Level and Amplitude share this type, so a constant value for either has to be passed as an
    // aafRational_t with its full size.
    IAAFTypeDef rational;
    c.dict.LookupTypeDef(kAAFTypeID_Rational, &rational);
    IAAFParameterDef level = IfNew<IAAFParameterDef>(c, AUID_AAFParameterDef);
    level.Initialize(kAAFParameterDef_Level, L"Level", L"Dissolve level parameter", rational);
    c.dict.RegisterParameterDef(level);
    IAAFOperationDef dissolve = IfNew<IAAFOperationDef>(c, AUID_AAFOperationDef);
    dissolve.Initialize(kAAFOperationDef_MonoAudioDissolve, L"Mono Audio Dissolve", L"A mono audio dissolve");
    dissolve.SetDataDef(c.sound);
    dissolve.SetIsTimeWarp(false);
    // A dissolve mixes the outgoing and the incoming sound, hence two inputs. The groups made by
    // IfDissolve attach none themselves, as a transition takes them from its neighbours in the
    // sequence.
    dissolve.SetNumberInputs(2);
    dissolve.AddParameterDef(level);
    c.dict.RegisterOperationDef(dissolve);
    IAAFInterpolationDef linear = IfNew<IAAFInterpolationDef>(c, AUID_AAFInterpolationDef);
    linear.Initialize(kAAFInterpolationDef_Linear, L"LinearInterp", L"Linear interpolation");
    c.dict.RegisterInterpolationDef(linear);
    IAAFParameterDef amp = IfNew<IAAFParameterDef>(c, AUID_AAFParameterDef);
    amp.Initialize(kAAFParameterDef_Amplitude, L"Amplitude", L"Gain amplitude parameter", rational);
    c.dict.RegisterParameterDef(amp);
    IAAFOperationDef gain = IfNew<IAAFOperationDef>(c, AUID_AAFOperationDef);
    gain.Initialize(kAAFOperationDef_MonoAudioGain, L"Mono Audio Gain", L"A mono audio gain adjustment");
    gain.SetDataDef(c.sound);
    gain.SetIsTimeWarp(false);
    gain.SetNumberInputs(1);
    gain.AddParameterDef(amp);
    c.dict.RegisterOperationDef(gain);
    IAAFOperationDef comb = IfNew<IAAFOperationDef>(c, AUID_AAFOperationDef);
    comb.Initialize(kIfCombiner, L"Audio Channel Combiner", L"");
    comb.SetDataDef(c.sound);
    comb.SetIsTimeWarp(false);
    // Minus one stands for a variable number of inputs, which lets the composition attach six
    // segments to one combiner group.
    comb.SetNumberInputs(-1);
    comb.SetBypass(0);
    c.dict.RegisterOperationDef(comb);
}

// An attribute list of one Int32 tagged value, set as the writer does.
void IfAttribute(const IfContext& c, IAAFObject object, const aafUID_t& classID, const aafUID_t& propertyID,
                 const wchar_t* propertyName, const wchar_t* attribute, int32_t value)
{
    // Wraps one tagged value in the layers a vector property needs: the vector type gives its
    // element type, the element type turns the object into a reference value, the vector type
    // makes a one-element list of it, and the list is set on the object. classID is the class that
    // declares the property, which may be a base of the object's class: Component for an operation
    // group, for example.
    IAAFClassDef cd;
    IAAFTypeDef vectorType, int32Type;
    c.dict.LookupClassDef(classID, &cd);
    c.dict.LookupTypeDef(kAAFTypeID_TaggedValueStrongReferenceVector, &vectorType);
    c.dict.LookupTypeDef(kAAFTypeID_Int32, &int32Type);
    IAAFPropertyDef pd;
    // The property is registered the first time it is needed in a file; a later call finds it, and
    // propertyName then goes unused.
    if (AAFRESULT_FAILED(cd.LookupPropertyDef(propertyID, &pd)))
        cd.RegisterOptionalPropertyDef(propertyID, propertyName, vectorType, &pd);
    IAAFTaggedValue tv = IfNew<IAAFTaggedValue>(c, AUID_AAFTaggedValue);
    // The size has to match the Int32 type passed beside it, and value is a 4-byte int32_t.
    tv.Initialize(attribute, int32Type, 4, &value);
    IAAFTypeDefVariableArray va = IfAs<IAAFTypeDefVariableArray>(vectorType);
    IAAFTypeDef elem;
    va.GetType(&elem);
    IAAFTypeDefObjectRef ref = IfAs<IAAFTypeDefObjectRef>(elem);
    IAAFPropertyValue one, list;
    ref.CreateValue(IfAs<IAAFObject>(tv), &one);
    va.CreateValueFromValues(&one, 1, &list);
    object.SetPropertyValue(pd, list);
}

// Makes the effect a transition carries, with the same length as the transition. The definitions
// must be registered first. Without the level definition the group would come back with no
// parameter, and the tree would lack its ConstantValue line.
IAAFOperationGroup IfDissolve(const IfContext& c, aafLength_t len)
{
    IAAFOperationDef op;
    IAAFParameterDef level;
    c.dict.LookupOperationDef(kAAFOperationDef_MonoAudioDissolve, &op);
    IAAFOperationGroup g = IfNew<IAAFOperationGroup>(c, AUID_AAFOperationGroup);
    g.Initialize(c.sound, len, op);
    if (AAFRESULT_SUCCEEDED(c.dict.LookupParameterDef(kAAFParameterDef_Level, &level))) {
        IAAFConstantValue cv = IfNew<IAAFConstantValue>(c, AUID_AAFConstantValue);
        const aafRational_t one = {1, 1};
        cv.Initialize(level, sizeof(one), &one);
        g.AddParameter(IfAs<IAAFParameter>(cv));
    }
    return g;
}

// Appends a transition that overlaps the components on both sides by len, so it takes len away
// from the sequence's length. A neighbour shorter than len makes the sequence refuse it. cut is
// counted from the start of the transition: the fade-in uses 0, the 400-frame crossfade 200, its
// middle.
void IfTransition(const IfContext& c, IAAFSequence seq, aafLength_t len, aafPosition_t cut)
{
    IAAFTransition t = IfNew<IAAFTransition>(c, AUID_AAFTransition);
    t.Initialize(c.sound, len, cut, IfDissolve(c, len));
    seq.AppendComponent(IfAs<IAAFComponent>(t));
}

// Refers to slot 1 because that is the slot ID IfChain gives a master's slot. The start is left at
// its default, which the tree shows as 0.
IAAFSourceClip IfClip(const IfContext& c, const aafMobID_t& master, aafLength_t len)
{
    IAAFSourceClip clip = IfNew<IAAFSourceClip>(c, AUID_AAFSourceClip);
    aafSourceRef_t ref;
    ref.sourceID = master;
    ref.sourceSlotID = 1;
    clip.Initialize(c.sound, len, ref);
    return clip;
}

IAAFFiller IfFiller(const IfContext& c, aafLength_t len)
{
    IAAFFiller f = IfNew<IAAFFiller>(c, AUID_AAFFiller);
    f.Initialize(c.sound, len);
    return f;
}

// The composition of the interface's acceptance: a timecode slot, a track of
// filler, fade-in, gain group, crossfade and clip, a six-channel combined
// track, and an event slot of two markers.
void IfComposition(const IfContext& c, const aafMobID_t& m1, const aafMobID_t& m2)
{
    IAAFMob comp = IfAs<IAAFMob>(IfNew<IAAFCompositionMob>(c, AUID_AAFCompositionMob));
    comp.SetName(L"Tarnwell Timeline");
    IAAFTimecode tc = IfNew<IAAFTimecode>(c, AUID_AAFTimecode);
    // 86400 frames at 24 frames per second are 3600 seconds, so the timeline starts at one hour.
    // The slot runs at 48000 units per second, so the length of 96000 is two seconds and is not
    // counted in timecode frames.
    aafTimecode_t t;
    t.startFrame = 86400;
    t.fps = 24;
    tc.Initialize(kIfFrames * 2, &t);
    IAAFDataDef tcDef;
    c.dict.LookupDataDef(kAAFDataDef_Timecode, &tcDef);
    // Initialize takes no data definition for a timecode, so it is set separately here, as
    // timecode and not as sound.
    IfAs<IAAFComponent>(tc).SetDataDef(tcDef);
    comp.AppendNewTimelineSlot({48000, 1}, IfAs<IAAFSegment>(tc), 100, L"TC", 0, nullptr);
    // Has to come before the lookups and transitions below, which find the gain, the amplitude,
    // the dissolve and the combiner by ID in the dictionary.
    IfRegisterDefinitions(c);

    // Segments add to the length and transitions take away from it: 1100 - 100 + 48000 - 400 +
    // 48000 = 96600, the length shown in kIfTree. This is also the first Sequence object made in
    // the file, and the rule cases count on that when they ask for the first one.
    IAAFSequence seq = IfNew<IAAFSequence>(c, AUID_AAFSequence);
    seq.Initialize(c.sound);
    // The sequence may not begin with a transition, so the fade-in needs a filler before it. Of
    // its 1100 frames the last 100 lie under the fade, and the gain group therefore starts at
    // 1000.
    seq.AppendComponent(IfAs<IAAFComponent>(IfFiller(c, 1100)));
    IfTransition(c, seq, 100, 0);
    IAAFOperationDef gainDef;
    IAAFParameterDef ampDef;
    c.dict.LookupOperationDef(kAAFOperationDef_MonoAudioGain, &gainDef);
    c.dict.LookupParameterDef(kAAFParameterDef_Amplitude, &ampDef);
    IAAFOperationGroup gain = IfNew<IAAFOperationGroup>(c, AUID_AAFOperationGroup);
    gain.Initialize(c.sound, kIfFrames, gainDef);
    gain.AppendInputSegment(IfAs<IAAFSegment>(IfClip(c, m1, kIfFrames)));
    IAAFConstantValue amp = IfNew<IAAFConstantValue>(c, AUID_AAFConstantValue);
    // Equal to exactly 2, since 85899345 * 2 = 171798690, but left unreduced. The tree has to show
    // the same pair, which proves that the fraction is stored as given and not simplified.
    const aafRational_t g = {171798690, 85899345};
    amp.Initialize(ampDef, sizeof(g), &g);
    gain.AddParameter(IfAs<IAAFParameter>(amp));
    seq.AppendComponent(IfAs<IAAFComponent>(gain));
    IfTransition(c, seq, 400, 200);
    seq.AppendComponent(IfAs<IAAFComponent>(IfClip(c, m2, kIfFrames)));
    comp.AppendNewTimelineSlot({48000, 1}, IfAs<IAAFSegment>(seq), 1, L"Track 1", 0, nullptr);

    IAAFOperationDef combDef;
    c.dict.LookupOperationDef(kIfCombiner, &combDef);
    IAAFOperationGroup comb = IfNew<IAAFOperationGroup>(c, AUID_AAFOperationGroup);
    comb.Initialize(c.sound, kIfFrames, combDef);
    // Seats 0 and 1 take the two masters and the other four take fillers of the same length, so
    // the inputs hold their order and the group has six even where a channel is empty.
    for (int seat = 0; seat < 6; seat++) {
        if (seat < 2)
            comb.AppendInputSegment(IfAs<IAAFSegment>(IfClip(c, seat == 0 ? m1 : m2, kIfFrames)));
        else
            comb.AppendInputSegment(IfAs<IAAFSegment>(IfFiller(c, kIfFrames)));
    }
    // The list is declared on Component, the base class, while the object is an operation group.
    // In the tree the tagged value therefore stands below the combiner group, after its inputs.
    IfAttribute(c, IfAs<IAAFObject>(comb), AUID_AAFComponent, kIfComponentAttributes, L"ComponentAttributeList",
                L"_IGNORE_TRACKING", 0);
    IAAFSequence seq2 = IfNew<IAAFSequence>(c, AUID_AAFSequence);
    seq2.Initialize(c.sound);
    seq2.AppendComponent(IfAs<IAAFComponent>(comb));
    // This slot is asked for, unlike the earlier ones, because the track format attribute is set
    // on the slot and not on its segment.
    IAAFTimelineMobSlot slot2;
    comp.AppendNewTimelineSlot({48000, 1}, IfAs<IAAFSegment>(seq2), 2, L"Track 2", 0, &slot2);
    IfAttribute(c, IfAs<IAAFObject>(slot2), AUID_AAFTimelineMobSlot, kIfSlotAttributes, L"TimelineMobAttributeList",
                L"_TRACK_FORMAT", 3);

    IAAFSequence marks = IfNew<IAAFSequence>(c, AUID_AAFSequence);
    marks.Initialize(c.sound);
    // The second name has an accented letter and an emoji above U+FFFF, which needs two UTF-16
    // units when stored. The tree's last line shows whether both came back whole.
    const struct {
        aafPosition_t pos;
        const wchar_t* name;
    } markers[] = {{4800, L"Door"}, {24000, L"Caf\u00e9 \U0001F6AA"}};
    for (const auto& m : markers) {
        IAAFCommentMarker cm = IfNew<IAAFCommentMarker>(c, AUID_AAFCommentMarker);
        IAAFEvent ev = IfAs<IAAFEvent>(cm);
        ev.SetPosition(m.pos);
        ev.SetComment(m.name);
        IAAFComponent comp1 = IfAs<IAAFComponent>(cm);
        comp1.SetDataDef(c.sound);
        // Markers take up no time. Their place comes from SetPosition alone, so the sequence's
        // length stays 0 however many there are.
        comp1.SetLength(0);
        marks.AppendComponent(comp1);
    }
    IAAFEventMobSlot es = IfNew<IAAFEventMobSlot>(c, AUID_AAFEventMobSlot);
    es.SetEditRate({48000, 1});
    IAAFMobSlot ms = IfAs<IAAFMobSlot>(es);
    ms.SetSegment(IfAs<IAAFSegment>(marks));
    // Three slots exist by now, with IDs 100, 1 and 2, so the event slot gets 3 + 1 = 4. The count
    // is taken before the slot is appended, and the ID must differ from those in use, as the rules
    // refuse a repeated one.
    aafNumSlots_t n = 0;
    comp.CountSlots(&n);
    ms.SetSlotID(n + 1);
    comp.AppendSlot(ms);
    c.header.AddMob(comp);
}

// A folder with the two WAVs the chains name.
std::string IfFolder(const char* hint)
{
    // The two files have to agree with the descriptors made by IfChain in rate, bit depth and
    // frame count, and their names with the URLs made by IfBuild. The checks use EXPECT because an
    // ASSERT cannot return from a function that gives back a string.
    const std::string dir = TestEnv::MakeScratchDir(hint);
    fs::create_directories(dir + "/Audio Files");
    WavFixture::Spec spec;
    spec.channels = 1;
    spec.rate = 48000;
    spec.bits = 24;
    spec.frames = kIfFrames;
    EXPECT_TRUE(WavFixture::Write(dir + "/Audio Files/Door.wav", spec));
    EXPECT_TRUE(WavFixture::Write(dir + "/Audio Files/Step.wav", spec));
    return dir;
}

// The whole file of the acceptance, open and not yet saved.
bool IfBuild(const std::string& path, IfContext& c)
{
    // A false return comes from opening alone; the calls that follow are not checked here, and
    // mistakes in them show when the tree or the rules are read.
    if (!IfOpen(path, c))
        return false;
    // The essence's absolute file URLs, as the writer names them.
    const std::string folder = fs::absolute(path).parent_path().lexically_normal().string();
    const std::wstring door = ToWide(AAFLocatorURL(folder + "/Audio Files/Door.wav"));
    const std::wstring step = ToWide(AAFLocatorURL(folder + "/Audio Files/Step.wav"));
    // The order fixes the order of the mobs: file and master for Door, file and master for Step,
    // then the composition as the fifth. The stored entry {4} in the rule cases relies on it,
    // counting from zero.
    const aafMobID_t m1 = IfChain(c, L"Door", door.c_str());
    const aafMobID_t m2 = IfChain(c, L"Step", step.c_str());
    IfComposition(c, m1, m2);
    return true;
}

// The expected reading of the file IfBuild makes, compared as text, so every space, number and
// line order counts. A change to any helper above that alters a length, an ID or the order of the
// calls has to be made here as well. The sources' empty ref marks the end of a chain.
const char* const kIfTree = R"(SourceMob name="Door"
  TimelineMobSlot id=1 name="Audio" rate=48000/1
    SourceClip len=48000 start=0 slot=0 ref=""
MasterMob name="Door"
  TimelineMobSlot id=1 name="Audio" rate=48000/1
    SourceClip len=48000 start=0 slot=1 ref="Door"
SourceMob name="Step"
  TimelineMobSlot id=1 name="Audio" rate=48000/1
    SourceClip len=48000 start=0 slot=0 ref=""
MasterMob name="Step"
  TimelineMobSlot id=1 name="Audio" rate=48000/1
    SourceClip len=48000 start=0 slot=1 ref="Step"
CompositionMob name="Tarnwell Timeline"
  TimelineMobSlot id=100 name="TC" rate=48000/1
    Timecode len=96000 tc=86400 fps=24
  TimelineMobSlot id=1 name="Track 1" rate=48000/1
    Sequence len=96600
      Filler len=1100
      Transition len=100 cut=0
        OperationGroup len=100 op="Mono Audio Dissolve"
          ConstantValue value=1/1 param="Level"
      OperationGroup len=48000 op="Mono Audio Gain"
        SourceClip len=48000 start=0 slot=1 ref="Door"
        ConstantValue value=171798690/85899345 param="Amplitude"
      Transition len=400 cut=200
        OperationGroup len=400 op="Mono Audio Dissolve"
          ConstantValue value=1/1 param="Level"
      SourceClip len=48000 start=0 slot=1 ref="Step"
  TimelineMobSlot id=2 name="Track 2" rate=48000/1
    Sequence len=48000
      OperationGroup len=48000 op="Audio Channel Combiner"
        SourceClip len=48000 start=0 slot=1 ref="Door"
        SourceClip len=48000 start=0 slot=1 ref="Step"
        Filler len=48000
        Filler len=48000
        Filler len=48000
        Filler len=48000
        TaggedValue tag="_IGNORE_TRACKING" value=0
    TaggedValue tag="_TRACK_FORMAT" value=3
  EventMobSlot id=4 rate=48000/1
    Sequence len=0
      CommentMarker len=0 pos=4800 comment="Door"
      CommentMarker len=0 pos=24000 comment="Café 🚪"
)";

} // namespace

TEST(AAFInterfaces, TheWritersCallsBuildTheTreeBothReadingsAndTheRulesAgreeOn)
{
    const std::string dir = IfFolder("aaf-iface");
    const std::string path = dir + "/interfaces-composition.aaf";
    IfContext c;
    ASSERT_TRUE(IfBuild(path, c));
    EXPECT_FALSE(fs::exists(path)); // nothing before Save
    ASSERT_EQ(c.file.Save(), AAFRESULT_SUCCESS) << AAFInterfaces::LastFailure();
    ASSERT_EQ(c.file.Close(), AAFRESULT_SUCCESS);
    EXPECT_EQ(AAFInterfaces::OpenFiles(), 0u);
    // The folder must hold the audio folder and the new file and nothing else, so a temporary file
    // left behind by the save would fail here.
    std::set<std::string> names;
    for (const fs::directory_entry& e : fs::directory_iterator(dir))
        names.insert(e.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"Audio Files", "interfaces-composition.aaf"}));
    // The file is read from disk after the close, so both comparisons rest on the stored bytes and
    // not on the objects still in memory.
    const AAFTestFile::Readings r = AAFTestFile::Check(path, kIfTree);
    EXPECT_EQ(r.failure, "");
    EXPECT_EQ(AAFTestFile::Tree(path), kIfTree);
}

namespace {

// The nth object of exactly this class.
AAFFile::ObjectId IfFind(const AAFFile::File& f, const char* cls, int nth = 0)
{
    // Starts at 1, leaving index 0 out. Objects without an owner are passed over, so an instance
    // that was made but never attached is not found. nth goes down only on a full match because it
    // stands last in the condition: with nth = 1 the first match is skipped and the second
    // returned.
    for (size_t i = 1; i < f.objects.size(); i++) {
        const AAFModel::ClassInfo* c = AAFFile::ClassOf(f, (AAFFile::ObjectId)i);
        if (c && c->name == cls && f.objects[i].owner != AAFFile::kNone && nth-- == 0)
            return (AAFFile::ObjectId)i;
    }
    return AAFFile::kNone;
}

// Gives a pointer into the object's own values, so writing through it changes the graph at once,
// with none of the interfaces' checks. It is null when the property is absent, and the rule cases
// use it directly, relying on IfBuild having set the property.
AAFFile::Value* IfValue(AAFFile::File& f, AAFFile::ObjectId id, uint16_t pid)
{
    for (AAFFile::Value& v : f.objects[id].values)
        if (v.pid == pid)
            return &v;
    return nullptr;
}

// Collects the number after each "rule " in the report. Text with two lines for rule 4 gives the
// set {4}, so a rule may complain more than once in a case, while a second rule makes the set
// differ. An empty report gives an empty set.
std::set<int> IfRuleNumbers(const std::string& rules)
{
    std::set<int> out;
    size_t at = 0;
    while ((at = rules.find("rule ", at)) != std::string::npos) {
        out.insert(std::atoi(rules.c_str() + at + 5));
        at += 5;
    }
    return out;
}

// Finds a direct child by its exact name, or null. A deeper entry is reached by nesting the calls,
// as the repeated MobID case does.
CompoundFile::Entry* IfChild(CompoundFile::Entry& e, const std::string& name)
{
    for (CompoundFile::Entry& c : e.children)
        if (c.name == name)
            return &c;
    return nullptr;
}

} // namespace

// Each graph breaks one rule through a bypass of the facade's own checks;
// the rules name that rule and no other.
TEST(AAFInterfaces, EachStrictRuleBitesAlone)
{
    using F = AAFFile::File;
    // A case does its damage at one of two points. breakIt changes the live objects before they
    // are laid out as storage, and breakStored changes the laid-out entries just before they are
    // written. The one not used is null and is skipped.
    struct Case {
        const char* what;
        int rule;
        std::function<void(const IfContext&, F&)> breakIt;
        std::function<void(CompoundFile::Entry&, F&)> breakStored;
    };
    auto rat = [](int n) { return AAFFile::BytesRational({n, 1}); };
    const Case cases[] = {
        {"two compositions", 1,
         [](const IfContext& c, F&) {
             // An empty second composition is enough. AddMob takes it because its MobID is new;
             // only the rules limit a file to one composition.
             IAAFMob m = IfAs<IAAFMob>(IfNew<IAAFCompositionMob>(c, AUID_AAFCompositionMob));
             c.header.AddMob(m);
         },
         nullptr},
        {"a zero MobID", 2,
         [](const IfContext&, F& f) { IfValue(f, IfFind(f, "CompositionMob"), 0x4401)->data.assign(32, 0); }, nullptr},
        {"a repeated MobID", 2, nullptr,
         [](CompoundFile::Entry& root, F& f) {
             // The composition (the fifth mob) stored with the first master
             // mob's MobID while its set key stays its own.
             CompoundFile::Entry* mob =
                 IfChild(*IfChild(*IfChild(*IfChild(root, "Header-2"), "Content-3b03"), "Mobs-1901{4}"), "properties");
             // The mob's properties are stored together as one stream, so they are decoded, the
             // MobID is swapped and the whole stream is encoded again.
             std::vector<AAFStored::Property> props;
             std::string reason;
             ASSERT_TRUE(AAFStored::DecodeProperties(mob->data.data(), mob->data.size(), props, reason));
             for (AAFStored::Property& p : props)
                 if (p.pid == 0x4401)
                     p.value = IfValue(f, IfFind(f, "MasterMob"), 0x4401)->data;
             ASSERT_TRUE(AAFStored::EncodeProperties(props, mob->data, reason));
         }},
        {"a clip naming a missing mob", 3,
         [](const IfContext&, F& f) {
             // A freshly made ID that no mob in the file carries, so the reference leads nowhere
             // while still being well formed.
             AAFStored::MobID id;
             std::string reason;
             ASSERT_TRUE(AAFFile::MintMobID(f, id, reason));
             // The last clip of the first track.
             const AAFFile::ObjectId seq = IfFind(f, "Sequence");
             // The first sequence is track 1 and its last component is the Step clip, placed there
             // directly. The gain group's clip lies one level deeper and is not reached this way.
             const AAFFile::ObjectId clip = IfValue(f, seq, 0x1001)->objects.back();
             IfValue(f, clip, 0x1101)->data = AAFFile::BytesMobID(id);
         },
         nullptr},
        {"a descriptor rate unlike its slot's", 4,
         [&](const IfContext&, F& f) { IfValue(f, IfFind(f, "WAVEDescriptor"), 0x3001)->data = rat(44100); }, nullptr},
        {"a length unlike the WAV on disk", 4,
         [](const IfContext&, F& f) {
             // One frame short, 47999 against the 48000 in the WAV, so the case also shows that
             // the comparison allows no tolerance.
             IfValue(f, IfFind(f, "WAVEDescriptor"), 0x3002)->data = AAFFile::BytesI64(kIfFrames - 1);
         },
         nullptr},
        {"a summary saying 16 bits", 4,
         [](const IfContext&, F& f) { IfValue(f, IfFind(f, "WAVEDescriptor"), 0x3801)->data[34] = 16; }, nullptr},
        {"a locator to a missing file", 4,
         [](const IfContext&, F& f) {
             std::vector<uint8_t> b;
             AAFFile::BytesString("file:///nonexistent/Audio%20Files/Missing.wav", b);
             IfValue(f, IfFind(f, "NetworkLocator"), 0x4001)->data = b;
         },
         nullptr},
        // The form the writer once wrote: the path from the AAF's folder,
        // which a file URL reads from the root.
        {"a locator relative to the AAF's folder", 4,
         [](const IfContext&, F& f) {
             std::vector<uint8_t> b;
             AAFFile::BytesString("file:///Audio%20Files/Door.wav", b);
             IfValue(f, IfFind(f, "NetworkLocator"), 0x4001)->data = b;
         },
         nullptr},
        {"a locator naming another host", 4,
         [](const IfContext&, F& f) {
             std::vector<uint8_t> b;
             AAFFile::BytesString("file://server/Audio%20Files/Door.wav", b);
             IfValue(f, IfFind(f, "NetworkLocator"), 0x4001)->data = b;
         },
         nullptr},
        {"a sequence length off by one", 6,
         [](const IfContext&, F& f) {
             // Reads the stored 96600 and writes back 96601, leaving the components alone, so that
             // only the sum no longer agrees.
             const AAFFile::ObjectId seq = IfFind(f, "Sequence");
             AAFStored::Reader r(IfValue(f, seq, 0x0202)->data);
             IfValue(f, seq, 0x0202)->data = AAFFile::BytesI64(r.I64() + 1);
         },
         nullptr},
        {"a transition first", 6,
         [](const IfContext& c, F& f) {
             IAAFTransition t = IfNew<IAAFTransition>(c, AUID_AAFTransition);
             t.Initialize(c.sound, 100, 0, IfDissolve(c, 100));
             const AAFFile::ObjectId seq = IfFind(f, "Sequence");
             // Taken after the transition and its group are made, since new objects are added to
             // f.objects and a reference into it should not be held across that. AppendComponent
             // would refuse a leading transition, so the list is changed directly.
             std::vector<AAFFile::ObjectId>& list = IfValue(f, seq, 0x1001)->objects;
             list.insert(list.begin(), t.h.object);
             // The owner has to be set by hand as well, which AppendComponent would otherwise do.
             // Without it the transition would sit in the list while belonging to nothing.
             f.objects[t.h.object].owner = seq;
         },
         nullptr},
        {"slot ID 100 twice", 7,
         [](const IfContext&, F& f) {
             const AAFFile::ObjectId comp = IfFind(f, "CompositionMob");
             // Entry 1 of the composition's slots is Track 1. Its ID goes from 1 to 100, which the
             // timecode slot already has.
             IfValue(f, IfValue(f, comp, 0x4403)->objects[1], 0x4801)->data = AAFFile::BytesU32(100);
         },
         nullptr},
        {"a transition without its operation definition", 8,
         [](const IfContext&, F& f) {
             // Drops the dissolve from the dictionary's list only. The operation groups still
             // refer to it, so what they name is no longer among the file's definitions.
             std::vector<AAFFile::ObjectId>& defs = IfValue(f, f.dictionary, 0x2603)->objects;
             const std::vector<uint8_t> key = AAFFile::BytesAUID(kAAFOperationDef_MonoAudioDissolve);
             for (size_t i = 0; i < defs.size(); i++)
                 if (AAFFile::Find(f, defs[i], "Identification")->data == key)
                     defs.erase(defs.begin() + (long)i);
         },
         nullptr},
    };
    int n = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        // Each case gets a folder with its own WAVs, because the rules open them: without them the
        // locator checks of rule 4 would answer in every case and hide the rule under test.
        const std::string dir = IfFolder("aaf-rule");
        const std::string path = dir + "/rule-" + std::to_string(n++) + ".aaf";
        IfContext c;
        ASSERT_TRUE(IfBuild(path, c));
        AAFFile::File& f = *AAFInterfaces::FileOf(c.file.h);
        if (k.breakIt)
            k.breakIt(c, f);
        CompoundFile::Entry root;
        std::string reason;
        // Lays out and writes the graph without going through IAAFFile::Save, so damage made on
        // purpose reaches the disk.
        ASSERT_TRUE(AAFFile::BuildRoot(f, root, reason)) << reason;
        if (k.breakStored)
            k.breakStored(root, f);
        ASSERT_TRUE(CompoundFile::Save(root, path, reason)) << reason;
        c.file.Close();
        const std::string rules = AAFTestFile::Rules(path);
        // Compares whole sets: a rule that stays silent fails the case, and so does a second rule
        // that answers as well.
        EXPECT_EQ(IfRuleNumbers(rules), std::set<int>{k.rule}) << rules;
    }
}

// Every method of every view, called on null handles and on handles of a
// closed file, returns an error and touches nothing.
TEST(AAFInterfaces, EveryMethodAnswersNullAndDeadHandlesWithAnError)
{
    // Holds one view of each kind, so a single table of calls can run on null handles and again on
    // dead ones. The arguments come from the same Views as the object called, so both are null or
    // dead together.
    struct Views {
        IAAFFile file;
        IAAFHeader header;
        IAAFDictionary dict;
        IAAFDataDef dataDef;
        IAAFClassDef classDef;
        IAAFTypeDef typeDef;
        IAAFTypeDefVariableArray varArray;
        IAAFTypeDefObjectRef objRef;
        IAAFPropertyDef propDef;
        IAAFPropertyValue value;
        IAAFObject object;
        IAAFMob mob;
        IAAFSourceMob sourceMob;
        IAAFMobSlot slot;
        IAAFEventMobSlot eventSlot;
        IAAFTimelineMobSlot timelineSlot;
        IAAFSegment segment;
        IAAFComponent component;
        IAAFSourceClip clip;
        IAAFFiller filler;
        IAAFTimecode timecode;
        IAAFSequence sequence;
        IAAFTransition transition;
        IAAFOperationGroup group;
        IAAFOperationDef opDef;
        IAAFParameterDef paramDef;
        IAAFInterpolationDef interpDef;
        IAAFParameter parameter;
        IAAFConstantValue constant;
        IAAFVaryingValue varying;
        IAAFControlPoint point;
        IAAFEvent event;
        IAAFTaggedValue tagged;
        IAAFLocator locator;
        IAAFEssenceDescriptor essence;
        IAAFFileDescriptor fileDesc;
        IAAFWAVEDescriptor wave;
    };
    const aafRational_t one = {1, 1};
    using Call = std::function<AAFRESULT(const Views&)>;
    // A method added to the interfaces needs an entry here to be covered. Each call puts its
    // result in a local of its own, so no call feeds another and their order does not matter. The
    // name is printed when a call wrongly succeeds.
    const std::vector<std::pair<const char*, Call>> calls = {
        {"IAAFFile::GetHeader",
         [](const Views& v) {
             IAAFHeader o;
             return v.file.GetHeader(&o);
         }},
        {"IAAFFile::Save", [](const Views& v) { return v.file.Save(); }},
        {"IAAFFile::Close", [](const Views& v) { return v.file.Close(); }},
        {"IAAFFile::SaveAndClose", [](const Views& v) { return v.file.SaveAndClose(); }},
        {"IAAFHeader::GetDictionary",
         [](const Views& v) {
             IAAFDictionary o;
             return v.header.GetDictionary(&o);
         }},
        {"IAAFHeader::AddMob", [](const Views& v) { return v.header.AddMob(v.mob); }},
        {"IAAFDictionary::LookupClassDef",
         [](const Views& v) {
             IAAFClassDef o;
             return v.dict.LookupClassDef(AUID_AAFSequence, &o);
         }},
        {"IAAFDictionary::LookupTypeDef",
         [](const Views& v) {
             IAAFTypeDef o;
             return v.dict.LookupTypeDef(kAAFTypeID_Int32, &o);
         }},
        {"IAAFDictionary::LookupDataDef",
         [](const Views& v) {
             IAAFDataDef o;
             return v.dict.LookupDataDef(kAAFDataDef_Sound, &o);
         }},
        {"IAAFDictionary::LookupOperationDef",
         [](const Views& v) {
             IAAFOperationDef o;
             return v.dict.LookupOperationDef(kAAFOperationDef_MonoAudioGain, &o);
         }},
        {"IAAFDictionary::LookupParameterDef",
         [](const Views& v) {
             IAAFParameterDef o;
             return v.dict.LookupParameterDef(kAAFParameterDef_Level, &o);
         }},
        {"IAAFDictionary::LookupInterpolationDef",
         [](const Views& v) {
             IAAFInterpolationDef o;
             return v.dict.LookupInterpolationDef(kAAFInterpolationDef_Linear, &o);
         }},
        {"IAAFDictionary::RegisterOperationDef", [](const Views& v) { return v.dict.RegisterOperationDef(v.opDef); }},
        {"IAAFDictionary::RegisterParameterDef",
         [](const Views& v) { return v.dict.RegisterParameterDef(v.paramDef); }},
        {"IAAFDictionary::RegisterInterpolationDef",
         [](const Views& v) { return v.dict.RegisterInterpolationDef(v.interpDef); }},
        {"IAAFClassDef::CreateInstance",
         [](const Views& v) {
             IAAFSequence o;
             return v.classDef.CreateInstance(&o);
         }},
        {"IAAFClassDef::LookupPropertyDef",
         [](const Views& v) {
             IAAFPropertyDef o;
             return v.classDef.LookupPropertyDef(kIfComponentAttributes, &o);
         }},
        {"IAAFClassDef::RegisterOptionalPropertyDef",
         [](const Views& v) {
             IAAFPropertyDef o;
             return v.classDef.RegisterOptionalPropertyDef(kIfComponentAttributes, L"X", v.typeDef, &o);
         }},
        {"IAAFTypeDefVariableArray::GetType",
         [](const Views& v) {
             IAAFTypeDef o;
             return v.varArray.GetType(&o);
         }},
        {"IAAFTypeDefVariableArray::CreateValueFromValues",
         [](const Views& v) {
             IAAFPropertyValue o;
             return v.varArray.CreateValueFromValues(&v.value, 1, &o);
         }},
        {"IAAFTypeDefObjectRef::CreateValue",
         [](const Views& v) {
             IAAFPropertyValue o;
             return v.objRef.CreateValue(v.object, &o);
         }},
        {"IAAFObject::SetPropertyValue", [](const Views& v) { return v.object.SetPropertyValue(v.propDef, v.value); }},
        {"IAAFMob::SetName", [](const Views& v) { return v.mob.SetName(L"x"); }},
        {"IAAFMob::GetMobID",
         [](const Views& v) {
             aafMobID_t o;
             return v.mob.GetMobID(&o);
         }},
        {"IAAFMob::CountSlots",
         [](const Views& v) {
             aafNumSlots_t o;
             return v.mob.CountSlots(&o);
         }},
        {"IAAFMob::AppendSlot", [](const Views& v) { return v.mob.AppendSlot(v.slot); }},
        {"IAAFMob::AppendNewTimelineSlot",
         [](const Views& v) {
             IAAFTimelineMobSlot o;
             return v.mob.AppendNewTimelineSlot({1, 1}, v.segment, 9, L"x", 0, &o);
         }},
        {"IAAFSourceMob::SetEssenceDescriptor",
         [](const Views& v) { return v.sourceMob.SetEssenceDescriptor(v.essence); }},
        {"IAAFMobSlot::SetSegment", [](const Views& v) { return v.slot.SetSegment(v.segment); }},
        {"IAAFMobSlot::SetSlotID", [](const Views& v) { return v.slot.SetSlotID(7); }},
        {"IAAFEventMobSlot::SetEditRate", [&](const Views& v) { return v.eventSlot.SetEditRate(one); }},
        {"IAAFComponent::SetDataDef", [](const Views& v) { return v.component.SetDataDef(v.dataDef); }},
        {"IAAFComponent::SetLength", [](const Views& v) { return v.component.SetLength(5); }},
        {"IAAFSourceClip::Initialize",
         [](const Views& v) { return v.clip.Initialize(v.dataDef, 5, aafSourceRef_t()); }},
        {"IAAFFiller::Initialize", [](const Views& v) { return v.filler.Initialize(v.dataDef, 5); }},
        {"IAAFTimecode::Initialize",
         [](const Views& v) {
             aafTimecode_t t;
             return v.timecode.Initialize(5, &t);
         }},
        {"IAAFSequence::Initialize", [](const Views& v) { return v.sequence.Initialize(v.dataDef); }},
        {"IAAFSequence::AppendComponent", [](const Views& v) { return v.sequence.AppendComponent(v.component); }},
        {"IAAFTransition::Initialize",
         [](const Views& v) { return v.transition.Initialize(v.dataDef, 5, 0, v.group); }},
        {"IAAFOperationGroup::Initialize", [](const Views& v) { return v.group.Initialize(v.dataDef, 5, v.opDef); }},
        {"IAAFOperationGroup::AppendInputSegment",
         [](const Views& v) { return v.group.AppendInputSegment(v.segment); }},
        {"IAAFOperationGroup::AddParameter", [](const Views& v) { return v.group.AddParameter(v.parameter); }},
        {"IAAFOperationDef::Initialize", [](const Views& v) { return v.opDef.Initialize(kIfCombiner, L"x", L"y"); }},
        {"IAAFOperationDef::SetDataDef", [](const Views& v) { return v.opDef.SetDataDef(v.dataDef); }},
        {"IAAFOperationDef::SetIsTimeWarp", [](const Views& v) { return v.opDef.SetIsTimeWarp(false); }},
        {"IAAFOperationDef::SetNumberInputs", [](const Views& v) { return v.opDef.SetNumberInputs(1); }},
        {"IAAFOperationDef::SetBypass", [](const Views& v) { return v.opDef.SetBypass(0); }},
        {"IAAFOperationDef::AddParameterDef", [](const Views& v) { return v.opDef.AddParameterDef(v.paramDef); }},
        {"IAAFParameterDef::Initialize",
         [](const Views& v) { return v.paramDef.Initialize(kAAFParameterDef_Level, L"x", L"y", v.typeDef); }},
        {"IAAFInterpolationDef::Initialize",
         [](const Views& v) { return v.interpDef.Initialize(kAAFInterpolationDef_Linear, L"x", L"y"); }},
        {"IAAFConstantValue::Initialize",
         [&](const Views& v) { return v.constant.Initialize(v.paramDef, sizeof(one), &one); }},
        {"IAAFVaryingValue::Initialize", [](const Views& v) { return v.varying.Initialize(v.paramDef, v.interpDef); }},
        {"IAAFVaryingValue::AddControlPoint", [](const Views& v) { return v.varying.AddControlPoint(v.point); }},
        {"IAAFControlPoint::Initialize",
         [&](const Views& v) { return v.point.Initialize(v.varying, one, sizeof(one), &one); }},
        {"IAAFEvent::SetPosition", [](const Views& v) { return v.event.SetPosition(5); }},
        {"IAAFEvent::SetComment", [](const Views& v) { return v.event.SetComment(L"x"); }},
        {"IAAFTaggedValue::Initialize",
         [](const Views& v) {
             int32_t x = 0;
             return v.tagged.Initialize(L"x", v.typeDef, 4, &x);
         }},
        {"IAAFLocator::SetPath", [](const Views& v) { return v.locator.SetPath(L"file:///x"); }},
        {"IAAFEssenceDescriptor::AppendLocator", [](const Views& v) { return v.essence.AppendLocator(v.locator); }},
        {"IAAFFileDescriptor::SetSampleRate", [&](const Views& v) { return v.fileDesc.SetSampleRate(one); }},
        {"IAAFFileDescriptor::SetLength", [](const Views& v) { return v.fileDesc.SetLength(5); }},
        {"IAAFWAVEDescriptor::SetSummary",
         [](const Views& v) {
             const char s[4] = {};
             return v.wave.SetSummary(4, s);
         }},
        {"IAAFPluginManager::RegisterSharedPlugins",
         [](const Views&) { return IAAFPluginManager().RegisterSharedPlugins(); }},
        {"QueryInterface",
         [](const Views& v) {
             IAAFMob o;
             return v.object.QueryInterface(&o);
         }},
    };
    const Views null;
    // A default-constructed view has a null handle, so these calls must fail without any file
    // being open.
    for (const auto& c : calls)
        EXPECT_TRUE(AAFRESULT_FAILED(c.second(null))) << c.first << " on null handles";

    // Live handles of every kind, then the file closed under them.
    const std::string dir = IfFolder("aaf-dead");
    IfContext c;
    ASSERT_TRUE(IfBuild(dir + "/dead.aaf", c));
    // Filled with real objects of the file just built. Copies of c's views refer to the same file,
    // so closing it through c.file kills them too.
    Views v;
    v.file = c.file;
    v.header = c.header;
    v.dict = c.dict;
    v.dataDef = c.sound;
    c.dict.LookupClassDef(AUID_AAFComponent, &v.classDef);
    c.dict.LookupTypeDef(kAAFTypeID_TaggedValueStrongReferenceVector, &v.typeDef);
    v.varArray = IfAs<IAAFTypeDefVariableArray>(v.typeDef);
    IAAFTypeDef elem;
    v.varArray.GetType(&elem);
    v.objRef = IfAs<IAAFTypeDefObjectRef>(elem);
    // Found because building the composition has already registered this property on Component
    // through IfAttribute. In a file that was only opened it would be missing and the handle would
    // stay null.
    v.classDef.LookupPropertyDef(kIfComponentAttributes, &v.propDef);
    v.tagged = IfNew<IAAFTaggedValue>(c, AUID_AAFTaggedValue);
    v.objRef.CreateValue(IfAs<IAAFObject>(v.tagged), &v.value);
    v.mob = IfAs<IAAFMob>(IfNew<IAAFMasterMob>(c, AUID_AAFMasterMob));
    v.sourceMob = IfNew<IAAFSourceMob>(c, AUID_AAFSourceMob);
    v.eventSlot = IfNew<IAAFEventMobSlot>(c, AUID_AAFEventMobSlot);
    v.slot = IfAs<IAAFMobSlot>(v.eventSlot);
    v.timelineSlot = IfNew<IAAFTimelineMobSlot>(c, AUID_AAFTimelineMobSlot);
    v.clip = IfNew<IAAFSourceClip>(c, AUID_AAFSourceClip);
    v.segment = IfAs<IAAFSegment>(v.clip);
    v.component = IfAs<IAAFComponent>(v.clip);
    v.object = IfAs<IAAFObject>(v.clip);
    v.filler = IfNew<IAAFFiller>(c, AUID_AAFFiller);
    v.timecode = IfNew<IAAFTimecode>(c, AUID_AAFTimecode);
    v.sequence = IfNew<IAAFSequence>(c, AUID_AAFSequence);
    v.transition = IfNew<IAAFTransition>(c, AUID_AAFTransition);
    v.group = IfNew<IAAFOperationGroup>(c, AUID_AAFOperationGroup);
    c.dict.LookupOperationDef(kAAFOperationDef_MonoAudioGain, &v.opDef);
    c.dict.LookupParameterDef(kAAFParameterDef_Level, &v.paramDef);
    c.dict.LookupInterpolationDef(kAAFInterpolationDef_Linear, &v.interpDef);
    v.constant = IfNew<IAAFConstantValue>(c, AUID_AAFConstantValue);
    v.parameter = IfAs<IAAFParameter>(v.constant);
    v.varying = IfNew<IAAFVaryingValue>(c, AUID_AAFVaryingValue);
    v.point = IfNew<IAAFControlPoint>(c, AUID_AAFControlPoint);
    v.event = IfAs<IAAFEvent>(IfNew<IAAFCommentMarker>(c, AUID_AAFCommentMarker));
    v.wave = IfNew<IAAFWAVEDescriptor>(c, AUID_AAFWAVEDescriptor);
    v.fileDesc = IfAs<IAAFFileDescriptor>(v.wave);
    v.essence = IfAs<IAAFEssenceDescriptor>(v.wave);
    v.locator = IfAs<IAAFLocator>(IfNew<IAAFNetworkLocator>(c, AUID_AAFNetworkLocator));
    // Every view is live before the close.
    for (const AAFHandle* h :
         {&v.header.h, &v.dict.h,    &v.dataDef.h,  &v.classDef.h,  &v.typeDef.h,   &v.varArray.h,
          &v.objRef.h, &v.propDef.h, &v.value.h,    &v.object.h,    &v.mob.h,       &v.sourceMob.h,
          &v.slot.h,   &v.segment.h, &v.filler.h,   &v.timecode.h,  &v.sequence.h,  &v.transition.h,
          &v.group.h,  &v.opDef.h,   &v.paramDef.h, &v.interpDef.h, &v.parameter.h, &v.varying.h,
          &v.point.h,  &v.event.h,   &v.tagged.h,   &v.locator.h,   &v.wave.h})
        EXPECT_NE(h->file, 0u);
    // The check above rules out null handles, so the failures that follow come from the close and
    // not from views that were never filled.
    ASSERT_EQ(c.file.Close(), AAFRESULT_SUCCESS);
    for (const auto& call : calls) {
        if (std::string(call.first) == "IAAFPluginManager::RegisterSharedPlugins")
            continue; // the manager is no file's
        EXPECT_TRUE(AAFRESULT_FAILED(call.second(v))) << call.first << " after Close";
    }
    // The exact code matters here: saving after the close must say that the file is not open. The
    // calls above also tried Save and SaveAndClose, and the check below shows that none of them
    // wrote anything.
    EXPECT_EQ(v.file.Save(), AAFRESULT_NOT_OPEN);
    EXPECT_FALSE(fs::exists(dir + "/dead.aaf"));
}

TEST(AAFInterfaces, TheSequenceRefusesBadTransitionsAndStaysAsItWas)
{
    const std::string dir = IfFolder("aaf-seq");
    IfContext c;
    ASSERT_TRUE(IfOpen(dir + "/seq.aaf", c));
    IfRegisterDefinitions(c);
    IAAFSequence seq = IfNew<IAAFSequence>(c, AUID_AAFSequence);
    seq.Initialize(c.sound);
    // The dissolve inside has the length of the transition, so a refusal comes from where the
    // transition is placed and not from a mismatch within it.
    auto transition = [&](aafLength_t len) {
        IAAFTransition t = IfNew<IAAFTransition>(c, AUID_AAFTransition);
        t.Initialize(c.sound, len, 0, IfDissolve(c, len));
        return IfAs<IAAFComponent>(t);
    };
    AAFFile::File& f = *AAFInterfaces::FileOf(c.file.h);
    // Takes a copy of the length bytes and of the component IDs, looked up afresh on each call.
    // Comparing two copies shows whether a refused call changed either one.
    auto state = [&]() {
        const AAFFile::Value* len = AAFFile::Find(f, seq.h.object, "Length");
        return std::make_pair(AAFTestFile::Hex(len->data), AAFFile::Find(f, seq.h.object, "Components")->objects);
    };
    // Checks both the exact code and that nothing moved: a refusal that had already altered the
    // length or the list would fail on the second comparison.
    auto expectRefused = [&](IAAFComponent comp, AAFRESULT want, const char* what) {
        const auto before = state();
        EXPECT_EQ(seq.AppendComponent(comp), want) << what;
        EXPECT_EQ(state(), before) << what;
    };
    expectRefused(transition(10), AAFRESULT_LEADING_TRAN, "a transition first");
    ASSERT_EQ(seq.AppendComponent(IfAs<IAAFComponent>(IfFiller(c, 100))), AAFRESULT_SUCCESS);
    // The filler before it has 100 frames, so 101 is one too many to overlap. The transition of 50
    // that follows fits.
    expectRefused(transition(101), AAFRESULT_INSUFF_TRAN_MATERIAL, "longer than the segment before");
    ASSERT_EQ(seq.AppendComponent(transition(50)), AAFRESULT_SUCCESS);
    expectRefused(transition(10), AAFRESULT_ADJACENT_TRAN, "two in a row");
    // The sequence now ends with a transition of 50, so a filler of 49 cannot cover it. This is
    // the same limit as above, seen from the other side.
    expectRefused(IfAs<IAAFComponent>(IfFiller(c, 49)), AAFRESULT_INSUFF_TRAN_MATERIAL, "shorter than the one before");
    IAAFDataDef tc;
    c.dict.LookupDataDef(kAAFDataDef_Timecode, &tc);
    IAAFFiller other = IfNew<IAAFFiller>(c, AUID_AAFFiller);
    // With 60 frames it is long enough for the transition of 50, so the data definition is the one
    // thing left to refuse.
    other.Initialize(tc, 60);
    expectRefused(IfAs<IAAFComponent>(other), AAFRESULT_INVALID_DATADEF, "another data definition");
    ASSERT_EQ(seq.AppendComponent(IfAs<IAAFComponent>(IfFiller(c, 60))), AAFRESULT_SUCCESS);
    // 100 + 60 - 50 = 110. Only the accepted components count, and the refused ones leave no trace
    // in the length.
    EXPECT_EQ(state().first, AAFTestFile::Hex(AAFFile::BytesI64(100 + 60 - 50)));
    // A component already held elsewhere is refused too.
    IAAFFiller held = IfFiller(c, 5);
    IAAFSequence seq2 = IfNew<IAAFSequence>(c, AUID_AAFSequence);
    seq2.Initialize(c.sound);
    ASSERT_EQ(seq2.AppendComponent(IfAs<IAAFComponent>(held)), AAFRESULT_SUCCESS);
    // The last component is now a filler, so no transition limits the length of 5, and the refusal
    // can come only from seq2 holding the object.
    expectRefused(IfAs<IAAFComponent>(held), AAFRESULT_OBJECT_ALREADY_ATTACHED, "held elsewhere");
    c.file.Close();
}

TEST(AAFInterfaces, DefinitionsMobsAndValuesBehaveAsTheSDKsDid)
{
    const std::string dir = IfFolder("aaf-defs");
    IfContext c;
    ASSERT_TRUE(IfOpen(dir + "/defs.aaf", c));
    // Not found until registered.
    IAAFOperationDef op;
    EXPECT_EQ(c.dict.LookupOperationDef(kAAFOperationDef_MonoAudioGain, &op), AAFRESULT_OBJECT_NOT_FOUND);
    IAAFParameterDef pd;
    EXPECT_EQ(c.dict.LookupParameterDef(kAAFParameterDef_Amplitude, &pd), AAFRESULT_OBJECT_NOT_FOUND);
    IfRegisterDefinitions(c);
    EXPECT_EQ(c.dict.LookupOperationDef(kAAFOperationDef_MonoAudioGain, &op), AAFRESULT_SUCCESS);
    EXPECT_EQ(c.dict.LookupParameterDef(kAAFParameterDef_Amplitude, &pd), AAFRESULT_SUCCESS);
    // QueryInterface follows the class: a source clip is a segment and a
    // component, never a sequence or a mob.
    IAAFSourceClip clip = IfNew<IAAFSourceClip>(c, AUID_AAFSourceClip);
    IAAFSegment seg;
    IAAFSequence notSeq;
    IAAFMob notMob;
    EXPECT_EQ(clip.QueryInterface(&seg), AAFRESULT_SUCCESS);
    EXPECT_TRUE(AAFRESULT_FAILED(clip.QueryInterface(&notSeq)));
    EXPECT_TRUE(AAFRESULT_FAILED(seg.QueryInterface(&notMob)));
    EXPECT_TRUE(notSeq.IsNull());
    // Abstract classes make nothing.
    IAAFClassDef abstractDef;
    ASSERT_EQ(c.dict.LookupClassDef(AUID_AAFComponent, &abstractDef), AAFRESULT_SUCCESS);
    IAAFComponent none;
    EXPECT_TRUE(AAFRESULT_FAILED(abstractDef.CreateInstance(&none)));
    // A mob added twice, or a second mob with its MobID, is refused.
    IAAFMob m = IfAs<IAAFMob>(IfNew<IAAFMasterMob>(c, AUID_AAFMasterMob));
    // The first call succeeds and the second, with the same mob, meets its own MobID in the
    // header.
    EXPECT_EQ(c.header.AddMob(m), AAFRESULT_SUCCESS);
    EXPECT_EQ(c.header.AddMob(m), AAFRESULT_DUPLICATE_MOBID);
    // Reference counts: an unowned object released to nothing is gone; an
    // owned one lives on with its holder.
    IAAFFiller loose = IfFiller(c, 3);
    // A new object begins with one reference, so AddRef gives 2 and two releases bring it to 0.
    // From then on the handle is dead, and the Initialize below must fail instead of reaching a
    // freed object.
    EXPECT_EQ(loose.AddRef(), 2u);
    EXPECT_EQ(loose.Release(), 1u);
    EXPECT_EQ(loose.Release(), 0u);
    EXPECT_TRUE(AAFRESULT_FAILED(loose.Initialize(c.sound, 4)));
    IAAFFiller kept = IfFiller(c, 3);
    IAAFSequence seq = IfNew<IAAFSequence>(c, AUID_AAFSequence);
    seq.Initialize(c.sound);
    ASSERT_EQ(seq.AppendComponent(IfAs<IAAFComponent>(kept)), AAFRESULT_SUCCESS);
    // Two releases, one for the view from IfNew and one for the view made while appending. The
    // sequence's hold is then all that keeps the filler, and the call below still works through
    // the old handle.
    kept.Release();
    kept.Release();
    EXPECT_EQ(IfAs<IAAFComponent>(kept).SetLength(3), AAFRESULT_SUCCESS);
    // A varying value may hold no points, and keeps those it gets in time
    // order; its values are typed by the parameter definition (Rational).
    IAAFInterpolationDef lin;
    ASSERT_EQ(c.dict.LookupInterpolationDef(kAAFInterpolationDef_Linear, &lin), AAFRESULT_SUCCESS);
    IAAFVaryingValue vv = IfNew<IAAFVaryingValue>(c, AUID_AAFVaryingValue);
    ASSERT_EQ(vv.Initialize(pd, lin), AAFRESULT_SUCCESS);
    AAFFile::File& f = *AAFInterfaces::FileOf(c.file.h);
    EXPECT_TRUE(AAFFile::Find(f, vv.h.object, "PointList")->objects.empty());
    // The points go in at times 2/63, 0/63 and 1/63 with the values 20, 0 and 10. Read back in
    // time order they must give 0, 10 and 20, which is i * 10 for the index i in the check below.
    for (int i : {2, 0, 1}) {
        IAAFControlPoint p = IfNew<IAAFControlPoint>(c, AUID_AAFControlPoint);
        const aafRational_t value = {i * 10, 1};
        ASSERT_EQ(p.Initialize(vv, {i, 63}, sizeof(value), &value), AAFRESULT_SUCCESS);
        ASSERT_EQ(vv.AddControlPoint(p), AAFRESULT_SUCCESS);
    }
    const std::vector<AAFFile::ObjectId>& points = AAFFile::Find(f, vv.h.object, "PointList")->objects;
    ASSERT_EQ(points.size(), 3u);
    for (size_t i = 0; i < 3; i++) {
        AAFStored::Writer want;
        // The stored form has the type's ID in front of the value, so the comparison covers the
        // type as well as the number.
        want.Indirect(kAAFTypeID_Rational, AAFFile::BytesRational({(int32_t)i * 10, 1}));
        EXPECT_EQ(AAFFile::Find(f, points[i], "Value")->data, want.out) << i;
    }
    // Wide text (32-bit wchar_t) is stored as UTF-16LE, a code point beyond
    // it as U+FFFD.
    ASSERT_EQ(m.SetName(L"A\U0001F6AA\xD800"), AAFRESULT_SUCCESS);
    std::vector<uint8_t> name;
    AAFFile::BytesString("A\xF0\x9F\x9A\xAA\xEF\xBF\xBD", name);
    EXPECT_EQ(AAFFile::Find(f, m.h.object, "Name")->data, name);
    c.file.Close();
}

TEST(AAFInterfaces, LoadingIsLinkedInAndOpeningRefusesAnExistingTarget)
{
    // A nonzero value in the hook becomes the result of AAFLoad. The first is a general failure
    // and the second the code that counts as loaded.
    AAFInterfaces::g_loadResultHook = (AAFRESULT)0x80004005u;
    EXPECT_EQ(AAFLoad(nullptr), (AAFRESULT)0x80004005u);
    AAFInterfaces::g_loadResultHook = AAFRESULT_ALREADY_LOADED;
    EXPECT_EQ(AAFLoad(nullptr), AAFRESULT_ALREADY_LOADED);
    EXPECT_TRUE(AAFInterfaces::Loaded());
    // Zero switches the hook off. It is global, so a failure code left in it would make IfOpen
    // fail in the tests that follow.
    AAFInterfaces::g_loadResultHook = 0;
    // A library name is never looked up; loaded already counts as loaded.
    const AAFRESULT again = AAFLoad("/nonexistent/libaafcoapi.so");
    EXPECT_TRUE(again == AAFRESULT_SUCCESS || again == AAFRESULT_ALREADY_LOADED) << AAFResultText(again);
    EXPECT_EQ(AAFResultText(AAFRESULT_ALREADY_LOADED), "hr=0x80120166");

    const std::string dir = TestEnv::MakeScratchDir("aaf-open");
    const std::string path = dir + "/exists.aaf";
    ASSERT_TRUE(TestEnv::WriteBytes(path, "earlier"));
    const std::wstring wpath(path.begin(), path.end());
    aafProductIdentification_t ident;
    IAAFFile file;
    EXPECT_EQ(AAFFileOpenNewModifyEx(wpath.c_str(), &kAAFFileKind_Aaf512Binary, 0, &ident, &file),
              AAFRESULT_FILE_EXISTS);
    EXPECT_TRUE(file.IsNull());
    // The target exists here too, yet the answer is the null parameter: the identification is
    // checked first.
    EXPECT_EQ(AAFFileOpenNewModifyEx(wpath.c_str(), &kAAFFileKind_Aaf512Binary, 0, nullptr, &file),
              AAFRESULT_NULL_PARAM);
    // A path where nothing exists, so the refusal below comes from the unknown file kind and not
    // from an existing file.
    const std::wstring fresh = wpath + L"2";
    EXPECT_TRUE(AAFRESULT_FAILED(AAFFileOpenNewModifyEx(fresh.c_str(), &kAAFTypeID_Int32, 0, &ident, &file)));
    EXPECT_EQ(TestEnv::ReadBytes(path), "earlier");

    // The layer looks nothing up at run time.
    int status = 0;
    // Lists the symbols the library expects from elsewhere; a call to dlopen or dlsym would show
    // up there by name. Error output is merged in, so that a failed run explains itself in the
    // assertion's message.
    const std::string undefined = TestShell::Run("nm -u '" TW_EXPORT_LIB "' 2>&1", &status);
    ASSERT_EQ(status, 0) << undefined;
    EXPECT_EQ(undefined.find("dlopen"), std::string::npos);
    EXPECT_EQ(undefined.find("dlsym"), std::string::npos);
}

namespace {
// Shared by the hooks below and set before each save. The count goes up before it is compared, so
// the first operation is number 1 and the starting value of -1 matches none.
int g_ifOps = 0, g_ifFailAt = -1;
// Fails exactly one operation, the one numbered g_ifFailAt, and goes on counting. The clean-up
// after the failure therefore runs with working file operations.
bool IfFailAtK(FileOps::Op, const std::string&)
{
    return ++g_ifOps == g_ifFailAt;
}

// Lists everything in the folder but the audio folder, temporary files included, so that leftovers
// are seen. The order is whatever the directory gives, so a comparison with several names has to
// sort first.
std::vector<std::string> IfAafFiles(const std::string& dir)
{
    std::vector<std::string> out;
    for (const fs::directory_entry& e : fs::directory_iterator(dir))
        if (e.path().filename() != "Audio Files")
            out.push_back(e.path().filename().string());
    return out;
}
} // namespace

// A failure at any file operation of Save leaves the folder as it was or
// the whole new file; so does a kill at any of them, after the next start's
// recovery.
TEST(AAFInterfaces, ASaveFailedOrKilledAtAnyFileOperationLeavesNothingHalfWritten)
{
    const std::string dir = IfFolder("aaf-fault");
    const std::string path = dir + "/fault.aaf";
    bool completed = false;
    // Walks the failure through the save one operation at a time. If a save made 5 operations, k =
    // 1 to 5 would each hit one, and k = 6 would leave the count at 5, below k, which ends the
    // loop. The limit of 100 only stops a loop that never finishes.
    for (int k = 1; k < 100 && !completed; k++) {
        IfContext c;
        ASSERT_TRUE(IfBuild(path, c));
        // Reset after the build, so that operations are counted from the start of the save.
        g_ifOps = 0;
        g_ifFailAt = k;
        FileOps::g_faultHook = IfFailAtK;
        const AAFRESULT r = c.file.Save();
        // Removed before the close and the checks, whose own file operations must not be counted
        // or made to fail.
        FileOps::g_faultHook = nullptr;
        c.file.Close();
        completed = g_ifOps < k;
        if (AAFRESULT_FAILED(r)) {
            EXPECT_TRUE(IfAafFiles(dir).empty()) << "k=" << k;
            EXPECT_FALSE(AAFInterfaces::LastFailure().empty());
        } else {
            // A save may also succeed although one operation failed; then the file has to be whole
            // and alone in the folder. It is removed below, since the next round could not open an
            // existing target.
            EXPECT_EQ(IfAafFiles(dir), std::vector<std::string>{"fault.aaf"}) << "k=" << k;
            EXPECT_EQ(AAFTestFile::Rules(path), "") << "k=" << k;
            fs::remove(path);
        }
        if (HasFailure())
            return;
    }
    // Fails if the loop ran out at k = 99 with operations still unreached, which would leave part
    // of the save untested.
    EXPECT_TRUE(completed);

    completed = false;
    for (int k = 1; k < 100 && !completed; k++) {
        // The child gets a copy of the output buffers, so they are emptied first; otherwise text
        // waiting in them could be printed twice.
        fflush(nullptr);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        // The child builds and saves the file on its own and leaves through _exit, which skips
        // destructors and the test framework's shutdown. Its exit code is 2 for a failed build, 1
        // for a failed save and 0 for a completed one.
        if (pid == 0) {
            IfContext c;
            if (!IfBuild(path, c))
                _exit(2);
            g_ifOps = 0;
            g_ifFailAt = k;
            // SIGKILL cannot be caught, so nothing in the child gets to clean up after the chosen
            // operation is reached, much as when the program is killed from outside.
            FileOps::g_faultHook = [](FileOps::Op, const std::string&) {
                if (++g_ifOps == g_ifFailAt)
                    raise(SIGKILL);
                return false;
            };
            _exit(AAFRESULT_SUCCEEDED(c.file.Save()) ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        const bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
        // A child that was not killed got past its last file operation, so k has gone beyond the
        // end of the save. The exit code must then be 0, which also catches a child that could not
        // build its file.
        completed = !killed;
        if (!killed)
            EXPECT_EQ(WEXITSTATUS(status), 0);
        // Plays the part of the next start, in a process that knows nothing of the dead child's
        // state. The folder is judged only after this, because a kill may leave temporary files
        // behind.
        RecoverDeliveryFolder(dir);
        const std::vector<std::string> left = IfAafFiles(dir);
        EXPECT_TRUE(left.empty() || left == std::vector<std::string>{"fault.aaf"}) << "k=" << k;
        if (!left.empty()) {
            EXPECT_EQ(AAFTestFile::Rules(path), "") << "k=" << k;
            fs::remove(path);
        }
        if (HasFailure())
            return;
    }
    EXPECT_TRUE(completed);
}

// Saving and closing at once writes the bytes Save writes, for a small file
// and for one whose records are freed beside the write; the file is closed
// after it, and a write that fails leaves no file and the reason.
TEST(AAFInterfaces, SaveAndCloseWritesWhatSaveWritesAndClosesWhatever)
{
    // The two files are built separately and compared byte for byte, so the clock and the random
    // bytes that go into them must not vary. The pins have to stay in scope for the whole test.
    SeamPins::Clocks clocks;
    SeamPins::RandomBytes random(0x5EED1234u);
    SeamPins::HardwareThreads threads(4);
    const std::string dir = IfFolder("aaf-save-close");
    for (int chains : {2, 1100}) {
        SCOPED_TRACE(chains);
        // Gives chain i its own path, name and length, 4800 + i, so a chain lost or swapped would
        // change the bytes. The WAVs named do not exist, and the strict rules are not run on these
        // files.
        auto build = [&](const std::string& path, IfContext& c) {
            if (!IfOpen(path, c))
                return false;
            for (int i = 0; i < chains; i++)
                if (!CreateMobChain(c.header, c.dict, c.sound, "/x/" + std::to_string(i) + ".wav",
                                    "Clip " + std::to_string(i), 4800 + i, 48000, nullptr, nullptr))
                    return false;
            return true;
        };
        IfContext a, b, c;
        ASSERT_TRUE(build(dir + "/a.aaf", a));
        ASSERT_EQ(a.file.Save(), AAFRESULT_SUCCESS) << AAFInterfaces::LastFailure();
        ASSERT_EQ(a.file.Close(), AAFRESULT_SUCCESS);
        ASSERT_TRUE(build(dir + "/b.aaf", b));
        ASSERT_EQ(b.file.SaveAndClose(), AAFRESULT_SUCCESS) << AAFInterfaces::LastFailure();
        IAAFHeader header;
        // The close is part of the call: the header can no longer be reached, and closing a second
        // time is an error.
        EXPECT_TRUE(AAFRESULT_FAILED(b.file.GetHeader(&header)));
        EXPECT_TRUE(AAFRESULT_FAILED(b.file.Close()));
        EXPECT_EQ(TestEnv::ReadBytes(dir + "/b.aaf"), TestEnv::ReadBytes(dir + "/a.aaf"));

        ASSERT_TRUE(build(dir + "/c.aaf", c));
        // Fails each write and not just one, while the other operations work, so the clean-up can
        // still remove what was begun.
        FileOps::g_faultHook = [](FileOps::Op op, const std::string&) { return op == FileOps::Op::Write; };
        const AAFRESULT r = c.file.SaveAndClose();
        FileOps::g_faultHook = nullptr;
        EXPECT_EQ(r, AAFRESULT_WRITE_FAILURE);
        EXPECT_NE(AAFInterfaces::LastFailure().find("c.aaf"), std::string::npos)
            << AAFInterfaces::LastFailure();
        // The file is closed even though the write failed, so the caller cannot try to save again
        // through this handle.
        EXPECT_TRUE(AAFRESULT_FAILED(c.file.GetHeader(&header)));
        std::vector<std::string> left = IfAafFiles(dir);
        std::sort(left.begin(), left.end());
        EXPECT_EQ(left, (std::vector<std::string>{"a.aaf", "b.aaf"}));
        // Cleared for the next number of chains, which uses the same names and could not open them
        // while they exist.
        fs::remove(dir + "/a.aaf");
        fs::remove(dir + "/b.aaf");
    }
}

// Under a writer's transaction the target may hold an earlier AAF: a failure
// at any file operation of the save leaves it byte for byte, and a save that
// completes puts the whole new file in its place.
TEST(AAFInterfaces, UnderAWritersTransactionAnEarlierAAFStaysOrTheNewOneIsWhole)
{
    const std::string dir = IfFolder("aaf-over");
    const std::string path = dir + "/over.aaf";
    {
        IfContext c;
        ASSERT_TRUE(IfBuild(path, c));
        ASSERT_EQ(c.file.Save(), AAFRESULT_SUCCESS);
        c.file.Close();
    }
    // The earlier file as plain bytes, both to compare with after each round and to put back after
    // a save that replaced it.
    const std::string before = TestEnv::ReadBytes(path);
    bool completed = false;
    for (int k = 1; k < 100 && !completed; k++) {
        bool committed = false;
        {
            // The transaction must begin before the file is opened: it is what allows the open on
            // a target that exists, which is refused without one. It ends with this block, and the
            // checks stand outside it so that they see the folder after an uncommitted save has
            // been undone.
            ExportCleanup cleanup;
            IfContext c;
            ASSERT_TRUE(IfBuild(path, c)) << "k=" << k;
            g_ifOps = 0;
            g_ifFailAt = k;
            FileOps::g_faultHook = IfFailAtK;
            const bool saved = AAFRESULT_SUCCEEDED(c.file.Save());
            FileOps::g_faultHook = nullptr;
            completed = g_ifOps < k;
            // Commits only after a successful save, since && skips the commit otherwise. The hook
            // is already off by then, so the commit's own operations are neither counted nor
            // failed.
            committed = saved && cleanup.Commit();
            c.file.Close();
        }
        const std::string now = TestEnv::ReadBytes(path);
        if (!committed) {
            EXPECT_TRUE(now == before) << "k=" << k;
        } else {
            // The same calls built both files, but the clock and the random bytes are not pinned
            // here, so the new file is expected to differ. Equal bytes would mean that the earlier
            // one was never replaced.
            EXPECT_TRUE(now != before) << "k=" << k;
            EXPECT_EQ(AAFTestFile::Rules(path), "") << "k=" << k;
            // Puts the earlier file back, so that the next round starts from the same contents.
            ASSERT_TRUE(TestEnv::WriteBytes(path, before));
        }
        // Holds for both outcomes: neither a temporary file nor a kept copy of the earlier one may
        // remain beside the target.
        EXPECT_EQ(IfAafFiles(dir), std::vector<std::string>{"over.aaf"}) << "k=" << k;
        if (HasFailure())
            return;
    }
    EXPECT_TRUE(completed);
}

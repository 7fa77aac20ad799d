/*
 * Builds known sample data for tests of stored documents, and compares two copies of such data
 * field by field. The sample functions give one event, single layers or a whole session, and the
 * session reuses the smaller samples, so a change to one of them also changes the session. A test
 * typically writes a sample out, reads it back and passes both copies to the comparison functions,
 * which follow nested events and kept layers. Text output can instead be checked against a file on
 * disk. The values sit inside the ranges the reader accepts, since a clamped value would come back
 * changed and fail the exact comparison.
 */
#include "tests/documents/DocFixtures.h"

#include "tests/support/TestEnv.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace DocFixtures {

// Values with few significant digits survive the shorter number formats.
static void FillCurve(Curve& c, float a, float b)
{
    // Odd points get a and even points get b, so a curve filled with 0.25 and 0.75 starts 0.75,
    // 0.25, 0.75. Passing the same number twice gives a flat curve.
    for (int i = 0; i < kCurvePoints; i++)
        c[(size_t)i] = (i % 2) ? a : b;
}

// Leaves alloy, the bounce sources and the clip, bed and scatter fields untouched, because
// BuildRichSession covers those with separate events. This event is also the spot event of the
// session and the event nested in its clip, so it has to stay valid in both places.
SyncEvent RichEvent()
{
    SyncEvent e;
    e.time = 1.25f;
    e.duration = 2.5f;
    e.spread = 0.4f;
    e.weightCenter = 0.6f;
    e.intensityScale = 0.8f;
    e.weightOffset = 0.05f;
    e.syncOffset = 0.3f;
    e.shape = ShapeType::Spot;
    e.intensityMode = IntensityMode::Drawn;
    e.userShapeIdx = 1;
    e.locked = true;
    e.muted = true;
    e.hero = true;
    e.conformFlags = 5;
    // The number fills sixteen hex digits and starts with two zeros. The reader turns the short
    // text "ff" into 0, so a writer that dropped leading zeros would lose this signature.
    e.conformSig = 0x00ab00cd00ef0012ull;
    e.weightAny = true;
    e.fmtOverride = 1;
    e.gain = 0.7f;
    // The morph and the seed are set although alloy is not, and ExpectEventsEqual compares both
    // whatever alloy says, so they must survive on an ordinary event too.
    e.alloyMorph = 0.9f;
    e.lastAlloySeed = 77;
    e.pitchVariation = 0.2f;
    e.scaleTuneOverride = 2;
    e.fillLayers = 3;
    e.reverbSend = 0.35f;
    e.groupOverride = 2;
    // Without this flag the reader ignores the stored pan and gives 0 and 1 for panX and panY, so
    // the values below would not come back.
    e.panManual = true;
    e.panX = -0.4f;
    e.panY = 0.6f;
    e.panZ = 0.2f;
    e.eq.lowCut = 80.0f;
    e.eq.highCut = 12000.0f;
    // The first bell must have the lower frequency. The reader puts the two in rising order, so
    // 5000 before 400 would come back swapped and fail the comparison.
    e.eq.bell1 = {400.0f, -3.0f, 2.0f};
    e.eq.bell2 = {5000.0f, 4.5f, 0.7f};
    // The writer leaves the bypass out when the EQ does nothing, so the flag is stored here thanks
    // to the cuts and bells set above.
    e.eq.bypass = true;
    e.sceneLink = 1;
    e.sceneCrossfade = 12;
    e.sceneFill = true;
    // The quotation marks must be escaped in JSON and the commas must not split the text, so this
    // string tests both.
    CopyText(e.keywords, "door, slam, \"heavy\"");
    e.exactLayers = true;
    e.pinned = true;
    e.pinnedFiles = {"/sfx/Doors/door slam.wav", "/sfx/Doors/latch.wav"};
    // Ids belong to paths by position, and the reader cuts the list to the number of paths. Keep
    // both lists the same length.
    e.pinnedFileIds = {"00000000000000a1", "00000000000000a2"};
    CopyText(e.folder, "Doors");
    CopyText(e.libFilter, "Foley,Doors");
    CopyText(e.presetName, "Slam");
    FillCurve(e.weight, 0.25f, 0.75f);
    FillCurve(e.intensity, 0.125f, 0.5f);
    e.hasTraceGain = true;
    FillCurve(e.traceGain, 0.5f, 1.0f);
    return e;
}

// The event index, start and duration match the scatter event of BuildRichSession, which sits at
// position 3, starts at 4 seconds and lasts 3. Change them together.
ResultBlock RichScatterBlock()
{
    ResultBlock b;
    b.name = "Gravel";
    b.filepath = "/sfx/Gravel/gravel 1.wav";
    b.fileId = "00000000000000c1";
    b.procMode = ProcMode::Scatter;
    b.startTime = 4.0f;
    b.duration = 3.0f;
    b.eventIdx = 3;
    ResultBlock::ScatterParts& sc = b.scatterParts.Edit();
    sc.lane = 1;
    sc.sources = {{"/sfx/Gravel/gravel 1.wav", "00000000000000c1", "gravel 1"},
                  {"/sfx/Gravel/gravel 2.wav", "00000000000000c2", "gravel 2"}};
    // The two slices refer to different sources, 0 and 1, so an index that is lost or fixed at
    // zero shows up in the comparison. A third source index would need another entry in the list
    // above.
    sc.slices = {{0, 0.125f, 0.3f, 0.8f}, {1, 1.5f, 0.25f, 0.4f}};
    sc.sliceLen = 0.3f;
    sc.attack = 2;
    ScatterHit moving;
    moving.time = 0.1f;
    moving.sliceStart = 0.125f;
    moving.sliceLen = 0.3f;
    moving.gain = 0.9f;
    moving.rate = 1.1f;
    moving.pan = -0.5f;
    moving.panEnd = 0.5f;
    moving.source = 1;
    moving.depth = 12.5f;
    moving.lateral = -3.0f;
    moving.lateralEnd = 2.0f;
    moving.height = 1.5f;
    moving.densityDuck = 0.75f;
    // Starts as a full copy, so the second hit differs just in the four fields set below.
    // ExpectHitsEqual compares exactly, so a reader that cut the panEnd of -9 to -1 would fail.
    ScatterHit still = moving;
    still.time = 0.7f;
    still.source = 0;
    still.panEnd = -9.0f;
    still.depth = 0.0f;
    sc.hits = {moving, still};
    return b;
}

// Belongs to the alloy event at position 4 of BuildRichSession and shares its start of 8 seconds
// and its duration of 1.5.
ResultBlock RichAlloyBlock()
{
    ResultBlock b;
    b.name = "Impact alloy";
    b.filepath = "/sfx/Impacts/low.wav";
    b.fileId = "00000000000000b0";
    b.procMode = ProcMode::Alloy;
    b.startTime = 8.0f;
    b.duration = 1.5f;
    b.eventIdx = 4;
    b.alloyTilt = -0.25f;
    b.alloySeed = 1234;
    b.alloyIntLead = true;
    b.hasAlloyW = true;
    // Gives 0, 0.25, 0.5, 0.75 and repeats. These are exact in binary, which matters because
    // ExpectBlocksEqual compares the raw bytes of this array.
    for (int i = 0; i < 32; i++)
        b.alloyW[i] = (i % 4) * 0.25f;
    // The three sources are filled through separate Edit calls, so a later call must keep what an
    // earlier one stored. The high source has a path but an empty id, which covers a file known by
    // its path alone.
    b.alloySources.Edit().mid = {"/sfx/Impacts/mid.wav", "00000000000000b1", 0.5f, 1.25f, "mid"};
    b.alloySources.Edit().high = {"/sfx/Impacts/high.wav", "", 0.0f, 1.0f, "high"};
    b.alloySources.Edit().env = {"/sfx/Impacts/env.wav", "00000000000000b3", 0.25f, 1.5f, "env"};
    return b;
}

// Assigns what it names and resets nothing else, so an engine that was used before keeps its other
// settings and the result is no longer fixed. The order of the event list near the end matters, as
// the layers refer to events by position.
void BuildRichSession(Engine& e)
{
    e.totalDuration = 60.0f;
    e.fps = 24.0f;
    e.startTC = 3600.0f;
    e.maxEventDuration = 20.0f;
    e.scaleType = 3;
    e.scaleRoot = 7;
    e.pitchShiftProb = 25;
    e.freqShiftIntensity = 10;
    e.reverseProb = 5;
    e.normalizeLUFS = false;
    e.exportEQ = true;
    e.exportEQDecided = true;
    e.alloyAlgorithm = 1;
    e.alloyTransferDepth = 0.4f;
    e.alloyAttackGraft = 0.05f;
    e.alloyMicroPitch = 0.1f;
    e.alloyFilterBands = 12;

    TrackLayout& t = e.trackLayout;
    t.busCount = 3;
    const char* names[3] = {"BG", "FX", "Foley"};
    // Gives the buses different values so that a mix-up is visible: the loudness targets are -20,
    // -21 and -22, and the bus order is 2, 1, 0, the reverse of the storage order. A reader that
    // rebuilt the order by counting up would fail.
    for (int i = 0; i < 3; i++) {
        CopyText(t.buses[i].name, names[i]);
        t.buses[i].busId = i;
        t.buses[i].colorIdx = 100 + i;
        t.buses[i].targetLUFS = -20.0f - (float)i;
        t.buses[i].slotCount = 1;
        t.buses[i].slots[0].n = 2;
        t.buses[i].slots[0].fmt = 1;
        t.busOrder[i] = 2 - i;
    }
    // One bus has two slots and the others have one, so the slot count has to be stored per bus.
    // The second slot also carries a label.
    t.buses[1].slotCount = 2;
    t.buses[1].slots[1].n = 6;
    t.buses[1].slots[1].fmt = 2;
    CopyText(t.buses[1].slots[1].label, "Surround");
    // One past the highest id given out above, 2, so that a bus added later does not share an id
    // with these three.
    t.nextBusId = 3;
    // Has seven entries. If kShapeCount shrinks this no longer compiles, but if it grows the new
    // entries silently become 0, so add a value by hand for a new shape. The values stay between 0
    // and 2 to match the bus ids above.
    const int32_t home[kShapeCount] = {1, 1, 2, 0, 1, 1, 0};
    for (int s = 0; s < kShapeCount; s++)
        t.shapeHome[s] = home[s];

    e.bannedFiles = {"/sfx/Bad/hum.wav"};
    e.bannedFileIds = {"00000000000000f1"};
    e.pictureEdl = "/cut/reel1.edl";
    e.conformHistory = {"Conformed to reel1 v2"};
    Scene scene;
    CopyText(scene.name, "Scene 1");
    scene.inTime = 0.0f;
    scene.outTime = 12.5f;
    CopyText(scene.keywords, "night");
    e.scenes = {scene};

    UserShape shape;
    CopyText(shape.name, "Swell");
    CopyText(shape.keywords, "rise");
    shape.defaultDuration = 3.0f;
    shape.spread = 0.5f;
    shape.weightCenter = 0.4f;
    FillCurve(shape.weight, 0.25f, 0.5f);
    FillCurve(shape.intensity, 0.75f, 1.0f);
    // Two entries are needed because RichEvent uses user shape 1, which would lie past the end of
    // a list with one shape.
    e.userShapes = {shape, shape};

    SyncEvent spot = RichEvent();

    SyncEvent clip;
    clip.time = 10.0f;
    clip.shape = ShapeType::Clip;
    clip.pinned = true;
    // A clip keeps its file in the single field. For other shapes the reader moves a lone
    // pinnedFile into pinnedFiles, so this also checks that the list stays empty for a clip.
    CopyText(clip.pinnedFile, "/sfx/Clips/take 3.wav");
    clip.pinnedFileId = "00000000000000d1";
    clip.clipWeight = 0.45f;
    clip.clipSourceOffset = 1.5f;
    clip.clipSourceDuration = 4.0f;
    clip.clipFadeIn = 0.1f;
    // The reader turns negative fades into -1, so -1 itself passes through unchanged while -0.5
    // would not. The fade in above covers the ordinary positive case.
    clip.clipFadeOut = -1.0f;
    clip.clipPitchRate = 0.5f;
    clip.clipReverse = true;
    // The list must exist before its first element can be given a source of its own on the next
    // line. The chain is clip, rich event, default event, which takes ExpectEventsEqual through
    // two levels of recursion.
    clip.bounceSource = {RichEvent()};
    clip.bounceSource[0].bounceSource = {SyncEvent()}; // nested twice
    FillCurve(clip.weight, 0.5f, 0.5f);
    FillCurve(clip.intensity, 1.0f, 0.5f);

    SyncEvent bed;
    bed.time = 0.0f;
    bed.duration = 30.0f;
    bed.shape = ShapeType::Bed;
    bed.pinned = true;
    bed.pinnedFiles = {"/sfx/Amb/night.wav", "/sfx/Amb/wind.wav"};
    bed.pinnedFileIds = {"00000000000000e1", "00000000000000e2"};
    // Both bed lists run parallel to the two pinned files, and the reader drops entries beyond the
    // number of files.
    bed.bedLayerLoop = {1, 0};
    // Avoid 0.5 here: the reader takes it as the old mark for an unknown weight and returns -1.
    // The second layer has -1 directly, so one known and one unknown weight are covered.
    bed.bedLayerWeight = {0.25f, -1.0f};
    FillCurve(bed.weight, 0.5f, 0.5f);
    FillCurve(bed.intensity, 0.5f, 0.5f);

    SyncEvent scatter;
    scatter.time = 4.0f;
    scatter.duration = 3.0f;
    scatter.shape = ShapeType::Scatter;
    scatter.scatterDensity = 35.0f;
    scatter.scatterThrow = 0.6f;
    scatter.scatterLength = 0.3f;
    scatter.scatterBounce = 0.2f;
    // Both float amounts are set and differ. When the swarm amount is absent and the voice is 1,
    // the reader moves scatterFloat into it, so losing one key would change both fields.
    scatter.scatterFloat = 0.15f;
    scatter.scatterSwarmFloat = 0.8f;
    scatter.scatterWidth = 0.9f;
    // Uses the full 32 bits. The document keeps the low 31 bits and the top bit apart, so a seed
    // below 2147483648 would not test the second part.
    scatter.scatterSeed = 0xFFFFFFFFu;
    scatter.scatterVoice = 1;
    scatter.scatterRhythm = 0.3f;
    scatter.scatterLife = 0.7f;
    scatter.scatterSpeed = 0.4f;
    scatter.scatterAttack = 2;
    scatter.scatterSounds = 2;
    // Unlike the FillCurve values, most of these have no short decimal form: point 1 is 1/255,
    // about 0.0039216. Weight rises from 0 at point 0 to 1 at point 255 while intensity falls, so
    // rounding or swapped curves are caught.
    for (int i = 0; i < kCurvePoints; i++) {
        scatter.weight[(size_t)i] = (float)i / 255.0f; // exact for Scatter events
        scatter.intensity[(size_t)i] = 1.0f - (float)i / 255.0f;
    }

    SyncEvent alloy;
    alloy.time = 8.0f;
    alloy.duration = 1.5f;
    alloy.shape = ShapeType::Bloom;
    // The reader takes the kept layers only from an event with alloy on, so without this line
    // preAlloy would be lost on reading.
    alloy.alloy = true;
    alloy.alloyShapeFile = "/sfx/Impacts/shape.wav";
    alloy.alloyShapeId = "00000000000000b4";
    alloy.alloyShapeOffset = 0.75f;
    ResultBlock kept1;
    kept1.name = "kept transient";
    kept1.filepath = "/sfx/Impacts/kept 1.wav";
    kept1.fileId = "00000000000000b5";
    kept1.procMode = ProcMode::TransientAligned;
    kept1.syncTransient = true;
    kept1.eventIdx = 4;
    // Has a source but no slices and no hits, which covers a scatter layer with empty lists.
    // ExpectBlocksEqual then leaves out the slice length and attack.
    ResultBlock kept2;
    kept2.name = "kept scatter";
    kept2.procMode = ProcMode::Scatter;
    kept2.scatterParts.Edit().sources = {{"/sfx/Gravel/gravel 3.wav", "00000000000000c3", "gravel 3"}};
    kept2.eventIdx = 4;
    // The list is const, so both layers must be complete before this line; changes to kept1 or
    // kept2 further down would not reach it.
    alloy.preAlloy = std::make_shared<const LayerList>(LayerList{kept1, kept2});
    alloy.preAlloyStart = 8.0f;
    alloy.preAlloyDur = 1.5f;
    FillCurve(alloy.weight, 0.25f, 0.25f);
    FillCurve(alloy.intensity, 0.75f, 0.75f);

    // The positions are 0 spot, 1 clip, 2 bed, 3 scatter and 4 alloy. The eventIdx values of the
    // layers here and in the two block functions count on this order, so append new events at the
    // end.
    e.events = std::vector<SyncEvent>{spot, clip, bed, scatter, alloy};

    // Uses the file and id of the first pin of the spot event and starts with it at 1.25 seconds.
    ResultBlock plain;
    plain.name = "door slam";
    plain.filepath = "/sfx/Doors/door slam.wav";
    plain.fileId = "00000000000000a1";
    plain.sourceOffset = 0.25f;
    plain.sourceDuration = 2.0f;
    plain.startTime = 1.25f;
    plain.duration = 2.0f;
    plain.weight = 0.6f;
    plain.bands[0] = 0.5f;
    plain.track = 2;
    plain.group = 1;
    plain.groupTrack = 1;
    plain.xfadeOut = true;
    plain.packRow = 3;
    plain.fmt = 1;
    plain.srcFmt = 0;
    plain.muted = true;
    plain.foldPin = 2;
    plain.foldTarget = 1;
    plain.srcW = 0.55f;
    plain.support = true;
    plain.layerGain = 0.8f;
    plain.userVolume = 1.5f;
    plain.normGain = 0.5f;
    plain.pitchShift = -2.0f;
    plain.pitchVarShift = 0.5f;
    plain.reversed = true;
    plain.deconOffset = 0.2f;
    plain.hasIntGain = true;
    // Repeats 0, 0.25, 0.5, 0.75, which are exact in binary for the byte comparison in
    // ExpectBlocksEqual.
    for (int i = 0; i < 256; i++)
        plain.intGain[i] = (i % 4) * 0.25f;
    plain.hasDeconGain = true;
    for (int i = 0; i < 32; i++)
        plain.deconGain[i] = 0.5f;

    ResultBlock transient = plain;
    transient.name = "latch";
    transient.procMode = ProcMode::TransientAligned;
    // A layer aligned to its transient but with the flag off, against kept1 where it is on. The
    // reader can work out a missing flag from the event, so an explicit false must be stored as
    // such.
    transient.syncTransient = false;
    // Switches the copied gains off without clearing them. ExpectBlocksEqual skips an array whose
    // flag is off, so the leftover numbers need not survive.
    transient.hasIntGain = false;
    transient.hasDeconGain = false;
    // fetch_add returns the current number and moves the shared counter on, so this layer has a
    // uid of its own although it began as a copy of plain.
    transient.uid = g_nextResultUid.fetch_add(1);

    ResultBlock fill;
    fill.name = "night";
    fill.filepath = "/sfx/Amb/night.wav";
    fill.fileId = "00000000000000e1";
    fill.procMode = ProcMode::Fill;
    fill.eventIdx = 2;
    fill.duration = 30.0f;
    fill.fillLoop = true;
    fill.fillChunks = {{0, 48000, 0}, {96000, 48000, 4800}};
    fill.hasFillGain = true;
    // The gain is above 1 on purpose: cutting it to 1 would break the exact comparison.
    for (int i = 0; i < 128; i++)
        fill.fillGain[i] = 1.25f;

    // The fill layer points at the bed, and the last two layers at the scatter and alloy events.
    // Their order here does not affect those links, but a comparison by position depends on it.
    e.results = LayerList{plain, transient, fill, RichScatterBlock(), RichAlloyBlock()};
    e.built = true;
}

// Compares numbers exactly, with no tolerance, so a NaN on either side fails even against another
// NaN. EXPECT lines report and go on. A failed ASSERT leaves just this call, and the caller
// continues, so one lost list does not hide differences elsewhere. Where a group of fields depends
// on a shape or flag, a decides; pass the expected event first.
void ExpectEventsEqual(const SyncEvent& a, const SyncEvent& b, const std::string& where)
{
    SCOPED_TRACE(where);
    EXPECT_EQ(a.time, b.time);
    EXPECT_EQ(a.duration, b.duration);
    EXPECT_EQ(a.spread, b.spread);
    EXPECT_EQ(a.weightCenter, b.weightCenter);
    EXPECT_EQ(a.intensityScale, b.intensityScale);
    EXPECT_EQ(a.weightOffset, b.weightOffset);
    EXPECT_EQ(a.syncOffset, b.syncOffset);
    EXPECT_EQ(a.shape, b.shape);
    EXPECT_EQ(a.intensityMode, b.intensityMode);
    EXPECT_EQ(a.userShapeIdx, b.userShapeIdx);
    EXPECT_EQ(a.locked, b.locked);
    EXPECT_EQ(a.muted, b.muted);
    EXPECT_EQ(a.hero, b.hero);
    EXPECT_EQ(a.conformFlags, b.conformFlags);
    EXPECT_EQ(a.conformSig, b.conformSig);
    EXPECT_EQ(a.weightAny, b.weightAny);
    EXPECT_EQ(a.fmtOverride, b.fmtOverride);
    EXPECT_EQ(a.gain, b.gain);
    EXPECT_EQ(a.alloy, b.alloy);
    EXPECT_EQ(a.alloyMorph, b.alloyMorph);
    EXPECT_EQ(a.alloyShapeFile, b.alloyShapeFile);
    EXPECT_EQ(a.alloyShapeId, b.alloyShapeId);
    EXPECT_EQ(a.alloyShapeOffset, b.alloyShapeOffset);
    // Both must have kept layers or neither. Stopping here prevents reading through a null pointer
    // in b below.
    ASSERT_EQ(a.preAlloy == nullptr, b.preAlloy == nullptr);
    if (a.preAlloy) {
        // The loop indexes both lists by the size of a, so unequal sizes have to end the
        // comparison first. Uids are left out because reading gives the kept layers fresh ones.
        ASSERT_EQ(a.preAlloy->size(), b.preAlloy->size());
        for (size_t i = 0; i < a.preAlloy->size(); i++)
            ExpectBlocksEqual((*a.preAlloy)[i], (*b.preAlloy)[i], false, where + " preAlloy");
        EXPECT_EQ(a.preAlloyStart, b.preAlloyStart);
        EXPECT_EQ(a.preAlloyDur, b.preAlloyDur);
    }
    EXPECT_EQ(a.lastAlloySeed, b.lastAlloySeed);
    EXPECT_EQ(a.pitchVariation, b.pitchVariation);
    EXPECT_EQ(a.scaleTuneOverride, b.scaleTuneOverride);
    EXPECT_EQ(a.fillLayers, b.fillLayers);
    // These settings count for scatter events alone; on another shape a difference in them is
    // accepted. If the shapes themselves differ, the check above has already reported it.
    if (a.shape == ShapeType::Scatter) {
        EXPECT_EQ(a.scatterDensity, b.scatterDensity);
        EXPECT_EQ(a.scatterThrow, b.scatterThrow);
        EXPECT_EQ(a.scatterLength, b.scatterLength);
        EXPECT_EQ(a.scatterBounce, b.scatterBounce);
        EXPECT_EQ(a.scatterFloat, b.scatterFloat);
        EXPECT_EQ(a.scatterSwarmFloat, b.scatterSwarmFloat);
        EXPECT_EQ(a.scatterWidth, b.scatterWidth);
        EXPECT_EQ(a.scatterSeed, b.scatterSeed);
        EXPECT_EQ(a.scatterVoice, b.scatterVoice);
        EXPECT_EQ(a.scatterRhythm, b.scatterRhythm);
        EXPECT_EQ(a.scatterLife, b.scatterLife);
        EXPECT_EQ(a.scatterSpeed, b.scatterSpeed);
        EXPECT_EQ(a.scatterAttack, b.scatterAttack);
        EXPECT_EQ(a.scatterSounds, b.scatterSounds);
    }
    // Stays outside the scatter condition, so a reader that marks an event of another shape as
    // having an old seed is caught.
    EXPECT_EQ(a.legacyScatterSeed, b.legacyScatterSeed);
    EXPECT_EQ(a.reverbSend, b.reverbSend);
    EXPECT_EQ(a.groupOverride, b.groupOverride);
    EXPECT_EQ(a.panManual, b.panManual);
    EXPECT_EQ(a.panX, b.panX);
    EXPECT_EQ(a.panY, b.panY);
    EXPECT_EQ(a.panZ, b.panZ);
    // Relies on the equality operator of the EQ type, so a failure says that the settings differ
    // but not which one.
    EXPECT_TRUE(a.eq == b.eq);
    EXPECT_EQ(a.sceneLink, b.sceneLink);
    EXPECT_EQ(a.sceneCrossfade, b.sceneCrossfade);
    EXPECT_EQ(a.sceneFill, b.sceneFill);
    // Compares text up to the ending zero. EXPECT_EQ on these character arrays would compare their
    // addresses, which differ for two events.
    EXPECT_STREQ(a.keywords, b.keywords);
    EXPECT_STREQ(a.pinnedFile, b.pinnedFile);
    EXPECT_EQ(a.pinnedFileId, b.pinnedFileId);
    EXPECT_EQ(a.pinned, b.pinned);
    EXPECT_EQ(a.exactLayers, b.exactLayers);
    EXPECT_EQ(a.pinnedFiles, b.pinnedFiles);
    EXPECT_EQ(a.pinnedFileIds, b.pinnedFileIds);
    EXPECT_EQ(a.bedLayerLoop, b.bedLayerLoop);
    EXPECT_EQ(a.bedLayerWeight, b.bedLayerWeight);
    if (a.shape == ShapeType::Clip) {
        EXPECT_EQ(a.clipWeight, b.clipWeight);
        EXPECT_EQ(a.clipSourceOffset, b.clipSourceOffset);
        EXPECT_EQ(a.clipSourceDuration, b.clipSourceDuration);
        EXPECT_EQ(a.clipFadeIn, b.clipFadeIn);
        EXPECT_EQ(a.clipFadeOut, b.clipFadeOut);
        EXPECT_EQ(a.clipPitchRate, b.clipPitchRate);
        EXPECT_EQ(a.clipReverse, b.clipReverse);
    }
    EXPECT_STREQ(a.folder, b.folder);
    EXPECT_STREQ(a.libFilter, b.libFilter);
    EXPECT_STREQ(a.presetName, b.presetName);
    EXPECT_EQ(a.weight, b.weight);
    EXPECT_EQ(a.intensity, b.intensity);
    EXPECT_EQ(a.hasTraceGain, b.hasTraceGain);
    if (a.hasTraceGain) {
        EXPECT_EQ(a.traceGain, b.traceGain);
    }
    // The recursion ends at events with no sources. The label grows at each level, so a failure
    // two levels down ends in "bounceSource bounceSource".
    ASSERT_EQ(a.bounceSource.size(), b.bounceSource.size());
    for (size_t i = 0; i < a.bounceSource.size(); i++)
        ExpectEventsEqual(a.bounceSource[i], b.bounceSource[i], where + " bounceSource");
}

// Adds no trace of its own: a failure shows the name of the surrounding block but not the position
// of the hit.
static void ExpectHitsEqual(const ScatterHit& a, const ScatterHit& b)
{
    EXPECT_EQ(a.time, b.time);
    EXPECT_EQ(a.sliceStart, b.sliceStart);
    EXPECT_EQ(a.sliceLen, b.sliceLen);
    EXPECT_EQ(a.gain, b.gain);
    EXPECT_EQ(a.rate, b.rate);
    EXPECT_EQ(a.pan, b.pan);
    EXPECT_EQ(a.panEnd, b.panEnd);
    EXPECT_EQ(a.source, b.source);
    EXPECT_EQ(a.depth, b.depth);
    EXPECT_EQ(a.lateral, b.lateral);
    EXPECT_EQ(a.lateralEnd, b.lateralEnd);
    EXPECT_EQ(a.height, b.height);
    EXPECT_EQ(a.densityDuck, b.densityDuck);
}

// Called for the mid, high and env sources in turn. A failure does not say which of them it was,
// other than by the values printed.
static void ExpectAlloySourcesEqual(const ResultBlock::AlloySource& a, const ResultBlock::AlloySource& b)
{
    EXPECT_EQ(a.filepath, b.filepath);
    EXPECT_EQ(a.fileId, b.fileId);
    EXPECT_EQ(a.offset, b.offset);
    EXPECT_EQ(a.duration, b.duration);
    EXPECT_EQ(a.name, b.name);
}

// The processing mode and flags of a decide which optional parts are compared, so pass the
// expected layer first. Scalars are compared exactly, and lists must match in length before their
// elements are looked at.
void ExpectBlocksEqual(const ResultBlock& a, const ResultBlock& b, bool withUid, const std::string& where)
{
    SCOPED_TRACE(where + " block " + a.name);
    if (withUid) {
        EXPECT_EQ(a.uid, b.uid);
    }
    EXPECT_EQ(a.name, b.name);
    EXPECT_EQ(a.filepath, b.filepath);
    EXPECT_EQ(a.fileId, b.fileId);
    EXPECT_EQ(a.sourceOffset, b.sourceOffset);
    EXPECT_EQ(a.sourceDuration, b.sourceDuration);
    EXPECT_EQ(a.startTime, b.startTime);
    EXPECT_EQ(a.duration, b.duration);
    EXPECT_EQ(a.weight, b.weight);
    EXPECT_EQ(a.eventIdx, b.eventIdx);
    EXPECT_EQ(a.track, b.track);
    EXPECT_EQ(a.group, b.group);
    EXPECT_EQ(a.groupTrack, b.groupTrack);
    EXPECT_EQ(a.procMode, b.procMode);
    EXPECT_EQ(a.fadeIn, b.fadeIn);
    EXPECT_EQ(a.fadeOut, b.fadeOut);
    EXPECT_EQ(a.audioSyncOffset, b.audioSyncOffset);
    EXPECT_EQ(a.syncTransient, b.syncTransient);
    EXPECT_EQ(a.legacyTransient, b.legacyTransient);
    EXPECT_EQ(a.xfadeOut, b.xfadeOut);
    EXPECT_EQ(a.packRow, b.packRow);
    EXPECT_EQ(a.fmt, b.fmt);
    EXPECT_EQ(a.srcFmt, b.srcFmt);
    EXPECT_EQ(a.muted, b.muted);
    EXPECT_EQ(a.foldPin, b.foldPin);
    EXPECT_EQ(a.foldTarget, b.foldTarget);
    EXPECT_EQ(a.fillLoop, b.fillLoop);
    EXPECT_EQ(a.layerGain, b.layerGain);
    EXPECT_EQ(a.userVolume, b.userVolume);
    EXPECT_EQ(a.normGain, b.normGain);
    EXPECT_EQ(a.pitchShift, b.pitchShift);
    EXPECT_EQ(a.pitchVarShift, b.pitchVarShift);
    EXPECT_EQ(a.reversed, b.reversed);
    EXPECT_EQ(a.deconOffset, b.deconOffset);
    EXPECT_EQ(a.srcW, b.srcW);
    EXPECT_EQ(a.support, b.support);
    EXPECT_EQ(a.hasIntGain, b.hasIntGain);
    // Compares bytes, which is stricter than comparing numbers: 0.0 and -0.0 count as different
    // here. The failure shows no index or value. The two gain arrays below follow the same
    // pattern.
    if (a.hasIntGain) {
        EXPECT_EQ(0, std::memcmp(a.intGain, b.intGain, a.intGain.Bytes()));
    }
    EXPECT_EQ(a.hasFillGain, b.hasFillGain);
    if (a.hasFillGain) {
        EXPECT_EQ(0, std::memcmp(a.fillGain, b.fillGain, a.fillGain.Bytes()));
    }
    EXPECT_EQ(a.hasDeconGain, b.hasDeconGain);
    if (a.hasDeconGain) {
        EXPECT_EQ(0, std::memcmp(a.deconGain, b.deconGain, a.deconGain.Bytes()));
    }
    // As with the kept layers of an event, the size check must stop the function before the loop
    // indexes b.
    ASSERT_EQ(a.fillChunks.size(), b.fillChunks.size());
    for (size_t i = 0; i < a.fillChunks.size(); i++) {
        EXPECT_EQ(a.fillChunks[i].s, b.fillChunks[i].s);
        EXPECT_EQ(a.fillChunks[i].l, b.fillChunks[i].l);
        EXPECT_EQ(a.fillChunks[i].x, b.fillChunks[i].x);
    }
    // Alloy settings on a layer of another mode are not compared, so leftovers there may differ.
    if (a.procMode == ProcMode::Alloy) {
        EXPECT_EQ(a.alloyTilt, b.alloyTilt);
        EXPECT_EQ(a.alloySeed, b.alloySeed);
        EXPECT_EQ(a.alloyIntLead, b.alloyIntLead);
        EXPECT_EQ(a.hasAlloyW, b.hasAlloyW);
        if (a.hasAlloyW) {
            EXPECT_EQ(0, std::memcmp(a.alloyW, b.alloyW, a.alloyW.Bytes()));
        }
        ExpectAlloySourcesEqual(a.alloyMid(), b.alloyMid());
        ExpectAlloySourcesEqual(a.alloyHigh(), b.alloyHigh());
        ExpectAlloySourcesEqual(a.alloyEnv(), b.alloyEnv());
    }
    // Scatter parts are compared in every mode, so a source, slice or hit that turns up on a plain
    // layer is reported.
    EXPECT_EQ(a.scatterLane(), b.scatterLane());
    ASSERT_EQ(a.scatterSources().size(), b.scatterSources().size());
    for (size_t i = 0; i < a.scatterSources().size(); i++) {
        EXPECT_EQ(a.scatterSources()[i].filepath, b.scatterSources()[i].filepath);
        EXPECT_EQ(a.scatterSources()[i].fileId, b.scatterSources()[i].fileId);
        EXPECT_EQ(a.scatterSources()[i].name, b.scatterSources()[i].name);
    }
    ASSERT_EQ(a.scatterSlices().size(), b.scatterSlices().size());
    for (size_t i = 0; i < a.scatterSlices().size(); i++) {
        EXPECT_EQ(a.scatterSlices()[i].source, b.scatterSlices()[i].source);
        EXPECT_EQ(a.scatterSlices()[i].start, b.scatterSlices()[i].start);
        EXPECT_EQ(a.scatterSlices()[i].length, b.scatterSlices()[i].length);
        EXPECT_EQ(a.scatterSlices()[i].weight, b.scatterSlices()[i].weight);
    }
    // With no slices the length and attack are not required to match. The second kept layer of
    // BuildRichSession is such a case.
    if (!a.scatterSlices().empty()) {
        EXPECT_EQ(a.scatterSliceLen(), b.scatterSliceLen());
        EXPECT_EQ(a.scatterAttack(), b.scatterAttack());
    }
    ASSERT_EQ(a.scatterHits().size(), b.scatterHits().size());
    for (size_t i = 0; i < a.scatterHits().size(); i++)
        ExpectHitsEqual(a.scatterHits()[i], b.scatterHits()[i]);
}

// A run that updates the file compares nothing, so run again without the variable to check the
// result.
void ExpectGolden(const std::string& name, const std::string& text)
{
    std::string path = TW_GOLDEN_DIR;
    path += "/";
    path += name;
    // Just the presence of the variable counts: setting it to 0 or, where the platform allows it,
    // to an empty text still rewrites the file.
    if (std::getenv("TW_UPDATE_GOLDEN")) {
        ASSERT_TRUE(TestEnv::WriteBytes(path, text)) << path;
        return;
    }
    const std::string want = TestEnv::ReadBytes(path);
    // An empty file is treated like a missing one, so text that is meant to be empty cannot be
    // checked this way.
    ASSERT_FALSE(want.empty()) << "missing golden file " << path << " (run with TW_UPDATE_GOLDEN=1)";
    EXPECT_EQ(text, want) << "differs from " << path;
}

} // namespace DocFixtures

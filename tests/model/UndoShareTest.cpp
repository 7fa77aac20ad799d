// How undo steps share records: a changed record is always copied, an
// unchanged one never is, and memory stays bounded on both stacks.
#include "model/Engine.h"
#include "model/UIState.h"
#include "model/Undo.h"
#include "tests/support/TestSession.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <type_traits>

namespace {

constexpr int64_t kMiB = 1024 * 1024;

// events events with `per` layers each, sorted by time.
void MakeSession(int events, int per)
{
    ResetSessionForTest();
    for (int i = 0; i < events; i++) {
        SyncEvent ev;
        ev.ApplyShape((ShapeType)(i % 5), 0.5f);
        ev.time = (float)i;
        CopyText(ev.keywords, "door slam");
        ev.pinnedFiles = {"/lib/door_" + std::to_string(i) + "_with_a_long_name.wav"};
        eng.events.push_back(std::move(ev));
    }
    for (int i = 0; i < events * per; i++) {
        ResultBlock r;
        r.eventIdx = i / per;
        r.startTime = (float)r.eventIdx + 0.01f * (float)(i % per);
        r.duration = 1.0f;
        r.name = "layer_" + std::to_string(i) + "_with_a_long_name.wav";
        r.filepath = "/lib/" + r.name;
        r.fillChunks = {{0, 100, 0}};
        eng.results.push_back(std::move(r));
    }
}

template <class List>
int Fresh(const List& now, const List& before)
{
    std::set<const void*> old;
    for (size_t i = 0; i < before.size(); i++)
        old.insert(before[i].get());
    int n = 0;
    for (size_t i = 0; i < now.size(); i++)
        n += old.count(now[i].get()) == 0;
    return n;
}

// A change to any one field copies the record, and only that record. A field
// the comparison forgot would let a step keep the old value silently.
TEST(UndoShare, EveryFieldChangeIsCopied)
{
#define EV(stmt) {#stmt, [](SyncEvent& e) { stmt; }}
    const std::pair<const char*, void (*)(SyncEvent&)> eventEdits[] = {
        EV(e.time = 9), EV(e.duration = 9), EV(e.spread = 0.9f), EV(e.weightCenter = 0.9f),
        EV(e.intensityScale = 0.9f), EV(e.weightOffset = 0.9f), EV(e.syncOffset = 0.9f),
        EV(e.shape = ShapeType::Bed), EV(e.userShapeIdx = 3), EV(e.locked = true),
        EV(e.shapeMemory.push_back(std::make_shared<SyncEvent::ShapeMemory>())), EV(e.muted = true),
        EV(e.fmtOverride = 1), EV(e.hero = true), EV(e.weightAny = true), EV(e.gain = 0.9f), EV(e.alloy = true),
        EV(e.alloyMorph = 0.9f), EV(e.alloyShapeFile = "x"), EV(e.alloyShapeId = "x"),
        EV(e.alloyShapeOffset = 0.9f), EV(e.preAlloy = std::make_shared<LayerList>()),
        EV(e.preAlloyStart = 0.9f), EV(e.preAlloyDur = 0.9f), EV(e.lastAlloySeed = 9),
        EV(e.pitchVariation = 0.9f), EV(e.scaleTuneOverride = 2), EV(e.reverbSend = 0.9f), EV(e.fillLayers = 9),
        EV(e.scatterDensity = 9), EV(e.scatterThrow = 9), EV(e.scatterLength = 9), EV(e.scatterBounce = 9),
        EV(e.scatterFloat = 9), EV(e.scatterSwarmFloat = 9), EV(e.scatterWidth = 9), EV(e.scatterSeed = 9),
        EV(e.legacyScatterSeed = true), EV(e.scatterVoice = 9), EV(e.scatterRhythm = 9), EV(e.scatterLife = 9),
        EV(e.scatterSpeed = 9), EV(e.scatterAttack = 9), EV(e.scatterSounds = 9), EV(e.groupOverride = 9),
        EV(e.panManual = true), EV(e.panX = 0.9f), EV(e.panY = 0.9f), EV(e.panZ = 0.9f), EV(e.eq.lowCut = 90),
        EV(e.eq.highCut = 90), EV(e.eq.bell1.freq = 90), EV(e.eq.bell1.gain = 9), EV(e.eq.bell1.q = 2),
        EV(e.eq.bell2.freq = 90), EV(e.eq.bell2.gain = 9), EV(e.eq.bell2.q = 2), EV(e.eq.bypass = true),
        EV(e.sceneLink = 9), EV(e.sceneCrossfade = 9), EV(e.sceneFill = true), EV(e.keywords[255] = 'x'),
        EV(e.pinnedFile[511] = 'x'), EV(e.pinnedFileId = "x"), EV(e.pinned = true), EV(e.exactLayers = true),
        EV(e.conformFlags = 9), EV(e.conformSig = 9), EV(e.pinnedFiles[0][1] = 'x'),
        EV(e.pinnedFileIds.push_back("x")), EV(e.bedLayerLoop.push_back(1)), EV(e.bedLayerWeight.push_back(1)),
        EV(e.clipSourceOffset = 9), EV(e.clipSourceDuration = 9), EV(e.clipFadeIn = 9), EV(e.clipFadeOut = 9),
        EV(e.clipPitchRate = 2), EV(e.clipReverse = true), EV(e.clipWeight = 0.9f),
        EV(e.bounceSource.emplace_back()), EV(e.folder[63] = 'x'), EV(e.libFilter[511] = 'x'),
        EV(e.presetName[63] = 'x'), EV(e.intensityMode = IntensityMode::Drawn), EV(e.weight[255] = 0.9f),
        EV(e.intensity[255] = 0.9f), EV(e.traceGain[255] = 0.9f), EV(e.hasTraceGain = true),
        EV(e.time = -0.0f), // +0 to -0: equal as numbers, not the same value
    };
#undef EV
#define LY(stmt) {#stmt, [](ResultBlock& r) { stmt; }}
    const std::pair<const char*, void (*)(ResultBlock&)> layerEdits[] = {
        LY(r.uid = -5), LY(r.name[1] = 'x'), LY(r.filepath = "x"), LY(r.fileId = "x"), LY(r.sourceOffset = 9),
        LY(r.sourceDuration = 9), LY(r.startTime = 9), LY(r.duration = 9), LY(r.weight = 0.9f),
        LY(r.bands[4] = 0.9f), LY(r.eventIdx = 2), LY(r.track = 9), LY(r.group = 9), LY(r.groupTrack = 9),
        LY(r.procMode = ProcMode::Alloy), LY(r.fadeIn = 0.9f), LY(r.fadeOut = 0.9f), LY(r.continuity = 0.9f),
        LY(r.audioSyncOffset = 0.9f), LY(r.syncTransient = true), LY(r.legacyTransient = true),
        LY(r.xfadeOut = true), LY(r.packRow = 9), LY(r.fmt = 1), LY(r.srcFmt = 1), LY(r.muted = true),
        LY(r.sourceMissing = true), LY(r.foldPin = 1), LY(r.foldTarget = 1), LY(r.srcW = 0.9f),
        LY(r.support = true), LY(r.layerGain = 0.9f), LY(r.userVolume = 0.9f), LY(r.normGain = 0.9f),
        LY(r.fillGain[127] = 0.9f), LY(r.hasFillGain = true), LY(r.deconGain[31] = 0.9f),
        LY(r.hasDeconGain = true), LY(r.deconOffset = 0.9f), LY(r.intGain[255] = 0.9f), LY(r.hasIntGain = true),
        LY(r.pitchShift = 9), LY(r.pitchVarShift = 9), LY(r.reversed = true), LY(r.regionPitchHz = 9),
        LY(r.regionPitchNote = 9), LY(r.regionPitchCents = 9), LY(r.regionPitchConfidence = 0.9f),
        LY(r.fillLoop = true), LY(r.fillChunks[0].x = 9), LY(r.alloySources.Edit().mid.filepath = "x"),
        LY(r.alloySources.Edit().mid.fileId = "x"), LY(r.alloySources.Edit().mid.offset = 9),
        LY(r.alloySources.Edit().mid.duration = 9), LY(r.alloySources.Edit().mid.name = "x"),
        LY(r.alloySources.Edit().high.name = "x"), LY(r.alloySources.Edit().env.offset = 9), LY(r.alloyTilt = 0.9f),
        LY(r.alloySeed = 9), LY(r.alloyIntLead = true), LY(r.scatterParts.Edit().lane = 9),
        LY(r.scatterParts.Edit().sources.push_back({})), LY(r.scatterParts.Edit().slices.push_back({})),
        LY(r.scatterParts.Edit().sliceLen = 9), LY(r.scatterParts.Edit().attack = 9),
        LY(r.scatterParts.Edit().hits.push_back({})), LY(r.alloyW[31] = 0.9f),
        LY(r.hasAlloyW = true), LY(r.alloyParams.filterBands = 9), LY(r.alloyParams.microPitch = 0.9f),
        LY(r.PushHistory()), LY(r.historyPos = 0), LY(r.fadeIn = NAN),
    };
#undef LY
    // Fields of nested records reached through a vector.
    const std::pair<const char*, void (*)(ResultBlock&)> nestedEdits[] = {
        {"scatter source name", [](ResultBlock& r) { r.scatterParts.Edit().sources[0].name = "x"; }},
        {"scatter slice", [](ResultBlock& r) { r.scatterParts.Edit().slices[0].weight = 0.5f; }},
        {"scatter hit", [](ResultBlock& r) { r.scatterParts.Edit().hits[0].densityDuck = 0.5f; }},
        {"scatter hit source", [](ResultBlock& r) { r.scatterParts.Edit().hits[0].source = 3; }},
        {"history entry", [](ResultBlock& r) { r.history[0].srcW = 0.5f; }},
        {"history path", [](ResultBlock& r) { r.history[0].filepath = "x"; }},
    };

    auto check = [](const char* what, auto edit, bool onEvent) {
        SCOPED_TRACE(what);
        MakeSession(3, 1);
        ResultBlock& mid = eng.results[1];
        mid.scatterParts.Edit().sources.resize(1);
        mid.scatterParts.Edit().slices.resize(1);
        mid.scatterParts.Edit().hits.resize(1);
        mid.PushHistory();
        PushUndo();
        const UndoSnapshot& a = g_undoStack.back();
        if constexpr (std::is_invocable_v<decltype(edit), SyncEvent&>)
            edit(eng.events[1]);
        else
            edit(eng.results[1]);
        PushUndo();
        const UndoSnapshot& b = g_undoStack.back();
        ASSERT_EQ(g_undoStack.size(), 2u);
        EXPECT_EQ(b.events[0], a.events[0]);
        EXPECT_EQ(b.events[2], a.events[2]);
        EXPECT_EQ(b.results[0], a.results[0]);
        EXPECT_EQ(b.results[2], a.results[2]);
        if (onEvent) {
            EXPECT_NE(b.events[1], a.events[1]);
            EXPECT_EQ(b.results[1], a.results[1]);
        } else {
            EXPECT_NE(b.results[1], a.results[1]);
            EXPECT_EQ(b.events[1], a.events[1]);
        }
    };
    for (const auto& [what, edit] : eventEdits)
        check(what, edit, true);
    for (const auto& [what, edit] : layerEdits)
        check(what, edit, false);
    for (const auto& [what, edit] : nestedEdits)
        check(what, edit, false);
}

// Which records a step copies after edits of different kinds.
TEST(UndoShare, StepsCopyOnlyWhatChanged)
{
    struct Case {
        const char* name;
        void (*edit)();
        int events, layers; // copies the step makes
    };
    const Case cases[] = {
        {"nothing", [] {}, 0, 0},
        {"one event nudged with its layers",
         [] {
             eng.events[4].time += 0.5f;
             for (ResultBlock& r : eng.results)
                 if (r.eventIdx == 4)
                     r.startTime += 0.5f;
         },
         1, 3},
        {"a NaN left as it is", [] {}, 0, 0}, // the session already holds a NaN (below)
        // Storage made for the alloy parts without writing them: the same value.
        {"alloy parts opened, nothing written", [] { eng.results[5].alloySources.Edit(); }, 0, 0},
        {"a layer inserted in the middle",
         [] {
             ResultBlock r;
             r.eventIdx = 5;
             eng.results.insert(eng.results.begin() + 16, r);
         },
         0, 1},
        {"layers removed in the middle",
         [] { eng.results.erase(eng.results.begin() + 20, eng.results.begin() + 23); }, 0, 0},
        {"layers in another order", [] { std::reverse(eng.results.begin(), eng.results.end()); }, 0, 0},
        {"the first event deleted and the layers renumbered",
         [] {
             eng.events.erase(eng.events.begin());
             eng.results.erase(eng.results.begin(), eng.results.begin() + 3);
             for (ResultBlock& r : eng.results)
                 r.eventIdx--;
         },
         0, 27},
        {"an event inserted in front",
         [] {
             SyncEvent ev;
             eng.events.insert(eng.events.begin(), ev);
         },
         1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MakeSession(10, 3);
        eng.results[7].regionPitchHz = NAN;
        eng.events[3].panX = NAN;
        PushUndo();
        c.edit();
        PushUndo();
        ASSERT_EQ(g_undoStack.size(), 2u);
        const UndoSnapshot& a = g_undoStack[0];
        const UndoSnapshot& b = g_undoStack[1];
        EXPECT_EQ(Fresh(b.events, a.events), c.events);
        EXPECT_EQ(Fresh(b.results, a.results), c.layers);
        if (c.events == 0 && c.layers == 0)
            EXPECT_EQ(b.newBytes, 0);
        // However the step was stored, undo and redo bring back the records.
        const size_t events = eng.events.size(), layers = eng.results.size();
        ASSERT_TRUE(Undo()); // to the second step: the edited session itself
        ASSERT_TRUE(Undo());
        EXPECT_EQ(eng.events.size(), 10u);
        EXPECT_EQ(eng.results.size(), 30u);
        EXPECT_TRUE(std::isnan(eng.results[7].regionPitchHz));
        EXPECT_TRUE(std::isnan(eng.events[3].panX));
        ASSERT_TRUE(Redo());
        ASSERT_TRUE(Redo());
        EXPECT_EQ(eng.events.size(), events);
        EXPECT_EQ(eng.results.size(), layers);
    }
}

// At a size where whole copies would not fit, fifty one-event steps do, with
// room to spare, and undoing them all keeps the redo stack inside the cap too.
TEST(UndoShare, FiftyOneEventStepsFitTheCap)
{
    MakeSession(500, 10); // about 15 MiB of records: 50 whole copies would be 750 MiB
    PushUndo();
    const int64_t first = UndoHeldBytes();
    for (int k = 0; k < 60; k++) {
        eng.events[(size_t)(k * 7 % 500)].gain = 0.01f * (float)k;
        PushUndo();
        EXPECT_LT(g_undoStack.back().newBytes, 16 * 1024);
    }
    EXPECT_EQ((int)g_undoStack.size(), kUndoMaxSnapshots);
    EXPECT_LT(UndoHeldBytes(), first + 50 * kMiB);
    for (int k = 0; k < 50; k++)
        ASSERT_TRUE(Undo());
    EXPECT_EQ((int)g_redoStack.size(), kUndoMaxSnapshots);
    EXPECT_LT(UndoHeldBytes(), kUndoMaxBytes);
    for (int k = 0; k < 50; k++)
        ASSERT_TRUE(Redo());
    EXPECT_EQ(eng.events[(size_t)(59 * 7 % 500)].gain, 0.59f);
}

// A step costs what it changed, not the length of the lists: a one-event edit
// and a shifting edit (an event's layers replaced by one, as an alloy switch
// does) add about the same memory to a session ten times larger. A list of a
// reference per record would add 16 bytes per event and layer to each step.
TEST(UndoShare, StepMemoryDoesNotGrowWithTheSession)
{
    struct Case {
        const char* name;
        void (*edit)(int event);
    };
    const Case cases[] = {
        {"one event and its layers",
         [](int e) {
             eng.events[(size_t)e].gain = 0.25f;
             for (size_t i = 0; i < eng.results.size(); i++)
                 if (eng.results.View()[i].eventIdx == e)
                     eng.results[i].userVolume = 0.25f;
         }},
        {"an event's layers replaced by one",
         [](int e) {
             const LayerList& v = eng.results.View();
             auto first = std::find_if(v.begin(), v.end(), [e](const ResultBlock& r) { return r.eventIdx == e; });
             auto last = std::find_if(first, v.end(), [e](const ResultBlock& r) { return r.eventIdx != e; });
             ResultBlock merged = *first;
             merged.uid = g_nextResultUid.fetch_add(1);
             const auto at = eng.results.erase(first, last);
             eng.results.insert(at, merged);
             eng.events[(size_t)e].alloy = true;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int64_t growth[2] = {};
        const int sizes[2] = {100, 1000};
        for (int k = 0; k < 2; k++) {
            MakeSession(sizes[k], 10);
            PushUndo();
            for (int step = 0; step < 4; step++) {
                const int64_t held = UndoHeldBytes();
                c.edit(sizes[k] / 3 + 7 * step);
                PushUndo();
                growth[k] = std::max(growth[k], UndoHeldBytes() - held);
            }
            // Whatever the step shared, it comes back.
            const size_t layers = eng.results.size();
            ASSERT_TRUE(Undo());
            ASSERT_TRUE(Redo());
            EXPECT_EQ(eng.results.size(), layers);
        }
        // The larger session adds only the step's own list of chunks (a few
        // bytes per 64 records) over the smaller one.
        EXPECT_LT(growth[0], 64 * 1024);
        EXPECT_LT(growth[1] - growth[0], 8 * 1024) << growth[0] << " then " << growth[1];
    }
}

// What a step holds beyond the records it copied is the chunks and segments
// around them: a list it left alone, or one every record of which the edit
// could reach but few it wrote, adds nothing that grows with the session,
// whatever its length. Nor does taking the step's undo and redo again.
TEST(UndoShare, ListsAStepLeftAloneCostItNothing)
{
    struct Case {
        const char* name;
        void (*edit)(int event);
    };
    const Case cases[] = {
        {"nothing written", [](int) {}},
        {"one event, no layer", [](int e) { eng.events[(size_t)e].gain = 0.25f; }},
        {"one layer",
         [](int e) {
             const LayerList& v = eng.results.View();
             for (size_t i = 0; i < v.size(); i++)
                 if (v[i].eventIdx == e) {
                     eng.results[i].userVolume = 0.25f;
                     break;
                 }
         }},
        {"one event's layers through a loop over every layer",
         [](int e) {
             for (ResultBlock& r : eng.results)
                 if (r.eventIdx == e)
                     r.userVolume = 0.25f;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int64_t growth[2] = {}, roundTrip[2] = {};
        const int sizes[2] = {100, 2000}; // 1,000 and 20,000 layers: one segment and ten
        for (int k = 0; k < 2; k++) {
            MakeSession(sizes[k], 10);
            PushUndo();
            for (int step = 0; step < 4; step++) {
                const int64_t held = UndoHeldBytes();
                c.edit(sizes[k] / 3 + 7 * step);
                PushUndo();
                growth[k] = std::max(growth[k], UndoHeldBytes() - held);
            }
            const int64_t held = UndoHeldBytes();
            ASSERT_TRUE(Undo());
            ASSERT_TRUE(Redo());
            roundTrip[k] = UndoHeldBytes() - held;
        }
        EXPECT_LT(growth[1] - growth[0], 1024) << growth[0] << " then " << growth[1];
        EXPECT_LT(roundTrip[1] - roundTrip[0], 1024) << roundTrip[0] << " then " << roundTrip[1];
    }
}

// The redo stack has the undo stack's limits; the steps farthest from the
// present (pushed first) go first.
TEST(UndoShare, RedoStackIsTrimmedByCountAndMemory)
{
    struct Case { int count; int64_t each; int want; };
    const Case cases[] = {
        {5, 100 * kMiB, 5},  // over the cap, but only five steps: kept
        {8, 100 * kMiB, 5},
        {8, 48 * kMiB, 8},   // exactly 384 MiB is allowed
        {60, 1, 50},
    };
    for (const Case& c : cases) {
        ResetSessionForTest();
        for (int i = 0; i < c.count; i++) {
            UndoSnapshot s;
            s.bytes = c.each;
            s.totalDuration = (float)i; // the step's number
            g_redoStack.push_back(std::move(s));
        }
        TrimUndo();
        ASSERT_EQ((int)g_redoStack.size(), c.want) << c.count << " x " << c.each;
        EXPECT_EQ(g_redoStack.back().totalDuration, (float)(c.count - 1)) << "the next redo stays";
    }
    // Both stacks count together.
    ResetSessionForTest();
    for (int i = 0; i < 6; i++) {
        UndoSnapshot s;
        s.bytes = 40 * kMiB;
        g_undoStack.push_back(s);
        g_redoStack.push_back(std::move(s));
    }
    TrimUndo(); // 480 MiB: undo steps go first, down to five (440 MiB), then redo
    EXPECT_EQ(g_undoStack.size(), 5u);
    EXPECT_EQ(g_redoStack.size(), 5u);
}

} // namespace

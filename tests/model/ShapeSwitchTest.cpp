/*
 * Drives shape switches and sound traces on a small hand-built session and checks what becomes of
 * the event, its layers and their cached audio. Most tests start from a session with one unrelated
 * event beside the event under test, so a switch that touches too much shows up. A switch away
 * stores the old shape's state in the event's shape memory, and a switch back takes it out again
 * if the event still matches. The engine, mixer, UI state and undo stack are globals, so each test
 * must rebuild or clear what it relies on before it acts.
 */
#include "audio/cache/AudioMixerState.h"
#include "audio/generators/ShapeAudio.h"
#include "model/Engine.h"
#include "model/RenderCacheServices.h"
#include "model/ShapeSwitch.h"
#include "model/UIState.h"
#include "model/Undo.h"

#include "tests/support/TestSession.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

// An event with two cast layers and a cached block per layer, plus an
// unrelated event with one layer and block before it in the cache.
int MakeSession(ShapeType shape)
{
    ResetSessionForTest();
    const int other = eng.AddEvent(0.0f, ShapeType::Spot, 0.5f);
    const int i = eng.AddEvent(10.0f, shape, 0.4f);
    eng.events[(size_t)i].locked = true;
    // The layer and its block share one uid, which is how a block finds its layer again after
    // positions in the results have moved.
    auto addLayer = [](int ev, float start) {
        ResultBlock r;
        r.eventIdx = ev;
        r.startTime = start;
        r.duration = 2.0f;
        r.filepath = "/n/x.wav";
        eng.results.push_back(r);
        CachedAudio b;
        b.uid = r.uid;
        b.eventIndex = ev;
        b.start = start;
        b.nominalStart = start;
        // Points into the event's own curve storage, so a block put back later has to be pointed
        // at the curve again.
        b.automation = eng.events[(size_t)ev].intensity.data();
        mixer.blocks.push_back(b);
        // Each block gets its own fade-in: 0.1 for the unrelated one, then 0.2 and 0.3. A test can
        // then tell from the value whether the fade arrays were cut at the same index as the
        // blocks.
        mixer.blockFadeIn.push_back(0.1f * (float)mixer.blocks.size());
        mixer.blockFadeOut.push_back(0.2f);
    };
    // The order fixes the positions the tests use: result 0 is the unrelated layer, results 1 and
    // 2 belong to the event under test.
    addLayer(other, 0.0f);
    addLayer(i, 9.0f);
    addLayer(i, 9.5f);
    mixer.blockCount = 3;
    RemapMixerResultIndices();
    // Starts cleared so that a test can tell whether the switch itself asked for a full rebuild.
    ui.pendingCacheRebuild = false;
    return i;
}

int BlocksOf(int ev)
{
    // Counts by event index over the block list itself and does not consult mixer.blockCount.
    int n = 0;
    for (const CachedAudio& b : mixer.blocks)
        n += b.eventIndex == ev;
    return n;
}

TEST(ShapeSwitch, RefusedSwitches)
{
    struct Case { ShapeType from, to; };
    const Case cases[] = {{ShapeType::Spot, ShapeType::Scatter}, {ShapeType::Clip, ShapeType::Bed},
                          {ShapeType::Fill, ShapeType::Bloom}, {ShapeType::Bloom, ShapeType::Bloom},
                          {ShapeType::Scatter, ShapeType::Spot}};
    for (const Case& c : cases) {
        // A fresh session for each pair, so one refused switch cannot hide the effects of another.
        const int i = MakeSession(c.from);
        ChangeEventShape(i, c.to, true, false);
        EXPECT_EQ(eng.events[(size_t)i].shape, c.from);
        EXPECT_TRUE(eng.events[(size_t)i].shapeMemory.empty());
        EXPECT_EQ(mixer.blocks.size(), 3u);
    }
    const int i = MakeSession(ShapeType::Bloom);
    // The session has events 0 and 1, so -1 and 7 fall outside the list on either side.
    ChangeEventShape(-1, ShapeType::Contour, true, false);
    ChangeEventShape(7, ShapeType::Contour, true, false);
    // Bloom to Contour is normally allowed, so here the running job alone is what refuses it.
    ui.busyRunning = true;
    ChangeEventShape(i, ShapeType::Contour, true, false);
    ui.busyRunning = false;
    EXPECT_EQ(eng.events[(size_t)i].shape, ShapeType::Bloom);
    // The calls asked for an undo step, yet a refused switch must not leave an empty one behind.
    EXPECT_TRUE(g_undoStack.empty());
}

TEST(ShapeSwitch, BloomContourBloomBringsBackLayersAndAudio)
{
    const int i = MakeSession(ShapeType::Bloom);
    // Kept to prove that the same layer returns, not a new one with equal values.
    const int uid0 = eng.results[1].uid;
    const float t0 = eng.events[(size_t)i].time;
    ChangeEventShape(i, ShapeType::Contour, true, false);
    SyncEvent& ev = eng.events[(size_t)i];
    EXPECT_EQ(ev.shape, ShapeType::Contour);
    EXPECT_FALSE(ev.locked); // no memory of Contour: cast again
    EXPECT_EQ(eng.results.size(), 1u);
    EXPECT_EQ(BlocksOf(i), 0);
    ASSERT_EQ(mixer.blocks.size(), 1u);
    ASSERT_EQ(mixer.blockFadeIn.size(), 1u);
    // 0.1 is the unrelated block's fade, so the fades of the removed blocks left together with
    // them.
    EXPECT_FLOAT_EQ(mixer.blockFadeIn[0], 0.1f);
    ASSERT_EQ(ev.shapeMemory.size(), 1u);
    // A copy of the handle, so the record can still be inspected after the event has dropped it
    // from its list.
    const auto memory = ev.shapeMemory[0];
    ASSERT_TRUE(memory->audio);
    EXPECT_EQ(memory->audio->blocks.size(), 2u);
    // The third block pushed had 0.3; it is the second of this event's two, hence index 1 in the
    // memory.
    EXPECT_FLOAT_EQ(memory->audio->fadeIn[1], 0.3f);
    EXPECT_EQ(g_undoStack.size(), 1u);

    ChangeEventShape(i, ShapeType::Bloom, true, false);
    EXPECT_EQ(eng.events[(size_t)i].shape, ShapeType::Bloom);
    EXPECT_TRUE(eng.events[(size_t)i].locked);
    EXPECT_FLOAT_EQ(eng.events[(size_t)i].time, t0);
    ASSERT_EQ(eng.results.size(), 3u);
    EXPECT_EQ(eng.results[1].uid, uid0);
    EXPECT_FLOAT_EQ(eng.results[1].startTime, 9.0f);
    EXPECT_EQ(BlocksOf(i), 2);
    EXPECT_EQ(mixer.blockFadeIn.size(), mixer.blocks.size());
    EXPECT_EQ(mixer.blockCount, 3);
    // The blocks came back from the memory, so nothing has to be rendered: neither a job nor a
    // full rebuild may be started.
    EXPECT_FALSE(ui.busyRunning.load());
    EXPECT_FALSE(ui.pendingCacheRebuild.load());
    for (const CachedAudio& b : mixer.blocks) {
        if (b.eventIndex == i) {
            // The blocks spent time outside the mixer; their automation has to point at the
            // event's present curve, not at a stored copy.
            EXPECT_EQ(b.automation, eng.events[(size_t)i].intensity.data());
        }
    }
    // The memory was consumed; the Contour memory stays, the Bloom's record
    // (shared with the undo step) is untouched.
    ASSERT_EQ(eng.events[(size_t)i].shapeMemory.size(), 1u);
    EXPECT_EQ(eng.events[(size_t)i].shapeMemory[0]->shape, ShapeType::Contour);
    EXPECT_EQ(memory->audio->blocks.size(), 2u);
}

TEST(ShapeSwitch, LengthChangeBringsNothingBack)
{
    const int i = MakeSession(ShapeType::Bloom);
    ChangeEventShape(i, ShapeType::Contour, false, false);
    // A hundredth of a second is already enough for the remembered layers not to fit, so the event
    // ends up unlocked and without layers.
    eng.events[(size_t)i].duration += 0.01f;
    ChangeEventShape(i, ShapeType::Bloom, false, false);
    EXPECT_EQ(eng.results.size(), 1u);
    EXPECT_EQ(BlocksOf(i), 0);
    EXPECT_FALSE(eng.events[(size_t)i].locked);
}

TEST(ShapeSwitch, WeightCurveCarryOver)
{
    int i = MakeSession(ShapeType::Bloom);
    // A ramp from 0 to 1, which is neither flat nor the 0.4 the event was added with.
    for (int k = 0; k < kCurvePoints; k++)
        eng.events[(size_t)i].weight[k] = (float)k / 255.0f;
    const Curve drawn = eng.events[(size_t)i].weight;
    ChangeEventShape(i, ShapeType::Contour, false, false);
    EXPECT_EQ(eng.events[(size_t)i].weight, drawn);
    ChangeEventShape(i, ShapeType::Spot, false, false);
    EXPECT_NE(eng.events[(size_t)i].weight, drawn); // not flat: Spot's own curve
    // 0.4 is the weight passed to AddEvent in MakeSession.
    EXPECT_FLOAT_EQ(eng.events[(size_t)i].weight[7], 0.4f);

    i = MakeSession(ShapeType::Bloom);
    // A flat curve does survive the switch to Spot, unlike the ramp above.
    eng.events[(size_t)i].weight.fill(0.7f);
    ChangeEventShape(i, ShapeType::Spot, false, false);
    EXPECT_FLOAT_EQ(eng.events[(size_t)i].weight[100], 0.7f);

    // A weight drawn under another shape keeps the old layers from coming back.
    i = MakeSession(ShapeType::Bloom);
    ChangeEventShape(i, ShapeType::Contour, false, false);
    eng.events[(size_t)i].weight[50] = 0.9f;
    ChangeEventShape(i, ShapeType::Bloom, false, false);
    EXPECT_EQ(eng.results.size(), 1u);
    EXPECT_EQ(BlocksOf(i), 0);
}

TEST(ShapeSwitch, CurveOnlyKeepsLayers)
{
    const int i = MakeSession(ShapeType::Bloom);
    // The event's start. Contour has its sync offset at 0, so the time must move to this point for
    // the event to stay where it was.
    const float a = eng.events[(size_t)i].time - eng.events[(size_t)i].syncOffset;
    ChangeEventShape(i, ShapeType::Contour, false, true);
    const SyncEvent& ev = eng.events[(size_t)i];
    EXPECT_EQ(ev.shape, ShapeType::Contour);
    EXPECT_EQ(ev.intensityMode, IntensityMode::Drawn);
    EXPECT_EQ(ev.syncOffset, 0.0f);
    EXPECT_FLOAT_EQ(ev.time, a);
    EXPECT_EQ(eng.results.size(), 3u);
    EXPECT_EQ(BlocksOf(i), 2);
    ASSERT_EQ(ev.shapeMemory.size(), 1u);
    // The blocks stayed in the mixer, so the memory holds none.
    EXPECT_FALSE(ev.shapeMemory[0]->audio);
}

TEST(ShapeSwitch, FillToBedBuildsBedLayers)
{
    const int i = MakeSession(ShapeType::Fill);
    eng.events[(size_t)i].intensity.fill(0.3f);
    ChangeEventShape(i, ShapeType::Bed, false, false);
    // No memory of Bed: the bed has no files, so no layers and no recache.
    EXPECT_TRUE(eng.events[(size_t)i].locked);
    EXPECT_EQ(eng.results.size(), 1u);
    EXPECT_EQ(ui.pendingRecacheEvent, -1);
    EXPECT_FLOAT_EQ(eng.events[(size_t)i].intensity[9], 0.3f); // carried over

    ASSERT_EQ(eng.events[(size_t)i].shapeMemory.size(), 1u);
    EXPECT_EQ(eng.events[(size_t)i].shapeMemory[0]->shape, ShapeType::Fill);
    EXPECT_EQ(BlocksOf(i), 0); // the Fill's audio went into its memory

    // Back to Fill: its layers and audio return, no job, and the Bed is
    // remembered (without layers).
    const int uid = eng.results[1].uid;
    // A layer added meanwhile moves the returning layers to new positions.
    eng.results.push_back(ResultBlock());
    // Belongs to no event, so the switch has to leave it alone.
    eng.results.back().eventIdx = -1;
    ChangeEventShape(i, ShapeType::Fill, false, false);
    EXPECT_EQ(eng.events[(size_t)i].shape, ShapeType::Fill);
    // The unrelated layer, the one just added and the two that return at the end.
    ASSERT_EQ(eng.results.size(), 4u);
    EXPECT_EQ(eng.results[2].uid, uid);
    EXPECT_EQ(BlocksOf(i), 2);
    EXPECT_FALSE(ui.busyRunning.load());
    for (const CachedAudio& b : mixer.blocks) {
        // The returning layers moved from positions 1 and 2 to 2 and 3, so the stored indices must
        // have been renewed. The assert guards the lookup below against a block without a layer.
        ASSERT_GE(b.resultIndex, 0);
        EXPECT_EQ(eng.results[(size_t)b.resultIndex].uid, b.uid);
    }
    ASSERT_EQ(eng.events[(size_t)i].shapeMemory.size(), 1u);
    EXPECT_EQ(eng.events[(size_t)i].shapeMemory[0]->shape, ShapeType::Bed);
    EXPECT_TRUE(eng.events[(size_t)i].shapeMemory[0]->results.empty());

    // To Bed again: its memory has no layers, so none come back and the
    // Fill's layers leave again.
    ChangeEventShape(i, ShapeType::Bed, false, false);
    EXPECT_EQ(eng.events[(size_t)i].shape, ShapeType::Bed);
    EXPECT_TRUE(eng.events[(size_t)i].locked);
    EXPECT_EQ(BlocksOf(i), 0);
    int layersOfI = 0;
    // Counted by event, because the extra layer without an event makes the size of the list a poor
    // measure.
    for (const ResultBlock& r : eng.results)
        layersOfI += r.eventIdx == i;
    EXPECT_EQ(layersOfI, 0);

    // Files set while a Fill with no memory of Bed: without a memory the bed's
    // lists start empty, so no bed layers and no recache.
    ChangeEventShape(i, ShapeType::Fill, false, false);
    eng.events[(size_t)i].shapeMemory.clear();
    eng.events[(size_t)i].pinnedFiles = {"/n/bed.wav"};
    // Reset so that the check below sees only what this switch asks for.
    ui.pendingRecacheEvent = -1;
    ChangeEventShape(i, ShapeType::Bed, false, false);
    EXPECT_EQ(eng.events[(size_t)i].shape, ShapeType::Bed);
    EXPECT_TRUE(eng.events[(size_t)i].pinnedFiles.empty());
    EXPECT_EQ(ui.pendingRecacheEvent, -1);
    layersOfI = 0;
    for (const ResultBlock& r : eng.results)
        layersOfI += r.eventIdx == i;
    EXPECT_EQ(layersOfI, 0);
}

TEST(ShapeSwitch, BedMemoryWithFilesAsksForRecache)
{
    const int i = MakeSession(ShapeType::Bed);
    // Removes the two cast layers; the block list and both fade lists are cut to the same length
    // because they run in parallel.
    eng.results.erase(eng.results.begin() + 1, eng.results.end());
    mixer.blocks.resize(1);
    mixer.blockFadeIn.resize(1);
    mixer.blockFadeOut.resize(1);
    eng.events[(size_t)i].pinnedFiles = {"/n/bed.wav"};
    eng.events[(size_t)i].duration = 6.0f;
    eng.UpdateBedResult(i);
    ASSERT_EQ(eng.results.size(), 2u);
    ChangeEventShape(i, ShapeType::Fill, false, false);
    EXPECT_EQ(eng.results.size(), 1u);
    eng.events[(size_t)i].duration = 7.0f; // the old layer no longer fits
    ChangeEventShape(i, ShapeType::Bed, false, false);
    // The file list returns from the memory even though the remembered layer does not fit any
    // more.
    EXPECT_EQ(eng.events[(size_t)i].pinnedFiles.size(), 1u);
    ASSERT_EQ(eng.results.size(), 2u);
    // About 7.0417 s: the layer was built for the new length of 7 s instead of coming back with
    // the old 6 s.
    EXPECT_NEAR(eng.results[1].duration, 7.0f + 1.0f / 24.0f, 1e-5f);
    EXPECT_EQ(ui.pendingRecacheEvent, i);
}

TEST(ShapeSwitch, LayersBackWithoutAudioRunTheJob)
{
    const int i = MakeSession(ShapeType::Bloom);
    ChangeEventShape(i, ShapeType::Contour, false, false);
    // Another layer took one of the remembered uids meanwhile.
    ResultBlock clash;
    // Uids must be unique among the layers, so the returning layer has to take a new one and its
    // remembered block no longer matches.
    clash.uid = eng.events[(size_t)i].shapeMemory[0]->results[0].uid;
    clash.eventIdx = 0;
    eng.results.push_back(clash);
    ChangeEventShape(i, ShapeType::Bloom, false, false);
    ASSERT_TRUE(ui.busyWorker.Joinable());
    // The worker fills the queue checked below, so it has to be finished before anything is read.
    ui.busyWorker.Join();
    // Left set, this flag would make later switches refuse.
    ui.busyRunning = false;
    EXPECT_EQ(eng.results.size(), 4u);
    EXPECT_NE(eng.results[2].uid, clash.uid);
    EXPECT_EQ(BlocksOf(i), 0);
    // Two layers came back, but their event is queued once.
    ASSERT_EQ(g_pendingEventCache.size(), 1u);
    EXPECT_EQ(g_pendingEventCache[0], i);
}

TEST(ShapeSwitch, ApplySoundTracePerShape)
{
    AudioTrace::Result r;
    r.valid = true;
    r.length = 2.0f;
    r.peak = 0.5f;
    // Two different constants, neither equal to the 0.5 the event is added with, so a curve's
    // value shows which contour was written to it, if any.
    for (int k = 0; k < AudioTrace::kContourPoints; k++) {
        r.brightness[k] = 0.25f;
        r.level[k] = 0.75f;
    }
    // The flags tell whether the trace replaces that curve: brightness goes to the weight, level
    // to the intensity.
    struct Case { ShapeType shape; bool weight, intensity; float scale; };
    const Case cases[] = {{ShapeType::Bloom, true, false, 1.0f}, {ShapeType::Contour, true, true, 1.0f},
                          {ShapeType::Fill, true, true, 1.0f}, {ShapeType::Scatter, true, true, 0.65f},
                          {ShapeType::Spot, false, true, 1.0f}, {ShapeType::Clip, false, true, 1.0f},
                          {ShapeType::Bed, false, true, 1.0f}};
    for (const Case& c : cases) {
        eng.events.clear();
        ui.pendingBuild = BuildRequest::None;
        const int i = eng.AddEvent(1.0f, c.shape, 0.5f);
        SyncEvent& ev = eng.events[(size_t)i];
        ev.locked = true;
        ev.weightOffset = 0.3f;
        eng.results.clear();
        if (c.shape == ShapeType::Scatter) {
            // A scatter layer the edit re-simulates in place (it has no
            // slices to play, so nothing changes); without one it would
            // ask for a cast like the others.
            ResultBlock layer;
            layer.eventIdx = i;
            layer.procMode = ProcMode::Scatter;
            layer.scatterParts.Edit().sources.push_back({"/no/such/source.wav", "", "source"});
            eng.results.push_back(layer);
        }
        // With the sound starting at 4 s and its peak 0.5 s in, the event's time becomes 4.5 and
        // its sync offset 0.5.
        ApplySoundTrace(i, r, 4.0f);
        EXPECT_EQ(ev.duration, 2.0f);
        EXPECT_EQ(ev.syncOffset, 0.5f);
        EXPECT_EQ(ev.time, 4.5f);
        EXPECT_FALSE(ev.locked);
        // Comparing with the flag checks both directions: the curve is replaced where expected and
        // left alone elsewhere.
        EXPECT_EQ(ev.weight[3] == 0.25f, c.weight) << (int)c.shape;
        EXPECT_EQ(ev.weightOffset == 0.0f, c.weight);
        EXPECT_EQ(ev.intensity[3] == 0.75f, c.intensity) << (int)c.shape;
        if (c.shape != ShapeType::Bloom) {
            EXPECT_EQ(ev.intensityMode, IntensityMode::Drawn);
            EXPECT_EQ(ev.intensityScale, c.scale);
        }
        EXPECT_EQ(ui.pendingBuild, c.shape == ShapeType::Scatter ? BuildRequest::None : BuildRequest::OneEvent);
    }
    // Keeps the last layers from lingering in the shared engine for the next test.
    eng.results.clear();
}

TEST(ShapeSwitch, ApplySoundTraceEdges)
{
    AudioTrace::Result r;
    r.valid = true;
    r.length = 0.01f;
    r.peak = NAN;
    eng.events.clear();
    const int i = eng.AddEvent(1.0f, ShapeType::Contour, 0.5f);
    // Each input is out of range: the length is raised to 0.05 s, the NaN peak counts as 0 and the
    // negative time leaves the event at 1 s.
    ApplySoundTrace(i, r, -1.0f);
    EXPECT_EQ(eng.events[0].duration, 0.05f);
    EXPECT_EQ(eng.events[0].syncOffset, 0.0f);
    EXPECT_EQ(eng.events[0].time, 1.0f);
    // Scene-linked: timing kept, curves replaced.
    r.length = 3.0f;
    r.level[0] = 0.9f;
    eng.events[0].sceneLink = 0;
    ApplySoundTrace(i, r, 5.0f);
    EXPECT_EQ(eng.events[0].duration, 0.05f);
    EXPECT_EQ(eng.events[0].intensity[0], 0.9f);
    // Invalid traces and indices are ignored.
    r.valid = false;
    // Differs from the 0.9 already applied, so a trace wrongly accepted would show.
    r.level[0] = 0.1f;
    ApplySoundTrace(i, r, 5.0f);
    ApplySoundTrace(3, AudioTrace::Result{}, 5.0f);
    EXPECT_EQ(eng.events[0].intensity[0], 0.9f);
}

} // namespace

/*
 * Checks how a bed event, one long sound made of several pinned files, is turned into result
 * blocks. UpdateBedResult brings the blocks in line with the event's layer lists and reports
 * whether anything changed; AddBedFiles and CreateSceneBed feed it layers and events. The layer
 * lists for files, ids, loop flags and weights run in parallel, so one index means the same layer
 * in each. The last test places a bed through the global session, while the others use their own
 * Engine or its static weight function.
 */
#include "library/SFXLibrary.h"
#include "model/Engine.h"
#include "model/UIState.h"
#include "model/Undo.h"

#include "tests/support/TestEnv.h"
#include "tests/support/TestSession.h"
#include "tests/support/WavFixture.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

// The pointers lead into e.results and follow its order. An update that adds, removes or moves
// blocks makes them stale, so the tests fetch them again after each one.
std::vector<const ResultBlock*> BlocksOf(const Engine& e, int ev)
{
    std::vector<const ResultBlock*> out;
    for (const ResultBlock& r : e.results)
        if (r.eventIdx == ev)
            out.push_back(&r);
    return out;
}

// The sync offset of 0.5 makes blocks start half a second before the event time. Only the file
// list is filled; the parallel lists are left to UpdateBedResult.
int AddBed(Engine& e, float time, float duration, std::vector<std::string> files)
{
    const int i = e.AddEvent(time, ShapeType::Bed, 0.5f);
    SyncEvent& ev = e.events[(size_t)i];
    ev.duration = duration;
    ev.syncOffset = 0.5f;
    ev.pinnedFiles = std::move(files);
    return i;
}

TEST(BedEvents, LayersSpanTheEventWithOneFrameFades)
{
    Engine e;
    e.fps = 24.0f;
    const int i = AddBed(e, 3.0f, 10.0f, {"/nowhere/a.wav", "/nowhere/b.wav"});
    EXPECT_TRUE(e.UpdateBedResult(i));
    const SyncEvent& ev = e.events[(size_t)i];
    EXPECT_EQ(ev.pinnedFileIds.size(), 2u);
    EXPECT_EQ(ev.bedLayerLoop.size(), 2u);
    ASSERT_EQ(ev.bedLayerWeight.size(), 2u);
    EXPECT_EQ(ev.bedLayerWeight[1], -1.0f);
    EXPECT_TRUE(ev.pinned);
    auto b = BlocksOf(e, i);
    ASSERT_EQ(b.size(), 2u);
    for (int k = 0; k < 2; k++) {
        // Event time 3.0 minus the offset 0.5 gives 2.5. At 24 fps a frame is about 0.0417 s,
        // which is added to the 10 s length and also used for both fades.
        EXPECT_FLOAT_EQ(b[k]->startTime, 2.5f);
        EXPECT_NEAR(b[k]->duration, 10.0f + 1.0f / 24.0f, 1e-5f);
        EXPECT_NEAR(b[k]->fadeIn, 1.0f / 24.0f, 1e-6f);
        EXPECT_NEAR(b[k]->fadeOut, 1.0f / 24.0f, 1e-6f);
        EXPECT_EQ(b[k]->track, k);
        EXPECT_EQ(b[k]->procMode, ProcMode::Fill);
        // The layer's own weight stays at -1, not measured, while its block carries the neutral
        // 0.5.
        EXPECT_EQ(b[k]->weight, 0.5f);
        EXPECT_EQ(b[k]->fmt, 0); // files that do not open
    }
    EXPECT_EQ(b[0]->name, "a.wav");
    // The layers overlap: two rows on the last bus.
    EXPECT_NE(b[0]->groupTrack, b[1]->groupTrack);
    EXPECT_EQ(b[0]->group, 2);
    EXPECT_TRUE(e.built);
    // Nothing changed: no change reported.
    const int gen = e.resultsGen;
    // A second call with the same input must be a no-op. The unchanged generation number is what
    // tells users of the results that nothing has to be redone.
    EXPECT_FALSE(e.UpdateBedResult(i));
    EXPECT_EQ(e.resultsGen, gen);
}

TEST(BedEvents, SceneCrossfadeAndZeroFps)
{
    Engine e;
    e.fps = 24.0f;
    const int i = AddBed(e, 0.0f, 10.0f, {"/nowhere/a.wav"});
    e.events[(size_t)i].sceneLink = 0;
    e.events[(size_t)i].sceneCrossfade = 12;
    ASSERT_TRUE(e.UpdateBedResult(i));
    // A crossfade of 12 frames at 24 fps is 0.5 s, so the 10 s bed becomes 10.5 s long and fades
    // in over 0.5 s in place of the single frame.
    EXPECT_NEAR(e.results[0].duration, 10.5f, 1e-5f);
    EXPECT_NEAR(e.results[0].fadeIn, 0.5f, 1e-6f);
    // A negative crossfade counts as none; the span is at least 50 ms.
    e.events[(size_t)i].sceneCrossfade = -3;
    e.events[(size_t)i].duration = 0.0f;
    // With 0 fps a frame has no length, so dividing by it must be avoided. The fade becomes 0 and
    // only the minimum span of 0.05 s remains.
    e.fps = 0.0f;
    ASSERT_TRUE(e.UpdateBedResult(i));
    EXPECT_NEAR(e.results[0].duration, 0.05f, 1e-6f);
    EXPECT_EQ(e.results[0].fadeIn, 0.0f);
}

TEST(BedEvents, StaleLayersLoopFlipsWeightsAndOrder)
{
    Engine e;
    const int other = e.AddEvent(0.0f, ShapeType::Spot, 0.5f);
    // A block of another event is put first in the results, to show later that bed updates leave
    // it alone and in place.
    e.results.emplace_back();
    e.results.back().eventIdx = other;
    const int i = AddBed(e, 1.0f, 5.0f, {"/n/a.wav", "/n/b.wav", "/n/c.wav"});
    ASSERT_TRUE(e.UpdateBedResult(i));
    ASSERT_EQ(BlocksOf(e, i).size(), 3u);
    const int uidB = BlocksOf(e, i)[1]->uid;
    SyncEvent& ev = e.events[(size_t)i];

    // Removing a layer erases its block; re-adding makes a new one.
    ev.pinnedFiles.erase(ev.pinnedFiles.begin() + 1);
    // The same index is erased from every parallel list. Leaving one out would hand the loop flag
    // or weight of b to layer c.
    ev.pinnedFileIds.erase(ev.pinnedFileIds.begin() + 1);
    ev.bedLayerLoop.erase(ev.bedLayerLoop.begin() + 1);
    ev.bedLayerWeight.erase(ev.bedLayerWeight.begin() + 1);
    ASSERT_TRUE(e.UpdateBedResult(i));
    ASSERT_EQ(BlocksOf(e, i).size(), 2u);
    // Only the path is added this time; the update extends the other lists. The layers are now a,
    // c, b, and b must get a fresh uid since its old block was erased.
    ev.pinnedFiles.push_back("/n/b.wav");
    ASSERT_TRUE(e.UpdateBedResult(i));
    ASSERT_EQ(BlocksOf(e, i).size(), 3u);
    EXPECT_NE(BlocksOf(e, i)[2]->uid, uidB);
    EXPECT_EQ(BlocksOf(e, i)[2]->filepath, "/n/b.wav");

    // A weight alone updates the block without counting as a change.
    ev.bedLayerWeight[0] = 0.8f;
    // The block takes the new weight, but the call still returns false, because a weight does not
    // alter the placement or the length of the sound.
    EXPECT_FALSE(e.UpdateBedResult(i));
    EXPECT_FLOAT_EQ(BlocksOf(e, i)[0]->weight, 0.8f);

    // A loop flip plans the fill again.
    for (ResultBlock& r : e.results)
        if (r.eventIdx == i && r.filepath == "/n/c.wav")
            r.fillChunks.resize(3);
    // Index 1 is now c. Its three made-up chunks must vanish, since a plan made without looping no
    // longer fits.
    ev.bedLayerLoop[1] = 1;
    ASSERT_TRUE(e.UpdateBedResult(i));
    EXPECT_TRUE(BlocksOf(e, i)[1]->fillLoop);
    EXPECT_TRUE(BlocksOf(e, i)[1]->fillChunks.empty());

    // A new layer order reorders the blocks inside their positions.
    std::swap(ev.pinnedFiles[0], ev.pinnedFiles[2]);
    ASSERT_TRUE(e.UpdateBedResult(i));
    auto b = BlocksOf(e, i);
    EXPECT_EQ(b[0]->filepath, "/n/b.wav");
    EXPECT_EQ(b[2]->filepath, "/n/a.wav");
    EXPECT_EQ(e.results[0].eventIdx, other); // the other event's block stays first

    // A muted empty block is unmuted.
    for (ResultBlock& r : e.results)
        if (r.eventIdx == i) { r.muted = true; r.duration = 0.0f; }
    // The update gives the block its length back and clears the mute with it, since a block that
    // was silent for being empty has sound again.
    ASSERT_TRUE(e.UpdateBedResult(i));
    for (const ResultBlock* r : BlocksOf(e, i))
        EXPECT_FALSE(r->muted);

    // No layers: every block of the bed goes.
    ev.pinnedFiles.clear();
    ASSERT_TRUE(e.UpdateBedResult(i));
    EXPECT_TRUE(BlocksOf(e, i).empty());
    EXPECT_FALSE(ev.pinned);
    EXPECT_EQ(e.results.size(), 1u);
}

TEST(BedEvents, RefusesBadIndicesAndOtherShapes)
{
    Engine e;
    const int spot = e.AddEvent(0.0f, ShapeType::Spot, 0.5f);
    e.events[(size_t)spot].pinnedFiles = {"/n/a.wav"};
    EXPECT_FALSE(e.UpdateBedResult(spot));
    EXPECT_FALSE(e.UpdateBedResult(-1));
    EXPECT_FALSE(e.UpdateBedResult(5));
    EXPECT_EQ(e.AddBedFiles(spot, {"/n/a.wav"}, nullptr), 0);
    EXPECT_EQ(e.AddBedFiles(9, {"/n/a.wav"}, nullptr), 0);
    EXPECT_TRUE(e.results.empty());
    // No scene exists yet, so even index 0 is out of range. After one scene is added, 1 and -1
    // still are, and no event may be created by the refused calls.
    EXPECT_EQ(e.CreateSceneBed(0), -1);
    e.scenes.push_back(Scene{});
    EXPECT_EQ(e.CreateSceneBed(1), -1);
    EXPECT_EQ(e.CreateSceneBed(-1), -1);
    EXPECT_EQ(e.events.size(), 1u);
}

TEST(BedEvents, CreateSceneBed)
{
    Engine e;
    Scene s;
    CopyText(s.name, "A scene whose name is long enough to be cut at sixty-three bytes, really");
    s.inTime = 4.0f;
    s.outTime = 9.5f;
    e.scenes.push_back(s);
    const int i = e.CreateSceneBed(0);
    ASSERT_EQ(i, 0);
    const SyncEvent& ev = e.events[0];
    EXPECT_EQ(ev.shape, ShapeType::Bed);
    EXPECT_EQ(ev.time, 4.0f);
    // The length is the out time minus the in time, 9.5 - 4.0 = 5.5. With a sync offset of 0 the
    // bed starts exactly at the scene's in point.
    EXPECT_EQ(ev.duration, 5.5f);
    EXPECT_EQ(ev.sceneLink, 0);
    EXPECT_TRUE(ev.sceneFill);
    EXPECT_EQ(ev.syncOffset, 0.0f);
    EXPECT_TRUE(ev.locked);
    EXPECT_EQ(ev.intensity[100], 1.0f);
    // The folder takes the scene's name, which is longer than 63 bytes and is cut there.
    EXPECT_EQ(strlen(ev.folder), 63u);
    EXPECT_TRUE(ev.pinnedFiles.empty());
}

TEST(BedEvents, AddBedFilesSkipsDuplicatesAndTakesLibraryWeights)
{
    const std::string dir = TestEnv::MakeScratchDir("bed");
    // The spec is reused for two identical files and then changed in both tone and channel count,
    // so b differs in content and gets an id of its own.
    WavFixture::Spec spec;
    spec.channels = 2;
    spec.gen = WavFixture::Sine(440.0, 48000.0);
    const std::string a = dir + "/a.wav", copy = dir + "/copy.wav", b = dir + "/b.wav";
    ASSERT_TRUE(WavFixture::Write(a, spec));
    ASSERT_TRUE(WavFixture::Write(copy, spec));
    spec.gen = WavFixture::Sine(220.0, 48000.0);
    spec.channels = 1;
    ASSERT_TRUE(WavFixture::Write(b, spec));

    std::vector<SFXLibrary> libs(2);
    AudioFileInfo info;
    info.path = b;
    // 1.7 lies above the range and has to arrive as 1.0. The entry sits in the second library, so
    // the search must go past the empty first one.
    info.weight = 1.7f;
    libs[1].files.push_back(info);

    Engine e;
    const int i = e.AddEvent(0.0f, ShapeType::Bed, 0.5f);
    // The empty path and the repeated a are skipped, which leaves one added file. The return value
    // counts additions, not the paths passed in.
    EXPECT_EQ(e.AddBedFiles(i, {a, "", a}, &libs), 1);
    EXPECT_EQ(e.AddBedFiles(i, {copy}, &libs), 0); // same content, same id
    EXPECT_EQ(e.results.size(), 1u);
    const int gen = e.resultsGen;
    EXPECT_EQ(e.AddBedFiles(i, {a}, nullptr), 0);
    EXPECT_EQ(e.resultsGen, gen);
    EXPECT_EQ(e.AddBedFiles(i, {b}, &libs), 1);
    const SyncEvent& ev = e.events[(size_t)i];
    ASSERT_EQ(ev.pinnedFiles.size(), 2u);
    EXPECT_FALSE(ev.pinnedFileIds[0].empty());
    // File a is in no library, and adding it does not analyse it, so its weight stays at -1.
    EXPECT_EQ(ev.bedLayerWeight[0], -1.0f);
    EXPECT_EQ(ev.bedLayerWeight[1], 1.0f);
    ASSERT_EQ(e.results.size(), 2u);
    EXPECT_EQ(e.results[0].fmt, 1); // stereo
    EXPECT_EQ(e.results[1].fmt, 0);
    EXPECT_EQ(e.results[1].weight, 1.0f);
}

TEST(BedEvents, MeasureFileWeight)
{
    const std::string dir = TestEnv::MakeScratchDir("w");
    const std::string junk = dir + "/junk.wav";
    ASSERT_TRUE(TestEnv::WriteBytes(junk, "not audio at all"));
    std::vector<SFXLibrary> libs(1);
    AudioFileInfo info;
    info.path = "/lib/n.wav";
    info.weight = NAN;
    libs[0].files.push_back(info);
    // The last argument decides whether the file itself may be analysed. Without it an unlisted
    // file gives -1; with it, junk that cannot be read gives 0.5. A NaN from the library becomes
    // 0.
    EXPECT_EQ(Engine::MeasureFileWeight(junk, "", &libs, false), -1.0f);
    EXPECT_EQ(Engine::MeasureFileWeight(junk, "", nullptr, true), 0.5f);
    EXPECT_EQ(Engine::MeasureFileWeight("/lib/n.wav", "", &libs, false), 0.0f);
}

TEST(BedEvents, PlaceBedAtPlayhead)
{
    ResetSessionForTest();
    ui.playhead = 7.0f;
    // These indices name no existing event. The new bed must replace the selection rather than
    // join it.
    ui.selectedEvents = {3, 4};
    const size_t before = g_undoStack.size();
    PlaceBedAtPlayhead();
    ASSERT_EQ(eng.events.size(), 1u);
    EXPECT_EQ(eng.events[0].shape, ShapeType::Bed);
    EXPECT_EQ(eng.events[0].time, 7.0f);
    EXPECT_TRUE(eng.events[0].locked);
    EXPECT_EQ(ui.selectedEvents, std::set<int32_t>{0});
    EXPECT_EQ(ui.selectionAnchor, 0);
    EXPECT_TRUE(ui.projectModified);
    EXPECT_EQ(g_undoStack.size(), before + 1);
    // While a blocking job runs, placing a bed does nothing and the event count stays at 1. The
    // flag is cleared afterwards because ui is shared with other tests.
    ui.busyRunning = true;
    PlaceBedAtPlayhead();
    EXPECT_EQ(eng.events.size(), 1u);
    ui.busyRunning = false;
}

} // namespace

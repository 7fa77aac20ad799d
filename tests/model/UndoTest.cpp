// Undo and redo against the global session, UI state, mixer and picture.
#include "audio/cache/AudioMixerState.h"
#include "audio/generators/ShapeAudio.h"
#include "model/EditCommands.h"
#include "model/Engine.h"
#include "model/MainWindowHooks.h"
#include "model/RenderCacheServices.h"
#include "model/Undo.h"
#include "model/UIState.h"
#include "picture/VideoPlayer.h"

#include "tests/support/StandInAudio.h"
#include "tests/support/TestSession.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <set>
#include <thread>

namespace {

constexpr int64_t kMiB = 1024 * 1024;

// The undo stacks and the session, UI and mixer state are process-wide, so each test starts from a
// reset session and drops its history at the end. Otherwise leftover snapshots would count toward
// the caps in the next test.
class UndoTest : public testing::Test {
protected:
    void SetUp() override
    {
        ResetSessionForTest();
    }
    void TearDown() override { ClearUndoHistory(); }

    // The snapshot is taken before the event is added, so a step holds the state to go back to.
    // After n calls on an empty history, the step at index k holds k events, as long as no cap has
    // trimmed the stack.
    static void AddEvent(float time)
    {
        PushUndo();
        SyncEvent ev;
        ev.ApplyShape(ShapeType::Spot, 0.5f);
        ev.time = time;
        eng.events.push_back(ev);
    }
};

TEST_F(UndoTest, StepCapKeepsFifty)
{
    // The 51 calls push snapshots holding 0 to 50 events, one more than the cap keeps.
    for (int i = 0; i < 51; i++)
        AddEvent((float)i);
    EXPECT_EQ((int)g_undoStack.size(), kUndoMaxSnapshots);
    EXPECT_TRUE(ui.projectModified);
    // The oldest step (no events) went; the oldest kept one has one event.
    EXPECT_EQ(g_undoStack.front().events.size(), 1u);
}

TEST_F(UndoTest, MemoryCapTrimsToFive)
{
    // The byte sizes are only claimed, which lets the cases reach hundreds of MiB without
    // allocating them. Eight steps of 100 MiB are trimmed to five although 500 MiB is still above
    // the 384 MiB limit: the memory cap never goes below five steps. Nine of 48 MiB make 432, and
    // dropping one lands on the limit.
    struct Case { int count; int64_t each; int want; };
    const Case cases[] = {
        {5, 100 * kMiB, 5},  // 500 MiB but only five steps: kept
        {8, 100 * kMiB, 5},  // three dropped
        {8, 48 * kMiB, 8},   // exactly 384 MiB is allowed
        {9, 48 * kMiB, 8},   // one above
        {60, 1, 50},         // the count cap alone
    };
    for (const Case& c : cases) {
        ClearUndoHistory();
        for (int i = 0; i < c.count; i++) {
            UndoSnapshot s;
            s.bytes = c.each;
            g_undoStack.push_back(std::move(s));
        }
        TrimUndo();
        EXPECT_EQ((int)g_undoStack.size(), c.want) << c.count << " x " << c.each;
    }
}

TEST_F(UndoTest, ShapeAudioCountsOnceAndTowardTheCap)
{
    // One audio is reachable along many paths: two separate event copies, each listing the memory
    // twice, in seven undo steps, and one copy in a redo step. That makes 30 references, yet its
    // 104 MiB must be counted once.
    auto audio = std::make_shared<ShapeAudio>();
    audio->blocks.resize(2);
    // The size is given in floats of four bytes, so 25 Mi floats take 100 MiB.
    audio->blocks[0].left.assign(25 * kMiB, 0.0f); // 100 MiB
    audio->blocks[1].right.assign(kMiB, 0.0f);     // 4 MiB
    auto mem = std::make_shared<SyncEvent::ShapeMemory>();
    mem->audio = audio;
    SyncEvent ev;
    ev.shapeMemory.push_back(mem);
    ev.shapeMemory.push_back(mem);
    const UndoEventRef ref = std::make_shared<const SyncEvent>(ev);
    const UndoEventRef copy = std::make_shared<const SyncEvent>(ev);
    for (int i = 0; i < 7; i++) {
        UndoSnapshot s;
        s.events = {ref, copy};
        s.bytes = 40 * kMiB;
        g_undoStack.push_back(std::move(s));
    }
    // A redo step holds the same audio, which must not make the total grow.
    UndoSnapshot r;
    r.events = {copy};
    g_redoStack.push_back(r);
    EXPECT_EQ(UndoShapeAudioBytes(), 104 * kMiB);
    TrimUndo(); // 280 + 104 = 384 MiB: allowed
    EXPECT_EQ(g_undoStack.size(), 7u);
    UndoSnapshot s;
    // The eighth step brings the stack to 320 MiB plus 104 of audio. Dropping the oldest frees
    // only its own 40 MiB, because the later steps still hold the audio, and that is just enough
    // to return to 384.
    s.bytes = 40 * kMiB;
    g_undoStack.push_back(std::move(s));
    TrimUndo(); // 424 MiB: the oldest goes
    EXPECT_EQ(g_undoStack.size(), 7u);
}

// The count reads only the chunks that hold shape memories; what it finds is
// what a reading of every event of every step finds, as the events holding
// them move between chunks and segments, go, and come back.
TEST_F(UndoTest, ShapeAudioCountEqualsAReadOfEveryEvent)
{
    // Each call makes a separate audio with its own address, so two of them count separately even
    // when equal in size.
    auto memoryOf = [](int64_t floats) {
        auto audio = std::make_shared<ShapeAudio>();
        audio->blocks.resize(1);
        audio->blocks[0].left.assign((size_t)floats, 0.0f);
        auto mem = std::make_shared<SyncEvent::ShapeMemory>();
        mem->audio = audio;
        return mem;
    };
    // The slow reference count: it walks both stacks event by event and recognises audio already
    // counted by its address. UndoShapeAudioBytes must agree with it after every step.
    auto everyEvent = []() {
        std::set<const ShapeAudio*> seen;
        int64_t total = 0;
        for (const auto* stack : {&g_undoStack, &g_redoStack})
            for (const UndoSnapshot& s : *stack)
                for (size_t i = 0; i < s.events.size(); i++)
                    for (const auto& mem : s.events[i]->shapeMemory)
                        if (mem && mem->audio && seen.insert(mem->audio.get()).second)
                            total += ShapeAudioBytes(*mem->audio);
        return total;
    };
    // Filling one segment and 200 events of the next puts memories on both sides of a segment
    // boundary, with many events between them that hold none.
    const size_t perSegment = kUndoChunk * kUndoSegment;
    for (size_t i = 0; i < perSegment + 200; i++) {
        SyncEvent ev;
        ev.time = (float)i;
        eng.events.push_back(std::move(ev));
    }
    // These are 1 MiB and 2 MiB of floats, so mistaking one for the other changes the total.
    const auto a = memoryOf(1 << 18), b = memoryOf(1 << 19);
    eng.events[10].shapeMemory = {a};
    eng.events[11].shapeMemory = {a, a};
    eng.events[perSegment + 100].shapeMemory = {b};

    struct Edit {
        const char* name;
        std::function<void()> run;
    };
    // The edits build on each other, so their order matters. Erasing three events near the front
    // moves the one at perSegment + 100 down to perSegment + 97, which is the index the next edit
    // clears.
    const Edit edits[] = {
        {"the first, unchanged", [] {}},
        {"events holding memories erased", [] { eng.events.erase(eng.events.cbegin() + 9, eng.events.cbegin() + 12); }},
        {"a memory dropped in the second segment", [&] { eng.events[perSegment + 97].shapeMemory.clear(); }},
        {"a memory added where none was", [&] { eng.events[500].shapeMemory = {b}; }},
        {"an event inserted at the front", [] { eng.events.insert(eng.events.cbegin(), SyncEvent()); }},
    };
    for (const Edit& e : edits) {
        SCOPED_TRACE(e.name);
        // The snapshot comes before the edit, so an edit first shows in the stacks at the
        // following push. The last one, the insertion at the front, gets there when the first Undo
        // captures the current state for redo.
        PushUndo();
        e.run();
        EXPECT_EQ(UndoShapeAudioBytes(), everyEvent());
    }
    // Five steps were pushed; three undos, a redo and two more undos leave one on the undo stack,
    // so none of these calls meets an empty stack.
    for (bool (*step)() : {Undo, Undo, Undo, Redo, Undo, Undo}) {
        ASSERT_TRUE(step());
        EXPECT_EQ(UndoShapeAudioBytes(), everyEvent());
    }
    // Without this, the comparisons above could pass by finding zero on both sides.
    EXPECT_GT(everyEvent(), 0);
    PushUndo(); // the redo steps go
    eng.events[3].gain = 0.5f;
    EXPECT_EQ(UndoShapeAudioBytes(), everyEvent());
    ClearUndoHistory();
    EXPECT_EQ(UndoShapeAudioBytes(), 0);
}

TEST_F(UndoTest, UndoRedoAndNewEdits)
{
    AddEvent(1.0f);
    AddEvent(2.0f);
    ASSERT_EQ(eng.events.size(), 2u);
    // Everything set here refers to event 1, which no longer exists once Undo leaves a single
    // event. The restore has to clear all of it, or later code would use an index past the end.
    ui.selectedEvents = {1};
    ui.selectionAnchor = 1;
    ui.secondaryEvent = 1;
    ui.pendingBuild = BuildRequest::OneEvent;
    ui.pendingBuildEvent = 1;
    ui.pendingBuildEvents = {0, 1};
    g_pendingEventCache = {1};
    g_clipLiveEi = 1;
    // The counters are compared with their earlier values and only have to grow; how many times a
    // restore raises them is left open.
    const int32_t gen = g_eventsGen.load();
    const int32_t eqGen = g_eventEQGen.load();

    ASSERT_TRUE(Undo());
    EXPECT_EQ(eng.events.size(), 1u);
    EXPECT_EQ(g_redoStack.size(), 1u);
    EXPECT_TRUE(ui.selectedEvents.empty());
    EXPECT_EQ(ui.selectionAnchor, -1);
    EXPECT_EQ(ui.secondaryEvent, -1);
    EXPECT_EQ(ui.pendingBuild, BuildRequest::None);
    EXPECT_EQ(ui.pendingBuildEvent, -1);
    EXPECT_TRUE(ui.pendingBuildEvents.empty());
    EXPECT_TRUE(g_pendingEventCache.empty());
    EXPECT_EQ(g_clipLiveEi, -1);
    EXPECT_EQ(ui.statusText, "Undo");
    EXPECT_EQ(ui.statusSeconds, 1.5f);
    EXPECT_GT(g_eventsGen.load(), gen);
    EXPECT_GT(g_eventEQGen.load(), eqGen);

    // Redo puts the undone state back and returns its step to the undo stack, which therefore
    // holds two again.
    ASSERT_TRUE(Redo());
    ASSERT_EQ(eng.events.size(), 2u);
    EXPECT_EQ(eng.events[1].time, 2.0f);
    EXPECT_EQ(ui.statusText, "Redo");
    EXPECT_EQ(g_undoStack.size(), 2u);

    ASSERT_TRUE(Undo());
    AddEvent(5.0f); // an edit after undo empties redo
    EXPECT_TRUE(g_redoStack.empty());
    EXPECT_FALSE(Redo());
    EXPECT_EQ(eng.events.back().time, 5.0f);

    // The stack holds two steps here: the one left after the last Undo and the one pushed with the
    // event at 5.0. Two undos therefore reach the empty session, and the third has nothing to
    // take.
    ASSERT_TRUE(Undo());
    ASSERT_TRUE(Undo());
    EXPECT_TRUE(eng.events.empty());
    EXPECT_FALSE(Undo()); // empty stack
}

TEST_F(UndoTest, RefusedWhileAJobRuns)
{
    AddEvent(1.0f);
    // Each flag is raised alone, so each must refuse on its own. A refusal also has to leave the
    // events and both stacks as they were, so that the same Undo works once the job ends.
    ui.busyRunning = true;
    EXPECT_FALSE(Undo());
    EXPECT_EQ(eng.events.size(), 1u);
    EXPECT_EQ(g_undoStack.size(), 1u);
    EXPECT_TRUE(g_redoStack.empty());
    ui.busyRunning = false;
    ui.exportRunning = true;
    EXPECT_FALSE(Undo());
    EXPECT_EQ(eng.events.size(), 1u);
    ui.exportRunning = false;
    // This Undo fills the redo stack, so the refusal below comes from the busy flag and not from
    // an empty stack.
    ASSERT_TRUE(Undo());
    ui.busyRunning = true;
    EXPECT_FALSE(Redo());
    EXPECT_TRUE(eng.events.empty());
    ui.busyRunning = false;
}

TEST_F(UndoTest, SessionPartsAreRestored)
{
    eng.trackLayout.busCount = 5;
    eng.bannedFiles = {"/banned.wav"};
    eng.bannedFileIds = {"id-banned"};
    UserShape us;
    CopyText(us.name, "Swell");
    us.defaultDuration = 3.0f;
    eng.userShapes = {us};
    Scene sc;
    sc.inTime = 1;
    eng.scenes = {sc};
    eng.results.resize(3);
    eng.built = true;
    eng.totalDuration = 40.0f;
    // A plain push captures no picture part, which decides what happens to the total duration at
    // the end.
    PushUndo();
    eng.trackLayout.busCount = 2;
    eng.bannedFiles.clear();
    // One id is replaced by two others, so a restore that merged the lists instead of replacing
    // them would fail.
    eng.bannedFileIds = {"id-other", "id-more"};
    CopyText(eng.userShapes[0].name, "Changed");
    eng.userShapes.push_back(us);
    eng.scenes.clear();
    eng.results.clear();
    eng.built = false;
    eng.totalDuration = 50.0f;
    ASSERT_TRUE(Undo());
    EXPECT_EQ(eng.trackLayout.busCount, 5);
    EXPECT_EQ(eng.bannedFiles, std::vector<std::string>{"/banned.wav"});
    EXPECT_EQ(eng.bannedFileIds, std::vector<std::string>{"id-banned"});
    ASSERT_EQ(eng.userShapes.size(), 1u);
    EXPECT_STREQ(eng.userShapes[0].name, "Swell");
    EXPECT_EQ(eng.userShapes[0].defaultDuration, 3.0f);
    EXPECT_EQ(eng.scenes.size(), 1u);
    EXPECT_EQ(eng.results.size(), 3u);
    EXPECT_TRUE(eng.built);
    EXPECT_EQ(eng.totalDuration, 50.0f); // no picture part: the length stays
}

TEST_F(UndoTest, PictureSwapOnUndo)
{
    ui.videoPath = "/cut1.mov";
    video.loaded = true;
    video.offset = 3.5f;
    ui.workAreaIn = 2.0f;
    ui.workAreaOut = 8.0f;
    eng.totalDuration = 40.0f;
    eng.pictureEdl = "edl one";
    // The argument asks for the picture part. With no swap pending, its path and start come from
    // the loaded video and its offset.
    PushUndoSnapshot(CaptureSnapshot(true));
    EXPECT_EQ(g_undoStack.back().picturePath, "/cut1.mov");
    EXPECT_EQ(g_undoStack.back().pictureStart, 3.5f);

    // A conform swaps in another cut.
    ui.pictureSwapPath = "/cut2.mov";
    // The swap is only requested: ui.videoPath still names the first cut. The snapshot that Undo
    // takes for redo must therefore read the path and start from the pending swap, or redo would
    // lead back to the first cut.
    ui.pictureSwapStart = 1.0f;
    ui.workAreaIn = -1.0f;
    eng.totalDuration = 55.0f;
    eng.pictureEdl = "edl two";

    ASSERT_TRUE(Undo());
    // The restore does not load the picture itself here. It leaves a request in the swap path and
    // start, and raises the flag that marks the swap as coming from undo.
    EXPECT_TRUE(g_pictureUndoSwap);
    EXPECT_EQ(ui.pictureSwapPath, "/cut1.mov");
    EXPECT_EQ(ui.pictureSwapStart, 3.5f);
    EXPECT_EQ(ui.workAreaIn, 2.0f);
    EXPECT_EQ(ui.workAreaOut, 8.0f);
    EXPECT_EQ(eng.totalDuration, 40.0f);
    EXPECT_EQ(eng.pictureEdl, "edl one");
    // The redo step captured the picture part as well.
    ASSERT_EQ(g_redoStack.size(), 1u);
    EXPECT_TRUE(g_redoStack.back().hasPicture);
    EXPECT_EQ(g_redoStack.back().picturePath, "/cut2.mov");
    EXPECT_EQ(g_redoStack.back().pictureStart, 1.0f);
}

TEST_F(UndoTest, SamePictureOnlyMovesTheOffset)
{
    ui.videoPath = "/cut1.mov";
    video.loaded = true;
    video.offset = 2.0f;
    PushUndoSnapshot(CaptureSnapshot(true));
    // The path is unchanged and no swap is pending, so the restore can set the offset directly and
    // needs no swap request.
    video.offset = 9.0f;
    ASSERT_TRUE(Undo());
    EXPECT_FALSE(g_pictureUndoSwap);
    EXPECT_TRUE(ui.pictureSwapPath.empty());
    EXPECT_EQ(video.offset, 2.0f);
}

// Fill events with one layer and one block each, as a built session has them:
// their blocks follow the events' intensity curves.
static void BuiltFillSession(int count)
{
    for (int i = 0; i < count; i++) {
        SyncEvent ev;
        ev.ApplyShape(ShapeType::Fill, 0.5f);
        ev.time = (float)i;
        eng.events.push_back(ev);
        ResultBlock r;
        r.eventIdx = i;
        eng.results.push_back(r);
    }
    // The blocks are cached after both lists are complete, because each block keeps a raw pointer
    // into the intensity curve of its event.
    CacheBlocksFollowingCurves();
    eng.built = true;
}

TEST_F(UndoTest, RestoreSwapsEventsUnderTheCacheMutex)
{
    // The session is marked as built, so a restore must point the blocks at the restored curves
    // and not just forget them.
    BuiltFillSession(4);
    for (int i = 0; i < 3; i++) {
        PushUndo();
        eng.events[i].time += 10.0f;
    }
    StandInAudioThread audio;
    for (int i = 0; i < 20; i++) {
        // Waiting for a pass before every swap makes the reader run between the swaps. Twenty
        // rounds with two waits each and one wait at the end give the 41 passes checked below.
        audio.WaitForPass();
        ASSERT_TRUE(Undo());
        audio.WaitForPass();
        ASSERT_TRUE(Redo());
    }
    audio.WaitForPass();
    // The blocks are read below without the cache mutex, so the reader is stopped first.
    audio.Stop();
    EXPECT_EQ(audio.bad.load(), 0);
    EXPECT_GE(audio.passes.load(), 41);
    // A reader that never followed a curve would report nothing bad either, so the test also
    // requires actual reads.
    EXPECT_GT(audio.curveReads.load(), 0);
    // The built session's blocks follow the restored events again.
    for (const CachedAudio& b : mixer.blocks)
        EXPECT_EQ(b.automation, eng.events[b.eventIndex].intensity.data());
}

// A step that changes a few events rewrites them in place; one that changes
// many builds a new list and swaps it in. Both under the mutex the reader tries.
TEST_F(UndoTest, SmallAndLargeRestoresWithAReader)
{
    BuiltFillSession(400);
    PushUndo();
    // The first step differs from the next in one event of 400, the second in all of them. Each
    // round thus runs a large undo, a small undo, a small redo and a large redo, and ends in the
    // state it started from.
    eng.events[7].intensity.fill(0.25f);
    PushUndo();
    for (SyncEvent& ev : eng.events)
        ev.intensity.fill(0.75f);
    StandInAudioThread audio;
    for (int round = 0; round < 5; round++)
        for (bool (*step)() : {Undo, Undo, Redo, Redo}) {
            audio.WaitForPass();
            ASSERT_TRUE(step());
        }
    audio.WaitForPass();
    audio.Stop();
    EXPECT_EQ(audio.bad.load(), 0);
    // Five rounds of four steps, plus the final wait, make 21 passes.
    EXPECT_GE(audio.passes.load(), 21);
    EXPECT_GT(audio.curveReads.load(), 0);
    EXPECT_EQ(eng.events[7].intensity[0], 0.75f);
    EXPECT_EQ(eng.events[8].intensity[0], 0.75f);
    for (const CachedAudio& b : mixer.blocks)
        EXPECT_EQ(b.automation, eng.events[b.eventIndex].intensity.data());
}

TEST_F(UndoTest, RestoreOfAnUnbuiltSessionForgetsBlockPointers)
{
    for (int i = 0; i < 4; i++)
        AddEvent((float)i);
    // The session is never marked as built, so the blocks point at curves now but a restore must
    // set those pointers to null. The Redo does not bring them back.
    CacheBlocksFollowingCurves();
    StandInAudioThread audio;
    // This pass must come before the Undo: afterwards the blocks have no curves left to read, and
    // the check on curve reads would fail.
    audio.WaitForPass();
    ASSERT_TRUE(Undo());
    audio.WaitForPass();
    ASSERT_TRUE(Redo());
    audio.WaitForPass();
    audio.Stop();
    EXPECT_EQ(audio.bad.load(), 0);
    EXPECT_GT(audio.curveReads.load(), 0); // it read before the first swap
    for (const CachedAudio& b : mixer.blocks)
        EXPECT_EQ(b.automation, nullptr);
}

TEST_F(UndoTest, DeletingEventsKeepsBlockPointersValidForAReader)
{
    BuiltFillSession(24);
    StandInAudioThread audio;
    // Deletes from the front, the back and the middle, several at once.
    const std::vector<std::vector<int>> deletes = {{0}, {22}, {5, 6, 7}, {3, 15}, {0, 1, 2}, {8}};
    // Each list of indices applies to what the earlier deletes left. The 24 events shrink to 23,
    // 22, 19, 17, 14 and 13, so index 22 in the second list is the last event at that moment.
    for (const std::vector<int>& d : deletes) {
        audio.WaitForPass();
        DeleteEventsAndSync(d);
    }
    audio.WaitForPass();
    audio.Stop();
    EXPECT_EQ(audio.bad.load(), 0);
    EXPECT_GE(audio.passes.load(), 7);
    EXPECT_GT(audio.curveReads.load(), 0);
    ASSERT_EQ(eng.events.size(), 13u);
    ASSERT_EQ(mixer.blocks.size(), 13u);
    for (const CachedAudio& b : mixer.blocks) {
        // The index is checked before it is used. Block, result and event must then agree, since a
        // delete shifts the indices of everything behind it.
        ASSERT_GE(b.eventIndex, 0);
        EXPECT_EQ(b.automation, eng.events[b.eventIndex].intensity.data());
        EXPECT_EQ(eng.results[b.resultIndex].eventIdx, b.eventIndex);
    }
}

TEST_F(UndoTest, CacheFollowsWhenBuilt)
{
    SyncEvent fill;
    fill.ApplyShape(ShapeType::Fill, 0.5f);
    eng.events = {fill};
    ResultBlock r;
    r.eventIdx = 0;
    eng.results = {r};
    eng.built = true;
    {
        // The block is built by hand under the mutex that guards the mixer's cache. The two fade
        // lists run parallel to the blocks and need one entry for each.
        std::lock_guard<std::mutex> lock(mixer.cacheMutex);
        CachedAudio b;
        b.eventIndex = 0;
        b.uid = r.uid;
        b.resultIndex = 0;
        b.automation = eng.events[0].intensity.data();
        b.automationCount = kCurvePoints;
        mixer.blocks.push_back(std::move(b));
        mixer.blockFadeIn.push_back(0.01f);
        mixer.blockFadeOut.push_back(0.05f);
    }
    PushUndo();
    eng.events[0].time = 4.0f;
    // Standard error is captured around the restore because a restore that keeps its blocks must
    // do so without printing anything.
    testing::internal::CaptureStderr();
    ASSERT_TRUE(Undo());
    fflush(stderr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_EQ(mixer.blocks.size(), 1u);
    EXPECT_EQ(mixer.blocks[0].automation, eng.events[0].intensity.data());
    EXPECT_EQ(mixer.blocks[0].resultIndex, 0);
    EXPECT_FALSE(ui.pendingCacheRebuild.load());

    // A layer that lost its block has its event rendered again.
    PushUndo();
    // The step pushed next holds two results while the mixer still has one block. Undo takes that
    // top step, so the restored session has a layer without a block. Only event 0 may be queued
    // for it, not a rebuild of the whole cache.
    ResultBlock extra;
    eng.results.push_back(extra);
    PushUndo();
    testing::internal::CaptureStderr();
    ASSERT_TRUE(Undo());
    fflush(stderr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(ui.pendingCacheRebuild.load());
    // The queue of pending events has its own mutex, separate from the one for the mixer's cache.
    std::lock_guard<std::mutex> lock(g_pendingEventCacheMutex);
    EXPECT_EQ(g_pendingEventCache, std::vector<int>{0});
}

} // namespace

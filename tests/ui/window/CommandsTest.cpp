// The command handlers on the real session model: undo, redo and the
// clipboard with cached audio, the selection and event edits, the work area
// and scenes, and the transport, view and mode commands.
#include "tests/support/TestEnv.h"
#include "tests/support/TestSession.h"
#include "tests/support/WavFixture.h"

#include "audio/cache/AudioMixerState.h"
#include "export/DeliveryPreview.h"
#include "model/EditCommands.h"
#include "model/RenderCacheServices.h"
#include "model/Engine.h"
#include "model/UIState.h"
#include "model/Undo.h"
#include "picture/VideoImplLinux.h"
#include "picture/VideoPlayer.h"
#include "ui/window/Commands.h"
#include "ui/inspector/FindActions.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <mutex>

namespace {


// Every test runs the real handlers through Commands::Run on the shared globals eng, ui and mixer,
// so the session is reset on both sides of a test to keep state from leaking into the next one.
// The helpers write to those globals directly and leave no undo step; a test can therefore count
// g_undoStack from zero. The second argument of Run is the time of the key press in seconds, which
// matters only to commands that measure pauses or set a deadline.
struct CommandsFixture : ::testing::Test {
    void SetUp() override { ResetSessionForTest(); }
    void TearDown() override { ResetSessionForTest(); }

    // An event with one layer and that layer's cached block, as a build leaves them.
    int AddCastEvent(float time, ShapeType shape = ShapeType::Bloom, const char* file = "rain.wav")
    {
        int i;
        {
            // The guard covers the append alone and is gone before the results and the mixer are
            // locked below.
            EventsPushGuard guard;
            i = eng.AddEvent(time, shape, 0.5f);
        }
        ResultBlock r;
        // Two links tie the records together: eventIdx points at the event by position, and the
        // uid that the layer got on construction is copied into its audio block.
        r.eventIdx = i;
        r.startTime = time;
        r.duration = 1.0f;
        r.filepath = file;
        CachedAudio b;
        b.uid = r.uid;
        b.eventIndex = i;
        b.start = time;
        b.nominalStart = time;
        // 480 samples in the left channel only. The length serves as a fingerprint: a pasted block
        // with the same size shows that the audio was carried along. frames has to agree with it.
        b.left.assign(480, 0.25f);
        b.frames = 480;
        {
            // The layers are kept in order of start time, so a later call with an earlier time
            // moves the existing ones and eng.results[0] is the earliest, not the first added. The
            // mutex is recursive, so the sort may lock it again on this thread.
            std::lock_guard<std::recursive_mutex> lock(eng.resultsMutex);
            eng.results.push_back(r);
            eng.SortResultByStart();
        }
        {
            std::lock_guard<std::mutex> lock(mixer.cacheMutex);
            // blocks, blockFadeIn and blockFadeOut are parallel arrays and blockCount repeats
            // their length. All four change under one lock, or an index would mean different
            // things in each.
            mixer.blocks.push_back(b);
            mixer.blockFadeIn.push_back(0.01f);
            mixer.blockFadeOut.push_back(0.02f);
            mixer.blockCount = (int32_t)mixer.blocks.size();
        }
        // Has to come after both lists are complete: the sort may have moved older layers, and the
        // new block has no result index yet. Both locks are released by then.
        RemapMixerResultIndices();
        eng.built = true;
        return i;
    }

    // Replaces the whole selection. The anchor is the first event listed, not the lowest index,
    // and -1 for an empty list.
    static void Select(std::initializer_list<int> events)
    {
        ui.selectedEvents = std::set<int32_t>(events);
        ui.selectionAnchor = events.size() ? *events.begin() : -1;
    }

    // Appends without sorting and without linking events, so the scenes have to be added in time
    // order where a test depends on it. The returned index is what an event stores as its
    // sceneLink.
    static int AddScene(const char* name, float in, float out)
    {
        Scene s;
        CopyText(s.name, name);
        s.inTime = in;
        s.outTime = out;
        eng.scenes.push_back(s);
        return (int)eng.scenes.size() - 1;
    }

    // Searches by uid because positions in mixer.blocks shift when a command adds or deletes
    // audio. The pointer leads into the vector and is stale after the next such command; null
    // means that the layer has no cached audio.
    static const CachedAudio* BlockOf(int32_t uid)
    {
        for (const CachedAudio& b : mixer.blocks)
            if (b.uid == uid)
                return &b;
        return nullptr;
    }
};

// The stored session, record by record, for comparing two states.
struct SessionImage {
    struct Ev {
        float time, duration, syncOffset;
        int shape;
        bool muted, locked;
        std::string folder, keywords;
        int sceneLink;
        Curve intensity;
        // Compares member by member, floats exactly. Undo therefore has to bring back the stored
        // values themselves, since a time computed back by adding and subtracting could differ in
        // the last bit.
        bool operator==(const Ev&) const = default;
    };
    struct Layer {
        int32_t uid, eventIdx, track;
        float startTime, duration;
        std::string filepath;
        bool muted;
        bool operator==(const Layer&) const = default;
    };
    struct Sc {
        std::string name;
        float in, out;
        bool operator==(const Sc&) const = default;
    };
    std::vector<Ev> events;
    std::vector<Layer> layers;
    std::vector<Sc> scenes;
    float length;
    bool operator==(const SessionImage&) const = default;

    // Copies everything by value in stored order, so an image outlives later edits and two
    // sessions with the same records in another order are unequal. Cached audio, selection and
    // view are not part of it; tests check those separately.
    static SessionImage Take()
    {
        SessionImage s;
        // The braces fill Ev by position. The first three values are all floats, so swapping two
        // of them would compile without a word; a new field needs the same place in the struct and
        // here.
        for (const SyncEvent& e : eng.events.View())
            s.events.push_back({e.time, e.duration, e.syncOffset, (int)e.shape, e.muted, e.locked, e.folder,
                                e.keywords, e.sceneLink, e.intensity});
        for (const ResultBlock& r : eng.results.View())
            s.layers.push_back({r.uid, r.eventIdx, r.track, r.startTime, r.duration, r.filepath, r.muted});
        for (const Scene& c : eng.scenes)
            s.scenes.push_back({c.name, c.inTime, c.outTime});
        s.length = eng.totalDuration;
        return s;
    }
};

} // namespace

// [SECTION] undo, redo and the clipboard

TEST_F(CommandsFixture, PastedEventsPlayAtOnceAndOneUndoRemovesThem)
{
    const int e = AddCastEvent(12.0f);
    const int32_t oldUid = eng.results[0].uid;
    Select({e});
    Commands::Run(Cmd::Copy, 0.0);
    ui.playhead = 30.0f - 0.0f;
    // Longer than the default 30 s, so the paste target lies well inside the timeline and the
    // match below comes from the shift of 18 s (12 to 30), not from clamping at the end.
    eng.totalDuration = 60.0f;
    Commands::Run(Cmd::Paste, 0.0);

    ASSERT_EQ(eng.events.size(), 2u);
    EXPECT_FLOAT_EQ(eng.events[1].time, 30.0f);
    EXPECT_EQ(ui.selectedEvents, std::set<int32_t>{1});
    EXPECT_EQ(ui.selectionAnchor, 1);
    ASSERT_EQ(eng.results.size(), 2u);
    // A copy, not a reference, as the undo further down removes this layer from the vector. It
    // sits at index 1 because 30 s sorts behind 12 s.
    const ResultBlock pasted = eng.results[1];
    EXPECT_EQ(pasted.eventIdx, 1);
    // The uid is the key to the cached audio. If the copy shared it, a lookup could return the
    // original's block at 12 s.
    EXPECT_NE(pasted.uid, oldUid);
    EXPECT_FLOAT_EQ(pasted.startTime, 30.0f);
    // Its audio came with it: a block with the new uid, nothing queued for a
    // render and no rebuild asked for.
    const CachedAudio* b = BlockOf(pasted.uid);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->eventIndex, 1);
    EXPECT_EQ(b->resultIndex, 1);
    EXPECT_FLOAT_EQ(b->start, 30.0f);
    EXPECT_EQ(b->left.size(), 480u);
    EXPECT_EQ(mixer.blockCount, 2);
    EXPECT_FALSE(ui.pendingCacheRebuild.load());
    EXPECT_TRUE(g_pendingEventCache.empty());
    // Copy changes nothing in the session and leaves no step; the single entry is the paste.
    EXPECT_EQ(g_undoStack.size(), 1u);

    Commands::Run(Cmd::Undo, 0.0);
    EXPECT_EQ(eng.events.size(), 1u);
    EXPECT_EQ(eng.results.size(), 1u);
    // The undo also has to take the pasted block out of the mixer, otherwise audio without an
    // event would remain.
    ASSERT_EQ(mixer.blocks.size(), 1u);
    EXPECT_EQ(mixer.blocks[0].uid, oldUid);
    EXPECT_EQ(ui.statusText, "Undo Paste");
    EXPECT_FLOAT_EQ(ui.statusSeconds, 1.5f);
}

// The shift is the playhead minus the clipboard's origin, the earliest copied time: 28 - 5 = 23 s.
// Each event is then clamped by itself, so the two that were 3 s apart end up 2 s apart instead of
// the whole group being pushed back.
TEST_F(CommandsFixture, PasteClampsAtTheTimelineEnd)
{
    AddCastEvent(5.0f);
    AddCastEvent(8.0f);
    Select({0, 1});
    Commands::Run(Cmd::Copy, 0.0);
    EXPECT_FLOAT_EQ(ui.clipboard.origin, 5.0f);
    ui.playhead = 28.0f; // 5 -> 28, 8 -> 31 past the 30 s end
    Commands::Run(Cmd::Paste, 0.0);
    ASSERT_EQ(eng.events.size(), 4u);
    EXPECT_FLOAT_EQ(eng.events[2].time, 28.0f);
    EXPECT_FLOAT_EQ(eng.events[3].time, 30.0f);
    EXPECT_EQ(ui.selectedEvents, (std::set<int32_t>{2, 3}));
}

TEST_F(CommandsFixture, CutCopiesThenDeletesAsOneStep)
{
    AddCastEvent(2.0f);
    AddCastEvent(4.0f);
    Select({1});
    Commands::Run(Cmd::Cut, 0.0);
    EXPECT_EQ(eng.events.size(), 1u);
    EXPECT_EQ(mixer.blocks.size(), 1u);
    EXPECT_EQ(ui.clipboard.events.size(), 1u);
    // The anchor pointed at the deleted event 1 and falls back to the one event left, index 0.
    EXPECT_EQ(ui.selectionAnchor, 0);
    ui.playhead = 10.0f;
    Commands::Run(Cmd::Paste, 0.0);
    EXPECT_FLOAT_EQ(eng.events[1].time, 10.0f);
    // The block was removed from the mixer by the cut, so the second one here comes from the audio
    // kept in the clipboard.
    EXPECT_EQ(mixer.blocks.size(), 2u);
    // The first undo takes back the paste, the second the cut. Two events afterwards show that
    // copy and delete together were one step.
    Commands::Run(Cmd::Undo, 0.0);
    Commands::Run(Cmd::Undo, 0.0);
    EXPECT_EQ(eng.events.size(), 2u);
}

TEST_F(CommandsFixture, UndoRedoUndoReturnsTheSameSession)
{
    AddCastEvent(2.0f);
    AddCastEvent(6.0f, ShapeType::Fill, "wind.wav");
    AddScene("Scene 1", 0.0f, 10.0f);
    // The second event carries a scene link, a folder and a different shape. Deleting event 0
    // moves it from index 1 to 0, so its layer's eventIdx has to follow, and undo has to restore
    // both.
    eng.events[1].sceneLink = 0;
    CopyText(eng.events[1].folder, "Wind");
    const SessionImage before = SessionImage::Take();
    Select({0});
    Commands::Run(Cmd::Delete, 0.0);
    const SessionImage after = SessionImage::Take();
    // Without this the comparisons below would also pass if Delete did nothing.
    ASSERT_FALSE(before == after);

    Commands::Run(Cmd::Undo, 0.0);
    EXPECT_TRUE(SessionImage::Take() == before);
    EXPECT_EQ(ui.statusText, "Undo Delete");
    Commands::Run(Cmd::Redo, 0.0);
    EXPECT_TRUE(SessionImage::Take() == after);
    EXPECT_EQ(ui.statusText, "Redo Delete");
    EXPECT_FLOAT_EQ(ui.statusSeconds, 1.5f);
    // A second undo shows that redo put the earlier state back on the undo stack, and that it was
    // not altered on the way.
    Commands::Run(Cmd::Undo, 0.0);
    EXPECT_TRUE(SessionImage::Take() == before);
    // Empty stacks: nothing happens.
    ClearUndoHistory();
    // Cleared so that a message from either command on an empty stack would be noticed.
    ui.statusText.clear();
    Commands::Run(Cmd::Undo, 0.0);
    Commands::Run(Cmd::Redo, 0.0);
    EXPECT_TRUE(SessionImage::Take() == before);
    EXPECT_EQ(ui.statusText, "");
}

TEST_F(CommandsFixture, BackgroundsCopyAndPasteBetweenScenes)
{
    AddScene("Forest", 0.0f, 10.0f);
    AddScene("Scene 2", 10.0f, 20.0f);
    AddScene("Cave", 20.0f, 30.0f);
    // A background here is an event linked to a scene with sceneFill set. With no event selected,
    // Copy works on the backgrounds of the scene under the playhead.
    const int bed = AddCastEvent(0.0f, ShapeType::Bed, "birds.wav");
    eng.events[(size_t)bed].sceneLink = 0;
    eng.events[(size_t)bed].sceneFill = true;
    CopyText(eng.events[(size_t)bed].folder, "Forest");

    // Between scenes nothing is copied and the clipboard stays.
    AddCastEvent(1.0f);
    Select({1});
    // Fills the event clipboard first, so that the steps below can show it survives both a refused
    // and a successful background copy.
    Commands::Run(Cmd::Copy, 0.0);
    ui.selectedEvents.clear();
    eng.scenes[1].outTime = 15.0f; // a gap from 15 to 20 s
    ui.playhead = 17.0f;
    Commands::Run(Cmd::Copy, 0.0);
    EXPECT_EQ(ui.clipboard.events.size(), 1u);
    EXPECT_TRUE(ui.backgroundClipboard.empty());
    eng.scenes[1].outTime = 20.0f;

    ui.playhead = 5.0f;
    Commands::Run(Cmd::Copy, 0.0);
    ASSERT_EQ(ui.backgroundClipboard.size(), 1u);
    EXPECT_EQ(ui.statusText, "Copied 1 background from Forest");
    EXPECT_EQ(ui.clipboard.events.size(), 1u); // the event clipboard is kept

    // Into a default-named scene: it takes the source's name.
    ui.playhead = 12.0f;
    // Both clipboards hold something at this point, and it is the backgrounds that are pasted.
    Commands::Run(Cmd::Paste, 0.0);
    EXPECT_STREQ(eng.scenes[1].name, "Forest");
    ASSERT_EQ(eng.events.size(), 3u);
    const SyncEvent& pasted = eng.events[2];
    // Start and length come from the target scene, 10 to 20 s, and not from the playhead at 12 s.
    EXPECT_FLOAT_EQ(pasted.time, 10.0f);
    EXPECT_FLOAT_EQ(pasted.duration, 10.0f);
    EXPECT_EQ(pasted.sceneLink, 1);
    EXPECT_TRUE(pasted.locked); // a Bed
    EXPECT_STREQ(pasted.folder, "Forest");
    EXPECT_EQ(ui.selectedEvents, std::set<int32_t>{2});
    EXPECT_EQ(ui.statusText, "Pasted 1 background into Forest");

    // Into a named scene: the name stays.
    ui.playhead = 25.0f;
    Commands::Run(Cmd::Paste, 0.0);
    EXPECT_STREQ(eng.scenes[2].name, "Cave");
    EXPECT_STREQ(eng.events[3].folder, "Cave");

    // Outside every scene: refused with a message.
    eng.scenes.resize(1);
    // Only the 0 to 10 s scene is left, so 25 s is outside.
    ui.playhead = 25.0f;
    Commands::Run(Cmd::Paste, 0.0);
    EXPECT_EQ(ui.statusText, "Put the playhead in a scene to paste its backgrounds");
    EXPECT_EQ(eng.events.size(), 4u);
    // A scene without backgrounds says so.
    AddScene("Empty", 20.0f, 30.0f);
    // Shrinking the scene list did not touch the events, so the background pasted earlier still
    // links to index 1, which is now the new scene. It is unlinked to make that scene really
    // empty.
    for (size_t i = 0; i < eng.events.size(); i++)
        if (eng.events[i].sceneLink == 1)
            eng.events[i].sceneLink = -1;
    // With events selected, Copy would take those instead of looking at the scene.
    ui.selectedEvents.clear();
    Commands::Run(Cmd::Copy, 0.0);
    EXPECT_EQ(ui.statusText, "Empty has no backgrounds to copy");
}

// [SECTION] selection and event edits

TEST_F(CommandsFixture, DeleteKeepsTheAnchorOnAnEvent)
{
    AddCastEvent(1.0f);
    AddCastEvent(2.0f);
    AddCastEvent(3.0f);
    ui.selectedEvents = {2};
    ui.selectionAnchor = 2;
    Commands::Run(Cmd::Delete, 0.0);
    EXPECT_EQ(eng.events.size(), 2u);
    // Index 2 no longer exists, so the anchor is held at the last remaining event. Once the list
    // is empty it becomes -1.
    EXPECT_EQ(ui.selectionAnchor, 1);
    EXPECT_EQ(mixer.blocks.size(), 2u);
    // The deleted event's block is dropped directly; the other blocks stay valid and nothing has
    // to be rendered again.
    EXPECT_FALSE(ui.pendingCacheRebuild.load());
    Select({0, 1});
    Commands::Run(Cmd::Delete, 0.0);
    EXPECT_EQ(ui.selectionAnchor, -1);
    // Nothing selected: no step.
    const size_t steps = g_undoStack.size();
    Commands::Run(Cmd::Delete, 0.0);
    EXPECT_EQ(g_undoStack.size(), steps);
}

TEST_F(CommandsFixture, MuteAndLockFollowTheMixedSelection)
{
    AddCastEvent(1.0f);
    AddCastEvent(2.0f);
    eng.events[0].muted = true;
    Select({0, 1});
    // A mixed selection is muted as a whole; only when every selected event is already muted does
    // the command unmute. The flag has to reach the mixer's blocks too, since they hold their own
    // copy.
    Commands::Run(Cmd::Mute, 0.0);
    EXPECT_TRUE(eng.events[0].muted && eng.events[1].muted);
    EXPECT_TRUE(mixer.blocks[0].muted && mixer.blocks[1].muted);
    Commands::Run(Cmd::Mute, 0.0);
    EXPECT_FALSE(eng.events[0].muted || eng.events[1].muted);
    EXPECT_FALSE(mixer.blocks[0].muted || mixer.blocks[1].muted);

    // Lock: muted events keep their state; a selection of only muted events
    // changes nothing.
    eng.events[0].muted = true;
    Select({0});
    Commands::Run(Cmd::Lock, 0.0);
    EXPECT_FALSE(eng.events[0].locked);
    Select({0, 1});
    Commands::Run(Cmd::Lock, 0.0);
    EXPECT_FALSE(eng.events[0].locked);
    EXPECT_TRUE(eng.events[1].locked);
    // Event 0 is muted and does not count, so event 1 alone decides: it is locked, and the command
    // unlocks, although event 0 was never locked.
    Commands::Run(Cmd::Lock, 0.0);
    EXPECT_FALSE(eng.events[1].locked);
}

TEST_F(CommandsFixture, UpAndDownWalkTheEventsInTime)
{
    // Stored as 20, 5 and 50 s, so the order in time is index 1, 0, 2. Walking by index instead of
    // time would fail at the first step.
    AddCastEvent(20.0f);
    AddCastEvent(5.0f);
    AddCastEvent(50.0f);
    eng.totalDuration = 60.0f;
    ui.viewStart = 0.0f;
    ui.viewSpan = 30.0f;
    Commands::Run(Cmd::PrevEvent, 0.0); // nothing selected: the last in time
    EXPECT_EQ(ui.selectedEvents, std::set<int32_t>{2});
    EXPECT_FLOAT_EQ(ui.playhead, 50.0f);
    // Centring 50 s in a 30 s window gives a start of 35, but the last possible start is 60 - 30 =
    // 30.
    EXPECT_FLOAT_EQ(ui.viewStart, 30.0f); // recentred, held at the end
    Commands::Run(Cmd::NextEvent, 0.0); // the last stays
    EXPECT_EQ(ui.selectionAnchor, 2);
    ui.selectedEvents.clear();
    ui.selectionAnchor = -1;
    Commands::Run(Cmd::NextEvent, 0.0); // nothing selected: the first in time
    EXPECT_EQ(ui.selectionAnchor, 1);
    EXPECT_TRUE(ui.selectionChanged);
    // Centring 5 s would give 5 - 15 = -10, which is held at 0.
    EXPECT_FLOAT_EQ(ui.viewStart, 0.0f); // 5 s is visible from 30 s? no: recentred and clamped at 0
    Commands::Run(Cmd::NextEvent, 0.0);
    EXPECT_EQ(ui.selectionAnchor, 0);
    ui.activeTab = 3;
    // The window now covers 10 to 40 s and hides the event at 5 s, so the step has to scroll as
    // well as return to the first tab.
    ui.viewStart = 10.0f;
    Commands::Run(Cmd::PrevEvent, 0.0);
    EXPECT_EQ(ui.selectionAnchor, 1);
    EXPECT_EQ(ui.activeTab, 0);
    EXPECT_FLOAT_EQ(ui.viewStart, 0.0f);
    // While playing the playhead stays.
    ui.playing = true;
    ui.playhead = 7.0f;
    Commands::Run(Cmd::NextEvent, 0.0);
    EXPECT_EQ(ui.selectionAnchor, 0);
    EXPECT_FLOAT_EQ(ui.playhead, 7.0f);
}

TEST_F(CommandsFixture, GroupNamesDifferAndUngroupClears)
{
    AddCastEvent(1.0f);
    AddCastEvent(2.0f);
    // Named from the events' naming tokens (their "rain" keywords).
    Select({0});
    Commands::Run(Cmd::Group, 0.0);
    EXPECT_STREQ(eng.events[0].folder, "Rain");
    EXPECT_TRUE(ui.linkedGroups.count("Rain"));
    EXPECT_TRUE(ui.folderEditOpen);
    EXPECT_STREQ(ui.folderEditBuffer, "Rain");
    Select({0, 1});
    Commands::Run(Cmd::Group, 0.0);
    // The name Rain is already in use when the second group is made, so it gets a number, even
    // though its only member moves over to the new group.
    EXPECT_STREQ(eng.events[0].folder, "Rain 2");
    EXPECT_STREQ(eng.events[1].folder, "Rain 2");
    Commands::Run(Cmd::Ungroup, 0.0);
    EXPECT_STREQ(eng.events[0].folder, "");
    // Ungroup empties the events' folder but leaves the name in the set of linked groups.
    EXPECT_TRUE(ui.linkedGroups.count("Rain 2"));
}

TEST_F(CommandsFixture, CreateMarksTheProjectAndIsAnUndoStep)
{
    ui.playhead = 4.0f;
    std::strcpy(ui.newEventKeywords, "door slam");
    ui.newFillCurveMode = 1;
    // The create commands are numbered on from CreateSpot, and an offset of 3 gives Fill.
    // Reordering those numbers would break this arithmetic.
    Commands::Run(Cmd::CreateSpot + 3, 0.0); // Fill
    ASSERT_EQ(eng.events.size(), 1u);
    const SyncEvent& ev = eng.events[0];
    EXPECT_EQ(ev.shape, ShapeType::Fill);
    EXPECT_FLOAT_EQ(ev.time, 4.0f);
    EXPECT_STREQ(ev.keywords, "door slam");
    EXPECT_EQ(ev.intensityMode, IntensityMode::EmptyFill);
    // Mode 1 draws a flat curve at 0.5 in place of the shape's own. ASSERT stops at the first
    // wrong point instead of reporting each one.
    for (float v : ev.intensity)
        ASSERT_FLOAT_EQ(v, 0.5f);
    EXPECT_EQ(ui.selectedEvents, std::set<int32_t>{0});
    EXPECT_TRUE(ui.projectModified);
    ASSERT_EQ(g_undoStack.size(), 1u);
    EXPECT_EQ(UndoStepName(), "Create Fill");

    // Another curve mode keeps the shape's defaults.
    ui.newFillCurveMode = 0;
    Commands::Run(Cmd::CreateSpot + 3, 0.0);
    SyncEvent plain;
    plain.ApplyShape(ShapeType::Fill, 0.5f);
    EXPECT_EQ(eng.events[1].intensity, plain.intensity);
    Commands::Run(Cmd::CreateScatter, 0.0);
    EXPECT_EQ(eng.events[2].shape, ShapeType::Scatter);
}

TEST_F(CommandsFixture, BuildAsksOnlyWithEventsAndNothingRunning)
{
    Commands::Run(Cmd::Build, 0.0);
    EXPECT_EQ(ui.pendingBuild, BuildRequest::None);
    EXPECT_TRUE(g_undoStack.empty());
    AddCastEvent(1.0f);
    ui.exportRunning = true;
    Commands::Run(Cmd::Build, 0.0);
    EXPECT_EQ(ui.pendingBuild, BuildRequest::None);
    ui.exportRunning = false;
    Commands::Run(Cmd::Build, 0.0);
    EXPECT_EQ(ui.pendingBuild, BuildRequest::Build);
    // Three runs, one step: a refused build, whether for want of events or because of an export,
    // must not leave an empty entry in the undo history.
    EXPECT_EQ(g_undoStack.size(), 1u);
}

TEST_F(CommandsFixture, SelectAllSetsTheAnchorOnlyWhenMissing)
{
    Commands::Run(Cmd::SelectAll, 0.0);
    EXPECT_TRUE(ui.selectedEvents.empty());
    AddCastEvent(1.0f);
    AddCastEvent(2.0f);
    Commands::Run(Cmd::SelectAll, 0.0);
    EXPECT_EQ(ui.selectedEvents, (std::set<int32_t>{0, 1}));
    EXPECT_EQ(ui.selectionAnchor, 0);
    // An anchor that already points at an event is kept, so a range selection can go on from where
    // the user started it.
    ui.selectionAnchor = 1;
    Commands::Run(Cmd::SelectAll, 0.0);
    EXPECT_EQ(ui.selectionAnchor, 1);
}

// [SECTION] work area and scenes

TEST_F(CommandsFixture, InAndOutPoints)
{
    ui.playhead = 4.0f;
    // Setting a point by hand lets go of the selected scene. A negative In or Out means that the
    // point is not set.
    ui.activeScene = 0;
    Commands::Run(Cmd::SetIn, 0.0);
    EXPECT_FLOAT_EQ(ui.workAreaIn, 4.0f);
    EXPECT_EQ(ui.activeScene, -1);
    Commands::Run(Cmd::SetIn, 0.0); // again at the same place: cleared
    EXPECT_LT(ui.workAreaIn, 0.0f);
    Commands::Run(Cmd::SetIn, 0.0);
    ui.playhead = 2.0f;
    Commands::Run(Cmd::SetOut, 0.0); // before the In point: In is cleared
    EXPECT_FLOAT_EQ(ui.workAreaOut, 2.0f);
    EXPECT_LT(ui.workAreaIn, 0.0f);
    ui.playhead = 1.0f;
    // In at 1 s lies before Out at 2 s, so both are set when the clear comes.
    Commands::Run(Cmd::SetIn, 0.0);
    Commands::Run(Cmd::ClearWorkArea, 0.0);
    EXPECT_LT(ui.workAreaIn, 0.0f);
    EXPECT_LT(ui.workAreaOut, 0.0f);
}

TEST_F(CommandsFixture, SaveSceneArmsOrSortsTheNewScene)
{
    // With no work area there is nothing to save, so the command arms drawing a scene instead, and
    // a second press disarms it.
    Commands::Run(Cmd::SaveScene, 0.0);
    EXPECT_TRUE(ui.sceneDrawArmed);
    Commands::Run(Cmd::SaveScene, 0.0);
    EXPECT_FALSE(ui.sceneDrawArmed);

    AddScene("Scene 1", 0.0f, 10.0f);
    AddScene("Scene 2", 20.0f, 30.0f);
    AddCastEvent(21.0f);
    // Linked by index to the 20 to 30 s scene. The new scene is sorted in before it, so that index
    // has to grow by one or the event would silently change scenes.
    eng.events[0].sceneLink = 1;
    ui.workAreaIn = 10.0f;
    ui.workAreaOut = 20.0f;
    std::strcpy(ui.newEventKeywords, "traffic");
    Commands::Run(Cmd::SaveScene, 0.0);
    ASSERT_EQ(eng.scenes.size(), 3u);
    EXPECT_STREQ(eng.scenes[1].name, "Scene 3");
    EXPECT_STREQ(eng.scenes[1].keywords, "traffic");
    EXPECT_STREQ(eng.scenes[2].name, "Scene 2"); // not renumbered
    EXPECT_EQ(eng.events[0].sceneLink, 2);       // still the 20-30 s scene
    EXPECT_EQ(ui.activeScene, 1);
    EXPECT_LT(ui.workAreaIn, 0.0f);
    EXPECT_EQ(ui.sceneRenameIndex, 1);
    EXPECT_STREQ(ui.sceneRenameText, "Scene 3");
    EXPECT_TRUE(ui.sceneRenameFocus && ui.sceneRenameIsNew);
    // Arming and disarming above left no step; only the saved scene did.
    EXPECT_EQ(g_undoStack.size(), 1u);
    // With a scene selected a valid work area does nothing.
    ui.workAreaIn = 12.0f;
    ui.workAreaOut = 14.0f;
    Commands::Run(Cmd::SaveScene, 0.0);
    EXPECT_EQ(eng.scenes.size(), 3u);
}

TEST_F(CommandsFixture, EnterCutsAtTheNearestFrameOrMakesAScene)
{
    eng.fps = 24.0f;
    AddScene("Scene 1", 0.0f, 30.0f);
    // A work area that matches the scene: a cut at the playhead instead.
    ui.workAreaIn = 0.005f;
    ui.workAreaOut = 29.995f;
    // A frame at 24 fps lasts 3/72 s, so 1/72 s past 10 s rounds back to 10 s exactly. Both sides
    // of the cut use that rounded time and leave no gap.
    ui.playhead = 10.0f + 1.0f / 72.0f; // a third of a frame after 10 s
    Commands::Run(Cmd::EnterScene, 0.0);
    ASSERT_EQ(eng.scenes.size(), 2u);
    EXPECT_FLOAT_EQ(eng.scenes[0].outTime, 10.0f);
    EXPECT_FLOAT_EQ(eng.scenes[1].inTime, 10.0f);
    EXPECT_GE(ui.workAreaIn, 0.0f); // the work area was not used: kept
    // Cleared so that the next presses cannot take the work area for a new scene.
    ui.workAreaIn = ui.workAreaOut = -1.0f;

    // At a boundary, or in the last frame: refused with a message.
    for (float at : {10.0f, 10.02f, 29.99f, -1.0f}) {
        // At 24 fps, 10.02 s is 0.48 frames past the cut and rounds onto it, and 29.99 s is 0.24
        // frames before the scene's end and rounds to 30 s. A cut at either would make an empty
        // scene. -1 lies outside every scene.
        ui.statusText.clear();
        ui.playhead = at;
        Commands::Run(Cmd::EnterScene, 0.0);
        EXPECT_EQ(ui.statusText, "Already a scene cut here") << at;
        EXPECT_EQ(eng.scenes.size(), 2u);
    }

    // A fresh work area becomes a scene in time order, renumbered.
    ui.workAreaIn = 12.0f;
    ui.workAreaOut = 14.0f;
    Commands::Run(Cmd::EnterScene, 0.0);
    ASSERT_EQ(eng.scenes.size(), 3u);
    // Ordered by In time, 12 s comes behind the scene that starts at 10 s, hence index 2.
    EXPECT_FLOAT_EQ(eng.scenes[2].inTime, 12.0f);
    EXPECT_STREQ(eng.scenes[2].name, "Scene 3");
    EXPECT_LT(ui.workAreaIn, 0.0f);
}

TEST_F(CommandsFixture, BoundaryJumpsSkipTheNearOneAndWaitForStop)
{
    eng.fps = 24.0f;
    eng.totalDuration = 100.0f;
    AddScene("Scene 1", 0.0f, 10.0f);
    AddScene("Scene 2", 10.0f, 20.0f);
    AddScene("Scene 3", 40.0f, 60.0f);
    // Half a frame at 24 fps is about 0.021 s, so 9.99 s counts as standing on the 10 s boundary
    // and the jump goes on to 20 s. Otherwise the first press would seem to do nothing.
    ui.playhead = 10.0f - 0.01f; // less than half a frame before 10 s
    Commands::Run(Cmd::NextBoundary, 0.0);
    EXPECT_FLOAT_EQ(ui.playhead, 20.0f);
    ui.viewStart = 0.0f;
    ui.viewSpan = 30.0f;
    Commands::Run(Cmd::NextBoundary, 0.0);
    EXPECT_FLOAT_EQ(ui.playhead, 40.0f);
    // 40 s is outside the 0 to 30 s window, and 40 - 15 = 25.
    EXPECT_FLOAT_EQ(ui.viewStart, 25.0f); // outside the window: centred
    Commands::Run(Cmd::PrevBoundary, 0.0);
    EXPECT_FLOAT_EQ(ui.playhead, 20.0f);
    ui.playing = true;
    // During playback the jump is ignored and the playhead is left alone.
    Commands::Run(Cmd::PrevBoundary, 0.0);
    EXPECT_FLOAT_EQ(ui.playhead, 20.0f);
}

TEST_F(CommandsFixture, RenameSceneOpensTheNameField)
{
    Commands::Run(Cmd::RenameScene, 0.0);
    EXPECT_EQ(ui.statusText, "Select a scene, or put the playhead in one, to rename it");
    eng.totalDuration = 120.0f;
    AddScene("Harbour", 80.0f, 90.0f);
    ui.playhead = 85.0f;
    Commands::Run(Cmd::RenameScene, 0.0);
    EXPECT_EQ(ui.activeScene, 0);
    EXPECT_EQ(ui.sceneRenameIndex, 0);
    EXPECT_STREQ(ui.sceneRenameText, "Harbour");
    EXPECT_FALSE(ui.sceneRenameIsNew);
    // The view starts 3 s ahead of the scene's In point at 80 s, so the name field is on screen.
    EXPECT_FLOAT_EQ(ui.viewStart, 77.0f);
}

// [SECTION] transport, view and modes

TEST_F(CommandsFixture, TenQuickNudgesAreOneUndoStep)
{
    eng.fps = 25.0f;
    const int e = AddCastEvent(10.0f);
    Select({e});
    const int32_t uid = eng.results[0].uid;
    // A frame at 25 fps is 0.04 s, so ten presses move the event by 0.4 s. They come 0.4 s apart
    // and span 3.6 s in all: the pause is measured from the previous press, not from the first one
    // of the run.
    for (int k = 0; k < 10; k++)
        Commands::Run(Cmd::NudgeLater, 100.0 + 0.4 * k);
    EXPECT_EQ(g_undoStack.size(), 1u);
    EXPECT_NEAR(eng.events[0].time, 10.4f, 1e-4f);
    EXPECT_NEAR(eng.results[0].startTime, 10.4f, 1e-4f);
    EXPECT_NEAR(BlockOf(uid)->start, 10.4f, 1e-4f);
    EXPECT_FLOAT_EQ(ui.playhead, eng.events[0].time);
    // One undo takes back all ten moves, for the event and its layer alike.
    Commands::Run(Cmd::Undo, 0.0);
    EXPECT_FLOAT_EQ(eng.events[0].time, 10.0f);
    EXPECT_FLOAT_EQ(eng.results[0].startTime, 10.0f);
    // A pause of more than half a second starts a new step.
    Select({e});
    Commands::Run(Cmd::NudgeLater, 200.0);
    Commands::Run(Cmd::NudgeLater, 200.6);
    // The earlier undo emptied the stack, so both entries come from these two presses, 0.6 s
    // apart.
    EXPECT_EQ(g_undoStack.size(), 2u);
}

TEST_F(CommandsFixture, NudgeAtZeroHoldsTheEventButMovesItsLayers)
{
    eng.fps = 25.0f;
    const int e = AddCastEvent(0.0f);
    Select({e});
    ui.playing = true;
    Commands::Run(Cmd::NudgeEarlier, 0.0);
    EXPECT_FALSE(ui.playing);
    EXPECT_FLOAT_EQ(eng.events[0].time, 0.0f);
    // Only the event is held at 0; its layer moves one frame to -0.04 s, which shifts the sound
    // against the event.
    EXPECT_FLOAT_EQ(eng.results[0].startTime, -0.04f);
    // Without a selection the playhead moves, held at the ends.
    ui.selectedEvents.clear();
    ui.playhead = 0.0f;
    Commands::Run(Cmd::NudgeEarlier, 5.0);
    EXPECT_FLOAT_EQ(ui.playhead, 0.0f);
    Commands::Run(Cmd::NudgeLater, 6.0);
    EXPECT_FLOAT_EQ(ui.playhead, 0.04f);
}

TEST_F(CommandsFixture, FocusTwiceReturnsTheExactViewAndFollowsTheSelection)
{
    eng.totalDuration = 120.0f;
    AddCastEvent(20.0f);
    AddCastEvent(70.0f);
    // Uneven numbers, compared below with EXPECT_EQ and not with a tolerance: leaving the focus
    // has to put back the saved view, not compute it again.
    ui.viewStart = 3.3f;
    ui.viewSpan = 17.7f;
    Select({0});
    Commands::Run(Cmd::Focus, 0.0);
    // The follow step runs after the command and is told which one it was, or 0 for none. It
    // compares the selection with the one that was focused, so right after Focus it must leave the
    // new focus alone.
    Commands::FocusFollow(Cmd::Focus);
    EXPECT_TRUE(ui.focusActive);
    EXPECT_LE(ui.viewStart, 20.0f);
    EXPECT_LT(ui.viewSpan, 17.7f);
    Commands::Run(Cmd::Focus, 0.0);
    EXPECT_FALSE(ui.focusActive);
    EXPECT_EQ(ui.viewStart, 3.3f);
    EXPECT_EQ(ui.viewSpan, 17.7f);

    // Latched: the focus moves to the new selection.
    ui.focusLatched = true;
    Commands::Run(Cmd::Focus, 0.0);
    Select({1});
    Commands::FocusFollow(0);
    EXPECT_TRUE(ui.focusActive);
    EXPECT_GT(ui.viewStart + ui.viewSpan, 70.0f);
    // The focused selection is remembered anew, or the next follow would see a change again.
    EXPECT_EQ(ui.focusSelection, std::set<int32_t>{1});
    // Not latched: the focus ends and the old view returns.
    ui.focusLatched = false;
    Select({0});
    Commands::FocusFollow(0);
    EXPECT_FALSE(ui.focusActive);
    EXPECT_EQ(ui.viewStart, 3.3f);
    EXPECT_EQ(ui.viewSpan, 17.7f);
    // E toggles the events lane after the follow.
    Commands::FocusFollow(Cmd::EventsLane);
    EXPECT_TRUE(ui.eventsLaneExpanded);
}

TEST_F(CommandsFixture, EscapeCascadeOverThreePresses)
{
    AddCastEvent(1.0f);
    // Three states are set at once, and each press undoes just one: first the delivery monitor,
    // then the EQ view, then the selection. The checks between the presses fix that order.
    mixer.deliveryMonitorOn = true;
    g_deliveryMonitorStamp = 12;
    ui.eqMode = true;
    Select({0});
    Commands::Run(Cmd::Escape, 0.0);
    EXPECT_FALSE(mixer.deliveryMonitorOn);
    EXPECT_EQ(g_deliveryMonitorStamp, -1) << "the monitor is built again when wanted";
    EXPECT_TRUE(ui.eqMode);
    Commands::Run(Cmd::Escape, 0.0);
    EXPECT_FALSE(ui.eqMode);
    EXPECT_EQ(ui.selectedEvents.size(), 1u);
    Commands::Run(Cmd::Escape, 0.0);
    EXPECT_TRUE(ui.selectedEvents.empty());
    EXPECT_EQ(ui.selectionAnchor, -1);
    // With a scene selected, Escape lets the scene go.
    ui.activeScene = 0;
    ui.sceneHighlight[0] = 2.0f;
    Commands::Run(Cmd::Escape, 0.0);
    EXPECT_EQ(ui.activeScene, -1);
    // -1 means no highlight; it has to go together with the scene it belongs to.
    EXPECT_EQ(ui.sceneHighlight[0], -1.0f);
}

TEST_F(CommandsFixture, DrawModeNeedsOneEventWithACurve)
{
    eng.totalDuration = 60.0f;
    AddCastEvent(10.0f, ShapeType::Spot);
    AddCastEvent(20.0f, ShapeType::Bloom);
    Select({0, 1});
    // Refused twice: first for two selected events, then for a single Spot, which has no curve to
    // draw.
    Commands::Run(Cmd::DrawMode, 0.0);
    EXPECT_FALSE(ui.drawMode);
    Select({0});
    Commands::Run(Cmd::DrawMode, 0.0);
    EXPECT_FALSE(ui.drawMode);
    // View and lane mode are given values of their own, because entering draw mode zooms in and
    // switches the lane, and Escape has to return all three exactly.
    ui.viewStart = 1.0f;
    ui.viewSpan = 40.0f;
    ui.timelineLaneMode = 1;
    Select({1});
    Commands::Run(Cmd::DrawMode, 0.0);
    EXPECT_TRUE(ui.drawMode);
    EXPECT_EQ(ui.timelineLaneMode, 2);
    EXPECT_LT(ui.viewSpan, 40.0f);
    Commands::Run(Cmd::Escape, 0.0);
    EXPECT_FALSE(ui.drawMode);
    EXPECT_EQ(ui.viewStart, 1.0f);
    EXPECT_EQ(ui.viewSpan, 40.0f);
    EXPECT_EQ(ui.timelineLaneMode, 1);
}

TEST_F(CommandsFixture, SpatialAndEqViewsExcludeEachOther)
{
    AddCastEvent(1.0f);
    Commands::Run(Cmd::SpaceView, 0.0);
    EXPECT_FALSE(ui.spaceMode); // nothing selected
    Select({0});
    Commands::Run(Cmd::SpaceView, 0.0);
    EXPECT_TRUE(ui.spaceMode);
    Commands::Run(Cmd::EqView, 0.0);
    EXPECT_TRUE(ui.eqMode);
    EXPECT_FALSE(ui.spaceMode);
    eng.events[0].muted = true;
    Commands::Run(Cmd::EqView, 0.0);
    // The press before turned the view off; this one would turn it on again, but the only selected
    // event is muted.
    Commands::Run(Cmd::EqView, 0.0);
    EXPECT_FALSE(ui.eqMode); // all muted: off, and stays off
}

TEST_F(CommandsFixture, SpaceLeavesThePictureAloneBeforeItsStart)
{
    // A player without a movie: the rules of the command, not the decoding.
    video.impl = new VideoImplLinux();
    video.loaded = true;
    // The picture covers 5 to 15 s of the timeline. At 2 s the timeline plays without it; at 7 s
    // it starts at 7 - 5 = 2 s of its own time.
    video.offset = 5.0f;
    video.duration = 10.0f;
    ui.playhead = 2.0f;
    Commands::Run(Cmd::PlayStop, 0.0);
    EXPECT_TRUE(ui.playing);
    EXPECT_FALSE(video.playing);
    Commands::Run(Cmd::PlayStop, 0.0);
    EXPECT_FALSE(ui.playing);
    ui.playhead = 7.0f;
    Commands::Run(Cmd::PlayStop, 0.0);
    EXPECT_TRUE(video.playing);
    EXPECT_NEAR(video.position, 2.0f, 0.1f);
    Commands::Run(Cmd::PlayStop, 0.0);
    EXPECT_FALSE(video.playing);
    VideoClose(video);
}

TEST_F(CommandsFixture, TraceReviewSelectsAcceptsAndPlaces)
{
    ui.activeTab = 1;
    ui.opticalValid = true;
    ui.traceCandidates.resize(3);
    ui.importedMarkerRows.resize(2);
    for (UIState::ParsedImportMarker& m : ui.importedMarkerRows)
        m.include = false; // a reader ticks every marker; start from none here
    // Only the current item when nothing is selected.
    ui.traceFocusKind = 1;
    // With kind 1 the index refers to the imported markers, so the proposal at index 1 has to stay
    // untouched.
    ui.traceFocusIndex = 1;
    Commands::Run(Cmd::TraceAccept, 0.0);
    EXPECT_TRUE(ui.importedMarkerRows[1].include);
    EXPECT_FALSE(ui.importedMarkerRows[0].include || ui.traceCandidates[0].accepted);
    // No proposal is selected, and an accepted current item alone does not start a placement.
    Commands::Run(Cmd::TracePlace, 0.0);
    EXPECT_FALSE(ui.tracePlaceRequest);

    ui.traceSource = 0; // proposals only
    Commands::Run(Cmd::TraceSelectAll, 0.0);
    EXPECT_EQ(ui.traceSelCandidates, (std::vector<int32_t>{0, 1, 2}));
    EXPECT_TRUE(ui.traceSelMarkers.empty());
    Commands::Run(Cmd::TraceReject, 0.0);
    EXPECT_FALSE(ui.importedMarkerRows[1].include); // the current item too
    Commands::Run(Cmd::TracePlace, 0.0);
    EXPECT_TRUE(ui.tracePlaceRequest);
    // The request carries the selected proposals along, so the placement knows its items by index.
    EXPECT_EQ(ui.tracePlaceCandidates, ui.traceSelCandidates);
    // Escape empties the review's selection first.
    Commands::Run(Cmd::Escape, 0.0);
    EXPECT_TRUE(ui.traceSelCandidates.empty());
    EXPECT_EQ(ui.traceFocusIndex, -1);
}

TEST_F(CommandsFixture, ViewSwitchesAndFullScreen)
{
    Commands::Run(Cmd::ExportTab, 0.0);
    EXPECT_EQ(ui.activeTab, 4);
    Commands::Run(Cmd::Settings, 0.0);
    EXPECT_EQ(ui.activeTab, 5);
    Commands::Run(Cmd::TabProject, 0.0);
    EXPECT_EQ(ui.activeTab, 6);
    Commands::Run(Cmd::About, 0.0);
    EXPECT_TRUE(ui.aboutOpen);
    Commands::Run(Cmd::Launcher, 0.0);
    EXPECT_TRUE(ui.showLauncher);
    ui.pictureOutputShown = true;
    Commands::Run(Cmd::TabMixer, 10.0);
    // While the picture output is shown the Mixer tab is not opened; it flashes for 0.3 s from the
    // given time instead, and the tab stays at 6.
    EXPECT_EQ(ui.activeTab, 6);
    EXPECT_DOUBLE_EQ(ui.mixerFlashUntil, 10.3);
    ui.pictureOutputShown = false;
    Commands::Run(Cmd::TabMixer, 10.0);
    EXPECT_EQ(ui.activeTab, 3);
    Commands::Run(Cmd::ZoomToFit, 0.0);
    EXPECT_EQ(ui.viewStart, 0.0f);
    EXPECT_EQ(ui.viewSpan, eng.totalDuration);
    // Full screen goes back to the frame loop through the menu slot.
    Commands::Run(Cmd::FullScreen, 0.0);
    EXPECT_EQ(ui.pendingMenuTag, 64);
}

TEST_F(CommandsFixture, SpaceAuditionsTheFocusedFindHitThenStopsIt)
{
    WavFixture::Spec spec;
    spec.channels = 1;
    spec.frames = 48000;
    spec.gen = WavFixture::Sine(440.0, 48000.0);
    const std::string path = TestEnv::MakeScratchDir("space") + "/hit.wav";
    ASSERT_TRUE(WavFixture::Write(path, spec));
    FindHit hit;
    hit.path = path;
    hit.name = "hit";
    hit.duration = 1.0f;
    g_findHits = {hit};
    g_findSel = 5; // clamped to the list
    ui.findOpen = true;
    // Space goes to the hit only while the material list has the focus; the timeline must not
    // start along with it.
    g_materialFocus = true;

    Commands::Run(Cmd::PlayStop, 0.0);
    EXPECT_TRUE(mixer.PreviewActive());
    EXPECT_FALSE(ui.playing);
    Commands::Run(Cmd::PlayStop, 0.0); // the hit plays: Space stops it
    EXPECT_FALSE(mixer.PreviewActive());
    EXPECT_FALSE(ui.playing);
    // Without hits Space plays the timeline.
    g_findHits.clear();
    Commands::Run(Cmd::PlayStop, 0.0);
    EXPECT_TRUE(ui.playing);

    // The wave job is stopped before its data is dropped. The hit's waveform and peaks live in
    // globals of their own, so they are emptied here and later tests start without them.
    MaterialStopWave();
    g_waveJob.reset();
    g_wave = MaterialWave();
    g_peakCache.clear();
    g_materialFocus = false;
}

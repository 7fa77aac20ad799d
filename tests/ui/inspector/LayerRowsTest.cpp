// The layer rows of the expanded event: their rules (history buttons, empty
// causes, crossover texts, level numbers), the row edits (mute, ban, like,
// level, audition) and the rows drawn through DrawEventsTab.
#include "tests/support/ImGuiHarness.h"
#include "tests/support/TestSession.h"

#include "audio/cache/AudioMixerState.h"
#include "library/LibraryState.h"
#include "model/Engine.h"
#include "model/UIState.h"
#include "model/Undo.h"
#include "ui/window/MainLayout.h"
#include "ui/MainWindow.h"
#include "ui/inspector/EventList.h"
#include "ui/inspector/EventsTab.h"
#include "ui/inspector/LayerJobs.h"
#include "ui/inspector/LayerRows.h"

#include "tests/ui/inspector/InspectorLayout.h"

#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

namespace {

// The name is the path's stem, so "/s/door.wav" gives "door" and an empty path gives an empty
// name. Every layer lasts 2 s; fields not set here keep their ResultBlock defaults until a test
// changes them.
ResultBlock LayerOf(int ev, const char* path, float start = 1.0f)
{
    ResultBlock r;
    r.eventIdx = ev;
    r.filepath = path;
    r.name = std::filesystem::path(path).stem().string();
    r.startTime = start;
    r.duration = 2.0f;
    return r;
}

// Ties a mixer block to a layer through its index in eng.results (ri) and to its event (ev). gain
// and baseGain start equal, so a level test can check that both are scaled by the same factor.
CachedAudio BlockOf(int ri, int ev, float gain = 0.8f)
{
    CachedAudio b;
    b.resultIndex = ri;
    b.eventIndex = ev;
    b.gain = b.baseGain = gain;
    return b;
}

// A history entry whose path follows from its name: Snap("a") gives "/sounds/a.wav".
ResultBlock::LayerSnapshot Snap(const char* name)
{
    ResultBlock::LayerSnapshot s;
    s.name = name;
    s.filepath = std::string("/sounds/") + name + ".wav";
    return s;
}

// The session, the UI state and the mixer are globals, so both SetUp and TearDown reset them.
// Frames are 0.25 s apart.
struct LayerRowsTest : ::testing::Test {
    ImGuiHarness h{ImVec2(1280, 800), 0.25f};
    UILayout layout;

    void SetUp() override
    {
        ResetSessionForTest();
        ResetEventListSections();
        ui.expandedEvent = -1;
        ui.lastAuditionLayer = -1;
        ui.eventListOrder.clear();
        ui.eventListKey = -2;
        ui.activeScene = -1;
        g_eventsMayHaveChanged = true;
        layout = InspectorTestLayout();
        // Long enough for the events these tests place, the latest at 8 s.
        eng.totalDuration = 60.0f;
    }
    void TearDown() override
    {
        ResetSessionForTest();
        ResetEventListSections();
        ui.expandedEvent = -1;
        g_eventsMayHaveChanged = true;
    }
    // One event (selected and expanded) at 1 s with the given layers.
    void Session(LayerList layers, ShapeType shape = ShapeType::Spot)
    {
        SyncEvent ev;
        ev.shape = shape;
        ev.time = 1.0f;
        ev.duration = 2.0f;
        eng.events.push_back(ev);
        for (ResultBlock& r : layers)
            eng.results.push_back(r);
        // The layers were pushed straight into the results, so their generation is advanced by
        // hand.
        eng.resultsGen++;
        // Selecting and expanding are separate states; the layer rows belong to the expanded
        // event, so both are set.
        ui.selectedEvents = {0};
        ui.selectionAnchor = 0;
        ui.expandedEvent = 0;
    }
    void Draw()
    {
        h.Frame([&] { DrawEventsTab(ImGui::GetWindowDrawList(), layout); });
    }
    // Clicks the middle of a row item by its id. The first frame gives the item's current
    // rectangle; move, press and release then get a frame each, because ImGui works out hover and
    // clicks from one frame to the next. Presses of two calls lie four frames, 1 s, apart, well
    // over ImGui's default double-click time of 0.3 s.
    void ClickItem(const char* id)
    {
        Draw();
        const ImVec4 r = g_layerRowsFrame.Item(id);
        // An item that was not drawn has an empty rectangle. The assertion leaves only this
        // helper, so the calling test still goes on.
        ASSERT_GT(r.z, r.x) << id << " not drawn";
        h.MoveMouse(0.5f * (r.x + r.z), 0.5f * (r.y + r.w));
        Draw();
        h.MouseDown(0);
        Draw();
        h.MouseUp(0);
        Draw();
    }
};

// [SECTION] rules

TEST(LayerRowRules, HistoryButtonsByCursorAndLength)
{
    struct Case {
        int cursor, length;
        bool back, forward;
    } cases[] = {
        {-1, 0, false, false}, // live, nothing recorded: both inert, next is a fresh pick
        {-1, 2, true, false},  // live with history: back steps, next picks
        {0, 3, false, true},   // oldest entry: back is inert
        {1, 3, true, true},
        {2, 3, true, false},   // newest entry: "Next sound" asks for a fresh pick
    };
    // Together the cases say: back needs a cursor above 0, or -1 with a history that is not empty;
    // forward needs a cursor from 0 up to length - 2. With 3 entries, cursor 1 can go both ways
    // and cursor 2 only back.
    for (const Case& c : cases) {
        ResultBlock r;
        r.historyPos = c.cursor;
        // Only the number of entries matters to the two rules, so blank snapshots will do.
        r.history.assign((size_t)c.length, ResultBlock::LayerSnapshot());
        EXPECT_EQ(LayerCanStepBack(r), c.back) << c.cursor << "/" << c.length;
        EXPECT_EQ(LayerCanStepForward(r), c.forward) << c.cursor << "/" << c.length;
    }
}

TEST(LayerRowRules, CrossoverTextsAndLevelNumbers)
{
    // Below 1000 Hz the text is in whole Hz, from 1000 Hz on in kHz with one decimal.
    EXPECT_EQ(FormatCrossover(250.4f), "250 Hz");
    EXPECT_EQ(FormatCrossover(999.0f), "999 Hz");
    EXPECT_EQ(FormatCrossover(1000.0f), "1.0 kHz");
    EXPECT_EQ(FormatCrossover(4250.0f), "4.2 kHz"); // 4.25 rounds to even
    EXPECT_FLOAT_EQ(LayerVolumeDb(1.0f), 0.0f);
    // 20 * log10(0.001) is exactly the floor of -60 dB. A volume of 0 would give minus infinity
    // and is held at the same floor.
    EXPECT_FLOAT_EQ(LayerVolumeDb(0.001f), -60.0f);
    EXPECT_FLOAT_EQ(LayerVolumeDb(0.0f), -60.0f);
    // 10^(-6 / 20) = 0.501187.
    EXPECT_NEAR(LayerVolumeFromDb(-6.0f), 0.501187f, 1e-5f);
    // Uncapped, 12 dB would be a factor of about 3.98.
    EXPECT_FLOAT_EQ(LayerVolumeFromDb(12.0f), 2.0f); // capped
    // A level that is not a number becomes silence, so it can't spread into the block gains.
    EXPECT_FLOAT_EQ(LayerVolumeFromDb(NAN), 0.0f);
}

// Walks through the causes in order: no library at all, a library but no file chosen, a file that
// is not on disk, and a file that is there though the layer is empty.
TEST(LayerRowRules, EmptyCauses)
{
    ResetSessionForTest();
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / "tw_layer_rows_empty";
    std::filesystem::create_directories(dir);
    const std::string present = (dir / "present.wav").string();
    // The temporary stream closes at the end of this statement, so the file is on disk before its
    // path is checked.
    std::ofstream(present) << "not audio";
    ResultBlock r;
    EXPECT_STREQ(EmptyLayerCause(r, sfxLib), "Empty - add a folder of sounds in the Library");
    // A default-constructed library is enough to change the cause.
    sfxLib.libraries.emplace_back();
    EXPECT_STREQ(EmptyLayerCause(r, sfxLib), "Empty - no sound in your library fits it");
    r.filepath = (dir / "gone.wav").string();
    EXPECT_STREQ(EmptyLayerCause(r, sfxLib), "Empty - its sound is offline");
    r.filepath = present;
    EXPECT_STREQ(EmptyLayerCause(r, sfxLib), "Empty - its sound could not be read");
    // This test has no fixture, so it takes back its library and its folder itself.
    sfxLib.libraries.clear();
    std::filesystem::remove_all(dir);
}

// [SECTION] edits

TEST_F(LayerRowsTest, BanMutesEveryBlockOfTheFileUnbanOnlyThisRow)
{
    // Results 0 and 2 play door.wav in different events and result 1 plays another file, so a ban
    // by path shows apart from one by row or by event.
    Session({LayerOf(0, "/s/door.wav"), LayerOf(0, "/s/other.wav")});
    SyncEvent second;
    second.time = 5.0f;
    eng.events.push_back(second);
    eng.results.push_back(LayerOf(1, "/s/door.wav", 5.0f));
    for (int ri = 0; ri < 3; ri++)
        mixer.blocks.push_back(BlockOf(ri, eng.results.View()[(size_t)ri].eventIdx));
    // Kept to show that the ban advances the mix generation.
    const int32_t gen = eng.mixGeneration;

    ToggleLayerBan(0);
    EXPECT_TRUE(LayerFileBanned("/s/door.wav"));
    EXPECT_TRUE(mixer.blocks[0].muted);
    EXPECT_FALSE(mixer.blocks[1].muted);
    EXPECT_TRUE(mixer.blocks[2].muted) << "the other event's block plays the same file";
    EXPECT_GT(eng.mixGeneration, gen);

    // Lifting the ban is narrower than setting it: the path leaves the ban list for all rows, but
    // block 2, which belongs to the other event's layer, stays muted.
    ToggleLayerBan(0);
    EXPECT_FALSE(LayerFileBanned("/s/door.wav"));
    EXPECT_FALSE(eng.results.View()[0].muted);
    EXPECT_FALSE(mixer.blocks[0].muted);
    EXPECT_TRUE(mixer.blocks[2].muted) << "only the row's own blocks are unmuted";
}

TEST_F(LayerRowsTest, MuteIsIgnoredWhileBannedAndTheRowMutesABannedLayer)
{
    Session({LayerOf(0, "/s/door.wav")});
    mixer.blocks.push_back(BlockOf(0, 0));
    // Written into the list directly, not through ToggleLayerBan, so the file is banned while its
    // layer and block are not muted yet. That is the state the drawn row has to settle.
    eng.bannedFiles.push_back("/s/door.wav");
    const size_t undo = g_undoStack.size();
    ToggleLayerMute(0);
    EXPECT_EQ(g_undoStack.size(), undo);
    EXPECT_FALSE(eng.results.View()[0].muted);
    // Drawing the row applies the ban at once, without an undo step.
    Draw();
    EXPECT_TRUE(eng.results.View()[0].muted);
    EXPECT_TRUE(mixer.blocks[0].muted);
    EXPECT_EQ(g_undoStack.size(), undo);
}

TEST_F(LayerRowsTest, LikingABannedFileUnbansAndPinsInOneUndoStep)
{
    Session({LayerOf(0, "/s/door.wav")});
    mixer.blocks.push_back(BlockOf(0, 0));
    ToggleLayerBan(0);
    ASSERT_TRUE(mixer.blocks[0].muted);
    // Counted after the ban, so that only the like is measured.
    const size_t undo = g_undoStack.size();
    ToggleLayerLike(0);
    // The like changes the ban list, the pins and the mute, yet takes a single undo step.
    EXPECT_EQ(g_undoStack.size(), undo + 1);
    EXPECT_FALSE(LayerFileBanned("/s/door.wav"));
    ASSERT_EQ(eng.events.View()[0].pinnedFiles.size(), 1u);
    EXPECT_EQ(eng.events.View()[0].pinnedFiles[0], "/s/door.wav");
    EXPECT_TRUE(eng.events.View()[0].pinned);
    EXPECT_FALSE(mixer.blocks[0].muted);
    // One undo step takes both back.
    Undo();
    EXPECT_TRUE(LayerFileBanned("/s/door.wav"));
    EXPECT_TRUE(eng.events.View()[0].pinnedFiles.empty());
    // Liking a pinned file unpins it.
    ToggleLayerBan(0);
    // The undo brought the ban back, so it was lifted again above. The first like now pins the
    // file and the second one unpins it.
    ToggleLayerLike(0);
    ToggleLayerLike(0);
    EXPECT_TRUE(eng.events.View()[0].pinnedFiles.empty());
}

TEST_F(LayerRowsTest, LikeOnAScatterWithoutASoundCountSetsItsLayerCount)
{
    LayerList layers;
    for (const char* p : {"/s/a.wav", "/s/b.wav", "/s/c.wav"}) {
        layers.push_back(LayerOf(0, p));
        layers.back().procMode = ProcMode::Scatter;
    }
    Session(layers, ShapeType::Scatter);
    // 0 means no sound count is set. The like then stores the number of layers the event has, here
    // 3.
    eng.events[0].scatterSounds = 0;
    ToggleLayerLike(1);
    EXPECT_EQ(eng.events.View()[0].scatterSounds, 3);
    // A set count is left alone.
    eng.events[0].scatterSounds = 2;
    ToggleLayerLike(2);
    EXPECT_EQ(eng.events.View()[0].scatterSounds, 2);
}

TEST_F(LayerRowsTest, LevelScalesTheBlockGainsOrRebuildsThemFromZero)
{
    Session({LayerOf(0, "/s/a.wav"), LayerOf(0, "/s/b.wav")});
    // Layer 1 is silent, so no ratio of new to old volume exists for it; its block has to be
    // rebuilt from layerGain. Layer 0 starts at volume 1 and can be scaled.
    eng.results[1].userVolume = 0.0f;
    eng.results[1].layerGain = 0.5f;
    mixer.blocks.push_back(BlockOf(0, 0, 0.8f));
    mixer.blocks.push_back(BlockOf(1, 0, 0.0f));
    const size_t undo = g_undoStack.size();
    ui.projectModified = false;

    SetLayerVolumeDb(0, -6.0f);
    EXPECT_NEAR(eng.results.View()[0].userVolume, 0.501187f, 1e-5f);
    // The factor is new over old volume, 0.501187 / 1, so the gain of 0.8 becomes about 0.401.
    EXPECT_NEAR(mixer.blocks[0].gain, 0.8f * 0.501187f, 1e-5f);
    EXPECT_NEAR(mixer.blocks[0].baseGain, 0.8f * 0.501187f, 1e-5f);

    SetLayerVolumeDb(1, 0.0f);
    EXPECT_FLOAT_EQ(eng.results.View()[1].userVolume, 1.0f);
    EXPECT_NEAR(mixer.blocks[1].gain, 0.5f, 1e-6f) << "rebuilt from the layer gain, not 0 x k";
    // Setting a level takes no undo step by itself but does mark the project as modified.
    EXPECT_EQ(g_undoStack.size(), undo);
    EXPECT_TRUE(ui.projectModified);
}

TEST_F(LayerRowsTest, NameClickAuditionsTheLayerAloneAndAgainStops)
{
    Session({LayerOf(0, "/s/a.wav", 1.0f), LayerOf(0, "/s/b.wav", 1.5f)});
    mixer.blocks.push_back(BlockOf(0, 0));
    mixer.blocks.push_back(BlockOf(1, 0));
    ClickItem("##name1");
    EXPECT_EQ(ui.auditionLayer, 1);
    EXPECT_EQ(ui.lastAuditionLayer, 1);
    // soloBlock is an index into mixer.blocks. The blocks were pushed in layer order, so layer 1
    // is block 1 here.
    EXPECT_EQ(mixer.soloBlock, 1);
    EXPECT_FLOAT_EQ(ui.playhead, 1.5f);
    EXPECT_TRUE(ui.playing);
    // The seek is counted in frames at 48 kHz: 1.5 s is frame 72000, the start of the layer and
    // not that of its event at 1 s.
    EXPECT_EQ(mixer.pendingSeek.load(), (int64_t)(1.5 * 48000));
    ClickItem("##name1");
    EXPECT_EQ(ui.auditionLayer, -1);
    // Stopping clears the running audition but keeps which layer was heard last.
    EXPECT_EQ(ui.lastAuditionLayer, 1);
    EXPECT_EQ(mixer.soloBlock, -1);
    // A click on the event row ends an audition as well.
    ClickItem("##name0");
    // Makes sure an audition runs, or the checks after the click on the event row would pass for
    // nothing.
    ASSERT_EQ(mixer.soloBlock, 0);
    const ImVec4 row = g_eventListFrame.rowRects.at(0);
    h.MoveMouse(row.x + 60.0f, 0.5f * (row.y + row.w));
    Draw();
    h.MouseDown(0);
    Draw();
    h.MouseUp(0);
    Draw();
    EXPECT_EQ(ui.auditionLayer, -1);
    EXPECT_EQ(mixer.soloBlock, -1);
}

// [SECTION] drawn rows

TEST_F(LayerRowsTest, RowsFollowTheResultsAndTheExpandedBlockIsMeasured)
{
    ResultBlock alloy = LayerOf(0, "/s/low.wav");
    alloy.procMode = ProcMode::Alloy;
    Session({LayerOf(0, "/s/a.wav"), alloy});
    eng.results.push_back(LayerOf(1, "/s/other.wav")); // another event's layer
    SyncEvent second;
    second.time = 8.0f;
    eng.events.push_back(second);
    Draw();
    // A second frame, so that heights measured in the first have settled before the rectangles are
    // read.
    Draw();
    const LayerRowsFrame& f = g_layerRowsFrame;
    ASSERT_TRUE(f.drawn);
    // Result 2 belongs to event 1 and gets no row, as only event 0 is expanded.
    ASSERT_EQ(f.results, (std::vector<int>{0, 1}));
    const float lineH = LayerLineHeight(layout.fontSize);
    // A plain row is one text line plus 13 px. An alloy row is five lines, its own and one for
    // each of four parts, plus the same 13 px.
    EXPECT_FLOAT_EQ(f.rects[0].w - f.rects[0].y, lineH + 13.0f);
    EXPECT_FLOAT_EQ(f.rects[1].w - f.rects[1].y, 5.0f * lineH + 13.0f);
    EXPECT_FLOAT_EQ(f.rects[1].y - f.rects[0].w, 1.0f);
    // The next event's card starts under the last layer row.
    ASSERT_EQ(g_eventListFrame.rowEvents.size(), 2u);
    EXPECT_NEAR(g_eventListFrame.rowRects[1].y, f.rects[1].w + 1.0f, 1.0f);
    // An alloy row has no history, like or ban buttons; a plain row has.
    EXPECT_GT(f.Item("##bk0").z, 0.0f);
    // Item gives a zero rectangle for an id that was not drawn.
    EXPECT_EQ(f.Item("##bk1").z, 0.0f);
    EXPECT_EQ(f.Item("##up1").z, 0.0f);
    EXPECT_GT(f.Item("##alloyswap1").z, 0.0f);
    EXPECT_GT(f.Item("##alloyrow1_3").z, 0.0f);
}

TEST_F(LayerRowsTest, NoRowsInAFrameWithoutTheSessionLock)
{
    Session({LayerOf(0, "/s/a.wav")});
    Draw();
    ASSERT_TRUE(g_layerRowsFrame.drawn);
    // resultsMutex is recursive, so locking it on this thread would not keep Draw out; a second
    // thread has to hold it.
    std::atomic<bool> held{false}, release{false};
    std::thread holder([&] {
        std::lock_guard<std::recursive_mutex> lock(eng.resultsMutex);
        held = true;
        while (!release)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    // Without this wait Draw could take the lock before the holder does, and the rows would
    // appear.
    while (!held)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Draw must not wait for the lock: it is released only after this call, so a blocking lock
    // would hang the test.
    Draw();
    // Plain expectations here, because leaving the test early would destroy a thread not yet
    // joined and end the program.
    EXPECT_FALSE(g_layerRowsFrame.drawn);
    EXPECT_TRUE(g_layerRowsFrame.results.empty());
    release = true;
    holder.join();
    Draw();
    EXPECT_TRUE(g_layerRowsFrame.drawn);
}

TEST_F(LayerRowsTest, HistoryButtonsLeaveTheRightRequest)
{
    // While a picture trace runs the dispatch starts nothing, so the frame's
    // requests can be read.
    ResultBlock live = LayerOf(0, "/s/live.wav"); // cursor -1, empty history
    ResultBlock oldest = LayerOf(0, "/s/a.wav");
    oldest.history = {Snap("a"), Snap("b"), Snap("c")};
    oldest.historyPos = 0;
    ResultBlock newest = oldest;
    newest.historyPos = 2;
    ResultBlock middle = oldest;
    middle.historyPos = 1;
    // The order gives the numbers in the ids below: 0 is live, 1 at the oldest entry, 2 at the
    // newest, 3 in the middle.
    Session({live, oldest, newest, middle});
    ui.traceRunning = true;
    // In the expected requests the last three values are back, forward and next. Each holds the
    // index of the layer asked for, or -1 for no request.
    struct Case {
        const char* id;
        LayerRequests want;
    } cases[] = {
        {"##bk0", {}},                                   // inert at -1 with no history
        {"##bk1", {}},                                   // inert at cursor 0
        {"##fw0", {-1, -1, -1, -1, -1, 0}},              // a fresh pick
        {"##fw2", {-1, -1, -1, -1, -1, 2}},              // newest entry: a fresh pick
        {"##fw3", {-1, -1, -1, -1, 3, -1}},              // inside: a step forward
        {"##bk3", {-1, -1, -1, 3, -1, -1}},
    };
    for (const Case& c : cases) {
        LayerRequests seen;
        Draw();
        const ImVec4 r = g_layerRowsFrame.Item(c.id);
        // Inert buttons are still drawn, so they too have a rectangle to click.
        ASSERT_GT(r.z, r.x) << c.id;
        h.MoveMouse(0.5f * (r.x + r.z), 0.5f * (r.y + r.w));
        Draw();
        h.MouseDown(0);
        Draw();
        h.MouseUp(0);
        Draw();
        // Read straight after the frame of the release, before another Draw replaces the frame's
        // requests.
        seen = g_layerRowsFrame.requests;
        EXPECT_EQ(seen.back, c.want.back) << c.id;
        EXPECT_EQ(seen.forward, c.want.forward) << c.id;
        EXPECT_EQ(seen.next, c.want.next) << c.id;
        Draw();
    }
}

TEST_F(LayerRowsTest, AlloyPartTipsShowBandsOnlyWithALowCrossover)
{
    ResultBlock a = LayerOf(0, "/s/low.wav");
    a.procMode = ProcMode::Alloy;
    // A path with backslashes must be cut to its file name on every platform, not only on Windows.
    a.alloySources.Edit().mid.filepath = "C:\\kit\\mid.wav";
    a.alloySources.Edit().high.filepath = "/s/high.wav";
    Session({a});
    mixer.blocks.push_back(BlockOf(0, 0));
    Draw();
    ASSERT_EQ(g_layerRowsFrame.partTips.size(), 4u);
    EXPECT_EQ(g_layerRowsFrame.partTips[0], "low.wav");
    EXPECT_EQ(g_layerRowsFrame.partTips[1], "mid.wav");
    EXPECT_EQ(g_layerRowsFrame.partTips[2], "high.wav");
    EXPECT_EQ(g_layerRowsFrame.partTips[3], "(none)");
    // With crossovers known, the tips change from file names to bands: below 250 Hz, between the
    // two, above 4 kHz. The fourth part has no file and keeps "(none)".
    mixer.blocks[0].SetAlloyCrossovers(250.0f, 4000.0f);
    Draw();
    EXPECT_EQ(g_layerRowsFrame.partTips[0], "< 250 Hz");
    EXPECT_EQ(g_layerRowsFrame.partTips[1], "250 Hz - 4.0 kHz");
    EXPECT_EQ(g_layerRowsFrame.partTips[2], "> 4.0 kHz");
    EXPECT_EQ(g_layerRowsFrame.partTips[3], "(none)");
}

TEST_F(LayerRowsTest, EmptyLayerShowsItsCauseAndKeepsItsButtons)
{
    ResultBlock r = LayerOf(0, "");
    r.name.clear();
    Session({r});
    Draw();
    ASSERT_EQ(g_layerRowsFrame.labels.size(), 1u);
    // The reset session has no library, so the first of the causes applies.
    EXPECT_EQ(g_layerRowsFrame.labels[0], "Empty - add a folder of sounds in the Library");
    EXPECT_GT(g_layerRowsFrame.Item("##fw0").z, 0.0f);
    EXPECT_GT(g_layerRowsFrame.Item("##vol0").z, 0.0f);
}

} // namespace

namespace {

// The layer menu's first item: the fold pin's reset, one undo step.
TEST_F(LayerRowsTest, LayerMenuResetsTheDeliveryFoldPin)
{
    ResultBlock r = LayerOf(0, "/s/a.wav");
    r.foldPin = 1;
    r.foldTarget = 3;
    Session({r});
    ClickItem("##lm0");
    // One more frame, so the popup opened by the click has a window with its final place and size.
    Draw();
    ImGuiContext& g = *ImGui::GetCurrentContext();
    ASSERT_EQ(g.OpenPopupStack.Size, 1);
    ImGuiWindow* popup = g.OpenPopupStack[0].Window;
    ASSERT_NE(popup, nullptr);
    // Counted once the menu is open, so only the item's own step is measured.
    const size_t undo = g_undoStack.size();
    // The item has no published rectangle, so the point is worked out: below the popup's top
    // padding, half a text line down, which is the middle of the first item.
    const ImVec2 item(popup->Pos.x + 30.0f, popup->Pos.y + popup->WindowPadding.y + 0.5f * ImGui::GetFontSize());
    h.MoveMouse(item.x, item.y);
    Draw();
    h.MouseDown(0);
    Draw();
    h.MouseUp(0);
    Draw();
    // 0 and -1 are the unpinned values; the pin and its target have to be cleared together.
    EXPECT_EQ(eng.results.View()[0].foldPin, 0);
    EXPECT_EQ(eng.results.View()[0].foldTarget, -1);
    EXPECT_EQ(g_undoStack.size(), undo + 1);
    EXPECT_EQ(ui.fitPreviewHash, -1);
}

} // namespace

// The Events tab's right half: the event-list cache, the section build, the
// chain file name and file, the scenes row, the group headers and the event
// rows, driven headless through DrawEventsTab.
#include "tests/support/ImGuiHarness.h"
#include "tests/support/TestSession.h"

#include "documents/PresetPlacing.h"
#include "library/LibraryState.h"
#include "model/Engine.h"
#include "model/UIState.h"
#include "model/Undo.h"
#include "ui/window/MainLayout.h"
#include "ui/MainWindow.h"
#include "ui/inspector/EventList.h"
#include "ui/inspector/EventsTab.h"

#include "tests/ui/inspector/InspectorLayout.h"

#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

// Checks the event list at two levels: the cache, the section build and the name helpers are
// called directly with hand-made data, while the fixture draws the whole tab headless and works it
// by mouse and keys. Each drawn frame records its rows, headers and buttons in g_eventListFrame,
// and the next click is aimed from there, so a Draw has to come before it. Lists are kept between
// frames, so a case that changes events directly after a Draw raises g_eventsMayHaveChanged before
// it reads the list again. The session and UI state are globals, reset around each case.
ResultBlock Layer(int ev, float weight, float srcW = -1.0f, bool muted = false)
{
    ResultBlock r;
    r.eventIdx = ev;
    r.weight = weight;
    // Negative means that the layer has no source weight; the summary then uses weight itself.
    r.srcW = srcW;
    r.muted = muted;
    return r;
}

// Builds a one-second event. An empty folder leaves it ungrouped, a name too long for the field is
// cut by snprintf, and a time of NaN is allowed, as the sorting cases need it.
SyncEvent EventAt(float time, const char* folder = "")
{
    SyncEvent ev;
    ev.time = time;
    ev.duration = 1.0f;
    std::snprintf(ev.folder, sizeof(ev.folder), "%s", folder);
    return ev;
}

struct EventListTest : ::testing::Test {
    // Frames a quarter second apart: two clicks in a row are never a double click.
    ImGuiHarness h{ImVec2(1280, 800), 0.25f};
    UILayout layout;

    void SetUp() override
    {
        ResetSessionForTest();
        ResetEventListSections();
        ResetInspectorDrags();
        ui.collapsedGroups.clear();
        ui.linkedGroups.clear();
        ui.renamingGroup.clear();
        ui.expandedEvent = -1;
        ui.eventListOrder.clear();
        // No list has the key -2, so the cache cannot take what an earlier case left for its own
        // and has to be built anew.
        ui.eventListKey = -2;
        ui.activeScene = -1;
        ui.findOpen = false;
        // Makes the first Draw look at the events; with the flag down it could go on using the
        // previous case's sections.
        g_eventsMayHaveChanged = true;
        layout = InspectorTestLayout();
    }
    void TearDown() override
    {
        h.Modifiers(false, false, false);
        ResetSessionForTest();
        ResetEventListSections();
        ui.collapsedGroups.clear();
        ui.linkedGroups.clear();
        // The override is a global path that the chain cases point at a temporary directory, which
        // they delete at their end.
        g_groupPresetsDirOverride.clear();
        g_eventsMayHaveChanged = true;
        ui.drawMode = false;
        ui.drawModeViewSaved = false;
        ui.sceneListRenaming = false;
    }
    void Draw()
    {
        h.Frame([&] { DrawEventsTab(ImGui::GetWindowDrawList(), layout); });
    }
    // Spends a frame each on hover, press and release. Presses of successive clicks are therefore
    // three frames or 0.75 s apart, longer than ImGui's double-click time, so a second click on a
    // row counts as a new single click.
    void ClickAt(ImVec2 p)
    {
        h.MoveMouse(p.x, p.y);
        Draw();
        h.MouseDown(0);
        Draw();
        h.MouseUp(0);
        Draw();
    }
    // Finds the row in the last drawn frame and aims 40 px left of its middle. A missing row is
    // reported without stopping the test, and the point returned lies outside the window so that a
    // following click hits nothing.
    static ImVec2 RowCentre(int ei)
    {
        const EventListFrame& f = g_eventListFrame;
        for (size_t k = 0; k < f.rowEvents.size(); k++)
            if (f.rowEvents[k] == ei)
                return ImVec2(0.5f * (f.rowRects[k].x + f.rowRects[k].z) - 40.0f,
                              0.5f * (f.rowRects[k].y + f.rowRects[k].w));
        ADD_FAILURE() << "no row for event " << ei;
        return ImVec2(-100, -100);
    }
    // Looks the group up by name in the last drawn frame, with the same fallback outside the
    // window as RowCentre.
    static ImVec2 HeaderCentre(const char* name)
    {
        const EventListFrame& f = g_eventListFrame;
        for (size_t k = 0; k < f.headerNames.size(); k++)
            if (f.headerNames[k] == name)
                return ImVec2(0.5f * (f.headerRects[k].x + f.headerRects[k].z),
                              0.5f * (f.headerRects[k].y + f.headerRects[k].w));
        ADD_FAILURE() << "no header " << name;
        return ImVec2(-100, -100);
    }
};

// [SECTION] cache

TEST(EventListCache, WeightSummaryCountsAndOrder)
{
    UIState& u = ui;
    LibraryState lib;
    // At 5 s, NaN, 1 s and 3 s the indices sort as 2, 3, 0, and event 1 goes last, since NaN
    // cannot be ordered by a plain comparison.
    std::vector<SyncEvent> events = {EventAt(5.0f), EventAt(NAN), EventAt(1.0f), EventAt(3.0f)};
    LayerList results;
    // The factor 3 gives the order 0, 3, 6, 2, 5, 1, 4: each weight once and unsorted, so ordered
    // marks prove that the summary sorts.
    for (int k = 0; k < 7; k++) // shuffled weights 0.0 .. 0.6
        results.push_back(Layer(0, (float)((k * 3) % 7) / 10.0f));
    results.push_back(Layer(2, 0.9f));
    results.push_back(Layer(2, 0.1f, -1.0f, true)); // muted: counted, not summarised
    results.push_back(Layer(2, 0.4f));
    results.push_back(Layer(3, 0.2f, -1.0f, true));
    // Must be dropped: counting it for event 9 would write past tables that have four entries.
    results.push_back(Layer(9, 0.5f)); // no such event
    u.eventListOrder.clear();
    u.eventListKey = -2;
    u.RebuildEventListCache(events, results, lib, 1, true);

    EXPECT_EQ(u.eventListOrder, (std::vector<int>{2, 3, 0, 1})); // NaN last
    EXPECT_EQ(u.eventLayerCounts, (std::vector<int>{7, 0, 3, 1}));
    // At most five marks are kept, so the seven layers of event 0 are thinned out. Event 2 shows
    // two of its three layers, and event 3 none, as its only layer is muted.
    ASSERT_EQ(u.eventWeightMarkCount, (std::vector<int>{5, 0, 2, 0}));
    const float seven[5] = {0.0f, 0.1f, 0.3f, 0.5f, 0.6f}; // positions 0, 1, 3, 5, 6
    for (int k = 0; k < 5; k++)
        EXPECT_FLOAT_EQ(u.eventWeightMarks[0][(size_t)k], seven[k]);
    EXPECT_FLOAT_EQ(u.eventWeightMarks[2][0], 0.4f);
    EXPECT_FLOAT_EQ(u.eventWeightMarks[2][1], 0.9f);

    // Same counts and generation: nothing recomputed; a new generation is.
    const int64_t builds = u.eventListStatsBuilds;
    u.RebuildEventListCache(events, results, lib, 1, false);
    EXPECT_EQ(u.eventListStatsBuilds, builds);
    // Index 7 is the first layer after the seven of event 0, the one that gave event 2 its highest
    // mark of 0.9. The number of layers stays the same, so only the generation passed below tells
    // the cache of the change.
    results[7].weight = 0.7f;
    u.RebuildEventListCache(events, results, lib, 2, false);
    EXPECT_EQ(u.eventListStatsBuilds, builds + 1);
    EXPECT_FLOAT_EQ(u.eventWeightMarks[2][1], 0.7f);

    // A moved event re-sorts only on a frame that reports a change.
    events[2].time = 10.0f;
    u.RebuildEventListCache(events, results, lib, 2, false);
    EXPECT_EQ(u.eventListOrder, (std::vector<int>{2, 3, 0, 1}));
    // With event 2 now at 10 s the times are 3, 5 and 10 s for events 3, 0 and 2, and the NaN
    // event stays last.
    u.RebuildEventListCache(events, results, lib, 2, true);
    EXPECT_EQ(u.eventListOrder, (std::vector<int>{3, 0, 2, 1}));
}

TEST(EventListCache, SourceWeightsUseLibraryPercentileFromThirtyTwo)
{
    std::vector<SyncEvent> events = {EventAt(0.0f)};
    // The two weights differ on purpose: a mark of 0.5 shows that the source weight is used and
    // not the 0.9.
    LayerList results = {Layer(0, 0.9f, 0.5f)};
    LibraryState lib;
    // One value short of the 32 from which the percentile is used.
    for (int k = 0; k < 31; k++)
        lib.weightDist.push_back((float)k / 30.0f);
    // The distribution is filled by hand, so it is marked as up to date for the list to use it as
    // it stands.
    lib.weightDistDirty = false;
    ui.eventListKey = -2;
    ui.RebuildEventListCache(events, results, lib, 0, true);
    EXPECT_FLOAT_EQ(ui.eventWeightMarks[0][0], 0.5f); // 31 values: raw srcW

    lib.weightDist.clear();
    for (int k = 0; k < 41; k++) // 0.0, 0.025 .. 1.0: 20 values below 0.5
        lib.weightDist.push_back((float)k / 40.0f);
    // Generation and layer count are the same as in the call before, so the key is reset to have
    // the marks computed again.
    ui.eventListKey = -2;
    ui.RebuildEventListCache(events, results, lib, 0, true);
    EXPECT_FLOAT_EQ(ui.eventWeightMarks[0][0], 20.0f / 40.0f);
    // The raw weight and the percentile were both 0.5 above. Here they part: the values from 0.0
    // to 0.25 are 11, and 11 / 40 is 0.275, not 0.26. The divisor is the number of values less
    // one, so the largest value reaches 1.
    results[0].srcW = 0.26f; // 11 below
    ui.eventListKey = -2;
    ui.RebuildEventListCache(events, results, lib, 0, true);
    EXPECT_FLOAT_EQ(ui.eventWeightMarks[0][0], 11.0f / 40.0f);
}

// [SECTION] sections and names

TEST(FolderSections, OnePerGroupAtEarliestEventNaNLast)
{
    std::vector<SyncEvent> events = {EventAt(9.0f, "Rain"), EventAt(2.0f, "Wind"), EventAt(1.0f),
                                     EventAt(NAN, "Late"),  EventAt(0.5f, "Rain"), EventAt(4.0f),
                                     EventAt(3.0f, "Wind")};
    // The event indices by time, as the cache would supply them: 0.5, 1, 2, 3, 4, 9 s and NaN. The
    // build relies on this order and does not need to sort.
    std::vector<int> order = {4, 2, 1, 6, 5, 0, 3};
    std::vector<FolderSection> s;
    // Rain comes first because of its event at 0.5 s, although its other one is at 9 s; that later
    // event joins the existing section and opens no second one.
    BuildFolderSections(events, order, false, 0, 0, s);
    ASSERT_EQ(s.size(), 4u);
    EXPECT_EQ(s[0].name, "Rain");
    EXPECT_EQ(s[0].events, (std::vector<int>{4, 0}));
    EXPECT_EQ(s[1].name, "");
    EXPECT_EQ(s[1].events, (std::vector<int>{2, 5}));
    EXPECT_EQ(s[2].name, "Wind");
    EXPECT_EQ(s[3].name, "Late");

    // A scene from 1.5 s to 5 s leaves out Rain and Late.
    BuildFolderSections(events, order, true, 1.5f, 5.0f, s);
    // The vector still held four sections from the first call, so a size of two also shows that
    // the build replaces its output. The ungrouped section loses event 2 at 1 s and keeps event 5
    // at 4 s.
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0].name, "Wind");
    EXPECT_EQ(s[0].events, (std::vector<int>{1, 6}));
    EXPECT_EQ(s[1].events, (std::vector<int>{5}));
}

TEST(ChainNames, FileNameKeepsSafeCharacters)
{
    // Characters other than letters, digits, space, dash and underscore are dropped first, then
    // spaces and dashes are trimmed from the ends: "  -rf  " becomes "rf", while the dash inside
    // "a_b-c 1" stays. A name with nothing left becomes "group".
    const struct {
        const char* name;
        const char* file;
    } cases[] = {
        {"Wind/Rain: gusts", "WindRain gusts"},
        {"?!/:.", "group"},
        {"../../etc", "etc"},
        {"  -rf  ", "rf"},
        {"a_b-c 1", "a_b-c 1"},
        {"", "group"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ChainFileName(c.name), c.file) << c.name;
}

TEST(ChainNames, SceneSpanTruncatesSeconds)
{
    char buf[48];
    // Rounding would turn 59.99 s into 1:00, a time the scene has not reached; truncating gives
    // 0:59.
    FormatSceneSpan(59.99f, 120.5f, buf, sizeof(buf));
    EXPECT_STREQ(buf, "0:59 - 2:00");
    // A NaN has no defined conversion to an integer, so it has to be caught before the division
    // into minutes and is shown as 0:00.
    FormatSceneSpan(75.9f, NAN, buf, sizeof(buf));
    EXPECT_STREQ(buf, "1:15 - 0:00");
}

TEST_F(EventListTest, ChainWrittenWithRelativeTimes)
{
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / "tw_chain_test" / "Chains";
    // Removes the parent too, so the Chains directory does not exist and the first save has to
    // create it.
    std::filesystem::remove_all(dir.parent_path());
    g_groupPresetsDirOverride = dir.string();
    eng.events.push_back(EventAt(4.0f, "W"));
    eng.events.push_back(EventAt(2.5f, "W"));
    // Times are stored relative to the earliest member: event 1 at 2.5 s becomes 0 and event 0 at
    // 4 s becomes 1.5.
    ASSERT_TRUE(SaveGroupAsChain("Wind/Rain: gusts", {1, 0}));
    ASSERT_TRUE(SaveGroupAsChain("::", {1}));
    EXPECT_EQ(GroupPresetFileCount(), 2);
    std::ifstream in(dir / "WindRain gusts.twchain");
    ASSERT_TRUE(in.good());
    std::stringstream text;
    text << in.rdbuf();
    const std::string s = text.str();
    EXPECT_NE(s.find("\"relTime\": 0"), std::string::npos) << s.substr(0, 200);
    EXPECT_NE(s.find("\"relTime\": 1.5"), std::string::npos);
    EXPECT_TRUE(std::filesystem::exists(dir / "group.twchain"));
    // An empty name is refused, unlike "::" above, which is a name and merely falls back to
    // another file name. A chain without events is refused as well.
    EXPECT_FALSE(SaveGroupAsChain("", {0}));
    EXPECT_FALSE(SaveGroupAsChain("x", {}));
    std::filesystem::remove_all(dir.parent_path());
}

// [SECTION] the tab

TEST_F(EventListTest, EmptyInspectorBatchAndMaterialFace)
{
    eng.events.push_back(EventAt(1.0f));
    ui.selectedEvents = {0};
    ui.selectionAnchor = 5; // stale
    // One event is selected but the anchor points past the end of the list, so the inspector has
    // to show its empty view and not read event 5.
    Draw();
    EXPECT_EQ(g_inspectorFrame.view, InspectorView::Empty);
    EXPECT_TRUE(g_eventListFrame.drawn);
    eng.events.push_back(EventAt(2.0f));
    ui.selectedEvents = {0, 1};
    // Two selected events give the batch view although the anchor is still out of range.
    Draw();
    EXPECT_EQ(g_inspectorFrame.view, InspectorView::Batch);
    // With find open another face takes the place of the list, which then reports itself as not
    // drawn.
    ui.findOpen = true;
    Draw();
    EXPECT_FALSE(g_eventListFrame.drawn);
}

TEST_F(EventListTest, NoScenesDisablesComboAndShowsThreeButtons)
{
    Draw();
    EXPECT_EQ(g_eventListFrame.comboEnabled, 0);
    EXPECT_EQ(g_eventListFrame.sceneButtons, 3);
    Scene sc;
    std::snprintf(sc.name, sizeof(sc.name), "A");
    sc.inTime = 1.0f;
    sc.outTime = 3.0f;
    eng.scenes.push_back(sc);
    ui.activeScene = 0;
    // With a scene chosen the combo has something to offer, and a fourth button joins the three.
    Draw();
    EXPECT_EQ(g_eventListFrame.comboEnabled, 1);
    EXPECT_EQ(g_eventListFrame.sceneButtons, 4);
    // Choosing -1 means the whole timeline: the work area and the saved zoom go back to -1, their
    // unset value, and the view returns to the start.
    ChooseListScene(-1);
    EXPECT_EQ(ui.activeScene, -1);
    EXPECT_EQ(ui.workAreaIn, -1.0f);
    EXPECT_EQ(ui.sceneZoomSavedView[0], -1.0f);
    EXPECT_EQ(ui.viewStart, 0.0f);
}

TEST_F(EventListTest, RowClicksSelectExpandAndRangeByListOrder)
{
    eng.events.push_back(EventAt(3.0f)); // 0
    eng.events.push_back(EventAt(1.0f)); // 1
    eng.events.push_back(EventAt(2.0f)); // 2
    eng.results.push_back(Layer(1, 0.5f));
    // The layer was added directly, so the generation is raised by hand for the cached layer
    // counts to follow.
    eng.resultsGen++;
    Draw();
    ASSERT_EQ(g_eventListFrame.rowEvents, (std::vector<int>{1, 2, 0}));
    ClickAt(RowCentre(1));
    EXPECT_EQ(ui.selectedEvents, (std::set<int32_t>{1}));
    EXPECT_EQ(ui.selectionAnchor, 1);
    EXPECT_EQ(ui.expandedEvent, -1);
    // The first click only selected the row. A click on the row that is already the selection
    // opens it, and the next one closes it again.
    ClickAt(RowCentre(1));
    EXPECT_EQ(ui.expandedEvent, 1);
    ClickAt(RowCentre(1));
    EXPECT_EQ(ui.expandedEvent, -1);
    // Shift from 1 to 0 takes 2 as well (it lies between them in time).
    h.Modifiers(false, true, false);
    // The range is taken from the list order 1, 2, 0. By index, 1 to 0 would leave out event 2.
    ClickAt(RowCentre(0));
    EXPECT_EQ(ui.selectedEvents, (std::set<int32_t>{0, 1, 2}));
    h.Modifiers(true, false, false);
    ClickAt(RowCentre(2));
    EXPECT_EQ(ui.selectedEvents, (std::set<int32_t>{0, 1}));
    h.Modifiers(false, false, false);
}

TEST_F(EventListTest, RightClickSelectsUnselectedEventFirst)
{
    eng.events.push_back(EventAt(1.0f));
    eng.events.push_back(EventAt(2.0f));
    ui.selectedEvents = {0};
    ui.selectionAnchor = 0;
    Draw();
    const ImVec2 p = RowCentre(1);
    h.MoveMouse(p.x, p.y);
    Draw();
    // Button 1 is the right one. The selection has to move to the row under the mouse, or the
    // menu's actions would apply to event 0.
    h.MouseDown(1);
    Draw();
    h.MouseUp(1);
    Draw();
    EXPECT_EQ(ui.selectedEvents, (std::set<int32_t>{1}));
}

TEST_F(EventListTest, HeaderClickSelectsThenCollapses)
{
    eng.events.push_back(EventAt(1.0f, "G"));
    eng.events.push_back(EventAt(2.0f, "G"));
    eng.events.push_back(EventAt(3.0f));
    Draw();
    ClickAt(HeaderCentre("G"));
    EXPECT_EQ(ui.selectedEvents, (std::set<int32_t>{0, 1}));
    EXPECT_EQ(ui.selectionAnchor, 0);
    // The group is already selected as a whole, so this click folds it. Its events stay selected
    // while their rows are gone, which leaves only the ungrouped row 2.
    ClickAt(HeaderCentre("G"));
    EXPECT_EQ(ui.collapsedGroups.count("G"), 1u);
    EXPECT_EQ(ui.selectedEvents, (std::set<int32_t>{0, 1}));
    EXPECT_EQ(g_eventListFrame.rowEvents, (std::vector<int>{2}));
    ClickAt(HeaderCentre("G"));
    EXPECT_EQ(ui.collapsedGroups.count("G"), 0u);
    h.Modifiers(true, false, false);
    // A Ctrl+click on a group that is fully selected takes its events out of the selection and
    // does not fold it.
    ClickAt(HeaderCentre("G"));
    EXPECT_TRUE(ui.selectedEvents.empty());
    h.Modifiers(false, false, false);
}

TEST_F(EventListTest, UnchangedFrameRebuildsNoSection)
{
    // As 7 and 50 share no factor, the times are 50 different values out of index order. Every
    // third event is ungrouped and the others are in A.
    for (int k = 0; k < 50; k++)
        eng.events.push_back(EventAt((float)((k * 7) % 50), k % 3 ? "A" : ""));
    Draw();
    // Stands for a frame in which no event could have changed. The counters below must then stay
    // still: no section is built, and the events are not even walked to compare them.
    g_eventsMayHaveChanged = false;
    const int64_t builds = EventListSectionBuilds(), walks = EventListSignatureWalks();
    const int64_t stats = ui.eventListStatsBuilds;
    Draw();
    Draw();
    EXPECT_EQ(EventListSectionBuilds(), builds);
    EXPECT_EQ(EventListSignatureWalks(), walks);
    EXPECT_EQ(ui.eventListStatsBuilds, stats);
    // A folder change seen on a changed frame rebuilds once.
    std::snprintf(eng.events[3].folder, 64, "B");
    // Event 3 was ungrouped, so its move to B makes a new section. Without the flag, the direct
    // write to the folder would go unseen.
    g_eventsMayHaveChanged = true;
    Draw();
    EXPECT_EQ(EventListSectionBuilds(), builds + 1);
    // Rows far below the visible band are not drawn.
    EXPECT_GT(g_eventListFrame.rowsSkipped, 0);
}

TEST_F(EventListTest, RenameOntoExistingGroupMergesKeepsLinkAndExpands)
{
    eng.events.push_back(EventAt(1.0f, "A"));
    eng.events.push_back(EventAt(2.0f, "B"));
    // Group A is linked and folded before the rename, so both marks can be followed: the link must
    // pass to B, while the fold must not remain.
    ui.linkedGroups = {"A"};
    ui.collapsedGroups = {"A"};
    Draw();
    // Puts the header into its rename state directly, without the menu. The keyboard focus asked
    // for here needs the two frames below before text can be typed.
    ui.renamingGroup = "A";
    std::snprintf(ui.groupRenameBuffer, sizeof(ui.groupRenameBuffer), "A");
    ui.groupRenameFocus = true;
    Draw();
    Draw();
    h.Type("B");
    Draw();
    h.KeyDown(ImGuiKey_Enter);
    Draw();
    h.KeyUp(ImGuiKey_Enter);
    Draw();
    EXPECT_STREQ(eng.events.View()[0].folder, "B");
    EXPECT_TRUE(ui.renamingGroup.empty());
    EXPECT_EQ(ui.linkedGroups.count("B"), 1u);
    EXPECT_EQ(ui.collapsedGroups.count("A"), 0u);
    // Raised by hand so that the next Draw builds its sections from the changed folder; only one
    // header may be left for the two events.
    g_eventsMayHaveChanged = true;
    Draw();
    EXPECT_EQ(g_eventListFrame.headerNames, (std::vector<std::string>{"B"}));
}

TEST_F(EventListTest, RowDraggedOntoHeaderAndDropZone)
{
    eng.events.push_back(EventAt(1.0f, "G"));
    eng.events.push_back(EventAt(2.0f));
    Draw();
    const ImVec2 from = RowCentre(1), to = HeaderCentre("G");
    h.MoveMouse(from.x, from.y);
    Draw();
    h.MouseDown(0);
    Draw();
    // Moves in four steps with a frame each, so that ImGui sees the mouse pass its drag threshold
    // and has the header under a running drag before the release.
    for (int k = 1; k <= 4; k++) {
        h.MoveMouse(from.x, from.y + (to.y - from.y) * (float)k / 4.0f);
        Draw();
    }
    h.MouseUp(0);
    Draw();
    EXPECT_STREQ(eng.events.View()[1].folder, "G");
    EXPECT_EQ(ui.selectedEvents, (std::set<int32_t>{1}));

    // Event 1 now lies under G, so its old position is out of date; a new frame is needed before
    // its row and the drop zone are looked up.
    g_eventsMayHaveChanged = true;
    Draw();
    const ImVec4 z = g_eventListFrame.dropZone;
    const ImVec2 start = RowCentre(1), end(0.5f * (z.x + z.z), z.y + 10.0f);
    h.MoveMouse(start.x, start.y);
    Draw();
    h.MouseDown(0);
    Draw();
    for (int k = 1; k <= 4; k++) {
        h.MoveMouse(start.x, start.y + (end.y - start.y) * (float)k / 4.0f);
        Draw();
    }
    h.MouseUp(0);
    Draw();
    // An empty folder name is how an event stands outside any group, which is what the drop zone
    // sets.
    EXPECT_STREQ(eng.events.View()[1].folder, "");
}

TEST_F(EventListTest, DeleteSceneRemovesOnlyBackgrounds)
{
    Scene sc;
    std::snprintf(sc.name, sizeof(sc.name), "S");
    sc.inTime = 0.0f;
    sc.outTime = 10.0f;
    eng.scenes.push_back(sc);
    SyncEvent bg = EventAt(1.0f);
    bg.sceneLink = 0;
    // Only this flag separates the two events, as both are linked to scene 0. The one with it is
    // deleted along with the scene, while the other stays with its link set to -1.
    bg.sceneFill = true;
    SyncEvent linked = EventAt(2.0f);
    linked.sceneLink = 0;
    eng.events.push_back(bg);
    eng.events.push_back(linked);
    // The delete button acts on the active scene, so one has to be chosen before its rectangle is
    // read.
    ui.activeScene = 0;
    Draw();
    const ImVec4 r = g_eventListFrame.scdelRect;
    ClickAt(ImVec2(0.5f * (r.x + r.z), 0.5f * (r.y + r.w)));
    ASSERT_EQ(eng.events.size(), 1u);
    EXPECT_EQ(eng.events.View()[0].sceneLink, -1);
    EXPECT_TRUE(eng.scenes.empty());
    EXPECT_EQ(ui.activeScene, -1);
}

} // namespace

namespace {

TEST_F(EventListTest, MaterialDragHasTargetOnlyWithValidAnchor)
{
    eng.events.push_back(EventAt(1.0f));
    ui.selectedEvents = {0};
    ui.selectionAnchor = -1;
    const int32_t payload = 1;
    bool target = false;
    auto body = [&] {
        DrawEventsTab(ImGui::GetWindowDrawList(), layout);
        // Gathers over the whole drag, because the target is offered only on some of its frames
        // and the last one is no longer over it.
        target = target || g_inspectorFrame.materialTarget;
        // The source sits away from the inspector, and its middle is (130, 715), where the drag
        // starts and ends.
        ImGui::SetCursorScreenPos(ImVec2(100, 700));
        ImGui::Button("##src", ImVec2(60, 30));
        if (ImGui::BeginDragDropSource()) {
            // The type name has to match the one the inspector accepts, or no target would appear
            // in either half of the test.
            ImGui::SetDragDropPayload("MATERIAL_FILE", &payload, sizeof(payload));
            ImGui::EndDragDropSource();
        }
    };
    auto drag = [&] {
        target = false;
        h.MoveMouse(130, 715);
        h.Frame(body);
        h.MouseDown(0);
        h.Frame(body);
        for (int k = 1; k <= 4; k++) {
            // Goes from (170, 615) to (290, 315) in four frames, out of the source and up into the
            // inspector.
            h.MoveMouse(130.0f + 40.0f * (float)k, 715.0f - 100.0f * (float)k);
            h.Frame(body);
        }
        h.MoveMouse(130, 715); // back over the source: the drop lands nowhere
        h.Frame(body);
        h.MouseUp(0);
        h.Frame(body);
        return target;
    };
    EXPECT_FALSE(drag()) << "no anchor, no target";
    // Only the anchor changes between the two drags; the selection and the mouse path are the
    // same.
    ui.selectionAnchor = 0;
    EXPECT_TRUE(drag());
}

TEST_F(EventListTest, DrawModeFollowsSelectionOrEndsForSpot)
{
    eng.totalDuration = 60.0f;
    SyncEvent fill = EventAt(10.0f);
    fill.shape = ShapeType::Fill;
    fill.duration = 4.0f;
    SyncEvent spot = EventAt(20.0f);
    spot.shape = ShapeType::Spot;
    eng.events.push_back(fill);
    eng.events.push_back(spot);
    ui.drawMode = true;
    // Marks the start and span below as a view to return to when draw mode ends.
    ui.drawModeViewSaved = true;
    ui.drawModeSavedStart = 3.0f;
    ui.drawModeSavedSpan = 30.0f;
    Draw();
    ClickAt(RowCentre(0));
    EXPECT_TRUE(ui.drawMode);
    // The view takes the event with a margin of 5% of its length on both sides: 4 s gives 0.2 s,
    // so it starts at 9.8 and spans 4 + 2 * 0.2 = 4.4 s.
    EXPECT_NEAR(ui.viewStart, 10.0f - 0.2f, 1e-4);
    EXPECT_NEAR(ui.viewSpan, 4.4f, 1e-4);
    // Selecting a Spot event ends draw mode, and the view goes back to the start saved above.
    ClickAt(RowCentre(1));
    EXPECT_FALSE(ui.drawMode);
    EXPECT_FLOAT_EQ(ui.viewStart, 3.0f);
}

TEST_F(EventListTest, SaveSceneButtonInsertsInOrderAndKeepsLinks)
{
    Scene later;
    std::snprintf(later.name, sizeof(later.name), "Later");
    later.inTime = 20.0f;
    later.outTime = 30.0f;
    eng.scenes.push_back(later);
    SyncEvent linked = EventAt(25.0f);
    linked.sceneLink = 0;
    eng.events.push_back(linked);
    // The new scene takes its span from the work area. Starting at 2 s it belongs before the scene
    // at 20 s, so that one moves from index 0 to 1.
    ui.workAreaIn = 2.0f;
    ui.workAreaOut = 6.0f;
    Draw();
    const ImVec4 r = g_eventListFrame.scaddRect;
    ClickAt(ImVec2(0.5f * (r.x + r.z), 0.5f * (r.y + r.w)));
    ASSERT_EQ(eng.scenes.size(), 2u);
    EXPECT_EQ(eng.scenes[0].inTime, 2.0f);
    // Links are indices, so the insert has to raise this one to 1; left at 0 it would point at the
    // new scene.
    EXPECT_EQ(eng.events.View()[0].sceneLink, 1);
    EXPECT_STREQ(eng.scenes[1].name, "Later");
}

TEST_F(EventListTest, SceneRenameRenamesBackgroundsOnEveryKeystroke)
{
    Scene sc;
    std::snprintf(sc.name, sizeof(sc.name), "Old");
    sc.inTime = 0.0f;
    sc.outTime = 10.0f;
    eng.scenes.push_back(sc);
    SyncEvent bg = EventAt(1.0f, "Old");
    bg.sceneLink = 0;
    bg.sceneFill = true;
    // In the same folder but without a link to the scene, so a rename that went by the folder name
    // alone would wrongly take it along.
    SyncEvent other = EventAt(2.0f, "Old");
    eng.events.push_back(bg);
    eng.events.push_back(other);
    ui.activeScene = 0;
    Draw();
    const ImVec4 r = g_eventListFrame.screnRect;
    ClickAt(ImVec2(0.5f * (r.x + r.z), 0.5f * (r.y + r.w)));
    EXPECT_TRUE(ui.sceneListRenaming);
    Draw(); // the field asks for the keyboard
    Draw(); // and has it
    h.Type("X"); // the focused field holds the whole name selected: X replaces it
    Draw();
    EXPECT_STREQ(eng.scenes[0].name, "X");
    EXPECT_STREQ(eng.events.View()[0].folder, "X");
    EXPECT_STREQ(eng.events.View()[1].folder, "Old") << "only the scene's backgrounds follow";
    EXPECT_TRUE(ui.projectModified);
}

} // namespace

// [SECTION] the group menu and the link glyph

namespace {

// The header's options glyph sits at its right end, the link glyph after the
// name and count.
ImVec2 HeaderOptions(const char* name)
{
    const EventListFrame& f = g_eventListFrame;
    for (size_t k = 0; k < f.headerNames.size(); k++)
        if (f.headerNames[k] == name)
            return ImVec2(f.headerRects[k].z - 10.0f, 0.5f * (f.headerRects[k].y + f.headerRects[k].w));
    ADD_FAILURE() << "no header " << name;
    return ImVec2(-100, -100);
}

// Returns the open popup's window, or null when none is open or when popups are nested, so a
// caller never measures the wrong one.
ImGuiWindow* OpenPopupWindow()
{
    ImGuiContext& g = *ImGui::GetCurrentContext();
    return g.OpenPopupStack.Size == 1 ? g.OpenPopupStack[0].Window : nullptr;
}

} // namespace

TEST_F(EventListTest, GroupMenuUngroupsDeletesAndSavesAChain)
{
    // The order is that of the menu, since an entry's value is used as its line number from the
    // top.
    enum Item { SaveChain, Rename, Ungroup, DeleteGroup };
    // Each row opens the menu over group "G" and picks one entry.
    auto pick = [&](Item item) {
        Draw();
        ClickAt(HeaderOptions("G"));
        Draw(); // a popup takes its size on the frame after it opens
        Draw();
        ImGuiWindow* w = OpenPopupWindow();
        if (!w) {
            ADD_FAILURE() << "no menu";
            return;
        }
        const ImGuiStyle& st = ImGui::GetStyle();
        // One entry takes a font height plus the item spacing. Ungroup, with value 2, starts two
        // such steps below the padding, and half a font height more reaches its middle.
        const float step = ImGui::GetFontSize() + st.ItemSpacing.y;
        const float x = w->Pos.x + w->WindowPadding.x + 5.0f;
        // The destructive entry is the last, below a separator: count it from the bottom.
        const float y = item == DeleteGroup ? w->Pos.y + w->Size.y - w->WindowPadding.y - 0.5f * ImGui::GetFontSize()
                                            : w->Pos.y + w->WindowPadding.y + step * (float)item + 0.5f * ImGui::GetFontSize();
        ClickAt(ImVec2(x, y));
    };

    // Ungroup: every event leaves the folder, the link goes, one undo step.
    eng.events.push_back(EventAt(1.0f, "G"));
    eng.events.push_back(EventAt(2.0f, "G"));
    eng.events.push_back(EventAt(3.0f));
    ui.linkedGroups = {"G"};
    pick(Ungroup);
    EXPECT_STREQ(eng.events.View()[0].folder, "");
    EXPECT_STREQ(eng.events.View()[1].folder, "");
    EXPECT_EQ(ui.linkedGroups.count("G"), 0u);
    EXPECT_EQ(g_undoStack.size(), 1u);

    // Delete Group: the anchor past the end is clamped to the last event left.
    const struct {
        int groupOf3; // events 0..groupOf3-1 are in G
        int anchor;
        int left;
        int anchorAfter;
    } rows[] = {
        {2, 2, 1, 0},  // anchor beyond the end is clamped to the last event
        {3, 1, 0, -1}, // nothing left: no anchor
        {1, 2, 2, 1},
    };
    for (const auto& r : rows) {
        // The undo count expected below is for one deletion, so each row starts with an empty
        // session and three new events.
        ResetSessionForTest();
        ResetEventListSections();
        for (int k = 0; k < 3; k++)
            eng.events.push_back(EventAt(1.0f + (float)k, k < r.groupOf3 ? "G" : ""));
        // In the last row event 0 is deleted and the other two move to 0 and 1, so an anchor of 2
        // would point past the end and becomes 1.
        ui.selectionAnchor = r.anchor;
        g_eventsMayHaveChanged = true;
        pick(DeleteGroup);
        EXPECT_EQ((int)eng.events.size(), r.left) << r.groupOf3;
        EXPECT_EQ(ui.selectionAnchor, r.anchorAfter) << r.groupOf3;
        EXPECT_EQ(g_undoStack.size(), 1u) << r.groupOf3;
    }

    // Disabled, not refused, while an export runs.
    ResetSessionForTest();
    ResetEventListSections();
    eng.events.push_back(EventAt(1.0f, "G"));
    g_eventsMayHaveChanged = true;
    ui.exportRunning = true;
    pick(DeleteGroup);
    // Lowered before the checks, as the flag is global and would keep the entries disabled for the
    // menu opened further on.
    ui.exportRunning = false;
    EXPECT_EQ(eng.events.size(), 1u);
    EXPECT_TRUE(g_undoStack.empty());
    EXPECT_NE(OpenPopupWindow(), nullptr) << "a disabled entry leaves the menu open";
    // Closes the menu that the disabled entry left open, since the next pick has to start without
    // a popup.
    h.KeyDown(ImGuiKey_Escape);
    Draw();
    h.KeyUp(ImGuiKey_Escape);
    Draw();

    // Save as Chain: the name field starts with the group's name; Enter writes it.
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / "tw_chain_menu" / "Chains";
    std::filesystem::remove_all(dir.parent_path());
    g_groupPresetsDirOverride = dir.string();
    eng.events.push_back(EventAt(2.0f, "G"));
    g_eventsMayHaveChanged = true;
    pick(SaveChain);
    // The menu closes and the name popup opens in its place, which takes these further frames
    // before it can be measured.
    Draw();
    Draw();
    ASSERT_NE(OpenPopupWindow(), nullptr) << "the chain name popup";
    EXPECT_STREQ(g_groupPresetSaveName, "G");
    ImGuiWindow* w = OpenPopupWindow();
    // Clicks into the name field near its corner; End then puts the caret behind the G, so typing
    // "ust" gives "Gust".
    ClickAt(ImVec2(w->Pos.x + w->WindowPadding.x + 5.0f, w->Pos.y + w->WindowPadding.y + 5.0f));
    h.KeyDown(ImGuiKey_End);
    Draw();
    h.KeyUp(ImGuiKey_End);
    h.Type("ust");
    Draw();
    h.KeyDown(ImGuiKey_Enter);
    Draw();
    h.KeyUp(ImGuiKey_Enter);
    Draw();
    EXPECT_TRUE(std::filesystem::exists(dir / "Gust.twchain"));
    EXPECT_EQ(OpenPopupWindow(), nullptr);
    std::filesystem::remove_all(dir.parent_path());
}

TEST_F(EventListTest, LinkGlyphTogglesTheGroupLink)
{
    eng.events.push_back(EventAt(1.0f, "G"));
    eng.events.push_back(EventAt(2.0f, "G"));
    Draw();
    const EventListFrame& f = g_eventListFrame;
    ASSERT_EQ(f.headerNames.size(), 1u);
    // Past the name and "(2)": probe along the header for the spot that
    // toggles, then check it toggles back.
    const ImVec4 r = f.headerRects[0];
    const float y = 0.5f * (r.y + r.w);
    // Rebuilds the header's layout: 22 px before the name, then the name, the count and a gap of 6
    // px after each. A change to how the header is drawn has to be repeated here.
    const float nameEnd = r.x + 22.0f + ImGui::CalcTextSize("G").x + 6.0f + ImGui::CalcTextSize("(2)").x + 6.0f;
    ClickAt(ImVec2(nameEnd + 6.0f, y));
    EXPECT_EQ(ui.linkedGroups.count("G"), 1u);
    EXPECT_TRUE(ui.projectModified);
    EXPECT_TRUE(ui.selectedEvents.empty()) << "the glyph is not a header click";
    ClickAt(ImVec2(nameEnd + 6.0f, y));
    EXPECT_EQ(ui.linkedGroups.count("G"), 0u);
}

TEST_F(EventListTest, RevealScrollsToTheAnchorAndOpensItsGroup)
{
    for (int k = 0; k < 200; k++)
        eng.events.push_back(EventAt((float)k, k == 170 ? "Far" : ""));
    // The row is hidden twice, far below the visible part of the list and inside a folded group,
    // so the reveal has to open the group as well as scroll.
    ui.collapsedGroups = {"Far"};
    Draw();
    ui.selectedEvents = {170};
    ui.selectionAnchor = 170;
    // The request stays set until the list has carried it out; it must be down again afterwards,
    // or the list would keep pulling the user back to the anchor.
    ui.revealAnchor = true;
    for (int k = 0; k < 4; k++) // the scroll lands on the frame after the request
        Draw();
    EXPECT_FALSE(ui.revealAnchor);
    EXPECT_EQ(ui.collapsedGroups.count("Far"), 0u) << "the anchor's group opens";
    // Stays at -1 if no drawn row belongs to event 170, which the assertion below reports before
    // the position is judged.
    ImVec2 c(-1, -1);
    const EventListFrame& f = g_eventListFrame;
    for (size_t k = 0; k < f.rowEvents.size(); k++)
        if (f.rowEvents[k] == 170)
            c = ImVec2(f.rowRects[k].x, 0.5f * (f.rowRects[k].y + f.rowRects[k].w));
    ASSERT_GE(c.y, 0.0f) << "the anchor's row is drawn";
    EXPECT_GE(c.y, 0.0f) << "and lies in the panel";
    EXPECT_LE(c.y, layout.topH);
}

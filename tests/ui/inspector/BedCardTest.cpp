// The bed layers card of the single view, driven headless through
// DrawEventsTab: row drags and their undo steps, the menu's edits on the four
// parallel layer lists, the existence checks and their clock, the swatch's
// weight colour, the end cut of the names, and an outside drop over the card.
#include "tests/support/ImGuiHarness.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestSession.h"
#include "tests/support/WavFixture.h"

#include "library/LibraryState.h"
#include "model/Engine.h"
#include "model/UIState.h"
#include "model/Undo.h"
#include "ui/window/FrameUpkeep.h"
#include "ui/inspector/BedLayersCard.h"
#include "ui/inspector/EventsTab.h"
#include "ui/widgets/Palette.h"
#include "ui/widgets/TextFit.h"
#include "ui/widgets/WeightColors.h"

#include "tests/ui/inspector/InspectorLayout.h"

#include <imgui_internal.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// The time BedTestClock hands to the card. The clock is passed as a plain function that can
// capture nothing, so the value lives at file scope, and a test crosses the re-check interval by
// assigning to it instead of sleeping.
double s_bedTestNow = 0.0;
double BedTestClock() { return s_bedTestNow; }

// Positions come from g_bedCardFrame, the record the card leaves behind when drawn, so a test has
// to call Draw before it aims at a row, a menu button or the card itself.
struct BedCardTest : ::testing::Test {
    ImGuiHarness h{ImVec2(1280, 800)};
    UILayout layout;
    std::string dir;

    void SetUp() override
    {
        // Session, drag state, caches and upkeep are globals that outlive a test, so they are
        // cleared before the first frame; otherwise an earlier test's results could answer for
        // this one.
        ResetSessionForTest();
        ForgetKnownFilesForTest(); // the tests name made-up ids
        ResetInspectorDrags();
        ResetBedCardCaches();
        FrameUpkeep::ResetForTests();
        // Time starts at 100 rather than 0, and the existence test later jumps to an absolute 102,
        // exactly two seconds on.
        s_bedTestNow = 100.0;
        SetBedCardClock(BedTestClock);
        layout = InspectorTestLayout();
        dir = TestEnv::MakeScratchDir("bedcard");
    }
    void TearDown() override
    {
        SetBedCardClock(nullptr);
        ResetInspectorDrags();
        ResetSessionForTest();
    }
    std::string Wav(const std::string& name, double seconds = 0.5)
    {
        // The counter keeps running across tests, so the first argument goes 200, 213, 226 and so
        // on, and no two files of a run are given the same tone.
        static int s_serial = 0;
        WavFixture::Spec sp;
        sp.channels = 2;
        // Frames at 48 kHz: the default 0.5 s becomes 24000.
        sp.frames = (int64_t)(seconds * 48000.0);
        sp.gen = WavFixture::Sine(200 + 13 * s_serial++, 48000);
        return WavFixture::WriteChecked(dir + "/" + name, sp);
    }
    // A Bed of the given files (no ids, so the checks ask the file system),
    // selected.
    int AddBed(const std::vector<std::string>& files)
    {
        SyncEvent ev;
        ev.shape = ShapeType::Bed;
        ev.time = 1.0f;
        ev.duration = 4.0f;
        // Only the paths are filled in. A test that needs ids, loop flags or weights writes those
        // lists itself afterwards, also at lengths that differ from the paths.
        ev.pinnedFiles = files;
        eng.events.push_back(ev);
        const int i = (int)eng.events.size() - 1;
        // The new event replaces the whole selection, since the card belongs to the view of a
        // single event.
        ui.selectedEvents = {i};
        ui.selectionAnchor = i;
        return i;
    }
    void Draw()
    {
        h.Frame([&] { DrawEventsTab(ImGui::GetWindowDrawList(), layout); });
    }
    // Looked up again on every call, so an expectation after an edit reads the lists as they are
    // now.
    static const SyncEvent& Ev(int i) { return eng.events.View()[(size_t)i]; }
    // A point at half the row's height, by default 30 px in from its left edge. The row must exist
    // in the last drawn frame.
    static ImVec2 RowPoint(int i, float dx = 30.0f)
    {
        const BedCardRow& r = g_bedCardFrame.rows[(size_t)i];
        return ImVec2(r.min.x + dx, 0.5f * (r.min.y + r.max.y));
    }
    // ImGui works out hovering while a frame is built, so a move counts only once a frame has been
    // drawn with it.
    void Move(ImVec2 p)
    {
        h.MoveMouse(p.x, p.y);
        Draw();
    }
    void OpenMenu(int row)
    {
        const BedCardRow& r = g_bedCardFrame.rows[(size_t)row];
        const ImVec2 p(0.5f * (r.menuMin.x + r.menuMax.x), 0.5f * (r.menuMin.y + r.menuMax.y));
        Move(p);
        h.MouseDown(0);
        Draw();
        h.MouseUp(0);
        Draw();
        // One more frame after the release: ImGui measures a new auto-sized popup in its first
        // frame, and ChooseMenuItem needs its settled position and size.
        Draw();
    }
    // Clicks the open menu's entry by its label.
    void ChooseMenuItem(const char* label)
    {
        ImGuiWindow* popup = nullptr;
        for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows)
            if (w->Active && (w->Flags & ImGuiWindowFlags_Popup))
                popup = w;
        // A fatal gtest assertion in a helper leaves the helper only; the calling test carries on
        // with its next line.
        ASSERT_NE(popup, nullptr);
        // The id is hashed from the popup's own id and the label, so the label must match the
        // entry's text exactly and the entry must sit at the popup's top id level.
        const ImGuiID id = popup->GetID(label);
        ImRect box;
        bool found = false;
        // Hover each line of the popup until the entry's id is the hovered one.
        for (float y = popup->Pos.y + 2.0f; y < popup->Pos.y + popup->Size.y && !found; y += 3.0f) {
            Move(ImVec2(popup->Pos.x + 20.0f, y));
            // This field holds what the frame before hovered, so a match arrives one step late.
            // The mouse is then 3 px further down, still inside an entry one text line high, and
            // the press below lands on it.
            found = ImGui::GetCurrentContext()->HoveredIdPreviousFrame == id;
        }
        ASSERT_TRUE(found) << label;
        h.MouseDown(0);
        Draw();
        h.MouseUp(0);
        Draw();
    }
    void Snapshot(int ei, std::vector<std::string>& files, std::vector<std::string>& ids, std::vector<uint8_t>& loops,
                  std::vector<float>& weights)
    {
        files = Ev(ei).pinnedFiles;
        ids = Ev(ei).pinnedFileIds;
        loops = Ev(ei).bedLayerLoop;
        weights = Ev(ei).bedLayerWeight;
    }
};

// [SECTION] reorder

TEST_F(BedCardTest, DraggingTheSecondOfThreeBelowTheThirdMovesItToTheEnd)
{
    const std::string a = Wav("a.wav"), b = Wav("b.wav"), c = Wav("c.wav");
    const int ei = AddBed({a, b, c});
    // The values differ from row to row in ids and weights, and only b loops, so a list that was
    // left behind or moved differently would show.
    eng.events[(size_t)ei].pinnedFileIds = {"ida", "idb", "idc"};
    eng.events[(size_t)ei].bedLayerLoop = {0, 1, 0};
    eng.events[(size_t)ei].bedLayerWeight = {0.1f, 0.5f, 0.9f};
    Draw();
    ASSERT_EQ(g_bedCardFrame.rows.size(), 3u);
    const float rh = g_bedCardFrame.rowHeight;

    // The row is hovered in a frame of its own before the press, so the press finds it under the
    // mouse.
    Move(RowPoint(1));
    h.MouseDown(0);
    Draw();
    // Below the third row's middle: target 3, destination 2.
    Move(ImVec2(RowPoint(1).x, RowPoint(2).y + 0.5f * rh + 2.0f));
    ASSERT_TRUE(g_bedCardFrame.dragActive);
    // Targets are the gaps between rows, 0 to 3 for three rows. Taking row 1 out first shifts the
    // later gaps up by one, so gap 3 becomes index 2.
    EXPECT_EQ(g_bedCardFrame.target, 3);
    // The marker is placed 1.5 px above the gap's boundary, here the bottom edge of the third row.
    EXPECT_NEAR(g_bedCardFrame.targetLineY, g_bedCardFrame.listOrigin.y + 3.0f * rh - 1.5f, 0.01f);
    EXPECT_TRUE(h.HasColour(Col::Accent));
    h.MouseUp(0);
    Draw();

    EXPECT_EQ(Ev(ei).pinnedFiles, (std::vector<std::string>{a, c, b}));
    // The same move, index 1 to index 2, is applied to each of the four lists, so entry k still
    // describes file k.
    EXPECT_EQ(Ev(ei).pinnedFileIds, (std::vector<std::string>{"ida", "idc", "idb"}));
    EXPECT_EQ(Ev(ei).bedLayerLoop, (std::vector<uint8_t>{0, 0, 1}));
    EXPECT_EQ(Ev(ei).bedLayerWeight, (std::vector<float>{0.1f, 0.9f, 0.5f}));
    EXPECT_EQ(g_undoStack.size(), 1u);
    EXPECT_TRUE(ui.projectModified);
    // The drag flag belongs to a drawn frame, so the frame after the release is the one that must
    // show it lowered.
    Draw();
    EXPECT_FALSE(g_bedCardFrame.dragActive);
}

TEST_F(BedCardTest, OwnSlotAndAClickChangeNothingAndRecordNoStep)
{
    const int ei = AddBed({Wav("a.wav"), Wav("b.wav"), Wav("c.wav")});
    const std::vector<std::string> before = Ev(ei).pinnedFiles;
    Draw();
    const float rh = g_bedCardFrame.rowHeight;
    // Dragged away and back onto its own slot (target 1 or 2 for row 1).
    Move(RowPoint(1));
    h.MouseDown(0);
    Draw();
    // Row 1's middle is at 1.5 row heights and the mouse goes to 1.9: past the middle, so the
    // target is gap 2, yet still within the row. Gap 2 minus the removed row is index 1, where the
    // row already was.
    Move(ImVec2(RowPoint(1).x, RowPoint(1).y + 0.4f * rh));
    ASSERT_TRUE(g_bedCardFrame.dragActive);
    EXPECT_EQ(g_bedCardFrame.target, 2);
    h.MouseUp(0);
    Draw();
    EXPECT_EQ(Ev(ei).pinnedFiles, before);
    EXPECT_TRUE(g_undoStack.empty());

    // A press and release without moving.
    Move(RowPoint(0));
    h.MouseDown(0);
    Draw();
    // The press alone arms nothing visible; the drag counts as active only once the mouse has
    // moved.
    EXPECT_FALSE(g_bedCardFrame.dragActive);
    h.MouseUp(0);
    Draw();
    // Moving afterwards starts nothing.
    Move(ImVec2(RowPoint(0).x, RowPoint(2).y + rh));
    EXPECT_FALSE(g_bedCardFrame.dragActive);
    EXPECT_EQ(Ev(ei).pinnedFiles, before);
    EXPECT_TRUE(g_undoStack.empty());
}

TEST_F(BedCardTest, TheListsMoveTogetherAndShortListsStayAlone)
{
    // Only the moved entry's lists that hold it take part.
    std::vector<std::string> files{"p0", "p1", "p2", "p3"};
    std::vector<std::string> ids{"i0", "i1"};
    std::vector<uint8_t> loops{1};
    std::vector<float> weights{0.0f, 0.1f, 0.2f, 0.3f};
    struct Case {
        int a, b;
        std::vector<std::string> files;
        std::vector<std::string> ids;
    };
    // b is a final index, not a gap. For 2 to 9 it is held to the last index, 3. For 1 to 3 the
    // two ids hold entry 1, but b is held to 1, so they stay in order.
    const Case cases[] = {
        {1, 3, {"p0", "p2", "p3", "p1"}, {"i0", "i1"}}, // b past the short list's end: its end
        {0, 1, {"p1", "p0", "p2", "p3"}, {"i1", "i0"}},
        {3, 0, {"p3", "p0", "p1", "p2"}, {"i0", "i1"}}, // a outside ids: ids stay
        {2, 9, {"p0", "p1", "p3", "p2"}, {"i0", "i1"}},
    };
    for (const Case& c : cases) {
        // Fresh copies for each case, because the move works in place.
        std::vector<std::string> f = files, i = ids;
        MoveBedLayerEntry(c.a, c.b, f);
        MoveBedLayerEntry(c.a, c.b, i);
        EXPECT_EQ(f, c.files) << c.a << "->" << c.b;
        EXPECT_EQ(i, c.ids) << c.a << "->" << c.b;
    }
    // A list of one holds entry 0, and its destination 3 is held to 0, so nothing changes.
    MoveBedLayerEntry(0, 3, loops);
    EXPECT_EQ(loops, std::vector<uint8_t>{1});
    // Entry 0 is taken out and put back at index 2: 0.1 and 0.2 move up and 0.3 stays last.
    MoveBedLayerEntry(0, 2, weights);
    EXPECT_EQ(weights, (std::vector<float>{0.1f, 0.2f, 0.0f, 0.3f}));
}

// [SECTION] menu edits

TEST_F(BedCardTest, RemoveAndReplaceKeepTheListsParallel)
{
    const std::string a = Wav("a.wav"), b = Wav("b.wav"), c = Wav("c.wav"), d = Wav("d.wav");
    const int ei = AddBed({a, b, c});
    eng.events[(size_t)ei].pinnedFileIds = {"ida", "idb"}; // shorter than the paths
    eng.events[(size_t)ei].bedLayerWeight = {0.2f};
    Draw();

    // Removing index 0 leaves one id and no weights for two files. Filling up then adds an empty
    // id and two weights of -1, the value for an unknown weight.
    ASSERT_TRUE(RemoveBedLayer(ei, 0));
    EXPECT_EQ(Ev(ei).pinnedFiles, (std::vector<std::string>{b, c}));
    // The follow-up's rebuild brings the short lists to the layer count.
    EXPECT_EQ(Ev(ei).pinnedFileIds, (std::vector<std::string>{"idb", ""}));
    EXPECT_EQ(Ev(ei).bedLayerWeight, (std::vector<float>{-1.0f, -1.0f})) << "layer 0's weight left with it";
    EXPECT_EQ(g_undoStack.size(), 1u);

    // Replace brings ids and weights to the layer count, new weights unknown.
    std::vector<std::string> asked;
    // Stands in for the system's file dialog: it notes what was asked and answers with d. Later
    // assignments replace it with one that returns an empty path, which counts as cancelled.
    ui.openFileDialog = [&](const char* title, const char* ext) {
        asked.push_back(std::string(title) + "|" + ext);
        return d;
    };
    ASSERT_TRUE(ReplaceBedLayer(ei, 1));
    EXPECT_EQ(asked, std::vector<std::string>{"Replace Bed Layer|wav"});
    EXPECT_EQ(Ev(ei).pinnedFiles, (std::vector<std::string>{b, d}));
    ASSERT_EQ(Ev(ei).pinnedFileIds.size(), 2u);
    EXPECT_EQ(Ev(ei).pinnedFileIds[0], "idb");
    EXPECT_FALSE(Ev(ei).pinnedFileIds[1].empty()) << "the resolver's id of the new file";
    ASSERT_EQ(Ev(ei).bedLayerWeight.size(), 2u);
    EXPECT_EQ(Ev(ei).bedLayerWeight[0], -1.0f);
    EXPECT_EQ(Ev(ei).bedLayerWeight[1], -1.0f) << "no library knows it";
    EXPECT_EQ(g_undoStack.size(), 2u);

    // Cancelled: still one step and a rebuild of the bed's results.
    ui.openFileDialog = [](const char*, const char*) { return std::string(); };
    {
        // The results are shared under this mutex. The scope ends before the next call, and with
        // the list emptied any block found below must come from the follow-up.
        std::lock_guard<std::recursive_mutex> lock(eng.resultsMutex);
        eng.results.clear();
    }
    // Lowered first, so that a raised flag afterwards is the cancelled replace's doing.
    ui.projectModified = false;
    ASSERT_TRUE(ReplaceBedLayer(ei, 0));
    EXPECT_EQ(Ev(ei).pinnedFiles, (std::vector<std::string>{b, d}));
    EXPECT_EQ(g_undoStack.size(), 3u);
    EXPECT_TRUE(ui.projectModified);
    int layers = 0;
    for (const ResultBlock& r : eng.results.View())
        layers += r.eventIdx == ei;
    EXPECT_EQ(layers, 2) << "the follow-up rebuilt the results";
}

TEST_F(BedCardTest, TheMenuLoopsRemovesAndReplacesThroughItsEntries)
{
    const std::string a = Wav("a.wav"), b = Wav("b.wav");
    const int ei = AddBed({a, b});
    std::vector<std::string> revealed;
    ui.revealInFinder = [&](const std::string& p) { revealed.push_back(p); };
    Draw();
    OpenMenu(1);
    ASSERT_TRUE(g_bedCardFrame.menuOpen);
    EXPECT_TRUE(g_bedCardFrame.revealOffered);
    ChooseMenuItem("Loop");
    // The loop list was empty. Toggling row 1 brings it to the layer count first, giving row 0 an
    // explicit 0.
    EXPECT_EQ(Ev(ei).bedLayerLoop, (std::vector<uint8_t>{0, 1}));
    EXPECT_EQ(g_undoStack.size(), 1u);
    // Row records are as old as the last frame, so the new loop flag needs a redraw to appear in
    // them.
    Draw();
    ASSERT_TRUE(g_bedCardFrame.rows[1].looping);

    OpenMenu(0);
    ChooseMenuItem("Show in Folder");
    EXPECT_EQ(revealed, std::vector<std::string>{a});

    OpenMenu(0);
    ChooseMenuItem("Remove");
    EXPECT_EQ(Ev(ei).pinnedFiles, std::vector<std::string>{b});
    // Flags {0, 1} without entry 0 leave {1}: b is now layer 0 and still loops. Loop and Remove
    // made the two steps counted below; the reveal recorded none.
    EXPECT_EQ(Ev(ei).bedLayerLoop, std::vector<uint8_t>{1});
    EXPECT_EQ(g_undoStack.size(), 2u);
}

TEST_F(BedCardTest, BusyRefusesReorderRemoveReplaceAndLoop)
{
    const std::string a = Wav("a.wav"), b = Wav("b.wav");
    const int ei = AddBed({a, b});
    int dialogs = 0;
    ui.openFileDialog = [&](const char*, const char*) {
        dialogs++;
        return a;
    };
    // The two flags are raised one at a time, so each has to refuse the edits by itself and give
    // its own message.
    for (int kind = 0; kind < 2; kind++) {
        if (kind == 0)
            ui.busyRunning.store(true);
        else
            ui.exportRunning.store(true);
        // Gap 2 would put layer 0 last, a real move, so the refusal cannot be mistaken for a drop
        // on the row's own slot.
        EXPECT_FALSE(DropBedLayer(ei, 0, 2));
        EXPECT_FALSE(RemoveBedLayer(ei, 0));
        EXPECT_FALSE(ReplaceBedLayer(ei, 0));
        EXPECT_FALSE(ToggleBedLayerLoop(ei, 0));
        EXPECT_EQ(ui.statusText, kind == 0 ? "Busy - try again in a moment"
                                           : "Export in progress - edits wait until it finishes");
        ui.busyRunning.store(false);
        ui.exportRunning.store(false);
    }
    // A refused replace returns before it opens the dialog, so nobody picks a file for nothing.
    EXPECT_EQ(dialogs, 0);
    EXPECT_EQ(Ev(ei).pinnedFiles, (std::vector<std::string>{a, b}));
    EXPECT_TRUE(g_undoStack.empty());
}

// [SECTION] rows

TEST_F(BedCardTest, ADeletedFileShowsMissingWithinTwoSecondsAndChecksAreThrottled)
{
    const std::string a = Wav("a.wav"), b = Wav("b.wav");
    AddBed({a, b});
    // With the reveal hook set, the entry's absence at the end can be put down to the missing
    // file.
    ui.revealInFinder = [](const std::string&) {};
    Draw();
    // The first frame asks once for each of the two files.
    EXPECT_EQ(BedExistenceChecks(), 2);
    ASSERT_FALSE(g_bedCardFrame.rows[1].missing);
    const ImU32 nameColour = g_bedCardFrame.rows[1].labelColour;

    std::filesystem::remove(b);
    // Five steps of 0.3 s bring the clock to about 101.5, short of the two seconds, so the card
    // keeps showing its old answer.
    for (int k = 0; k < 5; k++) {
        s_bedTestNow += 0.3;
        Draw();
    }
    EXPECT_EQ(BedExistenceChecks(), 2) << "no check before 2 s";
    EXPECT_FALSE(g_bedCardFrame.rows[1].missing);
    // Assigned rather than added up, so no rounding of 0.3 decides the outcome: a check is due at
    // exactly two seconds. Both files are asked again, 2 + 2 = 4.
    s_bedTestNow = 102.0;
    Draw();
    EXPECT_EQ(BedExistenceChecks(), 4);
    // Refers into the frame record, so it is used up before the next Draw.
    const BedCardRow& row = g_bedCardFrame.rows[1];
    EXPECT_TRUE(row.missing);
    EXPECT_NE(row.labelColour, nameColour);
    EXPECT_EQ(row.labelColour, Col::WithAlpha(Col::TextDim, 0xC8));
    EXPECT_TRUE(h.HasColour(Col::Energy)) << "the missing mark";

    // The tooltip says so, and the menu offers no reveal.
    Move(RowPoint(1));
    Draw();
    ImGuiWindow* tip = nullptr;
    for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows)
        if (w->Active && (w->Flags & ImGuiWindowFlags_Tooltip))
            tip = w;
    ASSERT_NE(tip, nullptr);
    EXPECT_TRUE(h.HasColour(Col::Energy));
    OpenMenu(1);
    ASSERT_TRUE(g_bedCardFrame.menuOpen);
    EXPECT_FALSE(g_bedCardFrame.revealOffered);
}

TEST_F(BedCardTest, SwatchesFollowRawWeightsBelow32LibraryWeightsAndPercentilesFrom32)
{
    // Both lists ascend: 0.8 to 0.95 in steps of 0.005, then 0.99 as the 32nd value, which is what
    // switches from raw weights to percentiles.
    std::vector<float> dist31, dist32;
    for (int k = 0; k < 31; k++)
        dist31.push_back(0.8f + 0.005f * (float)k);
    dist32 = dist31;
    dist32.push_back(0.99f);
    struct Case {
        float weight;
        const std::vector<float>* dist;
        float p;
    };
    // 0.9125 lies between entries 22 (0.91) and 23 (0.915), so 23 values are below it and the
    // divisor is 32 - 1. A weight of 1.0 has all 32 below it, and 32/31 is held to 1. Under 32
    // entries the weight itself is held to 0..1, so 2.0 gives 1.
    const Case cases[] = {
        {0.3f, &dist31, 0.3f},  {0.3f, &dist32, 0.0f},          {0.9125f, &dist32, 23.0f / 31.0f},
        {2.0f, &dist31, 1.0f},  {1.0f, &dist32, 1.0f},          {0.0f, &dist31, 0.0f},
    };
    for (const Case& c : cases)
        EXPECT_NEAR(BedWeightPercentile(c.weight, *c.dist), c.p, 1e-6f) << c.weight << " of " << c.dist->size();
    EXPECT_EQ(BedSwatchColour(0.3f, dist31, false), Col::WithAlpha(Col::WeightColor(0.3f), 0xFF));
    EXPECT_EQ(BedSwatchColour(0.3f, dist32, false), Col::WithAlpha(g_weightLow, 0xFF));
    EXPECT_EQ(BedSwatchColour(0.3f, dist32, true), Col::WithAlpha(g_weightLow, 0x50));
    // A negative weight is unknown and gets a fixed grey, whatever the distribution.
    EXPECT_EQ(BedSwatchColour(-1.0f, dist32, false), IM_COL32(0x8E, 0x8E, 0x8E, 0xC8));

    // Drawn: the card's swatch takes the library's distribution.
    const int ei = AddBed({Wav("a.wav")});
    eng.events[(size_t)ei].bedLayerWeight = {0.3f};
    sfxLib.weightDist = dist32;
    // Marked as current, so the drawing takes the list set here and does not build its own.
    sfxLib.weightDistDirty = false;
    Draw();
    EXPECT_EQ(g_bedCardFrame.rows[0].swatchColour, Col::WithAlpha(g_weightLow, 0xFF));
}

TEST_F(BedCardTest, TheEndCutNeverSplitsACharacterAndStopsAtSixBytes)
{
    // Measure in bytes: a text fits when it is at most `limit` bytes.
    struct Limit {
        size_t bytes;
    };
    // The cut only asks whether a text fits. Counting bytes instead of font widths makes the
    // outcome exact and independent of the font.
    auto fits = [](const std::string& t, const void* u) { return t.size() <= static_cast<const Limit*>(u)->bytes; };
    struct Case {
        const char* text;
        size_t limit;
        const char* out;
    };
    // "rain_forest.wav" has 15 bytes: less 4 is 11, plus the 3-byte ellipsis 14. In the third case
    // 11 + 3 = 14 exceeds 12; one byte less would split the last accented letter, so it goes
    // whole, leaving 9 + 3 = 12. The last case shrinks 9, 8, 7, 6 and stops, though 6 still
    // exceeds the limit.
    const Case cases[] = {
        {"short.wav", 20, "short.wav"},
        {"rain_forest.wav", 14, "rain_forest\xE2\x80\xA6"},        // 4 bytes off, ellipsis on
        {"rain_forest.wav", 13, "rain_fores\xE2\x80\xA6"},         // then the ellipsis and one more
        {"caf\xC3\xA9_\xC3\xA9t\xC3\xA9.wav", 12, "caf\xC3\xA9_\xC3\xA9t\xE2\x80\xA6"}, // the cut backs out of \xC3\xA9
        {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E.wav", 9, "\xE6\x97\xA5\xE6\x9C\xAC\xE2\x80\xA6"},
        {"abcdefghij", 1, "abc\xE2\x80\xA6"}, // stops at 6 bytes or fewer
    };
    for (const Case& c : cases) {
        const Limit l{c.limit};
        const std::string out = CutEndInSteps(c.text, fits, &l);
        EXPECT_EQ(out, c.out) << c.text;
        // Every step leaves whole characters: the text is valid UTF-8.
        for (size_t i = 0; i < out.size();) {
            const unsigned char b = (unsigned char)out[i];
            // The lead byte gives the length: top bits 110 mean two bytes, 1110 three, otherwise
            // four. The bytes that follow must each start with 10.
            const size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : 4;
            ASSERT_LE(i + n, out.size()) << c.text;
            for (size_t k = 1; k < n; k++)
                ASSERT_EQ((unsigned char)out[i + k] & 0xC0, 0x80) << c.text;
            i += n;
        }
    }
}

TEST_F(BedCardTest, AnEmptyBedShowsTheHintAndAnOutsideDropOverTheCardAddsItsFiles)
{
    const int ei = AddBed({});
    Draw();
    ASSERT_TRUE(g_bedCardFrame.drawn);
    EXPECT_TRUE(g_bedCardFrame.emptyHint);

    // The window's drop intake shows the drop as a hover for one frame, then
    // files it; the next frame's upkeep places it on the hovered bed.
    const std::string a = Wav("drop_a.wav"), b = Wav("drop_b.wav");
    // The card's centre, taken from the frame just drawn.
    const ImVec2 in(0.5f * (g_bedCardFrame.cardMin.x + g_bedCardFrame.cardMax.x),
                    0.5f * (g_bedCardFrame.cardMin.y + g_bedCardFrame.cardMax.y));
    ui.dropHovering = true;
    ui.dragHasAudio = true;
    ui.dropX = in.x;
    ui.dropY = in.y;
    Draw();
    EXPECT_TRUE(ui.bedDropHover);
    EXPECT_TRUE(g_bedCardFrame.outline && g_bedCardFrame.outlineInside);
    // No frame is drawn between here and the upkeep call: it relies on the hover flag the last
    // drawn frame left, then clears flag and paths so the same drop is not placed twice.
    ui.dropHovering = false;
    ui.droppedAudioPaths = {a, b};
    FrameUpkeep::DroppedAudio();
    EXPECT_EQ(Ev(ei).pinnedFiles, (std::vector<std::string>{a, b}));
    EXPECT_TRUE(ui.droppedAudioPaths.empty());
    EXPECT_FALSE(ui.bedDropHover);

    // Outside the card the drop is not the bed's.
    ui.dropHovering = true;
    // Only x changes, 40 px past the right edge. The outline still shows that audio can be dropped
    // here, but no longer as hovered.
    ui.dropX = g_bedCardFrame.cardMax.x + 40.0f;
    Draw();
    EXPECT_FALSE(ui.bedDropHover);
    EXPECT_TRUE(g_bedCardFrame.outline);
    EXPECT_FALSE(g_bedCardFrame.outlineInside);
    ui.dropHovering = false;
}

TEST(BedCardNumbers, LayoutNamesByChannelCount)
{
    // Counts without a name of their own, such as 3 and 12, fall to "multi", and 0 channels to
    // "?". A layout name that is given wins over the count, as LCR does below.
    const std::pair<int, const char*> cases[] = {{0, "?"}, {1, "mono"}, {2, "stereo"}, {3, "multi"},
                                                 {4, "quad"}, {6, "5.1"}, {8, "7.1"}, {12, "multi"}};
    for (const auto& c : cases)
        EXPECT_EQ(BedLayoutName("", c.first), c.second) << c.first;
    EXPECT_EQ(BedLayoutName("LCR", 3), "LCR");
}

} // namespace

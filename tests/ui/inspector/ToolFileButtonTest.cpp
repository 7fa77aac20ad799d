// The tool column's file button of the single view: a Clip's replace, a
// Bed's add and the library filter of every other shape, with a fake
// open-file dialog.
#include "tests/support/ImGuiHarness.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestSession.h"
#include "tests/support/WavFixture.h"

#include "model/Engine.h"
#include "model/UIState.h"
#include "model/Undo.h"
#include "ui/inspector/EventsTab.h"
#include "ui/inspector/ToolFileButton.h"
#include "ui/panels/LibraryFilterButton.h"
#include "library/LibraryState.h"

#include "tests/ui/inspector/InspectorLayout.h"

#include <imgui_internal.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Tests the file button by standing in for the system's open-file dialog: the hook notes each
// request in asked and returns answer as the chosen path. A test adds and selects an event, sets
// answer, clicks the drawn button or calls its function, and then checks the event, the results,
// the undo stack and how many dialogs were asked for. The button's place is known only after a
// frame has been drawn. The events, ui and the sound library are global, so they are put back
// between tests.
struct ToolFileButtonTest : ::testing::Test {
    ImGuiHarness h{ImVec2(1280, 800)};
    UILayout layout;
    std::string dir;
    std::vector<std::string> asked; // "title|extensions" of every dialog
    std::string answer;

    void SetUp() override
    {
        ResetSessionForTest();
        ResetInspectorDrags();
        layout = InspectorTestLayout();
        dir = TestEnv::MakeScratchDir("toolfile");
        // The hook reads answer when it is called, not when it is set, so a test may choose the
        // file after SetUp. It holds a pointer to this fixture and must not be called once the
        // fixture is gone.
        ui.openFileDialog = [this](const char* title, const char* ext) {
            asked.push_back(std::string(title) + "|" + ext);
            return answer;
        };
    }
    void TearDown() override { ResetSessionForTest(); }
    std::string Wav(const std::string& name, double seconds)
    {
        static int s_serial = 0;
        WavFixture::Spec sp;
        sp.frames = (int64_t)(seconds * 48000.0);
        // The counter is static and goes on across tests: the tones are 300, 311, 322 Hz and so
        // on. Two files therefore never share the same sound, even when their lengths are equal.
        sp.gen = WavFixture::Sine(300 + 11 * s_serial++, 48000);
        return WavFixture::WriteChecked(dir + "/" + name, sp);
    }
    int Add(ShapeType shape)
    {
        SyncEvent ev;
        ev.shape = shape;
        ev.time = 1.0f;
        ev.duration = 1.0f;
        eng.events.push_back(ev);
        return (int)eng.events.size() - 1;
    }
    void Select(int i)
    {
        ui.selectedEvents = {i};
        ui.selectionAnchor = i;
    }
    void Draw()
    {
        h.Frame([&] { DrawEventsTab(ImGui::GetWindowDrawList(), layout); });
    }
    // g_toolFileButtonMin is already a screen position, so no origin is added, only half a button
    // to reach the middle. The first frame brings it up to date for the current selection; the
    // other three show ImGui the hover, the press and the release.
    void ClickButton()
    {
        Draw();
        const float bs = g_inspectorFrame.metrics.bs;
        const ImVec2 p(g_toolFileButtonMin.x + 0.5f * bs, g_toolFileButtonMin.y + 0.5f * bs);
        h.MoveMouse(p.x, p.y);
        Draw();
        h.MouseDown(0);
        Draw();
        h.MouseUp(0);
        Draw();
    }
    static const SyncEvent& Ev(int i) { return eng.events.View()[(size_t)i]; }
};

TEST_F(ToolFileButtonTest, ALongerReplacementClipTakesTheNewResultsDuration)
{
    const std::string shortFile = Wav("short.wav", 0.5), longFile = Wav("long.wav", 2.0);
    const int ei = Add(ShapeType::Clip);
    std::snprintf(eng.events[(size_t)ei].pinnedFile, sizeof(SyncEvent::pinnedFile), "%s", shortFile.c_str());
    // Gives the clip a result from the 0.5 s file first, so there is an old one for the
    // replacement to remove.
    eng.UpdateClipResult(ei);
    Select(ei);
    answer = longFile;
    ClickButton();
    EXPECT_EQ(asked, std::vector<std::string>{"Replace Audio File|wav"});
    EXPECT_STREQ(Ev(ei).pinnedFile, longFile.c_str());
    EXPECT_TRUE(Ev(ei).pinned);
    EXPECT_FALSE(Ev(ei).pinnedFileId.empty());
    float resultDuration = -1.0f;
    int results = 0;
    for (const ResultBlock& r : eng.results.View())
        if (r.eventIdx == ei) {
            // Takes the duration of the first result but goes on counting, so a leftover second
            // result is found by the check below.
            if (results++ == 0)
                resultDuration = r.duration;
        }
    EXPECT_EQ(results, 1) << "the old result was removed";
    // More than the event's initial 1 s and the old file's 0.5 s, so the duration can only come
    // from the 2 s file.
    EXPECT_GT(resultDuration, 1.0f);
    EXPECT_EQ(Ev(ei).duration, resultDuration);
    // The new file, its result and the new duration together make one undo step.
    EXPECT_EQ(g_undoStack.size(), 1u);
    EXPECT_TRUE(ui.projectModified);
}

TEST_F(ToolFileButtonTest, TheSameBedFileAddedTwiceStaysOneLayer)
{
    const std::string a = Wav("a.wav", 0.5);
    const int ei = Add(ShapeType::Bed);
    Select(ei);
    answer = a;
    ClickButton();
    ClickButton();
    // The dialog was asked for both times, so the duplicate is recognised from the chosen path and
    // not by refusing the click.
    EXPECT_EQ(asked, (std::vector<std::string>{"Add Bed Layer|wav", "Add Bed Layer|wav"}));
    EXPECT_EQ(Ev(ei).pinnedFiles, std::vector<std::string>{a});
    // A bed's files, ids and layer weights are parallel lists. A duplicate must not add to one of
    // them, or the entries would no longer belong together.
    EXPECT_EQ(Ev(ei).pinnedFileIds.size(), 1u);
    EXPECT_EQ(Ev(ei).bedLayerWeight.size(), 1u);
    EXPECT_TRUE(ui.projectModified);
}

TEST_F(ToolFileButtonTest, NoHookACancelAndABusyJobChangeNothing)
{
    const std::string a = Wav("a.wav", 0.5);
    struct Case {
        ShapeType shape;
        bool hook;
        const char* answer;
        int busy; // 0 none, 1 job, 2 export
        size_t dialogs;
    };
    // Without a hook nothing can be asked. A cancel asks once and then changes nothing. With a job
    // or an export running the dialog must not even open, so the guard comes before it.
    const Case cases[] = {
        {ShapeType::Clip, false, "", 0, 0}, {ShapeType::Bed, false, "", 0, 0},
        {ShapeType::Clip, true, "", 0, 1},  {ShapeType::Bed, true, "", 0, 1},
        {ShapeType::Clip, true, "a", 1, 0}, {ShapeType::Bed, true, "a", 2, 0},
    };
    for (const Case& c : cases) {
        // A reset for each case makes the new event the only one and empties the undo stack, so
        // nothing carries over from the case before.
        ResetSessionForTest();
        asked.clear();
        const int ei = Add(c.shape);
        Select(ei);
        // The "a" in the table only marks that a file is chosen; the real path is put in here. An
        // empty answer is the cancelled dialog.
        answer = c.answer[0] ? a : std::string();
        if (!c.hook)
            ui.openFileDialog = nullptr;
        else
            ui.openFileDialog = [this](const char* title, const char* ext) {
                asked.push_back(std::string(title) + "|" + ext);
                return answer;
            };
        // Only the flag is set and no job runs behind it, so the loop has to clear it again at its
        // end.
        if (c.busy == 1)
            ui.busyRunning.store(true);
        if (c.busy == 2)
            ui.exportRunning.store(true);
        const bool changed = c.shape == ShapeType::Clip ? ReplaceClipFromDialog(ei) : AddBedLayerFromDialog(ei);
        EXPECT_FALSE(changed);
        EXPECT_EQ(asked.size(), c.dialogs) << "case " << (&c - cases);
        EXPECT_TRUE(g_undoStack.empty()) << "case " << (&c - cases);
        EXPECT_FALSE(Ev(ei).pinnedFile[0]);
        EXPECT_TRUE(Ev(ei).pinnedFiles.empty());
        if (c.busy)
            EXPECT_FALSE(ui.statusText.empty()) << "the guard says why";
        ui.busyRunning.store(false);
        ui.exportRunning.store(false);
    }
}

TEST_F(ToolFileButtonTest, TheFilterReachesOtherSelectedEventsButNoClip)
{
    const int clip = Add(ShapeType::Clip), fill = Add(ShapeType::Fill), spot = Add(ShapeType::Spot);
    ui.selectedEvents = {clip, fill, spot};
    ui.selectionAnchor = fill;
    std::snprintf(eng.events[(size_t)fill].libFilter, sizeof(SyncEvent::libFilter), "Forest,Rain");
    // The event passed in is the source and the other selected events receive its filter. A Clip
    // is skipped although it is selected, since it plays a file of its own.
    CopyLibFilterToSelection(fill);
    EXPECT_STREQ(Ev(clip).libFilter, "");
    EXPECT_STREQ(Ev(spot).libFilter, "Forest,Rain");
    // The copy marks the project as modified but pushes no undo step.
    EXPECT_TRUE(g_undoStack.empty());
    EXPECT_TRUE(ui.projectModified);

    // With a Clip and a Fill only, only the Fill holds the new filter.
    eng.events[(size_t)spot].libFilter[0] = '\0';
    ui.selectedEvents = {clip, fill};
    CopyLibFilterToSelection(fill);
    EXPECT_STREQ(Ev(clip).libFilter, "");
    EXPECT_STREQ(Ev(fill).libFilter, "Forest,Rain");
}

TEST_F(ToolFileButtonTest, TheFilterPopupEditsTheEventWithoutAnUndoStep)
{
    sfxLib.libraries.clear();
    for (const char* name : {"Forest", "Rain"}) {
        SFXLibrary l;
        l.name = name;
        // Three default entries are enough here, since the test looks only at the libraries and
        // not at their files.
        l.files.resize(3);
        sfxLib.libraries.push_back(l);
    }
    const int fill = Add(ShapeType::Fill);
    Select(fill);
    ClickButton();
    // The popup gets one more frame to lay out its rows before their rectangles are read.
    Draw();
    ASSERT_TRUE(g_libraryFilterFrame.open) << "the filter's popup";
    ASSERT_EQ(g_libraryFilterFrame.rows.size(), 2u);
    // Every library is checked; unchecking Forest leaves Rain.
    const ImVec4 forest = g_libraryFilterFrame.rows[0];
    // A row's rectangle holds its top left corner in x and y and its bottom right in z and w, so
    // this is 6 px in from the left at half height.
    h.MoveMouse(forest.x + 6.0f, 0.5f * (forest.y + forest.w));
    Draw();
    h.MouseDown(0);
    Draw();
    h.MouseUp(0);
    Draw();
    // With all libraries checked the event starts without a filter. Unchecking one turns that into
    // a list of the names that remain.
    EXPECT_STREQ(Ev(fill).libFilter, "Rain");
    EXPECT_TRUE(g_undoStack.empty());
    EXPECT_TRUE(ui.projectModified);
    EXPECT_TRUE(asked.empty()) << "no file dialog for the filter";
    // The library is global, so the two made-up entries are taken out again for the tests that
    // follow.
    sfxLib.libraries.clear();
}

} // namespace

// Find's completion list and its hits in the whole window: while the search
// field shows its suggestions, the best hit's row is never under them.
#include "tests/support/ImGuiHarness.h"
#include "tests/support/SyntheticLibrary.h"
#include "tests/support/TestSession.h"

#include "library/LibraryState.h"
#include "model/UIState.h"
#include "ui/MainWindow.h"
#include "ui/inspector/FindActions.h"
#include "ui/inspector/MaterialPanel.h"
#include "ui/project/StartupSteps.h"
#include "ui/window/Commands.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Each ImVec4 is a rectangle with its top left corner in x, y and its bottom right in z, w. The
// comparisons are strict, so a row that starts at y 300 does not overlap a list that ends there.
bool Overlap(const ImVec4& a, const ImVec4& b) { return a.x < b.z && b.x < a.z && a.y < b.w && b.y < a.w; }

struct FindListFixture : ::testing::TestWithParam<ImVec2> {
    // Stands still until the test moves it, so the pauses in typing do not depend on how fast the
    // machine draws.
    double now = 100.0;

    void SetUp() override
    {
        ResetSessionForTest();
        ResetMaterialPanel();
        Startup::Reset();
        Startup::g_firstFrame.clear();
        Startup::g_thirdFrame.clear();
        g_materialClock = [this] { return now; };
        g_findQuery[0] = '\0';
        SyntheticLibrary::Builder b("Doors");
        // Four of these contain "door sla"; the others match one word at most.
        const char* names[] = {"door slam heavy", "door slam wood", "door slamming metal", "door creak",
                               "slamming gate", "door knock", "door slam car", "door latch"};
        for (const char* n : names)
            b.Add(n, n);
        sfxLib.libraries.push_back(b.Build());
        sfxLib.keywordIndex.Rebuild(sfxLib.libraries);
    }
    void TearDown() override
    {
        // The clock lambda captures this, so it must be gone before the fixture is destroyed.
        g_materialClock = nullptr;
        ui.findOpen = false;
        g_findQuery[0] = '\0';
        // Runs after the query is emptied, so the hits follow the empty query and not the one the
        // test typed.
        FindRunSearch();
        ResetMaterialPanel();
        Startup::Reset();
        ResetSessionForTest();
    }
};

} // namespace

TEST_P(FindListFixture, TheSuggestionsNeverCoverTheFirstHit)
{
    const ImVec2 size = GetParam();
    ImGuiHarness h(size);
    auto frame = [&] { h.Frame([] { DrawUI(); }); };
    frame();
    ui.pendingMenuTag = Cmd::FindSound; // Edit > Find Sound…, which gives the field the keyboard
    frame();
    frame();
    ASSERT_TRUE(ui.findOpen);
    // "door slam" as a user types it, the search following each pause.
    for (const char* c = "door sla"; *c; c++) {
        const char one[2] = {*c, 0};
        h.Type(one);
        // This frame takes in the letter at the old time; the next one sees the clock 0.5 s later,
        // the pause the search waits for.
        frame();
        now += 0.5;
        frame();
    }
    ASSERT_STREQ(g_findQuery, "door sla");
    ASSERT_FALSE(g_findHits.empty()) << "the search found nothing";
    // Both rectangles are copied because the frames after Escape overwrite g_materialFrame, and
    // the last checks compare against the old positions.
    const ImVec4 list = g_materialFrame.completionList;
    const ImVec4 first = g_materialFrame.firstRow;
    // An empty rectangle could pass the overlap check without proving anything, so both must have
    // height first.
    ASSERT_GT(list.w, list.y) << "no completion list open";
    ASSERT_GT(first.w, first.y) << "no first hit row drawn";
    EXPECT_FALSE(Overlap(list, first)) << "list " << list.x << "," << list.y << " - " << list.z << "," << list.w
                                       << "  first hit " << first.x << "," << first.y << " - " << first.z << ","
                                       << first.w;
    EXPECT_LE(first.w, size.y) << "the first hit is still on screen";

    // Escape closes the list; the hits go back up under the field.
    h.KeyDown(ImGuiKey_Escape);
    frame();
    h.KeyUp(ImGuiKey_Escape);
    frame();
    // A closed list may report a height of less than one pixel.
    EXPECT_LT(g_materialFrame.completionList.w, g_materialFrame.completionList.y + 1.0f);
    EXPECT_LT(g_materialFrame.firstRow.y, first.y);
    EXPECT_LT(g_materialFrame.firstRow.y, list.w);
}

INSTANTIATE_TEST_SUITE_P(WindowSizes, FindListFixture, ::testing::Values(ImVec2(1280, 720), ImVec2(1920, 1080)));

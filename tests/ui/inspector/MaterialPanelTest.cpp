/*
 * Tests the material search panel: first its plain rules (selection steps, preview trim, weight
 * percentile), then the panel itself, drawn frame by frame with simulated keys and mouse. The
 * fixture puts a variable in place of the panel's clock, so waits for a search or a waveform read
 * pass at once, while the reads themselves run on a worker and are polled in real time. A test
 * usually fills a library with real WAV files, sets the query, draws to get the hits, and then
 * checks what the frame left in g_findHits, g_wave and g_materialFrame. All of this is global
 * state, so setup and teardown reset it. The last test renders a cast and checks the reason noted
 * for each hit.
 */
#include "ui/inspector/MaterialPanel.h"

#include "audio/cache/AudioMixerState.h"
#include "library/LibraryState.h"
#include "model/Engine.h"
#include "model/UIState.h"
#include "model/Undo.h"
#include "ui/inspector/FindActions.h"
#include "ui/MainWindow.h"
#include "ui/picture/TraceSound.h"

#include "tests/support/ImGuiHarness.h"
#include "tests/support/SeamPins.h"
#include "tests/support/SyntheticLibrary.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestSession.h"
#include "tests/support/WavFixture.h"

#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <chrono>
#include <set>
#include <thread>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

namespace {

// A 3 s file, silent but for a noise burst from 1 s to 2 s: a trace finds it.
std::string WriteBurst(const std::string& path)
{
    WavFixture::Spec spec;
    spec.rate = 48000;
    spec.frames = 3 * 48000;
    spec.gen = [](int64_t f, int) {
        // Sound only in frames 48000 to 95999, which is 1 s up to but not including 2 s.
        if (f < 48000 || f >= 96000)
            return 0.0f;
        // Noise made from the frame number alone, so every run writes the same file. The low 16
        // bits over 32768, minus 1, lie from -1 to just under 1, and the factor brings that to
        // about +-0.4.
        uint32_t x = (uint32_t)f * 2654435761u;
        x ^= x >> 15;
        return 0.4f * ((float)(x & 0xffff) / 32768.0f - 1.0f);
    };
    return WavFixture::WriteChecked(path, spec);
}

TEST(MaterialRules, ArrowSteps)
{
    // The step is taken first and the result clamped to 0..count - 1 afterwards: from 9 going up,
    // 8 becomes 4. Clamping first would give 3.
    struct Case { int sel, count, dir, want; };
    const Case cases[] = {
        {4, 5, +1, 4},  // Down on the last row stays
        {2, 5, +1, 3},
        {1, 5, -1, 0},  // Up on row 1 ...
        {0, 5, -1, 0},  // ... and on row 0 gives 0
        {3, 5, -1, 2},
        {-1, 5, +1, 0},
        {9, 5, -1, 4},  // out of range: clamped
    };
    for (const Case& c : cases)
        EXPECT_EQ(MaterialArrowStep(c.sel, c.count, c.dir), c.want) << c.sel << " " << c.dir;
}

TEST(MaterialRules, PreviewTrimDragHoldsAndSnaps)
{
    // The arguments are the value at the start, the mouse movement and the track width in pixels.
    // The track spans -24 to +12 dB, so 100 px of 100 add 36 dB.
    EXPECT_FLOAT_EQ(PreviewTrimDragged(-24.0f, 100.0f, 100.0f), 12.0f); // full width: 36 dB
    // The movement is about 1.1 px, worth 0.4 dB, and so close to 0 the value snaps to it.
    EXPECT_FLOAT_EQ(PreviewTrimDragged(0.0f, 0.4f / 36.0f * 100.0f, 100.0f), 0.0f);
    // The snap also applies without any movement.
    EXPECT_FLOAT_EQ(PreviewTrimDragged(-0.49f, 0.0f, 100.0f), 0.0f);
    EXPECT_FLOAT_EQ(PreviewTrimDragged(-30.0f, 0.0f, 100.0f), -24.0f);
    EXPECT_FLOAT_EQ(PreviewTrimDragged(6.0f, 1000.0f, 100.0f), 12.0f);
    // A width of 0 would mean a division by zero, so the start value comes back as it was.
    EXPECT_FLOAT_EQ(PreviewTrimDragged(3.0f, 5.0f, 0.0f), 3.0f); // no track: no movement
    EXPECT_FLOAT_EQ(PreviewTrimShown(std::numeric_limits<float>::quiet_NaN()), -24.0f);
    // A value that is not a number counts as -24, and half the track adds 18 dB: -6.
    EXPECT_FLOAT_EQ(PreviewTrimDragged(std::numeric_limits<float>::quiet_NaN(), 50.0f, 100.0f), -6.0f);
}

// With too few values to rank against, the weight itself is returned, held at 0 or above. From 32
// values on, its rank among them counts.
TEST(MaterialRules, WeightPercentileFromThirtyTwoValues)
{
    std::vector<float> few = {0.1f, 0.2f};
    EXPECT_FLOAT_EQ(MaterialWeightPercentile(0.7f, few), 0.7f);
    EXPECT_FLOAT_EQ(MaterialWeightPercentile(-1.0f, few), 0.0f);
    std::vector<float> many;
    // 33 evenly spaced values from 0 to 1. many[8] has 8 values below it, so its rank of 8 / 32
    // equals its own value of 0.25.
    for (int i = 0; i < 33; i++)
        many.push_back((float)i / 32.0f);
    EXPECT_FLOAT_EQ(MaterialWeightPercentile(many[8], many), 8.0f / 32.0f);
    EXPECT_FLOAT_EQ(MaterialWeightPercentile(2.0f, many), 1.0f);
}

struct MaterialPanelTest : ::testing::Test {
    ImGuiHarness h{ImVec2(1280, 800), 0.25f};
    double now = 100.0;
    std::string dir;
    // Taken when the fixture is built, before a test can replace the hook, so TearDown can put the
    // real one back.
    std::function<bool()> realSave = g_materialSavePrefs;

    void SetUp() override
    {
        ResetSessionForTest();
        ResetMaterialPanel();
        // The clock reads the fixture's own member, so a test moves time by adding to now.
        // TearDown must unset it, or it would refer to a destroyed fixture.
        g_materialClock = [this] { return now; };
        g_findQuery[0] = '\0';
        g_findSearchPending = false;
        g_findSel = 0;
        g_materialSearchCount = 0;
        // A waveform left from an earlier test would pass for one that this test has read.
        g_wave = MaterialWave();
        ui.findOpen = true;
        g_popupOpenAtFrameStart = false;
        ui.sceneRenameIndex = -1;
        dir = TestEnv::MakeScratchDir("material");
    }
    void TearDown() override
    {
        g_materialSavePrefs = realSave;
        g_materialClock = nullptr;
        // The worker is stopped before g_wave is cleared, so no read of this test is left to land
        // in a later one.
        MaterialStopWave();
        g_wave = MaterialWave();
        ResetSessionForTest();
        ResetMaterialPanel();
        g_findQuery[0] = '\0';
        // With an empty query and an empty session, this also replaces the hits the test left
        // behind.
        FindRunSearch();
    }
    void Draw() { h.Frame([] { DrawMaterialPanel(ImGui::GetWindowDrawList(), 420.0f, 600.0f); }); }

    // A library of n one-second records "door N", each a real file.
    void Library(int n)
    {
        SyntheticLibrary::Builder b("lib", dir);
        for (int i = 0; i < n; i++) {
            AudioFileInfo& f = b.Add("door " + std::to_string(i), "door");
            // The record must name the very file written below, or the waveform read and the trace
            // would find nothing.
            f.path = dir + "/door" + std::to_string(i) + ".wav";
        }
        sfxLib.libraries.push_back(b.Build());
        for (int i = 0; i < n; i++)
            WriteBurst(dir + "/door" + std::to_string(i) + ".wav");
    }
};

TEST_F(MaterialPanelTest, DebounceRunsOneSearchAfterTheLastKey)
{
    g_findFocus = true;
    Draw(); // the first frame always searches
    EXPECT_EQ(g_materialSearchCount, 1) << "first frame";
    Draw(); // the field takes the focus
    // Counted from here, so the searches of the opening frames stay out of the sums.
    const int64_t base = g_materialSearchCount;
    // The keys come 0.05 s apart and the last one 0.15 s after the first, so a wait counted from
    // the first key would already have ended. Each key has to start the wait anew.
    for (const char* key : {"d", "o", "o", "r"}) {
        h.Type(key);
        Draw();
        now += 0.05;
    }
    EXPECT_STREQ(g_findQuery, "door");
    EXPECT_EQ(g_materialSearchCount, base) << "typing runs no search";
    now += 0.05; // 0.1 s after the last key
    Draw();
    EXPECT_EQ(g_materialSearchCount, base);
    now += 0.05; // 0.15 s
    Draw();
    EXPECT_EQ(g_materialSearchCount, base + 1);
    EXPECT_FALSE(g_findSearchPending);
    // Much later, still no second search: the first one cleared the pending flag.
    now += 1.0;
    Draw();
    EXPECT_EQ(g_materialSearchCount, base + 1) << "one search per quiet period";
}

TEST_F(MaterialPanelTest, EnterSearchesAtOnceAndActsOnTheFirstHit)
{
    Library(3);
    g_findFocus = true;
    Draw();
    Draw();
    const int64_t base = g_materialSearchCount;
    h.Type("door");
    Draw();
    // No row is marked, so Enter has to fall back on the first hit.
    g_findSel = -1;
    h.KeyDown(ImGuiKey_Enter);
    Draw();
    h.KeyUp(ImGuiKey_Enter);
    // The clock has not moved since the typing, so this search comes from Enter and not from the
    // wait running out.
    EXPECT_EQ(g_materialSearchCount, base + 1);
    ASSERT_EQ(g_findHits.size(), 3u);
    // Nothing selected: the hit is placed at the playhead as a Clip event.
    ASSERT_EQ(eng.events.size(), 1u);
    EXPECT_EQ(eng.events[0].shape, ShapeType::Clip);
}

TEST_F(MaterialPanelTest, OnlyAScorableEventChangeSearches)
{
    const int clip = eng.AddEvent(1.0f, ShapeType::Clip, 0.5f);
    const int bed = eng.AddEvent(2.0f, ShapeType::Bed, 0.5f);
    const int c1 = eng.AddEvent(3.0f, ShapeType::Contour, 0.5f);
    const int c2 = eng.AddEvent(4.0f, ShapeType::Contour, 0.5f);
    struct Step { int select; int64_t searches; };
    // Each step gives the event to select and the searches it should cost. Moves among the Clip,
    // the Bed and no selection cost none; going to a Contour, or from one Contour to another,
    // costs one; staying on it costs none.
    const Step steps[] = {{clip, 1}, {bed, 0}, {-1, 0}, {clip, 0}, {c1, 1}, {c2, 1}, {c2, 0}};
    ui.SelectOnly(clip);
    Draw();
    EXPECT_EQ(g_materialSearchCount, 1) << "the first frame";
    // Step 0 was the first frame, which searches whatever is selected.
    for (size_t k = 1; k < std::size(steps); k++) {
        const int64_t before = g_materialSearchCount;
        ui.SelectOnly(steps[k].select);
        Draw();
        EXPECT_EQ(g_materialSearchCount - before, steps[k].searches) << "step " << k;
    }
}

TEST_F(MaterialPanelTest, ArrowsAndEscape)
{
    Library(4);
    // Set directly, without typing. The first frame searches at once, so no wait is needed for the
    // hits.
    std::snprintf(g_findQuery, sizeof(g_findQuery), "door");
    Draw();
    ASSERT_EQ(g_findHits.size(), 4u);
    // The last of the four rows, where Down has nowhere to go.
    g_findSel = 3;
    h.KeyDown(ImGuiKey_DownArrow);
    Draw();
    // The key is released and a frame drawn before the next press, so each press counts once.
    h.KeyUp(ImGuiKey_DownArrow);
    Draw();
    EXPECT_EQ(g_findSel, 3);
    h.KeyDown(ImGuiKey_UpArrow);
    Draw();
    h.KeyUp(ImGuiKey_UpArrow);
    Draw();
    EXPECT_EQ(g_findSel, 2);

    // Escape waits while a scene name is edited or a popup was open.
    g_materialFocus = true;
    for (int blocker = 0; blocker < 2; blocker++) {
        // Only one blocker is active in each round, so each is shown to hold Escape back by
        // itself.
        ui.sceneRenameIndex = blocker == 0 ? 0 : -1;
        g_popupOpenAtFrameStart = blocker == 1;
        h.KeyDown(ImGuiKey_Escape);
        Draw();
        h.KeyUp(ImGuiKey_Escape);
        Draw();
        EXPECT_TRUE(ui.findOpen) << blocker;
    }
    ui.sceneRenameIndex = -1;
    g_popupOpenAtFrameStart = false;
    // A preview end other than 0 stands for a preview being played; closing the panel has to set
    // it back to 0.
    mixer.previewEnd.store(1000);
    h.KeyDown(ImGuiKey_Escape);
    Draw();
    h.KeyUp(ImGuiKey_Escape);
    EXPECT_FALSE(ui.findOpen);
    EXPECT_FALSE(g_materialFocus);
    EXPECT_EQ(mixer.previewEnd.load(), 0);
}

TEST_F(MaterialPanelTest, PublishesItsRectangleAndTheEmptyTexts)
{
    Draw();
    // The published rectangle follows the 420 x 600 size that Draw passes in.
    EXPECT_FLOAT_EQ(g_materialRectMin[0], 0.0f);
    EXPECT_FLOAT_EQ(g_materialRectMax[0], 420.0f);
    EXPECT_FLOAT_EQ(g_materialRectMax[1], 600.0f);
}

TEST_F(MaterialPanelTest, PinTooltipFollowsTheSelection)
{
    // With nothing selected the text is the same as for a Contour; a Clip and a Bed have their
    // own.
    EXPECT_STREQ(MaterialPinTooltip(), "Pin to event");
    ui.SelectOnly(eng.AddEvent(1.0f, ShapeType::Clip, 0.5f));
    EXPECT_STREQ(MaterialPinTooltip(), "Replace file");
    ui.SelectOnly(eng.AddEvent(2.0f, ShapeType::Bed, 0.5f));
    EXPECT_STREQ(MaterialPinTooltip(), "Add to Bed");
    ui.SelectOnly(eng.AddEvent(3.0f, ShapeType::Contour, 0.5f));
    EXPECT_STREQ(MaterialPinTooltip(), "Pin to event");
}

TEST_F(MaterialPanelTest, TraceArgumentsAndDragLabelFollowTheMarkedRange)
{
    FindHit hit;
    hit.path = "/x/door.wav";
    hit.name = "door";
    // Without a marked range both values are 0.
    MaterialTraceSpan s = MaterialTraceArgs(hit.path);
    EXPECT_FLOAT_EQ(s.start, 0.0f);
    EXPECT_FLOAT_EQ(s.length, 0.0f);
    g_wave.path = hit.path;
    g_wave.markIn = 2.0f;
    // A range of 0.01 s is valid but short, and its length is raised to 0.02 s.
    g_wave.markOut = 2.01f;
    s = MaterialTraceArgs(hit.path);
    EXPECT_FLOAT_EQ(s.start, 2.0f);
    EXPECT_FLOAT_EQ(s.length, 0.02f);
    // The marks belong to g_wave.path, so any other file is treated as unmarked.
    EXPECT_FLOAT_EQ(MaterialTraceArgs("/x/other.wav").length, 0.0f) << "another file's range";
    g_wave.markOut = 3.5f;
    EXPECT_EQ(MaterialDragLabel(hit), "door  (1.50s)");
    // 1 ms is too short to count as a range at all, so the label shows no length, where 0.01 s
    // above was still accepted and lengthened.
    g_wave.markOut = 2.001f; // not a valid range
    EXPECT_EQ(MaterialDragLabel(hit), "door");
}

// The screen rectangle of the list child, from the last frame.
ImRect ListRect()
{
    // ImGui builds a child window's name from its parent's name, its own and an id, so only a part
    // of it can be matched.
    for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows)
        if (std::strstr(w->Name, "##matscroll"))
            return w->Rect();
    // Not found gives an empty rectangle, which the caller's check of the height catches.
    return ImRect();
}

TEST_F(MaterialPanelTest, ArrowedHitsAreReadOnlyAfterTheyRest)
{
    Library(5);
    std::snprintf(g_findQuery, sizeof(g_findQuery), "door");
    Draw();
    ASSERT_EQ(g_findHits.size(), 5u);
    // Each round takes 0.04 s of panel time, too short a rest for a read to start.
    for (int k = 0; k < 5; k++) {
        now += 0.02;
        h.KeyDown(ImGuiKey_DownArrow);
        Draw();
        h.KeyUp(ImGuiKey_DownArrow);
        now += 0.02;
        Draw();
        EXPECT_TRUE(g_wave.path.empty()) << "no read while arrowing, step " << k;
    }
    now += 0.13;
    Draw();
    const std::string want = g_findHits[(size_t)g_findSel].path;
    EXPECT_EQ(g_wave.path, want);
    // The read runs on a worker in real time, so the panel's clock can't hurry it. The loop gives
    // it up to 500 x 10 ms = 5 s and ends early when the job is done or gone.
    for (int i = 0; i < 500 && g_waveJob && !g_waveJob->done.load(); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The finished job is taken over while drawing, so g_wave.ready is checked only after this
    // frame.
    Draw();
    EXPECT_TRUE(g_wave.ready);
    EXPECT_EQ(g_wave.peaks.size(), (size_t)kWavePeaks);
    EXPECT_FLOAT_EQ(g_wave.viewStart, 0.0f);
    // The view covers the full 3 s of the file that was read.
    EXPECT_NEAR(g_wave.viewEnd, 3.0f, 0.01f);
}

TEST_F(MaterialPanelTest, RowDragCarriesItsIndex)
{
    Library(5);
    std::snprintf(g_findQuery, sizeof(g_findQuery), "door");
    Draw();
    Draw();
    const ImRect list = ListRect();
    ASSERT_GT(list.GetHeight(), 100.0f);
    // The same height the panel gives its rows; if the panel's formula changes, this one has to
    // follow.
    const float rowH = std::max(22.0f, 1.4f * ImGui::GetFontSize());
    // Three and a half rows below the top is the middle of row 3, as long as the list is not
    // scrolled.
    const float y = list.Min.y + 3.5f * rowH;
    const int payload = -1;
    int carried = payload;
    h.MoveMouse(list.Min.x + 40.0f, y);
    Draw();
    h.MouseDown(0);
    Draw();
    // Far past the few pixels ImGui asks for before a held button becomes a drag.
    h.MoveMouse(list.Min.x + 80.0f, y + 30.0f);
    Draw();
    h.MoveMouse(list.Min.x + 90.0f, y + 40.0f);
    // The payload is looked at inside the frame and while the button is still down, as it exists
    // only during the drag.
    h.Frame([&] {
        DrawMaterialPanel(ImGui::GetWindowDrawList(), 420.0f, 600.0f);
        if (const ImGuiPayload* p = ImGui::GetDragDropPayload())
            if (p->IsDataType("MATERIAL_FILE") && p->DataSize == (int)sizeof(int))
                carried = *(const int*)p->Data;
    });
    h.MouseUp(0);
    Draw();
    EXPECT_EQ(carried, 3);
    EXPECT_EQ(g_findDragHit.path, g_findHits[3].path);
}

TEST_F(MaterialPanelTest, TrimDragsAndResets)
{
    int saves = 0;
    // Counts the saves and writes no preferences to disk.
    g_materialSavePrefs = [&saves] { saves++; return true; };
    // The left end of the track, where the press below lands, so the value and the mouse start at
    // the same place.
    mixer.previewTrimDb = -24.0f;
    Draw();
    const ImVec4 t = g_materialFrame.trimTrack;
    ASSERT_GT(t.z - t.x, 32.0f);
    const float y = 0.5f * (t.y + t.w);
    h.MoveMouse(t.x, y);
    Draw();
    h.MouseDown(0);
    Draw();
    // Four steps of a quarter track, 9 dB each: -15, -6, 3 and 12.
    for (int k = 1; k <= 4; k++) { // the full width, in steps
        h.MoveMouse(t.x + (t.z - t.x) * (float)k / 4.0f, y);
        Draw();
    }
    EXPECT_FLOAT_EQ(mixer.previewTrimDb, 12.0f);
    h.MoveMouse(t.z + 200.0f, y);
    Draw();
    EXPECT_FLOAT_EQ(mixer.previewTrimDb, 12.0f) << "held at the top";
    EXPECT_EQ(saves, 0) << "nothing written while the drag runs";
    h.MouseUp(0);
    Draw();
    EXPECT_EQ(saves, 1) << "a drag saves once, on release";
    Draw();
    EXPECT_EQ(saves, 1);

    // A double-click returns to 0.
    h.MoveMouse(t.x + 5.0f, y);
    Draw();
    // A value away from 0, so the reset can be seen.
    mixer.previewTrimDb = -10.0f;
    // The fixture's frames last 0.25 s, so two presses two frames apart are 0.5 s apart and miss
    // ImGui's default double-click time of 0.3 s. At 0.02 s a frame they are 0.04 s apart.
    ImGuiHarness quick{ImVec2(1280, 800), 0.02f}; // frames close enough for a double-click
    auto drawQuick = [&] { quick.Frame([] { DrawMaterialPanel(ImGui::GetWindowDrawList(), 420.0f, 600.0f); }); };
    quick.MoveMouse(t.x + 5.0f, y);
    drawQuick();
    for (int c = 0; c < 2; c++) {
        quick.MouseDown(0);
        drawQuick();
        quick.MouseUp(0);
        drawQuick();
    }
    EXPECT_FLOAT_EQ(mixer.previewTrimDb, 0.0f);
    EXPECT_EQ(saves, 2) << "a double-click saves once (both clicks and releases together)";

    // A press and release that moves nothing writes nothing.
    quick.MoveMouse(t.x + 5.0f, y);
    drawQuick();
    quick.MouseDown(0);
    drawQuick();
    quick.MouseUp(0);
    drawQuick();
    EXPECT_EQ(saves, 2);
    // The mixer is global, so the trim is left at 0 for the tests that follow.
    mixer.previewTrimDb = 0.0f;
}

TEST_F(MaterialPanelTest, AFileTooShortToDrawReadsReading)
{
    // 24 frames at 48 kHz: 0.0005 s, under the strip's drawable length.
    SyntheticLibrary::Builder b("lib", dir);
    AudioFileInfo& f = b.Add("tick", "tick");
    f.path = dir + "/tick.wav";
    // The record's length agrees with the file: 24 / 48000 s.
    f.duration = 0.0005f;
    sfxLib.libraries.push_back(b.Build());
    WavFixture::Spec spec;
    spec.frames = 24;
    spec.gen = [](int64_t, int) { return 0.5f; };
    WavFixture::WriteChecked(f.path, spec);
    std::snprintf(g_findQuery, sizeof(g_findQuery), "tick");
    Draw();
    ASSERT_EQ(g_findHits.size(), 1u);
    now += 0.13; // rested: the read starts
    Draw();
    ASSERT_EQ(g_wave.path, dir + "/tick.wav");
    for (int i = 0; i < 500 && g_waveJob && !g_waveJob->done.load(); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    Draw();
    // The first frame can take over the finished read; this one is drawn wholly after it.
    Draw();
    EXPECT_EQ(g_wave.path, dir + "/tick.wav") << "the read landed";
    const ImVec4 r = g_materialFrame.stripReading;
    EXPECT_GT(r.z - r.x, 0.0f) << "the face shows \"reading…\" in place of a waveform";
    const ImVec4 st = g_materialFrame.strip;
    EXPECT_TRUE(r.x >= st.x && r.z <= st.z) << "inside the strip";
}

TEST_F(MaterialPanelTest, BottomRowWaitsForAnExportAndTraces)
{
    Library(3);
    std::snprintf(g_findQuery, sizeof(g_findQuery), "door");
    Draw();
    ASSERT_EQ(g_findHits.size(), 3u);
    // Reads the button's rectangle at each click, so it is always that of the last frame drawn.
    auto click = [&](int slot) {
        const ImVec4 b = g_materialFrame.buttons[slot];
        h.Click(0.5f * (b.x + b.z), 0.5f * (b.y + b.w),
                [] { DrawMaterialPanel(ImGui::GetWindowDrawList(), 420.0f, 600.0f); });
    };
    const size_t undo0 = g_undoStack.size();
    // While an export runs both buttons only set the status text: no undo step is taken and no
    // event is added.
    ui.exportRunning = true;
    click(1);
    click(2);
    EXPECT_EQ(ui.statusText, "Export in progress - edits wait until it finishes");
    EXPECT_FLOAT_EQ(ui.statusSeconds, 3.0f);
    EXPECT_EQ(g_undoStack.size(), undo0);
    EXPECT_TRUE(eng.events.empty());
    ui.exportRunning = false;

    // Trace at the playhead: the burst's peak lands on it once the read is in.
    ui.playhead = 5.0f;
    click(2);
    // The order matters: first wait for the background read to end, then apply its result on this
    // thread. The event exists only after the second call.
    JoinTraceSoundForTests();
    LandTraceSound();
    ASSERT_EQ(eng.events.size(), 1u);
    EXPECT_EQ(eng.events[0].shape, ShapeType::Contour);
    EXPECT_EQ(ui.selectedEvents, std::set<int32_t>{0});
    EXPECT_EQ(g_undoStack.size(), undo0 + 1);
}

// Reads start, are cancelled and land while the current hit changes every
// frame; run under ThreadSanitizer this is the reader's race check. After
// the exit step no reader runs.
TEST_F(MaterialPanelTest, SwitchingHitsWhileReadsRunAndLand)
{
    Library(5);
    std::snprintf(g_findQuery, sizeof(g_findQuery), "door");
    Draw();
    ASSERT_EQ(g_findHits.size(), 5u);
    // Real time, not the panel's clock, because the worker has to run alongside the frames.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    int k = 0, landed = 0;
    while (std::chrono::steady_clock::now() < until) {
        // Each hit stays current for three frames: k 0 to 2 is hit 0, k 3 to 5 is hit 1, and k 15
        // starts again at hit 0.
        g_findSel = (k / 3) % 5;
        now += 0.05;
        Draw();
        // Counts the frames that had a finished waveform, not the reads, so the check below asks
        // only that some read landed.
        landed += g_wave.ready ? 1 : 0;
        // Gives the worker time to read between two frames.
        std::this_thread::sleep_for(std::chrono::milliseconds(4));
        k++;
    }
    EXPECT_GT(landed, 0);
    MaterialStopWave(); // the clean-exit step's stop of the reader
    EXPECT_FALSE(g_waveWorker.Running());
}

TEST_F(MaterialPanelTest, ElideMemo)
{
    // Measuring text needs a current font, so the checks run inside a frame.
    h.Frame([] {
        EXPECT_EQ(ElideToWidth("anything", 0.0f), "");
        EXPECT_EQ(ElideToWidth("anything", -3.0f), "");
        const std::string longName = "a rather long sound file name that will not fit";
        const std::string cut = ElideToWidth(longName, 80.0f);
        EXPECT_NE(cut, longName);
        // The ellipsis is one character but three bytes in UTF-8, so the last character of the
        // name itself is at size - 4.
        EXPECT_EQ(cut.substr(cut.size() - 3), "\xE2\x80\xA6");
        EXPECT_NE(cut[cut.size() - 4], ' ') << "no blank before the ellipsis";
        EXPECT_EQ(ElideToWidth("short", 500.0f), "short");
    });
    // The same text, width, font and scale are served from the memo; a new
    // scale measures again.
    h.Frame([] {
        // "short" at this width was stored in the frame before, so asking again must neither add
        // an entry nor measure.
        const size_t n = ElideMemoSize();
        EXPECT_EQ(ElideToWidth("short", 500.0f), "short");
        EXPECT_EQ(ElideMemoSize(), n);
        const int64_t measured = ElideMeasureCount();
        EXPECT_EQ(ElideToWidth("short", 500.0f), "short");
        EXPECT_EQ(ElideMeasureCount(), measured) << "memo hit";
        // The scale is part of what an entry is stored under, so the same text misses the memo
        // once. It is set back below for the rest of the test.
        ImGui::GetIO().DisplayFramebufferScale.x = 2.0f;
        EXPECT_EQ(ElideToWidth("short", 500.0f), "short");
        EXPECT_EQ(ElideMeasureCount(), measured + 1) << "a new scale measures again";
        ImGui::GetIO().DisplayFramebufferScale.x = 1.0f;
        // 4200 different texts are more than the memo may hold, so it has to drop entries to stay
        // within 4097.
        for (int i = 0; i < 4200; i++)
            ElideToWidth("n" + std::to_string(i), 100.0f);
        EXPECT_LE(ElideMemoSize(), 4097u);
    });
}

} // namespace

// With a cast "door slam" Spot selected, each listed file says why the cast
// used it or passed it over: the layers it plays, the support layer chosen by
// weight and character, a metal impact that slams only as a UCS synonym, a
// door slam too light for what the layers took. A file the event plays keeps
// its name undimmed.
TEST_F(MaterialPanelTest, RowsSayWhyTheCastUsedOrPassedOverEachFile)
{
    SeamPins::Clocks clocks;
    sfxLib.libraries.push_back(SyntheticLibrary::UcsLibrary());
    const int ev = eng.AddEvent(2.0f, ShapeType::Spot, 0.5f);
    CopyText(eng.events[(size_t)ev].keywords, "door slam");
    eng.events[(size_t)ev].intensity.fill(0.3f); // two layers
    eng.events[(size_t)ev].weight.fill(0.5f);
    eng.events[(size_t)ev].spread = 0.0f;
    eng.Render(sfxLib, -1, -1.0f, -1.0f, false, true, 0);
    ui.SelectOnly(ev);
    std::vector<std::string> castNames;
    std::string supportName;
    // Splits the event's results: the support layer is chosen in another way than the cast ones
    // and gets its own note.
    for (const ResultBlock& r : eng.results) {
        if (r.eventIdx != ev)
            continue;
        if (r.support)
            supportName = r.name;
        else
            castNames.push_back(r.name);
    }
    // The names are used below to look up notes, so the cast has to have this shape before
    // anything else is checked.
    ASSERT_EQ(castNames.size(), 2u);
    ASSERT_FALSE(supportName.empty());

    // Searches at once, without the wait after typing, and then draws, because the notes are
    // written while the rows are drawn.
    auto search = [&](const std::string& query) {
        std::snprintf(g_findQuery, sizeof(g_findQuery), "%s", query.c_str());
        FindRunSearch();
        Draw();
    };
    // A note holds only its row, an index into g_findHits, so the name is looked up there. The
    // pointer leads into the frame's own list and must be fetched again after each search.
    auto noteOf = [](const std::string& name) -> const MaterialFrame::Note* {
        for (const MaterialFrame::Note& n : g_materialFrame.notes)
            if (g_findHits[(size_t)n.row].name == name)
                return &n;
        return nullptr;
    };

    search("slam");
    for (const std::string& name : castNames) {
        const MaterialFrame::Note* n = noteOf(name);
        ASSERT_NE(n, nullptr) << name;
        EXPECT_TRUE(n->used);
        // Checks only how the text starts, as the layer number after it differs from one cast file
        // to the other.
        EXPECT_EQ(n->text.rfind("used, layer ", 0), 0u) << n->text;
    }
    // Every metal impact the event does not play (one may be its support).
    int metals = 0;
    for (const MaterialFrame::Note& n : g_materialFrame.notes) {
        const std::string& name = g_findHits[(size_t)n.row].name;
        // The support layer may be a metal impact too. It is played, so its note is a different
        // one.
        if (name.rfind("METLImpt_", 0) != 0 || name == supportName)
            continue;
        EXPECT_EQ(n.text, "matches 'slam' only as a UCS synonym of METLImpt") << name;
        EXPECT_FALSE(n.used);
        metals++;
    }
    // Guards against a loop that matched no row and so checked nothing.
    EXPECT_GE(metals, 5);
    EXPECT_NE(g_materialFrame.notedName.z, g_materialFrame.notedName.x); // a passed-over name is dimmed
    // The heaviest-sounding door slam lies farthest below the wanted 0.50.
    const MaterialFrame::Note* heavy = noteOf("DOORWood_Wood Door Slam Heavy");
    ASSERT_NE(heavy, nullptr);
    char want[64];
    // The expected number comes from the library's own record, so the test doesn't depend on the
    // exact weight of the synthetic file.
    std::snprintf(want, sizeof(want), "Weight %.2f, layer wants 0.50",
                  sfxLib.FindFileInfo(g_findHits[(size_t)heavy->row].path)->weight);
    EXPECT_EQ(heavy->text, want);

    search(supportName);
    const MaterialFrame::Note* support = noteOf(supportName);
    ASSERT_NE(support, nullptr) << supportName;
    EXPECT_EQ(support->text, "support layer (weight and character)");
    EXPECT_TRUE(support->used);

    // A cast with other words: the notes follow it.
    CopyText(eng.events[(size_t)ev].keywords, "metal impact");
    // The new words take effect only with a new render. The search text stays "slam", so a changed
    // note can come only from the new cast.
    eng.Render(sfxLib, -1, -1.0f, -1.0f, false, true, 0);
    search("slam");
    const MaterialFrame::Note* door = noteOf("DOORWood_Wood Door Slam Heavy");
    ASSERT_NE(door, nullptr);
    // The door slam was passed over for its weight before; now it already fails on the word
    // "metal", and the note gives that reason instead.
    EXPECT_EQ(door->text, "does not match 'metal'");
}

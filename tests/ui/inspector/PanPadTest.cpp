// The space panner's pieces: the pad's numbers, the pad scripted through the
// Events tab (drag, speakers, strip, right-clicks and their undo steps), the
// toggle, the Copy/Paste Pan menu, and what the pan edits leave in the
// cached blocks while an audio thread reads them.
#include "tests/support/ImGuiHarness.h"
#include "tests/support/TestSession.h"

#include "audio/cache/AudioMixerState.h"
#include "model/Engine.h"
#include "model/UIState.h"
#include "model/Undo.h"
#include "ui/events/DragUndo.h"
#include "ui/inspector/BatchView.h"
#include "ui/inspector/BedLayersCard.h"
#include "ui/inspector/EventsTab.h"
#include "ui/inspector/PanPad.h"
#include "ui/inspector/PanToggle.h"
#include "ui/inspector/Panner.h"
#include "ui/inspector/ScatterPreview.h"
#include "ui/widgets/Palette.h"

#include <imgui_internal.h>

#include "tests/ui/inspector/InspectorLayout.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// [SECTION] model

TEST(PanPadModel, RadiusCentreShownValuesPointerAndPuck)
{
    // The rows fit a rim of 11 % of the given size, held within those limits: 120 gives 13.2 and
    // leaves 106.8, 40 gives 4.4 raised to 11 and leaves 29, 150 gives 16.5 cut to 16 and leaves
    // 134. At 31 the smallest rim would leave exactly 20, so none is taken.
    struct Radius {
        float given, working;
    };
    // The rim is 11..16 px and only taken when more than 20 is left.
    const Radius radii[] = {{200.0f, 184.0f}, {120.0f, 106.8f}, {40.0f, 29.0f}, {31.0f, 31.0f},
                            {30.0f, 30.0f},   {150.0f, 134.0f}, {100.0f, 89.0f}};
    for (const Radius& r : radii)
        EXPECT_FLOAT_EQ(PanPadWorkingRadius(r.given), r.working) << r.given;

    const ImVec2 c(100.0f, 50.0f);
    EXPECT_EQ(PanPadCentre(c, true).x, 91.0f) << "the strip takes 9 px";
    EXPECT_EQ(PanPadCentre(c, false).x, 100.0f);
    EXPECT_EQ(PanPadCentre(c, true).y, 50.0f);

    struct Shown {
        float x, y, h;
        float sx, sy, sh;
    };
    // Not-a-number lands on the low end of each range, -1 for the pan and 0 for the height, while
    // infinities clamp to the end they point at.
    const Shown shown[] = {
        {0.25f, -0.5f, 0.4f, 0.25f, -0.5f, 0.4f},
        {kNaN, kNaN, kNaN, -1.0f, -1.0f, 0.0f},
        {kInf, -kInf, kInf, 1.0f, -1.0f, 1.0f},
        {-4.0f, 3.0f, -2.0f, -1.0f, 1.0f, 0.0f},
    };
    for (const Shown& s : shown) {
        const PanShownValues v = PanPadShown(s.x, s.y, s.h);
        EXPECT_EQ(v.x, s.sx);
        EXPECT_EQ(v.y, s.sy);
        EXPECT_EQ(v.height, s.sh);
    }

    // Pointer to pan on a pad of half side 50: up is front, clamped.
    struct Pointer {
        ImVec2 mouse;
        float x, y;
    };
    // First row: (125 - 100) / 50 = 0.5 across, and (50 - 25) / 50 = 0.5 up, with the sign turned
    // because screen y grows downwards.
    const Pointer pointers[] = {
        {ImVec2(125.0f, 25.0f), 0.5f, 0.5f},
        {ImVec2(300.0f, 50.0f), 1.0f, 0.0f},   // past the right edge
        {ImVec2(100.0f, 400.0f), 0.0f, -1.0f}, // far below: the rear
        {ImVec2(kNaN, kNaN), -1.0f, -1.0f},
    };
    for (const Pointer& p : pointers) {
        const ImVec2 pan = PanPadPointerToPan(p.mouse, c, 50.0f);
        EXPECT_FLOAT_EQ(pan.x, p.x);
        EXPECT_FLOAT_EQ(pan.y, p.y);
    }

    // The puck is not a fixed share of the radius: a tenth at 100, but 0.15 of it at 30.
    EXPECT_FLOAT_EQ(PanPuckRadius(100.0f), 10.0f);
    EXPECT_FLOAT_EQ(PanPuckRadius(30.0f), 4.5f);
}

TEST(PanPadModel, SpeakerGainsKeepTheirPowerAndFavourTheNearest)
{
    // The squared gains must sum to 1 wherever the puck is, so moving it does not change the total
    // power. The last point checks that this holds even for input that is not a number or out of
    // range.
    const float points[][2] = {{0.0f, 1.0f}, {0.0f, 0.0f}, {-1.0f, -1.0f}, {0.3f, -0.7f}, {kNaN, 2.0f}};
    for (const auto& p : points) {
        float g[5];
        PanSpeakerGains(p[0], p[1], g);
        double sum = 0.0;
        for (float v : g)
            sum += (double)v * v;
        EXPECT_NEAR(sum, 1.0, 1e-6) << p[0] << " " << p[1];
    }
    float g[5];
    PanSpeakerGains(0.0f, 1.0f, g);
    for (int i : {0, 2, 3, 4})
        EXPECT_GT(g[1], g[i]) << "front centre is loudest on C";
    // From the middle, the left and right speakers of each pair must match: 0 with 2 in front, 3
    // with 4 at the rear.
    PanSpeakerGains(0.0f, 0.0f, g);
    EXPECT_FLOAT_EQ(g[3], g[4]);
    EXPECT_FLOAT_EQ(g[0], g[2]);
}

TEST(PanPadModel, ToggleDotForManualAndAutomaticPans)
{
    const ImVec2 c(20.0f, 20.0f);
    struct Case {
        bool manual;
        float x, y;
        float dx, dy;
    };
    // First row: 20 + 8 * 0.5 = 24 across and 20 - 8 * 0.5 = 16 down. The second clamps to 1 and
    // -1 before scaling, which gives 28 both ways. The last shows that an automatic pan ignores
    // its stored x and y.
    const Case cases[] = {
        {true, 0.5f, 0.5f, 24.0f, 16.0f},
        {true, 3.0f, -3.0f, 28.0f, 28.0f},
        {true, kNaN, kNaN, 12.0f, 28.0f}, // not a number counts as -1 both ways
        {false, 0.7f, -0.7f, 20.0f, 12.0f}, // automatic: the front, top centre
    };
    for (const Case& k : cases) {
        const ImVec2 d = PanToggleDot(c, 8.0f, k.manual, k.x, k.y);
        EXPECT_FLOAT_EQ(d.x, k.dx) << (&k - cases);
        EXPECT_FLOAT_EQ(d.y, k.dy) << (&k - cases);
    }
}

// [SECTION] the pad, scripted

struct PanPadScript : ::testing::Test {
    ImGuiHarness h{ImVec2(1280, 800)};
    UILayout layout;

    void SetUp() override
    {
        ResetSessionForTest();
        ResetInspectorDrags();
        DragUndoEnd();
        ResetPanClipboard();
        g_scPreview = ScatterPreview();
        g_panPadFrame = PanPadFrame();
        layout = InspectorTestLayout();
        ui.panViewOpen = true;
    }
    void TearDown() override
    {
        ui.panViewOpen = false;
        // Cleared here so that the hook is gone even when an ASSERT leaves a test early: the log
        // it writes to is a local of that test.
        g_panPasteLockSeen = nullptr;
        ResetPanClipboard();
        DragUndoEnd();
        ResetSessionForTest();
    }
    // Appends an event, makes it the whole selection and returns its index. Starts are 3 s apart
    // and lengths 2 s, so the events do not overlap. After several calls only the last one is
    // selected, and tests that need another selection set it themselves.
    int Add(bool manual, float x, float y, float z)
    {
        SyncEvent ev;
        ev.shape = ShapeType::Fill;
        ev.time = 1.0f + 3.0f * (float)eng.events.size();
        ev.duration = 2.0f;
        ev.weight.fill(0.5f);
        ev.panManual = manual;
        ev.panX = x;
        ev.panY = y;
        ev.panZ = z;
        eng.events.push_back(ev);
        const int i = (int)eng.events.size() - 1;
        ui.selectedEvents = {i};
        ui.selectionAnchor = i;
        return i;
    }
    // Runs one whole frame of the Events tab. Input set on the harness takes effect only in a
    // following Draw, which also refreshes g_panPadFrame.
    void Draw()
    {
        h.Frame([&] { DrawEventsTab(ImGui::GetWindowDrawList(), layout); });
    }
    // Move, press and release each get their own frame, so the control is already hovered when the
    // button goes down and the two button changes are seen separately.
    void Press(ImVec2 p, int button)
    {
        h.MoveMouse(p.x, p.y);
        Draw();
        h.MouseDown(button);
        Draw();
        h.MouseUp(button);
        Draw();
    }
    static ImVec2 Mid(ImVec2 a, ImVec2 b) { return ImVec2(0.5f * (a.x + b.x), 0.5f * (a.y + b.y)); }
    static const SyncEvent& Ev(int i) { return eng.events.View()[(size_t)i]; }
};

TEST_F(PanPadScript, ADragPastTheRightEdgePinsXToOneInOneStep)
{
    const int ei = Add(false, 0.0f, 1.0f, 0.0f);
    Draw();
    // Copied because later draws rewrite the global; the whole gesture is then measured from one
    // fixed layout.
    const PanPadFrame f = g_panPadFrame;
    ASSERT_TRUE(f.drawn);
    ASSERT_TRUE(f.strip);
    h.MoveMouse(f.centre.x, f.centre.y);
    Draw();
    h.MouseDown(0);
    Draw();
    // The last move is 2 radii right and half a radius up, so x clamps to 1 while y ends at 0.5.
    for (int k = 1; k <= 4; k++) {
        h.MoveMouse(f.centre.x + 0.5f * f.r * (float)k, f.centre.y - 0.125f * f.r * (float)k);
        Draw();
    }
    h.MouseUp(0);
    Draw();
    EXPECT_TRUE(Ev(ei).panManual);
    EXPECT_EQ(Ev(ei).panX, 1.0f);
    EXPECT_NEAR(Ev(ei).panY, 0.5f, 0.02f) << "up is front";
    // All the moves between press and release share one undo step, so a single Undo goes back to
    // the automatic pan.
    EXPECT_EQ(g_undoStack.size(), 1u);
    EXPECT_TRUE(ui.projectModified);
    ASSERT_TRUE(Undo());
    EXPECT_FALSE(Ev(ei).panManual);
}

TEST_F(PanPadScript, TheCentreSpeakerSnapsFrontCentreAndASecondClickRecordsNothing)
{
    const int ei = Add(true, 0.5f, -0.5f, 0.3f);
    Draw();
    const PanPadFrame f = g_panPadFrame;
    // Ties index 1 to the label, as the rectangles below are picked by index.
    ASSERT_STREQ(kPanSpeakers[1].label, "C");
    const ImVec2 c = Mid(f.speakerMin[1], f.speakerMax[1]);
    EXPECT_LT(c.y, f.centre.y - f.r) << "front speakers sit above the pad";
    EXPECT_GT(Mid(f.speakerMin[3], f.speakerMax[3]).y, f.centre.y + f.r) << "rear ones below";
    Press(c, 0);
    EXPECT_EQ(Ev(ei).panX, 0.0f);
    EXPECT_EQ(Ev(ei).panY, 1.0f);
    EXPECT_EQ(Ev(ei).panZ, 0.3f) << "a speaker keeps the height";
    EXPECT_EQ(g_undoStack.size(), 1u);
    Press(c, 0);
    EXPECT_EQ(g_undoStack.size(), 1u) << "nothing moved: no step";
    // The Rs speaker: another step.
    Press(Mid(f.speakerMin[4], f.speakerMax[4]), 0);
    EXPECT_EQ(Ev(ei).panX, 1.0f);
    EXPECT_EQ(Ev(ei).panY, -1.0f);
    EXPECT_EQ(g_undoStack.size(), 2u);
}

TEST_F(PanPadScript, TheStripShowsItsHeightAndARightClickZeroesItUndoably)
{
    const int ei = Add(true, 0.2f, 0.2f, 0.4f);
    Draw();
    const PanPadFrame f = g_panPadFrame;
    const ImVec2 s = Mid(f.stripMin, f.stripMax);
    EXPECT_EQ(f.stripMax.x - f.stripMin.x, 14.0f);
    EXPECT_EQ(f.stripMax.y - f.stripMin.y, 2.0f * f.r);
    h.MoveMouse(s.x, s.y);
    Draw();
    Draw();
    EXPECT_STREQ(g_panPadFrame.tooltip, "Height: 40%");
    // The recorded text alone does not show that a tooltip came up, so ImGui's own windows are
    // searched for an active one.
    bool tip = false;
    for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows)
        tip |= w->Active && (w->Flags & ImGuiWindowFlags_Tooltip);
    EXPECT_TRUE(tip);

    Press(s, 1);
    EXPECT_EQ(Ev(ei).panZ, 0.0f);
    EXPECT_EQ(g_undoStack.size(), 1u);
    Press(s, 1);
    EXPECT_EQ(g_undoStack.size(), 1u) << "already at 0";
    ASSERT_TRUE(Undo());
    EXPECT_EQ(Ev(ei).panZ, 0.4f);
    ui.selectedEvents = {ei}; // undo clears the selection
    ui.selectionAnchor = ei;
    // Drops the history so far, so the step counts below start from zero.
    ClearUndoHistory();

    // A drag up the strip: three quarters high, one step.
    h.MoveMouse(s.x, f.stripMax.y - 1.0f);
    Draw();
    h.MouseDown(0);
    Draw();
    // The strip's bottom is 0 and its top 1, so a point three quarters of the way up reads 0.75.
    h.MoveMouse(s.x, f.stripMax.y - 0.75f * (f.stripMax.y - f.stripMin.y));
    Draw();
    h.MouseUp(0);
    Draw();
    EXPECT_NEAR(Ev(ei).panZ, 0.75f, 0.01f);
    EXPECT_EQ(g_undoStack.size(), 1u);

    // A right-click on the pad returns the pan to automatic, one step.
    Press(f.centre, 1);
    // The pad's reset clears the height too, although the click was not on the strip. The count of
    // 2 includes the drag before it.
    EXPECT_FALSE(Ev(ei).panManual);
    EXPECT_EQ(Ev(ei).panZ, 0.0f);
    EXPECT_EQ(g_undoStack.size(), 2u);
}

// Empty callbacks for direct PanPad calls: the pad needs non-null pan and reset functions to draw,
// and the height one decides whether there is a strip.
void PanPadTestPan(float, float) {}
void PanPadTestReset() {}
void PanPadTestHeight(float) {}

TEST_F(PanPadScript, WithoutAHeightCallbackThereIsNoStripAndThePadIsCentred)
{
    const ImVec2 c(300.0f, 300.0f);
    h.Frame([&] { PanPad(c, 120.0f, "##t", 0.0f, 0.0f, 0.0f, PanPadTestPan, PanPadTestReset, nullptr, 0); });
    EXPECT_TRUE(g_panPadFrame.drawn);
    EXPECT_FALSE(g_panPadFrame.strip);
    EXPECT_EQ(g_panPadFrame.centre.x, 300.0f);
    // The given size of 120 loses its 13.2 px rim. The centre stays at 300 here, and moves 9 px
    // left to 291 once the strip is there.
    EXPECT_FLOAT_EQ(g_panPadFrame.r, 106.8f);
    EXPECT_EQ(g_panPadFrame.puckFill, kPanDefaultPuck) << "colour 0 takes the default puck";
    EXPECT_TRUE(h.HasColour(kPanDefaultPuck));
    h.Frame([&] { PanPad(c, 120.0f, "##t", 0.0f, 0.0f, 0.0f, PanPadTestPan, PanPadTestReset, PanPadTestHeight, 0); });
    EXPECT_TRUE(g_panPadFrame.strip);
    EXPECT_EQ(g_panPadFrame.centre.x, 291.0f);
    // The pan and reset callbacks are required.
    h.Frame([&] { PanPad(c, 120.0f, "##t", 0.0f, 0.0f, 0.0f, nullptr, PanPadTestReset, nullptr, 0); });
    // The two frames before left drawn true, so false shows that the refused call clears the
    // record instead of leaving it stale.
    EXPECT_FALSE(g_panPadFrame.drawn);
}

// [SECTION] toggle and menu

TEST_F(PanPadScript, TheOpenToggleIsAccentAndItsMenuCopiesThenPastes)
{
    const int a = Add(true, -0.4f, 0.6f, 0.5f);
    const int b = Add(false, 0.0f, 1.0f, 0.0f);
    ui.selectedEvents = {b};
    ui.selectionAnchor = b;
    Draw();
    EXPECT_TRUE(h.HasColour(Col::WithAlpha(Col::Accent, 130))) << "the open panner's toggle";
    const ImVec2 pos(40.0f, 40.0f);
    ImVec2 mid;
    // The button has to be ImGui's last item when its rectangle is read, and the menu call comes
    // straight after it in the same frame. The first run is there to learn mid, before the mouse
    // can be sent to it.
    auto toggle = [&](bool batch, int ei) {
        h.Frame([&] {
            PannerToggleButton(pos, false, 0.0f, 0.0f);
            mid = Mid(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
            PanContextMenu(batch, ei);
        });
    };
    toggle(false, b);
    // Emptied so that open can only come from the right-click that follows.
    g_panMenuFrame = PanMenuFrame();
    h.MoveMouse(mid.x, mid.y);
    toggle(false, b);
    h.MouseDown(1);
    toggle(false, b);
    h.MouseUp(1);
    toggle(false, b);
    ASSERT_TRUE(g_panMenuFrame.open);
    EXPECT_TRUE(g_panMenuFrame.copyEnabled);
    EXPECT_FALSE(g_panMenuFrame.pasteEnabled) << "nothing copied yet";
    EXPECT_FALSE(PastePanEnabled(true, -1));

    CopyPan(a);
    EXPECT_TRUE(PastePanEnabled(true, -1)) << "a batch with one selected";
    EXPECT_TRUE(PastePanEnabled(false, b));
    // An index past the last event disables Paste even with a full clipboard.
    EXPECT_FALSE(PastePanEnabled(false, 99));
    ui.selectedEvents.clear();
    EXPECT_FALSE(PastePanEnabled(true, -1));
    ui.selectedEvents = {b};
    PastePan(false, b);
    EXPECT_TRUE(Ev(b).panManual);
    EXPECT_EQ(Ev(b).panX, -0.4f);
    EXPECT_EQ(Ev(b).panZ, 0.5f);
    EXPECT_EQ(g_undoStack.size(), 1u);
}

// Paste walks its targets in index order, each under the cache mutex: the
// recorder sees lock then unlock per target, the blocks still old at the
// lock and placed by the unlock.
struct PasteLockLog {
    int target;
    bool locking;
    float blockX; // the target's first cached block, as seen then
};
std::vector<PasteLockLog>* g_pasteLog = nullptr;

// Installed as a plain function pointer, so it reaches its log through g_pasteLog, which must be
// set before a paste runs. It notes the pan of the target's first block, or not-a-number when the
// target has none.
void RecordPasteLock(int target, bool locking)
{
    float x = kNaN;
    for (const CachedAudio& b : mixer.blocks)
        if (b.eventIndex == target) {
            x = b.panX;
            break;
        }
    g_pasteLog->push_back({target, locking, x});
}

TEST_F(PanPadScript, PasteClampsAManualClipboardAndResetsToAnAutomaticOne)
{
    for (int k = 0; k < 3; k++)
        Add(true, 0.1f * (float)k, 0.2f, 0.3f);
    {
        std::lock_guard<std::mutex> lock(mixer.cacheMutex);
        // Neither the blocks nor the selection are in index order, so the order 0, 2 in the log
        // can only come from Paste sorting out its targets itself.
        for (int k : {2, 0, 1}) {
            CachedAudio blk;
            blk.eventIndex = k;
            blk.panX = 0.5f;
            mixer.blocks.push_back(std::move(blk));
        }
    }
    ui.selectedEvents = {2, 0, 7}; // 7 names no event
    std::vector<PasteLockLog> log;
    g_pasteLog = &log;
    g_panPasteLockSeen = RecordPasteLock;

    struct Case {
        PanClipboard clip;
        bool manual;
        float x, y, z;
    };
    // An automatic clipboard ignores its numbers and gives the front default 0, 1, 0. In a manual
    // one, a value that is not finite takes that same default, so minus infinity in x becomes 0
    // and not -1, while finite values clamp: 3, -3, 2 becomes 1, -1, 1.
    const Case cases[] = {
        {{false, 0.6f, -0.6f, 0.9f}, false, 0.0f, 1.0f, 0.0f},
        {{true, kNaN, kInf, -0.5f}, true, 0.0f, 1.0f, 0.0f},
        {{true, -kInf, kNaN, kNaN}, true, 0.0f, 1.0f, 0.0f},
        {{true, 3.0f, -3.0f, 2.0f}, true, 1.0f, -1.0f, 1.0f},
        {{true, -0.25f, 0.75f, 0.5f}, true, -0.25f, 0.75f, 0.5f},
    };
    for (const Case& c : cases) {
        const size_t n = (size_t)(&c - cases);
        // The clipboard is filled through Copy from a scratch event.
        eng.events.push_back(SyncEvent());
        SyncEvent& scratch = eng.events[eng.events.size() - 1];
        scratch.panManual = c.clip.manual;
        scratch.panX = c.clip.x;
        scratch.panY = c.clip.y;
        scratch.panZ = c.clip.z;
        CopyPan((int)eng.events.size() - 1);
        // The scratch event goes before the paste, which shows that the clipboard holds values and
        // not an index.
        eng.events.pop_back();
        ClearUndoHistory();
        ui.projectModified = false;
        log.clear();
        PastePan(true, -1);
        for (int t : {0, 2}) {
            EXPECT_EQ(Ev(t).panManual, c.manual) << n;
            EXPECT_EQ(Ev(t).panX, c.x) << n;
            EXPECT_EQ(Ev(t).panY, c.y) << n;
            EXPECT_EQ(Ev(t).panZ, c.z) << n;
        }
        EXPECT_EQ(Ev(1).panX, 0.1f) << "not selected";
        EXPECT_EQ(g_undoStack.size(), 1u) << n;
        EXPECT_TRUE(ui.projectModified) << n;
        // Two targets with a lock and an unlock each; the selected index 7 leaves no entry.
        ASSERT_EQ(log.size(), 4u) << n;
        const int order[4] = {0, 0, 2, 2};
        for (size_t k = 0; k < 4; k++) {
            EXPECT_EQ(log[k].target, order[k]) << n;
            EXPECT_EQ(log[k].locking, k % 2 == 0) << n;
        }
        // Entry 1 is the unlock of target 0, so its block must already carry the new pan there.
        EXPECT_EQ(log[1].blockX, c.manual ? c.x : 0.0f) << "placed before the unlock";
        for (const CachedAudio& blk : mixer.blocks) {
            if (blk.eventIndex == 1) {
                EXPECT_EQ(blk.panX, 0.5f);
            } else {
                EXPECT_EQ(blk.panManual, c.manual);
            }
        }
        // Put the blocks back to tell the next case's placement apart.
        std::lock_guard<std::mutex> lock(mixer.cacheMutex);
        for (CachedAudio& blk : mixer.blocks)
            blk.panX = 0.5f;
    }
    g_pasteLog = nullptr;
}

// [SECTION] the inspector's actions

TEST(InspectorActions, BedLayerMovesOnAllFourListsAndAScatterSpreadsWithDistance)
{
    SyncEvent ev;
    ev.pinnedFiles = {"a", "b", "c"};
    ev.pinnedFileIds = {"ia", "ib", "ic"};
    ev.bedLayerLoop = {1, 0, 0};
    ev.bedLayerWeight = {0.1f, 0.2f, 0.3f};
    // The four lists are parallel, one entry per layer at the same index. Every move has to be
    // made on all of them, or a layer would end up with another one's file, loop flag or weight.
    auto moveAll = [&](int a, int b) {
        MoveBedLayerEntry(a, b, ev.pinnedFiles);
        MoveBedLayerEntry(a, b, ev.pinnedFileIds);
        MoveBedLayerEntry(a, b, ev.bedLayerLoop);
        MoveBedLayerEntry(a, b, ev.bedLayerWeight);
    };
    // A destination past the end means the last place, so the first layer goes to the back and the
    // others move up.
    moveAll(0, 5);
    EXPECT_EQ(ev.pinnedFiles, (std::vector<std::string>{"b", "c", "a"}));
    EXPECT_EQ(ev.pinnedFileIds, (std::vector<std::string>{"ib", "ic", "ia"}));
    EXPECT_EQ(ev.bedLayerLoop, (std::vector<uint8_t>{0, 0, 1}));
    EXPECT_EQ(ev.bedLayerWeight, (std::vector<float>{0.2f, 0.3f, 0.1f}));
    moveAll(3, 0);
    EXPECT_EQ(ev.pinnedFiles, (std::vector<std::string>{"b", "c", "a"})) << "from past the end: nothing";

    // A Scatter's block spread (the landed block names it elevation):
    // atan2(1, max(distance, 0.05)) within 17.5 deg .. 1.4 rad.
    ev.shape = ShapeType::Scatter;
    ev.panManual = true;
    struct Spread {
        float x, y, angle;
    };
    // At the centre the distance is raised to 0.05, and atan2(1, 0.05) is about 1.52, cut to 1.4.
    // At the corner the distance is 1.414, which gives about 0.615 rad, above the lower limit of
    // about 0.305.
    const Spread spreads[] = {{0.0f, 0.0f, 1.4f}, {1.0f, 1.0f, std::atan2(1.0f, std::sqrt(2.0f))}};
    for (const Spread& s : spreads) {
        ev.panX = s.x;
        ev.panY = s.y;
        CachedAudio b;
        AudioMixerState::ResolveBlockPlacement(b, &ev);
        EXPECT_NEAR(b.elevation, s.angle, 1e-6f) << s.x;
    }
    EXPECT_NEAR(std::atan2(1.0f, std::sqrt(2.0f)), 0.615f, 1e-3f);
}

// [SECTION] threads

// Paste and pad drags rewrite the cached blocks while a stand-in audio
// thread reads them under the cache mutex it only tries.
TEST_F(PanPadScript, PasteAndPadDragsRaceNoAudioReader)
{
    const int a = Add(true, 0.3f, 0.3f, 0.2f);
    const int b = Add(false, 0.0f, 1.0f, 0.0f);
    {
        std::lock_guard<std::mutex> lock(mixer.cacheMutex);
        for (int k = 0; k < 4; k++) {
            CachedAudio blk;
            // Even blocks belong to a and odd ones to b, so a paste to both rewrites every block
            // the reader walks.
            blk.eventIndex = k % 2 ? b : a;
            mixer.blocks.push_back(std::move(blk));
        }
    }
    ui.selectedEvents = {a, b};
    ui.selectionAnchor = b;
    CopyPan(a);
    std::atomic<bool> stop{false};
    std::atomic<int> passes{0};
    std::thread reader([&] {
        float sink = 0.0f;
        while (!stop.load()) {
            // When an edit holds the mutex the reader skips the pass instead of waiting, and
            // passes counts only the walks that got the lock.
            std::unique_lock<std::mutex> lock(mixer.cacheMutex, std::try_to_lock);
            if (!lock.owns_lock())
                continue;
            for (const CachedAudio& blk : mixer.blocks)
                sink += blk.panX + blk.azimuth + blk.spread;
            passes++;
        }
        (void)sink;
    });
    // Waits until the reader has finished one walk, so the edits below really overlap with a
    // running thread.
    while (passes.load() == 0)
        std::this_thread::yield();
    Draw();
    const PanPadFrame f = g_panPadFrame;
    h.MoveMouse(f.centre.x, f.centre.y);
    Draw();
    h.MouseDown(0);
    // Pastes fall on k = 0, 8, 16, 24 and 32, each putting x back to the copied 0.3 in mid-drag.
    // The moves after the last one win, and k = 39 ends at 0.02 * 39 = 0.78.
    for (int k = 0; k < 40; k++) {
        h.MoveMouse(f.centre.x + f.r * 0.02f * (float)k, f.centre.y);
        Draw();
        if (k % 8 == 0)
            PastePan(true, -1);
    }
    h.MouseUp(0);
    Draw();
    // The flag must be set before the join, or the reader loops for ever. Keep any ASSERT out of
    // the stretch between starting the thread and joining it: an early return would destroy a
    // joinable std::thread, which ends the whole program.
    stop = true;
    reader.join();
    EXPECT_TRUE(Ev(b).panManual);
    EXPECT_NEAR(Ev(b).panX, 0.78f, 0.02f);
}

} // namespace

// The pan view of the single view: the values handed to the pad, its
// callbacks and their undo steps, the placement written into the cached
// blocks, the muted veil, and the scatter preview's runs, flashes and listener.
#include "tests/support/ImGuiHarness.h"
#include "tests/support/TestSession.h"

#include "audio/cache/AudioMixerState.h"
#include "model/Engine.h"
#include "model/UIState.h"
#include "model/Undo.h"
#include "ui/events/DragUndo.h"
#include "ui/inspector/BedLayersCard.h"
#include "ui/inspector/EventsTab.h"
#include "ui/inspector/Panner.h"
#include "ui/inspector/ScatterPreview.h"
#include "ui/inspector/PanPad.h"
#include "ui/widgets/Palette.h"
#include "ui/widgets/WeightColors.h"

#include "tests/ui/inspector/InspectorLayout.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <thread>

namespace {

// Checks how an event's pan fields travel from the model to the pad and back, and on into the
// mixer's cached blocks. The plain tests call the value, colour and geometry functions directly
// with tables of inputs and expected results. The fixture tests share the session globals: they
// append an event, which also selects it, then either call a pan callback or draw the tab and
// steer the pad with a simulated mouse. Results are read from the events, the undo stack and the
// frame records that drawing fills in, so a draw has to come before any assertion on those
// records. The last test runs the callbacks against a second thread that reads the blocks.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

struct PannerTest : ::testing::Test {
    ImGuiHarness h{ImVec2(1280, 800)};
    UILayout layout;

    // These globals outlive a single test in the same process, so they are put back both here and
    // in TearDown. A drag or preview left over from another test would otherwise change the undo
    // counts and runs checked here.
    void SetUp() override
    {
        ResetSessionForTest();
        ResetInspectorDrags();
        DragUndoEnd();
        g_scPreview = ScatterPreview();
        // With an empty record, drawn stays false until a pad is really drawn in this test, which
        // is what the small panel test relies on.
        g_panPadFrame = PanPadFrame();
        layout = InspectorTestLayout();
        ui.panViewOpen = true;
    }
    void TearDown() override
    {
        ui.panViewOpen = false;
        g_scPreview = ScatterPreview();
        DragUndoEnd();
        ResetSessionForTest();
    }
    // Appends an event lasting from 1 s to 3 s, makes it the only selected one and the anchor, and
    // returns its index. The pan callbacks take no index and act on the anchor, so a second call
    // also redirects them to the newer event.
    int Add(ShapeType shape)
    {
        SyncEvent ev;
        ev.shape = shape;
        ev.time = 1.0f;
        ev.duration = 2.0f;
        ev.weight.fill(0.5f);
        eng.events.push_back(ev);
        const int i = (int)eng.events.size() - 1;
        ui.selectedEvents = {i};
        ui.selectionAnchor = i;
        return i;
    }
    // Two cached blocks of event ei.
    static void AddBlocks(int ei)
    {
        // The blocks are shared with the audio side, so even the test setup changes them only
        // under the cache mutex.
        std::lock_guard<std::mutex> lock(mixer.cacheMutex);
        for (int r = 0; r < 2; r++) {
            CachedAudio b;
            b.eventIndex = ei;
            b.resultIndex = r;
            mixer.blocks.push_back(std::move(b));
        }
    }
    void Draw()
    {
        h.Frame([&] { DrawEventsTab(ImGui::GetWindowDrawList(), layout); });
    }
    static const SyncEvent& Ev(int i) { return eng.events.View()[(size_t)i]; }
    // A point of the disc in pad units (x right, y front).
    static ImVec2 DiscPoint(float x, float y)
    {
        // Uses the centre and radius recorded by the last drawn pad, so a frame must have been
        // drawn first. Screen y grows downwards, hence the minus: with centre y 200 and radius
        // 100, front 0.5 lands at 150.
        const PanPadFrame& p = g_panPadFrame;
        return ImVec2(p.centre.x + x * p.r, p.centre.y - y * p.r);
    }
    // Plays a whole gesture with a frame after each input change, since ImGui sees input once per
    // frame: hover, press, four equal moves, release. From 0 to 100 the moves stop at 25, 50, 75
    // and 100, so several frames change the pan within one drag.
    void Drag(ImVec2 from, ImVec2 to)
    {
        h.MoveMouse(from.x, from.y);
        Draw();
        h.MouseDown(0);
        Draw();
        for (int k = 1; k <= 4; k++) {
            h.MoveMouse(from.x + (to.x - from.x) * (float)k / 4.0f, from.y + (to.y - from.y) * (float)k / 4.0f);
            Draw();
        }
        h.MouseUp(0);
        Draw();
    }
};

// [SECTION] values

TEST(PannerValues, NonFiniteFieldsReachThePadClamped)
{
    struct Case {
        bool manual;
        float x, y, z;
        float px, py, ph;
    };
    // The last three rows also fix which bound is chosen. NaN ends at the lower bound for x and
    // height but at 1 for y, and minus infinity in y ends at 1 as well.
    const Case cases[] = {
        {false, 0.7f, -0.2f, 0.9f, 0.0f, 1.0f, 0.0f}, // automatic: front centre, height 0
        {true, 0.5f, -0.25f, 0.3f, 0.5f, -0.25f, 0.3f},
        {true, kNaN, kNaN, kNaN, -1.0f, 1.0f, 0.0f},
        {true, kInf, -kInf, kInf, 1.0f, 1.0f, 1.0f},
        {true, -3.0f, 2.0f, -1.0f, -1.0f, 1.0f, 0.0f},
    };
    for (const Case& c : cases) {
        SyncEvent ev;
        ev.panManual = c.manual;
        ev.panX = c.x;
        ev.panY = c.y;
        ev.panZ = c.z;
        const PanPadValues v = PanPadValuesOf(ev);
        // The streamed pointer difference is the row's index, so a failure names the case.
        EXPECT_EQ(v.x, c.px) << (&c - cases);
        EXPECT_EQ(v.y, c.py) << (&c - cases);
        EXPECT_EQ(v.height, c.ph) << (&c - cases);
    }
}

TEST(PannerValues, PadColourFollowsTheMeanWeightWithItsOffset)
{
    SyncEvent ev;
    ev.weight.fill(0.3f);
    ev.weightOffset = 0.2f;
    // The offset is added to each weight before the colour is looked up: 0.3 + 0.2 gives 0.5.
    EXPECT_EQ(PanPadColour(ev), Col::WithAlpha(Col::WeightColor(0.5f), 0xFF));
    // Each value is clamped before the mean: half at 1.4 counts as 1.
    for (int k = 0; k < 128; k++)
        ev.weight[(size_t)k] = 1.2f;
    // The expected mean is 0.75. Clamping after the mean instead would give (1.4 + 0.5) / 2 = 0.95
    // and another colour.
    EXPECT_EQ(PanPadColour(ev), Col::WithAlpha(Col::WeightColor(0.5f * 1.0f + 0.5f * 0.5f), 0xFF));
}

TEST(PannerGeometry, AreaAndRadiiAndTheListenerClamp)
{
    InspectorMetrics m;
    m.pad = 10.0f;
    m.gap = 6.0f;
    m.bs = 24.0f;
    m.contentWidth = 400.0f;
    struct Case {
        float panelHeight;
        float radius;
        bool shown;
    };
    // Height 600: area 370 wide, 600 - 40 - 40 = 520 high; r = min(520, 352) / 2 - 8.
    const Case cases[] = {{600.0f, 168.0f, true}, {160.0f, 32.0f, true}, {128.0f, 16.0f, false}, {50.0f, -23.0f, false}};
    // The other rows follow the same sum with the height as the smaller side: 160 leaves 80, so 80
    // / 2 - 8 = 32, and 50 leaves -30, so the radius goes down to -23. The pad is still shown at
    // radius 32 but no longer at 16.
    for (const Case& c : cases) {
        const PanPadArea a = PanPadAreaFor(m, c.panelHeight);
        EXPECT_FLOAT_EQ(a.radius, c.radius) << c.panelHeight;
        EXPECT_EQ(a.padShown, c.shown) << c.panelHeight;
    }
    const ImVec2 c(100.0f, 100.0f);
    struct Ring {
        float ri, ox, oy;
        float x, y, radius;
    };
    // The centre is held 3.5 + m inside the edge on each axis, and the ring's radius is m + 1.5.
    // With ri 30 that margin is 8: offset 0.5 gives 115 untouched, while offset 1 would give 130
    // and is held at 122.
    const Ring rings[] = {
        {100.0f, 0.0f, 1.0f, 100.0f, 13.5f, 11.5f},  // straight ahead: held 3.5 + 10 inside the top
        {100.0f, 0.0f, 0.0f, 100.0f, 100.0f, 11.5f},
        {100.0f, -1.0f, -1.0f, 13.5f, 186.5f, 11.5f},
        {30.0f, 0.5f, 0.0f, 115.0f, 100.0f, 6.0f},   // m = 4.5 at small radii
        {30.0f, 1.0f, 0.0f, 122.0f, 100.0f, 6.0f},
    };
    for (const Ring& r : rings) {
        const ListenerRing l = ListenerRingFor(c, r.ri, r.ox, r.oy);
        EXPECT_FLOAT_EQ(l.centre.x, r.x) << r.ri << " " << r.ox << " " << r.oy;
        EXPECT_FLOAT_EQ(l.centre.y, r.y) << r.ri << " " << r.ox << " " << r.oy;
        EXPECT_FLOAT_EQ(l.radius, r.radius);
    }
}

TEST(PannerGeometry, ParticlePlacementRadiusAndAlpha)
{
    const ImVec2 c(200.0f, 200.0f);
    const float ri = 100.0f;
    // Repeats the hash that spreads particles from front to back: the fractional part of a large
    // sine, stretched to the range -1 to 1. It depends on depth alone, so a flash keeps its place
    // from frame to frame, and depths below 0.5 share one value.
    auto jitterY = [](float depth) {
        const float d = std::max(depth, 0.5f);
        const float s = std::sin(d * 127.1f + 311.7f) * 43758.547f;
        return 2.0f * (s - std::floor(s)) - 1.0f;
    };
    struct Case {
        ScatterPreviewFlash p;
        float ox, oy;
        bool drawn;
        float x;  // pad units
        float arc;
        int alpha;
    };
    const Case cases[] = {
        // In the middle, near and loud: brightest.
        {{5.0f, 0.0f, 1.0f, 1.0f, 1.0f}, 0.0f, 0.0f, true, 0.0f, 0.86f, 190},
        // Lateral 10 is u = 20: one full unit right; far (hypot 20.02): dimmer,
        // (0.6 / (18.52 x 0.125 + 1) + 0.4) x 190 = 110.4.
        {{10.0f, 0.0f, 1.0f, 1.0f, 1.0f}, 0.0f, 0.0f, true, 1.0f, 0.86f, 110},
        // Shifted by the listener and clamped to the pad's edge.
        {{10.0f, 0.0f, 1.0f, 1.0f, 1.0f}, 0.5f, 0.0f, true, 1.0f, 0.86f, 110},
        {{0.0f, 0.0f, 1.0f, 1.0f, 1.0f}, -0.5f, 0.0f, true, -1.0f, 0.86f, 110},
        // Silent: alpha 0, skipped.
        {{5.0f, 0.0f, 1.0f, 0.0f, 1.0f}, 0.0f, 0.0f, false, 0.0f, 1.46f, 0},
        // A negative size makes R below 1: not drawn.
        {{5.0f, 0.0f, 1.0f, 1.0f, -1.0f}, 0.0f, 0.0f, false, 0.0f, 0.0f, 0},
    };
    for (const Case& k : cases) {
        const PadParticleMark m = PlacePadParticle(k.p, c, ri, k.ox, k.oy);
        const size_t n = (size_t)(&k - cases);
        EXPECT_EQ(m.drawn, k.drawn) << n;
        // Only the row with the negative size stops here. The silent row is not drawn either, but
        // its position, arc radius and zero alpha are still compared.
        if (!k.drawn && k.arc == 0.0f)
            continue;
        EXPECT_NEAR(m.pos.x, c.x + k.x * ri, 1e-3f) << n;
        // The listener's offset is added before the clamp, so a particle pushed past the rim stays
        // on it instead of leaving the pad.
        const float y = std::clamp(k.oy + jitterY(k.p.depth), -1.0f, 1.0f);
        EXPECT_NEAR(m.pos.y, c.y - y * ri, 1e-3f) << n;
        EXPECT_NEAR(m.arcRadius, k.arc, 1e-5f) << n;
        EXPECT_EQ(m.alpha, k.alpha) << n;
    }
}

// [SECTION] callbacks

TEST_F(PannerTest, AnAutomaticEventSitsFrontCentreAndResetLeavesItAlone)
{
    const int ei = Add(ShapeType::Fill);
    eng.events[(size_t)ei].panX = 0.8f; // stale values of an automatic pan
    Draw();
    ASSERT_TRUE(g_pannerFrame.padDrawn);
    EXPECT_EQ(g_pannerFrame.values.x, 0.0f);
    EXPECT_EQ(g_pannerFrame.values.y, 1.0f);
    EXPECT_EQ(g_pannerFrame.values.height, 0.0f);

    // Resetting a pan that is already automatic must leave no undo step, no modified flag and even
    // the stale panX as it was.
    OnEventPanReset();
    EXPECT_TRUE(g_undoStack.empty());
    EXPECT_FALSE(ui.projectModified);
    EXPECT_EQ(Ev(ei).panX, 0.8f) << "nothing changed";

    // Manual: one step, back to front centre at height 0.
    eng.events[(size_t)ei].panManual = true;
    eng.events[(size_t)ei].panZ = 0.6f;
    OnEventPanReset();
    EXPECT_EQ(g_undoStack.size(), 1u);
    EXPECT_FALSE(Ev(ei).panManual);
    EXPECT_EQ(Ev(ei).panX, 0.0f);
    EXPECT_EQ(Ev(ei).panY, 1.0f);
    EXPECT_EQ(Ev(ei).panZ, 0.0f);
    EXPECT_TRUE(ui.projectModified);
}

TEST_F(PannerTest, MoveAndHeightMakeThePanManualAndReachTheBlocks)
{
    const int ei = Add(ShapeType::Spot);
    AddBlocks(ei);
    eng.events[(size_t)ei].panZ = 0.7f;
    // The callback is called directly, without a pad drag around it, so the undo stack has to stay
    // empty.
    OnEventPanMove(-0.5f, 0.5f);
    EXPECT_TRUE(Ev(ei).panManual);
    EXPECT_EQ(Ev(ei).panZ, 0.0f) << "a move from automatic starts at height 0";
    EXPECT_EQ(Ev(ei).panX, -0.5f);
    EXPECT_TRUE(ui.projectModified);
    EXPECT_TRUE(g_undoStack.empty()) << "the pad records the drag's step";
    for (const CachedAudio& b : mixer.blocks) {
        EXPECT_TRUE(b.panManual);
        EXPECT_EQ(b.panX, -0.5f);
        // The angle is positive to the left: for x = -0.5 and y = 0.5 the expected value is
        // atan2(0.5, 0.5), a quarter of pi.
        EXPECT_NEAR(b.azimuth, std::atan2(0.5f, 0.5f), 1e-6f);
    }

    const int other = Add(ShapeType::Spot);
    eng.events[(size_t)other].panX = 0.4f;
    // Height on an automatic pan also starts from front centre, so the stale panX of 0.4 is
    // dropped and not turned into a manual position.
    OnEventPanHeight(0.25f);
    EXPECT_TRUE(Ev(other).panManual);
    EXPECT_EQ(Ev(other).panX, 0.0f);
    EXPECT_EQ(Ev(other).panY, 1.0f);
    EXPECT_EQ(Ev(other).panZ, 0.25f);
    EXPECT_EQ(mixer.blocks[0].panX, -0.5f) << "another event's blocks keep theirs";
}

TEST_F(PannerTest, ADragOnThePadIsOneUndoStepAndAMutedPadIsVeiledAndInert)
{
    const int ei = Add(ShapeType::Bloom);
    Draw();
    ASSERT_TRUE(g_panPadFrame.drawn);
    // The pan follows the pointer itself, not the distance dragged. The automatic pan starts at y
    // = 1, so adding the drag's -0.5 would end at 0.5, while -0.5 is expected. The tolerance
    // leaves room for pixel rounding.
    Drag(DiscPoint(0.0f, 0.0f), DiscPoint(0.5f, -0.5f));
    EXPECT_TRUE(Ev(ei).panManual);
    EXPECT_NEAR(Ev(ei).panX, 0.5f, 0.02f);
    EXPECT_NEAR(Ev(ei).panY, -0.5f, 0.02f);
    EXPECT_EQ(g_undoStack.size(), 1u);
    EXPECT_FALSE(g_pannerFrame.veiled);

    eng.events[(size_t)ei].muted = true;
    Draw();
    EXPECT_TRUE(g_pannerFrame.padDrawn);
    EXPECT_TRUE(g_pannerFrame.veiled);
    EXPECT_TRUE(h.HasColour(Col::WithAlpha(Col::Panel, 0x96)));
    // Kept to compare with after the second drag, which would have brought panX to about -0.8 on a
    // live pad.
    const float x = Ev(ei).panX;
    Drag(DiscPoint(0.0f, 0.0f), DiscPoint(-0.8f, 0.8f));
    EXPECT_EQ(Ev(ei).panX, x);
    EXPECT_EQ(g_undoStack.size(), 1u);
}

TEST_F(PannerTest, ASmallPanelShowsOnlyTheWell)
{
    Add(ShapeType::Fill);
    // At this height the area reports no room for the pad. The panner itself still counts as
    // drawn, so the two flags have to be checked apart.
    layout.topH = 120.0f;
    Draw();
    ASSERT_TRUE(g_pannerFrame.drawn);
    EXPECT_FALSE(g_pannerFrame.area.padShown);
    EXPECT_FALSE(g_pannerFrame.padDrawn);
    EXPECT_FALSE(g_panPadFrame.drawn);
}

// [SECTION] scatter preview

TEST_F(PannerTest, AScatterDrawsItsLivePreviewAndFlashesAroundTheListener)
{
    const int ei = Add(ShapeType::Scatter);
    Draw();
    EXPECT_TRUE(g_pannerFrame.listener);
    EXPECT_EQ(g_pannerFrame.particlesDrawn, 0);
    EXPECT_EQ(g_pannerFrame.runsDrawn, 1) << "the looping run";
    EXPECT_EQ(g_scPreview.eventIndex, ei);
    EXPECT_TRUE(g_scPreview.current.Live());
    EXPECT_TRUE(h.HasColour(Col::WithAlpha(Col::Text, 0x96)));

    // Flashes are drawn after the frame's tick has aged them: the nearly
    // spent one is gone.
    g_scPreview.flashes = {{5.0f, 0.0f, 1.0f, 1.0f, 1.0f}, {6.0f, 0.0f, 2.0f, 0.02f, 1.0f}};
    Draw();
    EXPECT_EQ(g_pannerFrame.particlesDrawn, 1);
    EXPECT_EQ(g_pannerFrame.runsDrawn, 1);
    // Muted: the preview hides and resets.
    eng.events[(size_t)ei].muted = true;
    Draw();
    EXPECT_EQ(g_pannerFrame.runsDrawn, 0);
    EXPECT_TRUE(g_scPreview.hidden);
    // A non-Scatter event draws no listener.
    Add(ShapeType::Fill);
    // Adding the Fill event moved the selection to it, so this frame shows that event and not the
    // muted Scatter.
    Draw();
    EXPECT_FALSE(g_pannerFrame.listener);
}

// [SECTION] threads

// The pad's placement and the bed follow-up write the cached blocks while a
// stand-in audio thread reads them under the cache mutex it only tries.
TEST_F(PannerTest, PlacementAndBedFollowUpRaceNoAudioReader)
{
    const int spot = Add(ShapeType::Spot);
    const int bed = Add(ShapeType::Bed);
    eng.events[(size_t)bed].pinnedFiles = {"/nonexistent/a.wav", "/nonexistent/b.wav"};
    AddBlocks(spot);
    AddBlocks(bed);
    // Adding the bed left the anchor on it. The pan callbacks must act on the spot, whose blocks
    // were added first.
    ui.selectionAnchor = spot;
    std::atomic<bool> stop{false};
    std::atomic<int> passes{0};
    std::thread reader([&] {
        float sink = 0.0f;
        while (!stop.load()) {
            // Never waits for the mutex: a pass that finds it taken is dropped and tried again,
            // and passes counts only those that read the blocks.
            std::unique_lock<std::mutex> lock(mixer.cacheMutex, std::try_to_lock);
            if (!lock.owns_lock())
                continue;
            for (const CachedAudio& b : mixer.blocks)
                sink += b.panX + b.azimuth + b.spread;
            passes++;
        }
        volatile float keep = sink; // the reads stay in the optimised build
        (void)keep;
    });
    // Waits for one finished read, so the writes below meet a reader that is already running and
    // not a thread still starting up.
    while (passes.load() == 0)
        std::this_thread::yield();
    // Each round writes the spot's placement twice, and each twentieth round, ten in all, also
    // runs the bed's follow-up. A write outside the mutex may not fail any assertion here; a race
    // detector such as ThreadSanitizer is what would report it.
    for (int k = 0; k < 200; k++) {
        OnEventPanMove(0.005f * (float)k, 1.0f);
        OnEventPanHeight(0.004f * (float)k);
        if (k % 20 == 0)
            BedFollowUp(bed);
    }
    // The reader must have ended before the blocks are read below without the lock, and a
    // std::thread destroyed while still joinable would end the program.
    stop = true;
    reader.join();
    // The last round has k = 199, and 0.005 x 199 = 0.995. The bed's follow-ups in between must
    // not have touched this block.
    EXPECT_FLOAT_EQ(mixer.blocks[0].panX, 0.995f);
}

} // namespace

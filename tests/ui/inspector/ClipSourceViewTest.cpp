// The clip source view: its window maths, what a press would grab, one frame
// of each drag, and scripted drags through Dear ImGui on a 10 s file whose
// clip plays 2..6 s at 24 fps.
#include "tests/support/ImGuiHarness.h"
#include "tests/support/StandInAudio.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestSession.h"
#include "tests/support/WavFixture.h"

#include "audio/cache/AudioMixerState.h"
#include "audio/cache/ClipWaveform.h"
#include "model/Engine.h"
#include "model/UIState.h"
#include "model/Undo.h"
#include "ui/events/DragUndo.h"
#include "ui/inspector/ClipSourceView.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <thread>
#include <time.h>

namespace csv = ClipSourceView;
using csv::Mode;

namespace {

SyncEvent TenSecondClip(bool reverse = false)
{
    SyncEvent ev;
    ev.shape = ShapeType::Clip;
    ev.clipSourceOffset = 2.0f;
    ev.clipSourceDuration = 4.0f;
    ev.duration = 4.0f;
    ev.syncOffset = 1.0f;
    ev.time = 5.0f;
    ev.clipReverse = reverse;
    return ev;
}

} // namespace

TEST(ClipSourceWindow, FramingMirroringAndTheMinimumSpan)
{
    struct Case {
        const char* what;
        float L, offset, length;
        bool mirrored;
        float v0, v1;
    } cases[] = {
        {"the margin is the region's length", 10.0f, 2.0f, 4.0f, false, 0.0f, 10.0f},
        {"a short region gets 0.5 s", 10.0f, 4.0f, 0.2f, false, 3.5f, 4.7f},
        {"clamped at the end", 10.0f, 8.0f, 1.5f, false, 6.5f, 10.0f},
        {"mirrored: the region's end is on the left", 10.0f, 1.0f, 1.0f, true, 7.0f, 10.0f},
    };
    for (const Case& c : cases) {
        float a, b;
        csv::RegionInView(c.L, c.offset, c.length, c.mirrored, &a, &b);
        const csv::Window w = csv::Framed(c.L, a, b, c.mirrored);
        EXPECT_NEAR(w.v0, c.v0, 1e-5f) << c.what;
        EXPECT_NEAR(w.v1, c.v1, 1e-5f) << c.what;
        EXPECT_FALSE(w.free) << c.what;
    }

    // Toggling reverse mirrors the window the user chose instead of resetting it.
    csv::Window kept{1.0f, 3.0f, true, false};
    const csv::Window m = csv::Refit(kept, true, 10.0f, 2.0f, 6.0f, true);
    EXPECT_FLOAT_EQ(m.v0, 7.0f);
    EXPECT_FLOAT_EQ(m.v1, 9.0f);
    EXPECT_TRUE(m.free && m.mirrored);
    // Another event resets it.
    const csv::Window r = csv::Refit(kept, false, 10.0f, 2.0f, 6.0f, false);
    EXPECT_FALSE(r.free);
    EXPECT_FLOAT_EQ(r.v1, 10.0f);

    // 0.05 s, or 2 px per peak value; never more than the file.
    EXPECT_FLOAT_EQ(csv::MinSpan(800.0f, 10.0f, 2000), 2.0f);
    EXPECT_FLOAT_EQ(csv::MinSpan(800.0f, 10.0f, 1000000), 0.05f);
    EXPECT_FLOAT_EQ(csv::MinSpan(800.0f, 0.02f, 64), 0.02f);
    // A file shorter than the minimum shows whole.
    csv::Window tiny{0.0f, 0.001f, true, false};
    csv::Clamp(tiny, csv::MinSpan(800.0f, 0.02f, 64), 0.02f);
    EXPECT_FLOAT_EQ(tiny.v0, 0.0f);
    EXPECT_FLOAT_EQ(tiny.v1, 0.02f);
}

TEST(ClipSourceWindow, WheelPanDoubleClickFollowAndClamp)
{
    // Zoom keeps the view time under the pointer; the wheel counts 4 steps at most.
    csv::Window w{0.0f, 10.0f, false, false};
    csv::Zoom(w, 1.0f, 2.5f, 0.05f, 10.0f);
    EXPECT_NEAR(w.v1 - w.v0, 10.0f / 1.18f, 1e-4f);
    EXPECT_NEAR((2.5f - w.v0) / (w.v1 - w.v0), 0.25f, 1e-5f);
    EXPECT_TRUE(w.free);
    csv::Window big{0.0f, 10.0f, false, false};
    csv::Zoom(big, 40.0f, 5.0f, 0.05f, 10.0f);
    EXPECT_NEAR(big.v1 - big.v0, 10.0f * std::pow(1.18f, -4.0f), 1e-4f);
    csv::Zoom(big, -40.0f, 5.0f, 0.05f, 10.0f);
    EXPECT_LE(big.v1 - big.v0, 10.0f + 1e-5f) << "never wider than the file";
    csv::Window narrow{4.0f, 4.08f, false, false};
    csv::Zoom(narrow, 4.0f, 4.04f, 0.05f, 10.0f);
    EXPECT_NEAR(narrow.v1 - narrow.v0, 0.05f, 1e-6f) << "never narrower than the minimum";

    csv::Window s{2.0f, 4.0f, false, false};
    csv::Scroll(s, -1.0f); // wheel down moves later in the file
    EXPECT_NEAR(s.v0, 2.12f, 1e-5f);
    EXPECT_NEAR(s.v1, 4.12f, 1e-5f);
    EXPECT_TRUE(s.free);
    csv::Window p{2.0f, 4.0f, false, false};
    csv::Pan(p, 0.5f); // dragging right shows earlier time
    EXPECT_FLOAT_EQ(p.v0, 1.5f);
    EXPECT_TRUE(p.free);

    // Double-click: region framed -> whole file (free) -> region framed (following).
    csv::Window d = csv::Framed(20.0f, 8.0f, 9.0f, false);
    csv::ToggleWhole(d, 20.0f, 8.0f, 9.0f);
    EXPECT_TRUE(d.v0 == 0.0f && d.v1 == 20.0f && d.free);
    csv::ToggleWhole(d, 20.0f, 8.0f, 9.0f);
    EXPECT_FLOAT_EQ(d.v0, 7.0f);
    EXPECT_FLOAT_EQ(d.v1, 10.0f);
    EXPECT_FALSE(d.free);

    // A following window reframes once the region leaves it; a free one stays.
    csv::Window f{7.0f, 10.0f, false, false};
    csv::Follow(f, 20.0f, 9.5f, 10.5f);
    EXPECT_FLOAT_EQ(f.v0, 8.5f);
    EXPECT_FLOAT_EQ(f.v1, 11.5f);
    csv::Window fr{7.0f, 10.0f, true, false};
    csv::Follow(fr, 20.0f, 9.5f, 10.5f);
    EXPECT_FLOAT_EQ(fr.v0, 7.0f);

    // A changed span stays centred; the start stays inside the file.
    csv::Window c{4.0f, 4.01f, true, false};
    csv::Clamp(c, 1.0f, 10.0f);
    EXPECT_NEAR(c.v0, 3.505f, 1e-5f);
    EXPECT_NEAR(c.v1, 4.505f, 1e-5f);
    csv::Window e{9.5f, 11.5f, true, false};
    csv::Clamp(e, 1.0f, 10.0f);
    EXPECT_FLOAT_EQ(e.v0, 8.0f);
    EXPECT_FLOAT_EQ(e.v1, 10.0f);
}

TEST(ClipSourceHover, ThePriorityTable)
{
    csv::HoverGeom g;
    g.x0 = 0, g.x1 = 800, g.y0 = 0, g.y1 = 100, g.stripTop = 104;
    g.bandX0 = 200, g.bandX1 = 600;
    g.fadeInPx = 50, g.fadeOutPx = 8; // the fade-out is grabbed by its corner
    g.fadeInSec = 0.5f, g.fadeOutSec = 0.08f;
    g.markX = 300;
    g.scrollable = true;
    struct Case {
        const char* what;
        float x, y;
        Mode want;
        bool mirrored = false, blocked = false, scrollable = true;
    } cases[] = {
        {"mark by its top", 305, 6, Mode::Mark},
        {"fade-in handle", 253, 60, Mode::FadeIn},
        {"fade-in handle too far", 256, 60, Mode::Slip},
        {"short fade-out by the corner", 595, 40, Mode::FadeOut},
        {"corner ends at 45 %", 595, 50, Mode::Tail},
        {"corner ends 10 px inside", 589, 40, Mode::Slip},
        {"head edge", 196, 80, Mode::Head},
        {"tail edge", 604, 80, Mode::Tail},
        {"mirrored: the start is on the right", 604, 80, Mode::Head, true},
        {"mirrored: the end on the left", 196, 80, Mode::Tail, true},
        {"mark at any height", 305, 90, Mode::Mark},
        {"slip inside", 400, 80, Mode::Slip},
        {"outside the band", 100, 80, Mode::None},
        {"nothing while a job runs", 400, 80, Mode::None, false, true},
        {"the strip still scrolls during a job", 400, 110, Mode::Strip, false, true},
        {"the strip with 2 px of slack", 400, 102.5f, Mode::Strip},
        {"the strip of a whole file", 400, 110, Mode::None, false, false, false},
    };
    for (const Case& c : cases) {
        csv::HoverGeom k = g;
        k.mirrored = c.mirrored;
        k.blocked = c.blocked;
        k.scrollable = c.scrollable;
        EXPECT_EQ(csv::HoverMode(k, ImVec2(c.x, c.y)), c.want) << c.what;
    }
    // A fade no longer than 1 ms is grabbed by the corner whatever its width.
    csv::HoverGeom k = g;
    k.fadeInSec = 0.0005f;
    EXPECT_EQ(csv::HoverMode(k, ImVec2(205, 20)), Mode::FadeIn);
}

TEST(ClipSourceDrag, EachModeClampsAsTheTableSays)
{
    const float L = 10.0f;
    // Slip stops at the file's start and at L minus the region's length.
    for (float m : {-5.0f, 1.5f, 9.0f}) {
        SyncEvent ev = TenSecondClip();
        csv::Drag d = csv::StartDrag(Mode::Slip, ev, L, 60.0f, 24.0f);
        csv::ApplyDrag(ev, d, m, 0.0f);
        EXPECT_FLOAT_EQ(ev.clipSourceOffset, std::clamp(2.0f + m, 0.0f, 6.0f));
        EXPECT_FLOAT_EQ(ev.clipSourceDuration, 4.0f);
        EXPECT_FLOAT_EQ(ev.time, 5.0f) << "the clip stays on the timeline";
    }
    // A reversed clip slips the other way: the view is mirrored.
    {
        SyncEvent ev = TenSecondClip(true);
        csv::Drag d = csv::StartDrag(Mode::Slip, ev, L, 60.0f, 24.0f);
        csv::ApplyDrag(ev, d, 1.0f, 0.0f);
        EXPECT_FLOAT_EQ(ev.clipSourceOffset, 1.0f);
    }
    // Fades stop at 45 % of the clip; NaN gives 0; reversed fades count from
    // the region's end.
    struct FadeCase {
        Mode mode;
        bool reverse;
        float f, want;
    } fades[] = {
        {Mode::FadeIn, false, 3.0f, 1.0f},
        {Mode::FadeIn, false, 9.0f, 1.8f},
        {Mode::FadeIn, false, 1.0f, 0.0f},
        {Mode::FadeIn, false, std::numeric_limits<float>::quiet_NaN(), 0.0f},
        {Mode::FadeOut, false, 5.5f, 0.5f},
        {Mode::FadeIn, true, 5.5f, 0.5f},
        {Mode::FadeOut, true, 2.25f, 0.25f},
    };
    for (const FadeCase& c : fades) {
        SyncEvent ev = TenSecondClip(c.reverse);
        csv::Drag d = csv::StartDrag(c.mode, ev, L, 60.0f, 24.0f);
        csv::ApplyDrag(ev, d, 0.0f, c.f);
        const float got = c.mode == Mode::FadeIn ? ev.clipFadeIn : ev.clipFadeOut;
        EXPECT_NEAR(got, c.want, 1e-5f) << (int)c.mode << " f " << c.f << " reverse " << c.reverse;
    }
    SyncEvent capped = TenSecondClip();
    csv::Drag fd = csv::StartDrag(Mode::FadeIn, capped, L, 60.0f, 24.0f);
    csv::ApplyDrag(capped, fd, 0.0f, 9.0f);
    EXPECT_EQ(csv::DragTooltip(Mode::FadeIn, capped, L, 24.0f, false), "Fade in 1800 ms");

    // The mark snaps to whole frames; its shift is the change of the offset
    // since the previous frame; the region stays; fades are capped.
    SyncEvent ev = TenSecondClip();
    ev.clipFadeIn = 1.5f;
    csv::Drag d = csv::StartDrag(Mode::Mark, ev, L, 60.0f, 24.0f);
    const float first = csv::ApplyDrag(ev, d, 0.0f, 3.52f); // 1.52 s: frame 36.48 -> 36
    EXPECT_FLOAT_EQ(ev.syncOffset, 1.5f);
    EXPECT_NEAR(first, 0.5f, 1e-5f);
    const float second = csv::ApplyDrag(ev, d, 0.0f, 2.0f + 37.0f / 24.0f);
    EXPECT_NEAR(second, 1.0f / 24.0f, 1e-5f);
    EXPECT_NEAR(ev.syncOffset * 24.0f, std::round(ev.syncOffset * 24.0f), 1e-3f);
    EXPECT_FLOAT_EQ(ev.time, 5.0f) << "the mark stays where it is on the timeline";
    EXPECT_TRUE(csv::RegionUnchanged(ev, d));
    csv::ApplyDrag(ev, d, 0.0f, 3.0f);
    EXPECT_FLOAT_EQ(ev.syncOffset, 1.0f);

    // The left edge of a reversed clip trims its timeline head: the region's
    // end in the file.
    SyncEvent rev = TenSecondClip(true);
    csv::Drag t = csv::StartDrag(Mode::Tail, rev, L, 60.0f, 24.0f);
    csv::ApplyDrag(rev, t, 1.0f, 0.0f);
    EXPECT_FLOAT_EQ(rev.clipSourceOffset, 2.0f);
    EXPECT_FLOAT_EQ(rev.clipSourceDuration, 3.0f);
    EXPECT_FLOAT_EQ(rev.time - rev.syncOffset, 5.0f) << "the clip starts a second later";
    // A forward clip's head edge is the region's start.
    SyncEvent fwd = TenSecondClip();
    csv::Drag hd = csv::StartDrag(Mode::Head, fwd, L, 60.0f, 24.0f);
    csv::ApplyDrag(fwd, hd, 0.5f, 0.0f);
    EXPECT_FLOAT_EQ(fwd.clipSourceOffset, 2.5f);
    EXPECT_FLOAT_EQ(fwd.clipSourceDuration, 3.5f);
}

TEST(ClipSourceDrag, TooltipsAreTimecodeAtTheSessionRate)
{
    SyncEvent ev = TenSecondClip();
    ev.duration = 4.5f;
    ev.syncOffset = 1.25f;
    EXPECT_EQ(csv::DragTooltip(Mode::Head, ev, 10.0f, 24.0f, false), "Length 00:00:04:12");
    EXPECT_EQ(csv::DragTooltip(Mode::Tail, ev, 10.0f, 25.0f, false), "Length 00:00:04:13"); // 112.5 frames
    EXPECT_EQ(csv::DragTooltip(Mode::Mark, ev, 10.0f, 24.0f, false), "Offset 00:00:01:06");
    EXPECT_EQ(csv::DragTooltip(Mode::Slip, ev, 10.0f, 24.0f, false), "Source 00:00:02:00");
    EXPECT_EQ(csv::DragTooltip(Mode::Mark, ev, 10.0f, 29.97f, true), "Offset 00:00:01;07");
    ev.syncOffset = -3.0f;
    EXPECT_EQ(csv::DragTooltip(Mode::Mark, ev, 10.0f, 24.0f, false), "Offset 00:00:00:00");
    ev.clipFadeOut = 0.0424f;
    EXPECT_EQ(csv::DragTooltip(Mode::FadeOut, ev, 10.0f, 24.0f, false), "Fade out 42 ms");
    EXPECT_EQ(csv::DragTooltip(Mode::Strip, ev, 10.0f, 24.0f, false), "");
}

TEST(ClipSourceStrip, ThumbWidthDragAndCentring)
{
    EXPECT_FLOAT_EQ(csv::ThumbWidth(1.0f, 100.0f, 400.0f), 20.0f);
    EXPECT_FLOAT_EQ(csv::ThumbWidth(25.0f, 100.0f, 400.0f), 100.0f);
    EXPECT_FLOAT_EQ(csv::ThumbWidth(25.0f, 100.0f, 10.0f), 10.0f) << "at most the strip";
    EXPECT_FLOAT_EQ(csv::ThumbLeft(75.0f, 25.0f, 100.0f, 400.0f), 300.0f);
    // The free width (300 px) spans L - span (75 s).
    EXPECT_FLOAT_EQ(csv::StripDragStart(10.0f, 60.0f, 25.0f, 100.0f, 400.0f), 25.0f);
    EXPECT_FLOAT_EQ(csv::StripCentreOn(200.0f, 25.0f, 100.0f, 400.0f), 37.5f);
}

// [SECTION] scripted drags through Dear ImGui

namespace {

constexpr float kViewX0 = 100.0f, kViewY0 = 100.0f, kViewX1 = 900.0f, kViewY1 = 260.0f;

struct ClipSourceViewTest : ::testing::Test {
    ImGuiHarness h{ImVec2(1280, 800)};
    std::string path;

    void SetUp() override
    {
        ResetSessionForTest();
        csv::Reset();
        DragUndoEnd();
        const std::string dir = TestEnv::MakeScratchDir("clipsource");
        path = dir + "/ten.wav";
        WavFixture::Spec spec;
        spec.rate = 8000;
        spec.frames = 80000;
        spec.gen = WavFixture::Sine(200.0, 8000.0);
        ASSERT_TRUE(WavFixture::Write(path, spec));
        eng.totalDuration = 60.0f;
        eng.fps = 24.0f;
        SyncEvent ev = TenSecondClip();
        std::snprintf(ev.pinnedFile, sizeof(ev.pinnedFile), "%s", path.c_str());
        eng.events.push_back(ev);
        ClipWaveform& wf = g_clipWaveforms[path];
        wf.seconds = 10.0f;
        wf.peak.assign(2000, 0.5f);
        eng.UpdateClipResult(0);
        ui.selectedEvents = {0};
        g_undoStack.clear();
        g_clipFinishEi = -1;
        Draw();
    }
    void TearDown() override
    {
        ui.busyRunning = false;
        csv::Reset();
        DragUndoEnd();
        g_clipWaveforms.erase(path);
        g_clipFinishEi = -1;
        ResetSessionForTest();
    }
    void Draw()
    {
        h.Frame([] { DrawClipSourceView(0, ImVec2(kViewX0, kViewY0), ImVec2(kViewX1, kViewY1)); });
    }
    static const SyncEvent& Ev() { return eng.events.View()[0]; }
    // The x of a view time in the last frame.
    static float X(float viewSeconds)
    {
        const csv::Layout& l = csv::LastLayout();
        const csv::Window w = csv::CurrentWindow();
        return l.innerMin.x + (viewSeconds - w.v0) / (w.v1 - w.v0) * (l.innerMax.x - l.innerMin.x);
    }
    static float MidY()
    {
        const csv::Layout& l = csv::LastLayout();
        return 0.5f * (l.areaMin.y + l.areaMax.y) + 10.0f;
    }
    void Press(float x, float y)
    {
        h.MoveMouse(x, y);
        Draw();
        h.MouseDown(0);
        Draw();
    }
    void MoveTo(float x, float y)
    {
        h.MoveMouse(x, y);
        Draw();
    }
    void Release()
    {
        h.MouseUp(0);
        Draw();
    }
};

} // namespace

TEST_F(ClipSourceViewTest, AClickWithoutMovingChangesNothing)
{
    ASSERT_TRUE(csv::LastLayout().drawn);
    const csv::Counts before = csv::CallCounts();
    Press(X(4.5f), MidY());
    EXPECT_EQ(csv::CurrentDrag(), Mode::Slip);
    Release();
    EXPECT_EQ(csv::CurrentDrag(), Mode::None);
    EXPECT_TRUE(g_undoStack.empty());
    EXPECT_FLOAT_EQ(Ev().clipSourceOffset, 2.0f);
    EXPECT_EQ(csv::CallCounts().recache, before.recache);
    EXPECT_EQ(csv::CallCounts().clipUpdates, before.clipUpdates);
    EXPECT_EQ(csv::CallCounts().blockUpdates, before.blockUpdates);
}

TEST_F(ClipSourceViewTest, SlipTrimFadeAndMarkCallWhatTheirReleaseNeeds)
{
    struct Case {
        const char* what;
        float fromT;  // view seconds of the press
        bool top;     // by the top corner (short fades) or the middle
        float dx;     // pixels, then released
        bool back;    // returned to the press before the release
        int recache, fadeSync;
    } cases[] = {
        {"slip", 4.5f, false, 120.0f, false, 1, 0},
        {"tail trim", 6.0f, false, -80.0f, false, 1, 0},
        {"fade in by its corner", 2.0f, true, 60.0f, false, 0, 1},
        {"mark returned to its start", 3.0f, true, 50.0f, true, 0, 0},
        {"mark moved", 3.0f, true, 50.0f, false, 0, 0},
    };
    for (const Case& c : cases) {
        SetUp();
        const csv::Counts before = csv::CallCounts();
        const float x = X(c.fromT) + (c.top && c.fromT == 2.0f ? 4.0f : 0.0f);
        const float y = c.top ? csv::LastLayout().areaMin.y + 3.0f : MidY();
        Press(x, y);
        for (int k = 1; k <= 4; k++)
            MoveTo(x + c.dx * (float)k / 4.0f, y);
        EXPECT_EQ(csv::CallCounts().recache, before.recache) << c.what << ": nothing is re-rendered during a drag";
        EXPECT_GT(csv::CallCounts().blockUpdates, before.blockUpdates) << c.what;
        if (c.back)
            MoveTo(x, y);
        Release();
        EXPECT_EQ(g_undoStack.size(), 1u) << c.what;
        EXPECT_EQ(csv::CallCounts().recache - before.recache, c.recache) << c.what;
        EXPECT_EQ(csv::CallCounts().fadeSync - before.fadeSync, c.fadeSync) << c.what;
        EXPECT_EQ(csv::CallCounts().clipUpdates - before.clipUpdates, 1) << c.what;
        EXPECT_TRUE(ui.projectModified) << c.what;
        TearDown();
    }
}

TEST_F(ClipSourceViewTest, DragsLandInTheEventAndItsResult)
{
    // Slip: stops at the end of the file.
    Press(X(4.5f), MidY());
    MoveTo(X(4.5f) + 700.0f, MidY());
    EXPECT_FLOAT_EQ(Ev().clipSourceOffset, 6.0f);
    ASSERT_FALSE(eng.results.empty());
    EXPECT_FLOAT_EQ(eng.results.View()[0].sourceOffset, 6.0f) << "the result follows during the drag";
    Release();
    EXPECT_FLOAT_EQ(eng.results.View()[0].sourceOffset, 6.0f);

    // Fade in beyond 45 %: 1.8 s, shown in whole milliseconds.
    csv::Reset();
    Draw();
    const float fx = X(6.0f) + 4.0f; // the slipped band now starts at 6 s
    Press(fx, csv::LastLayout().areaMin.y + 12.0f);
    ASSERT_EQ(csv::CurrentDrag(), Mode::FadeIn);
    MoveTo(fx + 600.0f, csv::LastLayout().areaMin.y + 12.0f);
    EXPECT_FLOAT_EQ(Ev().clipFadeIn, 1.8f);
    EXPECT_NEAR(eng.results.View()[0].fadeIn, 1.8f, 1e-6f);
    Release();
}

TEST_F(ClipSourceViewTest, TheMarkMovesTheCachedBlocksAndSnapsToFrames)
{
    ASSERT_FALSE(eng.results.empty());
    {
        std::lock_guard<std::mutex> lock(mixer.cacheMutex);
        CachedAudio other;
        other.eventIndex = 7;
        other.start = 1.0f;
        mixer.blocks.push_back(std::move(other));
        CachedAudio b;
        b.eventIndex = 0;
        b.uid = eng.results.View()[0].uid;
        b.start = b.nominalStart = 4.0f;
        mixer.blocks.push_back(std::move(b));
    }
    const float y = csv::LastLayout().areaMin.y + 3.0f;
    Press(X(3.0f), y);
    ASSERT_EQ(csv::CurrentDrag(), Mode::Mark);
    MoveTo(X(3.0f) + 37.0f, y);
    MoveTo(X(3.0f) + 61.0f, y);
    const SyncEvent& ev = Ev();
    EXPECT_GT(ev.syncOffset, 1.5f);
    EXPECT_NEAR(ev.syncOffset * 24.0f, std::round(ev.syncOffset * 24.0f), 1e-3f);
    EXPECT_NEAR(mixer.blocks[1].start, ev.time - ev.syncOffset, 1e-5f);
    EXPECT_NEAR(mixer.blocks[1].nominalStart, ev.time - ev.syncOffset, 1e-5f);
    EXPECT_FLOAT_EQ(mixer.blocks[0].start, 1.0f) << "another event's block";
    EXPECT_NEAR(eng.results.View()[0].startTime, ev.time - ev.syncOffset, 1e-5f);
    Release();
    EXPECT_EQ(csv::CallCounts().markShifts > 0, true);
}

TEST_F(ClipSourceViewTest, TheReversedClipIsMirroredAndItsLeftEdgeTrimsTheHead)
{
    eng.events[0].clipReverse = true;
    eng.UpdateClipResult(0);
    Draw();
    const csv::Window w = csv::CurrentWindow();
    EXPECT_TRUE(w.mirrored);
    // The band is 4..8 s in view; the mark (file 5 s, a second from the
    // region's end) at view 5 s.
    EXPECT_NEAR(csv::LastLayout().bandX0, X(4.0f), 0.01f);
    EXPECT_NEAR(csv::LastLayout().markX, std::round(X(5.0f)), 0.01f);
    const float px = (csv::LastLayout().innerMax.x - csv::LastLayout().innerMin.x) / (w.v1 - w.v0);
    Press(X(4.0f), MidY());
    ASSERT_EQ(csv::CurrentDrag(), Mode::Tail);
    MoveTo(X(4.0f) + px, MidY());
    Release();
    EXPECT_NEAR(Ev().clipSourceOffset, 2.0f, 1e-4f);
    // Within a pixel: Dear ImGui keeps the pointer on whole pixels.
    EXPECT_NEAR(Ev().clipSourceDuration, 3.0f, 0.02f);
    EXPECT_NEAR(Ev().time - Ev().syncOffset, 5.0f, 0.02f);
    EXPECT_NEAR(Ev().clipSourceDuration, 4.0f - (Ev().time - Ev().syncOffset - 4.0f), 1e-4f);
    EXPECT_EQ(g_undoStack.size(), 1u);
}

TEST_F(ClipSourceViewTest, JobsRefuseAPressAndEndARunningDrag)
{
    ui.busyRunning = true;
    ui.statusText.clear();
    Press(X(4.5f), MidY());
    EXPECT_EQ(ui.statusText, "Busy - try again in a moment");
    EXPECT_EQ(csv::CurrentDrag(), Mode::None);
    Release();
    ui.busyRunning = false;

    const csv::Counts before = csv::CallCounts();
    Press(X(4.5f), MidY());
    MoveTo(X(4.5f) + 40.0f, MidY());
    ui.busyRunning = true;
    MoveTo(X(4.5f) + 80.0f, MidY());
    EXPECT_EQ(csv::CurrentDrag(), Mode::None);
    EXPECT_EQ(g_clipFinishEi, 0) << "the main window finishes the edit";
    ui.busyRunning = false;
    Release();
    EXPECT_EQ(csv::CallCounts().recache, before.recache);
    EXPECT_EQ(g_undoStack.size(), 1u);
}

TEST_F(ClipSourceViewTest, AHeldResultsMutexSkipsTheFrameWithoutWaiting)
{
    Press(X(4.5f), MidY());
    MoveTo(X(4.5f) + 40.0f, MidY()); // the undo step is taken before the lock is held
    const float shown = eng.results.View()[0].sourceOffset;
    std::atomic<bool> held{false}, done{false};
    std::thread holder([&] {
        std::lock_guard<std::recursive_mutex> lock(eng.resultsMutex);
        held = true;
        for (int k = 0; k < 400 && !done; k++)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
    while (!held)
        std::this_thread::yield();
    const int skips = csv::CallCounts().blockSkips;
    const auto t0 = std::chrono::steady_clock::now();
    MoveTo(X(4.5f) + 120.0f, MidY());
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    done = true;
    holder.join();
    EXPECT_LT(ms, 500.0) << "the frame waited for the results mutex";
    EXPECT_EQ(csv::CallCounts().blockSkips, skips + 1);
    EXPECT_FLOAT_EQ(eng.results.View()[0].sourceOffset, shown) << "the skipped frame left the block";
    Release();
    EXPECT_NEAR(eng.results.View()[0].sourceOffset, Ev().clipSourceOffset, 1e-6f) << "the release still updates it";
    EXPECT_GT(Ev().clipSourceOffset, 2.5f);
}

TEST_F(ClipSourceViewTest, WheelDoubleClickAndStrip)
{
    // The wheel zooms about the pointer and frees the window.
    const float ax = X(3.0f);
    h.MoveMouse(ax, MidY());
    Draw();
    ImGui::SetCurrentContext(h.context);
    ImGui::GetIO().MouseWheel = 2.0f;
    Draw();
    csv::Window w = csv::CurrentWindow();
    EXPECT_TRUE(w.free);
    EXPECT_NEAR(w.v1 - w.v0, 10.0f / (1.18f * 1.18f), 1e-3f);
    EXPECT_NEAR(X(3.0f), ax, 0.05f);

    // The strip: a press beside the thumb centres it; a drag moves it by
    // (L - span) over the free width; no undo step.
    const csv::Layout l = csv::LastLayout();
    ASSERT_GT(l.thumbX1, l.thumbX0);
    const float stripY = 0.5f * (l.stripMin.y + l.stripMax.y);
    const float sw = l.stripMax.x - l.stripMin.x, tw = l.thumbX1 - l.thumbX0, span = w.v1 - w.v0;
    Press(l.stripMax.x - 5.0f, stripY);
    EXPECT_EQ(csv::CurrentDrag(), Mode::Strip);
    EXPECT_NEAR(csv::CurrentWindow().v0, 10.0f - span, 1e-3f) << "centred as far right as it goes";
    MoveTo(l.stripMax.x - 5.0f - 40.0f, stripY);
    EXPECT_NEAR(csv::CurrentWindow().v0, 10.0f - span - 40.0f * (10.0f - span) / (sw - tw), 2e-3f);
    Release();
    EXPECT_TRUE(g_undoStack.empty());

    // A double-click shows the whole file; another frames the region again.
    for (int k = 0; k < 2; k++) {
        h.MoveMouse(X(7.0f), MidY());
        h.MouseDown(0);
        Draw();
        h.MouseUp(0);
        Draw();
    }
    w = csv::CurrentWindow();
    EXPECT_FLOAT_EQ(w.v0, 0.0f);
    EXPECT_FLOAT_EQ(w.v1, 10.0f);
    EXPECT_TRUE(w.free);
    EXPECT_TRUE(g_undoStack.empty());
}

TEST_F(ClipSourceViewTest, WithoutAnOverviewTheViewIsInert)
{
    g_clipWaveforms[path].peak.clear();
    Draw();
    EXPECT_FALSE(csv::LastLayout().drawn);
    Press(X(4.5f), MidY());
    EXPECT_EQ(csv::CurrentDrag(), Mode::None);
    Release();
    // Too small an area draws nothing at all.
    h.Frame([] { DrawClipSourceView(0, ImVec2(10, 10), ImVec2(45, 200)); });
    h.Frame([] { DrawClipSourceView(0, ImVec2(10, 10), ImVec2(400, 50)); });
    h.Frame([] { DrawClipSourceView(5, ImVec2(10, 10), ImVec2(400, 200)); });
    EXPECT_FALSE(csv::LastLayout().drawn);
}

namespace {

// Written by the probe on the holding (UI) thread only. The limit is held
// on the thread's CPU time, as a busy machine may switch the thread out
// while it holds the lock. A slice's hold takes a few microseconds of it,
// but a virtual machine's thread clock also counts some of what the host
// takes (up to 75 us seen); a hold walking the whole cache takes about
// 0.7 ms of it at this size, so the limit sits well apart from both.
constexpr int kCsvBlocks = 16384;
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr int64_t kCsvHoldLimitNs = 2500000; // instrumented builds run many times slower
#else
constexpr int64_t kCsvHoldLimitNs = 250000;
#endif
int64_t g_csvHoldCpu0 = 0;
int64_t g_csvLongestHoldCpuNs = 0;
int g_csvHolds = 0;

int64_t CsvThreadCpuNs()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

void CsvHoldProbe(bool held)
{
    if (held) {
        g_csvHoldCpu0 = CsvThreadCpuNs();
        return;
    }
    g_csvLongestHoldCpuNs = std::max(g_csvLongestHoldCpuNs, CsvThreadCpuNs() - g_csvHoldCpu0);
    g_csvHolds++;
}

} // namespace

// A stand-in audio thread renders the clip's blocks, only trying the cache
// mutex, while the UI drags the mark and a fade: every step of the drags
// waits for a pass of the audio thread, so they really run beside it, and
// the UI's holds stay short: the press looks for the clip's blocks a slice
// at a time, and no hold walks the whole cache.
TEST_F(ClipSourceViewTest, MarkAndFadeDragsBesideAnAudioThread)
{
    constexpr int kEventBlock = kCsvBlocks / 2;
    {
        std::lock_guard<std::mutex> lock(mixer.cacheMutex);
        for (int k = 0; k < kCsvBlocks; k++) {
            CachedAudio b;
            b.eventIndex = k == kEventBlock ? 0 : 1 + k;
            b.uid = k == kEventBlock ? eng.results.View()[0].uid : -1 - k;
            b.start = 4.0f;
            mixer.blocks.push_back(std::move(b));
        }
        mixer.blockFadeIn.assign(mixer.blocks.size(), 0.01f);
        mixer.blockFadeOut.assign(mixer.blocks.size(), 0.05f);
    }
    g_csvLongestHoldCpuNs = 0;
    g_csvHolds = 0;
    mixer.cacheHoldProbe.store(&CsvHoldProbe);
    StandInAudioThread audio;
    audio.WaitForPass();

    const float top = csv::LastLayout().areaMin.y + 3.0f;
    const int before = audio.passes.load();
    Press(X(3.0f), top);
    ASSERT_EQ(csv::CurrentDrag(), Mode::Mark);
    // The press found the block slice by slice.
    EXPECT_GE(g_csvHolds, kCsvBlocks / 64);
    for (int k = 1; k <= 12; k++) {
        MoveTo(X(3.0f) + 6.0f * (float)k, top);
        audio.WaitForPass();
    }
    Release();
    const float fx = X(2.0f) + 4.0f;
    Press(fx, top);
    ASSERT_EQ(csv::CurrentDrag(), Mode::FadeIn);
    for (int k = 1; k <= 12; k++) {
        MoveTo(fx + 5.0f * (float)k, top);
        audio.WaitForPass();
    }
    Release();

    const int passes = audio.passes.load() - before;
    audio.Stop();
    mixer.cacheHoldProbe.store(nullptr);
    EXPECT_GE(passes, 24);
    std::printf("[ClipSourceView] %d UI holds of the cache mutex beside %d passes of the audio thread, longest "
                "%.1f us of CPU\n",
                g_csvHolds, passes, (double)g_csvLongestHoldCpuNs / 1000.0);
    EXPECT_LT(g_csvLongestHoldCpuNs, kCsvHoldLimitNs) << "a UI hold of the cache mutex worked too long";
    const SyncEvent& ev = Ev();
    EXPECT_NEAR(mixer.blocks[kEventBlock].start, ev.time - ev.syncOffset, 1e-5f);
    EXPECT_NEAR(mixer.blockFadeIn[kEventBlock], eng.results.View()[0].fadeIn, 1e-6f) << "the fade reached the mixer";
}

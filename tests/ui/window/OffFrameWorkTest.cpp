// The five pieces of heavy work the frame hands off (the delivery re-plan,
// the monitor build, the sound trace, the clip file read, the scatter seek)
// against the four ways a session moves on while one is out: quit, close the
// project, undo and an edit of the event. One table, run under
// ThreadSanitizer as well: the frame goes on while the work is held, nothing
// lands on the session or event it was not made for, and the clean exit
// leaves no worker behind.
#include "audio/cache/AudioMixerState.h"
#include "audio/generators/ScatterSim.h"
#include "export/DeliveryFit.h"
#include "export/DeliveryPreview.h"
#include "model/Engine.h"
#include "model/UIState.h"
#include "model/Undo.h"
#include "platform/Worker.h"
#include "tests/export/DeliveryFitFixture.h"
#include "tests/support/SeamPins.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestSession.h"
#include "tests/support/WavFixture.h"
#include "tests/support/WorkGate.h"
#include "ui/inspector/ClipFileRow.h"
#include "ui/inspector/ScatterPreview.h"
#include "ui/picture/TraceSound.h"

#include "library/AnalyzeAudioFile.h"
#include "library/AudioTraceFile.h"
#include "library/AudioFileInfo.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

enum class MovedOn { Quit, Close, Undo, Edit };

const char* MovedOnName(MovedOn m)
{
    switch (m) {
    case MovedOn::Quit: return "quit";
    case MovedOn::Close: return "close the project";
    case MovedOn::Undo: return "undo";
    default: return "edit the event";
    }
}

// Event 0 is each piece's event; an edit changes what its work depends on.
void SessionMovesOn(MovedOn m, const std::function<void()>& edit)
{
    switch (m) {
    case MovedOn::Quit: StopAllWorkers(); break;
    case MovedOn::Close: ResetSessionForTest(); break;
    case MovedOn::Undo: Undo(); break;
    case MovedOn::Edit:
        PushUndo();
        edit();
        break;
    }
}

// One piece of work as the table drives it. start sends the work out (held at
// its seam when it has one); frame is one frame's share of the work or its
// landing; settle draws frames until the work has landed or been dropped;
// check says whether what the session now shows is right for it.
struct Piece {
    const char* name;
    std::function<void()> setup;
    std::function<void(WorkGate&)> start;
    std::function<bool()> out;
    std::function<void()> frame;
    std::function<void()> edit;
    std::function<void()> settle;
    std::function<void(MovedOn)> check;
    std::function<void()> cleanup;
};

// [SECTION] the delivery preview and its monitor

bool s_offFrameButton = false;
bool OffFrameButton() { return s_offFrameButton; }

void DeliverySession()
{
    g_deliveryPreviewMouseDown = OffFrameButton;
    ui.projectSampleRate = 48000;
    ui.fitPreviewHash = -1;
    ui.deliveryMonitorOn = false;
    ui.deliveryMonitorArmAfter = 0.0;
    g_deliveryMonitorStamp = -1;
    g_deliveryMonitorWorker.failed = false;
    g_deliveryMonitorWorker.missingMembers.clear();
    g_deliveryMonitorWorker.missingHash = -1;
    eng.trackLayout = FitFixture::Layout({{2, {{1, 1}}}});
    {
        std::lock_guard<std::recursive_mutex> lock(eng.resultsMutex);
        LayerList& r = eng.results.Edit();
        r = {FitFixture::Layer(0, 2, 0), FitFixture::Layer(0.5f, 2, 1), FitFixture::Layer(1, 2, 2)};
    }
    eng.events.Edit() = FitFixture::Events(3);
    mixer.ClearDeliveryMonitor();
    mixer.sampleRate = 48000;
    std::lock_guard<std::mutex> lock(mixer.cacheMutex);
    mixer.blocks.clear();
    mixer.blockFadeIn.clear();
    mixer.blockFadeOut.clear();
    for (int i = 0; i < 3; i++) {
        CachedAudio b;
        b.start = b.nominalStart = eng.results.View()[(size_t)i].startTime;
        b.duration = 2.0f;
        b.frames = 96000;
        b.left.assign(96000, 0.1f);
        b.resultIndex = i;
        b.eventIndex = i;
        mixer.blocks.push_back(std::move(b));
    }
    mixer.cacheReady = true;
}

void DeliveryFrame()
{
    RefreshDeliveryPreview();
    if (DeliveryPreviewPlanning()) {
        JoinDeliveryPreviewPlanForTests();
        RefreshDeliveryPreview();
    }
}

// The preview shows a plan of the session as it stands, or none at all.
void CheckDeliveryPlan()
{
    if (ui.fitPreviewHash != DeliveryPreviewHash(eng)) {
        EXPECT_TRUE(!g_deliveryPreviewValid || ui.fitPreviewHash == -1) << "a plan of another session is shown";
        return;
    }
    const FitPlan now =
        FitForDelivery(eng.results, eng.events, eng.trackLayout, mixer, ui.projectSampleRate, false, false, false);
    EXPECT_EQ(g_deliveryPreviewPlan.foldGroups.size(), now.foldGroups.size());
    EXPECT_EQ(g_deliveryPreviewPlan.deliveryTracks, now.deliveryTracks);
    ASSERT_EQ(g_deliveryPreviewPlan.results.size(), now.results.size());
    for (size_t i = 0; i < now.results.size(); i++) {
        EXPECT_EQ(g_deliveryPreviewPlan.results[i].fitRole, now.results[i].fitRole);
        EXPECT_EQ(g_deliveryPreviewPlan.results[i].startTime, now.results[i].startTime);
    }
}

void DeliveryCleanup()
{
    StopDeliveryMonitor();
    mixer.ClearDeliveryMonitor();
    g_deliveryPlanGate = nullptr;
    g_deliveryMonitorBuildGate = nullptr;
    g_deliveryPreviewMouseDown = nullptr;
    std::lock_guard<std::mutex> lock(mixer.cacheMutex);
    mixer.blocks.clear();
    mixer.blockFadeIn.clear();
    mixer.blockFadeOut.clear();
}

// An edit the fit sees: the layer moves and the result edit counter with it.
void MoveDeliveryLayer()
{
    if (eng.results.size() < 3)
        return;
    std::lock_guard<std::recursive_mutex> lock(eng.resultsMutex);
    eng.results[2].startTime = 4.0f;
    eng.resultsGen++;
}

Piece DeliveryReplan()
{
    Piece p;
    p.name = "delivery re-plan";
    p.setup = [] {
        DeliverySession();
        DeliveryFrame();
    };
    p.start = [](WorkGate& gate) {
        g_deliveryPlanGate = [&gate] { gate.Hold(); };
        eng.trackLayout.buses[0].slots[0].n = 2;
        RefreshDeliveryPreview();
    };
    p.out = [] { return DeliveryPreviewPlanning(); };
    p.frame = [] { RefreshDeliveryPreview(); };
    p.edit = MoveDeliveryLayer;
    p.settle = [] {
        JoinDeliveryPreviewPlanForTests();
        for (int frame = 0; frame < 3; frame++)
            DeliveryFrame();
    };
    p.check = [](MovedOn) { CheckDeliveryPlan(); };
    p.cleanup = DeliveryCleanup;
    return p;
}

Piece DeliveryMonitorBuild()
{
    Piece p;
    p.name = "delivery monitor build";
    p.setup = [] {
        DeliverySession();
        DeliveryFrame();
        ui.deliveryMonitorOn = true;
    };
    p.start = [](WorkGate& gate) {
        g_deliveryMonitorBuildGate = [&gate] { gate.Hold(); };
        RefreshDeliveryPreview();
    };
    p.out = [] { return g_deliveryMonitorWorker.job != nullptr; };
    p.frame = [] { RefreshDeliveryPreview(); };
    p.edit = MoveDeliveryLayer;
    p.settle = [] {
        for (int frame = 0; frame < 6; frame++) {
            g_deliveryMonitorWorker.thread.Join();
            DeliveryFrame();
        }
    };
    p.check = [](MovedOn) {
        CheckDeliveryPlan();
        // The installed monitor audio is of the plan shown, or there is none.
        if (g_deliveryMonitorStamp != -1) {
            EXPECT_EQ(g_deliveryMonitorStamp, ui.fitPreviewHash);
            EXPECT_EQ(g_deliveryMonitorStamp, DeliveryPreviewHash(eng));
            EXPECT_TRUE(mixer.deliveryMonitorOn);
        }
    };
    p.cleanup = DeliveryCleanup;
    return p;
}

// [SECTION] the sound trace

struct TraceState {
    std::string path;
    SyncEvent contour;
    size_t events = 0;
    size_t steps = 0;
};
TraceState s_offFrameTrace;

Piece SoundTrace(const std::string& dir)
{
    Piece p;
    p.name = "sound trace";
    s_offFrameTrace.path = WavFixture::WriteFloat(dir + "/burst.wav", 1, 48000, 1.0, [](int64_t f, int) {
        return f < 24000 ? 0.8f * (float)((f * 7919) % 200 - 100) / 100.0f : 0.0f;
    });
    p.setup = [] {
        eng.AddEvent(10.0f, ShapeType::Contour, 0.5f);
    };
    p.start = [](WorkGate& gate) {
        g_traceSoundRead = [&gate](const std::string& path, float start, float length) {
            gate.Hold();
            return AudioTrace::TraceFile(path, start, length);
        };
        ASSERT_EQ(eng.events.View()[0].shape, ShapeType::Contour);
        ASSERT_TRUE(StartTraceIntoEvent(s_offFrameTrace.path, 0));
    };
    p.out = [] { return TraceSoundBusy(); };
    p.frame = [] { LandTraceSound(); };
    p.edit = [] { eng.events[0].shape = ShapeType::Spot; };
    p.settle = [] {
        // What the session is once it moved on: the trace must add nothing.
        s_offFrameTrace.events = eng.events.size();
        s_offFrameTrace.steps = g_undoStack.size();
        if (!eng.events.empty())
            s_offFrameTrace.contour = eng.events.View()[0];
        JoinTraceSoundForTests();
        LandTraceSound();
    };
    p.check = [](MovedOn) {
        EXPECT_EQ(eng.events.size(), s_offFrameTrace.events);
        EXPECT_EQ(g_undoStack.size(), s_offFrameTrace.steps) << "no step taken";
        if (!eng.events.empty()) {
            const SyncEvent& e = eng.events.View()[0];
            EXPECT_EQ(e.shape, s_offFrameTrace.contour.shape);
            EXPECT_EQ(e.duration, s_offFrameTrace.contour.duration);
            EXPECT_TRUE(e.intensity == s_offFrameTrace.contour.intensity) << "the contour is untouched";
        }
    };
    p.cleanup = [] {
        StopTraceSound();
        g_traceSoundRead = nullptr;
    };
    return p;
}

// [SECTION] the clip file read

std::string s_offFrameClipDir;
std::string s_offFrameClipPath;
int s_offFrameClipCase = 0;

WavFixture::Spec ClipTakeSpec()
{
    WavFixture::Spec spec;
    spec.channels = 2;
    spec.rate = 96000;
    spec.bits = 24;
    spec.frames = 9600;
    spec.gen = WavFixture::Sine(440.0, 96000.0);
    spec.chunks.push_back({"bext", WavFixture::Bext("Gate latch")});
    return spec;
}

Piece ClipFileRead(const std::string& dir)
{
    Piece p;
    p.name = "clip file read";
    s_offFrameClipDir = dir;
    p.setup = [] {
        // The read is kept per path for the run: every case reads a new file.
        s_offFrameClipPath = s_offFrameClipDir + "/take" + std::to_string(++s_offFrameClipCase) + ".wav";
        ASSERT_TRUE(WavFixture::Write(s_offFrameClipPath, ClipTakeSpec()));
        SyncEvent ev;
        ev.shape = ShapeType::Clip;
        ev.time = 1.0f;
        ev.duration = 2.0f;
        std::strncpy(ev.pinnedFile, s_offFrameClipPath.c_str(), sizeof(ev.pinnedFile) - 1);
        eng.events.push_back(ev);
    };
    p.start = [](WorkGate& gate) {
        g_clipMetaAnalyze = [&gate](const std::string& path, AudioFileInfo& info) {
            gate.Hold();
            AnalyzeAudioFile(path, info, nullptr);
        };
        EXPECT_EQ(ClipMetaReady(s_offFrameClipPath), nullptr);
    };
    p.out = [] { return ClipMetaReading(); };
    p.frame = [] { ClipMetaReady(s_offFrameClipPath); };
    p.edit = [] { eng.events[0].time = 5.0f; };
    p.settle = [] {
        JoinClipMetaReadForTests();
        ClipMetaReady(s_offFrameClipPath);
        // A read the clean exit stopped is asked again by the next frame.
        if (ClipMetaReading()) {
            JoinClipMetaReadForTests();
            ClipMetaReady(s_offFrameClipPath);
        }
    };
    p.check = [](MovedOn) {
        // The fields are the file's own, as the frame's own read gives them,
        // whatever the session did.
        g_clipMetaAnalyze = nullptr;
        const std::string same = s_offFrameClipDir + "/same" + std::to_string(s_offFrameClipCase) + ".wav";
        ASSERT_TRUE(WavFixture::Write(same, ClipTakeSpec()));
        const ClipMeta sync = ClipMetaFor(same);
        const ClipMeta* landed = ClipMetaReady(s_offFrameClipPath);
        ASSERT_NE(landed, nullptr);
        EXPECT_TRUE(landed->readOk);
        EXPECT_EQ(ClipFormatLine(*landed), ClipFormatLine(sync));
        EXPECT_EQ(landed->description, sync.description);
        EXPECT_EQ(landed->keywords, sync.keywords);
    };
    p.cleanup = [] {
        StopClipMetaRead();
        g_clipMetaAnalyze = nullptr;
    };
    return p;
}

// [SECTION] the scatter seek

ScatterPreview* s_offFramePreview = nullptr;
ScatterTickInput s_offFrameTick;

void ScatterTick()
{
    if (eng.events.empty() || eng.events.View()[0].shape != ShapeType::Scatter)
        return;
    s_offFrameTick.frame++;
    ScatterPreviewAdvance(*s_offFramePreview, eng.events.View()[0], 0, s_offFrameTick);
}

Piece ScatterSeek()
{
    Piece p;
    p.name = "scatter seek";
    p.setup = [] {
        // A dense, slow Fall: a field of about two thousand particles.
        SyncEvent ev;
        ev.shape = ShapeType::Scatter;
        ev.time = 10.0f;
        ev.duration = 12.0f;
        ev.scatterSeed = 7;
        ev.scatterFloat = 0.7f;
        ev.scatterThrow = 0.0f;
        ev.intensity.fill(1.0f);
        ev.weight.fill(0.5f);
        eng.events.push_back(ev);
        // Scrubbed 4 s into the event and caught up there.
        s_offFrameTick = ScatterTickInput();
        s_offFrameTick.frameSeconds = 1.0f / 60.0f;
        s_offFrameTick.mouseHeld = true;
        s_offFrameTick.playhead = 14.0f;
        for (int tick = 0; tick < 400 && (tick == 0 || s_offFramePreview->seek.Exists()); tick++)
            ScatterTick();
        ASSERT_TRUE(s_offFramePreview->current.Exists());
        ASSERT_NEAR(s_offFramePreview->current.sim->clock, 4.0, 0.01);
    };
    p.start = [](WorkGate&) {
        // A scrub back to 3 s re-runs the field from its start: a seek of
        // several ticks.
        s_offFrameTick.playhead = 13.0f;
        ScatterTick();
    };
    p.out = [] { return s_offFramePreview->seek.Exists(); };
    p.frame = ScatterTick;
    p.edit = [] { eng.events[0].intensity.fill(0.25f); };
    p.settle = [] {
        // A seek made from the old controls finishes first; the next tick
        // sees the change and seeks again.
        auto stale = [] {
            const ScatterPreview& pv = *s_offFramePreview;
            return pv.seek.Exists() || !pv.current.Exists() ||
                   pv.current.key != ScatterControlsKey(ScatterPreviewControlsOf(eng.events.View()[0]));
        };
        for (int tick = 0; tick < 400 && !eng.events.empty() && stale(); tick++)
            ScatterTick();
    };
    p.check = [](MovedOn) {
        if (eng.events.empty() || eng.events.View()[0].shape != ShapeType::Scatter)
            return;
        // The run on show is a run of the event as it now stands, at the
        // playhead, with the hits a seek in one go would have made.
        const ScatterPreview& pv = *s_offFramePreview;
        const Scatter::Controls c = ScatterPreviewControlsOf(eng.events.View()[0]);
        ASSERT_TRUE(pv.current.Exists());
        EXPECT_EQ(pv.current.key, ScatterControlsKey(c));
        EXPECT_FALSE(pv.seek.Exists());
        Scatter::Sim direct(c);
        const double t = 13.0 - (double)ScatterPreviewEventStart(eng.events.View()[0]);
        while (direct.clock < t - ScatterPreviewConst::kTolerance)
            direct.Step();
        EXPECT_EQ(pv.current.sim->clock, direct.clock);
        ASSERT_EQ(pv.current.sim->impacts.size(), direct.impacts.size());
        for (size_t i = 0; i < direct.impacts.size(); i++) {
            EXPECT_EQ(pv.current.sim->impacts[i].time, direct.impacts[i].time);
            EXPECT_EQ(pv.current.sim->impacts[i].x, direct.impacts[i].x);
        }
    };
    p.cleanup = [] { *s_offFramePreview = ScatterPreview(); };
    return p;
}

struct OffFrameWorkTest : ::testing::Test {
    SeamPins::Clocks clocks;
    std::string dir;
    ScatterPreview preview;
    void SetUp() override
    {
        ResetSessionForTest();
        dir = TestEnv::MakeScratchDir("offframe");
        s_offFramePreview = &preview;
    }
    void TearDown() override
    {
        s_offFramePreview = nullptr;
        ResetSessionForTest();
    }
};

} // namespace

TEST_F(OffFrameWorkTest, NothingLandsOnASessionThatMovedOnAndTheExitJoinsEveryWorker)
{
    const Piece pieces[] = {DeliveryReplan(), DeliveryMonitorBuild(), SoundTrace(dir), ClipFileRead(dir),
                            ScatterSeek()};
    const MovedOn ways[] = {MovedOn::Quit, MovedOn::Close, MovedOn::Undo, MovedOn::Edit};
    for (const Piece& piece : pieces) {
        for (MovedOn way : ways) {
            SCOPED_TRACE(std::string(piece.name) + ", " + MovedOnName(way));
            ResetSessionForTest();
            ClearUndoHistory();
            piece.setup();
            // The step undo goes back over.
            PushUndo();
            WorkGate gate;
            piece.start(gate);
            ASSERT_TRUE(piece.out()) << "the frame that sent the work out returned before it ended";
            // Frames go on while the work is held; the work stays out.
            for (int frame = 0; frame < 2; frame++)
                piece.frame();
            EXPECT_TRUE(piece.out());
            gate.Open();
            SessionMovesOn(way, piece.edit);
            piece.settle();
            piece.check(way);
            piece.cleanup();
            StopAllWorkers();
            EXPECT_TRUE(JoinableWorkers().empty());
        }
    }
}

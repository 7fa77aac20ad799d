// A dropped .twtrace file read back into the session's optical trace: the
// reader's defaults and derivations over small fixture files, the outcome on
// the status line and the Trace tab, a round trip through the worker's own
// writer, and a drop while the analysis runs.
#include "ui/picture/TraceFileImport.h"

#include "model/MainWindowHooks.h"
#include "model/ShapeType.h"
#include "model/UIState.h"
#include "picture/PictureTraceWorker.h"
#include "picture/VideoAnalyzer.h"
#include "tests/picture/TraceFixture.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestSession.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <fcntl.h>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

// Each test gets a freshly reset session and its own scratch folder, so nothing from an earlier
// drop can satisfy a check. The tests talk to the importer as the window does: they set a pending
// path and run one frame step.
struct TraceFileImportTest : ::testing::Test {
    void SetUp() override
    {
        ResetSessionForTest();
        dir = TestEnv::MakeScratchDir("twtrace");
    }
    void TearDown() override
    {
        // The reader hook is a global that outlives the fixture, so a test that installs its own
        // must not leave it behind for the next one.
        g_pictureTraceReader = nullptr;
        ResetSessionForTest();
    }
    // Writes text to a fresh file and drops it on the window.
    bool Drop(const std::string& text)
    {
        // The counter gives each drop within a test its own file name, t0.twtrace, then
        // t1.twtrace, so a second drop cannot read what the first one wrote.
        const std::string path = dir + "/t" + std::to_string(n++) + ".twtrace";
        EXPECT_TRUE(TestEnv::WriteBytes(path, text));
        ui.droppedTracePath = path;
        // The frame step does the whole import before it returns, so callers can check the session
        // at once. True means a trace was imported, false that it failed or that nothing was
        // pending.
        return TraceFileImport::FrameStep();
    }
    std::string dir;
    int n = 0;
};

// Points into the live frames, so the pointer is good only until the next drop replaces them. The
// index is not checked: assert the number of frames before calling it.
const float* Row(size_t i) { return ui.optical.frames[i].features; }

constexpr const char* kFailed = "Couldn't read this .twtrace file.";

} // namespace

TEST_F(TraceFileImportTest, FilesThatFailLeaveAnEmptyTraceAndSaySo)
{
    // In order: a top level that is not an object, a missing "events" key, both keys present but
    // both lists empty, a text cut short, no text, and no JSON. The third marks the limit: one of
    // the two lists may be empty, as later tests show, but not both.
    const char* cases[] = {
        "[1, 2]",
        "{ \"frames\": [[0.5, 0.2]] }",
        "{ \"frames\": [], \"events\": [] }",
        "{ \"frames\": [[0.5", // cut short: the reader keeps what it got, both keys are not there
        "",
        "not json at all",
    };
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        // Old rows, events, a valid flag and a maximum are planted before each drop. Without them
        // a failure that forgot to clear the session would pass, as there would be nothing to
        // clear.
        ui.optical.frames.resize(3);
        ui.optical.events.resize(2);
        ui.opticalValid = true;
        ui.optical.maxCompositeEnergy = 4.0f;
        EXPECT_FALSE(Drop(text));
        EXPECT_FALSE(ui.opticalValid.load());
        EXPECT_TRUE(ui.optical.frames.empty());
        EXPECT_TRUE(ui.optical.events.empty());
        EXPECT_EQ(ui.optical.maxCompositeEnergy, 0.0f);
        EXPECT_EQ(ui.statusText, kFailed);
        EXPECT_EQ(ui.statusSeconds, 6.0f);
        // The pending path is used up by a failure too; otherwise the same bad file would be tried
        // again on the next frame.
        EXPECT_TRUE(ui.droppedTracePath.empty());
    }
    // A missing file, and one over 64 MiB, which is refused by its size (a
    // sparse file: nothing of it is read).
    ui.droppedTracePath = dir + "/missing.twtrace";
    EXPECT_FALSE(TraceFileImport::FrameStep());
    EXPECT_EQ(ui.statusText, kFailed);
    const std::string big = dir + "/big.twtrace";
    const int fd = ::open(big.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    // 100 << 20 is 104,857,600 bytes, above the limit of 67,108,864. Setting the length alone
    // makes the file that large without writing any data.
    ASSERT_EQ(::ftruncate(fd, 100ll << 20), 0);
    ::close(fd);
    // The missing file left the same message, so it is cleared here to prove that the large file
    // sets it again.
    ui.statusText.clear();
    ui.droppedTracePath = big;
    EXPECT_FALSE(TraceFileImport::FrameStep());
    EXPECT_EQ(ui.statusText, kFailed);
    // Nothing pending: nothing happens.
    ui.statusText.clear();
    // The refused drop above already emptied the pending path, so this call has nothing to do. It
    // returns false as a failure does, but leaves the status line alone.
    EXPECT_FALSE(TraceFileImport::FrameStep());
    EXPECT_TRUE(ui.statusText.empty());
}

TEST_F(TraceFileImportTest, RowsTakeDefaultsAndDerivations)
{
    // Frames without events succeed; short rows and non-numbers read 0; the
    // brightness change comes from the row before; the frame count and rate
    // come from the rows when the file gives none.
    ASSERT_TRUE(Drop("{ \"analysis\": { \"analysisFps\": 0, \"numFrames\": 0, \"durationSec\": 0.1 },\n"
                     "  \"frames\": [[0.0, 0.5, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15],\n"
                     "             [0.04, 0.25, 1, 2, 3, 4, 5, 6, 7, 8],\n"
                     "             [0.08, \"x\", null]],\n"
                     "  \"events\": [] }"));
    EXPECT_TRUE(ui.opticalValid.load());
    EXPECT_EQ(ui.statusText, "Imported trace data - 0 events.");
    EXPECT_EQ(ui.statusSeconds, 5.0f);
    ASSERT_EQ(ui.optical.frames.size(), 3u);
    EXPECT_EQ(ui.optical.numFrames, 3);
    // The rows are 0.04 s apart, two steps over 0.08 s, which gives 25 per second. Dividing the 3
    // rows by the given duration of 0.1 s would give 30 instead.
    EXPECT_FLOAT_EQ(ui.optical.fps, 25.0f);
    EXPECT_FLOAT_EQ(ui.optical.duration, 0.1f);
    using F = FrameAnalysis;
    // Maps the position in a file row to the feature it fills: order[k] is where column k lands.
    // The file format depends on this order, so moving a column breaks files already written.
    const int order[17] = {F::kTime,          F::kBrightness,   F::kMotion,      F::kCameraMotion,  F::kForegroundMass,
                           F::kPanX,          F::kPanY,         F::kSpatialSpread, F::kImpact,      F::kFlow,
                           F::kComposite,     F::kAdaptiveThr,  F::kAccentThr,   F::kLocalMotionPeak,
                           F::kHistogramDiff, F::kColorTemp,    F::kSaturation};
    // Column k of the first row holds k - 1, so column 2 holds 1 and column 16 holds 15. The
    // differing values expose two swapped columns. Time and brightness, columns 0 and 1, do not
    // follow the pattern and are left out.
    for (int k = 2; k < 17; k++)
        EXPECT_EQ(Row(0)[order[k]], (float)(k - 1)) << "column " << k;
    // The second row stops after column 9, so columns 10 to 16 must read 0 and not keep values
    // from the row before.
    for (int k = 10; k < 17; k++)
        EXPECT_EQ(Row(1)[order[k]], 0.0f) << "a 10-entry row, column " << k;
    EXPECT_EQ(Row(0)[F::kBrightnessDelta], 0.0f);
    // 0.25 - 0.5 = -0.25. The first row has no row before it and gets 0.
    EXPECT_EQ(Row(1)[F::kBrightnessDelta], -0.25f);
    EXPECT_EQ(Row(2)[F::kBrightness], 0.0f);
    // The text "x" counts as brightness 0, and the change is worked out from that: 0 - 0.25 =
    // -0.25.
    EXPECT_EQ(Row(2)[F::kBrightnessDelta], -0.25f);
    // No file column maps to this feature, so an imported row has 0 here.
    EXPECT_EQ(Row(0)[F::kFrameDiff], 0.0f);

    // "numFrames" 0 with 250 rows; a rate from rows at the same time is 0.
    std::string rows;
    // All 250 rows carry the time 1.0, so the time span is 0 and a rate taken from it would divide
    // by zero.
    for (int i = 0; i < 250; i++)
        rows += std::string(i ? "," : "") + "[1.0]";
    ASSERT_TRUE(Drop("{\"analysis\": {\"numFrames\": 0}, \"frames\": [" + rows + "], \"events\": []}"));
    EXPECT_EQ(ui.optical.numFrames, 250);
    EXPECT_EQ(ui.optical.fps, 0.0f);
    // A given count and rate are kept; the count is truncated.
    ASSERT_TRUE(Drop("{\"analysis\": {\"numFrames\": 7.9, \"analysisFps\": 10}, \"frames\": [[0],[1]], \"events\": []}"));
    // 7.9 becomes 7 although the file has only two rows: a count above zero is taken as given and
    // not compared with the rows.
    EXPECT_EQ(ui.optical.numFrames, 7);
    // The two rows are 1 s apart and would give a rate of 1, so 10 shows that the file's own rate
    // wins.
    EXPECT_EQ(ui.optical.fps, 10.0f);
}

TEST_F(TraceFileImportTest, EventsTakeTheirFieldsAndDefaults)
{
    ASSERT_TRUE(Drop(
        "{ \"analysis\": { \"maxComposite\": 0.5 }, \"frames\": [],\n \"events\": [\n"
        "  { \"time\": 1.5, \"type\": \"Sweep\", \"layer\": \"BG\", \"confidence\": 0.8, \"intensity\": 0.6,"
        "    \"duration\": 2.5, \"depthSalience\": 0.4, \"shotIndex\": 3.7,"
        "    \"obj\": { \"composite\": 1.0, \"foregroundMass\": 0.1, \"panX\": -0.5, \"spatialSpread\": 0.2,"
        "              \"cameraMotion\": 0.3, \"brightness\": 0.9 } },\n"
        "  { \"type\": 3 },\n"
        "  { \"type\": \"Fill\", \"obj\": { \"composite\": 0.125 } },\n"
        "  { \"type\": \"Cluster\", \"layer\": \"bg\", \"obj\": { \"composite\": -1 } }\n"
        "] }"));
    EXPECT_EQ(ui.statusText, "Imported trace data - 4 events.");
    ASSERT_EQ(ui.optical.events.size(), 4u);
    const VideoDetectedEvent& a = ui.optical.events[0];
    EXPECT_EQ(a.time, 1.5f);
    // "Sweep" and, further down, "Cluster" both read as type 1, and "Fill" as type 2. The
    // suggested shape follows from the type, here Bloom.
    EXPECT_EQ(a.type, 1);
    EXPECT_EQ(a.suggestedShape, (int32_t)ShapeType::Bloom);
    EXPECT_TRUE(a.traceLayer);
    EXPECT_EQ(a.confidence, 0.8f);
    EXPECT_EQ(a.intensity, 0.6f);
    EXPECT_EQ(a.suggestedDuration, 2.5f);
    EXPECT_EQ(a.depthSalience, 0.4f);
    // The shot index is truncated, not rounded: 3.7 gives 3.
    EXPECT_EQ(a.shotIndex, 3);
    EXPECT_EQ(a.visForeground, 0.1f);
    EXPECT_EQ(a.visPanX, -0.5f);
    EXPECT_EQ(a.visSpread, 0.2f);
    // One file value, spatialSpread, fills both the measured and the suggested spread. When it is
    // missing the suggested spread falls back to 0.3, as the second event shows.
    EXPECT_EQ(a.suggestedSpread, 0.2f);
    EXPECT_EQ(a.visCameraMotion, 0.3f);
    EXPECT_EQ(a.visBrightness, 0.9f);
    // The composite is divided by maxComposite, 1.0 / 0.5 = 2, and limited to 1.
    EXPECT_EQ(a.sliceHeight, 1.0f) << "a composite twice the maximum is clamped";

    // Everything missing: the defaults; a number as type is a spot.
    const VideoDetectedEvent& b = ui.optical.events[1];
    EXPECT_EQ(b.type, 0);
    EXPECT_EQ(b.suggestedShape, (int32_t)ShapeType::Spot);
    EXPECT_EQ(b.time, 0.0f);
    EXPECT_EQ(b.confidence, 0.5f);
    EXPECT_EQ(b.intensity, 1.0f);
    EXPECT_EQ(b.suggestedDuration, 1.0f);
    EXPECT_EQ(b.depthSalience, 1.0f);
    EXPECT_EQ(b.shotIndex, -1);
    EXPECT_FALSE(b.traceLayer);
    EXPECT_EQ(b.suggestedSpread, 0.3f);
    EXPECT_EQ(b.sliceHeight, 0.0f);
    EXPECT_EQ(b.tier, 0);
    EXPECT_EQ(b.suggestedGain, 1.0f);
    EXPECT_EQ(b.suggestedSyncOffset, 0.0f);
    EXPECT_EQ(b.suggestedWeightCenter, 0.3f);
    EXPECT_FALSE(b.hasIntensityCurve);
    EXPECT_EQ(b.keywords[0], 0);
    EXPECT_EQ(b.presetName[0], 0);
    EXPECT_TRUE(b.accepted);
    EXPECT_EQ(b.peelLayer, 0);

    EXPECT_EQ(ui.optical.events[2].type, 2);
    EXPECT_EQ(ui.optical.events[2].suggestedShape, (int32_t)ShapeType::Fill);
    // 0.125 / 0.5 = 0.25, and the power 0.72 lifts that to about 0.37, so weak events still get a
    // visible height.
    EXPECT_FLOAT_EQ(ui.optical.events[2].sliceHeight, std::pow(0.25f, 0.72f));
    EXPECT_EQ(ui.optical.events[3].type, 1);
    EXPECT_FALSE(ui.optical.events[3].traceLayer) << "only \"BG\" is the background";
    // A negative composite gives 0. The ratio here is -2, and raising a negative number to a
    // fractional power would give NaN, so the lower limit has to apply before the power.
    EXPECT_EQ(ui.optical.events[3].sliceHeight, 0.0f);

    // No largest composite: every slice height is 0.
    ASSERT_TRUE(Drop("{\"frames\": [], \"events\": [{\"obj\": {\"composite\": 1}}]}"));
    // Without maxComposite the maximum is 0, and the composite of 1 must not be divided by it.
    EXPECT_EQ(ui.optical.events[0].sliceHeight, 0.0f);
}

TEST_F(TraceFileImportTest, TextFormsEditorsWrite)
{
    struct Case {
        const char* name;
        std::string text;
    };
    // The same data spelled three ways: one row with time 1.5 and brightness 0.25, and one event
    // at 1 s. These numbers are exact in binary, so the checks below can ask for equality.
    const Case cases[] = {
        {"CR LF", "{\r\n \"frames\": [\r\n  [1.5e0, 2.5E-1]\r\n ],\r\n \"events\": [{\"time\": 1}]\r\n}\r\n"},
        {"byte-order mark", "\xEF\xBB\xBF{\"frames\": [[1.5, 0.25]], \"events\": [{\"time\": 1}]}"},
        {"exponents", "{\"frames\": [[15e-1, 25e-2]], \"events\": [{\"time\": 1e0}]}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(Drop(c.text));
        ASSERT_EQ(ui.optical.frames.size(), 1u);
        EXPECT_EQ(Row(0)[FrameAnalysis::kTime], 1.5f);
        EXPECT_EQ(Row(0)[FrameAnalysis::kBrightness], 0.25f);
        ASSERT_EQ(ui.optical.events.size(), 1u);
        EXPECT_EQ(ui.optical.events[0].time, 1.0f);
    }
}

TEST_F(TraceFileImportTest, SuccessShowsTheTraceTabAndClearsTheReview)
{
    // Each value set here differs from what the import should leave, so the checks can tell a
    // reset from a field that was never touched. The selected marker is the exception: it has to
    // survive.
    ui.activeTab = 0;
    ui.traceSource = 1;
    ui.traceSelCandidates = {1, 2};
    ui.traceSelMarkers = {4};
    ui.traceBandBaseEvents = {1};
    ui.tracePlaceCandidates = {2};
    ui.tracePlaceRequest = true;
    ui.traceFocusKind = 0;
    ui.traceFocusIndex = 3;
    // An empty object still counts as an event and takes the defaults, so the trace has one event.
    ASSERT_TRUE(Drop("{\"frames\": [[0]], \"events\": [{}]}"));
    EXPECT_EQ(ui.statusText, "Imported trace data - 1 events.");
    EXPECT_EQ(ui.activeTab, 1);
    EXPECT_EQ(ui.traceSource, -1);
    EXPECT_TRUE(ui.traceSelCandidates.empty());
    EXPECT_EQ(ui.traceSelMarkers, std::vector<int32_t>{4}) << "selected markers stay";
    EXPECT_TRUE(ui.traceBandBaseEvents.empty());
    EXPECT_TRUE(ui.tracePlaceCandidates.empty());
    EXPECT_FALSE(ui.tracePlaceRequest);
    EXPECT_EQ(ui.traceFocusKind, -1);
    EXPECT_EQ(ui.traceFocusIndex, -1);
    // Another shown source stays.
    ui.traceSource = 0;
    ASSERT_TRUE(Drop("{\"frames\": [[0]], \"events\": []}"));
    EXPECT_EQ(ui.traceSource, 0);
}

TEST_F(TraceFileImportTest, WhatTheWorkerWritesReadsBack)
{
    // A real analysis: grey with flashes, then the detection.
    TraceFixture f(60);
    const std::vector<uint8_t> grey = SolidFrame(32, 18, 60, 60, 60), white = SolidFrame(32, 18, 250, 250, 250);
    // The 60 frames are 0.1 s apart, so the two white ones fall at 1.5 s and 4.0 s. The jump from
    // 60 to 250 and back gives the detection something to find.
    for (int32_t i = 0; i < 60; i++) {
        const std::vector<uint8_t>& px = (i == 15 || i == 40) ? white : grey;
        FeedFrame(f.a, i, (float)i / 10.0f, px.data(), 32, 18);
    }
    // Detection works on the rows fed above, so it comes after the last frame. Without the check
    // that it found something, the event loop at the end could pass without comparing anything.
    DetectEvents(f.a, f.trace.params);
    ASSERT_FALSE(f.trace.events.empty());
    TWTraceMeta meta;
    meta.path = "/m/clip.mov";
    ASSERT_TRUE(Drop(PictureTraceFileText(meta, f.trace, f.trace.params)));
    const PictureTrace& got = ui.optical;
    EXPECT_EQ(got.numFrames, f.trace.numFrames);
    EXPECT_NEAR(got.maxCompositeEnergy, f.trace.maxCompositeEnergy, 5e-7);
    ASSERT_EQ(got.frames.size(), f.trace.frames.size());
    // Each column within half a unit of the last digit written.
    using F = FrameAnalysis;
    // The tolerance follows the decimals written for each column: 5e-4 for three, 5e-5 for four,
    // 5e-6 for five. A change to the writer's precision has to be matched here.
    const struct {
        int field;
        float tol;
    } cols[] = {{F::kTime, 5e-4f},        {F::kBrightness, 5e-5f},     {F::kMotion, 5e-5f},
                {F::kCameraMotion, 5e-5f}, {F::kForegroundMass, 5e-5f}, {F::kPanX, 5e-4f},
                {F::kPanY, 5e-4f},         {F::kSpatialSpread, 5e-4f},  {F::kImpact, 5e-5f},
                {F::kFlow, 5e-5f},         {F::kComposite, 5e-6f},      {F::kAdaptiveThr, 5e-6f},
                {F::kAccentThr, 5e-6f},    {F::kLocalMotionPeak, 5e-5f}, {F::kHistogramDiff, 5e-5f},
                {F::kColorTemp, 5e-4f},    {F::kSaturation, 5e-4f}};
    // The factor 1.001 leaves room for float rounding when a value lies almost exactly half a unit
    // from the written digit.
    for (size_t i = 0; i < got.frames.size(); i++)
        for (const auto& c : cols)
            ASSERT_NEAR(got.frames[i].features[c.field], f.trace.frames[i].features[c.field], c.tol * 1.001f)
                << "row " << i << " field " << c.field;
    ASSERT_EQ(got.events.size(), f.trace.events.size());
    for (size_t i = 0; i < got.events.size(); i++) {
        const VideoDetectedEvent &a = got.events[i], &b = f.trace.events[i];
        EXPECT_NEAR(a.time, b.time, 5e-4);
        // The type is compared only as 0, 2 or neither, because the file holds a name and the
        // reader turns more than one name into type 1.
        EXPECT_EQ(a.type == 0, b.type == 0);
        EXPECT_EQ(a.type == 2, b.type == 2);
        EXPECT_EQ(a.traceLayer, b.traceLayer);
        EXPECT_NEAR(a.confidence, b.confidence, 5e-4);
        EXPECT_NEAR(a.intensity, b.intensity, 5e-4);
        EXPECT_NEAR(a.suggestedDuration, b.suggestedDuration, 5e-4);
        EXPECT_NEAR(a.depthSalience, b.depthSalience, 5e-4);
        EXPECT_EQ(a.shotIndex, b.shotIndex);
    }
}

TEST_F(TraceFileImportTest, ADropWhileTheAnalysisRunsStopsItFirst)
{
    // A reader that keeps feeding rows until it is asked to stop.
    g_pictureTraceReader = [](float, const std::string&) {
        VideoAnalyzer a = TraceAnalyzer();
        const std::vector<uint8_t> grey = SolidFrame(8, 8, 60, 60, 60);
        // The index wraps from 99 to 0, so the loop can run for as long as the test needs while
        // the frame times stay at 9.9 s or below. Only a cancel ends it.
        for (int32_t i = 0; !PictureTraceCancelled(); i = (i + 1) % 100) {
            FeedFrame(a, i, (float)i / 10.0f, grey.data(), 8, 8);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    };
    VideoAnalyzer a = TraceAnalyzer();
    ResetAnalysis(a, 10.0f, 10.0f);
    // The test starts the worker by hand and so raises the running flag itself, before Start, so
    // that the flag is already up when the worker begins.
    ui.traceRunning = true;
    ASSERT_TRUE(ui.traceThread.Start([] { PictureTraceWorker(10.0f, "", ""); }));
    // Waits until at least five rows are in, so the drop meets an analysis that is really under
    // way with a partial trace.
    while (ui.traceFramesRead.load() < 5)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));

    // A blocking job asked for meanwhile does not start.
    StartBusyWork("Test job", [] {}, false, 0.0f);
    EXPECT_FALSE(ui.busyRunning.load());

    // The drop has to cancel the worker and wait for it before it writes the trace; otherwise two
    // threads would change the same rows. The reader above never ends by itself, so a drop that
    // only waited would not return.
    ASSERT_TRUE(Drop("{\"frames\": [[0.0, 0.5], [0.1, 0.6]], \"events\": [{\"time\": 0.1}]}"));
    EXPECT_FALSE(ui.traceRunning.load());
    // No longer joinable means the thread was waited for, not merely asked to stop.
    EXPECT_FALSE(ui.traceThread.Joinable());
    EXPECT_TRUE(ui.opticalValid.load());
    // The partial trace had five rows or more, so exactly two can only be the imported ones.
    ASSERT_EQ(ui.optical.frames.size(), 2u) << "the imported trace replaces the partial one";
    EXPECT_EQ(ui.optical.frames[1].features[FrameAnalysis::kBrightness], 0.6f);
    EXPECT_EQ(ui.optical.events.size(), 1u);
}

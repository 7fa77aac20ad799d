// The trace worker's body over frames a fake reader feeds through the
// analyser: the detection runs on what was fed, with the session's trace
// settings, and publishes the events.
#include "picture/PictureTraceWorker.h"

#include "model/UIState.h"
#include "picture/VideoAnalyzer.h"
#include "model/Engine.h"
#include "model/JsonValue.h"
#include "picture/VideoPlayer.h"
#include "platform/FileOps.h"
#include "platform/UserDirs.h"
#include "tests/picture/TraceFixture.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestSession.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <sys/stat.h>

namespace {

// 10 s of grey with a one-frame white flash at 2, 5 and 8 s.
void FeedFlashes(float rate, const std::string&)
{
    // Run prepares the analysis through an analyser of its own, and the rows fed through this one
    // are those the worker detects on, so both have to reach the same session trace.
    VideoAnalyzer a = TraceAnalyzer();
    const std::vector<uint8_t> grey = SolidFrame(32, 18, 60, 60, 60), white = SolidFrame(32, 18, 255, 255, 255);
    for (int32_t i = 0; i < 100; i++) {
        // At the 10 rows a second that Run asks for, rows 20, 50 and 80 stand at 2, 5 and 8 s.
        // Another rate would move the flashes away from the times SpotsNearFlashes looks at.
        const std::vector<uint8_t>& px = (i == 20 || i == 50 || i == 80) ? white : grey;
        FeedFrame(a, i, (float)i / rate, px.data(), 32, 18);
    }
}

// Counts type 0 events, not flashes. The flashes are 3 s apart and each window reaches 0.15 s to
// either side, so one event adds at most one, while two events at the same flash add two.
int32_t SpotsNearFlashes()
{
    int32_t n = 0;
    for (const VideoDetectedEvent& e : ui.optical.events)
        for (float t : {2.0f, 5.0f, 8.0f})
            n += e.type == 0 && std::fabs(e.time - t) < 0.15f;
    return n;
}

// The reader hook is a global, so each test installs the fake after the session is reset and takes
// it out again at the end; otherwise a later test in this program would be fed these flashes.
struct PictureTraceWorkerTest : ::testing::Test {
    void SetUp() override
    {
        ResetSessionForTest();
        g_pictureTraceReader = FeedFlashes;
    }
    void TearDown() override
    {
        g_pictureTraceReader = nullptr;
        ResetSessionForTest();
    }
    // Calls the worker directly on the test's own thread, so its results can be checked as soon as
    // this returns. The analysis is reset and the running flag raised beforehand, and the worker
    // is expected to lower the flag however it ends.
    static void Run(const std::string& projectPath = "", const std::string& moviePath = "")
    {
        VideoAnalyzer a = TraceAnalyzer();
        ResetAnalysis(a, 10.0f, 10.0f);
        ui.traceRunning = true;
        PictureTraceWorker(10.0f, projectPath, moviePath);
    }
};

TEST_F(PictureTraceWorkerTest, DetectsWhatWasFedWithTheSessionSettings)
{
    Run();
    EXPECT_FALSE(ui.traceRunning.load());
    ASSERT_TRUE(ui.opticalValid.load());
    EXPECT_EQ(ui.optical.numFrames, 100);
    EXPECT_EQ(ui.optical.frames.size(), 100u) << "the two spare rows are dropped";
    EXPECT_EQ(SpotsNearFlashes(), 3);

    // Events at least 5 s apart: the flash at 5 s is too near the one at
    // 2 s met first, and no later pass brings it back.
    ui.optical.params.minEventGap = 5.0f;
    // The new gap has to survive the ResetAnalysis inside Run. The flash at 8 s stays because it
    // is 6 s from the one at 2 s, while the one at 5 s is only 3 s away.
    Run();
    EXPECT_EQ(SpotsNearFlashes(), 2);
    for (const VideoDetectedEvent& e : ui.optical.events)
        EXPECT_FALSE(e.type == 0 && std::fabs(e.time - 5.0f) < 0.15f);
}

TEST_F(PictureTraceWorkerTest, CancelledRunDetectsNothingAndWritesNoFile)
{
    const std::string dir = TestEnv::MakeScratchDir("trace_cancel");
    // The flag is raised before the run and FeedFlashes never looks at it, so it is the worker
    // that has to notice it. Resetting the analysis in Run must not clear it either.
    ui.busyCancel = true;
    Run(dir + "/show.proj", "/m/clip.mov");
    EXPECT_FALSE(ui.opticalValid.load());
    EXPECT_TRUE(ui.optical.events.empty());
    EXPECT_FALSE(ui.traceRunning.load());
    struct stat st;
    // stat succeeds with 0, so anything else means no file under the name the path rules give for
    // clip.mov beside show.proj.
    EXPECT_NE(::stat((dir + "/clip_trace.twtrace").c_str(), &st), 0);
}

TEST_F(PictureTraceWorkerTest, WritesTheTraceFileBesideTheProject)
{
    const std::string dir = TestEnv::MakeScratchDir("trace_write");
    // The movie need not exist, since the fake reader ignores its path; the path only names the
    // trace and is recorded in it. Only the last extension goes, so reel1.final.mov keeps its
    // "reel1.final".
    Run(dir + "/show.proj", "/m/reel1.final.mov");
    const std::string text = TestEnv::ReadBytes(dir + "/reel1.final_trace.twtrace");
    ASSERT_FALSE(text.empty());
    const JsonValue doc = ParseJsonDocument(text);
    ASSERT_TRUE(doc.IsObject());
    EXPECT_EQ(doc["frames"].items.size(), 100u);
    EXPECT_EQ(doc["events"].items.size(), ui.optical.events.size());
    EXPECT_EQ(doc["source"]["path"].text, "/m/reel1.final.mov");
    EXPECT_EQ(doc["analysis"]["numFrames"].number, 100.0);
}

TEST_F(PictureTraceWorkerTest, AFailedWriteKeepsTheEarlierFile)
{
    const std::string dir = TestEnv::MakeScratchDir("trace_keep");
    const std::string path = dir + "/clip_trace.twtrace";
    ASSERT_TRUE(TestEnv::WriteBytes(path, "earlier trace"));
    // Returning true makes the operation fail, and only writes are picked. The hook is global and
    // is cleared right after the run, so that it cannot fail the writes of later tests.
    FileOps::g_faultHook = [](FileOps::Op op, const std::string&) { return op == FileOps::Op::Write; };
    Run(dir + "/show.proj", "/m/clip.mov");
    FileOps::g_faultHook = nullptr;
    EXPECT_TRUE(ui.opticalValid.load()) << "the analysis stays in the session";
    EXPECT_EQ(TestEnv::ReadBytes(path), "earlier trace");
}

TEST_F(PictureTraceWorkerTest, AnExceptionIsReportedAndTheRunEnds)
{
    struct Case {
        const char* name;
        PictureTraceReader reader;
        const char* line;
    };
    const Case cases[] = {
        {"standard", [](float, const std::string&) { throw std::runtime_error("bad frame"); },
         "[Thread] trace analysis failed: bad frame\n"},
        {"other", [](float, const std::string&) { throw 7; }, "[Thread] trace analysis failed (unknown exception)\n"},
    };
    // Each reader throws before any row is fed. The thrown int is not a std::exception, so it
    // takes the path that has no message to print. The whole captured output is compared, so the
    // worker may print nothing besides that one line.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_pictureTraceReader = c.reader;
        testing::internal::CaptureStdout();
        Run();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.line);
        EXPECT_FALSE(ui.traceRunning.load());
        EXPECT_FALSE(ui.opticalValid.load());
    }
}

TEST(PictureTraceFile, PathRules)
{
    const std::string data = GetAppDataDir();
    struct Case {
        const char* project;
        const char* movie;
        std::string want;
    };
    // The folder ends at the last slash or backslash and is joined to the name with "/", hence the
    // mixed "C:\\p/clip_trace.twtrace". A bare project name means the current folder, an empty one
    // the Traces folder under the app data. Without a movie there is no name to build on, so the
    // path is empty even when a project is given.
    const Case cases[] = {
        {"/p/show.proj", "/m/reel1.final.mov", "/p/reel1.final_trace.twtrace"},
        {"show.proj", "/m/reel1.final.mov", "./reel1.final_trace.twtrace"},
        {"C:\\p\\show.proj", "C:\\m\\clip.mov", "C:\\p/clip_trace.twtrace"},
        {"", "/m/clip", data + "/Traces/clip_trace.twtrace"},
        {"", "clip.v2.mxf", data + "/Traces/clip.v2_trace.twtrace"},
        {"/p/show.proj", "", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(PictureTraceFilePath(c.project, c.movie), c.want) << c.project << " | " << c.movie;
}

TEST(PictureTraceFile, UnsavedWorkGoesToTheTracesFolderMadeWhenMissing)
{
    const std::string folder = GetAppDataDir() + "/Traces";
    const std::string path = WritePictureTraceFile("", "/m/clip", "{}\n");
    EXPECT_EQ(path, folder + "/clip_trace.twtrace");
    EXPECT_EQ(TestEnv::ReadBytes(path), "{}\n");

    // No data folder at all: nothing is written, nothing breaks.
    const std::string home = getenv("HOME"), xdg = getenv("XDG_DATA_HOME");
    // The old values were copied into strings first, because unsetenv may invalidate what getenv
    // returned. Both variables go, so that neither can supply a data folder.
    unsetenv("HOME");
    unsetenv("XDG_DATA_HOME");
    EXPECT_EQ(PictureTraceFilePath("", "/m/clip"), "");
    EXPECT_EQ(WritePictureTraceFile("", "/m/clip", "{}\n"), "");
    // The environment belongs to the whole process, so both are put back for the tests that
    // follow.
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_DATA_HOME", xdg.c_str(), 1);
}

TEST(PictureTraceFile, EventFeaturesComeFromFiveRowsAroundTheEvent)
{
    // Each row names itself: the largest foreground mass is the window's last
    // row, the largest histogram change its first; the composite peaks in the
    // middle row 50 (ties to row 51 keep the earlier).
    PictureTrace t;
    t.fps = 10.0f;
    t.frames.resize(100);
    for (int i = 0; i < 100; i++) {
        float* r = t.frames[(size_t)i].features;
        r[FrameAnalysis::kForegroundMass] = (float)i;
        r[FrameAnalysis::kHistogramDiff] = 100.0f - (float)i;
        r[FrameAnalysis::kBrightness] = (float)i;
        r[FrameAnalysis::kBrightnessDelta] = -(float)i; // absolute value counts
        r[FrameAnalysis::kComposite] = (i == 50 || i == 51) ? 2.0f : 1.0f;
    }
    // lo and hi are the first and last row of the window once it is cut to the trace, and peak is
    // the row in it with the largest composite. At 99 s the row is held to 99 and the window 97 to
    // 101 is cut to 97 to 99; the composites there are all equal, so the earliest row, 97, is the
    // peak.
    struct Case {
        float time;
        float lo, hi, peak;
    };
    const Case cases[] = {
        {5.04f, 48, 52, 50},  // 5.04 x 10 + 0.5 = 50.9: row 50
        {0.1f, 0, 3, 0},      // row 1: the window is cut at the start
        {-0.2f, 0, 2, 0},     // before the movie: row 0
        {99.0f, 97, 99, 97},  // past the end: the last row
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.time);
        const PictureTraceEventFeatures f = PictureTraceFeaturesAt(t, c.time);
        // Mass grows with the row, so its maximum is hi; the histogram change falls with the row,
        // so its maximum comes from lo. The brightness delta is negative and comes back as a
        // positive size. Brightness is no maximum but the value at the composite's peak: 50 in the
        // first case, not 52.
        EXPECT_EQ(f.foregroundMass, c.hi);
        EXPECT_EQ(f.histDiff, 100.0f - c.lo);
        EXPECT_EQ(f.brightnessDelta, c.hi);
        EXPECT_EQ(f.brightness, c.peak);
    }
    EXPECT_EQ(PictureTraceFeaturesAt(PictureTrace{}, 1.0f).foregroundMass, 0.0f);
    // Without a rate a time cannot be turned into a row, and the features stay zero. Falling back
    // to row 0 would show here as a mass of 2, the last row of the window 0 to 2.
    t.fps = 0.0f;
    EXPECT_EQ(PictureTraceFeaturesAt(t, 5.0f).foregroundMass, 0.0f);
}

TEST(PictureTraceFile, EventTimecodes)
{
    TWTraceMeta m;
    struct Case {
        float fps, tcStart, time;
        bool drop;
        const char* want;
    };
    // A time before the movie counts as its start. With the start at 3600 s, 1.2 s at 25 fps is 30
    // frames, one second and five frames past the hour. At the fallback of 30, 1.5 s is 45 frames,
    // so 1:15. A semicolon before the frames marks drop-frame.
    const Case cases[] = {
        {25.0f, 0.0f, -0.2f, false, "00:00:00:00"},
        {25.0f, 3600.0f, 1.2f, false, "01:00:01:05"},
        {0.5f, 0.0f, 1.5f, false, "00:00:01:15"}, // below 1: counted at 30
        {29.97f, 0.0f, 60.1f, true, "00:01:00;03"}, // frame 1801 after the two dropped labels
    };
    for (const Case& c : cases) {
        m.sourceFps = c.fps;
        m.tcStartSec = c.tcStart;
        m.dropFrame = c.drop;
        EXPECT_EQ(PictureTraceTimecode(m, c.time), c.want) << c.fps << " " << c.time;
    }
}

TEST(PictureTraceFile, LayoutByteForByte)
{
    TWTraceMeta m;
    m.path = "/m/a\"b\tc\x01.mov";
    m.appVersion = "0.1.0";
    m.sourceFps = 24.0f;
    m.tcStartSec = 3600.5f;
    m.width = 320;
    m.height = 180;
    PictureTrace t;
    t.fps = 10.0f;
    t.duration = 0.2f;
    t.numFrames = 2;
    t.maxCompositeEnergy = 0.5f;
    t.frames.resize(2);
    // Each value tells which feature it came from: 0.0300 in the motion column is feature 3. The
    // columns do not follow the feature order, and a swapped pair would show in the text. The
    // second row is larger throughout, so it supplies every maximum of the events below.
    for (int k = 0; k < FrameAnalysis::kFeatures; k++) {
        t.frames[0].features[k] = 0.01f * (float)k;
        t.frames[1].features[k] = 1.0f + 0.25f * (float)k;
    }
    // Left at its defaults, which the expected params line spells out; changing a default changes
    // this text too.
    VideoAnalysisParams p;
    // Shared by the texts with and without events. The number of decimals differs from column to
    // column and is part of the layout.
    const std::string head =
        "{\n  \"twtrace_version\": 1,\n  \"note\": \"work-in-progress internal format\",\n"
        "  \"source\": { \"path\": \"/m/a\\\"b\\tc\\u0001.mov\", \"appVersion\": \"0.1.0\", \"sourceFps\": 24.0000, "
        "\"tcStartSec\": 3600.5000, \"width\": 320, \"height\": 180 },\n"
        "  \"analysis\": { \"analysisFps\": 10.0000, \"durationSec\": 0.2000, \"numFrames\": 2, \"maxComposite\": "
        "0.500000 },\n"
        "  \"params\": { \"sensitivity\": 0.9000, \"minEventGap\": 0.2500, \"adaptiveWindowSec\": 4.0000 },\n"
        "  \"frame_columns\": [\"time\",\"brightness\",\"motion\",\"cameraMotion\",\"foregroundMass\",\"panX\",\"panY\","
        "\"spatialSpread\",\"impact\",\"flow\",\"composite\",\"adaptiveThr\",\"accentThr\",\"localMotionPeak\","
        "\"histogramDiff\",\"colorTemp\",\"saturation\"],\n"
        "  \"frames\": [\n"
        "    [0.000,0.0100,0.0300,0.0700,0.0900,0.100,0.110,0.120,0.1400,0.1500,0.16000,0.17000,0.18000,0.1300,0.0400,0.050,0.060],\n"
        "    [1.000,1.2500,1.7500,2.7500,3.2500,3.500,3.750,4.000,4.5000,4.7500,5.00000,5.25000,5.50000,4.2500,2.0000,2.250,2.500]\n"
        "  ],\n";
    const std::string noEvents = head + "  \"events\": [\n  ]\n}\n";
    EXPECT_EQ(PictureTraceFileText(m, t, p), noEvents);

    // Numbers keep the full stop under a comma locale.
    if (TestEnv::UseCommaLocale()) {
        EXPECT_EQ(PictureTraceFileText(m, t, p), noEvents);
        // The locale is process-wide, so it goes back to "C" before the rest of the test formats
        // numbers.
        std::setlocale(LC_ALL, "C");
    }

    VideoDetectedEvent e;
    // 0.1 x 10 + 0.5 = 1.5 gives row 1, whose window is cut to the two rows there are. For the
    // timecode, 3600.5 + 0.1 s is 0.6 s past the hour, 14.4 frames at 24 fps, so frame 14.
    e.time = 0.1f;
    e.type = 1;
    e.traceLayer = true;
    e.confidence = 0.75f;
    e.intensity = 0.5f;
    e.depthSalience = 0.25f;
    e.suggestedDuration = 1.5f;
    e.shotIndex = 3;
    // The copies differ only in type and layer, so the second shows the other layer name and
    // another type name.
    t.events = {e, e};
    t.events[1].type = 2;
    t.events[1].traceLayer = false;
    const std::string text = PictureTraceFileText(m, t, p);
    // Stops inside the second event, which also checks the comma between events and that ids count
    // from 0.
    const std::string firstEvent =
        "  \"events\": [\n    { \"id\": 0, \"time\": 0.100, \"timecode\": \"01:00:00:14\", \"layer\": \"BG\", "
        "\"type\": \"Cluster\", \"depthSalience\": 0.250, \"intensity\": 0.500, \"confidence\": 0.750, "
        "\"duration\": 1.500, \"shotIndex\": 3, \"obj\": { \"composite\": 5.00000, \"adaptiveThr\": 5.25000, "
        "\"accentThr\": 5.50000, \"foregroundMass\": 3.250, \"impact\": 4.5000, \"brightnessDelta\": 1.5000, "
        "\"histDiff\": 2.0000, \"flow\": 4.7500, \"cameraMotion\": 2.750, \"spatialSpread\": 4.000, "
        "\"brightness\": 1.250, \"localMotionPeak\": 4.2500, \"panX\": 3.500 }, \"annotation\": { "
        "\"user_layer\": \"\", \"user_action\": \"\", \"note\": \"\" } },\n    { \"id\": 1,";
    // Asserted rather than expected, because the next check cuts the text at the length of head.
    ASSERT_EQ(text.compare(0, head.size(), head), 0);
    EXPECT_EQ(text.substr(head.size(), firstEvent.size()), firstEvent);
    EXPECT_NE(text.find("\"layer\": \"FG\", \"type\": \"Fill\""), std::string::npos);
    // The last 11 characters close the annotation, the event, the list and the document, with no
    // comma after the last event.
    EXPECT_EQ(text.substr(text.size() - 11), " } }\n  ]\n}\n");
}

} // namespace

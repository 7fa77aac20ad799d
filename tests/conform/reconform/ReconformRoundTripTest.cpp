// A session's round trip through a mix: delivered as an AAF by the export
// job with its ledger record, returned with its clips moved and a host fade
// (as an AAF through the program's own writer, and as a session-info text),
// reconformed through the window's frame. Each event comes back at its old
// time plus its move, on the bus it was made on, and one undo takes it all
// back.
#include "conform/reconform/ReconformJob.h"

#include "audio/cache/AudioMixerState.h"
#include "audio/cache/CachedAudio.h"
#include "conform/reconform/AAFSession.h"
#include "documents/EventFields.h"
#include "documents/presets/LedgerStore.h"
#include "export/ExportAAF.h"
#include "export/ExportJob.h"
#include "model/Engine.h"
#include "model/JsonWriter.h"
#include "model/UIState.h"
#include "model/Undo.h"
#include "platform/Files.h"
#include "platform/UserDirs.h"
#include "tests/conform/support/ReturnedAudio.h"
#include "tests/conform/support/ReturnedSession.h"
#include "tests/support/SeamPins.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestSession.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using ReturnedSession::Change;
using ReturnedSession::kRate;

struct RtEvent {
    const char* name;
    ShapeType shape;
    float time;
    int32_t bus; // identity and index of the bus it was made on
};
const RtEvent kRtEvents[3] = {{"Door", ShapeType::Spot, 1.0f, 0},
                              {"Slam", ShapeType::Spot, 3.0f, 0},
                              {"Rain", ShapeType::Bloom, 5.0f, 1}};
constexpr float kRtLength = 1.5f;
// The mix's moves, in samples.
const int64_t kRtMoves[3] = {kRate, kRate / 2, -kRate / 4};

// Three events on two buses, each one mono layer of a second and a half
// from one second into its four-second source, so the delivery carries
// handles a host fade can be rendered from. Without handles the sources are
// gone and the delivery ships each layer's cached render alone.
void RtSession(const std::string& sources, bool handles)
{
    TrackLayout l;
    l.busCount = 2;
    CopyText(l.buses[0].name, "FX");
    CopyText(l.buses[1].name, "Amb");
    for (int32_t& home : l.shapeHome)
        home = 0;
    l.shapeHome[(int)ShapeType::Bloom] = 1;
    l.nextBusId = 2;
    eng.trackLayout = l;
    std::vector<SyncEvent> events;
    LayerList results;
    std::lock_guard<std::mutex> lock(mixer.cacheMutex);
    mixer.blocks.clear();
    for (int k = 0; k < 3; k++) {
        const RtEvent& e = kRtEvents[k];
        SyncEvent ev;
        ev.ApplyShape(e.shape, 0.5f);
        ev.time = e.time;
        ev.duration = kRtLength;
        ev.groupOverride = e.bus;
        ev.locked = true;
        CopyText(ev.keywords, e.name);
        events.push_back(ev);
        ResultBlock r;
        r.name = e.name;
        r.group = e.bus;
        r.fmt = 0;
        r.eventIdx = k;
        r.startTime = e.time;
        r.duration = kRtLength;
        r.filepath = sources + "/" + e.name + ".wav";
        r.sourceOffset = 1.0f;
        r.sourceDuration = kRtLength;
        const std::vector<float> source = ReturnedAudio::Bursts(4 * kRate, 40 + (uint64_t)k);
        if (handles) {
            ASSERT_TRUE(ReturnedAudio::Write(r.filepath, source));
        }
        results.push_back(r);
        CachedAudio b;
        b.uid = r.uid;
        b.start = e.time;
        b.duration = kRtLength;
        b.frames = (int32_t)(kRtLength * kRate);
        b.bus = e.bus;
        b.resultIndex = k;
        b.eventIndex = k;
        b.stereo = false;
        b.left.assign(source.begin() + kRate, source.begin() + kRate + b.frames);
        mixer.blocks.push_back(std::move(b));
    }
    eng.events = events;
    eng.results = results;
    eng.totalDuration = 10.0f;
    eng.built = true;
    mixer.sampleRate = kRate;
    mixer.cacheReady = true;
    ui.projectSampleRate = kRate;
}

// Every stored field of every event and layer, and the layout's buses.
std::string RtSessionText()
{
    JsonWriter w;
    w.BeginArray();
    for (const SyncEvent& e : eng.events.View()) {
        w.BeginObject();
        WriteEventFields(w, e, PathMap());
        w.EndObject();
    }
    for (const ResultBlock& r : eng.results.View()) {
        w.BeginObject();
        WriteResultFields(w, r, PathMap(), true, true);
        w.EndObject();
    }
    w.EndArray();
    std::string t = w.out;
    for (int b = 0; b < eng.trackLayout.busCount; b++)
        t += std::string("\n") + eng.trackLayout.buses[b].name + " " + std::to_string(eng.trackLayout.buses[b].busId);
    return t;
}

class ReconformRoundTrip : public testing::Test {
protected:
    SeamPins::Clocks clocks{1715932800.0};
    std::string dir;
    AafImportSession delivered;

    void SetUp() override
    {
        ResetSessionForTest();
        std::error_code ec;
        fs::remove_all(LedgerDir(), ec);
        Files::MakeDirs(GetAppDataDir());
        dir = TestEnv::MakeScratchDir("round trip");
        fs::create_directories(dir + "/library");
    }
    void TearDown() override { ResetSessionForTest(); }

    // clips: WAV clips are delivered beside the AAF, so the ledger keeps
    // what the delivery's prints share in one session block.
    void Deliver(bool handles, float fps = 24.0f, float start = 0.0f, bool dropFrame = false, bool clips = false)
    {
        RtSession(dir + "/library", handles);
        mixer.PublishBlockIndex(); // the render's, as a built session has: moves must be noted in it

        // The delivery: the AAF export with its ledger record.
        g_exportAAFFake = nullptr;
        ExportJobSettings s;
        s.outputDir = dir + "/delivery";
        s.sessionName = "Reel";
        s.exportFormatAAF = true;
        s.exportFormatWAV = clips;
        s.exportWavMixdown = s.exportWavStems = s.exportWavTracks = false;
        s.exportWavClips = clips;
        s.projectSampleRate = kRate;
        s.sessionLength = eng.totalDuration;
        s.busNames = {"FX", "Amb"};
        s.version = "1.0";
        s.fps = fps;
        s.startTime = start;
        s.dropFrame = dropFrame;
        ui.exportDone.store(false);
        ui.exportFailed.store(false);
        ExportJob(s);
        ASSERT_TRUE(ui.exportDone.load());
        ASSERT_FALSE(ui.exportFailed.load()) << ui.exportStatus;
        const std::string aaf = dir + "/delivery/Reel/Reel.aaf";
        ASSERT_TRUE(ReadAAFSession(aaf, dir + "/read", delivered));
        ASSERT_EQ(delivered.clips.size(), 3u);
    }

    // The delivered clips returned moved, the ambience on a track of its
    // own, with a host fade after the second.
    AafImportSession Returned(const std::string& where)
    {
        std::vector<Change> changes;
        for (int k = 0; k < 3; k++) {
            Change c;
            c.clip = k;
            c.move = kRtMoves[k];
            c.track = k == 2 ? "Amb 1" : "FX 1";
            changes.push_back(c);
        }
        changes[1].fade = kRate / 4;
        return ReturnedSession::ReturnDelivered(delivered, where, changes);
    }

    // Start, job and landing through the frame, then the checks of what came
    // back and of the undo. While the session still holds the delivered
    // events they are moved, keeping their layers and buses; once they are
    // gone (kept false) the return makes them anew on the buses they were
    // made on.
    void Reconform(const std::string& path, const std::string& status, const std::string& pieces, bool kept = true)
    {
        if (!kept) {
            eng.events.clear();
            eng.results.clear();
            std::lock_guard<std::mutex> lock(mixer.cacheMutex);
            mixer.DropBlockIndexLocked();
            mixer.blocks.clear();
        }
        const std::string before = RtSessionText();
        std::vector<float> layerStarts;
        for (const ResultBlock& r : eng.results.View())
            layerStarts.push_back(r.startTime);
        ui.pendingReconformPath = path;
        ReconformFrameStep();
        ASSERT_TRUE(ui.busyRunning.load());
        FinishBusyJobForTest();
        testing::internal::CaptureStdout();
        ReconformFrameStep();
        const std::string out = testing::internal::GetCapturedStdout();
        SCOPED_TRACE(out);
        ASSERT_EQ(eng.events.size(), 3u) << ui.statusText;
        for (int k = 0; k < 3; k++) {
            SCOPED_TRACE(kRtEvents[k].name);
            const SyncEvent& e = eng.events.View()[(size_t)k];
            EXPECT_STREQ(e.keywords, kRtEvents[k].name);
            EXPECT_EQ(e.shape, kRtEvents[k].shape);
            EXPECT_NEAR(e.time, kRtEvents[k].time + (double)kRtMoves[k] / kRate, 0.5 / kRate);
            EXPECT_EQ(e.groupOverride, kRtEvents[k].bus);
        }
        if (kept) {
            // The same layers, moved with their events.
            ASSERT_EQ(eng.results.size(), 3u);
            for (const ResultBlock& r : eng.results.View()) {
                ASSERT_GE(r.eventIdx, 0);
                ASSERT_LT(r.eventIdx, 3);
                EXPECT_NEAR(r.startTime, layerStarts[(size_t)r.eventIdx] + (double)kRtMoves[r.eventIdx] / kRate,
                            0.5 / kRate);
            }
            EXPECT_NE(out.find("[Reconform] session events: 0 matched in place, 3 moved, 0 made anew\n"),
                      std::string::npos);
            EXPECT_NE(out.find("[Reconform] busses: 0 event(s) on the bus they were made on, 0 on this project's "
                               "home for their shape, 0 on their AAF track's bus\n"),
                      std::string::npos);
        } else {
            EXPECT_NE(out.find("[Reconform] busses: 3 event(s) on the bus they were made on, 0 on this project's "
                               "home for their shape, 0 on their AAF track's bus\n"),
                      std::string::npos);
            EXPECT_EQ(ui.pendingBuild, BuildRequest::EventList);
            EXPECT_EQ(ui.pendingBuildEvents, (std::vector<int32_t>{0, 1, 2}));
        }
        EXPECT_EQ(eng.trackLayout.busCount, 2);
        EXPECT_EQ(ui.statusText, status);
        if (pieces.empty()) {
            EXPECT_EQ(out.find("[Reconform] host pieces:"), std::string::npos);
        } else {
            EXPECT_NE(out.find(pieces), std::string::npos);
        }
        ASSERT_TRUE(Undo());
        EXPECT_EQ(RtSessionText(), before);
    }

    // The returned session written as a session-info text and reconformed.
    void ReconformText(const std::string& pieces)
    {
        AafImportSession mix = Returned(dir + "/mix");
        mix.name = "Reel Mix";
        TestEnv::WriteBytes(dir + "/mix/Reel Mix.txt", ReturnedSession::SessionText(mix));
        // A session text names no files: every clip counts as found without
        // its file's token, which the summary reads as audio made again.
        Reconform(dir + "/mix/Reel Mix.txt",
                  "AAF: 3 event(s) restored (3 moved, 0 in place, 0 made anew), Undo reverses - audio was "
                  "re-authored downstream, so any processing applied there is not in the restored layers",
                  pieces);
    }
};

} // namespace

TEST_F(ReconformRoundTrip, AReturnedAAFRestoresEveryEventWhereTheMixMovedIt)
{
    Deliver(true);
    ASSERT_EQ(delivered.clips[0].sourceOffset, kRate); // the handle before each clip
    AafImportSession mix = Returned(dir + "/mix");
    ASSERT_EQ(mix.clips.size(), 4u);
    EXPECT_EQ(mix.clips[2].clipName, "Fade 1");
    ASSERT_TRUE(ReturnedSession::WriteAAF(dir + "/mix/Reel Mix.aaf", mix));
    Reconform(dir + "/mix/Reel Mix.aaf", "AAF: 3 event(s) restored (3 moved, 0 in place, 0 made anew), Undo reverses",
              "[Reconform] host pieces: 1 attached to their clips, 0 kept as clips; 0 reverb stem(s) skipped\n");
}

// The same return into a session that no longer holds the delivered events:
// they are made anew where the mix put them.
TEST_F(ReconformRoundTrip, AReturnedAAFMakesAnewTheEventsTheSessionLost)
{
    Deliver(true);
    AafImportSession mix = Returned(dir + "/mix");
    ASSERT_TRUE(ReturnedSession::WriteAAF(dir + "/mix/Reel Mix.aaf", mix));
    Reconform(dir + "/mix/Reel Mix.aaf", "AAF: 3 event(s) restored, Undo reverses",
              "[Reconform] host pieces: 1 attached to their clips, 0 kept as clips; 0 reverb stem(s) skipped\n",
              false);
}

// The same at a session start of 01:00:00;00 at 29.97 drop frame: the
// delivered AAF counts from that start, the mix's AAF too, and every event
// still comes back to the sample.
TEST_F(ReconformRoundTrip, AReturnedAAFAtAnHourOfDropFrameTimecode)
{
    const float start = (float)(107892 * 1001.0 / 30000.0);
    Deliver(true, 29.97f, start, true);
    const int64_t zero = ExportAAFStartSamples(29.97f, start, (int)kRate);
    EXPECT_EQ(delivered.clips[0].start, zero + (int64_t)(kRtEvents[0].time * kRate));
    EXPECT_DOUBLE_EQ(delivered.startSeconds, 107892 * 1001.0 / 30000.0);
    AafImportSession mix = Returned(dir + "/mix");
    ASSERT_TRUE(ReturnedSession::WriteAAF(dir + "/mix/Reel Mix.aaf", mix, 29.97f));
    Reconform(dir + "/mix/Reel Mix.aaf", "AAF: 3 event(s) restored (3 moved, 0 in place, 0 made anew), Undo reverses",
              "[Reconform] host pieces: 1 attached to their clips, 0 kept as clips; 0 reverb stem(s) skipped\n");
}

// A session text names no files and no source offsets: each returned clip
// is compared with its delivered file from where the delivered clip played
// it, past the handle before it when the delivery carries handles. The
// host's fade, with no audio of its own in a text, is kept as a clip the
// reconform cannot bring in.
TEST_F(ReconformRoundTrip, ASessionInfoTextRestoresEveryEventWhereTheMixMovedIt)
{
    Deliver(true);
    ASSERT_EQ(delivered.clips[0].sourceOffset, kRate);
    ReconformText("[Reconform] host pieces: 0 attached to their clips, 1 kept as clips; 0 reverb stem(s) skipped\n");
}

// With clips delivered beside the AAF the prints share one session block
// in the ledger; the reconform reads the AAF's print through it the same.
TEST_F(ReconformRoundTrip, ADeliveryWhosePrintsShareASessionBlockRestoresTheSame)
{
    Deliver(true, 24.0f, 0.0f, false, true);
    std::vector<PrintIndexRow> rows;
    ASSERT_TRUE(LedgerLoadIndex(rows));
    ASSERT_EQ(rows.size(), 4u); // the AAF and three clips
    for (const PrintIndexRow& r : rows) {
        const std::string record = TestEnv::ReadBytes(LedgerDir() + "/" + r.recordPath);
        EXPECT_NE(record.find("\"sessionBlock\": \"sessions/"), std::string::npos) << r.outputName;
        EXPECT_EQ(record.find("\"events\""), std::string::npos) << r.outputName;
    }
    AafImportSession mix = Returned(dir + "/mix");
    ASSERT_TRUE(ReturnedSession::WriteAAF(dir + "/mix/Reel Mix.aaf", mix));
    Reconform(dir + "/mix/Reel Mix.aaf", "AAF: 3 event(s) restored (3 moved, 0 in place, 0 made anew), Undo reverses",
              "[Reconform] host pieces: 1 attached to their clips, 0 kept as clips; 0 reverb stem(s) skipped\n");
}

TEST_F(ReconformRoundTrip, ASessionInfoTextOfADeliveryWithoutHandles)
{
    Deliver(false);
    ASSERT_EQ(delivered.clips[0].sourceOffset, 0);
    ReconformText("");
}

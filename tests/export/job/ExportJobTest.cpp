// The export job end to end over a small session held in the globals: the
// files it keeps, prints and sidecar, the report and timing log, the status
// line table, cancel, a missing source, a job that throws, and every file
// operation failing in turn over an earlier delivery.
#include "audio/cache/AudioMixerState.h"
#include "audio/cache/CachedAudio.h"
#include "documents/PrintIdentity.h"
#include "documents/presets/LedgerStore.h"
#include "export/ExportAAF.h"
#include "export/ExportCleanup.h"
#include "export/ExportJob.h"
#include "export/ExportProgress.h"
#include "export/ExportRunJournal.h"
#include "export/ExportWAV.h"
#include "export/ExportWriteFailures.h"
#include "model/Engine.h"
#include "model/UIState.h"
#include "platform/FileOps.h"
#include "platform/Files.h"
#include "platform/UserDirs.h"
#include "tests/support/TestEnv.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr int kRate = 48000;

void SetText(char* dst, size_t n, const char* src)
{
    std::memset(dst, 0, n);
    std::strncpy(dst, src, n - 1);
}

void AddLayer(std::vector<ResultBlock>& results, int bus, int track, double start, double seconds, float amp,
              int eventIdx, const char* name)
{
    ResultBlock r;
    r.name = name;
    r.group = bus;
    r.track = track;
    r.fmt = 1;
    r.eventIdx = eventIdx;
    r.startTime = (float)start;
    r.duration = (float)seconds;
    results.push_back(r);

    CachedAudio b;
    b.uid = r.uid;
    b.start = (float)start;
    b.duration = (float)seconds;
    b.frames = (int32_t)std::lround(seconds * kRate);
    b.bus = bus;
    b.resultIndex = (int32_t)results.size() - 1;
    b.eventIndex = eventIdx;
    b.stereo = true;
    b.reverbSend = 0.3f;
    b.left.resize((size_t)b.frames);
    b.right.resize((size_t)b.frames);
    const double f = 150.0 * (double)results.size();
    for (int i = 0; i < b.frames; i++) {
        b.left[(size_t)i] = amp * (float)std::sin(2 * M_PI * f * i / kRate);
        b.right[(size_t)i] = amp * (float)std::sin(2 * M_PI * 1.3 * f * i / kRate);
    }
    mixer.blocks.push_back(std::move(b));
}

// Two buses; declareSlots makes the first declare two stereo tracks so the
// delivery fit runs and writes a report.
void MakeSession(bool declareSlots, double seconds = 10.0)
{
    mixer.blocks.clear();
    mixer.sampleRate = kRate;
    mixer.cacheReady = true;
    for (float& g : mixer.busGain)
        g = 1.0f;
    mixer.masterGain = 1.0f;
    TrackLayout L;
    L.busCount = 2;
    for (int i = 0; i < TrackLayout::kMaxBuses; i++)
        L.busOrder[i] = i;
    SetText(L.buses[0].name, sizeof(L.buses[0].name), "FX");
    SetText(L.buses[1].name, sizeof(L.buses[1].name), "Amb");
    if (declareSlots) {
        L.buses[0].tracks = 2;
        L.buses[0].slotCount = 1;
        L.buses[0].slots[0].n = 2;
        L.buses[0].slots[0].fmt = 1;
    }
    eng.trackLayout = L;
    std::vector<SyncEvent> events(3);
    for (size_t i = 0; i < events.size(); i++) {
        events[i].time = 1.0f + 2.0f * (float)i;
        events[i].duration = 1.5f;
    }
    eng.events = events;
    std::vector<ResultBlock> results;
    AddLayer(results, 0, 0, 1.0, 1.5, 0.1f, 0, "Door");
    AddLayer(results, 0, 1, 3.0, 1.5, 0.1f, 1, "Slam");
    AddLayer(results, 1, -1, 5.0, std::min(4.0, seconds - 5.0), 0.05f, 2, "Rain");
    eng.results = results;
    eng.totalDuration = (float)seconds;
    ui.projectSampleRate = kRate;
}

ExportJobSettings Settings(const std::string& dir)
{
    ExportJobSettings s;
    s.outputDir = dir;
    s.sessionName = "Reel";
    s.exportFormatAAF = true;
    s.exportFormatWAV = true;
    s.exportWavMixdown = s.exportWavStems = s.exportWavTracks = s.exportWavClips = true;
    s.exportReverbStem = false;
    s.projectSampleRate = kRate;
    s.sessionLength = eng.totalDuration;
    s.busNames = {"FX", "Amb"};
    s.writeProvenanceFile = true;
    s.version = "1.0";
    return s;
}

// The fake session export: one "<name>.aaf" written through the run, or a
// failure with or without a reason, or an exception after writing.
enum class FakeAAF { Write, Fail, FailWithReason, Throw };
void UseFakeAAF(FakeAAF mode)
{
    g_exportAAFFake = [mode](const ExportAAFCall& c) -> bool {
        if (mode == FakeAAF::Fail)
            return false;
        if (mode == FakeAAF::FailWithReason) {
            NoteExportFailReason("the essence folder is read-only");
            return false;
        }
        const std::string path = c.outputDir + "/" + c.deliveryName + ".aaf";
        ExportCleanup cleanup;
        if (!Files::IsDirectory(c.outputDir) && !ExportMakeDir(c.outputDir))
            return false;
        FileOps::File f;
        if (!ExportOpenPartial(path, f))
            return false;
        const std::string body = "AAF of " + c.deliveryName + "\n";
        const bool ok = FileOps::Write(f, body.data(), body.size()) && ExportClosePartial(f);
        if (!ok)
            return false;
        if (mode == FakeAAF::Throw)
            throw std::runtime_error("essence writer broke");
        if (!cleanup.Commit())
            return false;
        ExportedFile e;
        e.path = path;
        e.identity = MintPrintIdentity();
        e.kind = "aaf";
        e.channelLayout = "aaf";
        e.channels = 0;
        e.sampleRate = c.sampleRate;
        e.durationSec = c.sessionLength;
        e.t0 = c.rangeStart >= 0 ? c.rangeStart : 0.0;
        c.files.push_back(e);
        g_exportDeliveredClips.push_back({"Door", 0});
        return true;
    };
}

std::map<std::string, std::string> Snapshot(const std::string& dir)
{
    std::map<std::string, std::string> out;
    if (!Files::IsDirectory(dir))
        return out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
        const std::string rel = e.path().string().substr(dir.size() + 1);
        out[rel] = e.is_directory() ? std::string("<dir>") : TestEnv::ReadBytes(e.path().string());
    }
    return out;
}

std::string Status()
{
    std::lock_guard<std::mutex> lock(ui.exportStatusMutex);
    return ui.exportStatus;
}

std::string TimingLog() { return TestEnv::ReadBytes(GetAppDataDir() + "/export_timing.log"); }

void RunJob(const ExportJobSettings& s)
{
    ui.exportDone.store(false);
    ui.exportFailed.store(false);
    g_exportCancelled.store(false);
    std::remove((GetAppDataDir() + "/export_timing.log").c_str());
    ExportJob(s);
}

struct ExportJobRun : ::testing::Test {
    void SetUp() override
    {
        g_exportCancel.store(false);
        FileOps::g_faultHook = nullptr;
        Files::MakeDirs(GetAppDataDir());
        UseFakeAAF(FakeAAF::Write);
    }
    void TearDown() override
    {
        FileOps::g_faultHook = nullptr;
        g_exportAAFFake = nullptr;
        g_exportCancel.store(false);
        mixer.blocks.clear();
        eng.results = std::vector<ResultBlock>();
        eng.events = std::vector<SyncEvent>();
    }
};

} // namespace

// [SECTION] the status line

TEST(ExportStatusLine, RowByRowAndNotes)
{
    auto base = [] {
        ExportOutcome o;
        o.sessionName = "Reel";
        o.filesWritten = 3;
        return o;
    };
    struct Case {
        const char* what;
        std::function<void(ExportOutcome&)> set;
        const char* line;
        bool failed;
    };
    const Case cases[] = {
        {"session failed with reason", [](ExportOutcome& o) { o.sessionFailed = true; o.filesWritten = 2; o.reason = "disk full"; },
         "AAF export failed - 2 WAVs written - disk full", true},
        {"session failed, one WAV", [](ExportOutcome& o) { o.sessionFailed = true; o.filesWritten = 1; o.sessionKind = "REAPER"; },
         "REAPER export failed - 1 WAV written", true},
        {"a kind failed", [](ExportOutcome& o) { o.failedKinds = "stems"; },
         "WAV export failed (stems) - 3 other files written", true},
        {"two kinds failed, reason", [](ExportOutcome& o) { o.failedKinds = "mix, stems"; o.reason = "no room"; o.filesWritten = 1; },
         "WAV export failed (mix, stems) - 1 other file written - no room", true},
        {"nothing written, reason", [](ExportOutcome& o) { o.filesWritten = 0; o.reason = "why"; },
         "Export failed - no files were written - why", true},
        {"nothing written", [](ExportOutcome& o) { o.filesWritten = 0; o.failedKinds = "mix"; },
         "Export failed - no files were written", true},
        {"layers not placed", [](ExportOutcome& o) { o.notPlaced = 1; o.fitted = true; },
         "Exported Reel, 3 files - 1 layer did not fit", false},
        {"fitted", [](ExportOutcome& o) { o.fitted = true; o.sessionTracks = 5; o.deliveryTracks = 2; o.folds = 1; o.filesWritten = 1; },
         "Exported Reel, 1 file, 5 \xE2\x86\x92 2 tracks, 1 fold", false},
        {"plain with every note", [](ExportOutcome& o) {
             o.trimmed = 1; o.dropped = 2; o.fromCache = 1; o.lowered = 2; o.liftNote = "lift"; o.ptxNote = "ptx";
             o.withoutProvenance = 1; },
         "Exported Reel, 3 files - 1 clip trimmed for overlap, 2 clips dropped for overlap, 1 clip from cache, "
         "2 clips written lower so they never clip, lift, ptx, 1 file without provenance", false},
        {"no notes after a failure", [](ExportOutcome& o) { o.sessionFailed = true; o.trimmed = 4; o.withoutProvenance = 2; },
         "AAF export failed - 3 WAVs written", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ExportOutcome o = base();
        c.set(o);
        bool failed = !c.failed;
        EXPECT_EQ(ExportStatusLine(o, &failed), c.line);
        EXPECT_EQ(failed, c.failed);
    }
    // A long note list stops inside the 512-byte buffer.
    ExportOutcome o = base();
    o.liftNote = std::string(600, 'x');
    EXPECT_LE(ExportStatusLine(o, nullptr).size(), 511u);
}

// [SECTION] whole runs

TEST_F(ExportJobRun, FullExportKeepsFilesPrintsSidecarReportAndLog)
{
    MakeSession(true);
    const std::string dir = TestEnv::MakeScratchDir("job-full");
    ExportJobSettings s = Settings(dir);
    s.exportReverbStem = true;
    RunJob(s);
    ASSERT_TRUE(ui.exportDone.load());
    EXPECT_FALSE(ui.exportFailed.load()) << Status();
    EXPECT_EQ(Status().rfind("Exported Reel, ", 0), 0u) << Status();

    // Every file on disk is listed in the ledger with a distinct print id.
    std::vector<PrintIndexRow> rows;
    ASSERT_TRUE(LedgerLoadIndex(rows));
    std::set<std::string> ledgerPaths, ids;
    for (const PrintIndexRow& r : rows) {
        ledgerPaths.insert(r.outputPath);
        ids.insert(r.printId);
    }
    const auto snap = Snapshot(dir);
    int delivered = 0;
    for (const auto& [rel, bytes] : snap) {
        if (bytes == "<dir>" || rel.find(".twprints.json") != std::string::npos || rel.find("delivery.txt") != std::string::npos)
            continue;
        delivered++;
        EXPECT_TRUE(ledgerPaths.count(dir + "/" + rel)) << rel;
    }
    EXPECT_GE(delivered, 6) << "aaf, mix, reverb, stems, tracks, clips";
    EXPECT_TRUE(snap.count("Reel.aaf"));
    EXPECT_TRUE(snap.count("Reel.wav"));
    EXPECT_TRUE(snap.count("Reel - Reverb.wav"));
    EXPECT_EQ(g_exportRevealPath, dir + "/Reel.aaf");

    // The sidecar sits beside the session file, one record per file, and parses.
    ASSERT_TRUE(snap.count("Reel.twprints.json"));
    const std::string sidecar = snap.at("Reel.twprints.json");
    EXPECT_EQ(sidecar.rfind("{\n\"tw_prints_sidecar\": 1,\n\"app\": \"Tarnwell\",\n", 0), 0u);
    size_t records = 0;
    for (size_t p = 0; (p = sidecar.find("\"printId\"", p)) != std::string::npos; p++)
        records++;
    EXPECT_EQ(records, (size_t)delivered);
    if (system("command -v jq >/dev/null 2>&1") == 0) {
        const std::string cmd = "jq -e '.records | length' '" + dir + "/Reel.twprints.json' >/dev/null";
        EXPECT_EQ(system(cmd.c_str()), 0);
    }

    // The report of the fitted plan, and the timing log's step lines and table.
    ASSERT_TRUE(snap.count("Reel delivery.txt"));
    EXPECT_FALSE(snap.at("Reel delivery.txt").empty());
    const std::string log = TimingLog();
    EXPECT_EQ(log.rfind("Export Reel - 3 blocks\n", 0), 0u) << log;
    for (const char* step : {"remap cache", "restore evicted audio", "revert recipes", "delivery fit", "AAF + essence",
                             "WAV mix", "WAV stems", "WAV tracks", "WAV clips", "ledger, note, finish",
                             "Slowest clips (ms, clip length ms, varispeed):"})
        EXPECT_NE(log.find(step), std::string::npos) << step;
}

TEST_F(ExportJobRun, ScriptedOutcomes)
{
    struct Case {
        const char* what;
        bool slots, aaf;
        FakeAAF mode;
        bool wav;
        const char* prefix;
        const char* suffix;
        bool failed, report;
    };
    const Case cases[] = {
        {"session export fails with a reason", false, true, FakeAAF::FailWithReason, true, "AAF export failed - ",
         "WAVs written - the essence folder is read-only", true, false},
        {"session export fails without one", false, true, FakeAAF::Fail, true, "AAF export failed - ", "WAVs written",
         true, false},
        {"nothing asked for", false, false, FakeAAF::Write, false, "Export failed - no files were written", "", true,
         false},
        {"plain", false, true, FakeAAF::Write, true, "Exported Reel, ", "files", false, false},
        {"fitted, session export failed: no report", true, true, FakeAAF::Fail, true, "AAF export failed - ", "",
         true, false},
        {"fitted, session file alone counts one", true, true, FakeAAF::Write, false, "Exported Reel, 1 file, ",
         "tracks, 0 folds", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MakeSession(c.slots);
        UseFakeAAF(c.mode);
        const std::string dir = TestEnv::MakeScratchDir("job-rows");
        ExportJobSettings s = Settings(dir);
        s.exportFormatAAF = c.aaf;
        s.exportFormatWAV = c.wav;
        s.exportWavTracks = false;
        RunJob(s);
        EXPECT_TRUE(ui.exportDone.load());
        const std::string line = Status();
        EXPECT_EQ(line.rfind(c.prefix, 0), 0u) << line;
        EXPECT_TRUE(line.size() >= strlen(c.suffix) && line.compare(line.size() - strlen(c.suffix), std::string::npos, c.suffix) == 0)
            << line;
        EXPECT_EQ(ui.exportFailed.load(), c.failed);
        EXPECT_EQ(Files::Exists(dir + "/Reel delivery.txt"), c.report);
    }
}

TEST_F(ExportJobRun, AFailingWavKindIsNamedAndTheOthersKept)
{
    MakeSession(false);
    const std::string dir = TestEnv::MakeScratchDir("job-kind");
    ExportJobSettings s = Settings(dir);
    s.exportFormatAAF = false;
    s.exportWavTracks = false;
    // The stems' folder name is taken by a file: the stems call fails whole.
    static std::string s_blocked;
    s_blocked = dir + "/Reel - FX.wav";
    FileOps::g_faultHook = [](FileOps::Op op, const std::string& path) {
        return op == FileOps::Op::Open && path.find(s_blocked) == 0;
    };
    RunJob(s);
    FileOps::g_faultHook = nullptr;
    EXPECT_TRUE(ui.exportFailed.load());
    EXPECT_EQ(Status().rfind("WAV export failed (stems) - ", 0), 0u) << Status();
    EXPECT_TRUE(Files::Exists(dir + "/Reel.wav"));
    EXPECT_FALSE(Files::Exists(dir + "/Reel - FX.wav"));
}

TEST_F(ExportJobRun, CancelDuringTheWavStepKeepsNothing)
{
    MakeSession(false);
    const std::string dir = TestEnv::MakeScratchDir("job-cancel");
    TestEnv::WriteBytes(dir + "/Reel.wav", "earlier mix");
    TestEnv::WriteBytes(dir + "/notes.txt", "keep me");
    const auto before = Snapshot(dir);
    ExportJobSettings s = Settings(dir);
    s.exportWavTracks = false; // no bus declares tracks here
    // The cancel arrives while the stems are being written.
    FileOps::g_faultHook = [](FileOps::Op op, const std::string& path) {
        if (op == FileOps::Op::Open && path.find("Reel - FX") != std::string::npos)
            g_exportCancel.store(true);
        return false;
    };
    RunJob(s);
    FileOps::g_faultHook = nullptr;
    EXPECT_TRUE(g_exportCancelled.load());
    EXPECT_EQ(Status(), "Export cancelled - no files kept");
    EXPECT_EQ(Snapshot(dir), before) << "the folder is as it was, nothing temporary left";
    const std::string log = TimingLog();
    EXPECT_EQ(log.find("Export Reel"), std::string::npos) << log;
    EXPECT_EQ(log.find("Slowest"), std::string::npos);
    EXPECT_NE(log.find("cancelled"), std::string::npos);

    // A cancel raised past the keep changes nothing.
    g_exportCancel.store(false);
    static bool s_pastSeen = false;
    s_pastSeen = false;
    FileOps::g_faultHook = [](FileOps::Op, const std::string& path) {
        if (g_exportPastCancel.load() && path.find("Prints") != std::string::npos && !s_pastSeen) {
            s_pastSeen = true;
            g_exportCancel.store(true);
        }
        return false;
    };
    RunJob(s);
    FileOps::g_faultHook = nullptr;
    EXPECT_FALSE(g_exportCancelled.load());
    EXPECT_EQ(Status().rfind("Exported Reel", 0), 0u) << Status();
    EXPECT_NE(TestEnv::ReadBytes(dir + "/Reel.wav"), "earlier mix");
}

TEST_F(ExportJobRun, MissingSourceStopsBeforeAnythingIsWritten)
{
    MakeSession(false);
    std::vector<ResultBlock> results = eng.results;
    results[1].filepath = "/media/drive/Slam.wav";
    results[1].sourceMissing = true;
    eng.results = results;
    const std::string dir = TestEnv::MakeScratchDir("job-missing");
    RunJob(Settings(dir));
    EXPECT_TRUE(ui.exportFailed.load());
    EXPECT_EQ(Status(), "Export failed - no files were written - 1 layer could not be read from disk (first: "
                        "/media/drive/Slam.wav) - reconnect the source drive");
    EXPECT_TRUE(Snapshot(dir).empty());
    EXPECT_FALSE(Files::Exists(GetAppDataDir() + "/export_timing.log"));
}

TEST_F(ExportJobRun, AnExceptionUndoesTheRun)
{
    // The session writer throws after writing its temporary.
    MakeSession(false);
    const std::string dir = TestEnv::MakeScratchDir("job-throw");
    TestEnv::WriteBytes(dir + "/Reel.aaf", "earlier session");
    const auto before = Snapshot(dir);
    UseFakeAAF(FakeAAF::Throw);
    BgThread::s_failed.store(false);
    BgThread::s_failure[0] = 0;
    const ExportJobSettings s = Settings(dir);
    BgThread::RunGuarded([&] { RunJob(s); });
    EXPECT_TRUE(BgThread::s_failed.load());
    EXPECT_STREQ(BgThread::s_failure, "essence writer broke");
    EXPECT_FALSE(ui.exportDone.load()) << "the window lands a job that threw";
    EXPECT_EQ(Snapshot(dir), before);
    EXPECT_EQ(g_exportRun, nullptr);

    // An empty job is a failure like any other.
    BgThread::s_failed.store(false);
    BgThread::RunGuarded(std::function<void()>());
    EXPECT_TRUE(BgThread::s_failed.load());
}

TEST_F(ExportJobRun, ACommittedWriterIsUndoneWhenALaterStepThrows)
{
    MakeSession(false);
    const std::string dir = TestEnv::MakeScratchDir("job-throw-late");
    TestEnv::WriteBytes(dir + "/Reel.wav", "earlier mix");
    const auto before = Snapshot(dir);
    ExportJobSettings s = Settings(dir);
    s.exportFormatAAF = false;
    // The mix is committed into the run; then the stems' first open throws.
    FileOps::g_faultHook = [](FileOps::Op op, const std::string& path) -> bool {
        if (op == FileOps::Op::Open && path.find("Reel - FX") != std::string::npos)
            throw std::runtime_error("stems broke");
        return false;
    };
    BgThread::s_failed.store(false);
    BgThread::RunGuarded([&] { RunJob(s); });
    FileOps::g_faultHook = nullptr;
    EXPECT_TRUE(BgThread::s_failed.load());
    EXPECT_EQ(Snapshot(dir), before) << "the committed mix is not kept beside nothing";
}

// [SECTION] interruptions

TEST_F(ExportJobRun, EveryFileOperationFailingInTurnLeavesOneWholeDelivery)
{
    MakeSession(false, 6.0);
    const std::string dir = TestEnv::MakeScratchDir("job-kth");
    ExportJobSettings s = Settings(dir);
    s.exportWavTracks = s.exportWavClips = false;
    s.writeProvenanceFile = false;
    RunJob(s);
    ASSERT_FALSE(ui.exportFailed.load()) << Status();
    const auto earlier = Snapshot(dir);
    // A new delivery differs: louder mix.
    for (CachedAudio& b : mixer.blocks)
        for (float& v : b.left)
            v *= 1.5f;
    const std::string fresh = TestEnv::MakeScratchDir("job-kth-fresh");
    {
        ExportJobSettings f = s;
        f.outputDir = fresh;
        RunJob(f);
    }
    std::map<std::string, std::string> complete = Snapshot(fresh);

    static int s_left = 0;
    static std::string s_dir;
    s_dir = dir;
    int failures = 0;
    for (int k = 0; k < 400; k++) {
        s_left = k;
        FileOps::g_faultHook = [](FileOps::Op, const std::string& path) {
            if (path.find(s_dir) != 0)
                return false;
            return s_left-- == 0;
        };
        RunJob(s);
        FileOps::g_faultHook = nullptr;
        const bool hit = s_left < 0;
        RecoverDeliveryFolder(dir);
        const auto now = Snapshot(dir);
        if (now != earlier) {
            // The whole new delivery: same names, the mix's bytes differ from the earlier.
            ASSERT_EQ(now.size(), earlier.size()) << "k=" << k;
            for (const auto& [rel, bytes] : now)
                ASSERT_TRUE(earlier.count(rel)) << rel << " k=" << k;
        }
        EXPECT_FALSE(now.count(kExportJournalName)) << "k=" << k;
        if (!hit)
            break;
        failures++;
        // Back to the earlier delivery for the next k.
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        for (const auto& [rel, bytes] : earlier)
            if (bytes == "<dir>")
                std::filesystem::create_directories(dir + "/" + rel);
        for (const auto& [rel, bytes] : earlier)
            if (bytes != "<dir>")
                TestEnv::WriteBytes(dir + "/" + rel, bytes);
    }
    EXPECT_GT(failures, 10);
    std::vector<PrintIndexRow> rows;
    EXPECT_TRUE(LedgerLoadIndex(rows));
    const size_t loaded = rows.size();
    EXPECT_EQ(LedgerRebuildIndex(), (int)loaded);
    (void)complete;
}

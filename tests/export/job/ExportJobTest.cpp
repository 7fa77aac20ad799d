// The export job end to end over a small session held in the globals: the
// files it keeps, prints and sidecar, the report and timing log, the status
// line table, cancel, a missing source, a job that throws, and the
// interruptions over an earlier delivery: every file operation failing in
// turn, a child killed at random points, a file-size cap.
#include "audio/cache/AudioMixerState.h"
#include "audio/cache/CachedAudio.h"
#include "documents/PrintIdentity.h"
#include "documents/presets/LedgerStore.h"
#include "export/ExportAAF.h"
#include "export/DeliveryFit.h"
#include "export/ExportCleanup.h"
#include "export/ExportJob.h"
#include "export/ExportProgress.h"
#include "export/ExportRunJournal.h"
#include "export/ExportWAV.h"
#include "export/ExportWriteFailures.h"
#include "export/NeverClip.h"
#include "model/Engine.h"
#include "model/FileResolver.h"
#include "model/UIState.h"
#include "platform/FileOps.h"
#include "platform/Files.h"
#include "platform/Seams.h"
#include "platform/UserDirs.h"
#include "tests/export/delivery/DeliveryWavSupport.h"
#include "tests/support/SeamPins.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestShell.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>
#include "tests/export/job/ExportJobSupport.h"

using namespace JobTest;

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
        {"session failed with reason", [](ExportOutcome& o) { o.sessionFailed = true; o.filesWritten = 2; o.reason = "disk full"; o.wavKinds = "mix and stem"; },
         "AAF export failed - no essence files kept, 2 mix and stem WAVs written - disk full", true},
        {"session failed, one WAV", [](ExportOutcome& o) { o.sessionFailed = true; o.filesWritten = 1; o.sessionKind = "REAPER"; o.wavKinds = "mix"; },
         "REAPER export failed - no essence files kept, 1 mix WAV written", true},
        {"session failed, no WAV kind asked", [](ExportOutcome& o) { o.sessionFailed = true; o.filesWritten = 0; o.reason = "disk full"; },
         "AAF export failed - no essence files kept - disk full", true},
        {"a kind failed", [](ExportOutcome& o) { o.failedKinds = "stems"; },
         "WAV export failed (stems) - 3 other files written", true},
        {"two kinds failed, reason", [](ExportOutcome& o) { o.failedKinds = "mix, stems"; o.reason = "no room"; o.filesWritten = 1; },
         "WAV export failed (mix, stems) - 1 other file written - no room", true},
        {"nothing written, reason", [](ExportOutcome& o) { o.filesWritten = 0; o.reason = "why"; },
         "Export failed - no files were written - why", true},
        {"nothing written", [](ExportOutcome& o) { o.filesWritten = 0; },
         "Export failed - no files were written", true},
        {"a kind failed, the run undone", [](ExportOutcome& o) { o.filesWritten = 0; o.failedKinds = "mix"; },
         "WAV export failed (mix) - no files were written", true},
        {"a kind failed, the run undone, reason", [](ExportOutcome& o) { o.filesWritten = 0; o.failedKinds = "stems"; o.reason = "disk full"; },
         "WAV export failed (stems) - no files were written - disk full", true},
        {"layers not placed", [](ExportOutcome& o) { o.notPlaced = 1; o.fitted = true; },
         "Exported Reel, 3 files - 1 layer did not fit", false},
        {"fitted", [](ExportOutcome& o) { o.fitted = true; o.sessionTracks = 5; o.deliveryTracks = 2; o.folds = 1; o.filesWritten = 1; },
         "Exported Reel, 1 file, 5 \xE2\x86\x92 2 tracks, 1 fold", false},
        {"plain with every note", [](ExportOutcome& o) {
             o.trimmed = 1; o.dropped = 2; o.fromCache = 1; o.lowered = 2; o.liftNote = "lift"; o.ptxNote = "ptx";
             o.withoutProvenance = 1; },
         "Exported Reel, 3 files - ptx - 1 clip trimmed for overlap, 2 clips dropped for overlap, 1 clip from cache, "
         "2 clips written lower so they never clip, lift, 1 file without provenance", false},
        {"the session note alone", [](ExportOutcome& o) { o.ptxNote = "ptx, said"; },
         "Exported Reel, 3 files - ptx, said", false},
        {"a count alone", [](ExportOutcome& o) { o.fromCache = 2; }, "Exported Reel, 3 files - 2 clips from cache",
         false},
        {"no notes after a failure", [](ExportOutcome& o) { o.sessionFailed = true; o.trimmed = 4; o.withoutProvenance = 2; o.wavKinds = "mix, stem and clip"; },
         "AAF export failed - no essence files kept, 3 mix, stem and clip WAVs written", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ExportOutcome o = base();
        c.set(o);
        bool failed = !c.failed;
        EXPECT_EQ(ExportStatusLine(o, &failed), c.line);
        EXPECT_EQ(failed, c.failed);
    }
    // A long note list stops inside the 512-byte buffer, the Pro Tools
    // outcome still whole at its head.
    ExportOutcome o = base();
    o.liftNote = std::string(600, 'x');
    o.ptxNote = "Pro Tools session not written: why";
    const std::string cut = ExportStatusLine(o, nullptr);
    EXPECT_LE(cut.size(), 511u);
    EXPECT_EQ(cut.rfind("Exported Reel, 3 files - Pro Tools session not written: why - xxx", 0), 0u) << cut;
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
    // The file list: the session file, the mix, the reverb stem, one stem per
    // bus, the declared tracks, one clip per layer, the sidecar and the report.
    std::set<std::string> names;
    for (const auto& [rel, bytes] : snap)
        names.insert(rel);
    const std::set<std::string> expected = {"Clips", "Clips/Reel - Door.wav", "Clips/Reel - Rain.wav",
                                            "Clips/Reel - Slam.wav", "Reel - Amb.wav", "Reel - FX.wav",
                                            "Reel - Reverb.wav", "Reel delivery.txt", "Reel.aaf",
                                            "Reel.twprints.json", "Reel.wav", "Tracks",
                                            "Tracks/Reel - FX 01.wav", "Tracks/Reel - FX 02.wav"};
    EXPECT_EQ(names, expected);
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

    // Every WAV reads back in the outside readers and the checker, and carries
    // its own originator reference, the one its ledger row was minted with.
    std::map<std::string, std::string> refToPath;
    for (const PrintIndexRow& r : rows) {
        uint8_t bytes[16] = {};
        for (int i = 0; i < 16 && r.printId.size() == 32; i++)
            bytes[i] = (uint8_t)std::stoi(r.printId.substr((size_t)i * 2, 2), nullptr, 16);
        refToPath["TW" + Crockford32(bytes, 16, 26)] = r.outputPath;
    }
    const bool haveReaders = TestShell::HaveTool("sndfile-info") && TestShell::HaveTool("ffprobe") &&
                             TestShell::HaveTool("mediainfo") && TestShell::HaveTool("sox") &&
                             TestShell::HaveTool("python3");
    std::set<std::string> refs;
    int wavs = 0;
    for (const auto& [rel, bytes] : snap) {
        if (rel.size() < 4 || rel.compare(rel.size() - 4, 4, ".wav") != 0)
            continue;
        SCOPED_TRACE(rel);
        wavs++;
        const std::string p = dir + "/" + rel;
        const auto m = DeliveryTest::Check(p);
        ASSERT_FALSE(m.empty());
        const std::string ref = DeliveryTest::First(m, "bext.originator_reference");
        EXPECT_TRUE(refs.insert(ref).second) << "a repeated reference " << ref;
        ASSERT_TRUE(refToPath.count(ref)) << ref << " is not in the ledger";
        EXPECT_EQ(refToPath.at(ref), p);
        if (!haveReaders)
            continue;
        int status = 0;
        const std::string info = TestShell::Run("sndfile-info --broadcast '" + p + "' 2>&1", &status);
        EXPECT_EQ(status, 0) << info;
        EXPECT_NE(info.find("Origination ref          : " + ref), std::string::npos) << info;
        const std::string ff = TestShell::Run("ffprobe -v error -show_streams '" + p + "' 2>&1", &status);
        EXPECT_EQ(status, 0) << ff;
        EXPECT_NE(ff.find("sample_rate=48000"), std::string::npos) << ff;
        const std::string mi = TestShell::Run("mediainfo --Output=JSON '" + p + "'", &status);
        EXPECT_EQ(status, 0);
        EXPECT_NE(mi.find("\"Producer_Reference\": \"" + ref + "\""), std::string::npos) << mi;
        const std::string sox = TestShell::Run("sox --i '" + p + "' 2>&1", &status);
        EXPECT_EQ(status, 0) << sox;
        EXPECT_NE(sox.find("Sample Rate    : 48000"), std::string::npos) << sox;
    }
    EXPECT_GE(wavs, 5) << "mix, reverb, stems, tracks, clips";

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
    // It was written before the keep from the files' temporaries: its facts
    // are the ledger's, taken from the delivered bytes.
    for (const PrintIndexRow& r : rows) {
        if (r.outputPath.rfind(dir + "/", 0) != 0)
            continue; // an earlier test's print
        SCOPED_TRACE(r.outputPath);
        EXPECT_NE(sidecar.find(r.printId), std::string::npos);
        uint64_t hash = 0, size = 0;
        ASSERT_TRUE(ComputeFileFingerprint(r.outputPath, hash, size));
        char hex[17];
        snprintf(hex, sizeof(hex), "%016llx", (unsigned long long)hash);
        EXPECT_EQ(r.outputHash, hex);
        EXPECT_NE(sidecar.find(r.outputHash), std::string::npos);
        if (!r.pcmHash.empty()) {
            EXPECT_NE(sidecar.find(r.pcmHash), std::string::npos);
        }
    }

    // The report of the fitted plan, and the timing log's step lines and table.
    ASSERT_TRUE(snap.count("Reel delivery.txt"));
    const FitPlan plan = FitForDelivery(eng.results, eng.events, eng.trackLayout, mixer, kRate, false, true, true);
    ASSERT_TRUE(plan.fitted);
    EXPECT_FALSE(plan.report.empty());
    EXPECT_EQ(snap.at("Reel delivery.txt"), plan.report);
    const std::string log = TimingLog();
    EXPECT_EQ(log.rfind("Export Reel - 3 blocks\n", 0), 0u) << log;
    for (const char* step : {"remap cache", "restore evicted audio", "revert recipes", "delivery fit", "AAF + essence",
                             "WAV mix", "WAV stems", "WAV tracks", "WAV clips", "ledger, note, finish",
                             "Slowest clips (ms, clip length ms, varispeed):\n  12  1500  no  Door\n"})
        EXPECT_NE(log.find(step), std::string::npos) << step;

    // Each WAV kind's step is followed by its parts, which add up to it (every
    // line is rounded to whole ms), and the ledger step by its keep.
    std::vector<std::pair<double, std::string>> lines;
    for (size_t at = log.find('\n') + 1; at < log.size();) {
        const size_t nl = log.find('\n', at);
        const std::string line = log.substr(at, nl - at);
        if (line.rfind("Slowest clips", 0) == 0)
            break;
        const size_t ms = line.find(" ms  ");
        if (ms != std::string::npos)
            lines.emplace_back(std::strtod(line.c_str(), nullptr), line.substr(ms + 5));
        at = nl == std::string::npos ? log.size() : nl + 1;
    }
    for (const char* kind : {"WAV mix", "WAV stems", "WAV tracks", "WAV clips"}) {
        size_t i = 0;
        while (i < lines.size() && lines[i].second != kind)
            i++;
        ASSERT_LT(i + 3, lines.size()) << kind;
        EXPECT_EQ(lines[i + 1].second, "  render") << kind;
        EXPECT_EQ(lines[i + 2].second, "  write") << kind;
        EXPECT_EQ(lines[i + 3].second, "  post-write") << kind;
        EXPECT_NEAR(lines[i + 1].first + lines[i + 2].first + lines[i + 3].first, lines[i].first, 2.0) << kind;
    }
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2].second, "ledger, note, finish");
    EXPECT_EQ(lines.back().second, "  keep");
    EXPECT_LE(lines.back().first, lines[lines.size() - 2].first + 1.0);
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

TEST_F(ExportJobRun, ALayerThatDoesNotFitAndTheRunsNotesReachTheLine)
{
    // Bus 0 declares one mono track and holds two overlapping layers, one
    // pinned: one layer stays out of the delivery, the report warns.
    MakeSession(true);
    {
        TrackLayout L = eng.trackLayout;
        L.buses[0].tracks = 1;
        L.buses[0].slots[0].n = 1;
        L.buses[0].slots[0].fmt = 0;
        eng.trackLayout = L;
        LayerList results = eng.results;
        results[0].foldPin = 1;
        results[1].startTime = 1.5f;
        // The fit places layers cut from source files (the audio comes from
        // the cache, so the file need not be there).
        results[0].filepath = results[1].filepath = "/sounds/door.wav";
        eng.results = results;
        mixer.blocks[1].start = 1.5f;
    }
    const std::string dir = TestEnv::MakeScratchDir("job-notplaced");
    ExportJobSettings s = Settings(dir);
    s.exportWavTracks = s.exportWavClips = false;
    RunJob(s);
    EXPECT_FALSE(ui.exportFailed.load()) << Status();
    EXPECT_EQ(Status().rfind("Exported Reel, ", 0), 0u) << Status();
    EXPECT_NE(Status().find(" files - 1 layer did not fit"), std::string::npos) << Status();
    EXPECT_NE(TestEnv::ReadBytes(dir + "/Reel delivery.txt").find("WARNING: 1 layer could not be placed"),
              std::string::npos);

    // The notes come from what the writers counted during the run: the
    // session writer's overlap and cache counts (the fake stands in), a clip
    // and the stems lowered so they never clip (Door is too loud); a line
    // that reports a failure leaves them off.
    MakeSession(false);
    for (CachedAudio& b : mixer.blocks)
        if (b.resultIndex == 0) {
            for (float& v : b.left)
                v *= 16.0f;
            for (float& v : b.right)
                v *= 16.0f;
        }
    const auto writer = g_exportAAFFake;
    g_exportAAFFake = [writer](const ExportAAFCall& c) {
        g_exportTrimmedClips.store(1);
        g_exportDroppedClips.store(2);
        g_exportCacheFallbackClips.store(1);
        return writer(c);
    };
    s = Settings(TestEnv::MakeScratchDir("job-notes"));
    s.exportWavTracks = false;
    RunJob(s);
    EXPECT_FALSE(ui.exportFailed.load()) << Status();
    const std::string notes = Status();
    EXPECT_EQ(notes.rfind("Exported Reel, 7 files - 1 clip trimmed for overlap, 2 clips dropped for overlap, 1 clip "
                          "from cache, 1 clip written lower so they never clip, stems and tracks written ",
                          0),
              0u)
        << notes;
    const std::string tail = " dB lower so none clips";
    EXPECT_TRUE(notes.size() > tail.size() && notes.compare(notes.size() - tail.size(), tail.size(), tail) == 0)
        << notes;

    static std::string s_blocked;
    s_blocked = s.outputDir + "/Reel - FX.wav";
    FileOps::g_faultHook = [](FileOps::Op op, const std::string& path) {
        return op == FileOps::Op::Open && path.find(s_blocked) == 0;
    };
    const auto before = Snapshot(s.outputDir);
    RunJob(s);
    FileOps::g_faultHook = nullptr;
    EXPECT_TRUE(ui.exportFailed.load());
    EXPECT_EQ(Status().rfind("WAV export failed (stems) - no files were written - ", 0), 0u) << Status();
    EXPECT_EQ(Snapshot(s.outputDir), before) << "the run is undone whole";
    EXPECT_EQ(Status().find("trimmed"), std::string::npos) << Status();
    EXPECT_EQ(Status().find("lower"), std::string::npos) << Status();
}

TEST_F(ExportJobRun, AFailingWavKindUndoesTheWholeRun)
{
    // An earlier delivery of a shorter cut; the new run's stems cannot be
    // written after its mix was: the folder stays the earlier delivery byte
    // for byte, and the line names the kind and the writer's reason.
    MakeSession(false, 6.0);
    const std::string dir = TestEnv::MakeScratchDir("job-kind");
    ExportJobSettings s = Settings(dir);
    s.exportWavTracks = false;
    RunJob(s);
    ASSERT_FALSE(ui.exportFailed.load()) << Status();
    const auto before = Snapshot(dir);
    MakeSession(false, 10.0);
    s = Settings(dir);
    s.exportWavTracks = false;
    static std::string s_blocked;
    struct Case {
        const char* blocked;
        FileOps::Op op;
        const char* line;
    };
    const Case cases[] = {
        {"/Reel - FX.wav", FileOps::Op::Open, "WAV export failed (stems) - no files were written - a stereo file could not be created"},
        {"/Reel - Amb.wav", FileOps::Op::Write, "WAV export failed (stems) - no files were written - "},
        {"/Clips/Reel - Rain.wav", FileOps::Op::Open, "WAV export failed (clips) - no files were written - "},
    };
    static FileOps::Op s_op;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.blocked);
        s_blocked = dir + c.blocked;
        s_op = c.op;
        FileOps::g_faultHook = [](FileOps::Op op, const std::string& path) {
            return op == s_op && path.find(s_blocked) == 0;
        };
        RunJob(s);
        FileOps::g_faultHook = nullptr;
        EXPECT_TRUE(ui.exportFailed.load());
        EXPECT_EQ(Status().rfind(c.line, 0), 0u) << Status();
        EXPECT_EQ(Snapshot(dir), before) << "the earlier delivery, nothing of the new run";
        EXPECT_TRUE(g_exportRevealPath.empty());
    }
    // No print of the undone run reaches the ledger.
    std::vector<PrintIndexRow> rows;
    ASSERT_TRUE(LedgerLoadIndex(rows));
    std::set<std::string> ids;
    for (const PrintIndexRow& r : rows)
        if (r.outputPath.rfind(dir + "/", 0) == 0)
            ids.insert(r.printId);
    const std::string sidecar = before.at("Reel.twprints.json");
    for (const std::string& id : ids)
        EXPECT_NE(sidecar.find(id), std::string::npos) << "a print of the undone run " << id;
}

TEST_F(ExportJobRun, ASidecarOrReportThatCannotBeWrittenLeavesTheExportAsItIs)
{
    // Over an earlier delivery, the new sidecar or report cannot be written
    // inside the run: the export is kept all the same, the earlier file of
    // that name stays as it was, and nothing temporary is left.
    for (const char* name : {"Reel.twprints.json", "Reel delivery.txt"}) {
        SCOPED_TRACE(name);
        MakeSession(true);
        const std::string dir = TestEnv::MakeScratchDir("job-beside");
        ExportJobSettings s = Settings(dir);
        s.exportWavTracks = s.exportWavClips = false;
        RunJob(s);
        ASSERT_FALSE(ui.exportFailed.load()) << Status();
        const auto earlier = Snapshot(dir);
        ASSERT_TRUE(earlier.count(name));
        for (CachedAudio& b : mixer.blocks)
            for (float& v : b.left)
                v *= 1.5f;
        static std::string s_blocked;
        s_blocked = dir + "/" + name;
        FileOps::g_faultHook = [](FileOps::Op op, const std::string& path) {
            return op == FileOps::Op::Write && path.rfind(s_blocked, 0) == 0;
        };
        testing::internal::CaptureStdout();
        RunJob(s);
        const std::string out = testing::internal::GetCapturedStdout();
        FileOps::g_faultHook = nullptr;
        EXPECT_FALSE(ui.exportFailed.load()) << Status();
        EXPECT_EQ(Status().rfind("Exported Reel, ", 0), 0u) << Status();
        const auto now = Snapshot(dir);
        ASSERT_EQ(now.size(), earlier.size()) << "nothing temporary or set aside is left";
        EXPECT_EQ(now.at(name), earlier.at(name));
        EXPECT_NE(now.at("Reel.wav"), earlier.at("Reel.wav"));
        if (std::string(name).find("twprints") != std::string::npos) {
            EXPECT_NE(out.find("[Ledger] sidecar write failed (export unaffected): " + s_blocked), std::string::npos)
                << out;
        }
    }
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
    LayerList results = eng.results;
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
    // Hundreds of deliveries: on a memory file system when there is one.
    const TestEnv::MemoryScratch scratch("job-kth"), freshScratch("job-kth-fresh");
    const std::string dir = scratch.dir;
    ExportJobSettings s = Settings(dir);
    s.exportWavTracks = s.exportWavClips = false;
    // The sidecar is written inside the run too, so its operations are
    // among the ones that fail in turn.
    s.writeProvenanceFile = true;
    RunJob(s);
    ASSERT_FALSE(ui.exportFailed.load()) << Status();
    const auto earlier = Snapshot(dir);
    ASSERT_TRUE(earlier.count("Reel.twprints.json"));
    // A new delivery differs: louder mix.
    for (CachedAudio& b : mixer.blocks)
        for (float& v : b.left)
            v *= 1.5f;
    const std::string fresh = freshScratch.dir;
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

namespace {

// Puts dir back to a snapshot taken by Snapshot.
void RestoreSnapshot(const std::string& dir, const std::map<std::string, std::string>& snap)
{
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    for (const auto& [rel, bytes] : snap)
        if (bytes == "<dir>")
            std::filesystem::create_directories(dir + "/" + rel);
    for (const auto& [rel, bytes] : snap)
        if (bytes != "<dir>")
            TestEnv::WriteBytes(dir + "/" + rel, bytes);
}

// Print ids drawn from a counter the forked runs start from the same value, so
// an uninterrupted run delivers the same bytes every time.
uint64_t s_pinnedRandom = 0;
// A child stopped at one point of its run while the parent acts beside it,
// in step through two pipes: the child says it stopped, the parent says go on.
int s_pauseToParent[2] = {-1, -1};
int s_pauseFromParent[2] = {-1, -1};

void ChildPause()
{
    char c = 1;
    if (write(s_pauseToParent[1], &c, 1) != 1 || read(s_pauseFromParent[0], &c, 1) != 1)
        _exit(5);
}

size_t PinnedRandomBytes(void* buf, size_t n)
{
    uint8_t* out = (uint8_t*)buf;
    for (size_t i = 0; i < n; i++) {
        s_pinnedRandom = s_pinnedRandom * 6364136223846793005ull + 1442695040888963407ull;
        out[i] = (uint8_t)(s_pinnedRandom >> 56);
    }
    return n;
}

// The print ids of the ledger's records ("/sessions": the ids of its
// session blocks).
std::set<std::string> LedgerRecordIds(const char* folder = "/records")
{
    std::set<std::string> ids;
    if (Files::IsDirectory(LedgerDir() + folder))
        for (const auto& e : std::filesystem::recursive_directory_iterator(LedgerDir() + folder))
            if (e.path().extension() == ".json")
                ids.insert(e.path().stem().string());
    return ids;
}

// A small full export forked off: the session export fake, mix, stems and
// the sidecar over an earlier delivery, with the ledger beside it.

struct ForkedExport {
    std::string dir;
    ExportJobSettings settings;
    std::map<std::string, std::string> earlier, complete, ledgerBefore;
    // The ledger's records with the earlier delivery, and with the new one.
    std::set<std::string> recordsEarlier, recordsComplete, blocksEarlier, blocksComplete;
    SeamPins::Clocks clocks{1700000000.0};
    void (*realLedgerSleep)(int) = g_ledgerSleepMs;
    // The file-operation hook the child runs under.
    bool (*childHook)(FileOps::Op, const std::string&) = nullptr;
    // Run in the parent while the child is stopped in ChildPause (its hook
    // calls it); a child that never stops never sees it run.
    std::function<void()> whilePaused;

    explicit ForkedExport(const char* hint)
    {
        // A child killed while it held the ledger's lock leaves it behind;
        // the next append waits out its attempts, here without real time.
        g_ledgerSleepMs = [](int) {};
        MakeSession(false, 6.0);
        dir = TestEnv::MakeScratchDir(hint);
        settings = Settings(dir);
        settings.exportWavTracks = settings.exportWavClips = false;
        Seams::g_randomBytes = PinnedRandomBytes;
        s_pinnedRandom = 1;
        RunJob(settings);
        EXPECT_FALSE(ui.exportFailed.load()) << Status();
        earlier = Snapshot(dir);
        ledgerBefore = Snapshot(LedgerDir());
        recordsEarlier = LedgerRecordIds();
        blocksEarlier = LedgerRecordIds("/sessions");
        // The new delivery differs from the earlier one in every audio file.
        for (CachedAudio& b : mixer.blocks)
            for (float& v : b.left)
                v *= 1.5f;
        EXPECT_EQ(Run(-1), 0);
        complete = Snapshot(dir);
        recordsComplete = LedgerRecordIds();
        blocksComplete = LedgerRecordIds("/sessions");
        EXPECT_GT(recordsComplete.size(), recordsEarlier.size());
        EXPECT_GT(blocksComplete.size(), blocksEarlier.size()) << "the delivery's prints share a session block";
        Reset();
    }
    ~ForkedExport()
    {
        Seams::g_randomBytes = nullptr;
        g_ledgerSleepMs = realLedgerSleep;
    }

    // Back to the earlier delivery and its ledger.
    void Reset()
    {
        RestoreSnapshot(dir, earlier);
        RestoreSnapshot(LedgerDir(), ledgerBefore);
    }

    // Runs the export in a child; killAfterUs >= 0 kills it that long after
    // the fork, fsizeLimit > 0 caps the size of any file it writes. The
    // child's status line comes back through status. Returns the exit code,
    // or -1 when the child was killed.
    //
    // volumeBytes > 0: the child mounts a tmpfs of that size over the
    // delivery folder in a mount namespace of its own, puts the earlier
    // delivery on it, exports, runs the next start's recovery and copies the
    // folder to seen for the parent to look at. Exit code 77 when no tmpfs
    // could be mounted here.
    int Run(double killAfterUs, rlim_t fsizeLimit = 0, std::string* status = nullptr, size_t volumeBytes = 0,
            const std::string& seen = std::string())
    {
        int pipeFds[2];
        if (pipe(pipeFds) != 0)
            return -2;
        if (whilePaused && (pipe(s_pauseToParent) != 0 || pipe(s_pauseFromParent) != 0))
            return -2;
        std::fflush(stdout);
        const pid_t pid = fork();
        if (pid == 0) {
            close(pipeFds[0]);
            if (whilePaused) {
                close(s_pauseToParent[0]);
                close(s_pauseFromParent[1]);
            }
            if (!freopen("/dev/null", "w", stdout))
                _exit(3);
            if (fsizeLimit > 0) {
                signal(SIGXFSZ, SIG_IGN);
                struct rlimit rl = {fsizeLimit, fsizeLimit};
                setrlimit(RLIMIT_FSIZE, &rl);
            }
            if (volumeBytes > 0) {
                if (unshare(CLONE_NEWNS) != 0 && unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
                    _exit(77);
                mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
                const std::string opts = "size=" + std::to_string(volumeBytes);
                if (mount("tmpfs", dir.c_str(), "tmpfs", 0, opts.c_str()) != 0)
                    _exit(77);
                // The mount point itself cannot be removed: fill it in place.
                for (const auto& [rel, bytes] : earlier)
                    if (bytes == "<dir>")
                        std::filesystem::create_directories(dir + "/" + rel);
                for (const auto& [rel, bytes] : earlier)
                    if (bytes != "<dir>" && !TestEnv::WriteBytes(dir + "/" + rel, bytes))
                        _exit(78);
            }
            s_pinnedRandom = 2;
            FileOps::g_faultHook = childHook;
            RunJob(settings);
            if (volumeBytes > 0) {
                RecoverInterruptedDeliveries();
                std::error_code ec;
                std::filesystem::remove_all(seen, ec);
                std::filesystem::copy(dir, seen, std::filesystem::copy_options::recursive, ec);
                if (ec)
                    _exit(79);
            }
            const std::string line = Status();
            if (write(pipeFds[1], line.data(), line.size()) < 0)
                _exit(4);
            _exit(ui.exportFailed.load() ? 1 : 0);
        }
        close(pipeFds[1]);
        if (whilePaused) {
            close(s_pauseToParent[1]);
            close(s_pauseFromParent[0]);
            char c = 0;
            if (pid > 0 && read(s_pauseToParent[0], &c, 1) == 1) {
                whilePaused();
                if (write(s_pauseFromParent[1], &c, 1) != 1)
                    kill(pid, SIGKILL);
            }
            close(s_pauseToParent[0]);
            close(s_pauseFromParent[1]);
        }
        if (pid < 0) {
            close(pipeFds[0]);
            return -2;
        }
        if (killAfterUs >= 0.0) {
            usleep((useconds_t)killAfterUs);
            kill(pid, SIGKILL);
        }
        std::string line;
        char buf[512];
        for (ssize_t n; (n = read(pipeFds[0], buf, sizeof(buf))) > 0;)
            line.append(buf, (size_t)n);
        close(pipeFds[0]);
        int st = 0;
        waitpid(pid, &st, 0);
        if (status)
            *status = line;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }

    // Each name of a folder snapshot marked as the earlier file (E), the new
    // one (N), both (=) or neither (?), then the names it lacks.
    std::string Describe(const std::map<std::string, std::string>& now) const
    {
        std::string out;
        for (const auto& [rel, bytes] : now) {
            const bool e = earlier.count(rel) && earlier.at(rel) == bytes;
            const bool c = complete.count(rel) && complete.at(rel) == bytes;
            out += std::string("  ") + (e && c ? "=" : e ? "E" : c ? "N" : "?") + " " + rel + "\n";
        }
        for (const auto* ref : {&earlier, &complete})
            for (const auto& [rel, bytes] : *ref)
                if (!now.count(rel))
                    out += "  missing " + rel + "\n";
        return out;
    }

    // What a crash may leave before the next start: every delivered name holds
    // the earlier or the new file whole, anything else is a temporary the
    // recovery knows by its name.
    void ExpectNoHalfFile(const std::string& where) const
    {
        for (const auto& [rel, bytes] : Snapshot(dir)) {
            const auto e = earlier.find(rel), c = complete.find(rel);
            if (e != earlier.end() || c != complete.end()) {
                EXPECT_TRUE((e != earlier.end() && e->second == bytes) || (c != complete.end() && c->second == bytes))
                    << rel << " is half written, " << where;
                continue;
            }
            const bool known = rel == kExportJournalName || rel.find(".tw-partial") != std::string::npos ||
                               rel.find(".tw-previous") != std::string::npos;
            EXPECT_TRUE(known) << "unknown leftover " << rel << ", " << where;
        }
    }

    // The delivered audio without the sidecar and report: after a failing
    // kind the sidecar lists only what was kept, a third text.
    static std::map<std::string, std::string> Delivered(const std::map<std::string, std::string>& snap)
    {
        std::map<std::string, std::string> out;
        for (const auto& [rel, bytes] : snap)
            if (rel.find(".twprints.json") == std::string::npos && rel.find(" delivery.txt") == std::string::npos)
                out[rel] = bytes;
        return out;
    }

    // After the next start's recovery: every file whole (the earlier or the
    // new one), nothing temporary, nothing earlier lost; a run that was not
    // cut short by a failing kind (wholeRun) left one delivery, the earlier or
    // the new, and the ledger holds the prints of that delivery, no more and
    // no fewer. The ledger's index names only prints it holds records of and
    // rebuilds to all of them. Returns 1 for the new delivery, 0 for the
    // earlier, -1 for a mix.
    int ExpectWhole(const std::string& where, bool wholeRun, const std::string& seen = std::string()) const
    {
        RecoverInterruptedDeliveries();
        const auto now = Snapshot(seen.empty() ? dir : seen);
        // After a failing kind the sidecar lists what was kept: a third text.
        for (const auto& [rel, bytes] : wholeRun ? now : Delivered(now)) {
            const bool e = earlier.count(rel) && earlier.at(rel) == bytes;
            const bool c = complete.count(rel) && complete.at(rel) == bytes;
            EXPECT_TRUE(e || c) << rel << " is neither file whole, " << where << ":\n" << Describe(now);
        }
        for (const auto& [rel, bytes] : now)
            EXPECT_TRUE(earlier.count(rel) || complete.count(rel)) << "a leftover " << rel << ", " << where;
        for (const auto& [rel, bytes] : earlier)
            EXPECT_TRUE(now.count(rel)) << rel << " was lost, " << where;
        // A whole run keeps its sidecar and report with the audio they
        // describe: the folder is one delivery, those files included.
        const auto d = wholeRun ? now : Delivered(now);
        const int outcome = d == (wholeRun ? complete : Delivered(complete)) ? 1
                            : d == (wholeRun ? earlier : Delivered(earlier)) ? 0
                                                                             : -1;
        if (wholeRun)
            EXPECT_NE(outcome, -1) << "neither delivery, " << where << ":\n" << Describe(now);
        const std::set<std::string> records = LedgerRecordIds();
        if (wholeRun && outcome != -1) {
            EXPECT_EQ(records, outcome == 1 ? recordsComplete : recordsEarlier)
                << "the ledger does not hold the prints of the delivery on disk, " << where;
            EXPECT_EQ(LedgerRecordIds("/sessions"), outcome == 1 ? blocksComplete : blocksEarlier)
                << "the ledger does not hold the session block of the delivery on disk, " << where;
        }
        std::vector<PrintIndexRow> rows;
        EXPECT_TRUE(LedgerLoadIndex(rows)) << where;
        for (const PrintIndexRow& r : rows)
            EXPECT_TRUE(records.count(r.printId)) << "an index row without its record, " << where;
        EXPECT_EQ(LedgerRebuildIndex(), (int)records.size()) << where;
        EXPECT_TRUE(LedgerLoadIndex(rows));
        std::set<std::string> indexed;
        for (const PrintIndexRow& r : rows)
            indexed.insert(r.printId);
        EXPECT_EQ(indexed, records) << where;
        return outcome;
    }
};

} // namespace

TEST_F(ExportJobRun, KilledAtRandomPointsLeavesOneWholeDelivery)
{
    ForkedExport x("job-kill");
    ASSERT_NE(x.earlier, x.complete);
    // How long an uninterrupted child takes, so the kills spread over all of it.
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(x.Run(-1), 0);
    const double runUs = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(x.ExpectWhole("uninterrupted", true), 1);
    x.Reset();
    // Killed while the sidecar is written (its temporary opened, written, the
    // earlier one set aside at the keep), or while the prints go into the
    // ledger just before the keep: the earlier delivery, sidecar and all,
    // and the ledger without the new prints. Killed once the keep is done,
    // as it removes the set-aside earlier files: the new delivery with its
    // own sidecar and all its prints in the ledger, never new audio beside
    // the earlier one.
    struct KillCase {
        FileOps::Op op;
        const char* pathHas;
        int outcome;
    };
    static KillCase s_kill;
    const KillCase cases[] = {{FileOps::Op::Open, ".twprints.json", 0},
                              {FileOps::Op::Write, ".twprints.json", 0},
                              {FileOps::Op::Rename, ".twprints.json", 0},
                              {FileOps::Op::Open, "/records/", 0},
                              {FileOps::Op::Rename, "/records/", 0},
                              {FileOps::Op::Unlink, ".tw-previous", 1}};
    for (const KillCase& k : cases) {
        s_kill = k;
        x.childHook = [](FileOps::Op o, const std::string& path) {
            if (o == s_kill.op && path.find(s_kill.pathHas) != std::string::npos)
                raise(SIGKILL);
            return false;
        };
        const std::string where = std::string("killed at op ") + std::to_string((int)k.op) + " on " + k.pathHas;
        EXPECT_EQ(x.Run(-1), -1) << where;
        x.childHook = nullptr;
        x.ExpectNoHalfFile(where);
        EXPECT_EQ(x.ExpectWhole(where, true), k.outcome) << where;
        x.Reset();
    }
    std::mt19937 rng(91);
    int old = 0, fresh = 0;
    // The spread adapts until kills landed on both sides of the keep: on a
    // loaded machine the fork alone can outlast a short run.
    double spread = runUs * 1.2;
    // 60 kills here; TW_EXPORT_LONG=1 makes them 300 (run by hand).
    const char* longRun = std::getenv("TW_EXPORT_LONG");
    const int kills = longRun && std::string(longRun) == "1" ? 300 : 60;
    for (int i = 0; i < kills + 100 && (i < kills || old == 0 || fresh == 0); i++) {
        if (i >= 20 && i % 10 == 0) {
            if (fresh == 0)
                spread *= 2.0;
            if (old == 0)
                spread *= 0.5;
        }
        const std::string where = "kill " + std::to_string(i);
        const int code = x.Run(std::uniform_real_distribution<double>(0.0, spread)(rng));
        EXPECT_TRUE(code == -1 || code == 0) << where << " exit " << code;
        x.ExpectNoHalfFile(where);
        (x.ExpectWhole(where, true) == 1 ? fresh : old)++;
        if (HasFailure())
            return;
        x.Reset();
    }
    EXPECT_GT(old, 0);
    EXPECT_GT(fresh, 0);
}

TEST_F(ExportJobRun, ALiveRunIsLeftAloneByAnotherProcess)
{
    // The child stops at one point of its run; meanwhile this process, as a
    // second window, runs its start-up recovery or exports beside it. Every
    // run ends as it would alone.
    struct Pause {
        FileOps::Op op;
        const char* pathHas;
    };
    static Pause s_pause;
    static bool s_paused = false;
    const Pause pauses[] = {{FileOps::Op::Open, "Reel.wav.tw-partial"},
                            {FileOps::Op::Open, "Reel - FX.wav.tw-partial"},
                            {FileOps::Op::Open, ".twprints.json"},
                            {FileOps::Op::Rename, "Reel.wav.tw-partial"}};
    auto stopAt = [](FileOps::Op o, const std::string& path) {
        if (!s_paused && o == s_pause.op && path.find(s_pause.pathHas) != std::string::npos) {
            s_paused = true;
            ChildPause();
        }
        return false;
    };

    // Start-up recovery of another window over a folder with an earlier
    // delivery: the run is not undone and ends with the new delivery.
    ForkedExport x("job-live");
    for (const Pause& p : pauses) {
        const std::string where = std::string("recovery at ") + p.pathHas + " op " + std::to_string((int)p.op);
        s_pause = p;
        s_paused = false;
        bool ran = false;
        x.childHook = stopAt;
        x.whilePaused = [&] {
            ran = true;
            EXPECT_TRUE(RecoverInterruptedDeliveries().empty()) << where;
            EXPECT_FALSE(RecoverDeliveryFolder(x.dir)) << where;
        };
        std::string line;
        EXPECT_EQ(x.Run(-1, 0, &line), 0) << where << ": " << line;
        EXPECT_TRUE(ran) << where;
        EXPECT_EQ(line.rfind("Exported Reel, ", 0), 0u) << where << ": " << line;
        EXPECT_EQ(Snapshot(x.dir), x.complete) << where << ":\n" << x.Describe(Snapshot(x.dir));
        x.Reset();
    }
    x.whilePaused = nullptr;
    x.childHook = nullptr;

    // A crashed run is still undone: the child killed at the same point.
    for (const Pause& p : pauses) {
        s_pause = p;
        s_paused = false;
        x.childHook = [](FileOps::Op o, const std::string& path) {
            if (o == s_pause.op && path.find(s_pause.pathHas) != std::string::npos)
                raise(SIGKILL);
            return false;
        };
        EXPECT_EQ(x.Run(-1), -1);
        EXPECT_EQ(x.ExpectWhole(std::string("killed at ") + p.pathHas, true), 0);
        x.Reset();
    }
    x.childHook = nullptr;

    // Two exports into sibling folders that the runs create: both logs live
    // in the common parent. Each folder ends as its run alone leaves it.
    const std::string parent = TestEnv::MakeScratchDir("job-siblings");
    x.dir = parent + "/A";
    x.settings.outputDir = x.dir;
    ASSERT_EQ(x.Run(-1), 0);
    const auto aloneA = Snapshot(x.dir);
    ExportJobSettings b = x.settings;
    b.outputDir = parent + "/B";
    auto runB = [&] {
        s_pinnedRandom = 3;
        RunJob(b);
        return Status();
    };
    EXPECT_EQ(runB().rfind("Exported Reel, ", 0), 0u) << Status();
    const auto aloneB = Snapshot(b.outputDir);
    ASSERT_FALSE(aloneA.empty());
    ASSERT_FALSE(aloneB.empty());
    for (const Pause& p : pauses) {
        const std::string where = std::string("sibling at ") + p.pathHas + " op " + std::to_string((int)p.op);
        std::filesystem::remove_all(x.dir);
        std::filesystem::remove_all(b.outputDir);
        s_pause = p;
        s_paused = false;
        std::string lineB;
        x.childHook = stopAt;
        x.whilePaused = [&] { lineB = runB(); };
        std::string line;
        EXPECT_EQ(x.Run(-1, 0, &line), 0) << where << ": " << line;
        EXPECT_EQ(line.rfind("Exported Reel, ", 0), 0u) << where << ": " << line;
        EXPECT_EQ(lineB.rfind("Exported Reel, ", 0), 0u) << where << ": " << lineB;
        EXPECT_EQ(Snapshot(x.dir), aloneA) << where;
        EXPECT_EQ(Snapshot(b.outputDir), aloneB) << where;
        for (const auto& e : std::filesystem::directory_iterator(parent)) {
            const std::string name = e.path().filename().string();
            EXPECT_TRUE(name == "A" || name == "B") << "a leftover " << name << ", " << where;
        }
    }
    x.whilePaused = nullptr;
    x.childHook = nullptr;
}

TEST_F(ExportJobRun, AFileSizeLimitFailsClearlyAndLosesNothing)
{
    // A volume that fills up, as a file-size cap the child cannot exceed.
    ForkedExport x("job-fsize");
    struct Case {
        rlim_t limit;
        int outcome; // 1 the new delivery, 0 the earlier, -1 either or a mix
    };
    // Below every file, below the mix, below the stems' set, above them all.
    const Case cases[] = {{1, 0}, {4096, -1}, {60000, -1}, {rlim_t(1) << 30, 1}};
    for (const Case& c : cases) {
        const std::string where = "limit " + std::to_string(c.limit);
        std::string line;
        const int code = x.Run(-1, c.limit, &line);
        EXPECT_EQ(code, c.outcome == 1 ? 0 : 1) << where << ": " << line;
        if (c.outcome != 1) {
            // The kinds that failed are named with the writer's reason.
            EXPECT_NE(line.find("failed"), std::string::npos) << where << ": " << line;
            EXPECT_TRUE(line.find("cut short") != std::string::npos || line.find("could not be created") != std::string::npos ||
                        line.find("disk full") != std::string::npos)
                << where << ": " << line;
        }
        const int outcome = x.ExpectWhole(where, false);
        if (c.outcome != -1)
            EXPECT_EQ(outcome, c.outcome) << where << ": " << line;
        x.Reset();
    }
}

TEST_F(ExportJobRun, AVolumeThatFillsUpFailsClearlyAndLosesNothing)
{
    // A small tmpfs over the delivery folder, holding the earlier delivery,
    // with room for none, some or all of the new one.
    ForkedExport x("job-tmpfs");
    size_t earlierBytes = 0, newBytes = 0;
    for (const auto& [rel, bytes] : x.earlier)
        earlierBytes += bytes == "<dir>" ? 0 : bytes.size();
    for (const auto& [rel, bytes] : x.complete)
        newBytes += bytes == "<dir>" ? 0 : bytes.size();
    const std::string seen = x.dir + "-seen";
    struct Case {
        size_t room;    // free bytes beside the earlier delivery
        bool preflight; // the free-space check before writing runs
        int outcome;    // 1 the new delivery, 0 the earlier, -1 either or a mix
        const char* reason;
    };
    // With the check, a volume this small is refused before anything is
    // written. Past it, the writes themselves run out of room: the volume
    // reports the check's 64 MiB margin more than it has, as a delivery
    // larger than the margin would meet it.
    const Case cases[] = {{newBytes * 2, true, 0, "refused before writing anything"},
                          {16 << 10, false, 0, "disk full"},
                          {newBytes / 4, false, -1, "disk full"},
                          {newBytes / 2, false, -1, "disk full"},
                          {newBytes * 3 / 4, false, -1, "disk full"},
                          {newBytes + (1 << 20), false, 1, ""}};
    for (const Case& c : cases) {
        const std::string where = "room " + std::to_string(c.room) + (c.preflight ? " checked" : "");
        FileOps::g_freeBytesHook = nullptr;
        if (!c.preflight)
            FileOps::g_freeBytesHook = [](const std::string& d, uint64_t* bytes) {
                struct statvfs vs;
                if (::statvfs(d.c_str(), &vs) != 0)
                    return false;
                *bytes = (uint64_t)vs.f_bavail * (uint64_t)vs.f_frsize + (64u << 20);
                return true;
            };
        std::string line;
        const int code = x.Run(-1, 0, &line, earlierBytes + c.room, seen);
        FileOps::g_freeBytesHook = nullptr;
        if (code == 77)
            GTEST_SKIP() << "mounting a tmpfs was refused here (no mount namespace)";
        ASSERT_TRUE(code == 0 || code == 1) << where << ": exit " << code;
        EXPECT_EQ(code, c.outcome == 1 ? 0 : 1) << where << ": " << line;
        if (c.outcome != 1) {
            EXPECT_NE(line.find("failed"), std::string::npos) << where << ": " << line;
            EXPECT_NE(line.find(c.reason), std::string::npos) << where << ": " << line;
        }
        const int outcome = x.ExpectWhole(where, false, seen);
        if (c.outcome != -1)
            EXPECT_EQ(outcome, c.outcome) << where << ": " << line;
        x.Reset();
    }
    std::error_code ec;
    std::filesystem::remove_all(seen, ec);
}

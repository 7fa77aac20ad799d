// Returns of a real delivery into the session that made it: an unchanged
// return changes nothing, moved clips move exactly their events (which keep
// their layers and identity), prints of several pieces (Contour, Bloom and
// Fill layers delivered as a clip per chunk) come back as one event each,
// the same return lands alike with the prints ledger and without it (the
// files' own manifests in place), a return nothing traces restores nothing
// and says why, each print is held once, and an allocation failure anywhere
// in the job leaves the session as it was.
#include "conform/reconform/ReconformJob.h"

#include "audio/cache/AudioMixerState.h"
#include "conform/reconform/AAFSession.h"
#include "conform/reconform/ReconformApply.h"
#include "conform/reconform/ReconformRun.h"
#include "documents/EventFields.h"
#include "documents/presets/EmbeddedManifest.h"
#include "documents/presets/LedgerStore.h"
#include "model/Engine.h"
#include "model/JsonWriter.h"
#include "model/SoundFile.h"
#include "model/TextCodecs.h"
#include "model/UIState.h"
#include "model/Undo.h"
#include "platform/Files.h"
#include "platform/NumText.h"
#include "tests/conform/support/ExportedReturn.h"
#include "tests/support/AllocCounter.h"
#include "tests/support/SeamPins.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestSession.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using ReturnedSession::Change;
using ReturnedSession::kRate;
using ReturnedSession::LayerSpec;
using ReturnedSession::PrintSpec;

// Five prints: two spots of one clip each, a Contour and a Bloom of two
// layers with a fill among them, and a Fill of one layer, the fills each
// delivered as one file and a clip per chunk.
const std::vector<PrintSpec> kRsPrints = {
    {1.0, ShapeType::Spot, {{0.0, 1.0, false}}},
    {3.0, ShapeType::Contour, {{0.0, 1.0, false}, {0.6, 2.0, true}}},
    {7.0, ShapeType::Bloom, {{0.0, 2.0, true}, {1.0, 1.0, false}}},
    {11.0, ShapeType::Fill, {{0.0, 2.0, true}}},
    {14.5, ShapeType::Spot, {{0.0, 1.0, false}}},
};

// Every stored field of the session's events and layers, and its buses.
std::string RsSessionText()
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

class ReconformRestore : public testing::Test {
protected:
    SeamPins::Clocks clocks{1715932800.0};
    std::string dir;
    ReturnedSession::Exported print;

    void SetUp() override
    {
        ResetSessionForTest();
        std::error_code ec;
        fs::remove_all(LedgerDir(), ec);
        dir = TestEnv::MakeScratchDir("restore");
        print = ReturnedSession::ExportPrints(dir + "/sent", 7, kRsPrints);
        ASSERT_EQ(print.legs.size(), kRsPrints.size());
        for (const std::vector<int>& legs : print.legs)
            ASSERT_FALSE(legs.empty());
        Hold();
    }
    void TearDown() override
    {
        AllocCounter::Fail(0, false);
        ResetSessionForTest();
    }

    // The session as the delivery left it.
    void Hold()
    {
        eng.events = print.events;
        eng.results = print.results;
        TrackLayout l;
        l.busCount = 1;
        CopyText(l.buses[0].name, "FX");
        l.nextBusId = 1;
        eng.trackLayout = l;
        eng.totalDuration = 20.0f;
        mixer.sampleRate = (int)kRate;
        ui.projectSampleRate = (int32_t)kRate;
        ui.projectModified = false;
    }

    // The delivered clips of every event moved by its move (samples) and
    // written as the mix's AAF; the path.
    std::string Returned(const std::vector<int64_t>& moves, bool rewritten = false, int64_t trimHead = 0)
    {
        std::vector<Change> changes;
        for (size_t k = 0; k < kRsPrints.size(); k++) {
            Change c;
            c.clip = (int)k;
            c.move = moves[k];
            c.trimHead = k == 1 ? trimHead : 0;
            c.rewritten = rewritten;
            c.track.clear();
            changes.push_back(c);
        }
        const AafImportSession mix = ReturnedSession::ReturnExported(print, dir + "/mix", changes);
        const std::string path = dir + "/mix/Mix.aaf";
        fs::remove(path);
        EXPECT_TRUE(ReturnedSession::WriteAAF(path, mix));
        return path;
    }

    // Start, job and landing through the window's frame; standard output.
    std::string Reconform(const std::string& path)
    {
        ui.pendingReconformPath = path;
        ReconformFrameStep();
        EXPECT_TRUE(ui.busyRunning.load());
        FinishBusyJobForTest();
        testing::internal::CaptureStdout();
        ReconformFrameStep();
        return testing::internal::GetCapturedStdout();
    }

    // Every event of the delivery moved by its move, its layers with it.
    void ExpectMoved(const std::vector<int64_t>& moves)
    {
        ASSERT_EQ(eng.events.size(), print.events.size());
        for (size_t k = 0; k < print.events.size(); k++) {
            SCOPED_TRACE(k);
            const SyncEvent& e = eng.events.View()[k];
            EXPECT_EQ(e.shape, print.events[k].shape);
            EXPECT_STREQ(e.keywords, print.events[k].keywords);
            EXPECT_NEAR(e.time, print.events[k].time + (double)moves[k] / kRate, 0.5 / kRate);
            if (moves[k] == 0) {
                EXPECT_EQ(e.time, print.events[k].time);
            }
        }
        ASSERT_EQ(eng.results.size(), print.results.size());
        for (size_t r = 0; r < print.results.size(); r++) {
            const ResultBlock& now = eng.results.View()[r];
            const ResultBlock& was = print.results[r];
            EXPECT_EQ(now.uid, was.uid);
            EXPECT_EQ(now.eventIdx, was.eventIdx);
            EXPECT_NEAR(now.startTime, was.startTime + (double)moves[(size_t)was.eventIdx] / kRate, 0.5 / kRate);
        }
    }
};

} // namespace

TEST_F(ReconformRestore, TheProgramsOwnUnchangedAAFChangesNothing)
{
    const std::string before = RsSessionText();
    const size_t steps = g_undoStack.size();
    const std::string out = Reconform(print.sessionPath);
    SCOPED_TRACE(out);
    EXPECT_EQ(RsSessionText(), before);
    EXPECT_NE(out.find("[Reconform] every print matched in place (5 event(s))\n"), std::string::npos);
    EXPECT_EQ(ui.statusText, "AAF: every print matched in place (5 event(s)), nothing changed");
    // Nothing changed, so there is nothing to undo.
    EXPECT_EQ(g_undoStack.size(), steps);
    EXPECT_FALSE(ui.projectModified);
}

TEST_F(ReconformRestore, MovedClipsMoveExactlyTheirEvents)
{
    struct Row {
        const char* what;
        std::vector<int64_t> moves; // samples, per print
        std::string status;
    } rows[] = {
        {"two clips moved", {1234, 0, 0, 0, -777}, "AAF: 5 event(s) restored (2 moved, 3 in place, 0 made anew), Undo reverses"},
        {"a fill of three pieces moved whole", {0, 0, 0, 2400, 0},
         "AAF: 5 event(s) restored (1 moved, 4 in place, 0 made anew), Undo reverses"},
        {"a Contour and a Bloom of several pieces moved whole", {0, -4800, 96001, 0, 0},
         "AAF: 5 event(s) restored (2 moved, 3 in place, 0 made anew), Undo reverses"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Hold();
        const std::string before = RsSessionText();
        const std::string out = Reconform(Returned(row.moves));
        SCOPED_TRACE(out);
        ExpectMoved(row.moves);
        EXPECT_EQ(ui.statusText, row.status);
        EXPECT_EQ(eng.trackLayout.busCount, 1);
        // The events and their layers are the session's own, moved: one
        // undo step puts every field back.
        ASSERT_TRUE(Undo());
        EXPECT_EQ(RsSessionText(), before);
    }
}

TEST_F(ReconformRestore, PrintsOfSeveralPiecesComeBackAsOneEventEach)
{
    // The session lost its events since the delivery: each print is made
    // anew, once, where the return puts it.
    eng.events.clear();
    eng.results.clear();
    const std::vector<int64_t> moves = {0, 4800, -2400, 1200, 0};
    const std::string out = Reconform(Returned(moves));
    SCOPED_TRACE(out);
    ASSERT_EQ(eng.events.size(), print.events.size());
    for (size_t k = 0; k < print.events.size(); k++) {
        SCOPED_TRACE(k);
        const SyncEvent& e = eng.events.View()[k];
        EXPECT_EQ(e.shape, print.events[k].shape);
        EXPECT_STREQ(e.keywords, print.events[k].keywords);
        EXPECT_NEAR(e.time, print.events[k].time + (double)moves[k] / kRate, 0.5 / kRate);
    }
    EXPECT_EQ(ui.statusText, "AAF: 5 event(s) restored, Undo reverses");
}

// The same return traced through the prints ledger and, with the ledger
// gone, through the manifests inside its files; into a session that still
// holds the events and into one that lost them. Every print lands at its
// delivered time plus its move, to the sample.
TEST_F(ReconformRestore, TheSameReturnWithTheLedgerAndWithout)
{
    struct Row {
        const char* what;
        bool ledger;
        bool kept;
    } rows[] = {
        {"ledger, events kept", true, true},
        {"ledger, events lost", true, false},
        {"no ledger, events kept", false, true},
        {"no ledger, events lost", false, false},
    };
    const std::vector<int64_t> moves = {kRate, -kRate / 2, kRate / 4 + 3, -1, 0};
    // The Contour came back trimmed at its head: a trim is no move.
    const std::string path = Returned(moves, false, kRate / 8);
    const std::string ledger = LedgerDir(), away = dir + "/ledger-away";
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Hold();
        if (!row.kept) {
            eng.events.clear();
            eng.results.clear();
        }
        if (!row.ledger)
            fs::rename(ledger, away);
        const std::string out = Reconform(path);
        if (!row.ledger)
            fs::rename(away, ledger);
        SCOPED_TRACE(out);
        ASSERT_EQ(eng.events.size(), print.events.size()) << ui.statusText;
        for (size_t k = 0; k < print.events.size(); k++) {
            SCOPED_TRACE(k);
            const SyncEvent& e = eng.events.View()[k];
            EXPECT_EQ(e.shape, print.events[k].shape);
            EXPECT_STREQ(e.keywords, print.events[k].keywords);
            EXPECT_NEAR(e.time, print.events[k].time + (double)moves[k] / kRate, 0.5 / kRate);
        }
        const bool traced = out.find("placed by the manifests in its files") != std::string::npos;
        EXPECT_EQ(traced, !row.ledger);
        EXPECT_EQ(out.find("cannot be read"), std::string::npos);
    }
}

TEST_F(ReconformRestore, AReturnNothingTracesRestoresNothingAndSaysWhy)
{
    // Written again by the host (no manifest inside), and no ledger here.
    const std::string path = Returned({kRate, 0, 0, 0, 0}, true);
    std::error_code ec;
    fs::remove_all(LedgerDir(), ec);
    const std::string before = RsSessionText();
    const size_t steps = g_undoStack.size();
    const std::string out = Reconform(path);
    SCOPED_TRACE(out);
    EXPECT_EQ(RsSessionText(), before);
    EXPECT_EQ(g_undoStack.size(), steps);
    const size_t clips = print.delivered.clips.size();
    const std::string why = std::to_string(clips) + " returned clip(s) of this program's prints cannot be traced here "
                                                    "(no prints ledger record, no manifest in their files)";
    EXPECT_EQ(ui.statusText, "Reconform: nothing restored - " + why);
    EXPECT_NE(out.find("[Reconform] " + why + " - not restored\n"), std::string::npos);
}

TEST_F(ReconformRestore, EachPrintIsHeldOnceHoweverManyClipsNameIt)
{
    AafImportSession session;
    ASSERT_TRUE(ReadAAFSession(print.sessionPath, dir + "/read", session));
    ASSERT_GE(session.clips.size(), 10u);
    ReconformRun run;
    const ReconformSessionLoader loader = ReturnedSession::ExportedLoader(print);
    ReconformStartRun(run, session, loader);
    testing::internal::CaptureStdout();
    ReconformReadProvenance(run);
    const std::string out = testing::internal::GetCapturedStdout();
    // One read of the ledger's record, one copy of the print for every clip.
    size_t reads = 0;
    for (size_t at = out.find("[Ledger] recovered"); at != std::string::npos; at = out.find("[Ledger] recovered", at + 1))
        reads++;
    EXPECT_EQ(reads, 1u) << out;
    ASSERT_EQ(run.provenance.size(), session.clips.size() - 6); // the three fills' pieces share a name and file
    const ReconformProvenance* held = run.provenance.begin()->second.held.get();
    for (const auto& [key, p] : run.provenance)
        EXPECT_EQ(p.held.get(), held);
    EXPECT_EQ(held->printId, print.id.printId);
}

// Each delivered clip's own manifest holds its event at the event's own
// time (from t0), so the file alone says where its print was.
TEST_F(ReconformRestore, EachClipsManifestHoldsItsEventsOwnTime)
{
    for (size_t k = 0; k < print.legs.size(); k++) {
        for (int leg : print.legs[k]) {
            const std::string& path = print.delivered.clips[(size_t)leg].path;
            SCOPED_TRACE(path);
            std::string ixml;
            {
                SoundFileReader file(path);
                ASSERT_NE(file.sf, nullptr);
                ixml = ReadIXMLChunk(file.sf);
            }
            RenderManifest m;
            ASSERT_TRUE(ParseManifestFromIXML(ixml, m));
            ASSERT_EQ(m.events.size(), 1u);
            EXPECT_NEAR(m.events[0].time + m.t0, print.events[k].time, 1e-5);
            double first = 1e30;
            for (const ResultBlock& r : print.results)
                if (r.eventIdx == (int32_t)k)
                    first = std::min(first, (double)r.startTime);
            EXPECT_EQ(m.t0, first);
        }
    }
}

// An allocation that fails anywhere in the job, and every one after it (as
// memory that has run out stays out), ends the job: the landing says so and
// the session is as it was. A failure while applying the plan puts back
// whatever the apply had changed.
TEST_F(ReconformRestore, AnAllocationFailureChangesNothing)
{
    const std::string path = Returned({kRate, 0, 2400, 0, -kRate / 2});
    const std::string media = dir + "/media-read";
    const std::string before = RsSessionText();
    const std::string message = "Reconform: out of memory reading \"Mix.aaf\" - the session is unchanged";

    // A clean run counts the job's allocations on its thread.
    g_reconformName = "Mix.aaf";
    AllocCounter::Begin();
    ReconformRunJob(path, media, ReconformFileKind::Aaf);
    const int64_t total = AllocCounter::End();
    ASSERT_TRUE(g_reconformReady.load());
    ASSERT_FALSE(g_reconformOutOfMemory.load());
    ASSERT_GT(total, 100);
    const AafImportSession session = g_reconformSession;
    const ReconformPlan plan = g_reconformPlan;

    std::vector<int64_t> at;
    for (int64_t n = 1; n < total; n = n * 5 / 2 + 1)
        at.push_back(n);
    at.push_back(total - 1);
    for (int64_t n : at) {
        SCOPED_TRACE(n);
        g_reconformReady.store(false);
        AllocCounter::Fail(n, true);
        ReconformRunJob(path, media, ReconformFileKind::Aaf);
        const bool failed = AllocCounter::Failed();
        AllocCounter::Fail(0, false);
        ASSERT_TRUE(failed);
        ASSERT_TRUE(g_reconformReady.load());
        EXPECT_TRUE(g_reconformOutOfMemory.load());
        EXPECT_TRUE(g_reconformSession.clips.empty());
        EXPECT_TRUE(g_reconformPlan.items.empty());
        testing::internal::CaptureStdout();
        ReconformLand();
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("[Reconform] " + message + "\n"), std::string::npos) << out;
        EXPECT_EQ(ui.statusText, message);
        EXPECT_EQ(RsSessionText(), before);
    }

    // The apply's own allocations, counted on a clean landing, then each of
    // a spread of them made to fail once.
    g_reconformSession = session;
    g_reconformPlan = plan;
    g_reconformReady.store(true);
    testing::internal::CaptureStdout();
    AllocCounter::Begin();
    ReconformLand();
    const int64_t applying = AllocCounter::End();
    testing::internal::GetCapturedStdout();
    ASSERT_GT(applying, 10);
    ASSERT_NE(RsSessionText(), before);
    ASSERT_TRUE(Undo());
    ASSERT_EQ(RsSessionText(), before);
    for (int64_t n = 1; n < applying; n = n * 3 + 1) {
        SCOPED_TRACE(n);
        g_reconformSession = session;
        g_reconformPlan = plan;
        g_reconformReady.store(true);
        const size_t steps = g_undoStack.size();
        testing::internal::CaptureStdout();
        AllocCounter::Fail(n, false);
        ReconformLand();
        const bool failed = AllocCounter::Failed();
        AllocCounter::Fail(0, false);
        testing::internal::GetCapturedStdout();
        ASSERT_TRUE(failed);
        EXPECT_EQ(RsSessionText(), before);
        EXPECT_EQ(g_undoStack.size(), steps);
        EXPECT_EQ(ui.statusText, "Reconform: out of memory while applying the return - the session is unchanged");
    }
}

// Prints delivered as WAV clips, a file per layer: a Bloom of two layers
// comes back as one event, however its layers sit in it, with the ledger
// and without it, into a session that holds its events and one that lost
// them.
TEST(ReconformRestoreClips, APrintOfLayerClipsComesBackAsOneEvent)
{
    SeamPins::Clocks clocks{1715932800.0};
    ResetSessionForTest();
    std::error_code ec;
    fs::remove_all(LedgerDir(), ec);
    const std::string dir = TestEnv::MakeScratchDir("restore-clips");
    const std::vector<PrintSpec> prints = {{2.0, ShapeType::Bloom, {{0.0, 1.0, false}, {0.5, 1.0, false}}},
                                           {5.0, ShapeType::Spot, {{0.0, 1.0, false}}}};
    const ReturnedSession::Exported print = ReturnedSession::ExportClipPrints(dir + "/sent", 9, prints);
    ASSERT_EQ(print.clipFiles.size(), 3u);
    const std::vector<int64_t> moves = {kRate / 3, -kRate / 8};
    AafImportSession mix;
    mix.path = dir + "/mix/mix.aaf";
    mix.tracks = {"FX"};
    fs::create_directories(dir + "/mix");
    for (size_t i = 0; i < print.results.size(); i++) {
        const ResultBlock& r = print.results[i];
        AafImportClip c;
        c.trackName = "FX";
        c.path = dir + "/mix/" + Files::BaseName(print.clipFiles[i]);
        fs::copy_file(print.clipFiles[i], c.path, fs::copy_options::overwrite_existing);
        c.clipName = Files::BaseName(c.path);
        c.start = std::llround((double)r.startTime * kRate) + moves[(size_t)r.eventIdx];
        c.length = std::llround((double)r.duration * kRate);
        mix.clips.push_back(c);
    }
    const std::string ledger = LedgerDir(), away = dir + "/ledger-away";
    for (bool withLedger : {true, false}) {
        for (bool kept : {true, false}) {
            SCOPED_TRACE(std::string(withLedger ? "ledger" : "no ledger") + (kept ? ", events kept" : ", events lost"));
            ResetSessionForTest();
            if (kept) {
                eng.events = print.events;
                eng.results = print.results;
            }
            if (!withLedger)
                fs::rename(ledger, away);
            const ReconformPlan plan = BuildReconformPlan(mix, [](const std::string&, AafImportSession&) { return false; });
            if (!withLedger)
                fs::rename(away, ledger);
            testing::internal::CaptureStdout();
            ApplyReconformPlan(mix, plan);
            const std::string out = testing::internal::GetCapturedStdout();
            SCOPED_TRACE(out);
            ASSERT_EQ(eng.events.size(), print.events.size()) << ui.statusText;
            for (size_t k = 0; k < print.events.size(); k++) {
                SCOPED_TRACE(k);
                EXPECT_EQ(eng.events.View()[k].shape, print.events[k].shape);
                EXPECT_NEAR(eng.events.View()[k].time, print.events[k].time + (double)moves[k] / kRate, 0.5 / kRate);
            }
        }
    }
}

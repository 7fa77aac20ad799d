#include "library/LibraryState.h"
#include "library/MissingSources.h"
#include "model/Engine.h"
#include "model/FileResolver.h"
#include "model/InspectorServices.h"
#include "model/UIState.h"
#include "platform/Seams.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestSession.h"
#include "tests/support/WavFixture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>

namespace {

// Only ever moves forward, also across tests: the resolver is one per process
// and keeps the time of its last check.
double s_now = 1.0e6;
double FakeClock() { return s_now; }

std::vector<std::vector<int>> s_restoreCalls;
int FakeRestore(const std::vector<int>& idx)
{
    s_restoreCalls.push_back(idx);
    return 1;
}

struct MissingSourcesTest : ::testing::Test {
    std::string dir;
    void SetUp() override
    {
        s_now += 100.0;
        Seams::g_monoSeconds = FakeClock;
        MissingSources::ResetForTests();
        MissingSources::g_restoreScatterTakes = FakeRestore;
        s_restoreCalls.clear();
        ResetSessionForTest();
        dir = TestEnv::MakeScratchDir("missing");
    }
    void TearDown() override
    {
        StopMissingSourcesCheck();
        MissingSources::g_restoreScatterTakes = nullptr;
        Seams::g_monoSeconds = nullptr;
    }
    // A small audio file with its resolver reference. The resolver is one per
    // process and knows files by content, so every file made here differs.
    FileRef MakeFile(const std::string& name, double freq)
    {
        static int s_serial = 0;
        WavFixture::Spec sp;
        sp.frames = 480 + s_serial++;
        sp.gen = WavFixture::Sine(freq, 48000);
        std::string path = dir + "/" + name;
        EXPECT_TRUE(WavFixture::Write(path, sp));
        return GetFileResolver().Acquire(path);
    }
    ResultBlock Layer(const FileRef& f, int eventIdx)
    {
        ResultBlock r;
        r.filepath = f.path;
        r.fileId = f.id;
        r.eventIdx = eventIdx;
        return r;
    }
    // Lets an unforced check start, finish and land, without sleeping:
    // the first call starts the worker, the join waits for it, the next call
    // (a quarter second later) lands it.
    void RunUnforcedCheck()
    {
        s_now += 11.0; // past the resolver's verdict reuse and the 2 s refresh
        UpdateMissingSourcesCache(false);
        g_missingCheck.worker.Join();
        s_now += 0.25;
        UpdateMissingSourcesCache(false);
    }
};

} // namespace

TEST_F(MissingSourcesTest, CountsEventsOncePerFileAndNamesUnknownPaths)
{
    FileRef a = MakeFile("a.wav", 440);
    eng.events.resize(2);
    for (int i = 0; i < 3; i++)
        eng.results.push_back(Layer(a, 0));
    eng.events[1].pinned = true;
    snprintf(eng.events[1].pinnedFile, sizeof(eng.events[1].pinnedFile), "%s", a.path.c_str());
    eng.events[1].pinnedFileId = a.id;
    // A reference without an id is never tracked, whatever its path.
    ResultBlock noId;
    noId.filepath = dir + "/never-there.wav";
    noId.eventIdx = 0;
    eng.results.push_back(noId);
    // A file id the resolver never saw and with no path.
    eng.events[1].pinnedFiles = {""};
    eng.events[1].pinnedFileIds = {"00000000deadbeef"};
    eng.resultsGen++;

    std::filesystem::remove(a.path);
    g_clipManifestMemo["x"] = true;
    UpdateMissingSourcesCache(true);

    ASSERT_EQ(ui.missingSourceRows.size(), 2u);
    EXPECT_EQ(ui.missingSourceRows[0].name, "(unknown file)");
    EXPECT_EQ(ui.missingSourceRows[0].eventCount, 1);
    EXPECT_EQ(ui.missingSourceRows[1].name, "a.wav");
    EXPECT_EQ(ui.missingSourceRows[1].fileId, a.id);
    EXPECT_EQ(ui.missingSourceRows[1].eventCount, 2);
    EXPECT_TRUE(g_clipManifestMemo.empty());
}

TEST_F(MissingSourcesTest, DeletionAndRestoreShowWithoutForcedRuns)
{
    FileRef a = MakeFile("door.wav", 440);
    FileRef b = MakeFile("glass.wav", 880);
    eng.events.resize(2);
    eng.results = {Layer(a, 0), Layer(b, 1)};
    SFXLibrary lib;
    lib.name = "Doors";
    AudioFileInfo info;
    info.path = a.path;
    info.fileId = a.id;
    lib.files.push_back(info);
    sfxLib.libraries.push_back(std::move(lib));

    RunUnforcedCheck();
    EXPECT_TRUE(ui.missingSourceRows.empty());

    std::string saved = TestEnv::ReadBytes(a.path);
    std::filesystem::remove(a.path);
    // Within the 2 s refresh nothing runs.
    s_now += 1.0;
    UpdateMissingSourcesCache(false);
    EXPECT_FALSE(g_missingCheck.running.load());
    RunUnforcedCheck();
    ASSERT_EQ(ui.missingSourceRows.size(), 1u);
    EXPECT_EQ(ui.missingSourceRows[0].name, "door.wav");
    EXPECT_EQ(ui.missingSourceRows[0].libraryCount, 1);
    EXPECT_EQ(ui.missingSourceRows[0].eventCount, 1);

    ASSERT_TRUE(TestEnv::WriteBytes(a.path, saved));
    RunUnforcedCheck();
    EXPECT_TRUE(ui.missingSourceRows.empty());
}

TEST_F(MissingSourcesTest, MovedFileTheResolverFindsIsNotMissing)
{
    FileRef a = MakeFile("rain.wav", 300);
    eng.events.resize(1);
    eng.results = {Layer(a, 0)};
    std::string moved = dir + "/sub/rain-moved.wav";
    std::filesystem::create_directories(dir + "/sub");
    // The resolver knows the new place as a location of the same content.
    std::filesystem::copy_file(a.path, moved);
    GetFileResolver().Acquire(moved);
    std::filesystem::remove(a.path);
    UpdateMissingSourcesCache(true);
    EXPECT_TRUE(ui.missingSourceRows.empty());
}

TEST_F(MissingSourcesTest, ScatterLayersWithoutHitsAreRestoredWhenTheSetChanges)
{
    FileRef a = MakeFile("pebble.wav", 500);
    eng.events.resize(3);
    ResultBlock scatter;
    scatter.procMode = ProcMode::Scatter;
    scatter.eventIdx = 2;
    scatter.scatterParts.Edit().sources.push_back({a.path, a.id, "pebble"});
    ResultBlock withHits = scatter;
    withHits.eventIdx = 1;
    withHits.scatterParts.Edit().hits.resize(1);
    eng.results = {scatter, scatter, withHits};
    std::filesystem::remove(a.path);

    UpdateMissingSourcesCache(true);
    ASSERT_EQ(s_restoreCalls.size(), 1u);
    EXPECT_EQ(s_restoreCalls[0], std::vector<int>({2}));
    EXPECT_TRUE(ui.pendingCacheRebuild.load());

    // The same missing set: a forced run rebuilds rows but restores nothing again.
    UpdateMissingSourcesCache(true);
    EXPECT_EQ(s_restoreCalls.size(), 1u);
    EXPECT_EQ(ui.missingSourceRows.size(), 1u);
}

TEST_F(MissingSourcesTest, ACheckForOlderDependenciesIsDiscarded)
{
    FileRef a = MakeFile("wind.wav", 200);
    eng.events.resize(1);
    eng.results = {Layer(a, 0)};
    std::filesystem::remove(a.path);
    s_now += 11.0;
    UpdateMissingSourcesCache(false); // starts a check
    ASSERT_TRUE(g_missingCheck.running.load());
    g_missingCheck.worker.Join();
    eng.results.clear(); // the session changed meanwhile
    eng.resultsGen++;
    s_now += 2.5;
    UpdateMissingSourcesCache(false); // lands a stale check: starts a new one
    EXPECT_TRUE(ui.missingSourceRows.empty());
    g_missingCheck.worker.Join();
    s_now += 2.5;
    UpdateMissingSourcesCache(false);
    EXPECT_TRUE(ui.missingSourceRows.empty());
    EXPECT_FALSE(g_missingCheck.running.load());
}

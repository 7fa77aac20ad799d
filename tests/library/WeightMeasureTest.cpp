/*
 * Drives the background weight measurement through its poll function and checks which weight each
 * clip or bed layer ends up with. The fixture resets the shared globals, swaps in a hand-driven
 * clock and builds events and libraries directly in the session. A poll first looks for a library
 * weight. Files without one go to a worker, and a later poll copies the result into the events.
 * Negative weights mean not measured yet. The last test stands apart and checks the sorted weight
 * list of a library state.
 */
#include "library/LibraryState.h"
#include "library/WeightMeasure.h"
#include "model/Engine.h"
#include "model/FileResolver.h"
#include "model/UIState.h"
#include "platform/Seams.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestSession.h"
#include "tests/support/WavFixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>

namespace {

// Seconds reported by the fake clock. Tests add to it to pass retry times without sleeping, and
// SetUp puts it back to 500 so one test's advance does not leak into the next.
double s_now = 500.0;
double FakeClock() { return s_now; }

struct WeightMeasureTest : ::testing::Test {
    std::string dir;
    void SetUp() override
    {
        s_now = 500.0;
        Seams::g_monoSeconds = FakeClock;
        WeightMeasure::ResetForTests();
        ResetSessionForTest();
        dir = TestEnv::MakeScratchDir("weights");
    }
    void TearDown() override
    {
        // The measurement is stopped first, while the fake clock is still installed. Clearing the
        // pointer earlier would change the clock under a running measurement.
        StopWeightMeasure();
        Seams::g_monoSeconds = nullptr;
    }
    // Writes 4800 frames, a tenth of a second for a sine built at 48 kHz, which keeps the analysis
    // short. The returned path lies in this test's scratch folder.
    std::string MakeWav(const std::string& name, double freq)
    {
        WavFixture::Spec sp;
        sp.frames = 4800;
        sp.gen = WavFixture::Sine(freq, 48000);
        return WavFixture::WriteChecked(dir + "/" + name, sp);
    }
    // The reference points into eng.events, so adding another event may invalidate it. The tests
    // read the clips back by index instead.
    SyncEvent& AddClip(const std::string& path, const std::string& id = "")
    {
        eng.events.emplace_back();
        SyncEvent& ev = eng.events.back();
        ev.shape = ShapeType::Clip;
        // snprintf cuts a path that does not fit and still terminates it. A cut path would no
        // longer equal the library path or the cache key.
        snprintf(ev.pinnedFile, sizeof(ev.pinnedFile), "%s", path.c_str());
        ev.pinnedFileId = id;
        return ev;
    }
    void AddLibrary(const std::string& name, std::vector<std::pair<std::string, float>> files, bool include = true)
    {
        SFXLibrary lib;
        lib.name = name;
        lib.include = include;
        for (auto& [path, w] : files) {
            AudioFileInfo f;
            f.path = path;
            f.weight = w;
            lib.files.push_back(f);
        }
        sfxLib.libraries.push_back(std::move(lib));
        // The library was pushed in directly, so the sorted weight list has to be marked stale by
        // hand.
        sfxLib.weightDistDirty = true;
    }
    // One poll, then let a started measurement finish and land.
    void PollAndLand()
    {
        PollWeightMeasure();
        WeightMeasure::JoinForTests();
        PollWeightMeasure();
    }
};

} // namespace

// Library weights are limited to 0..1: 1.3 becomes 1.0, NaN becomes 0.0 and 0.4 stays. One poll is
// enough because no worker is involved, and the paths need not exist on disk.
TEST_F(WeightMeasureTest, LibraryWeightsAreTakenClampedWithoutAnalysis)
{
    AddLibrary("L", {{"/lib/heavy.wav", 1.3f}, {"/lib/odd.wav", NAN}, {"/lib/mid.wav", 0.4f}});
    AddClip("/lib/heavy.wav");
    AddClip("/lib/odd.wav");
    AddClip("/lib/mid.wav");
    PollWeightMeasure();
    EXPECT_FLOAT_EQ(eng.events[0].clipWeight, 1.0f);
    EXPECT_FLOAT_EQ(eng.events[1].clipWeight, 0.0f);
    EXPECT_FLOAT_EQ(eng.events[2].clipWeight, 0.4f);
    EXPECT_FALSE(g_weightMeasure.worker.Running());
    EXPECT_TRUE(g_weightMeasure.attempted.empty()); // nothing was analysed
    EXPECT_TRUE(ui.projectModified);
}

TEST_F(WeightMeasureTest, BedLayersAreFilledFromLibraryMeasurementAndRetriedWhenMissing)
{
    AddLibrary("L", {{"/lib/room.wav", 0.3f}});
    std::string measured = MakeWav("air.wav", 6000);
    std::string absent = dir + "/later.wav";
    eng.events.emplace_back();
    SyncEvent& bed = eng.events.back();
    bed.shape = ShapeType::Bed;
    // Only the paths are set. The poll has to size bedLayerWeight to match, which is why the size
    // is asserted before any index is used.
    bed.pinnedFiles = {"/lib/room.wav", measured, absent};

    PollAndLand();
    ASSERT_EQ(eng.events[0].bedLayerWeight.size(), 3u);
    EXPECT_FLOAT_EQ(eng.events[0].bedLayerWeight[0], 0.3f);
    EXPECT_GE(eng.events[0].bedLayerWeight[1], 0.0f);
    EXPECT_LE(eng.events[0].bedLayerWeight[1], 1.0f);
    EXPECT_LT(eng.events[0].bedLayerWeight[2], 0.0f); // missing: not queued
    EXPECT_EQ(g_weightMeasure.attempted.count(absent), 0u);

    // Restored within 30 s: not looked at yet. After 30 s it is measured once.
    MakeWav("later.wav", 300);
    // The file was found missing at 500. At 510 the 30 seconds are not over and the weight stays
    // negative; at 535 they are, and the file is measured.
    s_now += 10.0;
    PollAndLand();
    EXPECT_LT(eng.events[0].bedLayerWeight[2], 0.0f);
    s_now += 25.0;
    PollAndLand();
    EXPECT_GE(eng.events[0].bedLayerWeight[2], 0.0f);
    EXPECT_EQ(g_weightMeasure.attempted.count(absent), 1u);
}

TEST_F(WeightMeasureTest, ALibraryChangeRetriesAMissingFileAtOnce)
{
    std::string path = dir + "/gone.wav";
    AddClip(path);
    PollWeightMeasure();
    EXPECT_LT(eng.events[0].clipWeight, 0.0f);
    MakeWav("gone.wav", 440);
    AddLibrary("Other", {{"/lib/x.wav", 0.5f}}); // the library signature changes
    // 2.5 seconds is far less than the 30 second wait, so a weight here can only come from the
    // changed library signature lifting that wait.
    s_now += 2.5;
    PollAndLand();
    EXPECT_GE(eng.events[0].clipWeight, 0.0f);
}

TEST_F(WeightMeasureTest, FailedAnalysisGivesHalfAndIsNeverRepeated)
{
    std::string bad = dir + "/corrupt.wav";
    ASSERT_TRUE(TestEnv::WriteBytes(bad, "RIFF\x10\0\0\0WAVEjunkjunk"));
    AddClip(bad);
    PollAndLand();
    EXPECT_FLOAT_EQ(eng.events[0].clipWeight, 0.5f);
    // Without a file id the cache key is the path. Indexing a missing key would insert 0.0, so
    // reading 0.5 also proves that the entry was there.
    EXPECT_FLOAT_EQ(g_weightMeasure.cache[bad], 0.5f);
    // A second clip of the same file takes the cached weight without a new job.
    AddClip(bad);
    PollWeightMeasure();
    EXPECT_FLOAT_EQ(eng.events[1].clipWeight, 0.5f);
    EXPECT_FALSE(g_weightMeasure.worker.Running());
}

TEST_F(WeightMeasureTest, TwoClipsOfOneFileIdShareOneMeasurement)
{
    std::string path = MakeWav("shared.wav", 1000);
    FileRef ref = GetFileResolver().Acquire(path);
    AddClip(path, ref.id);
    AddClip(path, ref.id);
    PollWeightMeasure();
    EXPECT_EQ(g_weightMeasure.attempted.size(), 1u);
    // With a file id present, the id and not the path is the key, so two clips of one file make a
    // single entry.
    EXPECT_EQ(g_weightMeasure.attempted.count(ref.id), 1u);
    WeightMeasure::JoinForTests();
    PollWeightMeasure();
    EXPECT_GE(eng.events[0].clipWeight, 0.0f);
    EXPECT_FLOAT_EQ(eng.events[0].clipWeight, eng.events[1].clipWeight);
}

TEST_F(WeightMeasureTest, NoPollWhileABlockingJobRuns)
{
    AddLibrary("L", {{"/lib/a.wav", 0.2f}});
    AddClip("/lib/a.wav");
    // Even a library weight, which needs no worker, must wait while a blocking job runs. The same
    // poll succeeds once the flag is cleared.
    ui.busyRunning.store(true);
    PollWeightMeasure();
    EXPECT_LT(eng.events[0].clipWeight, 0.0f);
    ui.busyRunning.store(false);
    PollWeightMeasure();
    EXPECT_FLOAT_EQ(eng.events[0].clipWeight, 0.2f);
}

TEST(WeightDistribution, HoldsIncludedLibrariesSortedWithNanLast)
{
    LibraryState lib;
    SFXLibrary a, b;
    a.name = "A";
    b.name = "B";
    b.include = false;
    for (float w : {0.9f, NAN, 0.1f}) { AudioFileInfo f; f.weight = w; a.files.push_back(f); }
    for (float w : {0.5f}) { AudioFileInfo f; f.weight = w; b.files.push_back(f); }
    lib.libraries = {a, b};
    lib.weightDistDirty = true;
    // From 0.9, NaN and 0.1 the list becomes 0.1, 0.9, NaN. NaN has no order under a plain
    // less-than, so it needs a fixed place at the end. The 0.5 of library B stays out because B is
    // not included.
    lib.EnsureWeightDist();
    ASSERT_EQ(lib.weightDist.size(), 3u);
    EXPECT_FLOAT_EQ(lib.weightDist[0], 0.1f);
    EXPECT_FLOAT_EQ(lib.weightDist[1], 0.9f);
    EXPECT_TRUE(std::isnan(lib.weightDist[2]));
    EXPECT_FALSE(lib.weightDistDirty);
}

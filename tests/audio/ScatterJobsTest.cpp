/*
 * Checks when a scatter layer's hits are simulated, postponed or left alone. The tests build
 * events and result blocks straight into the global eng, read build requests back from ui, and
 * look in g_scatterRetry for edits that could not run. RestoreScatterTakes works through a list of
 * indices, while ScatterAfterPhysicsEdit either re-simulates at once or queues the edit, and
 * ScatterRunRetries later works the queue off. All of this is shared global state, so the fixture
 * resets it before and after each test.
 */
#include "audio/ScatterJobs.h"

#include "model/Engine.h"
#include "model/GeneratorServices.h"
#include "model/UIState.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestSession.h"
#include "tests/support/WavFixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

namespace {

std::string WriteTone(const std::string& name)
{
    // Made on the first call and shared by later ones, so two tones need different names or the
    // second overwrites the first.
    static const std::string dir = TestEnv::MakeScratchDir("scatterjobs");
    WavFixture::Spec s;
    s.frames = 48000;
    s.gen = WavFixture::Sine(500.0, 48000.0);
    const std::string path = dir + "/" + name + ".wav";
    EXPECT_TRUE(WavFixture::Write(path, s));
    return path;
}

// A Scatter event with one layer over one source file; its slices are cut
// on the first re-simulation.
int AddScatter(const std::string& path, bool withHits)
{
    SyncEvent ev;
    ev.shape = ShapeType::Scatter;
    ev.time = 1.0f;
    ev.duration = 2.0f;
    ev.intensity.fill(0.5f);
    ev.weight.fill(0.5f);
    ev.scatterSeed = 99;
    eng.events.push_back(ev);
    const int i = (int)eng.events.size() - 1;
    ResultBlock b;
    b.eventIdx = i;
    b.procMode = ProcMode::Scatter;
    b.scatterSources.push_back({path, "", "src"});
    b.srcW = 0.5f;
    if (withHits)
        b.scatterHits.resize(3);
    // One event and one block are added per call, so after the fixture's reset the returned index
    // serves for eng.events and eng.results alike.
    eng.results.push_back(b);
    eng.resultCount.store((int32_t)eng.results.size());
    return i;
}

struct ScatterJobsTest : ::testing::Test {
    void SetUp() override
    {
        ResetSessionForTest();
        g_scatterRetry.clear();
    }
    void TearDown() override
    {
        // A failed ASSERT leaves the test body early, possibly with the busy flag still set, so it
        // is cleared here too.
        ui.busyRunning.store(false);
        ui.exportRunning = false;
        g_scatterRetry.clear();
        ResetSessionForTest();
    }
};

} // namespace

TEST_F(ScatterJobsTest, RestoreTakesOnlyLostOnesWhoseFilesOpen)
{
    const std::string good = WriteTone("good");
    const int lost = AddScatter(good, false);
    const int kept = AddScatter(good, true);
    const int missing = AddScatter("/no/such/source.wav", false);
    const int notScatter = AddScatter(good, false);
    // The layer keeps its openable source; only the event's shape rules it out.
    eng.events[(size_t)notScatter].shape = ShapeType::Spot;
    const int gen = eng.resultsGen;

    EXPECT_EQ(RestoreScatterTakes({lost, kept, missing, notScatter, 99, -1}), 1);
    EXPECT_FALSE(eng.results[(size_t)lost].scatterHits.empty());
    EXPECT_FALSE(eng.results[(size_t)lost].scatterSlices.empty());
    EXPECT_EQ(eng.results[(size_t)kept].scatterHits.size(), 3u); // untouched
    EXPECT_TRUE(eng.results[(size_t)missing].scatterHits.empty());
    EXPECT_TRUE(eng.results[(size_t)notScatter].scatterHits.empty());
    EXPECT_EQ(eng.resultsGen, gen + 1);

    // A legacy seed is settled first, from sources alone.
    eng.results[(size_t)lost].scatterHits.clear();
    eng.events[(size_t)lost].legacyScatterSeed = true;
    EXPECT_EQ(RestoreScatterTakes({lost}), 1);
    EXPECT_FALSE(eng.events[(size_t)lost].legacyScatterSeed);
}

TEST_F(ScatterJobsTest, PhysicsEditsResimulateOrWaitForTheirTurn)
{
    const std::string good = WriteTone("edit");
    const int i = AddScatter(good, false);
    ui.projectModified = false;
    ScatterAfterPhysicsEdit(i);
    EXPECT_TRUE(ui.projectModified);
    ASSERT_FALSE(eng.results[0].scatterHits.empty());
    const std::vector<ScatterHit> first = eng.results[0].scatterHits;

    // While a blocking job runs the edit waits in the retry list, once.
    eng.events[(size_t)i].scatterSeed = 12345;
    ui.busyRunning.store(true);
    ScatterAfterPhysicsEdit(i);
    ScatterAfterPhysicsEdit(i);
    ASSERT_EQ(g_scatterRetry.size(), 1u);
    EXPECT_EQ(g_scatterRetry[0].uid, eng.results[0].uid);
    ScatterRunRetries(); // still busy: nothing happens
    EXPECT_EQ(g_scatterRetry.size(), 1u);
    EXPECT_EQ(eng.results[0].scatterHits.size(), first.size());
    ui.busyRunning.store(false);
    ScatterRunRetries();
    EXPECT_TRUE(g_scatterRetry.empty());
    const std::vector<ScatterHit>& now = eng.results[0].scatterHits;
    ASSERT_FALSE(now.empty());
    // Seed 99 gave way to 12345, so either the number of hits or the first time has to differ.
    EXPECT_TRUE(now.size() != first.size() || now[0].time != first[0].time);

    // A caster holding the session: the edit waits too.
    std::thread holder;
    {
        std::atomic<bool> held{false}, release{false};
        // The mutex is recursive, so the lock has to be held by another thread; this one could
        // simply take it a second time.
        holder = std::thread([&] {
            std::lock_guard<std::recursive_mutex> lock(eng.resultsMutex);
            held = true;
            while (!release)
                std::this_thread::yield();
        });
        while (!held)
            std::this_thread::yield();
        // This must return without waiting for the mutex: release is set only afterwards, so a
        // blocking lock would hang the test.
        ScatterAfterPhysicsEdit(i);
        release = true;
        holder.join();
    }
    EXPECT_EQ(g_scatterRetry.size(), 1u);

    // A retry whose layer is gone is dropped.
    eng.results.clear();
    eng.resultCount.store(0);
    ScatterRunRetries();
    EXPECT_TRUE(g_scatterRetry.empty());
    // Dropping the retry asks for no build, so the request checked below comes from the next edit
    // alone.
    EXPECT_EQ(ui.pendingBuild, BuildRequest::None);

    // Without scatter layers the event is cast again.
    ScatterAfterPhysicsEdit(i);
    EXPECT_EQ(ui.pendingBuild, BuildRequest::OneEvent);
    EXPECT_EQ(ui.pendingBuildEvent, i);
}

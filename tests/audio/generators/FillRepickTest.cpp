/*
 * Runs the search that swaps one chunk of a fill layer for another part of its source on a worker
 * thread, and checks when and where the result may land. A test builds a layer with AddFill, often
 * puts its own function in g_fillRepick.pick, calls StartFillRepick, and later lets PollFillRepick
 * apply the outcome on the test's thread. Session, status text, undo stack and the running search
 * are all globals, so the fixture resets the session around each test. To see a result for
 * certain, join the search thread first and poll after that.
 */
#include "audio/generators/FillRepick.h"

#include "audio/cache/AudioMixerState.h"
#include "model/Engine.h"
#include "model/UIState.h"
#include "model/Undo.h"
#include "tests/support/ResultsHeld.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestSession.h"
#include "tests/support/WavFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

constexpr int kRate = 48000;

// A 12 s mono tone under a slow swell, so its tiles differ.
std::string Swell()
{
    // The path outlives the call, so the 12 s file is written once and shared by every later layer
    // in the process.
    static std::string s_path;
    if (s_path.empty()) {
        WavFixture::Spec s;
        s.rate = kRate;
        s.frames = 12 * kRate;
        s.gen = [](int64_t f, int) {
            const double t = (double)f / kRate;
            // The swell factor runs from 0.2 to 1.0, so the tone's peak moves between 0.1 and 0.5
            // and never clips.
            return (float)((0.6 + 0.4 * std::sin(2.0 * M_PI * 0.3 * t)) * 0.5 * std::sin(2.0 * M_PI * 330.0 * t));
        };
        s_path = WavFixture::WriteChecked(TestEnv::MakeScratchDir("repick") + "/swell.wav", s);
    }
    return s_path;
}

// One event with a fill layer of the given map, and a second layer folded
// onto it. Returns the fill layer's index.
int AddFill(const std::vector<ResultBlock::FillChunkInfo>& chunks)
{
    SyncEvent ev;
    ev.duration = 4.0f;
    eng.events.push_back(ev);
    // Both layers and the count are published under one lock, so no other thread that takes it
    // sees the fill without its folded partner.
    std::lock_guard<std::recursive_mutex> lock(eng.resultsMutex);
    ResultBlock fill;
    fill.eventIdx = 0;
    fill.procMode = ProcMode::Fill;
    fill.filepath = Swell();
    fill.duration = 4.0f;
    fill.fillChunks = chunks;
    ResultBlock folded;
    folded.eventIdx = 0;
    // The link is a uid and not an index, so whatever gives the fill a new uid must rewrite this
    // field too.
    folded.foldTarget = fill.uid;
    eng.results.push_back(fill);
    eng.results.push_back(folded);
    eng.resultCount.store((int32_t)eng.results.size());
    // Index 0 holds only because callers start from a reset session; with events or layers already
    // present, both this and eventIdx 0 would point at the wrong entries.
    return 0;
}

// Holds the search until the test opens it; a search run on the test's own
// thread is noted instead of waited for, so a blocking start fails rather
// than hangs.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    bool ranOnCaller = false;
    // Taken when the Gate is built, so it must be built on the thread that later calls
    // StartFillRepick.
    std::thread::id caller = std::this_thread::get_id();

    bool Pick(ResultBlock& b, int, int chunk, const std::vector<int32_t>&)
    {
        if (std::this_thread::get_id() == caller) {
            // Written and read on the caller's thread alone, so it needs no lock.
            ranOnCaller = true;
        } else {
            std::unique_lock<std::mutex> lock(m);
            // The predicate covers an Open() that came before the wait as well as spurious
            // wakeups.
            cv.wait(lock, [this] { return open; });
        }
        // Moves the start by a known step: a chunk at 120000 comes back at 124800, which the test
        // then looks for.
        b.fillChunks[(size_t)chunk].s += 4800;
        return true;
    }
    void Open()
    {
        {
            std::lock_guard<std::mutex> lock(m);
            // Set under the mutex; otherwise the waiter could test the flag, miss the notify and
            // then sleep for good.
            open = true;
        }
        cv.notify_all();
    }
};

struct FillRepickTest : ::testing::Test {
    void SetUp() override { ResetSessionForTest(); }
    void TearDown() override { ResetSessionForTest(); }

    static void Finish()
    {
        // A poll while the search still runs lands nothing, so joining first makes the single poll
        // below enough.
        g_fillRepick.thread.Join();
        PollFillRepick();
    }
};

} // namespace

TEST_F(FillRepickTest, SlowSearchLeavesTheUiFreeAndLandsWithAnUndoStep)
{
    const int i = AddFill({{1000, 2 * kRate, 0}, {120000, 2 * kRate, 4800}});
    const int32_t oldUid = eng.results.View()[(size_t)i].uid;
    Gate gate;
    g_fillRepick.pick = [&gate](ResultBlock& b, int rate, int chunk, const std::vector<int32_t>& tried) {
        return gate.Pick(b, rate, chunk, tried);
    };

    ASSERT_TRUE(StartFillRepick(i, 1));
    EXPECT_FALSE(gate.ranOnCaller) << "the search ran on the UI thread";
    // The start being replaced is listed as soon as the search begins, which keeps it from being
    // offered again.
    EXPECT_EQ(ui.fillRepick.triedStarts, std::vector<int32_t>{120000});
    // Frames go on while the read is held; nothing lands, a second request waits.
    for (int frame = 0; frame < 3; frame++)
        PollFillRepick();
    EXPECT_TRUE(FillRepickPending());
    // The request is refused, not queued: chunk 0 still starts at 1000 after the first search has
    // landed.
    EXPECT_FALSE(StartFillRepick(i, 0));
    EXPECT_EQ(eng.results.View()[(size_t)i].fillChunks[1].s, 120000);
    EXPECT_EQ(eng.results.View()[(size_t)i].uid, oldUid);

    gate.Open();
    Finish();
    EXPECT_FALSE(FillRepickPending());
    const ResultBlock& after = eng.results.View()[(size_t)i];
    EXPECT_EQ(after.fillChunks[1].s, 124800);
    EXPECT_EQ(after.fillChunks[0].s, 1000);
    EXPECT_NE(after.uid, oldUid);
    EXPECT_EQ(eng.results.View()[1].foldTarget, after.uid) << "the folded layer follows the new uid";
    EXPECT_EQ(ui.statusText, "Section replaced - Undo to go back, or try again for another");
    {
        // Landing must also enter the layer's event, index 0, in this list, which has a mutex of
        // its own.
        std::lock_guard<std::mutex> lock(g_pendingEventCacheMutex);
        EXPECT_NE(std::find(g_pendingEventCache.begin(), g_pendingEventCache.end(), 0), g_pendingEventCache.end());
    }

    // Undo has to restore the uid along with the map, since other layers refer to it.
    ASSERT_TRUE(Undo());
    EXPECT_EQ(eng.results.View()[(size_t)i].fillChunks[1].s, 120000);
    EXPECT_EQ(eng.results.View()[(size_t)i].uid, oldUid);
}

TEST_F(FillRepickTest, ResultsLandOnlyOnTheLayerThatWasSearched)
{
    struct Case {
        const char* name;
        bool found;
        // Runs after the search has ended but before the poll, the gap in which the session can
        // change under a finished result.
        std::function<void()> meanwhile;
        const char* status;
    };
    const Case cases[] = {
        {"no section", false, [] {}, "No other part of this sound fits this section"},
        {"map edited", true,
         [] {
             std::lock_guard<std::recursive_mutex> lock(eng.resultsMutex);
             // The uid stays the same here, so comparing uids alone would miss this change.
             eng.results[0].fillChunks[0].l -= 100;
         },
         "The layer changed meanwhile - try again"},
        {"layer re-cast", true,
         [] {
             std::lock_guard<std::recursive_mutex> lock(eng.resultsMutex);
             // The reverse case: the map is identical and only the uid tells that this is another
             // layer.
             eng.results[0].uid = g_nextResultUid.fetch_add(1);
         },
         "The layer changed meanwhile - try again"},
        {"layer removed", true,
         [] {
             std::lock_guard<std::recursive_mutex> lock(eng.resultsMutex);
             // The folded layer slides into index 0, so the index is still in range but names a
             // different layer.
             eng.results.erase(eng.results.begin());
         },
         "The layer changed meanwhile - try again"},
    };
    for (const Case& c : cases) {
        ResetSessionForTest();
        const int i = AddFill({{1000, 2 * kRate, 0}});
        const bool found = c.found;
        g_fillRepick.pick = [found](ResultBlock& b, int, int, const std::vector<int32_t>&) {
            // Written even when the search reports failure, so a result applied by mistake shows
            // up as 50000.
            b.fillChunks[0].s = 50000;
            return found;
        };
        ASSERT_TRUE(StartFillRepick(i, 0)) << c.name;
        g_fillRepick.thread.Join();
        c.meanwhile();
        // Copied after the change made meanwhile, so any difference found below is the poll's own
        // doing.
        const LayerList before(eng.results.View().begin(), eng.results.View().end());
        PollFillRepick();
        EXPECT_FALSE(FillRepickPending()) << c.name;
        EXPECT_EQ(ui.statusText, c.status) << c.name;
        ASSERT_EQ(eng.results.size(), before.size()) << c.name;
        for (size_t k = 0; k < before.size(); k++) {
            EXPECT_EQ(eng.results.View()[k].uid, before[k].uid) << c.name;
            // The folded layer has no chunks; it counts as 0 rather than being indexed.
            EXPECT_NE(eng.results.View()[k].fillChunks.empty() ? 0 : eng.results.View()[k].fillChunks[0].s, 50000)
                << c.name;
        }
        EXPECT_TRUE(g_undoStack.empty()) << c.name << ": no undo step for a result that did not land";
    }
}

TEST_F(FillRepickTest, BusySessionKeepsTheResultForALaterFrame)
{
    const int i = AddFill({{1000, 2 * kRate, 0}});
    g_fillRepick.pick = [](ResultBlock& b, int, int, const std::vector<int32_t>&) {
        b.fillChunks[0].s = 50000;
        return true;
    };
    ASSERT_TRUE(StartFillRepick(i, 0));
    g_fillRepick.thread.Join();
    // The search has already been joined, so only this flag can hold the result back.
    ui.busyRunning.store(true);
    PollFillRepick();
    EXPECT_TRUE(FillRepickPending());
    ui.busyRunning.store(false);
    // Another thread holds the session's results (a caster): the frame does
    // not wait for it.
    {
        ResultsHeldElsewhere held;
        PollFillRepick();
        EXPECT_TRUE(FillRepickPending());
        EXPECT_EQ(eng.results.View()[(size_t)i].fillChunks[0].s, 1000);
    }
    PollFillRepick();
    EXPECT_FALSE(FillRepickPending());
    EXPECT_EQ(eng.results.View()[(size_t)i].fillChunks[0].s, 50000);
}

TEST_F(FillRepickTest, RepeatedTriesWalkThroughTheSourceAndRefuseLoops)
{
    // The real search over a file: each try on the same chunk offers a start
    // not offered before; another chunk starts a new list.
    const int i = AddFill({{2 * kRate, 3 * kRate, 0}});
    // Begins with the chunk's own start, 96000, so going back to the original place also counts as
    // a repeat.
    std::vector<int32_t> seen{2 * kRate};
    for (int t = 0; t < 3; t++) {
        ASSERT_TRUE(StartFillRepick(i, 0));
        Finish();
        const int32_t s = eng.results.View()[(size_t)i].fillChunks[0].s;
        EXPECT_EQ(ui.statusText, "Section replaced - Undo to go back, or try again for another") << t;
        EXPECT_EQ(std::find(seen.begin(), seen.end(), s), seen.end()) << "try " << t << " offered " << s << " again";
        seen.push_back(s);
    }
    // The list holds the starts that were replaced, not the one now in use: after three tries seen
    // has four entries and triedStarts the first three.
    EXPECT_EQ(ui.fillRepick.triedStarts, std::vector<int32_t>(seen.begin(), seen.end() - 1));

    {
        std::lock_guard<std::recursive_mutex> lock(eng.resultsMutex);
        eng.results[(size_t)i].fillLoop = true;
    }
    EXPECT_FALSE(StartFillRepick(i, 0)) << "a loop-mode fill keeps its map";
    EXPECT_FALSE(StartFillRepick(i, 1)) << "no such chunk";
    EXPECT_FALSE(StartFillRepick(1, 0)) << "not a fill layer";
    EXPECT_FALSE(FillRepickPending());
}

// Event EQ and declutter results carried into the global mixer's blocks, and
// the per-block EQ run of the render.
#include "audio/cache/AudioMixerState.h"
#include "audio/cache/EventEQ.h"
#include "model/Engine.h"

#include "tests/support/TestSession.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>
#include <vector>

namespace {

SyncEvent::EventEQ MakeEQ(float lowCut, float highCut, SyncEvent::EventEQ::Bell b1, SyncEvent::EventEQ::Bell b2,
                          bool bypass = false)
{
    SyncEvent::EventEQ eq;
    eq.lowCut = lowCut;
    eq.highCut = highCut;
    eq.bell1 = b1;
    eq.bell2 = b2;
    eq.bypass = bypass;
    return eq;
}

bool SameBits(const DeconEQ::SvfSet& a, const DeconEQ::SvfSet& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

class EventEQTest : public testing::Test {
protected:
    void SetUp() override
    {
        ResetSessionForTest();
        std::lock_guard<std::mutex> lock(mixer.cacheMutex);
        mixer.eventEQ.clear();
        mixer.eqSyncCount = 0;
        mixer.deconEQOn = false;
        mixer.sampleRate = 48000;
    }

    static CachedAudio& AddBlock(int32_t uid, int32_t eventIndex)
    {
        CachedAudio b;
        b.uid = uid;
        b.eventIndex = eventIndex;
        mixer.blocks.push_back(std::move(b));
        return mixer.blocks.back();
    }
};

} // namespace

TEST(EventEQSettings, Conversion)
{
    const DeconEQ::Settings flat;
    // Bypass gives the flat settings whatever the EQ holds.
    EXPECT_TRUE(EventEQSettings(MakeEQ(100, 8000, {300, 6, 1}, {2000, -3, 2}, true)) == flat);
    EXPECT_EQ(EventEQSettings(MakeEQ(100, 8000, {300, 6, 1}, {2000, -3, 2}, true)).bands[0].freq, 1000.0f);

    // Both bell gains 0 and no cuts: an inactive EQ with no bands.
    const DeconEQ::Settings quiet = EventEQSettings(MakeEQ(0, 0, {250, 0, 1}, {3000, 0, 1}));
    EXPECT_EQ(quiet.bandCount, 0);
    EXPECT_FALSE(quiet.Active());
    EXPECT_EQ(quiet.bands[1].freq, 1000.0f);

    // Negative and NaN cuts count as off.
    const DeconEQ::Settings cuts = EventEQSettings(MakeEQ(-5, NAN, {250, 0, 1}, {3000, 0, 1}));
    EXPECT_EQ(cuts.lowCut, 0.0f);
    EXPECT_EQ(cuts.highCut, 0.0f);
    EXPECT_EQ(EventEQSettings(MakeEQ(40, 9000, {250, 0, 1}, {3000, 0, 1})).highCut, 9000.0f);

    // Bells are stored lower frequency first; a tie keeps bell 1 first.
    const DeconEQ::Settings swapped = EventEQSettings(MakeEQ(0, 0, {4000, 3, 2}, {200, -6, 0.7f}));
    ASSERT_EQ(swapped.bandCount, 2);
    EXPECT_EQ(swapped.bands[0].freq, 200.0f);
    EXPECT_EQ(swapped.bands[0].gainDb, -6.0f);
    EXPECT_EQ(swapped.bands[0].q, 0.7f);
    EXPECT_EQ(swapped.bands[1].freq, 4000.0f);
    const DeconEQ::Settings tie = EventEQSettings(MakeEQ(0, 0, {500, 1, 1}, {500, 0, 2}));
    EXPECT_EQ(tie.bands[0].gainDb, 1.0f);
    EXPECT_EQ(tie.bands[1].q, 2.0f);
}

TEST_F(EventEQTest, SyncStoresDesignsAndSecondSyncChangesNothing)
{
    std::vector<SyncEvent> events(2);
    events[0].eq = MakeEQ(80, 0, {4000, 3, 2}, {200, -6, 1});
    events[1].eq = MakeEQ(0, 0, {250, 0, 1}, {3000, 0, 1}); // new event: flat
    {
        std::lock_guard<std::mutex> lock(mixer.cacheMutex);
        AddBlock(10, 0);
        AddBlock(11, 1);
        AddBlock(12, 7);  // event beyond the list
        AddBlock(13, -1); // no event
        AddBlock(14, 0);
    }
    mixer.SyncEventEQ(events.data(), (int)events.size());
    ASSERT_EQ(mixer.eventEQ.size(), 2u);
    EXPECT_EQ(mixer.eqSyncCount, 1);
    const DeconEQ::Settings want = EventEQSettings(events[0].eq);
    for (int i : {0, 4}) {
        const CachedAudio& b = mixer.blocks[(size_t)i];
        EXPECT_TRUE(b.eqSettings == want);
        EXPECT_EQ(b.eqSettings.bands[0].freq, 200.0f);
        EXPECT_TRUE(SameBits(b.eqTarget, DeconEQ::DesignSvf(want, 48000)));
        EXPECT_EQ(b.eqTargetGen, 1);
        EXPECT_EQ(b.eqStates.size(), 32u);
    }
    for (int i : {1, 2, 3}) {
        const CachedAudio& b = mixer.blocks[(size_t)i];
        EXPECT_TRUE(b.eqSettings == DeconEQ::Settings());
        EXPECT_EQ(b.eqTargetGen, 0) << i;
        EXPECT_TRUE(b.eqStates.empty()) << i;
    }

    // Unchanged events: no block, generation or counter moves.
    mixer.SyncEventEQ(events.data(), (int)events.size());
    EXPECT_EQ(mixer.eqSyncCount, 1);
    for (const CachedAudio& b : mixer.blocks)
        EXPECT_EQ(b.eqTargetGen, b.uid == 10 || b.uid == 14 ? 1 : 0);

    // One event's EQ changes: only its blocks move, and the counter once.
    events[1].eq.highCut = 6000;
    mixer.SyncEventEQ(events.data(), (int)events.size());
    EXPECT_EQ(mixer.eqSyncCount, 2);
    EXPECT_EQ(mixer.blocks[1].eqTargetGen, 1);
    EXPECT_EQ(mixer.blocks[1].eqSettings.highCut, 6000.0f);
    EXPECT_EQ(mixer.blocks[0].eqTargetGen, 1);

    // Bypass turns the blocks flat again.
    events[0].eq.bypass = true;
    mixer.SyncEventEQ(events.data(), (int)events.size());
    EXPECT_EQ(mixer.blocks[0].eqTargetGen, 2);
    EXPECT_TRUE(mixer.blocks[0].eqTarget.IsIdentity());

    // While the masking-reduction EQ owns the blocks nothing happens; nor
    // with no events.
    mixer.deconEQOn = true;
    events[0].eq.bypass = false;
    mixer.SyncEventEQ(events.data(), (int)events.size());
    EXPECT_EQ(mixer.eqSyncCount, 3);
    mixer.deconEQOn = false;
    mixer.SyncEventEQ(nullptr, 2);
    mixer.SyncEventEQ(events.data(), 0);
    EXPECT_EQ(mixer.eqSyncCount, 3);
}

TEST_F(EventEQTest, PrepareJumpsAfterASeekAndGlidesDuringPlayback)
{
    std::vector<SyncEvent> events(1);
    events[0].eq = MakeEQ(100, 9000, {300, 6, 1}, {3000, -4, 2});
    CachedAudio* b;
    {
        std::lock_guard<std::mutex> lock(mixer.cacheMutex);
        b = &AddBlock(1, 0);
    }
    EXPECT_FALSE(b->EQPrepare(0, 256)); // no state bank yet
    mixer.SyncEventEQ(events.data(), 1);

    // First buffer: a jump straight to the target; the output is the fixed
    // filter's output.
    const int n = 2048;
    std::vector<float> in((size_t)n), expect((size_t)n);
    for (int i = 0; i < n; i++)
        in[(size_t)i] = expect[(size_t)i] = (float)(0.5 * std::sin(0.03 * i) + 0.3 * std::sin(1.1 * i));
    DeconEQ::ProcessBuffer(b->eqSettings, 48000, expect.data(), n);
    ASSERT_TRUE(b->EQPrepare(0, 256));
    EXPECT_FALSE(b->eqRun.Gliding());
    for (int i = 0; i < n; i++) {
        b->eqRun.Step();
        ASSERT_FLOAT_EQ(b->EQSample(0, in[(size_t)i]), expect[(size_t)i]) << i;
    }
    b->eqNextFrame = n;

    // A change during playback glides over the window and keeps the states.
    const DeconEQ::SvfState before = b->eqStates[0];
    events[0].eq.bell1.gain = -6;
    mixer.SyncEventEQ(events.data(), 1);
    ASSERT_TRUE(b->EQPrepare(n, 256));
    EXPECT_EQ(b->eqRun.remaining, 256);
    EXPECT_EQ(std::memcmp(&before, &b->eqStates[0], sizeof before), 0);
    for (int i = 0; i < 256; i++)
        b->eqRun.Step();
    EXPECT_TRUE(SameBits(b->eqRun.current, b->eqTarget));
    b->eqNextFrame = n + 256;

    // A change after a seek applies at once and clears the filter memory.
    events[0].eq.lowCut = 200;
    mixer.SyncEventEQ(events.data(), 1);
    ASSERT_TRUE(b->EQPrepare(100000, 256));
    EXPECT_FALSE(b->eqRun.Gliding());
    EXPECT_TRUE(SameBits(b->eqRun.current, b->eqTarget));
    for (const DeconEQ::SvfState& s : b->eqStates)
        EXPECT_TRUE(s.IsZero());

    // Silent input on a silent filter is 0 without arithmetic; NaN counts as 0.
    EXPECT_EQ(b->EQSample(3, 0.0f), 0.0f);
    EXPECT_EQ(b->EQSample(3, std::numeric_limits<float>::quiet_NaN()), 0.0f);
    EXPECT_TRUE(b->eqStates[3].IsZero());

    // An identity EQ with no glide left switches the block's EQ off.
    b->eqNextFrame = 100000;
    events[0].eq.bypass = true;
    mixer.SyncEventEQ(events.data(), 1);
    ASSERT_TRUE(b->EQPrepare(100000, 256)); // fading out
    for (int i = 0; i < 256; i++)
        b->eqRun.Step();
    b->eqNextFrame = 100256;
    EXPECT_FALSE(b->EQPrepare(100256, 256));
    EXPECT_FALSE(b->eqActive);
}

TEST_F(EventEQTest, SyncDeconToCacheCopiesStartRoleAndGain)
{
    eng.events.resize(3);
    eng.events[0].hero = true;
    eng.events[1].shape = ShapeType::Bed;
    eng.events[2].shape = ShapeType::Fill;
    struct Layer {
        int eventIdx;
        bool support;
        int role;
    } layers[] = {
        {0, true, 1},  // hero wins over support
        {0, false, 1},
        {1, true, 3},  // support layer of a bed event
        {1, false, 4},
        {2, false, 4},
        {9, false, 2}, // event out of range
        {9, true, 3},
        {-1, false, 2},
    };
    for (const Layer& l : layers) {
        ResultBlock r;
        r.eventIdx = l.eventIdx;
        r.support = l.support;
        r.startTime = 2.0f + (float)eng.results.size();
        r.deconOffset = 0.25f;
        eng.results.push_back(r);
    }
    eng.results[1].hasDeconGain = true;
    for (int k = 0; k < 32; k++)
        eng.results[1].deconGain[k] = 0.5f + k * 0.01f;
    {
        std::lock_guard<std::mutex> lock(mixer.cacheMutex);
        for (size_t i = 0; i < eng.results.size(); i++) {
            CachedAudio& b = AddBlock(eng.results[i].uid, eng.results[i].eventIdx);
            b.deconGainCurve[0] = 9.0f;
            b.hasDeconGain = true;
        }
        AddBlock(-77, 0).start = 123.0f; // no layer: untouched
    }
    SyncDeconToCache();
    for (size_t i = 0; i < eng.results.size(); i++) {
        const CachedAudio& b = mixer.blocks[i];
        EXPECT_EQ(b.deconRole, layers[i].role) << i;
        EXPECT_FLOAT_EQ(b.start, 2.25f + (float)i);
        EXPECT_EQ(b.hasDeconGain, i == 1);
    }
    EXPECT_FLOAT_EQ(mixer.blocks[1].deconGainCurve[31], 0.81f);
    EXPECT_EQ(mixer.blocks[0].deconGainCurve[0], 9.0f); // kept, not used
    EXPECT_EQ(mixer.blocks.back().start, 123.0f);
    EXPECT_EQ(mixer.blocks.back().deconRole, 2);
}

// The render's try-lock against the UI thread's syncs; run under TSan.
TEST_F(EventEQTest, SyncAgainstRenderThread)
{
    std::vector<SyncEvent> events(2);
    {
        std::lock_guard<std::mutex> lock(mixer.cacheMutex);
        for (int i = 0; i < 8; i++)
            AddBlock(100 + i, i % 2);
    }
    std::atomic<bool> stop{false};
    std::thread render([&] {
        int64_t frame = 0;
        float sink = 0.0f;
        while (!stop.load(std::memory_order_relaxed)) {
            if (!mixer.cacheMutex.try_lock())
                continue;
            for (CachedAudio& b : mixer.blocks) {
                if (b.EQPrepare(frame, 64))
                    for (int i = 0; i < 64; i++) {
                        b.eqRun.Step();
                        sink += b.EQSample(0, 0.25f) + b.EQSample(1, -0.25f);
                    }
                b.eqNextFrame = frame + 64;
                for (DeconEQ::SvfState& s : b.eqStates)
                    s.Tidy();
            }
            mixer.cacheMutex.unlock();
            frame += 64;
        }
        EXPECT_TRUE(std::isfinite(sink));
    });
    for (int k = 0; k < 200; k++) {
        events[k % 2].eq = MakeEQ((float)(k % 5) * 40.0f, 0, {300.0f + k, (float)(k % 7) - 3.0f, 1}, {2000, 2, 1});
        mixer.SyncEventEQ(events.data(), 2);
    }
    stop = true;
    render.join();
    EXPECT_GT(mixer.eqSyncCount, 0);
}

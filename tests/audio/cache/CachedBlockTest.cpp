/*
 * Pins the ownership rules of a cached audio block and of the mixer that holds such blocks: what a
 * new one contains, which parts a copy shares, what a move leaves behind and what teardown
 * releases. Sharing is measured through shared_ptr use counts, with a local handle kept as the
 * reference point, so a count of 1 means the other owners have let go. The destruction test adds a
 * real worker thread, which reports its progress through atomics. The last test also fills the
 * global decoded caches, state that outlives any one mixer.
 */
#include "audio/cache/AudioMixerState.h"
#include "audio/cache/DecodedAudioCache.h"
#include "audio/output/DeconEQWorker.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

TEST(CachedBlock, DefaultsOfANewBlockAndMixer)
{
    const CachedAudio b;
    EXPECT_EQ(b.eventIndex, -1);
    EXPECT_EQ(b.resultIndex, -1);
    EXPECT_EQ(b.loudness, -1000.0f);
    EXPECT_EQ(b.peak, -1.0f);
    EXPECT_EQ(b.panY, 1.0f);
    EXPECT_EQ(b.weight, 0.5f);
    EXPECT_EQ(b.reverbSend, -1.0f);
    EXPECT_EQ(b.tailStartFrame, -1);
    EXPECT_EQ(b.eqNextFrame, -1);
    EXPECT_EQ(b.deconRole, 2);
    EXPECT_EQ(b.levelGain, 1.0f);
    EXPECT_EQ(b.varispeed, 1.0);
    EXPECT_EQ(b.resumeGain, 1.0f);
    EXPECT_EQ(b.overviewPeak.size(), (size_t)CachedAudio::kOverviewBuckets);
    EXPECT_EQ(b.overviewRms.size(), (size_t)CachedAudio::kOverviewBuckets);
    EXPECT_FALSE(b.memStream || b.memNative || b.stream || b.nativeStream || b.resume || b.spectrum);
    EXPECT_EQ(b.automation, nullptr);

    auto m = std::make_unique<AudioMixerState>();
    EXPECT_EQ(m->sampleRate.load(), 48000);
    EXPECT_EQ(m->residencyWindow, 30.0f);
    EXPECT_TRUE(m->normalizeLUFS);
    EXPECT_EQ(m->busTargetLUFS[0], -48.0f);
    EXPECT_EQ(m->busTargetLUFS[1], -16.0f);
    EXPECT_EQ(m->busTargetLUFS[2], -25.0f);
    EXPECT_EQ(m->busTargetLUFS[15], -24.0f);
    EXPECT_EQ(m->busGain[7], 1.0f);
    EXPECT_EQ(m->soloBlock, -1);
    EXPECT_EQ(m->tapEvent.load(), -1);
    // This index is in range only if tapL holds more than kOverviewBuckets values, at least one
    // beyond a block's own overview.
    EXPECT_EQ(m->tapL[CachedAudio::kOverviewBuckets], 0.0f);
    EXPECT_EQ(m->pendingSeek.load(), std::numeric_limits<int64_t>::lowest());
    EXPECT_TRUE(m->streamPriors.empty());
}

TEST(CachedBlock, CopiesShareHandlesAndMovesEmptyTheSource)
{
    auto raw = std::make_shared<RawAudioEntry>();
    raw->left.assign(100, 0.5f);
    auto native = std::make_shared<NativeAudioEntry>();
    auto spectrum = std::make_shared<DeconEQ::Spectrum>();

    CachedAudio a;
    a.streamed = true;
    a.left.assign(64, 0.25f);
    a.chunks.push_back({0, 100, 0});
    a.finePeak.assign(3, 0.1f);
    a.memStream = raw;
    a.memNative = native;
    a.spectrum = spectrum;
    a.uid = 7;
    EXPECT_EQ(raw.use_count(), 2);

    {
        CachedAudio copy = a;
        EXPECT_EQ(raw.use_count(), 3);
        EXPECT_EQ(native.use_count(), 3);
        EXPECT_EQ(copy.memStream.get(), raw.get()); // shared, not duplicated
        EXPECT_NE(copy.left.data(), a.left.data()); // samples copied
        EXPECT_EQ(copy.left, a.left);
        CachedAudio assigned;
        // assigned held no handle before this, so the owners become four: raw, a, copy and
        // assigned.
        assigned = copy;
        EXPECT_EQ(raw.use_count(), 4);
        // Self-assignment must not drop the handle before taking it again; a count still at 4
        // shows that none was lost or added.
        assigned = assigned; // harmless
        EXPECT_EQ(raw.use_count(), 4);
    }
    // The copies are gone and the first block still plays.
    EXPECT_EQ(raw.use_count(), 2);
    // 100 is the length of the shared entry; the block's own left holds 64 samples.
    EXPECT_EQ(a.memStream->left.size(), 100u);

    // The move hands over a's reference, so the count stays 2 (raw and moved) where a copy would
    // make it 3.
    CachedAudio moved = std::move(a);
    EXPECT_EQ(raw.use_count(), 2);
    EXPECT_EQ(spectrum.use_count(), 2);
    EXPECT_EQ(moved.uid, 7);
    // Reading a after the move is intended. Its overviews end at size 0, not at the
    // kOverviewBuckets of a new block, so a moved-from block must not be indexed by bucket.
    EXPECT_TRUE(a.left.empty());
    EXPECT_TRUE(a.overviewPeak.empty());
    EXPECT_TRUE(a.overviewRms.empty());
    EXPECT_TRUE(a.chunks.empty());
    EXPECT_TRUE(a.finePeak.empty());
    EXPECT_FALSE(a.memStream || a.memNative || a.spectrum);

    CachedAudio target;
    target = std::move(moved);
    EXPECT_EQ(raw.use_count(), 2);
    EXPECT_FALSE(moved.memStream);
    EXPECT_EQ(target.left.size(), 64u);
}

TEST(CachedBlock, EvictedAudioDropsItsHandles)
{
    auto raw = std::make_shared<RawAudioEntry>();
    {
        // Leaving this scope is the only release: destroying gone has to take the count from 2
        // back to 1.
        AudioMixerState::EvictedAudio gone;
        gone.raw = raw;
        gone.left.assign(10, 1.0f);
        EXPECT_EQ(raw.use_count(), 2);
    }
    EXPECT_EQ(raw.use_count(), 1);
}

// A mixer whose masking-reduction worker is in the middle of a computation
// goes away without waiting for the computation to finish: the destructor
// makes it stale and joins the thread.
TEST(CachedBlock, MixerWithARunningWorkerIsDestroyedPromptly)
{
    auto m = std::make_unique<AudioMixerState>();
    m->deconEQOn = true;
    // The compute lambda uses these by reference on the worker's thread, so that thread must end
    // before they go out of scope; m.reset() below joins it first.
    std::atomic<bool> started{false}, sawCancel{false};
    m->deconWorker = std::make_unique<DeconEQWorker>();
    m->deconWorker->compute = [&](const std::vector<DeconEQ::Clip>&, const DeconEQ::Params& p) {
        started.store(true);
        // Runs until it is told its request is stale; without the stop this
        // never returns and the test times out.
        while (!(p.cancel && p.cancel()))
            std::this_thread::yield();
        sawCancel.store(true);
        DeconEQ::Result r;
        r.cancelled = true;
        return r;
    };
    m->deconWorker->store = [](const DeconEQWorker::Req&, const DeconEQ::Result&, uint64_t) {};
    m->blocks.resize(1);
    m->RequestDeconEQ();
    // Destroying the mixer any earlier could beat the worker to its first call of compute, and
    // sawCancel would then stay false.
    while (!started.load())
        std::this_thread::yield();
    m.reset();
    EXPECT_TRUE(sawCancel.load());
}

TEST(CachedBlock, ClearCacheEmptiesTheMixerAndTheDecodedCaches)
{
    auto m = std::make_unique<AudioMixerState>();
    auto raw = std::make_shared<RawAudioEntry>();
    raw->left.assign(10, 0.1f);
    // Both caches are globals, so the zero counts expected below also cover entries left by
    // earlier tests in the same process.
    g_audioCache.Store("k", raw);
    g_nativeCache.Store("n", std::make_shared<NativeAudioEntry>());
    m->playing = true;
    m->cacheReady = true;
    m->blocks.resize(3);
    // The block now holds raw beside the local handle, so the final count of 1 needs the block
    // itself destroyed, not just blockCount set to 0.
    m->blocks[0].memStream = raw;
    m->blockFadeIn.assign(3, 0.04f);
    m->blockFadeOut.assign(3, 0.05f);
    m->blockCount = 3;
    m->buildProgress = 3;
    m->deliveryMonitorOn = true;
    m->deliveryMonitor.blocks.resize(2);
    m->ClearCache();
    EXPECT_FALSE(m->playing.load());
    EXPECT_FALSE(m->cacheReady);
    EXPECT_TRUE(m->blocks.empty() && m->blockFadeIn.empty() && m->blockFadeOut.empty());
    EXPECT_EQ(m->blockCount, 0);
    EXPECT_EQ(m->buildProgress.load(), 0);
    EXPECT_FALSE(m->deliveryMonitorOn);
    EXPECT_TRUE(m->deliveryMonitor.blocks.empty());
    EXPECT_EQ(g_audioCache.Count(), 0u);
    EXPECT_EQ(g_nativeCache.Count(), 0u);
    EXPECT_EQ(raw.use_count(), 1); // the block's handle went with it
}

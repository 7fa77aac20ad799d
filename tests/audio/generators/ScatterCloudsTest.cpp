/*
 * Checks the gain that LevelScatterClouds gives to scatter mixes. The blocks of one event form a
 * cloud: their loudness and peaks are combined, one gain toward the bus target is worked out
 * within limits, and each block then has its own peak guard undone on top. The first two tests
 * call the levelling directly on blocks with preset or missing measurements. The last one repeats
 * it through FinalizeBuildCache while another thread renders, and compares the outcome with a
 * levelling done alone beforehand.
 */
#include "audio/cache/AudioMixerState.h"
#include "dsp/LUFSMeter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// The block has no samples, so loudness and peak must be given. A loudness of -1000 with a peak of
// -1 marks it as unmeasured, and samples are then required. levelScale is the factor the peak
// guard has already applied to the mix.
CachedAudio Cloud(int event, float loudness, float peak, float levelScale = 1.0f, int bus = 2)
{
    CachedAudio b;
    b.isScatterMix = true;
    b.eventIndex = event;
    b.frames = 48000;
    b.loudness = loudness;
    b.peak = peak;
    b.scatterMixLevel = levelScale;
    b.bus = bus;
    return b;
}

// Amplitude ratio, so 20 dB is a factor of 10.
float Db(float db) { return std::pow(10.0f, db / 20.0f); }

} // namespace

TEST(ScatterClouds, OneGainPerEventTowardItsBusTarget)
{
    auto m = std::make_unique<AudioMixerState>();
    m->sampleRate = 48000;
    m->busTargetLUFS[2] = -23.0f;
    m->busTargetLUFS[15] = -10.0f;
    // Traces for the less plain cases. Combined peaks: two blocks of -40 LUFS sum to -36.99, which
    // asks for +13.99 dB or about 5.0, but the peaks combine to sqrt(0.25 + 0.25) = 0.707 and cap
    // the gain at 1.26. Events apart: event 0 sums to -29.99 and uses bus 2 although its second
    // block names bus 15; event 1 names bus 40, is clamped to 15 and so aims at -10.
    struct Case {
        const char* name;
        std::vector<CachedAudio> blocks;
        std::vector<float> gains;
    } cases[] = {
        {"+7 dB limited by the peak to 0.891 / 0.5", {Cloud(0, -30.0f, 0.5f)}, {0.891f / 0.5f}},
        {"two blocks of -20 LUFS sum to -16.99", {Cloud(0, -20.0f, 0.1f), Cloud(0, -20.0f, 0.1f)},
         {Db(-23.0f + 16.9897f), Db(-23.0f + 16.9897f)}},
        {"at most +18 dB", {Cloud(0, -63.0f, 0.001f)}, {Db(18.0f)}},
        {"at most -30 dB", {Cloud(0, 17.0f, 0.01f)}, {Db(-30.0f)}},
        // The guard brought the mix down 6 dB: levelled as its unguarded
        // self (-20), then the guard is undone on top.
        {"peak guard undone", {Cloud(0, -26.0206f, 0.2f, 0.5f)}, {Db(-3.0f) / 0.5f}},
        {"combined peaks limit the cloud", {Cloud(0, -40.0f, 0.5f), Cloud(0, -40.0f, 0.5f)},
         {0.891f / std::sqrt(0.5f), 0.891f / std::sqrt(0.5f)}},
        {"silent cloud: only the guard undone", {Cloud(0, -100.0f, 0.0f, 0.25f), Cloud(0, -95.0f, 0.0f)}, {4.0f, 1.0f}},
        {"events levelled apart; the first block's bus (clamped) counts",
         {Cloud(0, -33.0f, 0.01f), Cloud(1, -25.0f, 0.01f, 1.0f, 40), Cloud(0, -33.0f, 0.01f, 1.0f, 15)},
         {Db(-23.0f + 29.9897f), Db(-10.0f + 25.0f), Db(-23.0f + 29.9897f)}},
    };
    for (const Case& c : cases) {
        m->blocks = c.blocks;
        m->LevelScatterClouds();
        // The tolerance scales with the gain, as the expected values run from about 0.03 to 7.9.
        for (size_t i = 0; i < c.gains.size(); i++)
            EXPECT_NEAR(m->blocks[i].levelGain, c.gains[i], c.gains[i] * 1e-4f) << c.name << " block " << i;
    }
}

TEST(ScatterClouds, UntouchedBlocksNormalisationOffAndMeasuring)
{
    auto m = std::make_unique<AudioMixerState>();
    m->sampleRate = 48000;
    m->busTargetLUFS[2] = -23.0f;

    CachedAudio plain = Cloud(0, -30.0f, 0.5f);
    plain.isScatterMix = false;
    // Odd starting gains such as 0.7 and 3.0 reveal any write to a block that is no scatter mix or
    // has no event.
    plain.levelGain = 0.7f;
    CachedAudio loose = Cloud(-1, -30.0f, 0.5f);
    loose.levelGain = 3.0f;
    // Not measured yet: measured here from its samples.
    CachedAudio fresh = Cloud(1, -1000.0f, -1.0f);
    fresh.left.resize(48000);
    for (size_t i = 0; i < fresh.left.size(); i++)
        fresh.left[i] = 0.1f * (float)std::sin((double)i * 0.06);
    m->blocks = {plain, loose, fresh};
    m->LevelScatterClouds();
    EXPECT_EQ(m->blocks[0].levelGain, 0.7f);
    EXPECT_EQ(m->blocks[1].levelGain, 3.0f);
    const float measured = LUFSMeter::Measure(fresh.left.data(), nullptr, 48000, 48000);
    EXPECT_NEAR(m->blocks[2].loudness, measured, 1e-4f);
    EXPECT_NEAR(m->blocks[2].peak, 0.1f, 1e-4f);
    EXPECT_NEAR(m->blocks[2].levelGain, std::min(Db(-23.0f - measured), 0.891f / m->blocks[2].peak), 1e-3f);

    // Off: the cloud gain only undoes the peak guard.
    m->normalizeLUFS = false;
    // Both blocks belong to event 0, yet get 1 / 0.5 and 1 / 1: the guard is undone per block.
    m->blocks = {Cloud(0, -30.0f, 0.5f, 0.5f), Cloud(0, -10.0f, 0.9f)};
    m->LevelScatterClouds();
    EXPECT_FLOAT_EQ(m->blocks[0].levelGain, 2.0f);
    EXPECT_FLOAT_EQ(m->blocks[1].levelGain, 1.0f);
}

// Finalisations level the clouds while the render plays them: the render
// reads levelGain under the cache mutex, so the levelling writes it under
// the mutex too (ThreadSanitizer reports a race otherwise), and the gains it
// leaves are those of the levelling on its own.
TEST(ScatterClouds, LevelledWhileTheRenderPlays)
{
    auto m = std::make_unique<AudioMixerState>();
    m->sampleRate = 48000;
    InitReverbUnit(*m->reverbUnit, 48000);
    m->busTargetLUFS[2] = -23.0f;
    for (int i = 0; i < 4; i++) {
        // Blocks 0 and 1 form event 0, blocks 2 and 3 event 1.
        CachedAudio b = Cloud(i / 2, -1000.0f, -1.0f);
        b.duration = 1.0f;
        b.left.resize((size_t)b.frames);
        for (size_t k = 0; k < b.left.size(); k++)
            b.left[k] = 0.05f * (float)(i + 1) * (float)std::sin((double)k * 0.03);
        m->blocks.push_back(std::move(b));
        // The fade lists run parallel to blocks, one entry each.
        m->blockFadeIn.push_back(0.01f);
        m->blockFadeOut.push_back(0.01f);
    }
    auto alone = std::make_unique<AudioMixerState>();
    alone->sampleRate = 48000;
    alone->busTargetLUFS[2] = -23.0f;
    // Copied before the render thread starts, so the reference needs no lock.
    alone->blocks = m->blocks;
    alone->LevelScatterClouds();

    m->cacheReady = true;
    m->playing = true;
    std::atomic<bool> stop{false};
    std::atomic<int64_t> buffers{0};
    std::thread audio([&] {
        std::vector<float> l(512), r(512);
        while (!stop.load()) {
            m->pendingSeek = 0; // the clouds stay under the playhead
            m->Render(l.data(), r.data(), 512);
            buffers.fetch_add(1);
        }
    });
    // Rendering must be under way before the first levelling, or the two might not overlap.
    while (buffers.load() < 2)
        std::this_thread::yield();
    for (int k = 0; k < 50; k++) {
        for (CachedAudio& b : m->blocks) {
            // Released before FinalizeBuildCache, whose levelling locks the same mutex; a
            // std::mutex cannot be locked twice by one thread.
            std::lock_guard<std::mutex> lock(m->cacheMutex);
            b.loudness = -1000.0f; // measured again by each levelling
        }
        m->FinalizeBuildCache(false);
    }
    const int64_t seen = buffers.load();
    // One buffer may already have been in progress, so the second is sure to start after the last
    // levelling.
    while (buffers.load() < seen + 2)
        std::this_thread::yield();
    stop = true;
    // After the join the blocks can be read without the lock.
    audio.join();
    for (size_t i = 0; i < m->blocks.size(); i++) {
        EXPECT_EQ(m->blocks[i].levelGain, alone->blocks[i].levelGain) << "block " << i;
        EXPECT_EQ(m->blocks[i].loudness, alone->blocks[i].loudness) << "block " << i;
    }
    EXPECT_GT(m->renderCalls.load(), 0u);
}

/*
 * Checks how the mixer hands its blocks to the background EQ solver and gets settings back, and
 * how it measures and caches the band spectra that feed the solver. A request starts a worker if
 * the mode is on; the worker later writes into the blocks from its own thread, so the tests wait
 * first and then read under cacheMutex. The measuring tests share a process-wide switch that
 * decides whether a block gets a spectrum at all.
 */
#include "audio/cache/AnalysisCache.h"
#include "audio/cache/AudioMixerState.h"
#include "audio/output/DeconEQWorker.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace {

// The 100 frames of 0.1 s cover the 10 s that Block gives each block. Bands not listed stay at
// -200 dB, which stands for silence.
std::shared_ptr<const DeconEQ::Spectrum> Steady(const std::vector<std::pair<int, float>>& bands)
{
    auto s = std::make_shared<DeconEQ::Spectrum>();
    s->frames = 100;
    s->levels.assign((size_t)s->frames * DeconEQ::kBandCount, -200.0f);
    for (int f = 0; f < s->frames; ++f)
        for (const auto& [b, v] : bands)
            s->levels[(size_t)f * DeconEQ::kBandCount + b] = v;
    return s;
}

CachedAudio Block(int uid, int eventIndex, int role, std::shared_ptr<const DeconEQ::Spectrum> sp)
{
    CachedAudio b;
    b.uid = uid;
    b.eventIndex = eventIndex;
    b.deconRole = role;
    b.start = 0.0f;
    b.duration = 10.0f;
    b.spectrum = std::move(sp);
    return b;
}

// A quiet hero in the mid range under a bed that is loud above it.
void AddHeroAndBed(AudioMixerState& m)
{
    // In bands 14 to 18 the bed is 19 dB above the hero, so there is masking to solve. Bands 22 to
    // 27 belong to the bed alone.
    std::vector<std::pair<int, float>> hero, bed;
    for (int b = 14; b <= 18; ++b) {
        hero.push_back({b, -45.0f});
        bed.push_back({b, -26.0f});
    }
    for (int b = 22; b <= 27; ++b)
        bed.push_back({b, -8.0f});
    m.blocks.push_back(Block(1, 0, DeconEQ::kRoleHero, Steady(hero)));
    m.blocks.push_back(Block(2, 1, DeconEQ::kRoleBed, Steady(bed)));
    // The fade lists run parallel to blocks, one entry per block.
    m.blockFadeIn.assign(2, 0.04f);
    m.blockFadeOut.assign(2, 0.05f);
}

} // namespace

TEST(DeconEQMixer, ModeOffStartsNoWorker)
{
    AudioMixerState m;
    EXPECT_FALSE(m.deconEQOn);
    AddHeroAndBed(m);
    m.RequestDeconEQ();
    EXPECT_FALSE(m.deconWorker);
    // With no worker there is nothing to wait for, so even a zero timeout succeeds.
    EXPECT_TRUE(m.WaitDeconEQ(0));
    EXPECT_EQ(m.blocks[1].eqTargetGen, 0);
    m.StopDeconEQ(); // harmless without a worker
}

TEST(DeconEQMixer, WorkerStoresTheSolvedEQInTheBlocks)
{
    AudioMixerState m;
    m.deconEQOn = true;
    m.sampleRate = 44100;
    AddHeroAndBed(m);
    m.RequestDeconEQ();
    // Without this check the wait below could pass for the wrong reason, since waiting without a
    // worker also returns true.
    ASSERT_TRUE(m.deconWorker);
    ASSERT_TRUE(m.WaitDeconEQ(30000));
    {
        std::lock_guard<std::mutex> lock(m.cacheMutex);
        const CachedAudio& hero = m.blocks[0];
        const CachedAudio& bed = m.blocks[1];
        EXPECT_FALSE(hero.eqSettings.Active());
        // The generation counts changes of the EQ target. The hero was flat and stays flat, so its
        // count remains 0 while the bed's goes to 1.
        EXPECT_EQ(hero.eqTargetGen, 0);
        ASSERT_TRUE(bed.eqSettings.Active());
        EXPECT_EQ(bed.eqTargetGen, 1);
        EXPECT_EQ(bed.eqStates.size(), (size_t)CachedAudio::kEQChannels);
        // Exact equality is intended: the stored target must come from the same design function,
        // settings and mixer sample rate.
        const DeconEQ::SvfSet want = DeconEQ::DesignSvf(bed.eqSettings, 44100.0);
        for (int s = 0; s < 4; ++s)
            EXPECT_EQ(bed.eqTarget.sections[s].g, want.sections[s].g);
    }

    // The bed muted: it leaves the request as an empty clip and goes flat.
    {
        std::lock_guard<std::mutex> lock(m.cacheMutex);
        m.blocks[1].muted = true;
    }
    m.RequestDeconEQ();
    ASSERT_TRUE(m.WaitDeconEQ(30000));
    {
        std::lock_guard<std::mutex> lock(m.cacheMutex);
        EXPECT_FALSE(m.blocks[1].eqSettings.Active());
        // Going flat is a change of target too, so the count moves from 1 to 2.
        EXPECT_EQ(m.blocks[1].eqTargetGen, 2);
    }
    m.StopDeconEQ();
    EXPECT_TRUE(m.WaitDeconEQ(0));
    // Stopping joins the thread but keeps the worker object, so it can still be inspected here.
    EXPECT_FALSE(m.deconWorker->worker.Joinable());
}

TEST(DeconEQMixer, AFreshProgramMeasuresNoSpectra)
{
    // Nothing has touched the switch in this process (each test runs in its
    // own): a rendered block gets no spectrum, and one it had is dropped.
    AudioMixerState m;
    CachedAudio b;
    b.frames = 48000;
    b.left.assign(48000, 0.25f);
    b.spectrum = std::make_shared<DeconEQ::Spectrum>();
    m.MeasureEQ(b, 48000);
    EXPECT_FALSE(b.spectrum);
    EXPECT_FALSE(DeconEQ::g_measureSpectra.load());
}

TEST(DeconEQMixer, MeasureEQFollowsTheSwitch)
{
    AudioMixerState m;
    CachedAudio b;
    b.frames = 48000;
    b.left.resize(48000);
    for (size_t i = 0; i < b.left.size(); i++)
        b.left[i] = (float)std::sin(2.0 * M_PI * 1000.0 * (double)i / 48000.0);
    b.spectrum = std::make_shared<DeconEQ::Spectrum>();

    DeconEQ::g_measureSpectra = false;
    m.MeasureEQ(b, 48000);
    EXPECT_FALSE(b.spectrum);

    DeconEQ::g_measureSpectra = true;
    m.MeasureEQ(b, 48000);
    ASSERT_TRUE(b.spectrum);
    EXPECT_EQ(b.spectrum->frames, 10);
    // One second gives ten 0.1 s frames, and the 1 kHz tone falls in band 17. A full-scale sine
    // has a mean square of 0.5, and 10 * log10(0.5) is -3.01 dB.
    EXPECT_NEAR(b.spectrum->Level(5, 17), -3.01f, 0.05f);

    // A right channel as long as the left makes it stereo: +3 dB.
    b.right = b.left;
    m.MeasureEQ(b, 48000);
    EXPECT_NEAR(b.spectrum->Level(5, 17), 0.0f, 0.05f);

    // Failure keeps what the block had.
    const DeconEQ::Spectrum* before = b.spectrum.get();
    m.MeasureEQ(b, 1000); // rate out of range
    EXPECT_EQ(b.spectrum.get(), before);
    DeconEQ::g_measureSpectra = false;
}

TEST(DeconEQMixer, SpectrumRecordRoundTrip)
{
    AnalysisCache::Analysis rec;
    // The cache holds levels as whole hundredths of a dB, frame by frame with 31 bands each. 12.34
    // becomes 1234 at index 17 (frame 0, band 17), and -200 becomes -20000.
    auto s = Steady({{17, 12.34f}});
    AudioMixerState::SpectrumToCache(s.get(), rec);
    EXPECT_FLOAT_EQ(rec.spectrumHop, 0.1f);
    ASSERT_EQ(rec.spectrumLevels.size(), 100u * 31u);
    EXPECT_EQ(rec.spectrumLevels[17], 1234);
    EXPECT_EQ(rec.spectrumLevels[0], -20000);
    auto back = AudioMixerState::SpectrumFromCache(rec);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->frames, 100);
    EXPECT_EQ(back->Level(99, 0), -200.0f);

    // The record is still full from above, so this also shows that a null spectrum clears old
    // data. A hop of 0 with no levels reads back as null.
    AudioMixerState::SpectrumToCache(nullptr, rec);
    EXPECT_EQ(rec.spectrumHop, 0.0f);
    EXPECT_TRUE(rec.spectrumLevels.empty());
    EXPECT_FALSE(AudioMixerState::SpectrumFromCache(rec));
}

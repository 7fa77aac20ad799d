// The real-time stereo render of the block cache, called directly.
#include "audio/cache/AudioMixerState.h"
#include "audio/stream/PagedCounters.h"
#include "model/RenderCacheServices.h"
#include "tests/support/AllocCounter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

constexpr int kRate = 48000;
// The lowest 64-bit value means that no seek is pending, which leaves frame 0 free to be a real
// request.
constexpr int64_t kNoSeek = std::numeric_limits<int64_t>::lowest();

// A private mixer, playing at full transport gain with no limiter, so a
// buffer's samples are the plain mix (kept below the soft clip).
struct Rig {
    std::unique_ptr<AudioMixerState> m = std::make_unique<AudioMixerState>();
    std::vector<float> l, r;

    Rig()
    {
        m->sampleRate = kRate;
        m->cacheReady = true;
        m->playing = true;
        // Starting at full gain skips the 6 ms ramp that a render from zero gain goes through, so
        // the first sample can already be compared.
        m->transportGain = 1.0f;
        m->reverbUnit->params.enabled.store(false);
    }
    // A block of `seconds` at `start` holding a constant (mono, or two
    // constants in stereo), or the samples filled by `fill`.
    CachedAudio& Add(float start, float seconds, float valueL, float valueR = NAN, int bus = 0)
    {
        CachedAudio b;
        b.start = b.nominalStart = start;
        b.duration = seconds;
        b.frames = (int32_t)std::lround(seconds * kRate);
        b.left.assign((size_t)b.frames, valueL);
        // NaN stands for "no right channel", so a stereo block may still hold a silent right side
        // of 0.
        if (!std::isnan(valueR)) {
            b.stereo = true;
            b.right.assign((size_t)b.frames, valueR);
        }
        b.bus = bus;
        // The event index equals the block's position, so a tapped event of 1 means the second
        // block added.
        b.eventIndex = (int)m->blocks.size();
        m->blocks.push_back(std::move(b));
        // The reference points into a vector, so the next Add may invalidate it. Finish with it
        // first, or go through m->blocks afterwards.
        return m->blocks.back();
    }
    // With the default `at` the render continues from the current playhead; a value of 0 or more
    // sets the playhead directly, without the pending seek. Repeating the same size reuses the
    // vectors' storage, which the allocation check on the delivery monitor relies on.
    void Render(int n, int64_t at = -1)
    {
        if (at >= 0)
            m->playhead = at;
        l.assign((size_t)n, 0.0f);
        r.assign((size_t)n, 0.0f);
        m->Render(l.data(), r.data(), n);
    }
};

// The fade-in shape at x (0..1) as the envelope defines it.
float FadeIn(float x)
{
    // At x = 0.5, h is 0.25 and g about 0.8387, so the gain is about 0.703. That is close to -3
    // dB, so two such fades crossing at their middles keep nearly constant power.
    const float h = x * (1.0f - x);
    const float g = x + h * (1.0f + 1.4196f * h);
    return g * g;
}

} // namespace

// Mono is spread with equal power, so 0.5 at the centre gives 0.3536 on each side. Stereo keeps
// the near channel whole and folds the far one across: hard right gives 0.3536 on the left and
// 0.3536 + 0.25 on the right.
TEST(RenderStereo, PanLawForMonoAndStereoBlocks)
{
    struct Case {
        const char* name;
        float pan;
        float inL, inR; // inR NaN: mono
        float wantL, wantR;
    } cases[] = {
        {"mono centre -3 dB", 0.0f, 0.5f, NAN, 0.5f * 0.70710678f, 0.5f * 0.70710678f},
        {"mono hard left", -1.0f, 0.5f, NAN, 0.5f, 0.0f},
        {"mono hard right", 1.0f, 0.5f, NAN, 0.0f, 0.5f},
        {"mono beyond the end clamps", 3.0f, 0.5f, NAN, 0.0f, 0.5f},
        {"stereo centre passes unchanged", 0.0f, 0.5f, 0.25f, 0.5f, 0.25f},
        {"stereo right: left input to centre", 1.0f, 0.5f, 0.25f, 0.5f * 0.70710678f, 0.5f * 0.70710678f + 0.25f},
        {"stereo left: right input to centre", -1.0f, 0.5f, 0.25f, 0.5f + 0.25f * 0.70710678f, 0.25f * 0.70710678f},
    };
    for (const Case& c : cases) {
        Rig rig;
        rig.Add(0.0f, 2.0f, c.inL, c.inR).panX = c.pan;
        rig.Render(256, kRate / 2); // well inside the block, fades done
        EXPECT_NEAR(rig.l[100], c.wantL, 1e-5f) << c.name;
        EXPECT_NEAR(rig.r[100], c.wantR, 1e-5f) << c.name;
    }
}

TEST(RenderStereo, NativeChannelsPlayUnpanned)
{
    Rig rig;
    CachedAudio& b = rig.Add(0.0f, 2.0f, 0.5f);
    // Full right pan is set on purpose: equal outputs at the mono centre level can only appear if
    // the pan is ignored.
    b.panX = 1.0f;
    b.nativeLoaded = true;
    rig.Render(64, kRate / 2);
    EXPECT_NEAR(rig.l[10], 0.5f * 0.70710678f, 1e-5f);
    EXPECT_NEAR(rig.r[10], 0.5f * 0.70710678f, 1e-5f);
}

// Each fade is capped at 0.45 of the length, then raised to its floor, and the pair is scaled down
// if it exceeds 0.9 of the length. For 0.02 s the floors of 0.015 add up to 0.03 against a limit
// of 0.018, so both shrink by 0.6 to 0.009. A sync transient shortens the fade-in to its offset,
// with a smaller floor of 0.0015.
TEST(RenderStereo, FadeTable)
{
    struct Case {
        const char* name;
        float length, fi, fo;
        bool sync;
        float syncOffset;
        float wantIn, wantOut;
    } cases[] = {
        {"defaults on 0.1 s", 0.1f, 0.04f, 0.05f, false, 0.0f, 0.04f, 0.045f},
        {"floors scaled into 0.9 of 0.02 s", 0.02f, 0.04f, 0.05f, false, 0.0f, 0.009f, 0.009f},
        {"NaN requests take the floors", 1.0f, NAN, NAN, false, 0.0f, 0.015f, 0.015f},
        {"short requests take the floors", 1.0f, 0.001f, 0.001f, false, 0.0f, 0.015f, 0.015f},
        {"sync transient ends before the attack", 1.0f, 0.04f, 0.05f, true, 0.003f, 0.003f, 0.05f},
        {"sync transient floor", 1.0f, 0.0f, 0.05f, true, 0.01f, 0.0015f, 0.05f},
        {"sync transient capped by 0.45 L", 0.01f, 0.04f, 0.05f, true, 0.5f, 0.0045f * 0.9f * 0.01f / (0.0045f + 0.015f),
         0.015f * 0.9f * 0.01f / (0.0045f + 0.015f)},
    };
    for (const Case& c : cases) {
        CachedAudio b;
        b.syncTransient = c.sync;
        b.audioSyncOffset = c.syncOffset;
        const AudioMixerState::LiveEnv e = AudioMixerState::MakeLiveEnv(b, c.length, c.fi, c.fo, false);
        EXPECT_NEAR(e.fadeIn, c.wantIn, 1e-6f) << c.name;
        EXPECT_NEAR(e.fadeOut, c.wantOut, 1e-6f) << c.name;
    }

    // The shapes as heard: the fade-in curve, and x^4 (or the fade-in curve
    // for a crossfading block) on the way out.
    CachedAudio b;
    const AudioMixerState::LiveEnv e = AudioMixerState::MakeLiveEnv(b, 1.0f, 0.04f, 0.05f, false);
    EXPECT_NEAR(AudioMixerState::LiveEnvGain(b, e, 0.02f), FadeIn(0.5f), 1e-5f);
    EXPECT_NEAR(AudioMixerState::LiveEnvGain(b, e, 0.5f), 1.0f, 1e-6f);
    // 0.025 s before the end is halfway through the 0.05 s fade, and 0.5 to the fourth power is
    // 0.0625.
    EXPECT_NEAR(AudioMixerState::LiveEnvGain(b, e, 1.0f - 0.025f), 0.0625f, 1e-5f);
    // The flag is set after the envelope was made and still changes the gain, so LiveEnvGain reads
    // it from the block.
    b.xfadeOut = true;
    EXPECT_NEAR(AudioMixerState::LiveEnvGain(b, e, 1.0f - 0.025f), FadeIn(0.5f), 1e-5f);

    // In the render: the first frames of a block rise along the fade-in.
    Rig rig;
    // Hard left puts a mono block into the left output at unity gain, so rig.l can be compared
    // with the block's own level. Most tests below pan this way for that reason.
    rig.Add(0.0f, 1.0f, 0.5f).panX = -1.0f;
    rig.Render(2048, 0);
    EXPECT_NEAR(rig.l[0], 0.0f, 1e-6f);
    // No fades were given for this block, and it rises over 0.04 s, or 1920 frames. Frame 960 is
    // the halfway point, at about 0.352.
    EXPECT_NEAR(rig.l[960], 0.5f * FadeIn(0.5f), 1e-4f);
    EXPECT_NEAR(rig.l[2000], 0.5f, 1e-6f);
}

TEST(RenderStereo, CurvesShapeTheBlock)
{
    CachedAudio b;
    std::vector<float> automation = {0.0f, 1.0f, NAN};
    // The block holds a bare pointer to these points, so the vector must outlive it and must not
    // reallocate. A count of 2 keeps the NaN at the end out of use for now.
    b.automation = automation.data();
    b.automationCount = 2;
    AudioMixerState::LiveEnv e = AudioMixerState::MakeLiveEnv(b, 10.0f, 0.04f, 0.05f, false);
    EXPECT_TRUE(e.useAutomation);
    // Halfway between the points 0 and 1 the curve reads 0.5. Without full range it is mapped onto
    // 0.3 to 1, giving 0.65.
    EXPECT_NEAR(AudioMixerState::LiveEnvGain(b, e, 5.0f), 0.3f + 0.7f * 0.5f, 1e-5f); // not full range
    b.automationFullRange = true;
    EXPECT_NEAR(AudioMixerState::LiveEnvGain(b, e, 5.0f), 0.5f, 1e-5f);
    b.automationCount = 3; // a NaN point counts as 0
    // The envelope is made again because the number of points changed. The three points now lie at
    // 0, 5 and 10 s, so 9 s falls between the 1 and the NaN, and the reading there is 0 and not a
    // blend with the 1. The 0.3 below is the bottom of the reduced range.
    e = AudioMixerState::MakeLiveEnv(b, 10.0f, 0.04f, 0.05f, false);
    EXPECT_EQ(AudioMixerState::LiveEnvGain(b, e, 9.0f), 0.0f);
    b.automationFullRange = false;
    EXPECT_NEAR(AudioMixerState::LiveEnvGain(b, e, 9.0f), 0.3f, 1e-5f);

    CachedAudio d;
    d.hasDeconGain = true;
    for (int k = 0; k < 32; k++)
        d.deconGainCurve[k] = 0.5f;
    EXPECT_NEAR(AudioMixerState::LiveEnvGain(d, AudioMixerState::MakeLiveEnv(d, 10.0f, 0.04f, 0.05f, false), 5.0f), 0.5f,
                1e-6f);
    // The declutter bypass drops the declutter curve.
    EXPECT_NEAR(AudioMixerState::LiveEnvGain(d, AudioMixerState::MakeLiveEnv(d, 10.0f, 0.04f, 0.05f, true), 5.0f), 1.0f,
                1e-6f);
}

TEST(RenderStereo, DropoutCarriesPreviewsOnlyAndRampsBackIn)
{
    Rig rig;
    rig.Add(0.0f, 10.0f, 0.5f).panX = -1.0f;
    rig.m->playhead = kRate;
    std::vector<float> tone(4800, 0.0f);
    tone[0] = 0.0f;
    for (size_t i = 0; i < tone.size(); i++)
        tone[i] = 0.1f * (float)std::sin(0.05 * (double)i);
    rig.m->PlayPreviewMulti(tone, kRate, 1, nullptr);

    std::mutex& mu = rig.m->cacheMutex;
    std::atomic<bool> held{false}, release{false};
    // The lock is held by another thread because trying a std::mutex that the calling thread
    // already owns is undefined. Waiting for `held` makes sure the render finds it taken.
    std::thread ui([&] {
        std::lock_guard<std::mutex> lock(mu);
        held = true;
        while (!release)
            std::this_thread::yield();
    });
    while (!held)
        std::this_thread::yield();
    rig.Render(512);
    release = true;
    ui.join();

    EXPECT_EQ(rig.m->renderCalls.load(), 1u);
    EXPECT_EQ(rig.m->renderDropouts.load(), 1u);
    EXPECT_EQ(rig.m->playhead, kRate) << "the playhead stands still";
    // The gain is dropped to zero so that the blocks ramp in again and do not jump back to full
    // level after the gap.
    EXPECT_EQ(rig.m->transportGain, 0.0f);
    float peak = 0.0f;
    for (float x : rig.r)
        peak = std::max(peak, std::fabs(x));
    EXPECT_GT(peak, 0.01f) << "the preview still plays";
    EXPECT_LT(peak, 0.5f) << "the blocks do not";

    // Ends the preview, so the next buffer holds the returning block alone.
    rig.m->previewEnd = 0;
    rig.Render(512);
    EXPECT_EQ(rig.m->renderDropouts.load(), 1u);
    EXPECT_EQ(rig.m->playhead, kRate + 512);
    EXPECT_LT(rig.l[0], 0.001f) << "ramps in again";
    // Frame 100 is about a third of the way through the 288-frame ramp, hence the loose bounds.
    // Frame 400 is past it and must match exactly.
    EXPECT_GT(rig.l[100], 0.05f);
    EXPECT_LT(rig.l[100], 0.45f);
    EXPECT_NEAR(rig.l[400], 0.5f, 1e-6f) << "6 ms later at full level";
}

TEST(RenderStereo, SeeksTakeEffectAtTheNextBuffer)
{
    Rig rig;
    rig.Render(256, 1000);
    EXPECT_EQ(rig.m->playhead, 1256);
    // The seek is taken at the start of the buffer, so the playhead ends at 96000 + 256. The
    // render then puts the no-seek value back and clears positionChanged.
    rig.m->pendingSeek = 96000;
    rig.m->positionChanged = true;
    rig.Render(256);
    EXPECT_EQ(rig.m->playhead, 96256);
    EXPECT_EQ(rig.m->renderEndFrame, 96256);
    EXPECT_EQ(rig.m->pendingSeek.load(), kNoSeek);
    EXPECT_FALSE(rig.m->positionChanged.load());

    // While the stop fade runs the seek waits for playback to resume.
    rig.m->playing = false;
    // A 64-frame buffer ends well before the 288-frame stop fade, so this checks the state in
    // mid-fade: the seek stays pending and the playhead stands still, while renderEndFrame follows
    // what is really being played.
    rig.m->pendingSeek = 5;
    rig.Render(64);
    EXPECT_EQ(rig.m->pendingSeek.load(), 5);
    EXPECT_EQ(rig.m->playhead, 96256) << "held while fading";
    EXPECT_EQ(rig.m->renderEndFrame, 96256 + 64);
    rig.m->playing = true;
    rig.Render(64);
    EXPECT_EQ(rig.m->playhead, 5 + 64);
}

TEST(RenderStereo, ReseatMixerPlayheadAsksForASeek)
{
    // This works on the global mixer and not on a Rig. The request and both flags are put back at
    // the end, so that nothing later in the process picks up a leftover seek.
    mixer.pendingSeek = kNoSeek;
    ReseatMixerPlayhead(2.0f);
    EXPECT_EQ(mixer.pendingSeek.load(), (int64_t)mixer.sampleRate * 2);
    EXPECT_TRUE(mixer.positionChanged.load());
    EXPECT_TRUE(mixer.reverbReset.load());
    mixer.pendingSeek = kNoSeek;
    mixer.positionChanged = false;
    mixer.reverbReset = false;
}

TEST(RenderStereo, StopPlaysASmoothFadeThenMovesThePlayhead)
{
    Rig rig;
    rig.Add(0.0f, 10.0f, 0.5f).panX = -1.0f;
    rig.Render(512, kRate);
    rig.m->playing = false;
    rig.Render(512);
    // Smoothstep over 6 ms (288 frames), continuing past the stop.
    const float step = 1.0f / 288.0f;
    // Frame 100 has v = 187/288, about 0.649, so the smoothstep gives about 0.717 and the sample
    // about 0.359.
    for (int k : {0, 100, 200}) {
        const float v = 1.0f - step * (float)(k + 1);
        EXPECT_NEAR(rig.l[(size_t)k], 0.5f * v * v * (3.0f - 2.0f * v), 1e-4f) << k;
    }
    EXPECT_EQ(rig.l[300], 0.0f);
    // The playhead is held during the fade and moves once it is done, to the end of the whole
    // buffer and not to frame 288 where the sound stopped.
    EXPECT_EQ(rig.m->playhead, kRate + 1024) << "jumps to the end of the last faded buffer";
    rig.Render(512);
    EXPECT_EQ(rig.l[0], 0.0f);
    EXPECT_EQ(rig.m->playhead, kRate + 1024) << "stopped";
}

// The levels 0.1, 0.2 and 0.4 give a different sum for each combination, so the one sample
// compared tells exactly which blocks played. soloBlock is a position in the block list, with -1
// for none.
TEST(RenderStereo, SoloAndMuteTable)
{
    // A on bus 0, B (muted) and C on bus 1; all hard left with distinct levels.
    struct Case {
        const char* name;
        int soloBlock;
        bool muteBus0, soloBus1;
        float want;
    } cases[] = {
        {"nothing set", -1, false, false, 0.1f + 0.4f},
        {"a soloed block plays though muted", 1, false, false, 0.2f},
        {"solo block, others silent", 0, false, false, 0.1f},
        {"bus solo still applies to the solo block", 0, false, true, 0.0f},
        {"bus mute", -1, true, false, 0.4f},
        {"bus solo", -1, false, true, 0.4f},
    };
    for (const Case& c : cases) {
        Rig rig;
        rig.Add(0.0f, 2.0f, 0.1f, NAN, 0).panX = -1.0f;
        CachedAudio& b = rig.Add(0.0f, 2.0f, 0.2f, NAN, 1);
        b.panX = -1.0f;
        b.muted = true;
        rig.Add(0.0f, 2.0f, 0.4f, NAN, 1).panX = -1.0f;
        rig.m->soloBlock = c.soloBlock;
        rig.m->busMute[0] = c.muteBus0;
        rig.m->busSolo[1] = c.soloBus1;
        rig.Render(64, kRate / 2);
        EXPECT_NEAR(rig.l[10], c.want, 1e-5f) << c.name;
    }
}

TEST(RenderStereo, GainsAndBusPeaks)
{
    Rig rig;
    CachedAudio& b = rig.Add(0.0f, 2.0f, 0.5f, NAN, 3);
    b.panX = -1.0f;
    b.gain = 0.5f;
    b.levelGain = 0.8f;
    b.eventGain = 0.5f;
    rig.m->busGain[3] = 2.0f;
    rig.m->masterGain = 0.5f;
    rig.Render(64, kRate / 2);
    // The gains multiply: 0.5 * 0.5 * 0.8 * 0.5 * 2 gives 0.2 on the bus, and the master gain of
    // 0.5 brings the output to 0.1. The two peaks below are read on either side of that last step.
    EXPECT_NEAR(rig.l[10], 0.5f * 0.5f * 0.8f * 0.5f * 2.0f * 0.5f, 1e-6f);
    EXPECT_NEAR(rig.m->busPeakL[3].load(), 0.2f, 1e-6f) << "bus peaks before the master gain";
    EXPECT_NEAR(rig.m->outPeakL.load(), 0.1f, 1e-6f);
    EXPECT_EQ(rig.m->meterChannels.load(), 2);
}

TEST(RenderStereo, HandoverTailCrossfadesIntoTheNewBlock)
{
    Rig rig;
    CachedAudio& b = rig.Add(0.0f, 4.0f, 0.1f);
    b.panX = -1.0f;
    b.tailLeft.assign(480, 0.4f);
    b.tailStartFrame = kRate;
    rig.Render(512, kRate);
    for (int j : {0, 240, 479}) {
        // The weights are linear, add up to 1 and are taken at the middle of each frame. At j =
        // 240 the new block has just over half, giving about 0.2497 between 0.4 and 0.1.
        const float a = ((float)j + 0.5f) / 480.0f;
        EXPECT_NEAR(rig.l[(size_t)j], (1.0f - a) * 0.4f + a * 0.1f, 1e-5f) << j;
    }
    EXPECT_NEAR(rig.l[500], 0.1f, 1e-6f);
    // A start of -1 marks that there is no tail. The tail ended at frame 48480, inside this
    // buffer, which runs to 48512.
    EXPECT_EQ(rig.m->blocks[0].tailStartFrame, -1) << "dropped after its last frame";

    // A tail that starts after the buffer (playback jumped before it) goes too.
    rig.m->blocks[0].tailStartFrame = 3 * kRate;
    rig.Render(64, kRate);
    EXPECT_EQ(rig.m->blocks[0].tailStartFrame, -1);
}

TEST(RenderStereo, LiveTargetCrossfadesOver25ms)
{
    Rig rig;
    const int frames = 4 * kRate;
    CachedAudio& b = rig.Add(0.0f, 4.0f, 0.0f);
    for (int i = 0; i < frames; i++)
        b.left[(size_t)i] = 0.5f * (float)i / (float)frames; // a ramp: Catmull-Rom reads it exactly
    b.panX = -1.0f;
    b.liveEdit = true;
    // The first render takes over the live settings directly, with no crossfade, so the next
    // change has a settled reading to fade from.
    rig.Render(256, kRate);
    EXPECT_TRUE(rig.m->blocks[0].liveInit);
    EXPECT_NEAR(rig.l[10], 0.5f * (float)(kRate + 10) / (float)frames, 1e-5f);

    // Request an offset of 0.1 s: the next frames fade from the old reading
    // to the new one with raised-cosine weights over 1200 frames.
    rig.m->blocks[0].liveOffset = 0.1;
    const int64_t s = kRate + 256;
    rig.Render(2048);
    auto at = [&](int64_t frame) { return 0.5f * (float)frame / (float)frames; };
    const int N = 1200;
    for (int k : {0, 300, 600, 900, 1500}) {
        const float c = k < N ? (float)(0.5 - 0.5 * std::cos((double)k / N * M_PI)) : 1.0f;
        const float want = c * at(s + k - 4800) + (1.0f - c) * at(s + k);
        EXPECT_NEAR(rig.l[(size_t)k], want, 2e-5f) << k;
    }
    EXPECT_NEAR(rig.m->blocks[0].liveCurOffset, 0.1, 1e-12);
    // The 2048-frame buffer outlasts the 1200-frame crossfade, so the request has become the
    // current offset and no fade frames are left.
    EXPECT_EQ(rig.m->blocks[0].liveXfade, 0);

    // Requests are sanitised.
    CachedAudio odd;
    odd.duration = 3.0f;
    odd.liveRate = NAN;
    odd.liveOffset = 1e9;
    odd.liveLength = -1.0f;
    double ratio, offset;
    float length;
    // A NaN rate becomes 1, a huge offset is limited to 1e6 and a negative length falls back to
    // the block's duration. The second call shows the upper limit of 4 on the rate.
    AudioMixerState::LiveTarget(odd, ratio, offset, length);
    EXPECT_EQ(ratio, 1.0);
    EXPECT_EQ(offset, 1e6);
    EXPECT_EQ(length, 3.0f);
    odd.liveRate = 10.0f;
    AudioMixerState::LiveTarget(odd, ratio, offset, length);
    EXPECT_EQ(ratio, 4.0);
}

TEST(RenderStereo, TapRingOnlyForBuffersUpTo8192)
{
    // The two sizes sit on either side of the limit. At 8192 the ring takes the whole buffer and
    // its position moves to 8292; one frame more and neither the ring nor the position is touched.
    for (int n : {8192, 8193}) {
        Rig rig;
        rig.Add(0.0f, 2.0f, 0.25f).panX = -1.0f;
        rig.Add(0.0f, 2.0f, 0.5f).panX = -1.0f;
        rig.m->tapEvent = 1;
        rig.m->tapWritePos = 100;
        rig.Render(n, kRate / 4);
        if (n <= 8192) {
            EXPECT_NEAR(rig.m->tapL[100 + 10], 0.5f, 1e-6f) << "only the tapped event";
            EXPECT_EQ(rig.m->tapWritePos, 100 + n);
        } else {
            EXPECT_EQ(rig.m->tapL[100 + 10], 0.0f);
            EXPECT_EQ(rig.m->tapWritePos, 100);
        }
    }
}

// Each way out of the render, early ones included, must leave AudioInside at 0 and advance
// AudioEpoch by exactly one. The epoch is compared with its value just before the call because the
// counter is shared by the whole process.
TEST(RenderStereo, PagedCountersOnEveryPath)
{
    struct Case {
        const char* name;
        void (*setup)(Rig&);
    } cases[] = {
        {"mix", [](Rig&) {}},
        {"idle", [](Rig& r) { r.m->playing = false; r.m->transportGain = 0.0f; }},
        {"no rate", [](Rig& r) { r.m->sampleRate = 0; }},
        {"binaural", [](Rig& r) { r.m->monitorBinaural = true; }},
        {"no cache", [](Rig& r) { r.m->cacheReady = false; }},
    };
    for (const Case& c : cases) {
        Rig rig;
        rig.Add(0.0f, 1.0f, 0.5f);
        c.setup(rig);
        const uint64_t epoch = Paged::AudioEpoch.load();
        rig.Render(128, 0);
        EXPECT_EQ(Paged::AudioInside.load(), 0) << c.name;
        EXPECT_EQ(Paged::AudioEpoch.load(), epoch + 1) << c.name;
    }
    // A dropout too.
    Rig rig;
    std::lock_guard<std::mutex> lock(rig.m->cacheMutex);
    // The render runs on a second thread because this one owns the cache lock, and the join comes
    // before the lock is released.
    std::thread([&] {
        const uint64_t epoch = Paged::AudioEpoch.load();
        rig.Render(128, 0);
        EXPECT_EQ(rig.m->renderDropouts.load(), 1u);
        EXPECT_EQ(Paged::AudioEpoch.load(), epoch + 1);
        EXPECT_EQ(Paged::AudioInside.load(), 0);
    }).join();
}

TEST(RenderStereo, DeclutterBypassDipsSwitchesAndRises)
{
    Rig rig;
    CachedAudio& b = rig.Add(0.0f, 4.0f, 0.5f);
    b.panX = -1.0f;
    // Playback sits at 0.5 s, between the nominal start at 0 and the shifted start at 1 s, so
    // whether the block is heard tells which of the two starts is in use.
    b.start = 1.0f; // shifted by the declutter
    b.nominalStart = 0.0f;
    rig.Render(512, kRate / 2);
    EXPECT_EQ(rig.l[100], 0.0f) << "before the shifted start";
    rig.m->deconBypassWanted = true;
    // This is only a request. The next buffer fades down and sets deconBypass when it reaches
    // silence, so the block's change of position is not heard as a click, and the buffer after
    // that fades up again.
    rig.Render(512);
    EXPECT_TRUE(rig.m->deconBypass) << "switched once the dip reached 0";
    rig.Render(512);
    EXPECT_LT(rig.l[0], 0.01f) << "rises again";
    EXPECT_NEAR(rig.l[400], 0.5f, 1e-6f) << "now at its nominal start";
}

TEST(RenderStereo, DeliveryMonitorBlocksPlayInPlaceOfCoveredOnes)
{
    Rig rig;
    rig.Add(0.0f, 2.0f, 0.1f).panX = -1.0f;
    rig.Add(0.0f, 2.0f, 0.2f).panX = -1.0f;
    CachedAudio d;
    d.duration = 2.0f;
    d.frames = 2 * kRate;
    d.left.assign((size_t)d.frames, 0.4f);
    d.panX = -1.0f;
    rig.m->deliveryMonitor.blocks.push_back(std::move(d));
    // One flag for each main block, by position: the 0.1 block is silenced and the 0.2 block plays
    // on beside the 0.4 delivery block. With the monitor off the flags have no effect.
    rig.m->deliveryMonitor.hidden = {1, 0};
    rig.m->deliveryMonitorOn = true;
    rig.Render(64, kRate / 2);
    EXPECT_NEAR(rig.l[10], 0.2f + 0.4f, 1e-5f);
    rig.m->deliveryMonitorOn = false;
    rig.Render(64, kRate / 2);
    EXPECT_NEAR(rig.l[10], 0.1f + 0.2f, 1e-5f);
}

// Results 7 and 9 are replaced by one comp; result 8 keeps playing.
TEST(RenderStereo, SetDeliveryMonitorHidesReplacedResultsAndPlaysComps)
{
    Rig rig;
    const float values[3] = {0.1f, 0.02f, 0.2f};
    for (int k = 0; k < 3; k++) {
        CachedAudio& b = rig.Add(0.0f, 2.0f, values[k]);
        b.panX = -1.0f;
        b.resultIndex = 7 + k;
    }
    auto comp = [](float v) {
        CachedAudio d;
        d.duration = 2.0f;
        d.frames = 2 * kRate;
        d.left.assign((size_t)d.frames, v);
        d.panX = -1.0f;
        std::vector<CachedAudio> v1;
        v1.push_back(std::move(d));
        return v1;
    };
    // These flags are looked up by result index, while `hidden` goes by block position. Results 7,
    // 8 and 9 sit at positions 0, 1 and 2, so setting 7 and 9 gives {1, 0, 1}.
    std::vector<uint8_t> replaced(10, 0);
    replaced[7] = replaced[9] = 1;
    rig.m->SetDeliveryMonitor(comp(0.4f), {0.5f}, {0.05f}, replaced);
    ASSERT_TRUE(rig.m->deliveryMonitorOn);
    EXPECT_EQ(rig.m->deliveryMonitor.hidden, (std::vector<uint8_t>{1, 0, 1}));

    // The comp's own fade-in (0.5 s) shapes its start; it plays at full level after.
    rig.Render(64, kRate / 4);
    EXPECT_NEAR(rig.l[0], 0.02f + 0.4f * FadeIn(0.25f / 0.5f), 1e-4f);
    rig.Render(64, kRate);
    EXPECT_NEAR(rig.l[10], 0.02f + 0.4f, 1e-5f);

    // The real-time render neither allocates nor blocks with the monitor on.
    AllocCounter::Begin();
    rig.Render(64, kRate);
    EXPECT_EQ(AllocCounter::End(), 0);

    // A second install replaces the first; its flags may be shorter than the results.
    rig.m->SetDeliveryMonitor(comp(0.3f), {0.0f}, {0.0f}, {0, 0, 0, 0, 0, 0, 0, 0, 1});
    EXPECT_EQ(rig.m->deliveryMonitor.hidden, (std::vector<uint8_t>{0, 1, 0}));
    ASSERT_EQ(rig.m->deliveryMonitor.blocks.size(), 1u);
    rig.Render(64, kRate);
    EXPECT_NEAR(rig.l[10], 0.1f + 0.2f + 0.3f, 1e-5f);

    // A render that cannot get the cache lock skips the block mix as before.
    {
        std::lock_guard<std::mutex> lock(rig.m->cacheMutex);
        std::thread([&] {
            rig.Render(64, kRate);
            EXPECT_EQ(rig.l[10], 0.0f);
        }).join();
    }

    // Clearing, and a cache rebuild, leave the main blocks playing alone.
    for (int k = 0; k < 8; k++)
        rig.Render(1024, kRate); // past the ramp back from the dropout
    rig.m->ClearDeliveryMonitor();
    EXPECT_FALSE(rig.m->deliveryMonitorOn);
    EXPECT_TRUE(rig.m->deliveryMonitor.blocks.empty());
    rig.Render(64, kRate);
    EXPECT_NEAR(rig.l[10], 0.1f + 0.02f + 0.2f, 1e-5f);

    rig.m->SetDeliveryMonitor(comp(0.3f), {0.0f}, {0.0f}, replaced);
    // The hidden flags go by position in the block list, so they cannot outlive a rebuild of that
    // list; starting one drops the monitor as well.
    rig.m->BeginBuildCache(kRate, 4);
    EXPECT_FALSE(rig.m->deliveryMonitorOn);
    EXPECT_TRUE(rig.m->deliveryMonitor.blocks.empty());
}

TEST(RenderStereo, SeekClearsTheReverbTail)
{
    // The run without the reset is the control: it shows that a tail really was ringing, so the
    // silence in the other run must come from the reset.
    for (bool reset : {false, true}) {
        Rig rig;
        InitReverbUnit(*rig.m->reverbUnit, kRate);
        ReverbParams p;
        p.decay = 1.0f;
        p.preDelay = 0.0f;
        // Replaces the parameters with which the Rig had switched the reverb off.
        rig.m->reverbUnit->params.Store(p);
        CachedAudio& b = rig.Add(0.0f, 0.5f, 0.5f);
        b.reverbSend = 1.0f;
        // 20 buffers of 1024 frames cover about 0.43 s of the 0.5 s block, so the reverb is still
        // being fed when the seek comes.
        for (int i = 0; i < 20; i++)
            rig.Render(1024, i == 0 ? 0 : -1);
        // Jump far past the block: only the reverb's tail could sound there.
        rig.m->pendingSeek = 100 * kRate;
        rig.m->reverbReset = reset;
        rig.Render(1024);
        float peak = 0.0f;
        for (float x : rig.l)
            peak = std::max(peak, std::fabs(x));
        if (reset)
            EXPECT_EQ(peak, 0.0f);
        else
            EXPECT_GT(peak, 1e-4f) << "the tail rings on without the reset";
        EXPECT_FALSE(rig.m->reverbReset.load());
    }
}

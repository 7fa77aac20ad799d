/*
 * Checks a reverb built on eight delay lines. Init sets the sample rate, UpdateParams turns
 * settings into target values, and Process moves the working values towards those targets as it
 * runs, so tests of the sound first run silence to let them settle. Some tests read the targets
 * directly, others measure the output: its onset, its decay time, whether it stays finite and its
 * exact bits. ReverbParamsShared, which hands settings over as a whole, is tested by itself.
 */
#include "dsp/FDNReverb.h"
#include "platform/Denormals.h"
#include "tests/support/AllocCounter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <limits>
#include <memory>
#include <vector>

namespace {

std::unique_ptr<FDNReverb> MakeReverb(int rate)
{
    auto r = std::make_unique<FDNReverb>();
    r->Init(rate);
    return r;
}

// Moves the reverb forward without sound so that its smoothed values reach their targets. The
// output is thrown away, and blocks of 512 frames keep the buffers small.
void RunSilence(FDNReverb& r, int frames)
{
    std::vector<float> in(512, 0.0f), oL(512), oR(512);
    while (frames > 0) {
        int n = std::min(frames, 512);
        r.Process(in.data(), in.data(), oL.data(), oR.data(), n, nullptr, 0);
        frames -= n;
    }
}

// Reverberation time from the impulse response's energy decay curve
// (Schroeder backward integration), fitted between -5 and -35 dB.
double MeasureRT60(const std::vector<double>& energy, int rate)
{
    // edc[i] holds the energy from sample i to the end. This sum never rises with i, so it gives a
    // smooth decay where the raw response jumps about. The input must hold some energy, since
    // edc[0] is the divisor below.
    std::vector<double> edc(energy.size());
    double acc = 0.0;
    // The test-then-decrement form visits index 0 and stops without wrapping the unsigned counter.
    for (size_t i = energy.size(); i-- > 0;) {
        acc += energy[i];
        edc[i] = acc;
    }
    const double total = edc[0];
    // Least-squares line through the decay curve in dB between -5 and -35.
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    int n = 0;
    for (size_t i = 0; i < edc.size(); i++) {
        double db = 10.0 * std::log10(edc[i] / total);
        // Because the curve only falls, the part above -5 dB can be skipped and the loop can end
        // at the first value below -35 dB.
        if (db > -5.0) continue;
        if (db < -35.0) break;
        double t = (double)i / rate;
        sx += t; sy += db; sxx += t * t; sxy += t * db;
        n++;
    }
    double slope = (n * sxy - sx * sy) / (n * sxx - sx * sx); // dB per second
    // The slope is negative: -30 dB per second gives -60 / -30 = 2 s.
    return -60.0 / slope;
}

} // namespace

TEST(FDNReverb, SilentAfterInitUntilParams)
{
    auto r = MakeReverb(48000);
    // The outputs start at 1, so zeros afterwards prove that Process wrote silence and did not
    // just leave the buffers alone.
    std::vector<float> in(4096), oL(4096, 1.0f), oR(4096, 1.0f), e0(4096, 1.0f), e1(4096, 1.0f);
    for (int i = 0; i < 4096; i++) in[i] = std::sin(i * 0.05f);
    float* extra[2] = {e0.data(), e1.data()};
    r->Process(in.data(), in.data(), oL.data(), oR.data(), 4096, extra, 2);
    for (int i = 0; i < 4096; i++) {
        ASSERT_EQ(oL[i], 0.0f);
        ASSERT_EQ(oR[i], 0.0f);
        ASSERT_EQ(e0[i], 0.0f);
        ASSERT_EQ(e1[i], 0.0f);
    }
    // And after parameters arrive, the same input is heard.
    r->UpdateParams(ReverbParams{});
    r->Process(in.data(), in.data(), oL.data(), oR.data(), 4096, nullptr, 0);
    double energy = 0;
    for (float v : oL) energy += v * v;
    EXPECT_GT(energy, 1e-3);
}

TEST(FDNReverb, ParameterMapping)
{
    // The first row holds the inputs, the second the expected targets. dampHz and toneHz are
    // cutoff frequencies, turned into filter coefficients in the checks below.
    struct Case {
        int rate;
        float size, decay, damping, preDelay, diffusion, modulation;
        float feedback, outGain, line0, line7, preDelaySamples, diffMix, modDepth, bassTrim, dampHz, toneHz;
    };
    const Case cases[] = {
        // size 0, decay 0: loop 15 ms, 0.3 s; output gain capped at 5.
        {48000, 0, 0, 0, 0, 0, 0, 0.59566f, 5.0f, 720 + 52, 1.8340081f * 720 - 24, 0, 0.45f, 0.005f, 0.4f, 18000, 16000},
        // size 1, decay 1: loop 150 ms, d = 7200, 10 s.
        {48000, 1, 1, 1, 0.5f, 1, 1, 0.85606f, 3.0f, 7252, 1.8340081f * 7200 - 24, 19199, 1.0f, 0.155f, 1.0f,
         18000 * std::exp(-3.5f), 16000 * std::exp(-1.5f)},
        // At 96 kHz the loop limit is 65 ms: size 1 gives 80 ms.
        {96000, 1, 0.5f, 0.3f, 0.01f, 0.5f, 0.5f, std::pow(10.0f, -3 * 0.12f / 5.15f), 3.0f / std::sqrt(0.6f), 7680 + 52,
         1.8340081f * 7680 - 24, 960, 0.725f, 0.065f, 1.0f, 18000 * std::exp(-1.05f), 16000 * std::exp(-0.45f)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "rate " << c.rate << " size " << c.size << " decay " << c.decay);
        auto r = MakeReverb(c.rate);
        ReverbParams p;
        p.size = c.size;
        p.decay = c.decay;
        p.damping = c.damping;
        p.preDelay = c.preDelay;
        p.diffusion = c.diffusion;
        p.modulation = c.modulation;
        r->UpdateParams(p);
        const float fs = (float)c.rate;
        // Feedback is 10^(-3 * 1.5 * loop / decay time), a fall of 60 dB over the decay time. For
        // the first case this is 10^(-3 * 0.0225 / 0.3) = 0.5957.
        EXPECT_NEAR(r->feedbackTarget, c.feedback, 1e-4);
        EXPECT_NEAR(r->outGainTarget, c.outGain, 1e-4);
        EXPECT_NEAR(r->lineTarget[0], c.line0, 0.05);
        EXPECT_NEAR(r->lineTarget[7], c.line7, 0.05);
        EXPECT_NEAR(r->preDelayTarget, c.preDelaySamples, 0.01);
        EXPECT_NEAR(r->diffMixTarget, c.diffMix, 1e-6);
        EXPECT_NEAR(r->modDepthTarget, c.modDepth, 1e-6);
        EXPECT_NEAR(r->bassTrimTarget, c.bassTrim, 1e-6);
        // One-pole smoothing coefficient, 1 - exp(-2 * pi * f / fs), so the same cutoff gives a
        // smaller coefficient at a higher rate.
        EXPECT_NEAR(r->dampCoefTarget, 1 - std::exp(-6.2831853f * c.dampHz / fs), 1e-4);
        EXPECT_NEAR(r->toneCoefTarget, 1 - std::exp(-6.2831853f * c.toneHz / fs), 1e-4);
    }
}

TEST(FDNReverb, MappingEdges)
{
    auto r = MakeReverb(48000);
    EXPECT_FLOAT_EQ(r->LoopLimitMs(), 135.0f);
    ReverbParams p;
    p.size = 0.5f;
    p.decay = 0.5f;
    p.preDelay = std::numeric_limits<float>::quiet_NaN();
    r->UpdateParams(p);
    EXPECT_EQ(r->preDelayTarget, 0.0f);
    // Bass trim below full size: k = 1 - 0.6 * 0.5^1.5.
    EXPECT_NEAR(r->bassTrimTarget, 1.0f - 0.6f * std::pow(0.5f, 1.5f), 1e-6);
    // Diffuser stage spans D, D/2, D/4 with D = (130 * 0.5 + 30) / 2 ms.
    const float D = 95.0f / 2.0f / 1000.0f * 48000.0f;
    // D is 47.5 ms, or 2280 samples, and is cut into eight equal parts of 285. Tap 0 lies 0.7928
    // of the way into the first part, near sample 226. The next two stages use the same scheme
    // with half and a quarter of the span.
    EXPECT_NEAR(r->tapTarget[0][0], 0.7928009f * D / 8, 1e-3);
    EXPECT_NEAR(r->tapTarget[1][7], (7 + 0.18118286f) * D / 2 / 8, 1e-3);
    EXPECT_NEAR(r->tapTarget[2][5], (5 + 0.056488037f) * D / 4 / 8, 1e-3);
    // Short loops never go below 64 samples; NaN settings count as 0.
    auto r2 = MakeReverb(8000);
    ReverbParams q;
    q.size = std::numeric_limits<float>::quiet_NaN();
    q.decay = -3.0f;
    r2->UpdateParams(q);
    for (int j = 0; j < 8; j++)
        EXPECT_GE(r2->lineTarget[j], 64.0f);
    // The NaN size and the negative decay both act as 0, giving the 15 ms loop and 0.3 s. The
    // result matches that at 48 kHz because it depends on times, not on samples.
    EXPECT_NEAR(r2->feedbackTarget, std::pow(10.0f, -3 * 0.0225f / 0.3f), 1e-4);

    // A rate of 0 is replaced by 48000 in Init.
    EXPECT_EQ(MakeReverb(0)->sampleRate, 48000);
    EXPECT_FLOAT_EQ(MakeReverb(96000)->LoopLimitMs(), 65.0f);
}

TEST(FDNReverb, NonFiniteInputGivesFiniteOutput)
{
    // Sets denormal flushing for this scope, so that a tail fading towards zero does not slow the
    // run down.
    Platform::ScopedFlushDenormals ftz;
    auto r = MakeReverb(48000);
    ReverbParams p;
    p.decay = 1.0f;
    p.size = 1.0f;
    r->UpdateParams(p);
    const int n = 48000;
    std::vector<float> inL(n), inR(n), oL(n), oR(n);
    std::vector<std::vector<float>> ex(8, std::vector<float>(n));
    float* extra[8];
    for (int i = 0; i < 8; i++) extra[i] = ex[i].data();
    for (int i = 0; i < n; i++) {
        inL[i] = std::sin(i * 0.01f);
        // NaN comes first where both conditions hold, as at index 0, so the right channel starts
        // with NaN while the left starts with -infinity.
        inR[i] = (i % 97 == 0) ? std::numeric_limits<float>::quiet_NaN()
                 : (i % 89 == 0) ? std::numeric_limits<float>::infinity()
                                 : std::cos(i * 0.013f);
    }
    inL[0] = -std::numeric_limits<float>::infinity();
    r->Process(inL.data(), inR.data(), oL.data(), oR.data(), n, extra, 8);
    double energy = 0;
    for (int i = 0; i < n; i++) {
        ASSERT_TRUE(std::isfinite(oL[i]) && std::isfinite(oR[i])) << i;
        for (int k = 0; k < 8; k++) ASSERT_TRUE(std::isfinite(ex[k][i])) << k << " " << i;
        energy += oL[i] * oL[i];
    }
    // Output that is merely finite could also be silence; this shows that the good samples around
    // the bad ones are still heard.
    EXPECT_GT(energy, 1.0);
    // All-NaN input: silence in, nothing non-finite out, and the tail decays.
    std::fill(inL.begin(), inL.end(), std::numeric_limits<float>::quiet_NaN());
    // The reverb is not reset, so the tail of the first run is still in the lines when the NaN
    // input arrives.
    r->Process(inL.data(), inL.data(), oL.data(), oR.data(), n, extra, 8);
    for (int i = 0; i < n; i++) ASSERT_TRUE(std::isfinite(oL[i]) && std::isfinite(oR[i]));
}

TEST(FDNReverb, PreDelayShiftsTheResponse)
{
    auto r = MakeReverb(48000);
    ReverbParams p;
    p.preDelay = 0.1f; // 4800 samples
    r->UpdateParams(p);
    RunSilence(*r, 48000); // let the pre-delay and lengths settle
    // preDelay is the working value that glides; preDelayTarget is where it is heading. The
    // impulse below is only meaningful once the two agree.
    EXPECT_NEAR(r->preDelay, 4800.0f, 0.05f);
    std::vector<float> in(8000, 0.0f), oL(8000), oR(8000);
    in[0] = 1.0f;
    r->Process(in.data(), in.data(), oL.data(), oR.data(), 8000, nullptr, 0);
    // Stays at -1 if nothing passes the threshold, which then fails the first check below.
    int first = -1;
    for (int i = 0; i < 8000 && first < 0; i++)
        if (std::fabs(oL[i]) > 1e-6f) first = i;
    EXPECT_GT(first, 4800);
    EXPECT_LT(first, 4800 + 400); // the diffused part follows within the first taps
}

// The feedback assumes a mean loop of 1.5 x the loop length; the eight lines
// average about 1.38 x, and damping shortens the highs, so the measured times
// run at 80-95 % of the mapping's (1.19 s of 1.27, 2.65 of 3.21, 4.18 of 5.15).
TEST(FDNReverb, ReverberationTimeFollowsDecay)
{
    Platform::ScopedFlushDenormals ftz;
    struct Case { int rate; float size, decay, damping; };
    const Case cases[] = {{48000, 1.0f, 0.1f, 0.0f}, {48000, 0.7f, 0.3f, 0.0f}, {96000, 1.0f, 0.5f, 0.3f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "rate " << c.rate << " size " << c.size << " decay " << c.decay);
        auto r = MakeReverb(c.rate);
        ReverbParams p;
        p.size = c.size;
        p.decay = c.decay;
        p.damping = c.damping;
        p.preDelay = 0.0f;
        r->UpdateParams(p);
        // One second is twenty time constants of 50 ms, so the lengths stand still by the time the
        // impulse goes in.
        RunSilence(*r, c.rate); // lengths and taps glide for 50 ms time constants
        const double expected = 0.3 + 9.7 * c.decay;
        // The fit needs the curve down to -35 dB, about 0.58 of the decay time, so 0.8 of it plus
        // half a second is enough. For 1.27 s at 48 kHz this makes 1.516 s, or 72768 frames.
        const int n = (int)(c.rate * (expected * 0.8 + 0.5));
        std::vector<float> in(n, 0.0f), oL(n), oR(n);
        in[0] = 1.0f;
        // The right input may be null; the impulse goes in on the left alone.
        r->Process(in.data(), nullptr, oL.data(), oR.data(), n, nullptr, 0);
        std::vector<double> energy(n);
        for (int i = 0; i < n; i++) energy[i] = (double)oL[i] * oL[i] + (double)oR[i] * oR[i];
        double rt60 = MeasureRT60(energy, c.rate);
        EXPECT_NEAR(rt60, expected, 0.2 * expected);
    }
}

TEST(FDNReverb, ProcessAllocatesNothing)
{
    Platform::ScopedFlushDenormals ftz;
    auto r = MakeReverb(48000);
    std::vector<float> in(256), oL(256), oR(256);
    std::vector<std::vector<float>> ex(8, std::vector<float>(256));
    float* extra[8];
    for (int i = 0; i < 8; i++) extra[i] = ex[i].data();
    for (int i = 0; i < 256; i++) in[i] = std::sin(i * 0.1f);
    ReverbParams p;
    // Counting starts here, after the reverb and the buffers have been made, so that only
    // UpdateParams and Process are measured.
    AllocCounter::Scope count;
    for (int b = 0; b < 100; b++) {
        // The size changes with each block, from 0 to 0.9 and back, so the line lengths keep
        // moving. Their storage must already be large enough after Init.
        p.size = (b % 10) / 10.0f;
        r->UpdateParams(p);
        r->Process(in.data(), in.data(), oL.data(), oR.data(), 256, extra, 8);
    }
    EXPECT_EQ(count.Count(), 0);
}

// Guards the test above: a counter that saw nothing would let it pass. Two allocations are
// expected, one for the vector object and one for its ten ints.
TEST(FDNReverb, AllocCounterSeesAllocations)
{
    AllocCounter::Scope count;
    auto v = std::make_unique<std::vector<int>>(10);
    EXPECT_GE(count.Count(), 2);
}

TEST(ReverbParamsShared, HandsOverWholeSettings)
{
    ReverbParamsShared box;
    ReverbParams p;
    p.size = 0.25f;
    p.decay = 0.75f;
    p.preDelay = 0.05f;
    p.enabled = false;
    box.Store(p);
    ReverbParams q;
    // TryLoad can report failure, so its result must be checked before the values are used. With
    // no writer running it has to succeed.
    ASSERT_TRUE(box.TryLoad(q));
    EXPECT_EQ(q.size, 0.25f);
    EXPECT_EQ(q.decay, 0.75f);
    EXPECT_EQ(q.preDelay, 0.05f);
    EXPECT_FALSE(q.enabled);
    // In a sequence lock an odd count marks a write in progress, so Store must leave it even.
    EXPECT_EQ(box.seq.load() % 2, 0u);
}

// The reverb's output, every bit, against hashes of what the channel-by-
// channel loop gave: rates, settings gliding mid-stream (the diffuser's taps
// unsettled), pre-delays, taps reaching round the diffuser's lines at 192 kHz,
// chunk lengths that split the 32-sample smoothing steps, some or none of the
// per-line returns, and input that is not finite or overflows the lines.
TEST(FDNReverb, OutputBitsAsPinned)
{
    struct Case {
        int rate;
        int chunk;
        int extras;
        float size, decay, preDelay;
        bool glide;   // new settings every few chunks
        int hostile;  // 1 NaN and infinities in, 2 input near the float limit
        uint64_t hash;
    } cases[] = {
        {48000, 2048, 8, 0.5f, 0.5f, 0.015f, false, 0, 0xfb1a67001c3d7950ull},
        {44100, 97, 8, 0.2f, 0.8f, 0.0f, true, 0, 0xa8bf7e50177c4afeull},
        {96000, 2048, 8, 0.7f, 0.3f, 0.0123f, false, 0, 0xf9a0947067a326c3ull},
        {96000, 512, 3, 1.0f, 1.0f, 0.4f, true, 0, 0xdf8a74e8e5aefd76ull},
        {192000, 2048, 8, 1.0f, 0.6f, 0.0f, false, 0, 0xc759e52857c970e6ull},
        {192000, 33, 0, 0.9f, 0.2f, 0.05f, true, 0, 0x7040d1254f014e80ull},
        {48000, 1, 8, 0.5f, 0.5f, 0.001f, true, 0, 0x64af28c076b785c3ull},
        {48000, 2048, 8, 0.4f, 0.9f, 0.0f, false, 1, 0x305eb71f3f197ec6ull},
        {96000, 256, 8, 0.6f, 0.4f, 0.0f, true, 2, 0x641c23d1d7de447bull},
        {8000, 100, 5, 0.0f, 0.0f, 0.0f, true, 0, 0x9f480919e8cf619dull},
    };
    // Collects the hashes found so far in the form the table uses, and a failure prints them.
    std::string table;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "rate " << c.rate << " chunk " << c.chunk);
        auto r = MakeReverb(c.rate);
        ReverbParams p;
        p.size = c.size;
        p.decay = c.decay;
        p.preDelay = c.preDelay;
        r->UpdateParams(p);
        // One and a half seconds plus 77 frames, so the last chunk is often short: with 2048 at 48
        // kHz it has 397 frames.
        const int frames = c.rate + c.rate / 2 + 77;
        uint32_t seed = 12345u + (uint32_t)c.rate;
        std::vector<float> inL((size_t)frames), inR((size_t)frames);
        for (int i = 0; i < frames; i++) {
            // The generator wraps in 32 bits and starts from a seed fixed by the rate, so the
            // input repeats exactly from run to run.
            seed = seed * 1664525u + 1013904223u;
            // The input is on for one quarter second in three, which lets the hash cover decaying
            // tails as well as driven sound.
            const float burst = (i / (c.rate / 4)) % 3 == 0 ? 0.6f : 0.0f;
            // The cast comes before the shift, so the sign is kept. The 24 bits left fit a float
            // exactly and divide down to the range -1 to 1.
            inL[(size_t)i] = burst * (float)((int32_t)seed >> 8) / 8388608.0f;
            inR[(size_t)i] = 0.5f * burst * std::sin(0.01f * (float)i);
        }
        if (c.hostile == 1) {
            inL[100] = std::numeric_limits<float>::quiet_NaN();
            inR[200] = std::numeric_limits<float>::infinity();
            inL[300] = -std::numeric_limits<float>::infinity();
        } else if (c.hostile == 2) {
            // The largest float is about 3.4e38, so adding two of these samples already overflows
            // to infinity.
            for (int i = 400; i < 700; i++)
                inL[(size_t)i] = 3.0e38f;
            inR[800] = -3.3e38f;
        }
        std::vector<float> oL((size_t)c.chunk), oR((size_t)c.chunk);
        std::vector<std::vector<float>> ex(8, std::vector<float>((size_t)c.chunk));
        float* extra[8];
        for (int k = 0; k < 8; k++)
            extra[k] = ex[(size_t)k].data();
        // The start value and the multiplier below are those of 64-bit FNV-1a.
        uint64_t h = 0xCBF29CE484222325ull;
        // Hashes the bit pattern, so even 0.0 and -0.0 count as different. Bytes are taken by
        // shifting, lowest first, which makes the result independent of the machine's byte order.
        auto add = [&h](float v) {
            uint32_t bits;
            std::memcpy(&bits, &v, 4);
            for (int b = 0; b < 4; b++)
                h = (h ^ ((bits >> (8 * b)) & 0xFFu)) * 0x100000001B3ull;
        };
        int chunks = 0;
        for (int at = 0; at < frames; at += c.chunk, chunks++) {
            // Changes settings at chunks 3, 10, 17 and so on. The fmod calls wrap the values into
            // range: size 0.2 goes to 0.57, 0.94 and then 0.31.
            if (c.glide && chunks % 7 == 3) {
                p.size = std::fmod(p.size + 0.37f, 1.0f);
                p.decay = std::fmod(p.decay + 0.21f, 1.0f);
                p.damping = std::fmod(p.damping + 0.13f, 1.0f);
                p.diffusion = std::fmod(p.diffusion + 0.29f, 1.0f);
                p.modulation = std::fmod(p.modulation + 0.41f, 1.0f);
                p.preDelay = std::fmod(p.preDelay + 0.0173f, 0.2f);
                r->UpdateParams(p);
            }
            const int n = std::min(c.chunk, frames - at);
            // With extras 0 a null array is passed, so that case also covers running without the
            // per-line outputs.
            r->Process(inL.data() + at, inR.data() + at, oL.data(), oR.data(), n, c.extras ? extra : nullptr,
                       c.extras);
            // Values enter the hash frame by frame: left, right, then the extra lines. The stored
            // hashes depend on this order.
            for (int i = 0; i < n; i++) {
                add(oL[(size_t)i]);
                add(oR[(size_t)i]);
                for (int k = 0; k < c.extras; k++)
                    add(ex[(size_t)k][(size_t)i]);
            }
        }
        char line[64];
        std::snprintf(line, sizeof(line), "0x%016llxull, ", (unsigned long long)h);
        table += line;
        // The comparison is exact, so a change in rounding, even one that cannot be heard, shows
        // up here. The input itself uses std::sin, so its rounding counts as well.
        EXPECT_EQ(h, c.hash) << table;
    }
}

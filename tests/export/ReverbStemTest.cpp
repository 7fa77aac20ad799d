// The reverb stem and the reverb and diffuse beds rendered offline.
#include "audio/cache/AudioMixerState.h"
#include "audio/cache/CachedAudio.h"
#include "dsp/FDNReverb.h"
#include "export/BlockEnvelope.h"
#include "export/OfflineRender.h"
#include "export/ReverbStem.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

namespace {

// Compares the offline reverb stem with a reverb network driven by hand, and checks how the reverb
// and diffuse signals spread over the seats of a layout. RenderReverbStem mixes the blocks' sends,
// runs them through the network in chunks and returns a stereo pair, with eight separate lines if
// asked. AccumulateReverbBed places such lines around the listener, while AccumulateDiffuseBed
// takes a stereo pair, which it also changes in place. The chunk test shares the g_chunks pointer
// with the NoteChunk hook, so the pointer must be set before the hook.
constexpr int kRate = 48000;
constexpr double kPi = 3.14159265358979323846;

std::unique_ptr<AudioMixerState> StemMixer()
{
    auto m = std::make_unique<AudioMixerState>();
    m->sampleRate = kRate;
    m->cacheReady = true;
    return m;
}

CachedAudio Burst(double start, int frames, int bus = 0)
{
    CachedAudio b;
    b.start = (float)start;
    b.frames = frames;
    b.duration = (float)frames / kRate;
    b.bus = bus;
    b.left.resize((size_t)frames);
    for (int i = 0; i < frames; i++)
        b.left[(size_t)i] = 0.5f * (float)std::sin(0.05 * i) * (float)std::exp(-i / 4000.0);
    return b;
}

// NoteChunk receives only a size, so it finds the list through this pointer. It points to a local
// of the test and is valid only while that test runs.
std::vector<int>* g_chunks = nullptr;
void NoteChunk(int n) { g_chunks->push_back(n); }

double Energy(const std::vector<float>& v, size_t from = 0)
{
    double e = 0.0;
    for (size_t i = from; i < v.size(); i++)
        e += (double)v[i] * v[i];
    return e;
}

} // namespace

TEST(ReverbStem, ChunkedStemEqualsTheNetworkInOneCall)
{
    auto m = StemMixer();
    m->blocks.push_back(Burst(0.05, 12000));
    m->blocks[0].reverbSend = 0.6f;
    m->blocks[0].gain = 0.8f;
    m->busGain[0] = 0.9f;
    ReverbParams params;
    params.decay = 0.3f;

    std::vector<int> chunks;
    g_chunks = &chunks;
    g_reverbStemChunkSeen = NoteChunk;
    std::vector<float> l, r;
    std::vector<std::vector<float>> extra;
    const bool ok = RenderReverbStem(*m, params, kRate, 0.5, 0.0, l, r, &extra);
    // The hook is removed before the ASSERT, which may return early and leave it pointing at a
    // list that no longer exists.
    g_reverbStemChunkSeen = nullptr;
    ASSERT_TRUE(ok);
    // 0.5 s is 24000 frames: eleven chunks of 2048 make 22528, and 1472 are left.
    std::vector<int> want(11, 2048);
    want.push_back(1472);
    EXPECT_EQ(chunks, want);
    ASSERT_EQ(l.size(), 24000u);
    ASSERT_EQ(extra.size(), 8u);

    // The send bus by hand: the envelope without curves, the bus gain, half
    // the send, the centre pan.
    const CachedAudio& b = m->blocks[0];
    const BlockEnvPrep prep = PrepareBlockEnvelope(b, 0, *m, 0.9f, kRate, 0.0);
    std::vector<float> sl(24000, 0.0f), sr(24000, 0.0f);
    for (int i = 0; i < b.frames; i++) {
        // 0.3 is half the send of 0.6. The bus gain of 0.9 went into the prep as the level, and
        // the block's own gain of 0.8 does not appear here because the envelope already contains
        // it.
        const float v = b.left[(size_t)i] * (BlockEnvelopeAt(b, prep, i) * 0.3f);
        // The input goes in at 1/16 and the checks below multiply the output by 16, so the two
        // factors cancel in level.
        sl[(size_t)(prep.startOffset + i)] = v * 0.70710677f * 0.0625f;
        sr[(size_t)(prep.startOffset + i)] = v * 0.70710677f * 0.0625f;
    }
    auto net = std::make_unique<FDNReverb>();
    net->Init(kRate);
    net->UpdateParams(params);
    std::vector<float> wl(24000), wr(24000);
    std::vector<std::vector<float>> lines(8, std::vector<float>(24000));
    float* taps[8];
    for (int k = 0; k < 8; k++)
        taps[k] = lines[(size_t)k].data();
    // One call over all 24000 frames is the reference: the chunked stem equals it only if the
    // network keeps its state between chunks.
    net->Process(sl.data(), sr.data(), wl.data(), wr.data(), 24000, taps, 8);
    double peak = 0.0;
    for (size_t i = 0; i < 24000; i++) {
        ASSERT_NEAR(l[i], 16.0f * wl[i], 1e-6) << i;
        ASSERT_NEAR(r[i], 16.0f * wr[i], 1e-6) << i;
        for (int k = 0; k < 8; k++)
            ASSERT_NEAR(extra[(size_t)k][i], 16.0f * lines[(size_t)k][i], 1e-6) << k << " " << i;
        peak = std::max(peak, (double)std::fabs(l[i]));
    }
    // Guards against a match between two silent signals.
    EXPECT_GT(peak, 1e-3);
}

TEST(ReverbStem, SendsOfEventsAndBuses)
{
    ReverbParams params;
    // Returns the left output of a single block on bus 3. The vector starts empty and stays so
    // when no stem is rendered.
    auto stem = [&](float eventSend, float busSend, bool* rendered = nullptr) {
        auto m = StemMixer();
        m->blocks.push_back(Burst(0.0, 6000, 3));
        m->blocks[0].reverbSend = eventSend;
        m->busReverbSend[3] = busSend;
        std::vector<float> l, r;
        const bool ok = RenderReverbStem(*m, params, kRate, 0.3, 0.0, l, r, nullptr);
        if (rendered)
            *rendered = ok;
        return l;
    };
    bool rendered = true;
    EXPECT_TRUE(stem(0.0f, 0.8f, &rendered).empty());
    EXPECT_FALSE(rendered) << "an event send of 0 silences the block: no stem";
    // A negative event send means that the block has none of its own and takes the one of its bus.
    // An explicit 0 is different: above, it wins over a bus send of 0.8.
    const std::vector<float> viaBus = stem(-1.0f, 0.4f, &rendered);
    EXPECT_TRUE(rendered);
    EXPECT_GT(Energy(viaBus), 0.0);
    EXPECT_EQ(viaBus, stem(0.4f, 0.0f)) << "the bus send applies like the event's own, halved alike";

    // Every send at 0, or only muted blocks sending: the stem would be all
    // zeros, so there is none and the outputs stay as they were.
    auto m = StemMixer();
    m->blocks.push_back(Burst(0.0, 6000));
    m->blocks.push_back(Burst(0.1, 6000, 2));
    m->blocks[0].reverbSend = 1.0f;
    m->blocks[0].muted = true;
    m->blocks[1].reverbSend = 0.0f;
    // The 7 is a marker that any write to the output would replace. It is set again further down
    // because the successful render overwrites it.
    std::vector<float> l = {7.0f}, r;
    std::vector<std::vector<float>> lines;
    EXPECT_FALSE(RenderReverbStem(*m, params, kRate, 0.2, 0.0, l, r, nullptr));
    EXPECT_FALSE(RenderReverbStem(*m, params, kRate, 0.2, 0.0, l, r, &lines));
    EXPECT_EQ(l, std::vector<float>{7.0f}) << "left untouched";
    EXPECT_TRUE(lines.empty());
    m->blocks[1].reverbSend = 0.5f;
    EXPECT_TRUE(RenderReverbStem(*m, params, kRate, 0.2, 0.0, l, r, &lines));
    EXPECT_GT(Energy(l), 0.0);
    m->cacheReady = false;
    l = {7.0f};
    EXPECT_FALSE(RenderReverbStem(*m, params, kRate, 0.2, 0.0, l, r, nullptr));
    EXPECT_EQ(l, std::vector<float>{7.0f}) << "left untouched";
    m->cacheReady = true;
    EXPECT_FALSE(RenderReverbStem(*m, params, kRate, 0.0, 0.0, l, r, nullptr));
}

TEST(ReverbBed, AmbiXVirtualSources)
{
    // Source k is an impulse at frame k.
    std::vector<std::vector<float>> extra(8, std::vector<float>(16, 0.0f));
    for (int k = 0; k < 8; k++)
        extra[(size_t)k][(size_t)k] = 1.0f;
    const Downmix::TargetLayout ambix = Downmix::TargetRef(3);
    std::vector<std::vector<float>> seats(4, std::vector<float>(16, 0.0f));
    AccumulateReverbBed(extra, 16, ambix, seats);
    const double az[8] = {22.5, -22.5, 67.5, -67.5, 112.5, -112.5, 157.5, -157.5};
    for (int k = 0; k < 8; k++) {
        // Elevations alternate between 12 and 28 degrees. For source 0 at 22.5 and 12 degrees the
        // four channels are 0.5, 0.187, 0.104 and 0.452.
        const double a = az[k] * kPi / 180.0, e = (k % 2 == 0 ? 12.0 : 28.0) * kPi / 180.0;
        EXPECT_NEAR(seats[0][(size_t)k], 0.5, 1e-6) << k;
        EXPECT_NEAR(seats[1][(size_t)k], 0.5 * std::sin(a) * std::cos(e), 1e-6) << k;
        EXPECT_NEAR(seats[2][(size_t)k], 0.5 * std::sin(e), 1e-6) << k;
        EXPECT_NEAR(seats[3][(size_t)k], 0.5 * std::cos(a) * std::cos(e), 1e-6) << k;
    }

    // On 5.1 the ring keeps each source's power and never feeds the LFE.
    const Downmix::TargetLayout l51 = Downmix::TargetRef(1);
    std::vector<std::vector<float>> bed(6, std::vector<float>(16, 0.0f));
    AccumulateReverbBed(extra, 16, l51, bed);
    for (int k = 0; k < 8; k++) {
        double e = 0.0;
        for (int s = 0; s < 6; s++)
            e += (double)bed[(size_t)s][(size_t)k] * bed[(size_t)s][(size_t)k];
        // Each source enters at 0.5, so its power over the seats is 0.5^2 = 0.25 wherever it sits
        // on the ring.
        EXPECT_NEAR(e, 0.25, 1e-5) << k;
        EXPECT_EQ(bed[3][(size_t)k], 0.0f);
    }
}

TEST(DiffuseBed, HighComplementAt250Hz)
{
    struct Case {
        double hz;
        double db;
        double tolerance;
    };
    // The levels fit the signal minus a second-order Butterworth low-pass at 250 Hz. At 250 Hz
    // itself that leaves a factor of sqrt(3/2), or +1.8 dB, so the boost there is expected.
    const Case cases[] = {{50.0, -10.9, 0.1}, {100.0, -4.7, 0.1}, {250.0, 1.8, 0.1}, {5000.0, 0.0, 0.1}};
    const Downmix::TargetLayout ambix = Downmix::TargetRef(3);
    for (const Case& c : cases) {
        const int n = kRate * 2;
        std::vector<float> l((size_t)n), r((size_t)n);
        for (int i = 0; i < n; i++)
            l[(size_t)i] = r[(size_t)i] = (float)std::sin(2.0 * kPi * c.hz * i / kRate);
        std::vector<std::vector<float>> seats(4, std::vector<float>((size_t)n, 0.0f));
        AccumulateDiffuseBed(l.data(), r.data(), n, kRate, ambix, seats);
        // After the filter settles, against the sine's mean square of 0.5.
        const double ms = Energy(l, (size_t)kRate) / (double)kRate;
        EXPECT_NEAR(10.0 * std::log10(ms / 0.5), c.db, c.tolerance) << c.hz << " Hz";
        EXPECT_GT(Energy(seats[0]), 0.0);
    }
}

TEST(DiffuseBed, FiveOneSpreadsBothHalos)
{
    // A burst in the left halo only: with lossless all-passes each seat ends
    // with K^2 p^2 of its high part's energy, p = sin(azimuth) / 2 + 1/2.
    const int n = kRate / 2;
    std::vector<float> l((size_t)n, 0.0f), r((size_t)n, 0.0f);
    // The burst ends after 2000 of 24000 frames, which leaves the all-passes time to ring out;
    // energy cut off at the end would be missing from the seats.
    for (int i = 0; i < 2000; i++)
        l[(size_t)i] = (float)std::sin(2.0 * kPi * 3000.0 * i / kRate) * (float)std::sin(kPi * i / 2000.0);
    const std::vector<float> original = l;
    std::vector<std::vector<float>> none;
    AccumulateDiffuseBed(l.data(), r.data(), n, kRate, Downmix::TargetRef(1), none);
    EXPECT_EQ(l, original) << "without seats nothing happens, the halo included";
    std::vector<std::vector<float>> seats(6, std::vector<float>((size_t)n, 0.0f));
    AccumulateDiffuseBed(l.data(), r.data(), n, kRate, Downmix::TargetRef(1), seats);
    // Read after the call, so this is the energy of the high part and not of the original burst.
    const double in = Energy(l);
    const double deg[6] = {30, -30, 0, 0, 110, -110};
    for (int s = 0; s < 6; s++) {
        if (s == 3) {
            EXPECT_EQ(Energy(seats[3]), 0.0) << "LFE untouched";
            continue;
        }
        const double p = std::sin(deg[s] * kPi / 180.0) * 0.5 + 0.5;
        // K^2 is 0.2. The left front at 30 degrees has p = 0.75 and gets 0.1125 of the energy, the
        // right front has p = 0.25 and gets 0.0125.
        EXPECT_NEAR(Energy(seats[(size_t)s]) / in, 0.2 * p * p, 2e-3) << s;
    }
    EXPECT_NEAR(Energy(seats[2]) / in, 0.2 * 0.25, 2e-3) << "C takes half of each halo";
}

// The render's index of blocks by where they sound: a buffer gathers every
// block it can reach, in list order, and few besides; and the render through
// it gives the bits of a walk over every block.
#include "audio/cache/AudioMixerState.h"
#include "audio/cache/BlockIndex.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <vector>

namespace {

struct Place {
    float start, nominal, duration;
    bool live;
};

// What the render's per-block test lets through for a buffer over [t0, t1):
// either start (the declutter bypass plays the nominal one), a live edit
// always.
bool Reaches(const Place& p, double t0, double t1)
{
    if (p.live)
        return true;
    for (const float s : {p.start, p.nominal}) {
        const double a = (double)s, e = a + (double)p.duration;
        if (!(e <= t0 || a >= t1))
            return true;
    }
    return false;
}

std::vector<BlockIndex::Span> SpansOf(const std::vector<Place>& places)
{
    std::vector<BlockIndex::Span> spans;
    for (const Place& p : places)
        spans.push_back(BlockIndex::SpanOf(p.start, p.nominal, p.duration, p.live));
    return spans;
}

// A two-hour session: short spots, a few long beds, declutter offsets, and
// the odd places a session can hold.
std::vector<Place> Session(int count)
{
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> when(0.0f, 7200.0f), len(0.2f, 6.0f), shift(-0.5f, 0.5f);
    std::vector<Place> places;
    for (int i = 0; i < count; i++) {
        const float t = when(rng);
        float d = len(rng);
        if (i % 500 == 3)
            d = 1800.0f;
        const float s = i % 7 == 0 ? t + shift(rng) : t;
        places.push_back({s, t, d, false});
    }
    const float inf = std::numeric_limits<float>::infinity();
    places[10] = {100.0f, 100.0f, -2.0f, false};                                        // reaches back
    places[11] = {std::numeric_limits<float>::quiet_NaN(), 5.0f, 1.0f, false};        // plays everywhere
    places[12] = {inf, inf, 1.0f, false};
    places[13] = {3000.0f, 3000.0f, 1.0f, true};                                       // a live edit
    places[14] = {0.0f, 0.0f, 0.0f, false};                                            // no length
    places[15] = {7200.0f - 1e-3f, 7200.0f - 1e-3f, 1e-3f, false};                     // at the very end
    return places;
}

// Checks one buffer: everything that reaches it is gathered, in order and once.
void ExpectGathers(BlockIndex& index, const std::vector<Place>& places, int32_t listed, double t0, double t1,
                   int32_t& gathered)
{
    const int32_t* out = nullptr;
    int32_t n = 0;
    ASSERT_TRUE(index.Gather(t0, t1, listed, out, n)) << t0;
    gathered = n;
    for (int32_t k = 1; k < n; k++)
        ASSERT_LT(out[k - 1], out[k]) << "in list order, once each, at " << t0;
    for (int32_t i = 0; i < listed; i++) {
        if (Reaches(places[(size_t)i], t0, t1)) {
            ASSERT_TRUE(std::binary_search(out, out + n, i)) << "block " << i << " missed at " << t0;
        }
    }
}

} // namespace

TEST(BlockIndex, ABufferGathersWhatItReachesAndLittleElse)
{
    const std::vector<Place> places = Session(20000);
    std::unique_ptr<BlockIndex> index = BlockIndex::Build(SpansOf(places));
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> at(-10.0, 7300.0);
    int32_t most = 0;
    for (int k = 0; k < 3000; k++) {
        // Buffers from 64 to 8192 frames at 48 kHz, anywhere and at the
        // places' own edges.
        double t0 = k % 3 == 0 ? (double)places[(size_t)k % places.size()].start : at(rng);
        if (!std::isfinite(t0))
            t0 = 1.0;
        const double t1 = t0 + (double)(64 << (k % 8)) / 48000.0;
        int32_t n = 0;
        ExpectGathers(*index, places, (int32_t)places.size(), t0, t1, n);
        if (HasFatalFailure())
            return;
        most = std::max(most, n);
    }
    // About 25 spots a second sound at once here, and the beds.
    EXPECT_LT(most, 400) << "a buffer visits the blocks near it, not the session";
}

TEST(BlockIndex, MovedAndAppendedBlocksAreFoundAndAFullListAsksForARebuild)
{
    std::vector<Place> places = Session(5000);
    std::unique_ptr<BlockIndex> index = BlockIndex::Build(SpansOf(places));
    // Moves: a nudge within its bucket, a drag across the session, a block
    // turned live, a block made long.
    const struct {
        int block;
        Place now;
        bool noted; // whether it goes to the moved list
    } moves[] = {
        {20, {places[20].start + 0.001f, places[20].nominal + 0.001f, places[20].duration, false}, false},
        {21, {6500.0f, 6500.0f, 2.0f, false}, true},
        {22, {places[22].start, places[22].nominal, places[22].duration, true}, true},
        {23, {places[23].start, places[23].nominal, 4000.0f, false}, true},
    };
    for (const auto& m : moves) {
        places[(size_t)m.block] = m.now;
        const size_t before = index->moved.size();
        const BlockIndex::Span s = SpansOf({m.now})[0];
        EXPECT_TRUE(index->NoteMoved(m.block, s));
        EXPECT_EQ(index->moved.size() - before, m.noted ? 1u : 0u) << "block " << m.block;
        EXPECT_TRUE(index->Covers(m.block, s));
        EXPECT_TRUE(index->NoteMoved(m.block, s)) << "noting again takes no room";
    }
    // Two blocks appended since the build.
    places.push_back({6500.5f, 6500.5f, 1.0f, false});
    places.push_back({10.0f, 10.0f, 1.0f, false});
    for (const double t0 : {6500.0, 6501.0, 3000.0, 10.2, 4000.0}) {
        int32_t n = 0;
        ExpectGathers(*index, places, (int32_t)places.size(), t0, t0 + 0.0107, n);
    }
    EXPECT_FALSE(index->Crowded((int32_t)places.size()));
    const int32_t* out = nullptr;
    int32_t n = 0;
    EXPECT_FALSE(index->Gather(10.0, 10.01, 4000, out, n)) << "a shorter list than it knows";
    EXPECT_FALSE(index->Gather(10.0, 20.0, (int32_t)places.size(), out, n)) << "a buffer over many buckets";

    // Every block dragged far away: the list fills, and then it must go.
    bool fits = true;
    for (int i = 100; i < 5000 && fits; i++)
        fits = index->NoteMoved(i, BlockIndex::SpanOf(7000.0f, 7000.0f, 1.0f, false));
    EXPECT_FALSE(fits);
    EXPECT_TRUE(index->Crowded((int32_t)places.size()));
}

namespace {

constexpr int kLowRate = 8000;

// A mixer with `count` short blocks over ten minutes, every kind of block
// the render's test treats apart: muted, evicted, live, soloed later, on a
// muted bus, at declutter offsets.
std::unique_ptr<AudioMixerState> Sounding(int count)
{
    auto m = std::make_unique<AudioMixerState>();
    m->sampleRate = kLowRate;
    InitReverbUnit(*m->reverbUnit, kLowRate);
    m->limiterAttack = 1.0f - std::exp(-1.0f / (0.002f * kLowRate));
    m->limiterRelease = 1.0f - std::exp(-1.0f / (0.2f * kLowRate));
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> when(0.0f, 600.0f), len(0.1f, 3.0f);
    for (int i = 0; i < count; i++) {
        CachedAudio b;
        b.overviewPeak = std::vector<float>();
        b.overviewRms = std::vector<float>();
        b.nominalStart = when(rng);
        b.start = b.nominalStart + (i % 5 == 0 ? 0.3f : 0.0f);
        b.duration = i % 300 == 1 ? 120.0f : len(rng);
        b.frames = (int32_t)(std::min(b.duration, 2.0f) * kLowRate);
        b.left.resize((size_t)b.frames);
        for (int k = 0; k < b.frames; k++)
            b.left[(size_t)k] = 0.02f * (float)std::sin(0.001 * (double)(k * (i % 50 + 1)));
        if (i % 2) {
            b.stereo = true;
            b.right = b.left;
        }
        b.panX = (float)(i % 5) * 0.4f - 0.8f;
        b.bus = i % 4;
        b.eventIndex = i;
        b.uid = i + 1;
        b.reverbSend = 0.2f;
        b.muted = i % 17 == 0;
        b.evicted = i % 19 == 0;
        b.liveEdit = i % 97 == 5;
        b.liveRate = 1.1f;
        m->blocks.push_back(std::move(b));
        m->blockFadeIn.push_back(0.02f);
        m->blockFadeOut.push_back(0.03f);
    }
    m->busMute[3] = true;
    m->cacheReady = true;
    m->playing = true;
    return m;
}

} // namespace

TEST(BlockIndex, TheRendersThroughItGiveTheBitsOfTheWholeWalk)
{
    for (const bool multi : {false, true}) {
        SCOPED_TRACE(multi ? "the 5.1 monitor render" : "the stereo render");
        std::unique_ptr<AudioMixerState> indexed = Sounding(2000), walked = Sounding(2000);
        for (AudioMixerState* m : {indexed.get(), walked.get()})
            if (multi) {
                m->InitMonitor();
                m->monitorLayout = Downmix::kTarget51;
            }
        indexed->PublishBlockIndex();
        ASSERT_TRUE(indexed->blockIndex);
        ASSERT_FALSE(walked->blockIndex);

        const int channels = multi ? 6 : 2;
        std::vector<float> a((size_t)channels * 512), b((size_t)channels * 512);
        const auto render = [&](AudioMixerState& m, std::vector<float>& out) {
            if (multi)
                m.RenderMulti(out.data(), channels, 512);
            else
                m.Render(out.data(), out.data() + 512, 512);
        };
        std::mt19937 rng(9);
        std::uniform_int_distribution<int64_t> seek(0, 600 * kLowRate);
        float loudest = 0.0f;
        // Each stage changes both mixers alike before its buffers: the index
        // is told of what moved, the walk is not.
        for (int stage = 0; stage < 8; stage++) {
            for (AudioMixerState* m : {indexed.get(), walked.get()}) {
                std::lock_guard<std::mutex> lock(m->cacheMutex);
                if (stage == 1) { // a drag of a few blocks across the session
                    for (size_t i = 40; i < 60; i++) {
                        m->blocks[i].start += 250.0f;
                        m->blocks[i].nominalStart += 250.0f;
                        m->NoteBlockMovedLocked(i);
                    }
                } else if (stage == 2) { // a block appended, a live edit started
                    CachedAudio c = m->blocks[7];
                    c.start = c.nominalStart = 300.0f;
                    c.uid = 99999;
                    m->blocks.push_back(std::move(c));
                    m->blockFadeIn.push_back(0.02f);
                    m->blockFadeOut.push_back(0.03f);
                    m->blocks[8].liveEdit = true;
                    m->NoteBlockMovedLocked(8);
                } else if (stage == 3) {
                    m->deconBypass = m->deconBypassWanted = true;
                } else if (stage == 4) {
                    m->deconBypass = m->deconBypassWanted = false;
                    m->soloBlock = 41;
                } else if (stage == 5) {
                    m->soloBlock = -1;
                } else if (stage == 6) { // a pass that keeps every block and moves some (an undo)
                    m->KeepBlocksLocked([](CachedAudio& b, float&, float&) {
                        if (b.uid % 40 == 3) {
                            b.start += 120.0f;
                            b.nominalStart += 120.0f;
                        }
                        return true;
                    });
                } else if (stage == 7) { // a pass that takes blocks out
                    m->KeepBlocksLocked([](CachedAudio& b, float, float) { return b.uid % 50 != 7; });
                }
            }
            if (stage == 6) {
                EXPECT_TRUE(indexed->blockIndex) << "a pass that only moves blocks keeps the index";
            }
            if (stage == 7) {
                EXPECT_FALSE(indexed->blockIndex) << "blocks taken out: the render walks every block";
                indexed->RefreshBlockIndex();
            }
            for (int k = 0; k < 200; k++) {
                int64_t to = k % 50 == 0 ? seek(rng) : -1;
                if (stage == 4 && k == 0)
                    to = (int64_t)(indexed->blocks[41].start * kLowRate);
                if (to >= 0) {
                    indexed->pendingSeek = to;
                    walked->pendingSeek = to;
                }
                render(*indexed, a);
                render(*walked, b);
                ASSERT_EQ(std::memcmp(a.data(), b.data(), sizeof(float) * a.size()), 0)
                    << "stage " << stage << " buffer " << k;
                for (float v : a)
                    loudest = std::max(loudest, std::fabs(v));
            }
        }
        EXPECT_GT(loudest, 0.001f) << "the session was heard";
        EXPECT_TRUE(indexed->blockIndex) << "built again after the blocks were taken out";
    }
}

// Going live: plan windows rendered for workers equal what the audio thread
// plays, trimming to the played frames, and the conditions under which a
// block gives up its samples.
#include "audio/cache/AudioMixerState.h"
#include "audio/cache/DecodedAudioCache.h"
#include "audio/stream/PageHold.h"
#include "audio/stream/PagedCache.h"
#include "model/ResultBlock.h"
#include "tests/support/FakePages.h"
#include "tests/support/TestEnv.h"
#include "tests/support/WavFixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

namespace {

// The WAV fixtures below are written at this rate too, so the blocks that go live on them play
// without rate conversion.
constexpr int kRate = 48000;
using Paged::kPageFrames;

// Sample formula shared by the fake pages, the in-memory reads and the WAV files, so every backing
// must agree. The step of 0.01 that wraps after seven frames makes a shift by one frame visible,
// since the slow sine moves by less than 0.0013 per frame; the phase of 0.9 per channel exposes
// swapped channels.
float Src(int64_t i, int c) { return 0.4f * (float)std::sin(0.0031 * (double)i + 0.9 * c) + 0.01f * (float)(i % 7); }

// Eight chunks with crossfades of several lengths, some reaching back over
// more than one chunk.
CachedAudio EightChunks()
{
    CachedAudio b;
    const int32_t L[8] = {30000, 9000, 4000, 3000, 20000, 15000, 8000, 40000};
    const int32_t X[8] = {0, 2000, 3000, 2500, 1000, 6000, 4000, 3000};
    // Chunk k reads from source frame 1000 + 23000 * k. The last one covers 162000 to 202000,
    // inside the 260000 frames the tests supply.
    for (int k = 0; k < 8; k++)
        b.AddFillChunk(1000 + 23000 * k, L[k], X[k]);
    b.VIndex();
    // A chunk adds its length less the crossfade it shares with earlier audio: 129000 - 21500 =
    // 107500 frames.
    int64_t net = 0;
    for (const auto& c : b.chunks)
        net += (int64_t)c.l - c.x;
    b.planFrames = (int32_t)net;
    b.playFrames = b.planFrames;
    b.streamed = true;
    b.stereo = true;
    return b;
}

// A stereo or mono source with all its pages resident before a test reads it. With no readers a
// missing page would never arrive by itself, and nothing pumps this cache, so no page is dropped
// either.
struct Pages {
    Paged::Cache cache;
    std::shared_ptr<Paged::Source> src;
    Pages(int64_t frames, int channels) : src(FakePages::Open(frames, channels, kRate, Src))
    {
        // Set before the source is adopted, so no background reader takes part and the results
        // don't depend on timing.
        cache.readerCount = 0;
        cache.Adopt("live", src);
        for (int p = 0; p < src->pageCount; p++)
            cache.GetSync(src, p, true);
    }
};

// The same samples as the fake pages, held as one whole read. A mono read leaves the right channel
// empty instead of copying the left into it.
std::shared_ptr<const RawAudioEntry> MemRead(int64_t frames, bool stereo)
{
    auto e = std::make_shared<RawAudioEntry>();
    for (int64_t i = 0; i < frames; i++) {
        e->left.push_back(Src(i, 0));
        if (stereo)
            e->right.push_back(Src(i, 1));
    }
    e->stereo = stereo;
    e->rate = kRate;
    e->frames = (int32_t)frames;
    return e;
}

} // namespace

// Plan windows from anywhere (inside a crossfade several chunks deep, at
// the ends, across pages) equal the audio thread's frames, from pages and
// from an in-memory read, mono and stereo.
TEST(LiveBlocks, ReplayWindowEqualsTheFramesTheAudioThreadPlays)
{
    Pages pages(260000, 2);
    // Pass 0 reads stereo pages, pass 1 a stereo read in memory, and pass 2 a mono one.
    for (int from = 0; from < 3; from++) {
        CachedAudio b = EightChunks();
        if (from == 0)
            b.stream = pages.src;
        else
            b.memStream = MemRead(260000, from == 1);
        const bool stereo = from != 2;
        b.stereo = stereo;
        AudioMixerState::PageHold hold(b.stream, nullptr);
        const long long src = AudioMixerState::PlanSourceFrames(b);
        // Chunk 5 starts at chunkStarts[5]; its crossfade covers chunks 3 and 4 too.
        const long long in5 = b.chunkStarts[5] + 100;
        // The windows begin at 0, 51600, 35499, 65530 and 107000. Frame 35499 is one before chunk
        // 3 starts, where chunk 1 still runs to 37000 and chunk 2 to 38000, so three chunks sound
        // together. The cap of planFrames + 10 lets the last windows run past the plan's end,
        // where both renders must still agree.
        for (long long begin : {0LL, in5, (long long)b.chunkStarts[3] - 1, 65530LL, (long long)b.planFrames - 500}) {
            const long long end = std::min<long long>(begin + 70000, b.planFrames + 10);
            std::vector<float> l, r;
            AudioMixerState::ReplayWindow(b, hold, src, stereo, begin, end, l, r);
            ASSERT_EQ(l.size(), (size_t)(end - begin));
            // Restarted for each window and then carried from frame to frame, as VFrame is asked
            // for rising frames.
            int32_t cursor = 0;
            for (long long f = begin; f < end; f++) {
                float el, er;
                b.VFrame((int32_t)f, el, er, cursor);
                // Exact equality, not a tolerance: a worker's render has to match the audio
                // thread's to the last bit.
                ASSERT_EQ(l[(size_t)(f - begin)], el) << from << " " << f;
                if (stereo) {
                    ASSERT_EQ(r[(size_t)(f - begin)], er) << from << " " << f;
                }
            }
            if (!stereo) {
                EXPECT_TRUE(r.empty());
            }
        }
    }
}

// At a varispeed ratio a played window equals the same range materialised.
TEST(LiveBlocks, PlayedWindowFollowsTheRatio)
{
    Pages pages(260000, 2);
    // Played frames are plan frames divided by the ratio: 107500 become 71666 at 1.5 and 134375 at
    // 0.8. The window at 30000 therefore starts near plan frame 45000 or 24000; at 1.5 it runs on
    // across the start of chunk 5 at 51500.
    for (double ratio : {1.5, 0.8}) {
        CachedAudio b = EightChunks();
        b.stream = pages.src;
        b.varispeed = ratio;
        b.playFrames = (int32_t)(b.planFrames / ratio);
        AudioMixerState::PageHold hold(b.stream, nullptr);
        // Declared outside the window loop, so later windows start with the contents of earlier
        // ones and must overwrite them.
        std::vector<float> l, r, sl, sr, el(5000), er(5000), xl, xr;
        for (long long begin : {0LL, 30000LL, (long long)b.playFrames - 5000}) {
            AudioMixerState::PlayedWindow(b, hold, pages.src->frames, true, begin, begin + 5000, l, r, sl, sr);
            b.MaterializeRange(el.data(), er.data(), begin, 5000, xl, xr);
            for (size_t i = 0; i < 5000; i++) {
                ASSERT_NEAR(l[i], el[i], 1e-6) << ratio << " " << begin + (long long)i;
                ASSERT_NEAR(r[i], er[i], 1e-6) << ratio << " " << begin + (long long)i;
            }
        }
    }
}

// The chunks start at 0, 900 and 1800 once their crossfades are taken off. With 1500 frames played
// the third is never heard and goes, and the second is cut to 1500 - 900 = 600 frames. The one
// splice left is the middle of the fade from 900 to 1000, given like its width as a fraction of
// the played length.
TEST(LiveBlocks, FitToPlayedFramesKeepsTheHeardChunks)
{
    CachedAudio b;
    b.chunks = {{0, 1000, 0}, {5000, 1000, 100}, {9000, 1000, 100}};
    b.left.assign(3000, 0.1f);
    b.FitToPlayedFrames(1500, 0.03f, false);
    ASSERT_EQ(b.fillChunks.size(), 2u);
    EXPECT_EQ(b.fillChunks[1].l, 600);
    ASSERT_EQ(b.spliceAt.size(), 1u);
    EXPECT_FLOAT_EQ(b.spliceAt[0], 950.0f / 1500.0f);
    EXPECT_FLOAT_EQ(b.spliceWidth[0], 100.0f / 1500.0f);
    EXPECT_EQ(b.frames, 1500);
}

// GoLive: only a planned, unpitched, unreversed block with a matching
// in-memory read gives up its samples; every other block releases the read.
TEST(LiveBlocks, GoLiveConditions)
{
    // A block that meets every condition: its plan comes to 30000 + 20000 - 1000 = 49000 frames,
    // the length of its samples. Those are a constant 0.2, unlike the read, so going live
    // unpitched can't depend on comparing the two.
    auto planned = [] {
        CachedAudio b;
        b.chunks = {{0, 30000, 0}, {50000, 20000, 1000}};
        b.planned = true;
        b.stereo = true;
        std::vector<float> l, r;
        b.memStream = MemRead(100000, true);
        b.left.assign(49000, 0.2f);
        b.right.assign(49000, 0.2f);
        b.frames = 49000;
        return b;
    };
    ResultBlock r;
    {
        CachedAudio b = planned();
        AudioMixerState::GoLive(b, r, kRate, false);
        EXPECT_TRUE(b.streamed);
        EXPECT_TRUE(b.left.empty() && b.right.empty());
        // The block never set planFrames, so GoLive has to derive it from the chunks.
        EXPECT_EQ(b.planFrames, 49000);
        ASSERT_EQ(b.chunkStarts.size(), 2u);
        EXPECT_EQ(b.chunkStarts[1], 29000);
        EXPECT_TRUE(b.memStream);
        EXPECT_FALSE(b.stream);
    }
    struct Case {
        const char* what;
        std::function<void(CachedAudio&, ResultBlock&)> spoil;
    };
    // Each case breaks one condition on a fresh block, so a refusal can only come from that
    // condition.
    for (const Case& c : {Case{"no chunks", [](CachedAudio& b, ResultBlock&) { b.chunks.clear(); }},
                          Case{"reversed", [](CachedAudio&, ResultBlock& r) { r.reversed = true; }},
                          Case{"pitched", [](CachedAudio&, ResultBlock& r) { r.pitchShift = 0.02f; }},
                          Case{"not planned", [](CachedAudio& b, ResultBlock&) { b.planned = false; }},
                          Case{"mono read", [](CachedAudio& b, ResultBlock&) { b.memStream = MemRead(100000, false); }}}) {
        CachedAudio b = planned();
        ResultBlock res;
        c.spoil(b, res);
        AudioMixerState::GoLive(b, res, kRate, true);
        EXPECT_FALSE(b.streamed) << c.what;
        EXPECT_EQ(b.left.size(), 49000u) << c.what;
        // A refused block plays from its own samples, so keeping the read would only hold memory.
        EXPECT_FALSE(b.memStream) << c.what;
    }
}

// With paged streaming a live block moves to the file's page source when it
// delivers the same channels; a mono file leaves a stereo read in memory.
TEST(LiveBlocks, GoLiveMovesToPagesWhenTheyMatch)
{
    const std::string dir = TestEnv::MakeScratchDir("golive");
    for (int channels : {2, 1}) {
        const std::string path = dir + "/f" + std::to_string(channels) + ".wav";
        ASSERT_TRUE(WavFixture::Write(path, WavFixture::FloatSpec(channels, 48000, 100000, Src)));
        ResultBlock r;
        r.filepath = path;
        r.fmt = 1;
        CachedAudio b;
        b.chunks = {{0, 30000, 0}, {50000, 20000, 1000}};
        b.planned = true;
        b.stereo = true;
        b.memStream = MemRead(100000, true);
        b.left.assign(49000, 0.2f);
        b.right.assign(49000, 0.2f);
        AudioMixerState::GoLive(b, r, kRate, true);
        EXPECT_TRUE(b.streamed);
        // Exactly one backing remains: pages for the stereo file, the read for the mono one.
        EXPECT_EQ((bool)b.stream, channels == 2);
        EXPECT_EQ((bool)b.memStream, channels != 2);
    }
}

// A varispeeded block goes live at its ratio only when its live render
// equals its samples; out-of-range requests do nothing.
TEST(LiveBlocks, GoLivePitchedOnlyWhenTheRendersMatch)
{
    const std::string path = TestEnv::MakeScratchDir("pitched") + "/src.wav";
    ASSERT_TRUE(WavFixture::Write(path, WavFixture::FloatSpec(2, 48000, 200000, Src)));
    ResultBlock r;
    r.filepath = path;
    r.fmt = 1;
    // Nets 60000 + 50000 - 3000 = 107000 plan frames, which at 1.25 play as 85600.
    const std::vector<CachedAudio::FillChunk> plan = {{0, 60000, 0}, {90000, 50000, 3000}};
    const int32_t planFrames = 107000;
    const double ratio = 1.25;
    // Renders the plan at normal speed, strips all streaming state, then varispeeds the samples.
    // What comes back is a plain pitched block, so anything live about it later was set by
    // GoLivePitched.
    auto pitched = [&] {
        CachedAudio b;
        b.stream = Paged::Cache::Get().Acquire(path, kRate, true, Paged::Mix, 0);
        b.stereo = true;
        b.chunks = plan;
        b.planFrames = planFrames;
        b.VIndex();
        b.streamed = true;
        b.MaterializePlanInto(b.left, b.right, planFrames);
        b.streamed = false;
        b.stream.reset();
        b.chunks.clear();
        b.chunkStarts.clear();
        // The length going into the varispeed is the plan's; the played length replaces it only
        // afterwards.
        b.frames = planFrames;
        AudioMixerState::VarispeedLanczos(b, ratio, (int)(planFrames / ratio + 0.5));
        b.frames = (int32_t)(planFrames / ratio + 0.5);
        return b;
    };
    {
        CachedAudio b = pitched();
        // Copied first, because going live empties the block's samples.
        const std::vector<float> before = b.left;
        AudioMixerState::GoLivePitched(b, r, kRate, planFrames, ratio, plan);
        ASSERT_TRUE(b.streamed);
        EXPECT_TRUE(b.left.empty());
        EXPECT_EQ(b.varispeed, ratio);
        EXPECT_EQ(b.playFrames, b.frames);
        std::vector<float> l, rr;
        b.MaterializeInto(l, rr, b.frames);
        double worst = 0.0;
        for (size_t i = 0; i < l.size(); i++)
            worst = std::max(worst, (double)std::fabs(l[i] - before[i]));
        EXPECT_LE(worst, 1e-6);
    }
    {
        CachedAudio b = pitched();
        // One sample ten frames from the end is enough to refuse, so a comparison of the beginning
        // alone would fail here.
        b.left[(size_t)b.frames - 10] += 0.01f; // the end no longer matches
        AudioMixerState::GoLivePitched(b, r, kRate, planFrames, ratio, plan);
        EXPECT_FALSE(b.streamed);
        EXPECT_FALSE(b.left.empty());
    }
    // One argument is out of range each time: a ratio of 4.5 with the right length, then 64 frames
    // with the right ratio.
    for (auto [frames, ratioTried] : {std::pair<int, double>{planFrames, 4.5}, {64, 1.25}}) {
        CachedAudio b = pitched();
        AudioMixerState::GoLivePitched(b, r, kRate, frames, ratioTried, plan);
        EXPECT_FALSE(b.streamed);
    }
}

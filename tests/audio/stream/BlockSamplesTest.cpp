#include "audio/cache/CachedAudio.h"
#include "audio/cache/DecodedAudioCache.h"
#include "audio/stream/PagedCache.h"
#include "dsp/Lanczos16.h"
#include "dsp/XfGains.h"
#include "tests/support/FakePages.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using Paged::Cache;
using Paged::kPageFrames;
using Paged::Page;
using Paged::Source;

// Source sample of frame i, channel c: distinct everywhere, so a read from
// the wrong frame, channel or chunk shows.
float Src(int64_t i, int c) { return (float)std::sin(0.001 * (double)i + 1.3 * c) * (c ? 0.5f : 1.0f); }

constexpr int64_t kSrcFrames = 3 * (int64_t)kPageFrames + 5000;

struct Fixture {
    Cache cache;
    std::shared_ptr<Source> src;
    std::shared_ptr<RawAudioEntry> mem = std::make_shared<RawAudioEntry>();

    explicit Fixture(int channels = 2)
        : src(FakePages::Open(kSrcFrames, channels, 48000, Src, FakePages::LastPage::Short))
    {
        cache.readerCount = 0;
        cache.Adopt("fixture", src);
        mem->frames = (int32_t)kSrcFrames;
        for (int64_t i = 0; i < kSrcFrames; i++) {
            mem->left.push_back(Src(i, 0));
            if (channels > 1)
                mem->right.push_back(Src(i, 1));
        }
        mem->stereo = channels > 1;
    }
    void PublishAll()
    {
        for (int p = 0; p < src->pageCount; p++)
            cache.GetSync(src, p, true);
    }
};

// Chunks laid end to end as the builders lay them: each begins x frames
// before the end of the one before.
void Plan(CachedAudio& b, std::initializer_list<CachedAudio::FillChunk> cs)
{
    int64_t pos = 0;
    for (const auto& c : cs) {
        b.AddFillChunk(c.s, c.l, c.x);
        b.chunkStarts.push_back(pos - c.x);
        pos += (int64_t)c.l - c.x;
    }
    b.planFrames = (int32_t)pos;
    b.playFrames = (int32_t)pos;
    b.streamed = true;
    b.stereo = true;
}

// Chunk 0 at 1000; chunk 1 from page 1 with a 400-frame crossfade; chunk 2
// runs past the end of the source under and after its crossfade; chunk 3
// starts before the source; chunk 4 crosses two page boundaries.
void StandardPlan(CachedAudio& b)
{
    Plan(b, {{1000, 5000, 0},
             {70000, 8000, 400},
             {(int32_t)kSrcFrames - 100, 1000, 300},
             {-50, 600, 100},
             {kPageFrames - 2000, kPageFrames + 4000, 500}});
}

float Xf(float in, float out, int64_t j, int x)
{
    float gi, go;
    XfGains((float)j / (float)x, gi, go);
    return in * gi + out * go;
}

} // namespace

TEST(BlockSamples, FrameValuesThroughCrossfadesAndPastTheSource)
{
    for (bool paged : {true, false}) {
        Fixture fx;
        fx.PublishAll();
        CachedAudio b;
        StandardPlan(b);
        if (paged)
            b.stream = fx.src;
        else
            b.memStream = fx.mem;
        // Chunk starts: 0, 4600, 12300, 13200, 13300; plan 82836 frames.
        ASSERT_EQ(b.chunkStarts, (std::vector<int64_t>{0, 4600, 12300, 13200, 13300}));
        ASSERT_EQ(b.planFrames, 82836);
        const int64_t e2 = kSrcFrames - 100; // chunk 2's first source frame
        struct Case {
            int32_t frame;
            float l;
        };
        const Case cases[] = {
            {0, Src(1000, 0)},
            {4599, Src(5599, 0)},
            {4600, Xf(Src(70000, 0), Src(5600, 0), 0, 400)},
            {4799, Xf(Src(70199, 0), Src(5799, 0), 199, 400)},
            {5000, Src(70400, 0)},
            // Chunk 2's crossfade: in the source for 100 frames, then the
            // previous chunk alone.
            {12300 + 50, Xf(Src(e2 + 50, 0), Src(70000 + 12350 - 4600, 0), 50, 300)},
            {12300 + 150, Src(70000 + 12450 - 4600, 0)},
            // Past the source outside a crossfade: chunk 1 has ended, silence.
            {12300 + 600, 0.0f},
            // Chunk 3 reads before the source: its crossfade takes chunk 2
            // (which is past the source and silent), then source frame 0 on.
            {13200 + 40, 0.0f},
            {13200 + 50, Xf(Src(0, 0), 0.0f, 50, 100)},
            {13200 + 90, Xf(Src(40, 0), 0.0f, 90, 100)},
            {13300 + 499, Xf(Src(kPageFrames - 2000 + 499, 0), Src(549, 0), 499, 500)},
            {13300 + 2000, Src(kPageFrames, 0)},
            {82835, Src(kPageFrames - 2000 + 69535, 0)},
            {82836, 0.0f},
            {-1, 0.0f},
        };
        int32_t cursor = 0;
        // Forward, then backward (each read a jump back), then forward again.
        for (int pass = 0; pass < 3; pass++) {
            const size_t n = sizeof cases / sizeof cases[0];
            for (size_t i = 0; i < n; i++) {
                const Case& k = cases[pass == 1 ? n - 1 - i : i];
                float l = -9, r = -9;
                b.VFrame(k.frame, l, r, cursor);
                EXPECT_EQ(l, k.l) << "frame " << k.frame << " paged " << paged << " pass " << pass;
            }
        }
        // A forward step across several chunk starts lands on the last one.
        cursor = 0;
        float l, r;
        b.VFrame(13600, l, r, cursor);
        EXPECT_EQ(cursor, 4);
        b.VFrame(10, l, r, cursor);
        EXPECT_EQ(cursor, 0);
        EXPECT_EQ(r, Src(1010, 1));
    }
}

TEST(BlockSamples, MissingPagesReadSilentAndCountOnTheAudioThread)
{
    Fixture fx;
    CachedAudio b;
    StandardPlan(b);
    b.stream = fx.src;
    fx.cache.GetSync(fx.src, 0, true); // only page 0 resident
    const uint64_t before = Paged::Underruns.load();
    float l, r;
    int32_t cursor = 0;
    b.VFrame(100, l, r, cursor);
    EXPECT_EQ(l, Src(1100, 0));
    EXPECT_EQ(Paged::Underruns.load(), before);
    b.VFrame(5000, l, r, cursor); // page 1, both channels
    EXPECT_EQ(l, 0.0f);
    EXPECT_EQ(r, 0.0f);
    EXPECT_EQ(Paged::Underruns.load(), before + 2);

    EXPECT_TRUE(b.StreamPagesReady(0, 4600, false));
    EXPECT_FALSE(b.StreamPagesReady(4000, 4700, false));
    EXPECT_FALSE(b.StreamPagesReady(0, 5000, false));
    EXPECT_TRUE(b.StreamPagesReady(-100, 0, false));        // empty
    EXPECT_TRUE(b.StreamPagesReady(0, 100000, true));       // no native stream
    EXPECT_TRUE(b.StreamPagesReady(b.planFrames, b.planFrames + 5, false));
    fx.PublishAll();
    EXPECT_TRUE(b.StreamPagesReady(0, b.planFrames, false));

    // An inconsistent plan reads as silence and counts as ready.
    b.chunkStarts.pop_back();
    b.VFrame(100, l, r, cursor);
    EXPECT_EQ(l, 0.0f);
    EXPECT_TRUE(b.StreamPagesReady(0, 100, false));
}

TEST(BlockSamples, StereoBlockOverAMonoSourceHasASilentRight)
{
    Fixture fx(1);
    fx.PublishAll();
    for (bool paged : {true, false}) {
        CachedAudio b;
        StandardPlan(b);
        if (paged)
            b.stream = fx.src;
        else
            b.memStream = fx.mem;
        EXPECT_FALSE(b.SrcStereo());
        float l, r;
        int32_t cursor = 0;
        b.VFrame(200, l, r, cursor);
        EXPECT_EQ(l, Src(1200, 0));
        EXPECT_EQ(r, 0.0f);
        std::vector<float> ml, mr;
        b.MaterializeInto(ml, mr, 1000);
        ASSERT_EQ(mr.size(), 1000u);
        EXPECT_EQ(ml[200], Src(1200, 0));
        EXPECT_EQ(mr[200], 0.0f);
    }
}

// The render's run reads give exactly what frame reads give, underruns
// counted alike: paged and in memory, stereo and mono sources, every page
// resident or one missing, windows across crossfades, gaps, the source's end
// and both ends of the plan. A window read in place (VSpan) holds the same
// samples and counts nothing.
TEST(BlockSamples, RunReadsMatchFrameReads)
{
    for (int channels : {2, 1})
        for (bool paged : {true, false})
            for (bool missing : {false, true}) {
                if (missing && !paged)
                    continue;
                SCOPED_TRACE(testing::Message() << channels << " channels, paged " << paged << ", missing " << missing);
                Fixture fx(channels);
                for (int p = 0; p < fx.src->pageCount; p++)
                    if (!missing || p != 1)
                        fx.cache.GetSync(fx.src, p, true);
                CachedAudio b;
                StandardPlan(b);
                if (paged)
                    b.stream = fx.src;
                else
                    b.memStream = fx.mem;
                uint32_t seed = 5;
                int32_t runCursor = 0, frameCursor = 0, spanCursor = 0;
                int inPlace = 0;
                for (int w = 0; w < 300; w++) {
                    seed = seed * 1664525u + 1013904223u;
                    const int64_t first = (int64_t)(seed >> 8) % (b.planFrames + 400) - 200;
                    const int32_t count = 1 + (int32_t)((seed >> 3) % 3000);
                    std::vector<float> rl((size_t)count, -9.0f), rr((size_t)count, -9.0f);
                    const uint64_t u0 = Paged::Underruns.load();
                    b.VFrames(first, count, rl.data(), rr.data(), runCursor);
                    const uint64_t u1 = Paged::Underruns.load();
                    for (int32_t k = 0; k < count; k++) {
                        float l = -9.0f, r = -9.0f;
                        const int64_t f = first + k;
                        if (f >= INT32_MIN && f <= INT32_MAX)
                            b.VFrame((int32_t)f, l, r, frameCursor);
                        ASSERT_EQ(rl[(size_t)k], l) << "frame " << f;
                        ASSERT_EQ(rr[(size_t)k], r) << "frame " << f;
                    }
                    ASSERT_EQ(u1 - u0, Paged::Underruns.load() - u1) << "window at " << first;
                    const float* sl = nullptr;
                    const float* sr = nullptr;
                    const uint64_t u2 = Paged::Underruns.load();
                    if (b.VSpan(first, count, sl, sr, spanCursor)) {
                        inPlace++;
                        for (int32_t k = 0; k < count; k++) {
                            ASSERT_EQ(sl[k], rl[(size_t)k]) << "frame " << first + k;
                            if (b.SrcStereo()) {
                                ASSERT_EQ(sr[k], rr[(size_t)k]) << "frame " << first + k;
                            }
                        }
                    }
                    ASSERT_EQ(Paged::Underruns.load(), u2) << "window at " << first;
                }
                EXPECT_GT(inPlace, 0);
            }
}

// Materialising decodes pages privately and gives exactly what the audio
// thread reads frame by frame from resident pages.
TEST(BlockSamples, MaterialisingMatchesFrameReadsExactly)
{
    Fixture fx;
    CachedAudio b;
    StandardPlan(b);
    b.stream = fx.src;
    std::vector<float> ml, mr;
    b.MaterializeInto(ml, mr, 1 << 30);
    EXPECT_EQ(fx.cache.Snapshot().residentPages, 0u); // nothing published
    ASSERT_EQ((int32_t)ml.size(), b.planFrames);

    fx.PublishAll();
    int32_t cursor = 0;
    size_t diffs = 0;
    for (int32_t f = 0; f < b.planFrames; f++) {
        float l, r;
        b.VFrame(f, l, r, cursor);
        diffs += (l != ml[(size_t)f]) + (r != mr[(size_t)f]);
    }
    EXPECT_EQ(diffs, 0u);

    // Ranges (plan frames), across chunk starts, crossfades, page edges and
    // both ends of the plan.
    for (auto [first, count] : std::vector<std::pair<int64_t, int32_t>>{
             {0, 1}, {4500, 400}, {12250, 1200}, {13400, 3000}, {-20, 50}, {82826, 100}, {100, 65536}}) {
        std::vector<float> rl((size_t)count, -1.0f), rr((size_t)count, -1.0f), scl, scr;
        b.MaterializeRange(rl.data(), rr.data(), first, count, scl, scr);
        for (int32_t i = 0; i < count; i++) {
            const int64_t f = first + i;
            const bool in = f >= 0 && f < b.planFrames;
            EXPECT_EQ(rl[(size_t)i], in ? ml[(size_t)f] : 0.0f) << first << "+" << i;
            EXPECT_EQ(rr[(size_t)i], in ? mr[(size_t)f] : 0.0f) << first << "+" << i;
        }
        // Without a right buffer only the left is written.
        std::vector<float> only((size_t)count);
        b.MaterializeRange(only.data(), nullptr, first, count, scl, scr);
        EXPECT_EQ(only, rl);
    }

    // The in-memory source materialises the same samples.
    CachedAudio m;
    StandardPlan(m);
    m.memStream = fx.mem;
    std::vector<float> nl, nr;
    m.MaterializeInto(nl, nr, 1 << 30);
    EXPECT_EQ(nl, ml);
    EXPECT_EQ(nr, mr);
}

TEST(BlockSamples, VarispeedMaterialisesThePlanResampledAndWidensReadiness)
{
    Fixture fx;
    CachedAudio b;
    StandardPlan(b);
    b.stream = fx.src;
    b.varispeed = 1.5;
    b.playFrames = (int32_t)(b.planFrames / 1.5);
    std::vector<float> pl, pr, ml, mr;
    b.MaterializePlanInto(pl, pr, 1 << 30);
    b.MaterializeInto(ml, mr, 1 << 30);
    ASSERT_EQ((int32_t)ml.size(), b.playFrames);
    std::vector<float> el((size_t)b.playFrames), er((size_t)b.playFrames);
    Lanczos16::VariOut(1.5, (int64_t)pl.size(), pl.data(), pr.data(), 0, (int64_t)pl.size(), 0, b.playFrames,
                       el.data(), er.data());
    EXPECT_EQ(ml, el);
    EXPECT_EQ(mr, er);

    // A range of output frames equals the same frames of the whole.
    for (auto [first, count] : std::vector<std::pair<int64_t, int32_t>>{{0, 300}, {3000, 4000}, {52000, 1000}}) {
        std::vector<float> rl((size_t)count), rr((size_t)count), scl, scr;
        b.MaterializeRange(rl.data(), rr.data(), first, count, scl, scr);
        double worst = 0.0;
        for (int32_t i = 0; i < count; i++) {
            const int64_t f = first + i;
            const float wl = f < b.playFrames ? ml[(size_t)f] : 0.0f;
            const float wr = f < b.playFrames ? mr[(size_t)f] : 0.0f;
            worst = std::max({worst, (double)std::fabs(rl[(size_t)i] - wl), (double)std::fabs(rr[(size_t)i] - wr)});
        }
        EXPECT_LE(worst, 1e-6) << first;
    }

    // Readiness at ratio 2 covers the kernel's reach: plan frames from
    // trunc(2 begin) - w + 1, w = ceil(2 h).
    Plan(b, {});
    CachedAudio one;
    Plan(one, {{0, (int32_t)kSrcFrames, 0}});
    one.stream = fx.src;
    one.varispeed = 2.0;
    one.playFrames = (int32_t)(kSrcFrames / 2);
    const int64_t w = (int64_t)std::ceil(2.0 * Lanczos16::Vari().halfWidth);
    const int64_t begin = (kPageFrames + w - 3) / 2; // 2 begin - w + 1 lies in page 0's last frames
    fx.cache.GetSync(fx.src, 1, true);
    fx.cache.GetSync(fx.src, 2, true);
    ASSERT_LT(2 * begin - w + 1, (int64_t)kPageFrames);
    EXPECT_FALSE(one.PlayPagesReady(begin, begin + 100, false));
    fx.cache.GetSync(fx.src, 0, true);
    EXPECT_TRUE(one.PlayPagesReady(begin, begin + 100, false));
    // At ratio 1 only the frames under the range count.
    CachedAudio flat;
    Plan(flat, {{0, (int32_t)kSrcFrames, 0}});
    flat.stream = fx.src;
    EXPECT_TRUE(flat.PlayPagesReady(3 * kPageFrames - 10, 3 * kPageFrames, false));
    EXPECT_FALSE(flat.PlayPagesReady(3 * kPageFrames - 10, 3 * kPageFrames + 1, false));
}

TEST(BlockSamples, NativeChannelsFollowThePlan)
{
    Fixture fx(4);
    fx.PublishAll();
    auto mem = std::make_shared<NativeAudioEntry>();
    mem->channels.resize(4);
    for (int c = 0; c < 4; c++)
        for (int64_t i = 0; i < kSrcFrames; i++)
            mem->channels[(size_t)c].push_back(Src(i, c));
    mem->frames = (int32_t)kSrcFrames;
    for (bool paged : {true, false}) {
        CachedAudio b;
        StandardPlan(b);
        if (paged)
            b.nativeStream = fx.src;
        else
            b.memNative = mem;
        int32_t cursor = 0;
        EXPECT_EQ(b.VNative(3, 4700, cursor), Xf(Src(70100, 3), Src(5700, 3), 100, 400));
        EXPECT_EQ(b.VNative(2, 12300 + 150, cursor), Src(70000 + 12450 - 4600, 2));
        EXPECT_EQ(b.VNative(2, 12300 + 600, cursor), 0.0f);
        EXPECT_EQ(b.VNative(1, 10, cursor), Src(1010, 1));
        EXPECT_EQ(b.VNative(4, 10, cursor), 0.0f);
        EXPECT_EQ(b.VNative(0, b.planFrames, cursor), 0.0f);
    }
}

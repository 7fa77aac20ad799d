// Bed layers: seeds, stored maps streamed or replayed, fresh walks over pages,
// the analysis cache across builds, scale tuning of streamed layers, and the
// real-time render of a streamed bed against the same bed in memory.
#include "audio/cache/AnalysisCache.h"
#include "audio/cache/AudioMixerState.h"
#include "audio/cache/DecodedAudioCache.h"
#include "audio/stream/PagedCache.h"
#include "model/ResultBlock.h"
#include "model/SyncEvent.h"
#include "tests/audio/generators/OneEventSession.h"
#include "tests/support/PageDecodes.h"
#include "tests/support/RealTimeRender.h"
#include "tests/support/TestEnv.h"
#include "tests/support/WavFixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <vector>

namespace {

constexpr int kRate = 48000;

float Tones(int64_t f, int c)
{
    const double t = (double)f / kRate;
    const double swell = 0.6 + 0.4 * std::sin(2.0 * M_PI * 0.37 * t);
    const double bright = 0.5 + 0.5 * std::sin(2.0 * M_PI * 0.11 * t);
    return (float)(swell * (0.3 * std::sin(2.0 * M_PI * 220.0 * t + c) +
                            0.1 * bright * std::sin(2.0 * M_PI * 1760.0 * t)));
}

std::string MakeSource(const std::string& name, double seconds, int channels,
                       std::function<float(int64_t, int)> gen = Tones)
{
    return WavFixture::WriteFloat(TestEnv::MakeScratchDir("beds") + "/" + name, channels, kRate, seconds, std::move(gen));
}

// A bed event; live builds stream from pages.
struct Session : OneEventSession {
    Session(const std::string& path, float seconds) : OneEventSession(path, seconds, ShapeType::Bed, kRate) {}
    CachedAudio Build(bool live, ScaleType scale = ScaleType::Off, int root = 0)
    {
        return OneEventSession::Build(live, live, scale, root, r);
    }
};

int64_t Net(const std::vector<ResultBlock::FillChunkInfo>& map)
{
    int64_t n = 0;
    for (const auto& c : map)
        n += (int64_t)c.l - c.x;
    return n;
}

// The real-time stereo render of one block from time 0.
std::vector<float> RenderBlock(CachedAudio block, int frames)
{
    RealTimeRender::Options o;
    o.fadeIn = 0.04f;
    o.fadeOut = 0.05f;
    o.interleaved = true;
    return RealTimeRender::Play(std::move(block), kRate, frames, o);
}

void PublishAll(const std::shared_ptr<Paged::Source>& s)
{
    for (int p = 0; p < s->pageCount; p++)
        Paged::Cache::Get().GetSync(s, p, true);
}

} // namespace

TEST(BedLayers, SeedIsFnvOfTheFileIdOrName)
{
    auto fnv = [](const std::string& t) {
        uint32_t h = 2166136261u;
        for (unsigned char c : t)
            h = (h ^ c) * 16777619u;
        return (int)(h & 0x7FFFFFFF);
    };
    SyncEvent ev;
    struct Case {
        const char* id;
        const char* path;
        const char* hashed;
    };
    for (const Case c : {Case{"", "/lib/amb/rain.wav", "rain.wav"}, Case{"", "C:\\amb\\wind.wav", "wind.wav"},
                         Case{"id-42", "/lib/amb/rain.wav", "id-42"}, Case{"", "", ""}}) {
        ResultBlock r;
        r.fileId = c.id;
        r.filepath = c.path;
        EXPECT_EQ(AudioMixerState::BedLayerSeed(r, ev), fnv(c.hashed)) << c.path;
    }
    ResultBlock empty;
    EXPECT_EQ(AudioMixerState::BedLayerSeed(empty, ev), 18652613);
}

// The product's setting: a long bed ends streamed, and the real-time render
// plays it as the same bed rendered in memory from the same map.
TEST(BedLayers, StreamedBedPlaysLikeTheBedInMemory)
{
    const std::string path = MakeSource("long.wav", 40.0, 2);
    Session s(path, 12.0f);
    CachedAudio live = s.Build(true);
    ASSERT_TRUE(live.streamed);
    ASSERT_TRUE(live.stream);
    EXPECT_TRUE(live.left.empty());
    EXPECT_EQ(live.frames, 12 * kRate);
    EXPECT_EQ(live.planFrames, 27 * kRate); // 15 s of reserve walked
    EXPECT_GT(live.loudness, -40.0f);
    EXPECT_EQ(Net(s.r.fillChunks), (int64_t)live.frames); // the played chunks are stored
    EXPECT_NEAR(live.peak, *std::max_element(live.overviewPeak.begin(), live.overviewPeak.end()), 1e-6);

    CachedAudio mem = s.Build(false);
    ASSERT_FALSE(mem.streamed);
    ASSERT_EQ(mem.frames, live.frames);
    // Both keep their overview's peak for the gain (the live one's overview
    // is the analysis's, put back after the fit).
    EXPECT_TRUE(live.OverviewMaxCurrent()) << live.overviewMax;
    EXPECT_TRUE(mem.OverviewMaxCurrent()) << mem.overviewMax;

    PublishAll(live.stream);
    const uint64_t misses = Paged::Underruns.load();
    const int n = 13 * kRate;
    const std::vector<float> a = RenderBlock(std::move(live), n), b = RenderBlock(std::move(mem), n);
    EXPECT_EQ(Paged::Underruns.load(), misses);
    ASSERT_EQ(a.size(), b.size());
    double worst = 0.0, level = 0.0;
    for (size_t i = 0; i < a.size(); i++) {
        worst = std::max(worst, (double)std::fabs(a[i] - b[i]));
        level = std::max(level, (double)std::fabs(b[i]));
    }
    EXPECT_GT(level, 0.1);
    EXPECT_LE(worst, 1e-6);
}

// A second build of the same session finds every streamed analysis in the
// cache and reads no page to analyse.
TEST(BedLayers, SecondBuildHitsTheAnalysisCache)
{
    const std::string path = MakeSource("again.wav", 30.0, 2);
    Session s(path, 8.0f);
    CachedAudio first = s.Build(true);
    ASSERT_TRUE(first.streamed);

    PageDecodes counter(first.stream);
    const uint64_t hits = AnalysisCache::Hits().load();
    CachedAudio second = s.Build(true);
    ASSERT_TRUE(second.streamed);
    EXPECT_EQ(second.stream, first.stream);
    EXPECT_EQ(AnalysisCache::Hits().load(), hits + 1);
    EXPECT_EQ(counter.Count(), 0);
    EXPECT_FLOAT_EQ(second.loudness, first.loudness);
    EXPECT_FLOAT_EQ(second.peak, first.peak);
    EXPECT_EQ(second.frames, first.frames);
    EXPECT_EQ(second.overviewMax, first.overviewMax);
    EXPECT_TRUE(second.OverviewMaxCurrent()) << second.overviewMax; // the overview came from the cache
    ASSERT_TRUE(second.resume);
    EXPECT_EQ(second.resume->analysed, first.frames);
    // The stored envelope covers the played frames as the first pass saw them.
    ASSERT_GE(second.finePeak.size(), (size_t)first.frames / 256);
    for (size_t k = 0; k < (size_t)first.frames / 256; k++)
        ASSERT_EQ(second.finePeak[k], first.finePeak[k]) << k;
}

// Stored maps: used as they are within 0.05 s, extended when shorter,
// replayed in memory when streaming is off or the map runs past the source.
TEST(BedLayers, StoredMapsStreamReplayOrExtend)
{
    const std::string path = MakeSource("maps.wav", 20.0, 2);
    const int32_t target = 10 * kRate, slack = kRate / 20;
    auto chunked = [](int64_t net, int32_t start) {
        std::vector<ResultBlock::FillChunkInfo> m;
        const int32_t len = 3 * kRate, x = 2400;
        m.push_back({start, len, 0});
        int64_t have = len;
        while (have < net) {
            const int32_t l = (int32_t)std::min<int64_t>(len, net - have + x);
            m.push_back({start + (int32_t)(m.size() % 3) * kRate, l, x});
            have += l - x;
        }
        return m;
    };

    // Short by exactly the slack: streamed as it stands.
    {
        Session s(path, 10.0f);
        s.r.fillChunks = chunked(target - slack, 1000);
        const auto before = s.r.fillChunks;
        CachedAudio b = s.Build(true);
        EXPECT_TRUE(b.streamed);
        ASSERT_EQ(s.r.fillChunks.size(), before.size());
        EXPECT_EQ(s.r.fillChunks.front().s, before.front().s);
        EXPECT_EQ(b.frames, target); // the last 0.05 s plays past the map's end
        EXPECT_EQ(Net(s.r.fillChunks), target - slack);
    }
    // Shorter: extended by a walk before it is used.
    {
        Session s(path, 10.0f);
        s.r.fillChunks = chunked(target - slack - 100, 1000);
        const size_t before = s.r.fillChunks.size();
        CachedAudio b = s.Build(true);
        EXPECT_TRUE(b.streamed);
        EXPECT_GT(s.r.fillChunks.size(), before);
        EXPECT_EQ(b.frames, target);
        EXPECT_EQ(Net(s.r.fillChunks), target);
    }
    // Streaming off: replayed in memory from a read of at least 600 s.
    {
        Session s(path, 10.0f);
        s.r.fillChunks = chunked(target + 2 * kRate, 1000);
        CachedAudio b;
        bool planPlayed = false, walked = false;
        ASSERT_TRUE(s.m->MakeBedLayer(s.r, kRate, b, s.ev, false, false, nullptr, planPlayed, walked));
        EXPECT_TRUE(planPlayed);
        EXPECT_FALSE(walked);
        EXPECT_FALSE(b.streamed);
        ASSERT_TRUE(b.memStream);
        EXPECT_EQ(b.memStreamSeconds, 600.0f);
        EXPECT_TRUE(b.planned);
        EXPECT_EQ(b.frames, target);
        // The stored map now ends at the played frames, its last chunk cut.
        EXPECT_EQ(Net(s.r.fillChunks), target);
    }
    // A map reaching past the end of the source cannot stream.
    {
        Session s(path, 10.0f);
        s.r.fillChunks = chunked(target, 1000);
        s.r.fillChunks.back().s = 19 * kRate; // 19 s + up to 3 s > 20 s
        CachedAudio b;
        bool planPlayed = false, walked = false;
        ASSERT_TRUE(s.m->MakeBedLayer(s.r, kRate, b, s.ev, true, true, nullptr, planPlayed, walked));
        EXPECT_TRUE(planPlayed);
        EXPECT_FALSE(b.streamed);
        EXPECT_FALSE(b.left.empty());
    }
}

// A bed of 0.01 s is built as 0.05 s, from a walk of 15.05 s.
TEST(BedLayers, VeryShortBedsUseTheFloor)
{
    const std::string path = MakeSource("short.wav", 20.0, 1);
    for (bool live : {true, false}) {
        Session s(path, 0.01f);
        s.r.fmt = 0;
        CachedAudio b = s.Build(live);
        EXPECT_EQ(b.streamed, live);
        EXPECT_EQ(b.frames, (int32_t)(kRate * 0.05f));
        if (live) {
            EXPECT_EQ(b.planFrames, (int32_t)((double)kRate * (double)15.05f));
        }
        EXPECT_EQ(Net(s.r.fillChunks), b.frames);
    }
}

// With a scale, a freshly walked streamed bed is tuned: a shift whose
// source length differs by more than 0.05 s is walked again and played at
// its ratio from the pages; a smaller one is rendered in memory.
TEST(BedLayers, TunedStreamedBedsRewalkOrRenderInMemory)
{
    // A sharp: one semitone off C major either way.
    const double hz = 440.0 * std::exp2(1.0 / 12.0);
    const std::string path = MakeSource("asharp.wav", 90.0, 1, WavFixture::Sine(hz, kRate, 0.4));
    {
        Session s(path, 60.0f);
        s.r.fmt = 0;
        CachedAudio b = s.Build(true, ScaleType::Major, 0);
        EXPECT_NEAR(s.r.regionPitchHz, hz, 1.0);
        ASSERT_NEAR(std::fabs(s.r.pitchShift), 1.0f, 0.1f);
        const double ratio = std::exp2((double)s.r.pitchShift / 12.0);
        EXPECT_TRUE(b.streamed);
        EXPECT_TRUE(b.stream);
        EXPECT_DOUBLE_EQ(b.varispeed, ratio);
        EXPECT_EQ(b.planFrames, (int32_t)((double)(float)(ratio * 60.0) * kRate));
        EXPECT_EQ(b.playFrames, (int32_t)((double)b.planFrames / ratio + 0.5));
        EXPECT_LE(std::abs(b.frames - 60 * kRate), 2);
        EXPECT_FALSE(b.resume);
        EXPECT_GT(b.loudness, -40.0f);
        EXPECT_TRUE(b.OverviewMaxCurrent()) << b.overviewMax; // the rewalk's overview
        // The played audio is on the scale now.
        std::vector<float> l, r;
        b.MaterializeInto(l, r, 32768);
        float conf = 0.0f;
        const float got = DetectPitchHybrid(l.data() + 8192, 16384, (float)kRate, conf);
        EXPECT_NEAR(12.0 * std::log2(got / 440.0), std::round(12.0 * std::log2(got / 440.0)), 0.05);
    }
    {
        Session s(path, 0.5f); // a semitone of 0.5 s is 0.03 s of source
        s.r.fmt = 0;
        s.m->normalizeLUFS = true;
        CachedAudio b = s.Build(true, ScaleType::Major, 0);
        ASSERT_NEAR(std::fabs(s.r.pitchShift), 1.0f, 0.1f);
        EXPECT_FALSE(b.streamed);
        EXPECT_EQ(b.frames, (int32_t)(0.5 * kRate / std::exp2(s.r.pitchShift / 12.0) + 0.5));
        EXPECT_GT(b.loudness, -40.0f); // measured again after the varispeed
    }
}

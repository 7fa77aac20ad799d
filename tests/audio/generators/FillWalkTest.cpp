/*
 * Turns a source file into a map of chunks that fills a block of a given length, and checks both
 * the map and the audio rendered from it. A chunk takes l frames from source frame s, and its
 * first x frames overlap what came before, so it adds l - x new frames. Most tests write a
 * synthetic WAV, run LoadAudioFill through Walk, and compare the outcome with worked figures, with
 * the source read back by ReadResampled, or with a replay of the map. The quiet-end trimming and
 * the tile analysis are called directly on sample vectors instead.
 */
#include "audio/generators/FillWalk.h"

#include "audio/cache/DecodedAudioCache.h"
#include "dsp/XfGains.h"
#include "model/ResultBlock.h"
#include "tests/support/SeamPins.h"
#include "tests/support/TestEnv.h"
#include "tests/support/WavFixture.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <cstring>
#include <functional>

namespace {

// Sources are written at this rate and fills are asked for at the same rate, so a chunk's s can be
// used directly as a frame number in the file.
constexpr int kRate = 48000;

// A float WAV at 48 kHz whose channel c at frame f is gen(f, c).
std::string MakeSource(const std::string& name, double seconds, int channels,
                       std::function<float(int64_t, int)> gen)
{
    return WavFixture::WriteFloat(TestEnv::MakeScratchDir("fill") + "/" + name, channels, kRate, seconds, std::move(gen));
}

// Deterministic noise in [-1, 1).
float Noise(uint64_t n)
{
    // The value depends on n alone, with no running state, so samples can be generated in any
    // order and come out the same on every run.
    n = (n + 0x9E3779B97F4A7C15ull) * 0xBF58476D1CE4E5B9ull;
    n ^= n >> 31;
    // The shift leaves 53 bits and the factor is 1/2^52, which gives 0 up to 2 before 1 is taken
    // off.
    return (float)((double)(n >> 11) * (1.0 / 4503599627370496.0) - 1.0);
}

// Steady noise: every window at the same level, so nothing is trimmed.
std::string SteadyNoise(const std::string& name, double seconds, int channels = 1)
{
    // Frame and channel are interleaved into one index, so the channels differ: frame 5 uses
    // values 10 and 11.
    return MakeSource(name, seconds, channels,
                      [](int64_t f, int c) { return 0.3f * Noise((uint64_t)f * 2 + (uint64_t)c); });
}

// Two tones under a slow swell and a brightness sweep, so tiles differ and
// the walk has features to match.
float Tones(int64_t f, int c)
{
    const double t = (double)f / kRate;
    const double swell = 0.6 + 0.4 * std::sin(2.0 * M_PI * 0.37 * t);
    const double bright = 0.5 + 0.5 * std::sin(2.0 * M_PI * 0.11 * t);
    // The channel number acts as a phase of one radian on the low tone, so left and right are not
    // copies. The sum stays within 0.55.
    return (float)(swell * (0.4 * std::sin(2.0 * M_PI * 220.0 * t + c) +
                            0.15 * bright * std::sin(2.0 * M_PI * 1760.0 * t)));
}

// LoadAudioFill leaves the block alone when it fails, so out holds a fill only if ok is true.
struct Fill {
    bool ok = false;
    CachedAudio out;
};

Fill Walk(const std::string& path, float seconds, int groupTrack = 0, bool loop = false, bool stereo = false,
          float offset = 0.0f)
{
    Fill f;
    f.ok = AudioMixerState::LoadAudioFill(path, offset, seconds, kRate, stereo, f.out, groupTrack, loop);
    return f;
}

// Frames under a crossfade are counted once. Tiles of 480,000, 480,000 and 360,000 frames with
// overlaps of 0, 60,000 and 60,000 cover 1,200,000 frames, or 25 s.
int64_t Covered(const CachedAudio& b)
{
    int64_t n = 0;
    for (const CachedAudio::FillChunk& c : b.fillChunks)
        n += (int64_t)c.l - c.x;
    return n;
}

// Carries over the path, the channel format and the chunks but no samples, so a replay has to
// rebuild the audio from the source.
ResultBlock MapOf(const std::string& path, const CachedAudio& b, bool stereo)
{
    ResultBlock r;
    r.filepath = path;
    r.fmt = stereo ? 1 : 0;
    for (const CachedAudio::FillChunk& c : b.fillChunks)
        r.fillChunks.push_back({c.s, c.l, c.x});
    return r;
}

bool SameBits(const std::vector<float>& a, const std::vector<float>& b)
{
    // Compares bytes without tolerance, so even 0.0 and -0.0 count as different. The empty test
    // comes first because an empty vector may hand memcmp a null pointer, as with the right
    // channel of a mono fill.
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

} // namespace

TEST(FillWalk, LongRegionGivesOneChunkOfTheSource)
{
    const std::string path = SteadyNoise("long.wav", 10.0, 2);
    const Fill f = Walk(path, 3.0f, 0, false, true);
    ASSERT_TRUE(f.ok);
    const int32_t N = 3 * kRate;
    ASSERT_EQ(f.out.fillChunks.size(), 1u);
    const CachedAudio::FillChunk c = f.out.fillChunks[0];
    EXPECT_EQ(c.l, N);
    EXPECT_EQ(c.x, 0);
    // The start is left open, since it depends on the region found; the chunk only has to end
    // inside the 10 s source.
    EXPECT_LE(c.s + c.l, 10 * kRate);
    EXPECT_EQ(f.out.frames, N);
    EXPECT_TRUE(f.out.spliceAt.empty());
    ASSERT_TRUE(f.out.stereo);
    std::vector<float> srcL, srcR;
    int32_t rate = 0;
    bool stereo = false;
    ASSERT_TRUE(AudioMixerState::ReadResampled(path, 0.0f, 600.0f, kRate, true, srcL, srcR, rate, stereo, nullptr));
    ASSERT_EQ(f.out.left.size(), (size_t)N);
    // With a single chunk there is no crossfade, so the output must be an exact copy of the source
    // from c.s on, with no gain applied.
    EXPECT_TRUE(std::equal(f.out.left.begin(), f.out.left.end(), srcL.begin() + c.s));
    EXPECT_TRUE(std::equal(f.out.right.begin(), f.out.right.end(), srcR.begin() + c.s));
}

TEST(FillWalk, LoopModeTilesTheRegionWithLongCrossfades)
{
    // 10 s region, 25 s block: crossfade min(160,000, clamp(60,000, 12,000,
    // 96,000)) = 60,000 frames, a tile every 420,000 frames.
    const std::string path = SteadyNoise("loop.wav", 10.0);
    const Fill f = Walk(path, 25.0f, 0, true);
    ASSERT_TRUE(f.ok);
    // The third tile begins at 840,000 and the block ends at 1,200,000, so its length is cut to
    // the 360,000 frames left.
    const std::vector<CachedAudio::FillChunk> want = {{0, 480000, 0}, {0, 480000, 60000}, {0, 360000, 60000}};
    ASSERT_EQ(f.out.fillChunks.size(), want.size());
    for (size_t k = 0; k < want.size(); k++) {
        EXPECT_EQ(f.out.fillChunks[k].s, want[k].s) << k;
        EXPECT_EQ(f.out.fillChunks[k].l, want[k].l) << k;
        EXPECT_EQ(f.out.fillChunks[k].x, want[k].x) << k;
    }
    ASSERT_EQ(f.out.spliceAt.size(), 2u);
    // Splices are stored as fractions of the block and mark where the crossfade begins: 420,000 /
    // 1,200,000 = 0.35, with a width of 60,000 / 1,200,000 = 0.05.
    EXPECT_FLOAT_EQ(f.out.spliceAt[0], 420000.0f / 1200000.0f);
    EXPECT_FLOAT_EQ(f.out.spliceAt[1], 840000.0f / 1200000.0f);
    EXPECT_FLOAT_EQ(f.out.spliceWidth[0], 0.05f);
    std::vector<float> src, none;
    int32_t rate = 0;
    bool stereo = false;
    ASSERT_TRUE(AudioMixerState::ReadResampled(path, 0.0f, 600.0f, kRate, false, src, none, rate, stereo, nullptr));
    // After a crossfade the tile plays on from the region's start.
    EXPECT_EQ(f.out.left[500000], src[80000]);
    // The third tile starts at 840,000 and its crossfade ends at 900,000, so frame 1,000,000 is
    // plain source, 160,000 frames into the region.
    EXPECT_EQ(f.out.left[1000000], src[160000]);
    // Halfway through the first crossfade both tiles sound at equal power.
    float gin, gout;
    // Frame 450,000 is 30,000 frames into a crossfade of 60,000, hence 0.5. The outgoing tile is
    // then at source frame 450,000 and the incoming one at 30,000.
    XfGains(0.5f, gin, gout);
    EXPECT_FLOAT_EQ(f.out.left[450000], src[450000] * gout + src[30000] * gin);
}

TEST(FillWalk, VeryShortSourceIsTiledWithShortCrossfades)
{
    const std::string path = SteadyNoise("short.wav", 0.2);
    const Fill f = Walk(path, 2.0f); // walk mode asked, region below 0.3 s
    ASSERT_TRUE(f.ok);
    // The source has 9,600 frames and each later tile adds 9,600 - 960 = 8,640, so 96,000 frames
    // need 9,600 + 10 x 8,640, which is 11 tiles.
    ASSERT_GT(f.out.fillChunks.size(), 10u);
    EXPECT_EQ(f.out.fillChunks[0].x, 0);
    for (size_t k = 1; k < f.out.fillChunks.size(); k++) {
        EXPECT_EQ(f.out.fillChunks[k].s, 0);
        // The minimum matters for a last tile cut shorter than 960 frames, whose crossfade cannot
        // be longer than the tile itself.
        EXPECT_EQ(f.out.fillChunks[k].x, std::min(f.out.fillChunks[k].l, 960)) << "0.02 s at most";
    }
    EXPECT_EQ(f.out.frames, 2 * kRate);
    EXPECT_EQ(f.out.left.size(), (size_t)(2 * kRate));
}

TEST(FillWalk, WalkChunksCoverTheBlockAndReplayExactly)
{
    const std::string path = MakeSource("tones.wav", 20.0, 2, Tones);
    for (bool stereo : {false, true}) {
        const Fill f = Walk(path, 45.0f, 0, false, stereo);
        ASSERT_TRUE(f.ok);
        const int32_t N = 45 * kRate;
        const std::vector<CachedAudio::FillChunk>& c = f.out.fillChunks;
        ASSERT_GE(c.size(), 3u);
        EXPECT_EQ(c[0].x, 0) << "the first chunk has no crossfade";
        // Frames of the block filled before the current chunk. A crossfade mixes back into these,
        // so x may not exceed them, and for the first chunk that leaves only 0.
        int64_t written = 0;
        for (size_t k = 0; k < c.size(); k++) {
            EXPECT_GE(c[k].l, 1);
            EXPECT_LE(c[k].x, c[k].l);
            EXPECT_LE(c[k].x, written) << "a crossfade never reaches before the block";
            EXPECT_LE(c[k].s + c[k].l, 20 * kRate);
            written += c[k].l - c[k].x;
        }
        EXPECT_GE(Covered(f.out), N);
        // Every chunk but the first makes one join.
        EXPECT_EQ(f.out.spliceAt.size(), c.size() - 1);

        // The stored map played back gives the walk's samples bit for bit.
        CachedAudio replay;
        // The length is passed in because MapOf sets no duration on the layer.
        ASSERT_TRUE(AudioMixerState::ReplayFillFromChunkMap(MapOf(path, f.out, stereo), kRate, replay, nullptr,
                                                            nullptr, false, 45.0f));
        EXPECT_EQ(replay.stereo, stereo);
        EXPECT_TRUE(SameBits(replay.left, f.out.left));
        EXPECT_TRUE(SameBits(replay.right, f.out.right));
        EXPECT_EQ(replay.spliceAt, f.out.spliceAt);
    }
}

TEST(FillWalk, SameInputsGiveTheSameBitsAndLayersWalkApart)
{
    const std::string path = MakeSource("vary.wav", 20.0, 1, Tones);
    g_audioCache.Clear();
    const Fill a = Walk(path, 30.0f, 0);
    g_audioCache.Clear(); // read again, not shared
    const Fill b = Walk(path, 30.0f, 0);
    ASSERT_TRUE(a.ok && b.ok);
    ASSERT_EQ(a.out.fillChunks.size(), b.out.fillChunks.size());
    EXPECT_EQ(0, std::memcmp(a.out.fillChunks.data(), b.out.fillChunks.data(),
                             a.out.fillChunks.size() * sizeof(CachedAudio::FillChunk)));
    EXPECT_TRUE(SameBits(a.out.left, b.out.left));
    EXPECT_EQ(a.out.spliceAt, b.out.spliceAt);

    // The next variation starts a quarter of the region later and goes its
    // own way.
    std::vector<float> src, none;
    int32_t rate = 0;
    bool stereo = false;
    ASSERT_TRUE(AudioMixerState::ReadResampled(path, 0.0f, 600.0f, kRate, false, src, none, rate, stereo, nullptr));
    int32_t start = 0, end = 0;
    // Finds the usable region from the same mono samples the walk reads, which gives the starts
    // expected below without fixed numbers.
    AudioMixerState::FillSafeRegion(AudioMixerState::MemL{&src}, kRate, start, end);
    ASSERT_GT(end - start, 18 * kRate);
    EXPECT_EQ(a.out.fillChunks[0].s, start);
    // The third argument, groupTrack, selects the variation; the source and the length stay as
    // they were.
    const Fill c = Walk(path, 30.0f, 1);
    ASSERT_TRUE(c.ok);
    EXPECT_EQ(c.out.fillChunks[0].s - a.out.fillChunks[0].s, (end - start) / 4);
    bool differ = c.out.fillChunks.size() != a.out.fillChunks.size();
    // Begins at chunk 1, because the first chunks are already known to differ by a quarter of the
    // region.
    for (size_t k = 1; k < std::min(a.out.fillChunks.size(), c.out.fillChunks.size()); k++)
        differ = differ || a.out.fillChunks[k].s != c.out.fillChunks[k].s;
    EXPECT_TRUE(differ);
    // Variation 4 starts where variation 0 does.
    EXPECT_EQ(Walk(path, 30.0f, 4).out.fillChunks[0].s, a.out.fillChunks[0].s);
}

TEST(FillWalk, SafeRegionTrimsQuietEndsButNotBelowHalfASecond)
{
    const int W = 2400; // 0.05 s windows
    auto region = [](const std::vector<float>& s, int32_t& a, int32_t& b) {
        const AudioMixerState::MemL mem{&s};
        AudioMixerState::FillSafeRegion(mem, kRate, a, b);
    };
    // Seconds of near-silence, loud and near-silence again.
    auto shape = [&](double quiet1, double loud, double quiet2) {
        std::vector<float> s;
        const int64_t q1 = (int64_t)(quiet1 * kRate), l = (int64_t)(loud * kRate), q2 = (int64_t)(quiet2 * kRate);
        // The quiet parts are faint noise at 1/5000 of the loud level, not zeros, so trimming has
        // to judge by level.
        for (int64_t f = 0; f < q1 + l + q2; f++)
            s.push_back((f >= q1 && f < q1 + l ? 0.5f : 1e-4f) * Noise((uint64_t)f));
        return s;
    };
    const struct {
        const char* what;
        double q1, loud, q2;
        // Expected bounds in frames, written as whole windows: 2 s of quiet is 40 windows, and
        // loud sound ending at 8 s ends at window 160. The last two cases both end at window 14
        // for different reasons: in one the loud part stops there at 0.7 s, in the other that is
        // the whole file's length.
        int32_t start, end;
    } cases[] = {
        {"quiet ends trimmed", 2.0, 6.0, 2.0, 40 * W, 160 * W},
        {"loud from the start", 0.0, 6.0, 3.0, 0, 120 * W},
        {"just over half a second kept", 0.1, 0.6, 0.15, 2 * W, 14 * W},
        {"under half a second: whole file", 0.1, 0.45, 0.15, 0, 14 * W},
    };
    for (const auto& c : cases) {
        // Neither value is a possible bound, so an output that was never written fails the checks.
        int32_t a = -1, b = -1;
        region(shape(c.q1, c.loud, c.q2), a, b);
        EXPECT_EQ(a, c.start) << c.what;
        EXPECT_EQ(b, c.end) << c.what;
    }
    // Silence and non-finite samples: nothing to measure, nothing trimmed.
    std::vector<float> silent(5 * kRate, 0.0f);
    int32_t a = -1, b = -1;
    region(silent, a, b);
    EXPECT_EQ(a, 0);
    EXPECT_EQ(b, 5 * kRate);
    std::vector<float> nan = shape(2.0, 6.0, 2.0);
    // A step of 997 frames puts at least two NaNs in every 2,400-frame window, yet the bounds must
    // match those of the same signal without them.
    for (size_t f = 0; f < nan.size(); f += 997)
        nan[f] = NAN;
    region(nan, a, b);
    EXPECT_EQ(a, 40 * W);
    EXPECT_EQ(b, 160 * W);
}

TEST(FillWalk, AnalysisIsTheSameOnOneAndFourThreads)
{
    // 60 s: 1,196 tiles, enough for four parts.
    std::vector<float> s((size_t)(60 * kRate));
    for (size_t f = 0; f < s.size(); f++)
        s[f] = Tones((int64_t)f, 0) + 0.05f * Noise(f);
    const AudioMixerState::MemL mem{&s};
    auto analyze = [&](unsigned threads) {
        // The pin sets the reported thread count only while it is in scope, so the analysis must
        // run before the lambda returns.
        SeamPins::HardwareThreads pin(threads);
        int32_t hop = 0, window = 0;
        std::vector<AudioMixerState::FillFeature> f;
        // The range starts at 1000 and stops 500 short of the end, so tile starts must count from
        // the range and not from frame 0.
        AudioMixerState::FillAnalyze(mem, kRate, 1000, (int32_t)s.size() - 500, hop, window, f);
        // Tiles start every 0.05 s and last 0.2 s, so neighbours share 7,200 frames.
        EXPECT_EQ(hop, 2400);
        EXPECT_EQ(window, 9600);
        return f;
    };
    const std::vector<AudioMixerState::FillFeature> one = analyze(1), four = analyze(6);
    ASSERT_EQ(one.size(), four.size());
    ASSERT_GE(one.size(), 1024u);
    // Bit equality means that splitting the work may not change even the rounding of a sum.
    EXPECT_EQ(0, std::memcmp(one.data(), four.data(), one.size() * sizeof(AudioMixerState::FillFeature)));
    float maxRms = 0.0f, maxZcr = 0.0f;
    for (const AudioMixerState::FillFeature& f : one) {
        maxRms = std::max(maxRms, f.rms);
        maxZcr = std::max(maxZcr, f.zcr);
        EXPECT_TRUE(f.centroid >= 0.0f && f.centroid <= 1.0f);
        EXPECT_TRUE(f.highRatio >= 0.0f && f.highRatio <= 1.0f);
    }
    // Level and zero-crossing rate are scaled to the largest value in the range, so the top tile
    // reads 1 however loud the source is.
    EXPECT_FLOAT_EQ(maxRms, 1.0f);
    EXPECT_FLOAT_EQ(maxZcr, 1.0f);
    EXPECT_EQ(one[0].start, 1000);
    EXPECT_EQ(one[1].start, 3400);
}

TEST(FillWalk, FillWrittenToWavHasNoJumpAtItsJoins)
{
    // A steady tone pair: a hard cut between two places of it jumps by up to
    // the whole amplitude, while the largest step inside the source is small.
    const std::string path = MakeSource("pair.wav", 6.0, 1, [](int64_t f, int) {
        const double t = (double)f / kRate;
        return (float)(0.4 * std::sin(2.0 * M_PI * 220.0 * t) + 0.2 * std::sin(2.0 * M_PI * 330.0 * t + 1.0));
    });
    const Fill f = Walk(path, 20.0f);
    ASSERT_TRUE(f.ok);
    ASSERT_GE(f.out.fillChunks.size(), 3u);

    const std::string out = TestEnv::MakeScratchDir("fillout") + "/fill.wav";
    SF_INFO info{};
    info.samplerate = kRate;
    info.channels = 1;
    // Float samples reach the file without being rounded to integers, so the steps measured later
    // are those of the fill.
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* w = sf_open(out.c_str(), SFM_WRITE, &info);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(sf_writef_float(w, f.out.left.data(), (sf_count_t)f.out.left.size()), (sf_count_t)f.out.left.size());
    sf_close(w);
    SF_INFO rinfo{};
    SNDFILE* r = sf_open(out.c_str(), SFM_READ, &rinfo);
    ASSERT_NE(r, nullptr);
    std::vector<float> heard((size_t)rinfo.frames);
    sf_readf_float(r, heard.data(), rinfo.frames);
    sf_close(r);
    ASSERT_EQ(heard.size(), f.out.left.size());

    // Largest step between neighbouring samples, worked out from the formula. It is about 0.02,
    // while the tones together can reach 0.6, so a hard cut would stand out.
    double srcStep = 0.0;
    for (int64_t i = 1; i < 6 * kRate; i++) {
        const double t0 = (double)(i - 1) / kRate, t1 = (double)i / kRate;
        auto v = [](double t) { return 0.4 * std::sin(2.0 * M_PI * 220.0 * t) + 0.2 * std::sin(2.0 * M_PI * 330.0 * t + 1.0); };
        srcStep = std::max(srcStep, std::fabs(v(t1) - v(t0)));
    }
    // Around every join (its crossfade and a little either side) the steps
    // stay within what the crossfade's equal-power swell allows.
    int64_t p = 0;
    for (const CachedAudio::FillChunk& c : f.out.fillChunks) {
        // p is where the crossfade ends, as it reaches back x frames into what was already
        // written. The lower bound is 1 because each step needs the frame before it, and the upper
        // bound stops at the end of the file.
        const int64_t from = std::max<int64_t>(1, p - c.x - 64), to = std::min<int64_t>((int64_t)heard.size(), p + 64);
        double worst = 0.0;
        for (int64_t i = from; i < to; i++)
            worst = std::max(worst, (double)std::fabs(heard[(size_t)i] - heard[(size_t)i - 1]));
        // Equal-power gains can add up to about 1.41 when both tiles are in phase, so steps may
        // grow by that much; 1.5 leaves a little room above it.
        EXPECT_LT(worst, 1.5 * srcStep) << "join at frame " << p;
        p += (int64_t)c.l - c.x;
    }
}

TEST(FillWalk, UnreadableSourceLeavesTheBlockAlone)
{
    const std::string dir = TestEnv::MakeScratchDir("fillbad");
    // The length is given explicitly because the text contains zero bytes and would otherwise end
    // at the first one.
    TestEnv::WriteBytes(dir + "/corrupt.wav", std::string("RIFF\x10\0\0\0WAVEjunk", 16));
    CachedAudio block;
    // Known contents, so that a load which fails halfway and has already written something is
    // noticed. The same block goes through all three bad paths before it is checked.
    block.left = {1.0f, 2.0f};
    block.fillChunks = {{1, 2, 0}};
    for (const std::string& p : {dir + "/corrupt.wav", dir + "/missing.wav", dir})
        EXPECT_FALSE(AudioMixerState::LoadAudioFill(p, 0.0f, 2.0f, kRate, true, block, 0, false)) << p;
    EXPECT_EQ(block.left, (std::vector<float>{1.0f, 2.0f}));
    EXPECT_EQ(block.fillChunks.size(), 1u);
    // This file can be read, so only the requested length can make the two calls below fail.
    const std::string good = SteadyNoise("tiny.wav", 1.0);
    EXPECT_FALSE(AudioMixerState::LoadAudioFill(good, 0.0f, 0.0f, kRate, true, block, 0, false)) << "no length";
    // NaN compares false with everything, so a plain "not above zero" test written as seconds <= 0
    // would let it through.
    EXPECT_FALSE(AudioMixerState::LoadAudioFill(good, 0.0f, NAN, kRate, true, block, 0, false));
}

// The streamed analysis of a plan: it must measure what the meter and the
// envelope builders measure on the same audio held in memory, resume after
// a late change without re-reading the start, and key its cache records by
// everything that changes the audio.
#include "audio/cache/AnalysisCache.h"
#include "audio/cache/AudioMixerState.h"
#include "audio/stream/PagedCache.h"
#include "dsp/DeconEQSpectrum.h"
#include "dsp/LUFSMeter.h"
#include "model/ResultBlock.h"
#include "tests/support/FakePages.h"
#include "tests/support/TestEnv.h"
#include "tests/support/WavFixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

namespace {

constexpr int kRate = 48000;
using Paged::kPageFrames;

bool PlentyOfRoom(const std::string&, uint64_t& bytes)
{
    bytes = 1ull << 40;
    return true;
}

// A level that moves (so the gates matter) over two detuned tones and a
// little noise.
float Signal(int64_t i, int c)
{
    const double t = (double)i / kRate;
    const double level = 0.05 + 0.25 * (0.5 + 0.5 * std::sin(2.0 * M_PI * 0.05 * t));
    uint32_t h = (uint32_t)i * 2654435761u + (uint32_t)c * 40503u;
    h ^= h >> 13;
    const double noise = ((double)(h & 0xFFFF) / 32768.0 - 1.0) * 0.05;
    return (float)(level * (std::sin(2.0 * M_PI * (330.0 + 7.0 * c) * t) + noise));
}

// A fake page source of `seconds` that records which pages it decoded.
struct FakeSource {
    Paged::Cache cache;
    std::shared_ptr<Paged::Source> src;
    std::mutex mutex;
    std::set<int32_t> decoded;

    FakeSource(double seconds, int channels, bool silent = false)
    {
        cache.readerCount = 0;
        const int64_t frames = (int64_t)(seconds * kRate);
        src = FakePages::Open(frames, channels, kRate, [frames, silent](int64_t i, int c) {
            return silent || i >= frames ? 0.0f : Signal(i, c);
        });
        src->path = "/fake/source.wav";
        src->key = "|fake";
        src->fileSize = 1234;
        src->modTime = 5678;
        auto fill = src->fakeDecode;
        src->fakeDecode = [this, fill](int32_t page, Paged::Page& out) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                decoded.insert(page);
            }
            return fill(page, out);
        };
        cache.Adopt("fake", src);
    }
    int32_t LowestDecoded()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return decoded.empty() ? -1 : *decoded.begin();
    }
};

CachedAudio Plan(const std::shared_ptr<Paged::Source>& src, bool stereo,
                 const std::vector<CachedAudio::FillChunk>& chunks, int32_t planFrames)
{
    CachedAudio b;
    b.stream = src;
    b.stereo = stereo;
    b.streamed = true;
    b.planned = true;
    b.chunks = chunks;
    b.planFrames = planFrames;
    b.playFrames = planFrames;
    b.VIndex();
    return b;
}

// The plan played into memory, and what the in-memory builders make of it.
struct Reference {
    std::vector<float> l, r;
    float loudness = 0.0f, peak = 0.0f;
    CachedAudio env;
};

Reference Measure(const CachedAudio& plan, int analysed)
{
    Reference ref;
    plan.MaterializeInto(ref.l, ref.r, plan.varispeed == 1.0 ? plan.planFrames : plan.playFrames);
    const bool two = plan.stereo && ref.r.size() == ref.l.size();
    AudioMixerState::MeasureBlockLevel(ref.l.data(), two ? ref.r.data() : nullptr, analysed, kRate, ref.loudness,
                                       ref.peak);
    ref.env.left = ref.l;
    ref.env.right = two ? ref.r : std::vector<float>();
    ref.env.stereo = two;
    ref.env.frames = analysed;
    ref.env.BuildFineEnvelope();
    ref.env.BuildWaveformOverview();
    return ref;
}

std::vector<CachedAudio::FillChunk> Chunks(int32_t secondStart)
{
    // 30 s straight from the source start, then sections joined by crossfades.
    return {{0, 30 * kRate + 2400, 0}, {secondStart, 6 * kRate, 2400}, {40 * kRate, 6 * kRate, 4800}};
}

} // namespace

// Loudness, peak, envelope and overview equal what the meter and the
// builders measure on the same audio in memory; the reserve beyond the
// played frames is in the envelope only.
TEST(StreamAnalysis, MatchesTheMeterOnTheSameAudio)
{
    struct Case {
        int channels;
        bool stereo;
        double analysedSeconds;
    };
    for (const Case c : {Case{2, true, 40.0}, Case{1, false, 40.0}, Case{2, true, 25.0}, Case{2, false, 12.3}}) {
        FakeSource fake(50.0, c.channels);
        const auto chunks = Chunks(35 * kRate);
        CachedAudio b = Plan(fake.src, c.stereo, chunks, 40 * kRate - 7200);
        const int A = std::min((int)(c.analysedSeconds * kRate), b.planFrames);
        const Reference ref = Measure(b, A);
        AudioMixerState::StreamAnalyze(b, A, kRate, nullptr);
        EXPECT_NEAR(b.loudness, ref.loudness, 0.01) << c.channels << " " << c.analysedSeconds;
        EXPECT_FLOAT_EQ(b.peak, ref.peak);
        ASSERT_EQ(b.finePeak.size(), ref.env.finePeak.size());
        for (size_t k = 0; k < b.finePeak.size(); k++) {
            ASSERT_EQ(b.finePeak[k], ref.env.finePeak[k]) << k;
            ASSERT_FLOAT_EQ(b.fineMs[k], ref.env.fineMs[k]) << k;
        }
        for (size_t k = 0; k < 2048; k++) {
            ASSERT_EQ(b.overviewPeak[k], ref.env.overviewPeak[k]) << k;
            ASSERT_EQ(b.overviewRms[k], ref.env.overviewRms[k]) << k;
        }
        EXPECT_TRUE(b.OverviewMaxCurrent()) << b.overviewMax; // the gain reads it
        ASSERT_TRUE(b.resume);
        EXPECT_EQ(b.resume->analysed, A);
        EXPECT_EQ(b.resume->total, b.planFrames);
        // One point every 524,288 frames of the analysed audio.
        EXPECT_EQ(b.resume->points.size(), (size_t)((A - 1) / CachedAudio::StreamResume::kResumeStep));
    }
}

// The same audio through FFmpeg's EBU R128 meter.
TEST(StreamAnalysis, AgreesWithFfmpegEbur128)
{
    if (std::system("ffmpeg -hide_banner -version > /dev/null 2>&1") != 0)
        GTEST_SKIP() << "ffmpeg is not installed";
    FakeSource fake(50.0, 2);
    CachedAudio b = Plan(fake.src, true, Chunks(35 * kRate), 40 * kRate);
    const Reference ref = Measure(b, b.planFrames);
    AudioMixerState::StreamAnalyze(b, b.planFrames, kRate, nullptr);

    WavFixture::Spec spec = WavFixture::FloatSpec(2, kRate, (int64_t)ref.l.size(), {});
    for (size_t i = 0; i < ref.l.size(); i++) {
        spec.samples.push_back(ref.l[i]);
        spec.samples.push_back(ref.r[i]);
    }
    const std::string wav = TestEnv::MakeScratchDir("ebur") + "/plan.wav";
    ASSERT_TRUE(WavFixture::Write(wav, spec));
    const std::string cmd = "ffmpeg -hide_banner -nostats -i '" + wav + "' -af ebur128 -f null - 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string text;
    char buf[4096];
    while (size_t n = fread(buf, 1, sizeof buf, p))
        text.append(buf, n);
    pclose(p);
    // The summary's "I:" line is the last one.
    const size_t at = text.rfind("I:");
    ASSERT_NE(at, std::string::npos) << text;
    const double ffmpegLufs = std::strtod(text.c_str() + at + 2, nullptr);
    EXPECT_NEAR(b.loudness, ffmpegLufs, 0.1);
}

// Under 0.4 s the whole plan is one gating block and no resume state is
// kept; silence measures nothing.
TEST(StreamAnalysis, ShortAndSilentPlans)
{
    {
        FakeSource fake(5.0, 2);
        CachedAudio b = Plan(fake.src, true, {{1000, 20000, 0}}, 20000);
        const int A = (int)(0.3 * kRate);
        const Reference ref = Measure(b, A);
        AudioMixerState::StreamAnalyze(b, A, kRate, nullptr);
        EXPECT_NEAR(b.loudness, ref.loudness, 0.01);
        EXPECT_GT(b.loudness, -40.0f);
        EXPECT_FALSE(b.resume);
        EXPECT_EQ(b.finePeak.size(), (size_t)((20000 + 255) / 256));
    }
    {
        FakeSource fake(20.0, 2, true);
        CachedAudio b = Plan(fake.src, true, {{0, 10 * kRate, 0}}, 10 * kRate);
        AudioMixerState::StreamAnalyze(b, 10 * kRate, kRate, nullptr);
        EXPECT_EQ(b.loudness, -100.0f);
        EXPECT_EQ(b.peak, 0.0f);
        ASSERT_TRUE(b.resume);
        EXPECT_FALSE(b.resume->blockValues.empty());
    }
    {
        CachedAudio b; // nothing to read
        b.planFrames = 0;
        AudioMixerState::StreamAnalyze(b, 100, kRate, nullptr);
        EXPECT_EQ(b.loudness, -100.0f);
        EXPECT_TRUE(b.finePeak.empty());
    }
}

// A plan changed after 30 s resumes at frame 1,048,576: nothing before
// that point's filter run-in is read again, and the result equals a fresh
// pass over the changed plan.
TEST(StreamAnalysis, ChangedPlanResumesAndRereadsOnlyItsTail)
{
    const int32_t T = 40 * kRate;
    FakeSource first(50.0, 2);
    CachedAudio old = Plan(first.src, true, Chunks(35 * kRate), T);
    AudioMixerState::StreamAnalyze(old, T, kRate, nullptr);
    ASSERT_TRUE(old.resume);
    auto prior = std::make_shared<CachedAudio::StreamPrior>();
    prior->resume = old.resume;
    prior->finePeak = old.finePeak;
    prior->fineMs = old.fineMs;

    FakeSource second(50.0, 2);
    second.src->path = first.src->path; // the same file, settings and stamp
    second.src->key = first.src->key;
    CachedAudio changed = Plan(second.src, true, Chunks(33 * kRate), T);
    AudioMixerState::StreamAnalyze(changed, T, kRate, prior.get());
    constexpr int64_t kResume = 1048576;
    const int64_t blockLen = (int64_t)(0.4 * kRate);
    EXPECT_EQ(second.LowestDecoded(), (int32_t)((kResume - blockLen) / kPageFrames));

    FakeSource third(50.0, 2);
    CachedAudio fresh = Plan(third.src, true, Chunks(33 * kRate), T);
    AudioMixerState::StreamAnalyze(fresh, T, kRate, nullptr);
    EXPECT_EQ(third.LowestDecoded(), 0);
    EXPECT_FLOAT_EQ(changed.loudness, fresh.loudness);
    EXPECT_EQ(changed.peak, fresh.peak);
    EXPECT_EQ(changed.finePeak, fresh.finePeak);
    // The resumed pass draws its overview from the envelope.
    EXPECT_TRUE(changed.OverviewMaxCurrent()) << changed.overviewMax;
    EXPECT_TRUE(fresh.OverviewMaxCurrent()) << fresh.overviewMax;
    ASSERT_TRUE(changed.resume && fresh.resume);
    EXPECT_EQ(changed.resume->blockValues.size(), fresh.resume->blockValues.size());
    ASSERT_EQ(changed.resume->points.size(), fresh.resume->points.size());
    for (size_t i = 0; i < fresh.resume->points.size(); i++)
        EXPECT_EQ(std::memcmp(&changed.resume->points[i], &fresh.resume->points[i], 256), 0) << i;

    // Another file stamp: the prior is ignored and the pass starts over.
    FakeSource other(50.0, 2);
    other.src->path = first.src->path;
    other.src->key = first.src->key;
    other.src->modTime = 9999;
    CachedAudio restamped = Plan(other.src, true, Chunks(33 * kRate), T);
    AudioMixerState::StreamAnalyze(restamped, T, kRate, prior.get());
    EXPECT_EQ(other.LowestDecoded(), 0);
}

// A plan played at a varispeed ratio is analysed as played, never resumes
// and never leaves resume state.
TEST(StreamAnalysis, PitchedPlansNeverResume)
{
    FakeSource fake(50.0, 2);
    CachedAudio b = Plan(fake.src, true, Chunks(35 * kRate), 30 * kRate);
    b.varispeed = 1.5;
    b.playFrames = 20 * kRate;
    const Reference ref = Measure(b, b.playFrames);
    auto prior = std::make_shared<CachedAudio::StreamPrior>();
    {
        CachedAudio plain = Plan(fake.src, true, Chunks(35 * kRate), 30 * kRate);
        AudioMixerState::StreamAnalyze(plain, plain.planFrames, kRate, nullptr);
        prior->resume = plain.resume;
        prior->finePeak = plain.finePeak;
        prior->fineMs = plain.fineMs;
    }
    FakeSource again(50.0, 2);
    b.stream = again.src;
    again.src->path = fake.src->path;
    again.src->key = fake.src->key;
    AudioMixerState::StreamAnalyze(b, b.playFrames, kRate, prior.get());
    EXPECT_EQ(again.LowestDecoded(), 0);
    EXPECT_FALSE(b.resume);
    EXPECT_NEAR(b.loudness, ref.loudness, 0.01);
    EXPECT_EQ(b.finePeak.size(), (size_t)((b.playFrames + 255) / 256));
}

TEST(StreamAnalysis, KeysNameEverythingThatChangesTheAudio)
{
    const std::vector<CachedAudio::FillChunk> chunks = {{0, 1000, 0}, {5000, 1000, 100}};
    AnalysisCache::Key base;
    ASSERT_TRUE(AnalysisCache::MakeKey("/a.wav", 10, 20, kRate, true, false, 1900, 1900, chunks, base, 1.0));
    EXPECT_EQ(base.text.find(std::string(1, 'P'), base.text.size() - 40), std::string::npos);
    EXPECT_EQ(base.text.substr(0, AnalysisCache::KeyHead('L', "/a.wav", 10, 20, "").size()),
              AnalysisCache::KeyHead('L', "/a.wav", 10, 20, ""));

    AnalysisCache::Key pitched;
    ASSERT_TRUE(AnalysisCache::MakeKey("/a.wav", 10, 20, kRate, true, false, 1900, 1900, chunks, pitched, 1.5));
    ASSERT_EQ(pitched.text.size(), base.text.size() + 9);
    EXPECT_EQ(pitched.text.compare(0, base.text.size(), base.text), 0);
    EXPECT_EQ(pitched.text[base.text.size()], 'P');
    double r = 0.0;
    std::memcpy(&r, pitched.text.data() + base.text.size() + 1, 8);
    EXPECT_EQ(r, 1.5);

    // Every input moves the key.
    std::vector<CachedAudio::FillChunk> moved = chunks;
    moved[1].s++;
    AnalysisCache::Key k;
    std::set<std::pair<uint64_t, uint64_t>> seen = {{base.hash1, base.hash2}, {pitched.hash1, pitched.hash2}};
    auto add = [&](bool made) {
        ASSERT_TRUE(made);
        EXPECT_TRUE(seen.insert({k.hash1, k.hash2}).second);
    };
    add(AnalysisCache::MakeKey("/b.wav", 10, 20, kRate, true, false, 1900, 1900, chunks, k, 1.0));
    add(AnalysisCache::MakeKey("/a.wav", 11, 20, kRate, true, false, 1900, 1900, chunks, k, 1.0));
    add(AnalysisCache::MakeKey("/a.wav", 10, 21, kRate, true, false, 1900, 1900, chunks, k, 1.0));
    add(AnalysisCache::MakeKey("/a.wav", 10, 20, 44100, true, false, 1900, 1900, chunks, k, 1.0));
    add(AnalysisCache::MakeKey("/a.wav", 10, 20, kRate, false, false, 1900, 1900, chunks, k, 1.0));
    add(AnalysisCache::MakeKey("/a.wav", 10, 20, kRate, true, true, 1900, 1900, chunks, k, 1.0));
    add(AnalysisCache::MakeKey("/a.wav", 10, 20, kRate, true, false, 1901, 1900, chunks, k, 1.0));
    add(AnalysisCache::MakeKey("/a.wav", 10, 20, kRate, true, false, 1900, 1800, chunks, k, 1.0));
    add(AnalysisCache::MakeKey("/a.wav", 10, 20, kRate, true, false, 1900, 1900, moved, k, 1.0));

    EXPECT_FALSE(AnalysisCache::MakeKey("", 10, 20, kRate, true, false, 1900, 1900, chunks, k, 1.0));
    EXPECT_FALSE(AnalysisCache::MakeKey("/a.wav", 0, 0, kRate, true, false, 1900, 1900, chunks, k, 1.0));
    EXPECT_FALSE(AnalysisCache::MakeKey("/a.wav", 10, 20, 0, true, false, 1900, 1900, chunks, k, 1.0));
}

// After a fresh walk the analysis is stored under the key of the played
// map; a block whose plan already is that map stores nothing.
TEST(StreamAnalysis, ReopenRecordMatchesTheStoredMapsKey)
{
    AnalysisCache::g_freeSpace = &PlentyOfRoom;
    FakeSource fake(50.0, 2);
    fake.src->path = TestEnv::MakeScratchDir("reopen") + "/walked.wav";
    const float dur = 20.0f;
    const int32_t target = (int32_t)(dur * kRate);
    CachedAudio b = Plan(fake.src, true, Chunks(35 * kRate), 35 * kRate);
    b.fillLoop = true;
    AudioMixerState::StreamAnalyze(b, target, kRate, nullptr);
    b.FitToPlayedFrames(target, dur, false);

    ResultBlock r;
    r.filepath = fake.src->path;
    r.duration = dur;
    for (const CachedAudio::FillChunk& c : b.fillChunks)
        r.fillChunks.push_back({c.s, c.l, c.x});
    AudioMixerState::StoreReopenAnalysis(r, kRate, b);

    std::vector<CachedAudio::FillChunk> map = b.fillChunks;
    AnalysisCache::Key key;
    ASSERT_TRUE(AnalysisCache::MakeKey(r.filepath, 1234, 5678, kRate, true, true, target, target, map, key, 1.0));
    AnalysisCache::Analysis rec;
    ASSERT_TRUE(AnalysisCache::Load(key, (size_t)((target + 255) / 256), 2048, rec));
    EXPECT_EQ(rec.loudness, b.loudness);
    // The record is what a pass over the stored map measures.
    CachedAudio replay = Plan(fake.src, true, map, target);
    AudioMixerState::StreamAnalyze(replay, target, kRate, nullptr);
    EXPECT_EQ(rec.finePeak, replay.finePeak);
    EXPECT_EQ(rec.measures, replay.resume->blockValues);

    // The played map as the plan, at its own length: nothing new is stored.
    std::remove(AnalysisCache::FileFor(key).c_str());
    replay.fillLoop = true;
    AudioMixerState::StoreReopenAnalysis(r, kRate, replay);
    EXPECT_FALSE(AnalysisCache::Load(key, (size_t)((target + 255) / 256), 2048, rec));
}

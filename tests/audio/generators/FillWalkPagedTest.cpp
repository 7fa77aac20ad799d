#include "audio/cache/AnalysisCache.h"
#include "audio/generators/FillWalk.h"
#include "audio/stream/PagedCache.h"
#include "model/ResultBlock.h"
#include "platform/Files.h"
#include "tests/support/TestEnv.h"
#include "tests/support/WavFixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sys/stat.h>

namespace {

constexpr int kRate = 48000;

bool PlentyOfRoom(const std::string&, uint64_t& bytes)
{
    bytes = 1ull << 40;
    return true;
}

// Two tones under a slow swell and a brightness sweep, so tiles differ and
// the walk has features to match.
float Tones(int64_t f, int c)
{
    const double t = (double)f / kRate;
    const double swell = 0.6 + 0.4 * std::sin(2.0 * M_PI * 0.37 * t);
    const double bright = 0.5 + 0.5 * std::sin(2.0 * M_PI * 0.11 * t);
    return (float)(swell * (0.4 * std::sin(2.0 * M_PI * 220.0 * t + c) +
                            0.15 * bright * std::sin(2.0 * M_PI * 1760.0 * t)));
}

std::string MakeSource(const std::string& name, double seconds, int channels)
{
    return WavFixture::WriteFloat(TestEnv::MakeScratchDir("pagedfill") + "/" + name, channels, kRate, seconds, Tones);
}

bool SameMap(const CachedAudio& a, const CachedAudio& b)
{
    if (a.fillChunks.size() != b.fillChunks.size())
        return false;
    for (size_t k = 0; k < a.fillChunks.size(); k++) {
        const auto &x = a.fillChunks[k], &y = b.fillChunks[k];
        if (x.s != y.s || x.l != y.l || x.x != y.x)
            return false;
    }
    return a.spliceAt == b.spliceAt && a.spliceWidth == b.spliceWidth;
}

ino_t Inode(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

} // namespace

// Over the same source the paged walk records the in-memory walk's map, for
// every kind of walk (one piece, tiling, chunks), without a sample.
TEST(FillWalkPaged, RecordsTheInMemoryWalksMap)
{
    AnalysisCache::g_freeSpace = &PlentyOfRoom;
    AnalysisCache::ResetStoreCounter();
    const std::string path = MakeSource("tones.wav", 20.0, 2);
    struct Case {
        float seconds;
        bool loop, stereo;
    };
    for (const Case c : {Case{5.0f, false, true}, Case{45.0f, false, false}, Case{45.0f, false, true},
                         Case{30.0f, true, false}, Case{1.5f, false, false}}) {
        CachedAudio mem;
        ASSERT_TRUE(AudioMixerState::LoadAudioFill(path, 0.0f, c.seconds, kRate, c.stereo, mem, 7, c.loop));
        auto src = Paged::Cache::Get().Acquire(path, kRate, c.stereo, Paged::Mix, 0);
        ASSERT_TRUE(src);
        CachedAudio paged;
        ASSERT_TRUE(AudioMixerState::WalkFillPaged(src, path, c.seconds, kRate, 7, c.loop, paged));
        EXPECT_TRUE(SameMap(paged, mem)) << c.seconds << " loop " << c.loop;
        EXPECT_EQ(paged.frames, mem.frames);
        EXPECT_EQ(paged.stereo, c.stereo);
        EXPECT_TRUE(paged.left.empty());
        EXPECT_EQ(paged.chunkCount, (int32_t)paged.fillChunks.size());
    }

    // A source that did not open, or none, cannot be walked; the block is
    // left alone.
    CachedAudio untouched;
    untouched.fillChunks.push_back({1, 2, 0});
    EXPECT_FALSE(AudioMixerState::WalkFillPaged(nullptr, path, 5.0f, kRate, 0, false, untouched));
    EXPECT_FALSE(AudioMixerState::WalkFillPaged(std::make_shared<Paged::Source>(), path, 5.0f, kRate, 0, false,
                                                untouched));
    EXPECT_EQ(untouched.fillChunks.size(), 1u);
}

TEST(FillWalkPaged, SecondWalkUsesTheCachedAnalysisAndAStaleRegionIsRecomputed)
{
    AnalysisCache::g_freeSpace = &PlentyOfRoom;
    AnalysisCache::ResetStoreCounter();
    const std::string path = MakeSource("cached.wav", 20.0, 1);
    auto src = Paged::Cache::Get().Acquire(path, kRate, false, Paged::Mix, 0);
    ASSERT_TRUE(src);
    AnalysisCache::Key key;
    ASSERT_TRUE(AnalysisCache::MakeSourceKey(path, src->fileSize, src->modTime, src->key, (int32_t)src->frames, key));
    const std::string file = AnalysisCache::FileFor(key);

    CachedAudio first;
    ASSERT_TRUE(AudioMixerState::WalkFillPaged(src, path, 45.0f, kRate, 3, false, first));
    AnalysisCache::SourceWalk rec;
    ASSERT_TRUE(AnalysisCache::LoadSource(key, rec));
    EXPECT_EQ(rec.flag, 1);
    EXPECT_FALSE(rec.features.empty());
    EXPECT_LE(rec.regionEnd, src->frames);

    // The second walk reads region and features back and stores nothing
    // (a store would replace the file).
    const ino_t before = Inode(file);
    const uint64_t hits = AnalysisCache::Hits().load();
    CachedAudio second;
    ASSERT_TRUE(AudioMixerState::WalkFillPaged(src, path, 45.0f, kRate, 3, false, second));
    EXPECT_TRUE(SameMap(first, second));
    EXPECT_EQ(Inode(file), before);
    EXPECT_EQ(AnalysisCache::Hits().load(), hits + 1);

    // A stored region reaching past the source is not trusted.
    AnalysisCache::SourceWalk stale = rec;
    stale.regionEnd = (int32_t)src->frames + 1000;
    ASSERT_TRUE(AnalysisCache::StoreSource(key, stale));
    CachedAudio third;
    ASSERT_TRUE(AudioMixerState::WalkFillPaged(src, path, 45.0f, kRate, 3, false, third));
    EXPECT_TRUE(SameMap(first, third));
    AnalysisCache::SourceWalk again;
    ASSERT_TRUE(AnalysisCache::LoadSource(key, again));
    EXPECT_EQ(again.regionEnd, rec.regionEnd);
}

// A source longer than the walk's read length is walked through a view cut
// at that length, as the in-memory walk reads it.
TEST(FillWalkPaged, LongSourcesAreWalkedThroughALimitedView)
{
    AnalysisCache::g_freeSpace = &PlentyOfRoom;
    AnalysisCache::ResetStoreCounter();
    WavFixture::Spec s;
    s.rate = 8000;
    s.frames = 700LL * 8000; // longer than the 600 s read of a short fill
    s.gen = [](int64_t f, int) { return (float)(0.3 * std::sin(0.01 * (double)f) * (1.0 + 0.5 * std::sin(1e-5 * f))); };
    const std::string path = TestEnv::MakeScratchDir("pagedfill") + "/long.wav";
    ASSERT_TRUE(WavFixture::Write(path, s));
    auto src = Paged::Cache::Get().Acquire(path, 8000, false, Paged::Mix, 0);
    ASSERT_TRUE(src);
    CachedAudio mem, paged;
    ASSERT_TRUE(AudioMixerState::LoadAudioFill(path, 0.0f, 30.0f, 8000, false, mem, 1, false));
    ASSERT_TRUE(AudioMixerState::WalkFillPaged(src, path, 30.0f, 8000, 1, false, paged));
    EXPECT_TRUE(SameMap(paged, mem));
    for (const auto& c : paged.fillChunks)
        EXPECT_LE((int64_t)c.s + c.l, 600LL * 8000);
}

// Extending a map from the file's start walks over pages and gives what the
// in-memory extension gives.
TEST(FillWalkPaged, ExtendingAMapWalksThePages)
{
    AnalysisCache::g_freeSpace = &PlentyOfRoom;
    AnalysisCache::ResetStoreCounter();
    const std::string path = MakeSource("extend.wav", 20.0, 1);
    CachedAudio start;
    ASSERT_TRUE(AudioMixerState::LoadAudioFill(path, 0.0f, 30.0f, kRate, false, start, 5, false));
    ResultBlock r;
    r.filepath = path;
    for (const auto& c : start.fillChunks)
        r.fillChunks.push_back({c.s, c.l, c.x});
    const size_t before = r.fillChunks.size();
    ASSERT_TRUE(AudioMixerState::ExtendFillMap(r, kRate, 60.0f, 5));
    EXPECT_GT(r.fillChunks.size(), before);
    int64_t covered = 0;
    for (const auto& c : r.fillChunks)
        covered += (int64_t)c.l - c.x;
    EXPECT_GE(covered, 60LL * kRate);

    // A map whose missing length is not a whole number of float seconds'
    // frames: the extension still reaches the new length.
    ResultBlock odd;
    odd.filepath = path;
    odd.fillChunks.push_back({0, 480977, 0});
    ASSERT_TRUE(AudioMixerState::ExtendFillMap(odd, kRate, 60.0f, 5));
    covered = 0;
    for (const auto& c : odd.fillChunks)
        covered += (int64_t)c.l - c.x;
    EXPECT_GE(covered, 60LL * kRate);
}

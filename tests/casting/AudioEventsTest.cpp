#include "casting/AudioEvents.h"
#include "casting/FilePool.h"
#include "casting/SourceAnalysis.h"

#include "tests/casting/SourceFixtures.h"
#include "tests/support/TestEnv.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <cmath>
#include <thread>

using namespace SourceFixtures;

namespace {

constexpr double kHop = 512.0 / kRate; // analysis hop, about 10.7 ms

class AudioEventsTest : public ::testing::Test {
protected:
    void SetUp() override { ForgetAll(); }
    void TearDown() override { ForgetAll(); }
    static void ForgetAll() { ClearAnalysisCaches(); }
    static bool Cached(const std::string& path)
    {
        std::lock_guard<std::mutex> lock(g_detectCacheMtx);
        return g_detectCache.count(path) != 0;
    }
};

// A hit: full level at once, falling by e every 20 ms.
double Hit(double t, double at) { return t < at ? 0.0 : 0.9 * std::exp(-(t - at) / 0.02) * std::sin(2.0 * M_PI * 300.0 * t); }

} // namespace

TEST_F(AudioEventsTest, RegionsOfGeneratedSources)
{
    struct Expect { double start, end; bool transient; };
    struct Case {
        const char* name; double seconds; std::function<double(double, int)> fn; std::vector<Expect> regions;
    } cases[] = {
        // Two steady bursts: frames of 1024 samples open a region up to two hops
        // early and close it within a hop or two of the burst's end.
        {"bursts", 2.0, [](double t, int) { return Within(t, 0.2, 0.5) || Within(t, 1.0, 1.3) ? Tone(t) : 0.0; },
         {{0.2, 0.5, false}, {1.0, 1.3, false}}},
        // A decaying hit is a transient; a swell that peaks late is not.
        {"hit", 1.0, [](double t, int) { return Hit(t, 0.3); }, {{0.3, -1, true}}},
        {"swell", 1.0, [](double t, int) { return Within(t, 0.2, 0.7) ? Tone(t, 440.0, t - 0.2) : 0.0; },
         {{0.2, 0.7, false}}},
        // Still sounding at the end: the region runs to the file's duration.
        {"tail", 2.0, [](double t, int) { return t >= 1.5 ? Tone(t) : 0.0; }, {{1.5, 2.0, false}}},
        // A click alone is shorter than a region may be at every threshold: the
        // whole file is one region, not a hit (its peak is far from the start).
        {"click", 1.0, [](double t, int) { return std::fabs(t - 0.25) < 0.5 / kRate ? 1.0 : 0.0; },
         {{0.0, 1.0, false}}},
        // Very quiet material beside a click: the threshold is halved until
        // the quiet tone forms a region, before any whole-file fallback.
        {"quiet", 2.0,
         [](double t, int) {
             if (std::fabs(t - 0.25) < 0.5 / kRate)
                 return 1.0;
             return Within(t, 1.0, 1.5) ? Tone(t, 440.0, 1e-3) : 0.0;
         },
         {{1.0, 1.5, false}}},
    };
    for (const Case& c : cases) {
        const std::string path = Write(c.name, c.seconds, c.fn);
        std::vector<AudioEventRegion> got = DetectAudioEvents(path, (float)c.seconds);
        ASSERT_EQ(got.size(), c.regions.size()) << c.name;
        for (size_t i = 0; i < got.size(); i++) {
            const Expect& e = c.regions[i];
            if (e.start == 0.0) {
                EXPECT_EQ(got[i].start, 0.0f) << c.name;
            } else {
                EXPECT_GE(got[i].start, e.start - 2.0 * kHop) << c.name << " " << i;
                EXPECT_LE(got[i].start, e.start) << c.name << " " << i;
            }
            if (e.end >= 0) {
                EXPECT_GE(got[i].end, e.end - 2.0 * kHop) << c.name << " " << i;
                EXPECT_LE(got[i].end, e.end + kHop) << c.name << " " << i;
            }
            EXPECT_EQ(got[i].transient, e.transient) << c.name << " " << i;
            EXPECT_GT(got[i].level, 0.0f) << c.name;
            EXPECT_LE(got[i].level, 1.0f) << c.name;
        }
        EXPECT_TRUE(Cached(path)) << c.name;
    }
}

TEST_F(AudioEventsTest, SilenceAndUnreadableFilesAreEmptyAndNotCached)
{
    const std::string dir = TestEnv::MakeScratchDir("unreadable");
    const std::string silent = Write("silence", 1.0, [](double, int) { return 0.0; });
    const std::string corrupt = dir + "/corrupt.wav";
    ASSERT_TRUE(TestEnv::WriteBytes(corrupt, "RIFF\x24\0\0\0WAVEfmt garbage that is no header"));
    const std::string missing = dir + "/missing.wav";
    for (const std::string& p : {silent, corrupt, missing, dir, std::string()}) {
        EXPECT_TRUE(DetectAudioEvents(p, 1.0f).empty()) << p;
        EXPECT_FALSE(Cached(p)) << p;
    }
    // The missing file is restored (or relinked to this path): it is read now.
    const std::string restored = Write("bursts_restore", 1.0, [](double t, int) { return Within(t, 0.2, 0.4) ? Tone(t) : 0.0; });
    ASSERT_EQ(std::rename(restored.c_str(), missing.c_str()), 0);
    EXPECT_EQ(DetectAudioEvents(missing, 1.0f).size(), 1u);
}

TEST_F(AudioEventsTest, CachedPerPathUntilForgotten)
{
    const std::string path = Write("cached", 1.0, [](double t, int) { return Within(t, 0.2, 0.4) ? Tone(t) : 0.0; });
    ASSERT_EQ(DetectAudioEvents(path, 1.0f).size(), 1u);
    ASSERT_EQ(ComputeFileEnergy(path).size(), 20u);
    RegionLoudestPoint(path, 0.0f, 1.0f);
    // The file changes under the same path: the cached answers stand.
    Write("cached", 2.0, [](double t, int) { return Within(t, 0.1, 0.2) || Within(t, 0.6, 0.8) ? Tone(t) : 0.0; });
    EXPECT_EQ(DetectAudioEvents(path, 2.0f).size(), 1u);
    EXPECT_EQ(ComputeFileEnergy(path).size(), 20u);
    // A pass that does not keep caches starts from the files as they are.
    ClearAnalysisCaches();
    {
        std::lock_guard<std::mutex> lock(g_detectCacheMtx);
        EXPECT_TRUE(g_detectCache.empty());
        EXPECT_TRUE(g_energyCache.empty());
        EXPECT_TRUE(g_regionPeakCache.empty());
    }
    EXPECT_EQ(DetectAudioEvents(path, 2.0f).size(), 2u);
    EXPECT_EQ(ComputeFileEnergy(path).size(), 40u);
}

TEST_F(AudioEventsTest, LfeIsLeftOutOfASpeakerLayout)
{
    // A 5.1 file whose LFE rumbles through the first half and whose left
    // channel has a burst later: only the burst is a region.
    auto fn = [](double t, int c) {
        if (c == 3)
            return t < 0.5 ? Tone(t, 50.0, 0.9) : 0.0;
        if (c == 0)
            return Within(t, 1.0, 1.3) ? Tone(t, 440.0, 0.3) : 0.0;
        return 0.0;
    };
    for (uint32_t mask : {0x3Fu, 0x60Fu, 0u}) { // rear pair, side pair, no mask (SMPTE order by count)
        const std::string path = Write("lfe_" + std::to_string(mask), 1.5, fn, 6, kRate, mask);
        std::vector<AudioEventRegion> got = DetectAudioEvents(path, 1.5f);
        ASSERT_EQ(got.size(), 1u) << mask;
        EXPECT_NEAR(got[0].start, 1.0, 2.0 * kHop) << mask;
    }
    // A 7-channel file has no speaker layout: every channel is used.
    const std::string seven = Write("seven", 1.5, [](double t, int c) { return c == 3 && t < 0.5 ? Tone(t) : 0.0; }, 7);
    std::vector<AudioEventRegion> got = DetectAudioEvents(seven, 1.5f);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_LT(got[0].start, 0.01f);
}

TEST_F(AudioEventsTest, CancelledReadIsNotCached)
{
    const std::string path = Write("cancel", 1.0, [](double t, int) { return Tone(t); });
    std::atomic<bool> cancel{true};
    EXPECT_TRUE(DetectAudioEvents(path, 1.0f, &cancel).empty());
    EXPECT_FALSE(Cached(path));
    EXPECT_EQ(DetectAudioEvents(path, 1.0f).size(), 1u);
}

TEST_F(AudioEventsTest, TwoThreadsAnalyseOneFile)
{
    // The casting thread and the Material panel's reader may both miss the
    // cache and read the same file; both get the same regions.
    const std::string path = Write("shared", 3.0, [](double t, int) {
        return Within(t, 0.5, 0.9) || Within(t, 2.0, 2.2) ? Tone(t) : 0.0;
    });
    std::vector<AudioEventRegion> a, b;
    std::thread one([&] { a = DetectAudioEvents(path, 3.0f); });
    std::thread two([&] { b = DetectAudioEvents(path, 3.0f); });
    one.join();
    two.join();
    ASSERT_EQ(a.size(), 2u);
    ASSERT_EQ(b.size(), 2u);
    for (size_t i = 0; i < 2; i++) {
        EXPECT_EQ(a[i].start, b[i].start);
        EXPECT_EQ(a[i].end, b[i].end);
    }
    EXPECT_TRUE(Cached(path));
}

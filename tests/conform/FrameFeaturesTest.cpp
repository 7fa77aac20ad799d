/*
 * Checks the per-frame measurements that matching is built on, such as mean, deviation, flat and
 * cut marks and hash. Fingerprints are assembled in memory from synthetic thumbnails, run through
 * ComputeFeatures with a mask and compared field by field. Other tests go straight to the cut
 * rule, the work splitter and the hash distance.
 */
#include "conform/FrameFeatures.h"

#include "conform/MatchPass.h"
#include "tests/support/SeamPins.h"
#include "support/CutDescription.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

using namespace PictureConform;

namespace {

std::vector<uint8_t> FullMask() { return std::vector<uint8_t>(kThumbBytes, 1); }

Fingerprint FromThumbs(const std::vector<std::vector<uint8_t>>& frames, const std::vector<uint8_t>& filled = {})
{
    Fingerprint fp;
    for (size_t i = 0; i < frames.size(); ++i) {
        fp.thumbs.insert(fp.thumbs.end(), frames[i].begin(), frames[i].end());
        fp.filled.push_back(i < filled.size() ? filled[i] : 0);
    }
    return fp;
}

std::vector<uint8_t> Shot(int32_t shot, int32_t frame, int add = 0)
{
    std::vector<uint8_t> t(kThumbBytes);
    CutFixture::ShotThumb(shot, frame, t.data());
    for (uint8_t& v : t)
        v = (uint8_t)std::clamp((int)v + add, 0, 255);
    return t;
}


} // namespace

TEST(FrameFeatures, EmptyMaskLeavesEveryFrameFlatAndUncut)
{
    // Frame 2 starts another shot and is 60 brighter, yet with no pixel in the mask nothing may be
    // measured from it.
    Fingerprint fp = FromThumbs({Shot(1, 0), Shot(1, 1), Shot(2, 0, 60), Shot(2, 1)});
    Features f = ComputeFeatures(fp, std::vector<uint8_t>(kThumbBytes, 0), Params{});
    EXPECT_EQ(f.maskCount, 0);
    ASSERT_EQ(f.Frames(), 4);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(f.mean[i], 0.0f);
        EXPECT_EQ(f.stdDev[i], 0.0f);
        EXPECT_EQ(f.flat[i], 1);
        EXPECT_EQ(f.hash[i], 0u);
        EXPECT_EQ(f.cut[i], 0);
    }
}

TEST(FrameFeatures, FlatFilledAndCutFrames)
{
    // 0 uniform, 1 a shot 40 brighter, 2 a copy, 3 filled, 4 the shot again.
    std::vector<uint8_t> bright = Shot(3, 0);
    int sum = 0;
    for (uint8_t v : bright)
        sum += v;
    // The whole-number division makes the jump from this frame to the next 40 or a little more,
    // clear of the 30 asserted below. A mean under 40 would wrap in the cast and fail that
    // assertion.
    std::vector<uint8_t> uniform(kThumbBytes, (uint8_t)(sum / kThumbBytes - 40));
    Fingerprint fp = FromThumbs({uniform, bright, bright, bright, Shot(3, 1)}, {0, 0, 0, 1, 0});
    Features f = ComputeFeatures(fp, FullMask(), Params{});
    ASSERT_GE(f.mean[1] - f.mean[0], 30.0f) << "the fixture must jump by 30";
    EXPECT_EQ(f.stdDev[0], 0.0f);
    EXPECT_EQ(f.flat[0], 1);
    EXPECT_EQ(f.hash[0], 0u);
    EXPECT_EQ(f.cut[0], 0);
    EXPECT_EQ(f.diff[0], 0.0f);
    EXPECT_EQ(f.cut[1], 1);
    EXPECT_NE(f.hash[1], 0u);
    EXPECT_EQ(f.hash[1] >> 63, 0u);
    EXPECT_EQ(f.cut[2], 0) << "identical frames";
    EXPECT_EQ(f.hash[2], f.hash[1]);
    EXPECT_EQ(f.diff[2], 0.0f);
    EXPECT_EQ(f.filled[3], 1);
    // The picture is the same as frame 1, so it is the fill mark alone that makes this frame flat
    // and takes its hash away.
    EXPECT_EQ(f.flat[3], 1);
    EXPECT_EQ(f.cut[3], 0);
    EXPECT_EQ(f.hash[3], 0u);
    EXPECT_EQ(f.cut[4], 0);

    // Identical frames correlate fully.
    EXPECT_NEAR(detail::Correlation(f, 1, f, 2), 1.0f, 1e-5f);
}

TEST(FrameFeatures, CutDecisionAgainstLocalMedian)
{
    struct Case {
        // Row two traced: 0.3 is above 3 x 0.05 = 0.15 but below both 0.4 and 10 x 0.05 = 0.5, so
        // no cut. In row five 0.5 is under 3 x 0.2 = 0.6, and even a jump of 40 does not help.
        double e, dm, median;
        bool cut;
    } cases[] = {
        {0.5, 0.0, 0.05, true},   // above 3 x median and the cut score
        {0.3, 0.0, 0.05, false},  // below both 0.4 and 10 x median
        {0.3, 30.0, 0.05, true},  // the luma jump decides
        {0.5, 0.0, 0.2, false},   // below 3 x median
        {0.5, 40.0, 0.2, false},
        {0.09, 29.0, 0.0, false}, // small distances need a jump
        {0.09, 30.0, 0.0, true},
        {0.2, 0.0, 0.0, true},    // 10 x a zero median
    };
    Params p;
    for (const Case& c : cases)
        EXPECT_EQ(detail::CutByDistance(c.e, c.dm, c.median, p), c.cut) << c.e << " " << c.dm << " " << c.median;
}

TEST(FrameFeatures, ParallelForSplitsByCountAndRethrows)
{
    SeamPins::HardwareThreads seam(8);
    std::mutex lock;
    std::vector<std::pair<int, int>> ranges;
    ParallelFor(100, 0, [&](int a, int b) {
        // The callback can run on several threads at once and in no fixed order, hence the lock
        // here and the sort below.
        std::lock_guard<std::mutex> g(lock);
        ranges.push_back({a, b});
    });
    std::sort(ranges.begin(), ranges.end());
    EXPECT_EQ(ranges, (std::vector<std::pair<int, int>>{{0, 50}, {50, 100}}));

    const std::thread::id caller = std::this_thread::get_id();
    bool inline63 = false;
    ParallelFor(63, 0, [&](int a, int b) { inline63 = a == 0 && b == 63 && std::this_thread::get_id() == caller; });
    EXPECT_TRUE(inline63);

    EXPECT_THROW(ParallelFor(1000, 0,
                             [&](int a, int) {
                                 // Throws only in a range after the first; ParallelFor has to
                                 // carry the exception over to the caller, as one leaving a
                                 // thread's function would end the program.
                                 if (a > 0)
                                     throw std::runtime_error("worker failed");
                             }),
                 std::runtime_error);
}

TEST(FrameFeatures, HashDistanceSameWithAndWithoutPopcount)
{
    const uint64_t pool[] = {0, ~0ull >> 1, 0x5555555555555555ull, 0x8000000000000001ull, 0x0123456789abcdefull};
    uint8_t a[5], b[5];
    // The mode is global, so it is put back for the tests that follow.
    const int saved = g_popcountMode.load();
    g_popcountMode = 0;
    HashDistances(0x0f0f0f0f0f0f0f0full, pool, 5, a);
    EXPECT_FALSE(PopcountInstructionUsed());
    g_popcountMode = 1;
    HashDistances(0x0f0f0f0f0f0f0f0full, pool, 5, b);
    g_popcountMode = saved;
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(a[i], b[i]);
        // The builtin is the outside reference: against the pool's 0 the distance is the 32 bits
        // set in 0x0f0f0f0f0f0f0f0f.
        EXPECT_EQ((int)a[i], __builtin_popcountll(0x0f0f0f0f0f0f0f0full ^ pool[i]));
    }
}

TEST(FrameFeatures, StopLeavesTheRestUnmeasuredAndAQuietFlagChangesNothing)
{
    const Fingerprint fp = CutFixture::SyntheticFingerprint(CutFixture::Cut{{CutFixture::Seg(1, 0, 3000)}});
    Params params;
    params.threads = 2;
    const Features plain = ComputeFeatures(fp, FullMask(), params);
    std::atomic<bool> quiet{false};
    const Features same = ComputeFeatures(fp, FullMask(), params, &quiet);
    EXPECT_EQ(same.mean, plain.mean);
    EXPECT_EQ(same.stdDev, plain.stdDev);
    EXPECT_EQ(same.diff, plain.diff);
    EXPECT_EQ(same.cut, plain.cut);
    EXPECT_EQ(same.hash, plain.hash);

    std::atomic<bool> raised{true};
    const Features stopped = ComputeFeatures(fp, FullMask(), params, &raised);
    int32_t unmeasured = 0;
    for (int32_t f = 0; f < stopped.Frames(); ++f)
        unmeasured += stopped.hash[(size_t)f] == 0 ? 1 : 0;
    // The flag was up before the call, but some frames may be measured before it is noticed, so
    // more than 2700 hashes of 0 are asked for and not all 3000.
    EXPECT_GT(unmeasured, 3000 * 9 / 10);
}

#include "audio/cache/ClipWaveform.h"
#include "audio/cache/PeakOverview.h"
#include "audio/stream/SourceFile.h"
#include "model/MainWindowHooks.h"
#include "model/RenderCacheServices.h"
#include "tests/support/TestEnv.h"
#include "tests/support/WavFixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

namespace {

std::atomic<int> s_opens{0};
std::atomic<bool> s_openedOnCaller{false};
std::thread::id s_caller;
void (*s_inOpen)() = nullptr;

void CountOpen(const std::string&)
{
    s_opens++;
    if (std::this_thread::get_id() == s_caller)
        s_openedOnCaller = true;
    if (s_inOpen)
        s_inOpen();
}

struct ClipWaveformTest : ::testing::Test {
    void SetUp() override
    {
        ClearClipWaveforms();
        s_opens = 0;
        s_openedOnCaller = false;
        s_caller = std::this_thread::get_id();
        s_inOpen = nullptr;
        SourceFiles::g_openHook = &CountOpen;
        g_uiThreadId.store(std::this_thread::get_id()); // this test is the UI thread
    }
    void TearDown() override
    {
        WaitClipWaveforms();
        SourceFiles::g_openHook = nullptr;
        g_uiThreadId.store(std::thread::id{});
        ClearClipWaveforms();
    }
    // What a UI frame does after the worker is done.
    static void Frame()
    {
        WaitClipWaveforms();
        MergeClipWaveforms();
    }
};

std::string Wav(const std::string& name, int rate, int64_t frames, std::function<float(int64_t, int)> gen = {},
                bool isFloat = false, int channels = 1)
{
    WavFixture::Spec s;
    s.rate = rate;
    s.frames = frames;
    s.channels = channels;
    s.gen = std::move(gen);
    if (isFloat) {
        s.bits = 32;
        s.isFloat = true;
    }
    return WavFixture::WriteChecked(TestEnv::MakeScratchDir("clipwf") + "/" + name, s);
}

} // namespace

TEST_F(ClipWaveformTest, BucketCountsFollowTheLength)
{
    const std::string shortFile = Wav("short.wav", 48000, 4800); // 0.1 s
    const std::string longFile = Wav("long.wav", 100, 2 * 3600 * 100); // 2 hours
    const std::string second = Wav("second.wav", 8000, 8000,
                                   [](int64_t f, int c) { return f < 4000 ? (c ? -0.5f : 0.25f) : 0.0f; }, false, 2);
    for (const std::string& p : {shortFile, longFile, second})
        CacheClipWaveform(p);
    // Read by the worker, never on the calling (UI) thread, and shown after a frame.
    EXPECT_FALSE(g_clipWaveforms.count(shortFile));
    Frame();
    EXPECT_FALSE(s_openedOnCaller.load());
    ASSERT_EQ(g_clipWaveforms.size(), 3u);
    EXPECT_EQ(g_clipWaveforms[shortFile].peak.size(), 64u);
    EXPECT_EQ(g_clipWaveforms[longFile].peak.size(), 16000u);
    EXPECT_FLOAT_EQ(g_clipWaveforms[longFile].seconds, 7200.0f);
    EXPECT_EQ(g_clipWaveforms[longFile].sampleRate, 100);
    const ClipWaveform& w = g_clipWaveforms[second];
    ASSERT_EQ(w.peak.size(), 200u);
    ASSERT_EQ(w.rms.size(), 200u);
    EXPECT_NEAR(w.peak[0], 0.5f, 1e-4);
    EXPECT_NEAR(w.rms[0], std::sqrt((0.25f * 0.25f + 0.25f) / 2.0f), 1e-4); // both channels' samples
    EXPECT_EQ(w.peak[199], 0.0f);
}

TEST_F(ClipWaveformTest, ReadsOncePerPathAndRetriesUnreadableFiles)
{
    const std::string path = Wav("once.wav", 48000, 48000);
    CacheClipWaveform(path);
    CacheClipWaveform(path); // queued already
    WaitClipWaveforms();
    CacheClipWaveform(path); // made, waiting for the merge
    MergeClipWaveforms();
    CacheClipWaveform(path); // in the map
    Frame();
    EXPECT_EQ(s_opens.load(), 1);

    const std::string bad = TestEnv::MakeScratchDir("clipbad") + "/bad.wav";
    ASSERT_TRUE(TestEnv::WriteBytes(bad, "RIFF....WAVEnot audio at all"));
    CacheClipWaveform(bad);
    Frame();
    EXPECT_FALSE(g_clipWaveforms.count(bad));
    CacheClipWaveform(bad); // nothing was stored, so it is tried again
    Frame();
    EXPECT_EQ(s_opens.load(), 3);
    CacheClipWaveform("");
    Frame();
    EXPECT_EQ(s_opens.load(), 3);
}

TEST_F(ClipWaveformTest, ClearsAndRequestsFromOtherThreadsLandInOrder)
{
    const std::string a = Wav("a.wav", 8000, 800);
    const std::string b = Wav("b.wav", 8000, 800);
    CacheClipWaveform(a);
    Frame();
    ASSERT_TRUE(g_clipWaveforms.count(a));

    // A job thread clears, then asks for b (read on that thread): after the
    // merge only b is there.
    std::thread([&] {
        ClearClipWaveforms();
        CacheClipWaveform(b);
        CacheClipWaveform(b); // pending after the clear: not read again
    }).join();
    EXPECT_EQ(s_opens.load(), 2);
    EXPECT_TRUE(g_clipWaveforms.count(a)); // until the frame
    MergeClipWaveforms();
    EXPECT_FALSE(g_clipWaveforms.count(a));
    EXPECT_TRUE(g_clipWaveforms.count(b));

    // A job thread asking for a path the map holds reads nothing.
    std::thread([&] { CacheClipWaveform(b); }).join();
    EXPECT_EQ(s_opens.load(), 2);
}

// A read that was under way when the project changed does not bring the old
// file back; the clear comes while the worker is opening the file (so it is
// also proof that no lock is held then).
TEST_F(ClipWaveformTest, ReadUnderWayAtAClearIsDropped)
{
    const std::string a = Wav("stale.wav", 8000, 800);
    s_inOpen = [] { ClearClipWaveforms(); };
    CacheClipWaveform(a);
    Frame();
    s_inOpen = nullptr;
    EXPECT_FALSE(g_clipWaveforms.count(a));
    CacheClipWaveform(a); // asked again for the new project: read again
    Frame();
    EXPECT_TRUE(g_clipWaveforms.count(a));
    EXPECT_EQ(s_opens.load(), 2);
}

TEST(PeakOverview, NonFiniteSamplesCountAsSilence)
{
    const WavFixture::Spec s = WavFixture::FloatSpec(2, 48000, 1000, [](int64_t f, int c) {
        if (f == 10 && c == 1)
            return std::numeric_limits<float>::infinity();
        if (f == 700)
            return std::numeric_limits<float>::quiet_NaN();
        return f < 500 ? 0.5f : 0.2f;
    });
    const std::string path = TestEnv::MakeScratchDir("peaks") + "/inf.wav";
    ASSERT_TRUE(WavFixture::Write(path, s));

    ClipWaveform clip;
    ASSERT_TRUE(ComputeClipWaveform(path, clip));
    ASSERT_EQ(clip.peak.size(), 64u);
    for (size_t i = 0; i < clip.peak.size(); i++) {
        ASSERT_TRUE(std::isfinite(clip.peak[i]) && std::isfinite(clip.rms[i])) << i;
        EXPECT_EQ(clip.peak[i], i * 15 < 500 ? 0.5f : 0.2f) << i; // 15 frames per bucket, 64 buckets
    }

    // Proportional slices, normalised: every value within 0..1.
    struct Case {
        int slices;
        bool whole, normalise;
        float first, last;
        int lastIndex;
    } cases[] = {
        {4000, false, true, 1.0f, 0.4f, 3996}, // fewer frames than slices: spread out
        {10, false, false, 0.5f, 0.2f, 9},
        {3, true, true, 1.0f, 0.4f, 2},        // 333 frames each, the last frame unread
    };
    for (const Case& c : cases) {
        SourceFile f;
        ASSERT_TRUE(f.Open(path));
        PeakOverview::Options opt;
        opt.slices = c.slices;
        opt.wholeSlices = c.whole;
        opt.normalise = c.normalise;
        PeakOverview::Result r;
        ASSERT_TRUE(PeakOverview::Read(f, opt, r));
        ASSERT_EQ(r.peak.size(), (size_t)c.slices);
        for (float v : r.peak)
            ASSERT_TRUE(v >= 0.0f && v <= 1.0f) << v;
        EXPECT_FLOAT_EQ(r.peak.front(), c.first);
        EXPECT_FLOAT_EQ(r.peak[(size_t)c.lastIndex], c.last);
    }

    // A cancelled read gives nothing.
    SourceFile f;
    ASSERT_TRUE(f.Open(path));
    std::atomic<bool> cancel{true};
    PeakOverview::Options opt;
    opt.slices = 10;
    opt.cancel = &cancel;
    PeakOverview::Result r;
    EXPECT_FALSE(PeakOverview::Read(f, opt, r));
}

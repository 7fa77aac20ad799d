/*
 * Feeds the material strip one synthetic pointer frame per MaterialStripStep call and checks the
 * marks, the view and the returned action. A gesture spans several calls, and the strip remembers
 * it between them outside the MaterialWave, so it has to be reset before each case. The last test
 * works on the globals instead: it puts a finished job in g_waveJob, calls MaterialPollWave, and
 * looks at what reached g_wave and g_peakCache.
 */
#include "ui/inspector/MaterialWaveStrip.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>

namespace {

// A loaded 10 s file, unzoomed, on a strip 100 px wide from x = 0.
MaterialWave TenSeconds()
{
    MaterialWave w;
    w.path = "/x/ten.wav";
    w.duration = 10.0f;
    // 4000 peaks over 10 s is 400 per second, so index 2000 starts at 5.0 s.
    w.peaks.assign(4000, 0.5f);
    w.ready = true;
    w.viewStart = 0.0f;
    w.viewEnd = 10.0f;
    return w;
}

WaveStripInput At(float x)
{
    // On the unzoomed ten-second file one pixel is 0.1 s, so x = 20 is 2 s.
    WaveStripInput in;
    in.left = 0.0f;
    in.width = 100.0f;
    in.mouseX = x;
    return in;
}

// Press at x0, hold through the moves, release at the last one.
WaveStripResult Drag(MaterialWave& w, std::initializer_list<float> xs)
{
    // The list must hold at least one position. A single one makes a click, with the release where
    // the press was.
    WaveStripInput in = At(*xs.begin());
    in.pressed = true;
    in.held = true;
    MaterialStripStep(w, in);
    float last = *xs.begin();
    for (auto it = xs.begin() + 1; it != xs.end(); ++it) {
        in = At(*it);
        in.held = true;
        MaterialStripStep(w, in);
        last = *it;
    }
    in = At(last);
    // Only the release frame's result is returned; whatever the earlier frames reported is
    // dropped.
    in.released = true;
    return MaterialStripStep(w, in);
}

struct MaterialStripTest : ::testing::Test {
    void SetUp() override { ResetMaterialStrip(); }
};

TEST_F(MaterialStripTest, PointerCases)
{
    struct Case {
        const char* what;
        float markIn, markOut;            // before
        std::initializer_list<float> xs;  // press, moves, release
        WaveStripAct act;
        float playFrom;
        float wantIn, wantOut;            // after
    };
    // In the third row the start edge is dragged from 1 s to 2.5 s, past the end at 2 s, so the
    // edges trade places and give 2.0 to 2.5. In the last two, 2 px of travel inside a range
    // leaves it alone, while 4 px starts a new one from the press point, 2.0 to 2.4.
    const Case cases[] = {
        {"click at 40 %", -1, -1, {40}, WaveStripAct::PlayFrom, 4.0f, -1, -1},
        {"drag 2 s to 1 s", -1, -1, {20, 15, 10}, WaveStripAct::Audition, 0, 1.0f, 2.0f},
        {"start edge past the end", 1, 2, {10, 20, 25}, WaveStripAct::Audition, 0, 2.0f, 2.5f},
        {"inside, 2 px", 1, 3, {20, 22}, WaveStripAct::Audition, 0, 1.0f, 3.0f},
        {"inside, 4 px", 1, 3, {20, 24}, WaveStripAct::Audition, 0, 2.0f, 2.4f},
    };
    for (const Case& c : cases) {
        MaterialWave w = TenSeconds();
        w.markIn = c.markIn;
        w.markOut = c.markOut;
        ResetMaterialStrip();
        const WaveStripResult r = Drag(w, c.xs);
        EXPECT_EQ(r.act, c.act) << c.what;
        if (c.act == WaveStripAct::PlayFrom)
            EXPECT_NEAR(r.playFrom, c.playFrom, 1e-4f) << c.what;
        EXPECT_NEAR(w.markIn, c.wantIn, 1e-4f) << c.what;
        EXPECT_NEAR(w.markOut, c.wantOut, 1e-4f) << c.what;
    }
}

TEST_F(MaterialStripTest, WheelZoomKeepsTheSpanInsideTheFile)
{
    MaterialWave w = TenSeconds();
    WaveStripInput in = At(50);
    in.wheel = 1.0f;
    for (int i = 0; i < 6; i++)
        MaterialStripStep(w, in);
    // Each notch multiplies the span by 0.78, so six leave about 2.25 s of the 10.
    EXPECT_NEAR(w.viewEnd - w.viewStart, 10.0f * std::pow(0.78f, 6.0f), 1e-3f);
    EXPECT_GE(w.viewStart, 0.0f);
    for (int i = 0; i < 60; i++)
        MaterialStripStep(w, in);
    EXPECT_NEAR(w.viewEnd - w.viewStart, kWaveMinSpan, 1e-5f);
    in.wheel = -1.0f;
    // More notches out than the 66 in, so the span has to stop at the file's ends.
    for (int i = 0; i < 80; i++)
        MaterialStripStep(w, in);
    EXPECT_NEAR(w.viewStart, 0.0f, 1e-4f);
    EXPECT_NEAR(w.viewEnd, 10.0f, 1e-3f);
}

TEST_F(MaterialStripTest, RightClickRemovesTheRangeThenShowsTheWholeFile)
{
    MaterialWave w = TenSeconds();
    w.viewStart = 2.0f;
    w.viewEnd = 4.0f;
    w.markIn = 2.5f;
    w.markOut = 3.0f;
    WaveStripInput in = At(50);
    in.rightClick = true;
    MaterialStripStep(w, in);
    EXPECT_EQ(w.markIn, -1.0f);
    EXPECT_EQ(w.viewEnd - w.viewStart, 2.0f) << "the first click keeps the view";
    MaterialStripStep(w, in);
    EXPECT_EQ(w.viewStart, 0.0f);
    EXPECT_EQ(w.viewEnd, 10.0f);
}

TEST_F(MaterialStripTest, ColumnAlphaAndPeaks)
{
    MaterialWave w = TenSeconds();
    EXPECT_EQ(MaterialStripColumnAlpha(w, 5.0f), 150);
    w.markIn = 2.0f;
    w.markOut = 4.0f;
    EXPECT_EQ(MaterialStripColumnAlpha(w, 3.0f), 215);
    EXPECT_EQ(MaterialStripColumnAlpha(w, 6.0f), 70);
    // One raised peak among 0.5s: the column must report its maximum, as an average would hide it.
    w.peaks[2000] = 0.9f;
    EXPECT_FLOAT_EQ(MaterialStripColumnPeak(w, 4.99f, 5.02f), 0.9f);
    EXPECT_FLOAT_EQ(MaterialStripColumnPeak(w, 0.0f, 0.0f), 0.5f) << "a column narrower than a peak reads one";
}

} // namespace

namespace {

// A finished read for path, as the reader leaves it.
std::shared_ptr<WaveJob> FinishedJob(const std::string& path)
{
    auto job = std::make_shared<WaveJob>();
    job->path = path;
    job->duration = 2.0f;
    job->sampleRate = 48000;
    job->peaks.assign(kWavePeaks, 0.25f);
    job->done.store(true);
    return job;
}

TEST(MaterialStripLanding, DropsCancelledAndStaleReadsAndBoundsTheCache)
{
    g_peakCache.clear();
    g_wave = MaterialWave();
    g_wave.path = "/x/current.wav";

    // The path matches g_wave, so only the cancel flag can cause the drop.
    auto cancelled = FinishedJob("/x/current.wav");
    cancelled->cancel.store(true);
    g_waveJob = cancelled;
    MaterialPollWave();
    EXPECT_FALSE(g_wave.ready) << "a cancelled read";
    g_waveJob = FinishedJob("/x/other.wav");
    MaterialPollWave();
    EXPECT_FALSE(g_wave.ready) << "a read for another file";
    EXPECT_TRUE(g_peakCache.empty());

    for (int k = 0; k < 30; k++) {
        const std::string path = "/x/file" + std::to_string(k) + ".wav";
        // A fresh wave each round, so ready can only come from this poll.
        g_wave = MaterialWave();
        g_wave.path = path;
        g_waveJob = FinishedJob(path);
        MaterialPollWave();
        ASSERT_TRUE(g_wave.ready) << k;
        EXPECT_LE(g_peakCache.size(), (size_t)kPeakCacheMax);
    }
    EXPECT_EQ(g_wave.peaks.size(), (size_t)kWavePeaks);
    EXPECT_EQ(g_wave.viewEnd, 2.0f) << "the whole file in view";
    g_peakCache.clear();
    g_wave = MaterialWave();
}

} // namespace

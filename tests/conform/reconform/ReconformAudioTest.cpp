// The planner's audio reader: one read per path, the first channel at full
// scale, refusals that are cached and noted once, and the memory budgets
// (shrunk through the reader's fields so small files reach them).
#include "conform/reconform/ReconformAudio.h"

#include "tests/support/TestEnv.h"
#include "tests/support/WavFixture.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <cstdint>

namespace {

// Writes one channel of a repeating ramp from 0.25 to 0.2599, so no sample is zero; a count of 0
// frames leaves a file without audio. The returned string is the path the tests hand to the
// reader.
std::string WriteMono(const std::string& path, int64_t frames, int rate = 48000)
{
    WavFixture::Spec spec;
    spec.rate = rate;
    spec.frames = frames;
    spec.gen = [](int64_t f, int) { return 0.25f + 0.0001f * (float)(f % 100); };
    return WavFixture::WriteChecked(path, spec);
}

} // namespace

TEST(ReconformAudio, StereoFileGivesItsLeftChannelOnceAtItsRate)
{
    const std::string dir = TestEnv::MakeScratchDir("raudio");
    WavFixture::Spec spec;
    spec.channels = 2;
    spec.rate = 44100;
    spec.frames = 10;
    for (int f = 0; f < 10; f++) {
        // A left step of 1/64 is exactly 512 in 16-bit, so nothing is lost to rounding and frame 0
        // must come out as 2^31 / 64 = 2^25. The right channel has the other sign and twice the
        // size, so a mixed or swapped channel could not match.
        spec.samples.push_back((float)(f + 1) / 64.0f);   // left
        spec.samples.push_back(-(float)(f + 1) / 32.0f);  // right
    }
    const std::string path = WavFixture::WriteChecked(dir + "/stereo.wav", spec);

    std::vector<std::string> notes;
    ReconformAudio audio;
    audio.notes = &notes;
    const ReconformPcm* pcm = audio.Get(path);
    ASSERT_NE(pcm, nullptr);
    EXPECT_EQ(pcm->rate, 44100u);
    ASSERT_EQ(pcm->samples.size(), 10u);
    for (int f = 0; f < 10; f++)
        EXPECT_EQ(pcm->samples[f], (f + 1) * (1 << 25)) << f; // 16-bit in, full scale 2^31 out
    // The count is of samples kept, so ten stereo frames add 10 and not 20.
    EXPECT_EQ(audio.loaded, 10);

    EXPECT_EQ(audio.Get(path), pcm);
    EXPECT_EQ(audio.filesOpened, 1);
    EXPECT_EQ(audio.loaded, 10);
    EXPECT_TRUE(notes.empty());
}

TEST(ReconformAudio, NothingUsableGivesNothingSilentlyAndOnce)
{
    const std::string dir = TestEnv::MakeScratchDir("raudio");
    const std::string empty = WriteMono(dir + "/empty.wav", 0);
    const std::string fifo = dir + "/pipe.wav";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_TRUE(TestEnv::WriteBytes(dir + "/junk.wav", "RIFF1234WAVEjunk"));

    // The FIFO has no writer: opening it for reading would block for ever.
    const std::string paths[] = {"", empty, dir + "/missing.wav", fifo, dir + "/junk.wav", dir};
    std::vector<std::string> notes;
    ReconformAudio audio;
    audio.notes = &notes;
    // The second call must be answered by the refusal remembered from the first, otherwise
    // filesOpened below would pass 5.
    for (const std::string& p : paths) {
        EXPECT_EQ(audio.Get(p), nullptr) << p;
        EXPECT_EQ(audio.Get(p), nullptr) << p;
    }
    EXPECT_TRUE(notes.empty());
    EXPECT_EQ(audio.loaded, 0);
    EXPECT_EQ(audio.filesOpened, 5); // each non-empty path tried once
    EXPECT_EQ(audio.cache.count(empty), 1u);
}

TEST(ReconformAudio, BudgetsRefuseWithTheirNotesOncePerFile)
{
    const std::string dir = TestEnv::MakeScratchDir("raudio");
    // The real budgets over a thousand: 2^29 samples in all, 2^28 frames a file.
    std::vector<std::string> notes;
    ReconformAudio audio;
    audio.notes = &notes;
    // The division gives 536870 samples in all and 268435 frames a file. With 500000 already
    // counted, 40000 more make 540000 and are refused, while 30000 make 530000 and fit.
    audio.sampleBudget = kReconformSampleBudget / 1000;
    audio.fileFrameCap = kReconformFileFrameCap / 1000;
    audio.loaded = 500000;

    const std::string big = WriteMono(dir + "/forty.wav", 40000);
    const std::string fits = WriteMono(dir + "/thirty.wav", 30000);
    EXPECT_EQ(audio.Get(big), nullptr);
    EXPECT_EQ(audio.Get(big), nullptr);
    const ReconformPcm* pcm = audio.Get(fits);
    ASSERT_NE(pcm, nullptr);
    EXPECT_EQ(pcm->samples.size(), 30000u);
    // The refused file added nothing to the count: 500000 + 30000.
    EXPECT_EQ(audio.loaded, 530000);

    const std::string tooLong = WriteMono(dir + "/long.wav", audio.fileFrameCap + 1);
    // With the count back at 0, the file's 268436 frames are far below the total of 536870, so
    // only the cap on a single file can refuse it.
    audio.loaded = 0;
    EXPECT_EQ(audio.Get(tooLong), nullptr);
    EXPECT_EQ(audio.Get(tooLong), nullptr);

    const std::vector<std::string> want = {
        "audio comparison budget reached at \"forty.wav\" - placed by its edges",
        "\"long.wav\" is too long to compare in memory - placed by its edges",
    };
    EXPECT_EQ(notes, want);
    EXPECT_EQ(audio.filesOpened, 3);
}

TEST(ReconformAudio, FloatFilesComeAtFullScaleWithoutNonFiniteSamples)
{
    const std::string dir = TestEnv::MakeScratchDir("raudio");
    // NaN and infinity must become 0, and 2.0 must stop at INT32_MAX instead of overflowing. -1.0
    // is the one full-scale value that fits exactly, as INT32_MIN.
    const float left[] = {0.5f, -0.25f, NAN, INFINITY, 2.0f, -1.0f};
    WavFixture::Spec spec = WavFixture::FloatSpec(2, 48000, 6, [&](int64_t f, int c) { return c ? 0.1f : left[f]; });
    const std::string path = WavFixture::WriteChecked(dir + "/float.wav", spec);
    ReconformAudio audio;
    const ReconformPcm* pcm = audio.Get(path);
    ASSERT_NE(pcm, nullptr);
    const std::vector<int32_t> want = {1 << 30, -(1 << 29), 0, 0, INT32_MAX, INT32_MIN};
    EXPECT_EQ(pcm->samples, want);
}

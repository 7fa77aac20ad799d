/*
 * Runs the actions behind a found sound against real WAV files in scratch directories: reading its
 * waveform, previewing a range, auditioning it and passing its path to a callback. The tests and
 * the code they call share g_wave, g_waveJob and g_peakCache, so the fixture resets these after
 * each test. A waveform request that the cache cannot serve starts a reader job, and its result is
 * looked at only after WaitRead has polled for it. Previews are checked through the mixer: its
 * serial shows that a new one arrived, and its read slot says which buffer holds the samples.
 */
#include "ui/inspector/FindActions.h"

#include "audio/cache/AudioMixerState.h"
#include "library/ChannelInterpretation.h"
#include "model/UIState.h"
#include "platform/Files.h"
#include "tests/support/TestEnv.h"
#include "tests/support/WavFixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

namespace {

// A mask of 0 leaves the container at the spec's default; any other value switches to WavEx, the
// form that carries a channel mask.
std::string WriteWav(const std::string& dir, const std::string& name, int channels, int64_t frames,
                     uint32_t mask = 0, int rate = 48000)
{
    WavFixture::Spec spec;
    spec.channels = channels;
    spec.rate = rate;
    spec.frames = frames;
    if (mask) {
        spec.container = WavFixture::Container::WavEx;
        spec.channelMask = mask;
    }
    // Bursts of a tone, one every half second, so regions are found.
    spec.gen = [rate](int64_t f, int c) {
        // At 48000 Hz frames 0 to 4799 of each half second sound and frames 4800 to 23999 are
        // silent. The channel number is added to the phase, so the channels differ.
        const double t = (double)f / rate;
        return std::fmod(t, 0.5) < 0.1 ? (float)(0.5 * std::sin(t * 2000.0 + c)) : 0.0f;
    };
    return WavFixture::WriteChecked(dir + "/" + name + ".wav", spec);
}

// Waits for the current job, if there is one, then polls once on the calling thread; the tests
// expect results in g_wave only after that poll. With no job, as after a cache hit, the wait is
// skipped.
void WaitRead()
{
    // The reader always ends; the bound only keeps a broken reader from hanging the test.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (g_waveJob && !g_waveJob->done.load() && std::chrono::steady_clock::now() < until)
        std::this_thread::yield();
    MaterialPollWave();
}

// Leaves members empty, so the hit stands for a single file. The duration is only what the hit
// claims and need not match the file.
FindHit Hit(const std::string& path, float duration = 1.0f)
{
    FindHit h;
    h.path = path;
    h.name = Files::BaseName(path);
    h.duration = duration;
    return h;
}

struct FindActionsTest : ::testing::Test {
    void TearDown() override
    {
        // The reader is stopped before its job is dropped and the shared state overwritten, so a
        // read still running cannot write into the next test.
        MaterialStopWave();
        g_waveJob.reset();
        g_wave = MaterialWave();
        g_peakCache.clear();
        ui.StopBusyWork();
        ui.exportRunning = false;
    }
};

} // namespace

TEST_F(FindActionsTest, ReaderGivesPeaksRegionsAndFillsTheCache)
{
    const std::string dir = TestEnv::MakeScratchDir("wave");
    const std::string path = WriteWav(dir, "bursts", 2, 96000);
    // The claimed 7 s differs from the real 2 s (96000 frames at 48000 Hz), so the checks can tell
    // the hit's length from the one the reader measured.
    MaterialRequestWave(path, 7.0f);
    EXPECT_FALSE(g_wave.ready);
    EXPECT_EQ(g_wave.duration, 7.0f); // the hit's until the read ends
    EXPECT_EQ(g_wave.markIn, -1.0f);
    WaitRead();
    ASSERT_TRUE(g_wave.ready);
    EXPECT_EQ(g_wave.peaks.size(), (size_t)kWavePeaks);
    // The tone reaches only about 0.5, so a maximum of 1.0 shows that the peaks are scaled to the
    // loudest one.
    EXPECT_FLOAT_EQ(*std::max_element(g_wave.peaks.begin(), g_wave.peaks.end()), 1.0f);
    EXPECT_FLOAT_EQ(g_wave.duration, 2.0f);
    EXPECT_EQ(g_wave.sampleRate, 48000);
    EXPECT_EQ(g_wave.viewEnd, 2.0f);
    // Bursts start at 0, 0.5, 1.0 and 1.5 s, which makes four regions.
    EXPECT_EQ(g_wave.regions.size(), 4u);
    EXPECT_TRUE(g_wave.sparse); // 0.4 s of 2 s, 2 per second
    EXPECT_EQ(g_peakCache.count(path), 1u);

    // Ready: a second request reads nothing.
    MaterialRequestWave(path, 7.0f);
    EXPECT_FALSE(g_waveJob);
    EXPECT_TRUE(g_wave.ready);

    // Elsewhere and back: served from the cache without a reader.
    g_wave.ready = false;
    MaterialRequestWave(path, 7.0f);
    EXPECT_FALSE(g_waveJob);
    EXPECT_TRUE(g_wave.ready);

    // An unreadable file ends done with no peaks and stays not ready.
    TestEnv::WriteBytes(dir + "/bad.wav", "RIFF....WAVEjunk");
    MaterialRequestWave(dir + "/bad.wav", 1.0f);
    WaitRead();
    EXPECT_FALSE(g_wave.ready);
    // Also shows that the peaks of the file shown before were not left behind.
    EXPECT_TRUE(g_wave.peaks.empty());
}

TEST_F(FindActionsTest, SecondRequestCancelsTheRunningRead)
{
    const std::string dir = TestEnv::MakeScratchDir("cancel");
    // A minute of audio gives the first read enough work that the second request is likely to
    // arrive while it still runs.
    const std::string a = WriteWav(dir, "long", 1, 48000 * 60);
    const std::string b = WriteWav(dir, "short", 1, 4800);
    MaterialRequestWave(a, 60.0f);
    // Holding a second shared_ptr keeps the first job alive once g_waveJob is replaced, so its
    // flags can still be read.
    std::shared_ptr<WaveJob> first = g_waveJob;
    MaterialRequestWave(b, 0.1f);
    EXPECT_TRUE(first->cancel.load());
    EXPECT_TRUE(first->done.load()); // joined before the next started
    EXPECT_EQ(g_waveJob->path, b);
    WaitRead();
    EXPECT_TRUE(g_wave.ready);
    EXPECT_EQ(g_wave.path, b);
    // A cancelled read must not leave its incomplete peaks in the cache.
    EXPECT_EQ(g_peakCache.count(a), 0u);
}

TEST_F(FindActionsTest, PeakCacheKeepsAtMost24)
{
    const std::string dir = TestEnv::MakeScratchDir("cache");
    // 26 different paths pass the limit of 24 by two, so entries have to be dropped. Checking
    // after each read catches an overshoot on the way, and the equality at the end shows that the
    // cache stays full instead of being emptied when it overflows.
    for (int i = 0; i < 26; i++) {
        MaterialRequestWave(WriteWav(dir, "f" + std::to_string(i), 1, 2000), 0.1f);
        WaitRead();
        EXPECT_LE(g_peakCache.size(), (size_t)kPeakCacheMax);
    }
    EXPECT_EQ(g_peakCache.size(), (size_t)kPeakCacheMax);
}

TEST_F(FindActionsTest, PreviewChannelsFollowTheLayout)
{
    const std::string dir = TestEnv::MakeScratchDir("preview");
    // Here channels is the width expected of the preview, not of the file: six channels with mask
    // 0x3F stay six, while the same layout marked discrete and 17 channels without a mask both
    // play as one.
    struct Case { std::string path; int channels; bool mapped; } cases[] = {
        {WriteWav(dir, "mono", 1, 48000), 1, false},
        {WriteWav(dir, "surround", 6, 48000, 0x3F), 6, true},
        {WriteWav(dir, "discrete", 6, 48000, 0x3F), 1, false},
        {WriteWav(dir, "many", 17, 48000), 1, false},
    };
    {
        std::lock_guard<std::mutex> lock(Downmix::g_interpretMtx);
        // The map is keyed by path, so the override touches the third case alone.
        Downmix::g_interpretByPath[cases[2].path] = kInterpretDiscrete;
    }
    for (const Case& c : cases) {
        // The serial rises by one for each preview that starts, so it tells a new preview from one
        // left by the case before.
        const int gen = mixer.previewSerial.load();
        MaterialPlayRange(Hit(c.path), 0.25f, 30.0f);
        ASSERT_EQ(mixer.previewSerial.load(), gen + 1) << c.path;
        const int slot = mixer.previewReadSlot.load();
        EXPECT_EQ(mixer.previewChannels[slot], c.channels) << c.path;
        EXPECT_EQ(mixer.previewRate.load(), 48000);
        // Starting at 0.25 s in a 1 s file cuts the 30 s asked for down to 0.75 s, or 36000
        // frames. Samples are interleaved, so six channels hold 216000.
        EXPECT_EQ(mixer.previewSlots[slot].size(), (size_t)36000 * (size_t)c.channels) << c.path; // 0.75 s left
        // Mask 0x3F puts the front centre third, hence index 2.
        if (c.mapped)
            EXPECT_EQ(mixer.previewRoles[slot][2], Downmix::C) << c.path;
    }
    {
        std::lock_guard<std::mutex> lock(Downmix::g_interpretMtx);
        // The fixture does not clear this map, so the override has to be removed here.
        Downmix::g_interpretByPath.clear();
    }
    // Too short, past the end or unreadable: nothing plays.
    const int gen = mixer.previewSerial.load();
    MaterialPlayRange(Hit(cases[0].path), 0.0f, 0.004f);
    MaterialPlayRange(Hit(cases[0].path), 5.0f, 1.0f);
    // Ten frames before the end leave about 0.2 ms, so what counts is the length after cutting at
    // the end of the file, not the second asked for.
    MaterialPlayRange(Hit(cases[0].path), 1.0f - 10.0f / 48000.0f, 1.0f);
    MaterialPlayRange(Hit(dir + "/none.wav"), 0.0f, 1.0f);
    EXPECT_EQ(mixer.previewSerial.load(), gen);

    // A set plays its members interleaved with their roles.
    FindHit set = Hit(cases[0].path);
    // Two mono members make a two-channel preview: half a second is 24000 frames, so 48000
    // samples.
    set.members = {{WriteWav(dir, "s.L", 1, 48000), "", 0}, {WriteWav(dir, "s.R", 1, 48000), "", 1}};
    MaterialPlayRange(set, 0.0f, 0.5f);
    const int slot = mixer.previewReadSlot.load();
    EXPECT_EQ(mixer.previewChannels[slot], 2);
    EXPECT_EQ(mixer.previewSlots[slot].size(), 48000u);
    EXPECT_EQ(mixer.previewRoles[slot][1], Downmix::R);
}

TEST_F(FindActionsTest, AuditionPlaysTheMarkOrTwentySeconds)
{
    const std::string dir = TestEnv::MakeScratchDir("audition");
    const std::string path = WriteWav(dir, "long", 1, 48000 * 30);
    FindAudition(Hit(path, 30.0f));
    {
        // Without a mark, a 30 s file is cut to 20 s, which is 960000 mono samples.
        EXPECT_EQ(mixer.previewSlots[mixer.previewReadSlot.load()].size(), (size_t)48000 * 20);
    }
    // A read still under way is collected before the marks are written, so a late result cannot
    // change g_wave in between.
    WaitRead();
    g_wave.markIn = 1.0f;
    g_wave.markOut = 1.001f; // under 2 ms: ignored
    FindAudition(Hit(path, 30.0f));
    {
        EXPECT_EQ(mixer.previewSlots[mixer.previewReadSlot.load()].size(), (size_t)48000 * 20);
    }
    g_wave.markOut = 1.5f;
    FindAudition(Hit(path, 30.0f));
    // The mark now spans 1.0 to 1.5 s, half a second of mono.
    EXPECT_EQ(mixer.previewSlots[mixer.previewReadSlot.load()].size(), 24000u);
}

TEST_F(FindActionsTest, WithFileAssemblesSetsAsTheBusyJob)
{
    const std::string dir = TestEnv::MakeScratchDir("withfile");
    std::string got;
    // Even for a set, the hit handed over must look like a plain file: no members, and its path
    // equal to the assembled one. The lambda writes to got by reference, so got has to outlive the
    // job.
    auto cb = [&got](const FindHit& h, const std::string& path) {
        got = path;
        EXPECT_TRUE(h.members.empty());
        EXPECT_EQ(h.path, path);
    };
    // A plain hit reaches the callback before FindWithFile returns. The file is never written, so
    // its existence is not checked on this route.
    FindWithFile(Hit(dir + "/plain.wav"), cb);
    EXPECT_EQ(got, dir + "/plain.wav");

    FindHit set = Hit(dir + "/Rain.L.wav");
    set.name = "Rain";
    set.members = {{WriteWav(dir, "Rain.L", 1, 4800), "", 0}, {WriteWav(dir, "Rain.R", 1, 4800), "", 1}};
    got.clear();
    ui.exportRunning = true;
    FindWithFile(set, cb);
    EXPECT_EQ(ui.statusText, "Export in progress - edits wait until it finishes");
    ui.exportRunning = false;
    EXPECT_TRUE(got.empty());

    FindWithFile(set, cb);
    ASSERT_TRUE(ui.busyRunning.load());
    while (!ui.busyFinished.load()) // the frames that wait for the job
        std::this_thread::yield();
    // The result is looked at only after this poll, the step a frame takes once the job has
    // finished.
    ui.PollBusyWork();
    ASSERT_FALSE(got.empty());
    // The assembled file is named after the set, not after a member such as Rain.L.wav.
    EXPECT_EQ(Files::BaseName(got), "Rain.wav");
    EXPECT_TRUE(Files::IsRegularFile(got));
}

TEST_F(FindActionsTest, CachedPeaksWithoutCachedRegionsAreReadAgain)
{
    const std::string dir = TestEnv::MakeScratchDir("regions");
    const std::string path = WriteWav(dir, "bursts", 1, 48000);
    MaterialRequestWave(path, 1.0f);
    WaitRead();
    ASSERT_TRUE(g_wave.ready);
    {
        std::lock_guard<std::mutex> lock(g_detectCacheMtx);
        // Only the regions are dropped. g_peakCache still has this path, so the next request finds
        // one without the other.
        g_detectCache.clear(); // as a build clears the analysis caches
    }
    // A path that is still ready would be answered at once, without a look at either cache.
    g_wave.ready = false;
    MaterialRequestWave(path, 1.0f);
    EXPECT_TRUE(g_waveJob); // on the reader, not the UI thread
    WaitRead();
    EXPECT_TRUE(g_wave.ready);
    EXPECT_EQ(g_wave.regions.size(), 2u);
}

// A float file holding one +inf sample once drew a blank strip (all zeros and
// a NaN): the infinite sample counts as silence and the rest is normalised.
TEST_F(FindActionsTest, InfiniteSampleDoesNotBlankTheWaveform)
{
    const std::string dir = TestEnv::MakeScratchDir("inf");
    const WavFixture::Spec spec = WavFixture::FloatSpec(1, 48000, 48000, [](int64_t f, int) {
        return f == 24000 ? std::numeric_limits<float>::infinity() : (f < 12000 ? 0.5f : 0.25f);
    });
    const std::string path = dir + "/inf.wav";
    ASSERT_TRUE(WavFixture::Write(path, spec));
    WaveJob job;
    job.path = path;
    // Runs the reader on this thread with a job of its own, so neither g_wave nor WaitRead takes
    // part.
    MaterialReadWave(job);
    ASSERT_EQ(job.peaks.size(), (size_t)kWavePeaks);
    // A NaN fails both comparisons, so this range check rejects it too.
    for (float v : job.peaks)
        ASSERT_TRUE(v >= 0.0f && v <= 1.0f) << v;
    EXPECT_EQ(job.peaks[0], 1.0f);
    // This peak lies in the quieter stretch: 0.25 divided by the loudest finite sample, 0.5, gives
    // 0.5.
    EXPECT_EQ(job.peaks[3999], 0.5f);
}

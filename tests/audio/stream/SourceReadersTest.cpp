/*
 * Writes small WAV fixtures whose samples are known by formula, reads them back through the
 * AudioMixerState readers, and compares lengths, levels and flags with values worked out by hand.
 * The fixture helpers turn a spec into a file path, and ReadR gathers the out-parameters of one
 * resampled read into a Read. The decoded-audio caches are globals shared by all the tests, so
 * each test clears the ones it relies on first; a leftover entry would upset the entry counts, the
 * captured warning and the count of file opens. The last test makes its input with the ffmpeg tool
 * and is skipped where that is not installed.
 */
#include "audio/cache/AudioMixerState.h"
#include "audio/cache/DecodedAudioCache.h"
#include "audio/stream/SourceFile.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestShell.h"
#include "tests/support/WavFixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

namespace {

std::string MakeWav(const std::string& name, const WavFixture::Spec& spec)
{
    // All fixtures made here share one scratch directory, so each needs a file name of its own.
    return WavFixture::WriteChecked(TestEnv::MakeScratchDir("readers") + "/" + name, spec);
}

// Float file whose channel c holds the constant level[c].
std::string ConstantChannels(const std::string& name, std::vector<float> level, WavFixture::Container container,
                             uint32_t mask, bool ambisonic = false)
{
    // 480 frames at 48 kHz last 10 ms: a 0.01 s read covers the whole file, and a 1 s read is cut
    // to it. The lambda copies level, because the spec keeps the generator after the argument is
    // gone.
    WavFixture::Spec s = WavFixture::FloatSpec((int)level.size(), 48000, 480, [level](int64_t, int c) { return level[(size_t)c]; });
    s.container = container;
    s.channelMask = mask;
    s.ambisonicSubformat = ambisonic;
    return MakeWav(name, s);
}

struct Read {
    bool ok = false;
    std::vector<float> left, right;
    int32_t rate = 0;
    // What the reader delivered, which can differ from what was asked for: B-format comes back as
    // two channels even for a mono request.
    bool stereo = false;
    bool truncated = false;
};

Read ReadR(const std::string& path, float start, float length, int rate, bool stereo)
{
    Read r;
    r.ok = AudioMixerState::ReadResampled(path, start, length, rate, stereo, r.left, r.right, r.rate, r.stereo,
                                          &r.truncated);
    return r;
}

} // namespace

TEST(SourceReaders, ResampledReadHasTheExactLengthAndFollowsTheSignal)
{
    g_audioCache.Clear();
    const std::string path = MakeWav("sine.wav", WavFixture::FloatSpec(2, 44100, 44100, WavFixture::Sine(1000.0, 44100.0, 0.5)));

    Read r = ReadR(path, 0.0f, 1.0f, 48000, true);
    ASSERT_TRUE(r.ok);
    EXPECT_TRUE(r.stereo);
    EXPECT_EQ(r.rate, 48000);
    // The length follows the requested rate, not the file's: 1 s at 48000 is 48000 samples, from
    // 44100 source frames.
    ASSERT_EQ(r.left.size(), 48000u);
    ASSERT_EQ(r.right.size(), 48000u);
    double worst = 0.0;
    // The first and last 100 samples are left out, as a resampler has signal on one side only
    // there. The check covers timing as well as level: a shift of one output sample would give an
    // error of up to 0.5 * 2 * pi * 1000 / 48000, about 0.065, far above the 0.001 allowed.
    for (int i = 100; i < 47900; i++)
        worst = std::max(worst, std::fabs(r.left[(size_t)i] - 0.5 * std::sin(2.0 * M_PI * 1000.0 * i / 48000.0)));
    EXPECT_LT(worst, 1e-3);

    // The same region again comes from the cache, unchanged.
    Read again = ReadR(path, 0.0f, 1.0f, 48000, true);
    EXPECT_EQ(again.left, r.left);
    // Still one entry, so the repeated read did not add a second one for the same arguments.
    EXPECT_EQ(g_audioCache.Count(), 1u);
}

TEST(SourceReaders, FoldsByLayout)
{
    g_audioCache.Clear();
    const float g = 0.70710677f;
    // 5.1 (L R C LFE Ls Rs): C at -3 dB to both sides, LFE dropped.
    const std::string surround = ConstantChannels("51.wav", {0.1f, 0.2f, 0.4f, 0.8f, 0.05f, 0.03f},
                                                  WavFixture::Container::WavEx, 0x3F);
    Read r = ReadR(surround, 0.0f, 0.01f, 48000, true);
    ASSERT_TRUE(r.ok);
    EXPECT_TRUE(r.stereo);
    // 0.1 + 0.283 + 0.035 = 0.418. The LFE level of 0.8 is the largest of the six, so a leak into
    // either side would show clearly.
    EXPECT_NEAR(r.left[10], 0.1f + 0.4f * g + 0.05f * g, 1e-6);
    EXPECT_NEAR(r.right[10], 0.2f + 0.4f * g + 0.03f * g, 1e-6);
    // The same file as mono: the stereo fold summed at -3 dB.
    Read mono51 = ReadR(surround, 0.0f, 0.01f, 48000, false);
    ASSERT_TRUE(mono51.ok);
    EXPECT_FALSE(mono51.stereo);
    // Left plus right holds the centre twice, so 0.8 here is 2 * 0.4 and not the LFE level; 0.08
    // is the two surrounds, 0.05 + 0.03. The result is 0.922 * 0.707 = 0.652.
    EXPECT_NEAR(mono51.left[10], (0.1f + 0.2f + 0.8f * g + 0.08f * g) * g, 1e-6);

    // Stereo read as mono is the mean of the two channels.
    const std::string stereo = ConstantChannels("st.wav", {0.6f, 0.2f}, WavFixture::Container::Wav, 0);
    Read m = ReadR(stereo, 0.0f, 0.01f, 48000, false);
    ASSERT_TRUE(m.ok);
    EXPECT_FALSE(m.stereo);
    EXPECT_TRUE(m.right.empty());
    // (0.6 + 0.2) / 2 = 0.4. The -3 dB sum used for the 5.1 file would give 0.566, so the two mono
    // rules cannot be confused.
    EXPECT_NEAR(m.left[5], 0.4f, 1e-6);
    std::vector<float> mono;
    ASSERT_TRUE(AudioMixerState::ReadSourceMono(stereo, 0.0f, 0.01f, 48000, mono));
    EXPECT_NEAR(mono[5], 0.4f, 1e-6);

    // B-format stays two channels (W +- Y) even when mono is wanted.
    const std::string bf = ConstantChannels("amb.wav", {0.5f, 0.25f, 0.1f, 0.1f}, WavFixture::Container::WavEx, 0,
                                            true);
    for (bool wantStereo : {false, true}) {
        Read b = ReadR(bf, 0.0f, 0.01f, 48000, wantStereo);
        ASSERT_TRUE(b.ok);
        EXPECT_TRUE(b.stereo);
        // W is 0.5 and Y is 0.25, giving 0.75 * 0.707 = 0.530 on the left and 0.25 * 0.707 = 0.177
        // on the right. The other two channels add nothing.
        EXPECT_NEAR(b.left[3], 0.75f * g, 1e-6);
        EXPECT_NEAR(b.right[3], 0.25f * g, 1e-6);
    }
}

TEST(SourceReaders, StartPastTheEndReadsFromTheBeginning)
{
    g_audioCache.Clear();
    WavFixture::Spec s;
    s.rate = 48000;
    s.frames = 48000;
    s.gen = [](int64_t f, int) { return (float)(f % 1000) / 2000.0f; };
    const std::string path = MakeWav("ramp.wav", s);
    Read head = ReadR(path, 0.0f, 0.5f, 48000, false);
    Read past = ReadR(path, 5.0f, 0.5f, 48000, false);
    Read mid = ReadR(path, 0.25f, 0.5f, 48000, false);
    ASSERT_TRUE(head.ok && past.ok && mid.ok);
    EXPECT_EQ(past.left, head.left);
    EXPECT_EQ(mid.left.size(), 24000u);
    EXPECT_EQ(mid.left[0], head.left[12000]);
    // A length past the end is cut at the end of the file.
    Read tail = ReadR(path, 0.75f, 10.0f, 48000, false);
    // From 0.75 s, a file of 1 s has 0.25 s left, which is 12000 frames.
    EXPECT_EQ(tail.left.size(), 12000u);
}

TEST(SourceReaders, UnreadableInputsFail)
{
    g_audioCache.Clear();
    const std::string dir = TestEnv::MakeScratchDir("bad");
    ASSERT_TRUE(TestEnv::WriteBytes(dir + "/junk.wav", "RIFF\x10\0\0\0WAVEjunk but not audio"));
    WavFixture::Spec empty;
    // A file without a single frame counts as a failed read, not as an empty success.
    empty.frames = 0;
    const std::string none = MakeWav("empty.wav", empty);
    for (const std::string& p : {dir + "/missing.wav", dir + "/junk.wav", none, dir}) {
        Read r = ReadR(p, 0.0f, 1.0f, 48000, true);
        EXPECT_FALSE(r.ok) << p;
        EXPECT_FALSE(AudioMixerState::ReadResampledShared(p, 0.0f, 1.0f, 48000, true)) << p;
        std::vector<std::vector<float>> ch;
        std::vector<Downmix::Role> roles;
        EXPECT_FALSE(AudioMixerState::ReadNative(p, 0.0f, 1.0f, 48000, ch, roles, nullptr)) << p;
    }
    // Failures leave no entry behind, so a later read of the same path cannot be answered with a
    // cached failure.
    EXPECT_EQ(g_audioCache.Count(), 0u);
}

// A 4-hour file read for 5 hours stops at 180 minutes, says so once, and the
// cached copy still says it was cut.
TEST(SourceReaders, LongFileIsCutAtTheLimitWithOneWarning)
{
    g_audioCache.Clear();
    WavFixture::Spec s;
    s.rate = 200; // keeps four hours small
    s.frames = 4 * 3600 * 200;
    const std::string path = MakeWav("long.wav", s);

    testing::internal::CaptureStderr();
    // The request (5 h) and the file (4 h) both exceed the limit, so neither of them can be what
    // ends the read.
    Read r = ReadR(path, 0.0f, 5 * 3600.0f, 200, false);
    const std::string first = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r.ok);
    EXPECT_TRUE(r.truncated);
    // 180 min is 10800 s, or 2,160,000 frames at 200 Hz, out of the 2,880,000 in the file.
    EXPECT_EQ(r.left.size(), (size_t)(10800 * 200));
    EXPECT_EQ(first, "[Mixer] WARNING: source read truncated at 180 min: " + path + "\n");

    testing::internal::CaptureStderr();
    Read again = ReadR(path, 0.0f, 5 * 3600.0f, 200, false);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // The flag has to be kept with the cached audio; otherwise a caller served from the cache
    // would take the cut read for a complete one.
    EXPECT_TRUE(again.truncated);
    EXPECT_EQ(again.left.size(), r.left.size());

    auto shared = AudioMixerState::ReadResampledShared(path, 0.0f, 5 * 3600.0f, 200, false);
    ASSERT_TRUE(shared);
    EXPECT_TRUE(shared->truncated);
    EXPECT_EQ(shared->frames, 10800 * 200);
}

TEST(SourceReaders, NativeReadsKeepEveryChannel)
{
    g_audioCache.Clear();
    g_nativeCache.Clear();
    const std::string surround = ConstantChannels("n51.wav", {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f},
                                                  WavFixture::Container::WavEx, 0x3F);
    auto e = AudioMixerState::ReadNativeShared(surround, 1.0f, 96000);
    ASSERT_TRUE(e);
    ASSERT_EQ(e->channels.size(), 6u);
    EXPECT_EQ(e->roles.size(), 6u);
    EXPECT_EQ(e->roles[2], Downmix::C);
    EXPECT_EQ(e->frames, 960); // 480 frames at 48 kHz resampled to 96 kHz
    // Channel 3 is the LFE, which the stereo fold drops but a native read keeps. Sample 400 of 960
    // lies well away from the edges, and the tolerance allows for resampling.
    EXPECT_NEAR(e->channels[3][400], 0.4f, 1e-3);
    // Equal addresses mean that the second call handed out the same object and not an equal copy.
    // Holding e keeps that object alive, so its address cannot have been reused.
    EXPECT_EQ(AudioMixerState::ReadNativeShared(surround, 1.0f, 96000).get(), e.get()); // shared

    // B-format is read natively only by a caller that asks for it.
    const std::string bf = ConstantChannels("namb.wav", {0.5f, 0.25f, 0.1f, 0.2f}, WavFixture::Container::WavEx, 0,
                                            true);
    EXPECT_FALSE(AudioMixerState::ReadNativeShared(bf, 1.0f, 48000));
    std::vector<std::vector<float>> ch;
    // Starts with one entry, so that the check for an empty list below shows it was cleared.
    std::vector<Downmix::Role> roles{Downmix::L};
    bool isB = false;
    EXPECT_FALSE(AudioMixerState::ReadNative(bf, 0.0f, 1.0f, 48000, ch, roles, nullptr));
    ASSERT_TRUE(AudioMixerState::ReadNative(bf, 0.0f, 1.0f, 48000, ch, roles, &isB));
    EXPECT_TRUE(isB);
    EXPECT_TRUE(roles.empty());
    ASSERT_EQ(ch.size(), 4u);
    // The file and the request are both at 48 kHz, so the sample is compared exactly.
    EXPECT_EQ(ch[3][7], 0.2f);

    // Stereo and mono files are not native material.
    const std::string stereo = ConstantChannels("nst.wav", {0.6f, 0.2f}, WavFixture::Container::Wav, 0);
    EXPECT_FALSE(AudioMixerState::ReadNative(stereo, 0.0f, 1.0f, 48000, ch, roles, &isB));
}

// No reader opens a file while a decoded-audio cache or the block cache is
// locked: the open hook checks from another thread that every one is free.
TEST(SourceReaders, FilesAreNeverReadUnderACacheMutex)
{
    g_audioCache.Clear();
    g_nativeCache.Clear();
    // Static, so the hook and the thread inside it can use the counters without capturing them.
    // Statics outlive one run of the test, hence the resets below.
    static std::atomic<int> s_opens{0}, s_heldWhileOpening{0};
    s_opens = 0;
    s_heldWhileOpening = 0;
    SourceFiles::g_openHook = [](const std::string&) {
        s_opens++;
        // The probe needs its own thread because calling try_lock on a std::mutex the calling
        // thread already owns is undefined. Joining inside the hook keeps the opening reader
        // waiting, with whatever locks it holds, until all three have been tried.
        std::thread([] {
            for (std::mutex* m : {&g_audioCache.mutex, &g_nativeCache.mutex, &mixer.cacheMutex}) {
                if (m->try_lock())
                    m->unlock();
                else
                    s_heldWhileOpening++;
            }
        }).join();
    };
    const std::string st = ConstantChannels("lock.wav", {0.6f, 0.2f}, WavFixture::Container::Wav, 0);
    const std::string sur = ConstantChannels("lock51.wav", {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f},
                                             WavFixture::Container::WavEx, 0x3F);
    Read r = ReadR(st, 0.0f, 1.0f, 44100, true);
    EXPECT_TRUE(r.ok);
    EXPECT_TRUE(AudioMixerState::ReadResampledShared(st, 0.0f, 0.5f, 48000, false));
    std::vector<float> mono;
    EXPECT_TRUE(AudioMixerState::ReadSourceMono(sur, 0.0f, 1.0f, 48000, mono));
    EXPECT_TRUE(AudioMixerState::ReadNativeShared(sur, 1.0f, 48000));
    // The hook is global and would stay active in later tests. The reads above use EXPECT and not
    // ASSERT, so a failed one cannot return early and skip this line.
    SourceFiles::g_openHook = nullptr;
    // One open for each of the four reads. The two reads of the stereo file differ in rate, length
    // and channel count, so the second is not served from the first one's entry.
    EXPECT_EQ(s_opens.load(), 4);
    EXPECT_EQ(s_heldWhileOpening.load(), 0);
}

// Formats libsndfile cannot decode go through FFmpeg.
TEST(SourceReaders, CompressedFilesDecodeThroughFFmpeg)
{
    g_audioCache.Clear();
    if (!TestShell::HaveTool("ffmpeg"))
        GTEST_SKIP() << "ffmpeg is not installed";
    const std::string dir = TestEnv::MakeScratchDir("ffmpeg");
    const std::string path = dir + "/tone.m4a";
    const std::string cmd = "ffmpeg -nostdin -v error -f lavfi -i 'sine=frequency=440:sample_rate=44100:duration=1' "
                            "-ac 2 -c:a aac -b:a 128k '" + path + "'";
    ASSERT_EQ(TestShell::Status(cmd), 0);

    SourceFile f;
    ASSERT_TRUE(f.Open(path));
    EXPECT_EQ(f.sf, nullptr);
    EXPECT_EQ(f.channels, 2);
    EXPECT_EQ(f.rate, 44100);
    // AAC codes audio in blocks of 1024 samples and pads the ends, so the reported length may be
    // off by up to two blocks.
    EXPECT_NEAR((double)f.frames, 44100.0, 2048.0);
    f.Close();

    // Reads from 0.25 s to 0.75 s, well inside the tone, so padding at either end does not affect
    // the 24000 samples expected.
    Read r = ReadR(path, 0.25f, 0.5f, 48000, true);
    ASSERT_TRUE(r.ok);
    EXPECT_TRUE(r.stereo);
    EXPECT_EQ(r.left.size(), 24000u);
    float peak = 0.0f;
    for (float v : r.left)
        peak = std::max(peak, std::fabs(v));
    EXPECT_GT(peak, 0.05f); // the tone, not silence
    EXPECT_LT(peak, 1.0f);
}

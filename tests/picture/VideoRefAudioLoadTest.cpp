/*
 * Loads the sound of small movies, through LoadRefAudio or a player's background loader, and
 * checks pitch, length, sync with the picture, cap, cache, cancelling and ownership of the result.
 * RefMoviePath makes the special movies with ffmpeg and reuses them; LoadCapturing runs one load
 * to its end and hands back the audio, the capped flag and the printed text. LoadAndWait goes
 * through VideoLoad and VideoBeginRefAudio instead, and a test then has to call VideoPollRefAudio
 * to take the audio over. Hooks, cap, active audio and cache folder outlive a single test, so the
 * fixture puts them back each time.
 */
#include "picture/RefAudioCache.h"
#include "picture/VideoImplLinux.h"
#include "picture/VideoPlayer.h"
#include "picture/VideoRefAudio.h"
#include "tests/support/MovieFixture.h"
#include "tests/support/TestShell.h"

#include <gtest/gtest.h>

#include <kiss_fftr.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>
#include <thread>
#include <vector>

using MovieFixture::Kind;

namespace {

namespace fs = std::filesystem;

// Not null, but no object lives at this address, so nothing may read through it.
void* const kRefFakeDevice = (void*)0x1;

// Both marks fall at exactly 1 s: frame 24 at 24 frames per second turns white (luma 235 against
// 16), and the 1 kHz sine starts at sample 48000 of 48000 per second. The text ends in a space
// because each recipe appends its own options to it.
#define TW_REF_BEEP_AT_1S                                                                                              \
    "-f lavfi -i color=c=black:s=160x90:r=24:d=3 -f lavfi -i "                                                         \
    "\"aevalsrc='if(gte(n,48000),sin(2*PI*1000*(n-48000)/48000),0)':s=48000:d=3\" "                                    \
    "-vf \"geq=lum='if(eq(N,24),235,16)':cb=128:cr=128,format=yuv420p\" -c:v libx264 -crf 12 -bf 2 "

// The values index kRefMovieRecipes, so both must keep the same order; COUNT stays last.
enum class RefMovie : int32_t { Aac44k = 0, Pcm44k, Long20s, SyncMp4NoEditList, SyncMpegTs, COUNT };

struct RefMovieRecipe {
    // Also the end of the temporary name, because ffmpeg picks the container from the extension.
    const char* file;
    // Has to end in a space: the quoted output path is appended directly.
    const char* args;
};

const RefMovieRecipe kRefMovieRecipes[] = {
    {"refaudio_aac44k.mp4",
     "-f lavfi -i color=c=black:s=64x36:r=24:d=2 -f lavfi -i sine=f=1000:sample_rate=44100:d=2 "
     "-c:v libx264 -pix_fmt yuv420p -c:a aac -b:a 128k "},
    {"refaudio_pcm44k.mov",
     "-f lavfi -i color=c=black:s=64x36:r=24:d=2 -f lavfi -i sine=f=1000:sample_rate=44100:d=2 "
     "-c:v libx264 -pix_fmt yuv420p -c:a pcm_s16le "},
    {"refaudio_long20s.mov",
     "-f lavfi -i color=c=black:s=32x18:r=24:d=20 -f lavfi -i sine=f=440:sample_rate=48000:d=20 "
     "-c:v libx264 -pix_fmt yuv420p -c:a pcm_s16le "},
    // Without an edit list the picture's timestamps start two frames late (the
    // B-frame delay); the sound is delayed as much, so beep and white frame
    // share their timestamps in the file.
    {"refaudio_sync_noedit.mp4", TW_REF_BEEP_AT_1S "-af adelay=delays=4000S:all=1 -c:a alac -use_editlist 0 "},
    // The sound starts about 10 ms before the picture.
    {"refaudio_sync.ts", TW_REF_BEEP_AT_1S "-c:a mp2 "},
};
// Catches a recipe that was forgotten, but not two rows in the wrong order.
static_assert(std::size(kRefMovieRecipes) == (size_t)RefMovie::COUNT);

#undef TW_REF_BEEP_AT_1S

// Made beside the shared fixture movies, under a private name first.
std::string RefMoviePath(RefMovie which)
{
    const RefMovieRecipe& r = kRefMovieRecipes[(size_t)which];
    const std::string path = MovieFixture::Folder() + "/" + r.file;
    struct stat st;
    // An empty file does not count as made and is built again.
    if (::stat(path.c_str(), &st) == 0 && st.st_size > 0)
        return path;
    if (!TestShell::HaveTool("ffmpeg"))
        return {};
    ::mkdir(MovieFixture::Folder().c_str(), 0755);
    // The process id keeps test programs running side by side from writing to the same file. The
    // rename within one folder then shows the finished movie in a single step, so no other process
    // can pick up a half-written one under the final name.
    const std::string tmp = MovieFixture::Folder() + "/tmp" + std::to_string((long)::getpid()) + "_" + r.file;
    int status = -1;
    // The error stream is joined to the output so that the message below can say why ffmpeg
    // failed.
    const std::string out =
        TestShell::Run(std::string("ffmpeg -hide_banner -loglevel error -nostdin -y ") + r.args + "'" + tmp + "' 2>&1",
                       &status);
    if (status != 0 || ::rename(tmp.c_str(), path.c_str()) != 0) {
        std::fprintf(stderr, "reference audio movie %s failed: %s\n", r.file, out.c_str());
        ::unlink(tmp.c_str());
        // An empty path is the sign of failure; the callers assert on it before loading.
        return {};
    }
    return path;
}

// Reports 2^50 bytes free whatever the real disk holds, so that the cache tests do not depend on
// the machine.
bool RefPlentyOfSpace(const std::string&, uint64_t* bytes)
{
    *bytes = 1ull << 50;
    return true;
}

// The outcome of one load: audio is null when the load gave none, and out holds exactly what was
// printed meanwhile.
struct Loaded {
    std::shared_ptr<VideoRefAudio> audio;
    bool capped = false;
    std::string out;
};

// Returns only when the load is over. Without a cancel flag or progress from the caller, locals
// take their place, which is enough because the load does not outlive the call. Must not be called
// while stdout is already being captured, since gtest allows one capture at a time.
Loaded LoadCapturing(const std::string& path, std::atomic<bool>* cancel = nullptr,
                     std::atomic<float>* progress = nullptr)
{
    std::atomic<bool> noCancel{false};
    std::atomic<float> p{0.0f};
    Loaded r;
    testing::internal::CaptureStdout();
    r.audio = LoadRefAudio(path.c_str(), r.capped, cancel ? *cancel : noCancel, progress ? *progress : p);
    std::fflush(stdout);
    r.out = testing::internal::GetCapturedStdout();
    return r;
}

// The hook's state while a load runs on this thread.
std::atomic<bool>* s_seamCancel = nullptr;
// Hooks are lambdas without captures, so they reach a test's local variables through these
// pointers. TearDown clears them before they could be used again.
std::atomic<float>* s_seamProgress = nullptr;
// Starts below any real progress, so a hook that was never called cannot look like progress.
float s_seamMaxProgress = -1.0f;

struct VideoRefAudioLoadTest : testing::Test {
    void SetUp() override
    {
        // A skip leaves out the test body, but TearDown still runs, so it has to cope with a
        // player that never opened a movie.
        if (MovieFixture::Path(Kind::Sync).empty())
            GTEST_SKIP() << "the ffmpeg tool cannot make test movies here";
        RefAudioCache::g_freeSpaceSeam = &RefPlentyOfSpace;
        // With an empty cache the first load of each test has to decode; a file from an earlier
        // run would hide the decoder.
        fs::remove_all(RefAudioCache::Dir());
        VideoResetLoadCancel();
        v.device = kRefFakeDevice;
    }
    void TearDown() override
    {
        // Closing comes first, so that a loader still at work ends before its hooks and the cache
        // folder are taken away. Some tests have closed v already, so a second close must do no
        // harm.
        VideoClose(v);
        RefAudioCache::g_freeSpaceSeam = nullptr;
        // The normal cap: 60 min * 60 s * 48000 frames = 172800000.
        g_refAudioCapFrames = 172800000;
        g_refAudioGrowSeam = nullptr;
        s_seamCancel = nullptr;
        s_seamProgress = nullptr;
        // The active audio is let go before the release, so that it can be freed along with the
        // retired ones.
        VideoSetActiveRefAudio(nullptr);
        VideoReleaseRetiredRefAudio();
        fs::remove_all(RefAudioCache::Dir());
    }
    // Opens path into v and runs its reference-audio loader to the end.
    void LoadAndWait(const std::string& path)
    {
        testing::internal::CaptureStdout();
        const bool ok = VideoLoad(v, path.c_str());
        // The capture ends before the assertion, which may leave the function; an open capture
        // would break the next one. It also keeps what VideoLoad prints out of loaderOut.
        testing::internal::GetCapturedStdout();
        ASSERT_TRUE(ok) << path;
        EXPECT_EQ(VideoRefAudioProgress(v), -1.0f) << "before the loader starts";
        testing::internal::CaptureStdout();
        VideoBeginRefAudio(v);
        // State 1 means the loader is still running. The result is not taken over here; that is
        // left to VideoPollRefAudio.
        while (v.impl->refAudioState.load() == 1)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        std::fflush(stdout);
        loaderOut = testing::internal::GetCapturedStdout();
    }
    VideoPlayer v;
    std::string loaderOut;
};

// Finds the strongest frequency of the left channel with a real FFT. The audio needs at least
// 12000 + 48000 = 60000 frames, so the two-second movies are long enough.
double PeakHz(const VideoRefAudio& a)
{
    const int n = 48000; // half a hertz per bin after the first 0.25 s
    std::vector<float> in(n);
    for (int i = 0; i < n; i++)
        in[(size_t)i] = a.samples[(size_t)(i + 12000) * 2];
    kiss_fftr_cfg cfg = kiss_fftr_alloc(n, 0, nullptr, nullptr);
    // A real transform of n values gives n / 2 + 1 bins, here 24001, from zero up to 24 kHz.
    std::vector<kiss_fft_cpx> out((size_t)n / 2 + 1);
    kiss_fftr(cfg, in.data(), out.data());
    kiss_fftr_free(cfg);
    // Bin 0 is the constant part of the signal and is no pitch, so the search starts at 1.
    size_t best = 1;
    for (size_t k = 1; k < out.size(); k++)
        if (std::hypot(out[k].r, out[k].i) > std::hypot(out[best].r, out[best].i))
            best = k;
    // With n = 48000 at 48 kHz bin k stands for k Hz: best = 1000 gives 1000.0.
    return (double)best * 48000.0 / n;
}

// Root mean square of the left channel, with full scale as 1. The range must lie inside the audio
// and count must be above zero.
double Rms(const VideoRefAudio& a, int64_t first, int64_t count)
{
    double sum = 0.0;
    for (int64_t i = first; i < first + count; i++) {
        const double x = a.samples[(size_t)i * 2] / 32768.0;
        sum += x * x;
    }
    return std::sqrt(sum / (double)count);
}

// Movie time of the first bright frame of the movie in v.
double WhiteFrameTime(VideoPlayer& v)
{
    // Looks at the picture already decoded before asking for the next, so the frame VideoLoad may
    // have left there is not passed over. VideoDecodeNext updates t along with the pixels, which
    // keeps time and picture together.
    VideoImplLinux& impl = *v.impl;
    double t = v.position;
    for (int i = 0; i < 200; i++) {
        // Tests the first of four bytes of the middle pixel: at 160x90 that is (45 * 160 + 80) * 4
        // = 29120.
        if (!impl.pixels.empty() && impl.pixels[(size_t)(v.height / 2 * v.width + v.width / 2) * 4] > 200)
            return t;
        if (!VideoDecodeNext(impl, v.width, v.height, &t))
            break;
    }
    // No movie time is negative, so a search without a find fails the caller's comparison with
    // 1.0.
    return -1.0;
}

} // namespace

TEST_F(VideoRefAudioLoadTest, AacAt44kComesOutAt48kWithItsPitchAndLengthThenFromTheCache)
{
    const std::string path = RefMoviePath(RefMovie::Aac44k);
    ASSERT_FALSE(path.empty());
    const Loaded first = LoadCapturing(path);
    ASSERT_TRUE(first.audio);
    const VideoRefAudio& a = *first.audio;
    EXPECT_EQ(a.rate, 48000);
    EXPECT_EQ((int64_t)a.samples.size(), a.frames * 2);
    // Had the 44.1 kHz samples been passed on without resampling, the tone would come out at 1000
    // * 48000 / 44100, about 1088 Hz.
    EXPECT_NEAR(PeakHz(a), 1000.0, 1.0);
    // Two seconds, within one AAC frame (1024 samples at 44.1 kHz).
    EXPECT_NEAR((double)a.frames, 96000.0, 1024.0 * 48000.0 / 44100.0);
    EXPECT_FALSE(first.capped);
    char line[512];
    std::snprintf(line, sizeof(line), "[Video] reference audio: %.1fs stereo 48kHz (%s)\n", a.frames / 48000.0,
                  path.c_str());
    // Compares the whole output, so an extra line would fail as well.
    EXPECT_EQ(first.out, line);
    // Both channels carry the mono source.
    EXPECT_EQ(a.samples[24000 * 2], a.samples[24000 * 2 + 1]);

    // The same path again, now that the first load has written its cache file; the "from cache"
    // line below proves which way was taken.
    const Loaded second = LoadCapturing(path);
    ASSERT_TRUE(second.audio);
    EXPECT_EQ(second.audio->samples, a.samples) << "the cache gives the same samples bit for bit";
    EXPECT_EQ(second.audio->frames, a.frames);
    std::snprintf(line, sizeof(line), "[Video] reference audio: %.1fs from cache (%s)\n", a.frames / 48000.0,
                  path.c_str());
    EXPECT_EQ(second.out, line);
}

TEST_F(VideoRefAudioLoadTest, TheEndOfTheSoundIsKept)
{
    // The resampler holds the last input back until it is drained; the tone
    // runs to the movie's last sample.
    const std::string path = RefMoviePath(RefMovie::Pcm44k);
    ASSERT_FALSE(path.empty());
    const Loaded r = LoadCapturing(path);
    ASSERT_TRUE(r.audio);
    const VideoRefAudio& a = *r.audio;
    EXPECT_NEAR((double)a.frames, 96000.0, 1.0);
    // The sine's amplitude is 1/8 of full scale, mono spread to both sides
    // at -3 dB: RMS about 0.0625.
    const double body = Rms(a, 48000, 4800);
    // 1/8 divided by the square root of 2 for the RMS of a sine is 0.0884, and -3 dB brings that
    // to 0.0625.
    EXPECT_NEAR(body, 0.0625, 0.002);
    // Stops the test before Rms would read beyond the samples.
    ASSERT_GE(a.frames, 96000);
    // 48 frames are one full period of 1 kHz, so their RMS can be compared with that of the 100
    // periods in body.
    EXPECT_GT(Rms(a, 96000 - 48, 48), 0.95 * body) << "the movie's last millisecond holds the tone";
}

TEST_F(VideoRefAudioLoadTest, TheBeepLinesUpWithTheWhiteFrame)
{
    const struct {
        const char* what;
        std::string path;
    } movies[] = {
        {"mov", MovieFixture::Path(Kind::Sync)},
        {"mp4 without an edit list", RefMoviePath(RefMovie::SyncMp4NoEditList)},
        {"mpeg-ts", RefMoviePath(RefMovie::SyncMpegTs)},
    };
    for (const auto& m : movies) {
        ASSERT_FALSE(m.path.empty()) << m.what;
        const Loaded r = LoadCapturing(m.path);
        ASSERT_TRUE(r.audio) << m.what;
        // Stays -1 until the first loud left sample, which also ends the loop.
        int64_t onset = -1;
        for (int64_t i = 0; i < r.audio->frames && onset < 0; i++)
            if (std::abs(r.audio->samples[(size_t)i * 2]) > 3000)
                onset = i;
        ASSERT_GE(onset, 0) << m.what;
        VideoPlayer p;
        p.device = kRefFakeDevice;
        testing::internal::CaptureStdout();
        ASSERT_TRUE(VideoLoad(p, m.path.c_str())) << m.what;
        testing::internal::GetCapturedStdout();
        const double white = WhiteFrameTime(p);
        VideoClose(p);
        // Comparing sound and picture alone would miss a shift common to both, so the picture is
        // also held to 1 s, frame 24 of 24 per second.
        EXPECT_NEAR(white, 1.0, 0.001) << m.what;
        // The first sample above a tenth of full scale comes a few samples
        // into the 1 kHz sine.
        EXPECT_NEAR((double)onset / 48000.0, white, 0.001) << m.what;
    }
}

TEST_F(VideoRefAudioLoadTest, CapStopsTheDecodeAndTravelsThroughTheCache)
{
    // Two seconds instead of an hour, so that a three-second movie reaches the cap.
    g_refAudioCapFrames = 2 * 48000;
    const std::string path = MovieFixture::Path(Kind::Sync); // 3 s of sound
    const Loaded first = LoadCapturing(path);
    ASSERT_TRUE(first.audio);
    EXPECT_TRUE(first.capped);
    EXPECT_GE(first.audio->frames, 2 * 48000);
    // The cap is checked between chunks, so the length may run over, but by less than 4800 frames,
    // a tenth of a second.
    EXPECT_LT(first.audio->frames, 2 * 48000 + 4800) << "the whole last chunk stays, nothing more";
    // The text names 60 minutes whatever the cap is set to.
    EXPECT_NE(first.out.find("[Video] reference audio capped at 60 min (" + path + ")\n"), std::string::npos);

    RefAudioCache::Key key;
    ASSERT_TRUE(RefAudioCache::MakeKey(path.c_str(), key));
    std::ifstream f(RefAudioCache::FileFor(key), std::ios::binary);
    char head[44] = {};
    ASSERT_TRUE(f.read(head, sizeof(head)));
    // Byte 12 of the 44 read here holds the capped flag.
    EXPECT_EQ(head[12], 1) << "the flag in the cache file";

    const Loaded second = LoadCapturing(path);
    ASSERT_TRUE(second.audio);
    EXPECT_TRUE(second.capped) << "the flag restored from the cache";
    EXPECT_NE(second.out.find("from cache"), std::string::npos);

    // The player reports it once polled in.
    LoadAndWait(path);
    EXPECT_TRUE(VideoPollRefAudio(v));
    EXPECT_TRUE(v.refAudioCapped);
}

TEST_F(VideoRefAudioLoadTest, CancelAndOutOfMemoryLeaveNoAudio)
{
    const std::string path = MovieFixture::Path(Kind::Sync);
    // Cancelled while decoding: the grow hook raises the flag midway.
    std::atomic<bool> cancel{false};
    s_seamCancel = &cancel;
    // The hook counts single values, two per frame, so 48000 * 2 is one second of the three. By
    // then decoding is well under way.
    g_refAudioGrowSeam = [](size_t values) {
        if (values > 48000 * 2)
            s_seamCancel->store(true);
    };
    Loaded r = LoadCapturing(path, &cancel);
    EXPECT_FALSE(r.audio);
    EXPECT_FALSE(r.capped);
    EXPECT_EQ(r.out, "[Video] reference audio: load cancelled (" + path + ")\n");
    RefAudioCache::Key key;
    ASSERT_TRUE(RefAudioCache::MakeKey(path.c_str(), key));
    // A partial file would be served as the whole sound on the next load.
    EXPECT_FALSE(fs::exists(RefAudioCache::FileFor(key))) << "nothing cached from a cancelled load";

    // Cancelled before it starts: nothing to say.
    r = LoadCapturing(path, &cancel);
    EXPECT_FALSE(r.audio);
    // The flag is still up from the load before.
    EXPECT_EQ(r.out, "");

    // Throws where growing the sample buffer could fail. The loader has to catch it and go on
    // without audio. This part relies on the cancelled loads having cached nothing, or the audio
    // could come from the cache.
    g_refAudioGrowSeam = [](size_t values) {
        if (values > 48000 * 2)
            throw std::bad_alloc();
    };
    r = LoadCapturing(path);
    EXPECT_FALSE(r.audio);
    EXPECT_FALSE(r.capped);
    EXPECT_EQ(r.out, "[Video] reference audio: out of memory - loading without it (" + path + ")\n");
}

TEST_F(VideoRefAudioLoadTest, ProgressStaysBelowOneWhileDecoding)
{
    const std::string path = RefMoviePath(RefMovie::Long20s);
    ASSERT_FALSE(path.empty());
    std::atomic<float> progress{0.0f};
    s_seamProgress = &progress;
    s_seamMaxProgress = -1.0f;
    // Samples the progress each time the buffer grows, thus in the middle of decoding, and keeps
    // the highest value.
    g_refAudioGrowSeam = [](size_t) {
        s_seamMaxProgress = std::max(s_seamMaxProgress, s_seamProgress->load());
    };
    const Loaded r = LoadCapturing(path, nullptr, &progress);
    ASSERT_TRUE(r.audio);
    EXPECT_GT(s_seamMaxProgress, 0.3f) << "progress moves while decoding";
    // The last step up to 1 is kept back until decoding is over.
    EXPECT_LE(s_seamMaxProgress, 0.99f);
    EXPECT_NEAR((double)r.audio->frames, 20.0 * 48000.0, 48.0);
}

TEST_F(VideoRefAudioLoadTest, MovieWithoutSoundGivesNoAudioOnEveryPoll)
{
    // Something has to be active beforehand, or the null check below would prove nothing.
    VideoSetActiveRefAudio(std::make_shared<VideoRefAudio>());
    LoadAndWait(MovieFixture::Path(Kind::FrameIndex24));
    EXPECT_EQ(loaderOut, "");
    EXPECT_EQ(VideoRefAudioProgress(v), -1.0f) << "after the loader has finished";
    EXPECT_FALSE(VideoPollRefAudio(v));
    // Asked twice because a finished load without sound must not turn into audio on a later poll.
    EXPECT_FALSE(VideoPollRefAudio(v));
    EXPECT_EQ(g_videoRefAudio.load(), nullptr) << "a movie without sound silences the previous one";
    EXPECT_FALSE(VideoDrivesReferenceAudio(v));
}

TEST_F(VideoRefAudioLoadTest, PollInstallsTheAudioAndActivateSwitchesBetweenMovies)
{
    LoadAndWait(MovieFixture::Path(Kind::Sync));
    EXPECT_NE(loaderOut.find("3.0s stereo 48kHz"), std::string::npos) << loaderOut;
    ASSERT_TRUE(VideoPollRefAudio(v));
    ASSERT_TRUE(v.impl->refAudio);
    // Compares the pointers: the active audio is the player's own record, not a copy.
    EXPECT_EQ(g_videoRefAudio.load(), v.impl->refAudio);
    EXPECT_FALSE(VideoPollRefAudio(v)) << "installed once";
    VideoBeginRefAudio(v);
    // A new load would have set the state to 1.
    EXPECT_EQ(v.impl->refAudioState.load(), 0) << "a movie with audio is not loaded again";

    // Another movie without audio, activated: silence; this one again: its audio.
    VideoPlayer other;
    other.device = kRefFakeDevice;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(VideoLoad(other, MovieFixture::Path(Kind::FrameIndex24).c_str()));
    testing::internal::GetCapturedStdout();
    // Activating succeeds for any open movie, with or without sound; only the player with nothing
    // open is refused below.
    EXPECT_TRUE(VideoActivate(other));
    EXPECT_EQ(g_videoRefAudio.load(), nullptr);
    EXPECT_TRUE(VideoActivate(v));
    EXPECT_EQ(g_videoRefAudio.load(), v.impl->refAudio);
    VideoPlayer empty;
    EXPECT_FALSE(VideoActivate(empty));

    // Closing the other movie leaves this one's audio active; closing this
    // one silences it.
    VideoClose(other);
    // The closed movie was not the active one, so nothing may be silenced.
    EXPECT_NE(g_videoRefAudio.load(), nullptr);
    VideoClose(v);
    EXPECT_EQ(g_videoRefAudio.load(), nullptr);
}

TEST_F(VideoRefAudioLoadTest, ClosingDuringALoadStopsAndJoinsTheLoader)
{
    // Twenty seconds of sound give the loader enough work to be still busy when the close comes.
    const std::string path = RefMoviePath(RefMovie::Long20s);
    ASSERT_FALSE(path.empty());
    // Stands for the audio of some other movie; closing v may not touch it.
    const std::shared_ptr<const VideoRefAudio> held = std::make_shared<VideoRefAudio>();
    VideoSetActiveRefAudio(held);
    testing::internal::CaptureStdout();
    ASSERT_TRUE(VideoLoad(v, path.c_str()));
    VideoBeginRefAudio(v);
    EXPECT_GE(VideoRefAudioProgress(v), 0.0f);
    VideoClose(v);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(v.impl, nullptr);
    EXPECT_EQ(g_videoRefAudio.load(), held) << "another movie's audio stays";
    // The line of a completed load must be absent, which shows that the loader was stopped and not
    // just waited for.
    EXPECT_EQ(out.find("stereo 48kHz"), std::string::npos) << out;
    // Other workers may remain; only one named as the loader would mean it was not joined.
    EXPECT_TRUE(JoinableWorkers().empty() ||
                std::find(JoinableWorkers().begin(), JoinableWorkers().end(), "reference audio") ==
                    JoinableWorkers().end());
}

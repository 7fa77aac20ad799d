/*
 * Opens real WAV files as page sources and checks what Acquire settles (sharing key, channel
 * count, length, page count) and what the decoded pages then hold. Tests write a file, acquire it
 * from a cache of their own, and read it through GetSync, which decodes a page without publishing
 * it, or AtSync, which fetches single samples. Channel interpretations, the fallback order and the
 * clock are global, so a test that changes one puts it back before going on.
 */
#include "audio/cache/AudioMixerState.h"
#include "audio/stream/PagedCache.h"
#include "audio/stream/SourceFile.h"
#include "dsp/Lanczos16.h"
#include "library/ChannelInterpretation.h"
#include "platform/Seams.h"
#include "tests/support/TestEnv.h"
#include "tests/support/WavFixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <unistd.h>

namespace {

using Paged::Cache;
using Paged::kPageFrames;

std::string MakeWav(const std::string& name, const WavFixture::Spec& spec)
{
    return WavFixture::WriteChecked(TestEnv::MakeScratchDir("paged") + "/" + name, spec);
}

// Channel c carries 220 + 110 * c Hz at any rate, so a mixed-up channel shows. The second, quieter
// part advances per frame instead of per second and adds faster movement for the resampler to
// reproduce.
WavFixture::Spec Tone(int channels, int rate, int64_t frames)
{
    return WavFixture::FloatSpec(channels, rate, frames, [rate](int64_t f, int c) {
        return (float)(0.4 * std::sin(2.0 * M_PI * (220.0 + 110.0 * c) * (double)f / rate) +
                       0.1 * std::sin((double)f * 0.37 + c));
    });
}

// A mono 16-bit WAV that claims `frames` frames; the audio is a hole in the
// file, so hours of it take no disk.
std::string SparseWav(const std::string& name, int rate, int64_t frames)
{
    WavFixture::Spec s;
    s.rate = rate;
    // One frame is enough to get a complete header, whose two size fields are then rewritten.
    s.frames = 1;
    std::string bytes = WavFixture::Build(s);
    const size_t data = bytes.find("data");
    // Two bytes per frame, and the size field has 32 bits: four hours at 8000 Hz are 115200000
    // frames or 230400000 bytes, well within it.
    const uint32_t dataBytes = (uint32_t)(frames * 2);
    // The RIFF size counts everything after its own first 8 bytes.
    const uint32_t riff = (uint32_t)(data + 8 + dataBytes - 8);
    std::memcpy(&bytes[4], &riff, 4);
    std::memcpy(&bytes[data + 4], &dataBytes, 4);
    // Drops the one real sample. The truncate below then extends the file to the claimed size, and
    // the hole reads as zeros.
    bytes.resize(data + 8);
    const std::string path = TestEnv::MakeScratchDir("paged") + "/" + name;
    EXPECT_TRUE(TestEnv::WriteBytes(path, bytes));
    EXPECT_EQ(truncate(path.c_str(), (off_t)(data + 8 + dataBytes)), 0);
    return path;
}

// Clock that stands still until a test moves it, so idle times are exact.
double s_now = 100.0;
double FakeNow() { return s_now; }

} // namespace

TEST(PagedSource, SharedBySettingsAndReopenedWhenTheFileChanges)
{
    Cache c;
    const std::string path = MakeWav("share.wav", Tone(2, 48000, 4800));
    auto a = c.Acquire(path, 48000, true, Paged::Mix, 0);
    ASSERT_TRUE(a);
    EXPECT_EQ(c.Acquire(path, 48000, true, Paged::Mix, 0), a);
    // The key holds settings only, not the path. Later checks show i following the published
    // interpretation and c the frame cap.
    EXPECT_EQ(a->key, "|48000|1|0|f3|o0|i0|c0");

    // Every setting of the key gives its own source.
    EXPECT_NE(c.Acquire(path, 48000, false, Paged::Mix, 0), a);
    // As a stays alive throughout, a new source can't reuse its address and pass for it.
    EXPECT_NE(c.Acquire(path, 44100, true, Paged::Mix, 0), a);
    EXPECT_NE(c.Acquire(path, 48000, true, Paged::Mix, 100), a);
    // Acquire reads the interpretations when called, so they are cleared right after and the later
    // calls see the original settings again.
    Downmix::PublishInterpretations({{path, 2}});
    auto interp = c.Acquire(path, 48000, true, Paged::Mix, 0);
    Downmix::PublishInterpretations({});
    EXPECT_NE(interp, a);
    EXPECT_EQ(interp->key, "|48000|1|0|f3|o0|i2|c0");
    const int order = Downmix::g_fallbackOrder.load();
    Downmix::g_fallbackOrder.store(1);
    EXPECT_NE(c.Acquire(path, 48000, true, Paged::Mix, 0), a);
    Downmix::g_fallbackOrder.store(order);
    // With the global settings restored the first source is found again, so the other variants did
    // not displace it.
    EXPECT_EQ(c.Acquire(path, 48000, true, Paged::Mix, 0), a);

    // Rewritten (new size): a new source; holders of the old one keep it.
    ASSERT_TRUE(WavFixture::Write(path, Tone(2, 48000, 9600)));
    auto b = c.Acquire(path, 48000, true, Paged::Mix, 0);
    ASSERT_TRUE(b);
    EXPECT_NE(b, a);
    EXPECT_EQ(b->frames, 9600);
    EXPECT_EQ(a->frames, 4800);

    // Deleted: the stamp fails and the existing source is still handed out.
    ASSERT_EQ(unlink(path.c_str()), 0);
    EXPECT_EQ(c.Acquire(path, 48000, true, Paged::Mix, 0), b);
    // No source exists for these settings, so there is nothing to fall back on once the file is
    // gone.
    EXPECT_FALSE(c.Acquire(path, 48000, false, Paged::Native, 0));
}

TEST(PagedSource, ChannelPlans)
{
    Cache c;
    struct Case {
        const char* name;
        int channels;
        uint32_t mask;
        bool ambisonic;
        bool stereo;
        Paged::Kind kind;
        int outChannels; // 0: cannot be opened
    };
    // A mono file stays at one channel even when stereo is wanted, and B-format gives two even
    // when mono is wanted. Native passes six channels through but refuses plain stereo, B-format
    // and 13 channels.
    const Case cases[] = {
        {"mono", 1, 0, false, true, Paged::Mix, 1},
        {"stereo", 2, 0, false, true, Paged::Mix, 2},
        {"stereo folded to mono", 2, 0, false, false, Paged::Mix, 1},
        {"5.1 folded", 6, 0x3F, false, true, Paged::Mix, 2},
        {"5.1 native", 6, 0x3F, false, false, Paged::Native, 6},
        {"B-format mono wanted", 4, 0, true, false, Paged::Mix, 2},
        {"B-format native", 4, 0, true, false, Paged::Native, 0},
        {"stereo native", 2, 0, false, false, Paged::Native, 0},
        {"13 channels native", 13, 0, false, false, Paged::Native, 0},
    };
    for (const Case& k : cases) {
        WavFixture::Spec s = Tone(k.channels, 48000, 480);
        // The plain header has no field for a channel mask or an ambisonic subformat, so those
        // cases need the extensible one.
        s.container = (k.mask || k.ambisonic || k.channels > 2) ? WavFixture::Container::WavEx
                                                                 : WavFixture::Container::Wav;
        s.channelMask = k.mask;
        s.ambisonicSubformat = k.ambisonic;
        const std::string path = MakeWav(std::string(k.name) + ".wav", s);
        auto src = c.Acquire(path, 48000, k.stereo, k.kind, 0);
        if (k.outChannels == 0) {
            EXPECT_FALSE(src) << k.name;
            continue;
        }
        ASSERT_TRUE(src) << k.name;
        EXPECT_EQ(src->outChannels, k.outChannels) << k.name;
        auto page = c.GetSync(src, 0, false);
        ASSERT_TRUE(page) << k.name;
        EXPECT_EQ(page->channels, k.outChannels) << k.name;
        EXPECT_EQ(page->frames, 480) << k.name;
    }
    // Missing and empty files cannot be streamed.
    EXPECT_FALSE(c.Acquire(TestEnv::Home() + "/nope.wav", 48000, true, Paged::Mix, 0));
    WavFixture::Spec empty;
    empty.frames = 0;
    EXPECT_FALSE(c.Acquire(MakeWav("empty.wav", empty), 48000, true, Paged::Mix, 0));
}

// Pages decoded one by one, laid end to end, are the whole-file read
// resampled in one go, also around every page boundary.
TEST(PagedSource, PagesConcatenatedEqualTheWholeFileRead)
{
    Cache c;
    struct Case {
        int rate, mixRate, channels;
        bool stereo;
    };
    // Covers upsampling, equal rates, halving the rate, and three channels folded to mono.
    for (const Case k : {Case{44100, 48000, 2, true}, Case{48000, 48000, 2, true}, Case{96000, 48000, 1, false},
                         Case{44100, 48000, 3, false}}) {
        const int64_t srcFrames = 150001;
        WavFixture::Spec spec = Tone(k.channels, k.rate, srcFrames);
        if (k.channels == 3) {
            spec.container = WavFixture::Container::WavEx;
            spec.channelMask = 0x7;
        }
        const std::string path = MakeWav("whole" + std::to_string(k.rate) + "_" + std::to_string(k.channels) + ".wav",
                                         spec);
        auto src = c.Acquire(path, k.mixRate, k.stereo, Paged::Mix, 0);
        ASSERT_TRUE(src);
        std::vector<float> l, r;
        int32_t rate = 0;
        bool st = false;
        // Ten seconds take in the whole file: 150001 frames last about 3.4 s at 44100 Hz, the
        // slowest rate here.
        ASSERT_TRUE(AudioMixerState::ReadResampled(path, 0.0f, 10.0f, k.mixRate, k.stereo, l, r, rate, st, nullptr));
        ASSERT_EQ((int64_t)l.size(), src->frames) << k.rate;
        EXPECT_EQ(src->pageCount, (int32_t)((src->frames + kPageFrames - 1) / kPageFrames));
        ASSERT_EQ(st ? 2 : 1, src->outChannels);
        double worst = 0.0;
        // AtSync keeps the current page in these two, so rising frames decode a page once, not
        // once per sample. Both channels share them because one page holds both.
        std::shared_ptr<const Paged::Page> held;
        int idx = -1;
        for (int64_t f = 0; f < src->frames; f++) {
            worst = std::max(worst, (double)std::fabs(c.AtSync(src, 0, f, held, idx) - l[(size_t)f]));
            if (st)
                worst = std::max(worst, (double)std::fabs(c.AtSync(src, 1, f, held, idx) - r[(size_t)f]));
        }
        EXPECT_LE(worst, 1e-6) << k.rate << " " << k.channels;
        auto last = c.GetSync(src, src->pageCount - 1, false);
        ASSERT_TRUE(last);
        // The last page counts only what the earlier pages leave over, not a full page.
        EXPECT_EQ(last->frames, (int32_t)(src->frames - (int64_t)(src->pageCount - 1) * kPageFrames));
    }
}

TEST(PagedSource, PageGeometryAt44100)
{
    Cache c;
    const std::string path = MakeWav("second.wav", Tone(1, 44100, 44100));
    auto src = c.Acquire(path, 48000, false, Paged::Mix, 0);
    ASSERT_TRUE(src);
    EXPECT_EQ(src->srcFrames, 44100);
    EXPECT_EQ(src->frames, 48000);
    EXPECT_EQ(src->pageCount, 1);
    // Source frames per output frame, 0.91875 here: 48000 output frames step through 44100 source
    // frames.
    EXPECT_DOUBLE_EQ(src->ratio, 44100.0 / 48000.0);
    auto p = c.GetSync(src, 0, false);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->frames, 48000);
    // The buffer is full-sized even when fewer frames are valid.
    EXPECT_EQ(p->floats, (size_t)kPageFrames);
    // Past the valid frames the page is silent.
    EXPECT_EQ(p->data[48000], 0.0f);
    EXPECT_EQ(p->data[kPageFrames - 1], 0.0f);
    EXPECT_FALSE(c.GetSync(src, 1, false));
}

TEST(PagedSource, LongFilesStopAtThreeHoursAndCapsShortenThem)
{
    Cache c;
    const std::string path = SparseWav("fourhours.wav", 8000, 4LL * 3600 * 8000);
    auto src = c.Acquire(path, 8000, false, Paged::Mix, 0);
    ASSERT_TRUE(src);
    // Three hours are 10800 s, so 86400000 of the file's 115200000 frames are kept.
    EXPECT_EQ(src->srcFrames, 8000LL * 10800);
    EXPECT_EQ(src->frames, 8000LL * 10800);
    EXPECT_EQ(src->pageCount, (int32_t)((8000LL * 10800 + kPageFrames - 1) / kPageFrames));
    auto last = c.GetSync(src, src->pageCount - 1, false);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->frames, (int32_t)(8000LL * 10800 - (int64_t)(src->pageCount - 1) * kPageFrames));
    EXPECT_FALSE(c.GetSync(src, src->pageCount, false));

    // The cap counts source frames: 4000 at 8000 Hz are half a second, which becomes 8000 frames
    // at 16000 Hz.
    auto capped = c.Acquire(path, 16000, false, Paged::Mix, 4000);
    ASSERT_TRUE(capped);
    EXPECT_EQ(capped->srcFrames, 4000);
    EXPECT_EQ(capped->frames, 8000);
    EXPECT_EQ(capped->key, "|16000|0|0|f3|o0|i0|c4000");
}

TEST(PagedSource, HandlesArePooledUpToThreeAndCloseWhenIdle)
{
    Seams::g_monoSeconds = &FakeNow;
    Cache c;
    const std::string path = MakeWav("handles.wav", Tone(1, 48000, 480));
    auto src = c.Acquire(path, 48000, false, Paged::Mix, 0);
    ASSERT_TRUE(src);
    EXPECT_EQ(src->PooledHandles(), 0u); // opening keeps nothing open
    ASSERT_TRUE(c.GetSync(src, 0, false));
    // The decode opened a handle and left it in the pool for the next page.
    EXPECT_EQ(src->PooledHandles(), 1u);
    // With the one already pooled, five handles are offered and three stay. GiveHandle takes over
    // the raw pointer, so the test deletes none.
    for (int i = 0; i < 4; i++) {
        auto* f = new SourceFile;
        ASSERT_TRUE(f->Open(path));
        src->GiveHandle(f);
    }
    EXPECT_EQ(src->PooledHandles(), 3u);
    s_now += 4.0;
    src->CloseIdle(5.0);
    EXPECT_EQ(src->PooledHandles(), 3u);
    // Exactly five seconds idle now, and the limit is inclusive; at four seconds all three were
    // kept.
    s_now += 1.0;
    src->CloseIdle(5.0);
    EXPECT_EQ(src->PooledHandles(), 0u);
    Seams::g_monoSeconds = nullptr;

    // A file that can no longer be read fails the decode and pools nothing.
    ASSERT_EQ(unlink(path.c_str()), 0);
    EXPECT_FALSE(c.GetSync(src, 0, false));
    EXPECT_EQ(src->PooledHandles(), 0u);
}

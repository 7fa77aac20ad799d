// Source regions with handles, native-width block reads, fill rebuilds and the
// sinc varispeed, over WAV files generated here.
#include "audio/cache/CachedAudio.h"
#include "dsp/Lanczos16.h"
#include "export/SourceRegion.h"
#include "export/aaf/AAFSourceSeats.h"
#include "library/ChannelInterpretation.h"
#include "model/ResultBlock.h"
#include "tests/support/SeamPins.h"
#include "tests/support/TestEnv.h"
#include "tests/support/WavFixture.h"

#include <gtest/gtest.h>
#include <soxr.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kRate = 48000;

// Sample f of channel c: exact in float, so a read's first frame names itself.
float FrameValue(int64_t f, int c) { return (float)f / 1048576.0f + (float)c * 0.0625f; }

// Plain leaves the header silent about the layout, so a reader has to go by channel count or a
// published interpretation. Masked51 and AmbiX state the layout in the header. Truncated makes the
// header promise more data than is there.
enum class Shape { Plain, Masked51, AmbiX, Truncated };

std::string WriteSource(const std::string& name, int channels, int rate, int64_t frames, Shape shape)
{
    // Float samples store FrameValue without rounding. The largest frame used, below 480,000, plus
    // five channel steps of 1/16 stays under 1.0 on a 2^-20 grid, which fits a float's 24-bit
    // significand.
    WavFixture::Spec s = WavFixture::FloatSpec(channels, rate, frames, FrameValue);
    if (shape == Shape::Masked51) {
        s.container = WavFixture::Container::WavEx;
        s.channelMask = 0x3F;
    } else if (shape == Shape::AmbiX) {
        s.container = WavFixture::Container::WavEx;
        s.ambisonicSubformat = true;
    } else if (shape == Shape::Truncated) {
        s.truncateData = true;
    }
    // Made on the first call and then shared by the tests in this process, so a reused name
    // overwrites an earlier fixture. The prefixes "raw-", "native-" and "fill" keep the names
    // apart.
    static const std::string s_dir = TestEnv::MakeScratchDir("regions");
    return WavFixture::WriteChecked(s_dir + "/" + name, s);
}

} // namespace

// [SECTION] regions

TEST(SourceRegion, RegionTable)
{
    // start, length, head and tail are requests in seconds. The expected fields are frames at the
    // file's own rate, not at kRate, because a raw region is not yet resampled.
    struct Case {
        const char* name;
        int channels, rate;
        int64_t fileFrames;
        Shape shape;
        float start, length, head, tail;
        int64_t head_, body, frames, firstFrame; // expected; firstFrame = file frame of sample 0
    };
    // Handles are clipped to the file and the body keeps its place. In "head from 0.5 s" a 1 s
    // head is asked for but only 24,000 frames precede the start, giving 24,000 + 48,000 = 72,000.
    // In "planned head" the start is frame 22,107, and 22,107 - 22,050 = 57 is the first frame
    // read. A start beyond the end reads from frame 0, and a negative length counts as an empty
    // body between its handles: 2,400 + 0 + 2,400.
    const Case cases[] = {
        {"whole handles", 1, 48000, 480000, Shape::Plain, 2.0f, 1.0f, 1e5f, 1e5f, 96000, 48000, 480000, 0},
        {"head from 0.5 s", 1, 48000, 480000, Shape::Plain, 0.5f, 1.0f, 1.0f, 0.0f, 24000, 48000, 72000, 0},
        // 44.1 to 48 kHz reduces to 147:160; 22,107 frames of head round down to 22,050.
        {"planned head", 2, 44100, 441000, Shape::Plain, 0.5013f, 1.0f, 1.0f, 0.0f, 22050, 44100, 66150, 57},
        {"start past the end", 1, 48000, 480000, Shape::Plain, 20.0f, 1.0f, 0.0f, 0.0f, 0, 48000, 48000, 0},
        {"ambisonic handles", 4, 48000, 96000, Shape::AmbiX, 1.0f, 0.5f, 0.25f, 0.25f, 12000, 24000, 48000, 36000},
        {"5.1 tail past the end", 6, 48000, 480000, Shape::Masked51, 9.5f, 1.0f, 0.0f, 1.0f, 0, 24000, 24000,
         456000},
        {"negative length", 1, 48000, 48000, Shape::Plain, 0.1f, -1.0f, 0.05f, 0.05f, 2400, 0, 4800, 2400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path =
            WriteSource(std::string(c.name) + ".wav", c.channels, c.rate, c.fileFrames, c.shape);
        AAFRegion r;
        ASSERT_TRUE(AAFReadRegionRaw(path, c.start, c.length, c.head, c.tail, kRate, r));
        EXPECT_EQ(r.channels, c.channels);
        EXPECT_EQ(r.fileRate, c.rate);
        EXPECT_EQ(r.head, c.head_);
        EXPECT_EQ(r.body, c.body);
        EXPECT_EQ(r.frames, c.frames);
        // Samples are interleaved, so the count is frames times channels. This has to be an
        // assertion, since the next lines index the first frame and would run off an empty vector.
        ASSERT_EQ((int64_t)r.samples.size(), c.frames * c.channels);
        EXPECT_EQ(r.samples[0], FrameValue(c.firstFrame, 0));
        EXPECT_EQ(r.samples[(size_t)c.channels - 1], FrameValue(c.firstFrame, c.channels - 1));
        // A plan exists exactly when the file rate differs from the render rate.
        EXPECT_EQ(r.plan != nullptr, c.rate != kRate);
        if (r.plan) {
            EXPECT_EQ(r.plan->step, 147);
            // A head of whole steps converts to a whole number of output frames: 22,050 / 147 =
            // 150 steps, and 150 * 160 = 24,000. A remainder would leave the body starting between
            // two output frames.
            EXPECT_EQ(r.head % r.plan->step, 0);
        }
        if (c.channels > 2)
            EXPECT_EQ(r.layout.roles.size(), (size_t)c.channels);
    }
}

TEST(SourceRegion, FailuresAndShortReads)
{
    // One region object serves the failing reads and then the successful torn read, so that last
    // read must also replace whatever the earlier calls left in it.
    AAFRegion r;
    EXPECT_FALSE(AAFReadRegionRaw(TestEnv::Home() + "/missing.wav", 0, 1, 0, 0, kRate, r));
    const std::string path = WriteSource("short.wav", 2, kRate, 48000, Shape::Plain);
    // A render rate of zero is refused even though the file itself is readable.
    EXPECT_FALSE(AAFReadRegionRaw(path, 0, 1, 0, 0, 0, r));
    EXPECT_FALSE(AAFReadRegionRaw(path, 0, 0, 0, 0, kRate, r)); // no frames asked for
    const std::string corrupt = TestEnv::MakeScratchDir("regions-bad") + "/bad.wav";
    ASSERT_TRUE(TestEnv::WriteBytes(corrupt, "RIFF\x10\0\0\0WAVEjunk"));
    EXPECT_FALSE(AAFReadRegionRaw(corrupt, 0, 1, 0, 0, kRate, r));

    // A data chunk claiming more than the file holds: the region keeps what
    // could be read and its head and body fit inside it.
    const std::string torn = WriteSource("torn.wav", 1, kRate, 48000, Shape::Truncated);
    // The start is frame 24,000 and the head 12,000, so reading begins at frame 12,000 and at most
    // 36,000 frames can follow. The 100 s length is cut to what was really read.
    ASSERT_TRUE(AAFReadRegionRaw(torn, 0.5f, 100.0f, 0.25f, 0.0f, kRate, r));
    EXPECT_EQ((int64_t)r.samples.size(), r.frames);
    EXPECT_LE(r.frames, 48000 - 12000);
    EXPECT_EQ(r.head, 12000);
    // With no tail asked for, everything after the head is body. A body still counted from the
    // requested length would point past the samples.
    EXPECT_EQ(r.body, r.frames - r.head);
    EXPECT_EQ(r.samples[0], FrameValue(12000, 0));
}

// A FIFO at a source's path is never opened (opening it would wait for a
// writer for ever): every reader of a delivery fails on it at once. A reader
// that waits is let go by opening the FIFO's other end, and the test fails.
TEST(SourceRegion, AFifoSourceIsNeverOpened)
{
    const std::string fifo = TestEnv::MakeScratchDir("regions-fifo") + "/stalled.wav";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Each entry wraps one reader behind the same bool signature, so one watchdog loop can run
    // them all. The seat lookup returns no bool, so a count above zero stands for success.
    const struct {
        const char* reader;
        std::function<bool()> read;
    } readers[] = {
        {"raw region",
         [&] {
             AAFRegion r;
             return AAFReadRegionRaw(fifo, 0, 1, 0, 0, kRate, r);
         }},
        {"multichannel region",
         [&] {
             std::vector<std::vector<float>> out;
             int head = 0, channels = 0;
             return ReadMultichannelRegion(fifo, 0, 1, 0, 0, kRate, out, head, channels);
         }},
        {"native region",
         [&] {
             ResultBlock b;
             b.filepath = fifo;
             b.sourceDuration = 1.0f;
             std::vector<std::vector<float>> out;
             Downmix::Layout layout;
             return ReadRegionNative(b, kRate, 0, out, layout);
         }},
        {"source seats", [&] { return AAFResolveSourceSeats(fifo).count > 0; }},
    };
    for (const auto& c : readers) {
        SCOPED_TRACE(c.reader);
        std::atomic<bool> finished{false};
        // Starts as true so that only a reader which really returned false can pass. It is a plain
        // bool: the thread writes it and the test reads it only after join.
        bool result = true;
        // The read runs on its own thread because a blocking open would otherwise hang the whole
        // test program instead of failing this one case.
        std::thread t([&] {
            result = c.read();
            finished.store(true);
        });
        // The limit is reached only by a stuck reader; one that refuses the FIFO ends the loop as
        // soon as it sets the flag.
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!finished.load() && std::chrono::steady_clock::now() < giveUp)
            std::this_thread::yield();
        // Sampled once, so the rescue below and the expectation after it rest on the same answer
        // even if the reader finishes in between.
        const bool waited = !finished.load();
        if (waited) {
            // On Linux, opening a FIFO for both reading and writing does not block and supplies
            // the missing writer, which releases a reader stuck in open. Closing it then lets a
            // blocked read see end of file, so the join can return.
            const int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
            if (fd >= 0)
                ::close(fd);
        }
        t.join();
        EXPECT_FALSE(waited) << "the reader opened the FIFO";
        EXPECT_FALSE(result);
    }
}

TEST(SourceRegion, MultichannelRegionAtTheRenderRate)
{
    const std::string path = WriteSource("mc441.wav", 6, 44100, 441000, Shape::Masked51);
    std::vector<std::vector<float>> out;
    // -1 is not a possible result, so the checks below prove that both outputs were written.
    int headFrames = -1, channels = -1;
    ASSERT_TRUE(ReadMultichannelRegion(path, 0.5013f, 1.0f, 1.0f, 0.0f, kRate, out, headFrames, channels));
    EXPECT_EQ(channels, 6);
    ASSERT_EQ(out.size(), 6u);
    // The head is converted exactly, 22,050 * 160 / 147 = 24,000. Multiplying first matters, as
    // 160 / 147 alone is 1 in integers.
    EXPECT_EQ(headFrames, 22050 * 160 / 147);
    // 66,150 frames at 44.1 kHz are 72,000 at 48 kHz, and one more covers the last body frame.
    for (const std::vector<float>& ch : out)
        EXPECT_EQ(ch.size(), 72001u);
    // Channel offsets survive the conversion (the ramp is slow against the kernel).
    EXPECT_NEAR(out[3][36000] - out[0][36000], 3 * 0.0625f, 1e-4f);

    // Failure leaves the outputs as they were.
    std::vector<std::vector<float>> keep = {{1.0f}};
    // A zero length with no handles asks for no frames and must fail. The sevens and the
    // one-sample vector are markers that an early clear or partial write would destroy.
    int h = 7, n = 7;
    EXPECT_FALSE(ReadMultichannelRegion(path, 0, 0, 0, 0, kRate, keep, h, n));
    EXPECT_EQ(keep.size(), 1u);
    EXPECT_EQ(h, 7);
    EXPECT_EQ(n, 7);
}

// Compares the per-channel reader with the raw reader at equal rates, where both must deliver the
// same frames bit for bit.
TEST(SourceRegion, MultichannelRegionTakesTheRawRegionsFrames)
{
    // Read in blocks, the channels hold exactly what the interleaved read holds.
    struct Case {
        const char* name;
        Shape shape;
        float start, length, head, tail;
    };
    // "across blocks" spans about 3.8 s from 0.3 s into the file, "whole file" asks for far more
    // than exists on both sides, and "torn" ends before its header says it does.
    const Case cases[] = {
        {"across blocks", Shape::Masked51, 0.7f, 3.1f, 0.4f, 0.3f},
        {"whole file", Shape::Masked51, 0.0f, 1e5f, 1e5f, 1e5f},
        {"torn", Shape::Truncated, 0.5f, 100.0f, 0.25f, 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int channels = c.shape == Shape::Truncated ? 1 : 6;
        const std::string path =
            WriteSource(std::string("raw-") + c.name + ".wav", channels, kRate, 5 * kRate, c.shape);
        AAFRegion r;
        ASSERT_TRUE(AAFReadRegionRaw(path, c.start, c.length, c.head, c.tail, kRate, r));
        std::vector<std::vector<float>> out;
        int headFrames = 0, n = 0;
        ASSERT_TRUE(ReadMultichannelRegion(path, c.start, c.length, c.head, c.tail, kRate, out, headFrames, n));
        ASSERT_EQ(n, channels);
        EXPECT_EQ(headFrames, r.head);
        for (int ch = 0; ch < channels; ch++) {
            // A channel is at least as long as head plus body, even if fewer frames could be read;
            // a tail makes it longer.
            ASSERT_EQ((int64_t)out[(size_t)ch].size(), std::max<int64_t>(r.frames, r.head + r.body));
            // The odd stride keeps the check quick while moving through different offsets of any
            // power-of-two block: 4,099 is 3 past 4,096. The last frame gets its own check below
            // because the stride would usually step over it.
            for (int64_t i = 0; i < r.frames; i += 4099)
                ASSERT_EQ(out[(size_t)ch][(size_t)i], r.samples[(size_t)(i * channels + ch)]) << i;
            ASSERT_EQ(out[(size_t)ch][(size_t)r.frames - 1], r.samples[(size_t)((r.frames - 1) * channels + ch)]);
        }
    }
}

// Feeds the resampler fewer frames than the region promises, then more, to show that it pads a
// short channel but does not trim a long one.
TEST(SourceRegion, ResampledChannelCoversHeadAndBody)
{
    AAFRegion r;
    r.plan = Lanczos16::PlanFor(44100, 48000);
    // 147 and 441 are one and three whole steps of the 147:160 plan, so they become 160 and 480
    // output frames without rounding.
    r.head = 147;
    r.body = 441;
    std::vector<float> out;
    AAFResampleTo(std::vector<float>(300, 0.5f), r, out);
    EXPECT_EQ(out.size(), (size_t)(160 + 480 + 1)); // padded past 300 * 160 / 147
    EXPECT_NEAR(out[100], 0.5f, 1e-5f);
    // 300 input frames give only about 326 outputs, so the end of the 641 is padding and must be
    // silent.
    EXPECT_EQ(out.back(), 0.0f);
    // Without a plan no conversion takes place. Head plus body is 30, yet all 40 input samples
    // remain.
    AAFRegion same;
    same.head = 10;
    same.body = 20;
    AAFResampleTo(std::vector<float>(40, 0.25f), same, out);
    EXPECT_EQ(out.size(), 40u); // never shortened
}

TEST(SourceRegion, NativeReadsByLayout)
{
    // An interpretation of 0 means that none is published for the file. The ambisonic column is
    // the flag expected in the layout.
    struct Case {
        const char* name;
        int channels;
        Shape shape;
        int interpretation;
        bool reads;
        bool ambisonic;
    };
    // The plain six-channel file appears twice: by count it reads as 5.1, but with the discrete
    // interpretation its roles are unknown and the read is refused. A published interpretation
    // therefore outranks the guess from the channel count.
    const Case cases[] = {
        {"mono", 1, Shape::Plain, 0, true, false},
        {"stereo", 2, Shape::Plain, 0, true, false},
        {"ambix", 4, Shape::AmbiX, 0, true, true},
        {"ambi by interpretation", 4, Shape::Plain, kInterpretAmbisonic, true, true},
        {"5.1 mapped", 6, Shape::Masked51, 0, true, false},
        {"5.1 by count", 6, Shape::Plain, 0, true, false},
        {"6 unknown", 6, Shape::Plain, kInterpretDiscrete, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = WriteSource(std::string("native-") + c.name + ".wav", c.channels, 44100, 44100,
                                             c.shape);
        // The interpretation is looked up by path in shared state, not passed to the reader, so it
        // has to be published before the read. The empty publish afterwards keeps it from reaching
        // later cases and tests.
        if (c.interpretation)
            Downmix::PublishInterpretations({{path, c.interpretation}});
        ResultBlock rb;
        rb.filepath = path;
        rb.sourceOffset = 0.25f;
        rb.sourceDuration = 0.5f;
        std::vector<std::vector<float>> out;
        Downmix::Layout layout;
        EXPECT_EQ(ReadRegionNative(rb, kRate, 0, out, layout), c.reads);
        Downmix::PublishInterpretations({});
        EXPECT_EQ(layout.roles.size(), (size_t)c.channels); // stored even when not read
        EXPECT_EQ(layout.ambisonic, c.ambisonic);
        if (c.reads) {
            ASSERT_EQ(out.size(), (size_t)c.channels);
            EXPECT_EQ(out[0].size(), 24001u); // 0.5 s at 48 kHz, plus the frame after the body
        }
    }
    {
        // This file is already at kRate, so the samples must match exactly, and the source offset
        // is left unset, so output frame 10 is file frame 10. Checking a middle channel shows that
        // channels keep their file order.
        const std::string s51 = WriteSource("native-roles.wav", 6, kRate, kRate, Shape::Masked51);
        ResultBlock rb;
        rb.filepath = s51;
        rb.sourceDuration = 0.1f;
        std::vector<std::vector<float>> out;
        Downmix::Layout layout;
        ASSERT_TRUE(ReadRegionNative(rb, kRate, 0, out, layout));
        const std::vector<Downmix::Role> want = {Downmix::L, Downmix::R, Downmix::C, Downmix::LFE, Downmix::Ls,
                                                 Downmix::Rs};
        EXPECT_EQ(layout.roles, want);
        EXPECT_EQ(out[2][10], FrameValue(10, 2));
    }
}

// [SECTION] fills

namespace {

// chunkCount is stored separately from the vector and has to agree with its size.
CachedAudio FillBlock(const std::vector<CachedAudio::FillChunk>& chunks)
{
    CachedAudio b;
    b.fillChunks = chunks;
    b.chunkCount = (int32_t)chunks.size();
    return b;
}

// Each chunk overlaps the output before it by its crossfade, so it adds only l - x frames. For the
// five chunks in the next test: 39,900 + 47,000 + 28,000 + 42,904 + 59,999 = 217,803.
int64_t FillNetLength(const std::vector<CachedAudio::FillChunk>& chunks)
{
    int64_t n = 0;
    for (const CachedAudio::FillChunk& k : chunks)
        n += k.l - k.x;
    return n;
}

} // namespace

// Builds the same fill twice, once whole and once through windows of several sizes, and requires
// identical samples. The whole version is the reference, so its start is first checked against the
// source.
TEST(SourceRegion, FillWholeAndWindowsAgree)
{
    const std::string path = WriteSource("fill51.wav", 6, kRate, 3 * kRate, Shape::Masked51);
    // The chunks jump forwards and backwards in the source, and their crossfades run from a single
    // frame to 4,096.
    const std::vector<CachedAudio::FillChunk> chunks = {
        {0, 40000, 100}, {20000, 50000, 3000}, {5000, 30000, 2000}, {100000, 47000, 4096}, {70000, 60000, 1},
    };
    const CachedAudio block = FillBlock(chunks);
    ResultBlock rb;
    rb.procMode = ProcMode::Fill;
    rb.filepath = path;
    rb.duration = (float)((double)FillNetLength(chunks) / kRate);

    std::vector<std::vector<float>> whole;
    Downmix::Layout layout;
    ASSERT_TRUE(ReconstructFillNative(rb, block, kRate, 0, whole, layout));
    ASSERT_EQ(whole.size(), 6u);
    const size_t n = whole[0].size();
    // The expected count comes from the stored duration, not from the net length. Floats near 4.5
    // are about 4.8e-7 s apart, or 0.02 of a frame, so truncation may give one frame fewer than
    // 217,803.
    EXPECT_EQ((int64_t)n, (int64_t)((double)kRate * rb.duration));
    EXPECT_EQ(layout.roles.size(), 6u);
    // The first chunk's crossfade lies before frame 0: output starts at its source frame 100.
    EXPECT_EQ(whole[0][0], FrameValue(100, 0));
    EXPECT_EQ(whole[1][5], FrameValue(105, 1));

    FillNativeWindows fw;
    Downmix::Layout wl;
    ASSERT_TRUE(fw.Open(rb, block, kRate, 0, wl));
    EXPECT_TRUE(fw.active);
    EXPECT_EQ(fw.channels, 6);
    EXPECT_EQ(fw.totalFrames, (int)n);
    EXPECT_EQ(fw.sourceFrames, 3 * kRate);
    // A negative start shifts the first chunk's 100-frame crossfade out of the output, which is
    // why frame 0 above came from source frame 100.
    EXPECT_EQ(fw.chunks[0].outStart, -100);
    EXPECT_EQ(wl.roles, layout.roles);
    // The sizes run from one frame to 100,000, so the output is split at many different places and
    // seams fall both inside windows and between them.
    for (int window : {1, 777, 4097, 32768, 100000}) {
        SCOPED_TRACE(window);
        std::vector<float> buf((size_t)window);
        for (int c : {0, 5}) {
            // The bound reaches one window past the end, so the larger sizes finish with a window
            // holding no output at all, which must be silence. One-frame windows start at 39,990
            // and stop after frame 40,011 to keep the test short.
            for (int64_t w = (window == 1 ? 39990 : 0); w < (int64_t)n + window; w += window) {
                fw.Window(c, w, window, buf.data());
                for (int k = 0; k < window; k++) {
                    const int64_t o = w + k;
                    const float want = o < (int64_t)n ? whole[(size_t)c][(size_t)o] : 0.0f;
                    // The comparison has no tolerance, since a window must not depend on where it
                    // was cut. The first mismatch ends the test, as one fault could otherwise
                    // report thousands of frames.
                    if (buf[(size_t)k] != want) {
                        ADD_FAILURE() << "channel " << c << " frame " << o;
                        return;
                    }
                }
                if (window == 1 && w > 40010)
                    break;
            }
        }
    }
    // A channel the windows do not hold reads as silence.
    std::vector<float> buf(16, 1.0f);
    // Channels run from 0 to 5, so 6 is the first one absent. The buffer starts at 1.0, which
    // proves that the zeros are written and not left over.
    fw.Window(6, 0, 16, buf.data());
    EXPECT_EQ(buf, std::vector<float>(16, 0.0f));
}

TEST(SourceRegion, FillFailures)
{
    const std::string path = WriteSource("fill-disc.wav", 6, kRate, kRate, Shape::Plain);
    const CachedAudio block = FillBlock({{0, 1000, 0}});
    ResultBlock rb;
    rb.procMode = ProcMode::Fill;
    rb.filepath = path;
    rb.duration = 0.0f; // no output frames
    std::vector<std::vector<float>> out;
    Downmix::Layout layout;
    EXPECT_FALSE(ReconstructFillNative(rb, block, kRate, 0, out, layout));
    FillNativeWindows fw;
    EXPECT_FALSE(fw.Open(rb, block, kRate, 0, layout));
    EXPECT_FALSE(fw.active);
    // A positive duration removes the first cause of failure, leaving the discrete interpretation
    // as the reason for the next two refusals.
    rb.duration = 0.5f;
    Downmix::PublishInterpretations({{path, kInterpretDiscrete}});
    EXPECT_FALSE(ReconstructFillNative(rb, block, kRate, 0, out, layout)); // roles not known
    EXPECT_FALSE(fw.Open(rb, block, kRate, 0, layout));
    Downmix::PublishInterpretations({});
    rb.filepath = TestEnv::Home() + "/nothing.wav";
    EXPECT_FALSE(ReconstructFillNative(rb, block, kRate, 0, out, layout));
}

// [SECTION] varispeed

TEST(SincVarispeed, LengthsAndUnchangedRatios)
{
    std::vector<float> src(48000);
    for (size_t i = 0; i < src.size(); i++)
        src[i] = (float)std::sin(0.01 * (double)i);
    struct Case {
        double ratio;
        size_t size;
        bool unchanged;
    };
    // The output size is 48,000 / ratio: 2.0 gives 24,000 and 0.5 gives 96,000. A ratio of 1e12 is
    // valid but leaves no output. Zero, negative and NaN ratios, and one within 1e-10 of 1, must
    // leave the buffer untouched.
    const Case cases[] = {
        {2.0, 24000, false},       {1.0000000001, 48000, true}, {0.0, 48000, true}, {-1.0, 48000, true},
        {0.5, 96000, false},       {3.0, 16000, false},         {1e12, 0, false},   {std::nan(""), 48000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ratio);
        std::vector<float> b = src;
        SincVarispeed(b, c.ratio);
        EXPECT_EQ(b.size(), c.size);
        if (c.unchanged)
            EXPECT_EQ(b, src);
    }
    // At ratio 2 every output sits on an input sample: the kernel passes it through.
    std::vector<float> b = src;
    // Output frame i reads input position 2 * i, so frame 5,000 has to return input sample 10,000.
    SincVarispeed(b, 2.0);
    EXPECT_NEAR(b[5000], src[10000], 1e-6f);
    // The table: phase 0 is a unit impulse at tap 7.
    const float* t = SincVarispeedTable::Get();
    EXPECT_EQ(t[7], 1.0f);
    // Tap 7 must be exactly 1, while its neighbour is allowed a rounding error.
    EXPECT_NEAR(t[6], 0.0f, 1e-7f);
}

// Splitting the work between threads must not alter a single bit, or a render would depend on the
// machine it ran on.
TEST(SincVarispeed, SameBitsOnAnyThreadCount)
{
    std::vector<float> src(450000);
    for (size_t i = 0; i < src.size(); i++)
        src[i] = (float)(std::sin(0.013 * (double)i) * 0.5 + std::sin(0.37 * (double)i) * 0.25);
    std::vector<float> ref;
    // The single-threaded pass comes first and fills ref; the passes with 2 and 8 threads are
    // compared with it exactly.
    for (unsigned threads : {1u, 2u, 8u}) {
        SCOPED_TRACE(threads);
        SeamPins::HardwareThreads pin(threads);
        std::vector<float> b = src;
        SincVarispeed(b, 1.5); // 300,000 outputs
        ASSERT_EQ(b.size(), 300000u);
        if (ref.empty())
            ref = b;
        else
            EXPECT_EQ(b, ref);
    }
}

namespace {

// THD+N of a sine of freq Hz at rate in x, measured over its middle half by a
// least-squares fit of the fundamental; dB below the fundamental.
double SineTHDN(const std::vector<float>& x, double freq, double rate)
{
    // The outer quarters are left out because the kernel reaches past the ends of the input there,
    // and that would count as distortion.
    const size_t a = x.size() / 4, b = x.size() * 3 / 4;
    double ss = 0, cc = 0, sc = 0, xs = 0, xc = 0;
    for (size_t i = a; i < b; i++) {
        const double w = 2.0 * M_PI * freq * (double)i / rate;
        const double s = std::sin(w), c = std::cos(w);
        ss += s * s;
        cc += c * c;
        sc += s * c;
        xs += x[i] * s;
        xc += x[i] * c;
    }
    // Solves the 2 by 2 normal equations for the sine and cosine amplitudes. Fitting both leaves
    // gain and phase free, so a level change or constant delay is not counted as error. The cross
    // term sc keeps the fit right when the range is not a whole number of cycles.
    const double det = ss * cc - sc * sc;
    const double A = (xs * cc - xc * sc) / det, B = (xc * ss - xs * sc) / det;
    double sig = 0, res = 0;
    for (size_t i = a; i < b; i++) {
        const double w = 2.0 * M_PI * freq * (double)i / rate;
        const double fit = A * std::sin(w) + B * std::cos(w);
        sig += fit * fit;
        // Whatever the fit does not explain lands here: harmonics, noise and any constant offset.
        res += (x[i] - fit) * (x[i] - fit);
    }
    // A cleaner signal gives a more negative result; a residual power of one billionth of the
    // fundamental is -90 dB.
    return 10.0 * std::log10(res / sig);
}

} // namespace

TEST(SincVarispeed, SineComesOutAtTheNewPitchCleanly)
{
    std::vector<float> src(96000);
    for (size_t i = 0; i < src.size(); i++)
        src[i] = (float)(0.5 * std::sin(2.0 * M_PI * 1000.0 * (double)i / kRate));
    std::vector<float> ours = src;
    // Playing 1.5 times faster turns 96,000 samples into 64,000 and raises 1,000 Hz to 1,500 Hz at
    // the same output rate, so the measurement below has to use the new pitch.
    SincVarispeed(ours, 1.5);
    ASSERT_EQ(ours.size(), 64000u);
    const double oursTHDN = SineTHDN(ours, 1500.0, kRate);

    // libsoxr at the same speed: input at 1.5 times the output rate.
    std::vector<float> ref(64000);
    size_t done = 0;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t q = soxr_quality_spec(SOXR_VHQ, 0);
    // soxr returns null on success and an error text otherwise. The rates matter only as a ratio,
    // so 1.5 to 1.0 is the same speed-up.
    ASSERT_EQ(soxr_oneshot(1.5, 1.0, 1, src.data(), src.size(), nullptr, ref.data(), ref.size(), &done, &io, &q,
                           nullptr),
              nullptr);
    // soxr may deliver fewer frames than it was given room for. Unwritten zeros at the end would
    // shift the measured middle and could spoil the reading.
    ref.resize(done);
    const double soxrTHDN = SineTHDN(ref, 1500.0, kRate);
    RecordProperty("thdn_ours_db", std::to_string(oursTHDN));
    RecordProperty("thdn_soxr_db", std::to_string(soxrTHDN));
    std::printf("THD+N at x1.5: ours %.1f dB, libsoxr %.1f dB\n", oursTHDN, soxrTHDN);
    // Both results are held to the same fixed limit and not to each other; the libsoxr figure also
    // shows that the measuring method can resolve this level.
    EXPECT_LT(oursTHDN, -90.0);
    EXPECT_LT(soxrTHDN, -90.0);
}

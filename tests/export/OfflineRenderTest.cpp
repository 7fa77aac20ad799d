// The offline block render: envelopes, the windowed stream with EQ, stereo
// and bed renders, seat gains, residency and timing on long timelines.
#include "audio/cache/AudioMixerState.h"
#include "audio/cache/CachedAudio.h"
#include "audio/stream/PagedCache.h"
#include "audio/stream/RestoreWorker.h"
#include "dsp/DeconEQ.h"
#include "dsp/Spatial.h"
#include "export/BlockEnvelope.h"
#include "export/ExportBlockStream.h"
#include "export/OfflineRender.h"
#include "model/ResultBlock.h"
#include "tests/support/FakePages.h"
#include "tests/support/SeamPins.h"
#include "tests/support/TestEnv.h"
#include "tests/support/WavFixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

// Checks offline block renders by computing the expected samples a second way and comparing. Most
// tests build a block of known samples with MemBlock, put fade requests into a Mixer and render
// into zeroed buffers. The expected value is then the source sample times BlockEnvelopeAt times a
// channel or seat gain. PrepareBlockEnvelope has to come first, because BlockEnvelopeAt reads the
// prep it returns. Seconds become frames at the single rate of 48000, so a block at 1 s has a
// start offset of 48000.
constexpr int kRate = 48000;

// The channel changes both the phase and the offset, so swapped channels or a shift of one frame
// change the values. Ramp(0, 0) is exactly 0, so a silent first sample on the left proves nothing
// about a fade.
float Ramp(int64_t i, int c) { return 0.4f * (float)std::sin(0.0031 * (double)i + 1.3 * c) + 0.1f * (float)c; }

// A resident block of `frames` frames at `start` seconds, samples from Ramp.
CachedAudio MemBlock(double start, int frames, bool stereo = false)
{
    CachedAudio b;
    // The start is narrowed to float. Callers pass values such as 3599.5 that a float holds
    // exactly, so the expected frame offsets stay exact too.
    b.start = (float)start;
    b.nominalStart = b.start;
    b.frames = frames;
    b.duration = (float)frames / kRate;
    b.stereo = stereo;
    b.left.resize((size_t)frames);
    for (int i = 0; i < frames; i++)
        b.left[(size_t)i] = Ramp(i, 0);
    if (stereo) {
        b.right.resize((size_t)frames);
        for (int i = 0; i < frames; i++)
            b.right[(size_t)i] = Ramp(i, 1);
    }
    return b;
}

// The block list stays empty here. Most tests hand their block straight to the render, together
// with an index that picks its entry in blockFadeIn and blockFadeOut.
std::unique_ptr<AudioMixerState> Mixer()
{
    auto m = std::make_unique<AudioMixerState>();
    m->sampleRate = kRate;
    m->cacheReady = true;
    return m;
}

struct Stereo {
    std::vector<float> l, r;
    explicit Stereo(int64_t n) : l((size_t)n, 0.0f), r((size_t)n, 0.0f) {}
    float* ptrs[2] = {nullptr, nullptr};
    // The pointers are refreshed on each call because a copied Stereo would otherwise still point
    // into the buffers of the object it was copied from. The returned array is a member, so the
    // Stereo must outlive the render that uses it.
    float* const* Out()
    {
        ptrs[0] = l.data();
        ptrs[1] = r.data();
        return ptrs;
    }
};

// Renders one block at level 1 into a window that begins at renderStart seconds and is as long as
// the buffers. Both fades stay on and their lengths are not reported; FadeReportsAndRemovals
// covers the other setting of those flags.
void RenderStereo(const AudioMixerState& m, const CachedAudio& b, int index, Stereo& out, double renderStart = 0.0)
{
    RenderBlockToBufferN(b, index, m, out.Out(), 2, (int64_t)out.l.size(), kRate, 1.0f, renderStart, 0.0f, 0, 0.0f,
                         false, false, nullptr, nullptr, false);
}

DeconEQ::Settings SomeEQ()
{
    DeconEQ::Settings s;
    s.lowCut = 120.0f;
    s.bandCount = 1;
    s.bands[0].freq = 2500.0f;
    s.bands[0].gainDb = -6.0f;
    s.bands[0].q = 1.2f;
    return s;
}

// Sets the EQ switch for one scope. The destructor runs even when a failed ASSERT returns early,
// so the setting does not leak into the next test. It writes false instead of the earlier value,
// so an inner scope would turn off the EQ of an outer one.
struct EQScope {
    explicit EQScope(bool on) { RenderWithEQForThisThread() = on; }
    ~EQScope() { RenderWithEQForThisThread() = false; }
};

} // namespace

// [SECTION] envelope

TEST(OfflineEnvelope, FadeLengthsFollowTheCapsAndDefaults)
{
    struct Case {
        const char* name;
        float duration;
        float reqIn, reqOut; // NaN: the block lies past the fade arrays
        bool sync;
        float syncOffset;
        float fadeIn, fadeOut;
    };
    const float none = std::nanf("");
    // In the first case each fade is capped at 45 % of 1 s, so 0.5 becomes 0.45. In the second,
    // two minimum fades of 0.015 s add up to 0.03 s, more than 90 % of the 0.02 s block, which is
    // 0.018 s, so both are scaled by 0.6 to 0.009. A sync transient at 0.01 s cuts a fade-in of
    // 0.3 to 0.01, so it is over when the transient comes; one at 0 still leaves 0.0015. The
    // fade-out keeps its 0.05 in both sync cases.
    const Case cases[] = {
        {"45 % cap", 1.0f, 0.5f, 0.5f, false, 0.0f, 0.45f, 0.45f},
        {"minimums then the 90 % fit", 0.02f, 0.0f, 0.0f, false, 0.0f, 0.009f, 0.009f},
        {"past the fade arrays", 2.0f, none, none, false, 0.0f, 0.04f, 0.05f},
        {"sync transient 0.01 s in", 2.0f, 0.3f, 0.05f, true, 0.01f, 0.01f, 0.05f},
        {"sync transient at the start", 2.0f, 0.3f, 0.05f, true, 0.0f, 0.0015f, 0.05f},
        {"requests inside the caps are kept", 2.0f, 0.2f, 0.2f, false, 0.0f, 0.2f, 0.2f},
    };
    for (const Case& c : cases) {
        auto m = Mixer();
        // The cast truncates, so one more frame makes sure the samples cover the duration, which
        // is then set to the exact value of the case.
        CachedAudio b = MemBlock(0.0, (int)(c.duration * kRate) + 1);
        b.duration = c.duration;
        b.syncTransient = c.sync;
        b.audioSyncOffset = c.syncOffset;
        int index = 0;
        // NaN marks the case without an entry and needs isnan, since it never compares equal to
        // itself. Index 5 lies past arrays of one element, so getting 0.04 and 0.05 shows that the
        // stored 0.3 was not used.
        if (std::isnan(c.reqIn)) {
            m->blockFadeIn = {0.3f};
            m->blockFadeOut = {0.3f};
            index = 5;
        } else {
            m->blockFadeIn = {c.reqIn};
            m->blockFadeOut = {c.reqOut};
        }
        const BlockEnvPrep p = PrepareBlockEnvelope(b, index, *m, 1.0f, kRate, 0.0);
        EXPECT_TRUE(p.active) << c.name;
        EXPECT_NEAR(p.fadeIn, c.fadeIn, 1e-6) << c.name;
        EXPECT_NEAR(p.fadeOut, c.fadeOut, 1e-6) << c.name;
    }
    // A NaN request falls back to the minimums.
    auto m = Mixer();
    m->blockFadeIn = {std::nanf("")};
    m->blockFadeOut = {std::nanf("")};
    const BlockEnvPrep p = PrepareBlockEnvelope(MemBlock(0.0, kRate), 0, *m, 1.0f, kRate, 0.0);
    EXPECT_FLOAT_EQ(p.fadeIn, 0.015f);
    EXPECT_FLOAT_EQ(p.fadeOut, 0.015f);
}

TEST(OfflineEnvelope, InactiveForMutedEmptyAndSilentBlocks)
{
    auto m = Mixer();
    CachedAudio muted = MemBlock(1.0, 100);
    muted.muted = true;
    CachedAudio empty = MemBlock(1.0, 100);
    empty.frames = 0;
    CachedAudio silent = MemBlock(1.0, 100);
    // The block is not muted and has samples, yet a gain this small counts as silence and makes
    // the envelope inactive.
    silent.eventGain = 1e-7f;
    for (const CachedAudio* b : {&muted, &empty, &silent})
        EXPECT_FALSE(PrepareBlockEnvelope(*b, 0, *m, 1.0f, kRate, 0.0).active);
    const BlockEnvPrep p = PrepareBlockEnvelope(silent, 0, *m, 1.0f, kRate, 0.0);
    EXPECT_EQ(p.startOffset, kRate) << "level and offset are filled even when silent";
    // Frame 50 is the middle of the block, so the exact 0 comes from the inactive prep and not
    // from the start or end of a fade.
    EXPECT_EQ(BlockEnvelopeAt(silent, p, 50), 0.0f);
}

TEST(OfflineEnvelope, ShapesAndCurvesAtChosenTimes)
{
    // Static storage lets the lambdas below use the contour without capturing it, and keeps it
    // alive while blocks point to it.
    static float contour[256];
    for (float& v : contour)
        v = 0.0f;
    struct Case {
        const char* name;
        std::function<void(CachedAudio&)> setup;
        double t; // seconds into the 4 s block
        float want;
    };
    auto ramp = [](CachedAudio& b) {
        b.hasFillGain = true;
        for (int k = 0; k < 128; k++)
            b.fillGainCurve[k] = (float)k / 127.0f;
    };
    // With fades of 0.1 s on a 4 s block, times from 1 to 3 s lie outside both, so those cases see
    // one curve alone. Halfway through the fade-out the quartic gives 0.5^4 = 0.0625, while the
    // crossfade shape gives the same 0.70346 as the fade-in. The fillGain ramp reaches 0.5 at 1 s
    // when its span is 2 s, but only at 2 s when it stretches over the whole block.
    const Case cases[] = {
        {"fade-in at half its length", [](CachedAudio&) {}, 0.05, 0.70346f},
        {"quartic fade-out at half its length", [](CachedAudio&) {}, 4.0 - 0.05, 0.0625f},
        {"crossfade shape at half the fade-out", [](CachedAudio& b) { b.xfadeOut = true; }, 4.0 - 0.05, 0.70346f},
        {"fillGain halfway through its 2 s span", [&](CachedAudio& b) { ramp(b); b.fillGainSpan = 2.0f; }, 1.0, 0.5f},
        {"fillGain holds past its span", [&](CachedAudio& b) { ramp(b); b.fillGainSpan = 2.0f; }, 3.0, 1.0f},
        {"fillGain over the block without a span", [&](CachedAudio& b) { ramp(b); }, 2.0, 0.5f},
        {"Fill contour at 0 keeps 0.3",
         [](CachedAudio& b) { b.automation = contour; b.automationCount = 256; }, 2.0, 0.3f},
        {"Bed contour at 0 is silent",
         [](CachedAudio& b) { b.automation = contour; b.automationCount = 256; b.automationFullRange = true; }, 2.0,
         0.0f},
        {"intGain used without a contour",
         [](CachedAudio& b) { b.hasIntensity = true; std::fill(b.intensityCurve, b.intensityCurve + 256, 0.25f); },
         2.0, 0.25f},
        {"deconGain", [](CachedAudio& b) { b.hasDeconGain = true; std::fill(b.deconGainCurve, b.deconGainCurve + 32, 0.5f); },
         2.0, 0.5f},
    };
    for (const Case& c : cases) {
        auto m = Mixer();
        m->blockFadeIn = {0.1f};
        m->blockFadeOut = {0.1f};
        CachedAudio b = MemBlock(0.0, 4 * kRate);
        c.setup(b);
        const BlockEnvPrep p = PrepareBlockEnvelope(b, 0, *m, 1.0f, kRate, 0.0);
        // The time is rounded to a frame because a product such as 3.95 * 48000 may fall just
        // below the whole number, and truncating would then pick the frame before.
        EXPECT_NEAR(BlockEnvelopeAt(b, p, (int64_t)std::llround(c.t * kRate)), c.want, 2e-4) << c.name;
    }
    // Skipping the intensity ignores both the contour and intGain.
    auto m = Mixer();
    CachedAudio b = MemBlock(0.0, 4 * kRate);
    b.automation = contour;
    b.automationCount = 256;
    BlockEnvPrep p = PrepareBlockEnvelope(b, 0, *m, 0.5f, kRate, 0.0);
    // The level of 0.5 comes through unchanged. With the intensity applied, the zero contour would
    // leave its floor of 0.3, and the result would be 0.15.
    p.skipIntensity = true;
    EXPECT_FLOAT_EQ(BlockEnvelopeAt(b, p, 2 * kRate), 0.5f);
}

// [SECTION] stream and EQ

TEST(OfflineStream, WindowedEQEqualsTheWholeBlockFiltered)
{
    CachedAudio b = MemBlock(0.0, 100000, true);
    b.eqSettings = SomeEQ();
    std::vector<float> wantL = b.left, wantR = b.right;
    // The reference filters each channel in one call. The windows can only match it if the filter
    // state carries over from one to the next, so a restart would show just after a window
    // boundary.
    DeconEQ::ProcessBuffer(b.eqSettings, kRate, wantL.data(), (int64_t)wantL.size());
    DeconEQ::ProcessBuffer(b.eqSettings, kRate, wantR.data(), (int64_t)wantR.size());

    ExportBlockStream s(b, kRate, true);
    ASSERT_TRUE(s.eqOn);
    std::vector<int> lengths;
    // Window sets windowLength, left and right for the window starting at f, so it must be called
    // before the step that adds windowLength. The ASSERT also ends the loop if no frames come
    // back.
    for (int64_t f = 0; f < s.frames; f += s.windowLength) {
        ASSERT_GT(s.Window(f), 0);
        lengths.push_back(s.windowLength);
        for (int i = 0; i < s.windowLength; i++) {
            ASSERT_NEAR(s.left[i], wantL[(size_t)(f + i)], 1e-6) << f + i;
            ASSERT_NEAR(s.right[i], wantR[(size_t)(f + i)], 1e-6) << f + i;
        }
    }
    // 100000 frames make three full windows, 98304 frames, and a rest of 1696. A start at the very
    // end gives 0 frames.
    EXPECT_EQ(lengths, (std::vector<int>{32768, 32768, 32768, 1696}));
    EXPECT_EQ(s.Window(100000), 0);

    // Without EQ the block is read in place.
    ExportBlockStream plain(b, kRate, false);
    plain.Window(40000);
    // The pointer leads into the block's own samples, so the block must stay alive and unchanged
    // while the stream is in use.
    EXPECT_EQ(plain.left, b.left.data() + 40000);
}

TEST(OfflineStream, StreamedBlockGivesItsInMemoryTwin)
{
    Paged::Cache pages;
    pages.readerCount = 0;
    auto src = FakePages::Open(3 * (int64_t)Paged::kPageFrames, 2, kRate,
                               [](int64_t i, int c) { return Ramp(i, c); });
    pages.Adopt("offline-twin", src);
    CachedAudio s;
    s.AddFillChunk(700, 60000, 0);
    // The second chunk overlaps the first by 1500 frames, hence 60000 + 60000 - 1500 = 118500
    // frames in the plan. It starts at another place in the source, so reading the source straight
    // through would not give the right samples.
    s.AddFillChunk(50000, 60000, 1500);
    s.VIndex();
    s.planFrames = 118500;
    s.playFrames = s.frames = 118500;
    s.duration = (float)s.frames / kRate;
    s.start = 0.5f;
    s.stereo = true;
    s.streamed = true;
    s.stream = src;
    // The twin is copied after the plan and timing are set, so the two blocks differ only in where
    // their samples come from. The results are therefore compared bit for bit.
    CachedAudio twin = s;
    twin.streamed = false;
    twin.stream.reset();
    s.MaterializeInto(twin.left, twin.right, s.frames);
    ASSERT_EQ(twin.left.size(), 118500u);

    auto m = Mixer();
    Stereo a(4 * kRate), b(4 * kRate);
    RenderStereo(*m, s, 0, a);
    RenderStereo(*m, twin, 0, b);
    EXPECT_EQ(a.l, b.l);
    EXPECT_EQ(a.r, b.r);
    // Two silent renders would also be equal, so the energy shows that audio really came through.
    double energy = 0.0;
    for (float v : a.l)
        energy += (double)v * v;
    EXPECT_GT(energy, 1.0);
}

TEST(OfflineStream, BlockBeforeTheOutputStartSkipsOrFiltersItsHead)
{
    auto m = Mixer();
    m->blockFadeIn = {0.0f};
    m->blockFadeOut = {0.0f};
    CachedAudio b = MemBlock(1.0, 4 * kRate); // 2 s before an output starting at 3 s
    b.eqSettings = SomeEQ();
    std::vector<float> filtered = b.left;
    DeconEQ::ProcessBuffer(b.eqSettings, kRate, filtered.data(), (int64_t)filtered.size());
    const BlockEnvPrep prep = PrepareBlockEnvelope(b, 0, *m, 1.0f, kRate, 3.0);
    // The block starts at 1 s and the output at 3 s, which gives -96000: output frame o takes
    // block frame o + 96000.
    ASSERT_EQ(prep.startOffset, -2 * kRate);
    // Without EQ the 96000 earlier frames can simply be skipped. With EQ the output has to match a
    // block filtered from its first frame, so those frames must still pass through the filter to
    // build up its state.
    for (bool eq : {false, true}) {
        EQScope scope(eq);
        Stereo out(kRate);
        RenderStereo(*m, b, 0, out, 3.0);
        const std::vector<float>& src = eq ? filtered : b.left;
        for (int o : {0, 1, 1000, 30000}) {
            const int64_t i = o + 2 * kRate;
            const float want = src[(size_t)i] * BlockEnvelopeAt(b, prep, i) * 0.70710677f;
            EXPECT_NEAR(out.l[(size_t)o], want, 1e-6) << (eq ? "EQ " : "plain ") << o;
            EXPECT_NEAR(out.r[(size_t)o], want, 1e-6) << (eq ? "EQ " : "plain ") << o;
        }
    }
}

// [SECTION] renders and seat gains

TEST(OfflineRender, PanLawCases)
{
    // The first letter of each gain is the source channel and the second the output side: lr is
    // how much of the left source reaches the right output. A mono block has no right source, so
    // rl and rr are 0. Its centre gain of 0.70710677 on both sides keeps the power at 1.
    struct Case {
        const char* name;
        bool stereo;
        float p;
        float ll, lr, rl, rr;
    };
    const Case cases[] = {
        {"mono at the centre", false, 0.0f, 0.70710677f, 0.70710677f, 0.0f, 0.0f},
        {"mono hard left", false, -1.0f, 1.0f, 0.0f, 0.0f, 0.0f},
        {"stereo kept apart at p = 0", true, 0.0f, 1.0f, 0.0f, 0.0f, 1.0f},
        {"stereo at p = 1: left to the centre", true, 1.0f, 0.70710677f, 0.70710677f, 0.0f, 1.0f},
    };
    for (const Case& c : cases) {
        auto m = Mixer();
        CachedAudio b = MemBlock(0.0, kRate, c.stereo);
        b.panX = c.p;
        float ll, lr, rl, rr;
        BlockStereoMixGains(b, c.stereo, ll, lr, rl, rr);
        EXPECT_NEAR(ll, c.ll, 1e-6) << c.name;
        EXPECT_NEAR(lr, c.lr, 1e-6) << c.name;
        EXPECT_NEAR(rl, c.rl, 1e-6) << c.name;
        EXPECT_NEAR(rr, c.rr, 1e-6) << c.name;
        // The render applies exactly these gains.
        Stereo out(kRate);
        RenderStereo(*m, b, 0, out);
        const BlockEnvPrep prep = PrepareBlockEnvelope(b, 0, *m, 1.0f, kRate, 0.0);
        for (int i : {0, 5000, 24000, kRate - 1}) {
            const float env = BlockEnvelopeAt(b, prep, i);
            const float l = b.left[(size_t)i] * env, r = c.stereo ? b.right[(size_t)i] * env : 0.0f;
            EXPECT_FLOAT_EQ(out.l[(size_t)i], l * ll + r * rl) << c.name << " " << i;
            EXPECT_FLOAT_EQ(out.r[(size_t)i], l * lr + r * rr) << c.name << " " << i;
        }
    }
}

TEST(OfflineRender, UnlabelledBFormatBlocksPlayAtTheCentre)
{
    CachedAudio b = MemBlock(0.0, 100);
    b.panX = -1.0f;
    // Loaded AmbiX without a label ignores panX and gives 0. Once the label is set, the same panX
    // of -1 counts again.
    b.nativeLoaded = true;
    b.nativeAmbiX = true;
    EXPECT_EQ(BlockPanPosition(b), 0.0f);
    b.nativeLabelled = true;
    EXPECT_EQ(BlockPanPosition(b), -1.0f);
}

TEST(OfflineRender, BedChannelCounts)
{
    // Four buffers get no audio. Seven are treated as six, so the seventh stays silent, while
    // eight are used up to the last one. The check looks at the highest buffer with any energy, so
    // quiet seats below it do not matter.
    struct Case {
        int channels;
        int filled; // buffers that receive audio; -1: nothing rendered
    };
    for (const Case c : {Case{4, -1}, Case{7, 6}, Case{8, 8}}) {
        auto m = Mixer();
        CachedAudio b = MemBlock(0.0, kRate / 4, true);
        b.panY = -1.0f; // the back corners: 7.1 reaches its rear pair
        std::vector<std::vector<float>> bufs((size_t)c.channels, std::vector<float>((size_t)kRate / 4, 0.0f));
        std::vector<float*> ptrs;
        for (auto& v : bufs)
            ptrs.push_back(v.data());
        RenderBlockToBufferN(b, 0, *m, ptrs.data(), c.channels, kRate / 4, kRate, 1.0f, 0.0, 0.5f, 0, 0.0f, false,
                             false, nullptr, nullptr, false);
        int sounding = 0, last = -1;
        for (int k = 0; k < c.channels; k++) {
            double e = 0.0;
            for (float v : bufs[(size_t)k])
                e += (double)v * v;
            if (e > 0.0) {
                sounding++;
                last = k;
            }
        }
        if (c.filled < 0)
            EXPECT_EQ(sounding, 0) << c.channels;
        else
            EXPECT_EQ(last, c.filled - 1) << c.channels << " channels: the last buffer written";
    }
}

TEST(OfflineRender, BedRenderAppliesTheSeatMatrix)
{
    auto m = Mixer();
    CachedAudio b = MemBlock(0.0, kRate / 2, true);
    b.panX = 0.3f;
    b.panY = 0.4f;
    const Downmix::TargetLayout layout = Downmix::TargetRef(1);
    // Row 0 holds the seat gains of the left channel and row 1 those of the right. The 0.2 must be
    // the same value as in the render call below, or the LFE column would differ.
    const auto rows = BuildBlockSeatMatrix(b, true, layout, 0.2f);
    std::vector<std::vector<float>> bufs(6, std::vector<float>((size_t)kRate / 2, 0.0f));
    std::vector<float*> ptrs;
    for (auto& v : bufs)
        ptrs.push_back(v.data());
    RenderBlockToBufferN(b, 0, *m, ptrs.data(), 6, kRate / 2, kRate, 1.0f, 0.0, 0.2f, 0, 0.0f, false, false,
                         nullptr, nullptr, false);
    const BlockEnvPrep prep = PrepareBlockEnvelope(b, 0, *m, 1.0f, kRate, 0.0);
    for (int i : {10, 9000}) {
        const float env = BlockEnvelopeAt(b, prep, i);
        for (int k = 0; k < 6; k++) {
            const float want = rows[0][(size_t)k] * b.left[(size_t)i] * env + rows[1][(size_t)k] * b.right[(size_t)i] * env;
            EXPECT_NEAR(bufs[(size_t)k][(size_t)i], want, 1e-6) << k;
        }
    }
    EXPECT_NEAR(rows[0][3] - rows[1][3], 0.0f, 1e-7) << "LFE shared over both rows";
    // The 0.2 is split between the two rows, so each carries at least 0.1.
    EXPECT_GE(rows[0][3], 0.1f);
}

TEST(OfflineRender, SeatMatrices)
{
    const Downmix::TargetLayout l51 = Downmix::TargetRef(1);
    const Downmix::TargetLayout l714 = Downmix::TargetRef(2);
    auto energy = [](const std::vector<float>& row) {
        double e = 0.0;
        for (float v : row)
            e += (double)v * v;
        return e;
    };
    auto heightEnergy = [](const std::vector<float>& row, const Downmix::TargetLayout& t) {
        double e = 0.0;
        // The height seats are found by their role, which relies on the top roles lying together
        // in the enum from Ltf to Rtr.
        for (size_t k = 0; k < row.size(); k++)
            if (t.roles[k] >= Downmix::Ltf && t.roles[k] <= Downmix::Rtr)
                e += (double)row[k] * row[k];
        return e;
    };

    // Point placement replaces the routed gains.
    CachedAudio point = MemBlock(0.0, 10, true);
    point.panX = 0.5f;
    point.panY = -0.2f;
    point.spread = 0.3f;
    // The two channels sit one unit to either side of panX: 0.5 - 1 = -0.5 for the left, and 0.5 +
    // 1 = 1.5, limited to 1, for the right.
    const auto rows = BuildBlockSeatMatrix(point, true, l714, 0.0f);
    std::vector<float> g;
    Spatial::PanPointSpeakerGains(-0.5f, -0.2f, 0.3f, l714, g);
    EXPECT_EQ(rows[0], g);
    Spatial::PanPointSpeakerGains(1.0f, -0.2f, 0.3f, l714, g);
    EXPECT_EQ(rows[1], g);

    // Ring placement keeps the routed energy (L and R route at 1 each).
    CachedAudio scatter = MemBlock(0.0, 10, true);
    scatter.isScatterMix = true;
    scatter.azimuth = 0.4f;
    scatter.elevation = 0.5f; // the pair's half-angle
    const auto ring = BuildBlockSeatMatrix(scatter, true, l51, 0.0f);
    EXPECT_NEAR(energy(ring[0]), 1.0, 1e-5);
    EXPECT_NEAR(energy(ring[1]), 1.0, 1e-5);
    EXPECT_NE(ring[0], ring[1]);
    std::vector<float> want(6, 0.0f);
    // The left channel sits at the azimuth plus the half-angle, 0.4 + 0.5 = 0.9. PanRing's gains
    // are scaled to an energy of 1 before comparing, because the matrix keeps the routed energy.
    Spatial::PanRing(0.9f, l51, false, 1.0f, want);
    const double k = 1.0 / std::sqrt(energy(want));
    for (size_t s = 0; s < 6; s++)
        EXPECT_NEAR(ring[0][s], want[s] * k, 1e-5) << s;

    // Height: without manual pan the height angle lifts the ring; with manual
    // pan only the tilt does, and a height angle of 0 tilts nothing.
    scatter.spread = 0.6f;
    EXPECT_GT(heightEnergy(BuildBlockSeatMatrix(scatter, false, l714, 0.0f)[0], l714), 0.05);
    scatter.panManual = true;
    const auto tilted = BuildBlockSeatMatrix(scatter, false, l714, 0.0f);
    std::vector<float> ear(12, 0.0f);
    // The matrix is built as mono here, so the ring is at the azimuth of 0.4 with no half-angle
    // added. The tilt comes after the ring, since it works on the ear-level gains.
    Spatial::PanRing(0.4f, l714, false, 1.0f, ear);
    Spatial::ApplyElevationTilt(ear, 0.4f, 0.6f, l714);
    for (size_t s = 0; s < 12; s++)
        EXPECT_NEAR(tilted[0][s], ear[s], 1e-5) << s;
    scatter.spread = 0.0f;
    EXPECT_EQ(heightEnergy(BuildBlockSeatMatrix(scatter, false, l714, 0.0f)[0], l714), 0.0);
    // A layout without height seats keeps the energy at ear level.
    scatter.panManual = false;
    scatter.spread = 1.2f;
    EXPECT_NEAR(energy(BuildBlockSeatMatrix(scatter, false, l51, 0.0f)[0]), 1.0, 1e-5);
}

TEST(OfflineRender, FadeReportsAndRemovals)
{
    auto m = Mixer();
    m->blockFadeIn = {0.2f};
    m->blockFadeOut = {0.3f};
    CachedAudio b = MemBlock(0.0, kRate);
    std::fill(b.left.begin(), b.left.end(), 0.5f);
    Stereo out(kRate);
    // Starting at -1 shows whether the lengths were written at all. They are reported although the
    // two flags remove the fades from the samples.
    float in = -1.0f, fo = -1.0f;
    RenderBlockToBufferN(b, 0, *m, out.Out(), 2, kRate, kRate, 1.0f, 0.0, 0.0f, 0, 0.0f, true, true, &in, &fo,
                         false);
    EXPECT_FLOAT_EQ(in, 0.2f);
    EXPECT_FLOAT_EQ(fo, 0.3f);
    EXPECT_FLOAT_EQ(out.l[0], 0.5f * 0.70710677f) << "no fade-in";
    EXPECT_FLOAT_EQ(out.l[kRate - 1], 0.5f * 0.70710677f) << "no fade-out";
    RenderBlockToBufferN(b, 0, *m, nullptr, 2, kRate, kRate, 1.0f, 0.0, 0.0f, 0, 0.0f, false, false, nullptr,
                         nullptr, false); // a null output is ignored
}

// [SECTION] timing

TEST(OfflineRender, LateBlocksLandOnTheirExactFrame)
{
    auto m = Mixer();
    CachedAudio b = MemBlock(3599.5, 1000);
    EXPECT_EQ(PrepareBlockEnvelope(b, 0, *m, 1.0f, kRate, 0.0).startOffset, 172776000);
    // Output starting at 3599.25 s: the block's first frame lands at 12000.
    m->blockFadeIn = {0.0f};
    Stereo out(kRate);
    std::fill(b.left.begin(), b.left.end(), 1.0f);
    RenderStereo(*m, b, 0, out, 3599.25);
    EXPECT_EQ(out.l[11999], 0.0f);
    EXPECT_EQ(out.l[12000], 0.0f) << "the fade-in starts at 0";
    EXPECT_GT(out.l[12001], 0.0f);
    // Offsets computed in double: a start that float arithmetic would round.
    EXPECT_EQ(BlockStartFrame(1234.5677490234375, 0.1, kRate), 59254451);
}

// [SECTION] residency

TEST(OfflineRender, EvictedBlocksRenderTheirSamplesOnceRestored)
{
    SeamPins::Clocks clocks{1700000000.0, 1000.0};
    const std::string path = WavFixture::WriteChecked(
        TestEnv::MakeScratchDir("offline-residency") + "/tone.wav",
        WavFixture::FloatSpec(1, kRate, kRate, WavFixture::Sine(330.0, kRate, 0.5)));
    auto m = Mixer();
    m->residencyWindow = 30.0f;
    m->restoreWorker = std::make_unique<AudioMixerState::RestoreWorker>();
    m->restoreWorker->threaded = false;
    LayerList results;
    for (int k = 0; k < 3; k++) {
        ResultBlock r;
        r.filepath = path;
        r.sourceDuration = 1.0f;
        r.duration = 0.8f;
        // The blocks start 0.5 s apart and last 0.8 s, so neighbours overlap by 0.3 s. They end at
        // 301.8 s, inside the 2 s output that begins at 300 s.
        r.startTime = 300.0f + 0.5f * (float)k;
        r.uid = 500 + k;
        r.eventIdx = k;
        results.push_back(r);
        CachedAudio b;
        b.start = b.nominalStart = r.startTime;
        b.duration = r.duration;
        // The index ties the block to its entry in results, the list handed to both the eviction
        // and the restore.
        b.resultIndex = k;
        b.uid = r.uid;
        b.eventIndex = k;
        b.panX = -0.4f + 0.4f * (float)k;
        m->LoadEvictedSamples(b, r, kRate, false);
        ASSERT_GT(b.frames, 0);
        m->blocks.push_back(std::move(b));
    }
    m->blockCount = (int32_t)m->blocks.size();
    auto renderAll = [&] {
        Stereo out(2 * kRate);
        for (size_t i = 0; i < m->blocks.size(); i++)
            RenderStereo(*m, m->blocks[i], (int)i, out, 300.0);
        return out;
    };
    const Stereo resident = renderAll();

    // The distance of 300 s is well outside the residency window of 30 s.
    m->playhead = 0; // far from the blocks: the pass evicts them
    m->lastEvictPassAt = -1.0e9;
    m->RunEvictionPass(results, (int)results.size(), false);
    for (const CachedAudio& b : m->blocks)
        ASSERT_TRUE(b.evicted);
    // The second render follows without waiting, so the samples must be back when this call
    // returns.
    EXPECT_EQ(m->RestoreBlocksWhere(results, nullptr, nullptr), 0);
    const Stereo restored = renderAll();
    EXPECT_EQ(restored.l, resident.l);
    EXPECT_EQ(restored.r, resident.r);
}

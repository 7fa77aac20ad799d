// Handle audio for delivered clips: source regions folded to stereo or mono,
// the monitor fold by role, fold comp handles rebuilt from their members'
// sources, and the keys of delivered clips. Sources are WAVs generated here.
#include "audio/cache/AudioMixerState.h"
#include "audio/cache/CachedAudio.h"
#include "export/BlockEnvelope.h"
#include "export/DeliveredClipKey.h"
#include "export/ExportJob.h"
#include "export/OfflineRender.h"
#include "export/aaf/CompHandles.h"
#include "library/ChannelInterpretation.h"
#include "model/ResultBlock.h"
#include "tests/support/TestEnv.h"
#include "tests/support/WavFixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

// Writes small WAVs whose samples are constants, a ramp or a step, so the value expected at a
// given frame can be worked out by hand. The reader and fold tests call their functions directly,
// while the comp tests go through HandleRig, which lays out the block list, mixer cache and comp
// render that BuildCompHandles takes. Expected comp gains come from the block gain and envelope
// functions rather than from literals. The scratch folder, the published interpretations, the read
// hook and the delivered-clip list are shared by the whole process; a test that runs to its end
// resets whichever of the last three it set.
constexpr float kHalfPower = 0.70710677f;

// The folder is made on the first call and kept for the rest of the process, so every source
// shares it. File names must therefore stay distinct between tests: HandleSourceMono writes its
// file once and hands out the same path afterwards.
const std::string& HandlesDir()
{
    static const std::string s_dir = TestEnv::MakeScratchDir("comp-handles");
    return s_dir;
}

std::string WriteHandleSource(const std::string& name, WavFixture::Spec spec)
{
    return WavFixture::WriteChecked(HandlesDir() + "/" + name, spec);
}

// Channel c holds the constant kChannelValue[c] throughout.
const float kChannelValue[8] = {0.1f, 0.2f, 0.3f, 0.4f, 0.05f, 0.06f, 0.07f, 0.08f};

// Takes at most 8 channels, since the channel number indexes kChannelValue. The values all differ,
// so a swapped or dropped channel changes the expected sum, and because they hold throughout the
// file a check can sample any frame inside the sound.
WavFixture::Spec ConstantSpec(int channels, int rate, int64_t frames)
{
    return WavFixture::FloatSpec(channels, rate, frames, [](int64_t, int c) { return kChannelValue[c]; });
}

} // namespace

// [SECTION] region readers

TEST(CompHandles, ReadersFoldByChannelCount)
{
    const std::string stereo = WriteHandleSource("stereo.wav", ConstantSpec(2, 48000, 48000));
    WavFixture::Spec s51 = ConstantSpec(6, 48000, 48000);
    s51.container = WavFixture::Container::WavEx;
    // The six lowest speaker bits, one for each channel. They give the file a known layout with
    // the LFE at index 3, which the expected folds leave out.
    s51.channelMask = 0x3F;
    const std::string surround = WriteHandleSource("surround51.wav", s51);
    const std::string ambi = WriteHandleSource("ambi.wav", ConstantSpec(4, 48000, 48000));
    const std::string discrete = WriteHandleSource("discrete3.wav", ConstantSpec(3, 48000, 48000));
    const std::string mono = WriteHandleSource("mono.wav", ConstantSpec(1, 48000, 48000));
    // These two files carry no speaker mask here, so their meaning is published by path. It has to
    // happen before the reads below, and it replaces process-wide state that the last line of the
    // test empties again.
    Downmix::PublishInterpretations({{ambi, kInterpretAmbisonic}, {discrete, kInterpretDiscrete}});

    const float* v = kChannelValue;
    // Worked through: 0.1 + 0.3 * 0.7071 + 0.05 * 0.7071 is about 0.3475 on the left, and 0.2 +
    // 0.2121 + 0.0424 is about 0.4546 on the right. The 0.4 of channel 3 appears in neither.
    const float foldL = v[0] + v[2] * kHalfPower + v[4] * kHalfPower; // L, C, Ls; LFE nowhere
    const float foldR = v[1] + v[2] * kHalfPower + v[5] * kHalfPower;
    struct Case {
        const char* name;
        std::string path;
        float mono;        // ReadMonoRegion's value
        bool stereo;       // ReadStereoRegion's isStereo
        float left, right; // ReadStereoRegion's values
    };
    // The mono value depends on the kind of source. Plain stereo is averaged, (0.1 + 0.2) / 2 =
    // 0.15, but a multichannel fold is summed and scaled by kHalfPower. For the ambisonic file
    // that gives (0.2121 - 0.0707) * 0.7071 = 0.1, channel 0 alone, because channel 1 cancels.
    // Discrete channels are averaged and reported as not stereo.
    const Case cases[] = {
        {"mono", mono, v[0], false, v[0], 0.0f},
        {"stereo", stereo, (v[0] + v[1]) * 0.5f, true, v[0], v[1]},
        {"5.1", surround, (foldL + foldR) * kHalfPower, true, foldL, foldR},
        {"ambisonic", ambi, (((v[0] + v[1]) * kHalfPower) + ((v[0] - v[1]) * kHalfPower)) * kHalfPower, true,
         (v[0] + v[1]) * kHalfPower, (v[0] - v[1]) * kHalfPower},
        {"discrete", discrete, (v[0] + v[1] + v[2]) / 3.0f, false, (v[0] + v[1] + v[2]) / 3.0f, 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> m;
        int head = -1, body = -1;
        // The region runs from 0.25 s to 0.75 s with 0.1 s asked for on both sides, so 0.15 s to
        // 0.85 s of a 1 s file: nothing is cut short. At 48 kHz that is 4800 head frames and 24000
        // body frames.
        ASSERT_TRUE(ReadMonoRegion(c.path, 0.25f, 0.5f, 0.1f, 0.1f, 48000, m, head, &body));
        EXPECT_EQ(head, 4800);
        EXPECT_EQ(body, 24000);
        ASSERT_GE(m.size(), 4800u + 24000u);
        // Index 4800 is the region's first frame, straight after the head.
        EXPECT_NEAR(m[4800], c.mono, 1e-6);
        EXPECT_NEAR(m[m.size() / 2], c.mono, 1e-6);

        std::vector<float> l, r;
        // Starts as the opposite of the expected answer, so the check fails if the reader leaves
        // the flag unwritten.
        bool isStereo = !c.stereo;
        head = -1;
        ASSERT_TRUE(ReadStereoRegion(c.path, 0.25f, 0.5f, 0.1f, 0.1f, 48000, l, r, head, isStereo));
        EXPECT_EQ(isStereo, c.stereo);
        EXPECT_EQ(head, 4800);
        ASSERT_GE(l.size(), 4800u + 24000u);
        EXPECT_NEAR(l[4800], c.left, 1e-6);
        if (c.stereo) {
            ASSERT_EQ(r.size(), l.size());
            EXPECT_NEAR(r[4800], c.right, 1e-6);
        } else {
            EXPECT_TRUE(r.empty());
        }
    }
    // Later tests in the same process would otherwise still see these interpretations.
    Downmix::PublishInterpretations({});
}

TEST(CompHandles, ReadersConvertRateAndRefuseBadSources)
{
    // Frame index as the sample, so the converted head lands on the region's
    // first file frame.
    const std::string path = WriteHandleSource(
        "ramp441.wav", WavFixture::FloatSpec(2, 44100, 88200, [](int64_t f, int) { return (float)f / 1048576.0f; }));
    std::vector<float> l, r, m;
    int head = 0, body = 0;
    bool isStereo = false;
    // The region begins at file frame 44100 and the head asks for 0.25 s before it, which is 12000
    // frames at the output rate. The returned counts are in output frames, not file frames.
    ASSERT_TRUE(ReadStereoRegion(path, 1.0f, 0.5f, 0.25f, 0.25f, 48000, l, r, head, isStereo, &body));
    // 44.1 to 48 kHz is 160 outputs per 147 inputs: 11025 and 22050 file frames.
    EXPECT_EQ(head, 12000);
    EXPECT_EQ(body, 24000);
    ASSERT_GT(l.size(), 36000u);
    // On this ramp one file frame is 1 / 1048576, so the tolerance of 1e-4 allows an error of
    // about 105 file frames in where the head lands.
    EXPECT_NEAR(l[12000], 44100.0f / 1048576.0f, 1e-4);
    // Half the body is 12000 output frames or 0.25 s, which is 11025 file frames past the region's
    // start.
    EXPECT_NEAR(r[12000 + 24000 / 2], (44100.0f + 11025.0f) / 1048576.0f, 1e-4);
    ASSERT_TRUE(ReadMonoRegion(path, 1.0f, 0.5f, 0.25f, 0.25f, 48000, m, head, &body));
    EXPECT_EQ(head, 12000);
    EXPECT_EQ(body, 24000);

    // A region starting past the file's end reads from the file's first frame.
    m.clear();
    ASSERT_TRUE(ReadMonoRegion(path, 5.0f, 0.5f, 0.0f, 0.0f, 48000, m, head, &body));
    EXPECT_EQ(head, 0);
    EXPECT_EQ(body, 24000);
    ASSERT_GT(m.size(), 100u);
    // Output frame 100 lies at file frame 91.875. The tolerance of 1e-5 is about 10 file frames,
    // tight enough to tell a start at frame 0 from a start near the end.
    EXPECT_NEAR(m[100], (100.0f * 44100.0f / 48000.0f) / 1048576.0f, 1e-5);

    const std::string corrupt = HandlesDir() + "/corrupt.wav";
    std::FILE* f = std::fopen(corrupt.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("RIFF\x10\0\0\0WAVEjunkjunkjunk", f);
    std::fclose(f);
    // Three ways to fail: no file, a file that is not a usable WAV, and a folder where a file is
    // expected. Both readers must return false for each of them.
    for (const std::string& bad : {HandlesDir() + "/missing.wav", corrupt, HandlesDir()}) {
        SCOPED_TRACE(bad);
        l = {1.0f};
        EXPECT_FALSE(ReadStereoRegion(bad, 0.0f, 1.0f, 0.0f, 0.0f, 48000, l, r, head, isStereo));
        EXPECT_FALSE(ReadMonoRegion(bad, 0.0f, 1.0f, 0.0f, 0.0f, 48000, m, head));
    }
}

// [SECTION] monitor fold

TEST(CompHandles, MonitorFoldByRole)
{
    // Channel 0 carries the role under test at 1.0; channels 1 and 2 are
    // silent L and R, so only the role's own gains show.
    struct Case {
        Downmix::Role role;
        float left, right;
    };
    // Side, rear and height roles land on their own side at kHalfPower, the centre on both sides
    // at kHalfPower, and the LFE nowhere. A channel of role Other goes to both sides at full
    // level.
    const Case cases[] = {
        {Downmix::L, 1.0f, 0.0f},          {Downmix::R, 0.0f, 1.0f},
        {Downmix::C, kHalfPower, kHalfPower}, {Downmix::LFE, 0.0f, 0.0f},
        {Downmix::Ls, kHalfPower, 0.0f},   {Downmix::Rs, 0.0f, kHalfPower},
        {Downmix::Lrs, kHalfPower, 0.0f},  {Downmix::Rrs, 0.0f, kHalfPower},
        {Downmix::Ltf, kHalfPower, 0.0f},  {Downmix::Rtf, 0.0f, kHalfPower},
        {Downmix::Ltr, kHalfPower, 0.0f},  {Downmix::Rtr, 0.0f, kHalfPower},
        {Downmix::Other, 1.0f, 1.0f},
    };
    // Two interleaved frames of three channels. The checks below look at the second one, so they
    // also fail if the fold steps through the frames by the wrong channel count.
    const float frames[6] = {1.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f};
    for (const Case& c : cases) {
        SCOPED_TRACE((int)c.role);
        Downmix::Layout layout;
        layout.known = true;
        layout.roles = {c.role, Downmix::L, Downmix::R};
        std::vector<float> l, r;
        EXPECT_TRUE(FoldMultichannelLikeMonitor(frames, 2, 3, layout, l, r));
        ASSERT_EQ(l.size(), 2u);
        ASSERT_EQ(r.size(), 2u);
        EXPECT_FLOAT_EQ(l[1], c.left);
        EXPECT_FLOAT_EQ(r[1], c.right);
    }
}

TEST(CompHandles, MonitorFoldByLayoutKind)
{
    const float four[4] = {0.4f, 0.1f, 0.2f, 0.3f};
    struct Case {
        const char* name;
        int channels;
        bool known, ambisonic, discrete;
        bool stereo;
        float left, right;
    };
    // Without a known layout the channels are averaged to mono: (0.4 + 0.1 + 0.2 + 0.3) / 4 =
    // 0.25. The ambisonic fold uses the sum and difference of the first two channels, 0.5 and 0.3,
    // so with a single channel it falls back to mono. A known single L stays stereo with a silent
    // right side.
    const Case cases[] = {
        {"unknown", 4, false, false, false, false, 0.25f, 0.0f},
        {"discrete", 4, false, false, true, false, 0.25f, 0.0f},
        {"ambisonic", 4, false, true, false, true, 0.5f * kHalfPower, 0.3f * kHalfPower},
        {"ambisonic one channel", 1, false, true, false, false, 0.4f, 0.0f},
        {"one known channel", 1, true, false, false, true, 0.4f, 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Downmix::Layout layout;
        layout.known = c.known;
        layout.ambisonic = c.ambisonic;
        layout.discrete = c.discrete;
        layout.roles = {Downmix::L}; // missing roles read as Other
        // The stale value in r must be gone after a mono result, since callers tell mono by an
        // empty right channel as well as by the return value.
        std::vector<float> l, r = {9.0f};
        EXPECT_EQ(FoldMultichannelLikeMonitor(four, 1, c.channels, layout, l, r), c.stereo);
        ASSERT_EQ(l.size(), 1u);
        EXPECT_FLOAT_EQ(l[0], c.left);
        if (c.stereo) {
            ASSERT_EQ(r.size(), 1u);
            EXPECT_FLOAT_EQ(r[0], c.right);
        } else {
            EXPECT_TRUE(r.empty());
        }
    }
}

// [SECTION] fold comp handles

namespace {

constexpr int kHR = 48000;
constexpr double kCompStart = 100.0;

// 24 s of sound (0.5) then 1 s of silence: the tail's silent end gets trimmed.
const std::string& HandleSourceMono()
{
    static const std::string s_path = WriteHandleSource(
        "comp-source.wav",
        WavFixture::FloatSpec(1, kHR, 25 * kHR, [](int64_t f, int) { return f < 24 * kHR ? 0.5f : 0.0f; }));
    return s_path;
}

// With these defaults the region covers source seconds 1 to 3, so just 1 s of sound lies before it
// and a longer head is cut to that.
struct HandleMember {
    double start = kCompStart; // timeline seconds
    double seconds = 2.0;
    float offset = 1.0f;       // source seconds
    bool stereo = false;
    float panX = 0.0f;
    float gain = 1.0f;
    std::string path;          // empty: the mono source
};

// Members 0..n-1 folded into comp result n; the mixer holds their renders
// at cache positions 0..n-1 and the comp's render spans them.
struct HandleRig {
    LayerList blocks;
    std::unique_ptr<AudioMixerState> mixer = std::make_unique<AudioMixerState>();
    CachedAudio comp;
    std::vector<int32_t> toCache;

    // fmt picks the comp's channels: 0 is mono, 1 stereo, 2 six channels and above that eight. At
    // least one member is needed, since t0 and t1 otherwise keep their seeds and the comp's length
    // comes out negative.
    HandleRig(const std::vector<HandleMember>& members, int fmt = 0)
    {
        mixer->sampleRate = kHR;
        double t0 = 1e30, t1 = -1e30;
        const int n = (int)members.size();
        for (int i = 0; i < n; i++) {
            const HandleMember& m = members[(size_t)i];
            ResultBlock r;
            r.filepath = m.path.empty() ? HandleSourceMono() : m.path;
            r.sourceOffset = m.offset;
            r.sourceDuration = (float)m.seconds;
            r.startTime = (float)m.start;
            r.duration = (float)m.seconds;
            r.fitRole = 1;
            // The comp is pushed after the loop, so its index is already known to be the member
            // count. Adding a block in between would break this link.
            r.fitComp = n;
            blocks.push_back(r);
            CachedAudio b;
            b.start = b.nominalStart = (float)m.start;
            b.frames = (int32_t)std::lround(m.seconds * kHR);
            b.duration = (float)m.seconds;
            b.left.assign((size_t)b.frames, 0.5f);
            if (m.stereo) {
                b.right.assign((size_t)b.frames, 0.25f);
                b.stereo = true;
            }
            b.panX = m.panX;
            b.gain = m.gain;
            // The way back from a cache entry to its block, needed when the index passed to the
            // builder does not cover the block.
            b.resultIndex = i;
            mixer->blocks.push_back(std::move(b));
            mixer->blockFadeIn.push_back(0.05f);
            mixer->blockFadeOut.push_back(0.05f);
            toCache.push_back(i);
            t0 = std::min(t0, m.start);
            t1 = std::max(t1, m.start + m.seconds);
        }
        ResultBlock c;
        c.fitRole = 2;
        c.fmt = fmt;
        blocks.push_back(c);
        // The comp has no cache entry of its own; its render is passed to the builder separately.
        toCache.push_back(-1);
        comp.start = (float)t0;
        // The span runs from the earliest start to the latest end, so overlapping members are not
        // counted twice: 100 to 101, 100.9 to 101.1 and 101 to 102 give 2 s, or 96000 frames.
        comp.frames = (int32_t)std::lround((t1 - t0) * kHR);
        comp.left.assign((size_t)comp.frames, 0.1f);
        if (fmt >= 1) {
            comp.right = comp.left;
            comp.stereo = true;
        }
        if (fmt >= 2)
            comp.nativeChannels.assign(fmt == 2 ? 6 : 8, comp.left);
    }
    // A null map means the rig's own index here, so a test that wants the builder to receive a
    // null index has to call BuildCompHandles itself.
    CompHandles Build(float handle, float lfe = 0.0f, const std::vector<int32_t>* map = nullptr)
    {
        return BuildCompHandles(blocks, (int)blocks.size() - 1, comp, *mixer, kHR, handle, lfe,
                                map ? map : &toCache);
    }
    // The member's edge envelope as the handles must apply it.
    float EdgeEnvelope(int i, bool head) const
    {
        const CachedAudio& b = mixer->blocks[(size_t)i];
        BlockEnvPrep env = PrepareBlockEnvelope(b, i, *mixer, 1.0f, kHR, (double)comp.start);
        // The member's 0.05 s fades belong to the edge of its render. A handle continues past that
        // edge, so the expected gain is the envelope at the edge frame without them.
        env.fadeIn = env.fadeOut = 0.0f;
        // This flag comes from the comp, the last block, and not from the member.
        env.skipIntensity = blocks.back().hasIntGain;
        return BlockEnvelopeAt(b, env, head ? 0 : b.frames - 1);
    }
};

int g_handleReads = 0;
std::vector<std::string> g_handleReadPaths;
// The hook is handed just the path, so its findings go to globals. They must be cleared before it
// is installed.
void CountHandleRead(const std::string& path)
{
    g_handleReads++;
    g_handleReadPaths.push_back(path);
}

} // namespace

TEST(CompHandles, CompHandleEdges)
{
    struct Case {
        const char* name;
        float handle;
        float offset, seconds; // the member's source region
        std::function<void(ResultBlock&)> change;
        int head, tail;
    };
    // Regions that start at 11 s and last 2 s have sound well beyond both edges, so a zero there
    // comes from the handle length or the changed block and not from a lack of source. A negative
    // length gives the default of 10 s, here source seconds 1 to 11 and 13 to 23. In the varispeed
    // case a tail of -1 means the tail is not checked.
    const std::vector<Case> cases = {
        // 1 s of sound before the region in a 2 s window: the silent first
        // second is trimmed away.
        {"1 s before the region", 2.0f, 1.0f, 2.0f, nullptr, kHR, 2 * kHR},
        {"cut at the source's edges", 2.0f, 0.0f, 25.0f, nullptr, 0, 0},
        {"default handles", -1.0f, 11.0f, 2.0f, nullptr, 10 * kHR, 10 * kHR},
        {"no handles", 0.0f, 11.0f, 2.0f, nullptr, 0, 0},
        // Sound ends 1 s after the region: the tail's silent end is trimmed.
        {"silent end of the tail", 2.0f, 21.0f, 2.0f, nullptr, 2 * kHR, kHR},
        {"reversed", 2.0f, 11.0f, 2.0f, [](ResultBlock& b) { b.reversed = true; }, 0, 0},
        {"loop fill", 2.0f, 11.0f, 2.0f, [](ResultBlock& b) { b.procMode = ProcMode::Fill; }, 0, 0},
        {"alloy", 2.0f, 11.0f, 2.0f, [](ResultBlock& b) { b.procMode = ProcMode::Alloy; }, 0, 0},
        {"scatter", 2.0f, 11.0f, 2.0f, [](ResultBlock& b) { b.procMode = ProcMode::Scatter; }, 0, 0},
        {"no source path", 2.0f, 11.0f, 2.0f, [](ResultBlock& b) { b.filepath.clear(); }, 0, 0},
        {"source gone", 2.0f, 11.0f, 2.0f, [](ResultBlock& b) { b.filepath += ".gone"; }, 0, 0},
        // An octave up plays the 1 s before the region in half a second.
        {"varispeed", 2.0f, 1.0f, 2.0f, [](ResultBlock& b) { b.pitchShift = 12.0f; }, (int)(kHR / 2.0 + 0.5),
         -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HandleMember m;
        m.offset = c.offset;
        m.seconds = c.seconds;
        HandleRig rig({m});
        // The change is made after the rig is built, so it reaches the block but leaves the cached
        // render as it was.
        if (c.change)
            c.change(rig.blocks[0]);
        const CompHandles h = rig.Build(c.handle);
        EXPECT_EQ(h.headFrames, c.head);
        if (c.tail >= 0) {
            EXPECT_EQ(h.tailFrames, c.tail);
        }
        // The comp is mono, hence one channel. A side without frames has no channels at all rather
        // than one empty channel.
        EXPECT_EQ(h.head.size(), h.headFrames > 0 ? 1u : 0u);
        EXPECT_EQ(h.tail.size(), h.tailFrames > 0 ? 1u : 0u);
        for (const std::vector<float>& ch : h.head)
            EXPECT_EQ(ch.size(), (size_t)h.headFrames);
        for (const std::vector<float>& ch : h.tail)
            EXPECT_EQ(ch.size(), (size_t)h.tailFrames);
    }
}

TEST(CompHandles, CompHandlesNeedTheCacheIndex)
{
    HandleRig rig({HandleMember{}});
    EXPECT_EQ(BuildCompHandles(rig.blocks, 1, rig.comp, *rig.mixer, kHR, 2.0f, 0.0f, nullptr).headFrames, 0);
    // An index that covers the member but says -1 gives no handle, unlike the empty index further
    // down, which does not cover it and leads to a search of the cache.
    const std::vector<int32_t> none = {-1, -1};
    EXPECT_EQ(rig.Build(2.0f, 0.0f, &none).headFrames, 0);
    // Position 7 lies past the one entry the mixer holds and must be refused before it is used.
    const std::vector<int32_t> outside = {7, -1};
    EXPECT_EQ(rig.Build(2.0f, 0.0f, &outside).headFrames, 0);
    // An index shorter than the blocks: the member's first cache entry with audio.
    const std::vector<int32_t> shorter;
    EXPECT_EQ(rig.Build(2.0f, 0.0f, &shorter).headFrames, kHR);
    // A comp index past the two blocks and, below, a sample rate of zero both give empty handles.
    EXPECT_EQ(BuildCompHandles(rig.blocks, 5, rig.comp, *rig.mixer, kHR, 2.0f, 0.0f, &rig.toCache).headFrames, 0);
    EXPECT_EQ(BuildCompHandles(rig.blocks, 1, rig.comp, *rig.mixer, 0, 2.0f, 0.0f, &rig.toCache).headFrames, 0);
}

TEST(CompHandles, MemberInsideTheCompIsNeverRead)
{
    const std::string inner = WriteHandleSource("inner.wav", ConstantSpec(1, kHR, 4 * kHR));
    // The middle member covers 100.9 to 101.1 s, across the join of the other two, and touches
    // neither end of the comp at 100 and 102 s. Its sound cannot be part of a handle, so opening
    // its file would be wasted work.
    HandleMember first, middle, last;
    first.seconds = 1.0;
    middle.start = kCompStart + 0.9;
    middle.seconds = 0.2;
    middle.path = inner;
    last.start = kCompStart + 1.0;
    last.seconds = 1.0;
    last.offset = 5.0f;
    HandleRig rig({first, middle, last});
    g_handleReads = 0;
    g_handleReadPaths.clear();
    g_compHandlesReadHook = CountHandleRead;
    const CompHandles h = rig.Build(2.0f);
    // Taken out before the checks so that later builds are not counted.
    g_compHandlesReadHook = nullptr;
    EXPECT_EQ(g_handleReads, 2);
    for (const std::string& p : g_handleReadPaths)
        EXPECT_NE(p, inner);
    // The first member gives the head, the last the tail.
    EXPECT_EQ(h.headFrames, kHR);
    // The last member's region ends at source second 6, so the full 2 s of sound follow it. The
    // first has just 1 s before its region.
    EXPECT_EQ(h.tailFrames, 2 * kHR);
}

TEST(CompHandles, StereoCompHeadIsPannedAndEnveloped)
{
    // The two channels differ in level and sign, so swapping them or dropping one cross gain
    // changes the result. The region is seconds 4 to 6 of 10, which leaves room for both 2 s
    // handles.
    const std::string src = WriteHandleSource(
        "stereo-source.wav", WavFixture::FloatSpec(2, kHR, 10 * kHR, [](int64_t, int c) { return c ? -0.2f : 0.3f; }));
    HandleMember m;
    m.path = src;
    m.offset = 4.0f;
    m.stereo = true;
    m.panX = 0.35f;
    m.gain = 0.5f;
    HandleRig rig({m}, 1);
    const CompHandles h = rig.Build(2.0f);
    ASSERT_EQ(h.headFrames, 2 * kHR);
    ASSERT_EQ(h.tailFrames, 2 * kHR);
    ASSERT_EQ(h.head.size(), 2u);
    float ll, lr, rl, rr;
    // The first letter is the source channel and the second the output side: rl is how much of the
    // right source goes to the left output.
    BlockStereoMixGains(rig.mixer->blocks[0], true, ll, lr, rl, rr);
    const float eh = rig.EdgeEnvelope(0, true), et = rig.EdgeEnvelope(0, false);
    // With a gain of zero the comparisons below would also pass for silent handles.
    ASSERT_GT(eh, 0.0f);
    // First, middle and last frame of the handle: the edge gain has to hold over its whole length
    // and not ramp.
    for (int x : {0, kHR, 2 * kHR - 1}) {
        EXPECT_NEAR(h.head[0][(size_t)x], ll * 0.3f * eh + rl * -0.2f * eh, 1e-6);
        EXPECT_NEAR(h.head[1][(size_t)x], lr * 0.3f * eh + rr * -0.2f * eh, 1e-6);
        EXPECT_NEAR(h.tail[0][(size_t)x], ll * 0.3f * et + rl * -0.2f * et, 1e-6);
        EXPECT_NEAR(h.tail[1][(size_t)x], lr * 0.3f * et + rr * -0.2f * et, 1e-6);
    }
}

TEST(CompHandles, SurroundCompRoutesBySeatsWithLfe)
{
    const float lfe = 0.3162278f;
    HandleMember m;
    m.offset = 4.0f;
    HandleRig rig({m}, 2);
    const CompHandles h = rig.Build(1.0f, lfe);
    ASSERT_EQ(h.head.size(), 6u);
    ASSERT_EQ(h.headFrames, kHR);
    // Rows are source channels and columns the comp's seats. The member is mono, so row 0 is the
    // one that counts, and the source's 0.5 times its gains gives the expected head.
    const std::vector<std::vector<float>> seats =
        BuildBlockSeatMatrix(rig.mixer->blocks[0], false, Downmix::GetTarget(Downmix::kTarget51), lfe);
    ASSERT_FALSE(seats.empty());
    // Seat 3 is the LFE. It must receive something here, or the later check that it falls to zero
    // would prove nothing.
    ASSERT_GT(seats[0][3], 0.0f);
    const float eh = rig.EdgeEnvelope(0, true);
    for (size_t s = 0; s < 6; s++)
        EXPECT_NEAR(h.head[s][100], seats[0][s] * 0.5f * eh, 1e-6) << s;

    // The same comp with an LFE gain of zero: the seat still exists, so there are six channels,
    // but it is exactly silent.
    const CompHandles dry = rig.Build(1.0f, 0.0f);
    ASSERT_EQ(dry.head.size(), 6u);
    EXPECT_EQ(dry.head[3][100], 0.0f);

    HandleRig mono({m}, 0);
    const CompHandles hm = mono.Build(1.0f);
    ASSERT_EQ(hm.head.size(), 1u);
    float ll, lr, rl, rr;
    BlockStereoMixGains(mono.mixer->blocks[0], false, ll, lr, rl, rr);
    // A mono comp sums the panned left and right and scales by kHalfPower. The 0.5 is the source's
    // sample value, not an average of the two sides.
    EXPECT_NEAR(hm.head[0][100], (ll + lr) * 0.5f * mono.EdgeEnvelope(0, true) * kHalfPower, 1e-6);
}

// [SECTION] delivered clips

TEST(CompHandles, DeliveredClipKeys)
{
    struct Case {
        const char* name;
        const char* key;
    };
    // A -t tag needs at least six digits and a ~TW tag eight letters or digits. The key runs from
    // the start of the name to the end of the last good tag, so what follows it, such as .L or
    // _v2, is dropped. A later -t12 that is too short leaves the earlier key standing, but the
    // name with a second, incomplete ~TW gives no key.
    const Case cases[] = {
        {"Door-t123456.L.wav", "Door-t123456"},
        {"Door-t12345678_v2.wav", "Door-t12345678"},
        {"Door-t12345.wav", ""},
        {"A-t123456_B-t7654321.wav", "A-t123456_B-t7654321"},
        {"A-t123456_B-t12.wav", "A-t123456"},
        {"Hit~TWab12CD34.R.wav", "Hit~TWab12CD34"},
        {"Hit~TWab12CD34-t1234567.wav", "Hit~TWab12CD34-t1234567"},
        {"Hit~TWab12C.wav", ""},
        {"Hit~TWab_2CD34x.wav", ""},
        {"Hit~TWab12CD34 ~TWx.wav", ""},
        {"Door.wav", ""},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(DeliveredClipKey(c.name), c.key) << c.name;
}

TEST(CompHandles, NoteDeliveredClipRecordsEachKeyOnce)
{
    // The list is global, so entries left by earlier exports would upset the count.
    g_exportDeliveredClips.clear();
    NoteDeliveredClip("Door-t123456.L.wav", 3);
    NoteDeliveredClip("Door-t123456.R.wav", 3);
    NoteDeliveredClip("Door.wav", 4);
    // This key is already listed with 3, and the first value stays: the 9 must not replace it.
    // Door.wav above has no tag and adds nothing, which leaves two entries.
    NoteDeliveredClip("Door-t123456.C.wav", 9);
    NoteDeliveredClip("Hit~TWab12CD34.wav", 5);
    ASSERT_EQ(g_exportDeliveredClips.size(), 2u);
    EXPECT_EQ(g_exportDeliveredClips[0].first, "Door-t123456");
    EXPECT_EQ(g_exportDeliveredClips[0].second, 3);
    EXPECT_EQ(g_exportDeliveredClips[1].first, "Hit~TWab12CD34");
    EXPECT_EQ(g_exportDeliveredClips[1].second, 5);
    g_exportDeliveredClips.clear();
}

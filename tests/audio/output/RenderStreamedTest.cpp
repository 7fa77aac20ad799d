// Streamed blocks in the real-time stereo render: read from resident pages
// only, silent (and counted) while pages are missing, fading back in.
#include "audio/cache/AudioMixerState.h"
#include "audio/stream/PagedCache.h"
#include "dsp/Downmix.h"
#include "dsp/Lanczos16.h"
#include "tests/support/AllocCounter.h"
#include "tests/support/FakePages.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

namespace {

using Paged::kPageFrames;

constexpr int kRate = 48000;

float Src(int64_t i, int c) { return 0.3f * (float)std::sin(0.002 * (double)i + 0.7 * c); }

struct Rig {
    Paged::Cache cache;
    std::shared_ptr<Paged::Source> src = FakePages::Open(3 * (int64_t)kPageFrames, 2, kRate, Src);
    std::unique_ptr<AudioMixerState> m = std::make_unique<AudioMixerState>();
    std::vector<float> l, r;
    int64_t allocations = 0; // by the render, summed over buffers

    Rig()
    {
        cache.readerCount = 0;
        cache.Adopt("render", src);
        m->sampleRate = kRate;
        m->cacheReady = true;
        m->playing = true;
        m->transportGain = 1.0f;
        m->reverbUnit->params.enabled.store(false);
    }
    // A streamed block at time 0: two chunks with a crossfade, played at
    // `ratio` through the render's kernel for it, as built blocks are.
    CachedAudio Streamed(double ratio, bool stereo = true)
    {
        CachedAudio b;
        b.AddFillChunk(1000, 60000, 0);
        b.AddFillChunk(70000, 60000, 2000);
        b.chunkStarts = {0, 58000};
        b.planFrames = 118000;
        b.SetVarispeed(ratio);
        b.playFrames = (int32_t)(b.planFrames / ratio);
        b.frames = b.playFrames;
        b.duration = (float)b.playFrames / kRate;
        b.stereo = stereo;
        b.streamed = true;
        b.stream = src;
        return b;
    }
    std::vector<float> RenderAll(CachedAudio block, int frames, int buffer)
    {
        m->blocks.clear();
        m->blocks.push_back(std::move(block));
        m->playhead = 0;
        std::vector<float> out;
        for (int at = 0; at < frames; at += buffer) {
            l.assign((size_t)buffer, 0.0f);
            r.assign((size_t)buffer, 0.0f);
            AllocCounter::Begin();
            m->Render(l.data(), r.data(), buffer);
            allocations += AllocCounter::End();
            for (int i = 0; i < buffer; i++) {
                out.push_back(l[(size_t)i]);
                out.push_back(r[(size_t)i]);
            }
        }
        return out;
    }
    void PublishAll()
    {
        for (int p = 0; p < src->pageCount; p++)
            cache.GetSync(src, p, true);
    }
};

// The same block held in memory: the streamed render must sound the same.
CachedAudio InMemory(const CachedAudio& streamed)
{
    CachedAudio b = streamed;
    b.MaterializeInto(b.left, b.right, b.playFrames);
    b.streamed = false;
    b.stream = nullptr;
    b.chunks.clear();
    b.chunkStarts.clear();
    return b;
}

} // namespace

// Pitched blocks play through the render's kernel, or through the workers'
// reader when a block has none (built before it, or copied without it).
TEST(RenderStreamed, PlaysLikeTheSameBlockInMemory)
{
    struct Case {
        double ratio;
        bool stereo, kernel;
    } cases[] = {{1.0, true, false}, {1.5, true, true},  {0.75, true, true},
                 {1.5, false, true}, {1.5, true, false}, {0.75, false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.ratio << (c.stereo ? " stereo" : " mono")
                                        << (c.kernel ? " kernel" : " reader"));
        Rig rig;
        rig.PublishAll();
        CachedAudio s = rig.Streamed(c.ratio, c.stereo);
        EXPECT_EQ(s.variKernel != nullptr, c.ratio != 1.0);
        if (!c.kernel)
            s.variKernel.reset();
        const std::vector<float> mem = rig.RenderAll(InMemory(s), 80000, 1024);
        const uint64_t misses = Paged::Underruns.load();
        const std::vector<float> str = rig.RenderAll(s, 80000, 1024);
        EXPECT_EQ(Paged::Underruns.load(), misses);
        EXPECT_EQ(rig.allocations, 0);
        ASSERT_EQ(str.size(), mem.size());
        double worst = 0.0, level = 0.0;
        for (size_t i = 0; i < str.size(); i++) {
            worst = std::max(worst, (double)std::fabs(str[i] - mem[i]));
            level = std::max(level, (double)std::fabs(mem[i]));
        }
        EXPECT_GT(level, 0.1);
        if (c.ratio == 1.0)
            EXPECT_EQ(worst, 0.0);
        else
            EXPECT_LE(worst, 1e-5);
    }
}

TEST(RenderStreamed, MissingPagesSilenceTheBufferAndItFadesBackIn)
{
    Rig rig;
    rig.cache.GetSync(rig.src, 1, true); // page 0 missing
    CachedAudio s = rig.Streamed(1.0);
    rig.m->blocks.push_back(s);
    rig.m->playhead = 24000; // away from the block's fade-in
    rig.l.assign(512, 1.0f);
    rig.r.assign(512, 1.0f);
    const uint64_t misses = Paged::Underruns.load();
    rig.m->Render(rig.l.data(), rig.r.data(), 512);
    EXPECT_EQ(Paged::Underruns.load(), misses + 512);
    for (float x : rig.l)
        ASSERT_EQ(x, 0.0f);
    EXPECT_EQ(rig.m->blocks[0].resumeGain, 0.0f);

    rig.cache.GetSync(rig.src, 0, true);
    rig.m->Render(rig.l.data(), rig.r.data(), 512);
    EXPECT_EQ(Paged::Underruns.load(), misses + 512);
    EXPECT_LT(std::fabs(rig.l[0]), 0.01f);
    EXPECT_GT(std::fabs(rig.l[300]), 0.05f) << "back at full level after 5 ms";
    EXPECT_EQ(rig.m->blocks[0].resumeGain, 1.0f);
}

// The surround monitor plays a streamed stereo block as the same block held
// in memory: both channels, from resident pages, with no underrun.
TEST(RenderStreamed, SurroundMonitorPlaysBothChannelsOfAStreamedBlock)
{
    auto render = [](Rig& rig, CachedAudio block) {
        rig.m->InitMonitor();
        rig.m->monitorLayout = Downmix::kTarget51;
        rig.m->blocks.clear();
        rig.m->blocks.push_back(std::move(block));
        std::vector<float> out, buf(6 * 512);
        for (int at = 0; at < 40960; at += 512) {
            rig.m->playhead = at;
            rig.m->RenderMulti(buf.data(), 6, 512);
            out.insert(out.end(), buf.begin(), buf.end());
        }
        return out;
    };
    Rig rig;
    rig.PublishAll();
    const CachedAudio s = rig.Streamed(1.0);
    const std::vector<float> mem = render(rig, InMemory(s));
    const uint64_t misses = Paged::Underruns.load();
    const std::vector<float> str = render(rig, s);
    EXPECT_EQ(Paged::Underruns.load(), misses);
    ASSERT_EQ(str.size(), mem.size());
    double level = 0.0;
    for (size_t i = 0; i < str.size(); i++) {
        ASSERT_EQ(str[i], mem[i]) << "frame " << i / 6 << " channel " << i % 6;
        level = std::max(level, (double)std::fabs(mem[i]));
    }
    EXPECT_GT(level, 0.05);
}

// A streamed block with nothing per frame but its samples takes a quicker mix
// than the general frame loop; tapping its event sends it through the general
// loop, which must give the same bits (sends and the resume fade included).
TEST(RenderStreamed, TheQuickMixGivesTheGeneralLoopsBits)
{
    struct Case {
        double ratio;
        bool stereo, reverb;
        float pan, resume;
    } cases[] = {{1.0, true, false, 0.0f, 1.0f},  {1.5, true, true, 0.3f, 1.0f}, {0.75, false, true, -0.6f, 0.0f},
                 {1.0, false, false, 0.9f, 0.0f}, {1.5, false, true, 0.0f, 1.0f}, {0.75, true, false, 0.2f, 0.0f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.ratio << (c.stereo ? " stereo" : " mono") << (c.reverb ? " reverb" : "")
                                        << " pan " << c.pan << " resume " << c.resume);
        std::vector<float> out[2];
        for (int general = 0; general < 2; general++) {
            Rig rig;
            rig.PublishAll();
            if (c.reverb) {
                InitReverbUnit(*rig.m->reverbUnit, kRate);
                rig.m->reverbUnit->params.enabled.store(true);
            }
            rig.m->tapEvent = general ? 4 : -1;
            CachedAudio s = rig.Streamed(c.ratio, c.stereo);
            s.eventIndex = 4;
            s.panX = c.pan;
            s.resumeGain = c.resume;
            s.reverbSend = c.reverb ? 0.5f : 0.0f;
            out[general] = rig.RenderAll(s, 40000, 1000); // spans end inside buffers
        }
        ASSERT_EQ(out[0].size(), out[1].size());
        size_t differ = 0;
        double level = 0.0;
        for (size_t i = 0; i < out[0].size(); i++) {
            differ += std::memcmp(&out[0][i], &out[1][i], sizeof(float)) != 0;
            level = std::max(level, (double)std::fabs(out[0][i]));
        }
        EXPECT_GT(level, 0.05);
        EXPECT_EQ(differ, 0u);
    }
}

// What the render makes of pitched streamed blocks, pinned bit for bit
// (hashes from the render as it first played them), with the 8-lane and
// the 4-lane sums of the kernel.
TEST(RenderStreamed, PitchedBlocksGiveThePinnedBits)
{
    struct Case {
        double ratio;
        bool stereo;
        uint64_t hash;
    } cases[] = {{1.4983070768766815, true, 0x5a5ea8f9740889e5ull},
                 {1.4983070768766815, false, 0x2542ece311687756ull},
                 {0.9438743126816935, true, 0x5229e4d924928882ull}};
    const bool wide = Lanczos16::g_variWideLanes.load();
    for (const Case& c : cases) {
        for (int form = wide ? 0 : 1; form < 2; form++) {
            Lanczos16::g_variWideLanes = form == 0;
            Rig rig;
            rig.PublishAll();
            InitReverbUnit(*rig.m->reverbUnit, kRate);
            rig.m->reverbUnit->params.enabled.store(true);
            CachedAudio s = rig.Streamed(c.ratio, c.stereo);
            s.panX = 0.25f;
            s.reverbSend = 0.4f;
            const std::vector<float> out = rig.RenderAll(s, 30720, 512);
            Lanczos16::g_variWideLanes = wide;
            uint64_t h = 0xCBF29CE484222325ull;
            for (float x : out) {
                uint32_t bits;
                std::memcpy(&bits, &x, 4);
                for (int b = 0; b < 4; b++)
                    h = (h ^ ((bits >> (8 * b)) & 0xFFu)) * 0x100000001B3ull;
            }
            EXPECT_EQ(h, c.hash) << std::hex << "0x" << h << " ratio " << c.ratio << (c.stereo ? " stereo" : " mono")
                                 << (form == 0 ? " 8 lanes" : " 4 lanes");
        }
    }
}

// The export's lanes: the reverb rendered ahead of its reader and the true
// peak read beside it give the bits of the one-thread render, with lanes,
// with none free, and with the lanes stopped part way (the clean-exit step).
#include "audio/cache/AudioMixerState.h"
#include "audio/cache/CachedAudio.h"
#include "dsp/TruePeak.h"
#include "export/ExportLanes.h"
#include "export/FillAhead.h"
#include "export/PeakLanes.h"
#include "export/ReverbAhead.h"
#include "export/ReverbStem.h"
#include "platform/Worker.h"
#include "tests/support/SeamPins.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

namespace {

constexpr int kElRate = 48000;
// A piece is 6,144 frames, so the 91,200 frames of the reverb test make 14 full pieces and a last
// one of 5,184.
constexpr int64_t kElPiece = 2048 * 3;

// Builds the same six blocks on every call, with no random input, so two renders of them can be
// compared bit for bit. Starts lie 0.13 s apart and the shortest block lasts 9,000 / 48,000 =
// 0.1875 s, so neighbours overlap. The last block ends at 0.65 + 0.5 = 1.15 s, and a longer render
// runs on past the dry sound.
std::unique_ptr<AudioMixerState> ElMixer()
{
    auto m = std::make_unique<AudioMixerState>();
    m->sampleRate = kElRate;
    m->cacheReady = true;
    for (int k = 0; k < 6; k++) {
        CachedAudio b;
        b.start = 0.13f * (float)k;
        b.frames = 9000 + 3000 * k;
        b.duration = (float)b.frames / kElRate;
        b.bus = k % 2;
        // Block 3 alone has a negative send; the others get 0.3, 0.4, 0.5, 0.7 and 0.8.
        b.reverbSend = k == 3 ? -1.0f : 0.3f + 0.1f * (float)k;
        b.stereo = k % 2 == 1;
        b.left.resize((size_t)b.frames);
        if (b.stereo)
            b.right.resize((size_t)b.frames);
        for (int i = 0; i < b.frames; i++) {
            b.left[(size_t)i] = 0.4f * (float)std::sin(0.02 * i * (k + 1)) * (float)std::exp(-i / 6000.0);
            if (b.stereo)
                b.right[(size_t)i] = 0.3f * (float)std::cos(0.031 * i);
        }
        m->blocks.push_back(std::move(b));
    }
    m->blocks[2].eqSettings.lowCut = 200.0f;
    return m;
}

// An empty block's vectors hand out null, which memcmp may not take.
bool SameBits(const float* a, const float* b, int64_t n) { return n <= 0 || std::memcmp(a, b, (size_t)n * 4) == 0; }

// Every lane taken by the test for its lifetime, so a render finds none.
struct AllLanesTaken {
    std::vector<Worker*> lanes;
    AllLanesTaken()
    {
        // Take answers null once no lane is free, which ends the loop. The size of the vector is
        // then the number of lanes that were free, which two tests below compare with kCount.
        while (Worker* w = ExportLanes::Take())
            lanes.push_back(w);
    }
    ~AllLanesTaken()
    {
        for (Worker* w : lanes)
            ExportLanes::GiveBack(w);
    }
};

// The conditions a comparison runs under: lanes free to take, none free from the start, or the
// workers stopped after some blocks were handed over. The expected bits are the same in each.
enum ElMode { kLanes, kNoLane, kStoppedPartWay };

} // namespace

// Renders one stream twice, piece by piece: inline_ on this thread as the reference, ahead through
// ReverbAhead. Both are opened with the same mixer, parameters and times, so a difference in the
// bits can only come from the rendering ahead.
TEST(ExportLanes, ReverbAheadGivesTheReadersOwnPieces)
{
    auto m = ElMixer();
    ReverbParams params;
    params.decay = 0.4f;
    const double seconds = 1.9; // 91,200 frames: the last piece is short
    for (bool lines : {false, true})
        for (ElMode mode : {kLanes, kNoLane, kStoppedPartWay}) {
            SCOPED_TRACE(testing::Message() << "lines " << lines << ", mode " << mode);
            ReverbStemStream inline_;
            ASSERT_TRUE(inline_.Open(*m, params, kElRate, seconds, 0.05, lines));
            // Declared before ahead, so the lanes are taken before ahead opens and are given back
            // only after ahead is gone.
            std::unique_ptr<AllLanesTaken> taken;
            if (mode == kNoLane)
                taken = std::make_unique<AllLanesTaken>();
            ReverbAhead ahead;
            ASSERT_TRUE(ahead.Open(*m, params, kElRate, seconds, 0.05, lines, kElPiece));
            ASSERT_EQ(ahead.Frames(), inline_.frames);
            std::vector<float> l((size_t)kElPiece), r((size_t)kElPiece);
            std::vector<std::vector<float>> ln(8, std::vector<float>((size_t)kElPiece));
            float* lp[8];
            for (int k = 0; k < 8; k++)
                lp[k] = ln[(size_t)k].data();
            int pieces = 0;
            for (int64_t at = 0; at < inline_.frames; at += kElPiece, pieces++) {
                // From frame 5 * 6,144 = 30,720 on there are no workers, and the remaining ten
                // pieces must still match the reference.
                if (mode == kStoppedPartWay && pieces == 5)
                    StopAllWorkers();
                const int64_t n = std::min(kElPiece, inline_.frames - at);
                inline_.Render(at, n, l.data(), r.data(), lines ? lp : nullptr);
                // Asks for the piece after the next one. The refusal must leave the next piece in
                // place, because the Take right below still expects it. At the last piece the
                // request starts at 92,160, past the end, and is refused as well.
                EXPECT_FALSE(ahead.Take(at + kElPiece).left) << "only the next piece is handed out";
                const ReverbAhead::Piece p = ahead.Take(at);
                ASSERT_EQ(p.count, n);
                EXPECT_TRUE(SameBits(p.left, l.data(), n)) << "piece " << pieces;
                EXPECT_TRUE(SameBits(p.right, r.data(), n)) << "piece " << pieces;
                ASSERT_EQ(p.lines != nullptr, lines);
                for (int k = 0; lines && k < 8; k++)
                    EXPECT_TRUE(SameBits((*p.lines)[(size_t)k].data(), ln[(size_t)k].data(), n)) << "line " << k;
                // Handed back only after the comparisons, since p points at the piece's samples
                // and does not hold them.
                ahead.GiveBack();
            }
            EXPECT_EQ(pieces, 15);
            // Without this line the comparison below would also pass with both flags false.
            EXPECT_TRUE(ahead.Heard());
            EXPECT_EQ(ahead.Heard(), inline_.heard);
        }
}

// Opens a 30 s render, 1,440,000 frames or 235 pieces, and drops it after 0, 1 or 2 of them. The
// lane must come back when ahead is destroyed with most of the work still undone.
TEST(ExportLanes, AReaderThatStopsEarlyLetsTheLaneGo)
{
    auto m = ElMixer();
    ReverbParams params;
    for (int taken = 0; taken < 3; taken++) {
        ReverbAhead ahead;
        ASSERT_TRUE(ahead.Open(*m, params, kElRate, 30.0, 0.0, true, kElPiece));
        for (int k = 0; k < taken; k++) {
            ASSERT_GT(ahead.Take(k * kElPiece).count, 0);
            ahead.GiveBack();
        }
    }
    // Every lane is free again.
    AllLanesTaken all;
    EXPECT_EQ((int)all.lanes.size(), ExportLanes::kCount);
}

// Feeds the same blocks to a single TruePeak stream and to PeakLanes and compares the results of
// Finish. The 70,000 frames make eight blocks of 8,192 and a last one of 4,464.
TEST(ExportLanes, PeakLanesReadWhatOneStreamReads)
{
    SeamPins::HardwareThreads threads(6);
    const int64_t frames = 70000, block = 8192;
    for (int channels : {1, 2, 5, 8, 12})
        for (ElMode mode : {kLanes, kNoLane, kStoppedPartWay}) {
            SCOPED_TRACE(testing::Message() << channels << " channels, mode " << mode);
            std::vector<std::vector<float>> planes((size_t)channels, std::vector<float>((size_t)frames));
            // The seed depends on the channel count alone, so the three modes of one count read
            // the same samples. Its unsigned arithmetic wraps by definition.
            uint32_t seed = 99u + (uint32_t)channels;
            for (int c = 0; c < channels; c++)
                for (int64_t i = 0; i < frames; i++) {
                    seed = seed * 1664525u + 1013904223u;
                    // Each channel's loudest stretch elsewhere, one past full scale.
                    const float level = (i / 9000) % channels == c ? 0.9f + 0.05f * (float)c : 0.2f;
                    // The shift leaves a signed 24-bit value, which a float holds exactly; divided
                    // by 2^23 it lies from -1 up to just under 1 before the level is applied.
                    planes[(size_t)c][(size_t)i] = level * (float)((int32_t)seed >> 8) / 8388608.0f;
                }
            // One NaN in the first block, on channel 0, 1, 2, 4 or 6 for the 1, 2, 5, 8 or 12
            // channels, has to be treated alike on both paths.
            planes[(size_t)channels / 2][100] = NAN;
            std::unique_ptr<AllLanesTaken> taken;
            if (mode == kNoLane)
                taken = std::make_unique<AllLanesTaken>();
            TruePeak::Stream one;
            one.Begin(channels, true);
            PeakLanes lanes;
            lanes.Begin(channels, true, block);
            std::vector<const float*> at((size_t)channels);
            int blocks = 0;
            for (int64_t o = 0; o < frames; o += block, blocks++) {
                if (mode == kStoppedPartWay && blocks == 3)
                    StopAllWorkers();
                // The pointer array is refilled for each block, while the samples it points at
                // stay unchanged until Finish has been called.
                for (int c = 0; c < channels; c++)
                    at[(size_t)c] = planes[(size_t)c].data() + o;
                const int64_t n = std::min(block, frames - o);
                one.Add(at.data(), n);
                lanes.Add(at.data(), n);
            }
            EXPECT_EQ(lanes.Finish(), one.Finish());
        }
}

// A fill whose every block depends on the blocks before it (as a render's
// cursors and limiter do), handed out ahead of the writer: the writer gets
// the blocks the fill would have given it, with a lane, with none free and
// with the lanes stopped part way; a fill that fails stops the writer at
// that block, and a writer that stops early lets the lane go.
TEST(ExportLanes, FillAheadHandsOutTheFillsOwnBlocks)
{
    const int channels = 3;
    const int64_t frames = 8192 * 5 + 1000, block = 8192;
    // The seed carries over from sample to sample and from call to call, so a block filled twice,
    // skipped or out of order changes the bits of everything after it.
    struct Chain {
        uint32_t seed = 7u;
        int calls = 0;
        int64_t next = 0; // the frame the next call must start at
        int failAt = -1;
        bool inOrder = true;
        bool Fill(int64_t first, int64_t count, float* const* planes)
        {
            inOrder = inOrder && first == next;
            next = first + count;
            // Calls count from zero: failAt 0 fails the first call, 3 the fourth, and -1 matches
            // none. A failing call leaves the planes unwritten.
            if (calls++ == failAt)
                return false;
            for (int64_t i = 0; i < count; i++)
                for (int c = 0; c < 3; c++) {
                    seed = seed * 1664525u + 1013904223u;
                    planes[c][i] = (float)((int32_t)seed >> 8) / 8388608.0f;
                }
            return true;
        }
    };
    // The expected output, made by calling the fill on this thread. A failure at call 3 keeps
    // three blocks, 24,576 frames a channel; a failure at call 0 leaves the vectors empty.
    auto direct = [&](int failAt) {
        Chain ch;
        ch.failAt = failAt;
        std::vector<std::vector<float>> out((size_t)channels);
        std::vector<float> buf((size_t)(channels * block));
        float* p[3] = {buf.data(), buf.data() + block, buf.data() + 2 * block};
        for (int64_t o = 0; o < frames; o += block) {
            const int64_t n = std::min(block, frames - o);
            if (!ch.Fill(o, n, p))
                break;
            for (int c = 0; c < channels; c++)
                out[(size_t)c].insert(out[(size_t)c].end(), p[c], p[c] + n);
        }
        return out;
    };
    for (int failAt : {-1, 0, 3})
        for (ElMode mode : {kLanes, kNoLane, kStoppedPartWay}) {
            SCOPED_TRACE(testing::Message() << "fail at " << failAt << ", mode " << mode);
            const std::vector<std::vector<float>> want = direct(failAt);
            std::unique_ptr<AllLanesTaken> taken;
            if (mode == kNoLane)
                taken = std::make_unique<AllLanesTaken>();
            Chain ch;
            ch.failAt = failAt;
            const WavBlockFill fill = [&](int64_t first, int64_t count, float* const* planes) {
                return ch.Fill(first, count, planes);
            };
            std::vector<std::vector<float>> got((size_t)channels);
            {
                // The inner scope ends ahead before ch.inOrder is read below, as the fill may run
                // on a lane until then. The chain and the fill are declared outside it, so they
                // outlive ahead.
                FillAhead ahead;
                ahead.Start(channels, frames, block, fill);
                const WavBlockFill reader = ahead.Reader();
                std::vector<float> buf((size_t)(channels * block));
                float* p[3] = {buf.data(), buf.data() + block, buf.data() + 2 * block};
                int blocks = 0;
                for (int64_t o = 0; o < frames; o += block, blocks++) {
                    if (mode == kStoppedPartWay && blocks == 2)
                        StopAllWorkers();
                    const int64_t n = std::min(block, frames - o);
                    if (!reader(o, n, p))
                        break;
                    for (int c = 0; c < channels; c++)
                        got[(size_t)c].insert(got[(size_t)c].end(), p[c], p[c] + n);
                }
                // The break skips the increment, so a failed fill leaves the count at failAt. A
                // full run has 6 blocks: 5 * 8,192 frames and a last 1,000.
                EXPECT_EQ(blocks, failAt < 0 ? 6 : failAt);
            }
            EXPECT_TRUE(ch.inOrder);
            for (int c = 0; c < channels; c++) {
                // Sizes are asserted first, so the comparison cannot read past the end of got.
                ASSERT_EQ(got[(size_t)c].size(), want[(size_t)c].size());
                EXPECT_TRUE(SameBits(got[(size_t)c].data(), want[(size_t)c].data(), (int64_t)want[(size_t)c].size()));
            }
        }
    // A writer that takes two blocks and stops: the lane is given back.
    {
        Chain ch;
        const WavBlockFill fill = [&](int64_t first, int64_t count, float* const* planes) {
            return ch.Fill(first, count, planes);
        };
        FillAhead ahead;
        ahead.Start(channels, frames, block, fill);
        std::vector<float> buf((size_t)(channels * block));
        float* p[3] = {buf.data(), buf.data() + block, buf.data() + 2 * block};
        const WavBlockFill reader = ahead.Reader();
        EXPECT_TRUE(reader(0, block, p));
        // A refused request must not use up the waiting block: the next line still gets it.
        EXPECT_FALSE(reader(2 * block, block, p)) << "only the next block is handed out";
        EXPECT_TRUE(reader(block, block, p));
    }
    AllLanesTaken all;
    EXPECT_EQ((int)all.lanes.size(), ExportLanes::kCount);
}

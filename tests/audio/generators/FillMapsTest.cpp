/*
 * Checks the chunk maps of fills, where a chunk has a source start s, a length l and a crossfade
 * x, by walking, comparing, extending, repicking and replaying them through AudioMixerState. The
 * tests draw on one generated 20 s tone file, whose path is the only state they share, so they can
 * run in any order. Walked loads a fill from it and copies the chunks into a ResultBlock, the form
 * that extending, repicking and replaying take; ToCache turns them back for FirstChangedFrame.
 * Starts and Covered rest on the same rule: a chunk moves the output on by l - x frames.
 */
#include "audio/generators/FillWalk.h"

#include "audio/cache/DecodedAudioCache.h"
#include "model/ResultBlock.h"
#include "tests/support/TestEnv.h"
#include "tests/support/WavFixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

constexpr int kRate = 48000;
using Chunks = std::vector<CachedAudio::FillChunk>;

std::vector<int64_t> Starts(const Chunks& c)
{
    std::vector<int64_t> p;
    int64_t at = 0;
    for (const CachedAudio::FillChunk& k : c) {
        // The position is stored before the chunk's own advance, so the first start is 0 and the
        // total is not in the list. Chunks of (l, x) = (1000, 0), (1000, 100), (1000, 100) start
        // at 0, 1000 and 1900.
        p.push_back(at);
        at += (int64_t)k.l - k.x;
    }
    return p;
}

// Adds up the same l - x advance as Starts, but gives the total: 2800 for the three chunks in that
// example.
int64_t Covered(const std::vector<ResultBlock::FillChunkInfo>& c)
{
    int64_t n = 0;
    for (const ResultBlock::FillChunkInfo& k : c)
        n += (int64_t)k.l - k.x;
    return n;
}

// A 20 s mono float WAV of tones under a swell, so tiles differ.
std::string Tones20()
{
    static std::string s_path;
    // The file is written on the first call only; later calls in the same process get the stored
    // path.
    if (s_path.empty()) {
        // The swell runs between 0.2 and 1.0 and the two tones sum to at most 0.5, so samples stay
        // within half of full scale. The upper tone also glides upward from 1760 Hz, so even
        // sections at the same point of the swell differ.
        const WavFixture::Spec s = WavFixture::FloatSpec(1, kRate, 20 * kRate, [](int64_t f, int) {
            const double t = (double)f / kRate;
            return (float)((0.6 + 0.4 * std::sin(2.0 * M_PI * 0.37 * t)) *
                           (0.4 * std::sin(2.0 * M_PI * 220.0 * t) + 0.1 * std::sin(2.0 * M_PI * 1760.0 * t * (1.0 + 0.02 * t))));
        });
        s_path = WavFixture::WriteChecked(TestEnv::MakeScratchDir("maps") + "/tones.wav", s);
    }
    return s_path;
}

ResultBlock Walked(float seconds, int groupTrack = 0)
{
    CachedAudio c;
    // ASSERT_TRUE cannot be used in a function that returns a value, so after a failed load this
    // goes on and returns whatever chunks there are.
    EXPECT_TRUE(AudioMixerState::LoadAudioFill(Tones20(), 0.0f, seconds, kRate, false, c, groupTrack, false));
    ResultBlock r;
    r.filepath = Tones20();
    r.procMode = ProcMode::Fill;
    r.duration = seconds;
    r.groupTrack = groupTrack;
    // The cache and the result block use separate chunk types, so the fields are copied one by one
    // in the order s, l, x.
    for (const CachedAudio::FillChunk& k : c.fillChunks)
        r.fillChunks.push_back({k.s, k.l, k.x});
    return r;
}

Chunks ToCache(const std::vector<ResultBlock::FillChunkInfo>& c)
{
    Chunks out;
    for (const ResultBlock::FillChunkInfo& k : c)
        out.push_back({k.s, k.l, k.x});
    return out;
}

} // namespace

TEST(FillMaps, FirstChangedFrame)
{
    const Chunks base = {{0, 1000, 0}, {5000, 1000, 100}, {9000, 1000, 100}};
    Chunks firstMoved = base, firstLonger = base, lastLonger = base, middleMoved = base, extended = base;
    firstMoved[0].s = 10;
    firstLonger[0].l = 1300;
    lastLonger[2].l = 1400;
    middleMoved[1].s = 7000;
    // The added chunk starts where base's coverage ends, 1000 + 900 + 900 = 2800, which is the
    // frame expected whichever map comes first.
    extended.push_back({3000, 2000, 300});
    // The largest int64_t stands for "no frame differs", so equal maps compare later than any real
    // position.
    const int64_t kNone = std::numeric_limits<int64_t>::max();
    const struct {
        const char* what;
        // The brace initialisation of the array extends the life of the empty Chunks{} temporary
        // bound here, so the reference stays valid through the loop below.
        const Chunks& a;
        const Chunks& b;
        int64_t frame;
    } cases[] = {
        {"equal maps", base, base, kNone},
        {"first chunk differs", base, firstMoved, 0},
        {"only the first length differs", base, firstLonger, 0},
        {"only the last length differs", base, lastLonger, 1900 + 1000},
        {"a middle chunk moved", base, middleMoved, 1000},
        {"extension", base, extended, 2800},
        {"extension, the other way", extended, base, 2800},
        {"empty", Chunks{}, base, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(AudioMixerState::FirstChangedFrame(c.a, Starts(c.a), c.b, Starts(c.b)), c.frame) << c.what;
    // A middle chunk that only got longer changes output from its shorter end.
    Chunks midLonger = base;
    // The chunk after it now starts at 1000 + 1500 - 100 = 2400 instead of 1900, and the expected
    // frame is the earlier of the two.
    midLonger[1].l = 1500;
    std::vector<int64_t> s = Starts(midLonger);
    EXPECT_EQ(AudioMixerState::FirstChangedFrame(base, Starts(base), midLonger, s), 1900);
}

TEST(FillMaps, ExtensionOnlyBeyondTheThresholdAndKeepsTheOldChunks)
{
    ResultBlock r = Walked(8.0f);
    const std::vector<ResultBlock::FillChunkInfo> before = r.fillChunks;
    const int64_t C = Covered(before);
    const int32_t lastL = before.back().l;
    // A third of the last chunk, held between 64 frames and half a second (24000 frames). A last
    // chunk of 30000 gives 10000, one of 90000 is capped at 24000. It sets both the threshold
    // below and the longest crossfade allowed at the junction.
    const int32_t g = std::max(64, std::min(lastL / 3, kRate / 2));
    // Covered within the threshold: nothing to add.
    EXPECT_TRUE(AudioMixerState::ExtendFillMap(r, kRate, (float)((double)(C - g) / kRate + 0.04), 0));
    EXPECT_EQ(r.fillChunks.size(), before.size());

    ASSERT_TRUE(AudioMixerState::ExtendFillMap(r, kRate, 14.0f, 0));
    ASSERT_GT(r.fillChunks.size(), before.size());
    // The old chunks must survive unchanged, since output already made from them stays valid only
    // up to the first changed frame.
    for (size_t k = 0; k < before.size(); k++) {
        EXPECT_EQ(r.fillChunks[k].s, before[k].s);
        EXPECT_EQ(r.fillChunks[k].l, before[k].l);
        EXPECT_EQ(r.fillChunks[k].x, before[k].x);
    }
    const ResultBlock::FillChunkInfo first = r.fillChunks[before.size()];
    EXPECT_EQ(first.x, std::min(first.l / 3, g)) << "the junction crossfades into the old end";
    EXPECT_GE(Covered(r.fillChunks), (int64_t)14 * kRate);
    const Chunks a = ToCache(before), b = ToCache(r.fillChunks);
    // The first difference must fall exactly at the start of the first added chunk, so nothing
    // before the extension has changed.
    EXPECT_EQ(AudioMixerState::FirstChangedFrame(a, Starts(a), b, Starts(b)), Starts(b)[before.size()]);

    // A map without chunks has no end to extend from, so the call fails.
    ResultBlock empty;
    EXPECT_FALSE(AudioMixerState::ExtendFillMap(empty, kRate, 10.0f, 0));
    ResultBlock missing = r;
    missing.filepath = TestEnv::Home() + "/nothing.wav";
    // The copied map already covers at least 14 s, so a longer request is made to get past the
    // case where nothing needs adding and the source is needed.
    EXPECT_FALSE(AudioMixerState::ExtendFillMap(missing, kRate, 30.0f, 0));
}

TEST(FillMaps, RepickingMovesOneChunkButNeverInLoopMode)
{
    std::vector<float> src, none;
    int32_t rate = 0;
    bool stereo = false;
    // The 600 s asked for far exceed the 20 s file, so src holds the whole source and a and b
    // below bound the region of the full file.
    ASSERT_TRUE(AudioMixerState::ReadResampled(Tones20(), 0.0f, 600.0f, kRate, false, src, none, rate, stereo, nullptr));
    int32_t a = 0, b = 0;
    AudioMixerState::FillSafeRegion(AudioMixerState::MemL{&src}, kRate, a, b);

    // One chunk, nothing tried yet: the first tile that fits.
    ResultBlock one;
    one.filepath = Tones20();
    one.duration = 4.0f;
    // The chunk begins 5 s past the region's start, so a repick that lands on a is a visible move.
    one.fillChunks = {{a + 5 * kRate, 4 * kRate, 0}};
    EXPECT_TRUE(AudioMixerState::RepickFillChunk(one, kRate, 0, {}));
    EXPECT_EQ(one.fillChunks[0].s, a);
    EXPECT_FALSE(AudioMixerState::RepickFillChunk(one, kRate, 0, {})) << "the same pick again";
    // With that start tried, the farthest section from it.
    EXPECT_TRUE(AudioMixerState::RepickFillChunk(one, kRate, 0, {a}));
    // The pick may stop up to 2400 frames (50 ms) short of the last start that fits, b - 4 *
    // kRate, but must not run past b.
    EXPECT_GE(one.fillChunks[0].s, b - 4 * kRate - 2400);
    EXPECT_LE(one.fillChunks[0].s + one.fillChunks[0].l, b);

    // A middle chunk keeps its length and crossfade and keeps clear of its
    // neighbours' ends.
    ResultBlock r = Walked(30.0f);
    ASSERT_GE(r.fillChunks.size(), 3u);
    const ResultBlock::FillChunkInfo mid = r.fillChunks[1];
    // Passing the current start as already tried rules it out, so the start has to change.
    AudioMixerState::RepickFillChunk(r, kRate, 1, {mid.s});
    EXPECT_EQ(r.fillChunks[1].l, mid.l);
    EXPECT_EQ(r.fillChunks[1].x, mid.x);
    EXPECT_NE(r.fillChunks[1].s, mid.s);

    ResultBlock loop = r;
    loop.fillLoop = true;
    // Index 1 is valid here, so the refusal comes from fillLoop, and the chunk must stay where it
    // was.
    EXPECT_FALSE(AudioMixerState::RepickFillChunk(loop, kRate, 1, {}));
    EXPECT_EQ(loop.fillChunks[1].s, r.fillChunks[1].s);
    EXPECT_FALSE(AudioMixerState::RepickFillChunk(r, kRate, -1, {}));
    // The size itself is one past the last index, so this and -1 test both ends of the range
    // check.
    EXPECT_FALSE(AudioMixerState::RepickFillChunk(r, kRate, (int)r.fillChunks.size(), {}));
}

TEST(FillMaps, OffsetBlocksCountChunkStartsFromTheirOffset)
{
    // The same walk made at a 2 s offset replays from the offset: its map
    // plays back exactly what it walked.
    CachedAudio walked;
    ASSERT_TRUE(AudioMixerState::LoadAudioFill(Tones20(), 2.0f, 25.0f, kRate, false, walked, 1, false));
    ResultBlock r;
    r.filepath = Tones20();
    r.sourceOffset = 2.0f;
    for (const CachedAudio::FillChunk& k : walked.fillChunks)
        r.fillChunks.push_back({k.s, k.l, k.x});
    CachedAudio replay;
    // The map was walked for 25 s from a source with 18 s left after the offset, so the replay
    // must also join chunks to reach the length. The samples are compared for exact equality.
    ASSERT_TRUE(AudioMixerState::ReplayFillFromChunkMap(r, kRate, replay, nullptr, nullptr, false, 25.0f));
    EXPECT_EQ(replay.left, walked.left);
    // 20 s less the 2 s offset leaves 18 s; starts counted from the file's beginning could go past
    // that.
    for (const CachedAudio::FillChunk& k : walked.fillChunks)
        EXPECT_LE(k.s + k.l, 18 * kRate) << "starts count within the read from the offset";
}

TEST(FillMaps, WalkKeepingOnlyARingRecordsTheSameMap)
{
    // The walk over pages keeps no samples, only a ring of its last output:
    // its map and splices equal the in-memory walk's, and a block shorter
    // than the ring keeps its whole output there.
    std::vector<float> src, none;
    int32_t rate = 0;
    bool stereo = false;
    ASSERT_TRUE(AudioMixerState::ReadResampled(Tones20(), 0.0f, 600.0f, kRate, false, src, none, rate, stereo, nullptr));
    // The first 2 s alone serve as a short source, so that the 1.5 s fill is still pieced together
    // from a small region.
    const std::vector<float> head(src.begin(), src.begin() + 2 * kRate);
    const struct {
        const std::vector<float>* source;
        float seconds;
    } cases[] = {{&src, 45.0f}, {&head, 1.5f}};
    for (const auto& c : cases) {
        const AudioMixerState::MemL mem{c.source};
        int32_t a = 0, b = 0;
        AudioMixerState::FillSafeRegion(mem, kRate, a, b);
        // The sink is a generic parameter so that both sink types run through one identical call;
        // any difference in the maps then comes from the sink.
        auto walk = [&](auto& sink, CachedAudio& out) {
            AudioMixerState::FillWalk(
                mem, mem.Frames(), a, b,
                [&](int32_t& hop, int32_t& window, std::vector<AudioMixerState::FillFeature>& f) {
                    AudioMixerState::FillAnalyze(mem, kRate, a, b, hop, window, f);
                },
                Tones20(), 0.0f, c.seconds, kRate, 2, false, sink, out);
        };
        CachedAudio inMemory, recorded;
        AudioMixerState::FillSamplesSink samples{&inMemory, c.source, &none, false};
        walk(samples, inMemory);
        AudioMixerState::FillMapSink<AudioMixerState::MemL> ring(mem, 2 * kRate + 1024);
        // The 97024 frames asked for are rounded up to the next power of two, 131072.
        EXPECT_EQ(ring.ring.size(), 131072u);
        walk(ring, recorded);

        ASSERT_GE(inMemory.fillChunks.size(), 2u) << c.seconds << " s: a walk, not one piece";
        // The ring sink leaves the output's samples empty, yet the frame count must still match
        // the in-memory walk.
        EXPECT_TRUE(recorded.left.empty());
        EXPECT_EQ(recorded.frames, inMemory.frames);
        ASSERT_EQ(recorded.fillChunks.size(), inMemory.fillChunks.size()) << c.seconds;
        for (size_t k = 0; k < recorded.fillChunks.size(); k++) {
            EXPECT_EQ(recorded.fillChunks[k].s, inMemory.fillChunks[k].s) << k;
            EXPECT_EQ(recorded.fillChunks[k].l, inMemory.fillChunks[k].l) << k;
            EXPECT_EQ(recorded.fillChunks[k].x, inMemory.fillChunks[k].x) << k;
        }
        EXPECT_EQ(recorded.spliceAt, inMemory.spliceAt);
        // Only the 1.5 s case, 72000 frames, fits in the ring of 131072; the 45 s case has long
        // since overwritten its early frames.
        if (c.seconds < 2.0f) {
            for (int64_t f = 0; f < inMemory.frames; f++)
                ASSERT_EQ(ring.Written(f), inMemory.left[(size_t)f]) << f;
        }
    }
}

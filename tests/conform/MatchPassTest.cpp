/*
 * Tests the pass that pairs the frames of a new cut with those of an old one. Several tests build
 * two synthetic fingerprints, run MatchPass over them and look at its result: a path with one
 * offset for each new frame, kU where unmatched, the runs grown from strong frames, and the
 * regions confirmed from the path. The later tests call single steps, Candidates, BestPath and
 * ConfirmStretches, with hand-made input so that a limit can be hit exactly. An offset is the new
 * frame number minus the old one throughout.
 */
#include "conform/MatchPass.h"

#include "tests/support/SeamPins.h"
#include "support/CutDescription.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

using namespace PictureConform;
using namespace PictureConform::detail;
using CutFixture::Seg;

namespace {


std::vector<uint8_t> PassMask() { return std::vector<uint8_t>(kThumbBytes, 1); }

// The offset of every new frame of newCut whose picture the old cut shows
// (by shot and source frame), kU where it shows nothing of the old.
std::vector<int32_t> ExpectedOffsets(const CutFixture::Cut& oldCut, const CutFixture::Cut& newCut)
{
    const std::vector<CutFixture::FrameSource> o = CutFixture::CutSources(oldCut);
    const std::vector<CutFixture::FrameSource> n = CutFixture::CutSources(newCut);
    std::vector<int32_t> out(n.size(), kU);
    for (size_t f = 0; f < n.size(); ++f)
        for (size_t g = 0; g < o.size(); ++g)
            if (o[g].shot == n[f].shot && o[g].frame == n[f].frame && o[g].shotB < 0 && n[f].shotB < 0) {
                // New frame 60 showing old frame 130 gives -70. The break keeps the first old
                // frame when a picture occurs more than once; a frame mixed with a second shot
                // never gets here.
                out[f] = (int32_t)f - (int32_t)g;
                break;
            }
    return out;
}

// Matches two described cuts and compares the path with the offsets the descriptions give, then
// checks that the regions tell the same as the path. The text in what goes into the failure
// messages, since one test calls this several times.
void CheckRecovered(const CutFixture::Cut& oldCut, const CutFixture::Cut& newCut, const char* what)
{
    const Fingerprint oldFp = CutFixture::SyntheticFingerprint(oldCut, "old.mov");
    const Fingerprint newFp = CutFixture::SyntheticFingerprint(newCut, "new.mov");
    const PassResult r = MatchPass(oldFp, newFp, PassMask(), Params{}, nullptr, {}, 0.0f, 1.0f);
    const std::vector<int32_t> want = ExpectedOffsets(oldCut, newCut);
    ASSERT_EQ(r.path.size(), want.size()) << what;
    int wrong = 0;
    for (size_t f = 0; f < want.size(); ++f)
    {
        // A shot change in both movies under the path's offset earns the cut
        // bonus, which can carry a stretch one frame into new picture; the
        // verification trims it.
        const bool cutPair = want[f] == kU && r.path[f] != kU && r.newFeatures.cut[f] &&
                             r.oldFeatures.cut[(size_t)((int64_t)f - r.path[f])];
        // The count is last in the condition, so it grows for real mismatches alone; after five
        // the rest go unprinted, the test having failed already.
        if (r.path[f] != want[f] && !cutPair && ++wrong <= 5)
            ADD_FAILURE() << what << ": frame " << f << " offset " << r.path[f] << ", expected " << want[f];
    }
    // Regions cover the matched path in new order without overlap.
    int32_t prevEnd = 0;
    for (const Region& reg : r.regions) {
        EXPECT_EQ(reg.type, Region::Matched);
        EXPECT_GE(reg.newStart, prevEnd) << what;
        EXPECT_EQ(reg.newStart - reg.oldStart, reg.offset);
        EXPECT_GE(reg.strongFrames, 2);
        prevEnd = reg.newEnd;
        for (int32_t f = reg.newStart; f < reg.newEnd; ++f)
            EXPECT_EQ(r.path[f], reg.offset);
    }
}

} // namespace

TEST(MatchPass, RecoversTheOffsetsOfCutDescriptions)
{
    CutFixture::Cut old;
    old.segments = {Seg(1, 0, 60), Seg(2, 0, 70), Seg(3, 0, 50)};
    CheckRecovered(old, old, "identical");

    CutFixture::Cut swapped;
    // Old shots start at 0, 60 and 130. Here shot 3 starts at 60 and shot 2 at 110, so the
    // expected offsets are 0, -70 and 50.
    swapped.segments = {Seg(1, 0, 60), Seg(3, 0, 50), Seg(2, 0, 70)};
    CheckRecovered(old, swapped, "A,C,B");

    CutFixture::Cut removed;
    removed.segments = {Seg(1, 0, 60), Seg(3, 0, 50)};
    CheckRecovered(old, removed, "removed middle");

    CutFixture::Cut inserted;
    // The 40 frames of shot 9 have no old picture and push both later shots back by 40: 100 - 60
    // and 170 - 130.
    inserted.segments = {Seg(1, 0, 60), Seg(9, 0, 40), Seg(2, 0, 70), Seg(3, 0, 50)};
    CheckRecovered(old, inserted, "inserted shot");
}

TEST(MatchPass, SameResultAtEveryThreadCountAndPopcountPath)
{
    CutFixture::Cut old, cut;
    old.segments = {Seg(1, 0, 200), Seg(2, 0, 150), Seg(3, 0, 120)};
    cut.segments = {Seg(3, 10, 120), Seg(1, 0, 180), Seg(7, 0, 60), Seg(2, 20, 150)};
    const Fingerprint oldFp = CutFixture::SyntheticFingerprint(old, "old.mov");
    const Fingerprint newFp = CutFixture::SyntheticFingerprint(cut, "new.mov");
    // Pins the thread count and the popcount path for one pass and puts the global mode back, so
    // that the passes differ in nothing else.
    auto run = [&](unsigned threads, int popcount) {
        SeamPins::HardwareThreads seam(threads);
        const int saved = g_popcountMode.load();
        g_popcountMode = popcount;
        PassResult r = MatchPass(oldFp, newFp, PassMask(), Params{}, nullptr, {}, 0.0f, 1.0f);
        g_popcountMode = saved;
        return r;
    };
    const PassResult base = run(1, 0);
    // Two empty results would compare equal and prove nothing.
    ASSERT_FALSE(base.regions.empty());
    for (auto [threads, pop] : {std::pair{2u, 1}, std::pair{8u, 1}, std::pair{8u, 0}, std::pair{1u, 1}}) {
        const PassResult r = run(threads, pop);
        const Features* pairs[2][2] = {{&base.oldFeatures, &r.oldFeatures}, {&base.newFeatures, &r.newFeatures}};
        for (auto& pr : pairs) {
            EXPECT_EQ(pr[0]->thumbs, pr[1]->thumbs);
            EXPECT_EQ(pr[0]->mean, pr[1]->mean);
            EXPECT_EQ(pr[0]->stdDev, pr[1]->stdDev);
            EXPECT_EQ(pr[0]->diff, pr[1]->diff);
            EXPECT_EQ(pr[0]->flat, pr[1]->flat);
            EXPECT_EQ(pr[0]->cut, pr[1]->cut);
            EXPECT_EQ(pr[0]->hash, pr[1]->hash);
        }
        EXPECT_EQ(base.path, r.path) << threads << " threads";
        ASSERT_EQ(base.runs.size(), r.runs.size());
        for (size_t i = 0; i < r.runs.size(); ++i) {
            EXPECT_EQ(base.runs[i].offset, r.runs[i].offset);
            EXPECT_EQ(base.runs[i].start, r.runs[i].start);
            EXPECT_EQ(base.runs[i].end, r.runs[i].end);
            // Exact equality on a floating-point sum: the terms have to be added in the same order
            // at every thread count, as another order can round differently.
            EXPECT_EQ(base.runs[i].corrSum, r.runs[i].corrSum);
        }
        ASSERT_EQ(base.regions.size(), r.regions.size());
        for (size_t i = 0; i < r.regions.size(); ++i) {
            EXPECT_EQ(base.regions[i].newStart, r.regions[i].newStart);
            EXPECT_EQ(base.regions[i].offset, r.regions[i].offset);
            EXPECT_EQ(base.regions[i].meanNcc, r.regions[i].meanNcc);
        }
    }
}

TEST(MatchPass, CancelAndProgressFromAnotherThread)
{
    CutFixture::Cut old;
    old.segments = {Seg(1, 0, 1500), Seg(2, 0, 1500)};
    const Fingerprint oldFp = CutFixture::SyntheticFingerprint(old, "old.mov");
    SeamPins::HardwareThreads seam(8);

    // Progress rises from the workers and ends at the top of the range.
    std::atomic<float> last{0.0f};
    std::atomic<bool> stop{false};
    std::atomic<int> calls{0};
    // Reads the progress value while the pass writes it, as a display on another thread would. It
    // loops until stop is set, and it has to be joined before its std::thread object goes out of
    // scope.
    std::thread reader([&] {
        while (!stop.load())
            (void)last.load();
    });
    // Progress is mapped into the range given by the last two arguments, so the final report is
    // 0.6 and not 1. The callback can run on worker threads, hence the atomics.
    PassResult full = MatchPass(oldFp, oldFp, PassMask(), Params{}, nullptr,
                                [&](float x) { last.store(x), calls.fetch_add(1); }, 0.2f, 0.6f);
    stop = true;
    reader.join();
    EXPECT_FLOAT_EQ(last.load(), 0.6f);
    EXPECT_GT(calls.load(), 6);
    // A movie against itself is one region, although the picture changes shot at frame 1500: a cut
    // alone does not split a region.
    ASSERT_EQ(full.regions.size(), 1u);
    EXPECT_EQ(full.regions[0].offset, 0);

    // Cancelled from the first progress report inside the candidate search.
    std::atomic<bool> cancel{false};
    PassResult r = MatchPass(oldFp, oldFp, PassMask(), Params{}, &cancel,
                             [&](float x) {
                                 if (x > 0.15f)
                                     cancel = true;
                             },
                             0.0f, 1.0f);
    // A cancelled pass gives no runs and no regions, but the old features made before the cancel
    // still have their full frame count.
    EXPECT_TRUE(r.regions.empty());
    EXPECT_TRUE(r.runs.empty());
    EXPECT_EQ(r.oldFeatures.Frames(), 3000);
}

TEST(MatchPass, FramesFarFromEveryRunStayUnmatched)
{
    // The new movie holds 30 frames of shot 1, then 100 frames of a shot the
    // old one lacks: frames within 48 of the run are offered its offsets
    // (and lose to unmatched on score), nothing is offered beyond.
    CutFixture::Cut old, cut;
    old.segments = {Seg(1, 0, 60), Seg(2, 0, 200)};
    cut.segments = {Seg(1, 0, 30), Seg(8, 0, 100)};
    const Fingerprint oldFp = CutFixture::SyntheticFingerprint(old, "old.mov");
    const Fingerprint newFp = CutFixture::SyntheticFingerprint(cut, "new.mov");
    const PassResult r = MatchPass(oldFp, newFp, PassMask(), Params{}, nullptr, {}, 0.0f, 1.0f);
    ASSERT_EQ(r.regions.size(), 1u);
    EXPECT_EQ(r.regions[0].newStart, 0);
    EXPECT_EQ(r.regions[0].newEnd, 30);
    for (int f = 30; f < 130; ++f)
        EXPECT_EQ(r.path[f], kU) << f;
}

namespace {

// Frames 0 up to frames - 1 of one shot, none filled, so two calls with the same arguments give
// identical movies to alter.
Fingerprint ShotRange(int32_t shot, int32_t frames)
{
    Fingerprint fp;
    fp.thumbs.resize((size_t)frames * kThumbBytes);
    fp.filled.assign((size_t)frames, 0);
    for (int32_t f = 0; f < frames; ++f)
        CutFixture::ShotThumb(shot, f, fp.thumbs.data() + (size_t)f * kThumbBytes);
    return fp;
}

// Changes the picture alone; the fill mark stays as it was.
void SetFrame(Fingerprint& fp, int32_t frame, const uint8_t* thumb)
{
    std::memcpy(fp.thumbs.data() + (size_t)frame * kThumbBytes, thumb, kThumbBytes);
}

// A frame of one level has no deviation, which makes it flat to the pass.
void SetUniform(Fingerprint& fp, int32_t frame, uint8_t value)
{
    std::memset(fp.thumbs.data() + (size_t)frame * kThumbBytes, value, kThumbBytes);
}

} // namespace

TEST(MatchPass, RunGrowthAcrossWeakFilledAndFlatFrames)
{
    // The new movie is the old one with a few frames changed in the middle;
    // one run covering everything means the growth crossed them, two runs
    // of offset 0 mean it stopped.
    struct Case {
        const char* what;
        int weak;           // new frames 20.. replaced by another shot
        int filled;         // new frames 30.. marked filled, showing anything
        int flatOld, flatNew; // frames 40..42 uniform at these levels (0: left)
        size_t runs;
    } cases[] = {
        {"two weak", 2, 0, 0, 0, 1},
        {"three weak", 3, 0, 0, 0, 2},
        {"filled", 0, 5, 0, 0, 1},
        {"two weak and filled", 2, 5, 0, 0, 1},
        {"flat pairs 10 apart", 0, 0, 100, 110, 1},
        {"flat pairs 11 apart", 0, 0, 100, 111, 2},
    };
    std::vector<uint8_t> other(kThumbBytes);
    for (const Case& c : cases) {
        Fingerprint oldFp = ShotRange(1, 60);
        Fingerprint newFp = ShotRange(1, 60);
        // Frames 20 onward get pictures of another shot: two such frames in a row are crossed, a
        // third stops the growth.
        for (int k = 0; k < c.weak; ++k) {
            CutFixture::ShotThumb(9, k, other.data());
            SetFrame(newFp, 20 + k, other.data());
        }
        for (int k = 0; k < c.filled; ++k) {
            // Five filled frames are crossed although they show another shot, more than the two
            // weak ones allowed, so filled frames are not counted as weak.
            newFp.filled[30 + k] = 1;
            CutFixture::ShotThumb(9, 50 + k, other.data());
            SetFrame(newFp, 30 + k, other.data());
        }
        if (c.flatOld)
            for (int k = 0; k < 3; ++k) {
                // Flat frames are paired by level: 100 against 110 is crossed, 100 against 111 is
                // not.
                SetUniform(oldFp, 40 + k, (uint8_t)c.flatOld);
                SetUniform(newFp, 40 + k, (uint8_t)c.flatNew);
            }
        PassResult r = MatchPass(oldFp, newFp, PassMask(), Params{}, nullptr, {}, 0.0f, 1.0f);
        // Neighbouring frames of a slow shot give runs at nearby offsets too.
        std::vector<detail::Run> runs;
        for (const detail::Run& run : r.runs)
            if (run.offset == 0)
                runs.push_back(run);
        ASSERT_EQ(runs.size(), c.runs) << c.what;
        if (c.runs == 1) {
            EXPECT_EQ(runs[0].start, 0) << c.what;
            EXPECT_EQ(runs[0].end, 60) << c.what;
            const int flat = c.flatOld ? 3 : 0;
            // Crossed frames lie inside the run but are not strong: with two weak and five filled,
            // 60 - 2 - 5 leaves 53.
            EXPECT_EQ(runs[0].strong, 60 - c.weak - c.filled - flat) << c.what;
        } else {
            // The three frames that stop the growth belong to neither run: weak ones at 20 to 22
            // give an end of 20 and a start of 23, flat ones at 40 to 42 give 40 and 43.
            const int32_t gap = c.weak ? 20 : 40;
            EXPECT_EQ(runs[0].end, gap) << c.what;
            EXPECT_EQ(runs[1].start, gap + 3) << c.what;
        }
        ASSERT_FALSE(r.regions.empty()) << c.what;
        EXPECT_EQ(r.regions[0].newStart, 0);
        EXPECT_EQ(r.regions.back().newEnd, 60);
    }
}

TEST(MatchPass, ASingleStrongFrameGivesNoRun)
{
    Fingerprint oldFp = ShotRange(1, 60);
    Fingerprint newFp = ShotRange(9, 40);
    SetFrame(newFp, 10, oldFp.Thumb(30));
    const PassResult r = MatchPass(oldFp, newFp, PassMask(), Params{}, nullptr, {}, 0.0f, 1.0f);
    EXPECT_TRUE(r.runs.empty());
    EXPECT_TRUE(r.regions.empty());
    for (int32_t o : r.path)
        EXPECT_EQ(o, kU);
}

TEST(MatchPass, CandidatesByHashDistanceThenCorrelation)
{
    // Twelve old frames all showing the new frame's picture, their hashes
    // set by hand: frames 0 and 1 at distance 17 and 16, frames 2..11 at 0.
    Fingerprint oldFp = ShotRange(1, 12), newFp = ShotRange(1, 1);
    for (int32_t i = 0; i < 12; ++i)
        SetFrame(oldFp, i, newFp.Thumb(0));
    // Features are computed before the hashes are overwritten; the twelve pictures stay identical,
    // so their correlations are equal and the hash distance decides.
    Features oldF = ComputeFeatures(oldFp, PassMask(), Params{});
    Features newF = ComputeFeatures(newFp, PassMask(), Params{});
    const uint64_t h = newF.hash[0];
    oldF.hash[0] = h ^ 0x1ffffull; // 17 bits
    oldF.hash[1] = h ^ 0xffffull;  // 16 bits
    Params p;
    // Ten frames tie at distance 0; four are returned, the lowest frame numbers first.
    EXPECT_EQ(Candidates(oldF, newF, 0, p), (std::vector<int32_t>{2, 3, 4, 5}));

    // Only the distance-16 and -17 frames left: 16 is kept, 17 is not.
    for (int32_t i = 2; i < 12; ++i)
        oldF.flat[i] = 1;
    EXPECT_EQ(Candidates(oldF, newF, 0, p), (std::vector<int32_t>{1}));

    // A flat new frame gets none.
    newF.flat[0] = 1;
    EXPECT_TRUE(Candidates(oldF, newF, 0, p).empty());
}

TEST(MatchPass, BestPathSwitchesOnlyWhenTheScoresPayForIt)
{
    // Frames 0..4 offer offset 0 alone; frames 5..9 offer 0 and 5, the
    // latter better by d a frame. Switching costs 0.6 plus 5e-6.
    struct Case {
        // Five frames gain 5d in total: 0.12 gives 0.6, just short of the cost, and 0.1201 gives
        // 0.6005, just over it.
        double d;
        bool switches;
    } cases[] = {{0.1, false}, {0.12, false}, {0.1201, true}, {0.2, true}};
    for (const Case& c : cases) {
        // The offers of all frames lie end to end; those of frame f run from offStart[f] up to
        // offStart[f + 1], so one closing entry follows the last frame.
        std::vector<size_t> offStart;
        std::vector<int32_t> offsets;
        std::vector<double> scores;
        for (int f = 0; f < 10; ++f) {
            offStart.push_back(offsets.size());
            offsets.push_back(0);
            scores.push_back(0.2);
            if (f >= 5) {
                offsets.push_back(5);
                scores.push_back(0.2 + c.d);
            }
        }
        offStart.push_back(offsets.size());
        const std::vector<int32_t> path = BestPath(offStart, offsets, scores, Params{});
        ASSERT_EQ(path.size(), 10u);
        for (int f = 0; f < 10; ++f)
            EXPECT_EQ(path[f], c.switches && f >= 5 ? 5 : 0) << c.d << " frame " << f;
    }

    // Frames with only poor scores, or nothing on offer, are left unmatched;
    // a short dip inside a good stretch is not worth two switches.
    std::vector<size_t> offStart;
    std::vector<int32_t> offsets;
    std::vector<double> scores;
    const double frameScore[12] = {-0.4, -0.4, 0.5, 0.5, -0.5, 0.5, 0.5, 0.5, 9, 0.5, 0.5, 0.5};
    for (int f = 0; f < 12; ++f) {
        // Written before the skip, so frame 8 gets an empty range instead of shifting the frames
        // after it. Its 9 in frameScore is never used.
        offStart.push_back(offsets.size());
        if (f == 8)
            continue; // nothing offered
        offsets.push_back(3);
        scores.push_back(frameScore[f]);
    }
    offStart.push_back(offsets.size());
    const std::vector<int32_t> path = BestPath(offStart, offsets, scores, Params{});
    const std::vector<int32_t> want = {kU, kU, 3, 3, 3, 3, 3, 3, kU, 3, 3, 3};
    EXPECT_EQ(path, want);
}

TEST(MatchPass, StretchesNeedTwoStrongFrames)
{
    Fingerprint oldFp = ShotRange(1, 20);
    Fingerprint newFp = ShotRange(9, 20);
    SetFrame(newFp, 5, oldFp.Thumb(5));
    SetFrame(newFp, 14, oldFp.Thumb(12));
    SetFrame(newFp, 16, oldFp.Thumb(14));
    const Features oldF = ComputeFeatures(oldFp, PassMask(), Params{});
    const Features newF = ComputeFeatures(newFp, PassMask(), Params{});
    std::vector<int32_t> path(20, kU);
    for (int f = 2; f < 9; ++f)
        path[f] = 0; // one strong frame (5)
    for (int f = 12; f < 18; ++f)
        path[f] = 2; // two strong frames (14, 16)
    // Takes the path by reference and clears the stretch it rejects, hence the checks on path
    // after the call.
    const std::vector<Region> regions = ConfirmStretches(oldF, newF, path, Params{});
    for (int f = 0; f < 12; ++f)
        EXPECT_EQ(path[f], kU) << f;
    for (int f = 12; f < 18; ++f)
        EXPECT_EQ(path[f], 2) << f;
    ASSERT_EQ(regions.size(), 1u);
    EXPECT_EQ(regions[0].type, Region::Matched);
    EXPECT_EQ(regions[0].newStart, 12);
    EXPECT_EQ(regions[0].newEnd, 18);
    // Old frames are the new ones minus the offset: 12 - 2 and 18 - 2.
    EXPECT_EQ(regions[0].oldStart, 10);
    EXPECT_EQ(regions[0].oldEnd, 16);
    EXPECT_EQ(regions[0].offset, 2);
    EXPECT_EQ(regions[0].strongFrames, 2);
    // Four of the six frames show another shot, so a mean this near 1 comes from the two strong
    // ones alone.
    EXPECT_NEAR(regions[0].meanNcc, 1.0, 1e-5);
    EXPECT_TRUE(regions[0].primary);
    EXPECT_FALSE(regions[0].ambiguous || regions[0].suspect || regions[0].large);
}

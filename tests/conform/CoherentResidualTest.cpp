#include "conform/CoherentResidual.h"

#include "support/CutDescription.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>

using namespace PictureConform;
using namespace PictureConform::detail;

namespace {

std::vector<uint8_t> AllPixels() { return std::vector<uint8_t>(kThumbBytes, 1); }

// still: every frame is the shot's first with a little noise of its own.
Fingerprint ShotFrames(int32_t shot, int32_t frames, const std::function<uint8_t(int p, uint8_t v)>& change = {},
                       bool still = false)
{
    Fingerprint fp;
    fp.thumbs.resize((size_t)frames * kThumbBytes);
    fp.filled.assign((size_t)frames, 0);
    for (int32_t f = 0; f < frames; ++f) {
        uint8_t* t = fp.thumbs.data() + (size_t)f * kThumbBytes;
        CutFixture::ShotThumb(shot, still ? 0 : f, t);
        if (still)
            for (int p = 0; p < kThumbBytes; ++p)
                t[p] = (uint8_t)std::clamp((int)t[p] + (int)((f * 7 + p * 13) % 5) - 2, 0, 255);
        if (change)
            for (int p = 0; p < kThumbBytes; ++p)
                t[p] = change(p, t[p]);
    }
    return fp;
}

struct Pair {
    Fingerprint oldFp, newFp;
    Features oldF, newF;
    Pair(Fingerprint o, Fingerprint n) : oldFp(std::move(o)), newFp(std::move(n))
    {
        oldF = ComputeFeatures(oldFp, AllPixels(), Params{});
        newF = ComputeFeatures(newFp, AllPixels(), Params{});
    }
    float Measure(int32_t start, int32_t end, bool temporal = false, int32_t* parts = nullptr,
                  int32_t* count = nullptr, int mode = 0)
    {
        return CoherentResidual(oldFp, newFp, AllPixels(), oldF, newF, start, end, 0, mode, nullptr, nullptr, count,
                                parts, temporal);
    }
};

} // namespace

TEST(CoherentResidual, PartsFollowTheUsableFrames)
{
    Pair same(ShotFrames(4, 40), ShotFrames(4, 40));
    struct Case {
        int32_t frames, parts, used;
    } cases[] = {{11, 11, 11}, {12, 6, 12}, {17, 6, 12}, {30, 6, 30}};
    for (const Case& c : cases) {
        int32_t parts = -7, count = 0;
        const float r = same.Measure(0, c.frames, false, &parts, &count);
        EXPECT_LT(r, 1.0f) << c.frames; // the binned tone curve is near the identity
        EXPECT_GE(r, 0.0f);
        EXPECT_EQ(parts, c.parts) << c.frames;
        EXPECT_EQ(count, c.used) << c.frames;
    }
    int32_t parts = -7, count = 0;
    EXPECT_EQ(same.Measure(0, 2, false, &parts, &count), -1.0f);
    EXPECT_EQ(parts, -7);
    EXPECT_EQ(count, 0);
    // An offset that maps the segment outside the old movie leaves nothing.
    EXPECT_EQ(CoherentResidual(same.oldFp, same.newFp, AllPixels(), same.oldF, same.newF, 0, 40, 39, 0, nullptr,
                               nullptr, nullptr, nullptr, false),
              -1.0f);
}

TEST(CoherentResidual, ToneChangesAreAbsorbedAndSteadyLogosFoundOnlyByThePlainMeasure)
{
    // A monotone curve and a lift of 10: the tone curve takes both.
    Pair curve(ShotFrames(5, 24), ShotFrames(5, 24, [](int, uint8_t v) {
                   return (uint8_t)std::lround(255.0 * std::pow(v / 255.0, 0.8));
               }));
    Pair lift(ShotFrames(5, 24), ShotFrames(5, 24, [](int, uint8_t v) { return (uint8_t)std::min(255, v + 10); }));
    EXPECT_LT(curve.Measure(0, 24), 2.0f);
    EXPECT_LT(lift.Measure(0, 24), 2.0f);
    // Softening one side only is a real difference: the matcher keeps the
    // smallest of the modes.
    EXPECT_GT(lift.Measure(0, 24, false, nullptr, nullptr, 2), lift.Measure(0, 24));
    const float plainSame = curve.Measure(0, 24);

    // A steady bright box in a corner.
    Pair logo(ShotFrames(5, 24, {}, true), ShotFrames(5, 24, [](int p, uint8_t v) {
                  return (p % kThumbWidth) >= 24 && (p / kThumbWidth) < 5 ? (uint8_t)250 : v;
              }, true));
    const float plain = logo.Measure(0, 24);
    const float temporal = logo.Measure(0, 24, true);
    EXPECT_GT(plain, 20.0f * std::max(1.0f, plainSame));
    EXPECT_LT(temporal, 2.0f);

    // Different picture stays far from zero either way.
    Pair other(ShotFrames(5, 24), ShotFrames(6, 24));
    EXPECT_GT(other.Measure(0, 24, true), 20.0f);
}

TEST(CoherentResidual, NoValidToneBinGivesMinusOne)
{
    Pair same(ShotFrames(4, 3), ShotFrames(4, 3));
    std::vector<uint8_t> one(kThumbBytes, 0);
    one[100] = 1; // three frames put three values in one bin at most
    int32_t parts = -7;
    EXPECT_EQ(CoherentResidual(same.oldFp, same.newFp, one, same.oldF, same.newF, 0, 3, 0, 0, nullptr, nullptr,
                               nullptr, &parts, false),
              -1.0f);
}

TEST(LooseSimilarity, SamplesEvenlySpacedPairsAndSkipsFlatOnes)
{
    // Old frames of shot 2; new frame k shows old frame k / 2 only at the
    // sampled places, another shot elsewhere.
    const int32_t newSamples[8] = {6, 18, 31, 43, 56, 68, 81, 93};
    const int32_t oldSamples[8] = {3, 9, 15, 21, 28, 34, 40, 46};
    Fingerprint oldFp = ShotFrames(2, 50);
    Fingerprint newFp = ShotFrames(9, 100);
    for (int j = 0; j < 8; ++j)
        std::memcpy(newFp.thumbs.data() + (size_t)newSamples[j] * kThumbBytes, oldFp.Thumb(oldSamples[j]), kThumbBytes);
    Features oldF = ComputeFeatures(oldFp, AllPixels(), Params{});
    Features newF = ComputeFeatures(newFp, AllPixels(), Params{});
    EXPECT_NEAR(LooseSimilarity(oldF, 0, 50, newF, 0, 100, 8), 1.0, 1e-5);
    EXPECT_LT(LooseSimilarity(oldF, 0, 50, newF, 1, 100, 8), 0.9);
    EXPECT_EQ(LooseSimilarity(oldF, 0, 50, newF, 0, 100, 0), 0.0);

    // A flat sample is skipped; all flat gives 0.
    for (int j = 0; j < 8; ++j)
        newF.flat[newSamples[j]] = j == 0 ? 1 : 0;
    EXPECT_NEAR(LooseSimilarity(oldF, 0, 50, newF, 0, 100, 8), 1.0, 1e-5);
    for (int j = 0; j < 8; ++j)
        oldF.flat[oldSamples[j]] = 1;
    EXPECT_EQ(LooseSimilarity(oldF, 0, 50, newF, 0, 100, 8), 0.0);
}

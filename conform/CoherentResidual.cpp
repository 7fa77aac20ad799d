/*
 * Measures how far the new picture departs from the old once tone is allowed for, and how alike
 * two ranges look on a few sampled frames. The residual pairs new frames with old ones at one
 * fixed offset, learns a 32-step tone curve from all the pairs, then averages what is left per
 * pixel over short groups of frames and returns the median group energy. Pictures are softened
 * again on each pass rather than stored, so the passes must share one mode. LooseSimilarity stands
 * apart and works from features alone.
 */
#include "conform/CoherentResidual.h"

#include "conform/MatchPass.h"
#include "platform/FloatOrder.h"
#include "platform/NumConv.h"

#include <algorithm>
#include <cmath>

namespace PictureConform::detail {

void Soften::Apply(const uint8_t* thumb, const float* kernel, int taps, float* out)
{
    if (taps <= 0) {
        for (int p = 0; p < kThumbBytes; ++p)
            out[p] = (float)thumb[p];
        return;
    }
    const int half = taps / 2;
    // The column pass reads rows above and below the one it writes, so the row pass needs a buffer
    // of its own.
    float rows[kThumbBytes];
    for (int r = 0; r < kThumbHeight; ++r)
        for (int c = 0; c < kThumbWidth; ++c) {
            float s = 0.0f;
            for (int k = 0; k < taps; ++k) {
                // Clamping repeats the border pixel: with 3 taps at column 0, k = 0 asks for
                // column -1 and reads column 0 again.
                const int cc = std::clamp(c + k - half, 0, kThumbWidth - 1);
                s += kernel[k] * (float)thumb[r * kThumbWidth + cc];
            }
            rows[r * kThumbWidth + c] = s;
        }
    for (int r = 0; r < kThumbHeight; ++r)
        for (int c = 0; c < kThumbWidth; ++c) {
            float s = 0.0f;
            for (int k = 0; k < taps; ++k) {
                const int rr = std::clamp(r + k - half, 0, kThumbHeight - 1);
                s += kernel[k] * rows[rr * kThumbWidth + c];
            }
            out[r * kThumbWidth + c] = s;
        }
}

namespace {

void ResidualPair(const Fingerprint& oldFp, const Fingerprint& newFp, int32_t newFrame, int32_t oldFrame, int mode,
                  float* o, float* v)
{
    // At most one side is softened. The other gets a null kernel with 0 taps, which Apply copies
    // without reading the kernel.
    const float* oldKernel = mode == 1 ? Soften::k1 : mode == 2 ? Soften::k2 : nullptr;
    const int oldTaps = mode == 1 ? 3 : mode == 2 ? 5 : 0;
    const float* newKernel = mode == 3 ? Soften::k1 : mode == 4 ? Soften::k2 : nullptr;
    const int newTaps = mode == 3 ? 3 : mode == 4 ? 5 : 0;
    Soften::Apply(oldFp.Thumb(oldFrame), oldKernel, oldTaps, o);
    Soften::Apply(newFp.Thumb(newFrame), newKernel, newTaps, v);
}

double ToneAt(const double* level, float o)
{
    // Levels sit at bin centres, 8 grey values apart: o = 102 gives x = 12.25, a quarter of the
    // way from level 12 to level 13. Below 4 or above 252 the end level holds.
    const double x = (double)o * 32.0 / 256.0 - 0.5;
    const int k = std::clamp(Num::FloorToInt<int>(x), 0, 30);
    const double t = std::clamp(x - k, 0.0, 1.0);
    return level[k] + (level[k + 1] - level[k]) * t;
}

} // namespace

float CoherentResidual(const Fingerprint& oldFp, const Fingerprint& newFp, const std::vector<uint8_t>& mask,
                       const Features& oldF, const Features& newF, int32_t start, int32_t end, int32_t offset, int mode,
                       const float* typicalMap, double* pixelSums, int32_t* frameCount, int32_t* partsSize,
                       bool temporal)
{
    const int32_t nOld = std::min(oldF.Frames(), oldFp.Frames());
    const int32_t nNew = std::min(newF.Frames(), newFp.Frames());
    std::vector<int32_t> frames;
    for (int32_t f = std::max(start, 0); f < end && f < nNew; ++f) {
        // Widened first, so that a large offset cannot overflow the subtraction.
        const int64_t old = (int64_t)f - offset;
        if (old < 0 || old >= nOld)
            continue;
        if (newF.flat[f] || oldF.flat[(size_t)old])
            continue;
        frames.push_back(f);
    }
    const int32_t n = (int32_t)frames.size();
    if (n < 3)
        return -1.0f;
    // From 3 to 11 pairs make one group; 20 pairs make three groups of 6, and the last 2 shape the
    // tone curve but join no group.
    const int32_t P = n < 12 ? n : 6;
    if (partsSize)
        *partsSize = P;

    int pix[kThumbBytes];
    int maskPixels = 0;
    for (int p = 0; p < kThumbBytes && p < (int)mask.size(); ++p)
        if (mask[p])
            pix[maskPixels++] = p;

    float o[kThumbBytes], v[kThumbBytes];
    auto binOf = [](float x) { return std::clamp(Num::FloorToInt<int>((double)x * 32.0 / 256.0), 0, 31); };

    // Tone curve of the whole segment.
    double binSum[32] = {};
    int64_t binCount[32] = {};
    for (int32_t f : frames) {
        ResidualPair(oldFp, newFp, f, f - offset, mode, o, v);
        for (int i = 0; i < maskPixels; ++i) {
            const int b = binOf(o[pix[i]]);
            binSum[b] += (double)v[pix[i]];
            ++binCount[b];
        }
    }
    double level[32];
    int first = -1, last = -1;
    // A bin with fewer than 4 samples counts as empty and is filled from its neighbours below. An
    // empty mask leaves all bins empty, hence the second -1.
    for (int b = 0; b < 32; ++b)
        if (binCount[b] >= 4) {
            level[b] = binSum[b] / (double)binCount[b];
            if (first < 0)
                first = b;
            last = b;
        }
    if (first < 0)
        return -1.0f;
    for (int b = 0; b < first; ++b)
        level[b] = level[first];
    for (int b = last + 1; b < 32; ++b)
        level[b] = level[last];
    // Gaps between filled bins are bridged in a straight line: with 100 at bin 5 and 130 at bin 8,
    // bins 6 and 7 get 110 and 120.
    for (int b = first, prev = first; b <= last; ++b) {
        if (binCount[b] < 4)
            continue;
        for (int k = prev + 1; k < b; ++k)
            level[k] = level[prev] + (level[b] - level[prev]) * (double)(k - prev) / (double)(b - prev);
        prev = b;
    }

    std::vector<double> reference;
    // Taking off each pixel's own mean residual leaves what changes over time; this wins over
    // typicalMap. With a single group that mean is the group's own, so the energy comes out near
    // zero.
    if (temporal) {
        reference.assign(kThumbBytes, 0.0);
        for (int32_t f : frames) {
            ResidualPair(oldFp, newFp, f, f - offset, mode, o, v);
            for (int i = 0; i < maskPixels; ++i)
                reference[pix[i]] += (double)v[pix[i]] - ToneAt(level, o[pix[i]]);
        }
        for (double& r : reference)
            r /= (double)n;
    } else if (typicalMap) {
        reference.assign(typicalMap, typicalMap + kThumbBytes);
    }

    const int32_t parts = n / P;
    std::vector<double> energies;
    energies.reserve((size_t)parts);
    double sums[kThumbBytes];
    for (int32_t part = 0; part < parts; ++part) {
        std::fill(sums, sums + kThumbBytes, 0.0);
        for (int32_t k = 0; k < P; ++k) {
            const int32_t f = frames[(size_t)part * P + k];
            ResidualPair(oldFp, newFp, f, f - offset, mode, o, v);
            for (int i = 0; i < maskPixels; ++i) {
                const double r = (double)v[pix[i]] - ToneAt(level, o[pix[i]]);
                sums[pix[i]] += r;
                // The raw residual is added, before any reference is taken off, and frameCount
                // grows with it, so the caller can form a mean over several calls.
                if (pixelSums)
                    pixelSums[pix[i]] += r;
            }
            if (frameCount)
                ++*frameCount;
        }
        double energy = 0.0;
        for (int i = 0; i < maskPixels; ++i) {
            const double d = sums[pix[i]] / P - (reference.empty() ? 0.0 : reference[pix[i]]);
            energy += d * d;
        }
        energies.push_back(energy / std::max(1, maskPixels));
    }
    std::sort(energies.begin(), energies.end(), [](double a, double b) { return Num::LessNanLast(a, b); });
    // There is at least one group here, since n is 3 or more. For an even count this is the upper
    // of the middle two.
    return (float)energies[energies.size() / 2];
}

double LooseSimilarity(const Features& oldF, int32_t oldStart, int32_t oldEnd, const Features& newF, int32_t newStart,
                       int32_t newEnd, int samples)
{
    if (samples <= 0)
        return 0.0;
    double sum = 0.0;
    int counted = 0;
    for (int j = 0; j < samples; ++j) {
        // Samples sit mid-step: four of them fall at 0.125, 0.375, 0.625 and 0.875 of both ranges,
        // which may differ in length.
        const double t = (j + 0.5) / samples;
        const int64_t nf = std::min<int64_t>(newStart + Num::ToI64(t * ((double)newEnd - newStart)), (int64_t)newEnd - 1);
        const int64_t of = std::min<int64_t>(oldStart + Num::ToI64(t * ((double)oldEnd - oldStart)), (int64_t)oldEnd - 1);
        if (nf < 0 || of < 0 || nf >= newF.Frames() || of >= oldF.Frames())
            continue;
        if (newF.flat[(size_t)nf] || oldF.flat[(size_t)of])
            continue;
        sum += (double)Correlation(newF, (int32_t)nf, oldF, (int32_t)of);
        ++counted;
    }
    return counted > 0 ? sum / counted : 0.0;
}

} // namespace PictureConform::detail

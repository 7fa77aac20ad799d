#include "picture/PictureConform.h"

#include "platform/NumConv.h"
#include "platform/NumText.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace {

struct ConformNominalRate {
    int64_t num, den;
};

// Tested in this order: the first within tolerance wins.
constexpr ConformNominalRate kConformNominalRates[] = {
    {24, 1},  {24000, 1001}, {25, 1},  {25000, 1001}, {30, 1},  {30000, 1001},  {48, 1},
    {48000, 1001}, {50, 1},  {50000, 1001}, {60, 1},  {60000, 1001}, {120, 1}, {120000, 1001},
};

// Area-average taps of one axis: target i takes source samples first[i] ..
// first[i] + count[i] - 1 with the weights from weights[offset[i]].
struct ConformThumbTaps {
    int first[PictureConform::kThumbWidth] = {};
    int count[PictureConform::kThumbWidth] = {};
    int offset[PictureConform::kThumbWidth] = {};
    std::vector<float> weights;
};

void ConformMakeTaps(int source, int target, ConformThumbTaps& taps)
{
    const double scale = (double)source / (double)target;
    taps.weights.clear();
    taps.weights.reserve((size_t)source + (size_t)target * 2);
    for (int i = 0; i < target; ++i) {
        const double lo = (double)i * scale, hi = (double)(i + 1) * scale;
        const int j0 = (int)std::floor(lo);
        const int j1 = std::min((int)std::ceil(hi), source) - 1;
        taps.first[i] = -1;
        taps.offset[i] = (int)taps.weights.size();
        for (int j = j0; j <= j1; ++j) {
            const double overlap = std::min((double)(j + 1), hi) - std::max((double)j, lo);
            if (!(overlap > 1e-9))
                continue;
            if (taps.first[i] < 0)
                taps.first[i] = j;
            // Samples between two kept ones always overlap, so the kept run is contiguous.
            taps.weights.resize((size_t)taps.offset[i] + (size_t)(j - taps.first[i]), 0.0f);
            taps.weights.push_back((float)(overlap / scale));
        }
        if (taps.first[i] < 0)
            taps.first[i] = 0;
        taps.count[i] = (int)taps.weights.size() - taps.offset[i];
    }
}

} // namespace

namespace PictureConform {

Rational RationalFromFps(double fps)
{
    for (const ConformNominalRate& r : kConformNominalRates)
        if (std::fabs(fps - (double)r.num / (double)r.den) <= 0.005)
            return Rational{r.num, r.den};
    return Rational{Num::RoundToInt<int64_t>(fps * 1000.0), 1000};
}

void ThumbFromPixels(const uint8_t* pixels, int width, int height, int bytesPerRow, uint8_t* out)
{
    if (!out)
        return;
    std::memset(out, 0, kThumbBytes);
    if (!pixels || width <= 0 || height <= 0 || bytesPerRow < width)
        return;
    ConformThumbTaps across, down;
    ConformMakeTaps(width, kThumbWidth, across);
    ConformMakeTaps(height, kThumbHeight, down);

    // Each source row is filtered across, then added at once into the output
    // rows it feeds: the same sums, in the same order, as a full vertical
    // pass over a stored table of row sums, without the table.
    float acc[kThumbHeight][kThumbWidth] = {};
    float rowSum[kThumbWidth];
    int firstOut = 0;
    for (int y = 0; y < height; ++y) {
        const uint8_t* row = pixels + (size_t)y * (size_t)bytesPerRow;
        for (int i = 0; i < kThumbWidth; ++i) {
            const float* w = across.weights.data() + across.offset[i];
            const uint8_t* p = row + across.first[i];
            float s = 0.0f;
            for (int k = 0; k < across.count[i]; ++k)
                s += w[k] * (float)p[k];
            rowSum[i] = s;
        }
        while (firstOut < kThumbHeight && down.first[firstOut] + down.count[firstOut] <= y)
            ++firstOut;
        for (int o = firstOut; o < kThumbHeight && down.first[o] <= y; ++o) {
            const int k = y - down.first[o];
            if (k >= down.count[o])
                continue;
            const float w = down.weights[(size_t)down.offset[o] + (size_t)k];
            for (int i = 0; i < kThumbWidth; ++i)
                acc[o][i] += w * rowSum[i];
        }
    }
    for (int o = 0; o < kThumbHeight; ++o)
        for (int i = 0; i < kThumbWidth; ++i) {
            const float v = std::clamp(acc[o][i] + 0.5f, 0.0f, 255.0f);
            out[o * kThumbWidth + i] = (uint8_t)v;
        }
}

std::string FramesToTimecode(int64_t frames, int fps, bool dropFrame)
{
    if (fps <= 0 || frames < 0)
        return std::string();
    // Unsigned: renumbering adds at most a thousandth, which fits there for
    // every non-negative count.
    uint64_t c = (uint64_t)frames;
    const uint64_t n = (uint64_t)fps;
    if (dropFrame && (fps == 30 || fps == 60)) {
        // Drop-frame numbering as model/Timecode.h counts it: d labels skipped
        // at the start of every minute but each tenth.
        const uint64_t d = n / 15;
        const uint64_t tenMin = n * 600 - 9 * d;
        const uint64_t dropMin = n * 60 - d;
        const uint64_t whole = c / tenMin, rem = c % tenMin;
        c += 9 * d * whole;
        if (rem > d)
            c += d * ((rem - d) / dropMin);
    }
    return Num::CFormat("%02llu:%02llu:%02llu%c%02llu", (unsigned long long)(c / (n * 3600)),
                        (unsigned long long)((c / (n * 60)) % 60), (unsigned long long)((c / n) % 60),
                        dropFrame ? ';' : ':', (unsigned long long)(c % n));
}

} // namespace PictureConform

#include "picture/PictureConform.h"

#include "dsp/SimdLanes.h"
#include "platform/NumConv.h"
#include "platform/NumText.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// Rows the thumbnail filters across at once, one to a lane of two F4s.
constexpr int kConformLaneRows = 8;

#if defined(__SSE2__)
// Sixteen video-range luma bytes to full range: lround((v - 16) x 255 / 219)
// within 0..255 never lies halfway, so it is floor((255 (v - 16) + 109) / 219),
// the division a multiply by 19153 and a shift by 22.
__m128i ConformRangeLanes(__m128i v)
{
    const __m128i zero = _mm_setzero_si128();
    const __m128i x = _mm_subs_epu8(v, _mm_set1_epi8(16));
    const auto half = [](__m128i h) {
        const __m128i n = _mm_add_epi16(_mm_mullo_epi16(h, _mm_set1_epi16(255)), _mm_set1_epi16(109));
        return _mm_srli_epi16(_mm_mulhi_epu16(n, _mm_set1_epi16((short)19153)), 6);
    };
    return _mm_packus_epi16(half(_mm_unpacklo_epi8(x, zero)), half(_mm_unpackhi_epi8(x, zero)));
}

// Four rows of sixteen bytes as floats, pixel by pixel: row r of pixel j to
// lanes[j * stride + r].
void ConformStoreFourRows(const __m128i v[4], float* lanes, size_t stride)
{
    const __m128i zero = _mm_setzero_si128();
    const __m128i a = _mm_unpacklo_epi8(v[0], v[1]);
    const __m128i b = _mm_unpackhi_epi8(v[0], v[1]);
    const __m128i c = _mm_unpacklo_epi8(v[2], v[3]);
    const __m128i d = _mm_unpackhi_epi8(v[2], v[3]);
    const __m128i quads[4] = {_mm_unpacklo_epi16(a, c), _mm_unpackhi_epi16(a, c), _mm_unpacklo_epi16(b, d),
                              _mm_unpackhi_epi16(b, d)};
    for (int q = 0; q < 4; ++q) {
        const __m128i lo = _mm_unpacklo_epi8(quads[q], zero);
        const __m128i hi = _mm_unpackhi_epi8(quads[q], zero);
        float* at = lanes + (size_t)(4 * q) * stride;
        _mm_storeu_ps(at, _mm_cvtepi32_ps(_mm_unpacklo_epi16(lo, zero)));
        _mm_storeu_ps(at + stride, _mm_cvtepi32_ps(_mm_unpackhi_epi16(lo, zero)));
        _mm_storeu_ps(at + 2 * stride, _mm_cvtepi32_ps(_mm_unpacklo_epi16(hi, zero)));
        _mm_storeu_ps(at + 3 * stride, _mm_cvtepi32_ps(_mm_unpackhi_epi16(hi, zero)));
    }
}
#endif

// The across sums of kConformLaneRows rows starting at `rows`: pixel x of row
// r goes to lanes[x * kConformLaneRows + r] (through the range table when
// asked), then every lane adds its row's products in the one-row order, so
// each sum has the bits of the one-row pass.
void ConformRowsAcross(const uint8_t* rows, size_t bytesPerRow, int width, bool videoRange,
                       const ConformThumbTaps& across, float* lanes, float sums[][PictureConform::kThumbWidth])
{
    constexpr int R = kConformLaneRows;
    int x = 0;
#if defined(__SSE2__)
    for (; x + 16 <= width; x += 16)
        for (int half = 0; half < R; half += 4) {
            __m128i v[4];
            for (int r = 0; r < 4; ++r) {
                v[r] = _mm_loadu_si128((const __m128i*)(rows + (size_t)(half + r) * bytesPerRow + x));
                if (videoRange)
                    v[r] = ConformRangeLanes(v[r]);
            }
            ConformStoreFourRows(v, lanes + (size_t)x * R + half, R);
        }
#endif
    const uint8_t* range = PictureConform::VideoToFullRangeTable();
    for (; x < width; ++x)
        for (int r = 0; r < R; ++r) {
            const uint8_t p = rows[(size_t)r * bytesPerRow + (size_t)x];
            lanes[(size_t)x * R + (size_t)r] = (float)(videoRange ? range[p] : p);
        }
    for (int i = 0; i < PictureConform::kThumbWidth; ++i) {
        const float* w = across.weights.data() + across.offset[i];
        const float* p = lanes + (size_t)across.first[i] * R;
        Lanes::F4 s0 = Lanes::F4Zero(), s1 = Lanes::F4Zero();
        for (int k = 0; k < across.count[i]; ++k, p += R) {
            const Lanes::F4 wk = Lanes::F4Splat(w[k]);
            s0 = s0 + wk * Lanes::F4Load(p);
            s1 = s1 + wk * Lanes::F4Load(p + 4);
        }
        float lane[R];
        Lanes::F4Store(lane, s0);
        Lanes::F4Store(lane + 4, s1);
        for (int r = 0; r < R; ++r)
            sums[r][i] = lane[r];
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

const uint8_t* VideoToFullRangeTable()
{
    static const struct ConformRangeTable {
        uint8_t v[256];
        ConformRangeTable()
        {
            for (int i = 0; i < 256; ++i)
                v[i] = (uint8_t)std::clamp((int)std::lround((i - 16) * 255.0 / 219.0), 0, 255);
        }
    } s_table;
    return s_table.v;
}

void ThumbFromPixels(const uint8_t* pixels, int width, int height, int bytesPerRow, uint8_t* out, bool videoRange)
{
    if (!out)
        return;
    std::memset(out, 0, kThumbBytes);
    if (!pixels || width <= 0 || height <= 0 || bytesPerRow < width)
        return;
    ConformThumbTaps across, down;
    ConformMakeTaps(width, kThumbWidth, across);
    ConformMakeTaps(height, kThumbHeight, down);
    const uint8_t* range = VideoToFullRangeTable();

    // Each source row is filtered across, then added at once into the output
    // rows it feeds: the same sums, in the same order, as a full vertical
    // pass over a stored table of row sums, without the table.
    float acc[kThumbHeight][kThumbWidth] = {};
    int firstOut = 0;
    const auto addRow = [&](int y, const float* rowSum) {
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
    };
    // Eight rows at a time, one row to a lane (ConformRowsAcross); the rest
    // one by one.
    int y = 0;
    if (height >= kConformLaneRows) {
        // Every lane is written before it is read.
        const std::unique_ptr<float[]> lanes(new float[(size_t)width * kConformLaneRows]);
        float sums[kConformLaneRows][kThumbWidth];
        for (; y + kConformLaneRows <= height; y += kConformLaneRows) {
            ConformRowsAcross(pixels + (size_t)y * (size_t)bytesPerRow, (size_t)bytesPerRow, width, videoRange, across,
                              lanes.get(), sums);
            for (int r = 0; r < kConformLaneRows; ++r)
                addRow(y + r, sums[r]);
        }
    }
    float rowSum[kThumbWidth];
    for (; y < height; ++y) {
        const uint8_t* row = pixels + (size_t)y * (size_t)bytesPerRow;
        for (int i = 0; i < kThumbWidth; ++i) {
            const float* w = across.weights.data() + across.offset[i];
            const uint8_t* p = row + across.first[i];
            float s = 0.0f;
            for (int k = 0; k < across.count[i]; ++k)
                s += w[k] * (float)(videoRange ? range[p[k]] : p[k]);
            rowSum[i] = s;
        }
        addRow(y, rowSum);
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

#include "picture/PictureConform.h"

#include "platform/NumConv.h"
#include "platform/NumText.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <immintrin.h>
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

// Rows the thumbnail filters across at once, one to a lane: each pixel's
// eight rows lie side by side as eight bytes (ConformTransposeRows), so one
// load feeds every lane.
constexpr int kConformLaneRows = 8;

// What one picture size needs, kept per thread: the frames of a movie share
// one size, so their taps are made once and the lanes allocated once.
struct ConformThumbPlan {
    int width = -1, height = -1;
    ConformThumbTaps across, down;
    std::vector<uint8_t> lanes; // width x kConformLaneRows bytes
};

ConformThumbPlan& ConformPlanFor(int width, int height)
{
    thread_local ConformThumbPlan s_plan;
    if (s_plan.width != width || s_plan.height != height) {
        s_plan.width = s_plan.height = -1; // a failed allocation leaves no half plan
        ConformMakeTaps(width, PictureConform::kThumbWidth, s_plan.across);
        ConformMakeTaps(height, PictureConform::kThumbHeight, s_plan.down);
        s_plan.lanes.assign(height >= kConformLaneRows ? (size_t)width * kConformLaneRows : 0, 0);
        s_plan.width = width;
        s_plan.height = height;
    }
    return s_plan;
}

#if defined(__SSE2__)
// Sixteen video-range luma bytes to full range. lround((v - 16) x 255 / 219)
// is floor((256 x + 109) x 9539 / 2^21) for x = v - 16 (saturated at 0),
// clamped to 255 by the pack, for every byte value (the tests pass each one
// through); the unpack with 109 in the low bytes makes 256 x + 109.
__m128i ConformRangeLanes(__m128i v)
{
    const __m128i x = _mm_subs_epu8(v, _mm_set1_epi8(16));
    const __m128i low = _mm_set1_epi8(109);
    const __m128i m = _mm_set1_epi16((short)9539);
    const __m128i a = _mm_srli_epi16(_mm_mulhi_epu16(_mm_unpacklo_epi8(low, x), m), 5);
    const __m128i b = _mm_srli_epi16(_mm_mulhi_epu16(_mm_unpackhi_epi8(low, x), m), 5);
    return _mm_packus_epi16(a, b);
}

// Eight rows of sixteen bytes to sixteen pixels of eight rows: row r of
// pixel j to out[j * 8 + r].
void ConformTransposeBlock(const __m128i v[8], uint8_t* out)
{
    // Pixels 0-7 and 8-15 of row pairs, then of row quads, then of all eight.
    const __m128i a0 = _mm_unpacklo_epi8(v[0], v[1]), a1 = _mm_unpackhi_epi8(v[0], v[1]);
    const __m128i a2 = _mm_unpacklo_epi8(v[2], v[3]), a3 = _mm_unpackhi_epi8(v[2], v[3]);
    const __m128i a4 = _mm_unpacklo_epi8(v[4], v[5]), a5 = _mm_unpackhi_epi8(v[4], v[5]);
    const __m128i a6 = _mm_unpacklo_epi8(v[6], v[7]), a7 = _mm_unpackhi_epi8(v[6], v[7]);
    const __m128i b0 = _mm_unpacklo_epi16(a0, a2), b1 = _mm_unpackhi_epi16(a0, a2);
    const __m128i b2 = _mm_unpacklo_epi16(a1, a3), b3 = _mm_unpackhi_epi16(a1, a3);
    const __m128i b4 = _mm_unpacklo_epi16(a4, a6), b5 = _mm_unpackhi_epi16(a4, a6);
    const __m128i b6 = _mm_unpacklo_epi16(a5, a7), b7 = _mm_unpackhi_epi16(a5, a7);
    __m128i* o = (__m128i*)out;
    _mm_storeu_si128(o + 0, _mm_unpacklo_epi32(b0, b4));
    _mm_storeu_si128(o + 1, _mm_unpackhi_epi32(b0, b4));
    _mm_storeu_si128(o + 2, _mm_unpacklo_epi32(b1, b5));
    _mm_storeu_si128(o + 3, _mm_unpackhi_epi32(b1, b5));
    _mm_storeu_si128(o + 4, _mm_unpacklo_epi32(b2, b6));
    _mm_storeu_si128(o + 5, _mm_unpackhi_epi32(b2, b6));
    _mm_storeu_si128(o + 6, _mm_unpacklo_epi32(b3, b7));
    _mm_storeu_si128(o + 7, _mm_unpackhi_epi32(b3, b7));
}
// ConformRangeLanes and ConformTransposeBlock on thirty-two pixels at once
// (AVX2): the unpacks and the pack work within each sixteen-byte half, so the
// low half is the first block of sixteen and the high half the second.
__attribute__((target("avx2"), always_inline)) inline __m256i ConformRangeWide(__m256i v)
{
    const __m256i x = _mm256_subs_epu8(v, _mm256_set1_epi8(16));
    const __m256i low = _mm256_set1_epi8(109);
    const __m256i m = _mm256_set1_epi16((short)9539);
    const __m256i a = _mm256_srli_epi16(_mm256_mulhi_epu16(_mm256_unpacklo_epi8(low, x), m), 5);
    const __m256i b = _mm256_srli_epi16(_mm256_mulhi_epu16(_mm256_unpackhi_epi8(low, x), m), 5);
    return _mm256_packus_epi16(a, b);
}

// Returns the pixels it took, a multiple of thirty-two.
__attribute__((target("avx2"))) int ConformTransposeWide(const uint8_t* rows, size_t bytesPerRow, int width,
                                                         bool videoRange, uint8_t* lanes)
{
    int x = 0;
    for (; x + 32 <= width; x += 32) {
        __m256i v[8];
#pragma GCC unroll 8
        for (int r = 0; r < 8; ++r) {
            v[r] = _mm256_loadu_si256((const __m256i*)(rows + (size_t)r * bytesPerRow + x));
            if (videoRange)
                v[r] = ConformRangeWide(v[r]);
        }
        const __m256i a0 = _mm256_unpacklo_epi8(v[0], v[1]), a1 = _mm256_unpackhi_epi8(v[0], v[1]);
        const __m256i a2 = _mm256_unpacklo_epi8(v[2], v[3]), a3 = _mm256_unpackhi_epi8(v[2], v[3]);
        const __m256i a4 = _mm256_unpacklo_epi8(v[4], v[5]), a5 = _mm256_unpackhi_epi8(v[4], v[5]);
        const __m256i a6 = _mm256_unpacklo_epi8(v[6], v[7]), a7 = _mm256_unpackhi_epi8(v[6], v[7]);
        const __m256i b0 = _mm256_unpacklo_epi16(a0, a2), b1 = _mm256_unpackhi_epi16(a0, a2);
        const __m256i b2 = _mm256_unpacklo_epi16(a1, a3), b3 = _mm256_unpackhi_epi16(a1, a3);
        const __m256i b4 = _mm256_unpacklo_epi16(a4, a6), b5 = _mm256_unpackhi_epi16(a4, a6);
        const __m256i b6 = _mm256_unpacklo_epi16(a5, a7), b7 = _mm256_unpackhi_epi16(a5, a7);
        const __m256i c[8] = {_mm256_unpacklo_epi32(b0, b4), _mm256_unpackhi_epi32(b0, b4),
                              _mm256_unpacklo_epi32(b1, b5), _mm256_unpackhi_epi32(b1, b5),
                              _mm256_unpacklo_epi32(b2, b6), _mm256_unpackhi_epi32(b2, b6),
                              _mm256_unpacklo_epi32(b3, b7), _mm256_unpackhi_epi32(b3, b7)};
        // Pixels 0-15 from the low halves, 16-31 from the high ones.
        __m256i* first = (__m256i*)(lanes + (size_t)x * 8);
        __m256i* second = (__m256i*)(lanes + (size_t)(x + 16) * 8);
#pragma GCC unroll 4
        for (int j = 0; j < 4; ++j) {
            _mm256_storeu_si256(first + j, _mm256_permute2x128_si256(c[2 * j], c[2 * j + 1], 0x20));
            _mm256_storeu_si256(second + j, _mm256_permute2x128_si256(c[2 * j], c[2 * j + 1], 0x31));
        }
    }
    return x;
}
#endif

// kConformLaneRows rows starting at `rows` into the lanes: pixel x of row r
// to lanes[x * kConformLaneRows + r], through the range table when asked.
void ConformTransposeRows(const uint8_t* rows, size_t bytesPerRow, int width, bool videoRange, uint8_t* lanes)
{
    constexpr int R = kConformLaneRows;
    int x = 0;
#if defined(__SSE2__)
    if (PictureConform::g_thumbWideLanes.load(std::memory_order_relaxed))
        x = ConformTransposeWide(rows, bytesPerRow, width, videoRange, lanes);
    for (; x + 16 <= width; x += 16) {
        __m128i v[R];
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r) {
            v[r] = _mm_loadu_si128((const __m128i*)(rows + (size_t)r * bytesPerRow + x));
            if (videoRange)
                v[r] = ConformRangeLanes(v[r]);
        }
        ConformTransposeBlock(v, lanes + (size_t)x * R);
    }
#endif
    const uint8_t* range = PictureConform::VideoToFullRangeTable();
    for (; x < width; ++x)
        for (int r = 0; r < R; ++r) {
            const uint8_t p = rows[(size_t)r * bytesPerRow + (size_t)x];
            lanes[(size_t)x * R + (size_t)r] = videoRange ? range[p] : p;
        }
}

// The across sums of the rows in the lanes: sums[r][i] adds w[k] x pixel
// (first[i] + k) of row r for k in order, as the one-row pass does, so each
// sum has its bits. Outputs go kGroup at a time over their common taps: the
// chain of dependent adds of one output, not the arithmetic, bounds a single
// output, and the chains of several overlap.
#if defined(__SSE2__)
constexpr int kConformNarrowGroup = 4;
void ConformSumsNarrow(const ConformThumbTaps& across, const uint8_t* lanes,
                       float sums[][PictureConform::kThumbWidth])
{
    constexpr int G = kConformNarrowGroup, R = kConformLaneRows;
    const __m128i zero = _mm_setzero_si128();
    const auto tap = [&](const uint8_t* p, float w, __m128& lo, __m128& hi) {
        const __m128i b = _mm_unpacklo_epi8(_mm_loadl_epi64((const __m128i*)p), zero);
        const __m128 wk = _mm_set1_ps(w);
        lo = _mm_add_ps(lo, _mm_mul_ps(wk, _mm_cvtepi32_ps(_mm_unpacklo_epi16(b, zero))));
        hi = _mm_add_ps(hi, _mm_mul_ps(wk, _mm_cvtepi32_ps(_mm_unpackhi_epi16(b, zero))));
    };
    for (int i0 = 0; i0 < PictureConform::kThumbWidth; i0 += G) {
        __m128 lo[G], hi[G];
        const uint8_t* p[G];
        const float* w[G];
        int common = across.count[i0];
#pragma GCC unroll 8
        for (int g = 0; g < G; ++g) {
            lo[g] = hi[g] = _mm_setzero_ps();
            p[g] = lanes + (size_t)across.first[i0 + g] * R;
            w[g] = across.weights.data() + across.offset[i0 + g];
            common = std::min(common, across.count[i0 + g]);
        }
        for (int k = 0; k < common; ++k)
#pragma GCC unroll 8
        for (int g = 0; g < G; ++g)
                tap(p[g] + (size_t)k * R, w[g][k], lo[g], hi[g]);
#pragma GCC unroll 8
        for (int g = 0; g < G; ++g) {
            for (int k = common; k < across.count[i0 + g]; ++k)
                tap(p[g] + (size_t)k * R, w[g][k], lo[g], hi[g]);
            float lane[R];
            _mm_storeu_ps(lane, lo[g]);
            _mm_storeu_ps(lane + 4, hi[g]);
            for (int r = 0; r < R; ++r)
                sums[r][i0 + g] = lane[r];
        }
    }
}

// The same sums eight lanes wide (AVX2, no FMA: each lane rounds as the
// narrow form's), eight outputs at a time.
constexpr int kConformWideGroup = 8;
__attribute__((target("avx2"), always_inline)) inline void ConformWideTap(const uint8_t* p, float w, __m256& s)
{
    const __m256 v = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_loadl_epi64((const __m128i*)p)));
    s = _mm256_add_ps(s, _mm256_mul_ps(_mm256_set1_ps(w), v));
}

__attribute__((target("avx2"))) void ConformSumsWide(const ConformThumbTaps& across, const uint8_t* lanes,
                                                     float sums[][PictureConform::kThumbWidth])
{
    constexpr int G = kConformWideGroup, R = kConformLaneRows;
    for (int i0 = 0; i0 < PictureConform::kThumbWidth; i0 += G) {
        __m256 s[G];
        const uint8_t* p[G];
        const float* w[G];
        int common = across.count[i0];
#pragma GCC unroll 8
        for (int g = 0; g < G; ++g) {
            s[g] = _mm256_setzero_ps();
            p[g] = lanes + (size_t)across.first[i0 + g] * R;
            w[g] = across.weights.data() + across.offset[i0 + g];
            common = std::min(common, across.count[i0 + g]);
        }
        for (int k = 0; k < common; ++k)
#pragma GCC unroll 8
        for (int g = 0; g < G; ++g)
                ConformWideTap(p[g] + (size_t)k * R, w[g][k], s[g]);
#pragma GCC unroll 8
        for (int g = 0; g < G; ++g) {
            for (int k = common; k < across.count[i0 + g]; ++k)
                ConformWideTap(p[g] + (size_t)k * R, w[g][k], s[g]);
            float lane[R];
            _mm256_storeu_ps(lane, s[g]);
            for (int r = 0; r < R; ++r)
                sums[r][i0 + g] = lane[r];
        }
    }
}

bool ConformWideLanesSupported()
{
    __builtin_cpu_init(); // may run before libgcc's own start-up
    return __builtin_cpu_supports("avx2");
}
#else
bool ConformWideLanesSupported() { return false; }
#endif

void ConformSumsAcross(const ConformThumbTaps& across, const uint8_t* lanes, float sums[][PictureConform::kThumbWidth])
{
#if defined(__SSE2__)
    if (PictureConform::g_thumbWideLanes.load(std::memory_order_relaxed))
        ConformSumsWide(across, lanes, sums);
    else
        ConformSumsNarrow(across, lanes, sums);
#else
    constexpr int R = kConformLaneRows;
    for (int i = 0; i < PictureConform::kThumbWidth; ++i) {
        const float* w = across.weights.data() + across.offset[i];
        for (int r = 0; r < R; ++r) {
            const uint8_t* p = lanes + (size_t)across.first[i] * R + r;
            float s = 0.0f;
            for (int k = 0; k < across.count[i]; ++k)
                s += w[k] * (float)p[(size_t)k * R];
            sums[r][i] = s;
        }
    }
#endif
}

} // namespace

namespace PictureConform {

std::atomic<bool> g_thumbWideLanes{ConformWideLanesSupported()};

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
    ConformThumbPlan& plan = ConformPlanFor(width, height);
    const ConformThumbTaps& across = plan.across;
    const ConformThumbTaps& down = plan.down;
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
    // Eight rows at a time, one row to a lane; the rest one by one.
    int y = 0;
    float sums[kConformLaneRows][kThumbWidth];
    for (; y + kConformLaneRows <= height; y += kConformLaneRows) {
        ConformTransposeRows(pixels + (size_t)y * (size_t)bytesPerRow, (size_t)bytesPerRow, width, videoRange,
                             plan.lanes.data());
        ConformSumsAcross(across, plan.lanes.data(), sums);
        for (int r = 0; r < kConformLaneRows; ++r)
            addRow(y + r, sums[r]);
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

/*
 * Turns a fingerprint's thumbnails into per-frame numbers that can be compared cheaply, and
 * supplies the bit counting and threading for it. ComputeFeatures makes three passes through
 * ParallelFor: statistics and hashes, then the distance between neighbouring frames, then shot
 * cuts. The order matters, because a frame reads its neighbours' results, which another worker may
 * own, and ParallelFor returns only after its ranges have finished. Workers share the output
 * vectors but write only elements of their own range, so those writes need no lock.
 */
#include "conform/FrameFeatures.h"

#include "platform/FloatOrder.h"
#include "platform/ForkJoin.h"
#include "platform/Seams.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <mutex>

namespace PictureConform {

std::atomic<int> g_popcountMode{-1};

const DctTables& Dct()
{
    // A function static is initialised once even when first reached from
    // several threads together.
    static const DctTables s_dct = [] {
        DctTables t{};
        const double pi = 3.14159265358979323846;
        // The divisors are twice the axis lengths, 2 x 32 here and 2 x 18 below, so a change of
        // thumbnail size must change them too.
        for (int u = 0; u < 8; ++u)
            for (int c = 0; c < kThumbWidth; ++c)
                t.horizontal[u][c] = (float)std::cos(pi * u * (2 * c + 1) / 64.0);
        for (int v = 0; v < 8; ++v)
            for (int r = 0; r < kThumbHeight; ++r)
                t.vertical[v][r] = (float)std::cos(pi * v * (2 * r + 1) / 36.0);
        return t;
    }();
    return s_dct;
}

// Sums bits in pairs, then in fours, then in bytes; the multiplication gathers the eight byte sums
// in the top byte. For 0xff the steps give 0xaa, 0x44 and 8, and the shift yields 8.
static int PopcountPortable(uint64_t x)
{
    x = x - ((x >> 1) & 0x5555555555555555ull);
    x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
    x = (x + (x >> 4)) & 0x0f0f0f0f0f0f0f0full;
    return (int)((x * 0x0101010101010101ull) >> 56);
}

#if defined(__x86_64__) || defined(__i386__)
// The attribute allows the popcnt instruction in this function alone, so call it only after
// CpuHasPopcnt has said yes. A distance is at most 64, so a byte holds it.
__attribute__((target("popcnt"))) static void HashDistancesPopcnt(uint64_t hash, const uint64_t* pool, int count,
                                                                   uint8_t* out)
{
    for (int i = 0; i < count; ++i)
        out[i] = (uint8_t)__builtin_popcountll(hash ^ pool[i]);
}
static bool CpuHasPopcnt()
{
    static const bool s_has = __builtin_cpu_supports("popcnt");
    return s_has;
}
#else
static void HashDistancesPopcnt(uint64_t hash, const uint64_t* pool, int count, uint8_t* out)
{
    for (int i = 0; i < count; ++i)
        out[i] = (uint8_t)__builtin_popcountll(hash ^ pool[i]);
}
static bool CpuHasPopcnt() { return true; }
#endif

bool PopcountInstructionUsed()
{
    const int mode = g_popcountMode.load(std::memory_order_relaxed);
    return mode != 0 && CpuHasPopcnt();
}

int HashDistance(uint64_t a, uint64_t b)
{
    uint8_t d = 0;
    HashDistances(a, &b, 1, &d);
    return d;
}

void HashDistances(uint64_t hash, const uint64_t* pool, int count, uint8_t* out)
{
    if (PopcountInstructionUsed()) {
        HashDistancesPopcnt(hash, pool, count, out);
        return;
    }
    for (int i = 0; i < count; ++i)
        out[i] = (uint8_t)PopcountPortable(hash ^ pool[i]);
}

void ParallelFor(int count, int threads, const std::function<void(int begin, int end)>& body)
{
    if (count <= 0)
        return;
    if (threads <= 0)
        threads = std::max(1, (int)Seams::HardwareThreads());
    // Fewer than 64 items stay on the calling thread: 63 / 64 + 1 is 1, while 64 items ask for 2
    // workers.
    const int workers = std::min(count / 64 + 1, threads);
    if (workers <= 1) {
        body(0, count);
        return;
    }
    // ForkJoin lets an escaping exception end the program; keep the first one
    // and hand it to the caller after every range has finished.
    std::mutex errorLock;
    std::exception_ptr error;
    ForkJoin((size_t)workers, [&](size_t g) {
        // One worker's end is the next one's begin, so the ranges leave no gap: 100 items on 3
        // workers give 0-33, 33-66 and 66-100. The 64-bit product keeps a large count from
        // overflowing.
        const int begin = (int)((int64_t)count * (int64_t)g / workers);
        const int end = (int)((int64_t)count * (int64_t)(g + 1) / workers);
        try {
            body(begin, end);
        } catch (...) {
            std::lock_guard<std::mutex> lock(errorLock);
            if (!error)
                error = std::current_exception();
        }
    });
    if (error)
        std::rethrow_exception(error);
}

// A cut must stand out from its neighbourhood by cutLocalRatio and also be large in itself, reach
// ten times the median, or come with a luma jump. With a median of 0.02, a distance of 0.25 passes
// the second test through 10 x 0.02 = 0.2, whatever cutScore is. A median of 0 satisfies both
// relative tests, so without a jump only the 0.1 floor holds back small changes.
bool detail::CutByDistance(double e, double dm, double localMedian, const Params& params)
{
    const bool jump = dm >= (double)params.cutLumaJump;
    if (e < 0.1 && !jump)
        return false;
    return e >= (double)params.cutLocalRatio * localMedian &&
           (e >= (double)params.cutScore || e >= 10.0 * localMedian || jump);
}

// Subtracting the mean and dividing by the deviation takes brightness and contrast out of the
// hash; stdDev must not be 0. The transform is done along rows first and then down the columns,
// which needs far fewer products than 64 sums over the whole picture.
static uint64_t FrameHash(const uint8_t* thumb, const uint8_t* mask, float mean, float stdDev)
{
    const DctTables& dct = Dct();
    float g[kThumbHeight][kThumbWidth];
    for (int r = 0; r < kThumbHeight; ++r)
        for (int c = 0; c < kThumbWidth; ++c) {
            const int p = r * kThumbWidth + c;
            g[r][c] = mask[p] ? ((float)thumb[p] - mean) / stdDev : 0.0f;
        }
    float h[kThumbHeight][8];
    for (int r = 0; r < kThumbHeight; ++r)
        for (int u = 0; u < 8; ++u) {
            float s = 0.0f;
            for (int c = 0; c < kThumbWidth; ++c)
                s += dct.horizontal[u][c] * g[r][c];
            h[r][u] = s;
        }
    float coef[64];
    for (int v = 0; v < 8; ++v)
        for (int u = 0; u < 8; ++u) {
            float s = 0.0f;
            for (int r = 0; r < kThumbHeight; ++r)
                s += dct.vertical[v][r] * h[r][u];
            coef[8 * v + u] = s;
        }
    // The constant term coef[0] is left out. Index 31 is the middle of the other 63, and only
    // strictly greater values set a bit, so at most 31 bits are set. For v = 1, u = 0, k is 8 and
    // the bit is 7.
    float sorted[63];
    std::copy(coef + 1, coef + 64, sorted);
    std::nth_element(sorted, sorted + 31, sorted + 63, [](float a, float b) { return Num::LessNanLast(a, b); });
    const float median = sorted[31];
    uint64_t hash = 0;
    for (int k = 1; k < 64; ++k)
        if (coef[k] > median)
            hash |= 1ull << (k - 1);
    return hash;
}

Features ComputeFeatures(const Fingerprint& fp, const std::vector<uint8_t>& mask, const Params& params,
                         const std::atomic<bool>* cancel)
{
    // Two hours of frames take seconds under load: Stop is looked at every
    // 1024 frames of each worker's range.
    const auto stopped = [cancel](int i, int begin) {
        return ((i - begin) & 1023) == 0 && cancel && cancel->load(std::memory_order_relaxed);
    };
    Features f;
    uint8_t m[kThumbBytes] = {};
    for (int p = 0; p < kThumbBytes && p < (int)mask.size(); ++p)
        m[p] = mask[p] ? 1 : 0;
    for (int p = 0; p < kThumbBytes; ++p)
        f.maskCount += m[p];
    // At least 1, so an empty mask gives zero statistics instead of a division by zero.
    const double count = std::max(1, f.maskCount);
    const int n = std::min(fp.Frames(), (int)(fp.thumbs.size() / kThumbBytes));
    f.thumbs.assign((size_t)n * kThumbBytes, 0);
    f.mean.assign((size_t)n, 0.0f);
    f.stdDev.assign((size_t)n, 0.0f);
    f.diff.assign((size_t)n, 0.0f);
    // Frames start out flat, so those a cancelled pass never reached are skipped by the later
    // steps.
    f.flat.assign((size_t)n, 1);
    f.filled.assign((size_t)n, 0);
    f.cut.assign((size_t)n, 0);
    f.hash.assign((size_t)n, 0);
    // -1 marks a pair that was not measured. A real distance is 1 minus a correlation, about 0 to
    // 2, so the two can't be confused.
    std::vector<double> distance((size_t)n, -1.0);

    ParallelFor(n, params.threads, [&](int begin, int end) {
        for (int i = begin; i < end && !stopped(i, begin); ++i) {
            const uint8_t* src = fp.Thumb(i);
            uint8_t* dst = f.thumbs.data() + (size_t)i * kThumbBytes;
            int64_t sum = 0, sumSq = 0;
            for (int p = 0; p < kThumbBytes; ++p)
                if (m[p]) {
                    dst[p] = src[p];
                    sum += src[p];
                    sumSq += (int64_t)src[p] * src[p];
                }
            const double mean = (double)sum / count;
            // Rounding can push the variance of an even picture just below zero, and its square
            // root would be NaN.
            const double var = std::max(0.0, (double)sumSq / count - mean * mean);
            f.mean[i] = (float)mean;
            f.stdDev[i] = (float)std::sqrt(var);
            f.filled[i] = fp.filled[i] & 1;
            f.flat[i] = f.filled[i] ? 1 : (params.minFrameStd > f.stdDev[i] ? 1 : 0);
            if (!f.flat[i])
                f.hash[i] = FrameHash(src, m, f.mean[i], f.stdDev[i]);
            if (i >= 1) {
                // Read from the fingerprint rather than f.thumbs, as the frame before may belong
                // to another worker that has not copied it yet.
                const uint8_t* prev = fp.Thumb(i - 1);
                int64_t d = 0;
                for (int p = 0; p < kThumbBytes; ++p)
                    if (m[p])
                        d += std::abs((int)src[p] - (int)prev[p]);
                f.diff[i] = (float)((double)d / count);
            }
        }
    });

    ParallelFor(n, params.threads, [&](int begin, int end) {
        for (int i = std::max(begin, 1); i < end && !stopped(i, begin); ++i) {
            if (f.flat[i] || f.flat[i - 1])
                continue;
            // The copies hold 0 outside the mask, so the product over the whole thumbnail needs no
            // mask test.
            const uint8_t* a = f.Thumb(i);
            const uint8_t* b = f.Thumb(i - 1);
            int32_t dot = 0; // 576 x 255 x 255 fits
            for (int p = 0; p < kThumbBytes; ++p)
                dot += (int32_t)a[p] * (int32_t)b[p];
            const double h = (double)f.stdDev[i] * (double)f.stdDev[i - 1] * (double)f.maskCount;
            if (h > 1e-9)
                distance[i] = 1.0 - ((double)dot - (double)f.maskCount * (double)f.mean[i - 1] * (double)f.mean[i]) / h;
            else
                distance[i] = 1.0;
        }
    });

    ParallelFor(n, params.threads, [&](int begin, int end) {
        // Twelve neighbours on either side, without the frame itself, make at most 24 values.
        double near[24];
        for (int i = std::max(begin, 1); i < end && !stopped(i, begin); ++i) {
            if (f.filled[i])
                continue;
            const double dm = std::fabs((double)f.mean[i] - (double)f.mean[i - 1]);
            const bool jump = dm >= (double)params.cutLumaJump;
            // A pair with a flat frame has no distance. It is a cut only when exactly one of the
            // two is flat and the luma jumps.
            if (distance[i] == -1.0) {
                if ((f.flat[i] != 0) != (f.flat[i - 1] != 0) && jump)
                    f.cut[i] = 1;
                continue;
            }
            const double e = distance[i];
            if (e < 0.1 && !jump)
                continue;
            int k = 0;
            for (int j = std::max(i - 12, 1); j <= std::min(i + 12, n - 1); ++j)
                if (j != i && distance[j] != -1.0)
                    near[k++] = distance[j];
            double med = 0.0;
            if (k > 0) {
                std::nth_element(near, near + k / 2, near + k, [](double a, double b) { return Num::LessNanLast(a, b); });
                // With an even k this is the upper of the two middle values.
                med = near[k / 2];
            }
            if (detail::CutByDistance(e, dm, med, params))
                f.cut[i] = 1;
        }
    });
    return f;
}

} // namespace PictureConform

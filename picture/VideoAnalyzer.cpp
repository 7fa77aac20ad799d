/*
 * Reduces sampled video frames to one row of picture measures each, working from the frame itself
 * and the one kept before it. ResetAnalysis has to run first: it sizes the rows that FeedFrame
 * fills in place, and FeedFrame ignores an index beyond them. FeedFrame takes the frame's own
 * measures in one pass, gets the camera shift from EstimateShift1D over the luma projections,
 * measures the change with and without that shift, then keeps the frame in a.prev for the next
 * call. Frames therefore have to come in order, one at a time.
 */
#include "picture/VideoAnalyzer.h"

#include "model/UIState.h"
#include "platform/NumConv.h"

#include <algorithm>
#include <cmath>

VideoAnalyzer TraceAnalyzer()
{
    return VideoAnalyzer{ui.optical, ui.opticalValid, ui.traceFramesRead, ui.tracePrevFrame, ui.trainedModel};
}

void EmptyAnalysis(VideoAnalyzer& a)
{
    // The flag drops before the events go, so a reader that checks it first does not take the
    // emptied lists for a result.
    a.analysed.store(false, std::memory_order_release);
    a.trace.frames.clear();
    a.trace.events.clear();
    a.trace.numFrames = 0;
    a.trace.maxCompositeEnergy = 0.0f;
    a.trace.energyNorm = 1.0f;
    a.trace.motionNorm = 1.0f;
    a.prev.prevPixels.clear();
    a.prev.prevHistogram.clear();
    a.prev.prevColumnLuma.clear();
    a.prev.prevRowLuma.clear();
    a.prev.prevWidth = a.prev.prevHeight = 0;
    a.processedFrames.store(0, std::memory_order_release);
}

size_t AnalysisRowsFor(float duration, float rate)
{
    const double kMaxSeconds = 48.0 * 3600.0;
    // Written as negations so that a NaN also lands here; a plain <= 0 test would let it through
    // to the size conversion.
    if (!(duration > 0.0f) || !(rate > 0.0f))
        return 2;
    // 10.25 s at 10 frames a second gives floor(102.5) + 2 = 104 rows. The two caps bound the
    // result at 172800 x 240 + 2 rows, even for an infinite duration.
    const double rows = std::floor(std::min((double)duration, kMaxSeconds) * std::min((double)rate, 240.0));
    return Num::ToSize(rows) + 2;
}

void ResetAnalysis(VideoAnalyzer& a, float duration, float rate)
{
    EmptyAnalysis(a);
    a.trace.duration = std::isfinite(duration) ? std::max(duration, 0.0f) : 0.0f;
    a.trace.fps = rate;
    // EmptyAnalysis left the vector empty, so every row is made anew here and nothing of an
    // earlier movie survives in it.
    a.trace.frames.resize(AnalysisRowsFor(duration, rate));
}

int32_t EstimateShift1D(const float* current, size_t count, const float* previous, size_t previousCount,
                        int32_t maxShift)
{
    if (count == 0 || previousCount != count || !current || !previous)
        return 0;
    const int64_t n = (int64_t)count;
    double meanC = 0.0, meanP = 0.0;
    for (int64_t i = 0; i < n; i++) {
        meanC += current[i];
        meanP += previous[i];
    }
    meanC /= (double)n;
    meanP /= (double)n;
    // Only the current profile's variation is taken over the whole length; the previous one's is
    // summed per shift below. A flat profile matches every place equally well, so it reports no
    // shift.
    double v = 0.0;
    for (int64_t i = 0; i < n; i++)
        v += (current[i] - meanC) * (current[i] - meanC);
    if (maxShift < 0 || v < 0.000001)
        return 0;
    double best = -1e30;
    int32_t result = 0;
    for (int64_t s = -(int64_t)maxShift; s <= (int64_t)maxShift; s++) {
        // The range keeps both i and i + s inside 0..n-1: with n = 10, s = 3 compares i = 0..6 and
        // s = -3 compares i = 3..9. Shifts of up to 5 still have the required half of the samples
        // there.
        const int64_t lo = std::max<int64_t>(0, -s), hi = std::min<int64_t>(n, n - s);
        if (hi - lo < n / 2)
            continue;
        double c = 0.0, p = 0.0;
        for (int64_t i = lo; i < hi; i++) {
            const double q = previous[i + s] - meanP;
            c += (current[i] - meanC) * q;
            p += q * q;
        }
        // The overlapped part of the previous profile is flat; dividing by its variation would
        // give a meaningless or infinite score.
        if (p < 0.000001)
            continue;
        // c covers the overlap alone while v covers the full profile, so a shift that leaves out
        // much of the current profile's variation scores lower.
        const double r = c / std::sqrt(p * v);
        if (r > best) {
            best = r;
            result = (int32_t)s;
        }
    }
    return result;
}

namespace {

// Byte to 0..1, and the 8-bin histogram index of a byte, as the per-pixel
// formulas give them (a table so the pass does no division).
struct VaByteTables {
    float unit[256];
    uint8_t bin[256];
    VaByteTables()
    {
        for (int b = 0; b < 256; b++) {
            unit[b] = (float)b / 255.0f;
            // Byte 255 gives 8.0 and needs the limit to stay in bin 7; 127 falls in bin 3 and 128
            // in bin 4.
            bin[b] = (uint8_t)std::min(7, (int)(8.0f * unit[b]));
        }
    }
};
const VaByteTables s_vaBytes;

inline float VaLuma(const uint8_t* p)
{
    return 0.2126f * s_vaBytes.unit[p[0]] + 0.7152f * s_vaBytes.unit[p[1]] + 0.0722f * s_vaBytes.unit[p[2]];
}

// The chroma half of the change between two pixels: a shift of the colour
// balance counts whatever the brightness.
inline float VaChroma(const uint8_t* a, const uint8_t* b)
{
    const float dr = s_vaBytes.unit[a[0]] - s_vaBytes.unit[b[0]];
    const float dg = s_vaBytes.unit[a[1]] - s_vaBytes.unit[b[1]];
    const float db = s_vaBytes.unit[a[2]] - s_vaBytes.unit[b[2]];
    // Equal changes in all three channels cancel out, so a pure grey change gives 0. Red alone
    // rising by 0.5 gives 0.3 x 0.5 = 0.15.
    return 0.3f * (std::fabs(dr - dg) + std::fabs(db - dg));
}

// Logarithms make the difference of two values depend on their ratio, so dark scenes register
// changes too. The 0.01 keeps black finite, at about -4.6.
inline float VaLogLuma(const uint8_t* p) { return std::log(VaLuma(p) + 0.01f); }

} // namespace

void FeedFrame(VideoAnalyzer& a, int32_t index, float time, const uint8_t* pixels, int32_t width, int32_t height)
{
    std::vector<FrameAnalysis>& rows = a.trace.frames;
    if (index < 0 || (size_t)index >= rows.size())
        return;
    float* f = rows[(size_t)index].features;
    // Measures that are skipped further down, such as motion on the first frame, must read 0 and
    // not what an earlier feed left in the row.
    std::fill(f, f + FrameAnalysis::kFeatures, 0.0f);
    f[FrameAnalysis::kTime] = time;
    // Both sides must be positive: two negative sizes multiply to a pixel
    // count the buffer does not hold.
    if (width < 1 || height < 1 || !pixels) {
        // The row still counts as fed, with its time and zeros. a.prev stays as it was, so the
        // next frame's pixels are compared with the last real picture.
        a.processedFrames.store(index + 1, std::memory_order_release);
        return;
    }
    VideoAnalyzerPrevFrame& pv = a.prev;
    const size_t w = (size_t)width, h = (size_t)height, n = w * h;

    // One pass: luma, saturation, histograms and the two luma projections.
    pv.columnLuma.assign(w, 0.0f);
    pv.rowLuma.assign(h, 0.0f);
    int32_t bins[24] = {};
    double sumY = 0.0, sumSat = 0.0, sumR = 0.0, sumG = 0.0, sumB = 0.0;
    const uint8_t* p = pixels;
    for (size_t y = 0; y < h; y++) {
        float rowSum = 0.0f;
        float* col = pv.columnLuma.data();
        for (size_t x = 0; x < w; x++, p += 4) {
            const float r = s_vaBytes.unit[p[0]], g = s_vaBytes.unit[p[1]], b = s_vaBytes.unit[p[2]];
            const float luma = 0.2126f * r + 0.7152f * g + 0.0722f * b;
            const float mx = std::max(r, std::max(g, b)), mn = std::min(r, std::min(g, b));
            // Near black the division would blow up rounding noise or divide by zero, so such
            // pixels count as colourless.
            sumSat += mx > 0.001f ? (mx - mn) / mx : 0.0f;
            bins[s_vaBytes.bin[p[0]]]++;
            bins[8 + s_vaBytes.bin[p[1]]]++;
            bins[16 + s_vaBytes.bin[p[2]]]++;
            col[x] += luma;
            rowSum += luma;
            sumY += luma;
            sumR += r;
            sumG += g;
            sumB += b;
        }
        pv.rowLuma[y] = rowSum;
    }
    const double invN = 1.0 / (double)n;
    f[FrameAnalysis::kBrightness] = (float)(sumY * invN);
    f[FrameAnalysis::kSaturation] = (float)(sumSat * invN);
    const float meanR = (float)(sumR * invN), meanG = (float)(sumG * invN), meanB = (float)(sumB * invN);
    // Positive when red outweighs blue: means of 0.6, 0.5 and 0.4 give 0.2 / 0.55 = 0.36. The 0.3
    // keeps dark frames from swinging to the ends.
    const float temp = (meanR - meanB) / std::max(0.5f * meanG + 0.3f, 0.01f);
    f[FrameAnalysis::kColorTemp] = std::isnan(temp) ? -1.0f : std::clamp(temp, -1.0f, 1.0f);

    float histogram[24];
    for (int k = 0; k < 24; k++)
        histogram[k] = (float)((double)bins[k] * invN);
    // The bins are shares of the pixel count, so this works across a change of frame size, unlike
    // the pixel comparison below. Each channel can differ by at most 2, hence the 6: a cut from
    // black to white gives 1.
    if (pv.prevHistogram.size() == 24) {
        float diff = 0.0f;
        for (int k = 0; k < 24; k++)
            diff += std::fabs(histogram[k] - pv.prevHistogram[(size_t)k]);
        f[FrameAnalysis::kHistogramDiff] = diff / 6.0f;
    }

    const bool comparable = !pv.prevPixels.empty() && pv.prevWidth == width && pv.prevHeight == height &&
                            pv.prevPixels.size() == n * 4;
    if (comparable) {
        const int32_t sx = EstimateShift1D(pv.columnLuma.data(), w, pv.prevColumnLuma.data(),
                                           pv.prevColumnLuma.size(), std::max(4, width / 10));
        const int32_t sy = EstimateShift1D(pv.rowLuma.data(), h, pv.prevRowLuma.data(), pv.prevRowLuma.size(),
                                           std::max(4, height / 10));
        const double diag = std::sqrt((double)width * width + (double)height * height);
        // A shift of 8% of the diagonal counts as full camera motion. At 320 x 180 that is about
        // 29 pixels, so a shift of 10 gives 0.34.
        const double cam = std::sqrt((double)((int64_t)sx * sx + (int64_t)sy * sy)) / (0.08 * diag);
        f[FrameAnalysis::kCameraMotion] = std::isnan(cam) ? 0.0f : (float)std::min(1.0, cam);

        // Every second pixel of every second row, against the same place and
        // against where the camera shift says the content was.
        const uint8_t* prevPx = pv.prevPixels.data();
        double compSum = 0.0, plainSum = 0.0;
        int64_t compCount = 0, plainCount = 0;
        double cellSum[16] = {};
        int32_t cellCount[16] = {};
        for (int32_t y = 0; y < height; y += 2) {
            const int32_t ys = y + sy;
            const bool rowInside = ys >= 0 && ys < height;
            // The row of the 4 x 4 cell grid, 0..3 because y < height. At 320 x 180 the pixel
            // (200, 100) falls in row 2, column 2, which is cell 10.
            const int32_t cy = (4 * y) / height;
            for (int32_t x = 0; x < width; x += 2) {
                const size_t at = ((size_t)y * w + (size_t)x) * 4;
                const uint8_t* cur = pixels + at;
                const uint8_t* before = prevPx + at;
                const float logCur = VaLogLuma(cur);
                const float logBefore = VaLogLuma(before);
                plainSum += std::fabs(logCur - logBefore) + VaChroma(cur, before);
                plainCount++;
                const int32_t xs = x + sx;
                // Content that the camera has just brought into view has no earlier place to
                // compare with; it counts in the plain sum only.
                if (!rowInside || xs < 0 || xs >= width)
                    continue;
                float d;
                // Without a shift both comparisons meet the same pixel, so the logarithm already
                // taken serves again.
                if (sx == 0 && sy == 0) {
                    d = std::fabs(logCur - logBefore) + VaChroma(cur, before);
                } else {
                    const uint8_t* moved = prevPx + ((size_t)ys * w + (size_t)xs) * 4;
                    d = std::fabs(logCur - VaLogLuma(moved)) + VaChroma(cur, moved);
                }
                compSum += d;
                compCount++;
                const int32_t cell = cy * 4 + (4 * x) / width;
                cellSum[cell] += d;
                cellCount[cell]++;
            }
        }
        // kMotion is what remains once the camera shift is taken out, kFrameDiff the whole change.
        // The 3 is a scale, not a maximum: black turning white gives 4.62 / 3 = 1.54.
        f[FrameAnalysis::kMotion] = compCount > 0 ? (float)(compSum / (3.0 * (double)compCount)) : 0.0f;
        f[FrameAnalysis::kFrameDiff] = plainCount > 0 ? (float)(plainSum / (3.0 * (double)plainCount)) : 0.0f;

        double m[16];
        double largest = 0.0, S = 0.0, Q = 0.0, cx = 0.0, cy = 0.0;
        for (int k = 0; k < 16; k++) {
            m[k] = cellCount[k] > 0 ? cellSum[k] / (double)cellCount[k] : 0.0;
            largest = std::max(largest, m[k]);
            S += m[k];
            Q += m[k] * m[k];
            // Cell centres lie at 0.125, 0.375, 0.625 and 0.875, so kPanX and kPanY stay within
            // -0.75..0.75.
            cx += m[k] * ((double)(k % 4) + 0.5) / 4.0;
            cy += m[k] * ((double)(k / 4) + 0.5) / 4.0;
        }
        f[FrameAnalysis::kLocalMotionPeak] = (float)(largest / 3.0);
        if (S > 0.000001) {
            cx /= S;
            cy /= S;
            f[FrameAnalysis::kPanX] = (float)(2.0 * cx - 1.0);
            f[FrameAnalysis::kPanY] = (float)(2.0 * cy - 1.0);
            double moment = 0.0;
            for (int k = 0; k < 16; k++) {
                const double dx = ((double)(k % 4) + 0.5) / 4.0 - cx, dy = ((double)(k / 4) + 0.5) / 4.0 - cy;
                moment += m[k] * (dx * dx + dy * dy);
            }
            // Root mean square distance of the motion from its centre: 0 for a single cell, and
            // 0.395 / 0.4 = 0.99 when all 16 cells move alike.
            const double spread = std::min(1.0, std::sqrt(moment / S) / 0.4);
            f[FrameAnalysis::kSpatialSpread] = spread > 0.0 ? (float)spread : 0.0f;
        }
        if (Q > 1e-9) {
            // S x S / (16 x Q) is 1 for even motion and 1/16 for a single moving cell, so the mass
            // runs from 0 to 1 as motion concentrates. Two equal cells give 0.93.
            const double mass = (1.0 - S * S / (16.0 * Q)) * 16.0 / 15.0;
            f[FrameAnalysis::kForegroundMass] = std::isnan(mass) ? 0.0f : (float)std::clamp(mass, 0.0, 1.0);
        }
    }

    if (index > 0)
        f[FrameAnalysis::kBrightnessDelta] =
            f[FrameAnalysis::kBrightness] - rows[(size_t)index - 1].features[FrameAnalysis::kBrightness];

    // Keep this frame; the buffers keep their capacity from frame to frame.
    pv.prevHistogram.assign(histogram, histogram + 24);
    pv.prevPixels.assign(pixels, pixels + n * 4);
    // Swapped only after the shifts were estimated from both sides; the old buffers that come back
    // are overwritten by the next frame's assign.
    std::swap(pv.prevColumnLuma, pv.columnLuma);
    std::swap(pv.prevRowLuma, pv.rowLuma);
    pv.prevWidth = width;
    pv.prevHeight = height;
    // Stored last with release, so that the acquire load in DetectEvents also sees the finished
    // row.
    a.processedFrames.store(index + 1, std::memory_order_release);
}

/*
 * Measures how much blocks that sound together crowd the same frequency band and paints the result
 * as coloured cells. Each frame DrawHeatStrip compares a key (signature of the blocks, generation
 * counters, view, well) with that of its cached values, and only on a difference has
 * HeatStripValues rebuild them; HeatCellColour then turns each value into a colour. The cache sits
 * in function statics, so there is one for the whole program. Without the lock the results are not
 * read and the last values are drawn again.
 */
#include "ui/timeline/HeatStrip.h"

#include "model/Engine.h"
#include "model/ResultBlock.h"

#include <algorithm>
#include <cmath>
#include <cstring>

int64_t g_heatStripRecomputes = 0;

namespace {

constexpr uint64_t kHeatP = 0x100000001b3ull;

// Hashes the bit pattern, not the value: a NaN field then matches itself from frame to frame and
// does not force a rebuild each time.
uint64_t HeatBits(float v)
{
    uint32_t w;
    memcpy(&w, &v, sizeof w);
    return w;
}

// Per column, the running values Engine::SpectralDensityAt keeps per call.
struct HeatAccum {
    int count = 0;
    float largest[5] = {};
    float sum[5] = {};
};

} // namespace

uint64_t HeatStripSignature(const LayerList& results)
{
    uint64_t h = (uint64_t)results.size() ^ 0x14650fb0739d0383ull;
    for (const ResultBlock& r : results) {
        h = ((uint64_t)(2 - (int)r.muted) ^ h) * kHeatP;
        // Fields that HeatStripValues reads belong in this hash; one left out could change without
        // the strip noticing, unless a generation counter moved too.
        for (float v : {r.startTime, r.deconOffset, r.duration, r.weight, r.layerGain, r.userVolume})
            h = (h ^ HeatBits(v)) * kHeatP;
        h = (h ^ (uint64_t)(4 - (r.hasDeconGain ? 1 : 0))) * kHeatP;
        if (r.hasDeconGain)
            for (float v : r.deconGain)
                h = (h ^ HeatBits(v)) * kHeatP;
    }
    return h;
}

void HeatStripValues(const LayerList& results, float left, float width, float viewStart,
                     float viewSpan, std::vector<float>& out)
{
    out.clear();
    std::vector<float> times;
    // One time per 4 px, taken at the column's left edge: a 10 px well gives three columns. A
    // width of zero or less gives none, so the division never sees a zero width.
    for (float x = left; x < left + width; x += 4.0f)
        times.push_back((x - left) / width * viewSpan + viewStart);
    const size_t cols = times.size();
    if (cols == 0)
        return;
    out.assign(cols * 5, 0.0f);
    // The search below needs times in ascending order, which NaN would break, so one non-finite
    // time sends the whole strip through the slower call per column.
    for (float t : times)
        if (!std::isfinite(t)) {
            for (size_t c = 0; c < cols; c++)
                for (int b = 0; b < 5; b++)
                    out[c * 5 + (size_t)b] = eng.SpectralDensityAt(times[c], b, false);
            return;
        }

    // Each block adds itself to the columns it sounds at, blocks in results
    // order: every column sums the same terms in the same order as a call per
    // column would, so the values are equal, at the cost of one pass.
    static const float c[5] = {0.1f, 0.3f, 0.5f, 0.7f, 0.9f};
    std::vector<HeatAccum> acc(cols);
    for (const ResultBlock& r : results) {
        if (r.muted)
            continue;
        const float s = r.startTime + r.deconOffset;
        const float e = s + r.duration;
        // First column at or after the block's start. A block that begins and ends between two
        // columns fails the next test, as does one with a NaN end.
        size_t k = (size_t)(std::lower_bound(times.begin(), times.end(), s) - times.begin());
        if (k >= cols || !(times[k] < e))
            continue;
        // Weights 0..1 map to 0.1..0.9, the range of the band centres: weight 0.5 gives 0.5 and
        // peaks in band 2.
        const float o = 0.8f * r.weight + 0.1f;
        float v[5], vs = 0.0f;
        for (int b = 0; b < 5; b++) {
            const float d = c[b] - o;
            // The 0.03 floor gives even far bands a share and keeps the divisor vs above zero.
            v[b] = 0.97f * std::exp(-16.0f * d * d) + 0.03f;
            vs += v[b];
        }
        for (; k < cols; k++) {
            const float t = times[k];
            if (!(s <= t && t < e))
                break;
            float gain = 1.0f;
            bool decon = false;
            if (r.duration > 0.0f && r.hasDeconGain) {
                // The gain curve has 32 points over the duration. A quarter of the way in, x is
                // 7.75: three quarters of the way from point 7 to point 8. Holding i at 30 keeps i
                // + 1 inside the curve.
                const float x = (t - s) / r.duration * 31.0f;
                int i = (int)std::floor(x);
                i = i < 0 ? 0 : (i > 30 ? 30 : i);
                const float fr = x - (float)i;
                gain = r.deconGain[i] + (r.deconGain[i + 1] - r.deconGain[i]) * fr;
                decon = true;
            }
            HeatAccum& a = acc[k];
            a.count++;
            for (int b = 0; b < 5; b++) {
                float D = v[b] / vs * r.layerGain * r.userVolume;
                if (decon)
                    D *= gain;
                if (D > a.largest[b]) a.largest[b] = D;
                a.sum[b] += D;
            }
        }
    }
    for (size_t k = 0; k < cols; k++)
        for (int b = 0; b < 5; b++) {
            const HeatAccum& a = acc[k];
            // A lone block cannot crowd anything, and the loudness floor also rules out a division
            // by zero.
            if (a.count < 2 || a.largest[b] < 0.01f)
                continue;
            // What the other blocks add relative to the loudest: 0.4 and 0.2 give 0.6 / 0.4 - 1 =
            // 0.5, two equal ones give 1.
            const float v = a.sum[b] / a.largest[b] - 1.0f;
            out[k * 5 + (size_t)b] = v > 0.0f ? v : 0.0f;
        }
}

ImU32 HeatCellColour(float v)
{
    if (!(v >= 0.05f))
        return 0;
    // Saturates at 3. A value of 1.5 gives u = 0.5, so red 128, green 90, alpha 70.
    const float u = std::clamp(v / 3.0f, 0.0f, 1.0f);
    const int r = (int)(u * 255.0f + 0.5f), g = (int)((1.0f - u) * 180.0f + 0.5f), a = (int)(u * 60.0f + 40.0f);
    return IM_COL32(r, g, 0, a);
}

void DrawHeatStrip(ImDrawList* dl, ImVec2 innerMin, ImVec2 innerMax, float viewStart, float viewSpan, bool locked)
{
    static std::vector<float> s_hmCong;
    static uint64_t s_hmSig = 0;
    static int64_t s_hmGen = -1;
    static float s_hmViewStart = -1.0f, s_hmViewDur = -1.0f, s_hmX = -1.0f, s_hmW = -1.0f;
    const float left = innerMin.x, width = innerMax.x - innerMin.x;
    if (locked) {
        const uint64_t sig = HeatStripSignature(eng.results.View());
        const int64_t gen = ((int64_t)eng.resultsGen << 32) ^ (int64_t)(uint32_t)eng.layoutGen;
        if (sig != s_hmSig || gen != s_hmGen || viewStart != s_hmViewStart || viewSpan != s_hmViewDur ||
            left != s_hmX || width != s_hmW) {
            s_hmSig = sig;
            s_hmGen = gen;
            s_hmViewStart = viewStart;
            s_hmViewDur = viewSpan;
            s_hmX = left;
            s_hmW = width;
            HeatStripValues(eng.results.View(), left, width, viewStart, viewSpan, s_hmCong);
            g_heatStripRecomputes++;
        }
    }
    // Only the well is checked: after a view change without the lock, the old columns stay up
    // until a locked frame rebuilds them.
    if (left != s_hmX || width != s_hmW)
        return; // values of another well
    const float cellH = (innerMax.y - innerMin.y) / 5.0f;
    const size_t cols = s_hmCong.size() / 5;
    for (size_t c = 0; c < cols; c++) {
        const float x = left + 4.0f * (float)c;
        for (int b = 0; b < 5; b++) {
            const ImU32 col = HeatCellColour(s_hmCong[c * 5 + (size_t)b]);
            if (!col)
                continue;
            // Band 0 is the bottom row.
            const float y = innerMin.y + 2.0f + (float)(4 - b) * cellH;
            dl->AddRectFilled(ImVec2(x, y), ImVec2(std::min(x + 4.0f, innerMax.x), y + cellH), col);
        }
    }
}

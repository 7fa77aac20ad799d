/*
 * Draws a block's peak levels as a mirrored envelope with fade slopes, and separately works out
 * the weight a block is coloured by. DrawWaveform paints the background, builds a memo key from
 * what the body depends on, and runs DrawBody only when the memo has nothing to replay. DrawBody
 * takes its columns from WaveformColumns and writes the mesh directly. BlockColorWeight finds the
 * block's event and ranks its measured weight against the library's sorted weights through
 * WeightPercentileIn.
 */
#include "ui/timeline/WaveformDraw.h"

#include "library/LibraryState.h"
#include "model/Engine.h"
#include "platform/FloatOrder.h"
#include "platform/NumConv.h"
#include "ui/widgets/DrawMemo.h"
#include "ui/widgets/Palette.h"
#include "ui/widgets/Theme.h"

#include <imgui_internal.h>

#include <algorithm>
#include <cmath>

namespace {

ImU32 White(int alpha) { return IM_COL32(255, 255, 255, alpha); }

// First and end index of the peaks the visible span can reach, with two of
// slack either side for the interpolated columns at the edges.
void VisiblePeaks(int n, float visStart, float visEnd, int* lo, int* hi)
{
    // With n = 100 and 0.25 to 0.5 visible, the range is 23 to 52. Taking min and max accepts a
    // reversed span, and the result keeps 0 <= lo <= hi <= n, so hi - lo can be used as a length.
    const int first = Num::FloorToInt<int>((double)std::min(visStart, visEnd) * n);
    *lo = first < 2 ? 0 : std::min(first - 2, n);
    const int last = Num::CeilToInt<int>((double)std::max(visStart, visEnd) * n);
    *hi = std::max(*lo, (int)std::min((int64_t)last + 2, (int64_t)n));
}

// One memo serves all the waveforms drawn here, so the key must tell blocks apart by place, size
// and data.
DrawMemo& WaveMemo()
{
    static DrawMemo s_wfMemo;
    return s_wfMemo;
}

void DrawBody(ImDrawList* list, ImVec2 pos, ImVec2 size, const float* peaks, int n, float fadeIn, float fadeOut,
              bool muted, float visStart, float visEnd, float alpha)
{
    const float cy = pos.y + size.y * 0.5f;
    list->AddRectFilled(ImVec2(pos.x + 1, cy - 0.5f), ImVec2(pos.x + size.x - 1, cy + 0.5f), White(20));

    float x0[kWaveMaxColumns], amp[kWaveMaxColumns];
    const int w = WaveformColumns(peaks, n, size, fadeIn, fadeOut, visStart, visEnd, x0, amp);
    ImVec2 top[kWaveMaxColumns], bottom[kWaveMaxColumns];
    for (int i = 0; i < w; i++) {
        top[i] = ImVec2(pos.x + x0[i], cy - amp[i]);
        bottom[i] = ImVec2(pos.x + x0[i], cy + amp[i]);
    }

    const ImU32 fill = White(WaveScaledAlpha(muted ? 25 : 100, alpha));
    const ImVec2 uv = list->_Data->TexUvWhitePixel;
    // The reservation must match the quads written below exactly, because PrimQuadUV does not
    // check for room. Three columns make two quads: 12 indices and 8 vertices.
    list->PrimReserve((w - 1) * 6, (w - 1) * 4);
    for (int i = 0; i + 1 < w; i++)
        list->PrimQuadUV(top[i], top[i + 1], bottom[i + 1], bottom[i], uv, uv, uv, uv, fill);

    const ImU32 line = White(WaveScaledAlpha(muted ? 35 : 130, alpha));
    list->AddPolyline(top, w, line, ImDrawFlags_None, 0.8f);
    list->AddPolyline(bottom, w, line, ImDrawFlags_None, 0.8f);
}

void DrawFadeSlopes(ImDrawList* list, ImVec2 pos, ImVec2 size, float fadeIn, float fadeOut, bool muted,
                    float visStart, float visEnd)
{
    const float span = visEnd - visStart;
    // ppb is the whole block's width in pixels at this zoom. A 200 px rectangle showing 0.25 to
    // 0.75 gives 400, and bx then lies 100 px left of the rectangle, so the slopes stay fixed to
    // the block and not to its visible part.
    const float ppb = span > 0.0001f ? size.x / span : size.x;
    const float bx = pos.x - visStart * ppb;
    const float top = pos.y, bottom = pos.y + size.y;
    const ImU32 line = White(muted ? 20 : 50);
    const bool shade = (Col::Lane >> 24) != 0;
    if (fadeIn > 0 && fadeIn * ppb > 0.75f) {
        const float xi = bx + fadeIn * ppb, a = bx - 1.5f;
        // Filling the corner with the lane colour makes the block look cut away along the fade;
        // with a transparent lane colour only the line is drawn.
        if (shade) list->AddTriangleFilled(ImVec2(a, top), ImVec2(xi, top), ImVec2(a, bottom), Col::Lane);
        list->AddLine(ImVec2(xi + 0.5f, top + 0.5f), ImVec2(a + 0.5f, bottom + 0.5f), line, 1.0f);
    }
    if (fadeOut > 0 && fadeOut * ppb > 0.75f) {
        const float be = bx + ppb, xo = be - fadeOut * ppb, c = be + 1.5f;
        if (shade) list->AddTriangleFilled(ImVec2(xo, top), ImVec2(c, top), ImVec2(c, bottom), Col::Lane);
        list->AddLine(ImVec2(xo + 0.5f, top + 0.5f), ImVec2(c + 0.5f, bottom + 0.5f), line, 1.0f);
    }
}

} // namespace

ImU32 WaveInkOver(ImU32 colour, int alpha)
{
    // Relative luminance from roughly linear channels (a 2.2 power).
    auto lin = [](ImU32 c, int shift) {
        const float v = (float)((c >> shift) & 0xFF) / 255.0f;
        // Half intensity gives 0.225 here, close to the 0.218 of a true 2.2 power, without calling
        // pow.
        return v * v * (0.8f + 0.2f * v);
    };
    const float luminance = 0.2126f * lin(colour, IM_COL32_R_SHIFT) + 0.7152f * lin(colour, IM_COL32_G_SHIFT) +
                            0.0722f * lin(colour, IM_COL32_B_SHIFT);
    const int a = alpha < 0 ? 0 : alpha > 255 ? 255 : alpha;
    // Pure yellow has a luminance of about 0.93 and gets dark ink; a middle grey has about 0.23
    // and gets white.
    return luminance > 0.45f ? IM_COL32(20, 20, 24, a) : IM_COL32(255, 255, 255, a);
}

int WaveScaledAlpha(int base, float alpha)
{
    if (alpha >= 0.999f) return base;
    const float v = std::floor((float)base * alpha + 0.5f);
    if (!(v > 0.0f)) return 0; // NaN too
    return v >= 255.0f ? 255 : (int)v;
}

int WaveformColumns(const float* peaks, int n, ImVec2 size, float fadeIn, float fadeOut, float visStart,
                    float visEnd, float* x0, float* amplitude)
{
    float cw0 = 48.0f / std::max(1.0f, size.y);
    cw0 = std::isnan(cw0) ? 1.0f : std::clamp(cw0, 1.0f, 3.0f);
    const int w = Num::ClampToInt<int>((double)size.x / cw0, 2, kWaveMaxColumns);
    // The width is worked out again from the clamped count so the columns still span the
    // rectangle. A 24 px high, 300 px wide block asks for 2 px columns and gets 150; one 5000 px
    // wide and 48 px high stops at 2048 columns of about 2.44 px.
    const float cw = size.x / (float)w;
    const float cy = 0.44f * size.y;
    for (int i = 0; i < w; i++) {
        const float a = (float)i * cw, b = std::min(size.x, a + cw);
        const float t0 = visStart + (visEnd - visStart) * a / size.x;
        const float t1 = visStart + (visEnd - visStart) * b / size.x;
        const float mid = (t0 + t1) * 0.5f;
        float level = 0.0f;
        if ((t1 - t0) * (float)n < 1.0f) {
            // Fewer than one peak per column: blend the two nearest.
            float p = mid * (float)n - 0.5f;
            // A peak stands at the centre of its slice, hence the half subtracted above: mid 0.5
            // with n = 4 gives p = 1.5, an even blend of peaks 1 and 2. The clamp holds the first
            // and last level out to the block's ends.
            p = std::isnan(p) ? 0.0f : std::clamp(p, 0.0f, (float)(n - 1));
            const int k = (int)p, k1 = std::min(k + 1, n - 1);
            level = peaks[k] + (peaks[k1] - peaks[k]) * (p - (float)k);
        } else {
            // Zoomed out, a column takes the loudest peak it touches, so a short hit does not
            // vanish. With n = 1000, a column from 0.1 to 0.1025 reads peaks 100 to 102.
            const int lo = Num::ClampToInt<int>((double)t0 * n, 0, n - 1);
            int hi = std::min(Num::CeilToInt<int>((double)t1 * n), n);
            if (hi <= lo) hi = lo + 1;
            for (int k = lo; k < hi; k++) level = std::max(level, peaks[k]);
        }
        // The fade in is linear and the fade out squared: halfway through, the gains are 0.5 and
        // 0.25. Where the two overlap they multiply.
        float g = 1.0f;
        if (fadeIn > 0 && mid < fadeIn) g = mid / fadeIn;
        if (fadeOut > 0 && mid > 1.0f - fadeOut) {
            const float r = (1.0f - mid) / fadeOut;
            g *= r * r;
        }
        // Written so a NaN level gives the silent envelope.
        const float shown = level > 0.02f ? level : 0.02f;
        x0[i] = a;
        // The gain also scales the 0.02 floor, so silence shows as a thin band that still tapers
        // in a fade.
        amplitude[i] = g * shown * cy;
    }
    return w;
}

void DrawWaveform(ImDrawList* list, ImVec2 pos, ImVec2 size, ImU32 colour, const float* peaks, int n, float fadeIn,
                  float fadeOut, bool muted, float visStart, float visEnd, bool selected, float alpha, uint64_t key)
{
    if (Num::ToInt<int>(size.x) < 2) return;
    const ImVec2 end(pos.x + size.x, pos.y + size.y);
    const int bg = WaveScaledAlpha(muted ? 40 : selected ? 255 : 230, alpha);
    if (bg > 0) list->AddRectFilled(pos, end, Col::WithAlpha(colour, bg));
    // The slopes reach 1.5 px past the block and, when zoomed in, far beyond the rectangle, so
    // they rely on this clip.
    list->PushClipRect(pos, end, true);

    if (peaks && n > 0) {
        DrawMemoUse use;
        bool replayed = false;
        const bool memo = size.x >= 8.0f;
        if (memo) {
            int lo = 0, hi = 0;
            VisiblePeaks(n, visStart, visEnd, &lo, &hi);
            DrawMemoKey k;
            // colour and selected are left out because they affect only the background, which is
            // drawn outside the memo.
            k.AddListLook(list);
            k.Add((uint32_t)g_themeGen);
            k.AddFloat(pos.x);
            k.AddFloat(pos.y);
            k.AddFloat(size.x);
            k.AddFloat(size.y);
            k.AddFloat(fadeIn);
            k.AddFloat(fadeOut);
            k.AddFloat(visStart);
            k.AddFloat(visEnd);
            k.AddFloat(alpha);
            k.Add((uint32_t)n);
            k.Add(0xFFFFFFFFu);
            k.AddBool(muted);
            k.Add(0);
            k.Add((uint32_t)lo);
            k.Add((uint32_t)hi);
            // A non-zero key stands for the peaks' contents, so the caller has to change it
            // whenever the values behind the same pointer change. The closing 1 or 0 keeps the two
            // kinds of key apart.
            if (key != 0) {
                k.AddPointer(peaks);
                k.Add64(key);
                k.Add(1);
            } else {
                k.Add64(MemoContentHash(peaks + lo, (size_t)(hi - lo) * sizeof(float), kMemoSeedData));
                k.Add(0);
            }
            replayed = use.Begin(WaveMemo(), list, k);
        }
        if (!replayed) {
            DrawBody(list, pos, size, peaks, n, fadeIn, fadeOut, muted, visStart, visEnd, alpha);
            if (memo) use.End();
        }
    }

    DrawFadeSlopes(list, pos, size, fadeIn, fadeOut, muted, visStart, visEnd);
    list->PopClipRect();
}

float WeightPercentileIn(const float* dist, int count, float x)
{
    if (count < 32) return x;
    // Counts the weights strictly below x: with 33 in the list and 8 below, the result is 8 / 32 =
    // 0.25. dist must be sorted in the order LessNanLast defines.
    const int below = (int)(std::lower_bound(dist, dist + count, x, Num::LessNanLast<float>) - dist);
    return (float)below / (float)(count - 1);
}

namespace {

float Percentile(float x)
{
    // A weight that is not a number has not been measured.
    if (std::isnan(x)) return -1.0f;
    sfxLib.EnsureWeightDist();
    return WeightPercentileIn(sfxLib.weightDist.data(), (int)sfxLib.weightDist.size(), x);
}

// A measured weight as a percentile; one never measured (negative) as it is.
float MeasuredOrUnmeasured(float w) { return w < 0.0f ? w : Percentile(w); }

} // namespace

float BlockColorWeight(const ResultBlock& block)
{
    const std::vector<SyncEvent>& events = eng.events.View();
    if (block.eventIdx >= 0 && (size_t)block.eventIdx < events.size()) {
        const SyncEvent& ev = events[(size_t)block.eventIdx];
        if (ev.shape == ShapeType::Clip) return MeasuredOrUnmeasured(ev.clipWeight);
        if (ev.shape == ShapeType::Bed) {
            const size_t layers = std::min(ev.pinnedFiles.size(), ev.bedLayerWeight.size());
            for (size_t i = 0; i < layers; i++) {
                // The first layer that matches by id or by path wins. A Bed block matching no
                // layer returns -1 rather than falling back to the block's own weight.
                const bool byId = !block.fileId.empty() && i < ev.pinnedFileIds.size() &&
                                  ev.pinnedFileIds[i] == block.fileId;
                if (byId || ev.pinnedFiles[i] == block.filepath) return MeasuredOrUnmeasured(ev.bedLayerWeight[i]);
            }
            return -1.0f;
        }
    }
    // Only srcW is ranked; when it is negative or NaN, the block's weight is returned as it
    // stands.
    return block.srcW >= 0.0f ? Percentile(block.srcW) : block.weight;
}

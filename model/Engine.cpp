/*
 * Implements the session's own small services: healing bad times, labelling events, measuring how
 * crowded a frequency band is, sampling a weight curve for an alloy layer and finding a layer by
 * uid. Healing scans events and layers read-only and writes just the damaged records, so undo
 * tracking stays quiet. It takes the results mutex itself; the density and uid lookups walk the
 * results without locking, so their callers must keep the list stable meanwhile.
 */
#include "model/Engine.h"

#include "model/InitOrder.h"

#include <cctype>
#include <cmath>
#include <cstdio>

Engine eng TW_INIT_ORDER(TW_INIT_ENGINE);

float Engine::MaxSpan() const
{
    // A NaN, infinite or negative length counts as 0, so the limit stays finite: 30 s gives 90,
    // NaN gives 60.
    const float length = std::isfinite(totalDuration) && totalDuration > 0.0f ? totalDuration : 0.0f;
    return length + kSpanMargin;
}

void Engine::SanitizeResultTimes()
{
    std::lock_guard<std::recursive_mutex> lock(resultsMutex);
    // Read through the const view and take a writable record only to heal it,
    // so a pass that finds nothing marks nothing for undo.
    for (size_t i = 0; i < results.size(); i++) {
        const ResultBlock& seen = results.View()[i];
        const bool badStart = !std::isfinite(seen.startTime);
        const bool badDur = !std::isfinite(seen.duration) || seen.duration < 0.0f;
        const bool badOffset = !std::isfinite(seen.sourceOffset);
        const bool badFades = !std::isfinite(seen.fadeIn) || !std::isfinite(seen.fadeOut);
        if (!(badStart || badDur || badOffset || badFades))
            continue;
        ResultBlock& r = results[i];
        printf("[Engine] block '%s' had a non-finite time - healed to 0\n", r.name.c_str());
        if (badStart) r.startTime = 0.0f;
        if (!(std::isfinite(r.duration) && r.duration > 0.0f)) r.duration = 0.0f;
        if (badOffset) r.sourceOffset = 0.0f;
        if (!std::isfinite(r.fadeIn)) r.fadeIn = 0.0f;
        if (!std::isfinite(r.fadeOut)) r.fadeOut = 0.0f;
    }
    for (size_t i = 0; i < events.size(); i++) {
        const SyncEvent& seen = events.View()[i];
        const bool badTime = !std::isfinite(seen.time);
        const bool badDur = !std::isfinite(seen.duration) || seen.duration < 0.0f;
        const bool badSync = !std::isfinite(seen.syncOffset);
        if (!(badTime || badDur || badSync))
            continue;
        SyncEvent& ev = events[i];
        printf("[Engine] an event had a non-finite time - healed\n");
        if (badTime) ev.time = 0.0f;
        // Events fall back to 1 second, whereas layers fall back to 0. This precedes the offset
        // clamps below, which need a usable length: a NaN duration with offset 3 ends as duration
        // 1, offset 1.
        if (!(std::isfinite(ev.duration) && ev.duration > 0.0f)) ev.duration = 1.0f;
        if (badSync) ev.syncOffset = 0.0f;
        if (ev.syncOffset < 0.0f) ev.syncOffset = 0.0f;
        if (ev.syncOffset > ev.duration) ev.syncOffset = ev.duration;
    }
}

const char* Engine::DisplayName(const SyncEvent& ev) const
{
    // Four buffers used in turn keep up to four labels valid at once. Only the
    // UI thread asks for labels.
    static char s_buf[4][64];
    static int s_next = 0;
    char* out = s_buf[s_next];
    s_next = (s_next + 1) & 3;

    const size_t kMax = 62;
    size_t len = 0;
    int words = 0;
    const char* p = ev.keywords;
    // The end pointer bounds the scan even if the keyword array has no terminator.
    const char* end = ev.keywords + sizeof(ev.keywords);
    while (p < end && *p && words < 3 && len < kMax) {
        while (p < end && (*p == ' ' || *p == '\t' || *p == ',')) p++;
        if (p >= end || !*p) break;
        const char* w = p;
        while (p < end && *p && *p != ' ' && *p != '\t' && *p != ',') p++;
        // Words starting with + or - are skipped without using up one of the three places: "-rain,
        // metal door" gives "Metal Door".
        if (*w == '+' || *w == '-') continue;
        if (words > 0 && len < kMax) out[len++] = ' ';
        for (const char* c = w; c < p && len < kMax; c++)
            out[len++] = c == w ? (char)toupper((unsigned char)*c) : *c;
        words++;
    }
    out[len] = '\0';
    if (len > 0)
        return out;
    const bool user = ev.userShapeIdx >= 0 && ev.userShapeIdx < (int)userShapes.size();
    snprintf(out, sizeof(s_buf[0]), "%.63s", user ? userShapes[ev.userShapeIdx].name : ShapeName(ev.shape));
    return out;
}

float Engine::SpectralDensityAt(float t, int band, bool plainStart) const
{
    if (band < 0 || band > 4)
        return 0.0f;
    static const float c[5] = {0.1f, 0.3f, 0.5f, 0.7f, 0.9f};
    int count = 0;
    float largest = 0.0f, sum = 0.0f;
    for (const ResultBlock& r : results) {
        if (r.muted)
            continue;
        const float s = r.startTime + (plainStart ? 0.0f : r.deconOffset);
        if (!(s <= t && t < s + r.duration))
            continue;
        // Maps weight 0..1 onto the outer band centres, 0.1..0.9.
        const float o = 0.8f * r.weight + 0.1f;
        float v[5], vs = 0.0f;
        for (int k = 0; k < 5; k++) {
            const float d = c[k] - o;
            v[k] = 0.97f * std::exp(-16.0f * d * d) + 0.03f;
            vs += v[k];
        }
        // Dividing by the sum makes a layer's five shares add up to 1 before its gains apply. At
        // weight 0.5 the middle band gets about 0.44.
        float D = v[band] / vs * r.layerGain * r.userVolume;
        if (!plainStart && r.duration > 0.0f && r.hasDeconGain) {
            const float x = (t - s) / r.duration * 31.0f;
            int i = (int)std::floor(x);
            // Stopping at 30 keeps i + 1 inside the 32 gain points.
            i = i < 0 ? 0 : (i > 30 ? 30 : i);
            const float f = x - (float)i;
            D *= r.deconGain[i] + (r.deconGain[i + 1] - r.deconGain[i]) * f;
        }
        count++;
        if (D > largest) largest = D;
        sum += D;
    }
    if (count < 2 || largest < 0.01f)
        return 0.0f;
    // Measures what the other layers add relative to the loudest: levels 0.4 and 0.4 give 1, 0.4
    // and 0.1 give 0.25.
    const float v = sum / largest - 1.0f;
    return v > 0.0f ? v : 0.0f;
}

void Engine::FillAlloyCurve(const SyncEvent& ev, ResultBlock& block)
{
    const float a = block.duration;
    // Seconds from the event's beginning to the layer's. With time 10, offset 2, duration 4 and a
    // 2-second layer starting at 9, b is 1 and the samples run from 0.25 to 0.75 of the event's
    // curve.
    const float b = block.startTime - (ev.time - ev.syncOffset);
    const float D = ev.duration;
    for (int i = 0; i < 32; i++) {
        float u = i / 31.0f;
        if (D > 0.0f)
            u = (u * a + b) / D;
        float h = 0.0f;
        int g = 0;
        if (!std::isnan(u)) {
            h = (u < 0.0f ? 0.0f : (u > 1.0f ? 1.0f : u)) * 255.0f;
            g = (int)std::floor(h);
            // At u = 1, h is 255; holding g at 254 makes the interpolation land exactly on the
            // last point without reading past it.
            if (g > 254) g = 254;
        }
        const float w = ev.weight[g] + (ev.weight[g + 1] - ev.weight[g]) * (h - (float)g) + ev.weightOffset;
        block.alloyW[i] = w < 0.0f ? 0.0f : (w > 1.0f ? 1.0f : w);
    }
    block.hasAlloyW = true;
    block.alloyIntLead = ev.shape != ShapeType::Spot;
}

int Engine::ResultIndexOfUid(int32_t uid) const
{
    for (size_t i = 0; i < results.size(); i++)
        if (results[i].uid == uid)
            return (int)i;
    return -1;
}

#include "ui/events/ClipGeom.h"

#include "audio/cache/AudioMixerState.h"
#include "model/Engine.h"

#include <algorithm>
#include <cmath>
#include <mutex>

namespace {

float Finite(float v) { return std::isfinite(v) ? v : 0.0f; }

float EffectiveOffset(const SyncEvent& ev, float fileLength)
{
    const float off = std::max(Finite(ev.clipSourceOffset), 0.0f);
    return fileLength > 0.0f ? std::min(off, fileLength) : off;
}

} // namespace

float ClipSpeed(float rate) { return std::isfinite(rate) ? std::clamp(rate, 0.25f, 4.0f) : 1.0f; }

float ClipRegionLength(const SyncEvent& ev, float fileLength, float minimum)
{
    const float off = EffectiveOffset(ev, fileLength);
    const float left = fileLength > 0.0f ? fileLength - off : 300.0f;
    const float d = ev.clipSourceDuration;
    const float len = (d > 0.0f && d <= left) ? d : left; // NaN is not positive
    return std::max(len, minimum);
}

ClipGeom ClipGeomOf(const SyncEvent& ev, float fileLength, float minimum)
{
    ClipGeom g;
    g.sourceOffset = EffectiveOffset(ev, fileLength);
    g.sourceLength = ClipRegionLength(ev, fileLength, minimum);
    g.speed = ClipSpeed(ev.clipPitchRate);
    g.timelineStart = ev.time - ev.syncOffset;
    g.reverse = ev.clipReverse;
    return g;
}

ClipBase ClipBaseOf(const SyncEvent& ev, float fileLength, float minimum)
{
    const ClipGeom g = ClipGeomOf(ev, fileLength, minimum);
    ClipBase b;
    b.sourceOffset = g.sourceOffset;
    b.sourceLength = g.sourceLength;
    b.speed = g.speed;
    b.timelineStart = g.timelineStart;
    b.reverse = g.reverse;
    const float len = g.sourceLength / g.speed;
    b.sync = std::isnan(ev.syncOffset) ? 0.0f : std::clamp(ev.syncOffset, 0.0f, len);
    b.fadeIn = ev.clipFadeIn;
    b.fadeOut = ev.clipFadeOut;
    return b;
}

void ClipTrimEdge(SyncEvent& ev, const ClipGeom& g, float syncAtPress, bool head, float delta, float fileLength,
                  float sessionLength)
{
    const float sp = ClipSpeed(g.speed);
    const float r = g.sourceLength / sp;
    const float s = std::isnan(syncAtPress) ? 0.0f : std::clamp(syncAtPress, 0.0f, std::max(r, 0.0f));
    // The file position under the mark: it must stay under the mark.
    const double mark = g.reverse ? (double)g.sourceOffset + g.sourceLength - (double)s * sp
                                  : (double)g.sourceOffset + (double)s * sp;
    const double fileEnd = fileLength > 0.0f ? (double)fileLength : (double)g.sourceOffset + g.sourceLength + 300.0;
    const double before = std::max((double)g.sourceOffset, 0.0);
    const double after = std::max(fileEnd - ((double)g.sourceOffset + g.sourceLength), 0.0);
    // A forward clip's head is the region's start in the file; a reversed
    // clip's head is its end.
    const double room = head == !g.reverse ? before : after;
    double d = std::isfinite(delta) ? (double)delta : 0.0;
    double off = g.sourceOffset, len = g.sourceLength, start = g.timelineStart;
    if (head) {
        const double lo = -std::min(std::max((double)g.timelineStart, 0.0), room / sp);
        const double hi = std::max((double)r - kClipMinTrim, 0.0);
        d = std::clamp(d, std::min(lo, 0.0), hi);
        start += d;
        if (!g.reverse)
            off += d * sp;
        len -= d * sp;
    } else {
        const double lo = -std::max((double)r - kClipMinTrim, 0.0);
        const double hi = std::min(room / sp, std::max((double)sessionLength - ((double)g.timelineStart + r), 0.0));
        d = std::clamp(d, lo, std::max(hi, 0.0));
        len += d * sp;
        if (g.reverse)
            off -= d * sp;
    }
    off = std::max(off, 0.0);
    len = std::max(len, (double)kClipMinTrim * sp);
    const double dur = len / sp;
    double sync = g.reverse ? (off + len - mark) / sp : (mark - off) / sp;
    sync = std::isnan(sync) ? 0.0 : std::clamp(sync, 0.0, dur);
    ev.clipSourceOffset = (float)off;
    ev.clipSourceDuration = (float)len;
    ev.duration = (float)dur;
    ev.syncOffset = (float)sync;
    ev.time = (float)(start + sync);
    const float cap = 0.45f * ev.duration;
    if (ev.clipFadeIn >= 0.0f)
        ev.clipFadeIn = std::min(ev.clipFadeIn, cap);
    if (ev.clipFadeOut >= 0.0f)
        ev.clipFadeOut = std::min(ev.clipFadeOut, cap);
}

void ClipPlaceAtMark(SyncEvent& ev, const ClipGeom& g, float t)
{
    const float sp = ClipSpeed(g.speed);
    if (std::isnan(t)) {
        ev.syncOffset = 0.0f;
        ev.duration = g.sourceLength / sp;
        return;
    }
    float off = g.sourceOffset, len = g.sourceLength;
    t = std::clamp(t, 0.0f, len / sp);
    if (t > ev.time) {
        // The clip would start before the session: its head goes.
        const float cut = std::clamp((t - ev.time) * sp, 0.0f, std::max(len - kClipMinTrim * sp, 0.0f));
        if (!g.reverse)
            off += cut;
        len -= cut;
        t = ev.time;
    }
    ev.duration = len / sp;
    ev.syncOffset = std::clamp(t, 0.0f, ev.duration);
    ev.clipSourceOffset = off;
    ev.clipSourceDuration = len;
}

void SyncClipFadesToMixer(int eventIndex)
{
    std::lock_guard<std::recursive_mutex> results(eng.resultsMutex);
    const LayerList& rs = eng.results.View();
    std::lock_guard<std::mutex> lock(mixer.cacheMutex);
    for (size_t i = 0; i < mixer.blocks.size(); i++) {
        const CachedAudio& b = mixer.blocks[i];
        if (b.eventIndex != eventIndex)
            continue;
        const ResultBlock* r = nullptr;
        if (b.resultIndex >= 0 && b.resultIndex < (int)rs.size() && rs[(size_t)b.resultIndex].uid == b.uid)
            r = &rs[(size_t)b.resultIndex];
        else
            for (const ResultBlock& c : rs)
                if (c.uid == b.uid) {
                    r = &c;
                    break;
                }
        if (!r)
            continue;
        if (i < mixer.blockFadeIn.size())
            mixer.blockFadeIn[i] = r->fadeIn;
        if (i < mixer.blockFadeOut.size())
            mixer.blockFadeOut[i] = r->fadeOut;
    }
}

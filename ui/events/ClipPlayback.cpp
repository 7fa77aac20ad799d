/*
 * Rewrites a clip's speed and direction around its sync mark, and passes a speed to the mixer's
 * cached blocks while it is being changed. ClipSetPlayback locates the mark in the file with the
 * old speed and direction, then derives the new region, duration, sync offset and fades from that
 * place. ClipLivePitch leaves the event alone and sets the live fields of its blocks, under the
 * results mutex and then the cache mutex. ClipPlayOf and ApplyClipPlay copy the playback fields
 * out and back.
 */
#include "ui/events/ClipPlayback.h"

#include "audio/cache/AudioMixerState.h"
#include "model/Engine.h"

#include <algorithm>
#include <cmath>
#include <mutex>

bool ClipPlay::operator==(const ClipPlay& o) const
{
    return clipSourceOffset == o.clipSourceOffset && clipSourceDuration == o.clipSourceDuration &&
           syncOffset == o.syncOffset && time == o.time && duration == o.duration && clipFadeIn == o.clipFadeIn &&
           clipFadeOut == o.clipFadeOut && clipPitchRate == o.clipPitchRate && clipReverse == o.clipReverse;
}

ClipPlay ClipPlayOf(const SyncEvent& ev)
{
    ClipPlay p;
    p.clipSourceOffset = ev.clipSourceOffset;
    p.clipSourceDuration = ev.clipSourceDuration;
    p.syncOffset = ev.syncOffset;
    p.time = ev.time;
    p.duration = ev.duration;
    p.clipFadeIn = ev.clipFadeIn;
    p.clipFadeOut = ev.clipFadeOut;
    p.clipPitchRate = ev.clipPitchRate;
    p.clipReverse = ev.clipReverse;
    return p;
}

// Writes back the fields ClipPlayOf read. Both functions and operator== must cover the same
// fields, or a restored clip would keep part of its changed state.
void ApplyClipPlay(SyncEvent& ev, const ClipPlay& p)
{
    ev.clipSourceOffset = p.clipSourceOffset;
    ev.clipSourceDuration = p.clipSourceDuration;
    ev.syncOffset = p.syncOffset;
    ev.time = p.time;
    ev.duration = p.duration;
    ev.clipFadeIn = p.clipFadeIn;
    ev.clipFadeOut = p.clipFadeOut;
    ev.clipPitchRate = p.clipPitchRate;
    ev.clipReverse = p.clipReverse;
}

void ClipSetPlayback(SyncEvent& ev, float fileLength, float speed, bool reverse, const ClipBase* base)
{
    const ClipBase b = base ? *base : ClipBaseOf(ev, fileLength);
    const float s = ClipSpeed(speed);
    const float k = ClipSpeed(b.speed);
    const double h = b.sourceOffset;
    double u = std::max(b.sourceLength, kClipMinRegion);
    // Sync offset in timeline seconds, held within the old length u / k. NaN is tested first
    // because clamp would pass it through.
    const double g = std::isnan(b.sync) ? 0.0 : std::clamp((double)b.sync, 0.0, u / k);
    float fi = b.fadeIn, fo = b.fadeOut;
    if (reverse != b.reverse) {
        // The clip's ends change places, and so do its fades; an automatic
        // fade is fixed at what it was, since the new ends' automatic values
        // would differ.
        const float autoIn = std::min(0.05f * (float)(u / k), 0.05f);
        const float autoOut = std::min(0.02f * (float)(u / k), 0.01f);
        // Kept because fi is overwritten before fo takes the old fade-in.
        const float oldIn = fi;
        fi = fo >= 0.0f ? fo : autoIn;
        fo = oldIn >= 0.0f ? oldIn : autoOut;
    }
    // A fade covers the same sound at the new speed.
    if (fi >= 0.0f)
        fi *= k / s;
    if (fo >= 0.0f)
        fo *= k / s;

    // The mark as a file position. With h = 2, u = 4, k = 1 and g = 1, a forward clip has its mark
    // at 3; at speed 2 the new offset is (3 - 2) / 2 = 0.5, while reversed at speed 1 it is (6 -
    // 3) / 1 = 3.
    const double mark = b.reverse ? h + u - g * k : h + g * k;
    double off = h;
    double c = reverse ? (h + u - mark) / s : (mark - h) / s;
    c = std::isnan(c) ? 0.0 : std::clamp(c, 0.0, u / s);
    double dur = u / s;
    const double time = std::isfinite(ev.time) ? (double)ev.time : 0.0;
    // Timeline seconds times s give file seconds. With c = 3, time = 1, s = 1 and u = 4, the cut
    // is 2, leaving a 2 s clip marked at 1.
    if (c > time) {
        // The clip would start before the session: its head goes.
        const double cut = std::clamp((c - time) * s, 0.0, std::max(u - (double)kClipMinTrim * s, 0.0));
        // A forward clip's head is the region's start; a reversed one's is its end.
        if (!reverse)
            off += cut;
        u -= cut;
        dur = u / s;
        c = std::clamp(time, 0.0, dur);
    }
    ev.clipPitchRate = s;
    ev.clipReverse = reverse;
    ev.syncOffset = std::isnan(c) ? 0.0f : (float)c;
    ev.duration = (float)dur;
    ev.clipSourceOffset = (float)off;
    ev.clipSourceDuration = (float)u;
    // At 45 % each, the two stored fades cannot overlap; a negative fade stays automatic.
    const float cap = 0.45f * ev.duration;
    ev.clipFadeIn = fi >= 0.0f ? std::min(fi, cap) : fi;
    ev.clipFadeOut = fo >= 0.0f ? std::min(fo, cap) : fo;
}

void ClipLivePitch(int eventIndex, float speed)
{
    if (eventIndex < 0 || (size_t)eventIndex >= eng.events.size() || !std::isfinite(speed))
        return;
    // Held to the end, since first points into the results.
    std::lock_guard<std::recursive_mutex> results(eng.resultsMutex);
    const LayerList& rs = eng.results.View();
    const ResultBlock* first = nullptr;
    for (const ResultBlock& r : rs)
        if (r.eventIdx == eventIndex) {
            first = &r;
            break;
        }
    if (!first || !std::isfinite(first->startTime) || !std::isfinite(first->duration))
        return;
    g_clipLiveEi = eventIndex;
    const bool playing = mixer.playing.load(std::memory_order_relaxed);
    std::lock_guard<std::mutex> lock(mixer.cacheMutex);
    for (size_t i = 0; i < mixer.blocks.size(); i++) {
        CachedAudio& b = mixer.blocks[i];
        if (b.eventIndex != eventIndex)
            continue;
        if (!b.liveEdit) {
            b.liveEdit = true;
            b.liveInit = false;
            b.liveXfade = 0;
            mixer.NoteBlockMovedLocked(i); // its window follows the live edit now
        }
        // The cached audio already contains varRate, so only the remaining ratio is applied:
        // rendered at 2 and wanted at 1 gives 0.5.
        const float rendered = std::isfinite(b.varRate) && b.varRate > 0.0f ? b.varRate : 1.0f;
        b.liveRate = std::clamp(speed / rendered, 0.25f, 4.0f);
        b.liveOffset = (double)first->startTime - (double)b.start;
        b.liveLength = std::max(first->duration, 0.0f);
        if (!playing) {
            // Nothing is sounding: the block takes the new place at once
            // instead of crossfading into it.
            b.liveInit = true;
            b.liveCurRatio = b.liveRate;
            b.liveCurOffset = b.liveOffset;
            b.liveCurLength = b.liveLength;
            b.liveXfade = 0;
        }
    }
}

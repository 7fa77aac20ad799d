/*
 * Fits selected sound events to a re-edited picture: where the cut map drops or shifts old frames,
 * an event is trimmed, closed up or split into several. ConformRebuildOldFrames must fill the
 * map's per-frame table first, because ConformPiecesOf walks it to turn a span of old time into
 * pieces with a place in new time. ConformFitToCut carries each event back to the old timeline,
 * groups its pieces into new events, and cuts gain curves, source ranges and fades to match.
 * Result copies are gathered aside under the results lock and swapped in at the end, before the
 * audio cache is renewed.
 */
#include "conform/ConformFit.h"

#include "conform/ConformHistory.h"
#include "conform/ConformView.h"
#include "conform/PictureFingerprint.h"
#include "model/EditCommands.h"
#include "model/Engine.h"
#include "model/PictureServices.h"
#include "model/RenderCacheServices.h"
#include "model/ResultBlock.h"
#include "model/SyncEvent.h"
#include "model/UIState.h"
#include "model/Undo.h"
#include "platform/NumConv.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <string>
#include <unordered_set>

using PictureConform::ConformMap;
using PictureConform::Region;

namespace {

// A zero denominator gives 0 instead of dividing, and ConformPiecesOf treats a rate of 0 as
// nothing to map.
double FitRate(const ConformMap& map) { return map.fps.den != 0 ? (double)map.fps.num / (double)map.fps.den : 0.0; }

void FitStatus(const std::string& text)
{
    ui.statusText = text;
    ui.statusSeconds = 5.0f;
}

// One event to be made from a candidate.
struct FitGroup {
    // In new-timeline order of joining: each piece starts within half a frame of where the one
    // before it ends.
    std::vector<ConformPiece> pieces;
    std::vector<std::pair<double, double>> kept; // seconds from the old span's start
    double newStart = 0.0;
    double keptLength = 0.0;
    // Set by the first piece that overlaps the span; that piece alone fixes newStart, later ones
    // just add to kept and keptLength.
    bool started = false;
    bool hasSync = false;
    // Sync point on the new timeline, meaningful only while hasSync is true.
    double syncNew = 0.0;
};

// The region whose new range holds frame f; -1 when none.
int32_t FitRegionAt(const ConformMap& map, int64_t f)
{
    const auto& regions = map.regions;
    auto it = std::upper_bound(regions.begin(), regions.end(), f,
                               [](int64_t v, const Region& r) { return v < (int64_t)r.newStart; });
    if (it == regions.begin())
        return -1;
    --it;
    return f < (int64_t)it->newEnd ? (int32_t)(it - regions.begin()) : -1;
}

// Point k of the 128 reads the old curve over [from, from + length) of an
// old duration.
void FitResampleFillGain(const float* old, float* out, double from, double length, double oldDuration)
{
    constexpr int kPoints = 128;
    // Without a usable old duration there is no position to read, so the first value is held
    // across the whole curve.
    if (!(oldDuration > 0.0)) {
        std::fill(out, out + kPoints, old[0]);
        return;
    }
    for (int k = 0; k < kPoints; ++k) {
        // A cut of 4 s starting 2 s into an 8 s result gives 0.25 for point 0, which is position
        // 31.75: a quarter of point 31 plus three quarters of point 32.
        double x = (from + length * k / (kPoints - 1)) / oldDuration;
        x = std::clamp(std::isfinite(x) ? x : 0.0, 0.0, 1.0) * (kPoints - 1);
        // Capped at the last but one point so that old[j + 1] stays in the array; at the very end
        // t becomes 1 and the last point is read.
        const int j = std::min((int)std::floor(x), kPoints - 2);
        const double t = x - j;
        out[k] = (float)(old[j] * (1.0 - t) + old[j + 1] * t);
    }
}

} // namespace

// Two frames long, but at most 40 ms: 60 fps gives about 33 ms, while 25 fps would give 80 ms and
// is held to 40. An unknown rate also gets 40 ms.
double ConformCutFade(double fps) { return fps > 0.0 ? std::min(2.0 / fps, 0.04) : 0.04; }

// Gives each old frame at most one owning region. A frame goes to the first claimant, so the order
// of the passes is the priority: primary matches, then replaced regions. Matched regions that are
// not primary own nothing and just mark their frames as reused.
void ConformRebuildOldFrames(ConformMap& map)
{
    const int32_t frames = std::max(map.oldMovie.frames, 0);
    map.oldFrameRegion.assign((size_t)frames, -1);
    map.oldFrameReused.assign((size_t)frames, 0);
    auto claim = [&](size_t k) {
        const Region& r = map.regions[k];
        // Region bounds are cut to the old movie's length, since they index the tables directly.
        for (int32_t o = std::max(r.oldStart, 0); o < std::min(r.oldEnd, frames); ++o)
            if (map.oldFrameRegion[(size_t)o] < 0)
                map.oldFrameRegion[(size_t)o] = (int32_t)k;
    };
    for (size_t k = 0; k < map.regions.size(); ++k)
        if (map.regions[k].type == Region::Matched && map.regions[k].primary)
            claim(k);
    for (size_t k = 0; k < map.regions.size(); ++k)
        if (map.regions[k].type == Region::ReplacedSameTiming || map.regions[k].type == Region::ReplacedRetimed)
            claim(k);
    for (const Region& r : map.regions)
        if (r.type == Region::Matched && !r.primary)
            for (int32_t o = std::max(r.oldStart, 0); o < std::min(r.oldEnd, frames); ++o)
                map.oldFrameReused[(size_t)o] = 1;
}

// Maps old-timeline seconds [start, end) to runs of old frames that stay consecutive in the new
// picture. Frames with no owner, or in a retimed replacement, break a run and are left out. Reads
// oldFrameRegion, so ConformRebuildOldFrames has to run first; returns nothing for an empty span
// or unknown rate.
std::vector<ConformPiece> ConformPiecesOf(const ConformMap& map, double oldOff, double start, double end, double newOff)
{
    std::vector<ConformPiece> pieces;
    const double fps = FitRate(map);
    if (map.fps.den == 0 || !(start < end) || !(fps > 0.0))
        return pieces;
    if (!std::isfinite(newOff))
        newOff = oldOff;
    // Rounded outward so that frames partly covered by the span are visited; close() trims the
    // pieces back to the exact times.
    const int64_t f0 = Num::ClampToInt<int64_t>(std::floor((start - oldOff) * fps), INT32_MIN, INT32_MAX);
    const int64_t f1 = Num::ClampToInt<int64_t>(std::ceil((end - oldOff) * fps), INT32_MIN, INT32_MAX);
    const int64_t last = std::min<int64_t>(map.oldMovie.frames, f1);

    bool open = false;
    int64_t r0 = 0, q0 = 0, m = 0;
    auto close = [&](int64_t r1) {
        if (!open)
            return;
        open = false;
        const double h0 = oldOff + (double)r0 / fps, h1 = oldOff + (double)r1 / fps;
        // The run is in whole frames but the span need not be. At 25 fps with both offsets 0, a
        // run from old frame 25 to new frame 35 and a start of 1.01 s gives newStart 0.01 + 1.4 =
        // 1.41.
        const double o0 = std::max(h0, start), o1 = std::min(h1, end);
        if (o1 > o0 + 1e-9)
            pieces.push_back({o0, o1, o0 - h0 + (double)q0 / fps + newOff});
    };
    for (int64_t i = std::max<int64_t>(f0, 0); i < last; ++i) {
        const int32_t k = (size_t)i < map.oldFrameRegion.size() ? map.oldFrameRegion[(size_t)i] : -1;
        if (k < 0 || (size_t)k >= map.regions.size() || map.regions[(size_t)k].type == Region::ReplacedRetimed) {
            close(i);
            continue;
        }
        // Continuity is judged by the new frame number, not by region: neighbouring regions with
        // equal offsets stay one piece, while a step from offset 0 to 10 closes the run and opens
        // another.
        const int64_t n = std::llround((double)map.regions[(size_t)k].offset + (double)i);
        if (open && n != m + 1)
            close(i);
        if (!open) {
            open = true;
            r0 = i;
            q0 = n;
        }
        m = n;
    }
    close(last);

    // Sound ahead of the first picture frame has no frame to follow, so it travels with the first
    // piece. A span starting 0.5 s before the picture moves both oldStart and newStart back by 0.5
    // s.
    if (!pieces.empty() && start < oldOff && pieces.front().oldStart <= oldOff + 1e-9) {
        const double d = pieces.front().oldStart - start;
        pieces.front().oldStart = start;
        pieces.front().newStart -= d;
    }
    // Likewise, sound running past the last picture frame stays on the last piece, provided that
    // piece reaches the picture's end.
    const double pictureEnd = oldOff + (double)map.oldMovie.frames / fps;
    if (!pieces.empty() && end > pictureEnd && pieces.back().oldEnd >= pictureEnd - 1e-9)
        pieces.back().oldEnd = end;
    return pieces;
}

// Reads a curve of n points over the kept ranges laid end to end, so dropped time vanishes from
// it. out must not overlap curve, which is still being read while out is written. Fewer than two
// points leaves out untouched.
void ConformResampleCurve(const float* curve, int n, const std::vector<std::pair<double, double>>& kept,
                          double oldLength, float* out)
{
    if (n < 2)
        return;
    double total = 0.0;
    for (const auto& r : kept)
        total += r.second - r.first;
    if (kept.empty() || !(oldLength > 0.0)) {
        std::fill(out, out + n, curve[0]);
        return;
    }
    for (int i = 0; i < n; ++i) {
        // With kept ranges 0-2 and 6-8 of a length of 10 and n = 5, point 3 lies 3 s into the kept
        // 4 s: 1 s into the second range, position 7, so 2.8 on the curve.
        double e = (double)i * total / (double)(n - 1);
        // Fallback for rounding that leaves e just beyond the last range.
        double position = kept.back().second;
        for (const auto& r : kept) {
            const double length = r.second - r.first;
            if (length + 1e-12 >= e) {
                position = r.first + e;
                break;
            }
            e -= length;
        }
        double g = position / oldLength;
        g = std::clamp(std::isfinite(g) ? g : 0.0, 0.0, 1.0) * (n - 1);
        const int j = std::min((int)std::floor(g), n - 2);
        const double t = g - j;
        out[i] = (float)(curve[j] * (1.0 - t) + curve[j + 1] * t);
    }
}

void ConformFitToCut()
{
    ConformMap map;
    double off = 0.0, oldOff = 0.0;
    // The history map describes one particular picture at one offset, so both must still match.
    // The offset is compared after rounding to float, and the negated test also turns away a NaN.
    if (eng.conformHistory.empty() || !PictureLoaded() || ui.videoPath.empty() ||
        !ConformFromHistory(eng.conformHistory.back(), map, off, &oldOff) ||
        map.newMovie.file != PictureFingerprint::FileName(ui.videoPath) ||
        !(std::fabs((double)PictureOffset() - (double)(float)off) <= 0.001)) {
        FitStatus("Fit to Cut works on the picture of the last update");
        return;
    }
    ConformRebuildOldFrames(map);
    const double fps = FitRate(map);
    // Shared tolerance: gaps up to this size still join, groups no longer than this are dropped,
    // and smaller length changes count as none.
    const double halfFrame = 0.5 / fps;
    const double cutFade = ConformCutFade(fps);

    std::vector<int32_t> candidates;
    for (int32_t i : ui.selectedEvents) // ascending
        if (i >= 0 && (size_t)i < eng.events.size() && (eng.events.View()[(size_t)i].conformFlags & 0x001))
            candidates.push_back(i);
    if (candidates.empty())
        return;

    // Comes after the empty-selection exit and before the first edit, so one undo step covers the
    // whole batch.
    PushUndo();
    std::string reason;
    // Keeps just the first reason, which is shown if no event could be fitted.
    auto refuse = [&reason](const char* why) {
        if (reason.empty())
            reason = why;
    };
    int32_t fitted = 0, became = 0;
    std::unordered_set<int32_t> fittedEvents;
    {
        // Results before the cache mutex, the order build threads take them in.
        std::lock_guard<std::recursive_mutex> resultsLock(eng.resultsMutex);
        EventsPushGuard guard;
        // Held aside so that the results list does not change during the loop and the indices in
        // own stay valid.
        LayerList copies;
        for (int32_t idx : candidates) {
            if (idx < 0 || (size_t)idx >= eng.events.size()) {
                refuse("no such event");
                continue;
            }
            // A copy, because the first new event overwrites this slot and push_back may move the
            // storage while later ones are still built from it.
            const SyncEvent ev = eng.events.View()[(size_t)idx];
            // The small addition keeps a time on a frame boundary from falling into the frame
            // before when the product lands a hair low.
            const int64_t syncFrame = (int64_t)std::floor(((double)ev.time - off) * fps + 1e-6);
            const int32_t at = FitRegionAt(map, syncFrame);
            if (at < 0 || map.regions[(size_t)at].type == Region::ReplacedRetimed ||
                map.regions[(size_t)at].type == Region::New) {
                refuse("its sync point is in new picture");
                continue;
            }
            // Region offset in seconds: 12 frames at 24 fps is 0.5 s.
            const double shift = (double)map.regions[(size_t)at].offset * (double)map.fps.den / (double)map.fps.num;
            if (ev.sceneLink >= 0) {
                refuse("a scene's background follows its scene");
                continue;
            }
            bool madeToLength = ev.alloy || ev.shape == ShapeType::Fill || ev.shape == ShapeType::Scatter ||
                                ev.shape == ShapeType::Bed;
            std::vector<size_t> own;
            const auto& results = eng.results.View();
            for (size_t r = 0; r < results.size(); ++r)
                if (results[r].eventIdx == idx) {
                    own.push_back(r);
                    madeToLength |= results[r].procMode != ProcMode::Plain &&
                                    results[r].procMode != ProcMode::TransientAligned;
                }
            if (madeToLength) {
                refuse("its sound is made to its length - rebuild it to the new cut");
                continue;
            }

            // Distance from the old timeline to the event's present place, taken from the region
            // under its sync point. Subtracting it puts event and results back in old time, the
            // time ConformPiecesOf expects.
            const double delta = off - oldOff + shift;
            double spanStart = (double)ev.time - ev.syncOffset - delta;
            double spanEnd = spanStart + ev.duration;
            // Results may reach outside the event, so the span grows to cover them.
            for (size_t r : own) {
                const double t1 = (double)results[r].startTime - delta;
                spanStart = std::min(spanStart, t1);
                spanEnd = std::max(spanEnd, t1 + results[r].duration);
            }
            const double oldSync = (double)ev.time - delta;
            const std::vector<ConformPiece> pieces = ConformPiecesOf(map, oldOff, spanStart, spanEnd, off);
            if (pieces.empty()) {
                refuse("its picture was removed");
                continue;
            }

            std::vector<FitGroup> groups;
            for (const ConformPiece& p : pieces) {
                // Pieces that touch in the new picture become one event with a hole closed: old
                // 0-2 and 3-5 landing on 0-2 and 2-4 join. A clip reads one continuous source
                // range, so each of its pieces becomes its own event.
                const bool joins = ev.shape != ShapeType::Clip && !groups.empty() &&
                                   std::fabs(groups.back().pieces.back().newStart + groups.back().pieces.back().oldEnd -
                                             groups.back().pieces.back().oldStart - p.newStart) <= halfFrame;
                if (!joins)
                    groups.emplace_back();
                groups.back().pieces.push_back(p);
            }
            std::vector<FitGroup> survivors;
            for (FitGroup& g : groups) {
                for (const ConformPiece& p : g.pieces) {
                    const double a = std::max(p.oldStart, spanStart), b = std::min(p.oldEnd, spanEnd);
                    if (b <= a + 1e-9)
                        continue;
                    if (!g.started) {
                        g.started = true;
                        g.newStart = a - p.oldStart + p.newStart;
                    }
                    g.kept.emplace_back(a - spanStart, b - spanStart);
                    g.keptLength += b - a;
                    // The end is exclusive, so a sync point exactly on a cut belongs to the piece
                    // after it.
                    if (a - 1e-9 <= oldSync && oldSync < b) {
                        g.hasSync = true;
                        g.syncNew = oldSync - p.oldStart + p.newStart;
                    }
                }
                if (g.keptLength > halfFrame)
                    survivors.push_back(std::move(g));
            }
            if (survivors.size() == 1 && survivors[0].pieces.size() == 1 && pieces.size() == 1 &&
                std::fabs(survivors[0].keptLength - ev.duration) < halfFrame) {
                refuse("it already fits");
                continue;
            }
            if (survivors.empty()) {
                refuse("its picture was removed");
                continue;
            }

            // Spans all survivors of this event: the first copy of a result keeps its uid and
            // further copies draw new ones, so no uid appears twice.
            std::unordered_set<int32_t> usedUids;
            for (size_t k = 0; k < survivors.size(); ++k) {
                const FitGroup& g = survivors[k];
                SyncEvent ne = ev;
                ne.duration = (float)g.keptLength;
                // A part without the original sync point is timed by its own start.
                ne.syncOffset = g.hasSync ? (float)(g.syncNew - g.newStart) : 0.0f;
                ne.time = (float)(g.newStart + ne.syncOffset);
                ConformResampleCurve(ev.weight.data(), kCurvePoints, g.kept, ev.duration, ne.weight.data());
                ConformResampleCurve(ev.intensity.data(), kCurvePoints, g.kept, ev.duration, ne.intensity.data());
                if (ev.hasTraceGain)
                    ConformResampleCurve(ev.traceGain.data(), kCurvePoints, g.kept, ev.duration, ne.traceGain.data());
                if (ev.shape == ShapeType::Clip) {
                    const double rate =
                        std::isfinite(ev.clipPitchRate) ? std::clamp((double)ev.clipPitchRate, 0.25, 4.0) : 1.0;
                    const double r0 = g.kept.front().first;
                    // Reversed playback starts at the source's far end, so the offset grows by
                    // what was cut from the tail. Keeping 2-5 of 10 s at rate 1 adds 2 forwards
                    // but 5 reversed.
                    if (ev.clipReverse)
                        ne.clipSourceOffset += (float)std::max(0.0, rate * (ev.duration - r0 - g.keptLength));
                    else
                        ne.clipSourceOffset += (float)(rate * r0);
                    ne.clipSourceDuration = (float)(rate * g.keptLength);
                    // Only edges made by a cut get the short fade; an untouched edge keeps the
                    // clip's own.
                    if (r0 > 1e-6)
                        ne.clipFadeIn = (float)cutFade;
                    if (g.kept.back().second < ev.duration - 1e-6)
                        ne.clipFadeOut = (float)cutFade;
                }
                // Clears the bit by which candidates are chosen, so a second run passes over this
                // event.
                ne.conformFlags &= ~0x001;
                ne.conformSig = 0;
                int32_t target = idx;
                // The first part reuses the event's slot and the rest go at the end, so the
                // indices of the remaining candidates do not shift.
                if (k == 0) {
                    eng.events[(size_t)idx] = ne;
                } else {
                    target = (int32_t)eng.events.size();
                    eng.events.push_back(std::move(ne));
                }

                for (size_t r : own) {
                    const ResultBlock& src = eng.results.View()[r];
                    const double t1 = (double)src.startTime - delta, t2 = t1 + src.duration;
                    // Source seconds per timeline second, used to turn trims of the block into
                    // trims of its source.
                    const double rate = src.sourceDuration > 0.0f && src.duration > 0.0f
                                            ? (double)src.sourceDuration / (double)src.duration
                                            : 1.0;
                    for (const ConformPiece& p : g.pieces) {
                        const double a = std::max(p.oldStart, t1), b = std::min(p.oldEnd, t2);
                        if (!(b - a > 1e-6))
                            continue;
                        ResultBlock c = src;
                        if (!usedUids.insert(src.uid).second)
                            c.uid = g_nextResultUid.fetch_add(1);
                        const double d = b - a;
                        c.eventIdx = target;
                        c.startTime = (float)(a - p.oldStart + p.newStart);
                        c.duration = (float)d;
                        if (src.reversed)
                            c.sourceOffset += (float)std::max(0.0, (t2 - b) * rate);
                        else
                            c.sourceOffset += (float)((a - t1) * rate);
                        c.sourceDuration = (float)(d * rate);
                        // Trimming the head brings the sync point nearer to the block's start; it
                        // goes negative when the cut head contained it.
                        c.audioSyncOffset -= (float)((a - t1) * rate);
                        // A cut edge fades over at most a quarter of the piece, an original edge
                        // over at most half, so the two fades cannot overlap even in a very short
                        // piece.
                        c.fadeIn = (float)(a > t1 + 1e-6 ? std::min(0.25 * d, cutFade)
                                                          : std::min(0.5 * d, (double)src.fadeIn));
                        if (t2 - 1e-6 > b) {
                            c.fadeOut = (float)std::min(0.25 * d, cutFade);
                            c.xfadeOut = false;
                        } else {
                            c.fadeOut = (float)std::min(0.5 * d, (double)src.fadeOut);
                        }
                        if (src.hasFillGain)
                            FitResampleFillGain(src.fillGain.data(), c.fillGain.data(), a - t1, d, src.duration);
                        copies.push_back(std::move(c));
                    }
                }
            }
            fittedEvents.insert(idx);
            fitted++;
            became += (int32_t)survivors.size();
        }
        if (fitted > 0) {
            // The fitted events' results give way to their copies, which go last.
            auto& list = eng.results.Edit();
            // Erasing must precede the insert: copies for the first part carry the same event
            // index and would be removed too.
            list.erase(std::remove_if(list.begin(), list.end(),
                                      [&](const ResultBlock& r) { return fittedEvents.count(r.eventIdx) != 0; }),
                       list.end());
            list.insert(list.end(), std::make_move_iterator(copies.begin()), std::make_move_iterator(copies.end()));
            eng.resultsGen++;
        }
        // Leaving the guard points every cached block at its event again.
    }
    if (eng.built) {
        // A cut result that kept its uid would keep its old block too, cut
        // short without the fade at the cut: every fitted event renders anew.
        for (int32_t idx : fittedEvents)
            TakeEventAudio(idx);
        SyncCacheAfterStateRestore();
        ReseatMixerPlayhead(ui.playhead);
    }
    ui.projectModified = true;

    char text[256];
    // The second number counts the events that replaced the fitted ones: one event split in three
    // reads "1 event, now 3".
    if (fitted > 0)
        std::snprintf(text, sizeof text, "Fit to the cut: %d event%s, now %d", (int)fitted, fitted == 1 ? "" : "s",
                      (int)became);
    else
        std::snprintf(text, sizeof text, "Nothing to fit: %s", reason.empty() ? "already fits" : reason.c_str());
    FitStatus(text);
    if (g_conformView.valid)
        ConformRefreshCounts();
}

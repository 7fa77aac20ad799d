/*
 * Turns a conform map into the spans, marks and wording of the review overlay, all held in one
 * global view. ConformBuildView converts map frames to timeline seconds, words each region that
 * needs a look, merges neighbours and puts the finished view in place with a single move.
 * ConformRefreshCounts then adds the event counts and the summary from that view and the session's
 * flagged events, so it has to run after a build.
 */
#include "conform/ConformView.h"

#include "model/Engine.h"
#include "model/Timecode.h"
#include "platform/NumConv.h"

#include <cmath>
#include <cstdint>
#include <cstdio>

ConformView g_conformView;

namespace {

// "%d:%02d" of whole minutes and seconds; lengths the frame rate cannot give
// (NaN, negative, absurd) read as 0 rather than overflow.
std::string ViewMinSec(double seconds)
{
    // Clamped before the split, so both casts to int fit; 125 seconds reads "2:05".
    const int64_t s = Num::ClampToInt<int64_t>(seconds, 0, INT32_MAX);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%d:%02d", (int)(s / 60), (int)(s % 60));
    return buf;
}

} // namespace

std::string ConformTC(double seconds)
{
    // A session rate of zero or below falls back to 25, so the formatter gets a usable rate.
    const double fps = eng.fps > 0.0f ? (double)eng.fps : 25.0;
    // The clamp applies after the start is added: -2 seconds in a session starting at 3600 still
    // reads as 3598.
    const double t = seconds + (double)eng.startTC;
    char buf[32];
    Timecode::FormatSeconds(t > 0.0 ? t : 0.0, fps, eng.dropFrame, buf, sizeof buf);
    return buf;
}

void ConformBuildView(const PictureConform::ConformMap& map, double oldOffset, double newOffset,
                      const std::string& path)
{
    using PictureConform::Region;
    // Starting from a fresh view also resets the event counts and turns shown back on.
    ConformView v;
    v.valid = true;
    v.dismissed = false;
    v.picturePath = path;
    // Used for lengths only, which read 0 without a rate.
    const double fps = map.fps.den != 0 ? (double)map.fps.num / (double)map.fps.den : 0.0;
    // A map without a rate has no times: every frame sits at its offset.
    auto seconds = [&](int32_t f) {
        return map.fps.num != 0 ? (double)f * (double)map.fps.den / (double)map.fps.num : 0.0;
    };
    auto newTime = [&](int32_t f) { return (float)(seconds(f) + newOffset); };
    auto oldTime = [&](int32_t f) { return seconds(f) + oldOffset; };

    std::vector<ConformView::Span> spans;
    for (const Region& r : map.regions) {
        ConformView::Span s;
        s.start = newTime(r.newStart);
        s.end = newTime(r.newEnd);
        if (r.type == Region::ReplacedSameTiming) {
            s.text = "Shot replaced in place (VFX or another take) - check the sync";
        } else if (r.type == Region::ReplacedRetimed) {
            s.text = "Shot replaced at a different length - check the sync";
        } else if (r.type == Region::New) {
            const double len = fps > 0.0 ? (double)((int64_t)r.newEnd - r.newStart) / fps : 0.0;
            s.emphasis = true;
            s.text = "New picture, " + ViewMinSec(len) + " - nothing here yet";
            v.newSeconds += (float)len;
        } else if (r.type == Region::Matched && r.primary && r.suspect) {
            // Suspect is tested before ambiguous, so a region with both gets this text.
            s.text = "The picture differs here (another take?) - check the sync";
        } else if (r.type == Region::Matched && r.primary && r.ambiguous) {
            s.text = "Timing uncertain in a near-still shot - check the sync";
        } else {
            // Firm matches and non-primary ones leave no span.
            continue;
        }
        spans.push_back(std::move(s));
    }
    // Neighbouring checks of one kind read as one place to look.
    for (ConformView::Span& s : spans) {
        // Checks at 10-12 s and 12-15 s with equal text become one of 10-15 s. New picture stays
        // apart because its text states its own length.
        if (!s.emphasis && !v.spans.empty()) {
            ConformView::Span& last = v.spans.back();
            if (!last.emphasis && std::fabs(last.end - s.start) <= 1e-4f && last.text == s.text) {
                last.end = s.end;
                continue;
            }
        }
        v.spans.push_back(std::move(s));
    }

    for (const PictureConform::ChangePoint& c : map.changePoints) {
        const float t = newTime(c.newFrame);
        v.changeTimes.push_back(t);
        if (!c.removed)
            continue;
        const double len = fps > 0.0 ? (double)((int64_t)c.oldEnd - c.oldStart) / fps : 0.0;
        // The mark sits at new picture time, while its text gives old picture times.
        v.marks.push_back({t, "Removed here: old " + ConformTC(oldTime(c.oldStart)) + " - " +
                                  ConformTC(oldTime(c.oldEnd)) + " (" + ViewMinSec(len) + ")"});
    }
    v.changes = (int32_t)v.changeTimes.size();
    g_conformView = std::move(v);
}

void ConformRefreshCounts()
{
    ConformView& v = g_conformView;
    v.toCheck = 0;
    v.removedEvents = 0;
    for (const SyncEvent& e : eng.events.View()) {
        if (e.conformFlags == 0)
            continue;
        // An event with this bit counts as removed only, whatever other flags it has.
        if (e.conformFlags & 0x80)
            v.removedEvents++;
        else
            v.toCheck++;
    }
    char buf[128];
    std::snprintf(buf, sizeof buf, "Picture updated - %d change%s, %s new", (int)v.changes, v.changes == 1 ? "" : "s",
                  ViewMinSec(v.newSeconds).c_str());
    v.summary = buf;
    // Counts of zero are left out of the summary.
    if (v.toCheck != 0)
        v.summary += ", " + std::to_string(v.toCheck) + " to check";
    if (v.removedEvents != 0)
        v.summary += ", " + std::to_string(v.removedEvents) + " removed";
}

/*
 * Answers where a moment of the old picture lands in the new one, by reading a finished map
 * without changing it. A frame is looked up in the per-frame table, which leads to its region, and
 * the region's offset or stretch gives the new frame. Flags then tell how far that answer can be
 * relied on, the last of them by joining neighbouring regions into one continuous run and
 * measuring how far the event reaches past it.
 */
#include "conform/ConformMap.h"

#include "platform/FloatOrder.h"
#include "platform/NumConv.h"

#include <cmath>

namespace PictureConform {

bool ConformMap::Identity() const
{
    if (status != Ok || !removed.empty() || regions.empty())
        return false;
    // A same-timing replacement at offset 0 moves nothing, yet its picture differs, so it fails
    // here too.
    for (const Region& r : regions)
        if (r.type != Region::Matched || r.offset != 0)
            return false;
    return true;
}

bool SortLess(double a, double b) { return Num::LessNanLast(a, b); }

// A region an event's run may grow through: its picture is the old picture
// kept at one offset.
static bool MapRunMember(const Region& r)
{
    return r.type == Region::ReplacedSameTiming || (r.type == Region::Matched && r.primary);
}

static bool MapRunJoins(const Region& earlier, const Region& later)
{
    // Both sides must touch: equal offsets with other material between the two regions still mean
    // an edit.
    return MapRunMember(earlier) && MapRunMember(later) && earlier.offset == later.offset &&
           earlier.newEnd == later.newStart && earlier.oldEnd == later.oldStart;
}

EventMapping MapEvent(const ConformMap& map, double frame, double startFrame, double endFrame, const Params& params)
{
    EventMapping m;
    const int32_t count = (int32_t)map.regions.size();
    if (std::isnan(frame)) {
        m.outside = true;
        return m;
    }

    // Before the old movie or past its end: carried by the outermost usable region.
    if (frame < 0.0 || frame >= (double)map.oldMovie.frames) {
        const bool before = frame < 0.0;
        int32_t pick = -1;
        for (int32_t i = 0; i < count; ++i) {
            const Region& r = map.regions[(size_t)i];
            if (!MapRunMember(r))
                continue;
            // The earliest old start serves frames before the movie, the latest old end those past
            // it; on a tie the lower index stays.
            if (pick < 0 || (before ? r.oldStart < map.regions[(size_t)pick].oldStart
                                    : r.oldEnd > map.regions[(size_t)pick].oldEnd))
                pick = i;
        }
        if (pick < 0) {
            m.outside = true;
            return m;
        }
        m.region = pick;
        m.delta = map.regions[(size_t)pick].offset;
        // With offset 24, frame -10 lands on 14. The result can be negative and is not clamped
        // here.
        m.newFrame = frame + m.delta;
        m.flags = Extrapolated;
        return m;
    }

    const int32_t f = Num::FloorToInt<int32_t>(frame);
    // A table shorter than the old movie reads as -1, so the frame comes back outside.
    const int32_t entry = f >= 0 && (size_t)f < map.oldFrameRegion.size() ? map.oldFrameRegion[(size_t)f] : -1;
    if (entry < 0 || entry >= count) {
        m.outside = true;
        // removedIndex stays -1 when no removed range holds the frame.
        for (size_t i = 0; i < map.removed.size(); ++i)
            if (f >= map.removed[i].oldStart && f < map.removed[i].oldEnd) {
                m.removedIndex = (int32_t)i;
                break;
            }
        return m;
    }

    const Region& R = map.regions[(size_t)entry];
    m.region = entry;
    if (R.type == Region::ReplacedRetimed) {
        const int32_t oldLen = R.oldEnd - R.oldStart;
        const double L = oldLen >= 2 ? (double)oldLen : 1.0;
        // Linear stretch: old 100 to 110 onto new 200 to 220 puts frame 105 at 200 + 20 * 5 / 10 =
        // 210. L is at least 1, so an empty old range cannot divide by zero.
        m.newFrame = R.newStart + (double)(R.newEnd - R.newStart) * (frame - R.oldStart) / L;
        m.flags = Retimed;
    } else {
        m.newFrame = frame + R.offset;
        if (R.type == Region::ReplacedSameTiming)
            m.flags = Replaced;
        else if (R.type == Region::Matched) {
            if (R.ambiguous)
                m.flags |= Ambiguous;
            if (R.suspect) {
                if (R.reasons & kReasonEdlFlagged)
                    m.flags |= EdlSuspect;
                // Reasons 0x80 alone give only EdlSuspect, 0x81 gives both flags, and a suspect
                // region with no reason bits still gets Suspect.
                if ((R.reasons & ~kReasonEdlFlagged) != 0 || R.reasons == 0)
                    m.flags |= Suspect;
            }
        }
    }
    m.delta = m.newFrame - frame;
    if ((size_t)f < map.oldFrameReused.size() && map.oldFrameReused[(size_t)f])
        m.flags |= Reused;

    // The continuous run around R, and how far the event reaches past it.
    int32_t s = entry, e = entry;
    // A retimed region has no single offset to share, so it stands as a run of its own.
    if (R.type != Region::ReplacedRetimed) {
        while (s > 0 && MapRunJoins(map.regions[(size_t)s - 1], map.regions[(size_t)s]))
            --s;
        while (e + 1 < count && MapRunJoins(map.regions[(size_t)e], map.regions[(size_t)e + 1]))
            ++e;
    }
    const Region& S = map.regions[(size_t)s];
    const Region& E = map.regions[(size_t)e];
    double head = 0.0, tail = 0.0;
    // A run that opens both movies has no edit before it, so an early start is no crossing.
    // Otherwise, with S.oldStart 100 and the default tolerance of 6, a start at 94 passes and one
    // at 93 is flagged.
    if (!(S.newStart == 0 && S.oldStart == 0))
        head = std::fmax(0.0, (double)S.oldStart - startFrame);
    if (!(E.newEnd == map.newMovie.frames && E.oldEnd == map.oldMovie.frames))
        tail = std::fmax(0.0, endFrame - (double)E.oldEnd);
    if (head > (double)params.editTolerance || tail > (double)params.editTolerance)
        m.flags |= CrossesEdit;
    return m;
}

} // namespace PictureConform

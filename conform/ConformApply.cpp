/*
 * Carries a session over to a new cut of its picture: scenes, sync events and their results move
 * to where their old frames went, and those whose picture is gone are parked after the end.
 * ConformMakeRoom and ConformIndexResults do the slow reading ahead into a ConformPrep,
 * ConformApplyToSession makes the change, and ConformFinishApply does the curve jobs and
 * signatures it was told to leave. They share the engine state, so list indexes hold only while
 * those lists keep their order. The map counts frames and the session float seconds; oldOff and
 * newOff say where each picture starts.
 */
#include "conform/ConformApply.h"

#include "conform/EdlConform.h"
#include "conform/FrameFeatures.h"
#include "model/EditCommands.h"
#include "model/Engine.h"
#include "model/ResultBlock.h"
#include "model/SceneEdits.h"
#include "model/SyncEvent.h"
#include "model/UIState.h"
#include "platform/NumConv.h"
#include "platform/Seams.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <utility>

using PictureConform::ConformMap;
using PictureConform::Region;

namespace {

// A zero denominator gives 0, which the fps > 0.0 tests take as no rate.
double ApplyRate(const ConformMap& map)
{
    return map.fps.den == 0 ? 0.0 : (double)map.fps.num / (double)map.fps.den;
}

// Frames of the map to seconds of shift: frames x den / num, 0 without a rate.
double ApplyFramesToSeconds(const ConformMap& map, double frames)
{
    // Working from the fraction keeps rates such as 24000/1001 exact: 24 frames make 1.001 s.
    return map.fps.num == 0 ? 0.0 : frames * (double)map.fps.den / (double)map.fps.num;
}

// What became of one scene.
struct ApplyScene {
    // Times before the apply. The session's scene is overwritten early, while re-laying its
    // backgrounds still needs these.
    double oldIn = 0.0, oldOut = 0.0;
    double shift = 0.0; // of the part that keeps the scene
    // Moved by one shift without being cut; parts stays empty and its background events simply
    // follow.
    bool movedWhole = false;
    bool lengthChanged = false;
    // No part of its picture survived. The scene and its events stay put until everything else is
    // placed, then go after the end.
    bool removed = false;
    std::vector<ConformScenePart> parts;
    // For a cut scene, partScenes[p] is the scene number that shows parts[p]. The numbers hold
    // until the scenes are sorted.
    std::vector<int32_t> partScenes;
};

// An unlinked event whose picture is gone. Events with the same removedIndex are parked together
// as one run; an index outside map.removed is allowed and means the range's times are not known.
struct ApplyPark {
    int32_t event = 0;
    int32_t removedIndex = -1;
};

// A run of consecutive new frames, end exclusive, and the old frames it shows. The old bounds are
// doubles because a retimed region can start or end a run between two old frames.
struct SceneOwn {
    int64_t first = 0, end = 0; // new frames; a scene's overhang may reach far
    bool same = false;
    double oldStart = 0.0, oldEnd = 0.0;
};

// True when every new frame of [from, to) lies in a New region or in none.
bool ApplyOnlyNewPicture(const ConformMap& map, int64_t from, int64_t to)
{
    if (from >= to)
        return true;
    // The region holding `from` starts at or before it, so the search goes one past and steps
    // back. This needs the regions sorted by newStart.
    auto it = std::upper_bound(map.regions.begin(), map.regions.end(), from,
                               [](int64_t f, const Region& r) { return f < r.newStart; });
    if (it != map.regions.begin())
        --it;
    // Regions without new frames cannot interrupt a gap and are passed over.
    for (; it != map.regions.end() && it->newStart < to; ++it)
        if (it->type != Region::New && it->newEnd > from && it->newStart < to && it->newEnd > it->newStart)
            return false;
    return true;
}


// Room for `need` events. Copied while other threads may still read the
// list (nobody else writes it); only the swap needs the cache mutex, unless
// the prep keeps the old list for the blocks that read its curves.
void ConformGrowEvents(size_t need, ConformPrep& prep)
{
    if (eng.events.capacity() >= need)
        return;
    auto room = std::make_shared<std::vector<SyncEvent>>();
    room->reserve(need);
    room->insert(room->end(), eng.events.View().begin(), eng.events.View().end());
    // The old list lives on in eventsBefore, so pointers and references into it stay good for as
    // long as the prep is kept.
    if (prep.keepEvents) {
        eng.events.swap(*room);
        prep.eventsBefore.push_back(std::move(room));
        return;
    }
    // Declared after room, so it is released first and the old list is freed outside it.
    EventsPushGuard guard;
    eng.events.swap(*room);
}

// How far a session time (float seconds) may lie from a frame's edge and
// still count as on it: a float second is good to half its step, about half
// a millisecond at three hours. A millisecond, or the step itself where the
// time is later still.
double ApplyEdgeSeconds(double seconds)
{
    // Up to three hours (10800 s) the step is just under a millisecond, so 1e-3 is returned; at
    // 20000 s the step is 1/512 s and is returned instead. A time that is not finite also gives
    // 1e-3.
    const float t = std::fabs((float)seconds);
    const double step = std::isfinite(t) ? (double)std::nextafter(t, INFINITY) - (double)t : 0.0;
    return std::max(1e-3, step);
}

// A scene wholly off the old picture moves as one; any other is cut into
// the parts its picture went to.
bool ApplyMovesWhole(const ConformMap& map, double oldIn, double oldOut, double oldOff)
{
    const double fps = ApplyRate(map);
    // With the old picture at 0 and 100 frames at 25 fps, the picture ends at 4 s, and a scene
    // starting at 3.9995 s already counts as off it. A scene that merely overhangs an end is not
    // outside and gets cut.
    const bool outside = oldOut <= oldOff + ApplyEdgeSeconds(oldOut) ||
                         oldIn >= oldOff + map.oldMovie.frames / fps - ApplyEdgeSeconds(oldIn);
    return fps > 0.0 && map.oldMovie.frames >= 1 && outside;
}

// The results of each event, found without searching: results of event e
// are items[start[e] .. start[e + 1]).
struct ApplyResults {
    // start holds one entry more than there are events, so the last event's range has an end too.
    std::vector<int32_t> start, items;
};

ApplyResults ApplyResultIndex(ConformPrep* prep)
{
    // A prepared index fits only while the event count is the one it was built for. It is moved
    // out and the prep's copy emptied, so it can be used once; a null prep forces a fresh count.
    if (prep && prep->resultStart.size() == eng.events.size() + 1) {
        ApplyResults index;
        index.start = std::move(prep->resultStart);
        index.items = std::move(prep->resultItems);
        prep->resultStart.clear();
        prep->resultItems.clear();
        return index;
    }
    // One walk over the results: each is large, the event numbers are not.
    const auto& results = eng.results.View();
    const size_t events = eng.events.size();
    std::vector<int32_t> owner(results.size());
    for (size_t i = 0; i < results.size(); ++i)
        owner[i] = results[i].eventIdx;
    ApplyResults index;
    index.start.assign(events + 1, 0);
    // Counts go one slot ahead so that the running sum turns them into starts. Three results owned
    // by events 1, 0, 1 give start = 0, 1, 3 and items = 1, 0, 2.
    for (int32_t e : owner)
        if (e >= 0 && (size_t)e < events)
            ++index.start[(size_t)e + 1];
    for (size_t e = 0; e < events; ++e)
        index.start[e + 1] += index.start[e];
    index.items.resize((size_t)index.start[events]);
    // A copy serves as the next free slot per event, leaving start untouched. Walking the results
    // in list order keeps each event's items ascending.
    std::vector<int32_t> fill(index.start.begin(), index.start.end() - 1);
    for (size_t i = 0; i < owner.size(); ++i) {
        const int32_t e = owner[i];
        if (e >= 0 && (size_t)e < events)
            index.items[(size_t)fill[(size_t)e]++] = (int32_t)i;
    }
    return index;
}

// Adds d seconds to an event's time and its results' starts.
void ApplyMove(int32_t event, float d, const ApplyResults& resultsOf)
{
    eng.events[(size_t)event].time += d;
    // Events appended after the index was built have no range in it; for them only the event
    // itself moves.
    if ((size_t)event + 1 < resultsOf.start.size())
        for (int32_t k = resultsOf.start[(size_t)event]; k < resultsOf.start[(size_t)event + 1]; ++k)
            eng.results[(size_t)resultsOf.items[(size_t)k]].startTime += d;
}

} // namespace

// Hashes an event's timing, curves, shape and scale. The scene link and conform flags are left
// out, so renumbering scenes or flagging the event does not change its signature. ConformSigsOf
// must feed the same fields in the same order, or the two would disagree.
uint64_t ConformSigOf(const SyncEvent& e)
{
    uint64_t h = 0x14650fb0739d0383ull;
    const auto bytes = [&h](const void* p, size_t n) {
        const unsigned char* b = (const unsigned char*)p;
        for (size_t i = 0; i < n; ++i) {
            h ^= b[i];
            h *= 0x100000001b3ull;
        }
    };
    bytes(&e.time, 4);
    bytes(&e.duration, 4);
    bytes(&e.syncOffset, 4);
    bytes(e.weight.data(), sizeof(float) * e.weight.size());
    bytes(e.intensity.data(), sizeof(float) * e.intensity.size());
    // Widened to four bytes so the hash does not depend on the size of the enum.
    const int32_t shape = (int32_t)e.shape;
    bytes(&shape, 4);
    bytes(&e.intensityScale, 4);
    // 0 is kept free because events without a current signature carry conformSig = 0.
    return h == 0 ? 1 : h;
}

// Writes to out[i] the value ConformSigOf gives for events[i]. Ten events make two rounds of four
// and two single calls. out needs room for n values.
void ConformSigsOf(const SyncEvent* const* events, size_t n, uint64_t* out)
{
    // Each byte of FNV-1a waits on the multiply before it, so one event's
    // hash cannot go faster; four events side by side keep the multiplier
    // busy with the same values.
    constexpr uint64_t kPrime = 0x100000001b3ull;
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const SyncEvent* e[4] = {events[i], events[i + 1], events[i + 2], events[i + 3]};
        uint64_t h[4] = {0x14650fb0739d0383ull, 0x14650fb0739d0383ull, 0x14650fb0739d0383ull, 0x14650fb0739d0383ull};
        const auto lanes = [&h](const unsigned char* const* p, size_t bytes) {
            uint64_t h0 = h[0], h1 = h[1], h2 = h[2], h3 = h[3];
            for (size_t k = 0; k < bytes; ++k) {
                h0 = (h0 ^ p[0][k]) * kPrime;
                h1 = (h1 ^ p[1][k]) * kPrime;
                h2 = (h2 ^ p[2][k]) * kPrime;
                h3 = (h3 ^ p[3][k]) * kPrime;
            }
            h[0] = h0, h[1] = h1, h[2] = h2, h[3] = h3;
        };
        // Points the four lanes at the same member of the four events, then hashes equal lengths
        // side by side.
        const auto field = [&](auto member, size_t bytes) {
            const unsigned char* p[4];
            for (int l = 0; l < 4; ++l)
                p[l] = (const unsigned char*)member(*e[l]);
            lanes(p, bytes);
        };
        // Copied to int32_t so that the bytes match those ConformSigOf hashes; they must also stay
        // between intensity and intensityScale.
        int32_t shape[4];
        for (int l = 0; l < 4; ++l)
            shape[l] = (int32_t)e[l]->shape;
        field([](const SyncEvent& x) { return (const void*)&x.time; }, 4);
        field([](const SyncEvent& x) { return (const void*)&x.duration; }, 4);
        field([](const SyncEvent& x) { return (const void*)&x.syncOffset; }, 4);
        // One length serves four events, so the curves must hold kCurvePoints values to agree with
        // ConformSigOf, which goes by each curve's own size.
        field([](const SyncEvent& x) { return (const void*)x.weight.data(); }, sizeof(float) * kCurvePoints);
        field([](const SyncEvent& x) { return (const void*)x.intensity.data(); }, sizeof(float) * kCurvePoints);
        const unsigned char* ps[4] = {(const unsigned char*)&shape[0], (const unsigned char*)&shape[1],
                                      (const unsigned char*)&shape[2], (const unsigned char*)&shape[3]};
        lanes(ps, 4);
        field([](const SyncEvent& x) { return (const void*)&x.intensityScale; }, 4);
        for (int l = 0; l < 4; ++l)
            out[i + (size_t)l] = h[l] == 0 ? 1 : h[l];
    }
    for (; i < n; ++i)
        out[i] = ConformSigOf(*events[i]);
}

// Finds where the new picture starts on the timeline by moving oldOff by the difference of the two
// start timecodes. A missing, unreadable or equal timecode returns oldOff with an empty note; the
// note is filled only when the timecodes differ.
double ConformNewOffset(const ConformMap& map, double oldOff, std::string& note)
{
    note.clear();
    if (map.oldMovie.startTimecode.empty() || map.newMovie.startTimecode.empty())
        return oldOff;
    // Timecode counts whole frames per second, so 24000/1001 is read as 24. The shift in seconds
    // below still uses the exact rate.
    const int r = map.fps.den == 0 ? 0 : (int)std::llround((double)map.fps.num / (double)map.fps.den);
    int64_t oldFrames = 0, newFrames = 0;
    if (!PictureConform::TimecodeToFrames(map.oldMovie.startTimecode, r, oldFrames) ||
        !PictureConform::TimecodeToFrames(map.newMovie.startTimecode, r, newFrames))
        return oldOff;
    const int64_t d = newFrames - oldFrames;
    if (d == 0)
        return oldOff;
    const double secs = ApplyFramesToSeconds(map, (double)d);
    // A start 10 s later at 25 fps gives d = 250 and a shift of +10 s. Beyond 15 minutes either
    // way the difference is reported but not followed.
    if (std::fabs(secs) > 900.0) {
        note = "its timecode starts at " + map.newMovie.startTimecode + " - kept where the old picture was";
        return oldOff;
    }
    char text[96];
    std::snprintf(text, sizeof text, "placed by its timecode (%s, %+.2f s)", map.newMovie.startTimecode.c_str(), secs);
    note = text;
    return oldOff + secs;
}

// Cuts a scene into the stretches of new picture that show it. The scene's old frames are looked
// up as runs of new frames, runs are joined into parts while the old picture carries on, and the
// outer edges then get their sub-frame position back. The result is empty when none of its frames
// survive, or without a rate or an old picture.
std::vector<ConformScenePart> ConformScenePartsOf(const ConformMap& map, double in, double out, double oldOff,
                                                  double newOff)
{
    std::vector<ConformScenePart> parts;
    const double fps = ApplyRate(map);
    const int32_t oldFrames = map.oldMovie.frames;
    // Written as negations so that NaN times end here too, before any of them is turned into a
    // frame number.
    if (map.fps.den == 0 || !(fps > 0.0) || !(in < out) || oldFrames <= 0)
        return parts;
    const double inSlack = ApplyEdgeSeconds(in) * fps, outSlack = ApplyEdgeSeconds(out) * fps;
    // The slack keeps float error from adding a frame. At 25 fps it is 0.025 frames: an in of
    // 3.9999 s is frame 99.9975 and starts at 100, not 99; an out of 8.0001 s ends at 200, not
    // 201.
    const int64_t f0 = Num::FloorToInt<int64_t>((in - oldOff) * fps + inSlack);
    const int64_t f1 = Num::CeilToInt<int64_t>((out - oldOff) * fps - outSlack);
    // f0 and f1 may lie outside the old picture while c0 and c1 are clipped to it; the difference
    // is the overhang added back further down.
    const int64_t c0 = std::max<int64_t>(f0, 0), c1 = std::min<int64_t>(f1, oldFrames);

    // The new frames showing the scene's old picture, region by region.
    std::vector<SceneOwn> owns;
    for (size_t i = 0; i < map.regions.size(); ++i) {
        const Region& r = map.regions[i];
        if (r.type == Region::New || !(r.oldStart < c1 && r.oldEnd > c0))
            continue;
        const bool retimed = r.type == Region::ReplacedRetimed;
        // Old frames per new frame: 50 old frames squeezed into 25 new ones give 2.
        const double slope = (double)(r.oldEnd - r.oldStart) / (double)std::max(1, r.newEnd - r.newStart);
        int64_t w0 = r.newStart, w1 = r.newEnd;
        if (!retimed) {
            // With kept timing the new frame is the old one plus the offset, so the window narrows
            // to the scene at once. A retimed region is walked whole, since its frames are tested
            // one by one.
            w0 = std::max<int64_t>(c0 + r.offset, r.newStart);
            w1 = std::min<int64_t>(c1 + r.offset, r.newEnd);
        }
        if (w1 < w0)
            continue;
        const auto oldAt = [&](int64_t n) {
            // The small addition keeps a product that falls just short of a whole frame from
            // flooring to the frame before.
            return retimed ? r.oldStart + slope * (double)(n - r.newStart) + 1e-9 : (double)(n - r.offset) + 1e-9;
        };
        int64_t runStart = -1;
        // Goes one step past the window, where nothing belongs, so a run still open at the end is
        // closed by the same code.
        for (int64_t n = w0; n <= w1; ++n) {
            bool belongs = false;
            if (n < w1) {
                // Kept timing: n - offset is whole, so its floor is itself.
                const int64_t o = retimed ? Num::FloorToInt<int64_t>(oldAt(n)) : n - r.offset;
                // The table names one region for an old frame, so a frame shown by two regions
                // counts for just one of them and the scene is not laid twice.
                belongs = o >= c0 && o < c1 && (size_t)o < map.oldFrameRegion.size() &&
                          map.oldFrameRegion[(size_t)o] == (int32_t)i;
            }
            if (belongs && runStart < 0)
                runStart = n;
            if (!belongs && runStart >= 0) {
                SceneOwn own;
                own.first = runStart;
                own.end = n;
                own.same = !retimed;
                if (retimed) {
                    own.oldStart = r.oldStart + slope * (double)(own.first - r.newStart);
                    own.oldEnd = r.oldStart + slope * (double)(own.end - r.newStart);
                } else {
                    own.oldStart = (double)(own.first - r.offset);
                    own.oldEnd = (double)(own.end - r.offset);
                }
                owns.push_back(own);
                runStart = -1;
            }
        }
    }
    // The joining below compares each run with the one before it in the new picture, whatever
    // order the regions gave.
    std::stable_sort(owns.begin(), owns.end(), [](const SceneOwn& a, const SceneOwn& b) { return a.first < b.first; });

    // A scene reaching past the picture keeps its overhang on the stretch at
    // the picture's edge.
    for (SceneOwn& own : owns) {
        // With f0 = -10, a run showing old frame 0 at new frame 40 now starts at new 30 and old
        // -10. Runs with changed timing get no overhang.
        if (f0 < 0 && own.same && own.oldStart <= 0.5) {
            own.first += f0;
            own.oldStart += (double)f0;
        }
        if (f1 > oldFrames && own.same && own.oldEnd >= oldFrames - 0.5) {
            own.end += f1 - oldFrames;
            own.oldEnd += (double)(f1 - oldFrames);
        }
    }

    for (size_t k = 0; k < owns.size(); ++k) {
        const SceneOwn& own = owns[k];
        bool opens = k == 0;
        if (!opens) {
            const SceneOwn& prev = owns[k - 1];
            // A run carries on the part if its old picture does not jump back by more than a frame
            // and nothing but new picture lies between. After old frames 0 to 50, a run from 60
            // stays in the part although ten frames are gone; a run from 20 opens another.
            opens = !(own.oldStart >= prev.oldEnd - 1.0 && ApplyOnlyNewPicture(map, prev.end, own.first));
            if (!opens && prev.end < own.first) {
                // Inserted picture inside a part is bridged by a segment whose old time stands
                // still at the end of the run before it. That way the part has no holes.
                const double held = prev.oldEnd / fps + oldOff;
                parts.back().segs.push_back({(double)prev.end / fps + newOff, (double)own.first / fps + newOff, false, held, held});
            }
        }
        if (opens)
            parts.emplace_back();
        ConformScenePart& part = parts.back();
        part.segs.push_back({(double)own.first / fps + newOff, (double)own.end / fps + newOff, own.same, own.oldStart / fps + oldOff,
                             own.oldEnd / fps + oldOff});
        // Counts frames that show the scene, not the bridges between them. The apply picks the
        // part that keeps the scene by this number, so it is capped rather than allowed to wrap.
        part.frames = (int32_t)std::min<int64_t>(INT32_MAX, part.frames + (own.end - own.first));
    }

    // Sub-frame scene edges on the picture's own frames.
    const double s = (in - oldOff) * fps, e = (out - oldOff) * fps;
    for (ConformScenePart& part : parts) {
        ConformSceneSeg& first = part.segs.front();
        // True just for a part that begins with the scene's own first frame. Parts that start at a
        // cut in the picture keep their whole-frame edge.
        if (first.sameTiming && std::fabs(first.oldStart - (oldOff + (double)f0 / fps)) <= 1e-9 && s > (double)f0) {
            first.newStart += (s - (double)f0) / fps;
            first.oldStart += (s - (double)f0) / fps;
        }
        ConformSceneSeg& last = part.segs.back();
        // The old end is worked out as start plus length, which still holds if the trim above
        // moved both starts of this same segment.
        if (last.sameTiming &&
            std::fabs(last.oldStart + (last.newEnd - last.newStart) - (oldOff + (double)f1 / fps)) <= 1e-9 &&
            (double)f1 > e)
            last.newEnd -= ((double)f1 - e) / fps;
        // Taken after the trims, so the part's bounds agree with its segments.
        part.in = part.segs.front().newStart;
        part.out = part.segs.back().newEnd;
    }
    // A part no longer than the edges' slack is the scene's edge spilling
    // onto a frame of its neighbour, not picture of its own: never a part.
    if (parts.size() > 1) {
        const double slack = std::max(ApplyEdgeSeconds(in), ApplyEdgeSeconds(out));
        // The longest part stays whatever its length, so a very short scene does not lose all its
        // parts here.
        size_t longest = 0;
        for (size_t k = 1; k < parts.size(); ++k)
            if (parts[k].out - parts[k].in > parts[longest].out - parts[longest].in)
                longest = k;
        std::vector<ConformScenePart> kept;
        for (size_t k = 0; k < parts.size(); ++k)
            if (k == longest || parts[k].out - parts[k].in > slack)
                kept.push_back(std::move(parts[k]));
        parts = std::move(kept);
    }
    return parts;
}

// Works out ahead what the apply would otherwise compute: the parts of scenes, the mappings of
// unlinked events and room for the copies to come. In the session it changes nothing but the event
// list's storage. The apply compares the stored times with the session's and computes again where
// they differ.
ConformPrep ConformMakeRoom(const ConformMap& map, double oldOff, double newOff, bool keepOld)
{
    const auto& scenes = eng.scenes;
    ConformPrep prep;
    // Stays 0 for a scene that moves whole, which the apply maps by itself.
    prep.known.assign(scenes.size(), 0);
    prep.in.resize(scenes.size());
    prep.out.resize(scenes.size());
    prep.parts.resize(scenes.size());
    std::vector<size_t> copies(scenes.size(), 0);
    for (size_t i = 0; i < scenes.size(); ++i) {
        prep.in[i] = scenes[i].inTime;
        prep.out[i] = scenes[i].outTime;
        if (!ApplyMovesWhole(map, scenes[i].inTime, scenes[i].outTime, oldOff)) {
            prep.parts[i] = ConformScenePartsOf(map, scenes[i].inTime, scenes[i].outTime, oldOff, newOff);
            prep.known[i] = 1;
            const size_t parts = prep.parts[i].size();
            // The first part reuses the event that is there, so three parts need two copies.
            copies[i] = parts >= 2 ? parts - 1 : 0;
        }
    }
    // Where each event not linked to a scene goes: the map's reading of every
    // such event is most of the step's work, and none of it needs the mutex.
    const auto& events = eng.events.View();
    const size_t n = events.size();
    const double fps = ApplyRate(map);
    prep.mapped.assign(n, 0);
    prep.mappings.resize(n);
    prep.time.resize(n);
    prep.syncOffset.resize(n);
    prep.duration.resize(n);
    const PictureConform::Params params;
    const int threads = (int)std::min(4u, std::max(1u, Seams::HardwareThreads()));
    // Each index writes its own slots in lists sized above, so how the range is split does not
    // change the result.
    PictureConform::ParallelFor((int)n, threads, [&](int begin, int end) {
        for (int i = begin; i < end; ++i) {
            const SyncEvent& ev = events[(size_t)i];
            if (ev.sceneLink >= 0 && (size_t)ev.sceneLink < scenes.size())
                continue;
            const double frame = ((double)ev.time - oldOff) * fps;
            // An event's span begins syncOffset before its time: time 10 s with a syncOffset of 2
            // s starts at 8 s.
            const double start = ((double)ev.time - ev.syncOffset - oldOff) * fps;
            prep.mappings[(size_t)i] = PictureConform::MapEvent(map, frame, start, start + (double)ev.duration * fps, params);
            // The inputs are kept beside the mapping so the apply can tell whether it still fits
            // the event.
            prep.time[(size_t)i] = ev.time;
            prep.syncOffset[(size_t)i] = ev.syncOffset;
            prep.duration[(size_t)i] = ev.duration;
            prep.mapped[(size_t)i] = 1;
        }
    });

    size_t extra = 0;
    // Fill and Bed events are repeated over the extra parts of their scene; other linked events
    // are not copied and need no room.
    for (const SyncEvent& ev : eng.events.View())
        if ((ev.shape == ShapeType::Fill || ev.shape == ShapeType::Bed) && ev.sceneLink >= 0 &&
            (size_t)ev.sceneLink < copies.size())
            extra += copies[(size_t)ev.sceneLink];
    // Must be set before the call below, which reads it to decide whether the old list is kept.
    prep.keepEvents = keepOld;
    ConformGrowEvents(eng.events.size() + extra, prep);
    return prep;
}

// Builds the index of results by event, and the list of results that fold into another, ahead of
// the apply. It must run after the last change to the results or to the number of events.
void ConformIndexResults(ConformPrep& prep)
{
    prep.resultStart.clear();
    prep.resultItems.clear();
    ApplyResults index = ApplyResultIndex(nullptr);
    prep.resultStart = std::move(index.start);
    prep.resultItems = std::move(index.items);
    const auto& results = eng.results.View();
    // Lets the apply see whether results were added or dropped since; if so, it ignores the
    // folding list.
    prep.resultCount = results.size();
    prep.folding.clear();
    for (size_t r = 0; r < results.size(); ++r)
        if (results[r].foldTarget >= 0)
            prep.folding.push_back((int32_t)r);
}

// Does the work that an apply with finishOutside leaves in the prep. Curve jobs come first because
// signatures cover the weight and intensity curves. Both lists are empty afterwards, so a second
// call has nothing left to do.
void ConformFinishApply(ConformPrep& prep, bool guardCurves)
{
    ConformRunCurveJobsUnlocked(prep.curveJobs, prep.toSign, guardCurves);
    prep.curveJobs.clear();
    if (!prep.toSign.empty()) {
        // These point into the event list, which must not grow until the hashing is done.
        std::vector<const SyncEvent*> of(prep.toSign.size());
        for (size_t k = 0; k < prep.toSign.size(); ++k)
            of[k] = &eng.events.View()[(size_t)prep.toSign[k]];
        std::vector<uint64_t> sigs(prep.toSign.size());
        const int threads = (int)std::min(4u, std::max(1u, Seams::HardwareThreads()));
        PictureConform::ParallelFor((int)of.size(), threads, [&](int begin, int end) {
            ConformSigsOf(of.data() + begin, (size_t)(end - begin), sigs.data() + begin);
        });
        // Written back after the threads have finished, so the events are only read while they
        // hash.
        for (size_t k = 0; k < prep.toSign.size(); ++k)
            eng.events[(size_t)prep.toSign[k]].conformSig = sigs[k];
    }
    prep.toSign.clear();
}

// Places scenes first, since linked events take their time from them, then events, backgrounds,
// parked runs and removed scenes, each group after the latest end so far. Sorting the scenes comes
// last because it renumbers them. prep may be null, and then everything is worked out here. in and
// out change only with mapInOut set and a surviving frame between them.
ConformApplyResult ConformApplyToSession(const ConformMap& map, double oldOff, double newOff, float& in, float& out,
                                         bool mapInOut, const std::function<std::string(double)>& formatTimecode,
                                         ConformPrep* prep)
{
    ConformApplyResult result;
    const double fps = ApplyRate(map);
    // The shift between the two picture starts. Mappings give their shift in frames within the
    // picture, so this is added on top.
    const double S = newOff - oldOff;
    const PictureConform::Params params;
    // Without a rate the new picture has no length on the timeline.
    float latest = (float)(fps > 0.0 ? newOff + map.newMovie.frames / fps : newOff);
    // Both counts are taken before anything is appended, so copies made below are not treated as
    // input again.
    const size_t sceneCount = eng.scenes.size();
    const size_t eventCount = eng.events.size();

    // Scenes.
    std::vector<ApplyScene> scenes(sceneCount);
    for (size_t i = 0; i < sceneCount; ++i) {
        ApplyScene& a = scenes[i];
        a.oldIn = eng.scenes[i].inTime;
        a.oldOut = eng.scenes[i].outTime;
        if (ApplyMovesWhole(map, a.oldIn, a.oldOut, oldOff)) {
            const double f = (a.oldIn - oldOff) * fps;
            const PictureConform::EventMapping m = PictureConform::MapEvent(map, f, f, (a.oldOut - oldOff) * fps, params);
            // If the map has no answer for the scene, it moves with the picture's start alone.
            a.shift = S + (m.outside ? 0.0 : ApplyFramesToSeconds(map, m.delta));
            eng.scenes[i].inTime += (float)a.shift;
            eng.scenes[i].outTime += (float)a.shift;
            a.movedWhole = true;
            a.partScenes = {(int32_t)i};
            latest = std::max(latest, eng.scenes[i].outTime);
            continue;
        }
        // Parts cut for other scene times would be wrong, so the times must be equal, not merely
        // close.
        if (prep && i < prep->known.size() && prep->known[i] && prep->in[i] == eng.scenes[i].inTime &&
            prep->out[i] == eng.scenes[i].outTime)
            a.parts = std::move(prep->parts[i]);
        else
            a.parts = ConformScenePartsOf(map, a.oldIn, a.oldOut, oldOff, newOff);
        if (a.parts.empty()) {
            a.removed = true;
            continue;
        }
        // The part showing most of the scene keeps its number, so links to it stay good. On a tie
        // the earlier part wins.
        size_t keep = 0;
        for (size_t p = 1; p < a.parts.size(); ++p)
            if (a.parts[p].frames > a.parts[keep].frames)
                keep = p;
        // A copy, not a reference: the scene is overwritten next, and the push_back below may move
        // the list.
        const Scene old = eng.scenes[i];
        eng.scenes[i].inTime = (float)a.parts[keep].in;
        eng.scenes[i].outTime = (float)a.parts[keep].out;
        a.shift = a.parts[keep].in - a.oldIn;
        const float newLength = eng.scenes[i].outTime - eng.scenes[i].inTime;
        // Up to one and a half frames, 0.06 s at 25 fps, passes as rounding of the edges.
        a.lengthChanged = std::fabs(newLength - (old.outTime - old.inTime)) > (float)(1.5 / fps);
        int32_t number = 2;
        for (size_t p = 0; p < a.parts.size(); ++p) {
            latest = std::max(latest, (float)a.parts[p].out);
            if (p == keep) {
                a.partScenes.push_back((int32_t)i);
                continue;
            }
            Scene copy = old;
            char name[80];
            // Three parts of a scene named Chase become Chase, Chase (2) and Chase (3). A long
            // name is cut at 56 bytes so the number still fits.
            std::snprintf(name, sizeof name, "%.56s (%d)", old.name, number++);
            CopyText(copy.name, name);
            copy.inTime = (float)a.parts[p].in;
            copy.outTime = (float)a.parts[p].out;
            // The list's size before the append is the number the copy will have.
            a.partScenes.push_back((int32_t)eng.scenes.size());
            eng.scenes.push_back(copy);
        }
        if (a.parts.size() >= 2)
            ++result.scenesSplit;
    }

    // Events. Signatures are taken at the end, all at once: nothing after
    // an event's own step moves a flagged or parked event again.
    // The results that may fold into a re-made one: those indexed before
    // the lock, else all; and any appended below.
    const size_t resultsBefore = eng.results.size();
    std::vector<int32_t> folding;
    // Must be tested before ApplyResultIndex below, which empties resultStart.
    const bool foldingKnown = prep && !prep->resultStart.empty() && prep->resultCount == resultsBefore;
    if (foldingKnown)
        folding.swap(prep->folding);
    const ApplyResults resultsOf = ApplyResultIndex(prep);
    std::vector<int32_t> toSign;
    std::vector<ApplyPark> parks;
    std::vector<int32_t> deferred;
    for (size_t i = 0; i < eventCount; ++i) {
        const SyncEvent& ev = eng.events.View()[i];
        const int32_t link = ev.sceneLink;
        if (link < 0 || (size_t)link >= sceneCount) {
            // Compared bit by bit, so the stored mapping is used only for the very values it was
            // computed from.
            const bool known = prep && i < prep->mapped.size() && prep->mapped[i] &&
                               std::memcmp(&prep->time[i], &ev.time, sizeof(float)) == 0 &&
                               std::memcmp(&prep->syncOffset[i], &ev.syncOffset, sizeof(float)) == 0 &&
                               std::memcmp(&prep->duration[i], &ev.duration, sizeof(float)) == 0;
            const double frame = ((double)ev.time - oldOff) * fps;
            const double start = ((double)ev.time - ev.syncOffset - oldOff) * fps;
            const PictureConform::EventMapping m =
                known ? prep->mappings[i]
                      : PictureConform::MapEvent(map, frame, start, start + (double)ev.duration * fps, params);
            // Where parked events go depends on the latest end of all that stays, so they wait
            // until that is known.
            if (m.outside) {
                parks.push_back({(int32_t)i, m.removedIndex});
                continue;
            }
            // A delta of 48 frames at 24 fps and a picture start 1 s later move the event by 3 s.
            ApplyMove((int32_t)i, (float)(ApplyFramesToSeconds(map, m.delta) + S), resultsOf);
            SyncEvent& moved = eng.events[i];
            // Without new flags, those from an earlier apply stay. Such an event is signed again
            // too, because the old signature covered the time it has just left.
            if (m.flags != 0)
                moved.conformFlags = m.flags;
            moved.conformSig = 0;
            if (moved.conformFlags != 0)
                toSign.push_back((int32_t)i);
            latest = std::max(latest, moved.time - moved.syncOffset + moved.duration);
            continue;
        }
        const ApplyScene& a = scenes[(size_t)link];
        if (a.removed)
            continue;
        const bool background = ev.shape == ShapeType::Fill || ev.shape == ShapeType::Bed;
        // Over a cut scene these are laid again part by part after this loop. On a scene that
        // moved whole they follow it like other linked events.
        if (background && !a.movedWhole) {
            deferred.push_back((int32_t)i);
            continue;
        }
        const float sceneIn = eng.scenes[(size_t)link].inTime;
        // Results keep their distance to the scene, so they take its shift, while the event is set
        // to the scene's own start and equals it exactly.
        for (int32_t k = resultsOf.start[i]; k < resultsOf.start[i + 1]; ++k)
            eng.results[(size_t)resultsOf.items[(size_t)k]].startTime += (float)a.shift;
        SyncEvent& moved = eng.events[i];
        moved.time = sceneIn;
        if (a.lengthChanged) {
            moved.conformFlags = PictureConform::CrossesEdit;
            moved.conformSig = 0;
        }
    }

    // Background events over the parts of their scenes. Their results come
    // out of the session in one pass (the others keep their order) and go
    // back as re-made copies.
    if (!deferred.empty()) {
        // Each re-made result takes the place of the one it replaces (the
        // extra parts' copies are appended): closing gaps would move the
        // whole list, which costs more than the rest of the conform. The
        // index lists each event's results in list order.
        std::vector<std::vector<int32_t>> slots(deferred.size());
        size_t extraEvents = 0, extraResults = 0;
        for (size_t k = 0; k < deferred.size(); ++k) {
            const size_t e = (size_t)deferred[k];
            // Copied out of the index as the places where the re-made results will be written.
            slots[k].assign(resultsOf.items.begin() + resultsOf.start[e], resultsOf.items.begin() + resultsOf.start[e + 1]);
            const size_t parts = scenes[(size_t)eng.events.View()[e].sceneLink].parts.size();
            if (parts < 2)
                continue;
            // A fill is re-laid over every part, any other result goes to one.
            extraEvents += parts - 1;
            // Over three parts, a fill event with two Fill results needs room for two more events
            // and four more results.
            for (int32_t r : slots[k])
                if (eng.results.View()[(size_t)r].procMode == ProcMode::Fill)
                    extraResults += parts - 1;
        }
        // Room for every copy up front: a list without it would move whole
        // at the first copy, and again as it grows.
        if (eng.events.capacity() < eng.events.size() + extraEvents) {
            // Growing through ConformGrowEvents keeps the present list alive for its readers; a
            // plain reserve would free it.
            if (prep && prep->keepEvents)
                ConformGrowEvents(eng.events.size() + extraEvents, *prep);
            else
                eng.events.reserve(eng.events.size() + extraEvents);
        }
        if (eng.results.capacity() < eng.results.size() + extraResults)
            eng.results.reserve(eng.results.size() + extraResults);

        std::vector<ConformUidMove> moves;
        std::vector<ConformCurveJob> curveJobs;
        for (size_t k = 0; k < deferred.size(); ++k) {
            const int32_t e = deferred[k];
            const int32_t link = eng.events.View()[(size_t)e].sceneLink;
            const ApplyScene& a = scenes[(size_t)link];
            // Takes the scene's old times and its parts, and records in moves which new uid
            // replaced which old one.
            ConformRelayBackground(e, link, a.oldIn, a.oldOut, a.parts, slots[k], a.partScenes, moves, &curveJobs);
        }
        // The jobs are handed over for ConformFinishApply instead of being run within this call.
        if (prep && prep->finishOutside)
            prep->curveJobs.insert(prep->curveJobs.end(), std::make_move_iterator(curveJobs.begin()),
                                   std::make_move_iterator(curveJobs.end()));
        else
            ConformRunCurveJobs(curveJobs);

        // Fold targets follow their result into the part of the result that
        // folds into them, else into the part that kept the scene: a fold
        // target never names a uid that is gone.
        if (!moves.empty()) {
            // Sorted for the binary search. Being stable, it keeps the moves of one uid in the
            // order they were made, which the last fallback below depends on.
            std::stable_sort(moves.begin(), moves.end(),
                             [](const ConformUidMove& a, const ConformUidMove& b) { return a.oldUid < b.oldUid; });
            const auto& events = eng.events.View();
            // Without a list that is known to fit, all earlier results are looked at; those with
            // no fold target drop out below.
            if (!foldingKnown)
                for (size_t r = 0; r < resultsBefore; ++r)
                    folding.push_back((int32_t)r);
            // Results appended during the re-lay are not in a list made beforehand but may fold as
            // well.
            for (size_t r = resultsBefore; r < eng.results.size(); ++r)
                folding.push_back((int32_t)r);
            for (const int32_t at : folding) {
                const size_t r = (size_t)at;
                const ResultBlock& rb = eng.results.View()[r];
                if (rb.foldTarget < 0)
                    continue;
                auto lo = std::lower_bound(moves.begin(), moves.end(), rb.foldTarget,
                                           [](const ConformUidMove& m, int32_t uid) { return m.oldUid < uid; });
                if (lo == moves.end() || lo->oldUid != rb.foldTarget)
                    continue;
                auto hi = lo;
                while (hi != moves.end() && hi->oldUid == rb.foldTarget)
                    ++hi;
                const int32_t scene = rb.eventIdx >= 0 && (size_t)rb.eventIdx < events.size()
                                          ? events[(size_t)rb.eventIdx].sceneLink
                                          : -1;
                const ConformUidMove* pick = nullptr;
                // There is no break, so of several matches the last one is taken. If neither the
                // scene nor the keeper matches, the last move of the uid serves.
                for (auto it = lo; it != hi; ++it)
                    if (it->scene == scene)
                        pick = &*it;
                if (!pick)
                    for (auto it = lo; it != hi; ++it)
                        if (it->keeper)
                            pick = &*it;
                if (!pick)
                    pick = &*(hi - 1);
                eng.results[r].foldTarget = pick->newUid;
            }
        }
        // The index still holds for what follows: only the events re-laid
        // here had results re-made in their places or appended, and the
        // parked and removed events that move next are none of them.
    }

    // Removed picture: parked after the end, a run per removed range.
    if (!parks.empty()) {
        // Brings the events of one removed range together as a run; within it they keep their list
        // order.
        std::stable_sort(parks.begin(), parks.end(),
                         [](const ApplyPark& a, const ApplyPark& b) { return a.removedIndex < b.removedIndex; });
        double P = (double)latest + 10.0;
        for (size_t i = 0; i < parks.size();) {
            size_t j = i;
            while (j < parks.size() && parks[j].removedIndex == parks[i].removedIndex)
                ++j;
            // The span from the earliest start to the latest end of the run's events, syncOffset
            // included.
            double runStart = 0.0, runEnd = 0.0;
            for (size_t k = i; k < j; ++k) {
                const SyncEvent& ev = eng.events.View()[(size_t)parks[k].event];
                const double s0 = (double)ev.time - ev.syncOffset, s1 = s0 + ev.duration;
                runStart = k == i ? s0 : std::min(runStart, s0);
                runEnd = k == i ? s1 : std::max(runEnd, s1);
            }
            double s0 = runStart, s1 = runEnd;
            const int32_t ri = parks[i].removedIndex;
            // With a known range the scene marks the range itself; otherwise it spans the run's
            // events.
            if (ri >= 0 && (size_t)ri < map.removed.size() && fps > 0.0) {
                s0 = map.removed[(size_t)ri].oldStart / fps + oldOff;
                s1 = map.removed[(size_t)ri].oldEnd / fps + oldOff;
            }
            // The earlier of the two starts lands on P. Events from 95 to 130 s around a removed
            // range of 100 to 120 s, with P = 500, move by 405 s to 500 to 535; their scene runs
            // from 505 to 535 and the next run starts at 540.
            const double base = std::min(runStart, s0);
            const float d = (float)(P - base);
            for (size_t k = i; k < j; ++k) {
                ApplyMove(parks[k].event, d, resultsOf);
                SyncEvent& ev = eng.events[(size_t)parks[k].event];
                ev.conformFlags = kConformParked;
                toSign.push_back(parks[k].event);
            }
            Scene scene{};
            const std::string name =
                "Removed " + (formatTimecode ? formatTimecode(s0) : "") + " - " + (formatTimecode ? formatTimecode(s1) : "");
            std::snprintf(scene.name, sizeof scene.name, "%s", name.c_str());
            scene.inTime = (float)(s0 - base + P);
            scene.outTime = (float)(std::max(s1, runEnd) - base + P);
            eng.scenes.push_back(scene);
            P = (double)scene.outTime + 5.0;
            i = j;
        }
        latest = std::max(latest, (float)P);
    }

    // Scenes whose picture is gone, after the parked runs.
    bool anyRemoved = false;
    for (const ApplyScene& a : scenes)
        anyRemoved = anyRemoved || a.removed;
    if (anyRemoved) {
        // Gathered in one walk, so the event list is not searched again for each removed scene.
        std::vector<std::vector<int32_t>> eventsOf(sceneCount);
        for (size_t i = 0; i < eng.events.size(); ++i) {
            const int32_t link = eng.events.View()[i].sceneLink;
            if (link >= 0 && (size_t)link < sceneCount && scenes[(size_t)link].removed)
                eventsOf[(size_t)link].push_back((int32_t)i);
        }
        // After parked runs, latest already includes the 5 s gap behind the last one; otherwise 10
        // s are left.
        double P = (double)latest + (parks.empty() ? 10.0 : 0.0);
        for (size_t s = 0; s < sceneCount; ++s) {
            if (!scenes[s].removed)
                continue;
            // Length and shift are both read before the scene's own times are overwritten.
            const float length = eng.scenes[s].outTime - eng.scenes[s].inTime;
            const float d = (float)(P - eng.scenes[s].inTime);
            for (int32_t i : eventsOf[s]) {
                ApplyMove(i, d, resultsOf);
                SyncEvent& ev = eng.events[(size_t)i];
                ev.conformFlags = kConformParked;
                // Unlike the parked unlinked events, these are not put in toSign and stay without
                // a signature.
                ev.conformSig = 0;
            }
            eng.scenes[s].inTime = (float)P;
            eng.scenes[s].outTime = (float)P + length;
            P = (double)eng.scenes[s].outTime + 5.0;
        }
        latest = std::max(latest, (float)P);
    }

    // Split parts, parked runs and removed scenes went to the end of the list,
    // and scenes moved by different amounts: back to start order, which the
    // scene numbering and the scene lists rely on, links following.
    const std::vector<int> newPlace = SortScenesByTime(eng);
    // The selection is a scene number and has to follow the sort. Numbers held in scenes and
    // partScenes are out of date from here on.
    if (ui.activeScene >= 0 && (size_t)ui.activeScene < newPlace.size())
        ui.activeScene = newPlace[(size_t)ui.activeScene];

    // In and Out through the frames that survive between them.
    if (mapInOut && fps > 0.0) {
        // Uses the same edge slack as the scenes, so an In on a frame's edge is not taken for the
        // frame before. The range is then clipped to the old picture.
        const int64_t f0 =
            std::max<int64_t>(0, Num::FloorToInt<int64_t>((in - oldOff) * fps + ApplyEdgeSeconds(in) * fps));
        const int64_t f1 = std::min<int64_t>(
            map.oldMovie.frames, Num::CeilToInt<int64_t>((out - oldOff) * fps - ApplyEdgeSeconds(out) * fps));
        // The table may be shorter than the frame count, and lookups must stay inside it.
        const int64_t tableEnd = std::min<int64_t>(f1, (int64_t)map.oldFrameRegion.size());
        // An old frame survives if the table gives it a valid region.
        const auto kept = [&](int64_t o) {
            const int32_t r = map.oldFrameRegion[(size_t)o];
            return r >= 0 && (size_t)r < map.regions.size();
        };
        int64_t a = -1, b = -1;
        // Finds the first surviving frame from In onwards, and then the last one before Out. Once
        // a is found, b is found too, if need be at the same frame.
        for (int64_t o = f0; o < tableEnd; ++o)
            if (kept(o)) {
                a = o;
                break;
            }
        for (int64_t o = tableEnd - 1; a >= 0 && o >= f0; --o)
            if (kept(o)) {
                b = o;
                break;
            }
        if (a >= 0 && b >= 0) {
            const auto mapped = [&](int64_t o) {
                const Region& r = map.regions[(size_t)map.oldFrameRegion[(size_t)o]];
                if (r.type == Region::ReplacedRetimed) {
                    const int32_t oldLen = r.oldEnd - r.oldStart;
                    // In a retimed region the position scales with length: with 50 old frames on
                    // 25 new ones, the tenth frame after oldStart lands five frames after
                    // newStart.
                    const double L = oldLen >= 2 ? (double)oldLen : 1.0;
                    return r.newStart + (double)(r.newEnd - r.newStart) * (double)(o - r.oldStart) / L;
                }
                return (double)(o + r.offset);
            };
            // In is shifted rather than set to a frame, so it keeps its place within the frame.
            const double in2 = in + (mapped(a) - (double)a) / fps + S;
            // Out goes to the end of the last surviving frame, hence the added one: old frame 199
            // with an offset of 50 at 25 fps ends at 10 s after newOff.
            const double candidate = (mapped(b) + 1.0) / fps + newOff;
            // Read before In is overwritten. It gives Out its old distance when the mapped end
            // would not lie after the new In.
            const float length = out - in;
            in = (float)in2;
            out = in2 >= candidate ? (float)(in2 + length) : (float)candidate;
        }
    }

    // Signing is left to ConformFinishApply, which hashes after the curve jobs have run.
    if (prep && prep->finishOutside) {
        prep->toSign.insert(prep->toSign.end(), toSign.begin(), toSign.end());
        toSign.clear();
    }
    if (!toSign.empty()) {
        // The addresses are taken now because the list may have moved while copies were appended
        // above.
        std::vector<const SyncEvent*> of(toSign.size());
        for (size_t k = 0; k < toSign.size(); ++k)
            of[k] = &eng.events.View()[(size_t)toSign[k]];
        std::vector<uint64_t> sigs(toSign.size());
        // Any split gives the same values: ConformSigsOf signs as ConformSigOf.
        const int threads = (int)std::min(4u, std::max(1u, Seams::HardwareThreads()));
        PictureConform::ParallelFor((int)of.size(), threads, [&](int begin, int end) {
            ConformSigsOf(of.data() + begin, (size_t)(end - begin), sigs.data() + begin);
        });
        for (size_t k = 0; k < toSign.size(); ++k)
            eng.events[(size_t)toSign[k]].conformSig = sigs[k];
    }

    // After parking, this includes the 5 s gap behind the last parked run or scene.
    result.latestEnd = latest;
    return result;
}

// Candidate steps shared by the casting branches.
#include "casting/CastPass.h"

#include "casting/CastRandom.h"
#include "library/AudioFileInfo.h"
#include "library/MultiMonoAssembly.h"
#include "model/Engine.h"

#include <algorithm>
#include <cmath>

// Keeps the order of the remaining candidates, which the draws below rely on for repeatable picks.
void DropNonPositive(std::vector<FileCandidate>& c)
{
    c.erase(std::remove_if(c.begin(), c.end(), [](const FileCandidate& x) { return x.score <= 0.0f; }), c.end());
}

void ApplyReusePenalty(std::vector<FileCandidate>& c, const std::vector<UsedSegment>& eventSegments,
                       const SessionSegments& sessionSegments, float time)
{
    for (FileCandidate& x : c)
        x.score *= SegmentReusePenalty(x.file->path, eventSegments, sessionSegments, time, x.file->mmGroup);
}

// Only sets scores to 0, so the list keeps its size and DropNonPositive has to run afterwards to
// remove the files.
void ExcludeEventFiles(std::vector<FileCandidate>& c, const std::vector<UsedSegment>& eventSegments)
{
    for (FileCandidate& x : c) {
        const std::string id = MultiMonoAssembly::SetIdentity(x.file->path);
        // Group 0 means no group; without that test, ungrouped files could match each other
        // through equal zero keys.
        for (const UsedSegment& s : eventSegments)
            if (s.identity == id || (x.file->mmGroup != 0 && x.file->mmGroup == s.groupKey))
                x.score = 0.0f;
    }
}

// With w 0.5 the centre is 0.5. For weights 0.42, 0.52, 0.56 and 0.70 the best distance is 0.02,
// the window 0.07, and 0.52 and 0.56 remain.
void KeepClosestToWeight(std::vector<FileCandidate>& c, float w)
{
    if (c.size() < 2)
        return;
    const float centre = 0.8f * w + 0.1f;
    float best = 1.0f;
    // The argument order of std::min matters: a NaN distance in second place leaves best as it
    // was.
    for (const FileCandidate& x : c)
        best = std::min(best, std::fabs(x.file->weight - centre));
    std::vector<FileCandidate> near;
    for (const FileCandidate& x : c)
        if (std::fabs(x.file->weight - centre) <= best + 0.05f)
            near.push_back(x);
    if (!near.empty()) // files without a weight would leave none
        c.swap(near);
}

size_t WeightedCandidate(const std::vector<FileCandidate>& c, uint32_t& seed)
{
    double sum = 0.0;
    for (const FileCandidate& x : c)
        sum += x.score;
    // The negated test also catches a NaN sum. This return leaves seed as it was, and it gives 0
    // for an empty list too, so the caller must check for that before indexing.
    if (!(sum > 0.0) || c.size() < 2)
        return 0;
    // Scores 1, 3 and 4 with a draw of 0.3 give a target of 2.4; the running sum goes 1, 4 and
    // index 1 is picked. A draw of 0 picks the first entry whatever its score, so zero scores
    // should be dropped beforehand.
    const double target = (double)CastRandom(seed) * sum;
    double run = 0.0;
    for (size_t j = 0; j < c.size(); j++) {
        run += c[j].score;
        if (run >= target)
            return j;
    }
    return 0;
}

UsedSegment SegmentOfLayer(const ResultBlock& r)
{
    UsedSegment s;
    s.identity = MultiMonoAssembly::SetIdentity(r.filepath);
    s.offset = r.sourceOffset;
    s.length = r.sourceDuration;
    s.time = r.startTime;
    return s;
}

// Event uses come first, then session uses. Duplicates are not removed, so a use held in both
// lists comes out twice.
std::vector<UsedSegment> SegmentsOf(const std::string& identity, const std::vector<UsedSegment>& eventSegments,
                                    const SessionSegments& sessionSegments)
{
    std::vector<UsedSegment> out;
    for (const UsedSegment& s : eventSegments)
        if (s.identity == identity)
            out.push_back(s);
    if (const std::vector<UsedSegment>* uses = sessionSegments.Of(identity))
        for (const UsedSegment& s : *uses) {
            out.push_back(s);
            out.back().identity = identity;
        }
    return out;
}

void NoteUsedRegion(const std::string& identity, float offset, float length, float time, uint64_t groupKey,
                    std::vector<UsedSegment>& eventSegments, SessionSegments& sessionSegments)
{
    UsedSegment seg;
    seg.identity = identity;
    seg.offset = offset;
    seg.length = length;
    seg.time = time;
    seg.groupKey = groupKey;
    // The copy has to come before the move below, which may leave seg without its identity.
    eventSegments.push_back(seg);
    sessionSegments.Add(std::move(seg));
}

std::vector<const AudioFileInfo*> EventFilePool(Engine& e, const LibraryState& lib, const SyncEvent& ev)
{
    e.kwMaskValid = false;
    const char* filter = ev.libFilter[0] ? ev.libFilter : nullptr;
    // An empty filter is passed as null, which accepts every library name. If the event's bus
    // yields nothing, the pool is built again for all buses under the same filter. The pointers
    // refer to records inside lib and last only as long as its file lists stay unchanged.
    std::vector<const AudioFileInfo*> pool = Engine::BuildFilePool(lib, e.BusForEvent(ev), filter);
    if (pool.empty())
        pool = Engine::BuildFilePool(lib, -1, filter);
    return pool;
}

size_t DrawAmongFirst(const std::vector<FileCandidate>& c, size_t n, float r, bool lastWhenNone)
{
    n = std::min(n, c.size());
    if (n == 0)
        return 0;
    double sum = 0.0;
    for (size_t i = 0; i < n; i++)
        sum += c[i].score;
    const double target = sum * (double)r;
    double run = 0.0;
    for (size_t i = 0; i < n; i++) {
        run += c[i].score;
        if (run >= target)
            return i;
    }
    // Reached when the running sum never meets the target, as with r above 1 or a NaN score;
    // lastWhenNone chooses which end to fall back to.
    return lastWhenNone ? n - 1 : 0;
}

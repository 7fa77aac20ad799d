/*
 * Finds the shifts, in frames, that line an edit list's record times up with the cuts of a movie.
 * The edits are made relative to a base and sorted once, then each shift within the radius is
 * scored by the cuts that have an edit close by. AlignEdits gives the single best shift,
 * AlignEditsAll a short list of distinct good ones, best first.
 */
#include "conform/EdlConform.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

namespace EdlConform {

namespace {

// Edits relative to base, sorted, so scoring a cut under a shift is one
// binary search.
std::vector<int64_t> AlignRelative(const std::vector<int64_t>& edits, int64_t base)
{
    std::vector<int64_t> rel(edits.size());
    for (size_t i = 0; i < edits.size(); ++i)
        rel[i] = edits[i] - base;
    std::sort(rel.begin(), rel.end());
    return rel;
}

// The cuts that some edit lands on within one frame under shift s.
int32_t AlignScoreSorted(const std::vector<int64_t>& rel, const std::vector<int32_t>& cuts, int64_t s)
{
    int32_t score = 0;
    for (int32_t cut : cuts) {
        const int64_t c = cut;
        // The first edit at or above the lower bound decides: if it is too late, so are those
        // after it. Cut 100 under shift 3 accepts edits 96 to 98.
        const auto it = std::lower_bound(rel.begin(), rel.end(), c - s - 1);
        if (it != rel.end() && *it <= c - s + 1)
            ++score;
    }
    return score;
}

} // namespace

int32_t detail::AlignScore(const std::vector<int64_t>& edits, int64_t base, const std::vector<int32_t>& cuts,
                           int64_t shift)
{
    return AlignScoreSorted(AlignRelative(edits, base), cuts, shift);
}

int64_t AlignEdits(const std::vector<int64_t>& edits, int64_t base, const std::vector<int32_t>& cuts, int32_t radius)
{
    if (edits.empty() || cuts.empty() || radius < 0)
        return 0;
    const std::vector<int64_t> rel = AlignRelative(edits, base);
    int64_t best = 0;
    int32_t bestScore = -1;
    for (int64_t s = -(int64_t)radius; s <= radius; ++s) {
        const int32_t score = AlignScoreSorted(rel, cuts, s);
        // Equal scores go to the shift nearer 0, so without a single hit the result is 0.
        if (score > bestScore || (score == bestScore && std::llabs(s) < std::llabs(best))) {
            best = s;
            bestScore = score;
        }
    }
    return best;
}

std::vector<int64_t> AlignEditsAll(const std::vector<int64_t>& edits, int64_t base, const std::vector<int32_t>& cuts,
                                   int32_t radius)
{
    std::vector<int64_t> out;
    if (edits.empty() || cuts.empty() || radius < 0)
        return out;
    const std::vector<int64_t> rel = AlignRelative(edits, base);
    std::vector<std::pair<int32_t, int32_t>> candidates; // score, shift
    int32_t top = 0;
    for (int64_t s = -(int64_t)radius; s <= radius; ++s) {
        const int32_t score = AlignScoreSorted(rel, cuts, s);
        if (score >= 1) {
            candidates.push_back({score, (int32_t)s});
            top = std::max(top, score);
        }
    }
    std::stable_sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
        if (a.first != b.first)
            return a.first > b.first;
        return std::abs(a.second) < std::abs(b.second);
    });
    for (const auto& [score, shift] : candidates) {
        // Sorted by score, so the first one under 90% of the top ends the list: with a top of 20,
        // 18 stays and 17 stops it.
        if (score * 10 < top * 9 || out.size() >= 8)
            break;
        // Shifts less than three frames apart count as the same alignment.
        bool near = false;
        for (int64_t kept : out)
            near = near || std::llabs(kept - shift) < 3;
        if (!near)
            out.push_back(shift);
    }
    return out;
}

} // namespace EdlConform

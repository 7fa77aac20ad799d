// The event list's cache kept inside ui: the order by time and the per-event
// layer counts and weight marks, recomputed only when their inputs change
// because the list is drawn every frame for long sessions.
#include "model/ResultBlock.h"
#include "model/UIState.h"

#include "library/LibraryState.h"
#include "platform/FloatOrder.h"

#include <algorithm>
#include <cmath>

namespace {

// The order still holds when no time is greater than the next one's and no
// NaN time is followed by a number.
bool EventListOrderStillSorted(const std::vector<int>& order, const std::vector<SyncEvent>& events)
{
    for (size_t k = 0; k + 1 < order.size(); k++) {
        const int a = order[k], b = order[k + 1];
        if (a < 0 || b < 0 || (size_t)a >= events.size() || (size_t)b >= events.size())
            return false;
        if (Num::LessNanLast(events[(size_t)b].time, events[(size_t)a].time))
            return false;
    }
    return true;
}

// A layer's place on the weight scale: the file's percentile in the
// library's distribution when that is large enough to mean something, else
// its own weight.
float EventListLayerWeight(const ResultBlock& r, const std::vector<float>& dist)
{
    if (!(r.srcW >= 0.0f))
        return r.weight;
    if (dist.size() < 32)
        return r.srcW;
    const auto it = std::lower_bound(dist.begin(), dist.end(), r.srcW, Num::LessNanLast<float>);
    return (float)(it - dist.begin()) / (float)(dist.size() - 1);
}

} // namespace

void UIState::RebuildEventListCache(const std::vector<SyncEvent>& events, const LayerList& results,
                                    const LibraryState& library, int32_t resultsGen, bool eventsMayHaveChanged)
{
    const size_t n = events.size();
    const bool keep = eventListOrder.size() == n &&
                      (!eventsMayHaveChanged || EventListOrderStillSorted(eventListOrder, events));
    if (!keep) {
        eventListOrder.resize(n);
        for (size_t i = 0; i < n; i++)
            eventListOrder[i] = (int)i;
        std::sort(eventListOrder.begin(), eventListOrder.end(),
                  [&](int a, int b) { return Num::LessNanLast(events[(size_t)a].time, events[(size_t)b].time); });
    }

    const int32_t key[3] = {(int32_t)n, (int32_t)results.size(), resultsGen};
    if (eventListKey != -2 && eventLayerCounts.size() == n && key[0] == eventListStatsKey[0] &&
        key[1] == eventListStatsKey[1] && key[2] == eventListStatsKey[2])
        return;
    eventListKey = 0;
    std::copy(key, key + 3, eventListStatsKey);
    eventListStatsBuilds++;

    library.EnsureWeightDist();
    eventLayerCounts.assign(n, 0);
    eventWeightMarks.assign(n, std::array<float, 5>{});
    eventWeightMarkCount.assign(n, 0);
    std::vector<std::vector<float>> values(n);
    for (const ResultBlock& r : results) {
        if (r.eventIdx < 0 || (size_t)r.eventIdx >= n)
            continue;
        eventLayerCounts[(size_t)r.eventIdx]++;
        if (!r.muted)
            values[(size_t)r.eventIdx].push_back(EventListLayerWeight(r, library.weightDist));
    }
    for (size_t i = 0; i < n; i++) {
        std::vector<float>& v = values[i];
        std::sort(v.begin(), v.end(), Num::LessNanLast<float>);
        const size_t m = v.size();
        if (m <= 5) {
            std::copy(v.begin(), v.end(), eventWeightMarks[i].begin());
            eventWeightMarkCount[i] = (int)m;
            continue;
        }
        const size_t at[5] = {0, m / 4, m / 2, 3 * m / 4, m - 1};
        for (int k = 0; k < 5; k++)
            eventWeightMarks[i][(size_t)k] = v[at[k]];
        eventWeightMarkCount[i] = 5;
    }
}

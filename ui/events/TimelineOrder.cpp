#include "ui/events/TimelineOrder.h"

#include "model/Engine.h"
#include "platform/FloatOrder.h"
#include "ui/widgets/MainWindowServices.h"

#include <algorithm>
#include <cstring>
#include <numeric>

namespace {

std::vector<int> s_order;
std::vector<float> s_starts; // by event index, filled by RefreshStarts
int64_t s_count = -1;
const void* s_data = nullptr;
int64_t s_sorts = 0;

// Copies every event's start (time - syncOffset) into `starts` by event index
// and says whether any start's bit pattern differs from the copy it replaces.
// The sort reads the copy: it visits events in time order, and events are
// large, so reading their fields there would miss the cache on every
// comparison.
bool RefreshStarts(const std::vector<SyncEvent>& events, std::vector<float>& starts)
{
    bool changed = starts.size() != events.size();
    starts.resize(events.size());
    for (size_t i = 0; i < events.size(); i++) {
        const float s = events[i].time - events[i].syncOffset;
        changed = changed || memcmp(&s, &starts[i], sizeof s) != 0;
        starts[i] = s;
    }
    return changed;
}

} // namespace

const std::vector<int>& EventsByTime()
{
    const std::vector<SyncEvent>& events = eng.events.View();
    const int64_t count = (int64_t)events.size();
    if (!g_eventsMayHaveChanged && count == s_count && events.data() == s_data)
        return s_order;
    s_data = events.data();
    const bool changed = RefreshStarts(events, s_starts);
    if (count == s_count && !changed)
        return s_order;
    auto less = [&](int a, int b) {
        const float sa = s_starts[(size_t)a];
        const float sb = s_starts[(size_t)b];
        if (Num::LessNanLast(sa, sb))
            return true;
        if (Num::LessNanLast(sb, sa))
            return false;
        return a < b;
    };
    s_sorts++;
    // The same events with a few starts changed (a drag frame): the old order
    // is nearly sorted, and an insertion pass mends it in about one sweep.
    // Past a budget of moves it gives up and sorts from scratch.
    if (count == s_count && (int64_t)s_order.size() == count) {
        int64_t budget = 4 * count + 64;
        bool done = true;
        for (size_t i = 1; i < s_order.size() && done; i++) {
            const int v = s_order[i];
            size_t j = i;
            while (j > 0 && less(v, s_order[j - 1])) {
                s_order[j] = s_order[j - 1];
                j--;
                if (--budget < 0) {
                    done = false;
                    break;
                }
            }
            s_order[j] = v;
        }
        if (done)
            return s_order;
    }
    s_count = count;
    s_order.resize((size_t)count);
    std::iota(s_order.begin(), s_order.end(), 0);
    std::sort(s_order.begin(), s_order.end(), less);
    return s_order;
}

int64_t EventsByTimeSorts() { return s_sorts; }

#include "ui/TimelineOrder.h"

#include "model/Engine.h"
#include "platform/FloatOrder.h"
#include "ui/MainWindow.h"

#include <algorithm>
#include <cstring>
#include <numeric>

namespace {

std::vector<int> s_order;
int64_t s_count = -1;
uint64_t s_sig = 0;
const void* s_data = nullptr;
int64_t s_sorts = 0;

// 64-bit FNV-1a over the bit patterns of every event's time and sync offset:
// the two make the start the order sorts by.
uint64_t StartSignature(const std::vector<SyncEvent>& events)
{
    uint64_t h = 0x14650fb0739d0383ull;
    auto mix = [&h](float f) {
        uint32_t w;
        memcpy(&w, &f, sizeof(w));
        for (int b = 0; b < 4; b++) {
            h ^= (w >> (8 * b)) & 0xFFu;
            h *= 0x100000001b3ull;
        }
    };
    for (const SyncEvent& ev : events) {
        mix(ev.time);
        mix(ev.syncOffset);
    }
    return h;
}

} // namespace

const std::vector<int>& EventsByTime()
{
    const std::vector<SyncEvent>& events = eng.events.View();
    const int64_t count = (int64_t)events.size();
    if (!g_eventsMayHaveChanged && count == s_count && events.data() == s_data)
        return s_order;
    s_data = events.data();
    const uint64_t sig = StartSignature(events);
    if (count == s_count && sig == s_sig)
        return s_order;
    auto less = [&](int a, int b) {
        const float sa = events[(size_t)a].time - events[(size_t)a].syncOffset;
        const float sb = events[(size_t)b].time - events[(size_t)b].syncOffset;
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
        s_sig = sig;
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
    s_sig = sig;
    s_order.resize((size_t)count);
    std::iota(s_order.begin(), s_order.end(), 0);
    std::sort(s_order.begin(), s_order.end(), less);
    return s_order;
}

int64_t EventsByTimeSorts() { return s_sorts; }

#include "ui/TimelineOrder.h"

#include "model/Engine.h"
#include "platform/FloatOrder.h"

#include <algorithm>
#include <numeric>

std::vector<int> EventsByTime()
{
    const std::vector<SyncEvent>& events = eng.events.View();
    std::vector<int> order(events.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
        return Num::LessNanLast(events[(size_t)a].time - events[(size_t)a].syncOffset,
                           events[(size_t)b].time - events[(size_t)b].syncOffset);
    });
    return order;
}

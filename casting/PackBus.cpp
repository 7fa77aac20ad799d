#include "casting/PackBus.h"

#include "model/ResultBlock.h"
#include "model/SyncEvent.h"

#include <algorithm>
#include <map>
#include <vector>

namespace {

struct Span {
    float start;
    float end;
};

using Row = std::vector<Span>; // ascending start

// Touching or overlapping by up to 1 ms still shares a row.
bool Fits(const Row& row, float s, float e)
{
    for (const Span& sp : row) {
        if (sp.start >= e - 0.001f)
            return true;
        if (sp.end > s + 0.001f)
            return false;
    }
    return true;
}

void Insert(Row& row, float s, float e)
{
    auto it = std::find_if(row.begin(), row.end(), [s](const Span& sp) { return !(sp.start < s); });
    row.insert(it, Span{s, e});
}

} // namespace

int PackBus(const std::vector<SyncEvent>& events, std::vector<ResultBlock>& results, int bus)
{
    std::map<int, std::vector<int>> byEvent;
    for (int i = 0; i < (int)results.size(); i++)
        if (results[i].group == bus)
            byEvent[results[i].eventIdx].push_back(i);
    if (byEvent.empty())
        return 0;

    struct EventOrder {
        int event;
        bool hero;
        size_t count;
        float earliest;
    };
    std::vector<EventOrder> order;
    order.reserve(byEvent.size());
    for (const auto& kv : byEvent) {
        EventOrder o{kv.first, false, kv.second.size(), results[kv.second[0]].startTime};
        o.hero = kv.first >= 0 && kv.first < (int)events.size() && events[kv.first].hero;
        for (int i : kv.second)
            o.earliest = std::min(o.earliest, results[i].startTime);
        order.push_back(o);
    }
    std::sort(order.begin(), order.end(), [](const EventOrder& a, const EventOrder& b) {
        if (a.hero != b.hero) return a.hero;
        if (a.count != b.count) return a.count > b.count;
        if (a.earliest != b.earliest) return a.earliest < b.earliest;
        return a.event < b.event;
    });

    std::vector<Row> rows;
    int rowsUsed = 0;
    auto place = [&](int i, int row) {
        ResultBlock& r = results[i];
        if (row == (int)rows.size())
            rows.emplace_back();
        Insert(rows[row], r.startTime, r.startTime + r.duration);
        r.groupTrack = row;
        r.track = -1;
        rowsUsed = std::max(rowsUsed, row + 1);
    };

    for (const EventOrder& o : order) {
        std::vector<int> list = byEvent[o.event];
        std::sort(list.begin(), list.end(), [&](int a, int b) {
            const ResultBlock& x = results[a];
            const ResultBlock& y = results[b];
            if (x.layerGain != y.layerGain) return x.layerGain > y.layerGain;
            if (x.startTime != y.startTime) return x.startTime < y.startTime;
            return a < b;
        });
        std::vector<int> stored, free;
        for (int i : list)
            (results[i].packRow >= 0 ? stored : free).push_back(i);
        std::stable_sort(stored.begin(), stored.end(), [&](int a, int b) {
            const ResultBlock& x = results[a];
            const ResultBlock& y = results[b];
            if (x.packRow != y.packRow) return x.packRow < y.packRow;
            if (x.startTime != y.startTime) return x.startTime < y.startTime;
            return a < b;
        });

        std::map<int, int> remap;
        std::vector<char> usedByEvent;
        for (int i : stored) {
            const ResultBlock& r = results[i];
            const float s = r.startTime, e = r.startTime + r.duration;
            int row = -1;
            auto it = remap.find(r.packRow);
            if (it != remap.end() && Fits(rows[it->second], s, e))
                row = it->second;
            if (row < 0) {
                for (int k = 0; k < (int)rows.size() && row < 0; k++)
                    if (!(k < (int)usedByEvent.size() && usedByEvent[k]) && Fits(rows[k], s, e))
                        row = k;
                if (row < 0)
                    row = (int)rows.size();
            }
            if (it == remap.end())
                remap[r.packRow] = row;
            if ((int)usedByEvent.size() <= row)
                usedByEvent.resize(row + 1, 0);
            usedByEvent[row] = 1;
            place(i, row);
        }
        for (int i : free) {
            const ResultBlock& r = results[i];
            const float s = r.startTime, e = r.startTime + r.duration;
            int row = -1;
            for (int k = 0; k < (int)rows.size() && row < 0; k++)
                if (Fits(rows[k], s, e))
                    row = k;
            place(i, row < 0 ? (int)rows.size() : row);
        }
    }
    return rowsUsed;
}

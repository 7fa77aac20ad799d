#include "casting/PackBus.h"

#include "model/ResultBlock.h"
#include "model/SyncEvent.h"

#include "platform/FloatOrder.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <vector>

namespace {

// A row's spans in ascending start order, cut into chunks of at most
// kChunkMax spans so that an insertion moves a few dozen values rather than
// the row's tail: layers are placed event by event, not in time order, and
// the rows of a long reel hold thousands of spans. Every chunk keeps the
// running maximum of its span ends and the row keeps the running maximum over
// whole chunks, so the fit test finds a chunk, counts within it and makes
// one comparison.
constexpr int kChunkMax = 64;
constexpr int kChunkSlots = 68; // kChunkMax + 1 rounded up to whole groups of four
constexpr float kNoEnd = -std::numeric_limits<float>::infinity();

// NaN ends never stop a block in the fit test (no comparison with NaN
// holds), so they never raise a maximum either.
float Raise(float m, float end)
{
    return end > m ? end : m;
}

struct Chunk {
    int count = 0;
    float start[kChunkSlots];  // ascending; +inf in the unused slots
    float end[kChunkSlots];
    float maxEnd[kChunkSlots]; // maxEnd[i]: largest of end[0..i]

    Chunk() { std::fill(start, start + kChunkSlots, std::numeric_limits<float>::infinity()); }

    // How many spans start before limit (not at or after it): in a sorted
    // chunk, the index of the first that does not. Counted over every slot
    // with no branch, which beats a binary search's mispredictions at this
    // size; the unused slots never count unless limit is NaN.
    int Before(float limit) const
    {
        int n = 0;
        for (int k = 0; k < kChunkSlots; k++)
            n += !(start[k] >= limit);
        return std::min(n, count);
    }

    // How many spans start at or before s: where a span starting at s goes,
    // after any with the same start. Counted the same way as Before.
    int AtOrBefore(float s) const
    {
        int n = 0;
        for (int k = 0; k < kChunkSlots; k++)
            n += start[k] <= s;
        return std::min(n, count);
    }
};

struct Row {
    std::vector<Chunk> pool;       // chunks in any order; a split appends
    std::vector<int> chunk;        // pool index of each chunk, in start order
    std::vector<float> firstStart; // per chunk in start order: where a span goes
    std::vector<float> lastStart;  // per chunk: the fit test's search
    std::vector<float> maxEnd;     // maxEnd[c]: largest end in chunks 0..c
    // The chunk of the last fit test. Events are placed in order of their
    // layer count and then of time, so consecutive tests of a row mostly
    // land in the same or the next chunk.
    size_t hint = 0;
    // The answer of the last full fit test, kept for the whole interval of
    // limits that share it: every limit in (seenLo, seenHi] counts the same
    // spans (those starting at or before seenLo), whose largest end is
    // seenEnd. Outside it the answer only grows with the limit, so a later
    // limit past seenLo fails outright when seenEnd already reaches past its
    // start, and one at or before seenHi fits outright when it does not.
    // Layers are placed in time order within each layer count, so most tests
    // of a row land in the interval of the one before. An empty row answers
    // "no end" for every limit; Insert keeps the interval exact.
    float seenLo = -std::numeric_limits<float>::infinity();
    float seenHi = std::numeric_limits<float>::infinity();
    float seenEnd = kNoEnd;
    float seenLimit = 0.0f; // the limit that set the interval
};

// First chunk whose last span starts at or after limit: the chunk holding
// the first span that does (the end of the row when there is none).
size_t FindChunk(Row& row, float limit)
{
    const std::vector<float>& last = row.lastStart;
    const size_t n = last.size();
    auto atOrAfter = [&](size_t c) { return last[c] >= limit; };
    for (size_t c = row.hint; c < n && c <= row.hint + 1; c++)
        if (atOrAfter(c) && (c == 0 || !atOrAfter(c - 1)))
            return row.hint = c;
    const size_t c = (size_t)(std::partition_point(last.begin(), last.end(), [limit](float x) { return !(x >= limit); }) -
                              last.begin());
    if (c < n)
        row.hint = c;
    return c;
}

// Touching or overlapping by up to 1 ms still shares a row. Walking the row
// in start order, a block fits when a span starting at or after its end
// (less 1 ms) comes before any span ending after its start (plus 1 ms): that
// is, when no span before the first one starting at or after the end ends
// after the start.
// The search of a fit test the remembered interval could not decide. Kept
// out of line so the row loops inline only the interval checks.
[[gnu::noinline]] bool FitsSearch(Row& row, float limit, float reach)
{
    const size_t c = FindChunk(row, limit);
    float m, lo, hi;
    if (c == row.chunk.size()) {
        m = row.chunk.empty() ? kNoEnd : row.maxEnd.back();
        lo = row.chunk.empty() ? -std::numeric_limits<float>::infinity() : row.lastStart.back();
        hi = std::numeric_limits<float>::infinity();
    } else {
        const Chunk& ch = row.pool[(size_t)row.chunk[c]];
        const int i = ch.Before(limit);
        m = c > 0 ? row.maxEnd[c - 1] : kNoEnd;
        if (i > 0)
            m = Raise(m, ch.maxEnd[i - 1]);
        lo = i > 0 ? ch.start[i - 1] : c > 0 ? row.lastStart[c - 1] : -std::numeric_limits<float>::infinity();
        hi = ch.start[i];
    }
    if (!std::isnan(limit)) {
        row.seenLo = lo;
        row.seenHi = hi;
        row.seenEnd = m;
        row.seenLimit = limit;
    }
    return !(m > reach);
}

bool Fits(Row& row, float s, float e)
{
    const float limit = e - 0.001f;
    const float reach = s + 0.001f;
    // A NaN limit (or reach) takes the full test, which alone knows how NaN
    // compares; a NaN limit never sets the interval.
    if (limit > row.seenLo && row.seenEnd > reach)
        return false;
    if (limit <= row.seenHi && !std::isnan(reach) && !(row.seenEnd > reach))
        return true;
    return FitsSearch(row, limit, reach);
}

void Insert(Row& row, float s, float e)
{
    // A span starting at NaN is passed over by every fit test (its end is NaN
    // too), so it needs no place in the row.
    if (std::isnan(s))
        return;
    // A span starting inside the interval splits it: keep the side of the
    // limit that set it.
    if (s <= row.seenLo) {
        row.seenEnd = Raise(row.seenEnd, e);
    } else if (s < row.seenHi) {
        if (s < row.seenLimit) {
            row.seenLo = s;
            row.seenEnd = Raise(row.seenEnd, e);
        } else {
            row.seenHi = s;
        }
    }
    if (row.chunk.empty()) {
        row.pool.emplace_back();
        row.chunk.push_back(0);
        row.firstStart.push_back(s);
        row.lastStart.push_back(s);
        row.maxEnd.push_back(kNoEnd);
    }
    // The last chunk starting at or before s; equal starts go after the
    // spans already there.
    // A layer goes into the row its fit test just passed, whose chunk around
    // the layer's end mostly holds its start as well.
    const std::vector<float>& first = row.firstStart;
    size_t c = row.hint;
    if (!(c < first.size() && (c == 0 || first[c] <= s) && (c + 1 == first.size() || !(first[c + 1] <= s)))) {
        c = (size_t)(std::upper_bound(first.begin(), first.end(), s) - first.begin());
        c = c > 0 ? c - 1 : 0;
    }
    Chunk& ch = row.pool[(size_t)row.chunk[c]];
    const int i = ch.AtOrBefore(s);
    for (int k = ch.count; k > i; k--) {
        ch.start[k] = ch.start[k - 1];
        ch.end[k] = ch.end[k - 1];
        ch.maxEnd[k] = ch.maxEnd[k - 1];
    }
    ch.count++;
    ch.start[i] = s;
    ch.end[i] = e;
    ch.maxEnd[i] = Raise(i > 0 ? ch.maxEnd[i - 1] : kNoEnd, e);
    // Running maxima never fall: stop at the first one already as large.
    for (int k = i + 1; k < ch.count && e > ch.maxEnd[k]; k++)
        ch.maxEnd[k] = e;
    for (size_t k = c; k < row.maxEnd.size() && e > row.maxEnd[k]; k++)
        row.maxEnd[k] = e;
    row.firstStart[c] = ch.start[0];
    row.lastStart[c] = ch.start[ch.count - 1];

    if (ch.count > kChunkMax) {
        const int half = ch.count / 2;
        Chunk upper;
        upper.count = ch.count - half;
        float m = kNoEnd;
        for (int k = 0; k < upper.count; k++) {
            upper.start[k] = ch.start[half + k];
            upper.end[k] = ch.end[half + k];
            upper.maxEnd[k] = m = Raise(m, upper.end[k]);
        }
        std::fill(ch.start + half, ch.start + kChunkSlots, std::numeric_limits<float>::infinity());
        ch.count = half;
        // The lower half's running maximum is new; the upper half ends where
        // the whole chunk did.
        const float lower = Raise(c > 0 ? row.maxEnd[c - 1] : kNoEnd, ch.maxEnd[half - 1]);
        row.lastStart[c] = ch.start[half - 1];
        const auto at = (ptrdiff_t)c + 1;
        row.chunk.insert(row.chunk.begin() + at, (int)row.pool.size());
        row.firstStart.insert(row.firstStart.begin() + at, upper.start[0]);
        row.lastStart.insert(row.lastStart.begin() + at, upper.start[upper.count - 1]);
        row.maxEnd.insert(row.maxEnd.begin() + (at - 1), lower);
        row.pool.push_back(upper); // may move ch: nothing reads it after this
    }
}

// Sort keys over times and gains: NaN last, so every sort is a strict weak
// ordering whatever a document holds.
int Ascending(float a, float b)
{
    return Num::LessNanLast(a, b) ? -1 : Num::LessNanLast(b, a) ? 1 : 0;
}

int Descending(float a, float b)
{
    return Num::GreaterNanLast(a, b) ? -1 : Num::GreaterNanLast(b, a) ? 1 : 0;
}

// What packing reads of a block, gathered once: sorting and placing then
// touch a compact array instead of the blocks themselves.
struct Item {
    float start, end, gain;
    int event;
    int index; // into results
    int slot;  // into the bus's blocks in results order
    int16_t packRow;
};

// Each event's blocks together, in block order. The items arrive in block
// order, so a stable counting pass over the event numbers gives that order
// in linear time; a range of numbers far wider than the list (a corrupt
// document) sorts instead.
void GroupByEvent(std::vector<Item>& items)
{
    int lo = items[0].event, hi = items[0].event;
    for (const Item& it : items) {
        lo = std::min(lo, it.event);
        hi = std::max(hi, it.event);
    }
    const int64_t span = (int64_t)hi - (int64_t)lo + 1;
    if (span > 4 * (int64_t)items.size() + 1024) {
        std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
            return a.event != b.event ? a.event < b.event : a.index < b.index;
        });
        return;
    }
    std::vector<int> first((size_t)span + 1, 0);
    for (const Item& it : items)
        first[(size_t)((int64_t)it.event - lo) + 1]++;
    for (size_t k = 1; k < first.size(); k++)
        first[k] += first[k - 1];
    std::vector<Item> grouped(items.size());
    for (const Item& it : items)
        grouped[(size_t)first[(size_t)((int64_t)it.event - lo)]++] = it;
    items.swap(grouped);
}

struct EventOrder {
    int event;
    bool hero;
    size_t count;
    float earliest;
    size_t first; // the event's items are items[first, first + count)
};

bool EventGoesFirst(const EventOrder& a, const EventOrder& b)
{
    if (a.hero != b.hero) return a.hero;
    if (a.count != b.count) return a.count > b.count;
    if (int c = Ascending(a.earliest, b.earliest)) return c < 0;
    return a.event < b.event;
}

// Heroes, then more layers first, then earlier, then lower event number. The
// list arrives in event order, which a stable pass over (hero, layer count)
// keeps; within one such class events mostly follow the picture already, so
// a class is sorted only when it is not in order. Far too many layer counts
// to count (a corrupt document) sort whole.
void SortEventOrder(std::vector<EventOrder>& order)
{
    size_t most = 0;
    for (const EventOrder& o : order)
        most = std::max(most, o.count);
    if (most > 4 * order.size() + 1024) {
        std::sort(order.begin(), order.end(), EventGoesFirst);
        return;
    }
    auto classOf = [most](const EventOrder& o) { return (o.hero ? 0 : most + 1) + (most - o.count); };
    std::vector<size_t> first(2 * (most + 1) + 1, 0);
    for (const EventOrder& o : order)
        first[classOf(o) + 1]++;
    for (size_t k = 1; k < first.size(); k++)
        first[k] += first[k - 1];
    std::vector<EventOrder> sorted(order.size());
    for (const EventOrder& o : order)
        sorted[first[classOf(o)]++] = o;
    // first[k] is now the end of class k.
    size_t begin = 0;
    for (size_t k = 0; k + 1 < first.size(); k++) {
        const auto b = sorted.begin() + (ptrdiff_t)begin, e = sorted.begin() + (ptrdiff_t)first[k];
        if (!std::is_sorted(b, e, EventGoesFirst))
            std::sort(b, e, EventGoesFirst);
        begin = first[k];
    }
    order.swap(sorted);
}

int PackItems(const std::vector<SyncEvent>& events, std::vector<Item>& items, std::vector<PackedLayer>& placed);

} // namespace

int PackBusRows(const std::vector<SyncEvent>& events, const LayerList& results, int bus,
                std::vector<PackedLayer>& placed)
{
    placed.clear();
    // Blocks are kilobytes apart: read each once, in order and fetched ahead,
    // and write the rows back the same way at the end.
    constexpr int kAhead = 16;
    const int count = (int)results.size();
    std::vector<Item> items;
    items.reserve(results.size()); // untouched pages of the spare room cost nothing
    for (int i = 0; i < count; i++) {
        if (i + kAhead < count) {
            __builtin_prefetch(&results[(size_t)(i + kAhead)].startTime);
            __builtin_prefetch(&results[(size_t)(i + kAhead)].group);
            __builtin_prefetch(&results[(size_t)(i + kAhead)].layerGain);
        }
        const ResultBlock& r = results[(size_t)i];
        if (r.group == bus)
            items.push_back(
                Item{r.startTime, r.startTime + r.duration, r.layerGain, r.eventIdx, i, (int)items.size(), r.packRow});
    }
    return PackItems(events, items, placed);
}

int PackLayerRows(const std::vector<SyncEvent>& events, const std::vector<PackInput>& layers,
                  std::vector<PackedLayer>& placed)
{
    placed.clear();
    std::vector<Item> items(layers.size());
    for (size_t k = 0; k < layers.size(); k++) {
        const PackInput& l = layers[k];
        items[k] = Item{l.start, l.start + l.duration, l.gain, l.event, l.index, (int)k, l.packRow};
    }
    return PackItems(events, items, placed);
}

namespace {

// Places the items of one bus (in results order, slot = position) and fills
// placed in that order.
int PackItems(const std::vector<SyncEvent>& events, std::vector<Item>& items, std::vector<PackedLayer>& placed)
{
    if (items.empty())
        return 0;
    GroupByEvent(items);

    std::vector<EventOrder> order;
    // Events are kilobytes apart too: fetch the hero flag of an event some
    // way ahead while this one is summed up.
    constexpr size_t kEventAhead = 128;
    for (size_t b = 0; b < items.size();) {
        if (b + kEventAhead < items.size()) {
            const int ahead = items[b + kEventAhead].event;
            if (ahead >= 0 && ahead < (int)events.size())
                __builtin_prefetch(&events[(size_t)ahead].hero);
        }
        size_t e = b + 1;
        while (e < items.size() && items[e].event == items[b].event)
            e++;
        const int ev = items[b].event;
        EventOrder o{ev, ev >= 0 && ev < (int)events.size() && events[ev].hero, e - b, items[b].start, b};
        for (size_t k = b; k < e; k++)
            o.earliest = std::min(o.earliest, items[k].start);
        order.push_back(o);
        b = e;
    }
    SortEventOrder(order);

    std::vector<Row> rows;
    std::vector<int> rowOf(items.size()); // by slot
    int rowsUsed = 0;
    auto place = [&](const Item& it, int row) {
        if (row == (int)rows.size())
            rows.emplace_back();
        Insert(rows[(size_t)row], it.start, it.end);
        rowOf[(size_t)it.slot] = row;
        rowsUsed = std::max(rowsUsed, row + 1);
    };

    std::vector<Item> stored, free;
    std::map<int, int> remap;
    std::vector<char> usedByEvent;
    for (const EventOrder& o : order) {
        Item* list = items.data() + o.first;
        std::sort(list, list + o.count, [](const Item& x, const Item& y) {
            if (int c = Descending(x.gain, y.gain)) return c < 0;
            if (int c = Ascending(x.start, y.start)) return c < 0;
            return x.index < y.index;
        });
        stored.clear();
        free.clear();
        for (size_t k = 0; k < o.count; k++)
            (list[k].packRow >= 0 ? stored : free).push_back(list[k]);
        std::sort(stored.begin(), stored.end(), [](const Item& x, const Item& y) {
            if (x.packRow != y.packRow) return x.packRow < y.packRow;
            if (int c = Ascending(x.start, y.start)) return c < 0;
            return x.index < y.index;
        });

        remap.clear();
        usedByEvent.assign(rows.size(), 0);
        for (const Item& it : stored) {
            int row = -1;
            auto found = remap.find(it.packRow);
            if (found != remap.end() && Fits(rows[(size_t)found->second], it.start, it.end))
                row = found->second;
            if (row < 0) {
                for (int k = 0; k < (int)rows.size() && row < 0; k++)
                    if (!usedByEvent[(size_t)k] && Fits(rows[(size_t)k], it.start, it.end))
                        row = k;
                if (row < 0)
                    row = (int)rows.size();
            }
            if (found == remap.end())
                remap[it.packRow] = row;
            if (row == (int)usedByEvent.size())
                usedByEvent.push_back(0);
            usedByEvent[(size_t)row] = 1;
            place(it, row);
        }
        for (const Item& it : free) {
            int row = -1;
            for (int k = 0; k < (int)rows.size() && row < 0; k++)
                if (Fits(rows[(size_t)k], it.start, it.end))
                    row = k;
            place(it, row < 0 ? (int)rows.size() : row);
        }
    }

    placed.resize(items.size());
    for (const Item& it : items)
        placed[(size_t)it.slot] = PackedLayer{it.index, rowOf[(size_t)it.slot]};
    return rowsUsed;
}

} // namespace

int PackBus(const std::vector<SyncEvent>& events, LayerList& results, int bus)
{
    // Rows are written back in results order, fetched ahead, as they were read.
    constexpr int kAhead = 16;
    std::vector<PackedLayer> placed;
    const int rowsUsed = PackBusRows(events, results, bus, placed);
    for (size_t k = 0; k < placed.size(); k++) {
        if (k + kAhead < placed.size())
            __builtin_prefetch(&results[(size_t)placed[k + kAhead].index].groupTrack, 1);
        ResultBlock& r = results[(size_t)placed[k].index];
        r.groupTrack = placed[k].row;
        r.track = -1;
    }
    return rowsUsed;
}

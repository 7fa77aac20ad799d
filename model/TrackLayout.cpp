/*
 * Builds the default three-bus layout and works out how many delivery tracks a bus takes and where
 * they start. TotalTracks and FirstTracks both rest on BusTracks, so total and offsets agree while
 * the first busCount entries of busOrder name each bus once. UnregisterRemovedBus keeps that rule
 * after a removal.
 */
#include "model/TrackLayout.h"

#include "model/SyncEvent.h"

TrackLayout::TrackLayout()
{
    for (int i = 0; i < kMaxBuses; i++)
        busOrder[i] = i;
    struct Default { const char* name; float lufs; int color; };
    const Default d[3] = {{"FX A", -16.0f, 102}, {"FX B", -25.0f, 105}, {"FX C", -48.0f, 103}};
    for (int i = 0; i < 3; i++) {
        CopyText(buses[i].name, d[i].name);
        buses[i].busId = i;
        buses[i].targetLUFS = d[i].lufs;
        buses[i].colorIdx = d[i].color;
    }
}

int TrackLayout::BusTracks(int b) const
{
    if (b < 0 || b >= kMaxBuses)
        return 0;
    const Bus& bus = buses[b];
    if (bus.tracks == 0)
        return 0;
    int slotSum = 0;
    const int sc = bus.slotCount < 0 ? 0 : (bus.slotCount > kMaxSlots ? kMaxSlots : bus.slotCount);
    for (int s = 0; s < sc; s++)
        slotSum += bus.slots[s].n;
    // Two slots of two channels give 4 even when the bus uses only 1 row.
    return bus.tracks > slotSum ? bus.tracks : slotSum;
}

void TrackLayout::FirstTracks(int (&first)[kMaxBuses]) const
{
    const int n = busCount < 0 ? 0 : (busCount > kMaxBuses ? kMaxBuses : busCount);
    for (int b = 0; b < kMaxBuses; b++)
        first[b] = 0;
    int sum = 0;
    for (int p = 0; p < n; p++) {
        int b = busOrder[p];
        if (b < 0 || b >= n) b = p;
        // With busOrder {2, 0, 1} and 4, 2 and 6 tracks on buses 0, 1 and 2, first becomes {6, 10,
        // 0}.
        first[b] = sum;
        sum += BusTracks(b);
    }
}

int TrackLayout::TotalTracks() const
{
    const int n = busCount < 0 ? 0 : (busCount > kMaxBuses ? kMaxBuses : busCount);
    int total = 0;
    for (int b = 0; b < n; b++)
        total += BusTracks(b);
    return total;
}

void TrackLayout::UnregisterRemovedBus(int b)
{
    const int n = busCount < 0 ? 0 : (busCount > kMaxBuses ? kMaxBuses : busCount);
    for (int p = 0; p < n; p++) {
        if (busOrder[p] != b)
            continue;
        for (int q = p + 1; q < n; q++)
            busOrder[q - 1] = busOrder[q];
        break;
    }
    // Indices above b follow their records down. Removing bus 0 from {2, 0, 1} gives {2, 1, 1},
    // then {1, 0, 0}; the stale last entry falls outside the lowered busCount.
    for (int i = 0; i < kMaxBuses; i++)
        if (busOrder[i] > b)
            busOrder[i]--;
    if (busCount > 0)
        busCount--;
}

bool RenameBus(TrackLayout& layout, int bus, const char* text)
{
    if (!text || !text[0] || bus < 0 || bus >= TrackLayout::kMaxBuses)
        return false;
    CopyText(layout.buses[bus].name, text);
    return true;
}

namespace Col {

const uint32_t PickedBusPalette[16] = {
    0xF45A56, 0xFB8E22, 0xF6D732, 0x5ACE63, 0x23CAC5, 0x4999FB, 0xA477F4, 0xED65B9,
    0xC3292E, 0xAB5E0F, 0xAF9818, 0x128928, 0x117F7C, 0x0E6BCC, 0x794AC2, 0xB73189,
};

int PickedBusColorInOrder(int c)
{
    if (c >= 100 && c <= 115)
        return c - 100;
    static const int order[8] = {2, 5, 3, 1, 6, 0, 4, 7};
    const int m = ((c % 8) + 8) % 8; // non-negative for negative indices
    // Bit 3 selects the palette's second half: 9 gives 5 + 8 = 13, and -1 gives 7 + 8 = 15.
    return order[m] + (c & 8);
}

} // namespace Col

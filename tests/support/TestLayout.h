#pragma once
// Delivery layouts for fixtures: a bus's name, rows and groups in one call.
#include "model/TrackLayout.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <vector>

// One group of a bus: n tracks of format fmt, under label.
struct TestSlot {
    int32_t n = 1;
    int32_t fmt = 1;
    const char* label = "";
};

// Names the bus and sets its track rows and groups; its id, colour and
// loudness target stay as they are (assign TrackLayout::Bus{} first for a
// bus with none of the defaults).
inline void SetTestBus(TrackLayout::Bus& bus, const char* name, int32_t tracks, const TestSlot* slots, size_t count)
{
    // Whole buffers cleared: what follows the text stays zero, as the
    // program's own renames leave it.
    std::memset(bus.name, 0, sizeof bus.name);
    std::snprintf(bus.name, sizeof bus.name, "%s", name);
    bus.tracks = tracks;
    bus.slotCount = 0;
    for (size_t i = 0; i < count && bus.slotCount < TrackLayout::kMaxSlots; i++) {
        TrackLayout::Slot& slot = bus.slots[bus.slotCount++];
        slot.n = slots[i].n;
        slot.fmt = slots[i].fmt;
        std::memset(slot.label, 0, sizeof slot.label);
        std::snprintf(slot.label, sizeof slot.label, "%s", slots[i].label ? slots[i].label : "");
    }
}
inline void SetTestBus(TrackLayout::Bus& bus, const char* name, int32_t tracks, std::initializer_list<TestSlot> slots)
{
    SetTestBus(bus, name, tracks, slots.begin(), slots.size());
}
inline void SetTestBus(TrackLayout::Bus& bus, const char* name, int32_t tracks, const std::vector<TestSlot>& slots)
{
    SetTestBus(bus, name, tracks, slots.data(), slots.size());
}

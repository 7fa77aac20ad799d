#pragma once
// The delivery layout held inside the session: up to 16 buses, each with a
// loudness target, a colour and its track slots, plus the order in which the
// buses are shown and delivered. A fixed-size value, copied whole.
#include "model/ShapeType.h"

#include <cstdint>

struct TrackLayout {
    static constexpr int kMaxBuses = 16;
    static constexpr int kMaxSlots = 8;

    struct Slot {
        int32_t n = 2;   // channels
        int32_t fmt = 1;
        char label[24] = {};
    };

    struct Bus {
        char name[32] = {};
        float targetLUFS = -24.0f;
        int32_t busId = -1; // stable id that groupOverride and shapeHome refer to
        int32_t colorIdx = 0;
        Slot slots[kMaxSlots];
        int32_t slotCount = 0;
        int32_t tracks = 0; // track rows the bus uses, set by the repack
    };

    int32_t busCount = 3;
    Bus buses[kMaxBuses];
    int32_t busOrder[kMaxBuses];
    int32_t nextBusId = 3;
    int32_t shapeHome[kShapeCount] = {0, 1, 1, 2, 0, 0, 2}; // busId per ShapeType

    TrackLayout();

    // Delivery tracks the layout declares.
    int TotalTracks() const;
    // Tracks of one bus as delivered: 0 without rows, else at least its slots' channels.
    int BusTracks(int bus) const;
    // The first delivery track of every bus, in display order (busOrder; an
    // entry out of range stands for its own position).
    void FirstTracks(int (&first)[kMaxBuses]) const;
    // Called after the bus record at index `bus` has been removed from `buses`.
    void UnregisterRemovedBus(int bus);
};

// Renames bus `bus` to text (cut to the name's 31 bytes). An empty text keeps
// the old name: template matching goes by name and an empty one shows as "?".
// False when nothing was stored (empty text, bus out of range, no text).
bool RenameBus(TrackLayout& layout, int bus, const char* text);

namespace Col {
// The 16 bus colours as 0xRRGGBB, all opaque.
extern const uint32_t PickedBusPalette[16];
// Palette index of a bus colorIdx: 100..115 pick entry c - 100, others cycle
// through the palette in a fixed order.
int PickedBusColorInOrder(int colorIdx);
// 0xRRGGBB of a bus colorIdx.
inline uint32_t PickedBusColor(int colorIdx) { return PickedBusPalette[PickedBusColorInOrder(colorIdx)]; }
} // namespace Col

#pragma once
// The colour a bus is drawn in everywhere (track headers, blocks, the
// inspector's bus buttons), from the bus's colorIdx: 100..115 pick that
// palette entry, other values cycle through the palette in a fixed order.
#include <imgui.h>

#include <cstdint>

// The packed colour of a 0xRRGGBB bus colour.
uint32_t PackedFromRgb(uint32_t rgb);

// Packed, opaque.
ImU32 BusColor(int colorIdx);

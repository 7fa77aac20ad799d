#pragma once
// The colour a bus is drawn in everywhere (track headers, blocks, the
// inspector's bus buttons), from the bus's colorIdx: 100..115 pick that
// palette entry, other values cycle through the palette in a fixed order.
#include <imgui.h>

// Packed, opaque.
ImU32 BusColor(int colorIdx);

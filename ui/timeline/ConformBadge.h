#pragma once
// The conform check badge of the events lane: after a conform to a new cut,
// an event whose placement deserves a look gets a red (picture removed) or
// amber sync head and a "Check: ..." tooltip listing why.
#include <imgui.h>

#include <cstdint>
#include <string>

// The reasons of a flag set, joined by ", ": "its picture was removed" first,
// then "its scene was split by the new cut", then the others in bit order.
// Bits the table does not know add nothing.
std::string ConformCheckReasons(int32_t flags);

// Head and line colours of a flagged event: red when its picture was
// removed, amber otherwise.
ImU32 ConformBadgeHeadColour(int32_t flags);
ImU32 ConformBadgeLineColour(int32_t flags);

// Within 6 px of the sync x (inclusive) and between the bar's top and bottom.
bool ConformBadgeHit(ImVec2 pointer, float syncX, float barTop, float barBottom);

// Refills the head triangle and draws the line down the bar; nothing for
// flags 0.
void DrawConformBadge(ImDrawList* dl, int32_t flags, float syncX, float barTop, float barBottom);

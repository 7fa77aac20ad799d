#pragma once
// The alloy switch of the inspector and the event menu. UI thread.
#include <vector>

// Switches alloy mode of the listed Spot, Bloom and Contour events on or off in
// one undo step: events whose layers can be converted go through one blocking
// job, the others are left to the next build.
void ToggleAlloyFor(const std::vector<int>& events, bool on);

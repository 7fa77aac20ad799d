#pragma once
// What the commands need of the timeline view: its order of events and which
// events show a curve lane.
// Stand-in: the timeline view is not built; these follow its one-line
// contract (events by start time; no curve lane for Spot, Clip or muted
// events) until the view defines them with the rest of its lanes.
#include <vector>

struct SyncEvent;

// Event indices by start time (time - syncOffset), NaN last, ties by index.
std::vector<int> EventsByTime();
bool EventHasDrawableCurve(const SyncEvent& event);

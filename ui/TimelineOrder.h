#pragma once
// What the commands need of the timeline view: its order of events and which
// events show a curve lane.
// Stand-in: the timeline view is not built; EventsByTime follows its one-line
// contract (events by start time) until the view defines it with the rest of
// its lanes.
#include "ui/timeline/CurveLane.h"

#include <vector>

struct SyncEvent;

// Event indices by start time (time - syncOffset), NaN last, ties by index.
std::vector<int> EventsByTime();

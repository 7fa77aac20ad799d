#pragma once
// What the commands need of the timeline view: its order of events and which
// events show a curve lane.
#include "ui/events/CurveLane.h"

#include <cstdint>
#include <vector>

struct SyncEvent;

// Event indices by start time (time - syncOffset), NaN last, ties by index.
// The order is kept between calls and rebuilt only when the event list may
// have changed (g_eventsMayHaveChanged, its size or its storage moved) and the
// starts differ from the last sort; the reference stays valid until the next
// call. UI thread only.
const std::vector<int>& EventsByTime();
// How many times the order was sorted since the process started.
int64_t EventsByTimeSorts();

#pragma once
// Small cached queries the timeline asks every frame: which events of a list
// lie in the visible range, the colour of a scene and the scene that shares a
// boundary with another. The order of all events is EventsByTime
// (ui/events/TimelineOrder.h). UI thread only.
#include "ui/events/TimelineOrder.h"
#include "ui/timeline/TimelineView.h"
#include "ui/widgets/BusColor.h"

#include <cstddef>
#include <cstdint>
#include <vector>

// A caller-owned cache of one lane's visible events; recomputed when the view,
// the event list or the candidate list changed.
struct OnScreenEvents {
    std::vector<int> list;
    float viewStart = 0.0f, viewSpan = 0.0f, left = 0.0f, width = 0.0f;
    int64_t count = -1;
    const void* data = nullptr;
    const std::vector<int>* candidates = nullptr;
    size_t candidateCount = 0;
    bool valid = false;
    int64_t builds = 0; // how many times list was rebuilt: callers keep data derived from it
};

// The events of `candidates` (null: every event, by index) whose span
// [time - syncOffset, + duration] reaches into left..left + width once mapped
// through the view, in candidate order; indices that name no event are skipped.
// The reference stays valid until the next call with the same cache.
const std::vector<int>& EventsOnScreen(OnScreenEvents& cache, const std::vector<int>* candidates,
                                       const TimelineView& view, float left, float width);

// A scene's colour (packed, red in the lowest byte, opaque): "Scene <digits>"
// takes the bus colour of its position, other names a colour hashed from the
// name, so "Chase (2)" and "chase" match. An index out of range gets the
// colour of an empty name.
uint32_t SceneColor(int scene);
uint32_t SceneColorOf(const char* name, int index);
// The other scene whose in point meets this scene's out point (atOut) or whose
// out point meets its in point, within half a frame (0.02 s without a frame
// rate); -1 when none.
int SceneJoinPartner(int scene, bool atOut);

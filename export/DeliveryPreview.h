#pragma once
// The delivery-fit preview: the session's blocks fitted into the delivery
// layout, shown on the timeline in place of the normal rows while the
// delivery monitor is on.
//
// Stand-in: the fit itself is not built. RefreshDeliveryPreview never makes a
// plan; it only reports whether one is installed in g_deliveryPreviewPlan
// (tests install one), and g_deliveryMonitorStamp is never bumped here.
#include "model/TrackLayout.h"

#include <atomic>
#include <cstdint>
#include <vector>

struct DeliveryPreviewPlan {
    bool valid = false;        // a fit was made for the current session
    bool layoutUsable = false; // layout below may be drawn
    TrackLayout layout;        // fitted buses, their order and rows (tracks)
    // Per result index: the fitted bus (slot of layout) or -1 when the fit
    // dropped the block; its lane (row) inside that bus; 1 when the fit could
    // not place it.
    std::vector<int32_t> blockBus;
    std::vector<int32_t> blockLane;
    std::vector<uint8_t> notFitted;
    // Blocks the fit joins into one clip: per result index the composite
    // (-1 none), and how many composites there are.
    std::vector<int32_t> blockComposite;
    int32_t compositeCount = 0;
};

extern DeliveryPreviewPlan g_deliveryPreviewPlan;
// Bumped whenever the delivery monitor's blocks are rebuilt.
extern std::atomic<uint64_t> g_deliveryMonitorStamp;
// Monotonic seconds before which the preview does not fit again (the
// timeline's glide between the two layouts runs until then).
extern double g_deliveryPreviewHoldUntil;

// UI thread, every frame while the delivery monitor is on: brings the plan up
// to date; true when g_deliveryPreviewPlan holds a valid plan.
bool RefreshDeliveryPreview();

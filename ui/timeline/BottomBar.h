#pragma once
// The timeline's bottom bar, left to right: the activity icon in the label
// column, the background-progress box when there is room before the track
// column, the horizontal scroll bar of the view, the "Delivery" button that
// switches the delivery-fit monitor and tells the fit's summary, and the view
// toolbar. UI thread only.
#include <imgui.h>

#include <string>

struct TimelineFrame;

// [SECTION] maths

// The scroll bar's thumb over a bar from L, W px wide: shown only for a
// session longer than the view; never narrower than 20 px, never past the end.
struct HScrollThumb {
    bool shown = false;
    float x = 0.0f, width = 0.0f;
};
HScrollThumb HScrollThumbOf(float viewStart, float viewSpan, float length, float L, float W);
// The view start after dragging the bar dx px: the whole session spans W px;
// held within 0..length - span, NaN gives 0.
float HScrollDrag(float viewStart, float dx, float W, float length, float span);
// "2 → 1 track, 3 folds", "2 → 3 tracks, 1 won't fit", "4 → 4 tracks".
std::string DeliverySummary(int sessionTracks, int deliveryTracks, int folds, int unplaced);
// The Delivery button's tooltip: the summary, and how to leave while the monitor is on.
std::string DeliveryTooltip(int sessionTracks, int deliveryTracks, int folds, int unplaced, bool monitorOn);
// The left edge of the unknown-progress sweep (0.3 of the width) at library
// time t, easing to and fro over 2 / 0.7 s.
float ProgressSweepLeft(double t, float innerLeft, float innerWidth);

// [SECTION] the bar

// What the last frame drew, for tests and shots.
struct BottomBarFrame {
    ImVec2 scrollMin, scrollMax; // the scroll bar's track
    HScrollThumb thumb;
    bool progressShown = false;
    ImVec2 progressMin, progressMax;
    float progressFillRight = 0.0f; // right end of the measured fill; 0 none
    bool progressSweep = false;
    bool deliveryShown = false;
    ImVec2 deliveryMin, deliveryMax;
    ImVec2 iconPos;
    float controlSize = 0.0f; // h: the bar's control height
};
extern BottomBarFrame g_bottomBar;

// Lays out and draws the bar between f.bottomBarTop and the panel's bottom,
// acting on its widgets.
void DrawBottomBar(ImDrawList* dl, const TimelineFrame& f);

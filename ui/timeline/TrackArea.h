#pragma once
// The track area under the curve lanes: a recessed well in which every
// rendered block sits in a row of its bus, the bus headers in the label
// column, the spectral heat strip behind the blocks, the vertical scroll bar
// and, before the first build, a hint saying what to do next.
// UI thread; result blocks are read under the frame's try-lock.
#include <imgui.h>

#include <cstdint>
#include <vector>

struct TimelineFrame;

// [SECTION] row layout maths

struct TrackRowLayout {
    float headerLineH = 12.0f; // the bus name line
    float rowHeight = 64.0f;
    float busHeaderH = 12.0f;  // the shortest a shown row may be
    float rowPitch = 65.0f;
    float collapsedBusH = 14.0f;
    float maxScroll = 0.0f;
    int shownRows = 0;
    int collapsedCount = 0;
};

// The normal layout of shownRows rows and collapsedCount collapsed buses in
// a well of innerHeight px, labels at labelFontSize: rows fill the well up to
// 64 px, never shorter than the bus name line; what does not fit scrolls.
TrackRowLayout LayoutTrackRows(int shownRows, int collapsedCount, float innerHeight, float labelFontSize);
// Audio Focus: rows firstRow..lastRow (global, over the shown buses) fill the
// well with no upper limit; returns the offset that puts firstRow on top.
float FocusTrackRows(TrackRowLayout& l, int firstRow, int lastRow, float innerHeight);
// Three rows per wheel notch, clamped to 0..maxScroll (NaN gives 0).
float ScrollTrackRows(float scrollY, float wheel, float rowPitch, float maxScroll);

// The glide between the normal and the delivery-preview layouts: one frame's
// step (0..1 over 0.28 s, a frame counting at most 1/30 s) and its ease.
float TrackGlideStep(float t, float frameSeconds);
float TrackGlideEase(float t);

// The vertical scroll bar: the thumb's height in a bar of barHeight px, and
// the offset a pointer at pointerY asks for (centring the thumb on it).
float TrackThumbHeight(float innerHeight, float barHeight, float maxScroll);
float TrackScrollAtPointer(float pointerY, float barTop, float barHeight, float thumb, float maxScroll);

// [SECTION] what one frame drew, kept for tests and shots

struct TrackBusRow {
    int slot = 0;      // the bus's index in its layout
    int rows = 0;
    bool shown = true; // false: collapsed to a strip
    float top = 0.0f;  // after the scroll offset
    float height = 0.0f;
    ImU32 colour = 0;
};

struct TrackDrawnBlock {
    int index = -1; // result index
    ImVec2 min, max;
    ImU32 colour = 0;
    int body = 0; // TrackBlockBody
};

struct TrackAreaFrame {
    ImVec2 wellMin, wellMax;   // the well's outer rectangle
    ImVec2 innerMin, innerMax; // its content rectangle
    TrackRowLayout rows;
    bool rowsShown = false; // the session is built: buses and blocks drawn
    bool preview = false;   // the delivery-fit layout
    bool focus = false;     // the Audio Focus layout
    float offset = 0.0f;    // rows drawn this much higher
    std::vector<TrackBusRow> buses;
    std::vector<TrackDrawnBlock> blocks;
    bool heatDrawn = false;
    bool barShown = false;
    ImVec2 barMin, barMax;
    float thumbTop = 0.0f, thumbHeight = 0.0f;
    int hint = -1; // 0 no events, 1 no library folder, 2 ready; -1 none
    ImVec2 linkMin, linkMax; // the word "Library" of hint 1
};
extern TrackAreaFrame g_trackArea;

// The well, the rows and their headers, the heat strip, the scroll bar and
// the hint, between f.trackAreaTop and the bottom bar. Called by DrawTimeline
// when the events lane is collapsed.
void DrawTrackArea(ImDrawList* dl, const TimelineFrame& f);

// The hint's texts for a session state: 0 "No events yet.", 1 "Nothing to
// build yet.", 2 "Ready to build.".
int TrackHintKind(bool hasEvents, bool hasLibraryFolder);

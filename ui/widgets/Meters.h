#pragma once
// The output level as a cluster of channel meters in a dark well, and the
// drawn knob of the mixer's faders. UI thread only.
#include <imgui.h>

#include <cstdint>

constexpr int kMaxMeterChannels = 12;
extern const char* const kMeterChannelNames[kMaxMeterChannels]; // "L", "R", "C", "LFE", ...

// Where each bar of an n-channel cluster sits across an extent: display
// order (centre between left and right, surrounds, then the LFE, heights
// last), group per bar, and the offset of each bar from the extent's start.
struct MeterLayout {
    int n = 0;
    int order[kMaxMeterChannels] = {};
    int group[kMaxMeterChannels] = {};
    float offset[kMaxMeterChannels] = {};
    float thickness = 0.0f;
};
MeterLayout LayoutMeters(int n, float extent);

// Length of a bar for a linear level over -48..0 dB of extent; 0 below 0.004.
float MeterLength(float level, float extent);

// Advances the output meters for this frame and draws them into min..max:
// vertical bars side by side, else horizontal bars stacked. Shows the hovered
// channel's name as a tooltip when there are three channels or more.
void DrawOutMeterCluster(ImDrawList* list, ImVec2 min, ImVec2 max, bool vertical);
// The same from given readings (count, levels, peaks, over indicator).
void DrawMeterBars(ImDrawList* list, ImVec2 min, ImVec2 max, bool vertical, int n, const float* levels,
                   const float* peaks, float over);
// The well behind meters, pad pixels larger than the rectangle on every side.
void DrawMeterWell(ImDrawList* list, ImVec2 min, ImVec2 max, float pad);
// theme: -1 follow the palette, 0 light, 1 dark.
void DrawFaderCap(ImDrawList* list, ImVec2 centre, float width, float height, bool vertical, bool hovered, bool held,
                  bool disabled, int theme, bool grip);

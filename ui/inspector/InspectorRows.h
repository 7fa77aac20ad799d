#pragma once
// The rows and lanes of the inspector's single view, and the edits behind
// them that tests reach without drawing. Each row draws at the cursor (the
// scroll child's content coordinates) and edits the event at its index.
// UI thread only.
#include "model/Curve.h"
#include "model/SyncEvent.h"
#include "ui/inspector/EventsTab.h"

#include <imgui.h>

#include <cstdint>

// [SECTION] rows

// Places the next row: x = pad, y = the cursor less the item spacing plus gap.
void PlaceInspectorRow(const InspectorMetrics& m);

// Mute, lock, rebuild, hero and alloy (compact: mute and lock only). True
// when the event is muted after the mute button was handled.
bool DrawShapeRow(int ei, const InspectorMetrics& m, bool compact);
// The keyword field and, under a library filter, the palette filter line.
void DrawKeywordsRow(int ei, const InspectorMetrics& m);
// Screen rectangles; alpha is the lane alpha (0.25 for a muted event).
void DrawWeightLane(int ei, ImDrawList* dl, ImVec2 pos, ImVec2 size, float alpha);
// Returns the sync marker's screen x, or 0 when none is shown.
float DrawIntensityLane(int ei, ImDrawList* dl, ImVec2 pos, ImVec2 size, float alpha);
// The four drags under a Scatter's intensity lane; lanePos and laneWidth in
// content coordinates, top = the lane's bottom + gap.
void DrawMotionSliders(int ei, ImVec2 lanePos, float laneWidth, float top);

// [SECTION] live writes into the cached blocks

// Gives every cached block of the event the event's mute (or, unmuted, its
// own layer's mute), under the mixer's cache mutex. Nothing is allocated.
void PushEventMuteToCache(int ei);
// Gives every cached block of a Fill or Bed event its intensity scale as
// intensity gain, taking the cache mutex only when a block differs. Skipped
// while a blocking job or an export runs (they own the cache).
void PushIntensityGainToCache(int ei);

// [SECTION] edits

// The mute button: flips mute, bumps the mix generation, writes the blocks.
void ToggleEventMute(int ei);
// The weight menu's bypass: the primary's new state on every selected event,
// each unlocked, in one undo step.
void ToggleWeightBypass(int ei);
// A Scatter's intensity mode chip (0 Arc, 1 Flat, 2 Drawn): one undo step and
// one re-simulation; the current mode does nothing.
void SetScatterIntensityMode(int ei, int mode);
// Double-click on an intensity lane: a Scatter peaks at 0.5 (scale capped
// at 2, one undo step, re-simulated), other shapes take scale 1.
void ResetIntensityScale(int ei);

// [SECTION] numbers

// A vertical drag of d pixels over a lane of height h (up raises): offsets
// stop at -1..1 and scales at 0..2; a non-number becomes the low end.
float DraggedWeightOffset(float offset, float d, float h);
float DraggedIntensityScale(float scale, float d, float h);
// Sounds per second a Scatter fires at curve value v: (81^v - 1) x 12.5.
float ScatterRate(float v);
// The rate at the curve's highest value times the scale (clamped to 0..1).
float ScatterPeakRate(const Curve& intensity, float scale);
// The scale a double-click gives a Scatter: min(2, 0.5 / peak).
float ScatterScaleForPeak(const Curve& intensity);

// The motion slider table of a Scatter's voice.
struct ScatterSlider {
    const char* id;
    float SyncEvent::*field;
    float min, max;   // stored units
    float speed;      // stored units per pixel
    const char* wide; // with the name or unit
    const char* narrow;
    float scale;      // shown = stored x scale
    bool logarithmic;
    const char* label; // tooltip
};
// The four sliders of voice 1 (Swarm) or any other voice (Fall).
const ScatterSlider* ScatterSlidersFor(int32_t voice);

#pragma once
// The space panner's pad and the card behind it: a square well with five
// speakers around it on which an event (or a whole selection) is dragged to
// its place in the room, with a strip beside it for the height. The pad keeps
// no state: the active item carries a drag and every edit leaves through the
// callbacks, after the drag's undo step (DragUndo.h). UI thread only.
#include <imgui.h>

// [SECTION] model

struct PanSpeaker {
    const char* label;
    float x, y; // pan coordinates: x right, y front
};
inline constexpr PanSpeaker kPanSpeakers[5] = {
    {"L", -1.0f, 1.0f}, {"C", 0.0f, 1.0f}, {"R", 1.0f, 1.0f}, {"Ls", -1.0f, -1.0f}, {"Rs", 1.0f, -1.0f},
};
// The puck's fill when the caller passes colour 0.
inline constexpr ImU32 kPanDefaultPuck = IM_COL32(0x18, 0xE0, 0xB8, 0xFF);

// The rim around the pad's well: clamp(0.11 x radius, 11, 16).
float PanPadRim(float radius);
// The well's half side: the radius less the rim when that leaves more than
// 20, else the radius itself.
float PanPadWorkingRadius(float radius);
// The pad's centre: 9 px left of the given one when a height strip sits
// beside it.
ImVec2 PanPadCentre(ImVec2 centre, bool heightStrip);

// The values the pad shows: x and y in -1..1 (NaN -1), height 0..1 (NaN 0).
struct PanShownValues {
    float x = 0.0f, y = 0.0f, height = 0.0f;
};
PanShownValues PanPadShown(float x, float y, float height);
// Display gains of the five speakers for a pan, sum of squares 1.
void PanSpeakerGains(float x, float y, float gains[5]);
// The pan under the pointer on a pad of centre c and half side r: each
// coordinate clamped to -1..1 (NaN -1), up is front.
ImVec2 PanPadPointerToPan(ImVec2 mouse, ImVec2 c, float r);
// The puck's radius at height 0: max(0.1 r, 4.5).
float PanPuckRadius(float r);
// Where the toggle's dot marks a pan, half the reach from the centre: the
// pan's place when manual (clamped, NaN -1), else the top centre.
ImVec2 PanToggleDot(ImVec2 centre, float half, bool manual, float x, float y);

// [SECTION] drawing

// The rounded card behind the panner, its corners snapped to device pixels.
void DrawPanCard(ImDrawList* drawList, ImVec2 min, ImVec2 max);

// Draws the pad of the given area (centre, radius) showing x, y and height.
// onPan (required) gets a pan from a drag or a speaker icon, onReset
// (required) a right-click on the pad, onHeight (optional: no strip without
// it) a height from the strip. colour 0 takes the default puck colour.
// Items: the pad is `id`, each speaker "<id>_<label>", the strip "<id>_hgt".
void PanPad(ImVec2 centre, float radius, const char* id, float x, float y, float height,
            void (*onPan)(float x, float y), void (*onReset)(), void (*onHeight)(float height), ImU32 colour);

// Where the last pad was drawn, for tests and probes (screen coordinates).
struct PanPadFrame {
    bool drawn = false;
    ImVec2 centre;        // after the shift for the strip
    float r = 0.0f;       // the well's half side
    bool strip = false;
    ImVec2 stripMin, stripMax;
    ImVec2 speakerMin[5], speakerMax[5];
    float gains[5] = {};
    ImVec2 puck;
    float puckRadius = 0.0f;
    ImU32 puckFill = 0;
    char tooltip[32] = {}; // the strip's tooltip while hovered
};
extern PanPadFrame g_panPadFrame;

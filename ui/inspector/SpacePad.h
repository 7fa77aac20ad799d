#pragma once
// The pan pad: a disc on which an event is placed in the room (left/right,
// back/front) with a bar beside it for the height, and the recessed well
// behind it. UI thread only.
// Stand-in: the disc, its dot and the height bar are plain shapes with no
// rings, labels or speaker marks; the gestures are final (a drag on the disc
// moves, a double-click on it resets, a drag on the bar sets the height, a
// double-click on the bar sets it to 0), each drag one undo step.
#include <imgui.h>

// Where the last pad was drawn, for tests and probes.
struct SpacePadFrame {
    bool drawn = false;
    ImVec2 disc;       // the disc's centre (9 px left of the given centre)
    float radius = 0.0f;
    ImVec2 barMin, barMax; // the height bar
};
extern SpacePadFrame g_spacePadFrame;

// centre and radius: the area the pad gets; the disc sits 9 px left of centre
// so the bar fits beside it. x right, y front, height 0..1. onMove gets the
// pointer's place (each clamped to -1..1); onReset is called on a double-click
// on the disc (it records its own undo step when it changes anything);
// onHeight gets 0..1. A drag records one undo step before its first callback.
void DrawSpacePad(ImVec2 centre, float radius, const char* id, float x, float y, float height,
                  void (*onMove)(float x, float y), void (*onReset)(), void (*onHeight)(float h), ImU32 colour);
// The recessed well behind the pad, over the rectangle.
void DrawPadWell(ImDrawList* drawList, ImVec2 min, ImVec2 max);

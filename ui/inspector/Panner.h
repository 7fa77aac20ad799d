#pragma once
// The pan view of the single view: while the pan toggle is open the inspector
// shows a round pad on which the primary event is placed in the room and its
// height set; a Scatter event's live preview moves around the listener on it.
// The numbers and the pad's callbacks are plain functions for the tests.
// UI thread only.
#include "model/SyncEvent.h"
#include "ui/inspector/EventsTab.h"
#include "ui/inspector/ScatterPreview.h"

#include <imgui.h>

// [SECTION] values and callbacks

// What the pad is given: a manual pan clamped (x -1 and height 0 for NaN, y 1
// when not finite); otherwise front centre at height 0.
struct PanPadValues {
    float x = 0.0f;
    float y = 1.0f;
    float height = 0.0f;
};
PanPadValues PanPadValuesOf(const SyncEvent& ev);
// The weight colour (alpha 0xFF) of the mean of the 256 weight values plus
// the offset, each clamped to 0..1.
ImU32 PanPadColour(const SyncEvent& ev);

// The pad's callbacks on the primary event (the selection's anchor). Move and
// height make the pan manual first (front centre, height 0); reset acts only
// on a manual pan and records its own undo step. Each writes the event's
// placement into its cached blocks and marks the project modified.
void OnEventPanMove(float x, float y);
void OnEventPanReset();
void OnEventPanHeight(float height);
// Every cached block of the event takes the event's placement, under the
// mixer's cache mutex; nothing is allocated inside.
void PushEventPanToCache(int ei);

// [SECTION] geometry

struct PanPadArea {
    ImVec2 min, max; // inspector window coordinates
    float radius = 0.0f;
    bool padShown = false; // radius above 16; else only the card
};
PanPadArea PanPadAreaFor(const InspectorMetrics& m, float panelHeight);

// One particle of the preview on the pad.
struct PadParticleMark {
    bool drawn = false;
    ImVec2 pos;
    float arcRadius = 0.0f;
    int alpha = 0;
};
PadParticleMark PlacePadParticle(const ScatterPreviewFlash& p, ImVec2 c, float ri, float ox, float oy);
// The listener ring: centre and radius, kept inside the square c +- ri.
struct ListenerRing {
    ImVec2 centre;
    float radius = 0.0f;
};
ListenerRing ListenerRingFor(ImVec2 c, float ri, float ox, float oy);

// [SECTION] the view

struct PannerFrame {
    bool drawn = false;
    PanPadArea area;       // screen coordinates
    bool padDrawn = false;
    bool veiled = false;
    PanPadValues values;
    ImU32 colour = 0;
    ImVec2 disc;           // the pad's centre
    float innerRadius = 0.0f; // the pad's half side, the preview's scale
    bool listener = false;
    ListenerRing ring;
    int particlesDrawn = 0;
    int runsDrawn = 0;
};
extern PannerFrame g_pannerFrame;

void DrawPanView(int ei, const InspectorMetrics& m, float panelHeight, bool muted);

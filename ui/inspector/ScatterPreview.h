#pragma once
// The live scatter preview of the inspector: the selected Scatter event's
// field moving around the listener, drawn in the scatter stage and the pan
// pad. UI thread only.
// Stand-in: no simulation runs. A tick only binds the preview to its event
// (once per frame) and forgets another event's runs; the runs and particles
// are filled by whoever scripts them (tests, screenshots). A run is a list of
// points drawn as dots.
#include <imgui.h>

#include <vector>

struct SyncEvent;

// One particle of the main run: lateral position (simulation units, 5 is the
// middle), a value not drawn, depth, level 0..1 and size.
struct ScatterPreviewParticle {
    float lateral = 5.0f;
    float unused = 0.0f;
    float depth = 1.0f;
    float level = 1.0f;
    float size = 1.0f;
};

struct ScatterRun {
    std::vector<ImVec2> points; // pad coordinates, -1..1, y to the front
};

struct ScatterPreview {
    int eventIndex = -1;
    int lastFrame = -1;
    ScatterRun current;
    std::vector<ScatterRun> fading; // at most 3
    std::vector<ScatterPreviewParticle> particles;
    bool noSimulation = true; // the runs were cleared: nothing to draw but the listener
    int ticks = 0;            // ticks that advanced (tests count them)
};
extern ScatterPreview g_scPreview;

// Advances the preview for the event; a second call in the same frame for the
// same event does nothing.
void ScatterPreviewTick(const SyncEvent& event, int eventIndex);
// Draws one run into the disc around centre with radius ri, shifted by the
// listener offset (ox, oy), in colour.
void DrawScatterPreviewRun(const ScatterRun& run, ImDrawList* drawList, ImVec2 centre, float ri, float ox, float oy,
                           ImU32 colour);

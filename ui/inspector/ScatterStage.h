#pragma once
// The scatter stage: the first lane of a Scatter event in the inspector, a
// side view of the event's scatter field in which the live preview shows
// falling particles or a swarm of creatures and their impacts, with the voice
// buttons ("Fall", "Swarm"), the attack button and the weight column on its
// left. UI thread only; the stage keeps no state of its own.
#include "ui/inspector/ScatterPreview.h"

#include <imgui.h>

#include <iterator>

struct SyncEvent;

constexpr const char* kAttack[] = {"Auto", "Sharp", "Soft"};
constexpr const char* kAttackTip[] = {"Attack: Auto", "Attack: Sharp", "Attack: Soft"};
static_assert(std::size(kAttack) == std::size(kAttackTip));

// Draws the stage and handles its controls; opacity (0..1) scales everything
// but the swarm creatures.
void DrawScatterStage(const SyncEvent& event, int eventIndex, ImDrawList* drawList, ImVec2 pos, ImVec2 size,
                      float opacity);

// What the last DrawScatterStage drew, for tests and screenshot probes.
struct ScatterStageFrame {
    bool drawn = false;
    ImVec2 columnMin, columnMax; // the weight column
    ImVec2 stageMin, stageMax;   // snapped
    float ground = 0.0f;
    float levelY = 0.0f; // weight level line
    float clockX = -1.0f; // -1 without a clock tick
    ImVec2 voiceMin[2], voiceMax[2];
    ImVec2 attackMin, attackMax;
    int dots = 0;    // particles or creatures of every run
    int flashes = 0; // rings drawn
    bool updating = false;
};
extern ScatterStageFrame g_scatterStageFrame;

// The attack value shown (values outside 0..2 read as the nearest) and the
// value a click moves to.
int ScatterAttackShown(int stored);
int ScatterAttackNext(int stored);

// Stage geometry of one particle: radius in pixels from its depth, mass and
// the float control; the alpha factor from depth, fragment flag and fade-in.
float ScatterParticleRadius(float depth, float mass, float floatControl);
float ScatterParticleAlpha(float depth, bool fragment, float fadeIn);
// A flash's ring radius, or below 0 when no ring is drawn.
float ScatterFlashRingRadius(float energy, float radius);

// Draws one live run on the stage (x scale and height scale in pixels per
// unit, ground line y); returns the dots drawn. Nothing for an empty or dead
// run; at most 4000 swarm creatures.
int DrawScatterStageRun(const ScatterRun& run, ImDrawList* drawList, float stageLeft, float ground, float xScale,
                        float heightScale, ImU32 weightColour, float floatControl, float opacity);

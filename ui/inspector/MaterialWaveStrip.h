#pragma once
// The waveform strip of the Material face: a one-line overview of the current
// hit's file to zoom, pan, mark a range in and audition it. Works on g_wave
// (ui/inspector/FindActions.h); UI thread only.
#include "casting/Find.h"
#include "ui/inspector/FindActions.h"

#include <imgui.h>

constexpr double kWaveRestSeconds = 0.12; // a hit rests this long before its file is read
constexpr float kWaveZoomStep = 0.78f;
constexpr float kWaveMinSpan = 0.02f;

// What a pointer step over the strip asks for.
enum class WaveStripAct : int32_t { None, Audition, PlayFrom };

// One frame of pointer input over a strip from left, w pixels wide.
struct WaveStripInput {
    float left = 0.0f;
    float width = 1.0f;
    float mouseX = 0.0f;
    bool pressed = false;   // the strip's button went active this frame
    bool held = false;      // the left button is still down after a press on the strip
    bool released = false;  // the left button came up after a press on the strip
    bool rightClick = false;
    float wheel = 0.0f;     // only while hovered
    float panDx = 0.0f;     // middle-button drag movement this frame
};

struct WaveStripResult {
    WaveStripAct act = WaveStripAct::None;
    float playFrom = 0.0f; // for PlayFrom: seconds, 20 s are played
};

// Applies one frame of input to wave's view and marked range.
WaveStripResult MaterialStripStep(MaterialWave& wave, const WaveStripInput& in);
// The alpha of a waveform column starting at t0 seconds.
int MaterialStripColumnAlpha(const MaterialWave& wave, float t0);
// The column's peak over the view's seconds t0..t1 from the 4000-entry table.
float MaterialStripColumnPeak(const MaterialWave& wave, float t0, float t1);
// Whether the wave's marked range is valid (start >= 0, end > start + 0.002 s).
bool MaterialRangeIsValid(const MaterialWave& wave);
// Forgets a drag in progress.
void ResetMaterialStrip();

// Draws and handles the strip for the hit's file at topLeft (screen), size.
void MaterialWaveStrip(ImDrawList* drawList, ImVec2 topLeft, ImVec2 size, const FindHit& hit);

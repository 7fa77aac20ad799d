#pragma once
// What the scenarios kept in their own files share with the tool: the marks
// the tests probe, and the scenario functions the tool's table names.
#include <imgui.h>

// Reports a named rectangle (screen pixels) beside the PNG.
void Mark(const char* name, ImVec2 min, ImVec2 max);

// Waveforms and curve lanes, each look side by side (Primitives.cpp).
void ScenarioPrimitives();

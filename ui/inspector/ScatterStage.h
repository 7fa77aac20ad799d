#pragma once
// The scatter stage: the first lane of a Scatter event in the inspector, where
// the scatter's voice, spread and sounds are chosen. UI thread only.
// Stand-in: draws the lane's empty well only; the stage's controls, its live
// preview and the voice choice are not built yet.
#include <imgui.h>

struct SyncEvent;

void DrawScatterStage(const SyncEvent& event, int eventIndex, ImDrawList* drawList, ImVec2 pos, ImVec2 size,
                      float alpha);

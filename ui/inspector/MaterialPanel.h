#pragma once
// The Material face of the Events tab's right panel: searching the libraries
// for sounds to drag onto events. UI thread only.
// Stand-in: a placeholder face that says what will appear there; no search,
// no results and no "MATERIAL_FILE" drag yet.
#include <imgui.h>

void DrawMaterialPanel(ImDrawList* drawList, float width, float height);

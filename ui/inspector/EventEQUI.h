#pragma once
// The event EQ editor of the inspector.
// Stand-in: the toggle is a plain button, the context menu's "Copy EQ" and
// "Paste EQ" are disabled, the view is an empty well without the plot, the
// fields or the spectrum analyser, and the bypass is a plain button that
// does nothing.
#include "model/SyncEvent.h"

#include <imgui.h>

#include <vector>

namespace EventEQUI {

// Square, one frame high at pos (screen); true when clicked.
bool DrawToggle(ImDrawList* drawList, ImVec2 pos, const SyncEvent::EventEQ* eq);
// The right-click menu of the toggle ("##eqctx").
void ContextMenu(const std::vector<int>& selected, int primary);
// The EQ view in min..max (screen).
void DrawView(ImDrawList* drawList, ImVec2 min, ImVec2 max, const std::vector<int>& selected, int primary);
// The bypass control, `width` wide at pos (screen).
void DrawBypass(ImVec2 pos, float width, const std::vector<int>& selected);

} // namespace EventEQUI

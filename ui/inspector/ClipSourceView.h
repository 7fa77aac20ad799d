#pragma once
// The clip source view of the inspector: the clip's file with its region,
// trim and fade handles.
// Stand-in: draws the empty well only; no waveform, handles or edits.
#include <imgui.h>

void DrawClipSourceView(int eventIndex, ImVec2 min, ImVec2 max);

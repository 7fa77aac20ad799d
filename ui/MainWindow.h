#pragma once
// The main window: the function the frame loop runs once per frame, between
// the GUI's frame start and its render. In order: the frame top, the start-up
// steps, commands, the window "##main" with its four bands, the overlays.
#include <cstdint>

void DrawUI();

// Raised at the top of a frame when the session may have changed (at least
// every 0.25 s and while the user gives input); views rebuild derived data
// only while it is set.
extern bool g_eventsMayHaveChanged;
void UpdateEventsMayHaveChanged();

// Whether a popup was open when the frame began: panels leave Escape to it.
extern bool g_popupOpenAtFrameStart;

// The title band's tab expansion (0 icons, 1 full labels).
extern float g_tabExpand;

// The status line is on screen only while its display time runs; it shows in
// the attention colour when its text came from StatusAttention.
bool StatusLineShown();
bool StatusLineIsAttention();

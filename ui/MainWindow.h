#pragma once
// The main window: the function the frame loop runs once per frame, between
// the GUI's frame start and its render. In order: the frame top, the start-up
// steps, commands, the window "##main" with its four bands, the overlays.
#include "ui/widgets/MainWindowServices.h"

#include <cstdint>

void DrawUI();

// Raises g_eventsMayHaveChanged (ui/widgets/MainWindowServices.h) when the
// session may have changed.
void UpdateEventsMayHaveChanged();

// The title band's tab expansion (0 icons, 1 full labels).
extern float g_tabExpand;

// The status line is on screen only while its display time runs; it shows in
// the attention colour when its text came from StatusAttention.
bool StatusLineShown();
bool StatusLineIsAttention();

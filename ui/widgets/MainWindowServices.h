#pragma once
// What the rooms below the main window read of its frame. Defined in
// ui/MainWindow.cpp, which sets them at the top of each frame.

// Raised at the top of a frame when the session may have changed (at least
// every 0.25 s and while the user gives input); views rebuild derived data
// only while it is set.
extern bool g_eventsMayHaveChanged;

// Whether a popup was open when the frame began: panels leave Escape to it.
extern bool g_popupOpenAtFrameStart;

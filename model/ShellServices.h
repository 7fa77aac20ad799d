#pragma once
// What the lower folders ask of the application shell.
#include <atomic>
#include <cstdint>

// Raised by a worker to ask for a redraw soon; the shell's 100 ms timer draws a
// frame when it finds it set, and clears it.
// Defined in model/ShellServices.cpp.
extern std::atomic<uint8_t> g_uiWake;

// Raises g_uiWake and wakes the shell's waiting event loop, so the frame
// follows at once. Any thread. Defined in model/ShellServices.cpp.
void WakeUI();

// Saves the preferences and stops every background worker (the main window
// calls it before quitHook when it ends the process). Defined in
// app/AppDelegate.cpp.
void PrepareCleanExit();

// Writes the preferences; true when they are stored. Defined in
// app/Preferences.cpp.
bool SavePrefs();

// "Extend short sources" (on at start-up): casting may turn a layer whose file
// is much shorter than the layer into a loop of the whole file. Switched on the
// UI thread, read by casting jobs. Stored in the preferences under this key.
// Defined in model/ShellServices.cpp.
extern std::atomic<bool> g_extendShortSources;
inline constexpr const char* kPrefExtendShortSources = "extendShortSources";

#pragma once
// What the lower folders ask of the application shell.
#include <atomic>
#include <cstdint>
#include <string>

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

// Reads the preferences file once at start-up (the first frame, after the
// libraries). Defined in app/Preferences.cpp.
void LoadPrefs();

// Delivers the demo content into the user content folder once per item
// (force: every item whose target is missing), registers new demo libraries
// for the start-up scan and puts new demo projects on the recent list.
// Defined in app/UserContent.cpp.
void InstallDemoContent(bool force);

// The resources hold demo content to deliver (a "DemoContent" folder with at
// least one item). Defined in app/UserContent.cpp.
bool DemoContentShipped();

// Raised while an update check runs; the check takes it by compare-and-swap
// so only one runs at a time, and clears it when it completes. Any thread.
// Defined in app/UpdateCheck.cpp.
extern std::atomic<bool> g_updateCheckInFlight;

// Starts the update check unless one is in flight. Its completion records the
// time in ui.lastUpdateCheck and hands the result (or none) to the main
// window, which stores it in ui.updateInfo. UI thread.
// Defined in app/UpdateCheck.cpp.
void CheckForUpdateAsync();
// Whether the start-up check runs now (seconds since 1970): automatic checks
// on and a day past the last one. Defined in app/UpdateCheck.cpp.
bool UpdateCheckDue(int64_t now);

// The page the update's Download opens: the release's own page when it is an
// https address on the build's download-page host, else that download page;
// empty when the build has none. Defined in app/UpdateCheck.cpp.
std::string UpdatePageToOpen();

// Moves every entry of an older per-user folder into its new folder unless
// the name is taken there, then removes the old folder when it is empty.
// Errors are ignored one by one. Defined in app/UserContent.cpp.
void MigrateUserContent(const std::string& oldDir, const std::string& newDir);

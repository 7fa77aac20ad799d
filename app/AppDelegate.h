#pragma once
// The rules for leaving the program and for keeping the UI's input state
// right across focus changes, minimising and full screen: the quit rule,
// the clean-exit step that stops every worker, and the window events that
// reach the shell. Everything here runs on the UI thread except
// RequestQuitFromSignal.
#include "model/ShellServices.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

// The process is committed to ending; the frame loop returns once it is set.
extern bool g_reallyQuitting;
// A full-screen switch is under way: the frame loop draws nothing meanwhile.
extern bool g_fullscreenTransitioning;
// Frames to come that announce application focus to the GUI again, set after
// every event that may have left its idea of focus or input stale.
extern int g_reactivateFrames;
// SIGINT or SIGTERM arrived; the loop turns it into the quit rule within 100 ms.
extern std::atomic<bool> g_quitSignal;

namespace AppDelegate {

// What the quit rule looks at.
struct QuitInputs {
    bool reallyQuitting = false;
    bool projectModified = false;
    bool exportRunning = false;
    // Anything worth saving: events, a project path, scenes, a picture,
    // picture-trace data or imported markers.
    bool hasEvents = false;
    bool hasProjectPath = false;
    bool hasScenes = false;
    bool hasPicture = false;
    bool hasPictureTrace = false;
    bool hasImportedMarkers = false;
};

enum class QuitAnswer : int32_t {
    TerminateNow = 0,          // already committed
    CleanExitThenTerminate = 1, // nothing to lose: stop the workers and go
    AskMainWindow = 2,         // unsaved work or an export: the main window decides
};

QuitAnswer QuitRule(const QuitInputs& in);
// The quit rule's inputs from the session and `ui`.
QuitInputs GatherQuitInputs();

// A quit request from the menu, the close button, a shortcut or a signal:
// applies the quit rule. True when the process is now committed to ending
// (g_reallyQuitting set); otherwise `ui.quitRequested` is set for the main
// window and a frame is requested.
bool ApplicationShouldTerminate();

// The window's close button: a quit request unless already quitting.
void WindowShouldClose();
void WindowDidBecomeKey();
void WindowDidResignKey();
void WindowDidMiniaturize();
void WindowDidDeminiaturize();
// Full screen through the platform layer, with the transition bookkeeping.
void ToggleFullScreen();

// Stores quitHook and titleDoubleClickHook in `ui`.
void InstallHooks();

// Async-signal-safe: raises g_quitSignal. Installed for SIGINT and SIGTERM.
void InstallQuitSignals();

// The steps PrepareCleanExit took, in order (for the log and tests).
const std::vector<std::string>& CleanExitLog();

// The last teardown after the loop ended: playback off, audio device closed.
void FinalTeardown();

} // namespace AppDelegate

// PrepareCleanExit (model/ShellServices.h) is defined in AppDelegate.cpp:
// it saves the preferences and stops every background worker, joining each
// one that runs; each stop is safe when its worker never started. Safe to
// repeat.

#pragma once
// The main window's start-up: steps on the first frame, and steps on the
// third frame so the window shows before the slower ones run. A named step
// runs in its own guard: when it throws, "[Init] <name> failed: <text>" goes
// to standard output and the next step runs as if it had finished.
#include <functional>
#include <vector>

struct StartupStep {
    const char* name = nullptr; // null: unguarded
    std::function<void()> run;
};

// Runs one step under its guard; false when it threw.
bool RunStartupStep(const StartupStep& step);

namespace Startup {

// The steps the first and the third frame run, in order (tests replace them).
extern std::vector<StartupStep> g_firstFrame;
extern std::vector<StartupStep> g_thirdFrame;
std::vector<StartupStep> DefaultFirstFrame();
std::vector<StartupStep> DefaultThirdFrame();

// Called by the main window at the top of every frame: the first-frame
// steps once, the third-frame steps once on the third call.
void RunForFrame();

extern bool g_userContentReady; // the third-frame steps have run

// Opens the project launcher when it is wanted at start and nothing is open
// or about to open.
void LaunchDecision();
// From the third frame on: every library folder waiting in g_deferredLibPaths
// that is not loaded and can be opened is scanned, or queued behind the scan
// that runs; the list is emptied.
void HandDeferredLibraries();
// Undoes or completes each export a crash interrupted (the folders are named
// in the application data folder) and posts one note per undone delivery.
void RecoverDeliveries();
// Back to a process that has drawn no frame (tests).
void Reset();

} // namespace Startup

#pragma once
// The build: casting chooses sounds for the events, the arrangement passes
// tidy the results and the render cache renders a block per result, all on
// the blocking job's thread. The main window starts it from a pending build
// request (ui.pendingBuild) in a frame in which nothing else runs.
#include <vector>

struct Scene;

struct BuildJob {
    int mode = 0;            // BuildRequest 1..4
    int eventIndex = -1;     // mode 3
    std::vector<int> events; // mode 4
    float rangeStart = -1.0f, rangeEnd = -1.0f; // -1: the whole session
    bool progressive = false; // modes 1 and 2: events are cast one by one and can be cancelled
    // Copied from ui when the job is made: the job reads nothing of ui.
    bool protectSilence = false;
    float playhead = 0.0f;
    int sampleRate = 48000;
};

// The range a build covers: the work area when In >= 0 and Out > In; else the
// active scene's span (scene null: none); else none (-1, -1).
void BuildRange(float workIn, float workOut, const Scene* scene, float& start, float& end);
// The arrangement passes after casting, in their order, then the bus track rows.
void ArrangeResults(bool protectSilence);
// The job's body (the blocking job's thread, or any thread in tests).
void RunBuildJob(const BuildJob& job);
// The main window's frame step: a pending arrangement-only request runs at
// once; a pending build becomes the blocking job when no job, export or trace
// runs. True when a build was started.
bool StartPendingBuild();

// Tests: called on the job's thread after each event a progressive build cast.
extern void (*g_afterBuildEventForTests)(int eventsDone);

#pragma once
// The window's one-time start-up (GUI context, fonts and style, platform
// hooks, audio output) and the frame loop: the event wait on one
// deadline-ordered timer list, the 100 ms redraw and upkeep timer, the pacing
// gate, one GUI frame around DrawUI, and the keep-alive frames after it.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

// A frame is being drawn: the timer and the gate do nothing meanwhile.
extern bool g_inDrawUI;
// The last time the user gave input or held an item (monotonic seconds).
extern double g_lastInteractionTime;
// The picture player has a new frame to show.
extern bool g_pictureDue;
// A text field of the GUI has the keyboard, copied after each frame.
extern bool g_uiTyping;

// Frame statistics for the diagnostics line.
struct UIFrameStats {
    int frames = 0;
    double firstFrameStart = -1.0; // monotonic seconds
    double lastFrameStart = -1.0;
    double totalFrameMs = 0.0;
    double longestFrameMs = 0.0;
    double longestGapMs = 0.0;
    // The frame's phases (milliseconds): total and longest over the period.
    struct Phase {
        double totalMs = 0.0;
        double maxMs = 0.0;
        void Add(double ms)
        {
            totalMs += ms;
            maxMs = ms > maxMs ? ms : maxMs;
        }
    };
    Phase pre, evict, panels, timeline;
    double frameStart = -1.0; // monotonic seconds the frame being drawn began

    // The diagnostics period (the counters above run for the whole process):
    // frames since the period began (its first frame included), when it
    // began, and the work and gaps of the frames measured in it.
    int periodFrames = 0;
    double periodStart = -1.0;
    int periodMeasured = 0;
    double periodWorkMs = 0.0;
    double periodLongestFrameMs = 0.0;
    double periodLongestGapMs = 0.0;

    // One drawn frame: started at start (monotonic seconds), worked ms,
    // gapMs after the previous frame's start (negative for the first).
    void CountFrame(double start, double ms, double gapMs);

    // "ui[fps=... ]" for the period so far into buffer, "ui[fps=n/a]" with
    // fewer than two frames or no time between them; then a new period
    // starts at the last frame.
    void FormatAndReset(char* buffer, size_t size);
};
extern UIFrameStats g_uiFrameStats;

namespace AppViewController {

struct Options {
    bool audio = true;          // open the audio device
    int smokeFrames = 0;        // > 0: draw this many frames, then quit
    std::string screenshotPath; // with smokeFrames: the last frame as PNG
    std::string openPath;       // a project handed over at launch
};

// Opens the main window and runs the start-up. False with a message when
// there is no display or no GL 3.3 core context.
bool Launch(const Options& options, std::string& error);
// One pass of the loop: waits for events or the next timer, acts on them and
// draws a frame when one is due.
void Step();
// Runs Step until the process is committed to ending.
void Run();
// Closes the GUI, the window and the display connection.
void Shutdown();

// Asks for a frame; several requests before the next frame give one frame.
void RequestRedraw();
bool RedrawRequested();
// A frame is asked for or deferred by the gate: the loop is not idle.
bool FrameWanted();
// Frames drawn since launch.
int FramesDrawn();
// The smoke run's result: 0 when every frame (and the screenshot) worked.
int SmokeResult();

// Called by the picture player when a new picture frame is due.
void OnPictureFrameDue();

// Tests: forgets the loop's state (timers, gate, settle count, zoom memory,
// statistics) and the quit flags, after Shutdown.
void ResetForTests();

// How Step waits for events (Window::WaitEvents); tests replace it with a
// poll that moves their pinned clock on instead of waiting.
extern void (*g_waitEvents)(double seconds);

} // namespace AppViewController

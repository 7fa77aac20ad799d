#pragma once
// Picture output on a second display: the movie full screen, one frame per
// refresh, in step with the sound. A few free functions over one engine record
// (picture/PictureOutputEngine.h). The engine's status is picture/PictureStatus.h.
//
// Functions marked "main thread" must be called on the UI thread (they touch
// the window system); the rest may be called from any thread.
#include "picture/PictureStatus.h"

#include <atomic>
#include <cstdint>
#include <vector>

namespace Platform {
struct PlayedClock;
}

// One connected screen as PE_EnumerateDisplays reports it.
struct PictureDisplay {
    uint64_t id = 0;     // stable across runs while the monitor stays put; never 0
    char name[64] = {};  // "<monitor> (display N)" or "Display N", N its 1-based place
    int32_t x = 0, y = 0;          // origin in screen coordinates
    int32_t width = 0, height = 0; // pixels
    double refreshHz = 60.0;       // 60 when the system reports none
    bool hasMainWindow = false;    // the main window's centre is on it
    bool isMainDisplay = false;    // the system's primary monitor
};

// The transport as the main window publishes it every frame.
struct PictureTransport {
    uint64_t generation = 0;  // changes with the play state, the movie or the stopped playhead
    bool playing = false;
    double playhead = 0.0;      // timeline seconds
    double hostTime = 0.0;      // PE_HostNow() when the playhead was read
    double pictureOffset = 0.0; // timeline seconds of movie time 0
    double outputLatency = 0.0; // seconds from the sample counter to the speakers, sync offset included
    double outputOffset = 0.0;  // the user's display offset, seconds
    int32_t sampleRate = 48000; // of the sample counter
    int32_t quality = 0;        // 0 Native, 1 Draft
};

// The sampler's latest view of the audio clock.
struct ClockSample {
    bool valid = false;
    bool settled = false;
    double hostTime = 0.0;
    double position = 0.0;
    double rate = 48000.0;
    double age = 1e9;
    uint64_t generation = 0;
};

// The UI's list of displays (filled from PE_EnumerateDisplays).
extern std::vector<PictureDisplay> g_pictureDisplays;

// Picture output can run on this system.
bool PE_Supported();
// Host seconds (the monotonic clock).
double PE_HostNow();
// Main thread. Remembers the main window for the display checks and follows
// monitor changes (connect, disconnect, main window moved to another one).
void PE_SetMainWindow();
// Raises the display-changed flag, as a monitor change does.
void PE_NotifyDisplayChanged();
// The audio sample counter the engine follows (only loaded).
void PE_SetClock(const std::atomic<int64_t>* clock);
// The output device's played clock, followed instead of the raw counter
// whenever it has a sample (null: the raw counter only).
void PE_SetPlayedClock(const Platform::PlayedClock* clock);
// Main thread. Fills up to `capacity` records; the count filled.
int PE_EnumerateDisplays(PictureDisplay* displays, int capacity);
bool PE_IsShown();
// Main thread. Puts the output on that display (or keeps it there when nothing
// changed). False with the reason in the status's error.
bool PE_Show(uint64_t displayId);
// Main thread. Takes the output down.
void PE_Hide();
// Main thread, at exit: PE_Hide before the engine record goes.
void PE_Shutdown();
// Main thread. The movie the output shows (null or "" for none); starts,
// restarts or stops the decoder as needed.
void PE_Open(const char* path);
void PE_Publish(const PictureTransport& transport);
// Main thread. The output window shares a monitor with the main window.
bool PE_OutputOnMainWindowDisplay();
// True once after each display change (and on the first call).
bool PE_ConsumeDisplayChanged();

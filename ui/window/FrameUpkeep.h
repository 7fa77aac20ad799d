#pragma once
// What the main window's frame does besides drawing: it takes in dropped
// audio, keeps derived session state in line, lands what background workers
// finished, turns pending requests into jobs, and keeps the library, the
// measured weights and the audio caches in order. Everything runs on the UI
// thread once per frame, never waits on a lock a worker holds, and leaves a
// result it cannot apply now where it was for a later frame.
#include "ui/events/DroppedAudio.h"
#include "ui/project/SaveUpkeep.h"
#include "ui/project/SessionUpkeep.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace FrameUpkeep {

// The whole upkeep of one frame, in order: dropped audio, a dropped trace
// file (TraceFileImport::FrameStep), session upkeep,
// landings, the build start, the library's upkeep and scan notes, weights,
// then the audio cache upkeep, the event EQ sync, the output device check,
// the status timer and the autosave. Runs inside a Dear ImGui
// frame (it reads the active widget and the mouse) before the busy step.
void Run();

// [SECTION] the steps, each callable alone (tests, benchmarks); the dropped
// audio, session and save steps are declared with the rooms that define them

// Background landings and the requests they turn into jobs; the export's
// start and landing last.
void Landings();

// Library upkeep: finished scans merged, their notes posted, the scan-end
// notes; then the missing sources and the weights. now: UI clock seconds.
void LibraryUpkeep(double now);

// Audio cache upkeep: stream prefetch, page pump, idle trims, scrub
// detection, the residency pass, then the event EQ sync (when anything it
// depends on changed, or every 0.25 s).
void CacheUpkeep(double now);

// The audio upkeep the 100 ms timer runs while no frame is drawn: stream
// prefetch, page pump and the residency pass (never seen as scrubbing).
void TimerAudioUpkeep();

// The notes of finished scans and of a scan that just ended (the frame's
// library step; the blocking job's completion calls it too, so a scan that
// ended under a job gets its notes). wasScanning: the scan ran before.
void ReportLibraryScans(bool wasScanning);

// Milliseconds the residency (eviction) pass took in the last frame's cache
// upkeep; 0 when that frame ran none. The frame statistics show it apart
// from the rest of the frame's upkeep.
double LastEvictionMs();

// Whether the eviction pass sees the playhead as scrubbed (moved while
// stopped within the last 0.15 s) after the last CacheUpkeep.
bool Scrubbing();

// When the frame last ran the audio cache upkeep (UI clock seconds); the
// redraw timer leaves the upkeep to the frame while this is recent.
double LastAudioUpkeepAt();

// Forgets every memory kept between frames (tests start afresh).
void ResetForTests();

} // namespace FrameUpkeep

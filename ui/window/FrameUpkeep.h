#pragma once
// What the main window's frame does besides drawing: it takes in dropped
// audio, keeps derived session state in line, lands what background workers
// finished, turns pending requests into jobs, and keeps the library, the
// measured weights and the audio caches in order. Everything runs on the UI
// thread once per frame, never waits on a lock a worker holds, and leaves a
// result it cannot apply now where it was for a later frame.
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

// [SECTION] the steps, each callable alone (tests, benchmarks)

// Dropped audio: multichannel sets are assembled first, then the files become
// a palette library, a bed's layers or Clip events.
void DroppedAudio();

// Dropped folders are queued for the library scanner, each becoming (or
// refreshing) the library of that folder.
void DroppedFolders();

// Session upkeep: focused bus, active scene, scene-linked events, the rolling
// bed sweep, the delete request. now: UI clock seconds.
void FocusedBus();
void ActiveScene();
void SceneLinkedEvents();
void BedSweep(double now);
void DeleteRequest();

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

// The status line's display time runs down by the frame time.
void StatusTimer(float frameSeconds);

// Counts unsaved time (modified, not empty, no job or export running) and
// starts a background backup once it reaches the autosave interval; a backup
// that cannot start is retried 5 s later. start replaces DoAutoSaveAsync
// (tests). True when a backup was started.
bool AutoSaveTrigger(float frameSeconds, const std::function<bool(const std::string&)>& start = nullptr);

// The status line's timer and the autosave trigger advanced by the time
// since the last call (monotonic seconds), so both run on while no frame is
// drawn: the frame calls it and so does the 100 ms timer. True when a frame
// should be drawn: the status line just expired, a backup started or its
// outcome waits to be reported.
bool ClockUpkeep(double now, const std::function<bool(const std::string&)>& start = nullptr);

// Reports the outcome of the last finished backup once: "Auto-saved (backup)"
// for 2 s, or an attention message for 8 s.
void AutoSaveOutcome();

// The audio upkeep the 100 ms timer runs while no frame is drawn: stream
// prefetch, page pump and the residency pass (never seen as scrubbing).
void TimerAudioUpkeep();

// The notes of finished scans and of a scan that just ended (the frame's
// library step; the blocking job's completion calls it too, so a scan that
// ended under a job gets its notes). wasScanning: the scan ran before.
void ReportLibraryScans(bool wasScanning);

// Whether the eviction pass sees the playhead as scrubbed (moved while
// stopped within the last 0.15 s) after the last CacheUpkeep.
bool Scrubbing();

// When the frame last ran the audio cache upkeep (UI clock seconds); the
// redraw timer leaves the upkeep to the frame while this is recent.
double LastAudioUpkeepAt();

// Events re-checked by the last bed sweep (tests and benchmarks).
int LastBedWindow();

// Forgets every memory kept between frames (tests start afresh).
void ResetForTests();

} // namespace FrameUpkeep

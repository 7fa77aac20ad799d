#pragma once
// The main window's frame upkeep steps of the status line's timer and the
// autosave (ui/window/FrameUpkeep.h runs them). UI thread only.
#include <functional>
#include <string>

namespace FrameUpkeep {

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

// Forgets the clock of the last ClockUpkeep (ResetForTests).
void ResetClockForTests();

} // namespace FrameUpkeep

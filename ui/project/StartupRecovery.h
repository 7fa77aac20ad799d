#pragma once
// Untitled-session recovery at start: recovery files of instances that are
// gone get lasting names ("Untitled.recovered-<stamp>[-<pid>].twproj") that
// the next autosave cannot overwrite, and the newest is offered to the user.
// Recovered files older than 30 days are removed. UI thread, first frame.
#include <ctime>
#include <string>

namespace StartupRecovery {

// Seconds a recovered file stays offerable.
constexpr long long kKeepSeconds = 30ll * 24 * 3600;

// The local time of a rename as recovered names carry it: "%Y%m%d-%H%M%S".
std::string StampText(std::time_t t);

// The step itself: the recovery folder of GetUntitledRecoveryPath().
void Run();
// The same for a given own recovery path, with the rename stamp's time
// (tests pin both).
void RunFor(const std::string& ownPath, std::time_t stampTime);

} // namespace StartupRecovery

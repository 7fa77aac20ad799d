#pragma once
// What the session model and the library ask of the event audio generators.
// Declared here, defined in audio/.
#include <vector>

// Brings back the scatter layers of the given Scatter events whose sources can
// be opened again, re-simulating them under the session's results mutex (the
// caller must not hold it). Returns how many events were restored; above 0 the
// caller asks for a cache rebuild.
// Defined in audio/generators/ScatterJobs.cpp.
int RestoreScatterTakes(const std::vector<int>& eventIndices);

// After a scatter setting or curve of the event changed: re-simulates its
// scatter layers in the background, or queues a retry while a build runs.
// Defined in audio/generators/ScatterJobs.cpp.
void ScatterAfterPhysicsEdit(int eventIndex);

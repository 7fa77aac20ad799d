// Scatter re-simulation jobs.
// Stand-in: the scatter simulation is not built yet, so restoring takes the
// session's lock like the real job will, finds nothing it can re-simulate and
// reports no event restored; a physics edit re-simulates nothing.
#include "model/Engine.h"
#include "model/GeneratorServices.h"

#include <mutex>

int RestoreScatterTakes(const std::vector<int>& eventIndices)
{
    std::lock_guard<std::recursive_mutex> lock(eng.resultsMutex);
    (void)eventIndices;
    return 0;
}

void ScatterAfterPhysicsEdit(int eventIndex)
{
    (void)eventIndex;
}

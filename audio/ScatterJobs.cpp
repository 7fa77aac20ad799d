// Scatter re-simulation jobs. The scatter simulation itself is not part of
// this build yet: restoring takes the session's lock like the real job will,
// finds nothing it can re-simulate and reports no event restored.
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

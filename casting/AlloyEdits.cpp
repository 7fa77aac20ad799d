// Alloy edits: an event's ordinary layers folded into one alloy layer and back.
// Stand-in: the alloy's mid and high parts are not cast here (the next cast
// chooses them); the layer keeps its low part and envelope source from the old
// layers.
#include "library/LibraryState.h"
#include "model/CastingServices.h"
#include "model/Engine.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>

static bool IsAlloyOrScatter(const ResultBlock& r) { return r.procMode == ProcMode::Alloy || r.procMode == ProcMode::Scatter; }

bool Engine::AlloyFromLayers(int eventIndex, LibraryState& library)
{
    (void)library;
    std::lock_guard<std::recursive_mutex> lock(resultsMutex);
    if (eventIndex < 0 || (size_t)eventIndex >= events.size())
        return false;
    SyncEvent& ev = events[(size_t)eventIndex];
    auto kept = std::make_shared<std::vector<ResultBlock>>();
    const ResultBlock* loudest = nullptr;
    float loudestV = -1.0f;
    for (const ResultBlock& r : results) {
        if (r.eventIdx != eventIndex || IsAlloyOrScatter(r))
            continue;
        kept->push_back(r);
        const float v = r.duration * r.layerGain * r.userVolume;
        if (!r.filepath.empty() && !r.muted && v > loudestV) {
            loudestV = v;
            loudest = &r;
        }
    }
    if (kept->empty())
        return false;
    ResultBlock alloy;
    alloy.eventIdx = eventIndex;
    alloy.procMode = ProcMode::Alloy;
    alloy.startTime = ev.time - ev.syncOffset;
    alloy.duration = ev.duration;
    alloy.group = kept->front().group;
    if (loudest) {
        alloy.name = loudest->name;
        alloy.filepath = loudest->filepath;
        alloy.fileId = loudest->fileId;
        alloy.sourceOffset = loudest->sourceOffset;
        alloy.sourceDuration = loudest->sourceDuration;
        alloy.fmt = loudest->fmt;
    }
    if (loudest && ev.alloyShapeFile.empty()) {
        ev.alloyShapeFile = loudest->filepath;
        ev.alloyShapeId = loudest->fileId;
        ev.alloyShapeOffset = loudest->sourceOffset;
    }
    alloy.alloyEnv.filepath = ev.alloyShapeFile;
    alloy.alloyEnv.fileId = ev.alloyShapeId;
    alloy.alloyEnv.offset = ev.alloyShapeOffset;
    alloy.alloyEnv.duration = ev.duration;
    FillAlloyCurve(ev, alloy);
    results.erase(std::remove_if(results.begin(), results.end(), [&](const ResultBlock& r) {
        return r.eventIdx == eventIndex && !IsAlloyOrScatter(r);
    }), results.end());
    results.push_back(std::move(alloy));
    ev.preAlloy = std::move(kept);
    ev.preAlloyStart = ev.time - ev.syncOffset;
    ev.preAlloyDur = ev.duration;
    ev.alloy = true;
    resultsGen++;
    return true;
}

bool Engine::AlloyOff(int eventIndex)
{
    std::lock_guard<std::recursive_mutex> lock(resultsMutex);
    if (eventIndex < 0 || (size_t)eventIndex >= events.size())
        return false;
    SyncEvent& ev = events[(size_t)eventIndex];
    if (!ev.preAlloy || ev.preAlloy->empty() || !(std::fabs(ev.duration - ev.preAlloyDur) <= 0.005f))
        return false;
    const float shift = (ev.time - ev.syncOffset) - ev.preAlloyStart;
    results.erase(std::remove_if(results.begin(), results.end(), [&](const ResultBlock& r) {
        return r.eventIdx == eventIndex && r.procMode == ProcMode::Alloy;
    }), results.end());
    for (ResultBlock r : *ev.preAlloy) {
        r.eventIdx = eventIndex;
        r.startTime += shift;
        results.push_back(std::move(r));
    }
    ev.preAlloy.reset();
    ev.alloy = false;
    resultsGen++;
    return true;
}

bool AlloyFromSessionLibraries(int eventIndex)
{
    return eng.AlloyFromLayers(eventIndex, sfxLib);
}

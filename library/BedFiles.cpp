// Adding files to a Bed event and the weight of a bed layer's file.
#include "library/AnalyzeAudioFile.h"
#include "library/AudioFileInfo.h"
#include "library/SFXLibrary.h"
#include "model/Engine.h"
#include "model/FileResolver.h"

#include <algorithm>
#include <cmath>



// NaN needs its own test: std::clamp compares with less-than, which is false for NaN, and would
// return it unchanged.
static float Clamp01(float w) { return std::isnan(w) ? 0.0f : std::clamp(w, 0.0f, 1.0f); }

// The stored weight of the file in the first library that knows it; false when none does.
static bool LibraryWeight(const std::string& path, const std::string& fileId,
                          const std::vector<SFXLibrary>* libraries, float& weight)
{
    if (!libraries)
        return false;
    for (const SFXLibrary& lib : *libraries) {
        const int k = lib.FindFileIndex(fileId, path);
        if (k >= 0 && (size_t)k < lib.files.size()) {
            weight = Clamp01(lib.files[(size_t)k].weight);
            return true;
        }
    }
    return false;
}

int Engine::AddBedFiles(int eventIndex, const std::vector<std::string>& paths,
                        const std::vector<SFXLibrary>* libraries)
{
    if (eventIndex < 0 || (size_t)eventIndex >= events.size())
        return 0;
    SyncEvent& ev = events[(size_t)eventIndex];
    if (ev.shape != ShapeType::Bed)
        return 0;
    // The four layer lists share one index per layer. The duplicate test reads pinnedFileIds[k]
    // bounded only by the size of pinnedFiles, so they must be in step before the loop.
    KeepBedListsInStep(ev);
    int added = 0;
    for (const std::string& path : paths) {
        if (path.empty())
            continue;
        const std::string id = GetFileResolver().Acquire(path).id;
        bool dup = false;
        // An empty id matches nothing, leaving the path to decide. Files added in this call are
        // compared too, so a path repeated in the input is added once.
        for (size_t k = 0; k < ev.pinnedFiles.size() && !dup; k++)
            dup = (!id.empty() && ev.pinnedFileIds[k] == id) || ev.pinnedFiles[k] == path;
        if (dup)
            continue;
        // Known weights lie in 0..1, so -1 marks a layer whose file no library knows.
        float w = -1.0f;
        if (!LibraryWeight(path, id, libraries, w))
            w = -1.0f;
        ev.pinnedFiles.push_back(path);
        ev.pinnedFileIds.push_back(id);
        ev.bedLayerLoop.push_back(0);
        ev.bedLayerWeight.push_back(w);
        added++;
    }
    if (added > 0)
        UpdateBedResult(eventIndex);
    return added;
}

// A library's stored weight wins and saves the analysis. Without one the result is -1 when
// analysis is not wanted, or a neutral 0.5 when it fails, so a caller that asks for analysis never
// gets a negative weight.
float Engine::MeasureFileWeight(const std::string& path, const std::string& fileId,
                                const std::vector<SFXLibrary>* libraries, bool analyse)
{
    float w = 0.0f;
    if (LibraryWeight(path, fileId, libraries, w))
        return w;
    if (!analyse)
        return -1.0f;
    AudioFileInfo info;
    if (!AnalyzeAudioFile(path, info, nullptr))
        return 0.5f;
    return Clamp01(info.weight);
}

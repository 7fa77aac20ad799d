#pragma once
// What a print was rendered from, as read back from the manifest embedded in
// a delivered file or from the print's ledger record. A plain value: the
// readers fill a default one, the callers (a clip's manifest lookup, unbounce,
// reconform) only read it.
#include "model/ResultBlock.h"
#include "model/SyncEvent.h"

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

struct RenderManifest {
    // One bus of the delivery layout the print went through.
    struct OriginBus {
        int32_t busId = 0;
        std::string name;
        float targetLUFS = -24.0f;
        std::vector<std::pair<int32_t, int32_t>> slots; // (format 0 mono .. 3 7.1, track count)
    };

    int32_t version = 0;
    std::string appVersion;
    std::string printId;
    std::string operation;  // ledger records only
    double t0 = 0.0;        // the print's start, session seconds
    std::vector<SyncEvent> events;      // times relative to t0
    LayerList results;   // session times; eventIdx is a position in events
    bool hasResults = false;
    std::string outputPath; // ledger records only
    std::map<std::string, std::vector<int32_t>> deliveredClips; // clip key -> result indices
    std::vector<OriginBus> originBuses;
    std::vector<int32_t> shapeHome;
};

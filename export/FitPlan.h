#pragma once
// The answer of the delivery fit: how the session's layers land on the tracks
// the buses declare. Made whole by FitForDelivery and owned by its caller (the
// export job, the delivery preview, the monitor's build thread); moving it
// moves everything it owns.
#include "audio/cache/CachedAudio.h"
#include "model/ResultBlock.h"
#include "model/TrackLayout.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// One fold: the layers folded into one comp result.
struct FoldGroup {
    std::vector<int32_t> members;  // result indices, in the order they joined
    int32_t compIndex = -1;        // result index of the comp; -1 while being built
    int32_t lane = -1;             // lane class the fold was made in
    const char* kind = "";         // one of the fold kinds, never freed
};

// The declared tracks of one bus that share a channel format.
struct LaneClass {
    int32_t bus = 0;
    int32_t fmt = 0;             // format index 0..3
    std::vector<int32_t> tracks; // bus-local track numbers, in declaration order
};

struct FitPlan {
    // A copy of the input results (same indices) followed by the fold comps.
    LayerList results;
    std::vector<FoldGroup> foldGroups; // creation order; groups emptied by a merge stay
    std::vector<CachedAudio> comps;    // rendered comps, each naming its result index
    std::map<int32_t, std::string> compIXML; // per comp result index; filled by the export job
    TrackLayout layout; // the input layout; declaring buses hold their delivery track count
    std::vector<std::string> busNames;
    std::string report;
    int32_t layerCount = 0;
    int32_t notPlaced = 0;
    int32_t sessionTracks = 0;
    int32_t deliveryTracks = 0;
    bool fitted = false; // a fit ran: some bus declares tracks and source channels are not kept
};

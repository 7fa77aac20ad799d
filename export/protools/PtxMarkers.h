#pragma once
// The export's markers as memory-location markers: a donor marker of the
// markers template copied once per marker with a new number, identifier, name
// and position, all added in one splice set, the last one selected.
#include "export/protools/PtxFile.h"

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace Ptx {

struct Marker {
    int64_t position = 0; // samples from the session's start
    std::string name;     // 1 to 255 bytes
};

// All or nothing (under Atomically); checks everything before any byte
// changes. markers are appended in the order given.
bool AddMarkers(File& session, const File& markerTemplate, const std::vector<Marker>& markers, std::mt19937& rng,
                std::string* note = nullptr);
bool AddMarkersImpl(File& session, const File& markerTemplate, const std::vector<Marker>& markers,
                    std::mt19937& rng, std::string* note);

} // namespace Ptx

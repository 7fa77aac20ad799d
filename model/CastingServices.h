#pragma once
// What the session model asks of casting. Declared here, defined in casting/;
// binaries link every folder as one group.
#include "model/LayerListFwd.h"

#include <cstdint>
#include <vector>

struct SyncEvent;

// Assigns the layers of one bus to rows so that overlapping layers never share
// a row (writes groupTrack, sets track to -1); returns the rows used. The
// caller holds the session's results mutex.
// Defined in casting/PackBus.cpp.
int PackBus(const std::vector<SyncEvent>& events, LayerList& results, int bus);

// One layer's row as packing chose it.
struct PackedLayer {
    int32_t index; // into results
    int32_t row;
};
// The rows PackBus would write, without writing them: placed gets one entry
// per layer of the bus, in results order. Returns the rows used.
int PackBusRows(const std::vector<SyncEvent>& events, const LayerList& results, int bus,
                std::vector<PackedLayer>& placed);

// What packing reads of one layer, for a caller that gathers every bus in one
// pass over the layers (a layer is kilobytes; each pass over them costs).
struct PackInput {
    float start;
    float duration;
    float gain;    // layerGain
    int32_t event; // eventIdx
    int32_t index; // into results
    int16_t packRow;
};
// PackBusRows over the layers of one bus, gathered in results order: the same
// rows, without reading the blocks again.
int PackLayerRows(const std::vector<SyncEvent>& events, const std::vector<PackInput>& layers,
                  std::vector<PackedLayer>& placed);

// eng.AlloyFromLayers with the user's libraries (sfxLib); the caller holds the
// session's results mutex. Defined in casting/AlloyEdits.cpp.
bool AlloyFromSessionLibraries(int eventIndex);

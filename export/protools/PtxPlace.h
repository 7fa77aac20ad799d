#pragma once
// Clips and their fades placed on one channel of a track: copies of a clip
// placement and a fade placement from the session or the parts template, and
// new fade records copied from fades of the same kind, added in one edit.
#include "export/protools/PtxFile.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Ptx {

constexpr uint16_t kFadeList = 0x2630;
constexpr uint16_t kFadeRecord = 0x262F;
constexpr uint16_t kTrackBlock = 0x1054;
constexpr uint16_t kChannelRecord = 0x1052;
constexpr uint16_t kPlacement = 0x1050;
constexpr uint16_t kPlacementLeaf = 0x104F;
constexpr uint32_t kPlacementLeafBytes = 27;

struct PlaceItem {
    int kind = 0;          // 0 clip, 1 fade in, 2 fade out, anything else a crossfade
    uint32_t clip = 0;     // clips
    uint64_t position = 0; // frames on the session's timeline
    int64_t offset = 0;    // crossfades: where the cut lies inside the fade
    int64_t length = 0;    // fades
    int16_t colour = -2;   // palette index, -2 for none
    int slope = 0;         // 1 or 2; 0 keeps the copied fade's
};

// All or nothing (under Atomically). channel counts from 1; 0 for a track
// with a single channel. items must come in time order after the channel's
// last placement.
bool PlaceOn(File& session, const std::string& track, uint32_t channel, const std::vector<PlaceItem>& items,
             std::string* note = nullptr, const File* parts = nullptr);
bool PlaceImpl(File& session, const std::string& track, uint32_t channel, const std::vector<PlaceItem>& items,
               std::string* note, const File* parts);

} // namespace Ptx

#pragma once
// Which rows of the session export's clip table form one multichannel clip:
// one mono file per channel, each at its seat of its combined track.
#include <cstdint>
#include <map>
#include <vector>

struct AAFMultichannelPlan {
    // Per row. Rows sharing a key are the essence files of one clip; -1 is
    // no group. A key that is not negative holds the row's result block from
    // bit 20 up (block i is i << 20); the driver gives an ungrouped row the
    // key -(row + 1) before the AAF writer so it forms a group of its own.
    std::vector<int64_t> groupKeys;
    std::vector<int32_t> seats;               // per row: channel inside its combined track, from 0
    std::map<int32_t, int32_t> trackChannels; // every combined AAF track -> its channel count
    bool enabled = false;                     // the plan combines tracks
};

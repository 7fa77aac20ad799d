#pragma once
// How the session export lays multichannel clips out: one mono clip per
// channel, grouped by source key, each at its seat of its track's format.
// Stand-in: only the fields the REAPER writer reads; the AAF export that
// fills them is not built yet.
#include <cstdint>
#include <map>
#include <vector>

struct AAFMultichannelPlan {
    // Per clip: -1 none; else bits 20 and up are the clip's result block, and
    // clips of one multichannel track with equal keys are one clip's channels.
    std::vector<int64_t> sourceKeys;
    std::vector<int32_t> seats; // per clip: channel position in the track's format
    std::map<int32_t, int32_t> trackChannels; // track index -> channel count
};

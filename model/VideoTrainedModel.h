#pragma once
// The picture trace's learned spotting model: weights the analyser uses once
// a user has trained it, kept in the preferences ("tm_" keys, written only
// while tm_valid is set). Fields carry their stored names.
#include <cstdint>

struct VideoTrainedModel {
    bool tm_valid = false;
    int32_t tm_totalSpots = 0;
    float tm_w[5] = {0.6f, 0.4f, 0.0f, 0.0f, 0.0f};
    float tm_defaultCompositeMean = 0.0f;
    float tm_thresholdScale = 1.0f;
    float tm_subtleScale = 0.45f;
    float tm_spotCutoff = 0.5f;
    float tm_gainA = 0.85f;
    float tm_gainB = 0.15f;
    float tm_weightBias = 0.0f;
    float tm_spotDurScale = 1.0f;
    float tm_sweepDurScale = 1.0f;
    float tm_minGap = 0.5f;
    int32_t tm_posCount = 0;
    float tm_posMean[5] = {};
    int32_t tm_negCount = 0;
    float tm_negMean[5] = {};
};

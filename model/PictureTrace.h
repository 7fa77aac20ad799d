#pragma once
// What the picture trace found in the reference movie, as project files keep
// it: one row of features per analysed frame and the events it suggests.
//
// Stand-in: only the stored fields are here; the analysis that fills them and
// the meaning of each feature belong to the picture trace, not built yet.
#include "model/Curve.h"

#include <cstdint>
#include <vector>

// One analysed frame. Feature 0 is the frame's time in seconds; features 1-5
// and 14-18 are the ten measures documents store, 6-13 are working values.
struct FrameAnalysis {
    static constexpr int kFeatures = 19;
    static constexpr int kBrightness = 1; // mean luma, 0..1
    static constexpr int kComposite = 16; // the detector's combined energy, >= 0
    float features[kFeatures] = {};
};

// One event the trace suggests placing.
struct VideoDetectedEvent {
    float time = 0.0f;
    int32_t type = 0; // 0..2
    float confidence = 0.0f;
    int32_t tier = 0; // 0..2
    float suggestedDuration = 1.0f;
    int32_t suggestedShape = 0;
    float intensity = 1.0f;
    float suggestedGain = 1.0f;
    float suggestedSyncOffset = 0.0f;
    float suggestedWeightCenter = 0.3f;
    float suggestedSpread = 0.3f;
    bool hasIntensityCurve = false;
    Curve intensityCurve{};
    char keywords[128] = {};
    char presetName[64] = {};
    bool accepted = true;
    int32_t peelLayer = 0;
    bool traceLayer = false;
    int32_t shotIndex = -1;
    float depthSalience = 1.0f;
    float sliceHeight = 1.0f;
    float visForeground = 0.0f;
    float visPanX = 0.0f;
    float visSpread = 0.0f;
    float visCameraMotion = 0.0f;
    float visBrightness = 0.0f;
};

// The detector's settings.
// Stand-in: the detection they tune is not built yet; only its sensitivity is kept.
struct VideoAnalysisParams {
    float sensitivity = 0.5f; // 0..1
};

// The trace of one movie.
struct PictureTrace {
    float duration = 0.0f; // s
    float fps = 10.0f;     // analysis frames per second
    int32_t numFrames = 0;
    float maxCompositeEnergy = 0.0f;
    // The detector's two normalisation values (1 before any frame is read).
    float energyNorm = 1.0f;
    float motionNorm = 1.0f;
    VideoAnalysisParams params;
    std::vector<FrameAnalysis> frames;
    std::vector<VideoDetectedEvent> events;
};

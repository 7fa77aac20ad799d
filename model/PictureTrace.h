#pragma once
// What the picture trace found in the reference movie, as project files keep
// it: one row of features per analysed frame and the events it suggests. The
// analysis that fills them is picture/VideoAnalyzer.h.
#include "model/Curve.h"

#include <cstdint>
#include <vector>

// One analysed frame (10 a second). Features 0-13 are measured from the frame
// against the one before it, 14-18 derived from all rows by the detection.
// Documents store 0-5 and 14-18; the order is the stored one.
struct FrameAnalysis {
    static constexpr int kFeatures = 19;
    static constexpr int kTime = 0;             // movie seconds
    static constexpr int kBrightness = 1;       // mean BT.709 luma, 0..1
    static constexpr int kBrightnessDelta = 2;  // brightness minus the previous row's, -1..1
    static constexpr int kMotion = 3;           // camera-compensated change, >= 0
    static constexpr int kHistogramDiff = 4;    // colour histogram change, 0..1
    static constexpr int kColorTemp = 5;        // warm (+) or cold (-) cast, -1..1
    static constexpr int kSaturation = 6;       // mean HSV saturation, 0..1
    static constexpr int kCameraMotion = 7;     // size of the global shift, 0..1
    static constexpr int kFrameDiff = 8;        // uncompensated change, >= 0
    static constexpr int kForegroundMass = 9;   // change held in few grid cells, 0..1
    static constexpr int kPanX = 10;            // centroid of the change, left -1 .. right 1
    static constexpr int kPanY = 11;            // top -1 .. bottom 1
    static constexpr int kSpatialSpread = 12;   // spread around that centroid, 0..1
    static constexpr int kLocalMotionPeak = 13; // change in the busiest cell, >= 0
    static constexpr int kImpact = 14;          // sudden change (cut, flash, hit), 0..1
    static constexpr int kFlow = 15;            // smoothed normalised motion, 0..1
    static constexpr int kComposite = 16;       // the energy events are picked from, >= 0
    static constexpr int kAdaptiveThr = 17;     // local detection threshold, >= 0.006
    static constexpr int kAccentThr = 18;       // local accent threshold, >= 0.012
    float features[kFeatures] = {};
};

// One event the trace suggests placing. The detection sets every field; the
// defaults are what a document without the key reads.
struct VideoDetectedEvent {
    float time = 0.0f; // anchor, movie seconds
    int32_t type = 0;  // 0 Spot, 1 Cluster (burst, envelope or merged run), 2 Fill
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
    bool traceLayer = false; // false foreground, true background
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
struct VideoAnalysisParams {
    float sensitivity = 0.9f;       // 0..1; written to trace files, the detection does not read it
    float minEventGap = 0.25f;      // s, smallest spacing of events without a trained model
    float adaptiveWindowSec = 4.0f; // s, window of the adaptive thresholds
};

// The last frame the analyser was fed, kept to measure the next one against.
// The buffers are refilled in place frame after frame; empty after a reset.
struct VideoAnalyzerPrevFrame {
    std::vector<uint8_t> prevPixels;   // RGBA, prevWidth x prevHeight x 4
    std::vector<float> prevHistogram;  // 24 normalised bins (R, G, B) or empty
    std::vector<float> prevColumnLuma; // luma sum per column
    std::vector<float> prevRowLuma;    // luma sum per row
    int32_t prevWidth = 0, prevHeight = 0;
    // This frame's sums while it is measured, swapped into the two above.
    std::vector<float> columnLuma, rowLuma;
};

// The trace of one movie.
struct PictureTrace {
    float duration = 0.0f; // s
    float fps = 10.0f;     // analysis frames per second
    int32_t numFrames = 0;
    float maxCompositeEnergy = 0.0f;
    // The detection's local-peak and motion scales (1 / the largest of each
    // over the rows, 1 when that is tiny or before any detection).
    float energyNorm = 1.0f;
    float motionNorm = 1.0f;
    VideoAnalysisParams params;
    std::vector<FrameAnalysis> frames;
    std::vector<VideoDetectedEvent> events;
};

#pragma once
// The picture trace's analyser. Its rows and events live in the session's
// stored trace (ui.optical), its analysed flag and fed-frame count beside it
// in `ui` (opticalValid, traceFramesRead), its last frame in ui.tracePrevFrame
// and its trained weights in ui.trainedModel, so the timeline, the project and
// the preferences read them where they always do; this names them together.
//
// Two stages: while the trace worker samples the movie (10 frames a second),
// FeedFrame reduces each frame to one row of measures against the frame before
// it; afterwards DetectEvents derives the energy curve, shots, thresholds and
// the suggested events from the rows. Nothing here locks: the Trace tab resets
// the analyser before the worker starts and reads it after the worker ended.
//
// Statistics are robust and reproducible: a median is the element at count
// div 2 after selection, a spread 1.4826 x the median absolute deviation,
// every ratio has a floor; the same rows give the same events on every run.
#include "model/PictureTrace.h"
#include "model/VideoTrainedModel.h"

#include <atomic>
#include <cstdint>
#include <vector>

struct VideoAnalyzer {
    PictureTrace& trace;                 // rows (frames), events, duration, rate
    std::atomic<bool>& analysed;         // DetectEvents finished (hasResult)
    std::atomic<int32_t>& processedFrames; // index + 1 of the last frame fed (framesFed)
    VideoAnalyzerPrevFrame& prev;
    const VideoTrainedModel& model;
};

// The analyser over ui's trace fields.
VideoAnalyzer TraceAnalyzer();

// Empties the analysis: not analysed, no rows nor events, maximum composite
// energy 0, both normalisation values 1, no frames processed, no previous
// frame. Only while no worker writes into it.
void EmptyAnalysis(VideoAnalyzer& a);
// EmptyAnalysis, then the movie's duration, the rate and rows pre-sized for
// the whole movie (bounded, so a corrupt duration cannot ask for gigabytes),
// so the worker fills rows in place and readers never see them move.
void ResetAnalysis(VideoAnalyzer& a, float duration, float rate);
// The row count ResetAnalysis makes: floor(duration x rate) + 2, 2 for a
// duration that is not a positive number, at most 48 hours' worth.
size_t AnalysisRowsFor(float duration, float rate);

// Measures one RGBA frame (4 bytes a pixel, rows top to bottom, no gap; alpha
// ignored) into row `index` against the previous frame fed, then keeps it as
// the previous one. An index outside the rows changes nothing; a frame with no
// pixels writes only its time and keeps the previous frame; a frame of another
// size than the previous one gets no motion measures. Raises processedFrames
// after the row is written.
void FeedFrame(VideoAnalyzer& a, int32_t index, float time, const uint8_t* pixels, int32_t width, int32_t height);

// The whole-sample shift in -maxShift..maxShift at which the previous luma
// profile best matches the current one (normalised cross-correlation): content
// at i in the current profile was at i + shift in the previous one. 0 for
// profiles of unequal or no length, a flat current profile or no shift with
// half the samples overlapping; ties keep the smaller shift.
int32_t EstimateShift1D(const float* current, size_t count, const float* previous, size_t previousCount,
                        int32_t maxShift);

// Derives rows' impact, flow, composite and thresholds and the events from the
// processedFrames rows (the rows beyond are dropped), then sets numFrames and
// the maximum composite and raises `analysed` last, so a reader that sees it
// may read the events. Fewer than 5 rows give no events. Reads only
// minEventGap and adaptiveWindowSec of the parameters.
void DetectEvents(VideoAnalyzer& a, const VideoAnalysisParams& params);

// The pieces of DetectEvents, for tests and the trace file.
namespace TraceDetect {

// The median (element count div 2 after selection) and the median absolute
// deviation of the values, which are reordered in place; 0 and 0 when empty.
void MedianMad(float* values, size_t count, float& median, float& mad);
// median + k x 1.4826 x MAD of the values (reordered in place); 0 when empty.
float RobustLevel(float* values, size_t count, float k);
// Shot boundaries from the rows' histogram change: 0, the cuts, rows.size().
std::vector<int32_t> ShotBoundaries(const std::vector<FrameAnalysis>& rows);
// Impact, flow and the smoothed composite of every row (the steps before the
// shots); gives the motion and local-peak scales used.
void EnergyCurves(std::vector<FrameAnalysis>& rows, float fps, const VideoTrainedModel& model,
                  float* motionScale = nullptr, float* peakScale = nullptr);
// Half-width in rows of the threshold windows: max(2, (windowSec x fps) div 2).
int32_t ThresholdHalfWidth(float fps, float windowSec);
// Adaptive and accent thresholds of every row over its shot-bounded window.
void Thresholds(std::vector<FrameAnalysis>& rows, const std::vector<int32_t>& shots, float fps, float windowSec);
// The peeling passes, layers, runs, shot index, salience and slice height
// over rows whose composite and thresholds are set; fills trace.events and
// trace.maxCompositeEnergy and leaves the rows' composite and thresholds as
// they came.
void BuildEvents(PictureTrace& trace, const std::vector<int32_t>& shots, const VideoAnalysisParams& params,
                 const VideoTrainedModel& model);
// Merges every regular run of five or more like events (even spacing and
// intensity, no hit far above the rest) of trace.events into one run event on
// its strongest, and orders the events by time.
void MergeRuns(PictureTrace& trace);
// The composite over [start, end] as 256 points scaled to 0..1 (0.5 when flat).
void IntensityCurve(const std::vector<FrameAnalysis>& rows, float fps, float start, float end, Curve& out);

} // namespace TraceDetect

#pragma once
// The picture trace's analyser. Its rows and candidates live in the session's
// stored trace (ui.optical), its analysed flag and processed-frame count beside
// it in `ui` (opticalValid, traceFramesRead), so the timeline and the project
// read them where they always do; this names them together for the worker.
//
// Stand-in: frame extraction and the detector are not built yet. DetectEvents
// only counts the rows read and marks the trace analysed.
#include "model/PictureTrace.h"

#include <atomic>
#include <cstdint>

struct VideoAnalyzer {
    PictureTrace& trace;
    std::atomic<bool>& analysed;
    std::atomic<int32_t>& processedFrames;
};

// The analyser over ui's trace fields.
VideoAnalyzer TraceAnalyzer();

// Empties the analysis: not analysed, no rows nor candidates, maximum
// composite energy 0, both normalisation values 1, no frames processed.
// Only while no worker writes into it.
void EmptyAnalysis(VideoAnalyzer& a);
// EmptyAnalysis, then the movie's duration, the rate and rows pre-sized for
// the whole movie (bounded, so a corrupt duration cannot ask for gigabytes),
// so the worker fills rows in place and readers never see them move.
void ResetAnalysis(VideoAnalyzer& a, float duration, float rate);
// The row count ResetAnalysis makes: floor(duration x rate) + 2, 2 for a
// duration that is not a positive number, at most 48 hours' worth.
size_t AnalysisRowsFor(float duration, float rate);

// Finds the candidates in the rows read. Raises `analysed` last (also when
// fewer than five frames were read), so a reader that sees it may read the
// candidates.
void DetectEvents(VideoAnalyzer& a);

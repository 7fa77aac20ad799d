#pragma once
// The picture trace worker: the body the Trace tab runs on ui.traceThread. It
// reads the loaded movie's frames at the analysis rate into the analyser
// (VideoAnalyzer.h), reporting ui.busyProgress; unless cancelled it detects
// the events; it always clears ui.traceRunning at its end. An exception is
// caught here and reported on standard output.
#include "model/PictureServices.h"

#include <functional>
#include <string>

// Reads the frames: fills rows in place, raises the processed-frame count and
// busyProgress, and returns early once PictureTraceCancelled() holds.
// Stand-in: no movie decoder is built yet, so the default reads no frame.
// Tests install a fake here.
using PictureTraceReader = std::function<void(float rate, const std::string& moviePath)>;
extern PictureTraceReader g_pictureTraceReader;

// The whole body; the arguments are the worker's own copies.
void PictureTraceWorker(float rate, std::string projectPath, std::string moviePath);

// StopPictureTraceWorker, which the clean-exit step and the session resets
// call, is declared in model/PictureServices.h.

// The user or the clean-exit step asked the trace to stop (the blocking job's
// cancel, which the trace shares, or the worker's own).
bool PictureTraceCancelled();

// Where the trace of a movie is written: "<movie stem>_trace.json" beside the
// project file, or in the "Traces" folder of the application data folder for
// untitled work; empty without a movie.
std::string PictureTraceFilePath(const std::string& projectPath, const std::string& moviePath);

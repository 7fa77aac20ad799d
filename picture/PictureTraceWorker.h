#pragma once
// The picture trace worker: the body the Trace tab runs on ui.traceThread. It
// samples the loaded movie at the analysis rate into the analyser
// (VideoAnalyzer.h), reporting ui.busyProgress; unless cancelled it detects
// the events and writes them, with every row, into a ".twtrace" file; it
// always clears ui.traceRunning at its end. An exception is caught here and
// reported on standard output.
#include "model/PictureServices.h"
#include "model/PictureTrace.h"

#include <cstdint>
#include <functional>
#include <string>

struct UIState;
struct VideoAnalyzer;

// Reads the frames: fills rows in place, raises the processed-frame count and
// busyProgress, and returns early once PictureTraceCancelled() holds. Unset,
// the worker samples the loaded movie (`video`) 160 pixels wide. Tests install
// a fake here.
using PictureTraceReader = std::function<void(float rate, const std::string& moviePath)>;
extern PictureTraceReader g_pictureTraceReader;

// The whole body; the arguments are the worker's own copies.
void PictureTraceWorker(float rate, std::string projectPath, std::string moviePath);

// StopPictureTraceWorker, which the clean-exit step and the session resets
// call, is declared in model/PictureServices.h.

// The user or the clean-exit step asked the trace to stop (the blocking job's
// cancel, which the trace shares, or the worker's own).
bool PictureTraceCancelled();

// What the frame reader's two callbacks work on.
struct PictureTraceContext {
    UIState* state = nullptr;
    VideoAnalyzer* analyzer = nullptr;
};
// Feeds one sampled frame to the analyser (user: a PictureTraceContext).
void PictureTraceOnFrame(int index, float time, const uint8_t* rgba, int width, int height, void* user);
// Stores the fraction as busyProgress; -1 (stop) once the trace is cancelled.
float PictureTraceOnProgress(float fraction, void* user);

// Where the trace of a movie is written: "<movie stem>_trace.twtrace" in the
// project file's folder ("." for a bare file name), or in the "Traces" folder
// of the application data folder for work never saved. Empty without a movie
// or, for unsaved work, without a data folder. Nothing is created here.
std::string PictureTraceFilePath(const std::string& projectPath, const std::string& moviePath);

// The source description at the head of a trace file.
struct TWTraceMeta {
    std::string path;
    std::string appVersion;
    float sourceFps = 25.0f; // the project's rate, 25 when it has none
    float tcStartSec = 0.0f; // timecode of movie time 0: the picture offset plus the start timecode
    bool dropFrame = false;
    int32_t width = 0, height = 0;
};
// The description of the loaded movie in the current session.
TWTraceMeta PictureTraceMetaNow(const std::string& moviePath);

// The picture features of rows around an event at `time` (five rows centred
// on the nearest, cut at the ends), as the file's "obj" block holds them.
struct PictureTraceEventFeatures {
    float composite = 0, adaptiveThr = 0, accentThr = 0, foregroundMass = 0, impact = 0, brightnessDelta = 0,
          histDiff = 0, flow = 0, cameraMotion = 0, spatialSpread = 0, brightness = 0, localMotionPeak = 0, panX = 0;
};
PictureTraceEventFeatures PictureTraceFeaturesAt(const PictureTrace& trace, float time);

// The event's timecode label: movie time plus tcStartSec (never below 0) at
// sourceFps (30 below 1 frame a second).
std::string PictureTraceTimecode(const TWTraceMeta& meta, float time);

// The whole trace file text: rows, summary and events of the trace, the
// detection settings of the run. Numbers always use "." whatever the locale.
std::string PictureTraceFileText(const TWTraceMeta& meta, const PictureTrace& trace,
                                 const VideoAnalysisParams& params);

// Writes the text to the trace file of the movie (creating the data folder's
// "Traces" folder when that is where it goes) under a temporary name renamed
// over the old file. The path written, or empty when nothing was written.
std::string WritePictureTraceFile(const std::string& projectPath, const std::string& moviePath,
                                  const std::string& text);

/*
 * Samples a movie into rows of picture measures on a worker thread, finds events in those rows and
 * saves both as a JSON text file. PictureTraceWorker drives it: the frame reader, or an installed
 * replacement, fills the rows, DetectEvents turns them into events, PictureTraceFileText formats
 * both, and WritePictureTraceFile puts the text beside the project or in the data folder. Two
 * callbacks link the frame reader to the analyser and to the shared ui state, where progress goes
 * out and a cancel comes in. The starter has to set ui.traceRunning, since the code here only
 * reads and clears it.
 */
#include "picture/PictureTraceWorker.h"

#include "model/AtomicWriteFile.h"
#include "model/Engine.h"
#include "model/JsonWriter.h"
#include "model/Timecode.h"
#include "model/UIState.h"
#include "picture/VideoAnalyzer.h"
#include "picture/VideoFrameReader.h"
#include "picture/VideoPlayer.h"
#include "platform/Files.h"
#include "platform/NumText.h"
#include "platform/UserDirs.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>

PictureTraceReader g_pictureTraceReader;

// The analyser's frames are small: enough for the measures, cheap to decode.
static constexpr int kPictureTraceMaxWidth = 160;

bool PictureTraceCancelled()
{
    // The relaxed load is enough because the flag guards no data; seeing it late only means a
    // little more work before the stop.
    return ui.busyCancel.load(std::memory_order_relaxed) || ui.traceThread.Cancelled();
}

void PictureTraceOnFrame(int index, float time, const uint8_t* rgba, int width, int height, void* user)
{
    PictureTraceContext& c = *(PictureTraceContext*)user;
    FeedFrame(*c.analyzer, index, time, rgba, width, height);
}

float PictureTraceOnProgress(float fraction, void* user)
{
    PictureTraceContext& c = *(PictureTraceContext*)user;
    // The fraction is stored even when the answer is then -1, so busyProgress keeps the last point
    // reached.
    c.state->busyProgress.store(fraction, std::memory_order_relaxed);
    return PictureTraceCancelled() ? -1.0f : fraction;
}

// Everything after the last "/" or "\".
static size_t PtwLastSeparator(const std::string& path)
{
    // The result is the index of the separator itself, or npos without one, so a caller adds 1 to
    // reach the name.
    return path.find_last_of("/\\");
}

std::string PictureTraceFilePath(const std::string& projectPath, const std::string& moviePath)
{
    if (moviePath.empty())
        return std::string();
    const size_t sep = PtwLastSeparator(moviePath);
    std::string stem = sep == std::string::npos ? moviePath : moviePath.substr(sep + 1);
    // The folder is already cut off, so a dot in a folder name cannot shorten the stem. Only the
    // last extension goes: "/v.2/take.01.mov" gives "take.01".
    const size_t dot = stem.rfind('.');
    if (dot != std::string::npos)
        stem.erase(dot);
    std::string folder;
    if (!projectPath.empty()) {
        const size_t psep = PtwLastSeparator(projectPath);
        // A project directly under the root has its separator at index 0; the folder is then
        // empty, and the "/" added at the end still makes the right absolute path.
        folder = psep == std::string::npos ? std::string(".") : projectPath.substr(0, psep);
    } else {
        const std::string data = GetAppDataDir();
        if (data.empty())
            return std::string();
        folder = data + "/Traces";
    }
    return folder + "/" + stem + "_trace.twtrace";
}

TWTraceMeta PictureTraceMetaNow(const std::string& moviePath)
{
    TWTraceMeta m;
    m.path = moviePath;
    m.appVersion = ui.appVersion;
    // A zero, negative or NaN rate fails this test and gives 25.
    m.sourceFps = eng.fps > 0.0f ? eng.fps : 25.0f;
    m.tcStartSec = video.offset + eng.startTC;
    m.dropFrame = eng.dropFrame;
    m.width = video.width;
    m.height = video.height;
    return m;
}

// Mixes two kinds of value. Composite, foregroundMass, impact, brightnessDelta and histDiff are
// the largest in the window, possibly from different rows; the others come from one row, the
// window's composite peak, so that they describe the same moment. Without rows, or with a rate
// that is not positive, the result is all zeros.
PictureTraceEventFeatures PictureTraceFeaturesAt(const PictureTrace& trace, float time)
{
    PictureTraceEventFeatures f;
    const int32_t n = (int32_t)trace.frames.size();
    if (n == 0 || !(trace.fps > 0.0f))
        return f;
    // Adding 0.5 before the cut toward zero picks the nearest row: at 10 rows a second, time 1.26
    // gives 13.1, so row 13 and, given enough rows, the window 11 to 15.
    const double at = (double)trace.fps * (double)time + 0.5;
    int32_t idx = 0;
    // Converting a NaN or a double outside the int32 range is undefined, so the value is clamped
    // before the cast and a non-finite one falls back to row 0.
    if (std::isfinite(at))
        idx = (int32_t)std::clamp(at, -1.0, (double)n); // toward zero, then into the rows
    idx = std::clamp(idx, 0, n - 1);
    const int32_t lo = std::max(idx - 2, 0), hi = std::min(idx + 2, n - 1);
    int32_t peak = idx;
    float best = 0.0f;
    for (int32_t i = lo; i <= hi; i++) {
        const float* r = trace.frames[(size_t)i].features;
        f.composite = std::max(f.composite, r[FrameAnalysis::kComposite]);
        f.foregroundMass = std::max(f.foregroundMass, r[FrameAnalysis::kForegroundMass]);
        f.impact = std::max(f.impact, r[FrameAnalysis::kImpact]);
        // The sign is dropped, so darkening counts as much as brightening: -0.3 beats 0.2 and is
        // reported as 0.3.
        f.brightnessDelta = std::max(f.brightnessDelta, std::fabs(r[FrameAnalysis::kBrightnessDelta]));
        f.histDiff = std::max(f.histDiff, r[FrameAnalysis::kHistogramDiff]);
        // The strict test lets the earliest of equal peaks win; with no composite above 0 the peak
        // stays on the event's own row.
        if (r[FrameAnalysis::kComposite] > best) {
            best = r[FrameAnalysis::kComposite];
            peak = i;
        }
    }
    const float* p = trace.frames[(size_t)peak].features;
    f.adaptiveThr = p[FrameAnalysis::kAdaptiveThr];
    f.accentThr = p[FrameAnalysis::kAccentThr];
    f.flow = p[FrameAnalysis::kFlow];
    f.cameraMotion = p[FrameAnalysis::kCameraMotion];
    f.spatialSpread = p[FrameAnalysis::kSpatialSpread];
    f.brightness = p[FrameAnalysis::kBrightness];
    f.localMotionPeak = p[FrameAnalysis::kLocalMotionPeak];
    f.panX = p[FrameAnalysis::kPanX];
    return f;
}

std::string PictureTraceTimecode(const TWTraceMeta& meta, float time)
{
    // Both parts are widened before they are added. A float sum near 36000 seconds (ten hours)
    // would move in steps of about 4 milliseconds.
    const double seconds = std::max(0.0, (double)time + (double)meta.tcStartSec);
    const double rate = meta.sourceFps < 1.0f ? 30.0 : (double)meta.sourceFps;
    char buf[16];
    Timecode::FormatSeconds(seconds, rate, meta.dropFrame, buf, sizeof buf);
    return buf;
}

// A JSON string as the program's other JSON files write it.
static void PtwAppendString(std::string& out, const std::string& text)
{
    JsonWriter w;
    w.ValStr(text);
    out += w.out;
}

// printf in the C locale, appended.
template <class... Args>
static void PtwAppendf(std::string& out, const char* fmt, Args... args)
{
    // A result of up to 1023 characters is formatted once, on the stack; for a longer one the
    // returned length sizes a second pass.
    char buf[1024];
    const int n = Num::CFormatTo(buf, sizeof buf, fmt, args...);
    if (n <= 0)
        return;
    if ((size_t)n < sizeof buf) {
        out.append(buf, (size_t)n);
        return;
    }
    // The extra byte takes the terminating zero, which the append then leaves out.
    std::string big((size_t)n + 1, '\0');
    Num::CFormatTo(big.data(), big.size(), fmt, args...);
    out.append(big.data(), (size_t)n);
}

std::string PictureTraceFileText(const TWTraceMeta& meta, const PictureTrace& trace,
                                 const VideoAnalysisParams& params)
{
    std::string out;
    // This is a guess that spares repeated growth, not a limit: 1000 rows and 10 events reserve
    // 1024 + 160000 + 6400 = 167424 bytes.
    out.reserve(1024 + trace.frames.size() * 160 + trace.events.size() * 640);
    out += "{\n  \"twtrace_version\": 1,\n  \"note\": \"work-in-progress internal format\",\n";
    out += "  \"source\": { \"path\": ";
    // The path and version are free text, so they go through the JSON writer; the strings quoted
    // by hand further down are labels made here.
    PtwAppendString(out, meta.path);
    out += ", \"appVersion\": ";
    PtwAppendString(out, meta.appVersion);
    PtwAppendf(out, ", \"sourceFps\": %.4f, \"tcStartSec\": %.4f, \"width\": %d, \"height\": %d },\n",
               (double)meta.sourceFps, (double)meta.tcStartSec, (int)meta.width, (int)meta.height);
    PtwAppendf(out,
               "  \"analysis\": { \"analysisFps\": %.4f, \"durationSec\": %.4f, \"numFrames\": %d, \"maxComposite\": "
               "%.6f },\n",
               (double)trace.fps, (double)trace.duration, (int)trace.numFrames, (double)trace.maxCompositeEnergy);
    PtwAppendf(out, "  \"params\": { \"sensitivity\": %.4f, \"minEventGap\": %.4f, \"adaptiveWindowSec\": %.4f },\n",
               (double)params.sensitivity, (double)params.minEventGap, (double)params.adaptiveWindowSec);
    // Readers find a value by its position. The names, the row format and its argument list hold
    // the same 17 columns in the same order, so a column added or moved must change in all three.
    out += "  \"frame_columns\": [\"time\",\"brightness\",\"motion\",\"cameraMotion\",\"foregroundMass\",\"panX\","
           "\"panY\",\"spatialSpread\",\"impact\",\"flow\",\"composite\",\"adaptiveThr\",\"accentThr\","
           "\"localMotionPeak\",\"histogramDiff\",\"colorTemp\",\"saturation\"],\n";
    out += "  \"frames\": [";
    for (size_t i = 0; i < trace.frames.size(); i++) {
        const float* r = trace.frames[i].features;
        using F = FrameAnalysis;
        // The comma goes before a row, not after it, so the last row ends without one, as JSON
        // requires.
        PtwAppendf(out,
                   "%s\n    [%.3f,%.4f,%.4f,%.4f,%.4f,%.3f,%.3f,%.3f,%.4f,%.4f,%.5f,%.5f,%.5f,%.4f,%.4f,%.3f,%.3f]",
                   i ? "," : "", (double)r[F::kTime], (double)r[F::kBrightness], (double)r[F::kMotion],
                   (double)r[F::kCameraMotion], (double)r[F::kForegroundMass], (double)r[F::kPanX],
                   (double)r[F::kPanY], (double)r[F::kSpatialSpread], (double)r[F::kImpact], (double)r[F::kFlow],
                   (double)r[F::kComposite], (double)r[F::kAdaptiveThr], (double)r[F::kAccentThr],
                   (double)r[F::kLocalMotionPeak], (double)r[F::kHistogramDiff], (double)r[F::kColorTemp],
                   (double)r[F::kSaturation]);
    }
    out += "\n  ],\n";
    out += "  \"events\": [";
    for (size_t i = 0; i < trace.events.size(); i++) {
        const VideoDetectedEvent& e = trace.events[i];
        const PictureTraceEventFeatures o = PictureTraceFeaturesAt(trace, e.time);
        const std::string tc = PictureTraceTimecode(meta, e.time);
        // Any type other than 0 and 1 is labelled "Fill". The id written below is just the event's
        // index, so it can name another event after a new run.
        const char* type = e.type == 0 ? "Spot" : e.type == 1 ? "Cluster" : "Fill";
        PtwAppendf(out,
                   "%s\n    { \"id\": %d, \"time\": %.3f, \"timecode\": \"%s\", \"layer\": \"%s\", \"type\": \"%s\", "
                   "\"depthSalience\": %.3f, \"intensity\": %.3f, \"confidence\": %.3f, \"duration\": %.3f, "
                   "\"shotIndex\": %d, ",
                   i ? "," : "", (int)i, (double)e.time, tc.c_str(), e.traceLayer ? "BG" : "FG", type,
                   (double)e.depthSalience, (double)e.intensity, (double)e.confidence, (double)e.suggestedDuration,
                   (int)e.shotIndex);
        PtwAppendf(out,
                   "\"obj\": { \"composite\": %.5f, \"adaptiveThr\": %.5f, \"accentThr\": %.5f, \"foregroundMass\": "
                   "%.3f, \"impact\": %.4f, \"brightnessDelta\": %.4f, \"histDiff\": %.4f, \"flow\": %.4f, "
                   "\"cameraMotion\": %.3f, \"spatialSpread\": %.3f, \"brightness\": %.3f, \"localMotionPeak\": "
                   "%.4f, \"panX\": %.3f }, \"annotation\": { \"user_layer\": \"\", \"user_action\": \"\", \"note\": "
                   "\"\" } }",
                   (double)o.composite, (double)o.adaptiveThr, (double)o.accentThr, (double)o.foregroundMass,
                   (double)o.impact, (double)o.brightnessDelta, (double)o.histDiff, (double)o.flow,
                   (double)o.cameraMotion, (double)o.spatialSpread, (double)o.brightness, (double)o.localMotionPeak,
                   (double)o.panX);
    }
    out += "\n  ]\n}\n";
    return out;
}

std::string WritePictureTraceFile(const std::string& projectPath, const std::string& moviePath,
                                  const std::string& text)
{
    const std::string path = PictureTraceFilePath(projectPath, moviePath);
    if (path.empty())
        return std::string();
    // This test mirrors the choice in PictureTraceFilePath: both go by an empty projectPath and
    // spell the "Traces" folder themselves, so they must change together.
    if (projectPath.empty() && !Files::MakeDirs(GetAppDataDir() + "/Traces"))
        return std::string();
    // A failure part-way leaves the previous trace file as it was.
    if (!AtomicWriteFile(path, text))
        return std::string();
    return path;
}

static void PtwReadMovie(float rate)
{
    // The analyser and the context live in this stack frame, and the callbacks get the context as
    // an untyped pointer. Both cast it to PictureTraceContext, so nothing else may be passed as
    // their user argument.
    VideoAnalyzer a = TraceAnalyzer();
    PictureTraceContext c{&ui, &a};
    VideoExtractFrames(video, rate, kPictureTraceMaxWidth, PictureTraceOnFrame, &c, PictureTraceOnProgress, &c);
}

// Lets no exception out: one leaving a thread's function would end the program. After a cancel no
// events are detected and no file is written, but rows already read are not cleared here.
void PictureTraceWorker(float rate, std::string projectPath, std::string moviePath)
{
    try {
        if (g_pictureTraceReader)
            g_pictureTraceReader(rate, moviePath);
        else
            PtwReadMovie(rate);
        // This is the last look at the cancel; a request that arrives during detection or
        // formatting no longer keeps the file from being written.
        if (!PictureTraceCancelled()) {
            // This is a second analyser object, so the rows must live outside the one PtwReadMovie
            // used, which is gone by now.
            VideoAnalyzer a = TraceAnalyzer();
            // One copy serves both detection and the file's "params" block, so the file states the
            // settings its events were found with.
            const VideoAnalysisParams params = a.trace.params;
            DetectEvents(a, params);
            if (!moviePath.empty()) {
                const TWTraceMeta meta = PictureTraceMetaNow(moviePath);
                WritePictureTraceFile(projectPath, moviePath, PictureTraceFileText(meta, a.trace, params));
            }
        }
    } catch (const std::exception& e) {
        std::printf("[Thread] %s failed: %s\n", "trace analysis", e.what());
        std::fflush(stdout);
    } catch (...) {
        std::printf("[Thread] %s failed (unknown exception)\n", "trace analysis");
        std::fflush(stdout);
    }
    // Placed after the handlers, this runs on success, cancel and failure alike. The release store
    // pairs with an acquire load: a thread that reads false that way also sees the rows and events
    // written before it.
    ui.traceRunning.store(false, std::memory_order_release);
}

void StopPictureTraceWorker()
{
    // The shared cancel is raised only for a running trace: otherwise it
    // belongs to the blocking job.
    if (ui.traceRunning.load(std::memory_order_acquire))
        ui.busyCancel.store(true);
    // This runs whether or not a trace is active. PictureTraceCancelled also polls the thread's
    // own cancel, so the worker does not depend on the shared flag alone.
    ui.traceThread.Stop();
}

/*
 * Reads a dropped trace file as JSON and rebuilds the session's optical trace from it. FrameStep
 * takes the pending path, stops any analysis that writes the same trace, marks the trace invalid
 * and lets ParseTraceText fill it in place. Rows are converted before events, and the file's
 * maximum composite is read before both because the event heights are scaled by it. The valid flag
 * is raised again only after a parse that gave at least one row or event; otherwise the trace is
 * emptied once more.
 */
#include "ui/picture/TraceFileImport.h"

#include "model/JsonValue.h"
#include "model/MainWindowHooks.h"
#include "model/ShapeType.h"
#include "model/UIState.h"
#include "platform/Files.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

namespace TraceFileImport {

namespace {

// The file's row columns, as record fields, in the file's order.
constexpr int kTrFileImpColumns[17] = {
    FrameAnalysis::kTime,           FrameAnalysis::kBrightness,     FrameAnalysis::kMotion,
    FrameAnalysis::kCameraMotion,   FrameAnalysis::kForegroundMass, FrameAnalysis::kPanX,
    FrameAnalysis::kPanY,           FrameAnalysis::kSpatialSpread,  FrameAnalysis::kImpact,
    FrameAnalysis::kFlow,           FrameAnalysis::kComposite,      FrameAnalysis::kAdaptiveThr,
    FrameAnalysis::kAccentThr,      FrameAnalysis::kLocalMotionPeak, FrameAnalysis::kHistogramDiff,
    FrameAnalysis::kColorTemp,      FrameAnalysis::kSaturation,
};

// Tests for the key alone, so a member with an empty array counts as present.
bool TrFileImpHasMember(const JsonValue& object, std::string_view key)
{
    for (const auto& m : object.members)
        if (m.first == key)
            return true;
    return false;
}

float TrFileImpFloat(const JsonValue& v, float fallback)
{
    return v.IsNumber() ? (float)v.number : fallback;
}

// Integer part of a number, bounded to the type's range (NaN as fallback).
int32_t TrFileImpInt(const JsonValue& v, int32_t fallback)
{
    if (!v.IsNumber() || std::isnan(v.number))
        return fallback;
    // Clamped before the cast because converting an out-of-range double to an integer is
    // undefined; 3e9 becomes 2147483647 and 7.9 becomes 7.
    return (int32_t)std::clamp(v.number, (double)INT32_MIN, (double)INT32_MAX);
}

void TrFileImpReset(PictureTrace& t)
{
    // The rate, duration and frame count are left alone here; ParseTraceText assigns them once the
    // document has been accepted.
    t.frames.clear();
    t.events.clear();
    t.maxCompositeEnergy = 0.0f;
    t.energyNorm = 1.0f;
    t.motionNorm = 1.0f;
}

VideoDetectedEvent TrFileImpEvent(const JsonValue& j, float maxComposite)
{
    VideoDetectedEvent e;
    e.time = TrFileImpFloat(j["time"], 0.0f);
    const JsonValue& type = j["type"];
    ShapeType shape = ShapeType::Spot;
    e.type = 0;
    // A missing type or any other name keeps the defaults set above, type 0 with a Spot shape.
    if (type.IsString()) {
        if (type.text == "Fill") {
            e.type = 2;
            shape = ShapeType::Fill;
        } else if (type.text == "Cluster" || type.text == "Sweep") {
            e.type = 1;
            shape = ShapeType::Bloom;
        }
    }
    e.suggestedShape = (int32_t)shape;
    e.confidence = TrFileImpFloat(j["confidence"], 0.5f);
    e.intensity = TrFileImpFloat(j["intensity"], 1.0f);
    e.suggestedDuration = TrFileImpFloat(j["duration"], 1.0f);
    e.depthSalience = TrFileImpFloat(j["depthSalience"], 1.0f);
    e.shotIndex = TrFileImpInt(j["shotIndex"], -1);
    const JsonValue& layer = j["layer"];
    e.traceLayer = layer.IsString() && layer.text == "BG";
    const JsonValue& obj = j["obj"];
    e.visForeground = TrFileImpFloat(obj["foregroundMass"], 0.0f);
    e.visPanX = TrFileImpFloat(obj["panX"], 0.0f);
    e.visSpread = TrFileImpFloat(obj["spatialSpread"], 0.0f);
    e.visCameraMotion = TrFileImpFloat(obj["cameraMotion"], 0.0f);
    e.visBrightness = TrFileImpFloat(obj["brightness"], 0.0f);
    // The same source value as visSpread but with another default: without it the measured spread
    // reads 0 while the suggested one is 0.3.
    e.suggestedSpread = TrFileImpFloat(obj["spatialSpread"], 0.3f);
    e.sliceHeight = 0.0f;
    // A maximum near zero, or NaN, skips the division and leaves the height 0. The clamp keeps the
    // base of the power within 0 to 1, and the exponent below 1 lifts small ratios: a composite of
    // 2 against a maximum of 4 gives 0.5, then a height of about 0.61.
    if (maxComposite >= 1e-6f) {
        const float ratio = TrFileImpFloat(obj["composite"], 0.0f) / maxComposite;
        // A NaN ratio (a huge composite over a huge maximum) reads as none.
        e.sliceHeight = std::isnan(ratio) ? 0.0f : std::pow(std::clamp(ratio, 0.0f, 1.0f), 0.72f);
    }
    e.tier = 0;
    e.suggestedGain = 1.0f;
    e.suggestedSyncOffset = 0.0f;
    e.suggestedWeightCenter = 0.3f;
    e.hasIntensityCurve = false;
    e.accepted = true;
    e.peelLayer = 0;
    return e;
}

// Stops a running analysis and joins its worker, which writes ui.optical.
void TrFileImpStopAnalysis()
{
    if (ui.traceRunning.load(std::memory_order_acquire)) {
        // The analysis is cancelled through the shared busy flag, and this thread then blocks
        // until the worker clears traceRunning.
        ui.busyCancel.store(true);
        while (ui.traceRunning.load(std::memory_order_acquire))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (ui.traceThread.Joinable())
            ui.traceThread.Join();
        return;
    }
    // A blocking job owns the shared flags: its thread is not this one.
    if (ui.busyRunning.load())
        return;
    // Reached when no analysis is running; one that ended by itself may still have a thread to
    // join.
    if (ui.traceThread.Joinable())
        ui.traceThread.Join();
}

} // namespace

bool ParseTraceText(const std::string& text, PictureTrace& trace)
{
    // Emptied before parsing so that the false return below leaves no rows or events of the
    // previous trace.
    TrFileImpReset(trace);
    // A byte-order mark from an editor is not part of the document.
    const size_t start = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    const JsonValue root = ParseJsonDocument(start ? text.substr(start) : text);
    if (!root.IsObject() || !TrFileImpHasMember(root, "frames") || !TrFileImpHasMember(root, "events"))
        return false;
    TrFileImpReset(trace);
    const JsonValue& analysis = root["analysis"];
    trace.fps = TrFileImpFloat(analysis["analysisFps"], 0.0f);
    trace.duration = TrFileImpFloat(analysis["durationSec"], 0.0f);
    trace.numFrames = TrFileImpInt(analysis["numFrames"], 0);
    trace.maxCompositeEnergy = TrFileImpFloat(analysis["maxComposite"], 0.0f);

    const JsonValue& frames = root["frames"];
    trace.frames.reserve(frames.items.size());
    for (const JsonValue& row : frames.items) {
        FrameAnalysis f;
        // A row shorter than 17 columns is padded with zeros, and columns past the seventeenth are
        // ignored.
        for (size_t k = 0; k < 17; k++)
            f.features[kTrFileImpColumns[k]] = k < row.items.size() ? TrFileImpFloat(row.items[k], 0.0f) : 0.0f;
        // Derived, not read: the difference from the row before, so it must be computed before
        // this row is pushed. Brightness 0.4 followed by 0.55 gives 0.15; the first row has
        // nothing to compare with and gets 0.
        f.features[FrameAnalysis::kBrightnessDelta] =
            trace.frames.empty() ? 0.0f
                                 : f.features[FrameAnalysis::kBrightness] - trace.frames.back().features[FrameAnalysis::kBrightness];
        f.features[FrameAnalysis::kFrameDiff] = 0.0f;
        trace.frames.push_back(f);
    }
    // Only a count of zero is replaced; any other count from the file stands even if it differs
    // from the number of rows.
    if (trace.numFrames == 0)
        trace.numFrames = (int32_t)trace.frames.size();
    // Written as a negation so that a NaN rate is replaced too. The rate comes from the first
    // interval alone: times 0 and 0.04 give 25 frames per second, while equal or descending times
    // give 0.
    if (!(trace.fps > 0.0f) && trace.frames.size() >= 2) {
        const float dt = trace.frames[1].features[FrameAnalysis::kTime] - trace.frames[0].features[FrameAnalysis::kTime];
        trace.fps = dt > 1e-6f ? 1.0f / dt : 0.0f;
    }

    const JsonValue& events = root["events"];
    trace.events.reserve(events.items.size());
    for (const JsonValue& j : events.items)
        trace.events.push_back(TrFileImpEvent(j, trace.maxCompositeEnergy));
    return true;
}

bool FrameStep()
{
    if (ui.droppedTracePath.empty())
        return false;
    // Copied and cleared before anything can fail, so an unreadable file is reported once and not
    // tried again on each frame.
    const std::string path = ui.droppedTracePath;
    ui.droppedTracePath.clear();
    TrFileImpStopAnalysis();
    // Lowered before the trace is touched and raised with release order once it is complete, so a
    // reader that acquires a true flag also sees the finished tables.
    ui.opticalValid.store(false, std::memory_order_release);
    TrFileImpReset(ui.optical);

    std::string text;
    bool ok = Files::ReadFile(path, text, kMaxTraceFileBytes) && !text.empty() && ParseTraceText(text, ui.optical);
    // A document with both tables empty parses correctly but counts as a failed import.
    ok = ok && (!ui.optical.frames.empty() || !ui.optical.events.empty());
    if (!ok) {
        TrFileImpReset(ui.optical);
        StatusAttention("Couldn't read this .twtrace file.");
        ui.statusSeconds = 6.0f;
        return false;
    }
    ui.opticalValid.store(true, std::memory_order_release);
    ui.activeTab = 1;
    if (ui.traceSource == 1)
        ui.traceSource = -1;
    // Candidates, the pending place request and the focus are dropped here so that none of them
    // carries over from the replaced trace.
    ui.traceSelCandidates.clear();
    ui.traceBandBaseEvents.clear();
    ui.tracePlaceCandidates.clear();
    ui.tracePlaceRequest = false;
    ui.traceFocusKind = -1;
    ui.traceFocusIndex = -1;
    ui.statusText = "Imported trace data - " + std::to_string(ui.optical.events.size()) + " events.";
    ui.statusSeconds = 5.0f;
    return true;
}

} // namespace TraceFileImport

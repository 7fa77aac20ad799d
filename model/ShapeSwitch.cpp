/*
 * Switches an event between related shapes without losing what it had under each, and writes an
 * analysed sound into an event's timing and curves. A switch stores the present state and layers
 * as a memory, takes the event's layers out of the results, then restores the memory of the target
 * shape or derives defaults for it. It ends by putting remembered layers back with their audio, by
 * rendering them again in a job, or by going on without them. Both entry points work on the global
 * eng and ui; the direct accesses to eng.results here hold eng.resultsMutex.
 */
#include "model/ShapeSwitch.h"

#include "model/EditCommands.h"
#include "model/Engine.h"
#include "model/GeneratorServices.h"
#include "model/MainWindowHooks.h"
#include "model/RenderCacheServices.h"
#include "model/UIState.h"
#include "model/Undo.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <unordered_set>

// Only shapes of the same nonzero family can be exchanged. Scatter and Clip fall to 0, which
// ChangeEventShape refuses as a starting shape.
static int ShapeFamily(ShapeType s)
{
    switch (s) {
    case ShapeType::Spot:
    case ShapeType::Bloom:
    case ShapeType::Contour: return 1;
    case ShapeType::Fill:
    case ShapeType::Bed: return 2;
    default: return 0;
    }
}

static float ClampOffset(float v, float duration)
{
    // NaN is caught first because std::clamp would pass it through: both of its comparisons are
    // false for NaN.
    if (std::isnan(v))
        return 0.0f;
    // std::clamp needs an upper bound no smaller than the lower one, so a negative duration gives
    // the range 0 to 0.
    return std::clamp(v, 0.0f, std::max(duration, 0.0f));
}

// Null entries go along with the matching ones. Only the event's own pointers are released, so
// copies of the event that share a memory keep it.
static void RemoveMemories(SyncEvent& ev, ShapeType shape)
{
    auto& m = ev.shapeMemory;
    m.erase(std::remove_if(m.begin(), m.end(), [&](const auto& p) { return !p || p->shape == shape; }), m.end());
}

static void RemoveLayersOf(int i)
{
    std::lock_guard<std::recursive_mutex> lock(eng.resultsMutex);
    auto& rs = eng.results;
    rs.erase(std::remove_if(rs.begin(), rs.end(), [&](const ResultBlock& r) { return r.eventIdx == i; }), rs.end());
}

void ChangeEventShape(int i, ShapeType shape, bool pushUndo, bool curveOnly)
{
    if (i < 0 || (size_t)i >= eng.events.size())
        return;
    {
        const SyncEvent& ev = eng.events[(size_t)i];
        const int fam = ShapeFamily(ev.shape);
        if (ev.shape == shape || fam == 0 || fam != ShapeFamily(shape))
            return;
        if (ui.busyRunning || ui.exportRunning)
            return;
    }
    // A running trace analysis refuses the blocking job that re-renders the
    // layers coming back, which would leave them without audio: refuse the
    // switch as an edit that must wait.
    if (ui.traceRunning) {
        SayEditBlocked();
        return;
    }
    // Placed after the last refusal and before the first change, so a refused switch leaves no
    // undo step.
    if (pushUndo)
        PushUndo("Change Shape");
    SyncEvent& ev = eng.events[(size_t)i];

    // The start without the sync offset is what a switch holds fixed; each path sets time to this
    // plus the new offset. With time 5 and offset 2 it is 3, and a first switch to Contour gives
    // offset 0 and time 3.
    const float a = ev.time - ev.syncOffset;
    // Copied now because restoring a memory or building defaults overwrites them, while the family
    // rules further down carry some of them over.
    const Curve oldWeight = ev.weight;
    const Curve oldIntensity = ev.intensity;
    const float oldWeightOffset = ev.weightOffset;
    const float oldWeightCenter = ev.weightCenter;
    const float oldIntensityScale = ev.intensityScale;
    bool flat = true;
    // Flat means each point lies within 0.0001 of the first. The negated comparison makes a NaN
    // point count as not flat.
    for (float v : oldWeight)
        if (!(std::fabs(v - oldWeight[0]) <= 0.0001f)) { flat = false; break; }

    auto mem = std::make_shared<SyncEvent::ShapeMemory>();
    mem->shape = ev.shape;
    mem->intensity = ev.intensity;
    mem->weight = ev.weight;
    mem->intensityMode = ev.intensityMode;
    mem->syncOffset = ev.syncOffset;
    mem->spread = ev.spread;
    mem->intensityScale = ev.intensityScale;
    mem->weightOffset = ev.weightOffset;
    mem->duration = ev.duration;
    mem->locked = ev.locked;
    mem->pinned = ev.pinned;
    mem->pinnedFiles = ev.pinnedFiles;
    mem->pinnedFileIds = ev.pinnedFileIds;
    mem->bedLayerLoop = ev.bedLayerLoop;
    mem->bedLayerWeight = ev.bedLayerWeight;
    {
        std::lock_guard<std::recursive_mutex> lock(eng.resultsMutex);
        for (const ResultBlock& r : eng.results.View())
            if (r.eventIdx == i)
                mem->results.push_back(r);
    }
    mem->anchor = a;
    // With curveOnly the layers stay in use, so their audio is not taken. Such a memory has layers
    // but no audio, and bringing those layers back needs the rendering job below.
    if (!curveOnly)
        mem->audio = TakeEventAudio(i);

    // The older memory of this shape goes first, so the event holds at most one for each shape.
    RemoveMemories(ev, ev.shape);
    ev.shapeMemory.push_back(std::move(mem)); // read-only from here on
    ui.projectModified = true;
    eng.resultsGen++;

    // The present intensity curve simply becomes a drawn one. Time moves to the anchor as the
    // offset goes to 0, so the start stays put, and nothing is removed or rendered.
    if (curveOnly) {
        ev.shape = shape;
        ev.userShapeIdx = -1;
        ev.intensityMode = IntensityMode::Drawn;
        ev.time = a;
        ev.syncOffset = 0.0f;
        return;
    }

    // Holding a pointer of its own keeps the memory alive after RemoveMemories drops it from the
    // event; R->anchor is still read after that.
    std::shared_ptr<const SyncEvent::ShapeMemory> R;
    for (auto it = ev.shapeMemory.rbegin(); it != ev.shapeMemory.rend(); ++it)
        if (*it && (*it)->shape == shape) { R = *it; break; }
    RemoveLayersOf(i);
    ev.shape = shape;
    ev.userShapeIdx = -1;

    // The new curves are made aside and written once, under the curve rule.
    Curve intensity = ev.intensity;
    Curve weight = ev.weight;
    LayerList back;
    std::shared_ptr<ShapeAudio> audio;
    if (R) {
        intensity = R->intensity;
        weight = R->weight;
        ev.intensityMode = R->intensityMode;
        ev.spread = R->spread;
        ev.intensityScale = R->intensityScale;
        ev.weightOffset = R->weightOffset;
        ev.pinnedFiles = R->pinnedFiles;
        ev.pinnedFileIds = R->pinnedFileIds;
        ev.bedLayerLoop = R->bedLayerLoop;
        ev.bedLayerWeight = R->bedLayerWeight;
        ev.pinned = R->pinned;
        // The event may have been resized since: a remembered offset of 3 on an event now 2 long
        // becomes 2.
        ev.syncOffset = ClampOffset(R->syncOffset, ev.duration);
        ev.time = a + ev.syncOffset;
        // Layers return only when the length is within 0.005 of the remembered one. Otherwise the
        // settings alone come back, and the event goes on without its old layers.
        if (!R->results.empty() && std::fabs(R->duration - ev.duration) <= 0.005f) {
            back = R->results;
            audio = R->audio;
            // The layers were stored at their old times. If the anchor has moved from 3 to 5, each
            // start time grows by 2.
            const float shift = a - R->anchor;
            std::unordered_set<int32_t> used;
            {
                // The event's own layers are already out, so an id found here belongs to a layer
                // of another event.
                std::lock_guard<std::recursive_mutex> lock(eng.resultsMutex);
                for (const ResultBlock& r : eng.results.View())
                    used.insert(r.uid);
            }
            bool clash = false;
            for (ResultBlock& r : back) {
                r.startTime += shift;
                r.eventIdx = i;
                clash |= used.count(r.uid) > 0;
            }
            // A single taken id renumbers the whole set. The kept audio is dropped as well, which
            // sends the layers to the rendering job instead of PutEventAudio.
            if (clash) {
                for (ResultBlock& r : back)
                    r.uid = g_nextResultUid.fetch_add(1, std::memory_order_relaxed);
                audio.reset();
            }
            ev.locked = R->locked;
        }
    } else {
        ev.pinnedFiles.clear();
        ev.pinnedFileIds.clear();
        ev.bedLayerLoop.clear();
        ev.bedLayerWeight.clear();
        ev.pinned = false;
        ev.spread = kShapeSpreads[(int)shape];
        float peak;
        const float dur = ev.duration;
        if (shape == ShapeType::Fill || shape == ShapeType::Bed) {
            ev.intensityMode = IntensityMode::Drawn;
            peak = dur > 0.0f ? std::clamp(ev.syncOffset / dur, 0.0f, 1.0f) : 0.0f;
            if (std::isnan(peak))
                peak = 0.0f;
        } else {
            if (shape == ShapeType::Contour) {
                ev.intensityMode = IntensityMode::Drawn;
                ev.syncOffset = 0.0f;
            } else if (shape == ShapeType::Bloom) {
                ev.intensityMode = IntensityMode::FollowsPeak;
                ev.syncOffset = dur * 0.5f;
            } else {
                ev.intensityMode = IntensityMode::FollowsPeak;
                ev.syncOffset = ClampOffset(ev.syncOffset, dur);
            }
            // Among the shapes that get here only Bloom uses the peak in its curve: a length of 4
            // gives offset 2 and peak 0.5. A zero length takes 0.5 instead of dividing by zero.
            peak = dur != 0.0f ? ev.syncOffset / dur : 0.5f;
        }
        BuildShapeCurves(shape, ev.weightCenter, peak, weight, intensity);
        ev.intensityScale = 1.0f;
        ev.time = a + ev.syncOffset;
    }

    const bool familyA = ShapeFamily(shape) == 1;
    // In this family the present weight goes along to the new shape, even over a remembered one.
    // The exception is a Spot reached with a varying weight, which keeps its remembered or newly
    // built curve.
    if (familyA && (shape != ShapeType::Spot || flat)) {
        weight = oldWeight;
        ev.weightOffset = oldWeightOffset;
        ev.weightCenter = oldWeightCenter;
    }
    // Between Fill and Bed it is the intensity and its scale that go along, whatever the memory or
    // the defaults say.
    if (shape == ShapeType::Fill || shape == ShapeType::Bed) {
        intensity = oldIntensity;
        ev.intensityScale = oldIntensityScale;
    }
    {
        CurveWriteGuard curves;
        ev.intensity = intensity;
        ev.weight = weight;
    }

    // Remembered layers are used only with the weight they were stored under, and the carried-over
    // weight may be another. A difference above 0.0001 in the offset or at one point, or a NaN,
    // drops them. R is set here, since back is filled only from it.
    if (!back.empty() && familyA) {
        bool differs = !(std::fabs(ev.weightOffset - R->weightOffset) <= 0.0001f);
        for (int k = 0; k < kCurvePoints && !differs; k++)
            differs = !(std::fabs(weight[k] - R->weight[k]) <= 0.0001f);
        if (differs) {
            back.clear();
            audio.reset();
        }
    }
    if (!back.empty()) {
        std::lock_guard<std::recursive_mutex> lock(eng.resultsMutex);
        eng.results.insert(eng.results.end(), back.begin(), back.end());
    }

    RemoveMemories(ev, shape);

    // A Bed with no layers to bring back gets them from UpdateBedResult. If it has pinned files,
    // the rest is left to the request in ui.pendingRecacheEvent.
    if (shape == ShapeType::Bed && back.empty()) {
        ev.locked = true;
        eng.UpdateBedResult(i);
        if (!eng.events[(size_t)i].pinnedFiles.empty()) {
            ui.pendingRecacheEvent = i;
            return;
        }
        RemapMixerResultIndices();
    } else if (!back.empty() && audio) {
        // The audio moves by the same distance as the start times of its layers.
        PutEventAudio(i, *audio, a - R->anchor);
        RemapMixerResultIndices();
        ValidateAndRepairCache();
    } else if (!back.empty()) {
        // The job owns the session until it ends: the window reads nothing of
        // it meanwhile and edits refuse, and the job reads nothing of `ui`:
        // what it needs is taken here.
        const float playhead = ui.playhead;
        StartBusyWork("Switching shape\u2026", [i, playhead]() {
            {
                std::lock_guard<std::recursive_mutex> lock(eng.resultsMutex);
                IncrementalCacheEvent(i);
            }
            ValidateAndRepairCache();
            ReseatMixerPlayhead(playhead);
        }, false, 1.0f);
        // The job reseats the playhead itself after rendering, so the call at the end must not run
        // now.
        return;
    } else {
        // The lock may have come from a memory whose layers the weight check then dropped, so it
        // is cleared here.
        ev.locked = false;
        RemapMixerResultIndices();
        ValidateAndRepairCache();
    }
    ReseatMixerPlayhead(ui.playhead);
}

// Timing is written before the curves because the Bloom case derives its intensity from the offset
// divided by the length.
void ApplySoundTrace(int i, const AudioTrace::Result& r, float time)
{
    if (i < 0 || (size_t)i >= eng.events.size() || !r.valid)
        return;
    SyncEvent& ev = eng.events[(size_t)i];
    if (!ev.sceneFill && ev.sceneLink < 0) {
        // A corrupt trace (NaN or infinite length) must not give the event an
        // endless or NaN length: NaN is the shortest, anything else at most
        // the timeline plus its margin.
        ev.duration = std::isnan(r.length) ? 0.05f : std::clamp(r.length, 0.05f, std::max(eng.MaxSpan(), 0.05f));
        // The offset is limited by the length just set. The given time is the start, so a start of
        // 10 with a peak at 0.5 puts the event's time at 10.5.
        ev.syncOffset = ClampOffset(r.peak, ev.duration);
        if (time >= 0.0f && std::isfinite(time))
            ev.time = time + ev.syncOffset;
    }
    Curve brightness, level;
    std::copy(r.brightness, r.brightness + kCurvePoints, brightness.begin());
    std::copy(r.level, r.level + kCurvePoints, level.begin());
    {
        CurveWriteGuard curves;
        switch (ev.shape) {
        case ShapeType::Bloom:
            // A Bloom takes only the traced brightness; its intensity comes from the peak.
            // RebuildFromShape leaves the curve alone for a user shape or a mode other than
            // FollowsPeak.
            ev.RebuildFromShape();
            ev.weight = brightness;
            ev.weightOffset = 0.0f;
            break;
        case ShapeType::Contour:
        case ShapeType::Fill:
        case ShapeType::Scatter:
            ev.weight = brightness;
            ev.intensity = level;
            ev.weightOffset = 0.0f;
            ev.intensityMode = IntensityMode::Drawn;
            ev.intensityScale = ev.shape == ShapeType::Scatter ? 0.65f : 1.0f;
            break;
        // The traced brightness is not used here, so the weight curve and its offset stay as they
        // were.
        default: // Spot, Clip, Bed
            ev.intensity = level;
            ev.intensityMode = IntensityMode::Drawn;
            ev.intensityScale = 1.0f;
            break;
        }
    }
    ev.locked = false;
    ui.projectModified = true;
    if (ev.shape == ShapeType::Scatter) {
        ScatterAfterPhysicsEdit(i);
    } else {
        ui.pendingBuild = BuildRequest::OneEvent;
        ui.pendingBuildEvent = i;
    }
}

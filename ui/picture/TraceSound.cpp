// The inspector's trace commands.
#include "ui/picture/TraceSound.h"

#include "library/AudioTraceFile.h"
#include "model/EditCommands.h"
#include "model/Engine.h"
#include "model/InspectorServices.h"
#include "model/MainWindowHooks.h"
#include "model/ShapeSwitch.h"
#include "model/UIState.h"
#include "model/Undo.h"
#include "platform/Worker.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

namespace {

const char* const kTraceSessionMoved = "The session changed while tracing: trace again";

void TraceSoundSayNothing()
{
    ui.statusText = "Nothing to trace in that sound";
    ui.statusSeconds = 4.0f;
}

} // namespace

// With alignment on, the start is moved back so that the sound's peak falls on the given time:
// time 10 and peak 0.25 give 9.75. Time 0.1 with the same peak would be negative and becomes 0, as
// does a result that is not finite.
float TraceAlignedStart(float time, float peak, bool alignPeak)
{
    const float t = alignPeak ? time - peak : time;
    return std::isfinite(t) ? std::max(0.0f, t) : 0.0f;
}

// Reads the sound on the calling thread, unlike StartTraceIntoNewContour. A length that is zero,
// negative or NaN takes the default.
int TraceIntoNewContour(const std::string& path, float start, float length, float time, bool alignPeak,
                        const char* label)
{
    if (EditBlockedByWorker())
        return -1;
    const float from = std::isfinite(start) ? std::max(0.0f, start) : 0.0f;
    const AudioTrace::Result r =
        AudioTrace::TraceFile(path, from, length > 0.0f ? length : kTraceDefaultLength);
    return TraceResultIntoNewContour(r, time, alignPeak, label);
}

int TraceResultIntoNewContour(const AudioTrace::Result& r, float time, bool alignPeak, const char* label)
{
    if (EditBlockedByWorker())
        return -1;
    // Tested before PushUndo, so a sound with nothing to trace adds no undo step and no event.
    if (!r.valid) {
        TraceSoundSayNothing();
        return -1;
    }
    PushUndo("Trace from Sound");
    int index = -1;
    {
        EventsPushGuard guard;
        // The start of 0 is provisional; ApplySoundTrace below is given the aligned one.
        index = eng.AddEvent(0.0f, ShapeType::Contour, 0.5f);
    }
    if (index < 0)
        return -1;
    if (label && label[0]) {
        char* name = eng.events[(size_t)index].folder;
        // The precision limits how much of the label is taken, and the buffer size bounds the
        // write with its terminator. A null or empty label leaves the field as AddEvent made it.
        std::snprintf(name, sizeof(eng.events[0].folder), "%.*s", kTraceLabelChars, label);
    }
    ApplySoundTrace(index, r, TraceAlignedStart(time, r.peak, alignPeak));
    ui.SelectOnly(index);
    ui.projectModified = true;
    return index;
}

// True means that the read was started, not that the event has changed; the result arrives later
// through LandTraceSound.
bool TraceSoundIntoEvent(int eventIndex)
{
    if (EditBlockedByWorker())
        return false;
    if (eventIndex < 0 || (size_t)eventIndex >= eng.events.size() ||
        eng.events[(size_t)eventIndex].shape != ShapeType::Contour)
        return false;
    if (!ui.openFileDialog)
        return false;
    const std::string path = ui.openFileDialog("Trace from Sound", "wav,aif,aiff,aifc,flac,ogg,caf,mp3,w64,rf64,bwf");
    if (path.empty())
        return false;
    // The dialog ran a nested loop: the event may be gone by now.
    if ((size_t)eventIndex >= eng.events.size()) {
        TraceSoundSayNothing();
        return false;
    }
    return StartTraceIntoEvent(path, eventIndex);
}

// [SECTION] the trace off the frame

TraceSoundReader g_traceSoundRead;

namespace {

// What a click asked for and what the worker read. The worker writes result
// only; the frame reads it after Poll has joined the thread.
struct TraceSoundJob {
    bool out = false; // started and not yet landed or dropped (UI thread)
    std::string path;
    float start = 0.0f;
    float length = 0.0f;
    TraceSoundReader read;
    std::function<void(const AudioTrace::Result&)> land;
    // The session as it stood at the click: any later step, undo, redo or
    // new project moves g_eventsGen.
    int32_t eventsGen = 0;
    // Compared together with eventsGen at landing; a difference in either one discards the result.
    size_t eventCount = 0;
    AudioTrace::Result result;
};

// Made on first use and never freed: the clean-exit step joins the worker
// before globals go, and no destructor here waits on a thread.
Worker& TraceSoundWorker()
{
    static Worker* s_worker = new Worker("trace sound");
    return *s_worker;
}

TraceSoundJob& TraceSoundJobState()
{
    static TraceSoundJob* s_job = new TraceSoundJob();
    return *s_job;
}

} // namespace

// Starts one read on the worker and returns at once. The land callback is kept in the job and
// called by LandTraceSound in a later frame, so it may edit the session, which the worker's
// function must not touch.
bool StartTraceSound(const std::string& path, float start, float length, TraceSoundReader read,
                     std::function<void(const AudioTrace::Result&)> land)
{
    if (EditBlockedByWorker())
        return false;
    TraceSoundJob& job = TraceSoundJobState();
    // A finished read that has not landed still blocks a new one, since the job holds a single
    // result and callback. The worker also reads the job's fields, so they must not be overwritten
    // while it runs.
    if (job.out || TraceSoundWorker().Running()) {
        ui.statusText = "A trace is still running";
        ui.statusSeconds = 3.0f;
        return false;
    }
    job.path = path;
    job.start = start;
    job.length = length;
    // The caller's reader comes first, then the global one; if both are empty, the worker calls
    // AudioTrace::TraceFile.
    job.read = read ? std::move(read) : g_traceSoundRead;
    job.land = std::move(land);
    job.eventsGen = g_eventsGen.load(std::memory_order_relaxed);
    job.eventCount = eng.events.size();
    job.result = AudioTrace::Result();
    Worker& w = TraceSoundWorker();
    // Capturing by reference works because the job and the worker are never freed. The trace is
    // built in a local and stored only if no cancel was requested.
    job.out = w.Start([&job, &w] {
        AudioTrace::Result r = job.read ? job.read(job.path, job.start, job.length)
                                        : AudioTrace::TraceFile(job.path, job.start, job.length);
        if (!w.Cancelled())
            job.result = std::move(r);
    });
    // A failed start lets go of the callback and whatever it captured.
    if (!job.out)
        job.land = nullptr;
    return job.out;
}

bool StartTraceIntoNewContour(const std::string& path, float start, float length, float time, bool alignPeak,
                              const char* label, std::function<void(int)> landed)
{
    const float from = std::isfinite(start) ? std::max(0.0f, start) : 0.0f;
    // Copied because the caller's label pointer may no longer be valid when the trace lands.
    std::string name = label ? label : "";
    return StartTraceSound(path, from, length > 0.0f ? length : kTraceDefaultLength, nullptr,
                           [time, alignPeak, name, landed](const AudioTrace::Result& r) {
                               const int made = TraceResultIntoNewContour(r, time, alignPeak, name.c_str());
                               // The callback hears only of an event that was made; a failed
                               // landing returns -1 and does not call it.
                               if (made >= 0 && landed)
                                   landed(made);
                           });
}

bool StartTraceIntoEvent(const std::string& path, int eventIndex)
{
    if (eventIndex < 0 || (size_t)eventIndex >= eng.events.size() ||
        eng.events.View()[(size_t)eventIndex].shape != ShapeType::Contour)
        return false;
    return StartTraceSound(path, 0.0f, kTraceDefaultLength, nullptr, [eventIndex](const AudioTrace::Result& r) {
        // The index needs no range check here, as LandTraceSound has already found the event count
        // unchanged since the start, when the index was checked.
        if (eng.events.View()[(size_t)eventIndex].shape != ShapeType::Contour) {
            ui.statusText = kTraceSessionMoved;
            ui.statusSeconds = 4.0f;
            return;
        }
        if (!r.valid) {
            TraceSoundSayNothing();
            return;
        }
        // Pushed only after both checks, so a refused result leaves no undo step.
        PushUndo();
        ApplySoundTrace(eventIndex, r, -1.0f);
        ui.projectModified = true;
    });
}

// Stays true after the worker has finished, until the result is landed or dropped.
bool TraceSoundBusy() { return TraceSoundJobState().out; }

void LandTraceSound()
{
    TraceSoundJob& job = TraceSoundJobState();
    // A result the frame cannot apply now (a job or export runs) waits on
    // the worker for a later frame.
    if (!job.out || EditBlockedByWorker() || !TraceSoundWorker().Poll())
        return;
    // The job is emptied into locals before the callback runs, so a callback that starts another
    // trace finds it free and cannot overwrite the result it is reading.
    job.out = false;
    const AudioTrace::Result r = std::move(job.result);
    job.result = AudioTrace::Result();
    const std::function<void(const AudioTrace::Result&)> land = std::move(job.land);
    job.land = nullptr;
    job.read = nullptr;
    if (TraceSoundWorker().Cancelled())
        return; // stopped by the clean exit: nothing lands
    // If the generation was 12 at the start and is 13 now, the result is dropped even when the
    // event count is equal, because the callback may hold an index that now means another event.
    if (g_eventsGen.load(std::memory_order_relaxed) != job.eventsGen || eng.events.size() != job.eventCount) {
        ui.statusText = kTraceSessionMoved;
        ui.statusSeconds = 4.0f;
        return;
    }
    if (land)
        land(r);
}

void StopTraceSound()
{
    // The worker is stopped before the job is cleared, since its function uses job.read and may
    // store job.result.
    TraceSoundWorker().Stop();
    TraceSoundJob& job = TraceSoundJobState();
    job.out = false;
    job.land = nullptr;
    job.read = nullptr;
    job.result = AudioTrace::Result();
}

// Joins without landing: job.out and the result stay as they are, and applying them remains
// LandTraceSound's work.
void JoinTraceSoundForTests() { TraceSoundWorker().Join(); }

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

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

void TraceSoundSayNothing()
{
    ui.statusText = "Nothing to trace in that sound";
    ui.statusSeconds = 4.0f;
}

} // namespace

float TraceAlignedStart(float time, float peak, bool alignPeak)
{
    const float t = alignPeak ? time - peak : time;
    return std::isfinite(t) ? std::max(0.0f, t) : 0.0f;
}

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
    if (!r.valid) {
        TraceSoundSayNothing();
        return -1;
    }
    PushUndo();
    int index = -1;
    {
        EventsPushGuard guard;
        index = eng.AddEvent(0.0f, ShapeType::Contour, 0.5f);
    }
    if (index < 0)
        return -1;
    if (label && label[0]) {
        char* name = eng.events[(size_t)index].folder;
        std::snprintf(name, sizeof(eng.events[0].folder), "%.*s", kTraceLabelChars, label);
    }
    ApplySoundTrace(index, r, TraceAlignedStart(time, r.peak, alignPeak));
    ui.SelectOnly(index);
    ui.projectModified = true;
    return index;
}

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
    const AudioTrace::Result r = AudioTrace::TraceFile(path, 0.0f, kTraceDefaultLength);
    // The dialog ran a nested loop: the event may be gone by now.
    if (!r.valid || (size_t)eventIndex >= eng.events.size()) {
        TraceSoundSayNothing();
        return false;
    }
    PushUndo();
    ApplySoundTrace(eventIndex, r, -1.0f);
    ui.projectModified = true;
    return true;
}

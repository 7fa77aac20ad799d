// The inspector's trace command: the sound under an event becomes its timing
// and contour.
// Stand-in: traces only the event's first layer with a file over that layer's
// span; the inspector's trace controls and review come with the inspector.
#include "library/AudioTraceFile.h"
#include "model/Engine.h"
#include "model/InspectorServices.h"
#include "model/ShapeSwitch.h"

#include <mutex>

bool TraceSoundIntoEvent(int eventIndex)
{
    if (eventIndex < 0 || (size_t)eventIndex >= eng.events.size())
        return false;
    const SyncEvent& ev = eng.events[(size_t)eventIndex];
    // The source region: a clip's own file and span, else the event's first layer with a file.
    std::string path;
    float start = 0.0f, length = 0.0f, placed = ev.time - ev.syncOffset;
    {
        std::lock_guard<std::recursive_mutex> lock(eng.resultsMutex);
        for (const ResultBlock& r : eng.results) {
            if (r.eventIdx != eventIndex || r.filepath.empty())
                continue;
            path = r.filepath;
            start = r.sourceOffset;
            length = r.sourceDuration > 0.0f ? r.sourceDuration : r.duration;
            placed = r.startTime;
            break;
        }
    }
    if (path.empty())
        return false;
    const AudioTrace::Result r = AudioTrace::TraceFile(path, start, length);
    if (!r.valid)
        return false;
    ApplySoundTrace(eventIndex, r, placed + r.start);
    return true;
}

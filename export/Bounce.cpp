#include "export/BounceJob.h"

#include "audio/cache/AudioMixerState.h"
#include "documents/PrintLedger.h"

#include "model/EditCommands.h"
#include "model/Engine.h"
#include "model/FileResolver.h"
#include "model/MainWindowHooks.h"
#include "model/RecipeServices.h"
#include "model/RenderCacheServices.h"
#include "model/UIState.h"
#include "model/Undo.h"
#include "platform/Files.h"

#include <algorithm>
#include <set>

std::shared_ptr<BounceJob> MakeBounceJob()
{
    auto job = std::make_shared<BounceJob>();
    for (const SyncEvent& ev : eng.events)
        job->events.push_back(ev);
    std::lock_guard<std::recursive_mutex> lock(eng.resultsMutex);
    job->blocks = eng.results;
    return job;
}

void BounceRenderStep(BounceJob& job, const std::vector<int>& selected, const std::string& folder)
{
    job.folder = folder;
    job.success = false;
    job.writtenPath.clear();
    // Stand-in: the offline render of selected events is not available yet;
    // say so rather than write a file that does not hold the mix.
    job.error = selected.empty() ? "nothing selected" : "offline render unavailable";
}

void BounceFinishStep(BounceJob& job, const std::vector<int>& selected)
{
    if (!job.success || job.writtenPath.empty() || !Files::IsRegularFile(job.writtenPath)) {
        StatusAttention("Bounce failed - " + (job.error.empty() ? std::string("no file was written") : job.error));
        return;
    }
    const std::set<int> bounced(selected.begin(), selected.end());
    if (bounced.empty())
        return;
    // An event that went away meanwhile (or an index that moved) means the
    // file no longer matches the events: change nothing, keep the file.
    for (int i : bounced)
        if (i < 0 || i >= (int)eng.events.size()) {
            StatusAttention("Bounce not placed - its events changed meanwhile; the file stays in Bounces");
            return;
        }
    const float t0 = job.t0;

    std::vector<SyncEvent> events;
    for (int i : bounced)
        events.push_back(eng.events[(size_t)i]);
    std::vector<ResultBlock> results;
    {
        std::lock_guard<std::recursive_mutex> lock(eng.resultsMutex);
        for (const ResultBlock& r : eng.results)
            if (bounced.count(r.eventIdx))
                results.push_back(r);
    }
    RecordSinglePrint(job.identity, job.writtenPath, "bounce", events, results, mixer.sampleRate, 2, 24,
                      job.durationSec, std::string(), t0, bounced);

    PushUndo();
    // The bounced events, kept in the clip with times relative to its start.
    for (SyncEvent& ev : events)
        ev.time -= t0;
    DeleteEventsAndSync(std::vector<int>(bounced.begin(), bounced.end()));
    int ei;
    {
        EventsPushGuard guard;
        ei = eng.AddEvent(t0, ShapeType::Clip, 0.5f);
    }
    SyncEvent& ev = eng.events[(size_t)ei];
    CopyText(ev.pinnedFile, job.writtenPath.c_str());
    ev.pinnedFileId = GetFileResolver().Acquire(job.writtenPath).id;
    ev.pinned = true;
    ev.locked = true;
    ev.clipFadeIn = 0.0f;
    ev.clipFadeOut = 0.0f;
    ev.bounceSource = std::move(events);
    eng.GrowTimelineForClip(ei);
    eng.UpdateClipResult(ei);
    {
        std::lock_guard<std::recursive_mutex> lock(eng.resultsMutex);
        for (const ResultBlock& r : eng.results)
            if (r.eventIdx == ei) {
                eng.events[(size_t)ei].duration = r.duration;
                break;
            }
    }
    CacheClipWaveform(job.writtenPath);
    eng.RepackAllTracks();
    IncrementalCacheEvent(ei);
    ValidateAndRepairCache();
    ReseatMixerPlayhead(ui.playhead);
    ui.SelectOnly(ei);
    ui.needsAudioUpdate = true;
    ui.projectModified = true;
    StatusDone("Bounced to " + Files::BaseName(job.writtenPath));
}

#include "export/BounceJob.h"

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
    // The offline render of selected events is not available yet; say so
    // rather than write a file that does not hold the mix.
    job.error = selected.empty() ? "nothing selected" : "offline render unavailable";
}

void BounceFinishStep(BounceJob& job, const std::vector<int>& selected)
{
    if (!job.success || job.writtenPath.empty() || !Files::IsRegularFile(job.writtenPath)) {
        StatusAttention("Bounce failed - " + (job.error.empty() ? std::string("no file was written") : job.error));
        return;
    }
    std::vector<int> sel;
    for (int i : selected)
        if (i >= 0 && i < (int)eng.events.size())
            sel.push_back(i);
    if (sel.empty())
        return;
    float start = eng.events[sel[0]].time - eng.events[sel[0]].syncOffset;
    for (int i : sel)
        start = std::min(start, eng.events[i].time - eng.events[i].syncOffset);

    PushUndo();
    std::vector<SyncEvent> sources;
    for (int i : sel)
        sources.push_back(eng.events[i]);
    DeleteEventsAndSync(sel);
    int ei;
    {
        EventsPushGuard guard;
        ei = eng.AddEvent(start, ShapeType::Clip, 0.5f);
    }
    SyncEvent& ev = eng.events[ei];
    FileRef ref = GetFileResolver().Acquire(job.writtenPath);
    CopyText(ev.pinnedFile, job.writtenPath.c_str());
    ev.pinnedFileId = ref.id;
    ev.pinned = true;
    ev.locked = true;
    ev.bounceSource = std::move(sources);
    eng.GrowTimelineForClip(ei);
    eng.UpdateClipResult(ei);
    CacheClipWaveform(job.writtenPath);
    ui.SelectOnly(ei);
    IncrementalCacheEvent(ei);
    ui.projectModified = true;
    StatusDone("Bounced to " + Files::BaseName(job.writtenPath));
}

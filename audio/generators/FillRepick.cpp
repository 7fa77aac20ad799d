// Another section for one fill chunk, searched on a worker and put back by
// the UI frame.
#include "audio/generators/FillRepick.h"

#include "audio/cache/AudioMixerState.h"
#include "model/Engine.h"
#include "model/InitOrder.h"
#include "model/MainWindowHooks.h"
#include "model/RenderCacheServices.h"
#include "model/UIState.h"
#include "model/Undo.h"

#include <cstdio>
#include <exception>
#include <mutex>

// A non-null job is what marks a search as under way. Starting sets it, and either polling or
// stopping clears it.
FillRepickWorker g_fillRepick TW_INIT_ORDER(TW_INIT_CLIP_RECACHE);

namespace {

void Say(const char* text)
{
    ui.statusText = text;
    ui.statusSeconds = 4.0f;
}

// Compares order as well as content, so any edit to the start, length or overlap of a chunk counts
// as a change.
bool SameChunks(const std::vector<ResultBlock::FillChunkInfo>& a, const std::vector<ResultBlock::FillChunkInfo>& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); i++)
        if (a[i].s != b[i].s || a[i].l != b[i].l || a[i].x != b[i].x)
            return false;
    return true;
}

// Looks the layer up by uid because its index may have shifted while the worker ran. Returns -1 if
// it is gone. The caller holds the results lock.
int ResultWithUid(int32_t uid)
{
    for (size_t i = 0; i < SessionView().results.size(); i++)
        if (SessionView().results[i].uid == uid)
            return (int)i;
    return -1;
}

} // namespace

// Stays true after the thread has finished, until PollFillRepick takes the job.
bool FillRepickPending() { return g_fillRepick.job != nullptr; }

// Copies all that the search needs into a job while holding the lock, so the worker never reads
// the live session. True means only that the search began; PollFillRepick reports the outcome.
bool StartFillRepick(int resultIndex, int chunkIndex)
{
    FillRepickWorker& w = g_fillRepick;
    if (w.job) {
        Say("Still looking for another section - one moment");
        return false;
    }
    if (EditBlockedByWorker())
        return false;
    // The UI frame must not wait for another thread, so a held lock turns into a message instead
    // of a stall.
    std::unique_lock<std::recursive_mutex> lock(eng.resultsMutex, std::try_to_lock);
    if (!lock.owns_lock()) {
        Say("Busy - try again in a moment");
        return false;
    }
    if (resultIndex < 0 || resultIndex >= (int)SessionView().results.size())
        return false;
    // This reference is valid only under the lock, so everything wanted from it is copied before
    // the unlock below.
    const ResultBlock& r = SessionView().results[(size_t)resultIndex];
    if (r.procMode != ProcMode::Fill || r.fillLoop || chunkIndex < 0 || chunkIndex >= (int)r.fillChunks.size())
        return false;

    // Repeated tries on the same section walk through different parts of the
    // source; another event, file or chunk starts over.
    UIState::FillRepickMemo& memo = ui.fillRepick;
    if (memo.eventIdx != r.eventIdx || memo.filepath != r.filepath || memo.chunkIdx != chunkIndex) {
        memo = UIState::FillRepickMemo();
        memo.eventIdx = r.eventIdx;
        memo.filepath = r.filepath;
        memo.chunkIdx = chunkIndex;
    }
    // The current start joins the earlier ones, and the search skips candidates close to any of
    // them. After tries at 1000 and 90000, the third search avoids both.
    memo.triedStarts.push_back(r.fillChunks[(size_t)chunkIndex].s);

    auto job = std::make_unique<FillRepickJob>();
    job->eventIndex = r.eventIdx;
    job->oldUid = r.uid;
    job->chunkIndex = chunkIndex;
    job->rate = ui.projectSampleRate;
    job->tried = memo.triedStarts;
    job->oldChunks = r.fillChunks;
    job->block = r;
    lock.unlock();

    // The worker gets a plain pointer because ownership moves to w.job. The job itself stays at
    // the same address and must live until the thread has ended.
    FillRepickJob* j = job.get();
    const auto pick = w.pick;
    w.job = std::move(job);
    const bool started = w.thread.Start([j, pick]() {
        try {
            // A replacement search function can be set in pick; without one, RepickFillChunk does
            // the work on the job's own copy of the block.
            j->found = pick ? pick(j->block, j->rate, j->chunkIndex, j->tried)
                            : AudioMixerState::RepickFillChunk(j->block, j->rate, j->chunkIndex, j->tried);
        } catch (const std::exception& e) {
            fprintf(stderr, "[Mixer] Section search failed: %s\n", e.what());
            j->found = false;
        }
    });
    // Without this reset the job would count as pending and block later attempts.
    if (!started) {
        w.job.reset();
        Say("Could not start the search - try again");
        return false;
    }
    return true;
}

// Meant to be called on each UI frame. It returns at once while the search runs, and when the
// session is busy it leaves the job in place to be tried again on a later frame.
void PollFillRepick()
{
    FillRepickWorker& w = g_fillRepick;
    // A result waiting for a free session stays in job until a later frame.
    if (!w.job || w.thread.Running())
        return;
    w.thread.Poll(); // joins the finished thread
    if (BlockingWorkRuns())
        return;
    std::unique_lock<std::recursive_mutex> lock(eng.resultsMutex, std::try_to_lock);
    if (!lock.owns_lock())
        return;
    // Taking the job out ends the pending state on each path below, so a new search can start even
    // if this one is discarded.
    std::unique_ptr<FillRepickJob> job = std::move(w.job);
    if (!job->found) {
        Say("No other part of this sound fits this section");
        return;
    }
    // The layer must still be the one searched on: an undo, a re-cast or an
    // edit meanwhile wins over the search.
    const int i = ResultWithUid(job->oldUid);
    if (i < 0) {
        Say("The layer changed meanwhile - try again");
        return;
    }
    const ResultBlock& now = SessionView().results[(size_t)i];
    if (now.eventIdx != job->eventIndex || now.filepath != job->block.filepath || now.fillLoop ||
        now.procMode != ProcMode::Fill || !SameChunks(now.fillChunks, job->oldChunks)) {
        Say("The layer changed meanwhile - try again");
        return;
    }

    // Comes before the first change, so that undo brings back the old chunks, uid and fold targets
    // together.
    PushUndo();
    const int32_t uid = g_nextResultUid.fetch_add(1, std::memory_order_relaxed);
    // The layer gets a new uid, so layers folded onto it have to follow or they would point at one
    // that no longer exists.
    for (ResultBlock& r : eng.results)
        if (r.foldTarget == job->oldUid)
            r.foldTarget = uid;
    ResultBlock& target = eng.results[(size_t)i];
    const std::vector<ResultBlock::FillChunkInfo> chunks = job->block.fillChunks;
    // Only the chunks are taken from the searched copy. Other fields of the layer may have been
    // edited during the search, and those edits survive.
    target.fillChunks = chunks;
    target.uid = uid;
    eng.resultsGen++;
    lock.unlock();
    IncrementalCacheEvent(job->eventIndex);
    ui.projectModified = true;
    Say("Section replaced - Undo to go back, or try again for another");
}

void StopFillRepick()
{
    // The thread has to stop first, because the worker writes its result through a plain pointer
    // into the job.
    g_fillRepick.thread.Stop();
    g_fillRepick.job.reset();
}

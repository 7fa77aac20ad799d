/*
 * Finds the audio files that events and results refer to but the file resolver cannot locate, and
 * lists them in ui.missingSourceRows. UpdateMissingSourcesCache drives it: it gathers file ids
 * into CheckState, hands a copy to a background worker, takes the answer on a later call and
 * rebuilds the rows when something changed. With force it resolves each id itself instead.
 * CheckState has no lock, so it must stay on the calling thread; the worker is given only
 * g_missingCheck.
 */
#include "library/MissingSources.h"

#include "library/LibraryState.h"
#include "model/Engine.h"
#include "model/FileResolver.h"
#include "model/GeneratorServices.h"
#include "model/InspectorServices.h"
#include "model/UIState.h"
#include "platform/Files.h"
#include "platform/Seams.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>
#include <unordered_set>

std::atomic<bool> g_relinkPending{false};
std::atomic<int32_t> g_relinkHealed{0};
MissingCheckWorker g_missingCheck;

namespace MissingSources {
int (*g_restoreScatterTakes)(const std::vector<int>& eventIndices) = nullptr;
}

namespace {

// What the check remembers between calls. deps maps a file id to the events that use it, hint maps
// it to a last known path. The generation, counts and pin signature describe the engine state both
// were built from; a mismatch means they are stale.
struct CheckState {
    double nextRefresh = 0.0;
    std::unordered_map<std::string, std::set<int32_t>> deps;
    std::unordered_map<std::string, std::string> hint;
    bool haveDeps = false;
    int32_t depsResultGen = 0;
    size_t depsResultN = 0;
    size_t depsEventN = 0;
    uint64_t depsPinSig = 0;
    // Rises with each rebuild of deps, so an answer computed from an older list can be recognised
    // and dropped.
    uint64_t depsStamp = 0;
    std::vector<std::string> lastMissingIds;
    bool haveLastMissing = false;
    uint64_t lastLibSig = 0;
    size_t lastRowCount = 0;
};

CheckState& State()
{
    static CheckState s_state;
    return s_state;
}

// The same FNV-style fold as content keys; the signature is never stored.

void Fold(uint64_t& acc, uint64_t v)
{
    acc ^= v;
    acc *= kFingerprintPrime;
}

uint64_t HashText(const std::string& s) { return (uint64_t)std::hash<std::string>{}(s); }

// Lets the check notice pin edits even when resultsGen and the counts stay the same. preAlloy is
// folded by address, not by content.
uint64_t PinSignature(const std::vector<SyncEvent>& events)
{
    uint64_t acc = kFingerprintStart;
    for (const SyncEvent& ev : events) {
        Fold(acc, ev.pinned ? 1 : 0);
        Fold(acc, HashText(ev.pinnedFileId));
        Fold(acc, HashText(ev.pinnedFile));
        Fold(acc, (uint64_t)(uintptr_t)ev.preAlloy.get());
        Fold(acc, (uint64_t)ev.pinnedFiles.size());
        for (const std::string& p : ev.pinnedFiles) Fold(acc, HashText(p));
        for (const std::string& id : ev.pinnedFileIds) Fold(acc, HashText(id));
    }
    return acc;
}

// The set counts an event once however often it uses the file: event 3 using it for two layers
// adds one entry. The latest non-empty path wins as hint.
void AddRef(CheckState& st, const std::string& id, const std::string& path, int32_t eventIdx)
{
    if (id.empty())
        return;
    st.deps[id].insert(eventIdx);
    if (!path.empty())
        st.hint[id] = path;
}

void AddResultRefs(CheckState& st, const ResultBlock& r, int32_t eventIdx)
{
    AddRef(st, r.fileId, r.filepath, eventIdx);
    if (r.procMode == ProcMode::Alloy) {
        AddRef(st, r.alloyMid().fileId, r.alloyMid().filepath, eventIdx);
        AddRef(st, r.alloyHigh().fileId, r.alloyHigh().filepath, eventIdx);
        AddRef(st, r.alloyEnv().fileId, r.alloyEnv().filepath, eventIdx);
    } else if (r.procMode == ProcMode::Scatter) {
        for (const ScatterSource& s : r.scatterSources())
            AddRef(st, s.fileId, s.filepath, eventIdx);
    }
}

void RebuildDeps(CheckState& st, uint64_t pinSig)
{
    st.haveDeps = true;
    st.depsResultGen = eng.resultsGen;
    st.depsResultN = eng.results.size();
    st.depsEventN = eng.events.size();
    st.depsPinSig = pinSig;
    st.deps.clear();
    st.hint.clear();
    for (const ResultBlock& r : eng.results)
        AddResultRefs(st, r, r.eventIdx);
    for (size_t i = 0; i < eng.events.size(); i++) {
        const SyncEvent& ev = eng.events[i];
        const int32_t ei = (int32_t)i;
        if (ev.pinned && ev.pinnedFile[0])
            AddRef(st, ev.pinnedFileId, ev.pinnedFile, ei);
        if (ev.preAlloy)
            for (const ResultBlock& r : *ev.preAlloy)
                AddResultRefs(st, r, ei);
        for (size_t j = 0; j < ev.pinnedFiles.size(); j++) {
            // There may be fewer ids than paths; the absent ones become empty text, which AddRef
            // ignores.
            const std::string& id = j < ev.pinnedFileIds.size() ? ev.pinnedFileIds[j] : std::string();
            AddRef(st, id, ev.pinnedFiles[j], ei);
        }
    }
    st.depsStamp++;
}

std::string HintFor(const CheckState& st, const std::string& id)
{
    auto it = st.hint.find(id);
    return it == st.hint.end() ? std::string() : it->second;
}

// Runs on the worker thread and touches only w and the resolver. Cancellation is looked at between
// files, and a cancelled or failed run sets abandoned so that its partial list is not taken for an
// answer.
void WorkerMain(MissingCheckWorker* w)
{
    try {
        for (const auto& job : w->jobs) {
            if (w->worker.Cancelled()) {
                w->abandoned.store(true);
                break;
            }
            if (GetFileResolver().ResolveWithHint(job.first, job.second).empty())
                w->missing.push_back(job.first);
        }
    } catch (...) {
        w->abandoned.store(true);
    }
}

// Starts a background check of every dependency; false when it could not start.
bool StartCheck(CheckState& st)
{
    MissingCheckWorker& w = g_missingCheck;
    // The previous run must have ended before jobs and missing are overwritten, since neither has
    // a lock.
    w.worker.Join();
    w.jobs.clear();
    for (const auto& [id, events] : st.deps)
        w.jobs.emplace_back(id, HintFor(st, id));
    w.missing.clear();
    w.abandoned.store(false);
    w.stamp = st.depsStamp;
    if (!w.worker.Start([&w] { WorkerMain(&w); })) {
        w.running.store(false);
        return false;
    }
    w.running.store(true);
    return true;
}

// Collects the events that have a scatter result with sources but no hits, once per event, and
// releases resultsMutex before calling the restore function. A cache rebuild is requested only
// when that function returns more than zero.
void RestoreLostScatter()
{
    std::vector<int> idx;
    {
        std::lock_guard<std::recursive_mutex> lock(eng.resultsMutex);
        std::set<int> seen;
        for (const ResultBlock& r : eng.results) {
            if (r.procMode != ProcMode::Scatter || r.scatterSources().empty() || !r.scatterHits().empty())
                continue;
            if (r.eventIdx < 0 || (size_t)r.eventIdx >= eng.events.size())
                continue;
            if (seen.insert(r.eventIdx).second)
                idx.push_back(r.eventIdx);
        }
    }
    if (idx.empty())
        return;
    auto restore = MissingSources::g_restoreScatterTakes ? MissingSources::g_restoreScatterTakes : RestoreScatterTakes;
    if (restore(idx) > 0)
        ui.pendingCacheRebuild.store(true);
}

} // namespace

void MissingSources::ResetForTests()
{
    StopMissingSourcesCheck();
    g_missingCheck.running.store(false);
    State() = CheckState();
}

void StopMissingSourcesCheck()
{
    g_missingCheck.worker.Stop();
}

// Without force an answer takes at least two calls: one starts the worker and sets the next look
// 0.25 s ahead, a later one takes the finished list. The next check then starts 2 s after that,
// and a failed start waits the same 2 s.
void UpdateMissingSourcesCache(bool force)
{
    CheckState& st = State();
    const double now = Seams::MonoSeconds();
    if (!force && st.nextRefresh > now)
        return;
    st.nextRefresh = now + 2.0;

    const uint64_t pinSig = PinSignature(eng.events);
    const bool depsCurrent = st.haveDeps && st.depsResultGen == eng.resultsGen && st.depsResultN == eng.results.size() &&
                             st.depsEventN == eng.events.size() && st.depsPinSig == pinSig;
    // A forced call rebuilds even current deps. That raises depsStamp, so an answer the worker is
    // still computing becomes outdated.
    if (force || !depsCurrent)
        RebuildDeps(st, pinSig);

    std::vector<std::string> missing;
    if (force) {
        for (const auto& [id, events] : st.deps)
            if (GetFileResolver().ResolveWithHint(id, HintFor(st, id)).empty())
                missing.push_back(id);
    } else {
        MissingCheckWorker& w = g_missingCheck;
        if (w.running.load()) {
            if (!w.worker.Poll()) {
                st.nextRefresh = now + 0.25;
                return;
            }
            w.running.store(false);
            if (w.abandoned.load())
                return;
            // A different stamp means deps was rebuilt while the worker ran: its answer is dropped
            // and a new check starts at once.
            if (w.stamp == st.depsStamp) {
                missing = std::move(w.missing);
                w.missing.clear();
            } else {
                if (StartCheck(st))
                    st.nextRefresh = now + 0.25;
                return;
            }
        } else {
            if (StartCheck(st))
                st.nextRefresh = now + 0.25;
            return;
        }
    }

    // deps has no fixed order; sorting lets equal sets compare equal with lastMissingIds.
    std::sort(missing.begin(), missing.end());
    const uint64_t libSig = sfxLib.FileCountSignature();
    if (st.haveLastMissing && missing == st.lastMissingIds) {
        // Same ids, same library signature and same row count leave nothing to do. A changed
        // signature alone still rebuilds the rows for their library counts, but skips the else
        // branch.
        if (!force && libSig == st.lastLibSig && ui.missingSourceRows.size() == st.lastRowCount)
            return;
    } else {
        g_clipManifestMemo.clear();
        if (!ui.busyRunning.load())
            RestoreLostScatter();
    }

    st.haveLastMissing = true;
    st.lastMissingIds = missing;
    st.lastLibSig = libSig;
    ui.missingSourceRows.clear();
    st.lastRowCount = 0;
    if (missing.empty())
        return;

    std::unordered_map<std::string, int32_t> libCount;
    for (const SFXLibrary& lib : sfxLib.libraries) {
        // A file listed twice in one library counts once, so libraryCount is a number of
        // libraries, not of records.
        std::unordered_set<std::string> inThis;
        for (const AudioFileInfo& f : lib.files)
            if (!f.fileId.empty() && st.deps.count(f.fileId) && inThis.insert(f.fileId).second)
                libCount[f.fileId]++;
    }
    for (const std::string& id : missing) {
        UIState::MissingSourceRow row;
        row.fileId = id;
        row.lastPath = HintFor(st, id);
        row.name = row.lastPath.empty() ? "(unknown file)" : Files::BaseName(row.lastPath);
        auto d = st.deps.find(id);
        row.eventCount = d == st.deps.end() ? 0 : (int32_t)d->second.size();
        auto lc = libCount.find(id);
        row.libraryCount = lc == libCount.end() ? 0 : lc->second;
        ui.missingSourceRows.push_back(std::move(row));
    }
    std::sort(ui.missingSourceRows.begin(), ui.missingSourceRows.end(),
              [](const UIState::MissingSourceRow& a, const UIState::MissingSourceRow& b) { return a.name < b.name; });
    st.lastRowCount = ui.missingSourceRows.size();
}

// The frame's upkeep in its order, the landings of background results, and
// the library, weight and audio cache upkeep. Every step that starts a
// blocking job waits until no job, trace analysis or export runs, so
// StartBusyWork never refuses it and no request is lost.
#include "ui/window/FrameUpkeep.h"
#include "ui/jobs/MainWindowJobs.h"
#include "ui/picture/TraceFileImport.h"
#include "ui/picture/TraceSound.h"

#include "audio/generators/AlloyOutputCache.h"
#include "audio/cache/AudioMixerState.h"
#include "audio/output/AudioOutput.h"
#include "audio/cache/ClipRecache.h"
#include "audio/cache/DecodedAudioCache.h"
#include "audio/generators/FillRepick.h"
#include "audio/stream/PagedCache.h"
#include "audio/generators/ScatterAudioCache.h"
#include "audio/generators/ScatterJobs.h"
#include "audio/generators/ScatterSurround.h"
#include "casting/FindIndex.h"
#include "conform/ConformJob.h"
#include "conform/ConformLanding.h"
#include "conform/reconform/ReconformJob.h"
#include "documents/CollectAudio.h"
#include "export/DeliveryPreview.h"
#include "library/LibraryState.h"
#include "library/MissingSources.h"
#include "library/WeightMeasure.h"
#include "model/Engine.h"
#include "model/InspectorServices.h"
#include "model/KnownLocations.h"
#include "model/MainWindowHooks.h"
#include "model/UIState.h"
#include "model/Undo.h"
#include "picture/VideoPlayer.h"
#include "picture/VideoRefAudio.h"
#include "platform/Seams.h"
#include "ui/jobs/BuildJob.h"
#include "ui/jobs/ExportRun.h"
#include "ui/window/UpdateResult.h"
#include "ui/jobs/MainWindowJobs.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <cstdio>
#include <mutex>
#include <string>

namespace {

constexpr double kTrimPeriod = 2.0;    // idle decodes are trimmed this often
constexpr double kTrimIdle = 120.0;    // a decode unused this long goes
constexpr double kScrubHold = 0.15;    // a playhead move counts as scrubbing this long
constexpr double kEQRefresh = 0.25;    // the event EQ is compared at least this often
constexpr double kPrefetchBehind = 1.0;       // seconds of pages kept wanted behind the playhead
constexpr double kPrefetchAheadPlaying = 6.0; // and ahead of it while playing
constexpr double kPrefetchAheadStopped = 2.0; // and while stopped

bool s_wasScanning = false;
double s_lastTrimAt = -1.0e9;
double s_lastAudioUpkeepAt = -1.0e9;
double s_lastEvictionMs = 0.0;
float s_lastDiagPlayhead = -1.0f;
double s_lastScrubAt = -1.0;
bool s_scrubbing = false;

// What the event EQ was last synced against.
struct EQSyncMemo {
    int32_t gen = -1;
    const void* events = nullptr;
    size_t eventCount = 0;
    size_t blocks = 0;
    int32_t cacheGen = -1;
    int32_t resultsGen = -1;
    double at = -1.0e9;
};
EQSyncMemo s_eq;

bool JobRuns() { return ui.busyRunning.load(); }
bool JobOrExport() { return ui.busyRunning.load() || ui.exportRunning; }
bool AnyBlockingWork() { return ui.busyRunning.load() || ui.exportRunning || ui.traceRunning; }

bool ValidEvent(int i) { return i >= 0 && i < (int)eng.events.size(); }

std::string CountText(int n, const char* one, const char* many)
{
    return std::to_string(n) + (n == 1 ? one : many);
}

void RelinkLanding()
{
    if (!g_relinkPending.load() || AnyBlockingWork())
        return;
    g_relinkPending.store(false);
    const int healed = g_relinkHealed.exchange(0);
    RefreshResolvedPaths(eng);
    UpdateMissingSourcesCache(true);
    if (healed <= 0) {
        ui.statusText = "No matching files found";
    } else {
        RebuildCacheAsync("Relinking audio\u2026", true);
        char text[64];
        snprintf(text, sizeof(text), "Relinked %d file%s", healed, healed == 1 ? "" : "s");
        ui.statusText = text;
    }
    ui.statusSeconds = 4.0f;
}

void ClipEditLandings()
{
    // A live pitch or speed drag re-renders once the control lets go (after
    // a blocking job, which owns the session meanwhile).
    if (g_clipLiveEi >= 0 && !JobRuns()) {
        const ImGuiContext* g = ImGui::GetCurrentContext();
        const uint32_t active = g ? g->ActiveId : 0;
        if (active != g_clipLiveItem) {
            const int i = g_clipLiveEi;
            g_clipLiveEi = -1;
            if (ValidEvent(i))
                RecacheClipEdit(i);
        }
    }
    if (g_clipFinishEi >= 0 && !JobOrExport()) {
        const int i = g_clipFinishEi;
        g_clipFinishEi = -1;
        if (ValidEvent(i) && eng.events.View()[(size_t)i].shape == ShapeType::Clip) {
            eng.UpdateClipResult(i);
            RecacheClipEdit(i);
        }
    }
}

void CacheRequests()
{
    // Both ask for the same thing: the whole block cache brought up to date.
    if ((ui.needsAudioUpdate || ui.pendingCacheRebuild.load()) && !AnyBlockingWork()) {
        ui.needsAudioUpdate = false;
        ui.pendingCacheRebuild.store(false);
        ui.pendingRetune = false; // the full rebuild retunes as well
        RebuildCacheAsync("Updating audio\u2026", false);
    }
    // A scale-tune change made while a job ran: the cache is retuned once
    // nothing blocks any more.
    if (ui.pendingRetune && !AnyBlockingWork()) {
        ui.pendingRetune = false;
        RebuildCacheAsync("Retuning\u2026", false);
    }
    if (ui.pendingRecacheEvent >= 0 && !AnyBlockingWork()) {
        const int i = ui.pendingRecacheEvent;
        ui.pendingRecacheEvent = -1;
        if (ValidEvent(i))
            RecacheClipEdit(i);
    }
}

void TrimIdleDecodes(double now)
{
    if (now - s_lastTrimAt < kTrimPeriod && now >= s_lastTrimAt)
        return;
    s_lastTrimAt = now;
    g_audioCache.TrimIdle(kTrimIdle);
    g_nativeCache.TrimIdle(kTrimIdle);
    g_alloyCache.TrimIdle(kTrimIdle);
    g_scatterCache.TrimIdle(kTrimIdle);
}

void DetectScrub(double now)
{
    const float ph = ui.playhead;
    if (mixer.playing.load(std::memory_order_relaxed)) {
        s_scrubbing = false;
    } else {
        if (ph != s_lastDiagPlayhead && s_lastDiagPlayhead >= 0.0f) {
            s_lastScrubAt = now;
            mixer.diagDirty = true; // the diagnostics log writes a line for a scrub
        }
        s_scrubbing = s_lastScrubAt >= 0.0 && now - s_lastScrubAt < kScrubHold;
    }
    s_lastDiagPlayhead = ph;
}

void SyncEventEQ(double now)
{
    size_t blocks = 0;
    int32_t cacheGen = 0;
    {
        // A build thread swapping blocks in holds this: skip a frame rather
        // than wait for it.
        std::unique_lock<std::mutex> lock(mixer.cacheMutex, std::try_to_lock);
        if (!lock.owns_lock())
            return;
        blocks = mixer.blocks.size();
        cacheGen = mixer.cacheGen;
    }
    const int32_t gen = g_eventEQGen.load(std::memory_order_relaxed);
    const void* events = eng.events.empty() ? nullptr : (const void*)eng.events.View().data();
    const bool changed = gen != s_eq.gen || events != s_eq.events || eng.events.size() != s_eq.eventCount ||
                         blocks != s_eq.blocks || cacheGen != s_eq.cacheGen || eng.resultsGen != s_eq.resultsGen;
    if (!changed && now - s_eq.at < kEQRefresh && now >= s_eq.at)
        return;
    mixer.SyncEventEQ(eng.events.empty() ? nullptr : eng.events.View().data(), (int)eng.events.size());
    s_eq = {gen, events, eng.events.size(), blocks, cacheGen, eng.resultsGen, now};
}

} // namespace

namespace FrameUpkeep {

void Run()
{
    const double now = Seams::MonoSeconds();
    s_lastEvictionMs = 0.0;
    DroppedFolders();
    DroppedAudio();
    TraceFileImport::FrameStep();
    FocusedBus();
    ActiveScene();
    SceneLinkedEvents();
    BedSweep(now);
    DeleteRequest();
    Landings();
    // After the scatter job steps of the landings, so a re-simulated block is
    // asked for its surround render in the same frame.
    PollScatterSurround(now, ImGui::GetCurrentContext() && ImGui::IsMouseDown(ImGuiMouseButton_Left));
    if (StartPendingBuild() && ui.activeTab == 1)
        ui.activeTab = 0; // the Trace tab would show the session under the build
    LibraryUpkeep(now);
    CacheUpkeep(now);
    RefreshDeliveryPreview();
    const float dt = ImGui::GetCurrentContext() ? ImGui::GetIO().DeltaTime : 0.0f;
    // The output device watchdog; its messages go to the status line.
    AudioOutputFrameUpkeep(dt);
    ClockUpkeep(Seams::MonoSeconds());
    AutoSaveOutcome();
    TakeUpdateResult();
}

void Landings()
{
    RelinkLanding();
    ProcessPendingEventCache();
    ClipEditLandings();
    PollClipRecache();
    PollFillRepick();
    CacheRequests();
    ScatterRunRetries();
    ScatterCollectJobs();
    // A finished background audio collection saves the project again.
    PollAudioCollector();
    // The movie's sound from its loader; also frees the reference audio
    // the output has moved past.
    if (VideoPollRefAudio(video) && video.refAudioCapped) {
        ui.statusText = "Video reference audio is limited to the first 60 minutes";
        ui.statusSeconds = 8.0f;
    }
    LandTraceSound();
    // The current picture's fingerprint is in the cache once its worker is done.
    ConformPrepareUpkeep();
    MainWindowJobs::LandVariationsResult();
    MainWindowJobs::StartVariationsRequest();
    // A finished conform, its deferred landing, the event menu's Fit to Cut
    // and the conform flags of events edited since.
    ConformFrameStep();
    // A finished reconform applied, then a returned session waiting to be read.
    ReconformFrameStep();
    // After the clip re-render poll: a requested export flushes what is left.
    ExportFrame(Seams::MonoSeconds());
}

void ReportLibraryScans(bool wasScanning)
{
    for (const auto& [name, count] : sfxLib.mergedScans) {
        const std::string files = CountText(count, " file", " files");
        PostNote("Library scanned", NoteKind::Information, "libscan:" + name, name + ", " + files);
        StatusDone("Scanned " + name + ", " + files);
    }
    sfxLib.mergedScans.clear();
    if (!wasScanning || sfxLib.scanning.load())
        return;
    // The scan thread wrote these before it cleared the scanning flag.
    if (sfxLib.scanMessage[0]) {
        const std::string message = sfxLib.scanMessage;
        PostMessageNote(message, message.find("cancelled") != std::string::npos ? NoteKind::Information
                                                                                : NoteKind::Attention);
    }
    if (!sfxLib.unreadableFiles.empty())
        PostNote("Files skipped", NoteKind::Information, "libscanskipped",
                 std::to_string(sfxLib.unreadableFiles.size()) + ", unsupported format");
}

void LibraryUpkeep(double now)
{
    if (!JobOrExport()) {
        sfxLib.PollPending(now);
        const bool scanning = sfxLib.scanning.load();
        ReportLibraryScans(s_wasScanning);
        s_wasScanning = scanning;
        FindIndex::Prepare();
    }
    if (!JobRuns())
        UpdateMissingSourcesCache(false);
    PollWeightMeasure();
}

void CacheUpkeep(double now)
{
    // Pages for what plays next are asked for before the pump drops idle ones.
    if (!JobRuns())
        mixer.PrefetchStreams(kPrefetchBehind, ui.playing ? kPrefetchAheadPlaying : kPrefetchAheadStopped);
    Paged::PumpOnFrame();
    TrimIdleDecodes(now);
    s_lastAudioUpkeepAt = now;
    if (JobOrExport() || !mixer.cacheReady.load(std::memory_order_relaxed))
        return;
    DetectScrub(now);
    const double evictStart = Seams::MonoSeconds();
    mixer.RunEvictionPass(eng.results.View(), (int)eng.results.size(), s_scrubbing);
    s_lastEvictionMs = std::max(0.0, Seams::MonoSeconds() - evictStart) * 1000.0;
    // An edit that moved many blocks left the render walking every block.
    mixer.RefreshBlockIndex();
    SyncEventEQ(now);
}

void TimerAudioUpkeep()
{
    if (!mixer.cacheReady.load(std::memory_order_relaxed))
        return;
    if (!JobRuns())
        mixer.PrefetchStreams(kPrefetchBehind, mixer.playing.load(std::memory_order_relaxed) ? kPrefetchAheadPlaying
                                                                                             : kPrefetchAheadStopped);
    Paged::PumpOnFrame();
    if (!JobOrExport()) {
        mixer.RunEvictionPass(eng.results.View(), (int)eng.results.size(), false);
        mixer.RefreshBlockIndex();
    }
}

bool Scrubbing() { return s_scrubbing; }

double LastAudioUpkeepAt() { return s_lastAudioUpkeepAt; }

double LastEvictionMs() { return s_lastEvictionMs; }

void ResetForTests()
{
    s_wasScanning = false;
    s_lastTrimAt = -1.0e9;
    s_lastEvictionMs = 0.0;
    s_lastAudioUpkeepAt = -1.0e9;
    s_lastDiagPlayhead = -1.0f;
    s_lastScrubAt = -1.0;
    s_scrubbing = false;
    s_eq = EQSyncMemo();
    ResetSessionUpkeepForTests();
    ResetDroppedAudioForTests();
    ResetClockForTests();
    ResetScatterSurroundPoll();
}

} // namespace FrameUpkeep

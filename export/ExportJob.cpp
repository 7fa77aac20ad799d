#include "export/ExportJob.h"

#include "audio/cache/AudioMixerState.h"
#include "documents/PrintLedger.h"
#include "documents/presets/EmbeddedManifest.h"
#include "documents/presets/PrintServices.h"
#include "dsp/ReverbParams.h"
#include "export/DeliveryFit.h"
#include "export/ExportAAF.h"
#include "export/DeliveryWav.h"
#include "export/ExportBlockStream.h"
#include "export/ExportCleanup.h"
#include "export/ExportProgress.h"
#include "export/ExportRunJournal.h"
#include "export/ExportWAV.h"
#include "export/ExportWriteFailures.h"
#include "export/FitPlan.h"
#include "export/NeverClip.h"
#include "model/AtomicWriteFile.h"
#include "model/Engine.h"
#include "model/RenderCacheServices.h"
#include "model/ShapeType.h"
#include "model/UIState.h"
#include "platform/FileOps.h"
#include "platform/Files.h"
#include "platform/UserDirs.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <set>

namespace BgThread {
std::atomic<bool> s_failed{false};
char s_failure[256] = {};

void RunGuarded(const std::function<void()>& job)
{
    try {
        job(); // an empty job throws bad_function_call like any failure
    } catch (const std::exception& e) {
        snprintf(s_failure, sizeof(s_failure), "%s", e.what());
        s_failed.store(true, std::memory_order_release);
    } catch (...) {
        snprintf(s_failure, sizeof(s_failure), "%s", "unexpected internal error");
        s_failed.store(true, std::memory_order_release);
    }
}

bool Start(Worker& worker, std::function<void()> job)
{
    worker.stackBytes = kExportStackBytes;
    return worker.Start([job = std::move(job)]() { RunGuarded(job); });
}
} // namespace BgThread

Worker g_exportWorker("export");

std::atomic<bool> g_exportCancelled{false};
std::string g_exportRevealPath;
std::string g_exportTiming;
double g_exportTimingLast = 0.0;
std::vector<ExportSlowClip> g_exportSlowClips;
std::string g_exportPTXNote;
std::atomic<int> g_exportTrimmedClips{0};
std::atomic<int> g_exportDroppedClips{0};
std::atomic<int> g_exportCacheFallbackClips{0};
std::atomic<bool> g_exportEssenceEQ{false};
std::vector<std::pair<std::string, int32_t>> g_exportDeliveredClips;
std::string g_exportUndoneEarlierRun;

namespace {

double ExportJobNowMs()
{
    return (double)std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
               .count() /
           1000000.0;
}

const char* ExportJobPlural(int n) { return n == 1 ? "" : "s"; }

// The timing log in the application data folder, replaced each time; one
// that cannot be written is skipped.
void WriteExportTimingLog(const std::string& text)
{
    const std::string dir = GetAppDataDir();
    if (dir.empty())
        return;
    AtomicWriteFile(dir + "/export_timing.log", text);
}

// The recipe name of an event: its recipe, its user shape or its shape.
std::string ExportRecipeName(const SyncEvent& e, const std::vector<UserShape>& shapes)
{
    if (e.presetName[0])
        return std::string(e.presetName, strnlen(e.presetName, sizeof(e.presetName)));
    if (e.userShapeIdx >= 0 && e.userShapeIdx < (int32_t)shapes.size())
        return shapes[(size_t)e.userShapeIdx].name;
    return ShapeName(e.shape);
}

// Recipe and manifest of some events with their results; t0 the earliest
// result start (0 when none). The recipe may hold the events at other times
// than the manifest (a clip's recipe keeps its event at 0).
std::string ExportEventsIXML(const std::vector<SyncEvent>& recipeEvents, const std::vector<SyncEvent>& events,
                             const LayerList& results, const std::vector<int32_t>& blockEventIdx,
                             const std::string& name, double t0)
{
    std::string text = BuildRecipeIXML(recipeEvents, name);
    if (!results.empty())
        text = InjectManifestIntoIXML(text, events, results, t0, std::string(), blockEventIdx);
    return text;
}

bool ExportJobRangeHolds(float a, float b) { return a >= 0.0f && a < b; }

// The common exit: puts the outer run back, finishes the journal and clears
// the render switches, whatever way the job leaves.
struct ExportJobExit {
    ExportRunJournal* previous;
    ~ExportJobExit()
    {
        g_exportRun = previous;
        g_exportDeconEQ.exchange(false);
        g_exportEssenceEQ.exchange(false);
    }
};

// A file the job writes beside the delivery (the report, the prints
// sidecar), inside the run: the keep puts it in place with the files it
// describes, and a crash leaves only a temporary the next start's recovery
// knows. One that cannot be written is rolled back on the spot, leaving an
// earlier file of that name as it was.
bool ExportJobWriteBeside(const std::string& path, const std::string& text)
{
    ExportCleanup cleanup;
    FileOps::File f;
    if (!ExportOpenPartial(path, f))
        return false;
    const bool written = FileOps::Write(f, text.data(), text.size());
    const bool closed = ExportClosePartial(f);
    return written && closed && cleanup.Commit();
}

// Whether the run's journal undid an interrupted earlier run, kept for the
// landing before the job says it is done.
void ExportJobNoteRecovery()
{
    const ExportRunJournal* run = g_exportRun;
    g_exportUndoneEarlierRun = run && run->undidEarlierRun ? run->folder : std::string();
}

void ExportJobFinish(bool failed)
{
    ExportJobNoteRecovery();
    ui.exportFailed.store(failed, std::memory_order_relaxed);
    ui.exportDone.store(true, std::memory_order_release);
}

void ExportJobSteps(const ExportJobSettings& S, ExportRunJournal& journal);

} // namespace

void SetExportStatus(const char* status, const char* stage)
{
    std::lock_guard<std::mutex> lock(ui.exportStatusMutex);
    if (status)
        snprintf(ui.exportStatus, sizeof(ui.exportStatus), "%s", status);
    if (stage)
        snprintf(ui.exportStage, sizeof(ui.exportStage), "%s", stage);
}

void ExportTimingStep(const char* label)
{
    const double now = ExportJobNowMs();
    char line[320];
    snprintf(line, sizeof(line), "%8.0f ms  %s\n", now - g_exportTimingLast, label);
    g_exportTiming += line;
    g_exportTimingLast = now;
}

void ExportTimingDetail(const char* label, double ms)
{
    char line[320];
    snprintf(line, sizeof(line), "%8.0f ms    %s\n", ms, label);
    g_exportTiming += line;
}

std::string ExportStatusLine(const ExportOutcome& o, bool* failedOut)
{
    const bool failed = !o.failedKinds.empty() || o.sessionFailed || o.filesWritten == 0;
    if (failedOut)
        *failedOut = failed;
    char line[512];
    const int n = o.filesWritten;
    // A failed session keeps none of its essence; the count is of the WAV
    // kinds' files alone, so it says which they are.
    std::string kept = "no essence files kept";
    if (!o.wavKinds.empty())
        kept += ", " + std::to_string(n) + " " + o.wavKinds + " WAV" + ExportJobPlural(n) + " written";
    if (o.sessionFailed && !o.reason.empty())
        snprintf(line, sizeof(line), "%s export failed - %s - %s", o.sessionKind, kept.c_str(), o.reason.c_str());
    else if (o.sessionFailed)
        snprintf(line, sizeof(line), "%s export failed - %s", o.sessionKind, kept.c_str());
    else if (!o.failedKinds.empty() && n > 0)
        snprintf(line, sizeof(line), "WAV export failed (%s) - %d other file%s written%s%s", o.failedKinds.c_str(), n,
                 ExportJobPlural(n), o.reason.empty() ? "" : " - ", o.reason.c_str());
    else if (!o.failedKinds.empty())
        snprintf(line, sizeof(line), "WAV export failed (%s) - no files were written%s%s", o.failedKinds.c_str(),
                 o.reason.empty() ? "" : " - ", o.reason.c_str());
    else if (n == 0 && !o.reason.empty())
        snprintf(line, sizeof(line), "Export failed - no files were written - %s", o.reason.c_str());
    else if (n == 0)
        snprintf(line, sizeof(line), "Export failed - no files were written");
    else if (o.notPlaced > 0)
        snprintf(line, sizeof(line), "Exported %s, %d file%s - %d layer%s did not fit", o.sessionName.c_str(), n,
                 ExportJobPlural(n), o.notPlaced, ExportJobPlural(o.notPlaced));
    else if (o.fitted)
        snprintf(line, sizeof(line), "Exported %s, %d file%s, %d \xE2\x86\x92 %d tracks, %d fold%s",
                 o.sessionName.c_str(), n, ExportJobPlural(n), o.sessionTracks, o.deliveryTracks, o.folds, ExportJobPlural(o.folds));
    else
        snprintf(line, sizeof(line), "Exported %s, %d file%s", o.sessionName.c_str(), n, ExportJobPlural(n));
    std::string out = line;
    if (failed)
        return out;

    // The session's own note comes first, where a line cut short still shows
    // it, set apart from the counts by a dash of its own (it has commas).
    std::string notes = o.ptxNote.empty() ? std::string() : " - " + o.ptxNote;
    bool listed = false;
    auto add = [&](const std::string& item) {
        notes += listed ? ", " : " - ";
        notes += item;
        listed = true;
    };
    const std::pair<int, const char*> counters[] = {{o.trimmed, "trimmed for overlap"},
                                                    {o.dropped, "dropped for overlap"},
                                                    {o.fromCache, "from cache"},
                                                    {o.lowered, "written lower so they never clip"}};
    for (const auto& c : counters)
        if (c.first > 0)
            add(std::to_string(c.first) + (c.first == 1 ? " clip " : " clips ") + c.second);
    if (!o.liftNote.empty())
        add(o.liftNote);
    if (o.withoutProvenance > 0)
        add(std::to_string(o.withoutProvenance) + (o.withoutProvenance == 1 ? " file" : " files") +
            " without provenance");
    if (out.size() < 511) {
        out += notes;
        if (out.size() > 511) {
            // Cut on a character boundary so the line stays valid UTF-8.
            size_t cut = 511;
            while (cut > 0 && ((unsigned char)out[cut] & 0xC0) == 0x80)
                cut--;
            out.resize(cut);
        }
    }
    return out;
}

bool ExportJobWriteSidecar(const std::string& path, const std::string& createdUTC, size_t count,
                           const std::function<std::string(size_t)>& record)
{
    ExportCleanup cleanup;
    FileOps::File f;
    if (!ExportOpenPartial(path, f))
        return false;
    const std::string head = "{\n\"tw_prints_sidecar\": 1,\n\"app\": \"Tarnwell\",\n\"createdUTC\": \"" + createdUTC +
                             "\",\n\"records\": [\n";
    bool written = FileOps::Write(f, head.data(), head.size());
    char last = '\n';
    for (size_t i = 0; written && i < count; i++) {
        std::string t = i > 0 ? ",\n" : "";
        t += record(i);
        if (!t.empty())
            last = t.back();
        if (last != '\n') {
            t += '\n';
            last = '\n';
        }
        written = FileOps::Write(f, t.data(), t.size());
    }
    const std::string tail = "]\n}\n";
    written = written && FileOps::Write(f, tail.data(), tail.size());
    const bool closed = ExportClosePartial(f);
    return written && closed && cleanup.Commit();
}

std::string ExportSidecarText(const std::vector<std::string>& records, const std::string& createdUTC)
{
    std::string t = "{\n\"tw_prints_sidecar\": 1,\n\"app\": \"Tarnwell\",\n\"createdUTC\": \"" + createdUTC +
                    "\",\n\"records\": [\n";
    for (size_t i = 0; i < records.size(); i++) {
        if (i > 0)
            t += ",\n";
        t += records[i];
        if (t.empty() || t.back() != '\n')
            t += '\n';
    }
    t += "]\n}\n";
    return t;
}

void ExportJob(const ExportJobSettings& S)
{
    g_exportTiming.clear();
    g_exportTimingLast = ExportJobNowMs();
    g_exportSlowClips.clear();
    g_exportUndoneEarlierRun.clear();

    ExportRunJournal journal(S.outputDir);
    ExportJobExit exit{g_exportRun};
    g_exportRun = &journal;
    try {
        ExportJobSteps(S, journal);
    } catch (...) {
        // A job that breaks half-way keeps nothing: kept, the committed
        // writers' files would sit beside the others' earlier ones with no
        // prints recorded for them.
        journal.Finish(false);
        ExportJobNoteRecovery();
        throw;
    }
}

namespace {

void ExportJobSteps(const ExportJobSettings& S, ExportRunJournal& journal)
{
    g_exportPastCancel.store(false);
    g_exportFailReason.clear();
    g_exportPTXNote.clear();
    g_exportLiftNote.clear();
    g_exportClipsLowered.store(0);
    g_exportTrimmedClips.store(0);
    g_exportDroppedClips.store(0);
    g_exportCacheFallbackClips.store(0);
    g_exportIXMLAppendFailed.store(0);
    g_exportDeliveredClips.clear();
    g_deliveryLedgerNote.Clear();
    ExportTimingStep("resolve source paths");

    const LayerList& results = eng.results;
    const std::vector<SyncEvent>& events = eng.events;
    const bool ranged = ExportJobRangeHolds(S.rangeStart, S.rangeEnd);

    // 1-2: every block points at its result and holds its audio.
    RemapMixerResultIndices();
    ExportTimingStep("remap cache");
    std::vector<std::string> missing;
    int n = mixer.RestoreBlocksWhere(results, nullptr, &missing);
    // A layer whose source went missing since it was cast renders silence:
    // its result says so even when its block is resident.
    for (const ResultBlock& r : results) {
        if (!r.sourceMissing || r.muted)
            continue;
        bool listed = false;
        for (const std::string& m : missing)
            listed = listed || m == r.filepath || m == Files::BaseName(r.filepath);
        if (!listed) {
            missing.push_back(r.filepath);
            n++;
        }
    }
    ExportTimingStep("restore evicted audio");
    if (n > 0) {
        char reason[1024];
        snprintf(reason, sizeof(reason), "%d %s could not be read from disk (first: %s) - reconnect the source drive",
                 n, n == 1 ? "layer" : "layers", missing.empty() ? "unknown" : missing[0].c_str());
        NoteExportFailReason(reason);
        char line[512];
        snprintf(line, sizeof(line), "Export failed - no files were written - %s", g_exportFailReason.c_str());
        SetExportStatus(line, nullptr);
        ExportJobFinish(true);
        return;
    }

    // 3: event EQ.
    mixer.WaitDeconEQ(30000);
    const bool deconEQ = S.exportFormatAAF && S.eventEQ;
    g_exportDeconEQ.store(deconEQ, std::memory_order_release);
    g_exportEssenceEQ.store(deconEQ && !S.ptxOptions, std::memory_order_release);

    // 4: recipe text per event.
    std::vector<std::string> recipeIXMLByEvent(events.size());
    for (size_t i = 0; i < events.size(); i++) {
        // The recipe holds the event at 0, to be placed wherever the clip
        // goes; the manifest at its own time from t0, as its layers are.
        SyncEvent e = events[i];
        e.time = 0.0f;
        LayerList mine;
        double t0 = 1e30;
        for (const ResultBlock& r : results)
            if (r.eventIdx == (int32_t)i) {
                mine.push_back(r);
                t0 = std::min(t0, (double)r.startTime);
            }
        if (!(t0 < 1e29))
            t0 = 0.0;
        // The one event's session index: the manifest keeps the results of
        // that event, so each clip carries its own.
        recipeIXMLByEvent[i] = ExportEventsIXML({e}, {events[i]}, mine, std::vector<int32_t>{(int32_t)i},
                                                ExportRecipeName(events[i], eng.userShapes), t0);
    }

    // 5: recipe text of the whole delivery (or of its range).
    std::string sessionIXML;
    {
        const double t0 = ranged ? S.rangeStart : 0.0;
        std::vector<int32_t> keptEventOf(events.size(), -1);
        LayerList keptResults;
        std::vector<size_t> keptResultIdx;
        for (size_t i = 0; i < results.size(); i++) {
            const ResultBlock& r = results[i];
            if (ranged && !(r.startTime < S.rangeEnd && r.startTime + r.duration > S.rangeStart))
                continue;
            keptResultIdx.push_back(i);
            if (r.eventIdx >= 0 && r.eventIdx < (int32_t)events.size())
                keptEventOf[(size_t)r.eventIdx] = 0;
        }
        // The recipe counts from the range's start; the manifest takes its
        // events at their session times and counts them from t0 itself.
        std::vector<SyncEvent> keptEvents, keptRecipe;
        for (size_t i = 0; i < events.size(); i++) {
            const SyncEvent& e = events[i];
            const float a = e.time - e.syncOffset;
            if (!ranged || keptEventOf[i] == 0 || (a < S.rangeEnd && a + e.duration > S.rangeStart)) {
                keptEventOf[i] = (int32_t)keptEvents.size();
                keptEvents.push_back(e);
                keptRecipe.push_back(e);
                keptRecipe.back().time -= (float)t0;
            } else {
                keptEventOf[i] = -1;
            }
        }
        std::vector<int32_t> blockEventIdx;
        for (size_t i : keptResultIdx) {
            keptResults.push_back(results[i]);
            const int32_t ev = results[i].eventIdx;
            blockEventIdx.push_back(ev >= 0 && ev < (int32_t)events.size() ? keptEventOf[(size_t)ev] : -1);
        }
        sessionIXML = ExportEventsIXML(keptRecipe, keptEvents, keptResults, blockEventIdx, S.sessionName, t0);
    }
    ExportTimingStep("revert recipes");

    // 6: fit to the delivery; a plan that lost the session's indices ships unfitted.
    SetExportStatus("Fitting to delivery\xE2\x80\xA6", "Delivery");
    FitPlan plan = FitForDelivery(results, events, eng.trackLayout, mixer, S.projectSampleRate,
                                  S.exportAAFSourceChannels, true, S.exportAAFVolAuto);
    bool aligned = plan.results.size() >= results.size();
    for (size_t i = 0; aligned && i < results.size(); i++)
        aligned = plan.results[i].uid == results[i].uid;
    if (!aligned) {
        printf("[Export] delivery fit broke index alignment - shipping the session unfitted.\n");
        plan = FitPlan();
        plan.results = results;
        plan.layout = eng.trackLayout;
        plan.busNames = S.busNames;
        plan.fitted = false;
    }

    // 7: recipe texts of the fold comps.
    for (const FoldGroup& g : plan.foldGroups) {
        if (g.members.empty() || g.compIndex < 0 || g.compIndex >= (int32_t)plan.results.size() ||
            plan.results[(size_t)g.compIndex].fitRole != 2)
            continue;
        LayerList members;
        std::vector<SyncEvent> memberEvents;
        std::vector<int32_t> blockEventIdx;
        std::vector<int32_t> eventPos(events.size(), -1);
        double t0 = 1e30;
        for (int32_t m : g.members) {
            if (m < 0 || m >= (int32_t)plan.results.size())
                continue;
            const ResultBlock& r = plan.results[(size_t)m];
            members.push_back(r);
            t0 = std::min(t0, (double)r.startTime);
            int32_t pos = -1;
            if (r.eventIdx >= 0 && r.eventIdx < (int32_t)events.size()) {
                if (eventPos[(size_t)r.eventIdx] < 0) {
                    eventPos[(size_t)r.eventIdx] = (int32_t)memberEvents.size();
                    memberEvents.push_back(events[(size_t)r.eventIdx]);
                }
                pos = eventPos[(size_t)r.eventIdx];
            }
            blockEventIdx.push_back(pos);
        }
        if (!(t0 < 1e29))
            t0 = 0.0;
        plan.compIXML[g.compIndex] =
            ExportEventsIXML(memberEvents, memberEvents, members, blockEventIdx, plan.results[(size_t)g.compIndex].name,
                             t0);
    }
    ExportTimingStep("delivery fit");

    std::vector<ExportedFile> files;
    std::string failedKinds;
    int filesWritten = 0;
    bool sessionFailed = false;
    auto addFailedKind = [&](const char* k) {
        if (!failedKinds.empty())
            failedKinds += ", ";
        failedKinds += k;
    };
    const char* sessionKind = S.reaperExtras ? "REAPER" : S.ptxOptions ? "Pro Tools" : "AAF";

    // 8: the session export.
    if (S.exportFormatAAF) {
        if (S.reaperExtras)
            SetExportStatus("Exporting REAPER session\xE2\x80\xA6", "REAPER");
        else if (S.ptxOptions)
            SetExportStatus("Exporting Pro Tools session\xE2\x80\xA6", "Pro Tools");
        else
            SetExportStatus("Exporting AAF\xE2\x80\xA6", "AAF");
        if (S.reaperExtras)
            S.reaperExtras->blockColors.resize(plan.results.size(), 0);
        if (S.ptxOptions)
            S.ptxOptions->blockColours.resize(plan.results.size(), 0);
        // Every file the session hands over counts, the session file and its
        // essence, but not those the keep removes (REAPER's joined channels,
        // most of them gone from the run's files already).
        auto handedFiles = [&journal] {
            std::set<std::string> handed(journal.files.begin(), journal.files.end());
            for (const auto& pair : journal.replacedFiles)
                handed.insert(pair.first);
            int64_t n = (int64_t)handed.size();
            for (const std::string& d : journal.drops)
                n -= (int64_t)handed.count(d);
            return n;
        };
        const int64_t handedBefore = handedFiles();
        const bool ok = ExportAAF(
            S.outputDir, plan.results, mixer, S.projectSampleRate, plan.fitted ? plan.busNames : S.busNames, true,
            S.handleDuration, S.fps, S.startTime, false, S.rangeStart, events, eng.userShapes, S.exportAAFMarkers,
            S.rangeEnd, S.exportAAFVolAuto, S.sessionLength, 0.0f, S.exportReverbStem, nullptr, 0.0f, true,
            S.exportAAFSourceChannels, S.sessionName, recipeIXMLByEvent, files, S.version,
            plan.comps.empty() ? nullptr : &plan.comps, plan.compIXML.empty() ? nullptr : &plan.compIXML,
            plan.fitted ? &plan.layout : nullptr, S.exportAAFMultichannelTracks, S.dropFrame, S.reaperExtras.get(),
            S.ptxOptions.get());
        ExportTimingStep(S.reaperExtras ? "REAPER session + essence" : "AAF + essence");
        {
            const ExportAAFTimes& t = ExportAAFTimesForThisThread();
            const std::pair<double, const char*> parts[] = {{t.planMs, "planning"},
                                                            {t.loopMs, "clip essence"},
                                                            {t.layoutMs, "track layout"},
                                                            {t.writerMs, S.reaperExtras ? "REAPER writer" : "AAF writer"},
                                                            {t.ptxMs, "Pro Tools writer"}};
            for (const auto& p : parts)
                if (p.first > 0.0)
                    ExportTimingDetail(p.second, p.first);
        }
        g_exportClipsTotal.store(0);
        if (!ok) {
            sessionFailed = true;
            filesWritten = 0;
        } else {
            filesWritten = (int)std::clamp<int64_t>(handedFiles() - handedBefore, 1, 1 << 30);
            for (const auto& clip : g_exportDeliveredClips) {
                std::vector<int32_t> stands;
                if (clip.second >= 0 && clip.second < (int32_t)results.size()) {
                    stands.push_back(clip.second);
                } else {
                    for (const FoldGroup& g : plan.foldGroups)
                        if (g.compIndex == clip.second && clip.second >= 0)
                            stands = g.members;
                }
                if (!stands.empty())
                    g_deliveryLedgerNote.deliveredClips.emplace_back(clip.first, std::move(stands));
            }
        }
    }

    // 9: the WAV kinds, each its own transaction inside the run.
    if (S.exportFormatWAV) {
        BeginWavComponentSet();
        const bool asked[4] = {S.exportWavMixdown, S.exportWavStems, S.exportWavTracks, S.exportWavClips};
        const char* statuses[4] = {"Exporting mix\xE2\x80\xA6", "Exporting stems\xE2\x80\xA6",
                                   "Exporting tracks\xE2\x80\xA6", "Exporting clips\xE2\x80\xA6"};
        const char* stages[4] = {"Mix", "Stems", "Tracks", "Clips"};
        const char* names[4] = {"mix", "stems", "tracks", "clips"};
        int kindsAsked = 0;
        for (bool a : asked)
            kindsAsked += a ? 1 : 0;
        const int denominator = std::max(1, kindsAsked);
        ReverbParams reverb;
        if (mixer.reverbUnit)
            reverb = mixer.reverbUnit->params.Load();
        static const float kTargets[4] = {-14.0f, -16.0f, -18.0f, -23.0f};
        int done = 0;
        bool reverbStemTaken = false;
        float mixLoudnessGain = 1.0f;
        for (int k = 0; k < 4 && !g_exportCancel.load(); k++) {
            if (!asked[k])
                continue;
            SetExportStatus(statuses[k], stages[k]);
            ui.exportProgress.store((float)done / (float)denominator);
            WavExportParams p;
            p.kind = k;
            p.layoutIndex = S.exportWavLayout;
            p.timecodeStart = S.startTime;
            p.frameRate = S.fps;
            p.reverb = &reverb;
            p.baseName = S.sessionName;
            p.spatialDiffuse = S.spatialDiffuse;
            if (k == 0 && S.exportWavLUFSIndex > 0) {
                p.normalizeLoudness = true;
                p.loudnessTarget = kTargets[std::min(S.exportWavLUFSIndex - 1, 3)];
                p.appliedLoudnessGain = &mixLoudnessGain;
            }
            p.mixLoudnessGain = mixLoudnessGain;
            if (k > 0 && !reverbStemTaken) {
                reverbStemTaken = true;
                p.writeReverbStem = S.exportReverbStem;
            }
            p.eventRecipeIXML = &recipeIXMLByEvent;
            p.fileRecipeIXML = &sessionIXML;
            p.tokenInNames = S.embedPrintToken && !S.confidentialDelivery;
            p.version = S.version;
            p.files = &files;
            g_exportDeconEQ.store(deconEQ, std::memory_order_release);
            g_exportEssenceEQ.store(false, std::memory_order_release);
            WavWriterTimesForThisThread() = WavWriterTimes();
            const int wrote = ExportWAV(S.outputDir, plan.results, mixer, S.projectSampleRate, plan.layout,
                                        S.sessionLength, p, S.rangeStart, S.rangeEnd);
            const std::string label = std::string("WAV ") + names[k];
            const double kindStart = g_exportTimingLast;
            ExportTimingStep(label.c_str());
            // The kind's parts: what is not writing or finishing files is
            // rendering (the mix, its levels, the buffers).
            const WavWriterTimes parts = WavWriterTimesForThisThread();
            const double kindMs = g_exportTimingLast - kindStart;
            ExportTimingDetail("render", std::max(0.0, kindMs - parts.writeMs - parts.postWriteMs));
            ExportTimingDetail("write", parts.writeMs);
            ExportTimingDetail("post-write", parts.postWriteMs);
            done++;
            if (wrote > 0) {
                filesWritten += wrote;
            } else {
                // The rest would be undone with it: stop here.
                addFailedKind(names[k]);
                break;
            }
        }
        if (!FinishWavComponentSet())
            addFailedKind("stems and tracks");
    }

    // A WAV kind that failed undoes the whole run, as a cancel does: a mix
    // stage must never receive a new mix beside stems, tracks or clips of an
    // earlier cut, nor a sidecar that leaves out files still in the folder.
    if (!failedKinds.empty() && !g_exportCancel.load()) {
        journal.Finish(false);
        files.clear();
        filesWritten = 0;
    }

    // 10: files a writer's own rollback removed are neither kept nor recorded.
    if (!journal.removed.empty()) {
        std::vector<ExportedFile> kept;
        for (ExportedFile& f : files)
            if (!journal.removed.count(f.path))
                kept.push_back(std::move(f));
        files.swap(kept);
    }

    // 11: past the point of cancelling.
    g_exportPastCancel.store(true);
    if (g_exportCancel.load()) {
        journal.Finish(false);
        g_exportCancelled.store(true);
        files.clear();
        ExportTimingStep("cancelled");
        WriteExportTimingLog(g_exportTiming);
        SetExportStatus("Export cancelled - no files kept", nullptr);
        ExportJobFinish(false);
        return;
    }

    // The report and the prints sidecar describe the delivered files, so they
    // are written inside the run and the keep puts them in place together
    // with those files: a crash anywhere leaves the earlier set or the new
    // one, never new audio beside an earlier sidecar. The prints are
    // fingerprinted from the files' temporaries now and recorded in the
    // ledger just before the keep, named in the run's log first: a kill
    // after the keep leaves the delivery with its ledger rows, and a run
    // undone (here or at the next start) takes its rows back out.

    // 13: delivery report beside the session file.
    if (plan.fitted && !plan.report.empty() && !sessionFailed && filesWritten > 0) {
        std::string folder = S.outputDir;
        for (const ExportedFile& f : files) {
            const std::string ext = Files::ExtensionLower(f.path);
            if (ext == "aaf" || ext == "rpp") {
                folder = Files::DirName(f.path);
                break;
            }
        }
        ExportJobWriteBeside(folder + "/" + S.sessionName + " delivery.txt", plan.report);
    }

    // 14: the delivery facts the print records read.
    g_deliveryLedgerNote.templateText = plan.fitted ? "bus declarations" : "";
    g_deliveryLedgerNote.report = plan.fitted ? plan.report : std::string();
    g_deliveryLedgerNote.sourceTracks = plan.sessionTracks;
    g_deliveryLedgerNote.deliveredTracks = plan.deliveryTracks;
    g_deliveryLedgerNote.folds = (int32_t)plan.foldGroups.size();
    g_deliveryLedgerNote.deferred = plan.notPlaced;

    // 15: one print per written file: its fingerprint taken now, from the
    // file's temporary.
    struct PendingPrint {
        const ExportedFile* file = nullptr;
        PrintRecordInput in;
        PrintFingerprint taken;
    };
    std::vector<PendingPrint> prints;
    std::string sidecarFolder;
    const PrintSessionInfo info = BuildPrintSessionInfo();
    if (!files.empty()) {
        SetExportStatus("Recording provenance\xE2\x80\xA6", nullptr);
        prints.reserve(files.size());
        for (const ExportedFile& f : files) {
            if (f.path.empty() || f.identity.printId.size() != 32)
                continue;
            PendingPrint p;
            p.file = &f;
            PrintRecordInput& in = p.in;
            FillPrintContext(in);
            in.operation = "export_" + f.kind;
            in.outputPath = f.path;
            in.outputName = Files::StemName(f.path);
            in.sampleRate = f.sampleRate;
            in.bitDepth = f.bitDepth;
            in.channels = f.channels;
            in.channelLayout = f.channelLayout;
            in.startTC = (float)f.t0;
            in.fps = S.fps;
            in.durationSec = (float)f.durationSec;
            in.frames = (int64_t)((double)f.sampleRate * f.durationSec);
            in.events = &events;
            in.results = &results;
            in.session = &info;
            const bool sessionFile = f.kind == "aaf" || f.kind == "rpp" || f.kind == "ptx";
            if (sessionFile && !g_deliveryLedgerNote.deliveredClips.empty())
                in.deliveredClips = &g_deliveryLedgerNote.deliveredClips;
            if (!LedgerFingerprintPrint(ExportPartialPath(f.path), p.taken))
                continue;
            if (sessionFile)
                sidecarFolder = Files::DirName(f.path);
            prints.push_back(std::move(p));
        }
    }

    // 16: the prints sidecar, each print's shareable record made as it is
    // written (one delivery's records can run to gigabytes); its failure
    // leaves the export as it is.
    std::string sidecarPath;
    bool sidecarWritten = false;
    if (S.writeProvenanceFile && !S.confidentialDelivery && !prints.empty() && !S.outputDir.empty()) {
        std::string base = S.sessionName;
        if (base.empty()) {
            std::string dir = S.outputDir;
            while (dir.size() > 1 && dir.back() == '/')
                dir.pop_back();
            base = Files::BaseName(dir);
        }
        if (base.empty())
            base = "Tarnwell";
        sidecarPath = (sidecarFolder.empty() ? S.outputDir : sidecarFolder) + "/" + base + ".twprints.json";
        sidecarWritten = ExportJobWriteSidecar(sidecarPath, LedgerNowUTC(), prints.size(), [&](size_t i) {
            const PendingPrint& p = prints[i];
            return BuildPrintRecordJSON(p.file->identity, p.in, p.taken.createdUTC, p.taken.outputHash,
                                        p.taken.outputSize, p.taken.pcmHashText, true);
        });
    }

    // 15 (cont.): the prints go into the ledger with the facts the sidecar
    // holds, confirmed by the keep; a file the keep drops is not recorded.
    int recorded = 0;
    std::set<const PendingPrint*> inLedger;
    auto recordPrint = [&](const PendingPrint& p) {
        if (!LedgerRecordPrint(p.file->identity, p.in, nullptr, &p.taken).empty()) {
            recorded++;
            inLedger.insert(&p);
        }
    };
    // What the prints of one delivery share is stored once, in a session
    // block of its own identity their records name; the log holds it with
    // the prints, so a run undone takes it back out too.
    auto writeBlock = [](const std::vector<PendingPrint*>& of, const ExportLoggedPrint& block) {
        if (of.size() < 2 || block.printId.size() != 32)
            return;
        const std::string rel = LedgerWriteSessionBlock(of[0]->in, block.printId, block.createdUTC);
        for (PendingPrint* p : of)
            p->in.sessionBlock = rel;
    };
    std::vector<PendingPrint*> kept;
    std::vector<ExportLoggedPrint> logged;
    for (PendingPrint& p : prints)
        if (std::find(journal.drops.begin(), journal.drops.end(), p.file->path) == journal.drops.end()) {
            kept.push_back(&p);
            logged.push_back({p.file->identity.printId, p.taken.createdUTC});
        }
    ExportLoggedPrint block;
    if (kept.size() >= 2) {
        block = {MintPrintIdentity().printId, kept[0]->taken.createdUTC};
        if (block.printId.size() == 32)
            logged.push_back(block);
    }
    const bool recordedBeforeKeep = !logged.empty() && journal.LogPrints(logged);
    if (recordedBeforeKeep) {
        writeBlock(kept, block);
        for (const PendingPrint* p : kept)
            recordPrint(*p);
    }

    // 11 (cont.): keep the delivery with its report and sidecar.
    const double keepStart = ExportJobNowMs();
    const bool keptAll = journal.Finish(true);
    const double keepMs = ExportJobNowMs() - keepStart;
    if (!keptAll) {
        // The keep itself failed and undid the run: nothing of it stays.
        files.clear();
        prints.clear();
        filesWritten = 0;
        sessionFailed = false;
        failedKinds.clear();
    }

    // 12: reveal path.
    g_exportRevealPath = files.empty() ? std::string() : files[0].path;

    if (!sidecarPath.empty() && keptAll) {
        if (sidecarWritten)
            printf("[Ledger] sidecar: %d record(s) \xE2\x86\x92 %s\n", (int)prints.size(), sidecarPath.c_str());
        else
            printf("[Ledger] sidecar write failed (export unaffected): %s\n", sidecarPath.c_str());
    }

    // A log that could not take the prints: they are recorded now that the
    // files are in place. A file the keep left out after all loses its row.
    if (!prints.empty()) {
        if (!recordedBeforeKeep) {
            std::vector<PendingPrint*> toRecord;
            for (PendingPrint& p : prints)
                if (!journal.removed.count(p.file->path))
                    toRecord.push_back(&p);
            writeBlock(toRecord, block);
        }
        for (const PendingPrint& p : prints) {
            const bool left = journal.removed.count(p.file->path) > 0;
            if (!recordedBeforeKeep && !left)
                recordPrint(p);
            else if (left && inLedger.count(&p) && LedgerForgetPrint(p.file->identity.printId, p.taken.createdUTC))
                recorded--;
        }
        if (recorded != (int)files.size())
            printf("[Ledger] recorded %d of %d written file(s)\n", recorded, (int)files.size());
    }

    // 17-19: the note is spent; the status line, the log, then done.
    g_deliveryLedgerNote.Clear();
    ExportOutcome o;
    o.sessionFailed = sessionFailed;
    o.failedKinds = failedKinds;
    o.filesWritten = filesWritten;
    o.reason = g_exportFailReason;
    o.sessionKind = sessionKind;
    if (S.exportFormatWAV) {
        const std::pair<bool, const char*> kinds[] = {{S.exportWavMixdown, "mix"},
                                                      {S.exportWavStems, "stem"},
                                                      {S.exportWavTracks, "track"},
                                                      {S.exportWavClips, "clip"}};
        std::vector<const char*> asked;
        for (const auto& k : kinds)
            if (k.first)
                asked.push_back(k.second);
        for (size_t i = 0; i < asked.size(); i++)
            o.wavKinds += (i == 0 ? "" : i + 1 == asked.size() ? " and " : ", ") + std::string(asked[i]);
    }
    o.sessionName = S.sessionName;
    o.notPlaced = plan.notPlaced;
    o.fitted = plan.fitted;
    o.sessionTracks = plan.sessionTracks;
    o.deliveryTracks = plan.deliveryTracks;
    o.folds = (int)plan.foldGroups.size();
    o.trimmed = g_exportTrimmedClips.load();
    o.dropped = g_exportDroppedClips.load();
    o.fromCache = g_exportCacheFallbackClips.load();
    o.lowered = g_exportClipsLowered.load();
    o.liftNote = g_exportLiftNote;
    o.ptxNote = g_exportPTXNote;
    o.withoutProvenance = g_exportIXMLAppendFailed.load();
    bool failed = false;
    const std::string line = ExportStatusLine(o, &failed);
    SetExportStatus(line.c_str(), nullptr);

    ExportTimingStep("ledger, note, finish");
    ExportTimingDetail("keep", keepMs);
    std::string log = "Export " + S.sessionName + " - " + std::to_string(results.size()) + " blocks\n";
    log += g_exportTiming;
    log += "Slowest clips (ms, clip length ms, varispeed):\n";
    for (const ExportSlowClip& c : g_exportSlowClips) {
        char row[512];
        snprintf(row, sizeof(row), "  %.0f  %lld  %s  %s\n", c.renderMs, (long long)c.lengthMs,
                 c.varispeed ? "yes" : "no", c.name.c_str());
        log += row;
    }
    // Which clips the session lost to overlaps, by name: the status line only counts them.
    const std::vector<std::string>& overlaps = ExportAAFOverlapLinesForThisThread();
    if (S.exportFormatAAF && !overlaps.empty()) {
        log += "Clips trimmed or dropped for overlap (each keeps its timecode):\n";
        for (const std::string& line : overlaps)
            log += "  " + line + "\n";
    }
    WriteExportTimingLog(log);
    ExportJobFinish(failed);
}

} // namespace

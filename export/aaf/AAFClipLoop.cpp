// The clip loop: per clip, the working values every road shares, then the
// roads from the richest to the plainest, then the check that ends the call
// once any writer has noted a failure.
#include "export/aaf/AAFClipLoop.h"

#include "audio/cache/AudioMixerState.h"
#include "audio/cache/CachedAudio.h"
#include "export/DeliveryWav.h"
#include "export/ExportCleanup.h"
#include "export/ExportJob.h"
#include "export/ExportProgress.h"
#include "export/ExportWriteFailures.h"
#include "export/aaf/AAFClipPlan.h"
#include "export/aaf/AAFClipRoads.h"
#include "export/aaf/AAFMultichannelRoads.h"
#include "model/ResultBlock.h"
#include "export/NeverClip.h"
#include "platform/Files.h"
#include "platform/ForkJoin.h"
#include "platform/NumConv.h"
#include "platform/Seams.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <memory>

// The slow-clip list the export's summary shows stays this short.
static constexpr size_t kLoopSlowClipsMax = 8;

// The slowest clips, longest first, for the export's summary.
static void LoopNoteSlowClip(const ResultBlock& block, double renderMs)
{
    ExportSlowClip c;
    c.renderMs = renderMs;
    c.name = block.name;
    c.lengthMs = Num::ToInt<int64_t>((double)block.duration * 1000.0);
    c.varispeed = std::fabs(block.pitchShift) > 0.0001f;
    std::vector<ExportSlowClip>& list = g_exportSlowClips;
    list.push_back(std::move(c));
    std::stable_sort(list.begin(), list.end(),
                     [](const ExportSlowClip& a, const ExportSlowClip& b) { return a.renderMs > b.renderMs; });
    if (list.size() > kLoopSlowClipsMax)
        list.resize(kLoopSlowClipsMax);
}

static std::string LoopFileName(const std::string& path)
{
    const size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// [SECTION] working values

// 64 factors of a curve of n points read at k/63 of its length, linear
// between points.
static float LoopCurveAt(const float* curve, int n, int k)
{
    const double x = (double)k / 63.0 * (double)(n - 1);
    const int i = std::clamp((int)std::floor(x), 0, n - 2);
    const double v = (double)curve[i] + ((double)curve[i + 1] - (double)curve[i]) * (x - (double)i);
    return std::isnan(v) ? 0.0f : (float)v;
}

static AAFClipAutomation LoopAutomation(const AAFExportRun& run, const ResultBlock& r)
{
    AAFClipAutomation a;
    auto startAtOne = [&]() {
        if (!a.present)
            std::fill(std::begin(a.factors), std::end(a.factors), 1.0f);
        a.present = true;
    };
    if (run.volumeAutomation) {
        if (r.hasIntGain) {
            for (int k = 0; k < AAFClipAutomation::kPoints; k++)
                a.factors[k] = std::clamp(LoopCurveAt(r.intGain.data(), 256, k), 0.0f, 1.0f);
            a.present = true;
        }
        if (r.hasFillGain) {
            startAtOne();
            for (int k = 0; k < AAFClipAutomation::kPoints; k++)
                a.factors[k] *= std::max(LoopCurveAt(r.fillGain.data(), 128, k), 0.0f);
        }
    }
    if (r.hasDeconGain) {
        startAtOne();
        for (int k = 0; k < AAFClipAutomation::kPoints; k++)
            a.factors[k] *= LoopCurveAt(r.deconGain.data(), 32, k);
    }
    return a;
}

static void LoopWorkingValues(const AAFExportRun& run, int i, const CachedAudio& audio, AAFClipWork& clip)
{
    const ResultBlock& r = (*run.blocks)[(size_t)i];
    clip.index = i;
    clip.block = &r;
    clip.audio = &audio;
    clip.frames = audio.frames;

    if (!audio.stereo)
        clip.renderMono = true;
    else
        clip.renderMono = !audio.streamed && (int64_t)audio.right.size() < clip.frames;
    // A streamed render keeps its right channel in pages, not in right.
    clip.holdsStereo = audio.stereo && (audio.streamed ? audio.SrcStereo() : !audio.right.empty());

    clip.deliveryTrack = r.track;
    auto lane = run.lanes.find(r.track);
    clip.lane = lane != run.lanes.end() ? &lane->second : nullptr;
    auto format = run.layoutFormat.find(r.track);
    clip.layoutFormat = format != run.layoutFormat.end() ? format->second : 0;
    auto first = run.firstTrack.find(r.track);
    clip.firstTrack = first != run.firstTrack.end() ? first->second : 0;
    clip.combined = first != run.firstTrack.end() && run.multichannel.trackChannels.count(clip.firstTrack) > 0;
    if (r.fmt != 0)
        clip.wantsStereo = !AAFLaneIsMono(clip.lane);
    else
        clip.wantsStereo = !AAFLaneIsMono(clip.lane) && AAFSeatTargets(clip.lane, Downmix::C, true).size() == 2;

    clip.gainFactor = 1.0f;
    clip.level = audio.gain * audio.levelGain * audio.eventGain;
    clip.groupKey = (int64_t)i << kAAFGroupKeyShift;
    clip.monoSuffix = clip.combined ? ".C" : "";

    clip.busLabel = AAFBusLabel(r, run.busNames ? *run.busNames : std::vector<std::string>());
    clip.baseName = AAFClipBaseName(r, run.printToken);

    // Fades in the block's own float arithmetic: 10 ms at 48 kHz is 480
    // frames, not the 479 a widened 0.01f would give.
    int64_t fadeIn = Num::ToInt<int64_t>((float)run.sampleRate * r.fadeIn);
    int64_t fadeOut = Num::ToInt<int64_t>((float)run.sampleRate * r.fadeOut);
    // Positions in doubles: an hour in is 172.8 million frames, past a float's whole numbers.
    int64_t start = run.startSamples +
                    Num::ToInt<int64_t>((double)run.sampleRate * ((double)r.startTime + (double)r.deconOffset));
    int64_t length = clip.frames;
    const int64_t n = AAFSnapFrame(run);
    if (n >= 1) {
        fadeIn = AAFSnapTo(fadeIn, n);
        fadeOut = AAFSnapTo(fadeOut, n);
        start = AAFSnapTo(start, n);
        length = AAFSnapTo(length, n);
    }
    clip.fadeIn = Num::ToInt<int32_t>((double)fadeIn);
    clip.fadeOut = Num::ToInt<int32_t>((double)fadeOut);
    clip.start = start;
    clip.length = length;
    clip.automation = LoopAutomation(run, r);

    clip.timeRef = (double)r.startTime + (double)r.deconOffset + run.startSeconds;
    clip.sourceTimeRef = (double)r.startTime + run.startSeconds;
    clip.ratio = AAFVarispeedRatio(r);
}

static const char* LoopRecipeIXML(const AAFExportRun& run, int i, const ResultBlock& r)
{
    if (run.recipesByBlock) {
        auto it = run.recipesByBlock->find(i);
        if (it != run.recipesByBlock->end() && !it->second.empty())
            return it->second.c_str();
    }
    if (run.recipesByEvent && r.eventIdx >= 0 && (size_t)r.eventIdx < run.recipesByEvent->size() &&
        !(*run.recipesByEvent)[(size_t)r.eventIdx].empty())
        return (*run.recipesByEvent)[(size_t)r.eventIdx].c_str();
    return nullptr;
}

// [SECTION] the loop

// Ends the call when any writer has noted a failure: every essence file
// written so far goes to the transaction, whose rollback removes it.
static bool LoopAbort(AAFExportRun& run)
{
    if (g_exportFailReason.empty())
        return false;
    if (g_exportCleanup) {
        for (const std::string& f : run.table.files)
            g_exportCleanup->TrackFile(f);
        for (const std::string& f : run.essencePaths)
            g_exportCleanup->TrackFile(f);
    }
    printf("[Export] AAF: aborting - %s\n", g_exportFailReason.c_str());
    return true;
}

static void LoopResetClipGlobals()
{
    g_exportClipRecipeIXML = nullptr;
    g_exportClipEQ = DeconEQ::Settings();
}

// [SECTION] clips on workers
//
// Each clip's essence depends on nothing but the clip: its files are the
// same whichever thread writes them, and its rows, plan entries, files and
// failure reason are kept with it (AAFClipOut) and handed to the run in
// block order, so the run ends as the loop one clip after another leaves
// it. A clip whose roads reach into the mixer (an evicted or streamed
// render, the source-native and layout roads) or that may hold a long
// source in memory is written on the export job's thread between batches.

int g_aafClipLoopParallelMin = 32;
unsigned g_aafClipLoopWorkersMax = 6;

namespace {

// Rendered frames past which a clip is written alone: its buffers then
// stay one clip's.
constexpr int64_t kLoopWorkerFramesMax = int64_t(1) << 23;
// Clips handed to the workers at a time; the checks for cancel and for a
// failure come between batches as between clips.
constexpr size_t kLoopBatchMax = 128;

// What the loop does after a clip: go on, stop (a cancel; the final check
// ends the call) or end the call (a failure, already reported).
enum class LoopNext { Go, Stop, Aborted };

struct LoopClip {
    int index = -1;
    double startMs = 0.0; // on the monotonic clock
    double renderMs = 0.0;
    bool noAudio = false;
    bool cancelled = false;   // not started: a cancel came first
    bool skipped = false;     // not started: an earlier clip failed
    bool abortCheck = false;  // the loop checks for a failure after it
    std::string failReason;   // the first reason its writers noted
    std::vector<std::pair<std::string, float>> lift; // its files' never-clip levels
    std::unique_ptr<AAFClipWork> work;
};

} // namespace

static double LoopNowMs()
{
    return (double)Seams::MonoNanos() / 1e6;
}

// Whether something other than a regular file is at the clip's source path.
static bool LoopSourceNotRegular(const ResultBlock& r)
{
    return Files::Exists(r.filepath) && !Files::IsRegularFile(r.filepath);
}

// Whether the clip's roads stay inside the clip: its render in memory, the
// stereo and mono roads only, and a source read short enough.
static bool LoopOnWorkers(const AAFExportRun& run, int i, const CachedAudio* audio)
{
    if (!audio || audio->evicted || audio->streamed || audio->frames > kLoopWorkerFramesMax)
        return false;
    const ResultBlock& r = (*run.blocks)[(size_t)i];
    if (run.sourceChannels) {
        if ((size_t)i < run.clips.size() && run.clips[(size_t)i].seatsResolved)
            return false;
    } else {
        auto format = run.layoutFormat.find(r.track);
        if (format != run.layoutFormat.end() && (format->second == 2 || format->second == 3))
            return false;
    }
    if (r.procMode == ProcMode::Fill && run.fillVirtual)
        return false; // the whole source
    if (run.handles && run.handleLength < 0.0f)
        return false;
    const double handle = run.handles ? std::max(0.0f, run.handleLength) : 0.0;
    const double seconds = (double)std::max(r.sourceDuration, r.duration) + 2.0 * handle;
    return seconds * (double)run.sampleRate <= (double)kLoopWorkerFramesMax;
}

// The roads of one prepared clip; its failure reason and its files' levels
// are kept with it.
static void LoopWriteClip(AAFExportRun& run, LoopClip& c)
{
    AAFClipWork& clip = *c.work;
    ExportLiftRun& lift = LiftRunForThisThread();
    const size_t liftFrom = lift.files.size();
    {
        ExportFailReasonScope failures;
        if (AAFMultichannelRoads(run, clip) || AAFRoadFillVirtual(run, clip)) {
            c.abortCheck = false;
        } else {
            if (!AAFRoadSourceHandles(run, clip))
                AAFRoadCachedRender(run, clip);
            c.abortCheck = true;
        }
        c.failReason = std::move(failures.reason);
    }
    c.lift.assign(lift.files.begin() + (ptrdiff_t)liftFrom, lift.files.end());
    lift.files.resize(liftFrom);
    c.renderMs = LoopNowMs() - c.startMs;
}

// Hands a clip over to the run as the loop one clip after another would
// leave it.
static LoopNext LoopTakeClip(AAFExportRun& run, LoopClip& c)
{
    if (c.cancelled) {
        NoteExportFailReason("cancelled");
        return LoopNext::Stop;
    }
    // Not started after an earlier clip failed: the check that would have
    // followed it ends the call.
    if (c.skipped)
        return LoopAbort(run) ? LoopNext::Aborted : LoopNext::Go;
    const ResultBlock& r = (*run.blocks)[(size_t)c.index];
    if (c.noAudio) {
        NoteExportFailReason("no audio for '" + r.name + "' (" + LoopFileName(r.filepath) + ")");
        LoopNoteSlowClip(r, c.renderMs);
        return LoopNext::Go;
    }
    AAFTakeClipOut(run, *c.work);
    ExportLiftRun& lift = LiftRunForThisThread();
    for (auto& f : c.lift)
        lift.files.push_back(std::move(f));
    NoteExportFailReason(c.failReason);
    c.work.reset();
    const bool aborted = c.abortCheck && LoopAbort(run);
    LoopNoteSlowClip(r, c.renderMs);
    return aborted ? LoopNext::Aborted : LoopNext::Go;
}

// Sets the clip's working values, or marks it without audio.
static void LoopPrepare(AAFExportRun& run, LoopClip& c, const CachedAudio* audio)
{
    const ResultBlock& r = (*run.blocks)[(size_t)c.index];
    if (!audio || audio->frames <= 0) {
        c.noAudio = true;
        c.renderMs = LoopNowMs() - c.startMs;
        return;
    }
    const char* recipe = LoopRecipeIXML(run, c.index, r);
    const DeconEQ::Settings eq =
        g_exportEssenceEQ.load() && audio->eqSettings.Active() ? audio->eqSettings : DeconEQ::Settings();
    g_exportClipRecipeIXML = recipe;
    g_exportClipEQ = eq;
    c.work = std::make_unique<AAFClipWork>();
    LoopWorkingValues(run, c.index, *audio, *c.work);
    c.work->recipeIXML = recipe;
    c.work->eq = eq;
}

// One clip on the export job's thread, from start to hand-over.
static LoopNext LoopOneClip(AAFExportRun& run, int i)
{
    const size_t n = run.blocks->size();
    g_exportClipsTotal.store((int32_t)n);
    g_exportClipsDone.store((int32_t)i);
    if (g_exportCancel.load()) {
        NoteExportFailReason("cancelled");
        return LoopNext::Stop;
    }
    const ResultBlock& r = (*run.blocks)[(size_t)i];
    // A FIFO, a device or the like at the source's path is never read
    // (the readers open only regular files; libsndfile would wait on it
    // for ever): the clip cannot be delivered as it was cast.
    if (LoopSourceNotRegular(r)) {
        NoteExportFailReason("the source of '" + r.name + "' cannot be read - " + LoopFileName(r.filepath) +
                             " is not a regular file");
        return LoopNext::Stop;
    }
    LoopClip c;
    c.index = i;
    c.startMs = LoopNowMs();
    const CachedAudio* audio = AAFRenderedAudio(run, i);
    // A block the residency upkeep evicted is rendered again, never taken as silence.
    CachedAudio restored;
    if (audio && audio->evicted && run.mixer) {
        restored = *audio;
        run.mixer->LoadEvictedSamples(restored, r, run.sampleRate, false);
        restored.evicted = false;
        audio = &restored;
    }
    LoopPrepare(run, c, audio);
    if (!c.noAudio)
        LoopWriteClip(run, c);
    return LoopTakeClip(run, c);
}

// A batch of clips that stay inside themselves, on up to workers threads
// (the export job's thread among them) taking them in block order, then
// handed over in that order.
static LoopNext LoopBatch(AAFExportRun& run, const std::vector<int>& batch, unsigned workers)
{
    const size_t n = run.blocks->size();
    std::vector<LoopClip> clips(batch.size());
    for (size_t k = 0; k < batch.size(); k++) {
        LoopClip& c = clips[k];
        c.index = batch[k];
        LoopPrepare(run, c, AAFRenderedAudio(run, c.index));
    }
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    const int32_t role = LiftRoleForThisThread();
    const size_t threads = std::min<size_t>(workers, clips.size());
    std::vector<WavWriterTimes> times(threads);
    ForkJoin(threads, [&](size_t k) {
        // A worker gathers the never-clip levels as the export job's thread does.
        const bool own = k != 0;
        const int32_t savedRole = LiftRoleForThisThread();
        if (own)
            LiftRoleForThisThread() = role;
        const WavWriterTimes savedTimes = WavWriterTimesForThisThread();
        WavWriterTimesForThisThread() = WavWriterTimes{};
        for (size_t j; (j = next.fetch_add(1)) < clips.size();) {
            LoopClip& c = clips[j];
            if (g_exportCancel.load()) {
                c.cancelled = true;
                continue;
            }
            // After a failure the loop ends at the next check: no later clip starts.
            if (failed.load()) {
                c.skipped = true;
                continue;
            }
            g_exportClipsTotal.store((int32_t)n);
            g_exportClipsDone.store((int32_t)c.index);
            c.startMs = LoopNowMs();
            if (c.noAudio) {
                failed.store(true);
                continue;
            }
            LoopWriteClip(run, c);
            if (!c.failReason.empty())
                failed.store(true);
        }
        times[k] = WavWriterTimesForThisThread();
        WavWriterTimesForThisThread() = savedTimes;
        if (own)
            LiftRoleForThisThread() = savedRole;
    });
    WavWriterTimes& mine = WavWriterTimesForThisThread();
    for (const WavWriterTimes& t : times) {
        mine.writeMs += t.writeMs;
        mine.postWriteMs += t.postWriteMs;
    }
    for (size_t k = 0; k < clips.size(); k++) {
        const LoopNext next = LoopTakeClip(run, clips[k]);
        if (next == LoopNext::Go)
            continue;
        // What the later clips wrote is the run's too, removed with the rest.
        for (size_t j = k + 1; j < clips.size(); j++)
            if (clips[j].work)
                for (const std::string& path : clips[j].work->out.written)
                    if (run.essenceSeen.insert(path).second) {
                        run.essencePaths.push_back(path);
                        if (g_exportCleanup)
                            g_exportCleanup->TrackFile(path);
                    }
        return next;
    }
    return LoopNext::Go;
}

bool AAFClipLoop(AAFExportRun& run)
{
    const size_t n = run.blocks ? run.blocks->size() : 0;
    std::vector<int> candidates;
    for (size_t bi = 0; bi < n; bi++)
        if (AAFClipCandidate(run, (int)bi))
            candidates.push_back((int)bi);
    const unsigned workers = std::min(Seams::HardwareThreads(), g_aafClipLoopWorkersMax);
    const bool parallel = workers >= 2 && candidates.size() >= (size_t)std::max(g_aafClipLoopParallelMin, 2);

    LoopNext next = LoopNext::Go;
    std::vector<int> batch;
    for (size_t k = 0; next == LoopNext::Go && k < candidates.size(); k++) {
        const int i = candidates[k];
        // A clip whose source is no regular file ends the loop on this thread, after the clips before it.
        const bool onWorkers = parallel && LoopOnWorkers(run, i, AAFRenderedAudio(run, i)) &&
                               !LoopSourceNotRegular((*run.blocks)[(size_t)i]);
        if (onWorkers) {
            batch.push_back(i);
            if (batch.size() < kLoopBatchMax && k + 1 < candidates.size())
                continue;
        }
        if (!batch.empty()) {
            if (g_exportCancel.load()) {
                g_exportClipsTotal.store((int32_t)n);
                g_exportClipsDone.store((int32_t)batch.front());
                NoteExportFailReason("cancelled");
                next = LoopNext::Stop;
                break;
            }
            next = LoopBatch(run, batch, workers);
            batch.clear();
        }
        if (next == LoopNext::Go && !onWorkers)
            next = LoopOneClip(run, i);
    }

    LoopResetClipGlobals();
    if (next == LoopNext::Aborted || LoopAbort(run))
        return false;
    if (run.table.files.empty()) {
        NoteExportFailReason("no clips were written - nothing in range, or every essence write failed");
        return false;
    }
    const size_t rows = run.table.Rows();
    if (run.multichannel.groupKeys.size() < rows)
        run.multichannel.groupKeys.resize(rows, -1);
    if (run.multichannel.seats.size() < rows)
        run.multichannel.seats.resize(rows, 0);
    return true;
}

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
#include "platform/Files.h"
#include "platform/NumConv.h"
#include "platform/Seams.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

// The slow-clip list the export's summary shows stays this short.
static constexpr size_t kLoopSlowClipsMax = 8;

// Times one clip from its start to every way out of it.
struct LoopClipClock {
    const ResultBlock& block;
    uint64_t startNs;

    explicit LoopClipClock(const ResultBlock& b) : block(b), startNs(Seams::MonoNanos()) {}
    ~LoopClipClock()
    {
        ExportSlowClip c;
        c.renderMs = (double)(Seams::MonoNanos() - startNs) / 1e6;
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
    LoopClipClock(const LoopClipClock&) = delete;
    LoopClipClock& operator=(const LoopClipClock&) = delete;
};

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

bool AAFClipLoop(AAFExportRun& run)
{
    const size_t n = run.blocks ? run.blocks->size() : 0;
    for (size_t bi = 0; bi < n; bi++) {
        const int i = (int)bi;
        if (!AAFClipCandidate(run, i))
            continue;
        const ResultBlock& r = (*run.blocks)[bi];
        g_exportClipsTotal.store((int32_t)n);
        g_exportClipsDone.store((int32_t)i);
        if (g_exportCancel.load()) {
            NoteExportFailReason("cancelled");
            break;
        }
        // A FIFO, a device or the like at the source's path is never read
        // (the readers open only regular files; libsndfile would wait on it
        // for ever): the clip cannot be delivered as it was cast.
        if (Files::Exists(r.filepath) && !Files::IsRegularFile(r.filepath)) {
            NoteExportFailReason("the source of '" + r.name + "' cannot be read - " + LoopFileName(r.filepath) +
                                 " is not a regular file");
            break;
        }
        LoopClipClock clock(r);
        const CachedAudio* audio = AAFRenderedAudio(run, i);
        // A block the residency upkeep evicted is rendered again, never taken as silence.
        CachedAudio restored;
        if (audio && audio->evicted && run.mixer) {
            restored = *audio;
            run.mixer->LoadEvictedSamples(restored, r, run.sampleRate, false);
            restored.evicted = false;
            audio = &restored;
        }
        if (!audio || audio->frames <= 0) {
            NoteExportFailReason("no audio for '" + r.name + "' (" + LoopFileName(r.filepath) + ")");
            continue;
        }

        g_exportClipRecipeIXML = LoopRecipeIXML(run, i, r);
        g_exportClipEQ = g_exportEssenceEQ.load() && audio->eqSettings.Active() ? audio->eqSettings
                                                                                : DeconEQ::Settings();
        AAFClipWork clip;
        LoopWorkingValues(run, i, *audio, clip);

        if (AAFMultichannelRoads(run, clip))
            continue;
        if (AAFRoadFillVirtual(run, clip))
            continue;
        if (!AAFRoadSourceHandles(run, clip))
            AAFRoadCachedRender(run, clip);
        if (LoopAbort(run)) {
            LoopResetClipGlobals();
            return false;
        }
    }

    LoopResetClipGlobals();
    if (LoopAbort(run))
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

/*
 * Reads a sound's waveform and regions on one background thread, and plays library hits or turns
 * them into one playable file. A request either fills g_wave from the peak cache or starts a
 * WaveJob. The reader writes only into that job and raises done last, and the per-frame poll then
 * joins the thread and moves the result into g_wave and the cache, so neither needs a lock.
 * Auditions load samples into memory and hand them to the mixer's preview. Hits with two or more
 * members take separate paths through MultiMonoAssembly, and the rest are opened by path.
 */
#include "ui/inspector/FindActions.h"
#include "model/SoundFile.h"

#include "audio/cache/AudioMixerState.h"
#include "audio/cache/PeakOverview.h"
#include "audio/stream/SourceFile.h"
#include "library/ChannelInterpretation.h"
#include "library/MultiMonoAssembly.h"
#include "model/FileResolver.h"
#include "model/MainWindowHooks.h"
#include "model/UIState.h"
#include "platform/Files.h"
#include "platform/NumConv.h"
#include "platform/UserDirs.h"

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <unistd.h>

bool g_materialFocus = false;
FindHit g_findDragHit;
float g_materialRectMin[2] = {0.0f, 0.0f};
// The maximum starts below the minimum, so even an inclusive test finds no point inside until the
// panel publishes a real rectangle.
float g_materialRectMax[2] = {-1.0f, -1.0f};
MaterialWave g_wave;
std::shared_ptr<WaveJob> g_waveJob;
Worker g_waveWorker("waveform reader");
std::unordered_map<std::string, CachedPeaks> g_peakCache;

// Both limits must hold. A 10 s file with 4 regions totalling 6 s gives 0.6 covered and 0.4 per
// second, so it is sparse; 30 short regions give 3 per second, so it is not.
bool RegionsSparse(const std::vector<AudioEventRegion>& regions, float duration)
{
    // Written as a negation so that a NaN duration is refused too. A file without regions does not
    // count as sparse.
    if (!(duration > 0.01f) || regions.empty())
        return false;
    double covered = 0.0;
    // A region that ends before it starts adds nothing instead of reducing the total.
    for (const AudioEventRegion& r : regions)
        covered += std::max(0.0f, r.end - r.start);
    return covered / duration <= 0.8 && (double)regions.size() / duration <= 2.5;
}

// Runs on the reader thread and touches only the job. Failure is reported by leaving peaks empty,
// which MaterialPollWave takes as no result.
void MaterialReadWave(WaveJob& job)
{
    // An exception must not skip the final store of done, or the poll would wait for this job
    // forever. If detection throws, the peaks are already in the job and are shown without
    // regions.
    try {
        SourceFile f;
        if (!f.Open(job.path) || f.channels > 64 || f.rate <= 0 || f.frames <= 0) {
            job.done.store(true);
            return;
        }
        job.sampleRate = f.rate;
        job.duration = (float)((double)f.frames / (double)f.rate);
        PeakOverview::Options opt;
        opt.slices = kWavePeaks;
        opt.normalise = true;
        opt.cancel = &job.cancel;
        PeakOverview::Result r;
        const bool ok = PeakOverview::Read(f, opt, r);
        f.Close();
        if (!ok || job.cancel.load()) {
            job.done.store(true);
            return;
        }
        job.peaks = std::move(r.peak);
        job.regions = DetectAudioEvents(job.path, job.duration, &job.cancel);
    } catch (...) {
    }
    // Stored last because this atomic store publishes the fields written before it: once the UI
    // thread loads true it may read them without a lock.
    job.done.store(true);
}

// Replaces the whole struct, so marks, view range and mark length also return to their defaults.
// The path is set at once because the poll compares a finished job against it.
static void ResetWave(const std::string& path, float duration)
{
    MaterialWave fresh;
    fresh.path = path;
    fresh.duration = duration;
    g_wave = std::move(fresh);
}

void MaterialStopWave()
{
    g_waveWorker.Stop();
}

// Returns early only for a waveform that is ready. Asking again for a path still being read
// cancels that read and starts over, so this belongs on a change of hit and not in every frame.
void MaterialRequestWave(const std::string& path, float duration)
{
    if (g_wave.path == path && g_wave.ready)
        return;
    ResetWave(path, duration);
    // Cached peaks are used only while the regions are cached too: detecting
    // them afresh reads up to 300 s of audio, which belongs on the reader.
    auto cached = g_peakCache.find(path);
    bool regionsKnown = false;
    if (cached != g_peakCache.end()) {
        // The lock covers just the lookup and is released before DetectAudioEvents is called
        // below.
        std::lock_guard<std::mutex> lock(g_detectCacheMtx);
        regionsKnown = g_detectCache.count(path) != 0;
    }
    if (regionsKnown) {
        g_wave.peaks = cached->second.peaks;
        g_wave.duration = cached->second.duration;
        g_wave.sampleRate = cached->second.sampleRate;
        g_wave.regions = DetectAudioEvents(path, g_wave.duration);
        g_wave.sparse = RegionsSparse(g_wave.regions, g_wave.duration);
        g_wave.ready = true;
        g_wave.viewStart = 0.0f;
        g_wave.viewEnd = g_wave.duration;
        return;
    }
    // The old reader checks its cancel flag between blocks, so this join is short.
    MaterialStopWave();
    // The job is shared by g_waveJob and both lambdas, so it lives until the last of them lets go.
    auto job = std::make_shared<WaveJob>();
    job->path = path;
    g_waveJob = job;
    if (!g_waveWorker.Start([job]() { MaterialReadWave(*job); }, [job]() { job->cancel.store(true); }))
        g_waveJob.reset(); // no reader: the strip stays empty rather than waiting forever
}

void MaterialPollWave()
{
    if (!g_waveJob || !g_waveJob->done.load())
        return;
    // Taken out before the checks below, so a rejected result is not examined again on the next
    // frame.
    std::shared_ptr<WaveJob> job = std::move(g_waveJob);
    g_waveJob.reset();
    g_waveWorker.Join(); // the reader has raised done and is returning
    // The path differs when a cached file was chosen while this read was running; its result must
    // not overwrite the waveform now shown.
    if (job->cancel.load() || job->peaks.empty() || job->path != g_wave.path)
        return;
    // At 24 entries a new path evicts whichever entry the map happens to iterate first, not the
    // oldest. A path already present is overwritten without evicting.
    if (g_peakCache.size() >= (size_t)kPeakCacheMax && !g_peakCache.count(job->path))
        g_peakCache.erase(g_peakCache.begin());
    // The cache gets its copy before the next line moves the peaks away.
    g_peakCache[job->path] = CachedPeaks{job->peaks, job->duration, job->sampleRate};
    g_wave.peaks = std::move(job->peaks);
    g_wave.regions = std::move(job->regions);
    g_wave.duration = job->duration;
    g_wave.sampleRate = job->sampleRate;
    g_wave.sparse = RegionsSparse(g_wave.regions, g_wave.duration);
    g_wave.ready = true;
    g_wave.viewStart = 0.0f;
    g_wave.viewEnd = g_wave.duration;
}

// The request comes first: a change of path resets the marks and the view, so a range marked in
// another file cannot be applied to this hit. Marks count only when they are more than 2 ms apart.
void FindAudition(const FindHit& hit)
{
    MaterialRequestWave(hit.path, hit.duration);
    const bool shown = g_wave.path == hit.path;
    if (shown && g_wave.markIn >= 0.0f && g_wave.markOut > g_wave.markIn + 0.002f) {
        MaterialPlayRange(hit, g_wave.markIn, g_wave.markOut - g_wave.markIn);
        return;
    }
    MaterialPlayRange(hit, shown ? g_wave.viewStart : 0.0f, 20.0f);
}

// Both branches load at most 20 s and play nothing when a file cannot be read or fewer than 17
// frames remain. A start that is not finite counts as 0.
void MaterialPlayRange(const FindHit& hit, float start, float length)
{
    if (!(length > 0.005f))
        return;
    const double from = std::isfinite(start) ? std::max(0.0, (double)start) : 0.0;
    const double span = std::min((double)length, 20.0);
    if (hit.members.size() >= 2) {
        SF_INFO info;
        {
            SoundFileReader first(hit.members[0].path);
            if (!first.sf)
                return;
            info = first.info;
        }
        if (info.samplerate < 1)
            return;
        std::vector<float> samples;
        int rate = 0;
        const int64_t frames = MultiMonoAssembly::ReadSetInterleaved(
            hit.members, from, Num::ToI64(std::floor((double)info.samplerate * span)), samples, rate);
        if (frames < 17)
            return;
        std::vector<Downmix::Role> map;
        for (const MultiMonoAssembly::Member& m : hit.members)
            map.push_back((Downmix::Role)m.role);
        mixer.PlayPreviewMulti(std::move(samples), rate, (int)hit.members.size(), &map);
        return;
    }

    SoundFileReader file(hit.path);
    SNDFILE* sf = file.sf;
    const SF_INFO& info = file.info;
    if (!sf)
        return;
    if (info.channels < 1 || info.channels > 64 || info.samplerate <= 0 || info.frames <= 0)
        return;
    const int channels = info.channels;
    std::vector<Downmix::Role> map;
    // A mono file needs no roles. Above 16 channels the map stays empty, which leads to the mono
    // mix below.
    if (channels >= 2 && channels <= 16) {
        int interp = 0;
        {
            std::lock_guard<std::mutex> lock(Downmix::g_interpretMtx);
            auto it = Downmix::g_interpretByPath.find(hit.path);
            if (it != Downmix::g_interpretByPath.end())
                interp = it->second;
        }
        Downmix::Layout layout = Downmix::ResolveFile(sf, hit.path, channels, Downmix::g_fallbackOrder.load(),
                                                      interp, nullptr);
        // Roles are used only when the layout gives one for each channel; otherwise the channels
        // are averaged.
        if (layout.known && !layout.ambisonic && !layout.discrete && layout.roles.size() == (size_t)channels)
            map = layout.roles;
    }
    const int64_t first = Num::ToI64(std::floor(from * info.samplerate));
    if (first >= info.frames)
        return;
    // Limited to what is left of the file: from 7 s in a 10 s file at 48000 Hz, a 20 s span asks
    // for 960000 frames and gets 144000.
    int64_t count = std::min<int64_t>(Num::ToI64(std::floor(span * info.samplerate)), info.frames - first);
    if (count <= 16)
        return;
    std::vector<float> samples((size_t)count * (size_t)channels);
    sf_count_t got = 0;
    if (sf_seek(sf, first, SEEK_SET) >= 0)
        got = sf_readf_float(sf, samples.data(), count);
    // A failed seek leaves got at 0 and ends here as well.
    if (got < 1)
        return;
    // After a short read the unread, zero-filled tail is cut off so it is not played as silence.
    samples.resize((size_t)got * (size_t)channels);
    if (channels >= 2 && map.empty()) {
        std::vector<float> mono((size_t)got);
        for (sf_count_t f = 0; f < got; f++) {
            float s = 0.0f;
            for (int c = 0; c < channels; c++)
                s += samples[(size_t)f * (size_t)channels + (size_t)c];
            mono[(size_t)f] = s / (float)channels;
        }
        mixer.PlayPreviewMulti(std::move(mono), info.samplerate, 1, nullptr);
        return;
    }
    mixer.PlayPreviewMulti(std::move(samples), info.samplerate, channels, map.empty() ? nullptr : &map);
}

// A single file calls back before this function returns; a set calls back later, from the busy
// job's completion, or not at all if the job fails. Callers must therefore capture by value and
// check their state again in the callback.
void FindWithFile(const FindHit& hit, std::function<void(const FindHit&, const std::string&)> callback)
{
    if (hit.members.size() < 2) {
        callback(hit, hit.path);
        return;
    }
    if (EditBlockedByWorker()) // says why on the status line for 3 s
        return;
    const std::string content = GetUserContentDir();
    if (content.empty()) {
        StatusAttention("Could not prepare " + hit.name + " - no folder for it");
        return;
    }
    const std::string folder = content + "/Multichannel";
    struct Shared {
        std::string path;
        std::string error;
    };
    // Written by the job before it stores busyFinished and read by the completion, so both lambdas
    // hold it.
    auto shared = std::make_shared<Shared>();
    std::vector<MultiMonoAssembly::Member> members = hit.members;
    const std::string name = hit.name;
    StartBusyWork("Preparing multichannel\u2026", [shared, members, folder, name]() {
        try {
            shared->path = MultiMonoAssembly::Assemble(members, folder, name, shared->error, &ui.busyCancel);
        } catch (...) {
            shared->path.clear();
            shared->error = "could not write the file";
        }
        ui.busyFinished.store(true);
    }, true, 1.0f);
    if (!ui.busyRunning.load())
        return;
    ui.busyCompletion = [shared, hit, callback]() {
        if (shared->path.empty()) {
            if (shared->error != "cancelled")
                StatusAttention("Could not prepare " + hit.name + " - " + shared->error);
            return;
        }
        FindHit copy = hit;
        copy.path = shared->path;
        copy.fileId = GetFileResolver().Acquire(shared->path).id;
        // Without members the copy counts as a single file, so playing it or passing it here again
        // uses the assembled path directly.
        copy.members.clear();
        callback(copy, shared->path);
    };
}

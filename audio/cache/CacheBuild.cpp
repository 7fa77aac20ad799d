// The full cache build: every result rendered on up to six workers into
// private vectors, landed under one lock, then the gains balanced across the
// session. Also the per-event block swap with its handover tails, and eviction.
#include "audio/cache/AudioMixerState.h"

#include "dsp/LUFSMeter.h"
#include "model/Engine.h"
#include "model/MainWindowHooks.h"
#include "model/RenderCacheServices.h"
#include "model/UIState.h"
#include "platform/NumConv.h"
#include "platform/Seams.h"
#include "platform/Worker.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <memory>

namespace Paged {
std::atomic<int32_t> BuildersActive{0};
}

namespace {

constexpr int kMaxWorkers = 6;
constexpr float kDefaultFadeIn = 0.04f;
constexpr float kDefaultFadeOut = 0.05f;

} // namespace

void RecountBusRows()
{
    TrackLayout& lay = eng.trackLayout;
    const int buses = std::clamp(lay.busCount, 0, TrackLayout::kMaxBuses);
    for (int b = 0; b < buses; b++)
        lay.buses[b].tracks = 0;
    for (const ResultBlock& r : eng.results.View()) // read only: marks nothing for undo
        if (r.group >= 0 && r.group < buses)
            lay.buses[r.group].tracks = std::max(lay.buses[r.group].tracks, r.groupTrack + 1);
}

namespace {

// Moves the running EQ of one block into its successor, so filters keep
// their memory across a re-render.
void TakeRunningEQ(CachedAudio& to, CachedAudio& from)
{
    if (from.eqStates.size() < (size_t)CachedAudio::kEQChannels)
        return;
    to.eqSettings = from.eqSettings;
    to.eqTarget = from.eqTarget;
    to.eqTargetGen = from.eqTargetGen;
    to.eqRun = from.eqRun;
    to.eqAppliedGen = from.eqAppliedGen;
    to.eqActive = from.eqActive;
    to.eqStates = std::move(from.eqStates);
    to.eqNextFrame = from.eqNextFrame;
}

// Workers of a build: two cores stay free for the UI and audio threads.
int BuildWorkerCount(int count)
{
    const int c = (int)Seams::HardwareThreads();
    const int byCores = c < 4 ? 1 : c - 2;
    return std::max(1, std::min({kMaxWorkers, byCores, count}));
}

} // namespace

void AudioMixerState::MakeBlocksParallel(int count, const BlockWorker& worker,
                                         std::vector<std::vector<CachedAudio>>& outputs,
                                         const std::atomic<bool>* cancel, std::atomic<int32_t>* progress)
{
    outputs.clear();
    if (count < 1)
        return;
    outputs.resize((size_t)count);
    std::atomic<int> next{0};
    std::atomic<int> done{0};
    std::mutex errorMutex;
    std::exception_ptr error;
    auto loop = [&]() {
        Paged::BuildersActive.fetch_add(1);
        for (;;) {
            const int i = next.fetch_add(1);
            if (i >= count)
                break;
            if (cancel && cancel->load(std::memory_order_relaxed))
                continue;
            try {
                worker(i, &outputs[(size_t)i]);
            } catch (...) {
                std::lock_guard<std::mutex> lock(errorMutex);
                if (!error)
                    error = std::current_exception();
            }
            const int d = done.fetch_add(1) + 1;
            if (progress)
                progress->store(d);
        }
        Paged::BuildersActive.fetch_sub(1);
    };

    const int workers = BuildWorkerCount(count);
    std::vector<std::unique_ptr<Worker>> threads;
    for (int k = 1; k < workers; k++) {
        threads.push_back(std::make_unique<Worker>("block builder"));
        if (!threads.back()->Start(loop)) {
            threads.pop_back();
            break; // carry on with the threads already running
        }
    }
    loop();
    for (std::unique_ptr<Worker>& t : threads)
        t->Join();
    if (error)
        std::rethrow_exception(error);
}

AudioMixerState::DeliveryMonitorAudio AudioMixerState::TakeDeliveryMonitorLocked()
{
    deliveryMonitorOn = false;
    DeliveryMonitorAudio taken = std::move(deliveryMonitor);
    deliveryMonitor = DeliveryMonitorAudio();
    return taken;
}

void AudioMixerState::SetDeliveryMonitor(std::vector<CachedAudio>&& comps, std::vector<float>&& fadeIns,
                                         std::vector<float>&& fadeOuts, const std::vector<uint8_t>& replaced)
{
    DeliveryMonitorAudio next;
    next.blocks = std::move(comps);
    next.fadeIn = std::move(fadeIns);
    next.fadeOut = std::move(fadeOuts);
    DeliveryMonitorAudio old;
    {
        std::lock_guard<std::mutex> lock(cacheMutex);
        // The mask is per block of the cache as it is now, so it is built
        // under the lock that keeps the cache from changing shape.
        next.hidden.assign(blocks.size(), 0);
        for (size_t i = 0; i < blocks.size(); i++) {
            const int32_t r = blocks[i].resultIndex;
            if (r >= 0 && (size_t)r < replaced.size() && replaced[(size_t)r])
                next.hidden[i] = 1;
        }
        old = std::move(deliveryMonitor);
        deliveryMonitor = std::move(next);
        deliveryMonitorOn = true;
    }
}

void AudioMixerState::ClearDeliveryMonitor()
{
    DeliveryMonitorAudio old;
    {
        std::lock_guard<std::mutex> lock(cacheMutex);
        old = TakeDeliveryMonitorLocked();
    }
}

void AudioMixerState::BeginBuildCache(int rate, int expectedBlocks)
{
    cacheReady = false;
    blockCount = 0;
    buildProgress = 0;
    std::vector<CachedAudio> old;
    DeliveryMonitorAudio monitor;
    {
        std::lock_guard<std::mutex> lock(cacheMutex);
        monitor = TakeDeliveryMonitorLocked();
        sampleRate = rate;
        limiterAttack = 1.0f - std::exp(-1.0f / (0.002f * (float)rate));
        limiterRelease = 1.0f - std::exp(-1.0f / (0.2f * (float)rate));
        limiterEnv = 0.0f;
        // The old blocks are freed after the lock, never under it.
        old.swap(blocks);
        DropBlockIndexLocked();
        blocks.reserve(expectedBlocks > 0 ? (size_t)expectedBlocks : 256);
        blockFadeIn.clear();
        blockFadeOut.clear();
        std::lock_guard<std::mutex> lock2(missingMutex);
        missingSources.clear();
    }
}

void AudioMixerState::EvictBlock(CachedAudio& b)
{
    std::vector<float>().swap(b.left);
    std::vector<float>().swap(b.right);
    std::vector<std::vector<float>>().swap(b.nativeChannels);
    b.memStream.reset();
    b.memNative.reset();
    b.nativeLoaded = false;
    b.evicted = true;
}

void AudioMixerState::CacheBlocks(LayerList& results, int rate, const float* eventGains,
                                  int eventCount, const SyncEvent* events, ScaleType scaleType, int scaleRoot,
                                  const std::atomic<bool>* cancel, std::atomic<int32_t>* progress)
{
    const int n = (int)results.size();
    const double t = rate >= 1 ? (double)playhead / (double)rate : 0.0;
    const double winLo = t - 1.5 * residencyWindow;
    const double winHi = t + 1.5 * residencyWindow;

    auto worker = [&](int i, std::vector<CachedAudio>* out) {
        CacheOneBlock(results[(size_t)i], i, rate, eventGains, eventCount, events, scaleType, scaleRoot, out);
        if (!evictDuringBuild)
            return;
        for (CachedAudio& b : *out) {
            if (b.evicted || (b.streamed && b.stream) || b.resultIndex < 0 || b.isScatterMix)
                continue;
            if (winLo < (double)b.start + b.duration && (double)b.start < winHi)
                continue;
            // Far from the playhead: keep its levels, give the samples up.
            if (b.loudness < -900.0f) {
                const bool rightOk = b.right.empty() || b.right.size() >= (size_t)b.frames;
                if (b.left.size() >= (size_t)b.frames && rightOk)
                    MeasureBlockLevel(b.left.data(), b.stereo && !b.right.empty() ? b.right.data() : nullptr,
                                      b.frames, rate, b.loudness, b.peak);
            }
            EvictBlock(b);
        }
    };

    std::vector<std::vector<CachedAudio>> outputs;
    std::exception_ptr error;
    try {
        MakeBlocksParallel(n, worker, outputs, cancel, progress);
    } catch (...) {
        error = std::current_exception();
    }

    LandBlocks(outputs, results);
    outputs.clear();
    if (error)
        std::rethrow_exception(error);
}

void AudioMixerState::LandBlocks(std::vector<std::vector<CachedAudio>>& outputs,
                                 const LayerList& results)
{
    // One short lock, in result order; the blocks are moved, never copied.
    std::lock_guard<std::mutex> lock(cacheMutex);
    for (size_t i = 0; i < outputs.size() && i < results.size(); i++) {
        for (CachedAudio& b : outputs[i]) {
            blockFadeIn.push_back(results[i].fadeIn);
            blockFadeOut.push_back(results[i].fadeOut);
            blocks.push_back(std::move(b));
        }
    }
    blockCount = (int32_t)blocks.size();
}

void AudioMixerState::BalanceEventPower(std::vector<float>& g, const std::vector<EventPowerShare>& shares)
{
    // An event's layers together never exceed the power of one layer at unity.
    int maxEvent = -1;
    for (const EventPowerShare& s : shares)
        maxEvent = std::max(maxEvent, s.eventIndex);
    if (maxEvent < 0)
        return;
    std::vector<double> power((size_t)maxEvent + 1, 0.0);
    const size_t count = std::min(g.size(), shares.size());
    for (size_t i = 0; i < count; i++) {
        const EventPowerShare& s = shares[i];
        if (s.eventIndex >= 0 && s.sounds && !s.scatter)
            power[(size_t)s.eventIndex] += (double)g[i] * g[i];
    }
    for (size_t i = 0; i < count; i++) {
        const EventPowerShare& s = shares[i];
        if (s.eventIndex >= 0 && !s.scatter && power[(size_t)s.eventIndex] > 1.0)
            g[i] *= (float)(1.0 / std::sqrt(power[(size_t)s.eventIndex]));
    }
}

void AudioMixerState::FinalizeBuildCache(bool full)
{
    // Every block starts from its base gain, edited or not: a re-rendered or
    // restored block comes back at its base gain, and balancing it against
    // gains that already carry the headroom would make it jump in level.
    const size_t count = blocks.size();
    std::vector<float> g(count);
    for (size_t i = 0; i < count; i++)
        g[i] = blocks[i].baseGain;

    LevelScatterClouds();

    std::vector<EventPowerShare> shares(count);
    for (size_t i = 0; i < count; i++) {
        const CachedAudio& b = blocks[i];
        shares[i] = {b.eventIndex, !b.muted, b.isScatterMix};
    }
    BalanceEventPower(g, shares);

    // Session headroom: the loudest moment of the summed peaks stays under
    // the master's limit.
    float headroom = 1.0f;
    if (full) {
        double t0 = 1e9, t1 = -1e9;
        for (const CachedAudio& b : blocks) {
            if (b.muted)
                continue;
            t0 = std::min(t0, (double)b.start);
            t1 = std::max(t1, (double)b.start + b.duration);
        }
        if (t1 > t0) {
            struct Edge {
                double at;
                double value;
            };
            std::vector<Edge> starts, ends;
            for (size_t i = 0; i < count; i++) {
                const CachedAudio& b = blocks[i];
                if (b.muted || !(b.duration > 0.0f))
                    continue;
                b.CheckOverviewMax();
                const float p = std::max(0.001f, b.overviewMax);
                const int bus = std::clamp(b.bus, 0, kMaxBuses - 1);
                const double v = (double)g[i] * b.levelGain * b.eventGain * busGain[bus] * p;
                starts.push_back({(double)b.start, v});
                ends.push_back({(double)b.start + b.duration, v});
            }
            auto byTime = [](const Edge& a, const Edge& b) { return a.at < b.at; };
            std::sort(starts.begin(), starts.end(), byTime);
            std::sort(ends.begin(), ends.end(), byTime);
            size_t si = 0, ei = 0;
            double sum = 0.0, loudest = 0.0;
            for (int64_t k = 0;;) {
                const double t = t0 + (double)k * 0.02;
                if (!(t < t1))
                    break;
                bool changed = false;
                while (si < starts.size() && t >= starts[si].at) {
                    sum += starts[si++].value;
                    changed = true;
                }
                while (ei < ends.size() && t >= ends[ei].at) {
                    sum -= ends[ei++].value;
                    changed = true;
                }
                if (changed)
                    loudest = std::max(loudest, sum);
                if (si == starts.size() && ei == ends.size())
                    break;
                // Nothing changes between edges: go straight to the step of
                // the next one, so long blocks cost nothing.
                const double edge = std::min(si < starts.size() ? starts[si].at : 1e300,
                                             ei < ends.size() ? ends[ei].at : 1e300);
                int64_t kn = std::max<int64_t>(k + 1, Num::CeilToInt<int64_t>((edge - t0) / 0.02) - 1);
                while (t0 + (double)kn * 0.02 < edge && t0 + (double)kn * 0.02 < t1)
                    kn++;
                k = kn;
            }
            const double limit = 0.7 / std::max(masterGain.Get(), 0.1f);
            headroom = loudest > limit ? (float)(limit / loudest) : 1.0f;
        }
        sessionHeadroom = headroom;
    }
    // An edit keeps the last full build's factor even when its own sum would
    // pick another: the rest of the session does not change level under an
    // edit, and the monitor limiter catches a rare over until the next build.
    if (!full)
        headroom = sessionHeadroom;
    if (headroom != 1.0f)
        for (float& x : g)
            x *= headroom;

    {
        std::lock_guard<std::mutex> lock(cacheMutex);
        if (blocks.size() == count)
            for (size_t i = 0; i < count; i++)
                blocks[i].gain = g[i];
    }
    RefreshBlockIndex(); // built again only when the list outgrew it
    RequestDeconEQ();
    cacheGen++;
    cacheReady = true;
}

void AudioMixerState::SwapEventBlocks(int eventIndex, std::vector<CachedAudio>&& newBlocks,
                                      const std::vector<std::pair<float, float>>& fades)
{
    std::vector<CachedAudio> setAside;
    DeliveryMonitorAudio monitor;
    {
        std::lock_guard<std::mutex> lock(cacheMutex);
        auto findMatch = [&](const CachedAudio& nb) -> int {
            for (size_t i = 0; i < blocks.size(); i++)
                if (blocks[i].eventIndex == eventIndex && blocks[i].uid == nb.uid)
                    return (int)i;
            return -1;
        };

        // 1. Handover tails: the new block starts with the old audio's last
        // 30 ms from the playhead, which the render fades out.
        if (playing.load() && sampleRate >= 1 && !newBlocks.empty() && !blocks.empty()) {
            int x = (int)((float)sampleRate * 0.03f);
            if (x < 2)
                x = 1;
            std::vector<float> planL, planR, scratchL, scratchR;
            for (CachedAudio& nb : newBlocks) {
                const int m = findMatch(nb);
                if (m < 0)
                    continue;
                const CachedAudio& p = blocks[(size_t)m];
                // A live predecessor holds no samples: its tail is read from
                // its plan, from pages the playing render keeps resident.
                const bool fromPlan = p.streamed && p.left.empty() && (p.stream || p.memStream);
                // A muted predecessor was silent: it hands nothing over.
                if (p.evicted || p.muted || (p.left.empty() && !fromPlan))
                    continue;
                double u = (double)playhead / sampleRate - (deconBypass ? p.nominalStart : p.start);
                double rho = 1.0;
                if (p.liveEdit && p.liveInit && std::isfinite(p.liveCurOffset) && std::isfinite(p.liveCurRatio)) {
                    u -= p.liveCurOffset;
                    rho = std::clamp(p.liveCurRatio, 0.25, 4.0);
                }
                const double base = u * rho * sampleRate;
                const int64_t avail = fromPlan ? (int64_t)p.frames : std::min<int64_t>(p.frames, (int64_t)p.left.size());
                const bool two = fromPlan ? p.SrcStereo() : p.stereo && (int64_t)p.right.size() >= avail;
                const float* srcL = p.left.data();
                const float* srcR = p.right.data();
                int64_t origin = 0, held = avail;
                if (fromPlan) {
                    // Pages not resident: the old block is silent now and
                    // hands nothing over.
                    const double last = base + (double)(x - 1) * rho;
                    if (!(base < (double)avail && last >= 0.0))
                        continue;
                    origin = std::max<int64_t>(0, Num::FloorToInt<int64_t>(base));
                    held = std::min<int64_t>(avail, Num::FloorToInt<int64_t>(last) + 2) - origin;
                    if (held < 2 || !p.PlayPagesReady(origin, origin + held, false))
                        continue;
                    planL.resize((size_t)held);
                    planR.resize(two ? (size_t)held : 0);
                    p.MaterializeRange(planL.data(), two ? planR.data() : nullptr, origin, (int32_t)held, scratchL,
                                       scratchR);
                    srcL = planL.data();
                    srcR = planR.data();
                }
                nb.tailLeft.assign((size_t)x, 0.0f);
                nb.tailRight.assign(two ? (size_t)x : 0, 0.0f);
                for (int j = 0; j < x; j++) {
                    const double pos = base + j * rho;
                    if (!(pos >= 0.0))
                        continue;
                    const int64_t i0 = Num::FloorToInt<int64_t>(pos);
                    if (i0 + 1 >= avail || i0 < origin || i0 + 1 - origin >= held)
                        continue;
                    const size_t k = (size_t)(i0 - origin);
                    const float fr = (float)(pos - (double)i0);
                    nb.tailLeft[(size_t)j] = srcL[k] + (srcL[k + 1] - srcL[k]) * fr;
                    if (two)
                        nb.tailRight[(size_t)j] = srcR[k] + (srcR[k + 1] - srcR[k]) * fr;
                }
                nb.tailStartFrame = playhead;
            }
        }

        // 2.
        monitor = TakeDeliveryMonitorLocked();

        auto fadeOf = [&](size_t j) {
            return j < fades.size() ? fades[j] : std::pair<float, float>(kDefaultFadeIn, kDefaultFadeOut);
        };

        // 3. In place when every new block has its own predecessor and the
        // event keeps its block count: the order of the cache is unchanged.
        std::vector<int> match(newBlocks.size(), -1);
        bool inPlace = true;
        for (size_t j = 0; j < newBlocks.size() && inPlace; j++) {
            match[j] = findMatch(newBlocks[j]);
            if (match[j] < 0 || std::count(match.begin(), match.begin() + (long)j, match[j]) > 0)
                inPlace = false;
        }
        const size_t eventBlocks = (size_t)std::count_if(
            blocks.begin(), blocks.end(), [eventIndex](const CachedAudio& b) { return b.eventIndex == eventIndex; });
        if (inPlace && eventBlocks == newBlocks.size()) {
            blockFadeIn.resize(blocks.size(), kDefaultFadeIn);
            blockFadeOut.resize(blocks.size(), kDefaultFadeOut);
            for (size_t j = 0; j < newBlocks.size(); j++) {
                CachedAudio& old = blocks[(size_t)match[j]];
                TakeRunningEQ(newBlocks[j], old);
                setAside.push_back(std::move(old));
                old = std::move(newBlocks[j]);
                NoteBlockMovedLocked((size_t)match[j]);
                blockFadeIn[(size_t)match[j]] = fadeOf(j).first;
                blockFadeOut[(size_t)match[j]] = fadeOf(j).second;
            }
        } else {
            // 4. The general path: the event's blocks leave, the new ones are appended.
            KeepBlocksLocked([&](CachedAudio& b, float, float) {
                if (b.eventIndex != eventIndex)
                    return true;
                setAside.push_back(std::move(b));
                return false;
            });
            for (size_t j = 0; j < newBlocks.size(); j++) {
                CachedAudio& nb = newBlocks[j];
                for (CachedAudio& old : setAside)
                    if (old.uid == nb.uid) {
                        TakeRunningEQ(nb, old);
                        break;
                    }
                blockFadeIn.push_back(fadeOf(j).first);
                blockFadeOut.push_back(fadeOf(j).second);
                blocks.push_back(std::move(nb));
            }
        }
        blockCount = (int32_t)blocks.size();
    }
    // setAside and monitor are freed here, after the lock.
}

void AudioMixerState::UpdateCacheForEvent(int eventIndex, TrackedVector<ResultBlock, LayerList>& results, int rate,
                                          const float* eventGains, int eventCount, const SyncEvent* events,
                                          ScaleType scaleType, int scaleRoot)
{
    // The new blocks render on their own while the cache as it is plays on
    // (the event's old blocks too), and take their predecessors' places in
    // one swap: the session never goes silent for an event's render.
    {
        std::lock_guard<std::mutex> lock(cacheMutex);
        sampleRate = rate;
    }
    std::vector<CachedAudio> fresh;
    std::vector<std::pair<float, float>> fades;
    for (size_t i = 0; i < results.size(); i++) {
        if (results.View()[i].eventIdx != eventIndex)
            continue;
        const size_t before = fresh.size();
        ResultBlock& r = results[i];
        CacheOneBlock(r, (int)i, rate, eventGains, eventCount, events, scaleType, scaleRoot, &fresh);
        for (size_t k = before; k < fresh.size(); k++)
            fades.emplace_back(r.fadeIn, r.fadeOut);
    }
    SwapEventBlocks(eventIndex, std::move(fresh), fades);
    FinalizeBuildCache(false);
}

// ---------------------------------------------------------------------------
// Session-level entry points.

std::vector<float> PrepareMixerFromSession()
{
    RecountBusRows();
    mixer.normalizeLUFS = eng.normalizeLUFS;
    const int buses = std::clamp(eng.trackLayout.busCount, 0, TrackLayout::kMaxBuses);
    for (int b = 0; b < buses; b++)
        mixer.busTargetLUFS[b] = eng.trackLayout.buses[b].targetLUFS;
    std::vector<float> gains(eng.events.size());
    for (size_t i = 0; i < eng.events.size(); i++)
        gains[i] = eng.events.View()[i].gain;
    return gains;
}

void RebuildCache(bool flag)
{
    (void)flag; // relinking rebuilds render the same way
    std::lock_guard<std::recursive_mutex> lock(eng.resultsMutex);
    for (const SyncEvent& ev : eng.events.View())
        if (ev.shape == ShapeType::Clip && ev.pinnedFile[0])
            CacheClipWaveform(ev.pinnedFile);
    const std::vector<float> gains = PrepareMixerFromSession();
    const bool any = !eng.events.empty();
    const int rate = ui.projectSampleRate;
    mixer.BeginBuildCache(rate, (int)eng.results.size());
    mixer.CacheBlocks(eng.results.Edit(), rate, any ? gains.data() : nullptr, (int)eng.events.size(),
                      any ? eng.events.View().data() : nullptr, (ScaleType)eng.scaleType, eng.scaleRoot, &ui.busyCancel,
                      &mixer.buildProgress);
    mixer.FinalizeBuildCache(true);
}

void IncrementalCacheEventNow(int eventIndex)
{
    if (eventIndex < 0 || eventIndex >= (int)eng.events.size())
        return;
    std::lock_guard<std::recursive_mutex> lock(eng.resultsMutex);
    const SyncEvent& ev = eng.events.View()[(size_t)eventIndex];
    if (ev.shape == ShapeType::Clip && ev.pinnedFile[0])
        CacheClipWaveform(ev.pinnedFile);
    eng.RepackAllTracks();
    const std::vector<float> gains = PrepareMixerFromSession();
    const bool any = !eng.events.empty();
    mixer.UpdateCacheForEvent(eventIndex, eng.results, ui.projectSampleRate, any ? gains.data() : nullptr,
                              (int)eng.events.size(), any ? eng.events.View().data() : nullptr, (ScaleType)eng.scaleType,
                              eng.scaleRoot);
    RemapMixerResultIndices();
    // The repack may have moved other events' layers to another bus or row:
    // their blocks follow now, not at the next full build.
    bool stale = false;
    {
        std::lock_guard<std::mutex> cache(mixer.cacheMutex);
        for (const CachedAudio& b : mixer.blocks) {
            if (b.resultIndex < 0 || b.resultIndex >= (int)eng.results.size())
                continue;
            const ResultBlock& r = eng.results.View()[(size_t)b.resultIndex];
            if (b.bus != r.group || b.track != r.track) {
                stale = true;
                break;
            }
        }
    }
    if (stale)
        mixer.ResyncGroupsAndLevels(eng.results);
}

void ReseatPlayhead(float seconds)
{
    ReseatMixerPlayhead(seconds);
    mixer.reverbReset = true; // the old tail must not ring into the new blocks
}

void ProcessPendingEventCache()
{
    if (ui.busyRunning.load() || ui.traceRunning || ui.exportRunning)
        return;
    std::vector<int> queued;
    {
        std::lock_guard<std::mutex> lock(g_pendingEventCacheMutex);
        queued.swap(g_pendingEventCache);
    }
    if (queued.empty())
        return;
    const float playhead = ui.playhead; // jobs read nothing of ui
    StartBusyWork(
        "Loading audio\u2026",
        [queued, playhead]() {
            const size_t n = queued.size();
            for (size_t i = 0; i < n; i++) {
                ui.busyProgress = (float)i / (float)n;
                IncrementalCacheEventNow(queued[i]);
            }
            ui.busyProgress = 1.0f;
            ValidateAndRepairCache();
            ReseatPlayhead(playhead);
        },
        false, -1.0f);
    if (!ui.busyRunning.load()) {
        // No job could start: keep the requests for the next frame.
        std::lock_guard<std::mutex> lock(g_pendingEventCacheMutex);
        for (int e : queued)
            if (std::find(g_pendingEventCache.begin(), g_pendingEventCache.end(), e) == g_pendingEventCache.end())
                g_pendingEventCache.push_back(e);
    }
}

void RebuildCacheAsync(const char* label, bool flag)
{
    const float playhead = ui.playhead;
    StartBusyWork(
        label,
        [flag, playhead]() {
            RebuildCache(flag);
            ReseatPlayhead(playhead);
        },
        false, -1.0f);
}

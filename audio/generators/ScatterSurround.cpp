// The surround worker and the UI frame's surround step: scatter blocks heard
// on a multichannel monitor as stems (the selected events) or as fields
// rendered into the monitor layout (all others), rendered in the background
// and attached to the mixer's blocks when they still fit.
#include "audio/generators/ScatterSurround.h"

#include "audio/cache/AudioMixerState.h"
#include "model/Engine.h"
#include "model/MainWindowHooks.h"
#include "model/UIState.h"
#include "platform/NumConv.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <unordered_set>

ScatterSurround g_scatterSurround;

namespace {

constexpr uint64_t kSurroundHashPrime = 0x100000001b3ull;
constexpr int kMaxStemEvents = 4;     // selected events rendered as stems
constexpr double kSettleSeconds = 0.15; // a field waits this long for its placement to settle
constexpr double kHoldOffSeconds = 1.0; // a failed render is not asked for again sooner
constexpr int kStemRows = 30;
constexpr int kStemRowStride = 12;

uint64_t Milli(float v) { return (uint64_t)Num::RoundToInt<int64_t>((double)v * 1000.0); }

// Frees a block's surround state into trash (released after the cache lock).
void ClearSurround(CachedAudio& b, std::vector<std::vector<float>>& trash)
{
    for (std::vector<float>& ch : b.nativeChannels)
        trash.push_back(std::move(ch));
    b.nativeChannels.clear();
    b.nativeRoles.clear();
    b.nativeAmbiX = false;
    b.nativeLoaded = false;
    b.scatterStems = false;
    b.scatterStemsHeight = false;
    trash.push_back(std::move(b.stemGains));
    b.stemGains.clear();
    b.stemGainsValid = false;
    b.stemGainsChannels = 0;
    b.surroundKey = 0;
}

// What the step remembers between frames.
struct PollMemo {
    int32_t layoutIndex = -1; // the layout `layout` was built for
    Downmix::TargetLayout layout;
    bool idle = false;        // the last pass found nothing to do
    int32_t idleLayout = -1;  // the layout of that pass
    // A blocking job may be adding events, so while it runs the step goes on
    // with what it last read of the session's events.
    std::vector<int32_t> selected;
    bool anyScatter = false;
};
PollMemo s_poll;

} // namespace

// [SECTION] the worker

ScatterSurround::~ScatterSurround()
{
    // Normally the clean-exit step has stopped the thread already.
    RaiseStop();
    worker.Stop();
}

void ScatterSurround::RaiseStop()
{
    std::deque<Job> dropped;
    {
        std::lock_guard<std::mutex> lock(mutex);
        stop = true;
        dropped.swap(queue);
    }
    wake.notify_all();
    idle.notify_all();
}

bool ScatterSurround::Submit(Job&& job)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (stop)
            return false;
        const int32_t uid = job.uid;
        queue.erase(std::remove_if(queue.begin(), queue.end(), [uid](const Job& j) { return j.uid == uid; }),
                    queue.end());
        if (job.kind == kStems)
            queue.push_front(std::move(job));
        else
            queue.push_back(std::move(job));
        if (!worker.Joinable() && !worker.Start([this] { Run(); }, [this] { RaiseStop(); })) {
            queue.erase(std::remove_if(queue.begin(), queue.end(), [uid](const Job& j) { return j.uid == uid; }),
                        queue.end());
            return false;
        }
    }
    wake.notify_one();
    return true;
}

void ScatterSurround::Run()
{
    for (;;) {
        Job job;
        {
            std::unique_lock<std::mutex> lock(mutex);
            wake.wait(lock, [&] { return stop || !queue.empty(); });
            if (stop)
                return;
            job = std::move(queue.front());
            queue.pop_front();
            busy = true;
        }

        std::vector<std::vector<float>> channels;
        bool ambisonic = false;
        bool ok = false;
        std::string error;
        // One bad render must not end the worker: every later request would
        // then wait for ever.
        try {
            ok = render ? render(job, channels, ambisonic) : RenderScatterSurroundJob(job, channels, ambisonic);
        } catch (const std::exception& e) {
            error = e.what();
            if (error.empty())
                error = "unknown exception";
        } catch (...) {
            error = "unknown exception";
        }
        if (!error.empty()) {
            printf("[Thread] %s failed: %s\n", worker.name, error.c_str());
            ok = false;
        }

        {
            std::lock_guard<std::mutex> lock(mutex);
            busy = false;
            if (stop)
                return; // a worker told to stop leaves without delivering
            if (ok) {
                Done d;
                d.uid = job.uid;
                d.key = job.key;
                d.kind = job.kind;
                d.channels = std::move(channels);
                d.height = job.height;
                d.ambisonic = ambisonic;
                d.layout = job.layout;
                done.push_back(std::move(d));
            } else {
                // A later frame may ask again.
                auto it = pending.find(job.uid);
                if (it != pending.end() && it->second == job.key)
                    pending.erase(it);
                failures.push_back({job.uid, job.key, error});
            }
        }
        idle.notify_all();
    }
}

bool ScatterSurround::WaitIdle(int ms)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(0, ms));
    std::unique_lock<std::mutex> lock(mutex);
    return idle.wait_until(lock, deadline, [&] { return stop || (queue.empty() && !busy); });
}

void ScatterSurround::Clear()
{
    std::lock_guard<std::mutex> lock(mutex);
    queue.clear();
    done.clear();
    failures.clear();
    pending.clear();
    settle.clear();
    holdOff.clear();
}

bool RenderScatterSurroundJob(const ScatterSurround::Job& job, std::vector<std::vector<float>>& channels,
                              bool& ambisonic)
{
    channels.clear();
    ambisonic = false;
    const ScaleType scale = (ScaleType)job.scale;
    if (job.kind == ScatterSurround::kField) {
        const Downmix::TargetLayout& layout = Downmix::TargetRef(job.layout);
        return AudioMixerState::LoadAudioScatterSpace(job.block, job.rate, layout, job.centreX, job.centreY,
                                                      job.extentX, job.extentY, job.elevation, scale, job.scaleRoot,
                                                      channels, ambisonic);
    }
    if (job.kind == ScatterSurround::kStems)
        return AudioMixerState::LoadAudioScatterStems(job.block, job.rate, job.height, scale, job.scaleRoot,
                                                      channels);
    return false;
}

// [SECTION] the UI frame's step

ScatterSurroundWant ScatterSurroundWantOf(const CachedAudio& b, int layoutIndex, bool multichannel, bool height,
                                          const std::vector<int32_t>& selected)
{
    ScatterSurroundWant w;
    if (!b.isScatterMix || b.scatterMixKey == 0 || !multichannel || b.evicted)
        return w;
    const bool stems =
        b.eventIndex >= 0 && std::find(selected.begin(), selected.end(), b.eventIndex) != selected.end();
    if (stems) {
        w.kind = ScatterSurround::kStems;
        w.key = ((b.scatterMixKey ^ 0x51deb0a2dull) * kSurroundHashPrime) ^ (uint64_t)(height ? 2 : 1);
    } else {
        w.kind = ScatterSurround::kField;
        uint64_t h = (b.scatterMixKey ^ 0xba4e5ca7ull) * kSurroundHashPrime;
        for (uint64_t v : {(uint64_t)Num::RoundToInt<int64_t>((double)layoutIndex * 1000.0), Milli(b.scatterCentreX),
                           Milli(b.scatterCentreY), Milli(b.scatterHalfWidth), Milli(b.scatterHalfDepth),
                           Milli(b.elevation)})
            h = (h ^ v) * kSurroundHashPrime;
        w.key = h;
    }
    if (w.key == 0)
        w.key = 1;
    return w;
}

namespace {

// The focused event when it is a Scatter event, then the other selected
// Scatter events, at most four in all.
std::vector<int32_t> StemEvents()
{
    std::vector<int32_t> out;
    const int n = (int)eng.events.size();
    auto isScatter = [&](int i) { return i >= 0 && i < n && eng.events.View()[(size_t)i].shape == ShapeType::Scatter; };
    if (isScatter(ui.selectionAnchor))
        out.push_back(ui.selectionAnchor);
    for (int32_t i : ui.selectedEvents) {
        if ((int)out.size() >= kMaxStemEvents)
            break;
        if (isScatter(i) && std::find(out.begin(), out.end(), i) == out.end())
            out.push_back(i);
    }
    return out;
}

bool AnyScatterEvent()
{
    for (const SyncEvent& e : eng.events.View())
        if (e.shape == ShapeType::Scatter)
            return true;
    return false;
}

// Moves a finished render into its block.
void Attach(CachedAudio& b, ScatterSurround::Done& d, std::vector<std::vector<float>>& trash)
{
    ClearSurround(b, trash);
    b.nativeChannels = std::move(d.channels);
    for (std::vector<float>& ch : b.nativeChannels)
        ch.resize((size_t)std::max(b.frames, 0), 0.0f);
    if (d.kind == ScatterSurround::kStems) {
        b.scatterStems = true;
        b.scatterStemsHeight = d.height;
        b.stemGains.assign((size_t)kStemRows * kStemRowStride, 0.0f); // the monitor render fills it
    } else {
        b.nativeAmbiX = d.ambisonic;
        if (!d.ambisonic)
            b.nativeRoles = Downmix::TargetRef(d.layout).roles;
    }
    b.nativeLoaded = !b.nativeChannels.empty();
    b.surroundKey = d.key;
}

} // namespace

void PollScatterSurround(double now, bool mouseHeld)
{
    ScatterSurround& s = g_scatterSurround;
    PollMemo& m = s_poll;

    // 1. The monitor layout.
    const int32_t layoutIndex = mixer.monitorLayout.load(std::memory_order_relaxed);
    if (layoutIndex != m.layoutIndex) {
        m.layout = Downmix::GetTarget(layoutIndex);
        m.layoutIndex = layoutIndex;
    }
    const bool multichannel = m.layout.roles.size() >= 3 || m.layout.ambisonic;
    const bool height = m.layout.ambisonic || Downmix::HasHeightRole(m.layout);

    // 2. An idle monitor frame skips the step unless something may have changed.
    bool waiting;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        waiting = !s.done.empty() || !s.failures.empty();
    }
    const bool jobRuns = ui.busyRunning.load();
    if (!jobRuns)
        m.anyScatter = AnyScatterEvent();
    if (m.idle && m.idleLayout == layoutIndex && !(multichannel && m.anyScatter) && !waiting)
        return;

    // 3-4.
    if (!jobRuns)
        m.selected = StemEvents();
    const std::vector<int32_t> selected = m.selected;
    std::vector<ScatterSurround::Done> records;
    std::vector<ScatterSurround::Failure> failures;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        records.swap(s.done);
        failures.swap(s.failures);
        // A failed render is held back for a while, not asked for every frame.
        for (const ScatterSurround::Failure& f : failures)
            s.holdOff[f.uid] = {f.key, now + kHoldOffSeconds};
    }
    for (const ScatterSurround::Failure& f : failures)
        if (!f.error.empty())
            PostNote("Surround render failed", NoteKind::Attention, "scatter-surround", f.error);

    // 5. Never wait for the mixer: a busy cache puts the records back.
    std::unique_lock<std::mutex> cacheLock(mixer.cacheMutex, std::try_to_lock);
    if (!cacheLock.owns_lock()) {
        std::lock_guard<std::mutex> lock(s.mutex);
        for (ScatterSurround::Done& d : records)
            s.done.push_back(std::move(d));
        return;
    }
    std::vector<std::vector<float>> trash; // freed after the lock

    // 6. Attach what still fits; every record ends its pending request.
    for (ScatterSurround::Done& d : records) {
        for (CachedAudio& b : mixer.blocks) {
            if (b.uid != d.uid || !b.isScatterMix)
                continue;
            const ScatterSurroundWant w = ScatterSurroundWantOf(b, layoutIndex, multichannel, height, selected);
            if (w.key == d.key && w.kind == d.kind)
                Attach(b, d, trash);
            break;
        }
        std::lock_guard<std::mutex> lock(s.mutex);
        auto it = s.pending.find(d.uid);
        if (it != s.pending.end() && it->second == d.key)
            s.pending.erase(it);
    }
    const bool landed = !records.empty();
    records.clear();

    // 7-8. Wants and requests.
    std::unique_lock<std::recursive_mutex> sessionLock(eng.resultsMutex, std::try_to_lock);
    const bool canRequest = sessionLock.owns_lock();
    std::vector<ScatterSurround::Job> jobs;
    std::unordered_set<int32_t> live;
    bool blockWaiting = false;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        for (CachedAudio& b : mixer.blocks) {
            if (!b.isScatterMix)
                continue;
            live.insert(b.uid);
            const ScatterSurroundWant w = ScatterSurroundWantOf(b, layoutIndex, multichannel, height, selected);
            if (w.key == 0) {
                if (b.surroundKey != 0 || b.nativeLoaded || !b.nativeChannels.empty())
                    ClearSurround(b, trash);
                continue;
            }
            if (b.surroundKey == w.key && !b.nativeChannels.empty())
                continue;
            if (w.kind == ScatterSurround::kField) {
                ScatterSurround::Settle& st = s.settle[b.uid];
                if (st.key != w.key)
                    st = {w.key, now};
                // Wait for the placement to settle, and do not redo a field
                // in the middle of a drag.
                if (now - st.time < kSettleSeconds || (!b.nativeChannels.empty() && mouseHeld)) {
                    blockWaiting = true;
                    continue;
                }
            }
            auto held = s.holdOff.find(b.uid);
            if (held != s.holdOff.end()) {
                if (held->second.key == w.key && now < held->second.time) {
                    blockWaiting = true;
                    continue;
                }
                s.holdOff.erase(held);
            }
            auto p = s.pending.find(b.uid);
            if (p != s.pending.end() && p->second == w.key)
                continue;
            if (!canRequest) {
                blockWaiting = true;
                continue;
            }
            if (b.resultIndex < 0 || b.resultIndex >= (int)eng.results.size())
                continue;
            const ResultBlock& r = eng.results.View()[(size_t)b.resultIndex];
            if (r.uid != b.uid || r.procMode != ProcMode::Scatter)
                continue;
            ScatterSurround::Job job;
            job.uid = b.uid;
            job.key = w.key;
            job.kind = w.kind;
            job.block = r;
            job.rate = mixer.sampleRate > 0 ? mixer.sampleRate.load() : ui.projectSampleRate;
            job.layout = layoutIndex;
            job.height = height;
            job.centreX = b.scatterCentreX;
            job.centreY = b.scatterCentreY;
            job.extentX = b.scatterHalfWidth;
            job.extentY = b.scatterHalfDepth;
            job.elevation = b.elevation;
            job.scale = b.scatterScale;
            job.scaleRoot = b.scatterRoot;
            jobs.push_back(std::move(job));
        }

        // 9. Forget the settle and hold-off times of blocks that went.
        for (auto it = s.settle.begin(); it != s.settle.end();)
            it = live.count(it->first) ? std::next(it) : s.settle.erase(it);
        for (auto it = s.holdOff.begin(); it != s.holdOff.end();)
            it = live.count(it->first) ? std::next(it) : s.holdOff.erase(it);
    }
    if (sessionLock.owns_lock())
        sessionLock.unlock();
    cacheLock.unlock();
    trash.clear();
    m.idle = jobs.empty() && !blockWaiting && !landed && failures.empty();
    m.idleLayout = layoutIndex;

    // 10. Stems first: Submit puts them at the front.
    for (ScatterSurround::Job& job : jobs) {
        const int32_t uid = job.uid;
        const uint64_t key = job.key;
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            s.pending[uid] = key;
        }
        if (!s.Submit(std::move(job))) {
            std::lock_guard<std::mutex> lock(s.mutex);
            s.pending.erase(uid);
        }
    }
}

void ResetScatterSurroundPoll() { s_poll = PollMemo(); }

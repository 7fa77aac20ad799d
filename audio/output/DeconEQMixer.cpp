// The mixer's side of the masking-reduction EQ: spectra of cached blocks,
// their compact form in the analysis record, and the requests to the worker.
#include "audio/cache/AnalysisCache.h"
#include "audio/cache/AudioMixerState.h"
#include "audio/output/DeconEQWorker.h"

#include <algorithm>
#include <new>
#include <unordered_map>

// Switching measurement off drops the block's old spectrum; a bad rate, an empty block, a failed
// allocation or a failed measurement leaves it as it was.
void AudioMixerState::MeasureEQ(CachedAudio& block, int rate)
{
    if (!DeconEQ::g_measureSpectra.load(std::memory_order_relaxed)) {
        block.spectrum.reset();
        return;
    }
    if (rate <= 0)
        return;
    // The count is cut to what the left channel really holds, and a right channel shorter than
    // that makes the block mono: 1000 frames with 900 left and 899 right samples measure 900
    // frames of the left alone.
    const int64_t n = std::min<int64_t>(block.frames, (int64_t)block.left.size());
    if (n <= 0)
        return;
    const bool stereo = (int64_t)block.right.size() >= n;
    const float* channels[2] = {block.left.data(), stereo ? block.right.data() : nullptr};
    std::shared_ptr<DeconEQ::Spectrum> s;
    try {
        s = std::make_shared<DeconEQ::Spectrum>();
    } catch (const std::bad_alloc&) {
        return;
    }
    if (DeconEQ::MeasureChannels(channels, stereo ? 2 : 1, n, rate, *s))
        block.spectrum = std::move(s);
}

void AudioMixerState::SpectrumToCache(const DeconEQ::Spectrum* spectrum, AnalysisCache::Analysis& record)
{
    DeconEQ::SpectrumCompact c;
    DeconEQ::SpectrumToCompact(spectrum, c);
    record.spectrumHop = c.hop;
    record.spectrumLevels = std::move(c.levels);
    record.spectrumTonality = std::move(c.tonality);
}

std::shared_ptr<const DeconEQ::Spectrum> AudioMixerState::SpectrumFromCache(const AnalysisCache::Analysis& record)
{
    return DeconEQ::SpectrumFromCompact(record.spectrumHop, record.spectrumLevels.data(),
                                        record.spectrumLevels.size(), record.spectrumTonality.data(),
                                        record.spectrumTonality.size());
}

// Snapshots the blocks into a request and posts it. With lockBlocks false the caller must already
// keep the blocks from changing, since nothing else here guards them.
void AudioMixerState::RequestDeconEQ(bool lockBlocks)
{
    if (!deconEQOn)
        return;
    DeconEQWorker::Req req;
    {
        std::unique_lock<std::mutex> lock(cacheMutex, std::defer_lock);
        if (lockBlocks)
            lock.lock();
        req.uids.reserve(blocks.size());
        req.clips.reserve(blocks.size());
        for (size_t i = 0; i < blocks.size(); i++) {
            const CachedAudio& b = blocks[i];
            DeconEQWork::BlockInfo info;
            info.role = b.deconRole;
            info.eventIdx = b.eventIndex;
            info.start = b.start;
            info.length = b.duration;
            info.muted = b.muted;
            info.spectrum = b.spectrum;
            // A bus index outside the table takes the nearest entry, so -1 reads bus 0.
            info.gain = b.gain * b.levelGain * b.eventGain * busGain[std::clamp(b.bus, 0, kMaxBuses - 1)];
            info.hasFadeIn = i < blockFadeIn.size();
            info.fadeIn = info.hasFadeIn ? blockFadeIn[i] : 0.0f;
            info.hasFadeOut = i < blockFadeOut.size();
            info.fadeOut = info.hasFadeOut ? blockFadeOut[i] : 0.0f;
            req.uids.push_back(b.uid);
            // Capturing b by reference works because MakeClip samples the automation before it
            // returns and the clip keeps the resulting levels, not the function.
            req.clips.push_back(DeconEQWork::MakeClip(info, [&b](double t) { return b.AutomationGainAt((float)t, true); }));
        }
    }

    DeconEQWorker* w = nullptr;
    {
        std::lock_guard<std::mutex> lock(deconWorkerMutex);
        if (!deconWorker) {
            deconWorker = std::make_unique<DeconEQWorker>();
            DeconEQWorker* made = deconWorker.get();
            // Set before the first Post, which starts the thread that calls it. Blocks are found
            // by uid because the cache may have been rebuilt since the request; a repeated uid
            // keeps its first index.
            made->store = [this, made](const DeconEQWorker::Req& r, const DeconEQ::Result& result, uint64_t n) {
                std::unordered_map<int32_t, size_t> byUid;
                byUid.reserve(r.uids.size());
                for (size_t i = 0; i < r.uids.size(); i++)
                    byUid.emplace(r.uids[i], i);
                const double rate = sampleRate > 0 ? (double)sampleRate : 48000.0;
                const DeconEQ::Settings flat;
                std::lock_guard<std::mutex> lock(cacheMutex);
                // Tested under cacheMutex, since a newer request may be posted while this thread
                // waits for the lock; the stale result is then dropped before it touches a block.
                if (!made->IsCurrent(n))
                    return;
                for (CachedAudio& b : blocks) {
                    auto it = byUid.find(b.uid);
                    // A block the request did not contain gets default settings, so no EQ from an
                    // earlier result stays on it.
                    const DeconEQ::Settings& s = it == byUid.end() ? flat : result.settings[it->second];
                    if (s == b.eqSettings)
                        continue;
                    if (b.eqStates.size() < (size_t)CachedAudio::kEQChannels)
                        b.eqStates.resize(CachedAudio::kEQChannels);
                    b.eqSettings = s;
                    b.eqTarget = DeconEQ::DesignSvf(s, rate);
                    b.eqTargetGen++;
                }
            };
        }
        w = deconWorker.get();
    }
    DeconEQWork::Post(*w, std::move(req));
}

void AudioMixerState::DeconEQLoop()
{
    DeconEQWorker* w = nullptr;
    {
        // The lock covers just the pointer read: Loop runs until stop, and holding the mutex that
        // long would block RequestDeconEQ.
        std::lock_guard<std::mutex> lock(deconWorkerMutex);
        w = deconWorker.get();
    }
    if (w)
        DeconEQWork::Loop(*w);
}

bool AudioMixerState::WaitDeconEQ(int ms)
{
    DeconEQWorker* w = nullptr;
    {
        std::lock_guard<std::mutex> lock(deconWorkerMutex);
        w = deconWorker.get();
    }
    return DeconEQWork::Wait(w, ms);
}

// The worker object stays after the stop with its flag set, so later requests are refused by Post.
void AudioMixerState::StopDeconEQ()
{
    DeconEQWorker* w = nullptr;
    {
        std::lock_guard<std::mutex> lock(deconWorkerMutex);
        w = deconWorker.get();
    }
    if (w)
        DeconEQWork::Stop(*w);
}

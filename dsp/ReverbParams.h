#pragma once
// Settings of the algorithmic reverb, as the project and the preferences store
// them, and a tear-free hand-over of them from the UI thread to the audio thread.
#include <atomic>
#include <cstdint>

struct ReverbParams {
    float size = 0.5f;        // room size 0..1
    float decay = 0.5f;       // 0..1, reverberation time 0.3 + 9.7 * decay seconds
    float damping = 0.3f;     // high-frequency damping 0..1
    float preDelay = 0.015f;  // seconds
    float diffusion = 0.7f;   // 0..1
    float modulation = 0.03f; // delay modulation depth 0..1
    bool enabled = true;
};

// One writer (the UI thread) stores whole settings; readers (the audio thread,
// export) load a consistent copy without locking or allocating. A sequence
// counter marks writes in progress; a reader that races a write keeps the copy
// it last read successfully.
struct ReverbParamsShared {
    std::atomic<uint32_t> seq{0};
    std::atomic<float> size{0.5f}, decay{0.5f}, damping{0.3f}, preDelay{0.015f};
    std::atomic<float> diffusion{0.7f}, modulation{0.03f};
    std::atomic<bool> enabled{true};

    void Store(const ReverbParams& p)
    {
        uint32_t s = seq.load(std::memory_order_relaxed);
        seq.store(s + 1, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_release);
        size.store(p.size, std::memory_order_relaxed);
        decay.store(p.decay, std::memory_order_relaxed);
        damping.store(p.damping, std::memory_order_relaxed);
        preDelay.store(p.preDelay, std::memory_order_relaxed);
        diffusion.store(p.diffusion, std::memory_order_relaxed);
        modulation.store(p.modulation, std::memory_order_relaxed);
        enabled.store(p.enabled, std::memory_order_relaxed);
        seq.store(s + 2, std::memory_order_release);
    }

    // Fills out and returns true when a consistent copy was read; otherwise
    // leaves out unchanged and returns false (a write was in progress).
    bool TryLoad(ReverbParams& out) const
    {
        for (int attempt = 0; attempt < 4; attempt++) {
            uint32_t s1 = seq.load(std::memory_order_acquire);
            if (s1 & 1u)
                continue;
            ReverbParams p;
            p.size = size.load(std::memory_order_relaxed);
            p.decay = decay.load(std::memory_order_relaxed);
            p.damping = damping.load(std::memory_order_relaxed);
            p.preDelay = preDelay.load(std::memory_order_relaxed);
            p.diffusion = diffusion.load(std::memory_order_relaxed);
            p.modulation = modulation.load(std::memory_order_relaxed);
            p.enabled = enabled.load(std::memory_order_relaxed);
            std::atomic_thread_fence(std::memory_order_acquire);
            if (seq.load(std::memory_order_relaxed) == s1) {
                out = p;
                return true;
            }
        }
        return false;
    }

    ReverbParams Load() const
    {
        ReverbParams p;
        while (!TryLoad(p)) {}
        return p;
    }
};

#pragma once
// A stand-in for the audio thread in tests of edits that cached blocks
// follow, and the blocks it reads.
#include <atomic>
#include <thread>

// Only tries the mixer's cache mutex (as the audio thread does) and, while it
// holds it, reads every block's intensity curve through its pointer, which
// must point into the current events (`bad` counts those that do not).
// `passes` counts the times it got the mutex.
struct StandInAudioThread {
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::atomic<int> curveReads{0};
    std::atomic<int> passes{0};
    std::thread thread;

    StandInAudioThread();
    ~StandInAudioThread();
    StandInAudioThread(const StandInAudioThread&) = delete;
    StandInAudioThread& operator=(const StandInAudioThread&) = delete;

    // Returns once the reader has taken the mutex again, so the edit the
    // caller makes next races with a reader that really runs.
    void WaitForPass();
    void Stop();
};

// The program's own real-time render on its own thread, 256 frames a pass
// with the transport playing at 48 kHz and a seek now and then, as the
// device callback would run it while the UI edits. Stop ends playback.
struct RenderingAudioThread {
    std::atomic<bool> stop{false};
    std::atomic<int> passes{0};
    std::thread thread;

    RenderingAudioThread();
    ~RenderingAudioThread();
    RenderingAudioThread(const RenderingAudioThread&) = delete;
    RenderingAudioThread& operator=(const RenderingAudioThread&) = delete;

    // Returns once n more passes have run.
    void WaitPasses(int n);
    void Stop();
};

// One cached block per event of `eng`, following its intensity curve, with
// the uid and index of the event's first layer when it has one.
void CacheBlocksFollowingCurves();

#pragma once
// The picture conform that runs in the background: its state, progress and
// phase as the window shows them, and the stop request.
// Stand-in: the conform job is not built yet, so it never runs; its state
// stays 0 unless a test sets it, and nothing polls the cancel flag.
#include <atomic>
#include <cstdint>

struct ConformJob {
    // 0 idle, 1 running, 2 waiting for an export or a busy job to end.
    std::atomic<int32_t> state{0};
    std::atomic<float> progress{0.0f}; // 0..1
    // 0 reading the current picture, 1 reading the new picture, 2 matching.
    std::atomic<int32_t> phase{0};
    std::atomic<bool> cancel{false}; // set by the stop action, polled by the job
};

extern ConformJob g_conformJob;

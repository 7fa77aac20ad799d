#pragma once
// What the lower folders ask of the application shell.
#include <atomic>
#include <cstdint>

// Raised by a worker to ask for a redraw soon; the shell's 100 ms timer draws a
// frame when it finds it set, and clears it.
extern std::atomic<uint8_t> g_uiWake;

inline void WakeUI() { g_uiWake.store(1, std::memory_order_release); }

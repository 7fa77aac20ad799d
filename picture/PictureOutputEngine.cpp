/*
 * Keeps the picture output's one shared record, starts and stops the decoder on the UI thread, and
 * reports status. A published transport only leaves its quality and a restart request in the
 * record; the next PE_Open acts on them, so a new quality reaches the decoder when publishing is
 * followed by an open. Transport, status, ring and trace file each have their own mutex, while the
 * counters are atomics that join the status when it is read.
 */
#include "picture/PictureOutputEngine.h"

#include "model/MainWindowHooks.h"
#include "platform/PictureOutputWindow.h"
#include "platform/Seams.h"

#include <cassert>
#include <cstdlib>
#include <cstring>

std::vector<PictureDisplay> g_pictureDisplays;

namespace pe {

State& S()
{
    // Built on the first call; the language makes that safe when several threads arrive together.
    static State s_state;
    return s_state;
}

double HostSec() { return Seams::MonoSeconds(); }

void SetError(const char* message)
{
    State& s = S();
    std::lock_guard<std::mutex> lock(s.statusLock);
    // Longer text is cut to fit and still terminated; null clears the error.
    snprintf(s.status.error, sizeof s.status.error, "%s", message ? message : "");
}

void Trace(const char* format, ...)
{
    State& s = S();
    // Unlocked peek: a trace is rare and the answer only saves the lock.
    if (!__atomic_load_n(&s.traceFile, __ATOMIC_RELAXED))
        return;
    std::lock_guard<std::mutex> lock(s.traceLock);
    if (!s.traceFile)
        return;
    va_list args;
    va_start(args, format);
    vfprintf(s.traceFile, format, args);
    va_end(args);
    fputc('\n', s.traceFile);
    // Flushed per line, so lines already traced survive a crash.
    fflush(s.traceFile);
}

void OpenTraceFromEnvironment()
{
    const char* path = getenv(kTraceEnv);
    if (!path || !path[0])
        return;
    State& s = S();
    // A failed open leaves the pointer null: tracing stays off and a later call tries again.
    std::lock_guard<std::mutex> lock(s.traceLock);
    if (!s.traceFile)
        __atomic_store_n(&s.traceFile, fopen(path, "a"), __ATOMIC_RELAXED);
}

void AddCounter(PictureCounter counter, int64_t n)
{
    // A negative n wraps around: adding -1 to 5 gives 4, and PictureCounterValue reads the sum
    // back as signed.
    S().counters[(int)counter].fetch_add((uint64_t)n, std::memory_order_relaxed);
}

// The slot holds a double's bits, so a fresh slot of 0 reads as 0.0. A failed exchange reloads
// `old` and compares again: raising to 3.5 over 2.0 stores 3.5, unless another thread has put in
// 4.0 meanwhile. A NaN fails the comparison and is dropped.
void RaiseCounterMax(PictureCounter counter, double value)
{
    std::atomic<uint64_t>& slot = S().counters[(int)counter];
    uint64_t old = slot.load(std::memory_order_relaxed);
    for (;;) {
        double stored;
        memcpy(&stored, &old, sizeof stored);
        if (!(value > stored))
            return;
        uint64_t bits;
        memcpy(&bits, &value, sizeof bits);
        if (slot.compare_exchange_weak(old, bits, std::memory_order_relaxed))
            return;
    }
}

void StopDecoder()
{
    assert(OnUIThread());
    State& s = S();
    if (s.decoderThread.Joinable())
        s.decoderThread.Stop();
    // The decoder's context is free now: its frames' textures go at once
    // (a frame the presenter still holds goes when the presenter drops it).
    const bool context = OutputWindow::MakeDecoderCurrent(true);
    {
        std::lock_guard<std::mutex> lock(s.ringLock);
        s.slots.clear();
        s.formatValid = false;
        s.shownTime = -1.0;
        s.ringGeneration++;
    }
    if (context)
        OutputWindow::MakeDecoderCurrent(false);
    std::lock_guard<std::mutex> lock(s.statusLock);
    s.status.decoderRunning = false;
}

void StartDecoderIfReady()
{
    assert(OnUIThread());
    State& s = S();
    if (s.decoderThread.Joinable() || s.moviePath.empty() || !s.linkRunning.load() || !s.device)
        return;
    int32_t quality = 0;
    {
        std::lock_guard<std::mutex> lock(s.transportLock);
        quality = s.transport.quality;
    }
    // The thread gets its own copies, so moviePath can change while it runs.
    const std::string path = s.moviePath;
    s.decoderStarts.fetch_add(1, std::memory_order_relaxed);
    s.decoderThread.Start([path, quality] { DecoderMain(path, quality); });
}

} // namespace pe

double PictureCounterValue(const PictureStatus& status, PictureCounter counter)
{
    // Two counters are maxima stored as a double's bits; a numeric cast of those would give
    // nonsense.
    const uint64_t bits = status.counters[(int)counter];
    if (counter == PictureCounter::MaxUploadMs || counter == PictureCounter::MaxRingWaitMs) {
        double v;
        memcpy(&v, &bits, sizeof v);
        return v;
    }
    return (double)(int64_t)bits;
}

void PE_GetStatus(PictureStatus& out)
{
    pe::State& s = pe::S();
    bool pinned;
    {
        std::lock_guard<std::mutex> lock(s.statusLock);
        out = s.status;
        pinned = s.statusPinned;
    }
    // A pinned status keeps `shown` as PE_SetStatus stored it.
    if (!pinned)
        out.shown = out.shown && s.window && s.linkRunning.load();
    for (int i = 0; i < (int)PictureCounter::COUNT; i++)
        out.counters[i] = s.counters[i].load(std::memory_order_relaxed);
}

void PE_SetStatus(const PictureStatus& status)
{
    pe::State& s = pe::S();
    std::lock_guard<std::mutex> lock(s.statusLock);
    s.status = status;
    s.statusPinned = true;
    for (int i = 0; i < (int)PictureCounter::COUNT; i++) {
        // The values go to the atomics, where PE_GetStatus takes them from even when pinned.
        s.counters[i].store(status.counters[i], std::memory_order_relaxed);
        s.status.counters[i] = 0;
    }
}

bool PE_Supported() { return true; }

double PE_HostNow() { return pe::HostSec(); }

void PE_NotifyDisplayChanged() { pe::S().displayChanged.store(true); }

void PE_SetClock(const std::atomic<int64_t>* clock) { pe::S().clock = clock; }

void PE_SetPlayedClock(const Platform::PlayedClock* clock) { pe::S().played.store(clock); }

bool PE_IsShown()
{
    pe::State& s = pe::S();
    return s.window && s.linkRunning.load();
}

// Read and cleared in one step, so a notice arriving in between is not lost. The flag starts true,
// so a change is reported once without any notice.
bool PE_ConsumeDisplayChanged() { return pe::S().displayChanged.exchange(false); }

void PE_Publish(const PictureTransport& t)
{
    pe::State& s = pe::S();
    std::lock_guard<std::mutex> lock(s.transportLock);
    // The first transport replaces no earlier quality, so it requests no restart.
    if (s.transportValid && s.transport.quality != t.quality)
        s.restartDecoder.store(true);
    s.transport = t;
    s.transportValid = true;
}

void PE_Open(const char* path)
{
    assert(OnUIThread());
    pe::State& s = pe::S();
    const std::string p = path ? path : "";
    // The request is used up even when no decoder runs, since a later start reads the current
    // quality anyway.
    const bool restart = s.restartDecoder.exchange(false);
    // Reopening the same path keeps a running decoder and its ring, or starts one if the output
    // has come up since.
    if (p == s.moviePath && !(restart && s.decoderThread.Joinable())) {
        pe::StartDecoderIfReady();
        return;
    }
    pe::StopDecoder();
    // An empty path ends here with the decoder stopped, as the start below declines it.
    s.moviePath = p;
    pe::StartDecoderIfReady();
}

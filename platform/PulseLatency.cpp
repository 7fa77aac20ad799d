/*
 * Asks the PulseAudio server for its list of playback streams and keeps the largest latency among
 * those of this process. The main loop is turned by hand on the calling thread: connect, wait
 * until ready, request the list, wait for its end. The callbacks run inside those turns and report
 * through one Query on the stack, so no lock is needed.
 */
#include "platform/PulseLatency.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace Platform {

namespace {

struct Query {
    pa_context_state_t state = PA_CONTEXT_UNCONNECTED;
    bool listed = false;
    int64_t usec = -1;
    long pid = 0;
};

void OnState(pa_context* c, void* user)
{
    static_cast<Query*>(user)->state = pa_context_get_state(c);
}

void OnSinkInput(pa_context*, const pa_sink_input_info* info, int eol, void* user)
{
    Query& q = *static_cast<Query*>(user);
    // eol is set at the end of the list and also on an error, so either ends the wait; usec stays
    // -1 if no stream matched.
    if (eol) {
        q.listed = true;
        return;
    }
    if (!info || !info->proplist)
        return;
    const char* pid = pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_PROCESS_ID);
    if (!pid || std::strtol(pid, nullptr, 10) != q.pid)
        return;
    // Streams of 35000 and 28000 microseconds give 35000; the -1 start loses to any real sum.
    q.usec = std::max<int64_t>(q.usec, (int64_t)info->buffer_usec + (int64_t)info->sink_usec);
}

} // namespace

int64_t PulsePlaybackLatencyUsec(int timeoutMs)
{
    pa_mainloop* loop = pa_mainloop_new();
    if (!loop)
        return -1;
    pa_context* ctx = pa_context_new(pa_mainloop_get_api(loop), "Tarnwell latency");
    if (!ctx) {
        pa_mainloop_free(loop);
        return -1;
    }
    Query q;
    q.pid = (long)getpid();
    pa_context_set_state_callback(ctx, &OnState, &q);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 1));
    // One turn of the loop, never past the deadline; false once it is reached.
    auto turn = [&]() {
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        if (pa_mainloop_prepare(loop, (int)std::min<int64_t>(left.count(), 50000)) < 0 || pa_mainloop_poll(loop) < 0 ||
            pa_mainloop_dispatch(loop) < 0)
            return false;
        return true;
    };

    pa_operation* op = nullptr;
    if (pa_context_connect(ctx, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) {
        while (q.state != PA_CONTEXT_READY && q.state != PA_CONTEXT_FAILED && q.state != PA_CONTEXT_TERMINATED)
            if (!turn())
                break;
        if (q.state == PA_CONTEXT_READY)
            op = pa_context_get_sink_input_info_list(ctx, &OnSinkInput, &q);
        while (op && !q.listed)
            if (!turn())
                break;
    }
    if (op) {
        // A request still open must not call back into q after it is gone.
        if (!q.listed)
            pa_operation_cancel(op);
        pa_operation_unref(op);
    }
    // Cleared first, since disconnecting changes the state and would call OnState again.
    pa_context_set_state_callback(ctx, nullptr, nullptr);
    pa_context_disconnect(ctx);
    pa_context_unref(ctx);
    pa_mainloop_free(loop);
    // A list cut short gives -1 even if a stream matched, as a larger one could have followed.
    return q.listed ? q.usec : -1;
}

} // namespace Platform

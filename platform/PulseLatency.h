#pragma once
// What the PulseAudio server adds to this process's playback latency, asked
// of the server itself: RtAudio's PulseAudio back end reports a stream
// latency of 0, so without this the picture would run early by the server's
// buffer and the sink's own delay.
#include <cstdint>

namespace Platform {

// The largest latency (sink input buffer plus sink) of this process's
// playback streams on the PulseAudio server the environment names, in
// microseconds; -1 when no server answers within timeoutMs or this process
// plays no stream there. Blocks up to timeoutMs: never on the audio thread.
// Never starts a server.
int64_t PulsePlaybackLatencyUsec(int timeoutMs);

} // namespace Platform

#pragma once
// Re-simulation of Scatter events after edits, and the edits that could not
// be applied at once (a build, an export or a caster held the session).
#include <cstdint>
#include <vector>

// An edit waiting for a later frame: the event and the uid of its first
// scatter layer when it was queued (-1 without one), so the retry follows the
// layer when event indices moved meanwhile.
struct ScatterRetry {
    int32_t event = -1;
    int32_t uid = -1;
};

// UI thread only. At most one entry per event.
extern std::vector<ScatterRetry> g_scatterRetry;

// Queues a retry of the event unless one is queued.
void ScatterQueueRetry(int eventIndex);
// Once per frame: re-submits the queued edits unless a blocking job or an
// export runs; edits whose layer is gone are dropped.
void ScatterRunRetries();

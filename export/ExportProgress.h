#pragma once
// What a running export shares with the window beyond the fields of `ui`: the
// cancel request the activity centre raises, the clip counts, and the point
// after which cancelling is no longer offered. Written by the export's thread
// (the counts, the point of no return) and by the UI thread (the cancel).
// Stand-in: no export job exists yet, so nothing but tests sets these; the
// export job will poll g_exportCancel and stop at its next check.
#include <atomic>
#include <cstdint>

extern std::atomic<bool> g_exportCancel;
extern std::atomic<int32_t> g_exportClipsDone;
extern std::atomic<int32_t> g_exportClipsTotal;
extern std::atomic<bool> g_exportPastCancel;

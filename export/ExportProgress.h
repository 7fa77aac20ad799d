#pragma once
// What a running export shares with the window beyond the fields of `ui`: the
// cancel request the activity centre raises, the clip counts, and the point
// after which cancelling is no longer offered. Written by the export's thread
// (the counts, the point of no return) and by the UI thread (the cancel).
// The export job polls g_exportCancel between its steps and marks the point
// of no return; the clip counts are the session export's to fill while it
// writes clips (until then they stay 0 and the activity shows no count).
#include <atomic>
#include <cstdint>

extern std::atomic<bool> g_exportCancel;
extern std::atomic<int32_t> g_exportClipsDone;
extern std::atomic<int32_t> g_exportClipsTotal;
extern std::atomic<bool> g_exportPastCancel;

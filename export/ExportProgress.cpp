/*
 * Storage for the export's shared atomics, false or zero at start-up.
 */
#include "export/ExportProgress.h"

std::atomic<bool> g_exportCancel{false};
std::atomic<int32_t> g_exportClipsDone{0};
std::atomic<int32_t> g_exportClipsTotal{0};
std::atomic<bool> g_exportPastCancel{false};

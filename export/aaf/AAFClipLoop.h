#pragma once
// The clip loop of an AAF export: every planned clip becomes mono Broadcast
// WAV essence in the run's "Audio Files" folder and one clip-table row per
// file. Export job's thread only.
#include "export/aaf/AAFExportRun.h"

// Renders the essence of every planned clip into run.table and
// run.essencePaths, then ends the loop as the driver needs it. False when the
// call must end (the reason noted; every essence path written so far is
// recorded in the transaction). Reads the mixer's block cache without its
// mutex: the export job holds the session still while it runs.
bool AAFClipLoop(AAFExportRun& run);

// Clips in a call from which the loop writes clips on up to
// g_aafClipLoopWorkersMax threads (tests lower it to try the workers on a
// few clips).
extern int g_aafClipLoopParallelMin;
extern unsigned g_aafClipLoopWorkersMax;

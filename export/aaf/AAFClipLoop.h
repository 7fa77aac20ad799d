#pragma once
// The clip loop of an AAF export: every planned clip becomes mono Broadcast
// WAV essence in the run's "Audio Files" folder and one clip-table row per
// file. Export job's thread only.
// Stand-in: the loop is not built yet: AAFClipLoop notes "the AAF clip loop
// is not built yet" and returns false.
#include "export/aaf/AAFExportRun.h"

// Renders the essence of every planned clip into run.table and
// run.essencePaths, then ends the loop as the driver needs it. False when the
// call must end (the reason noted; every essence path written so far is
// recorded in the transaction).
bool AAFClipLoop(AAFExportRun& run);

#pragma once
// The track layout of an AAF export, after the clip loop and before the
// session writers: silent seats, markers, reverb returns, every essence file
// recorded in the transaction and the never-clip lift. Export job's thread
// only.
// Stand-in: the layout is not built yet: AAFTrackLayout adds nothing and
// returns true.
#include "export/aaf/AAFExportRun.h"

// Completes run.table, run.markerList and run.multichannel. False when the
// call must end (the reason noted).
bool AAFTrackLayout(AAFExportRun& run);

#pragma once
// The stereo and mono roads of the clip loop, plainest last: a loop fill
// shipped as its whole source with one row per fill chunk, the source region
// re-read with handles, and the cached render. Export job's thread.
#include "export/aaf/AAFClipWork.h"

// True when the clip is done. False gives way (gain factor back to 1).
bool AAFRoadFillVirtual(AAFExportRun& run, AAFClipWork& clip);
// False when the road does not apply or the source could not be re-read (the
// fallback counted and logged): the cached render follows.
bool AAFRoadSourceHandles(AAFExportRun& run, AAFClipWork& clip);
// Always ships the clip's render; the rows of files that failed are missing.
void AAFRoadCachedRender(AAFExportRun& run, AAFClipWork& clip);

// Source reads of this many frames or more (at the export rate) are written
// a block at a time, the source read twice, rather than held whole.
extern int64_t g_aafStreamedEssenceFrames;


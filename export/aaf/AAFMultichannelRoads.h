#pragma once
// The clip loop's roads that keep a clip's channels apart: the source's own
// channels (a loop fill fanned out per source channel, or the source region
// with handles) and the delivery layout of a 5.1 or 7.1 track (scatter field,
// native channels, seat matrix). Tried before the stereo and mono roads.
// Stand-in: roads 1 to 5 are not built yet: AAFMultichannelRoads takes no
// road and returns false.
#include "export/aaf/AAFClipWork.h"

// Ships clip by the first of these roads that applies and finishes; true
// when the clip is done (its files written and rows added). False passes the
// clip on to the next road.
bool AAFMultichannelRoads(AAFExportRun& run, AAFClipWork& clip);

#pragma once
// What the session model asks of casting. Declared here, defined in casting/;
// binaries link every folder as one group.
#include <vector>

struct SyncEvent;
struct ResultBlock;

// Assigns the layers of one bus to rows so that overlapping layers never share
// a row (writes groupTrack, sets track to -1); returns the rows used. The
// caller holds the session's results mutex.
// Defined in casting/PackBus.cpp.
int PackBus(const std::vector<SyncEvent>& events, std::vector<ResultBlock>& results, int bus);

// eng.AlloyFromLayers with the user's libraries (sfxLib); the caller holds the
// session's results mutex. Defined in casting/AlloyEdits.cpp.
bool AlloyFromSessionLibraries(int eventIndex);

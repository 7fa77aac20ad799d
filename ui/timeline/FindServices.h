#pragma once
// What the playhead zone asks of the Material panel's search hits, a room
// above it: a hit dropped on the zone becomes a Clip event at the playhead.
#include "casting/Find.h"

// The Find hit being dragged (payload "MATERIAL_FILE"), set by its source.
// Defined in ui/inspector/FindActions.cpp.
extern FindHit g_findDragHit;

// FindWithFile, then FindPlaceClipAtFile with the playable file (both
// ui/inspector/FindActions.h). Defined in ui/inspector/FindPlace.cpp.
void FindPlaceClipAt(const FindHit& hit, float time);

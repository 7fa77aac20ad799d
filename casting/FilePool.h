#pragma once
// File pools, bans and result order are Engine members (model/Engine.h); this
// header holds what casting keeps beside them.

// Empties the caches of detected sound regions that source choice keeps, so a
// new cast sees files as they are now.
void ClearAnalysisCaches();

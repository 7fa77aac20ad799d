#pragma once
// File pools, bans and result order are Engine members (model/Engine.h); this
// header holds what casting keeps beside them.

// Empties the caches that source choice keeps (detected sound regions, their
// loudest points, energy envelopes), so a new cast sees files as they are now.
void ClearAnalysisCaches();

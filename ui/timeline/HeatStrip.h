#pragma once
// The spectral heat strip behind the track area's blocks: five frequency
// bands over the well's height in 4-px columns, green where a band is lightly
// used, red where it is crowded. Recomputed only when a block, the mix, the
// view or the well changed. UI thread.
#include "model/LayerListFwd.h"

#include <imgui.h>

#include <cstdint>
#include <vector>


// A 64-bit signature of everything about the blocks the strip depends on
// (muting included, though muted blocks do not count).
uint64_t HeatStripSignature(const LayerList& results);

// Five values per 4-px column (band 0 first) of a well from left over width
// px showing viewStart..viewStart + viewSpan: what Engine::SpectralDensityAt
// gives at each column's time, found in one pass over the blocks.
void HeatStripValues(const LayerList& results, float left, float width, float viewStart,
                     float viewSpan, std::vector<float>& out);

// The cell colour of a value, 0 when the cell is not drawn (below 0.05).
ImU32 HeatCellColour(float v);

// Draws the strip into the well's content rectangle; recomputes it first
// when the key changed and the results may be read (locked).
void DrawHeatStrip(ImDrawList* dl, ImVec2 innerMin, ImVec2 innerMax, float viewStart, float viewSpan, bool locked);
// Recomputations so far (tests count them).
extern int64_t g_heatStripRecomputes;

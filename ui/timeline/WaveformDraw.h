#pragma once
// Two primitives every view of a rendered block uses: the block's waveform
// overview drawn into a rectangle, and the weight a block is coloured by.
// UI thread only.
#include <imgui.h>

#include <cstdint>

struct ResultBlock;

// Draws one block's waveform into pos..pos+size of list: a tinted background
// in colour (its alpha replaced), a faint centre line, the peak envelope
// shaped by the fades and the two fade slopes. peaks holds n levels (0..1),
// one per equal slice of the block, and may be null. visStart..visEnd is the
// fraction of the block shown across the rectangle; fadeIn and fadeOut are
// fractions of the block's length. alpha scales the opacities (1 = full).
// key versions the peak array (0: hash its visible bytes instead). The body
// is replayed from a draw memo while nothing it depends on changes.
void DrawWaveform(ImDrawList* list, ImVec2 pos, ImVec2 size, ImU32 colour, const float* peaks, int n, float fadeIn,
                  float fadeOut, bool muted, float visStart, float visEnd, bool selected, float alpha, uint64_t key);

// The weight (0..1 as a rule) a block is coloured by when the timeline colours
// by sound weight; negative when it has none. Measured weights become
// percentiles of the included libraries once those hold 32 files or more, so
// a weight above every library value reaches count/(count - 1).
float BlockColorWeight(const ResultBlock& block);

// The ink of a waveform drawn over a block of this colour, at alpha: white
// over a dark or middle colour, as the layer blocks' bus colours take it,
// and near black over a light one (a high weight's yellow), so the envelope
// keeps its contrast whatever the block's colour.
ImU32 WaveInkOver(ImU32 colour, int alpha);

// [SECTION] the maths, exposed for tests

constexpr int kWaveMaxColumns = 2048;

// Opacity base (0..255) scaled by alpha: unchanged at 0.999 and above, else
// rounded half up and clamped.
int WaveScaledAlpha(int base, float alpha);

// Column table of a waveform body of the given size: writes the left edge of
// every column (from the rectangle's left) into x0 and the half height of its
// envelope into amplitude, both kWaveMaxColumns long, and returns the column
// count (2..2048). peaks must hold n > 0 values.
int WaveformColumns(const float* peaks, int n, ImVec2 size, float fadeIn, float fadeOut, float visStart,
                    float visEnd, float* x0, float* amplitude);

// Percentile of a weight among the ascending library weights dist (count/
// (count - 1) above all of them); x itself while dist holds under 32 values.
float WeightPercentileIn(const float* dist, int count, float x);

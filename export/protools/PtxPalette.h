#pragma once
// A session stores a track's colour as an index into a fixed palette; this
// finds the entry nearest to an RGB colour, by the CIE 1976 difference.
#include <cstdint>

namespace Ptx {

constexpr int kPaletteRows = 3;
constexpr int kPaletteColumns = 23;

// 3 rows x 23 colours, 0xRRGGBB; row r, column c is palette index 25 + 24 r + c.
const uint32_t (&PaletteSwatches())[kPaletteRows][kPaletteColumns];

// Bits 24 to 31 of rgb are ignored. Of equal distances the first swatch in
// table order wins.
int16_t PaletteIndex(uint32_t rgb);
// The position of the nearest of count swatches (row by row), -1 for none.
int PaletteNearest(const uint32_t* swatches, int count, uint32_t rgb);

} // namespace Ptx

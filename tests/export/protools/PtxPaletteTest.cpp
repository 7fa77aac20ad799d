// Track colours become the nearest entry of the session palette.
#include "export/protools/PtxPalette.h"

#include <gtest/gtest.h>

TEST(PtxPalette, NearestEntries)
{
    const struct {
        uint32_t rgb;
        int16_t index;
    } cases[] = {
        {0x2D32F2, 25}, {0xFF2D32F2, 25}, // the top byte is ignored
        {0x15225B, 95}, {0xFFFFFF, 43},   {0x000000, 82}, {0x808080, 68},
        {0xFF0000, 33}, {0x00FF00, 40},   {0x0000FF, 47},
        {0x1E1D9C, 49}, {0x1E31F2, 47},   {0x130D5B, 73}, // row starts and ends
    };
    for (const auto& c : cases)
        EXPECT_EQ(Ptx::PaletteIndex(c.rgb), c.index) << std::hex << c.rgb;
}

// Every swatch finds itself, so no index outside 25-47, 49-71, 73-95 is made.
TEST(PtxPalette, EverySwatchIsItsOwnNearest)
{
    const auto& sw = Ptx::PaletteSwatches();
    for (int r = 0; r < Ptx::kPaletteRows; r++)
        for (int c = 0; c < Ptx::kPaletteColumns; c++)
            EXPECT_EQ(Ptx::PaletteIndex(sw[r][c]), 25 + 24 * r + c) << r << "," << c;
}

TEST(PtxPalette, OfEqualDistancesTheFirstWins)
{
    const uint32_t twins[] = {0x808080, 0x2D32F2, 0x2D32F2, 0x808080};
    EXPECT_EQ(Ptx::PaletteNearest(twins, 4, 0x2D32F2), 1);
    EXPECT_EQ(Ptx::PaletteNearest(twins, 4, 0x7F7F80), 0);
    EXPECT_EQ(Ptx::PaletteNearest(twins, 0, 0x7F7F80), -1);
}

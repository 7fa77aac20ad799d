/*
 * Maps an RGB colour to a palette index. PaletteIndex hands the swatch table as one flat run to
 * PaletteNearest, which converts the wanted colour and each swatch to CIELAB and returns the
 * position of the closest; PaletteIndex then turns that position into the index. The table is
 * constant, and no state is kept between calls.
 */
#include "export/protools/PtxPalette.h"

#include <cmath>

namespace Ptx {

static const uint32_t kSwatches[kPaletteRows][kPaletteColumns] = {
    {0x2D32F2, 0x5035F2, 0x7D3AF2, 0xB043F3, 0xAE3ABA, 0xAD3485, 0xAD2F54, 0xAC2D1E, 0xAD301E, 0xAF5825, 0xB58A32, 0xC0C442,
     0x96C23F, 0x75C33D, 0x62C23C, 0x5DC23C, 0x5DC361, 0x5DC08C, 0x5DBFBF, 0x5EBEF7, 0x4182F3, 0x2949F2, 0x1E31F2},
    {0x1E1D9C, 0x331E9C, 0x4E229C, 0x6B279D, 0x722583, 0x702063, 0x6F1C45, 0x6F1A13, 0x6F1D13, 0x713518, 0x74531E, 0x87802B,
     0x6B7F28, 0x557E27, 0x457D26, 0x3C7D26, 0x3B7D3C, 0x3B7D54, 0x42897D, 0x448AA0, 0x33679F, 0x23459D, 0x17229C},
    {0x130D5B, 0x1E0E5B, 0x2D105B, 0x3B135B, 0x441354, 0x410F3F, 0x400E30, 0x400B0E, 0x41110E, 0x411F10, 0x432D13, 0x554D1B,
     0x434918, 0x374918, 0x2C4917, 0x254A17, 0x224922, 0x22492F, 0x2A584C, 0x2B575D, 0x23455C, 0x1C335C, 0x15225B},
};

const uint32_t (&PaletteSwatches())[kPaletteRows][kPaletteColumns]
{
    return kSwatches;
}

struct PaletteLab {
    double l, a, b;
};

// Undoes the sRGB transfer curve: a channel of 0 to 255 becomes linear light from 0 to 1, which
// the matrix in ToLab needs.
static double PaletteLinear(uint32_t v)
{
    const double c = (double)v / 255.0;
    return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

static double PaletteF(double t)
{
    // The straight line for small t ends at 16/116, so black comes out as L = 116 * 0.1379 - 16 =
    // 0.
    return t > 0.008856 ? std::cbrt(t) : 7.787 * t + 0.13793103448275862;
}

static PaletteLab ToLab(uint32_t rgb)
{
    const double r = PaletteLinear((rgb >> 16) & 0xFF);
    const double g = PaletteLinear((rgb >> 8) & 0xFF);
    const double b = PaletteLinear(rgb & 0xFF);
    // Dividing x and z by the D65 white point puts greys close to a = b = 0.
    const double x = (0.4124 * r + 0.3576 * g + 0.1805 * b) / 0.95047;
    const double y = 0.2126 * r + 0.7152 * g + 0.0722 * b;
    const double z = (0.0193 * r + 0.1192 * g + 0.9505 * b) / 1.08883;
    return PaletteLab{116.0 * PaletteF(y) - 16.0, 500.0 * (PaletteF(x) - PaletteF(y)), 200.0 * (PaletteF(y) - PaletteF(z))};
}

int PaletteNearest(const uint32_t* swatches, int count, uint32_t rgb)
{
    const PaletteLab want = ToLab(rgb & 0xFFFFFF);
    double best = 1e300;
    int result = -1;
    for (int i = 0; i < count; i++) {
        const PaletteLab s = ToLab(swatches[i]);
        const double dl = want.l - s.l, da = want.a - s.a, db = want.b - s.b;
        // The squared distance is enough, as a root would not change the order.
        const double d = dl * dl + da * da + db * db;
        if (d < best) { // strictly: of equal distances the first stays
            best = d;
            result = i;
        }
    }
    return result;
}

int16_t PaletteIndex(uint32_t rgb)
{
    const int at = PaletteNearest(&kSwatches[0][0], kPaletteRows * kPaletteColumns, rgb);
    if (at < 0)
        return -2;
    // Rows lie 24 indexes apart but hold 23 colours, so 48 and 72 never come out. Position 30 is
    // row 1, column 7: 25 + 24 + 7 = 56.
    return (int16_t)(25 + 24 * (at / kPaletteColumns) + at % kPaletteColumns);
}

} // namespace Ptx

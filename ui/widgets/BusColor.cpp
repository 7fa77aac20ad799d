/*
 * Turns a bus's palette pick into ImGui's packed order, swapping red and blue: 0x112233 becomes
 * 0xFF332211.
 */
#include "ui/widgets/BusColor.h"

#include "model/TrackLayout.h"

ImU32 BusColor(int colorIdx)
{
    return PackedFromRgb(Col::PickedBusColor(colorIdx));
}

uint32_t PackedFromRgb(uint32_t rgb)
{
    const uint32_t r = (rgb >> 16) & 0xFF, g = (rgb >> 8) & 0xFF, b = rgb & 0xFF;
    return 0xFF000000u | (b << 16) | (g << 8) | r;
}

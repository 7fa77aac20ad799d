/*
 * Expands PaletteTable.inc three times with different macros: once into a changeable global per
 * colour, then into the dark and light cap tables. Both tables therefore share the entry order
 * that the Cap indices rely on.
 */
#include "ui/widgets/Palette.h"

namespace Col {

#define TW_COLOUR(name, builtIn, t0, t1, t2, t3, t4, t5, t6, keep) ImU32 name = builtIn;
#define TW_CAP(entry, dark, light)
#include "ui/widgets/PaletteTable.inc"
#undef TW_COLOUR
#undef TW_CAP

bool EQCut = false;
bool EQBell1 = false;

const ImU32 CapOnDark[kCapEntries] = {
#define TW_COLOUR(name, builtIn, t0, t1, t2, t3, t4, t5, t6, keep)
#define TW_CAP(entry, dark, light) dark,
#include "ui/widgets/PaletteTable.inc"
#undef TW_COLOUR
#undef TW_CAP
};

const ImU32 CapOnLight[kCapEntries] = {
#define TW_COLOUR(name, builtIn, t0, t1, t2, t3, t4, t5, t6, keep)
#define TW_CAP(entry, dark, light) light,
#include "ui/widgets/PaletteTable.inc"
#undef TW_COLOUR
#undef TW_CAP
};

} // namespace Col

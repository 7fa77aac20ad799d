#pragma once
// The batch view still calls the pad and its card by their first names; these
// forward to the panner's pieces until its call sites take the new ones.
#include "ui/inspector/PanPad.h"

inline void DrawSpacePad(ImVec2 centre, float radius, const char* id, float x, float y, float height,
                         void (*onMove)(float x, float y), void (*onReset)(), void (*onHeight)(float h), ImU32 colour)
{
    PanPad(centre, radius, id, x, y, height, onMove, onReset, onHeight, colour);
}
inline void DrawPadWell(ImDrawList* drawList, ImVec2 min, ImVec2 max) { DrawPanCard(drawList, min, max); }

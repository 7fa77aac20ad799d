#pragma once
// The seven built-in colour themes (0..6, 1 the only light one) and the
// mapping of the palette onto Dear ImGui's style. UI thread only.
#include <cstdint>

constexpr int kThemeCount = 7;

extern int g_currentTheme; // the number given to the last ApplyTheme, even out of range
extern int g_themeGen;     // bumped by every ApplyTheme: drawing caches key on it

// Fills the palette for theme 0..6. Any other number keeps the palette and
// only re-derives the toolbar texts and the EQ flags from it.
void ApplyTheme(int theme);

// The theme number a stored preference stands for (clamped to 0..6).
int ClampTheme(int theme);

// Sets the program's fixed style values and maps the palette onto Dear ImGui's
// colour slots; needs a current ImGui context. Called at start-up and at the
// top of every frame, so a palette change shows in the next frame.
void SetupStyle();

// Luma (ITU-R BT.601, 0..1) of a packed colour, and whether it counts as dark.
float ColourLuma(uint32_t colour);
inline bool IsDarkColour(uint32_t colour) { return ColourLuma(colour) < 0.5f; }

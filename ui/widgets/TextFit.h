#pragma once
// Labels cut with an ellipsis to fit a width, text and icons centred by the
// visible pixels of their glyphs (so icon glyphs look centred), and the one
// way the program shows tooltips.
#include <imgui.h>

#include <string>

// Cuts text on a character boundary and appends "…" (U+2026) so it fits
// maxWidth in the current font and size; widths are rounded up to whole pixels.
std::string FitWithEllipsis(const char* text, float maxWidth);
inline std::string FitWithEllipsis(const std::string& text, float maxWidth)
{
    return FitWithEllipsis(text.c_str(), maxWidth);
}
// The same for a given font and size, with unrounded widths.
std::string FitWithEllipsisIn(ImFont* font, float size, const char* text, float maxWidth);

// Draws text with the ink box of its glyphs centred in the box.
void DrawTextInkCentered(ImDrawList* list, ImFont* font, float size, ImVec2 boxMin, ImVec2 boxMax, const char* text,
                         ImU32 colour);
// Draws the first character of icon with its ink centred in the rectangle;
// size 0 = the current font size. A glyph with no ink is centred by its advance.
void DrawIconCentered(ImDrawList* list, ImVec2 min, ImVec2 max, const char* icon, ImU32 colour, float size);

// A tooltip in the program's style, replacing any tooltip begun earlier in
// the frame; printf-style.
void ThemedTooltip(const char* format, ...) IM_FMTARGS(1);

// Cuts a file name in its middle so it fits maxWidth in the current font
// (widths rounded up to whole pixels): the tail keeps the last min(length / 2,
// 12) bytes, the head the most that fits before "…". Never splits a UTF-8
// character; texts past 255 bytes are cut there first.
std::string FitMiddleWithEllipsis(const char* text, float maxWidth);

// A layer's name for a row maxWidth wide in the current font: at most 63
// bytes; a name of more than 3 bytes that does not fit keeps the longest
// prefix (at least one character, never a split UTF-8 character) that fits
// with "…" after it.
std::string CutNameToFit(const char* name, float maxWidth);
// A file name shortened in its middle for a list maxWidth wide in the current
// font: keeping n characters (n from length - 1 down to 4), the first 3n/5
// (rounded down) and the rest from the end around "…", the first n that fits;
// the 4-character form when none does. Characters are UTF-8 code points.
std::string CutNameMiddle(const char* name, float maxWidth);
// The kit's cut rule for stored text: the length of the longest start of
// text (length bytes) of at most maxBytes that ends on a UTF-8 character
// boundary, so a cut never leaves half a character behind.
size_t CutAtCharBoundary(const char* text, size_t length, size_t maxBytes);
// The part of a path after its last '/' or '\'.
const char* PathLeafName(const char* path);
// Cuts a label at its end in steps: each step drops the last four bytes and
// appends "…", so after the first step every step takes the previous ellipsis
// and one more character. A cut inside a UTF-8 character moves back to its
// first byte. Stops once fits(text) holds or the text is 6 bytes or shorter.
std::string CutEndInSteps(const std::string& text, bool (*fits)(const std::string& text, const void* user),
                          const void* user);
// The same against maxWidth in font at size (unrounded widths).
std::string CutEndInStepsIn(ImFont* font, float size, const std::string& text, float maxWidth);

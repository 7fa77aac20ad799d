#pragma once
// The font atlas: Roboto Regular, Medium and Bold baked once per size of the
// three size presets, each merged with the Font Awesome solid glyphs the
// program uses and the seven event-shape glyphs the program draws itself.
// Missing files never abort: a slot stays empty, and without any body font
// Dear ImGui's built-in font serves. The report says what was missing.
#include <cstdint>
#include <string>
#include <vector>

struct ImFont;
struct ImFontAtlas;

// Pixel sizes per preset (rows) and slot: small, body, emphasis, heading.
constexpr int kFontSizes[3][4] = {{15, 17, 17, 21}, {16, 18, 18, 22}, {18, 20, 20, 26}};
constexpr int kDisplayFontSize = 42;
constexpr float kIconScale = 0.78f; // icon glyphs relative to the text size

// The program's own shape glyphs (Spot, Bloom, Contour, Fill, Bed, Clip, Scatter).
constexpr uint32_t kShapeGlyphFirst = 0xE800;
constexpr int kShapeGlyphCount = 7;
// The shape glyphs of the atlas, by shape; values outside the shapes clamp.
uint32_t ShapeGlyph(int32_t shape);
// The product logo glyph: there is no font for it, it is left out.
constexpr uint32_t kLogoGlyph = 0xE400;

// Every Font Awesome code point the program draws.
extern const uint32_t kProgramIcons[];
extern const int kProgramIconCount;

struct FontLoadReport {
    std::string folder;                   // the font folder looked in
    std::vector<std::string> missing;     // font files not found
    std::vector<std::string> unreadable;  // font files found but not loaded
    std::vector<uint32_t> missingIcons;   // program icons absent from the body font
    bool defaultFont = false;             // Dear ImGui's built-in font serves as body font
    // Lines for the log: empty when everything was found.
    std::vector<std::string> Messages() const;
};

// Adds every font to the current context's atlas from resourcesDir/Fonts,
// builds it, draws the shape glyphs into it, fills the font tables of `ui`
// and applies size preset 1. Call once, after creating the ImGui context and
// before the renderer uploads the font texture.
FontLoadReport LoadFonts(const std::string& resourcesDir);

// UTF-8 text of one code point (for icon labels: Utf8(0xF067) + "##add").
std::string Utf8(uint32_t codePoint);
// The same into a buffer, without allocating: for the thousands of glyphs a
// frame draws. out ends with a zero.
void Utf8Into(uint32_t codePoint, char out[5]);

// Draws the seven shape glyphs into the built atlas's pixels (RGBA32, and the
// alpha copy when kept). LoadFonts does this; exposed for a rebuilt atlas.
void DrawShapeGlyphs(ImFontAtlas* atlas);

/*
 * Shortens labels to a width with an ellipsis and places text and icons by the visible ink of
 * their glyphs. The FitWithEllipsis pair shares Fit, while the middle cut and the stepwise end cut
 * run loops of their own. Centred drawing takes quads from GlyphQuad, snaps the position with
 * SnapWhole and emits them through DrawQuad. Text is handled as UTF-8 bytes, so cuts skip
 * continuation bytes, those with top bits 10.
 */
#include "ui/widgets/TextFit.h"

#include "ui/widgets/StyleScopes.h"

#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstring>

namespace {

const char* const kEllipsis = "\xE2\x80\xA6";

// 12.0 stays 12 and 12.3 becomes 13; the cast truncates, so this suits widths of zero and more.
float CeilPx(float w) { return (float)(int)(w + 0.99999f); }

// Width of [begin, end) in font at size, no wrapping.
float TextWidth(ImFont* font, float size, const char* begin, const char* end)
{
    return font->CalcTextSizeA(size, FLT_MAX, 0.0f, begin, end).x;
}

// The longest prefix (trailing spaces dropped) that fits with the ellipsis.
std::string Fit(ImFont* font, float size, const char* text, float maxWidth, bool roundUp)
{
    if (!text) return std::string();
    const char* end = text + strlen(text);
    auto width = [&](const char* b, const char* e) {
        float w = TextWidth(font, size, b, e);
        return roundUp ? CeilPx(w) : w;
    };
    if (maxWidth >= width(text, end))
        return std::string(text, end);
    // With roundUp the prefix and the ellipsis are rounded separately: 10.2 and 5.3 count as 11 +
    // 6 = 17.
    float e = width(kEllipsis, kEllipsis + 3);
    const char* cut = end;
    // Each pass drops one whole character, walking back to its first byte, so no prefix ends in
    // half a character.
    while (cut > text) {
        cut--;
        while (cut > text && ((unsigned char)*cut & 0xC0) == 0x80)
            cut--;
        const char* keep = cut;
        while (keep > text && keep[-1] == ' ')
            keep--;
        if (maxWidth >= width(text, keep) + e)
            return std::string(text, keep) + kEllipsis;
    }
    // Even the bare ellipsis is too wide here; it is returned all the same, so the result can
    // exceed maxWidth.
    return kEllipsis;
}

// The font's glyph for c scaled to size: its quad relative to the pen.
struct Quad {
    const ImFontGlyph* glyph;
    float x0, y0, x1, y1, advance;
};

// FindGlyph falls back to the font's substitute glyph; glyph is null only when there is none
// either, and DrawQuad must not be given such a quad.
Quad GlyphQuad(ImFont* font, float size, unsigned int c)
{
    const ImFontGlyph* g = font->FindGlyph((ImWchar)c);
    float scale = size / font->FontSize;
    if (!g) return {nullptr, 0, 0, 0, 0, 0};
    return {g, g->X0 * scale, g->Y0 * scale, g->X1 * scale, g->Y1 * scale, g->AdvanceX * scale};
}

void DrawQuad(ImDrawList* list, ImFont* font, const Quad& q, ImVec2 pen, ImU32 colour)
{
    ImTextureID tex = font->ContainerAtlas ? font->ContainerAtlas->TexID : (ImTextureID)0;
    bool push = list->_CmdHeader.TextureId != tex;
    if (push) list->PushTextureID(tex);
    list->PrimReserve(6, 4);
    list->PrimRectUV(ImVec2(pen.x + q.x0, pen.y + q.y0), ImVec2(pen.x + q.x1, pen.y + q.y1),
                     ImVec2(q.glyph->U0, q.glyph->V0), ImVec2(q.glyph->U1, q.glyph->V1), colour);
    if (push) list->PopTextureID();
}

// Rounds halves away from zero, treating values within 0.0001 of a half as halves.
float SnapWhole(float v)
{
    float f = std::floor(v);
    float frac = v - f;
    // 2.49995 goes to 3 although std::round gives 2, and -2.5 goes to its floor, -3, so float
    // noise near a half cannot shift the result by a pixel.
    if (std::fabs(frac - 0.5f) < 0.0001f)
        return v >= 0 ? f + 1.0f : f;
    return std::round(v);
}

} // namespace

std::string FitWithEllipsis(const char* text, float maxWidth)
{
    return Fit(ImGui::GetFont(), ImGui::GetFontSize(), text, maxWidth, true);
}

std::string FitWithEllipsisIn(ImFont* font, float size, const char* text, float maxWidth)
{
    if (!font) return text ? std::string(text) : std::string();
    return Fit(font, size, text, maxWidth, false);
}

void DrawTextInkCentered(ImDrawList* list, ImFont* font, float size, ImVec2 boxMin, ImVec2 boxMax, const char* text,
                         ImU32 colour)
{
    if (!font || !text || !text[0]) return;
    // This Dear ImGui bakes fixed sizes: glyphs are scaled from the baked font
    // to the whole-pixel size asked for.
    float isize = (float)(int)(size + 0.5f);
    if (isize <= 0) return;
    // Visits every visible glyph with its quad and the pen position.
    auto eachGlyph = [&](auto&& visit) {
        float pen = 0;
        const char* end = text + strlen(text);
        for (const char* s = text; s < end;) {
            unsigned int c = 0;
            s += ImTextCharFromUtf8(&c, s, end);
            if (c == 0) break;
            Quad q = GlyphQuad(font, isize, c);
            // A character without a glyph adds no advance, while an invisible one such as a space
            // still moves the pen.
            if (!q.glyph) continue;
            if (q.glyph->Visible) visit(q, pen);
            pen += q.advance;
        }
    };
    // The first pass only measures; the inverted start values remain when no glyph is visible,
    // which the test below catches.
    float inkX0 = FLT_MAX, inkY0 = FLT_MAX, inkX1 = -FLT_MAX, inkY1 = -FLT_MAX;
    eachGlyph([&](const Quad& q, float pen) {
        inkX0 = ImMin(inkX0, pen + q.x0);
        inkX1 = ImMax(inkX1, pen + q.x1);
        inkY0 = ImMin(inkY0, q.y0);
        inkY1 = ImMax(inkY1, q.y1);
    });
    if (inkX0 > inkX1) return;
    // Ink from 1 to 9 in a box from 0 to 20 gives 10 - 5 = 5, putting the ink at 6 to 14. Only the
    // origin is snapped; pen offsets keep their fractions.
    ImVec2 origin(SnapWhole((boxMin.x + boxMax.x) * 0.5f - (inkX0 + inkX1) * 0.5f),
                  SnapWhole((boxMin.y + boxMax.y) * 0.5f - (inkY0 + inkY1) * 0.5f));
    eachGlyph([&](const Quad& q, float pen) { DrawQuad(list, font, q, ImVec2(origin.x + pen, origin.y), colour); });
}

void DrawIconCentered(ImDrawList* list, ImVec2 min, ImVec2 max, const char* icon, ImU32 colour, float size)
{
    if (!icon || !icon[0]) return;
    ImFont* font = ImGui::GetFont();
    if (!font) return;
    if (size <= 0) size = ImGui::GetFontSize();
    float isize = (float)(int)(size + 0.5f);
    unsigned int c = 0;
    ImTextCharFromUtf8(&c, icon, icon + strlen(icon));
    // The lookup without fallback sends a missing icon to the advance-box path below.
    const ImFontGlyph* exact = font->FindGlyphNoFallback((ImWchar)c);
    if (exact && exact->Visible) {
        Quad q = GlyphQuad(font, isize, c);
        ImVec2 corner(SnapWhole((min.x + max.x) * 0.5f - (q.x1 - q.x0) * 0.5f),
                      SnapWhole((min.y + max.y) * 0.5f - (q.y1 - q.y0) * 0.5f));
        // corner is where the ink starts; taking off the quad's offset gives the pen position
        // DrawQuad expects.
        DrawQuad(list, font, q, ImVec2(corner.x - q.x0, corner.y - q.y0), colour);
        return;
    }
    // No ink of its own: centre what the font draws for it by its advance box.
    ImVec2 ts = font->CalcTextSizeA(isize, FLT_MAX, 0.0f, icon);
    ImVec2 pos(std::round((min.x + max.x - ts.x) * 0.5f), std::round((min.y + max.y - ts.y) * 0.5f));
    list->AddText(font, isize, pos, colour, icon);
}

void ThemedTooltip(const char* format, ...)
{
    // Declared first, so its destructor runs after EndTooltip.
    TooltipStyleScope style;
    ImGui::BeginTooltipEx(ImGuiTooltipFlags_OverridePreviousTooltip, ImGuiWindowFlags_None);
    if (!ImGui::GetCurrentWindow()->SkipItems) {
        ImGuiContext& g = *GImGui;
        va_list args;
        va_start(args, format);
        int len = ImFormatStringV(g.TempBuffer, IM_ARRAYSIZE(g.TempBuffer), format, args);
        va_end(args);
        ImGui::TextUnformatted(g.TempBuffer, g.TempBuffer + len);
    }
    ImGui::EndTooltip();
}

std::string FitMiddleWithEllipsis(const char* text, float maxWidth)
{
    if (!text)
        return std::string();
    size_t len = strnlen(text, 255);
    while (len > 0 && ((unsigned char)text[len] & 0xC0) == 0x80)
        len--; // a cut at 255 bytes must not split a character
    const std::string full(text, len);
    auto fits = [&](const std::string& s) { return CeilPx(ImGui::CalcTextSize(s.c_str()).x) <= maxWidth; };
    if (fits(full))
        return full;
    // A 40-byte name keeps a 12-byte tail, a 10-byte name 5; skipping continuation bytes can only
    // shorten it.
    size_t tailLen = std::min<size_t>(len / 2, 12);
    size_t tailAt = len - tailLen;
    while (tailAt < len && ((unsigned char)full[tailAt] & 0xC0) == 0x80)
        tailAt++;
    const std::string tail = full.substr(tailAt);
    std::string best = std::string(kEllipsis) + tail;
    if (tailAt < 2)
        return best;
    // Keeps the last head that fits before the first that does not. The head stops at least one
    // byte short of the tail, so something is always dropped here; when no head fits, ellipsis and
    // tail are returned whatever their width.
    for (size_t h = 1; h + 1 <= tailAt; h++) {
        if (((unsigned char)full[h] & 0xC0) == 0x80)
            continue; // the head ends inside a character
        std::string c = full.substr(0, h) + kEllipsis + tail;
        if (!fits(c))
            break;
        best = std::move(c);
    }
    return best;
}

std::string CutEndInSteps(const std::string& text, bool (*fits)(const std::string& text, const void* user),
                          const void* user)
{
    std::string s = text;
    // Ten ASCII bytes abcdefghij become abcdef…, then abcde…: at least four bytes go and three
    // come, so each step shortens the text and the loop ends. At 6 bytes the result is returned
    // even if it does not fit.
    while (s.size() > 6 && !fits(s, user)) {
        size_t cut = s.size() - 4;
        while (cut > 0 && ((unsigned char)s[cut] & 0xC0) == 0x80)
            cut--;
        s.resize(cut);
        s += "\xE2\x80\xA6";
    }
    return s;
}

namespace {

struct CutEndMeasure {
    ImFont* font;
    float size;
    float maxWidth;
};

bool CutEndFitsWidth(const std::string& text, const void* user)
{
    const CutEndMeasure& m = *static_cast<const CutEndMeasure*>(user);
    return m.font->CalcTextSizeA(m.size, FLT_MAX, 0.0f, text.c_str(), text.c_str() + text.size()).x <= m.maxWidth;
}

} // namespace

std::string CutEndInStepsIn(ImFont* font, float size, const std::string& text, float maxWidth)
{
    if (!font)
        return text;
    // The pointer to m is used only during the call, so a local is enough.
    const CutEndMeasure m{font, size, maxWidth};
    return CutEndInSteps(text, CutEndFitsWidth, &m);
}

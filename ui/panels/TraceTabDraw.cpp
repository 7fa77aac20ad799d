// The Trace tab's drawing: the panel, the two source cards and the summary
// well. Clicks are collected and run after the panel is drawn, because they
// may empty the lists the summary still reads this frame.
#include "ui/panels/TraceTab.h"

#include "model/UIState.h"
#include "ui/panels/TraceImport.h"
#include "picture/VideoPlayer.h"
#include "ui/widgets/CapMaterial.h"
#include "ui/widgets/Fonts.h"
#include "ui/widgets/Palette.h"
#include "ui/widgets/StyleScopes.h"
#include "ui/widgets/Surfaces.h"
#include "ui/widgets/TextFit.h"
#include "ui/widgets/UILayout.h"

#include <imgui.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>

namespace {

// Replaces the alpha byte instead of scaling it, so a translucent palette colour also comes out at
// exactly the given alpha. The clamp keeps a value outside 0..255 from spilling into the colour
// bits after the shift.
ImU32 TrDrawAlpha(ImU32 colour, int alpha)
{
    return (colour & ~IM_COL32_A_MASK) | ((ImU32)std::clamp(alpha, 0, 255) << IM_COL32_A_SHIFT);
}

// Measures at an explicit size, independent of the font ImGui has current, and with no wrapping,
// so the result is the width on a single line.
float TrDrawWidth(ImFont* font, float size, const std::string& text)
{
    return font->CalcTextSizeA(size, FLT_MAX, 0.0f, text.c_str()).x;
}

// Shorten knows nothing of fonts, so the measuring goes in as a callback. It must use the font and
// size the text is later drawn with, or the result could overrun maxWidth.
std::string TrDrawShorten(ImFont* font, float size, const std::string& text, float maxWidth)
{
    return TraceTab::Shorten(text, maxWidth, [font, size](const std::string& s) { return TrDrawWidth(font, size, s); });
}

// centreX is the middle of the line and y its top, both in screen coordinates.
void TrDrawCentred(ImDrawList* dl, ImFont* font, float size, float centreX, float y, const std::string& text,
                   float maxWidth, ImU32 colour)
{
    // Shortening comes before measuring, so the text that is really shown is what gets centred.
    // The floor puts its start on a whole pixel: a centre of 200 and a width of 75 give 162.5,
    // drawn at 162.
    const std::string shown = TrDrawShorten(font, size, text, maxWidth);
    const float w = TrDrawWidth(font, size, shown);
    dl->AddText(font, size, ImVec2(std::floor(centreX - w * 0.5f), y), colour, shown.c_str());
}

struct TrDrawFonts {
    ImFont* body;
    ImFont* heading;
    float bodySize, headingSize, largeSize;
};

// Picks the fonts and sizes for one frame. A missing heading font falls back to the body font and
// a missing body font to ImGui's current one, so both pointers are usable by the drawing code.
// Call it inside an ImGui frame, after the body font is pushed.
TrDrawFonts TrDrawFontsNow()
{
    TrDrawFonts f;
    f.body = ui.bodyFont ? ui.bodyFont : ImGui::GetFont();
    f.heading = ui.headingFont ? ui.headingFont : f.body;
    f.bodySize = f.body->FontSize > 0.0f ? f.body->FontSize : ImGui::GetFontSize();
    f.headingSize = f.heading->FontSize > 0.0f ? f.heading->FontSize : f.bodySize;
    // The size of the well's big line, rounded to whole pixels: a heading of 18 gives 25.2, so 25.
    f.largeSize = std::round(f.headingSize * 1.4f);
    return f;
}

// Draws one card and returns the callback its click asks for (or none).
std::function<void()> TrDrawCard(ImDrawList* dl, const TraceTab::SourceCard& card, ImVec2 min, float w, float h,
                                 const TrDrawFonts& fonts, float* outRect, float* outBar)
{
    // Holds a copy of the card's callback, so it stays callable after the caller's card, a local
    // of its loop, is gone.
    std::function<void()> clicked;
    const ImVec2 max(min.x + w, min.y + h);
    outRect[0] = min.x, outRect[1] = min.y, outRect[2] = max.x, outRect[3] = max.y;
    // These two and the header widths below come from ImGui's current font, which is also what
    // AddText uses when no font is passed. The body lines use the explicit fonts instead.
    const float frameH = ImGui::GetFrameHeight();
    const float F = ImGui::GetFontSize();
    DrawRaisedCard(dl, min, max, Col::PanelLight, 5.0f, true);

    // Dimming is for a source that has entries but is left out. An empty or busy card keeps its
    // full colours.
    const bool excluded = card.hasContent && !card.busy && !card.included;
    const ImU32 iconCol = excluded ? TrDrawAlpha(card.iconColor, 90) : card.iconColor;
    const ImU32 titleCol = excluded ? TrDrawAlpha(Col::TextDim, 140) : Col::Text;
    const ImVec2 head(min.x + 16.0f, min.y + 16.0f);
    const float iconW = ImGui::CalcTextSize(card.icon.c_str()).x;
    const float titleW = ImGui::CalcTextSize(card.title).x;
    dl->AddText(head, iconCol, card.icon.c_str());
    dl->AddText(ImVec2(head.x + iconW + 8.0f, head.y), titleCol, card.title);
    char id[32];
    if (card.canToggle) {
        std::snprintf(id, sizeof id, "##srcTog%s", card.id);
        ImGui::SetCursorScreenPos(head);
        // The hit area spans the icon, the 8 px gap and the title, so the whole heading works as
        // one toggle.
        if (ImGui::InvisibleButton(id, ImVec2(iconW + 8.0f + titleW, F)))
            clicked = card.onToggle;
        if (ImGui::IsItemHovered())
            ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    }
    if (card.hasContent || card.busy) {
        // ImGui shows just the glyph before the ##. The card's id after it keeps the clear buttons
        // of the two cards distinct.
        std::snprintf(id, sizeof id, "%s##srcClr%s", Utf8(0xF00D).c_str(), card.id);
        ImGui::SetCursorScreenPos(ImVec2(max.x - 16.0f - frameH, min.y + 14.0f));
        LinkBtnStyle link;
        // Without side padding the button is as narrow as its glyph. The vertical padding stays,
        // so its height is still that of a normal frame.
        ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(0.0f, ImGui::GetStyle().FramePadding.y));
        if (ImGui::Button(id))
            clicked = card.onClear;
        ImGui::PopStyleVar();
        if (ImGui::IsItemHovered()) {
            ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
            ThemedTooltip("%s", card.clearTip);
        }
    }

    // The body block, centred between the header and the action row.
    const float cx = min.x + w * 0.5f;
    const float textW = w - 32.0f;
    const float lineH = fonts.bodySize + 2.0f;
    // The height is summed before drawing so the block can be centred. These additions must match
    // the steps y takes below: with a heading of 18 and a body of 14, a card with all three lines
    // needs 22 + 16 + 16 = 54.
    float blockH = fonts.headingSize + 4.0f;
    const bool bar = card.progress >= 0.0f;
    if (bar || !card.line2.empty())
        blockH += lineH;
    if (!card.line3.empty())
        blockH += lineH;
    // bottom is both the end of the body's space and the top of the action button. The row is
    // reserved even without a button, so the text is centred in the same space on both cards.
    const float top = head.y + F, bottom = max.y - 16.0f - frameH;
    // When the block is taller than the space, the max makes it start right under the header
    // instead of rising over it.
    float y = std::floor(top + std::max(0.0f, (bottom - top - blockH) * 0.5f));
    TrDrawCentred(dl, fonts.heading, fonts.headingSize, cx, y, card.line1, textW, Col::Text);
    y += fonts.headingSize + 4.0f;
    // Cleared on every call, so a bar rectangle from an earlier frame doesn't linger once the
    // progress has ended.
    outBar[0] = outBar[1] = outBar[2] = outBar[3] = 0.0f;
    if (bar) {
        char pct[16];
        std::snprintf(pct, sizeof pct, "%d%%", (int)std::floor(card.progress * 100.0f + 0.5f));
        const float pctW = TrDrawWidth(fonts.body, fonts.bodySize, pct);
        // The bar takes what the percentage leaves, within 40..200 px, and both are centred as one
        // group. With textW 268 and a percentage 30 wide, 230 is left, the bar gets 200, and the
        // group starts 119 px left of the centre.
        const float barW = std::clamp(textW - pctW - 8.0f, 40.0f, 200.0f);
        const float x0 = std::floor(cx - (barW + 8.0f + pctW) * 0.5f);
        const float by = std::floor(y + (fonts.bodySize - 4.0f) * 0.5f);
        dl->AddRectFilled(ImVec2(x0, by), ImVec2(x0 + barW, by + 4.0f), TrDrawAlpha(Col::TextDim, 40), 2.0f);
        const float fillW = std::clamp(card.progress, 0.0f, 1.0f) * barW;
        // A fill of half a pixel or less is skipped, since it would show as a speck at the bar's
        // left end.
        if (fillW > 0.5f)
            dl->AddRectFilled(ImVec2(x0, by), ImVec2(x0 + fillW, by + 4.0f), TrDrawAlpha(Col::Accent, 200), 2.0f);
        dl->AddText(fonts.body, fonts.bodySize, ImVec2(x0 + barW + 8.0f, y), Col::TextMid, pct);
        outBar[0] = x0, outBar[1] = by, outBar[2] = x0 + barW, outBar[3] = by + 4.0f;
        y += lineH;
    } else if (!card.line2.empty()) {
        TrDrawCentred(dl, fonts.body, fonts.bodySize, cx, y, card.line2, textW, Col::TextMid);
        y += lineH;
    }
    if (!card.line3.empty())
        TrDrawCentred(dl, fonts.body, fonts.bodySize, cx, y, card.line3, textW, Col::TextMid);

    if (!card.actionLabel.empty()) {
        const float bw = std::min(190.0f, textW);
        ImGui::SetCursorScreenPos(ImVec2(std::floor(cx - bw * 0.5f), bottom));
        // The card's id follows ##, so two cards with the same action label still have separate
        // buttons.
        std::string label = card.actionLabel + "##srcAct" + card.id;
        SubtleBtnStyle subtle;
        // Begin and End must stay paired whatever the button returns, because ImGui keeps the
        // disabled state on a stack.
        ImGui::BeginDisabled(!card.actionEnabled);
        if (ImGui::Button(label.c_str(), ImVec2(bw, frameH)) && card.actionEnabled)
            clicked = card.onAction;
        ImGui::EndDisabled();
    }
    return clicked;
}

void TrDrawWell(ImDrawList* dl, ImVec2 min, ImVec2 max, const TraceTab::TraceCounts& c, const std::string& recipeLine,
                const TrDrawFonts& fonts, float* outRect)
{
    outRect[0] = min.x, outRect[1] = min.y, outRect[2] = max.x, outRect[3] = max.y;
    ImVec2 innerMin, innerMax;
    // The recess is drawn in two passes with the text between them. The inner corners it hands
    // back here are needed by DrawRecessOver at the end.
    DrawRecess(dl, min, max, 4.0f, Col::Lane, false, &innerMin, &innerMax);
    char big[48];
    if (c.totalCount > 0)
        std::snprintf(big, sizeof big, "%d event%s", c.totalCount, c.totalCount == 1 ? "" : "s");
    else
        std::snprintf(big, sizeof big, "No events traced");

    TraceTab::DetailInputs in;
    in.analysed = c.analysed;
    in.hasMarkers = c.hasMarkers;
    in.movieLoaded = video.loaded;
    in.pictureCount = c.pictureCount;
    in.markerCount = c.markerCount;
    in.sceneCount = (int32_t)ui.importedScenes.size();
    in.videoPath = ui.videoPath;
    in.width = video.width;
    in.height = video.height;
    in.fps = video.fps;
    in.duration = video.duration;
    in.recipeLine = recipeLine;
    const std::vector<std::string> lines = TraceTab::DetailLines(in);
    const float wellW = max.x - min.x, wellH = max.y - min.y;
    const float lineH = fonts.bodySize + 3.0f;
    // When the well is too low for the whole list, lines are dropped from its end, so the order
    // DetailLines gives them is also their priority.
    const int32_t taken = TraceTab::FitLines(fonts.largeSize, lineH, (int32_t)lines.size(), wellH);
    const float blockH = fonts.largeSize + (float)taken * lineH;
    // The big line and the lines that fit are centred as one block, so fewer lines move the big
    // line down towards the middle.
    float y = std::floor(min.y + (wellH - blockH) * 0.5f);
    const float cx = min.x + wellW * 0.5f;
    TrDrawCentred(dl, fonts.heading, fonts.largeSize, cx, y, big, wellW - 24.0f,
                  c.totalCount > 0 ? Col::Text : Col::TextDim);
    y += fonts.largeSize;
    for (int32_t i = 0; i < taken; i++) {
        TrDrawCentred(dl, fonts.body, fonts.bodySize, cx, y + 1.5f, lines[(size_t)i], wellW - 24.0f, Col::TextMid);
        y += lineH;
    }
    DrawRecessOver(dl, innerMin, innerMax, false);
}

} // namespace

void DrawTraceTab(ImDrawList* /*drawList*/, const UILayout& layout)
{
    TraceTab::FrameState& fs = TraceTab::g_frame;
    CapLookScope capLook;
    // Runs before the counts are taken, because it may join a finished worker or carry out a
    // waiting Clear, and the cards should show the lists as that leaves them.
    TraceTab::FrameStart();
    // Rows the main window's Import Markers brought grow the timeline below
    // like any entries that appear; the hand-over is done.
    ui.markerImportArrived = false;
    TraceTab::UpdateTimelineGrowth(fs.prevHadEntries);
    const TraceTab::TraceCounts counts = TraceTab::CountsNow();
    TraceTab::IncludedRecipeNames(counts, fs.names);
    // Taken by value, so the well's text doesn't depend on the cache. The names must be gathered
    // just before, since the signature is computed from them.
    const std::string recipeLine = TraceTab::UpdateRecipeLine(fs.recipe, fs.names);
    fs.names.clear(); // views into lists a click below may empty

    // ImGui reads a child size of zero as "use the space that is left", so a collapsed layout is
    // held at 1 px.
    const ImVec2 size(std::max(layout.panelW, 1.0f), std::max(layout.topH, 1.0f));
    // With a fully transparent panel colour, the style's own child background stays in force. The
    // same flag guards the pop, which can follow BeginChild at once because the background is
    // drawn there.
    const bool filled = (Col::Panel & IM_COL32_A_MASK) != 0;
    if (filled)
        ImGui::PushStyleColor(ImGuiCol_ChildBg, Col::Panel);
    ImGui::BeginChild("##analysis_panel", size, false, ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
    if (filled)
        ImGui::PopStyleColor();
    if (ui.bodyFont)
        ImGui::PushFont(ui.bodyFont);
    const TrDrawFonts fonts = TrDrawFontsNow();
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const ImVec2 p0 = ImGui::GetWindowPos();
    dl->AddText(ImVec2(p0.x + 16.0f, p0.y + 10.0f), Col::TextMid, "TRACE");

    const float frameH = ImGui::GetFrameHeight();
    const float importBarH = 24.0f + frameH;
    // Header, content and import bar together fill the panel: a height of 400 with a frame height
    // of 24 gives a bar of 48 and 400 - 32 - 48 = 320 for the content.
    const float contentH = std::max(1.0f, size.y - 32.0f - importBarH);
    ImGui::SetCursorPos(ImVec2(0.0f, 32.0f));
    std::function<void()> clicked;
    ImGui::BeginChild("##trace_content", ImVec2(size.x, contentH), false);
    {
        ImDrawList* cdl = ImGui::GetWindowDrawList();
        const ImVec2 c0 = ImGui::GetCursorScreenPos();
        const float contentW = ImGui::GetWindowWidth();
        // A row never gets narrower than 160, which leaves two cards of 74 with 12 between them.
        // In a narrower panel the row runs past the right edge.
        const float rowW = std::max(contentW - 32.0f, 160.0f);
        const float cardW = std::floor((rowW - 12.0f) * 0.5f);
        const float cardH = 60.0f + 3.0f * fonts.bodySize + fonts.headingSize + frameH;
        // The index serves as the source number for CardState, the column and the slot in
        // cardRects, so kPictureCard and kMarkersCard must stay 0 and 1.
        for (int32_t source = 0; source < 2; source++) {
            const TraceTab::SourceCard card = TraceTab::CardState(source, counts);
            const ImVec2 at(c0.x + 16.0f + (float)source * (cardW + 12.0f), c0.y);
            // The markers card writes its bar to the scratch rectangle. Given progressBar as well,
            // it would overwrite the picture card's bar, as it is drawn second.
            std::function<void()> f = TrDrawCard(cdl, card, at, cardW, cardH, fonts, fs.cardRects[source],
                                                 source == TraceTab::kPictureCard ? fs.progressBar : fs.rectScratch);
            if (f)
                clicked = std::move(f);
        }
        const float wellTop = cardH + 12.0f;
        // The well keeps room for the big line and one body line even when the cards use up the
        // content height.
        const float wellH = std::max(contentH - wellTop - 16.0f, fonts.largeSize + fonts.bodySize + 2.0f);
        const ImVec2 wellMin(c0.x + 16.0f, c0.y + wellTop);
        TrDrawWell(cdl, wellMin, ImVec2(wellMin.x + rowW, wellMin.y + wellH), counts, recipeLine, fonts, fs.wellRect);
        // The region scrolls when it is lower than the cards and the well.
        ImGui::SetCursorScreenPos(ImVec2(c0.x, wellMin.y + wellH));
        // Shapes added through the draw list don't count towards a window's content size, but an
        // item does. This one marks the lower end of the well, which sets the scroll range.
        ImGui::Dummy(ImVec2(1.0f, 0.0f));
    }
    ImGui::EndChild();
    TraceImport::DrawImportBar(32.0f + contentH, importBarH, counts.importCount, clicked);
    if (ui.bodyFont)
        ImGui::PopFont();
    ImGui::EndChild();
    // Runs after both child windows are closed and the font is popped, so a callback that opens a
    // panel or empties lists doesn't interrupt half-finished drawing. One callback at most is kept
    // per frame.
    if (clicked)
        clicked();
    // Comes after the click, so it works on the lists as the click left them.
    TraceImport::SelectionImport();
}

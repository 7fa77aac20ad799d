/*
 * Draws the About card each frame while ui.aboutOpen is set, as two ImGui windows: a dimmer over
 * the whole display, then the card itself. A click on the dimmer clears the flag and ends drawing
 * at once, while a press on the card clears it but lets the frame finish, so the link can still
 * act on that press. Inside the card a running y places the version, the licence lines and the
 * link from top to bottom. The card's rectangle is stored before it is drawn, for CardRect to
 * report.
 */
#include "ui/project/AboutOverlay.h"

#include "model/UIState.h"
#include "platform/Files.h"
#include "ui/widgets/Palette.h"

#include <imgui_internal.h>

#include <cmath>

namespace {

constexpr float kMargin = 40.0f;
constexpr float kFirstLineY = 142.0f;

// The licences are the card's own text: what we ship and under which terms.
const char* const kLicenceLines[] = {
    "Roboto: Apache 2.0  \xC2\xB7  Font Awesome Free: SIL OFL 1.1",
    "Dear ImGui, RtAudio: MIT  \xC2\xB7  GLFW, zlib: zlib  \xC2\xB7  KISS FFT: BSD",
    "libsndfile, FFmpeg: LGPL 2.1+  \xC2\xB7  stb: MIT or public domain",
    "GLib/GIO, libsoxr: LGPL 2.1+  \xC2\xB7  OpenGL (libglvnd): MIT",
};

// All zero until the card is first drawn; it keeps the last position after the card closes.
ImVec4 s_cardRect;

// Rounds to the nearest multiple of 1/scale, a whole device pixel: 100.3 at scale 2 becomes 201 /
// 2 = 100.5.
float Snap(float v, float scale) { return std::round(v * scale) / scale; }

// One line in the small font, centred in the card; returns its height.
float CentredLine(ImDrawList* dl, ImFont* font, float size, ImVec2 card, float y, const char* text, ImU32 colour)
{
    // FLT_MAX and a wrap width of 0 measure the text as one unwrapped line. A width of 199.2
    // counts as 200, so the text starts 110 into the 420 wide card.
    const ImVec2 ts = font->CalcTextSizeA(size, FLT_MAX, 0.0f, text);
    dl->AddText(font, size, ImVec2(card.x + (About::kCardW - std::ceil(ts.x)) * 0.5f, y), colour, text);
    return ts.y;
}

} // namespace

namespace About {

std::string LegalPath(const std::string& resourceDir)
{
    // The disk is asked on each call, so a Legal folder that comes or goes while running is
    // noticed.
    const std::string legal = resourceDir + "/Legal";
    return Files::IsDirectory(legal) ? legal : resourceDir;
}

ImVec2 CardOrigin(ImVec2 display, float scale)
{
    // Written as a negated test so that NaN falls back to 1 as well.
    if (!(scale > 0.0f))
        scale = 1.0f;
    // A display 1281 wide gives 430.5, which stays at scale 2 but rounds to 431 at scale 1. A
    // display smaller than the card gives a negative origin, so the card is cut on both sides
    // alike.
    return ImVec2(Snap((display.x - kCardW) * 0.5f, scale), Snap((display.y - kCardH) * 0.5f, scale));
}

ImVec4 CardRect() { return s_cardRect; }

} // namespace About

void DrawAboutOverlay()
{
    if (!ui.aboutOpen)
        return;
    const ImGuiIO& io = ImGui::GetIO();
    float scale = io.DisplayFramebufferScale.x;
    // The hairline width below divides by this scale, so 0 must not get through.
    if (!(scale > 0.0f))
        scale = 1.0f;

    // The backdrop only dims and catches clicks.
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(io.DisplaySize);
    ImGui::PushStyleColor(ImGuiCol_WindowBg, IM_COL32(0, 0, 0, 76));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::Begin("##about_overlay", nullptr,
                 ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                     ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoSavedSettings);
    // ImGui reports the dimmer as hovered only where no other window covers it, so a press on the
    // card is left to the card's own check.
    if (ImGui::IsWindowHovered(ImGuiHoveredFlags_ChildWindows) && ImGui::IsMouseClicked(0))
        ui.aboutOpen = false;
    ImGui::End();
    ImGui::PopStyleVar();
    ImGui::PopStyleColor();
    // Returning only here, after End and both pops, keeps ImGui's window and style stacks
    // balanced.
    if (!ui.aboutOpen)
        return;

    const ImVec2 card = About::CardOrigin(io.DisplaySize, scale);
    s_cardRect = ImVec4(card.x, card.y, card.x + About::kCardW, card.y + About::kCardH);
    ImGui::SetNextWindowPos(card);
    ImGui::SetNextWindowSize(ImVec2(About::kCardW, About::kCardH));
    ImGui::PushStyleColor(ImGuiCol_WindowBg, IM_COL32(0, 0, 0, 247));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 8.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::Begin("##about", nullptr,
                 ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoScrollbar |
                     ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings);

    // Any press on the card closes it (it is still drawn to the end of the
    // frame); checked before the link, which then opens in the same frame.
    const ImGuiContext& g = *ImGui::GetCurrentContext();
    // A press counts only when no other item holds the mouse. ImGui marks a press on a window's
    // empty space with that window's move id, so this id must not count as a foreign item.
    const bool mouseFree = g.ActiveId == 0 || g.ActiveIdAllowOverlap ||
                           g.ActiveId == ImGui::GetCurrentWindow()->MoveId;
    if (ImGui::IsWindowHovered() && mouseFree && ImGui::IsMouseClicked(0))
        ui.aboutOpen = false;

    ImDrawList* dl = ImGui::GetWindowDrawList();
    ImFont* nameFont = ui.displayFont ? ui.displayFont : ui.headingFont;
    ImFont* small = ui.smallFont;
    const float t = nameFont ? nameFont->FontSize : ImGui::GetFontSize();
    // Without a small font the current font stands in, drawn at 0.6 of its size.
    const float s = small ? small->FontSize : 0.6f * ImGui::GetFontSize();
    if (!small)
        small = ImGui::GetFont();

    // No logo ships with Tarnwell: the name starts at the margin, and the
    // name and tagline block sits where the logo's middle would be.
    const float nameX = card.x + kMargin;
    // Centres name, 4 unit gap and tagline in a band 78 high. With t = 42 and s = 12 the block is
    // 58 high, so it starts 10 below the margin.
    const float nameY = card.y + kMargin + (78.0f - (t + 4.0f + s)) * 0.5f;
    if (nameFont)
        dl->AddText(nameFont, t, ImVec2(nameX, nameY), IM_COL32(255, 255, 255, 255), "Tarnwell");
    else
        dl->AddText(ImGui::GetFont(), 42.0f, ImVec2(nameX, nameY), IM_COL32(255, 255, 255, 255), "Tarnwell");
    dl->AddText(small, s, ImVec2(nameX, nameY + t + 4.0f), Col::TextDim, "Sound effects designed to picture");

    const float spacing = ImGui::GetStyle().ItemSpacing.y;
    float y = card.y + kFirstLineY;
    const std::string version = "Version " + (ui.appVersion.empty() ? std::string("unknown") : ui.appVersion);
    // Each line moves y on by its own height plus the spacing: with 12 and 4, the lines start at
    // 142, 158, 174 and so on.
    y += CentredLine(dl, small, s, card, y, version.c_str(), Col::TextMid) + spacing;
    for (const char* line : kLicenceLines)
        y += CentredLine(dl, small, s, card, y, line, Col::TextDim) + spacing;
    y += 3.0f * spacing;
    y += CentredLine(dl, small, s, card, y, "Each keeps its own licence; the notices list every linked library.", Col::TextDim) + spacing;

    // The link to the notices.
    const char* link = "Legal information";
    const ImVec2 ls = small->CalcTextSizeA(s, FLT_MAX, 0.0f, link);
    const float lx = card.x + (About::kCardW - std::ceil(ls.x)) * 0.5f;
    ImGui::SetCursorScreenPos(ImVec2(lx, y));
    // Supplies only the hit area, sized to the text; the words are drawn separately below. On a
    // press it becomes the active item, which would make mouseFree false if the card's check came
    // after it.
    ImGui::InvisibleButton(link, ImVec2(std::ceil(ls.x), ls.y));
    const bool hovered = ImGui::IsItemHovered();
    if (hovered)
        ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    const ImU32 linkColour = hovered ? Col::TextDim : Col::WithAlpha(Col::TextDim, 140);
    dl->AddText(small, s, ImVec2(lx, y), linkColour, link);
    const float bottom = y + ls.y;
    dl->AddLine(ImVec2(lx + 0.5f, bottom - 0.5f), ImVec2(lx + std::ceil(ls.x) + 0.5f, bottom - 0.5f), linkColour,
                1.0f);
    // Acts on the press, not the release: the same press has already cleared aboutOpen, so next
    // frame there is no link left to release.
    if (hovered && ImGui::IsMouseClicked(0)) {
        const std::string path = About::LegalPath(ui.resourcePath);
        if (ui.openFile)
            ui.openFile(path);
        else if (ui.revealInFinder)
            ui.revealInFinder(path);
    }

    // A hairline one device pixel wide along the edge.
    const float hair = 1.0f / scale;
    // Inset by half the stroke, with the radius reduced by the same amount so the corners stay
    // concentric with the card's. At scale 2 the stroke is 0.5 and the inset 0.25.
    dl->AddRect(ImVec2(card.x + hair * 0.5f, card.y + hair * 0.5f),
                ImVec2(card.x + About::kCardW - hair * 0.5f, card.y + About::kCardH - hair * 0.5f),
                IM_COL32(255, 255, 255, 46), 8.0f - hair * 0.5f, 0, hair);

    ImGui::End();
    ImGui::PopStyleVar(3);
    ImGui::PopStyleColor();
}

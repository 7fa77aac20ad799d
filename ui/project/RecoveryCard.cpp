/*
 * Draws a centred card that offers an auto-save and passes the user's choice on to ConditionNotes.
 * Whether an offer waits is read from ui.recoveryOfferPath alone, and an empty
 * ui.recoveryOfferProject switches the texts to those of an untitled session. HoldPointer takes
 * hover and the active item from other windows and has to run before they draw; Draw comes last
 * and puts the card in front. Draw also records where each part landed, and LastRect hands those
 * rectangles out.
 */
#include "ui/project/RecoveryCard.h"

#include "model/UIState.h"
#include "ui/jobs/ConditionNotes.h"
#include "ui/project/ProjectLauncher.h"
#include "ui/widgets/CapMaterial.h"
#include "ui/widgets/Palette.h"
#include "ui/widgets/StyleScopes.h"
#include "ui/widgets/Surfaces.h"
#include "ui/widgets/TextFit.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <cfloat>
#include <cmath>

namespace {

constexpr float kRecoveryCardW = 500.0f;
constexpr float kRecoveryPadX = 32.0f;
constexpr float kRecoveryPadY = 26.0f;
constexpr const char* kRecoveryBackdrop = "##recovery_modal";

ImVec4 s_recoveryRects[(int)RecoveryCard::Part::Count];

// Reads the rectangle of the last submitted ImGui item, so it has to directly follow the button it
// records.
void RecoveryRemember(RecoveryCard::Part part)
{
    const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
    s_recoveryRects[(int)part] = ImVec4(a.x, a.y, b.x, b.y);
}

// One column: its small capital label, then the time under it.
void RecoveryColumn(ImDrawList* dl, ImVec2 at, float S, float F, const char* label, const std::string& time,
                    RecoveryCard::Part part)
{
    // The theme fonts may not be loaded; the current ImGui font then stands in, still drawn at the
    // sizes passed in.
    ImFont* small = ui.smallFont ? ui.smallFont : ImGui::GetFont();
    ImFont* body = ui.bodyFont ? ui.bodyFont : ImGui::GetFont();
    dl->AddText(small, S, at, Col::TextDim, label);
    const ImVec2 t(at.x, at.y + S + 4.0f);
    dl->AddText(body, F, t, Col::Text, time.c_str());
    const ImVec2 size = body->CalcTextSizeA(F, FLT_MAX, 0.0f, time.c_str());
    // The remembered rectangle covers the time text alone, without the label above it.
    s_recoveryRects[(int)part] = ImVec4(t.x, t.y, t.x + size.x, t.y + size.y);
}

} // namespace

namespace RecoveryCard {

bool Shown() { return !ui.recoveryOfferPath.empty(); }

// FileDate gives an empty string for a file it cannot read; the card then says "Unknown" instead
// of leaving a gap.
std::string BackupTimeText(const std::string& offerPath)
{
    const std::string t = Launcher::FileDate(offerPath);
    return t.empty() ? "Unknown" : t;
}

// An empty path means the session never had a file, which is kept apart from a file whose date
// cannot be read.
std::string SavedTimeText(const std::string& projectPath)
{
    if (projectPath.empty())
        return "Never saved";
    const std::string t = Launcher::FileDate(projectPath);
    return t.empty() ? "Unknown" : t;
}

// Overwrites the hover result that NewFrame worked out, so it has to run after NewFrame and before
// the windows that should miss the pointer. Does nothing without an offer or an ImGui context.
void HoldPointer()
{
    if (!Shown() || !GImGui)
        return;
    ImGuiContext& g = *GImGui;
    // From the card's second frame its backdrop, in front of everything, is
    // the window under the pointer; in its first the window under it would
    // still take a click.
    ImGuiWindow* backdrop = ImGui::FindWindowByName(kRecoveryBackdrop);
    // Compares root windows, so a child window of the backdrop would count as the card too.
    const bool onCard = backdrop && g.HoveredWindow && g.HoveredWindow->RootWindow == backdrop;
    if (!onCard) {
        g.HoveredWindow = nullptr;
        g.HoveredWindowUnderMovingWindow = nullptr;
    }
    // Hover alone is not enough: a text field or drag begun before the offer came up would go on
    // taking input through its active ID. An active ID with no window is dropped as well, while a
    // press on the card's own buttons is kept.
    if (g.ActiveId != 0 && (!backdrop || !g.ActiveIdWindow || g.ActiveIdWindow->RootWindow != backdrop))
        ImGui::ClearActiveID();
}

void Draw()
{
    // Cleared before the early return, so a card that is no longer shown leaves zero rectangles
    // and not its last position.
    for (ImVec4& r : s_recoveryRects)
        r = ImVec4();
    if (!Shown())
        return;
    const ImGuiIO& io = ImGui::GetIO();
    const float F = ImGui::GetFontSize();
    const float U = 1.4f * F;
    const float S = ui.smallFont ? ui.smallFont->FontSize : F;
    // The button height follows the small font plus frame padding. It is part of the card height
    // below, so it is worked out before anything is drawn.
    const float B = 2.0f * ImGui::GetStyle().FramePadding.y + S + 4.0f;
    ImFont* heading = ui.headingFont ? ui.headingFont : ImGui::GetFont();
    ImFont* body = ui.bodyFont ? ui.bodyFont : ImGui::GetFont();
    const float hs = heading->FontSize;
    const bool project = !ui.recoveryOfferProject.empty();

    // The same steps that y takes further down, added up in advance because centring needs the
    // height first. A row or gap changed below has to change here too, or the buttons lose their
    // bottom padding.
    const float cardH = std::round(kRecoveryPadY + hs + 0.5f * U + F + 0.2f * U + F + 0.8f * U + S + 4.0f + F +
                                   0.9f * U + B + kRecoveryPadY);
    BeginCardBackdrop(kRecoveryBackdrop, ImGuiWindowFlags_NoMove);
    // Over the launcher and the notes shown over it, whichever was clicked last.
    ImGui::BringWindowToDisplayFront(ImGui::GetCurrentWindow());

    // Whole pixels keep edges and text sharp: a 1280 wide display gives (1280 - 500) / 2 = 390.
    const float cx = std::floor((io.DisplaySize.x - kRecoveryCardW) * 0.5f);
    const float cy = std::floor((io.DisplaySize.y - cardH) * 0.5f);
    s_recoveryRects[(int)Part::Card] = ImVec4(cx, cy, cx + kRecoveryCardW, cy + cardH);
    // The cap material settings are globals shared with other drawing code, so they are saved here
    // and put back after End.
    const bool savedMaterial = g_capMaterial;
    const ImU32 savedSurface = g_capSurface;
    g_capMaterial = true;
    g_capSurface = 0;
    ImDrawList* dl = ImGui::GetWindowDrawList();
    DrawRaisedCard(dl, ImVec2(cx, cy), ImVec2(cx + kRecoveryCardW, cy + cardH), Col::Panel, 8.0f, false);

    // The text width is 500 - 2 * 32 = 436, so the second time column starts 218 to the right of
    // the first.
    const float x = cx + kRecoveryPadX, room = kRecoveryCardW - 2.0f * kRecoveryPadX;
    float y = cy + kRecoveryPadY;
    dl->AddText(heading, hs, ImVec2(x, y), Col::Warning, "Auto-save available");
    y += hs + 0.5f * U;
    dl->AddText(body, F, ImVec2(x, y), Col::Text,
                project ? "Tarnwell closed before this project's latest work was saved."
                        : "Tarnwell closed before this untitled session was saved.");
    y += F + 0.2f * U;
    const std::string what = project ? Launcher::DisplayName(ui.recoveryOfferProject) : std::string("Untitled session");
    // A project name can be longer than the card is wide, so it is shortened to the text width.
    dl->AddText(body, F, ImVec2(x, y), Col::TextMid, FitWithEllipsisIn(body, F, what.c_str(), room).c_str());
    y += F + 0.8f * U;
    RecoveryColumn(dl, ImVec2(x, y), S, F, "AUTO-SAVE", BackupTimeText(ui.recoveryOfferPath), Part::BackupTime);
    RecoveryColumn(dl, ImVec2(x + 0.5f * room, y), S, F, project ? "SAVED PROJECT" : "PROJECT",
                   SavedTimeText(ui.recoveryOfferProject), Part::SavedTime);
    y += S + 4.0f + F + 0.9f * U;

    // Discard, then Restore at the right edge.
    const float bw = std::round(0.27f * room);
    bool restore = false, discard = false;
    ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 0.15f * U);
    ImGui::PushStyleColor(ImGuiCol_Button, Col::PanelLight);
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, Col::FrameHover);
    ImGui::PushStyleColor(ImGuiCol_ButtonActive, Col::FrameActive);
    ImGui::PushStyleColor(ImGuiCol_Text, Col::TextMid);
    // With a text width of 436 each button is round(117.72) = 118 wide. Both are placed back from
    // the right edge, which leaves a gap of 0.3 U between them.
    ImGui::SetCursorScreenPos(ImVec2(x + room - 2.0f * bw - 0.3f * U, y));
    discard = ImGui::Button("Discard##recovery", ImVec2(bw, B));
    RecoveryRemember(Part::Discard);
    ImGui::SetCursorScreenPos(ImVec2(x + room - bw, y));
    {
        AccentBtnStyle accent;
        // Pushed on top of the accent style and popped inside the same scope, so the style stack
        // unwinds in reverse order.
        ImGui::PushStyleColor(ImGuiCol_ButtonHovered, Col::AccentBright);
        restore = ImGui::Button("Restore##recovery", ImVec2(bw, B));
        RecoveryRemember(Part::Restore);
        ImGui::PopStyleColor();
    }
    ImGui::PopStyleColor(4);
    ImGui::PopStyleVar();
    ImGui::End();
    g_capMaterial = savedMaterial;
    g_capSurface = savedSurface;

    // After the card is drawn: the links change the offer it shows.
    if (restore) {
        ConditionNotes::Restore();
        // The restored session is the one to work on: the launcher's choice is made.
        if (!Shown() && ConditionNotes::LauncherCoversTheList())
            Launcher::Close();
    } else if (discard) {
        ConditionNotes::Discard();
    }
}

// Part::Count is no real part and yields a zero rectangle instead of a read past the array.
ImVec4 LastRect(Part part) { return part < Part::Count ? s_recoveryRects[(int)part] : ImVec4(); }

void ResetForTests()
{
    for (ImVec4& r : s_recoveryRects)
        r = ImVec4();
}

} // namespace RecoveryCard

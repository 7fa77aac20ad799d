// The Library tab's drawing: header, scan card, queued folders, one row per
// library with its menu and inline rename, and the footer.
#include "ui/panels/LibraryTab.h"

#include "library/LibraryState.h"
#include "model/Engine.h"
#include "model/UIState.h"
#include "ui/panels/MissingSourcesSection.h"
#include "ui/panels/PaletteSave.h"
#include "ui/widgets/CapMaterial.h"
#include "ui/widgets/Palette.h"
#include "ui/widgets/StyleScopes.h"
#include "ui/widgets/Surfaces.h"
#include "ui/widgets/TextFit.h"
#include "ui/widgets/UILayout.h"
#include "ui/widgets/WeightColors.h"

#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

// Replaces the top byte of the packed colour, so the colour's own alpha is lost: 0xFF112233 with a
// = 40 gives 0x28112233. a must lie in 0 to 255.
ImU32 LibTabAlpha(ImU32 c, int a) { return (c & 0x00FFFFFFu) | ((ImU32)a << 24); }

// Display order of the rows as indices into sfxLib.libraries. DrawLibraryTab updates it before the
// rows are drawn, and shift selection runs along it.
LibraryOrderCache s_libOrder;
// One band profile per library, by library index and not by display position. LibTabRows checks
// the size before it reads an entry.
std::vector<PalAvgW> s_palAvgW;
LibraryCoverage s_covCache;

// Under the header: the summed band levels of the libraries in use.
void LibTabCoverage(ImDrawList* dl, ImVec2 at, float panelWidth, float F)
{
    static const char* const kBandNames[5] = {"Sub", "Low", "Mid", "High", "Air"};
    static const char* const kBandInitials[5] = {"S", "L", "M", "H", "A"};
    // Runs on every frame the header shows, ahead of any use of the cached levels and totals
    // below.
    UpdateCoverage(s_covCache, sfxLib.libraries);
    const auto measure = [](const std::string& t) { return ImGui::CalcTextSize(t.c_str()).x; };
    const CoverageLayout c = LayoutCoverage(panelWidth, measure);
    const bool any = !sfxLib.libraries.empty();
    dl->AddText(at, Col::TextMid, FitWithEllipsis(c.title, c.width).c_str());
    const float full = 1.5f * F;
    // The bars stand on this line and grow upwards. The title takes 1.2 font heights and the
    // tallest bar 1.5, so at F = 16 the line lies 43.2 pixels below at.y.
    const float base = at.y + 1.2f * F + full;
    for (int b = 0; b < 5; b++) {
        const float x = at.x + b * (c.barWidth + c.gap);
        // With no library the bars show as faint outlines of their full height.
        const float h = any ? CoverageBarHeight(s_covCache.level[b], full, any) : full;
        // The colour weights are 0.1, 0.3, 0.5, 0.7 and 0.9, the middles of five equal parts of
        // the scale. A band of height 0 draws nothing.
        if (h > 0.0f)
            dl->AddRectFilled(ImVec2(x, base - h), ImVec2(x + c.barWidth, base),
                              LibTabAlpha(Col::WeightColor(0.1f + 0.2f * b), any ? 200 : 40), 2.0f);
        // The layout picks the label form by the room it has: 0 gives the full names, 1 the
        // initials, 2 or more none.
        if (c.labels < 2) {
            const char* label = c.labels == 0 ? kBandNames[b] : kBandInitials[b];
            const float w = ImGui::CalcTextSize(label).x;
            dl->AddText(ImVec2(x + (c.barWidth - w) * 0.5f, base + 2), Col::TextDim, label);
        }
    }
    // The caption keeps its place below the label line even when the labels are left out, so the
    // block's height does not depend on them.
    if (any) {
        const std::string caption = CoverageCaption(s_covCache.files, s_covCache.libraries, c.width, measure);
        dl->AddText(ImVec2(at.x, base + 2 + 1.1f * F), Col::TextDim, FitWithEllipsis(caption, c.width).c_str());
    }
}
// Index of the library whose Remove was clicked once and now waits for the confirming click, or
// -1. It is dropped when a menu is opened anew, when a frame draws no menu, and when the removal
// goes ahead.
int32_t s_confirmRemoveIdx = -1;


// Only prepares the state; LibTabRows draws the field in place of the name once libRenameIndex
// matches its row. index must be valid, as it is not checked here.
void LibTabStartRename(int32_t index)
{
    ui.libRenameIndex = index;
    snprintf(ui.libRenameBuf, sizeof ui.libRenameBuf, "%.127s", sfxLib.libraries[index].name.c_str());
    // Stays set until the field has become active. Until then it makes the row scroll into view
    // and keeps the field from being taken for one that lost focus.
    ui.libRenameFocus = true;
}

// A name handed over by the palette's completion opens that library's rename.
void LibTabTakeNameRequest()
{
    if (!ui.libraryNameRequested)
        return;
    // Cleared before the search, so a name that matches no library is dropped and not looked for
    // again each frame. With equal names the first library is taken.
    ui.libraryNameRequested = false;
    for (size_t i = 0; i < sfxLib.libraries.size(); i++)
        if (sfxLib.libraries[i].name == ui.libraryNameRequest) {
            LibTabStartRename((int32_t)i);
            break;
        }
}

// Draws the running scan at y and moves y on to the next card, as the queued rows and library rows
// do, so the sections stack in the order they are called.
void LibTabScanCard(ImDrawList* dl, float x0, float x1, float& y, float F)
{
    const float h = 2.6f * F;
    const double t = ImGui::GetTime();
    const ImVec2 a(x0, y), b(x1, y + h);
    dl->AddRectFilled(a, b, Col::PanelDark, 4.0f);
    // The sine is mapped to 0 to 1, so the outline's alpha swings between 40 and 75.
    const int pulse = (int)(40 + 35 * (0.5 + 0.5 * std::sin(2.5 * t)));
    dl->AddRect(a, b, LibTabAlpha(Col::TextMid, pulse), 4.0f);
    for (int i = 0; i < 5; i++) {
        // Two sines of different speed are mixed with weights that add up to 1, so s stays within
        // 0 to 1 and the bar is 2 to 12 pixels high. The phase shift by i keeps the bars from
        // moving together.
        const double s = 0.65 * (0.5 + 0.5 * std::sin(4.5 * t + 1.3 * i)) + 0.35 * (0.5 + 0.5 * std::sin(6.8 * t + 2.21 * i));
        const float bh = (float)(2 + 10 * s);
        const float bx = x0 + 1.6f * F + 6.0f * i;
        // Runs up to 1.5 for the last bar, so only the fraction is used as the weight: 1.5 becomes
        // 0.5.
        const double hue = 0.5 * (0.5 + 0.5 * std::sin(0.8 * i + 0.9 * t)) + 0.25 * i;
        dl->AddRectFilled(ImVec2(bx, a.y + h * 0.5f + 6 - bh), ImVec2(bx + 4, a.y + h * 0.5f + 6),
                          LibTabAlpha(Col::WeightColor((float)(hue - std::floor(hue))), 180));
    }
    const float textX = x0 + 1.6f * F + 36.0f;
    char count[48];
    snprintf(count, sizeof count, "%d / %d", (int)sfxLib.scanDone.load(), (int)sfxLib.scanTotal.load());
    const float countW = ImGui::CalcTextSize(count).x;
    const float cancelW = F * 1.4f;
    // Laid out from the right edge: cancel button, count, then the 80 pixel track. The folder
    // label gets what is left.
    const float countX = x1 - cancelW - 8 - countW;
    const float trackX = countX - 8 - 80;
    float p = sfxLib.scanProgress.load();
    // True only for NaN, which std::clamp would pass through into the bar's width.
    if (!(p == p))
        p = 0.0f;
    p = std::clamp(p, 0.0f, 1.0f);
    const float ty = a.y + h * 0.5f - 1.5f;
    dl->AddRectFilled(ImVec2(trackX, ty), ImVec2(trackX + 80, ty + 3), LibTabAlpha(Col::PanelLight, 120), 2.0f);
    if (p > 0.0f)
        dl->AddRectFilled(ImVec2(trackX, ty), ImVec2(trackX + 80 * p, ty + 3), LibTabAlpha(Col::TextMid, 200), 2.0f);
    dl->AddText(ImVec2(countX, a.y + (h - F) * 0.5f), LibTabAlpha(Col::TextDim, 100), count);
    // The label is clipped before the track. The max keeps the clip rectangle from turning inside
    // out on a narrow panel.
    dl->PushClipRect(ImVec2(textX, a.y), ImVec2(std::max(textX, trackX - 8), b.y), true);
    dl->AddText(ImVec2(textX, a.y + (h - F) * 0.5f), Col::TextMid, sfxLib.scanFolderLabel);
    dl->PopClipRect();
    ImGui::SetCursorScreenPos(ImVec2(x1 - cancelW - 4, a.y + (h - F * 1.4f) * 0.5f));
    {
        DismissBtnStyle style;
        // Clears the same flag that DrawLibraryTab reads to show this card. That value was read
        // earlier in the frame, so the card goes from the next frame on.
        if (ImGui::Button("\xef\x80\x8d##scancancel", ImVec2(cancelW, F * 1.4f)))
            sfxLib.scanning.exchange(false);
    }
    y += h + 0.25f * F;
}

// scanQueue and scanQueueNames run in parallel: entry i of both is the same waiting folder, and
// both must be changed together.
void LibTabQueuedRows(ImDrawList* dl, float x0, float x1, float& y, float F)
{
    const float h = 2.6f * F;
    for (size_t i = 0; i < sfxLib.scanQueueNames.size(); i++) {
        // The offset keeps these IDs apart from the library rows, which push their plain index in
        // the same window.
        ImGui::PushID(5000 + (int)i);
        const ImVec2 a(x0, y), b(x1, y + h);
        dl->AddRectFilled(a, b, Col::Panel, 4.0f);
        dl->AddRect(a, b, LibTabAlpha(Col::TextDim, 30), 4.0f);
        for (int k = 0; k < 5; k++) {
            const float bx = x0 + 1.6f * F + 6.0f * k;
            dl->AddRectFilled(ImVec2(bx, a.y + h * 0.5f), ImVec2(bx + 4, a.y + h * 0.5f + 6), LibTabAlpha(Col::TextDim, 50));
        }
        const float textX = x0 + 1.6f * F + 36.0f;
        dl->AddText(ImVec2(textX, a.y + (h - F) * 0.5f), LibTabAlpha(Col::TextDim, 70), "queued");
        dl->AddText(ImVec2(textX + ImGui::CalcTextSize("queued ").x + 4, a.y + (h - F) * 0.5f),
                    LibTabAlpha(Col::TextDim, 120), sfxLib.scanQueueNames[i].c_str());
        ImGui::SetCursorScreenPos(ImVec2(x1 - F * 1.4f - 4, a.y + (h - F * 1.4f) * 0.5f));
        bool erase = false;
        {
            DismissBtnStyle style;
            erase = ImGui::Button("\xef\x80\x8d##qrm", ImVec2(F * 1.4f, F * 1.4f));
        }
        ImGui::PopID();
        // The loop runs over the names, so the index is checked against the queue too. After the
        // erase the later entries have moved down by one; the loop stops and the next frame draws
        // them all again.
        if (erase && i < sfxLib.scanQueue.size()) {
            sfxLib.scanQueue.erase(sfxLib.scanQueue.begin() + (ptrdiff_t)i);
            sfxLib.scanQueueNames.erase(sfxLib.scanQueueNames.begin() + (ptrdiff_t)i);
            break;
        }
        y += h + 0.25f * F;
    }
}

// The row's menu; true when it is open this frame.
bool LibTabMenu(int32_t idx, int32_t& removeRequest)
{
    // Asked first so the popup style is pushed only for an open menu. The popup's ID depends on
    // the row's PushID, so this must be called inside that scope.
    if (!ImGui::IsPopupOpen("##libctx"))
        return false;
    PopupStyle style;
    if (!ImGui::BeginPopup("##libctx"))
        return false;
    SFXLibrary& lib = sfxLib.libraries[idx];
    const bool scanning = sfxLib.scanning.load(std::memory_order_acquire);
    // The icon shows the present state and the click asks for the opposite one. The row's checkbox
    // makes the same call but passes true as the last argument.
    if (ImGui::MenuItem(lib.include ? "\xef\x88\x85  In this project" : "\xef\x88\x84  In this project"))
        LibraryTab::SetIncluded(idx, !lib.include, false);
    ImGui::Separator();
    if (ImGui::MenuItem("\xef\x8c\x83  Rename"))
        LibTabStartRename(idx);
    // A rescan needs a folder that is there and no scan under way, so a saved palette never offers
    // it. Holding Alt while the menu is open changes the label and passes all as true.
    if (!lib.savedPalette && !lib.folderMissing && !scanning) {
        const bool all = ImGui::GetIO().KeyAlt;
        if (ImGui::MenuItem(all ? "\xef\x80\xa1  Rescan All Files" : "\xef\x80\xa1  Rescan"))
            sfxLib.StartScan(lib.folder, true, -1, all);
    }
    if (lib.folderMissing && ImGui::MenuItem("\xef\x81\xbb  Relink\xe2\x80\xa6"))
        LibraryTab::Relink(idx);
    // The callback is part of the condition, so without one the entry is left out and not shown
    // dead.
    if (!lib.savedPalette && !lib.folder.empty() && ui.revealInFinder &&
        ImGui::MenuItem("\xef\x81\xbb  Show in Folder"))
        ui.revealInFinder(lib.folder);
    ImGui::Separator();
    if (ImGui::BeginMenu("\xef\x9a\x82  Channel layout")) {
        // The position in this list is the value compared with paletteInterpret and passed to
        // SetChannelLayout, so reordering the names would change what each choice sets.
        static const char* const kLayouts[] = {"Auto", "Surround", "Discrete (multi-mono)", "Ambisonic"};
        for (int32_t v = 0; v < 4; v++)
            if (ImGui::MenuItem(kLayouts[v], nullptr, sfxLib.libraries[idx].paletteInterpret == v))
                LibraryTab::SetChannelLayout(idx, v);
        ImGui::EndMenu();
    }
    if (ImGui::MenuItem("\xef\x84\xa7  Treat as separate files", nullptr, sfxLib.libraries[idx].mmDisableGrouping))
        LibraryTab::ToggleSeparateFiles(idx);
    ImGui::Separator();
    // Removal takes two clicks. The first one keeps the popup open and stores the index, so the
    // next frame shows the confirming entry in its place; the second only fills removeRequest,
    // which DrawLibraryTab acts on after the list is finished.
    if (s_confirmRemoveIdx == idx) {
        ImGui::PushStyleColor(ImGuiCol_Text, Col::Destructive);
        if (ImGui::Selectable("\xef\x87\xb8  Confirm remove?"))
            removeRequest = idx;
        ImGui::PopStyleColor();
    } else if (ImGui::Selectable("\xef\x87\xb8  Remove", false, ImGuiSelectableFlags_DontClosePopups)) {
        s_confirmRemoveIdx = idx;
    }
    ImGui::EndPopup();
    return true;
}

// Draws the inline field and ends the rename on Enter or when the field loses focus; both hand the
// typed text to SettleRename.
void LibTabRenameField(int32_t idx, ImVec2 pos, float width)
{
    ImGui::SetCursorScreenPos(pos);
    ImGui::SetNextItemWidth(width);
    // Focus goes to the next item, so this must come right before the input field. It is asked for
    // again each frame until the field is active.
    if (ui.libRenameFocus)
        ImGui::SetKeyboardFocusHere();
    const bool enter = ImGui::InputText("##libren", ui.libRenameBuf, sizeof ui.libRenameBuf,
                                        ImGuiInputTextFlags_EnterReturnsTrue | ImGuiInputTextFlags_AutoSelectAll);
    const bool active = ImGui::IsItemActive();
    if (active)
        ui.libRenameFocus = false;
    // An inactive field counts as left only after it has had focus. Without the flag the rename
    // would end on its first frame, before the focus request took effect.
    if (enter || (!active && !ui.libRenameFocus)) {
        const std::string text = ui.libRenameBuf;
        // The text is copied and the index cleared before the call, so rename state set during
        // SettleRename is not wiped afterwards.
        ui.libRenameIndex = -1;
        LibraryTab::SettleRename(idx, text);
    }
}

// Draws one card per library in display order. Most of a card is painted straight to the draw
// list, so hovering and clicks on those parts are worked out from rectangles by hand.
void LibTabRows(ImDrawList* dl, float x0, float x1, float& y, float F, bool& menuOpen, int32_t& removeRequest)
{
    const float h = 2.6f * F;
    const std::vector<int32_t> order = s_libOrder.sortedIdx; // a removal below changes the list
    for (int32_t idx : order) {
        // The copied order can name a library that has gone since it was taken.
        if (idx < 0 || idx >= (int32_t)sfxLib.libraries.size())
            continue;
        const SFXLibrary& lib = sfxLib.libraries[idx];
        ImGui::PushID(idx);
        const ImVec2 a(x0, y), b(x1, y + h);
        const bool selected = ui.librarySelection.count(idx) > 0;
        DrawRaisedCard(dl, a, b, lib.folderMissing ? IM_COL32(48, 36, 26, 255) : Col::PanelLight, 5.0f, selected);
        const bool active = lib.include;
        const ImU32 dimText = LibTabAlpha(Col::TextDim, 140);
        const float midY = a.y + (h - F) * 0.5f;
        const float line1 = a.y + 0.25f * F;
        const float line2 = line1 + F * 1.1f;
        // Centres the row being renamed until its field has focus, and then leaves scrolling to
        // the user. The position is relative to the window, hence the subtraction.
        if (ui.libRenameIndex == idx && ui.libRenameFocus)
            ImGui::SetScrollFromPosY(a.y - ImGui::GetWindowPos().y + h * 0.5f, 0.5f);

        // Include box, or "!" for a folder that is gone.
        ImGui::SetCursorScreenPos(ImVec2(x0 + 0.35f * F, midY - 1));
        // A library with a missing folder has no include box, so it can be switched only from its
        // menu.
        if (lib.folderMissing) {
            dl->AddText(ImVec2(x0 + 0.6f * F, midY), Col::Warning, "!");
        } else {
            ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(1, 1));
            bool on = lib.include;
            if (ImGui::Checkbox("##en", &on))
                LibraryTab::SetIncluded(idx, on, true);
            ImGui::PopStyleVar();
        }

        // The band profile, Sub to Air, on a common base line.
        const float barsX = x0 + 1.6f * F;
        const float base = a.y + h * 0.5f + 7.0f;
        const bool live = lib.include && !lib.folderMissing;
        for (int k = 0; k < 5; k++) {
            const float bx = barsX + 5.5f * k;
            // A library without a profile yet counts as silent and still gets the shortest bars.
            const float level = idx < (int32_t)s_palAvgW.size() ? s_palAvgW[idx].level[k] : 0.0f;
            // A level of 1 gives 14 pixels and 0.5 gives 7; the floor of 1.5 keeps an empty band
            // visible.
            const float bh = std::max(1.5f, level * 14.0f);
            dl->AddRectFilled(ImVec2(bx, base - bh), ImVec2(bx + 4, base),
                              LibTabAlpha(Col::WeightColor(0.25f * k), live ? 180 : 80));
        }

        // File count at the right, before the menu button.
        const float menuW = F * 1.4f;
        const float countRight = x1 - menuW - 10;
        const std::string count = FileCountFitted((int64_t)lib.files.size(), 7.0f * F,
                                                  [](const std::string& s) { return ImGui::CalcTextSize(s.c_str()).x; });
        const float countW = ImGui::CalcTextSize(count.c_str()).x;
        const ImVec2 countPos(countRight - countW, line1);
        dl->AddText(countPos, active ? Col::Text : dimText, count.c_str());
        const ImVec2 m = ImGui::GetIO().MousePos;
        // The count is painted text and not an ImGui item, so the pointer is tested against its
        // rectangle. An open popup anywhere suppresses the tooltip, which would otherwise cover
        // the menu.
        if (!lib.summary.empty() && m.x >= countPos.x && m.x < countRight && m.y >= countPos.y && m.y < countPos.y + F &&
            !ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId) && ImGui::IsWindowHovered())
            ThemedTooltip("%s", lib.summary.c_str());

        // Name (or the rename field), the PALETTE tag and the tag line.
        const float textX = barsX + 36.0f;
        // The name may run up to 12 pixels before the count. On a narrow panel this becomes 0 and
        // not negative.
        const float nameMax = std::max(0.0f, countPos.x - 12 - textX);
        if (ui.libRenameIndex == idx) {
            LibTabRenameField(idx, ImVec2(textX, line1 - 2), nameMax);
        } else {
            // Room for the tag is taken off before the name is shortened, so a long name gets its
            // ellipsis and the tag still fits before the count.
            const float tagW = lib.savedPalette ? ImGui::CalcTextSize(" PALETTE").x + 6 : 0.0f;
            const std::string name = FitWithEllipsis(lib.name, std::max(0.0f, nameMax - tagW));
            dl->AddText(ImVec2(textX, line1), lib.folderMissing ? Col::Warning : active ? Col::Text : dimText, name.c_str());
            if (lib.savedPalette)
                dl->AddText(ImVec2(textX + ImGui::CalcTextSize(name.c_str()).x + 8, line1),
                            LibTabAlpha(Col::LibTag, active ? 200 : 105), "PALETTE");
        }
        if (idx < (int32_t)sfxLib.libraries.size()) {
            std::string tags;
            // Puts a space after each comma that lacks one, so "rain,wind, sea" becomes "rain,
            // wind, sea". The stored topics are not changed.
            for (size_t i = 0; i < lib.topics.size(); i++) {
                tags += lib.topics[i];
                if (lib.topics[i] == ',' && (i + 1 >= lib.topics.size() || lib.topics[i + 1] != ' '))
                    tags += ' ';
            }
            const std::string cut = FitWithEllipsis(tags, std::max(0.0f, countRight - textX));
            dl->AddText(ImVec2(textX, line2), active ? Col::TextDim : dimText, cut.c_str());
        }

        // The menu button while the row is hovered or its menu is open.
        const bool rowHovered = ImGui::IsWindowHovered(ImGuiHoveredFlags_AllowWhenBlockedByActiveItem) && m.x >= a.x &&
                                m.x < b.x && m.y >= a.y && m.y < b.y;
        const bool open = ImGui::IsPopupOpen("##libctx");
        // An open menu keeps its button visible when the pointer moves off the row and into the
        // popup.
        if (rowHovered || open) {
            ImGui::SetCursorScreenPos(ImVec2(x1 - menuW - 4, a.y + (h - menuW) * 0.5f));
            DismissBtnStyle style;
            if (ImGui::Button("\xef\x85\x82##ctx", ImVec2(menuW, menuW))) {
                // A menu opened anew starts with plain Remove, even if a first click was left
                // pending before.
                s_confirmRemoveIdx = -1;
                ImGui::OpenPopup("##libctx");
            }
        }
        // menuOpen tells DrawLibraryTab to keep the pending confirmation for the next frame. The
        // index is checked again because the controls above may have called into LibraryTab.
        if (idx < (int32_t)sfxLib.libraries.size() && LibTabMenu(idx, removeRequest))
            menuOpen = true;

        // A click on the row's background changes the selection.
        if (rowHovered && ImGui::IsMouseClicked(0) && !ImGui::IsAnyItemHovered() && !ImGui::IsAnyItemActive()) {
            // Clicks on the box, the rename field or the menu button do not get here. Shift
            // selects a range in display order, Ctrl flips this row, and a plain click selects it
            // alone and makes it the anchor.
            const ImGuiIO& io = ImGui::GetIO();
            if (io.KeyShift)
                ui.LibSelectRange(idx, s_libOrder.sortedIdx);
            else if (io.KeyCtrl)
                ui.LibToggleSelect(idx);
            else {
                ui.librarySelection = {idx};
                ui.libAnchor = idx;
            }
        }
        ImGui::PopID();
        y += h + 0.25f * F;
    }
}

// The files the session needs that cannot be found, above the libraries.
void LibTabMissingSection(ImDrawList* dl, float x0, float x1, float& y, float F)
{
    const std::vector<UIState::MissingSourceRow>& rows = ui.missingSourceRows;
    // Collects what the buttons of this frame do; HandOver receives it once, after the rows.
    MissingSection::FrameRelink frame;
    const float L = MissingLineStep(F);
    y += 2.0f;
    char header[64];
    snprintf(header, sizeof header, "\xef\x84\xa7  MISSING SOURCES (%d)", (int)rows.size());
    dl->AddText(ImVec2(x0, y), Col::Energy, header);
    ImGui::SetCursorScreenPos(ImVec2(x0 + ImGui::CalcTextSize(header).x + 8.0f, y));
    if (ImGui::SmallButton("Relink All##msRelinkAll"))
        MissingSection::RelinkAll(frame);
    y += L;
    // Only rows in view are drawn: an unplugged drive can list thousands.
    const float viewTop = dl->GetClipRectMin().y, viewBottom = dl->GetClipRectMax().y;
    const float width = std::max(0.0f, x1 - x0);
    for (size_t i = 0; i < rows.size(); i++) {
        const UIState::MissingSourceRow& row = rows[i];
        // The row whose picked file is in question needs two more lines. The test for an empty
        // ForceId keeps a row with an empty id from matching when nothing is in question.
        const bool question = !MissingSection::ForceId().empty() && MissingSection::ForceId() == row.fileId;
        const float h = MissingRowHeight(F, question);
        // A row out of view still adds its height, or the scroll range and the places of the later
        // rows would change while scrolling.
        if (y + h < viewTop || y > viewBottom) {
            y += h;
            continue;
        }
        // Remembered so that only a relink made by this row ends the loop, not one that Relink All
        // made above.
        const bool before = frame.relinked;
        ImGui::PushID(row.fileId.c_str());
        dl->AddText(ImVec2(x0, y), Col::Text, FitWithEllipsis(row.name, width).c_str());
        dl->AddText(ImVec2(x0, y + L), Col::TextDim,
                    FitWithEllipsis(MissingUsageLine(row.eventCount, row.libraryCount), width).c_str());
        dl->AddText(ImVec2(x0, y + 2 * L), Col::TextDim, FitWithEllipsis(row.lastPath, width).c_str());
        ImGui::SetCursorScreenPos(ImVec2(x0, y + 3 * L));
        const UIState::MissingSourceRow picked = row; // the actions below may replace the list
        // The button comes first in the condition, so it is drawn even when no dialog callback is
        // set; a click then does nothing.
        if (ImGui::SmallButton("Locate\xe2\x80\xa6##msFile") && ui.openFileDialog)
            MissingSection::Locate(picked, frame);
        ImGui::SameLine(0.0f, 6.0f);
        if (ImGui::SmallButton("Locate folder\xe2\x80\xa6##msFolder") && ui.chooseFolder)
            MissingSection::LocateFolder();
        if (question) {
            dl->AddText(ImVec2(x0, y + 4 * L), Col::Energy, "Selected file has different content.");
            ImGui::SetCursorScreenPos(ImVec2(x0, y + 5 * L));
            if (ImGui::SmallButton("Use anyway##msForce"))
                MissingSection::UseAnyway(frame);
            ImGui::SameLine(0.0f, 6.0f);
            if (ImGui::SmallButton("Cancel##msForceCancel"))
                MissingSection::CancelForce();
        }
        ImGui::PopID();
        y += h;
        // The list is stale once a row relinked: the main window rebuilds it.
        if (frame.relinked && !before)
            break;
    }
    // Reached after an early break too, so a relink that stopped the loop is still handed over.
    MissingSection::HandOver(frame);
    dl->AddLine(ImVec2(x0, y), ImVec2(x1, y), LibTabAlpha(Col::TextDim, 60));
    y += kMissingCloseHeight;
}

// Palette-save mode's list: one ticked box per group.
void LibTabSaveGroups(float x0, float& y, float F)
{
    PaletteGroups& groups = LibraryTab::SaveGroups();
    // Bounded by names and checked together, while a group without a count shows 0 files.
    for (size_t g = 0; g < groups.names.size() && g < groups.checked.size(); g++) {
        ImGui::PushID(7000 + (int)g);
        ImGui::SetCursorScreenPos(ImVec2(x0, y));
        char label[256];
        const int n = g < groups.counts.size() ? groups.counts[g] : 0;
        // The name is held to 200 bytes so that the count after it still fits the 256 byte label.
        snprintf(label, sizeof label, "%.200s  -  %d file%s", groups.names[g].c_str(), n, n == 1 ? "" : "s");
        bool on = groups.checked[g];
        if (ImGui::Checkbox(label, &on))
            groups.checked[g] = on;
        ImGui::PopID();
        y += ImGui::GetFrameHeight() + 0.3f * F;
    }
}

// The mode's header buttons, in place of the coverage block.
void LibTabSaveHeader(float x, float y, float width)
{
    const PaletteGroups& groups = LibraryTab::SaveGroups();
    // Two equal buttons with a gap of 6: a width of 206 gives 100 each. The floor of 1 matters
    // because ImGui reads a width of 0 as automatic and a negative one as measured from the right
    // edge.
    const float half = std::max(1.0f, (width - 6.0f) * 0.5f);
    ImGui::SetCursorScreenPos(ImVec2(x, y));
    bool cancel = false, save = false;
    {
        SubtleBtnStyle style;
        cancel = ImGui::Button("Cancel", ImVec2(half, 0));
    }
    ImGui::SameLine(0.0f, 6.0f);
    const int32_t total = groups.TickedFiles();
    char label[64];
    snprintf(label, sizeof label, "\xef\x83\x87  Save %d file%s", (int)total, total == 1 ? "" : "s");
    {
        TintedBtnStyle style;
        ImGui::BeginDisabled(total == 0);
        save = ImGui::Button(label, ImVec2(half, 0));
        ImGui::EndDisabled();
    }
    // Acted on only after both buttons are drawn and groups has been read for the last time, since
    // these calls may change the groups.
    if (cancel)
        LibraryTab::CancelPaletteSave();
    else if (save)
        LibraryTab::SavePalette();
}

void LibTabEmptyState(float x0, float x1, float y)
{
    const char* lines[] = {"No palettes yet.", "Drop a folder here, or use Scan Folder,", "to index your sounds."};
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const float F = ImGui::GetFontSize();
    for (int i = 0; i < 3; i++) {
        const float w = ImGui::CalcTextSize(lines[i]).x;
        // Each line is centred on its own width, with the first one brighter as the title.
        dl->AddText(ImVec2(x0 + (x1 - x0 - w) * 0.5f, y + i * F * 1.4f), i == 0 ? Col::TextMid : Col::TextDim, lines[i]);
    }
}

} // namespace

// Draws the whole tab in a fixed child window: header, scrolling list, footer. State is settled
// first (rename index, requests, display order), then drawn, and a removal is carried out only
// once the list is closed.
void DrawLibraryTab(ImDrawList* /*drawList*/, const UILayout& layout)
{
    const float F = ImGui::GetFontSize();
    const ImVec2 origin = ImGui::GetCursorPos();
    const ImVec2 size(layout.panelW, layout.topH);
    // BeginChild paints the background, so the colour is needed for that call alone and is popped
    // right after it.
    ImGui::PushStyleColor(ImGuiCol_ChildBg, Col::Panel);
    ImGui::BeginChild("##library_panel", size, false, ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
    ImGui::PopStyleColor();
    (void)origin;
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const ImVec2 p0 = ImGui::GetWindowPos();
    const ImVec2 p1(p0.x + size.x, p0.y + size.y);

    // An audio or folder drag over the panel: this is where it lands.
    const ImVec2 m = ImGui::GetIO().MousePos;
    const bool over = m.x >= p0.x && m.x < p1.x && m.y >= p0.y && m.y < p1.y;
    // Recorded for use outside this function; it asks for audio in the drag, while the outline
    // below shows for any drop over the panel.
    ui.libraryDropHover = ui.dropHovering && ui.dragHasAudio && over;
    if (ui.dropHovering && over)
        dl->AddRect(ImVec2(p0.x + 3, p0.y + 3), ImVec2(p1.x - 3, p1.y - 3), LibTabAlpha(Col::Accent, 180), 6.0f, 0, 2.0f);

    // The list may have shrunk since the last frame. This comes before the name request, which may
    // start a new rename.
    if (ui.libRenameIndex >= (int32_t)sfxLib.libraries.size())
        ui.libRenameIndex = -1;
    LibTabTakeNameRequest();
    // Runs before paletteSaveMode is read, so a mode changed here already shapes this frame.
    LibraryTab::TakeSaveTrigger();
    UpdateDisplayOrder(s_libOrder, sfxLib.libraries);

    const float pad = 0.6f * F;
    // Read once, so header, list and footer agree even if a header button changes the mode during
    // the frame.
    const bool saveMode = ui.paletteSaveMode;
    dl->AddText(ImVec2(p0.x + pad, p0.y + pad * 0.7f), Col::TextMid, saveMode ? "SAVE PALETTE" : "LIBRARY");

    // The scrolling list down to the footer band.
    if (saveMode)
        LibTabSaveHeader(p0.x + pad, p0.y + pad * 0.7f + F * 1.6f, size.x - 2.0f * pad);
    else
        LibTabCoverage(dl, ImVec2(p0.x + pad, p0.y + pad * 0.7f + F * 1.6f), size.x, F);
    const float footerH = ImGui::GetFrameHeight() + 0.6f * F;
    const float listTop = LibraryListTop(F);
    ImGui::SetCursorPos(ImVec2(0, listTop));
    // Only this inner child scrolls; header and footer stay put. The height is kept at 1 or more
    // because ImGui takes 0 or less to mean the remaining space.
    ImGui::BeginChild("##libscroll", ImVec2(size.x, std::max(1.0f, size.y - listTop - footerH)), false);
    // Kept in a local so that BeginDisabled and EndDisabled stay paired if the flag changes while
    // the list is drawn.
    const bool exporting = ui.exportRunning.load();
    if (exporting)
        ImGui::BeginDisabled();
    ImDrawList* ldl = ImGui::GetWindowDrawList();
    const ImVec2 w0 = ImGui::GetCursorScreenPos();
    const float x0 = w0.x + pad, x1 = w0.x + size.x - pad - ImGui::GetStyle().ScrollbarSize * 0.5f;
    float y = w0.y;
    // One reading serves the scan card and the Add Folder button, so both show the same state this
    // frame.
    const bool scanning = sfxLib.scanning.load(std::memory_order_acquire);
    bool menuOpen = false;
    int32_t removeRequest = -1;
    if (saveMode) {
        LibTabSaveGroups(x0, y, F);
        // Painted cards do not count towards the window's content. The dummy item at the final y
        // gives the child its scroll height; the library list below does the same.
        ImGui::SetCursorScreenPos(ImVec2(w0.x, y));
        ImGui::Dummy(ImVec2(1, 1));
    } else if (!sfxLib.libraries.empty() || scanning || !ui.missingSourceRows.empty()) {
        // Brings the profiles up to date before LibTabRows draws its bars from them.
        UpdateBandProfiles(s_palAvgW, sfxLib.libraries);
        if (!ui.missingSourceRows.empty())
            LibTabMissingSection(ldl, x0, x1, y, F);
        if (scanning)
            LibTabScanCard(ldl, x0, x1, y, F);
        LibTabQueuedRows(ldl, x0, x1, y, F);
        LibTabRows(ldl, x0, x1, y, F, menuOpen, removeRequest);
        ImGui::SetCursorScreenPos(ImVec2(w0.x, y));
        ImGui::Dummy(ImVec2(1, 1));
    } else {
        LibTabEmptyState(x0, x1, w0.y + (size.y - listTop - footerH) * 0.35f);
    }
    if (exporting)
        ImGui::EndDisabled();
    ImGui::EndChild();
    // With no menu drawn this frame the pending confirmation lapses, so closing the menu cancels
    // the first click on Remove.
    if (!menuOpen)
        s_confirmRemoveIdx = -1;
    // Done after the row loop, so the list does not shrink while rows are still being drawn from
    // it.
    if (removeRequest >= 0) {
        s_confirmRemoveIdx = -1;
        LibraryTab::RequestRemove(removeRequest);
    }

    // Footer.
    const float fy = size.y - footerH;
    dl->AddLine(ImVec2(p0.x, p0.y + fy), ImVec2(p1.x, p0.y + fy), LibTabAlpha(Col::TextDim, 30));
    ImGui::SetCursorPos(ImVec2(pad, fy + 0.3f * F));
    if (saveMode) {
        const int32_t total = LibraryTab::SaveGroups().TickedFiles();
        char text[64];
        snprintf(text, sizeof text, "%d file%s selected", (int)total, total == 1 ? "" : "s");
        dl->AddText(ImVec2(p0.x + pad, p0.y + fy + 0.3f * F + ImGui::GetStyle().FramePadding.y), Col::TextDim, text);
    } else {
        SubtleBtnStyle style;
        ImGui::BeginDisabled(scanning);
        if (ImGui::Button("\xef\x99\x9e Add Folder##libscan") && ui.chooseFolder) {
            const std::string folder = ui.chooseFolder("Choose a folder of sounds");
            // An empty path means no folder was chosen, and nothing starts.
            if (!folder.empty())
                sfxLib.StartScan(folder, true, -1, false);
        }
        ImGui::EndDisabled();
        ImGui::SameLine(0.0f, 6.0f);
        // Saving a palette needs search results, so the button is disabled while there are none.
        ImGui::BeginDisabled(eng.results.View().empty());
        // Only raises the flag. TakeSaveTrigger has already run this frame, so the request is seen
        // on the next one.
        if (ImGui::Button("\xef\x8e\xa5 Save Palette##libsave"))
            ui.libTriggerSave = true;
        ImGui::EndDisabled();
    }
    ImGui::EndChild();
}

namespace LibraryTab {

// Puts the state kept between frames back to its start, here and in the palette-save and
// missing-sources parts, so one test does not see what another left.
void ResetForTests()
{
    s_libOrder = LibraryOrderCache();
    s_palAvgW.clear();
    s_covCache = LibraryCoverage();
    s_confirmRemoveIdx = -1;
    g_cacheRebuildAsks = 0;
    CancelPaletteSave();
    MissingSection::ResetForTests();
}

const LibraryOrderCache& OrderCacheForTests() { return s_libOrder; }
int32_t ConfirmRemoveIndexForTests() { return s_confirmRemoveIdx; }

} // namespace LibraryTab

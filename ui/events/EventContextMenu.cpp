// The event context menu's frame: draws the model of ui/events/EventMenuModel.h and
// runs the chosen command once the popup is closed.
#include "ui/events/EventContextMenu.h"

#include "audio/generators/FillRepick.h"
#include "model/EditCommands.h"
#include "model/UIState.h"
#include "ui/widgets/StyleScopes.h"

#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

EventMenu::DrawnFrame EventMenu::g_eventMenuFrame;

namespace {

// Stores the screen rectangle of the item drawn last, so it must be called directly after that
// item and before anything else is drawn.
void EcmRecord(EventMenu::Item i)
{
    const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
    float* r = EventMenu::g_eventMenuFrame.rects[(size_t)i];
    r[0] = a.x, r[1] = a.y, r[2] = b.x, r[3] = b.y;
}

// Whether the variations sub-menu was open last frame: its name is made
// afresh each time it opens.
bool s_varMenuWasOpen = false;

bool EcmStartVariations(const char* name)
{
    return EventMenu::StartVariations(name);
}

// A cycling option button of the variations sub-menu; the menu stays open.
bool EcmOption(const char* label, const char* id, float width)
{
    char text[64];
    // ImGui hides the text after ## but still hashes it, so two options that happen to show the
    // same text keep separate ids.
    snprintf(text, sizeof(text), "%s##%s", label, id);
    return ImGui::Selectable(text, false, ImGuiSelectableFlags_DontClosePopups, ImVec2(width, 0.0f));
}

// Width of the longest label plus 16 pixels. Each option gets the width of its widest choice, so
// the row does not shift as a click cycles from, say, Mono to Stereo.
float EcmWidest(std::initializer_list<const char*> labels)
{
    float w = 0.0f;
    for (const char* l : labels)
        w = std::max(w, ImGui::CalcTextSize(l).x);
    return std::ceil(w) + 16.0f;
}

// Draws the sub-menu's body; true when the request started from the name field
// (the whole menu closes then).
bool EcmVariationsBody()
{
    // Needed for the name field only: pressing Enter there leaves the popups open, while ImGui
    // closes the whole menu by itself when a MenuItem is clicked.
    bool closeAll = false;
    char exportLabel[48];
    snprintf(exportLabel, sizeof(exportLabel), "\xee\x93\x80  Export %d", (int)ui.varCount);
    if (ImGui::MenuItem(exportLabel, nullptr, false, ui.varName[0] != 0))
        EcmStartVariations(ui.varName);
    ImGui::Separator();

    const ImGuiStyle& st = ImGui::GetStyle();
    // The height of a framed widget, used as the side of the square - and + buttons.
    const float s = ImGui::GetFontSize() + 2.0f * st.FramePadding.y;
    const float wRate = EcmWidest({"44.1 kHz", "48 kHz", "96 kHz"});
    const float wBits = EcmWidest({"24-bit"});
    const float wCh = EcmWidest({"Mono", "Stereo", "5.1", "7.1", "7.1.4", "AmbiX"});
    const float wRev = EcmWidest({"Dry", "Reverb"});
    const float wLoop = EcmWidest({"One-shot", "Loop"});
    // Five option widths and the four 6-pixel gaps between them. Row 1 gives the name what is left
    // after the 40-pixel count, the two square buttons and its own gaps of 6 + 6 + 2 = 14 pixels.
    const float row2 = wRate + wBits + wCh + wRev + wLoop + 4.0f * 6.0f;

    // Row 1: the name, the count and its steps, exactly as wide as row 2.
    ImGui::SetNextItemWidth(std::max(40.0f, row2 - 40.0f - 2.0f * s - 14.0f));
    // Enter on an empty name starts nothing and keeps the menu open, matching the Export row,
    // which is disabled while the name is empty.
    if (ImGui::InputText("##varName", ui.varName, sizeof(ui.varName), ImGuiInputTextFlags_EnterReturnsTrue) &&
        ui.varName[0]) {
        EcmStartVariations(ui.varName);
        closeAll = true;
    }
    ImGui::SameLine(0.0f, 6.0f);
    ImGui::SetNextItemWidth(40.0f);
    int count = ui.varCount;
    // Step sizes of 0 hide ImGui's own step buttons. A typed 0 becomes 1 and 5000 becomes 999
    // before the preferences are saved.
    if (ImGui::InputInt("##varCount", &count, 0, 0)) {
        ui.varCount = std::clamp(count, 1, 999);
        EventMenu::SaveVarPrefs();
    }
    ImGui::SameLine(0.0f, 6.0f);
    if (ImGui::Button("-##varDec", ImVec2(s, s)))
        EventMenu::StepVarCount(-1);
    ImGui::SameLine(0.0f, 2.0f);
    if (ImGui::Button("+##varInc", ImVec2(s, s)))
        EventMenu::StepVarCount(1);

    // Row 2: the options, each cycling on a click.
    ImGui::PushStyleVar(ImGuiStyleVar_SelectableTextAlign, ImVec2(0.5f, 0.5f));
    if (EcmOption(EventMenu::VarSampleRateLabel(ui.varSampleRate), "varRate", wRate))
        EventMenu::CycleVarSampleRate();
    ImGui::SameLine(0.0f, 6.0f);
    if (EcmOption(ui.varBitDepth == 16 ? "16-bit" : "24-bit", "varBits", wBits))
        EventMenu::CycleVarBitDepth();
    ImGui::SameLine(0.0f, 6.0f);
    if (EcmOption(EventMenu::VarChannelsLabel(ui.varChannels), "varCh", wCh))
        EventMenu::CycleVarChannels();
    ImGui::SameLine(0.0f, 6.0f);
    if (EcmOption(ui.varReverb ? "Reverb" : "Dry", "varRev", wRev)) {
        ui.varReverb = !ui.varReverb;
        EventMenu::SaveVarPrefs();
    }
    ImGui::SameLine(0.0f, 6.0f);
    if (EcmOption(ui.varLoop ? "Loop" : "One-shot", "varLoop", wLoop)) {
        ui.varLoop = !ui.varLoop;
        EventMenu::SaveVarPrefs();
    }
    ImGui::PopStyleVar();
    return closeAll;
}

} // namespace

// Draws the popup and carries out a picked command. The result is true only after a bounce, an
// unbounce or a delete; it is false for the other commands, when nothing was picked and while the
// popup is closed.
bool EventContextMenu(const char* popupId)
{
    using EventMenu::Item;
    PopupStyle style;
    if (!ImGui::BeginPopup(popupId)) {
        return false;
    }
    // Rebuilt from a new snapshot on every frame the popup is open, so labels, ticks and enabled
    // states follow changes made while it is up.
    const EventMenu::Model m = EventMenu::BuildModel(EventMenu::TakeSnapshot(EventMenu::PopupFromId(popupId)));
    // Cleared before drawing so that rows hidden this frame do not keep rectangles from an earlier
    // one. With the popup closed the function has already returned, and the last drawn frame stays
    // recorded.
    EventMenu::g_eventMenuFrame = EventMenu::DrawnFrame();
    EventMenu::g_eventMenuFrame.drawn = true;
    Item chosen = Item::COUNT;
    // Draws one row if the model shows it and only notes a click in chosen; the command itself
    // waits until the popup has ended.
    auto item = [&](Item i) {
        const EventMenu::Row& r = m[i];
        if (!r.shown)
            return;
        if (ImGui::MenuItem(r.label.c_str(), nullptr, r.checked, r.enabled))
            chosen = i;
        EcmRecord(i);
    };
    // The matching EndDisabled tests the same flag of the constant model, which keeps ImGui's
    // disabled stack balanced.
    if (m.wholeMenuDisabled)
        ImGui::BeginDisabled();
    item(Item::FitToCut);
    item(Item::MarkOK);
    // The separator belongs to the optional row above it, so a hidden row leaves no stray line.
    if (m[Item::MarkOK].shown)
        ImGui::Separator();
    item(Item::TryAnotherSection);
    if (m[Item::TryAnotherSection].shown)
        ImGui::Separator();
    for (Item i : {Item::Lock, Item::Hero, Item::Rebuild, Item::Alloy, Item::TraceIntoNewEvent, Item::BounceToClip,
                   Item::UnbounceToSource, Item::UnbounceToRecipe})
        item(i);
    const EventMenu::Row& var = m[Item::ExportVariations];
    // The sub-menu's row, measured by the cursor: while the sub-menu is open
    // the last item is the sub-menu's.
    const ImVec2 varTop = ImGui::GetCursorScreenPos();
    const float varRight = ImGui::GetWindowPos().x + ImGui::GetWindowWidth();
    if (ImGui::BeginMenu(var.label.c_str(), var.enabled)) {
        // The default name is filled in only on the frame the sub-menu opens; doing it on later
        // frames would overwrite what the user is typing.
        if (!s_varMenuWasOpen) {
            const std::string name = EventMenu::DefaultVariationName();
            snprintf(ui.varName, sizeof(ui.varName), "%s", name.c_str());
        }
        s_varMenuWasOpen = true;
        if (EcmVariationsBody())
            ImGui::CloseCurrentPopup();
        ImGui::EndMenu();
    } else {
        s_varMenuWasOpen = false;
    }
    {
        // The row spans from the cursor position before it to the one after it, and across to the
        // window's right edge.
        float* r = EventMenu::g_eventMenuFrame.rects[(size_t)Item::ExportVariations];
        r[0] = varTop.x, r[1] = varTop.y, r[2] = varRight, r[3] = ImGui::GetCursorScreenPos().y;
    }
    ImGui::Separator();
    item(Item::Group);
    item(Item::Ungroup);
    ImGui::Separator();
    {
        const EventMenu::Row& r = m[Item::Delete];
        // Lives in its own block so that the style covers the Delete row alone.
        DestructiveStyle red;
        if (ImGui::MenuItem(r.label.c_str(), nullptr, false, r.enabled))
            chosen = Item::Delete;
        EcmRecord(Item::Delete);
    }
    if (m.wholeMenuDisabled)
        ImGui::EndDisabled();
    ImGui::EndPopup();

    // Uses the choice and the model from the frame just drawn. Exporting variations has no case
    // here because the sub-menu starts it directly.
    switch (chosen) {
    case Item::FitToCut: EventMenu::FitToCut(); break;
    case Item::MarkOK: EventMenu::MarkOK(); break;
    case Item::TryAnotherSection: {
        auto& s = EventMenu::GetServices();
        // A start function set in the services takes the place of the built-in one; both get the
        // same block and chunk.
        s.startFillRepick ? s.startFillRepick(ui.menuFillBlock, ui.menuFillChunk)
                          : StartFillRepick(ui.menuFillBlock, ui.menuFillChunk);
        break;
    }
    case Item::Lock: EventMenu::ToggleLock(); break;
    case Item::Hero: EventMenu::ToggleHero(); break;
    case Item::Rebuild: EventMenu::Rebuild(); break;
    // Passes on the tick as it was drawn, so the command acts on the state the user saw when
    // clicking.
    case Item::Alloy: EventMenu::ToggleAlloy(m[Item::Alloy].checked); break;
    case Item::TraceIntoNewEvent: EventMenu::TraceIntoNewEvent(); break;
    case Item::BounceToClip: BounceSelectionToClip(); return true;
    case Item::UnbounceToSource: EventMenu::UnbounceToSource(); return true;
    case Item::UnbounceToRecipe: EventMenu::UnbounceToRecipe(); return true;
    case Item::Group: EventMenu::Group(); break;
    case Item::Ungroup: EventMenu::Ungroup(); break;
    case Item::Delete: EventMenu::DeleteSelected(); return true;
    // COUNT arrives here on every frame without a click.
    default: break;
    }
    return false;
}

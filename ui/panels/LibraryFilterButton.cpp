/*
 * Edits a comma-separated library filter that lives in the caller's buffer, through an icon button
 * and its popup. That buffer is the only filter state: each row reads its tick back from it, and a
 * click runs LibraryFilterToggled on the old text and hands the result to LibraryFilterStore,
 * which writes it over the same bytes. Empty text stands for all listed libraries both when ticks
 * are read and when the text is built. While the popup is drawn, its layout is recorded in
 * g_libraryFilterFrame.
 */
#include "ui/panels/LibraryFilterButton.h"

#include "library/SFXLibrary.h"
#include "model/Engine.h"
#include "ui/widgets/Fonts.h"
#include "ui/widgets/Kit.h"
#include "ui/widgets/Palette.h"
#include "ui/widgets/StyleScopes.h"
#include "ui/widgets/TextFit.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

LibraryFilterFrame g_libraryFilterFrame;

bool LibraryFilterListed(const SFXLibrary& lib) { return lib.include && !lib.folderMissing; }

// 999 files give "(999)" and 1234 give "(1.2k)", so the number stays short beside the name.
std::string LibraryFilterLabel(const SFXLibrary& lib)
{
    char label[128];
    const size_t n = lib.files.size();
    if (n >= 1000)
        std::snprintf(label, sizeof(label), "%s  (%.1fk)", lib.name.c_str(), (double)n / 1000.0);
    else
        std::snprintf(label, sizeof(label), "%s  (%d)", lib.name.c_str(), (int)n);
    return label;
}

// Rebuilds the text from the list instead of editing the old string. With A, B and C listed and an
// empty filter, turning B off gives "A,C"; turning it on again would give "A,B,C", which matches
// all three and so becomes empty.
std::string LibraryFilterToggled(const char* oldFilter, const std::vector<SFXLibrary>& libraries, size_t toggled,
                                 bool on)
{
    const bool all = !oldFilter || !oldFilter[0];
    std::string text;
    for (size_t i = 0; i < libraries.size(); i++) {
        const SFXLibrary& lib = libraries[i];
        if (!LibraryFilterListed(lib))
            continue;
        // The toggled library takes the new state whatever the old filter said; the others keep
        // what the old filter gave them.
        const bool taken = i == toggled ? on : (all || Engine::LibNameMatchesFilter(lib.name, oldFilter));
        if (!taken)
            continue;
        if (!text.empty())
            text += ',';
        text += lib.name;
    }
    // Checked with the same matcher the filter is read with. Collapsing a full list to empty text
    // also lets in a library added later, which a list of names would shut out.
    bool every = true;
    for (const SFXLibrary& lib : libraries)
        if (LibraryFilterListed(lib) && !Engine::LibNameMatchesFilter(lib.name, text.c_str()))
            every = false;
    return every ? std::string() : text;
}

void LibraryFilterStore(char* filter, size_t bufSize, const std::string& text)
{
    if (!filter || bufSize == 0)
        return;
    // One byte is kept back for the terminator.
    const size_t n = CutAtCharBoundary(text.c_str(), text.size(), bufSize - 1);
    std::memcpy(filter, text.data(), n);
    filter[n] = '\0';
}

bool LibraryFilterButton(const char* id, char* filter, size_t bufSize, const std::vector<SFXLibrary>& libraries,
                         float size, int idBase)
{
    if (!id || !filter || bufSize == 0)
        return false;
    // The code below reads the buffer up to its NUL, so one is forced into the last byte first.
    filter[bufSize - 1] = '\0';
    bool changed = false;

    char label[64];
    std::snprintf(label, sizeof(label), "%s%s", Utf8(0xE51E).c_str(), id);
    const ImGuiStyle& style = ImGui::GetStyle();
    // The vertical padding is used on both axes to keep the icon's frame compact. The two style
    // variables and four colours pushed here must match the pop counts below.
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(style.FramePadding.y, style.FramePadding.y));
    ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 3.0f);
    ImGui::PushStyleColor(ImGuiCol_Button, Col::FrameHover);
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, Col::FrameActive);
    ImGui::PushStyleColor(ImGuiCol_ButtonActive, Col::FrameActive);
    ImGui::PushStyleColor(ImGuiCol_Text, filter[0] ? Col::BtnTintedText : Col::Text);
    const bool clicked = size > 0.0f ? Kit::Button(label, ImVec2(size, size)) : ImGui::SmallButton(label);
    ImGui::PopStyleColor(4);
    ImGui::PopStyleVar(2);
    if (clicked)
        ImGui::OpenPopup(id);
    if (ImGui::IsItemHovered()) {
        if (filter[0])
            ThemedTooltip("Palettes: %s", filter);
        else
            ThemedTooltip("Palettes");
        // A right click on the button clears the filter without opening the popup.
        if (ImGui::IsMouseClicked(ImGuiMouseButton_Right)) {
            filter[0] = '\0';
            changed = true;
        }
    }

    // The size goes to the popup's window only: set while it is closed, it
    // would fall to whichever window begins next.
    if (!ImGui::IsPopupOpen(id))
        return changed;
    // 16 font heights but at least 200 pixels: 208 at font size 13, 200 at size 12. Equal minimum
    // and maximum fix the width, and the height stops at 45% of the display.
    const float popupW = std::max(16.0f * ImGui::GetFontSize(), 200.0f);
    ImGui::SetNextWindowSizeConstraints(ImVec2(popupW, 0.0f),
                                        ImVec2(popupW, 0.45f * ImGui::GetIO().DisplaySize.y));
    PopupStyle popupStyle;
    // A filter cleared by the right click above must still be reported when no popup is drawn.
    if (!ImGui::BeginPopup(id))
        return changed;
    LibraryFilterFrame& f = g_libraryFilterFrame;
    // Starts afresh each time the popup is drawn, or the rows would pile up; this function leaves
    // it alone otherwise, so it keeps the last drawn layout.
    f = LibraryFilterFrame();
    f.open = true;

    ImGui::PushStyleColor(ImGuiCol_Text, Col::TextMid);
    ImGui::TextUnformatted("Palettes");
    ImGui::PopStyleColor();
    // Both small buttons with their padding and the gap between them.
    const float allNoneW = ImGui::CalcTextSize("All").x + ImGui::CalcTextSize("None").x +
                           4.0f * ImGui::GetStyle().FramePadding.x + 4.0f;
    ImGui::SameLine(std::max(0.0f, ImGui::GetWindowContentRegionMax().x - allNoneW - 12.0f));
    ImGui::PushStyleColor(ImGuiCol_Button, 0);
    ImGui::PushStyleColor(ImGuiCol_Text, Col::TextDim);
    if (ImGui::SmallButton("All")) {
        filter[0] = '\0';
        changed = true;
    }
    f.allMin = ImGui::GetItemRectMin();
    f.allMax = ImGui::GetItemRectMax();
    ImGui::SameLine(0.0f, 4.0f);
    if (ImGui::SmallButton("None")) {
        LibraryFilterStore(filter, bufSize, "~none~");
        changed = true;
    }
    f.noneMin = ImGui::GetItemRectMin();
    f.noneMax = ImGui::GetItemRectMax();
    ImGui::PopStyleColor(2);
    ImGui::Spacing();
    ImGui::Separator();
    ImGui::Spacing();

    bool any = false;
    for (size_t i = 0; i < libraries.size(); i++) {
        const SFXLibrary& lib = libraries[i];
        if (!LibraryFilterListed(lib))
            continue;
        any = true;
        // Read from the buffer for each row, so a click on All, None or an earlier row shows in
        // the rows below within the same frame.
        bool checked = !filter[0] || Engine::LibNameMatchesFilter(lib.name, filter);
        ImGui::PushID(idBase + (int)i);
        const std::string text = LibraryFilterLabel(lib);
        if (Kit::Checkbox(text.c_str(), &checked)) {
            // The new text is complete in its own string before the store overwrites the buffer it
            // was built from.
            LibraryFilterStore(filter, bufSize, LibraryFilterToggled(filter, libraries, i, checked));
            changed = true;
        }
        const ImVec2 r0 = ImGui::GetItemRectMin(), r1 = ImGui::GetItemRectMax();
        f.rows.push_back(ImVec4(r0.x, r0.y, r1.x, r1.y));
        ImGui::PopID();
    }
    if (!any) {
        ImGui::PushStyleColor(ImGuiCol_Text, Col::TextDim);
        ImGui::TextUnformatted("No palettes loaded");
        ImGui::PopStyleColor();
    }
    f.popupMin = ImGui::GetWindowPos();
    f.popupMax = ImVec2(f.popupMin.x + ImGui::GetWindowWidth(), f.popupMin.y + ImGui::GetWindowHeight());
    ImGui::EndPopup();
    return changed;
}

#include "ui/panels/KeywordInput.h"

#include "library/KeywordIndex.h"
#include "model/UIState.h"
#include "ui/widgets/Palette.h"
#include "ui/widgets/ShortcutServices.h"
#include "ui/widgets/StyleScopes.h"

#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

bool g_AutocompleteActive = false;

namespace {

constexpr int kKeywordMaxSuggestions = 8;

// The completion state of one field, by the field's id in its ID scope.
struct ACState {
    int selected = -1;
    // The user moved to the selected row (Up, Down or the pointer): only then
    // does Enter take it instead of the typed word.
    bool chosen = false;
    int count = 0;
    std::string pending;                  // applied by the edit callback
    std::vector<std::string> suggestions; // at most 8
    bool scrollRequest = false;
    int cursor = 0;                       // stored by the edit callback
    bool open = false;                    // the field was active when the list was computed
    bool refocus = false;
    ImVec4 listRect = ImVec4(0, 0, 0, 0); // the list window of the previous frame
    // Escape closes the list until the text changes; a press that began in
    // the list keeps the left button away from the field until released.
    bool dismissed = false;
    bool listPressHeld = false;
};

std::unordered_map<ImGuiID, ACState>& KeywordStates()
{
    static std::unordered_map<ImGuiID, ACState> s_stateMap;
    return s_stateMap;
}

bool KeywordSeparator(char c) { return c == ' ' || c == '+' || c == '-'; }

int KeywordEditCallback(ImGuiInputTextCallbackData* data)
{
    ACState* st = static_cast<ACState*>(data->UserData);
    st->cursor = data->CursorPos;
    if (!st->pending.empty()) {
        KeywordCompleteWord(data, st->pending.c_str());
        st->pending.clear();
        st->selected = -1;
        st->chosen = false;
    }
    return 0;
}

// While the list shows the field keeps Tab (1.86 cycles focus on Tab in the
// next frame's start whatever the navigation flags) and Up and Down (else
// keyboard navigation moves to the item above or below); without a list
// they are the field's and navigation's again.
void KeywordKeepNavKeys(bool keep, ImGuiInputTextFlags flags)
{
    ImGuiContext& g = *GImGui;
    const ImU64 tab = (ImU64)1 << ImGuiKey_Tab;
    const ImU32 arrows = (1u << ImGuiDir_Up) | (1u << ImGuiDir_Down);
    if (keep) {
        g.ActiveIdUsingKeyInputMask |= tab;
        g.ActiveIdUsingNavDirMask |= arrows;
    } else {
        if (!(flags & (ImGuiInputTextFlags_CallbackCompletion | ImGuiInputTextFlags_AllowTabInput)))
            g.ActiveIdUsingKeyInputMask &= ~tab;
        g.ActiveIdUsingNavDirMask &= ~arrows;
    }
}

} // namespace

KeywordWord KeywordWordAt(const char* text, int cursor)
{
    KeywordWord w;
    if (!text)
        return w;
    // The scan stops at the terminator: a cursor past the text is the end.
    int end = 0;
    while (end < cursor && text[end])
        end++;
    cursor = end;
    for (int i = 0; i < cursor; i++)
        if (KeywordSeparator(text[i]))
            w.start = i + 1;
    w.prefixLen = cursor - w.start;
    while (text[cursor + w.tailLen] && !KeywordSeparator(text[cursor + w.tailLen]))
            w.tailLen++;
    return w;
}

bool KeywordCompleteWord(ImGuiInputTextCallbackData* data, const char* suggestion)
{
    if (!data || !data->Buf || !suggestion)
        return false;
    const KeywordWord w = KeywordWordAt(data->Buf, data->CursorPos);
    const int removed = w.prefixLen + w.tailLen;
    const int after = w.start + removed; // first byte after the word
    const bool spaceFollows = data->Buf[after] == ' ';
    const int insert = (int)std::strlen(suggestion) + (spaceFollows ? 0 : 1);
    // Test the fit before touching the text: a suggestion that does not fit
    // leaves the typed word as it was.
    if (data->BufTextLen - removed + insert >= data->BufSize)
        return false;
    if (removed > 0)
        data->DeleteChars(w.start, removed);
    std::string text = suggestion;
    if (!spaceFollows)
        text += ' ';
    data->InsertChars(w.start, text.c_str(), text.c_str() + text.size());
    return true;
}

bool KeywordInput(const char* id, const char* hint, char* buf, size_t bufSize, const KeywordIndex* index, float width,
                  ImGuiInputTextFlags flags)
{
    if (!id || !buf || bufSize == 0)
        return false;
    buf[bufSize - 1] = '\0';
    ImFont* regular = ui.boldFonts ? PresetFirstFont(true) : nullptr;
    if (regular)
        ImGui::PushFont(regular);

    ACState& st = KeywordStates()[ImGui::GetID(id)];
    ImGuiIO& io = ImGui::GetIO();
    const int kDown = ImGui::GetKeyIndex(ImGuiKey_DownArrow);
    const int kUp = ImGui::GetKeyIndex(ImGuiKey_UpArrow);
    const int kTab = ImGui::GetKeyIndex(ImGuiKey_Tab);
    const int kEnter = ImGui::GetKeyIndex(ImGuiKey_Enter);
    const int kPadEnter = ImGui::GetKeyIndex(ImGuiKey_KeyPadEnter);
    const int kEscape = ImGui::GetKeyIndex(ImGuiKey_Escape);

    // Keys, while the list of the last frame shows.
    bool listClick = false;
    if (st.open && st.count > 0) {
        if (KeyPressedUnclaimed(kDown)) {
            st.selected = std::min(st.selected + 1, st.count - 1);
            st.chosen = true;
            st.scrollRequest = true;
            Shortcuts::ClaimKey(kDown);
        }
        if (KeyPressedUnclaimed(kUp)) {
            st.selected = std::max(st.selected - 1, 0);
            st.chosen = true;
            st.scrollRequest = true;
            Shortcuts::ClaimKey(kUp);
        }
        // Tab completes the word; Enter keeps a word typed in full unless a
        // row was chosen, so the search runs on what the user typed.
        const bool enter = KeyPressedUnclaimed(kEnter) || KeyPressedUnclaimed(kPadEnter);
        if (KeyPressedUnclaimed(kTab) || (enter && st.chosen)) {
            if (st.selected < 0)
                st.selected = 0;
            st.pending = st.suggestions[(size_t)std::min(st.selected, st.count - 1)];
            st.refocus = true;
            Shortcuts::ClaimKey(kTab);
            Shortcuts::ClaimKey(kEnter);
            Shortcuts::ClaimKey(kPadEnter);
        }
        if (KeyPressedUnclaimed(kEscape)) {
            st.suggestions.clear();
            st.selected = -1;
            st.chosen = false;
            st.count = 0;
            st.dismissed = true;
            Shortcuts::ClaimKey(kEscape);
        }
        const ImVec2 m = io.MousePos;
        if (io.MouseClicked[0] && m.x >= st.listRect.x && m.y >= st.listRect.y && m.x < st.listRect.z &&
            m.y < st.listRect.w) {
            listClick = true;
            st.listPressHeld = true;
        }
    }
    if (!io.MouseDown[0])
        st.listPressHeld = false;

    if (st.refocus) {
        // Only a field that lost the keyboard needs it back; asking an active
        // one would start it over (and select its text) on the next frame.
        if (ImGui::GetActiveID() != ImGui::GetID(id))
            ImGui::SetKeyboardFocusHere();
        st.refocus = false;
    }

    if (width > 0.0f)
        ImGui::SetNextItemWidth(width);
    if (st.open && st.count > 0 && ImGui::GetActiveID() == ImGui::GetID(id))
        KeywordKeepNavKeys(true, flags);
    bool result;
    bool active;
    bool edited;
    ImVec2 fieldMin, fieldMax;
    {
        Shortcuts::TextFieldShield shield;
        for (int k : {kDown, kUp, kTab, kEnter, kPadEnter, kEscape})
            shield.HideIfClaimed(k);
        if (listClick)
            shield.HideClick();
        if (st.listPressHeld)
            shield.HideLeftDown();
        result = ImGui::InputTextWithHint(id, hint, buf, bufSize, flags | ImGuiInputTextFlags_CallbackAlways,
                                          KeywordEditCallback, &st);
        active = ImGui::IsItemActive();
        edited = ImGui::IsItemEdited();
        fieldMin = ImGui::GetItemRectMin();
        fieldMax = ImGui::GetItemRectMax();
    }
    if (edited || !active) {
        st.dismissed = false;
        // Another word or another list: the earlier choice no longer holds.
        st.chosen = false;
    }

    // The word at the stored cursor, and this frame's suggestions.
    const KeywordWord w = KeywordWordAt(buf, st.cursor);
    st.suggestions.clear();
    if (active && index && !st.dismissed && w.prefixLen >= 2) {
        const std::string prefix(buf + w.start, (size_t)w.prefixLen);
        std::vector<const char*> found;
        index->Complete(prefix.c_str(), found, kKeywordMaxSuggestions);
        for (const char* s : found)
            st.suggestions.emplace_back(s);
    }
    st.count = (int)st.suggestions.size();
    st.selected = st.count == 0 ? -1 : std::clamp(st.selected, 0, st.count - 1);
    st.open = active;
    if (active)
        KeywordKeepNavKeys(st.count > 0, flags);
    if (st.count == 0) {
        if (regular)
            ImGui::PopFont();
        return result;
    }

    const ImGuiStyle& style = ImGui::GetStyle();
    const float fontSize = ImGui::GetFontSize();
    // The rest of the selected suggestion, shown after the caret.
    if (w.tailLen == 0 && st.selected >= 0 && w.prefixLen > 0 &&
        w.prefixLen < (int)st.suggestions[(size_t)st.selected].size()) {
        const float typed = ImGui::CalcTextSize(buf, buf + w.start + w.prefixLen).x;
        const ImVec2 at(fieldMin.x + style.FramePadding.x + std::ceil(typed), fieldMin.y + style.FramePadding.y);
        ImGui::GetWindowDrawList()->AddText(at, Col::WithAlpha(Col::TextDim, 100),
                                            st.suggestions[(size_t)st.selected].c_str() + w.prefixLen);
    }

    // The list: its own window under the field, in front of everything, that
    // takes neither the mouse, the focus nor navigation (rows are hit-tested
    // here, clicks reach it through the field's hidden click).
    // Sized from its rows, not fitted to them: the list's place is known in
    // the frame it opens, so a caller can keep what it would cover clear.
    const float listW = std::max(160.0f, fieldMax.x - fieldMin.x);
    const float rowH = fontSize + 1.0f;
    const ImVec2 listPad(6, 4);
    const float rowGap = 1.0f;
    const float listH = 2.0f * listPad.y + (float)st.count * rowH + (float)(st.count - 1) * rowGap;
    ImGui::SetNextWindowPos(ImVec2(fieldMin.x, fieldMax.y + 2.0f));
    ImGui::SetNextWindowSize(ImVec2(listW, listH));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, listPad);
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(4, rowGap));
    ImGui::PushStyleColor(ImGuiCol_WindowBg, Col::PopupBg | IM_COL32_A_MASK);
    ImGui::PushStyleColor(ImGuiCol_Border, Col::Border);
    char name[64];
    std::snprintf(name, sizeof(name), "##ac_%s", id);
    const ImGuiWindowFlags listFlags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                                       ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoScrollbar |
                                       ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoMouseInputs |
                                       ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoNav;
    ImGui::Begin(name, nullptr, listFlags);
    ImGui::BringWindowToDisplayFront(ImGui::GetCurrentWindow());
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const float rowW = ImGui::GetContentRegionAvail().x;
    for (int i = 0; i < st.count; i++) {
        const std::string& s = st.suggestions[(size_t)i];
        const ImVec2 r0 = ImGui::GetCursorScreenPos();
        const ImVec2 r1(r0.x + rowW, r0.y + rowH);
        ImGui::PushID(i);
        ImGui::Dummy(ImVec2(rowW, rowH));
        ImGui::PopID();
        if (ImGui::IsMouseHoveringRect(r0, r1, false)) {
            st.selected = i;
            // A list that opened under a resting pointer chooses nothing.
            if (io.MouseDelta.x != 0.0f || io.MouseDelta.y != 0.0f)
                st.chosen = true;
            if (listClick)
                st.pending = s;
        }
        const bool sel = i == st.selected;
        if (sel)
            dl->AddRectFilled(r0, r1, Col::WithAlpha(Col::AccentDim, 80), 3.0f);
        const ImVec2 at(r0.x + 4.0f, r0.y + 1.0f);
        const ImU32 rest = sel ? Col::Text : Col::TextMid;
        if (w.prefixLen > 0 && w.prefixLen <= (int)s.size()) {
            const int lead = std::min(w.prefixLen, 127);
            dl->AddText(at, Col::Accent, s.c_str(), s.c_str() + lead);
            const float leadW = ImGui::CalcTextSize(s.c_str(), s.c_str() + lead).x;
            dl->AddText(ImVec2(at.x + leadW, at.y), rest, s.c_str() + lead);
        } else {
            dl->AddText(at, rest, s.c_str());
        }
        if (sel && st.scrollRequest) {
            ImGui::SetScrollHereY(0.5f);
            st.scrollRequest = false;
        }
    }
    const ImVec2 wp = ImGui::GetWindowPos();
    const ImVec2 ws = ImGui::GetWindowSize();
    st.listRect = ImVec4(wp.x, wp.y, wp.x + ws.x, wp.y + ws.y);
    ImGui::End();
    ImGui::PopStyleColor(2);
    ImGui::PopStyleVar(2);

    if (active)
        g_AutocompleteActive = true;
    if (regular)
        ImGui::PopFont();
    return result;
}

const std::vector<std::string>* KeywordInputSuggestions(const char* id, ImVec4* listRect)
{
    auto it = KeywordStates().find(ImGui::GetID(id));
    if (it == KeywordStates().end() || it->second.count == 0)
        return nullptr;
    if (listRect)
        *listRect = it->second.listRect;
    return &it->second.suggestions;
}

// [SECTION] rules
// [SECTION] unpin
// [SECTION] button and popup
#include "ui/inspector/PinsButton.h"

#include "audio/cache/AudioMixerState.h"
#include "model/Engine.h"
#include "model/UIState.h"
#include "model/Undo.h"
#include "ui/widgets/CommandServices.h"
#include "ui/widgets/Fonts.h"
#include "ui/widgets/Kit.h"
#include "ui/widgets/Palette.h"
#include "ui/widgets/StyleScopes.h"
#include "ui/widgets/TextFit.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <system_error>

// Holds the last call of DrawPinsButton only, since BeginPinsFrame wipes it at the start of each
// one. Its rectangles are in screen coordinates.
PinsFrame g_pinsFrame;

// [SECTION] rules

namespace {

// 64-bit FNV-1a: each byte is xored in before the multiply, which wraps modulo 2^64. Reading the
// characters as unsigned keeps bytes from 0x80 up from being sign-extended over the high bits of
// h.
uint64_t PinsHash(const std::string& s)
{
    uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : s)
        h = (h ^ c) * 0x100000001b3ull;
    return h;
}

// The memos of the button: the build check and the existence check.
struct PinsHeard {
    uint64_t sig = 0;
    double at = 0.0;
    bool applied = false;
    int notInBuild = 0;
    std::vector<uint8_t> flags;
    bool made = false;
};
// The build check memo. DrawPinsButton refreshes it before the popup is drawn, so DrawPinsList
// reads flags that belong to the same pin list.
PinsHeard s_ph;
std::vector<uint8_t> s_pinMissing;
uint64_t s_pinMissingSig = 0;
// Far enough in the past that the two second age test passes on the first list drawn, whatever the
// clock says.
double s_pinMissingAt = -1.0e9;
// Row index of the pin being auditioned, -1 for none. It is an index into the current pin list, so
// both unpin functions clear it because the rows shift.
int s_playingK = -1;

} // namespace

bool PinsButtonShown(const SyncEvent& ev)
{
    return !ev.pinnedFiles.empty() && ev.shape != ShapeType::Clip && ev.shape != ShapeType::Bed;
}

// The paths are folded in one after another, so swapping two pins changes the signature too. That
// matters because the memo's flags are stored by position, not by path.
uint64_t PinsSignature(int anchor, const std::vector<std::string>& pins, size_t resultCount, int32_t mixGeneration)
{
    uint64_t h = (uint64_t)(int64_t)(anchor + 1) ^ 0x14650fb0739d0383ull;
    for (const std::string& p : pins)
        h = (h ^ PinsHash(p)) * 0x100000001b3ull;
    // The generation goes through uint32_t first, so a negative value changes only the low 32 bits
    // instead of being sign-extended.
    return ((h ^ (uint64_t)resultCount) * 0x100000001b3ull) ^ (uint64_t)(uint32_t)mixGeneration;
}

// The first pass only finds out whether the event has a result, the second looks each pin up in
// all of its results. With pins A and B and one result that plays A, flags become {0, 1} and
// notInBuild is 1. A path pinned twice is counted twice when unused.
PinsBuildCheck CheckPinsInBuild(int ei, const std::vector<std::string>& pins, const LayerList& results)
{
    PinsBuildCheck c;
    c.flags.assign(pins.size(), 0);
    for (const ResultBlock& r : results)
        if (r.eventIdx == ei) {
            c.applied = true;
            break;
        }
    // The flags are already sized to the pins and all 0 here, so callers can index them without
    // testing applied.
    if (!c.applied)
        return c;
    for (size_t i = 0; i < pins.size(); i++) {
        const std::string& p = pins[i];
        bool used = false;
        for (const ResultBlock& r : results) {
            if (r.eventIdx != ei)
                continue;
            if (r.filepath == p || r.alloyMid().filepath == p || r.alloyHigh().filepath == p ||
                r.alloyEnv().filepath == p)
                used = true;
            // Scatter sources are searched only when none of the four file paths matched, and the
            // search stops at the first hit.
            for (size_t k = 0; !used && k < r.scatterSources().size(); k++)
                used = r.scatterSources()[k].filepath == p;
            if (used)
                break;
        }
        if (!used) {
            c.flags[i] = 1;
            c.notInBuild++;
        }
    }
    return c;
}

int PinState(bool banned, bool missing, bool notInBuild)
{
    return banned ? 0 : missing ? 1 : notInBuild ? 2 : -1;
}

const char* PinStateText(int state)
{
    static const char* const kPinStateNames[3] = {"Banned", "File missing", "Not in this build"};
    // State -1, a pin without a remark, gives an empty text rather than a null pointer, so the
    // result can be measured and drawn directly.
    return state >= 0 && state < 3 ? kPinStateNames[state] : "";
}

void BeginPinsFrame()
{
    // This counter runs over the whole process, so it is carried across the reset that clears
    // everything else.
    const int64_t checks = g_pinsFrame.existenceChecks;
    g_pinsFrame = PinsFrame();
    g_pinsFrame.existenceChecks = checks;
}

void ResetPinsButton()
{
    s_ph = PinsHeard();
    s_pinMissing.clear();
    s_pinMissingSig = 0;
    s_pinMissingAt = -1.0e9;
    s_playingK = -1;
}

// [SECTION] unpin

void UnpinAllSelected(int primary)
{
    PushUndo();
    // The selection wins over the argument: primary is used only when nothing is selected, and is
    // not added to a selection that lacks it.
    std::vector<int> targets(ui.selectedEvents.begin(), ui.selectedEvents.end());
    if (targets.empty())
        targets.push_back(primary);
    for (int ei : targets) {
        // Selected indices may be stale, so an invalid one is skipped and the rest still lose
        // their pins.
        if (!Commands::ValidEvent(ei))
            continue;
        SyncEvent& ev = eng.events[(size_t)ei];
        // The paths, their ids and the pinned flag describe the same pins and have to be emptied
        // together.
        ev.pinnedFiles.clear();
        ev.pinnedFileIds.clear();
        ev.pinned = false;
    }
    s_playingK = -1;
    ui.projectModified = true;
}

void UnpinFromPrimary(int primary, const std::string& path)
{
    // Tested before PushUndo, so an invalid index leaves no undo step that changes nothing.
    if (!Commands::ValidEvent(primary))
        return;
    PushUndo();
    eng.events[(size_t)primary].RemovePin(path);
    s_playingK = -1;
    ui.projectModified = true;
}

// [SECTION] button and popup

namespace {

bool PinFileMissing(const std::string& path)
{
    // With an error_code the query reports failure instead of throwing a filesystem error. A path
    // that cannot be queried, for example for lack of access, therefore counts as missing.
    std::error_code ec;
    const std::filesystem::file_status st = std::filesystem::status(path, ec);
    return ec || !std::filesystem::exists(st);
}

// The list of the popup; true when it should close.
bool DrawPinsList(int ei, const std::vector<std::string>& pins, uint64_t sig, double now, bool opening)
{
    PinsFrame& f = g_pinsFrame;
    f.popupOpen = true;
    // Every check queries the file system once per pin, so it runs on opening, on a changed
    // signature or after two seconds, not on each frame. The size comparison keeps s_pinMissing[i]
    // in range below even if two signatures were equal by chance.
    if (opening || sig != s_pinMissingSig || now - s_pinMissingAt >= 2.0 || s_pinMissing.size() != pins.size()) {
        s_pinMissing.assign(pins.size(), 0);
        for (size_t i = 0; i < pins.size(); i++)
            s_pinMissing[i] = PinFileMissing(pins[i]) ? 1 : 0;
        s_pinMissingSig = sig;
        s_pinMissingAt = now;
        f.existenceChecks++;
    }
    std::vector<int> states(pins.size(), -1);
    bool anyState = false;
    for (size_t i = 0; i < pins.size(); i++) {
        const bool banned = std::find(eng.bannedFiles.begin(), eng.bannedFiles.end(), pins[i]) != eng.bannedFiles.end();
        const bool notInBuild = s_ph.applied && i < s_ph.flags.size() && s_ph.flags[i];
        states[i] = PinState(banned, s_pinMissing[i] != 0, notInBuild);
        anyState = anyState || states[i] >= 0;
    }
    const ImGuiStyle& st = ImGui::GetStyle();
    const float fs = ImGui::GetFontSize();
    // Serves as the row height and as the side of the square remove button.
    const float xs = fs + st.ItemSpacing.y;
    float longest = 0.0f, stateW = 0.0f;
    for (size_t i = 0; i < pins.size(); i++) {
        longest = std::max(longest, ImGui::CalcTextSize(PathLeafName(pins[i].c_str())).x);
        if (states[i] >= 0)
            stateW = std::max(stateW, ImGui::CalcTextSize(PinStateText(states[i])).x);
    }
    // Room for the longest name, the widest state text if some pin has one, the remove button and
    // the gaps. With a 16 pixel font the result stays between 224 and 448; longer names are cut in
    // the middle.
    const float width = std::clamp(longest + (anyState ? stateW + st.ItemSpacing.x : 0.0f) + xs +
                                       2.0f * st.FramePadding.x + st.ItemSpacing.x,
                                   14.0f * fs, 28.0f * fs);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    // Clicks are only noted while the rows are drawn and carried out afterwards, so one frame
    // shows one consistent list.
    int removeRow = -1;
    bool unpinAll = false;
    for (size_t i = 0; i < pins.size(); i++) {
        // The rows share the item names "name" and "x"; the index keeps their ids apart, also when
        // a path occurs twice.
        ImGui::PushID((int)i);
        const ImVec2 p = ImGui::GetCursorScreenPos();
        const float nameW = std::max(width - xs - st.ItemSpacing.x, 1.0f);
        ImGui::InvisibleButton("name", ImVec2(nameW, xs));
        const bool hov = ImGui::IsItemHovered(), held = ImGui::IsItemActive();
        // A click counts on release over the row, and only if the mouse was not dragged past the
        // threshold meanwhile.
        const bool clicked = ImGui::IsItemDeactivated() && hov && !ImGui::IsMouseDragPastThreshold(0);
        if (hov || held)
            dl->AddRectFilled(p, ImVec2(p.x + nameW, p.y + xs),
                              ImGui::GetColorU32(held ? ImGuiCol_HeaderActive : ImGuiCol_HeaderHovered), 3.0f);
        const char* leaf = PathLeafName(pins[i].c_str());
        const float labelW = states[i] >= 0 ? ImGui::CalcTextSize(PinStateText(states[i])).x + st.ItemSpacing.x : 0.0f;
        const float room = std::max(nameW - 2.0f * st.FramePadding.x - labelW, 1.0f);
        const std::string shown = CutNameMiddle(leaf, room);
        // The playing row's accent comes before the dimming, so a pin with a state still shows
        // that it is playing.
        const ImU32 col = s_playingK == (int)i ? Col::Accent : states[i] < 0 ? Col::Text : Col::WithAlpha(Col::TextDim, 0xDC);
        const float ty = p.y + (xs - fs) * 0.5f;
        dl->AddText(ImVec2(p.x + st.FramePadding.x, ty), col, shown.c_str());
        if (hov && shown != leaf)
            ThemedTooltip("%s", leaf);
        if (states[i] >= 0) {
            const char* lt = PinStateText(states[i]);
            dl->AddText(ImVec2(p.x + nameW - st.FramePadding.x - ImGui::CalcTextSize(lt).x, ty),
                        Col::WithAlpha(Col::TextDim, 0x8C), lt);
        }
        f.names.push_back(shown);
        f.states.push_back(states[i]);
        f.nameRects.push_back(ImVec4(p.x, p.y, p.x + nameW, p.y + xs));
        if (clicked) {
            std::vector<float> samples;
            const int rate = mixer.sampleRate.load() > 0 ? mixer.sampleRate.load() : 48000;
            // A failed or empty read starts nothing and leaves the mark on the row that had it.
            if (AudioMixerState::ReadSourceMono(pins[i], 0.0f, 6.0f, rate, samples) && !samples.empty()) {
                mixer.PlayPreviewMulti(samples, rate, 1, nullptr);
                s_playingK = (int)i;
            }
        }
        ImGui::SameLine(0.0f, st.ItemSpacing.x);
        const ImVec2 xp = ImGui::GetCursorScreenPos();
        if (ImGui::InvisibleButton("x", ImVec2(xs, xs)))
            removeRow = (int)i;
        const bool xh = ImGui::IsItemHovered();
        if (xh || ImGui::IsItemActive())
            dl->AddRectFilled(xp, ImVec2(xp.x + xs, xp.y + xs),
                              ImGui::GetColorU32(ImGui::IsItemActive() ? ImGuiCol_HeaderActive : ImGuiCol_HeaderHovered),
                              3.0f);
        DrawIconCentered(dl, xp, ImVec2(xp.x + xs, xp.y + xs), Utf8(0xF00D).c_str(),
                         xh ? Col::Text : Col::WithAlpha(Col::TextDim, 0x96), 0.85f * fs);
        if (xh)
            ThemedTooltip("Unpin");
        f.removeRects.push_back(ImVec4(xp.x, xp.y, xp.x + xs, xp.y + xs));
        ImGui::PopID();
    }
    ImGui::Separator();
    const ImVec2 ua = ImGui::GetCursorScreenPos();
    if (ImGui::Selectable("Unpin all", false, 0, ImVec2(width - st.FramePadding.x, 0.0f)))
        unpinAll = true;
    f.unpinAllRect = ImVec4(ua.x, ua.y, ua.x + width - st.FramePadding.x, ua.y + ImGui::GetTextLineHeight());
    // Clears the accent once the preview has ended by itself; the rows above are already drawn, so
    // it disappears on the next frame.
    if (!mixer.PreviewActive())
        s_playingK = -1;
    if (unpinAll) {
        UnpinAllSelected(ei);
        return true;
    }
    if (removeRow >= 0) {
        UnpinFromPrimary(ei, pins[(size_t)removeRow]);
        // Looks at the event again because pins is the copy from before the removal. The popup
        // stays open while pins remain, so several can be removed in a row.
        return !Commands::ValidEvent(ei) || Commands::Events()[(size_t)ei].pinnedFiles.empty();
    }
    return false;
}

} // namespace

void DrawPinsButton(int ei, float bs)
{
    PinsFrame& f = g_pinsFrame;
    // Comes before the early return, so a frame without the button reports shown as false instead
    // of the previous frame's values.
    BeginPinsFrame();
    if (!Commands::ValidEvent(ei) || !PinsButtonShown(Commands::Events()[(size_t)ei]))
        return;
    f.shown = true;
    // A copy, not a reference: unpinning inside the popup changes the event's own vector while the
    // list, and the path handed to RemovePin, are still in use.
    const std::vector<std::string> pins = Commands::Events()[(size_t)ei].pinnedFiles;
    const double now = ImGui::GetTime();
    const uint64_t sig = PinsSignature(ei, pins, eng.results.size(), eng.mixGeneration);
    // The signature catches changed pins and most rebuilds at once. The quarter second limit picks
    // up results that changed while their count and the generation stayed the same.
    if (!s_ph.made || sig != s_ph.sig || now - s_ph.at >= 0.25 || s_ph.flags.size() != pins.size()) {
        const PinsBuildCheck c = CheckPinsInBuild(ei, pins, eng.results.View());
        s_ph.sig = sig;
        s_ph.at = now;
        s_ph.applied = c.applied;
        s_ph.notInBuild = c.notInBuild;
        s_ph.flags = c.flags;
        s_ph.made = true;
    }
    f.notInBuild = s_ph.notInBuild;

    const ImVec2 p = ImGui::GetCursorScreenPos();
    bool clicked = false;
    {
        InspBtnStyle style;
        ImGui::PushStyleColor(ImGuiCol_Text, IM_COL32(102, 179, 255, 235));
        clicked = Kit::Button((Utf8(0xF276) + "##pinsbtn").c_str(), ImVec2(bs, bs));
        ImGui::PopStyleColor();
    }
    // Refers to the last submitted item, so it has to be read before anything else is submitted.
    const bool hovered = ImGui::IsItemHovered();
    f.buttonRect = ImVec4(p.x, p.y, p.x + bs, p.y + bs);
    if (s_ph.notInBuild > 0) {
        f.dot = true;
        f.dotCentre = ImVec2(p.x + bs - 4.5f, p.y + 4.5f);
        ImDrawList* dl = ImGui::GetWindowDrawList();
        // Nine segments over nine tenths of a circle are 36 degrees each, and the fill closes the
        // last 36 itself. The dot is a regular decagon without a doubled end point.
        dl->PathArcTo(f.dotCentre, 2.5f, 0.0f, 0.9f * 2.0f * 3.14159265f, 9);
        dl->PathFillConvex(Col::WithAlpha(Col::TextMid, 0xE6));
        if (hovered)
            ThemedTooltip("%d pinned, %d not in this build", (int)pins.size(), s_ph.notInBuild);
    } else if (hovered) {
        ThemedTooltip("%d pinned", (int)pins.size());
    }
    bool opening = false;
    if (clicked) {
        ImGui::OpenPopup("##pinsPop");
        // The pivot (1, 0) puts the popup's top right corner on the button's bottom right corner,
        // so it grows to the left and down.
        ImGui::SetNextWindowPos(ImVec2(p.x + bs, p.y + bs), ImGuiCond_Always, ImVec2(1.0f, 0.0f));
        opening = true;
    }
    PopupStyle ps;
    if (ImGui::BeginPopup("##pinsPop")) {
        if (DrawPinsList(ei, pins, sig, now, opening))
            ImGui::CloseCurrentPopup();
        ImGui::EndPopup();
    }
}

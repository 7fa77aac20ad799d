// [SECTION] sections and names
// [SECTION] face tabs
// [SECTION] scenes row
// [SECTION] group headers
// [SECTION] event rows
// [SECTION] the list
#include "ui/inspector/EventList.h"

#include "audio/cache/AudioMixerState.h"
#include "documents/PresetPlacing.h"
#include "library/LibraryState.h"
#include "model/AtomicWriteFile.h"
#include "model/EditCommands.h"
#include "model/RenderCacheServices.h"
#include "model/Engine.h"
#include "model/SceneEdits.h"
#include "model/Timecode.h"
#include "model/UIState.h"
#include "model/Undo.h"
#include "platform/FloatOrder.h"
#include "ui/widgets/CommandServices.h"
#include "ui/widgets/MainWindowServices.h"
#include "ui/events/DrawMode.h"
#include "ui/events/EventContextMenu.h"
#include "ui/inspector/FindActions.h"
#include "ui/inspector/MaterialPanel.h"
#include "ui/inspector/LayerJobs.h"
#include "ui/inspector/LayerRows.h"
#include "ui/timeline/EventsLane.h"
#include "ui/widgets/Fonts.h"
#include "ui/widgets/Palette.h"
#include "ui/widgets/StyleScopes.h"
#include "ui/widgets/TextFit.h"
#include "ui/widgets/WeightColors.h"

#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string_view>
#include <system_error>
#include <unordered_map>

// Draws the event panel: two tabs, a row for choosing and editing scenes, and a scrolling list of
// events grouped by folder name. DrawEventList runs once per frame and brings the event order and
// then the cached sections up to date before it walks headers and rows. Sections hold indexes into
// the event list, so a deletion or a context menu change ends the walk for that frame. Edits write
// to the shared `eng` and `ui` state and raise g_eventsMayHaveChanged, which makes the next
// signature walk notice them. What was drawn, with its screen rectangles, is recorded in
// g_eventListFrame.
EventListFrame g_eventListFrame;
char g_groupPresetSaveName[64] = {};

namespace {

// The last build, kept between frames. The names are copies, but the events are plain indexes,
// which are valid only until events are removed or reordered.
std::vector<FolderSection> s_sections;
uint64_t s_sectionsSig = 0;
bool s_haveSections = false;
// Hash over the order, times and group names from the last walk. Frames without event changes
// reuse it instead of walking the events again.
uint64_t s_evPart = 0;
int64_t s_sectionBuilds = 0;
int64_t s_signatureWalks = 0;
// True while the scene name field still has to take the keyboard focus; the next drawn field uses
// it up.
bool s_scnFocusDone = false;
// Carries the request from the group menu to DrawChainPopup, because a popup opened inside the
// menu would get its ID from the menu's own window and not be found by the header.
bool s_openChainPopup = false;

constexpr uint64_t kListFnvStart = 0x14650fb0739d0383ull;
constexpr uint64_t kListFnvPrime = 0x100000001b3ull;

// Xors each byte in and then multiplies, so the position of a byte counts: the same events in
// another order give another hash.
void ListMix(uint64_t& h, const void* data, size_t n)
{
    const unsigned char* p = (const unsigned char*)data;
    for (size_t i = 0; i < n; i++)
        h = (h ^ p[i]) * kListFnvPrime;
}

// Hashes the bytes of the value, not its meaning, so a NaN time gives the same hash every frame
// and does not force endless rebuilds. Pass plain numbers only; padding bytes in a struct would
// make the result unreliable.
template <class T>
void ListMixValue(uint64_t& h, T v)
{
    ListMix(h, &v, sizeof(v));
}

// Cuts a name that is too long and still ends it with a zero. `src` must not overlap `dst`, and
// `size` must be the size of the whole array.
void CopyName(char* dst, size_t size, const char* src)
{
    std::snprintf(dst, size, "%s", src);
}

// Any index outside the scene list, -1 above all, stands for "no scene chosen", which the list
// shows as All.
bool ListSceneValid(int s) { return s >= 0 && (size_t)s < eng.scenes.size(); }

} // namespace

// [SECTION] sections and names

void BuildFolderSections(const std::vector<SyncEvent>& events, const std::vector<int>& order, bool sceneValid,
                         float in, float out, std::vector<FolderSection>& sections)
{
    sections.clear();
    // Section by group name; the views point into `events`, alive for the call.
    std::unordered_map<std::string_view, int> byName;
    // Follows the given order, so events keep it within their section. A section's firstTime is
    // the time of its first event in that order, not the smallest one: with A at 5, B at 2 and A
    // at 1, section A keeps 5.
    for (int ei : order) {
        // The order may hold indexes from before a deletion; these are passed over.
        if (ei < 0 || (size_t)ei >= events.size())
            continue;
        const SyncEvent& ev = events[(size_t)ei];
        // Both ends of the scene count as inside: for 10 to 20, an event at 20.0 stays and one at
        // 20.1 goes. Written as a negation so that a NaN time, which fails every comparison, is
        // left out as well.
        if (sceneValid && !(ev.time >= in && ev.time <= out))
            continue;
        // The length is limited to the array, so a name that fills it without a closing zero is
        // not read past its end.
        const std::string_view name(ev.folder, strnlen(ev.folder, sizeof(ev.folder)));
        const auto found = byName.find(name);
        int at = found == byName.end() ? -1 : found->second;
        if (at < 0) {
            FolderSection fs;
            fs.name = std::string(name);
            fs.firstTime = ev.time;
            sections.push_back(std::move(fs));
            // An index is kept, not a pointer, because a later push_back may move the sections in
            // memory.
            at = (int)sections.size() - 1;
            byName.emplace(name, at);
        }
        sections[(size_t)at].events.push_back(ei);
    }
    // Stable, so sections with equal first times stay in the order they were met. Plain < on
    // floats would break the ordering that the sort requires as soon as one time is NaN.
    std::stable_sort(sections.begin(), sections.end(), [](const FolderSection& a, const FolderSection& b) {
        return Num::LessNanLast(a.firstTime, b.firstTime);
    });
}

// Keeps ASCII letters, digits, space, '-' and '_' and drops the rest, so no path separator or dot
// gets into the file name. "-My: Kit! " becomes "My Kit", "../x" becomes "x", and a name with
// nothing usable becomes "group". Different names can give the same result, such as "A!" and "A".
// `name` must not be null.
std::string ChainFileName(const char* name)
{
    std::string s;
    for (const char* p = name; *p; p++) {
        const char c = *p;
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' || c == '-' ||
            c == '_')
            s += c;
    }
    // A leading '-' would read as an option to tools handed the path.
    size_t a = s.find_first_not_of(" -");
    if (a == std::string::npos)
        return "group";
    s.erase(0, a);
    // The string now starts with a character other than a space, so the search finds one and the +
    // 1 cannot wrap around.
    s.erase(s.find_last_not_of(' ') + 1);
    return s.empty() ? "group" : s;
}

// Writes minutes and seconds, with fractions cut off and no hours: 75.9 gives 1:15 and 3725 gives
// 62:05. The clamp comes before the cast because converting a float outside the range of int is
// undefined; infinite and NaN times show as 0:00.
void FormatSceneSpan(float in, float out, char* buffer, size_t size)
{
    const int a = std::isfinite(in) ? (int)std::clamp(in, 0.0f, 1.0e8f) : 0;
    const int b = std::isfinite(out) ? (int)std::clamp(out, 0.0f, 1.0e8f) : 0;
    std::snprintf(buffer, size, "%d:%02d - %d:%02d", a / 60, a % 60, b / 60, b % 60);
}

// Stores the events with times relative to the earliest one, so the chain can be placed anywhere:
// 12.5, 10.0 and 14.0 become 2.5, 0.0 and 4.0. An empty name returns at once; the other ways out
// refresh the preset list first, and the result is that of the write.
bool SaveGroupAsChain(const char* name, const std::vector<int>& events)
{
    if (!name || !name[0])
        return false;
    const std::string dir = GetGroupPresetsDir();
    std::vector<int> valid;
    for (int ei : events)
        if (Commands::ValidEvent(ei))
            valid.push_back(ei);
    if (dir.empty() || valid.empty()) {
        RefreshGroupPresets();
        return false;
    }
    std::error_code ec;
    // The error code overload reports a failure without throwing. The result is not checked here,
    // so only the write below decides what is returned.
    std::filesystem::create_directories(dir, ec);
    const std::vector<SyncEvent>& evs = Commands::Events();
    // Starts from the first valid event, which is why an empty list has to be turned away above.
    // The comparison lets a real time replace a NaN one.
    float earliest = evs[(size_t)valid[0]].time;
    for (int ei : valid)
        if (Num::LessNanLast(evs[(size_t)ei].time, earliest))
            earliest = evs[(size_t)ei].time;
    std::vector<GroupPresetEvent> chain;
    for (int ei : valid) {
        // Not finite when this time or the earliest one is not; such an event is placed at the
        // start of the chain.
        const float rel = evs[(size_t)ei].time - earliest;
        chain.push_back(ChainEventFromEvent(evs[(size_t)ei], std::isfinite(rel) ? rel : 0.0f));
    }
    const std::string path = dir + "/" + ChainFileName(name) + ".twchain";
    const bool ok = AtomicWriteFile(path, BuildGroupPresetJSON(name, chain));
    RefreshGroupPresets();
    return ok;
}

// The two counters tell the costs apart: a walk reads the events to hash them, while a build
// remakes the sections. Walks can rise without builds when a change did not touch order, time or
// group.
int64_t EventListSectionBuilds() { return s_sectionBuilds; }
int64_t EventListSignatureWalks() { return s_signatureWalks; }

// Forgets the cache and the pending one-shot requests. With s_haveSections false, the next refresh
// walks and builds whatever the change flag says; the two counters keep running.
void ResetEventListSections()
{
    s_sections.clear();
    s_haveSections = false;
    s_sectionsSig = 0;
    s_evPart = 0;
    s_scnFocusDone = false;
    s_openChainPopup = false;
}

namespace {

// Rebuilds the sections only when the order, a time, a group name or the
// chosen scene's range changed; an idle frame mixes a few values.
void RefreshFolderSections()
{
    const std::vector<SyncEvent>& events = Commands::Events();
    const std::vector<int>& order = ui.eventListOrder;
    // Without a valid scene the range is set to 0, so the signature does not depend on a leftover
    // scene index.
    const bool sceneValid = ListSceneValid(ui.activeScene);
    const float in = sceneValid ? eng.scenes[(size_t)ui.activeScene].inTime : 0.0f;
    const float out = sceneValid ? eng.scenes[(size_t)ui.activeScene].outTime : 0.0f;
    // Code that changes an event's time or group, or reorders events without changing their count,
    // must raise this flag, or the old sections stay on screen. The scene range and the event
    // count are compared every frame and need no flag.
    if (g_eventsMayHaveChanged || !s_haveSections) {
        s_signatureWalks++;
        uint64_t h = kListFnvStart;
        const std::hash<std::string_view> hashName;
        for (int ei : order) {
            // The index goes in before the range check, so an index that is out of range still
            // affects the hash.
            ListMixValue(h, ei);
            if (ei < 0 || (size_t)ei >= events.size())
                continue;
            ListMixValue(h, events[(size_t)ei].time);
            ListMixValue(h, (uint64_t)hashName(std::string_view(events[(size_t)ei].folder)));
        }
        s_evPart = h;
    }
    // Mixed anew each frame from a handful of values. Dragging a scene's edge changes `in` or
    // `out` and so rebuilds the sections even when no event was edited.
    uint64_t sig = kListFnvStart;
    ListMixValue(sig, sceneValid);
    ListMixValue(sig, (uint64_t)order.size());
    ListMixValue(sig, in);
    ListMixValue(sig, out);
    ListMixValue(sig, s_evPart);
    if (s_haveSections && sig == s_sectionsSig)
        return;
    BuildFolderSections(events, order, sceneValid, in, out, s_sections);
    s_sectionsSig = sig;
    s_haveSections = true;
    s_sectionBuilds++;
}

// Moves the selected events to the group `name`; an empty name takes them out of their groups. It
// takes no undo step itself, so callers must call PushUndo first, while the old names are still in
// place.
void SetFolderOfSelection(const char* name)
{
    for (int ei : ui.selectedEvents)
        if (Commands::ValidEvent(ei))
            CopyName(eng.events[(size_t)ei].folder, sizeof(eng.events[(size_t)ei].folder), name);
    ui.projectModified = true;
    g_eventsMayHaveChanged = true;
}

ImVec4 RectOf(ImVec2 a, ImVec2 b) { return ImVec4(a.x, a.y, b.x, b.y); }

} // namespace

// [SECTION] face tabs

float DrawRightPanelFaces()
{
    char events[40];
    std::snprintf(events, sizeof(events), "EVENTS (%d)", (int)Commands::Events().size());
    const std::string material = Utf8(0xF002) + "  MATERIAL";
    const char* labels[2] = {events, material.c_str()};
    const char* ids[2] = {"##faceEvents", "##faceMaterial"};
    const ImVec2 start = ImGui::GetCursorPos();
    const float h = ImGui::GetFontSize() + 6.0f;
    ImDrawList* dl = ImGui::GetWindowDrawList();
    float x = start.x, right = start.x;
    for (int k = 0; k < 2; k++) {
        // 7 pixels of room on each side of the label; the text below starts at the matching offset
        // of 7.
        const float wdt = std::ceil(ImGui::CalcTextSize(labels[k]).x) + 14.0f;
        ImGui::SetCursorPos(ImVec2(x, start.y));
        const ImVec2 p = ImGui::GetCursorScreenPos();
        ImGui::InvisibleButton(ids[k], ImVec2(wdt, h));
        const bool hovered = ImGui::IsItemHovered();
        // findOpen alone decides the active tab, so exactly one of the two is lit.
        const bool active = (k == 1) == ui.findOpen;
        if (hovered)
            ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
        // Reacts to the press, not the release, so the tab changes on mouse down.
        if (hovered && ImGui::IsMouseClicked(0)) {
            if (k == 0) {
                ui.findOpen = false;
                g_materialFocus = false;
                mixer.previewEnd.store(0, std::memory_order_relaxed);
            } else {
                ui.findOpen = true;
                g_materialFocus = true;
                g_findFocus = true;
                FindRunSearch();
            }
        }
        const ImVec2 q(p.x + wdt, p.y + h);
        if (active || hovered) {
            dl->AddRectFilled(p, q, Col::WithAlpha(Col::Text, active ? 16 : 10), 3.0f);
            dl->AddRectFilled(ImVec2(p.x + 2.0f, q.y - 1.5f), ImVec2(q.x - 2.0f, q.y),
                              Col::WithAlpha(Col::Accent, active ? 220 : 70));
        }
        const ImU32 text = active ? Col::TextMid : Col::WithAlpha(Col::Text, hovered ? 190 : 110);
        dl->AddText(ImVec2(p.x + 7.0f, p.y + 3.0f), text, labels[k]);
        right = x + wdt;
        x = right + 4.0f;
    }
    // The loop placed the cursor by hand for each tab. Going back to the start and adding one
    // Dummy over both makes the layout treat them as a single row, with the next item below it.
    ImGui::SetCursorPos(start);
    ImGui::Dummy(ImVec2(right - start.x, h));
    // The x just right of the tabs, in window coordinates and including the gap, for a caller that
    // wants to place something beside them.
    return right + 4.0f;
}

// [SECTION] scenes row

void ChooseListScene(int s)
{
    // An index that names no scene means All: the work area and the saved zoom are cleared to -1
    // and the view goes back to the whole timeline.
    if (!ListSceneValid(s)) {
        ui.activeScene = -1;
        ui.workAreaIn = ui.workAreaOut = -1.0f;
        ui.sceneZoomSavedView[0] = ui.sceneZoomSavedView[1] = -1.0f;
        ui.viewStart = 0.0f;
        // At least one second, so an empty timeline does not give a view of zero width.
        ui.viewSpan = std::max(1.0f, Commands::TimelineLength());
        return;
    }
    const Scene& sc = eng.scenes[(size_t)s];
    ui.activeScene = s;
    // A scene without keywords leaves the ones for new events as they were.
    if (sc.keywords[0])
        CopyName(ui.newEventKeywords, sizeof(ui.newEventKeywords), sc.keywords);
    ui.viewStart = sc.inTime;
    ui.viewSpan = sc.outTime - sc.inTime;
    // During playback only the view moves; shifting the playhead would make the sound jump.
    if (!ui.playing) {
        ui.playhead = sc.inTime;
        Commands::FollowPlayhead();
    }
}

namespace {

// A 20 by 20 button without a background. `rect` receives its place on screen whether or not it is
// enabled, and the tooltip also shows on a disabled button, so the user can learn what it would
// do.
bool SceneIconButton(const char* label, bool enabled, ImU32 text, const char* tip, ImVec4& rect)
{
    ImGui::BeginDisabled(!enabled);
    ImGui::PushStyleColor(ImGuiCol_Button, 0);
    ImGui::PushStyleColor(ImGuiCol_Text, text);
    const ImVec2 p = ImGui::GetCursorScreenPos();
    const bool pressed = ImGui::Button(label, ImVec2(20, 20));
    rect = RectOf(p, ImVec2(p.x + 20.0f, p.y + 20.0f));
    ImGui::PopStyleColor(2);
    ImGui::EndDisabled();
    if (tip && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
        ThemedTooltip("%s", tip);
    g_eventListFrame.sceneButtons++;
    return pressed && enabled;
}

void DrawListSceneRename(int s, float fieldW)
{
    // The focus call applies to the next item, so it has to stand directly before the text field.
    if (s_scnFocusDone) {
        ImGui::SetKeyboardFocusHere();
        s_scnFocusDone = false;
    }
    Scene& sc = eng.scenes[(size_t)s];
    ImGui::PushStyleColor(ImGuiCol_FrameBg, Col::WithAlpha(Col::AccentDim, 35));
    ImGui::PushStyleColor(ImGuiCol_Text, Col::WithAlpha(Col::AccentBright, 240));
    ImGui::SetNextItemWidth(fieldW);
    const bool enter = ImGui::InputText("##scnren", sc.name, sizeof(sc.name), ImGuiInputTextFlags_EnterReturnsTrue);
    // These ask about the last item, so they must be read before anything else is drawn.
    const bool edited = ImGui::IsItemEdited(), active = ImGui::IsItemActive();
    ImGui::PopStyleColor(2);
    // The scene's backgrounds carry its name as their group while it is typed.
    for (size_t i = 0; i < eng.events.size(); i++) {
        // Reads through View() and writes only where the group name differs, so events that
        // already match are left untouched.
        const SyncEvent& ev = eng.events.View()[i];
        if (ev.sceneFill && ev.sceneLink == s && std::strcmp(ev.folder, sc.name) != 0)
            CopyName(eng.events[i].folder, sizeof(ev.folder), sc.name);
    }
    if (edited) {
        ui.projectModified = true;
        g_eventsMayHaveChanged = true;
    }
    // The field edits the scene's name in place, so closing it needs no step to apply the text.
    // Enter closes it, and so does a click while the field is not active.
    if (enter || (ImGui::IsMouseClicked(0) && !active))
        ui.sceneListRenaming = false;
}

void DrawScenesRow(float w)
{
    EventListFrame& f = g_eventListFrame;
    int s = ui.activeScene;
    const bool valid = ListSceneValid(s);
    if (!valid)
        ui.sceneListRenaming = false;
    // Each button takes 20 pixels plus a gap of 2. There are three, and a fourth for adding a
    // background when a scene is chosen: a row of 300 leaves 212 for the field with a scene and
    // 234 without.
    const float fieldW = w - 22.0f * (valid ? 4.0f : 3.0f);
    const bool blocked = BlockingWorkRuns();
    if (valid && ui.sceneListRenaming) {
        DrawListSceneRename(s, fieldW);
    } else {
        ComboStyle style;
        const bool none = eng.scenes.empty();
        f.comboEnabled = none ? 0 : 1;
        ImGui::BeginDisabled(none);
        ImGui::PushStyleColor(ImGuiCol_FrameBg, Col::Panel);
        ImGui::PushStyleColor(ImGuiCol_Text, valid ? Col::WithAlpha(Col::AccentBright, 220) : Col::TextDim);
        ImGui::SetNextItemWidth(fieldW);
        const ImVec2 cp = ImGui::GetCursorScreenPos();
        f.comboRect = RectOf(cp, ImVec2(cp.x + fieldW, cp.y + ImGui::GetFrameHeight()));
        const bool open = ImGui::BeginCombo("##scenes", valid ? eng.scenes[(size_t)s].name : "All");
        // Popped before the list is filled, so the colours apply to the closed box and not to the
        // entries.
        ImGui::PopStyleColor(2);
        if (open) {
            if (ImGui::Selectable("All", !valid))
                ChooseListScene(-1);
            ImGui::Separator();
            for (int i = 0; i < (int)eng.scenes.size(); i++) {
                // Scenes may share a name, and the label alone would then give two entries the
                // same ID.
                ImGui::PushID(8000 + i);
                if (ImGui::Selectable(eng.scenes[(size_t)i].name, i == s))
                    ChooseListScene(i);
                if (ImGui::IsItemHovered()) {
                    char span[48];
                    FormatSceneSpan(eng.scenes[(size_t)i].inTime, eng.scenes[(size_t)i].outTime, span, sizeof(span));
                    ThemedTooltip("%s", span);
                }
                ImGui::PopID();
            }
            ImGui::EndCombo();
        }
        ImGui::EndDisabled();
    }
    // The box may just have changed the scene, so the buttons must go by the new choice. The field
    // width still follows the old one until the next frame.
    s = ui.activeScene;
    const bool stillValid = ListSceneValid(s);

    ImGui::SameLine(0.0f, 2.0f);
    // Unset edges are stored as -1, so both must be at least 0, and the area must have some
    // length.
    const bool workArea = ui.workAreaIn >= 0.0f && ui.workAreaOut >= 0.0f && ui.workAreaOut > ui.workAreaIn;
    // Offered only while All is chosen; with a scene active, this button is greyed out.
    if (SceneIconButton((Utf8(0xF067) + "##scadd").c_str(), workArea && !stillValid && !blocked,
                        Col::WithAlpha(Col::Accent, 200), "Save scene (S)", f.scaddRect))
        MakeSceneFromWorkArea();
    ImGui::SameLine(0.0f, 2.0f);
    if (SceneIconButton("...##scren", stillValid, Col::WithAlpha(Col::TextMid, 140), "Rename scene", f.screnRect)) {
        // The field replaces the box on the next frame, so the focus request is stored until then.
        ui.sceneListRenaming = !ui.sceneListRenaming;
        s_scnFocusDone = true;
    }
    ImGui::SameLine(0.0f, 2.0f);
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, Col::WithAlpha(Col::DestructiveHeaderHover, 153));
    if (SceneIconButton((Utf8(0xF00D) + "##scdel").c_str(), stillValid && !blocked,
                        Col::WithAlpha(Col::TextMid, 153), "Delete scene", f.scdelRect)) {
        DeleteSceneWithBackgrounds(s);
        // After the deletion the old index may name another scene, so the choice falls back to
        // All. The check below then also leaves out the background button in this frame.
        ui.activeScene = -1;
        ui.sceneListRenaming = false;
        g_eventsMayHaveChanged = true;
    }
    ImGui::PopStyleColor();
    if (ListSceneValid(ui.activeScene)) {
        ImGui::SameLine(0.0f, 2.0f);
        ImVec4 unused;
        if (SceneIconButton((Utf8(0xF067) + "##addbg").c_str(), true, Col::WithAlpha(Col::Accent, 200),
                            "Add background", unused))
            ui.sceneBackgroundFor = ui.activeScene;
    }
}

// [SECTION] group headers

bool SectionAllSelected(const FolderSection& sec)
{
    // True only when every event of the section is selected; the header uses this to choose
    // between selecting the group and folding it.
    for (int ei : sec.events)
        if (!ui.selectedEvents.count(ei))
            return false;
    return true;
}

void EndGroupRename(const FolderSection& sec, bool apply)
{
    // The old name is copied before the clear, since it is needed further down. Clearing first
    // closes the field on every way out, and an empty or unchanged name leaves no undo step
    // behind.
    const std::string old = ui.renamingGroup;
    ui.renamingGroup.clear();
    if (!apply || !ui.groupRenameBuffer[0] || old == ui.groupRenameBuffer)
        return;
    PushUndo();
    for (int ei : sec.events)
        if (Commands::ValidEvent(ei))
            CopyName(eng.events[(size_t)ei].folder, sizeof(eng.events[(size_t)ei].folder), ui.groupRenameBuffer);
    // The fold mark is dropped rather than carried over, while a link moves to the new name. Both
    // sets are keyed by name, so a mark left under the old one would apply to any later group
    // called that.
    ui.collapsedGroups.erase(old);
    if (ui.linkedGroups.erase(old))
        ui.linkedGroups.insert(ui.groupRenameBuffer);
    ui.projectModified = true;
    g_eventsMayHaveChanged = true;
}

// Only prepares the rename; the field appears when DrawGroupHeader next meets a section with this
// name, and takes the focus once.
void StartGroupRename(const std::string& name)
{
    ui.renamingGroup = name;
    CopyName(ui.groupRenameBuffer, sizeof(ui.groupRenameBuffer), name.c_str());
    ui.groupRenameFocus = true;
}

// Deletes the section's events; true when the list must stop drawing.
bool DeleteGroupEvents(const FolderSection& sec)
{
    PushUndo();
    // From here on the indexes in the sections may point at other events, so the caller must not
    // draw further from them.
    DeleteEventsAndSync(sec.events);
    const int n = (int)eng.events.size();
    if (n == 0)
        ui.selectionAnchor = -1;
    else if (ui.selectionAnchor >= n || ui.selectionAnchor < 0)
        ui.selectionAnchor = n - 1;
    ReseatMixerPlayhead(ui.playhead);
    g_eventsMayHaveChanged = true;
    return true;
}

// The group menu; true when events were deleted.
bool DrawGroupMenu(const FolderSection& sec)
{
    bool deleted = false;
    PopupStyle style;
    // EndPopup may only be called when BeginPopup returned true, hence the early return.
    if (!ImGui::BeginPopup("##groupCtxMenu"))
        return false;
    if (ImGui::MenuItem((Utf8(0xF0C7) + "  Save as Chain").c_str())) {
        CopyName(g_groupPresetSaveName, sizeof(g_groupPresetSaveName), sec.name.c_str());
        s_openChainPopup = true;
    }
    if (ImGui::MenuItem((Utf8(0xF303) + "  Rename").c_str()))
        StartGroupRename(sec.name);
    if (ImGui::MenuItem((Utf8(0xF00D) + "  Ungroup").c_str())) {
        PushUndo();
        // Empties the names in the events only. They join the section without a header when the
        // sections are rebuilt on the next frame.
        for (int ei : sec.events)
            if (Commands::ValidEvent(ei))
                eng.events[(size_t)ei].folder[0] = 0;
        ui.linkedGroups.erase(sec.name);
        ui.projectModified = true;
        g_eventsMayHaveChanged = true;
    }
    ImGui::Separator();
    ImGui::PushStyleColor(ImGuiCol_Text, Col::Destructive);
    // Greyed out while an export runs, so events cannot be deleted from this menu in the meantime.
    if (ImGui::MenuItem((Utf8(0xF1F8) + "  Delete Group").c_str(), nullptr, false, !ui.exportRunning))
        deleted = DeleteGroupEvents(sec);
    ImGui::PopStyleColor();
    ImGui::EndPopup();
    return deleted;
}

void DrawChainPopup(const FolderSection& sec, float unit)
{
    // Opened at the header's ID level, where the BeginPopup below looks for it. The section's
    // index on the ID stack keeps the popup tied to the group whose menu was used.
    if (s_openChainPopup) {
        ImGui::OpenPopup("##saveGroupPreset");
        s_openChainPopup = false;
    }
    PopupStyle style;
    if (!ImGui::BeginPopup("##saveGroupPreset"))
        return;
    const float bw = ImGui::CalcTextSize("Save").x + 0.8f * unit;
    // Field, gap and button share 150 pixels: a button 40 wide leaves 150 - 40 - 6 = 104 for the
    // name.
    ImGui::SetNextItemWidth(150.0f - bw - 6.0f);
    bool save = ImGui::InputText("##gpname", g_groupPresetSaveName, sizeof(g_groupPresetSaveName),
                                 ImGuiInputTextFlags_EnterReturnsTrue);
    ImGui::SameLine();
    save |= ImGui::Button("Save##gps", ImVec2(bw, 0));
    if (save) {
        if (g_groupPresetSaveName[0])
            SaveGroupAsChain(g_groupPresetSaveName, sec.events);
        ImGui::CloseCurrentPopup();
    }
    ImGui::EndPopup();
}

// The header of a named section; true when events were deleted.
bool DrawGroupHeader(const FolderSection& sec, float cw, float rowH, float unit)
{
    EventListFrame& f = g_eventListFrame;
    const float hh = 0.85f * rowH;
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const ImVec2 p = ImGui::GetCursorScreenPos(), q(p.x + cw, p.y + hh);
    // One button covers the whole header. The link and options signs are only drawn on top, and
    // the mouse's x decides which of them is meant.
    ImGui::InvisibleButton("##fhdr", ImVec2(cw, hh));
    const bool hovered = ImGui::IsItemHovered();
    const bool pressed = hovered && ImGui::IsMouseClicked(0);
    const bool renaming = !ui.renamingGroup.empty() && ui.renamingGroup == sec.name;
    // Lets the text field placed over this button receive the mouse.
    if (renaming)
        ImGui::SetItemAllowOverlap();
    f.headerNames.push_back(sec.name);
    f.headerRects.push_back(RectOf(p, q));

    // Refers to the last item, so it must follow the header button directly. The payload itself is
    // not read: the drop moves the whole selection, which the drag source made sure contains the
    // dragged row.
    if (ImGui::BeginDragDropTarget()) {
        if (ImGui::AcceptDragDropPayload("EVENT_TO_FOLDER")) {
            PushUndo();
            SetFolderOfSelection(sec.name.c_str());
        }
        ImGui::EndDragDropTarget();
    }

    const bool allSel = SectionAllSelected(sec);
    const bool collapsed = ui.collapsedGroups.count(sec.name) > 0;
    const bool linked = ui.linkedGroups.count(sec.name) > 0;
    dl->AddRectFilled(p, q, allSel ? Col::WithAlpha(Col::Accent, 25) : Col::WithAlpha(Col::PanelLight, 60), 3.0f);
    dl->AddRectFilled(p, ImVec2(p.x + 3.0f, q.y), Col::WithAlpha(Col::Accent, 120));
    const float fs = ImGui::GetFontSize();
    ImFont* font = ImGui::GetFont();
    const std::string caret = Utf8(collapsed ? 0xF0DA : 0xF0D7);
    dl->AddText(font, 0.9f * fs, ImVec2(p.x + 8.0f, p.y + (hh - 0.9f * fs) * 0.5f), Col::WithAlpha(Col::TextDim, 160),
                caret.c_str());
    const float ty = p.y + (hh - fs) * 0.5f;
    float x = p.x + 22.0f;
    if (renaming) {
        ImGui::SetCursorScreenPos(ImVec2(x, p.y + (hh - ImGui::GetFrameHeight()) * 0.5f));
        if (ui.groupRenameFocus) {
            ImGui::SetKeyboardFocusHere();
            ui.groupRenameFocus = false;
        }
        ImGui::SetNextItemWidth(cw - 44.0f);
        const bool enter = ImGui::InputText("##fedit", ui.groupRenameBuffer, sizeof(ui.groupRenameBuffer),
                                            ImGuiInputTextFlags_EnterReturnsTrue | ImGuiInputTextFlags_AutoSelectAll);
        if (ImGui::IsItemActive() && ImGui::IsKeyPressed(ImGuiKey_Escape))
            ui.renamingGroup.clear();
        else if (enter || ImGui::IsItemDeactivated())
            EndGroupRename(sec, true);
        x += cw - 44.0f;
    } else {
        dl->AddText(ImVec2(x, ty), Col::Text, sec.name.c_str());
        x += ImGui::CalcTextSize(sec.name.c_str()).x;
    }
    x += 6.0f;
    char count[24];
    std::snprintf(count, sizeof(count), "(%d)", (int)sec.events.size());
    dl->AddText(ImVec2(x, ty), Col::TextDim, count);
    x += ImGui::CalcTextSize(count).x + 6.0f;
    const ImVec2 mp = ImGui::GetIO().MousePos;
    // The zone starts behind the name and count, so it shifts with the length of the name and has
    // to be worked out after both are placed.
    const bool overLink = hovered && mp.x >= x - 2.0f && mp.x < x + 14.0f;
    const std::string link = Utf8(linked ? 0xF0C1 : 0xF127);
    const ImU32 linkCol = linked ? Col::WithAlpha(Col::Accent, overLink ? 255 : 180)
                                 : Col::WithAlpha(Col::TextDim, overLink ? 140 : 60);
    dl->AddText(ImVec2(x, ty), linkCol, link.c_str());
    const float ox = q.x - 14.0f;
    // Covers the last 20 pixels of the header: the sign starts 14 from the edge and the zone 6
    // before that.
    const bool overOptions = hovered && mp.x >= ox - 6.0f;
    dl->AddText(ImVec2(ox, ty), overOptions ? Col::Text : Col::WithAlpha(Col::TextDim, 80), Utf8(0xF142).c_str());
    if (overLink)
        ThemedTooltip("%s", linked ? "Unlink group" : "Link group");
    else if (overOptions)
        ThemedTooltip("Group options");

    // The order of the tests matters: the two signs win over the double click, and that over Ctrl
    // and plain clicks. A plain click selects the group, and once the group is fully selected, the
    // next one folds or unfolds it. The first press of a double click has already had its own
    // effect when the second starts the rename.
    if (pressed && !renaming) {
        if (overLink) {
            // erase returns how many it removed, so a single call both tests for the mark and
            // takes it away; the insert runs only when there was none.
            if (!ui.linkedGroups.erase(sec.name))
                ui.linkedGroups.insert(sec.name);
            ui.projectModified = true;
        } else if (overOptions) {
            ImGui::OpenPopup("##groupCtxMenu");
        } else if (ImGui::GetIO().MouseClickedCount[0] == 2) {
            StartGroupRename(sec.name);
        } else if (ImGui::GetIO().KeyCtrl) {
            if (allSel) {
                for (int ei : sec.events)
                    ui.selectedEvents.erase(ei);
            } else {
                for (int ei : sec.events)
                    ui.selectedEvents.insert(ei);
                if (!sec.events.empty())
                    ui.selectionAnchor = sec.events[0];
            }
            ui.selectionChanged = true;
        } else if (allSel) {
            if (!ui.collapsedGroups.erase(sec.name))
                ui.collapsedGroups.insert(sec.name);
        } else {
            ui.selectedEvents.clear();
            ui.selectedEvents.insert(sec.events.begin(), sec.events.end());
            if (!sec.events.empty())
                ui.selectionAnchor = sec.events[0];
            ui.selectionChanged = true;
        }
    }
    // The rename field may have left the cursor inside the header. It is set 2 pixels below, the
    // empty Dummy makes the window count that position, and the second call undoes the spacing the
    // Dummy added.
    ImGui::SetCursorScreenPos(ImVec2(p.x, q.y + 2.0f));
    ImGui::Dummy(ImVec2(0, 0));
    ImGui::SetCursorScreenPos(ImVec2(p.x, q.y + 2.0f));
    const bool deleted = DrawGroupMenu(sec);
    // After a deletion the section's indexes are out of date, so the save popup must not use them.
    if (!deleted)
        DrawChainPopup(sec, unit);
    return deleted;
}

// [SECTION] event rows

// After a selection click in draw mode: a Clip or Spot anchor ends the mode,
// anything else keeps it and frames the new selection.
void RowDrawModeFollow()
{
    // Does nothing unless draw mode is on, its view was saved and something is selected.
    if (!ui.drawMode || !ui.drawModeViewSaved || ui.selectedEvents.empty())
        return;
    const std::vector<SyncEvent>& evs = Commands::Events();
    const int a = ui.selectionAnchor;
    if (Commands::ValidEvent(a) && (evs[(size_t)a].shape == ShapeType::Clip || evs[(size_t)a].shape == ShapeType::Spot)) {
        EndDrawMode();
        return;
    }
    float lo = 0.0f, hi = 0.0f;
    bool any = false;
    for (int ei : ui.selectedEvents) {
        if (!Commands::ValidEvent(ei))
            continue;
        const SyncEvent& ev = evs[(size_t)ei];
        // `time` is the sync point, and the event starts syncOffset before it: time 10, offset 2
        // and duration 5 cover 8 to 13.
        const float s = ev.time - ev.syncOffset, e = s + ev.duration;
        // One infinite or NaN bound would spoil the combined range, so such events are left out;
        // if none remain, the view stays as it is.
        if (!std::isfinite(s) || !std::isfinite(e))
            continue;
        lo = any ? std::min(lo, s) : s;
        hi = any ? std::max(hi, e) : e;
        any = true;
    }
    if (!any)
        return;
    ui.drawModeRange[0] = lo;
    ui.drawModeRange[1] = hi;
    FrameSpan(lo, hi, Commands::TimelineLength(), &ui.viewStart, &ui.viewSpan);
}

void DrawRowContent(int ei, ImVec2 p, float cw, float rowH, bool selected, bool hovered, bool overOptions,
                    float optW)
{
    // The index is used unchecked here, so the caller must have tested it with ValidEvent.
    const SyncEvent& ev = Commands::Events()[(size_t)ei];
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const ImVec2 q(p.x + cw, p.y + rowH);
    // Once anything is selected, the other cards are drawn fainter, so the selection stands out.
    const ImU32 card = selected ? Col::WithAlpha(Col::Accent, 45)
                                : Col::WithAlpha(Col::PanelLight, ui.selectedEvents.empty() ? 100 : 50);
    dl->AddRectFilled(p, q, card, 5.0f);
    if (selected)
        dl->AddRect(p, q, Col::WithAlpha(Col::Accent, 220), 5.0f, 0, 1.0f);
    const float fs = ImGui::GetFontSize();
    ImFont* font = ImGui::GetFont();
    const float lineH = fs;
    // Centres the two text lines: a row of 32 with a font of 13 leaves 6 over, so the text starts
    // 3 below the top.
    const float top = p.y + (rowH - 2.0f * lineH) * 0.5f;
    float x = p.x + 6.0f;
    // The cached counts may be shorter than the event list, so the index is checked against the
    // cache and a missing entry counts as no layers.
    const bool hasLayers = (size_t)ei < ui.eventLayerCounts.size() && ui.eventLayerCounts[(size_t)ei] > 0;
    if (hasLayers) {
        const bool expanded = ui.expandedEvent == ei;
        const float cs = 0.85f * fs;
        const std::string caret = Utf8(expanded ? 0xF0D7 : 0xF0DA);
        dl->AddText(font, cs, ImVec2(p.x + 6.0f - cs * 0.25f, p.y + (rowH - cs) * 0.5f),
                    Col::WithAlpha(Col::TextDim, expanded ? 120 : 90), caret.c_str());
        x += 10.0f;
    }
    const float small = 0.7f * fs;
    // A link to a scene decides the colour before the lock does, while the glyph shows the lock
    // state alone.
    const ImU32 lockCol = ev.sceneLink >= 0 ? Col::WithAlpha(Col::AccentSubtle, 160)
                          : ev.locked       ? Col::WithAlpha(Col::Accent, 140)
                                            : Col::WithAlpha(Col::TextDim, 50);
    dl->AddText(font, small, ImVec2(x, top + (lineH - small) * 0.5f), lockCol, Utf8(ev.locked ? 0xF023 : 0xF09C).c_str());
    x += small + 4.0f;
    const float shapeSz = 0.85f * fs;
    dl->AddText(font, shapeSz, ImVec2(x, top + (lineH - shapeSz) * 0.5f),
                ev.muted ? Col::WithAlpha(Col::TextDim, 80) : Col::TextMid, Utf8(ShapeGlyph((int32_t)ev.shape)).c_str());
    x += shapeSz + 4.0f;
    const char* name = eng.DisplayName(ev);
    const ImU32 nameCol = ev.muted ? Col::WithAlpha(Col::TextDim, 80) : selected ? Col::Text : Col::WithAlpha(Col::Text, 170);
    dl->AddText(ImVec2(x, top), nameCol, name);
    x += ImGui::CalcTextSize(name).x;
    if (ev.hero) {
        x += 5.0f;
        dl->AddText(font, small, ImVec2(x, top + (lineH - small) * 0.5f),
                    ev.muted ? Col::WithAlpha(Col::Hero, 70) : Col::Hero, Utf8(0xF621).c_str());
        x += small;
    }
    if (ev.sceneFill && !ev.presetName[0]) {
        x += 4.0f;
        dl->AddText(ImVec2(x, top), Col::WithAlpha(Col::TextDim, 100), "(no sound)");
        x += ImGui::CalcTextSize("(no sound)").x;
    }
    if (ev.muted) {
        x += 4.0f;
        dl->AddText(ImVec2(x, top), Col::WithAlpha(Col::TextDim, 80), Utf8(0xF6A9).c_str());
    }
    // Second line: the start timecode, then the weight marks.
    char tc[40];
    // Added in double because a float is too coarse for late timecodes: near 36000 seconds its
    // steps are about 4 ms. With 0.0 as the first argument, max also turns NaN into 0, and the
    // finite check below catches infinity.
    const double start = std::max(0.0, (double)eng.startTC + (double)ev.time);
    Timecode::FormatSeconds(std::isfinite(start) ? start : 0.0, eng.fps > 0.0f ? eng.fps : 25.0, eng.dropFrame, tc,
                            sizeof(tc));
    const float x0 = p.x + (hasLayers ? 16.0f : 6.0f);
    dl->AddText(ImVec2(x0, top + lineH), Col::TextDim, tc);
    float mx = x0 + ImGui::CalcTextSize(tc).x + 6.0f;
    const float side = 0.55f * fs;
    const int marks = (size_t)ei < ui.eventWeightMarkCount.size() ? ui.eventWeightMarkCount[(size_t)ei] : 0;
    // Stops while the next mark still ends 18 pixels before the right edge, which keeps the
    // options sign free. Marks that do not fit are left out.
    for (int k = 0; k < marks && mx + side <= q.x - 18.0f; k++) {
        const float v = ui.eventWeightMarks[(size_t)ei][(size_t)k];
        const float my = top + lineH + (lineH - side) * 0.5f;
        dl->AddRectFilled(ImVec2(mx, my), ImVec2(mx + side, my + side), Col::WithAlpha(Col::WeightColor(v), 200), 1.5f);
        mx += side + 1.0f;
    }
    const ImU32 optCol = overOptions ? Col::WithAlpha(Col::Text, 200) : Col::WithAlpha(Col::TextDim, hovered ? 100 : 40);
    const ImVec2 os = ImGui::CalcTextSize(Utf8(0xF142).c_str());
    dl->AddText(ImVec2(q.x - optW + (optW - os.x) * 0.5f, p.y + (rowH - os.y) * 0.5f), optCol, Utf8(0xF142).c_str());
}

// One row; true when the context menu changed the events.
bool DrawEventRow(int ei, float cw, float rowH, float unit)
{
    EventListFrame& f = g_eventListFrame;
    const ImVec2 p = ImGui::GetCursorScreenPos();
    // The height includes the layer rows of an expanded event, so a long block stays drawn while
    // any part of it is in view.
    const float blockH = ui.expandedEvent == ei ? rowH + LayerRowsHeight(ei, unit) : rowH;
    const float winY0 = ImGui::GetWindowPos().y, winY1 = winY0 + ImGui::GetWindowHeight();
    const bool reveal = ui.revealAnchor && ei == ui.selectionAnchor;
    // Rows more than 20 pixels outside the window are replaced by an empty item of the same
    // height, which keeps the scroll range and the positions below unchanged. The anchor row
    // waiting to be revealed is drawn anyway, since scrolling to it happens further down in this
    // function.
    if (!reveal && (p.y + blockH < winY0 - 20.0f || p.y > winY1 + 20.0f)) {
        ImGui::Dummy(ImVec2(cw, blockH));
        f.rowsSkipped++;
        return false;
    }
    // Makes the row's button and its "##eventCtx" popup distinct for each event.
    ImGui::PushID(ei);
    ImGui::InvisibleButton("##row", ImVec2(cw, rowH), ImGuiButtonFlags_MouseButtonLeft | ImGuiButtonFlags_MouseButtonRight);
    const bool hovered = ImGui::IsItemHovered();
    const bool leftClick = hovered && ImGui::IsMouseClicked(0), rightClick = hovered && ImGui::IsMouseClicked(1);
    const float optW = std::max(18.0f, 1.1f * unit);
    const bool overOptions = hovered && ImGui::GetIO().MousePos.x >= p.x + cw - optW;
    const ImGuiIO& io = ImGui::GetIO();
    const std::vector<SyncEvent>& evs = Commands::Events();
    // The options sign acts like a right click. A row outside the selection is selected first,
    // while one inside leaves the selection whole, so several selected events survive opening the
    // menu.
    if (rightClick || (leftClick && overOptions)) {
        if (!ui.selectedEvents.count(ei))
            ui.SelectOnlyWithGroup(ei, evs, io.KeyAlt);
        ImGui::OpenPopup("##eventCtx");
    } else if (leftClick) {
        // Shift comes before Ctrl, and both before a plain click. A plain click on the only
        // selected row opens or closes its layers, with -1 meaning that none are open; on another
        // row it selects.
        if (io.KeyShift)
            ui.SelectRange(ei, ui.eventListOrder);
        else if (io.KeyCtrl)
            ui.ToggleSelect(ei);
        else if (ui.selectedEvents.size() == 1 && ui.selectedEvents.count(ei))
            ui.expandedEvent = ui.expandedEvent == ei ? -1 : ei;
        else
            ui.SelectOnlyWithGroup(ei, evs, io.KeyAlt);
        ui.selectionChanged = true;
        RowDrawModeFollow();
        StopLayerAudition();
    }
    if (ImGui::BeginDragDropSource(ImGuiDragDropFlags_SourceAllowNullID)) {
        // The drop works on the selection and not on the payload, so a row dragged from outside it
        // must become the selection first.
        if (!ui.selectedEvents.count(ei))
            ui.SelectOnlyWithGroup(ei, Commands::Events(), io.KeyAlt);
        const int32_t payload = ei;
        ImGui::SetDragDropPayload("EVENT_TO_FOLDER", &payload, sizeof(payload));
        const int n = (int)ui.selectedEvents.size();
        ImGui::Text("Move %d event%s", n, n >= 2 ? "s" : "");
        ImGui::EndDragDropSource();
    }
    // Read after the click and drag handling, so the row shows its new state in the same frame.
    const bool selected = ui.selectedEvents.count(ei) > 0;
    if (Commands::ValidEvent(ei))
        DrawRowContent(ei, p, cw, rowH, selected, hovered, overOptions, optW);
    f.rowsDrawn++;
    f.rowEvents.push_back(ei);
    f.rowRects.push_back(RectOf(p, ImVec2(p.x + cw, p.y + rowH)));
    // The request stays pending until the anchor row is both drawn and selected, and is then
    // cleared so that the list does not keep pulling back to it.
    if (ui.revealAnchor && ei == ui.selectionAnchor && selected) {
        ImGui::SetScrollHereY(0.5f);
        ui.revealAnchor = false;
    }
    const bool changed = EventContextMenu("##eventCtx");
    // After a change by the menu, `ei` may name another event or none, so its layers are not
    // drawn. PopID still runs to keep the ID stack balanced.
    if (!changed && ui.expandedEvent == ei)
        DrawLayerRows(ei, cw, unit);
    ImGui::PopID();
    return changed;
}

} // namespace

// [SECTION] the list

void DrawEventList(float width, float height, float unit)
{
    EventListFrame& f = g_eventListFrame;
    // Starts each frame with an empty record, so the counts and rectangles do not pile up.
    f = EventListFrame();
    // ImGui reads a child size of 0 as "fill the rest" and a negative one as a distance from the
    // edge, so both are raised to 1.
    width = std::max(width, 1.0f);
    height = std::max(height, 1.0f);
    ImGui::BeginChild("##eventlist", ImVec2(width, height), false,
                      ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
    const ImVec2 wp = ImGui::GetWindowPos();
    if ((Col::Panel >> 24) != 0)
        ImGui::GetWindowDrawList()->AddRectFilled(wp, ImVec2(wp.x + width, wp.y + height), Col::Panel);
    if (ui.smallFont)
        ImGui::PushFont(ui.smallFont);
    ImGui::SetCursorPos(ImVec2(8, 8));
    DrawRightPanelFaces();
    const float w = width - 16.0f;
    ImGui::SetCursorPos(ImVec2(8, ImGui::GetCursorPosY() + 2.0f));
    DrawScenesRow(w);

    // A finished alloy part load plays even while its row is scrolled away.
    TakeFinishedPartLoad();
    g_layerRowsFrame = LayerRowsFrame();
    // Must come before the sections, which are built from ui.eventListOrder.
    ui.RebuildEventListCache(Commands::Events(), eng.results.View(), sfxLib, eng.resultsGen, g_eventsMayHaveChanged);
    RefreshFolderSections();

    const float top = ImGui::GetCursorPosY() + 4.0f;
    ImGui::SetCursorPos(ImVec2(8, top));
    // Only this inner window scrolls; the outer one has scrolling switched off, so the tabs and
    // the scenes row stay in place.
    ImGui::BeginChild("##evscroll", ImVec2(std::max(w, 1.0f), std::max(height - top - 8.0f, 1.0f)), false, 0);
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 1.0f));
    const float cw = ImGui::GetContentRegionAvail().x;
    // At least 32 pixels, to hold the two text lines that DrawRowContent places.
    const float rowH = std::max(32.0f, 2.0f * unit);
    bool stop = false;
    // Edits below only mark the events changed; the sections are rebuilt on
    // the next frame, so this walk sees one build throughout.
    const std::vector<FolderSection>& sections = s_sections;
    for (size_t k = 0; k < sections.size() && !stop; k++) {
        const FolderSection& sec = sections[k];
        ImGui::PushID((int)k);
        if (!sec.name.empty())
            stop = DrawGroupHeader(sec, cw, rowH, unit);
        // Unfolds the group that holds the event to be revealed. This has to happen before
        // `collapsed` is read, or the row would not be drawn and the request could not be met.
        if (!stop && !sec.name.empty() && ui.revealAnchor && ui.selectedEvents.count(ui.selectionAnchor) &&
            std::find(sec.events.begin(), sec.events.end(), ui.selectionAnchor) != sec.events.end())
            ui.collapsedGroups.erase(sec.name);
        // A section without a name has no header to unfold it with, so it is never treated as
        // folded.
        const bool collapsed = !sec.name.empty() && ui.collapsedGroups.count(sec.name) > 0;
        if (!stop && !collapsed)
            for (int ei : sec.events) {
                if (!Commands::ValidEvent(ei))
                    continue;
                // True means the event indexes may have shifted. Both loops end, but the break
                // still passes the PopID below.
                if (DrawEventRow(ei, cw, rowH, unit)) {
                    stop = true;
                    g_eventsMayHaveChanged = true;
                    break;
                }
            }
        ImGui::PopID();
    }
    if (!stop) {
        const ImVec2 p = ImGui::GetCursorScreenPos();
        // Fills the space left under the rows, and takes at least 30 pixels, so there is a place
        // to drop events out of their groups even when the list is full.
        const float zoneH = std::max(30.0f, ImGui::GetContentRegionAvail().y);
        ImGui::InvisibleButton("##dropzone", ImVec2(std::max(cw, 1.0f), zoneH));
        f.dropZone = RectOf(p, ImVec2(p.x + cw, p.y + zoneH));
        if (ImGui::BeginDragDropTarget()) {
            if (ImGui::AcceptDragDropPayload("EVENT_TO_FOLDER")) {
                PushUndo();
                SetFolderOfSelection("");
            }
            ImGui::EndDragDropTarget();
        }
    }
    // Undone in the reverse order of the setup: the spacing belongs to the inner window and the
    // font to the outer one. ui.smallFont must not change in between, or the font push and pop no
    // longer match.
    ImGui::PopStyleVar();
    ImGui::EndChild();
    if (ui.smallFont)
        ImGui::PopFont();
    ImGui::EndChild();
    f.drawn = true;
}

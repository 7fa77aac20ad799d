// The Project tab's body: bus cards, then the timeline, description and scale
// sections. Every decision is a plain function of ProjectTab.h; this file
// only wires them to widgets.
#include "audio/cache/AudioMixerState.h"
#include "audio/cache/CacheSync.h"
#include "dsp/ScaleType.h"
#include "export/DeliveryPreview.h"
#include "model/Engine.h"
#include "model/PictureServices.h"
#include "model/UIState.h"
#include "model/Undo.h"
#include "ui/widgets/BusColor.h"
#include "ui/panels/ProjectTab.h"
#include "ui/panels/BusTemplateMenu.h"
#include "ui/widgets/CapMaterial.h"
#include "ui/widgets/Fonts.h"
#include "ui/widgets/Kit.h"
#include "ui/widgets/Palette.h"
#include "ui/widgets/Surfaces.h"
#include "ui/widgets/TextFit.h"
#include "ui/widgets/UILayout.h"

#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

// Draws the Project tab each frame and turns widget input into calls on the plain bus and timeline
// functions. DrawProjectTab lays out the panel and passes the usable width to
// DrawProjectSettingsBody, which draws the bus section and then the timeline section. A card edits
// its own bus at once, but requests that change the number or order of buses wait in
// ProjectRowActions until the row loop is done, because they would shift the indices it is using.
// Each of those requests pushes its undo step just before the layout changes. Rename and drag
// state sits in file statics, so one rename and one drag can run at a time.
int g_projectLayoutResyncs = 0;

namespace {

// Rename, drag and press state live across frames.
int s_renameBus = -1;
// Text of the running rename; the bus keeps its name until Enter is pressed or the field is left.
char s_renameBuf[32] = {};
// Raised together with s_renameSelAll by the double click. This one is used up when the field
// takes the keyboard, the other when the callback has selected the text.
bool s_renameFocus = false;
bool s_renameSelAll = false;
// Display position of the row whose grip is held, -1 for none. It stays set through the release
// frame so that ProjectBusSection can still work out the drop.
int s_dragSlot = -1;
// Mouse position at the press, compared on release to tell a click from a drag.
ImVec2 s_gripPress;
// Loudness target when the field was activated; an edit that ends on the same value causes no
// resync.
float s_lufsAtStart = 0.0f;

void ProjectResyncLayout()
{
    g_projectLayoutResyncs++;
    ResyncCacheToLayout();
}

void ProjectDivider(float width)
{
    ImGui::Dummy(ImVec2(0, 6));
    const ImVec2 p = ImGui::GetCursorScreenPos();
    ImGui::GetWindowDrawList()->AddLine(p, ImVec2(p.x + width, p.y), Col::WithAlpha(Col::Border, 79));
    ImGui::Dummy(ImVec2(0, 1));
    ImGui::Dummy(ImVec2(0, 6));
}

void ProjectHeader(const char* text) { ImGui::TextColored(ImGui::ColorConvertU32ToFloat4(Col::TextDim), "%s", text); }

// Both members are references, so a BusSides passed by value still writes to the live mixer and
// lane flags.
BusSides ProjectSides() { return BusSides{mixer, ui.busShown}; }

// A timecode field mirroring `seconds` while it is not edited; returns the
// edited text's buffer when the user changed it this frame.
const char* ProjectTimecodeField(const char* label, double seconds, char (&buf)[32], bool& editing)
{
    // Refilling the buffer of an active field would overwrite half-typed text. The flag dates from
    // the previous frame, as it is set after the field is drawn.
    if (!editing)
        FormatProjectTimecode(seconds, ProjectRate(eng.fps, eng.dropFrame), buf, sizeof(buf));
    // True on each edit, not only at the end, so the caller stores a value as soon as the text
    // parses.
    const bool changed =
        ImGui::InputText(label, buf, sizeof(buf), ImGuiInputTextFlags_CallbackCharFilter, &CallbackCharFilter);
    editing = ImGui::IsItemActive();
    return changed ? buf : nullptr;
}

// Pending row actions, carried out after all rows are drawn.
struct ProjectRowActions {
    bool add = false;
    bool released = false;
    // Like remove, a bus index and not a display position; -1 means no request.
    int duplicate = -1;
    int remove = -1;
};

// One track group line of an expanded card; true when it changed what the
// cache depends on (the caller resyncs once per row).
bool ProjectGroupLine(TrackLayout::Bus& bus, int k, float unit, int& removeGroup)
{
    static const char* const kFormats[] = {"mono", "stereo", "5.1", "7.1"};
    bool changed = false;
    TrackLayout::Slot& g = bus.slots[k];
    // Scopes the widget ids, since ##n, ##fmt and ##lbl repeat on each line.
    ImGui::PushID(k);
    ImGui::SetNextItemWidth(44);
    int n = g.n;
    // The count is stored at once so the number follows the drag, but changed is raised only when
    // the edit ends, which spares the cache a resync per step.
    if (Kit::DragInt("##n", &n, 0.1f, 1, 32, "%d")) {
        g.n = ClampGroupCount(n);
        ui.projectModified = true;
    }
    // Activation comes before the value moves, so the undo step holds the old count and a whole
    // drag makes one step.
    if (ImGui::IsItemActivated())
        PushUndo();
    changed |= ImGui::IsItemDeactivatedAfterEdit();
    ImGui::SameLine();
    ImGui::SetNextItemWidth(84);
    // Clamped for the combo only. A stored format outside 0 to 3 stays as it is until the user
    // picks an entry.
    int fmt = std::clamp(g.fmt, 0, 3);
    // A pick is complete in one frame, unlike a drag, so undo step, change and report come
    // together.
    if (ImGui::Combo("##fmt", &fmt, kFormats, 4) && fmt != g.fmt) {
        PushUndo();
        g.fmt = fmt;
        changed = true;
    }
    ImGui::SameLine();
    ImGui::SetNextItemWidth(7.0f * unit);
    if (ImGui::InputTextWithHint("##lbl", "name", g.label, sizeof(g.label)))
        ui.projectModified = true;
    if (ImGui::IsItemActivated())
        PushUndo();
    changed |= ImGui::IsItemDeactivatedAfterEdit();
    ImGui::SameLine();
    // Only noted here, because removing the group now would shift the ones the caller's loop has
    // yet to draw.
    if (Kit::Button("\xc3\x97##rmslot"))
        removeGroup = k;
    ImGui::PopID();
    return changed;
}

// The homes line: a button per shape that lives on this bus, each opening
// a list of buses to move it to.
bool ProjectHomesLine(TrackLayout& l, int b)
{
    bool changed = false;
    ImGui::TextUnformatted("Homes:");
    const int n = std::clamp(l.busCount, 0, TrackLayout::kMaxBuses);
    for (int s = 0; s < kShapeCount; s++) {
        // Homes hold bus ids, so the test goes through busId and not the index b.
        if (l.shapeHome[s] != l.buses[b].busId)
            continue;
        // The offset keeps these ids apart from the group lines, which push 0 and up in the same
        // card. Opening and beginning the popup inside this scope lets ##homepick be reused for
        // each shape.
        ImGui::PushID(2000 + s);
        ImGui::SameLine();
        if (ImGui::SmallButton(kShapeNames[s]))
            ImGui::OpenPopup("##homepick");
        if (ImGui::BeginPopup("##homepick")) {
            for (int p = 0; p < n; p++) {
                // Same fallback as in ProjectBusAt, so the list shows the buses in the order of
                // the cards.
                int o = l.busOrder[p];
                if (o < 0 || o >= n)
                    o = p;
                ImGui::PushID(p);
                // Picking the bus the shape already lives on changes nothing and leaves no undo
                // step.
                if (ImGui::MenuItem(l.buses[o].name[0] ? l.buses[o].name : "?", nullptr, o == b) && o != b) {
                    PushUndo();
                    l.shapeHome[s] = l.buses[o].busId;
                    changed = true;
                }
                ImGui::PopID();
            }
            ImGui::EndPopup();
        }
        ImGui::PopID();
    }
    return changed;
}

void ProjectColourPopup(TrackLayout::Bus& bus)
{
    if (!ImGui::BeginPopup("##buscol"))
        return;
    // Brings colorIdx to the 100 + k form of the swatches, so a record reset to 0 is compared like
    // a picked colour.
    const int current = 100 + Col::PickedBusColorInOrder(bus.colorIdx);
    const float sw = 18.0f;
    ImDrawList* dl = ImGui::GetWindowDrawList();
    for (int k = 0; k < 16; k++) {
        // Eight swatches to a line: k = 0 and k = 8 start a new one.
        if (k % 8)
            ImGui::SameLine();
        ImGui::PushID(k);
        ImGui::InvisibleButton("##sw", ImVec2(sw, sw));
        const ImVec2 a = ImGui::GetItemRectMin(), z = ImGui::GetItemRectMax();
        dl->AddRectFilled(ImVec2(a.x + 2, a.y + 2), ImVec2(z.x - 2, z.y - 2), BusColor(100 + k), 3.0f);
        if (100 + k == current)
            dl->AddRect(a, z, Col::Accent, 4.0f, 0, 1.5f);
        if (ImGui::IsItemClicked() && 100 + k != current) {
            PushUndo();
            bus.colorIdx = 100 + k;
            ImGui::CloseCurrentPopup();
        }
        ImGui::PopID();
    }
    ImGui::EndPopup();
}

// The name, or the rename field while this bus is being renamed.
void ProjectBusName(TrackLayout& l, int b, float maxWidth)
{
    TrackLayout::Bus& bus = l.buses[b];
    if (s_renameBus != b) {
        const std::string shown = FitWithEllipsis(bus.name, std::max(maxWidth, 24.0f));
        ImGui::TextUnformatted(shown.c_str());
        // Only loads the buffer and raises the flags; the field takes the place of the text on the
        // next frame.
        if (ImGui::IsItemHovered() && ImGui::IsMouseDoubleClicked(0)) {
            s_renameBus = b;
            CopyText(s_renameBuf, bus.name);
            s_renameFocus = true;
            s_renameSelAll = true;
        }
        return;
    }
    // SetKeyboardFocusHere acts on the next widget, so it has to stand right before the field.
    // Asking on each frame would pull the focus back whenever the user clicks elsewhere.
    if (s_renameFocus) {
        ImGui::SetKeyboardFocusHere();
        s_renameFocus = false;
    }
    // CallbackAlways runs this on each frame the field is active. Without the flag the text would
    // be selected again all the time and each typed letter would replace the one before.
    auto selectAllOnce = [](ImGuiInputTextCallbackData* d) -> int {
        bool* once = static_cast<bool*>(d->UserData);
        if (*once) {
            d->SelectionStart = 0;
            d->SelectionEnd = d->BufTextLen;
            d->CursorPos = d->BufTextLen;
            *once = false;
        }
        return 0;
    };
    ImGui::SetNextItemWidth(std::max(maxWidth, 60.0f));
    const bool enter = ImGui::InputText("##rn", s_renameBuf, sizeof(s_renameBuf),
                                        ImGuiInputTextFlags_EnterReturnsTrue | ImGuiInputTextFlags_CallbackAlways,
                                        selectAllOnce, &s_renameSelAll);
    // Leaving the field commits the name just as Enter does. The project counts as modified only
    // if RenameBus reports a change.
    if (enter || ImGui::IsItemDeactivated()) {
        // An empty text keeps the old name (RenameBus).
        if (RenameBus(l, b, s_renameBuf))
            ui.projectModified = true;
        s_renameBus = -1;
    }
}

void ProjectSummary(const TrackLayout& l, int b, float maxWidth)
{
    // Runs before the plan is read, so the summary goes by the preview's current state. While the
    // preview is not valid, BusSummary gets null.
    RefreshDeliveryPreview();
    const BusSummaryText s = BusSummary(l, b, g_deliveryPreviewValid ? &g_deliveryPreviewPlan : nullptr);
    ImFont* font = ui.smallFont ? ui.smallFont : ImGui::GetFont();
    ImGui::PushFont(font);
    const std::string shown = FitWithEllipsis(s.text, std::max(maxWidth, 24.0f));
    // Same precedence as in the text: blocks that are out come before folds.
    const ImU32 colour = s.out >= 1 ? Col::Warning : (s.folds >= 1 ? Col::Accent : Col::Text);
    ImGui::TextColored(ImGui::ColorConvertU32ToFloat4(colour), "%s", shown.c_str());
    ImGui::PopFont();
    // Refers to the summary text, still the last item, since popping a font adds none.
    if (ImGui::IsItemHovered()) {
        if (!s.tooltip.empty())
            ThemedTooltip("%s", s.tooltip.c_str());
        if (ImGui::IsMouseClicked(0))
            ToggleDeliveryMonitorFromSummary();
    }
}

// One bus card; returns its vertical middle for the drop slot.
float ProjectBusCard(TrackLayout& l, int p, int b, float width, float unit, ProjectRowActions& act)
{
    TrackLayout::Bus& bus = l.buses[b];
    ImDrawList* dl = ImGui::GetWindowDrawList();
    ImGuiStorage* storage = ImGui::GetStateStorage();
    // Ids go by bus index, so the open state and the stored height follow a bus when its row is
    // moved.
    ImGui::PushID(b);
    const ImGuiID openId = ImGui::GetID("open");
    // Read once per frame: a click on the arrow changes the stored value, and the card unfolds on
    // the next frame.
    const bool open = storage->GetBool(openId, false);

    const ImVec2 top = ImGui::GetCursorScreenPos();
    const float lineH = ImGui::GetFrameHeight();
    const float gripW = 14.0f;
    // The kit splits the draw list for its own frames, so the card goes
    // first at the height this card had last frame.
    const ImGuiID heightId = ImGui::GetID("##h");
    {
        // A card not drawn before has no stored height and starts one line high.
        const float h = storage->GetFloat(heightId, lineH);
        const float bottom = top.y + std::max(h, lineH);
        DrawRaisedCard(dl, ImVec2(top.x, top.y - 2.0f), ImVec2(top.x + width, bottom), Col::PanelLight, 5.0f, false);
        dl->AddRectFilled(ImVec2(top.x, top.y - 2.0f), ImVec2(top.x + gripW, bottom), BusColor(bus.colorIdx), 5.0f,
                          ImDrawFlags_RoundCornersLeft);
        for (int d = 0; d < 3; d++) {
            // d - 1 runs from -1 to 1, which puts the three dots 4 pixels apart around the middle
            // of the line.
            const float y = top.y + lineH * 0.5f + (float)(d - 1) * 4.0f;
            dl->AddCircleFilled(ImVec2(top.x + gripW * 0.5f, y), 1.2f, Col::WithAlpha(Col::TextOnAccent, 140));
        }
    }

    // Grip: a click opens the colours, a hold drags the row.
    ImGui::InvisibleButton("##grip", ImVec2(gripW, lineH));
    if (ImGui::IsItemHovered() || ImGui::IsItemActive())
        ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeNS);
    // The position holds for the whole drag, because the drag changes the order only after the
    // grip is let go.
    if (ImGui::IsItemActivated()) {
        s_dragSlot = p;
        s_gripPress = ImGui::GetIO().MousePos;
    }
    if (ImGui::IsItemDeactivated() && s_dragSlot == p) {
        const ImVec2 m = ImGui::GetIO().MousePos;
        const float dx = m.x - s_gripPress.x, dy = m.y - s_gripPress.y;
        // Squared distance against 3 pixels: a move of 2 and 2 gives 8 and is a click, 3 and 0
        // gives 9 and is a drag. A click has to clear the drag slot itself, as ProjectBusSection
        // does so only for a released drag.
        if (dx * dx + dy * dy < 9.0f) {
            s_dragSlot = -1;
            ImGui::OpenPopup("##buscol");
        } else {
            act.released = true;
        }
    }
    // Called in the id scope of the OpenPopup above; in another scope ##buscol would be a
    // different popup.
    ProjectColourPopup(bus);

    // Arrow.
    ImGui::SameLine();
    if (ImGui::InvisibleButton("##ar", ImVec2(lineH, lineH)))
        storage->SetBool(openId, !open);
    if (ImGui::IsItemHovered())
        ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    {
        const ImVec2 a = ImGui::GetItemRectMin();
        const float c = lineH * 0.5f, r = lineH * 0.22f;
        const ImVec2 m(a.x + c, a.y + c);
        if (open)
            dl->AddTriangleFilled(ImVec2(m.x - r, m.y - r * 0.6f), ImVec2(m.x + r, m.y - r * 0.6f),
                                  ImVec2(m.x, m.y + r * 0.8f), Col::TextDim);
        else
            dl->AddTriangleFilled(ImVec2(m.x - r * 0.6f, m.y - r), ImVec2(m.x + r * 0.8f, m.y),
                                  ImVec2(m.x - r * 0.6f, m.y + r), Col::TextDim);
    }

    // Right side: the loudness target and the overflow button.
    const float ovfW = lineH;
    // Takes no room while normalizing is off, so the summary gets those 84 pixels.
    const float lufsW = eng.normalizeLUFS ? 84.0f : 0.0f;
    const float right = top.x + width - 6.0f;
    // A quarter of the card but at least 70 pixels: 100 at a width of 400, 70 at 200.
    const float nameW = std::max(70.0f, width * 0.25f);
    ImGui::SameLine();
    ImGui::AlignTextToFramePadding();
    const float nameX = ImGui::GetCursorScreenPos().x;
    ProjectBusName(l, b, nameW);
    ImGui::SameLine();
    // Summaries line up in a column after the names.
    const float sumX = std::max(ImGui::GetCursorScreenPos().x, nameX + nameW + 8.0f);
    ImGui::SetCursorScreenPos(ImVec2(sumX, ImGui::GetCursorScreenPos().y));
    // The room between the summary column and the controls on the right. It can turn negative on a
    // narrow card, which ProjectSummary raises to 24.
    ProjectSummary(l, b, right - ovfW - lufsW - 8.0f - sumX);
    if (eng.normalizeLUFS) {
        ImGui::SameLine();
        ImGui::SetCursorScreenPos(ImVec2(right - ovfW - lufsW - 4.0f, top.y));
        ImGui::SetNextItemWidth(lufsW);
        // Dragging moves only the layout's target. The mixer's copy and the cache follow once,
        // when the edit ends on a different value.
        float v = bus.targetLUFS;
        if (Kit::DragFloat("##lufs", &v, 0.5f, -60.0f, -6.0f, "%.0f LUFS"))
            bus.targetLUFS = std::clamp(v, -60.0f, -6.0f);
        if (ImGui::IsItemActivated())
            s_lufsAtStart = bus.targetLUFS;
        if (ImGui::IsItemDeactivatedAfterEdit() && bus.targetLUFS != s_lufsAtStart) {
            mixer.busTargetLUFS[b] = bus.targetLUFS;
            ui.projectModified = true;
            if (!SessionView().results.empty())
                ProjectResyncLayout();
        }
    }
    ImGui::SameLine();
    ImGui::SetCursorScreenPos(ImVec2(right - ovfW, top.y));
    // Colour 0 is fully transparent, so the button shows just its glyph until it is hovered or
    // pressed.
    ImGui::PushStyleColor(ImGuiCol_Button, 0);
    if (ImGui::Button("\xef\x85\x81##ovf", ImVec2(ovfW, lineH)))
        ImGui::OpenPopup("##busovf");
    ImGui::PopStyleColor();
    if (ImGui::BeginPopup("##busovf")) {
        if (ImGui::MenuItem("Duplicate"))
            act.duplicate = b;
        // RemoveBus refuses to take the last bus, so the entry is not offered then.
        if (l.busCount >= 2 && ImGui::MenuItem("Remove"))
            act.remove = b;
        ImGui::EndPopup();
    }

    if (open) {
        bool changed = false;
        const float indent = gripW + lineH + 8.0f;
        ImGui::Indent(indent);
        int removeGroup = -1;
        const int groups = std::clamp(bus.slotCount, 0, TrackLayout::kMaxSlots);
        for (int k = 0; k < groups; k++)
            changed |= ProjectGroupLine(bus, k, unit, removeGroup);
        // Done after the loop, which runs to a count taken beforehand; shifting groups inside it
        // would skip a line.
        if (removeGroup >= 0) {
            PushUndo();
            changed |= RemoveTrackGroup(bus, removeGroup);
        }
        // Reads slotCount afresh, since the removal above may just have freed a slot.
        if (bus.slotCount < TrackLayout::kMaxSlots && Kit::Button("+ Track group")) {
            PushUndo();
            changed |= AddTrackGroup(bus);
        }
        changed |= ProjectHomesLine(l, b);
        ImGui::Unindent(indent);
        if (changed) {
            ui.projectModified = true;
            ProjectResyncLayout();
        }
    }

    // The cursor stands one ItemSpacing below the last item; taking it off ends the card at its
    // content. The next frame draws the background at this height.
    const float bottom = ImGui::GetCursorScreenPos().y - ImGui::GetStyle().ItemSpacing.y;
    storage->SetFloat(heightId, bottom - top.y);
    ImGui::Dummy(ImVec2(0, 4));
    ImGui::PopID();
    return (top.y + bottom) * 0.5f;
}

void ProjectBusSection(float width, float unit)
{
    TrackLayout& l = eng.trackLayout;
    // Read once, so the widgets and the actions after them go by the same answer for the whole
    // frame.
    const bool inert = BlockingWorkRuns();
    ImGui::BeginDisabled(inert);

    ProjectHeader("Track Layout");
    ImGui::SameLine();
    const bool layouts = Kit::Button("Layouts \xef\x83\x97##layouts"); // U+F0D7, a caret
    DrawBusTemplateMenu(layouts);
    ImGui::SameLine(std::max(width - 110.0f, 0.0f));
    // The mixer has its own copy of the flag, which has to change in the same step. Without
    // results there is nothing to resync.
    if (Kit::Checkbox("Normalize##s", &eng.normalizeLUFS)) {
        mixer.normalizeLUFS = eng.normalizeLUFS;
        ui.projectModified = true;
        if (!SessionView().results.empty())
            ProjectResyncLayout();
    }

    ProjectRowActions act;
    const int n = std::clamp(l.busCount, 0, TrackLayout::kMaxBuses);
    float middles[TrackLayout::kMaxBuses] = {};
    // One entry more than there are buses: tops[n] is the end of the last row, where the line for
    // a drop at the bottom is placed.
    float tops[TrackLayout::kMaxBuses + 1] = {};
    for (int p = 0; p < n; p++) {
        int b = l.busOrder[p];
        if (b < 0 || b >= n)
            b = p;
        tops[p] = ImGui::GetCursorScreenPos().y;
        // The card needs both numbers: p, its place on screen, for dragging, and b, the bus, for
        // its data and ids.
        middles[p] = ProjectBusCard(l, p, b, width, unit, act);
    }
    tops[n] = ImGui::GetCursorScreenPos().y;

    // The drop line between two rows while a grip is held.
    int drop = -1;
    if (s_dragSlot >= 0 && s_dragSlot < n) {
        // Also worked out on the release frame, because s_dragSlot is still set then; DropTarget
        // below depends on it.
        drop = DropSlot(middles, n, ImGui::GetIO().MousePos.y);
        // The slots just above and below the dragged row would leave the order as it is, so they
        // get no line, in step with DropTarget.
        if (drop != s_dragSlot && drop != s_dragSlot + 1) {
            const float y = drop == 0 ? tops[0] - 3.0f : (drop >= n ? tops[n] + 3.0f - 4.0f : tops[drop] - 3.0f);
            const float x = ImGui::GetCursorScreenPos().x;
            ImGui::GetWindowDrawList()->AddLine(ImVec2(x, y), ImVec2(x + width, y), Col::Accent, 2.0f);
        }
    }

    if (n < TrackLayout::kMaxBuses && Kit::Button("+ Add bus"))
        act.add = true;
    ImGui::EndDisabled();

    // Stands before the inert return so that a grip let go during blocking work still ends the
    // drag; only the move is dropped.
    if (act.released) {
        const int from = s_dragSlot;
        s_dragSlot = -1;
        const int to = DropTarget(drop, from, n);
        // A drop that changes nothing gives -1 and leaves no undo step behind.
        if (!inert && to >= 0) {
            PushUndo();
            MoveOrder(l, from, to);
            ProjectResyncLayout();
        }
    }
    // BeginDisabled covers only the widgets; this also drops requests collected in the same frame.
    if (inert)
        return;
    if (act.add) {
        PushUndo();
        AddBus(l, ProjectSides());
        ui.projectModified = true;
    }
    // Tests the limit DuplicateBus has itself, so that a call it would refuse does not push an
    // undo step.
    if (act.duplicate >= 0 && n < TrackLayout::kMaxBuses) {
        PushUndo();
        DuplicateBus(l, act.duplicate, ProjectSides());
        ProjectResyncLayout();
    }
    if (act.remove >= 0 && n >= 2) {
        PushUndo();
        // Takes the whole engine and not just the layout, because events and layers are routed
        // again too.
        RemoveBus(eng, act.remove, ProjectSides());
        ProjectResyncLayout();
    }
}

void ProjectTimelineSection(float width, float unit)
{
    // Eight units wide if that leaves 140 pixels beside the field, but at least 120. With unit 16,
    // a width of 300 gives 128, and a width of 200 leaves 60 and so gives 120.
    const float w8 = std::max(120.0f, std::min(8.0f * unit, width - 140.0f));
    ProjectDivider(width);
    ProjectHeader("Timeline");

    ImGui::SetNextItemWidth(w8);
    if (ImGui::BeginCombo("Sample Rate##s", SampleRateLabel(ui.projectSampleRate))) {
        for (int rate : UIState::kSampleRates)
            if (ImGui::Selectable(SampleRateLabel(rate), rate == ui.projectSampleRate))
                ChooseProjectSampleRate(rate);
        ImGui::EndCombo();
    }

    ImGui::BeginDisabled(PictureLoaded());
    ImGui::SetNextItemWidth(w8);
    const char* fpsShown = FrameRateLabel(eng.fps);
    if (ImGui::BeginCombo("Framerate##s", fpsShown)) {
        // A matching rate makes FrameRateLabel return the table's own pointer, so comparing
        // pointers is enough to mark the entry.
        for (int i = 0; i < 10; i++)
            if (ImGui::Selectable(kProjectFpsLabels[i], kProjectFpsLabels[i] == fpsShown))
                SetProjectFrameRate(kProjectFpsValues[i]);
        ImGui::EndCombo();
    }
    ImGui::EndDisabled();

    // Each field needs its own buffer and flag, kept across frames, for ProjectTimecodeField to
    // hold its text during an edit.
    static char s_startBuf[32], s_durBuf[32], s_vstBuf[32];
    static bool s_startEditing = false, s_durEditing = false, s_vstEditing = false;
    ImGui::SetNextItemWidth(w8);
    // The setter ignores a label that does not parse yet, and the typed text stays in the field.
    if (const char* t = ProjectTimecodeField("Start timecode##s", eng.startTC, s_startBuf, s_startEditing))
        SetStartTimecodeText(t);
    // Asked with drop off, as only the kind of rate matters here: the box shows at 29.97 and 59.94
    // whether drop frame is on or not.
    const Timecode::Rate rate = ProjectRate(eng.fps, false);
    if (rate.fractional && (rate.nominal == 30 || rate.nominal == 60)) {
        // The checkbox works on a copy because SetProjectDropFrame compares with the old
        // eng.dropFrame and needs the old rate to retime the start.
        bool drop = eng.dropFrame;
        if (Kit::Checkbox("Drop frame##tcdf", &drop))
            SetProjectDropFrame(drop);
    }
    ImGui::SetNextItemWidth(w8);
    if (const char* t = ProjectTimecodeField("Timeline duration##dur", eng.totalDuration, s_durBuf, s_durEditing))
        SetTimelineDurationText(t);
    // SetPictureStartText refuses without a picture, so the field appears only with one.
    if (PictureLoaded()) {
        ImGui::SetNextItemWidth(w8);
        if (const char* t = ProjectTimecodeField("Video start##vst", PictureOffset(), s_vstBuf, s_vstEditing))
            SetPictureStartText(t);
    }

    // The description mirrors the project while it is not being edited.
    static char s_descBuf[256];
    static bool s_descEditing = false;
    if (!s_descEditing)
        CopyText(s_descBuf, ui.projectDescription.c_str());
    ImGui::Dummy(ImVec2(0, 4));
    ImGui::SetNextItemWidth(width);
    if (ImGui::InputTextWithHint("##projdesc", "Project description\xe2\x80\xa6", s_descBuf, sizeof(s_descBuf))) {
        ui.projectDescription = s_descBuf;
        ui.projectModified = true;
    }
    // Set after the field, so the refill above goes by the last frame's state. By the time it
    // resumes, the typed text is already in projectDescription.
    s_descEditing = ImGui::IsItemActive();

    ProjectDivider(width);
    ProjectHeader("Musical Scale");
    // Clamped only to index kScaleNames; eng.scaleType itself is left as it is.
    const int scale = std::clamp(eng.scaleType, 0, (int)ScaleType::COUNT - 1);
    ImGui::SetNextItemWidth(w8);
    if (ImGui::BeginCombo("Scale##ms", kScaleNames[scale])) {
        // A stored scale outside these seven shows its name on the closed combo but has no marked
        // entry in the list.
        for (int i = 0; i < 7; i++) {
            const int v = kVisibleScales[i];
            if (v == (int)ScaleType::Maj7)
                ImGui::Separator(); // chords below
            if (ImGui::Selectable(kScaleNames[v], v == scale))
                ChooseScale(v);
            if (v == scale)
                ImGui::SetItemDefaultFocus();
        }
        ImGui::EndCombo();
    }
    // Turning the scale off hides the root but does not reset it.
    if (eng.scaleType != (int)ScaleType::Off) {
        const int root = std::clamp(eng.scaleRoot, 0, 11);
        ImGui::SetNextItemWidth(w8);
        if (ImGui::BeginCombo("Root note##ms", kNoteNames[root])) {
            for (int i = 0; i < 12; i++)
                if (ImGui::Selectable(kNoteNames[i], i == root))
                    ChooseScaleRoot(i);
            ImGui::EndCombo();
        }
    }
}

} // namespace

void DrawProjectSettingsBody(float width, float unit)
{
    // A named local, so it lives until both sections are drawn.
    CapLookScope capLook;
    ProjectBusSection(width, unit);
    ProjectTimelineSection(width, unit);
}

void DrawProjectTab(const UILayout& layout)
{
    const float F = ImGui::GetFontSize();
    const ImVec2 size(layout.panelW, layout.topH);
    ImGui::PushStyleColor(ImGuiCol_ChildBg, Col::Panel);
    // This outer child does not scroll, which keeps the title in place while the inner one moves
    // the body.
    ImGui::BeginChild("##project_panel", size, false, ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
    // BeginChild has already used the colour; popping it here keeps it from the inner child and
    // the popups.
    ImGui::PopStyleColor();
    const ImVec2 p0 = ImGui::GetWindowPos();
    const float pad = 0.6f * F;
    ImGui::GetWindowDrawList()->AddText(ImVec2(p0.x + pad, p0.y + pad * 0.7f), Col::TextMid, "PROJECT");
    const float listTop = pad * 0.7f + F * 1.6f;
    ImGui::SetCursorPos(ImVec2(pad, listTop));
    // At least 1 pixel each way, because ImGui reads a size of 0 as all the room left and a
    // negative one as a distance from the far edge.
    ImGui::BeginChild("##projectscroll", ImVec2(std::max(1.0f, size.x - pad), std::max(1.0f, size.y - listTop)), false);
    const float width = ImGui::GetContentRegionAvail().x - ImGui::GetStyle().ScrollbarSize - pad * 0.5f;
    DrawProjectSettingsBody(std::max(width, 60.0f), F);
    // ImGui wants EndChild after each BeginChild whatever that returned, so the result is not
    // tested.
    ImGui::EndChild();
    ImGui::EndChild();
}

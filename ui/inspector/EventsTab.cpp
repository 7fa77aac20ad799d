// [SECTION] view choice and geometry
// [SECTION] views
// [SECTION] the tab
#include "ui/inspector/EventsTab.h"
#include "ui/inspector/PinsButton.h"

#include "model/Engine.h"
#include "model/Timecode.h"
#include "model/UIState.h"
#include "ui/widgets/CommandServices.h"
#include "ui/inspector/BatchView.h"
#include "ui/inspector/BedLayersCard.h"
#include "ui/inspector/BottomRow.h"
#include "ui/inspector/ClipFileRow.h"
#include "ui/inspector/EventEQUI.h"
#include "ui/inspector/FindActions.h"
#include "ui/inspector/EventList.h"
#include "ui/inspector/InspectorRows.h"
#include "ui/inspector/MaterialPanel.h"
#include "ui/inspector/Panner.h"
#include "ui/inspector/RecipesPanel.h"
#include "ui/inspector/ScatterStage.h"
#include "ui/inspector/ToolColumn.h"
#include "ui/inspector/ToolFileButton.h"
#include "ui/widgets/CapMaterial.h"
#include "ui/widgets/Palette.h"
#include "ui/widgets/UILayout.h"

#include <imgui.h>

#include <algorithm>
#include <cmath>

// Draws one frame of the Events tab: the inspector child first, then on the same line either the
// material panel or the event list. DrawEventsTab clears g_inspectorFrame, picks a view from the
// selection and hands it metrics worked out from the layout; what was drawn is noted in
// g_inspectorFrame along the way. Views place their rows in content coordinates and convert to
// screen coordinates where they paint on a draw list directly. The single view holds an event
// index, not a lasting reference, and checks it again between steps.
InspectorFrame g_inspectorFrame;

// [SECTION] view choice and geometry

InspectorView ChooseInspectorView(const std::set<int32_t>& selection, int32_t anchor, size_t eventCount)
{
    // The number selected alone decides Batch. For Single the anchor must be in range but need not
    // be the selected index: {3} with anchor 1 shows event 1, and with anchor 7 of 5 events shows
    // Empty.
    if (selection.size() >= 2)
        return InspectorView::Batch;
    if (selection.size() == 1 && anchor >= 0 && (size_t)anchor < eventCount)
        return InspectorView::Single;
    return InspectorView::Empty;
}

InspectorMetrics InspectorMetricsFor(float layoutUnit, float inspectorWidth, float buttonSize)
{
    InspectorMetrics m;
    // The pad stops shrinking at 10: a unit of 20 gives pad 12 and gap 7.2, a unit of 10 still
    // gives pad 10 and gap 6.
    m.pad = std::max(10.0f, 0.6f * layoutUnit);
    m.contentWidth = inspectorWidth - 2.0f * m.pad;
    m.gap = 0.6f * m.pad;
    m.bs = buttonSize;
    return m;
}

InspectorLanes InspectorLaneGeometry(const InspectorMetrics& m, float panelHeight, float y1, float y2,
                                     bool crossfadeRow, bool scatter, float frameHeight)
{
    InspectorLanes g;
    g.reserve = crossfadeRow ? m.bs + m.gap : 0.0f;
    // A Bed has no row between y1 and y2, so they are equal, and the first term keeps one button
    // height free above the lanes.
    g.top = std::max(y1 + m.bs + m.gap, y2);
    g.width = m.contentWidth - m.bs - m.gap;
    // Two lanes and the gap between them share what is left above the bottom row. With pad 10, bs
    // 20, gap 6, panel 500, top 80 and no reserve, half is 378 / 2 = 189: lanes at 80 to 269 and
    // 275 to 464, bottom row at 470.
    const float half = (panelHeight - m.pad - m.bs - m.gap - g.reserve - g.top - m.gap) * 0.5f;
    const float least = g.reserve > 0.0f ? m.bs : 2.0f * m.bs + m.gap;
    // std::max with a NaN first argument returns the NaN, hence the separate test. On a short
    // panel the minimum wins and the lanes run past the panel's height.
    g.height = std::isnan(half) ? least : std::max(half, least);
    g.firstPos = ImVec2(m.pad, g.top);
    g.firstSize = ImVec2(g.width, g.height);
    g.secondPos = ImVec2(m.pad, g.top + g.height + m.gap);
    // A scatter's second lane gives up one frame height and a gap for the motion sliders, but
    // keeps at least a button's height.
    g.secondSize = ImVec2(g.width, scatter ? std::max(g.height - frameHeight - m.gap, m.bs) : g.height);
    return g;
}

// [SECTION] views

namespace {

// Uses the current window's position and scroll, so call it inside the child that owns p. Window y
// 100, scroll 30 and p.y 50 give 120.
ImVec2 InspectorContentToScreen(ImVec2 p)
{
    const ImVec2 w = ImGui::GetWindowPos();
    return ImVec2(w.x + p.x - ImGui::GetScrollX(), w.y + p.y - ImGui::GetScrollY());
}

// A Fill or Bed that follows an existing scene keeps a row for its crossfade.
bool InspectorReservesCrossfade(const SyncEvent& ev)
{
    // A negative link or one past the end of the scenes counts as no scene, so no room is
    // reserved.
    return (ev.shape == ShapeType::Fill || ev.shape == ShapeType::Bed) && ev.sceneLink >= 0 &&
           (size_t)ev.sceneLink < eng.scenes.size();
}

// Needs a valid ei on entry, which ChooseInspectorView ensures. The rows come first because their
// ends, y1 and y2, fix where the lanes start.
void DrawSingleView(int ei, const InspectorMetrics& m, float panelHeight)
{
    InspectorFrame& f = g_inspectorFrame;
    const ImGuiStyle& st = ImGui::GetStyle();
    // An open pan or EQ view takes over the middle: the keyword, clip file, tool, lane and
    // crossfade parts are all skipped, while the shape and bottom rows stay.
    const bool compact = ui.panViewOpen || ui.eqViewOpen;

    ImGui::SetCursorPos(ImVec2(m.pad, m.pad));
    const bool muted = DrawShapeRow(ei, m, compact);
    // ImGui has already added its item spacing below the row; this swaps it for the inspector's
    // gap. A row ending at 40 with spacing 4 and gap 6 gives 46.
    const float y1 = ImGui::GetCursorPosY() - st.ItemSpacing.y + m.gap;
    if (!compact) {
        // Restoring the cursor keeps the button from pushing down the next row, and with it y2.
        const ImVec2 cursor = ImGui::GetCursorPos();
        DrawRecipesButton(ei, m);
        ImGui::SetCursorPos(cursor);
    }
    // A muted event keeps only its mute button live.
    if (muted)
        ImGui::BeginDisabled();

    const ShapeType shape = Commands::Events()[(size_t)ei].shape;
    const bool hasKeywords = shape != ShapeType::Clip && shape != ShapeType::Bed;
    if (!compact && hasKeywords)
        DrawKeywordsRow(ei, m);
    if (!compact && shape == ShapeType::Clip)
        DrawClipFileRow(ei, m, panelHeight);
    const float y2 = ImGui::GetCursorPosY() - st.ItemSpacing.y + m.gap;
    if (!compact) {
        DrawToolFileButton(ei, m, y1);
        DrawToolColumn(ei, m, y1, panelHeight);
    }

    if (!compact && shape != ShapeType::Clip && Commands::ValidEvent(ei)) {
        // Looked up only after the index check, and not used once the first lane is drawn; later
        // steps go through the index again, so a changed event list cannot leave a stale reference
        // in use.
        const SyncEvent& ev = Commands::Events()[(size_t)ei];
        const bool scatter = ev.shape == ShapeType::Scatter;
        const InspectorLanes g = InspectorLaneGeometry(m, panelHeight, y1, y2, InspectorReservesCrossfade(ev), scatter,
                                                       ImGui::GetFrameHeight());
        f.lanes = g;
        f.lanesDrawn = true;
        // BeginDisabled fades widgets through the style's alpha, which colours put straight on a
        // draw list do not pick up, so these lanes are handed their own fade.
        f.laneAlpha = muted ? 0.25f : 1.0f;
        ImDrawList* dl = ImGui::GetWindowDrawList();
        const ImVec2 first = InspectorContentToScreen(g.firstPos), second = InspectorContentToScreen(g.secondPos);
        if (ev.shape == ShapeType::Scatter)
            DrawScatterStage(ev, ei, dl, first, g.firstSize, f.laneAlpha);
        else if (ev.shape == ShapeType::Bed)
            DrawBedLayersCard(ei, m, y1, g);
        else
            DrawWeightLane(ei, dl, first, g.firstSize, f.laneAlpha);
        if (Commands::ValidEvent(ei))
            f.syncMarkerX = DrawIntensityLane(ei, dl, second, g.secondSize, f.laneAlpha);
        float bottom = g.secondPos.y + g.secondSize.y;
        // The first test says room was kept for the sliders, the last that the event is still a
        // Scatter after the lanes were drawn.
        if (scatter && Commands::ValidEvent(ei) && Commands::Events()[(size_t)ei].shape == ShapeType::Scatter) {
            DrawMotionSliders(ei, g.secondPos, g.width, bottom + m.gap);
            bottom += m.gap + ImGui::GetFrameHeight();
        }
        // The content reaches below the lanes, so a short panel scrolls.
        ImGui::SetCursorPos(ImVec2(m.pad, bottom));
        ImGui::Dummy(ImVec2(1.0f, m.pad));
    }
    // With both views open, pan wins.
    if (ui.panViewOpen && Commands::ValidEvent(ei))
        DrawPanView(ei, m, panelHeight, muted);
    else if (ui.eqViewOpen && Commands::ValidEvent(ei)) {
        // The pan pad's place; the bypass takes the tool column's slot.
        const ImVec2 a = InspectorContentToScreen(ImVec2(m.pad, y1));
        // Stops left of the tool column and above the bottom row. The max keeps the area one
        // button high when the panel is too short.
        const ImVec2 b = InspectorContentToScreen(
            ImVec2(m.pad + m.contentWidth - m.bs - m.gap, std::max(panelHeight - m.pad - m.bs - m.gap, y1 + m.bs)));
        // The primary leads; the other selected events follow its edits.
        std::vector<int> sel(ui.selectedEvents.begin(), ui.selectedEvents.end());
        // The anchor may lie outside the selection; adding it makes sure the event being shown is
        // among those edited.
        if (!ui.selectedEvents.count(ei))
            sel.push_back(ei);
        EventEQUI::DrawView(ImGui::GetWindowDrawList(), a, b, sel, ei);
        EventEQUI::DrawBypass(InspectorContentToScreen(ImVec2(m.pad + m.contentWidth - m.bs, y1)), m.bs, sel);
    }
    if (!compact)
        DrawSceneCrossfadeRow(ei, m, panelHeight);
    if (Commands::ValidEvent(ei))
        DrawBottomRow(ei, m, panelHeight, muted);
    // Tests the same local as BeginDisabled did, so the pair stays balanced even if the event's
    // mute changes in between.
    if (muted)
        ImGui::EndDisabled();
}

void DrawEmptyView(float width, float height)
{
    const char* text = "No event selected";
    const ImVec2 ts = ImGui::CalcTextSize(text);
    const ImVec2 w = ImGui::GetWindowPos();
    // Rounded down to whole pixel offsets so the glyphs stay sharp: width 301 and text 120 give
    // 90, not 90.5.
    ImGui::GetWindowDrawList()->AddText(ImVec2(w.x + std::floor((width - ts.x) * 0.5f),
                                               w.y + std::floor((height - ts.y) * 0.5f)),
                                        Col::TextDim, text);
}

void DrawInspectorBackground(ImDrawList* dl, ImVec2 a, ImVec2 b)
{
    if ((Col::PanelDark >> 24) != 0)
        dl->AddRectFilled(a, b, Col::PanelDark);
    if ((Col::BorderLight >> 24) != 0) {
        const bool aa = (dl->Flags & ImDrawListFlags_AntiAliasedLines) != 0;
        const float far = aa ? 0.5f : 0.49f;
        dl->AddRect(ImVec2(a.x + 0.5f, a.y + 0.5f), ImVec2(b.x - far, b.y - far), Col::BorderLight, 0.0f, 0, 1.0f);
    }
}

// The outline that shows the inspector takes a drop: faint while a drag is
// on, strong once the pointer is inside.
void DrawInspectorDropHighlight(ImDrawList* dl, ImVec2 a, ImVec2 b)
{
    const int ei = ui.selectionAnchor;
    const bool valid = Commands::ValidEvent(ei);
    // The validity test comes before the lookup, so a negative anchor never indexes the events.
    // This kind of drag counts for a Bed only; a material drag counts for any shape.
    const bool bedDrag = ui.dropHovering && valid && Commands::Events()[(size_t)ei].shape == ShapeType::Bed;
    const ImGuiPayload* payload = ImGui::GetDragDropPayload();
    const bool materialDrag = valid && payload && payload->IsDataType("MATERIAL_FILE");
    if (!bedDrag && !materialDrag)
        return;
    bool inside = ui.bedDropHover;
    if (materialDrag) {
        // The rectangle is tested by hand because the drop button is submitted only later in the
        // frame. The padding matches ImGui's own hover test, and the right and bottom edges count
        // as outside.
        const ImVec2 pad = ImGui::GetStyle().TouchExtraPadding, mp = ImGui::GetIO().MousePos;
        inside = inside || (mp.x >= a.x - pad.x && mp.x < b.x + pad.x && mp.y >= a.y - pad.y && mp.y < b.y + pad.y);
    }
    const int alpha = inside ? 0xB4 : 0x46;
    const bool aa = (dl->Flags & ImDrawListFlags_AntiAliasedLines) != 0;
    const float far = aa ? 0.5f : 0.49f;
    dl->AddRect(ImVec2(a.x + 3.5f, a.y + 3.5f), ImVec2(b.x - 3.0f - far, b.y - 3.0f - far),
                Col::WithAlpha(Col::Accent, alpha), 6.0f, 0, 2.0f);
    g_inspectorFrame.dropHighlight = true;
    g_inspectorFrame.dropAlpha = alpha;
}

// While a library sound is dragged, the whole inspector takes it for the
// anchor event; without one there is nothing to apply it to.
void DrawInspectorMaterialDrop(float width, float height)
{
    const ImGuiPayload* payload = ImGui::GetDragDropPayload();
    if (!Commands::ValidEvent(ui.selectionAnchor) || !payload || !payload->IsDataType("MATERIAL_FILE"))
        return;
    ImGui::SetCursorPos(ImVec2(0, 0));
    // Exists only during a material drag, so at other times it cannot take clicks meant for the
    // controls beneath.
    ImGui::InvisibleButton("##matdrop", ImVec2(width, height));
    g_inspectorFrame.materialTarget = true;
    // Hides ImGui's own target frame, since DrawInspectorDropHighlight already draws the outline.
    ImGui::PushStyleColor(ImGuiCol_DragDropTarget, 0);
    if (ImGui::BeginDragDropTarget()) {
        // Without extra flags this returns a payload only on release, so the action runs once per
        // drop. The payload's data is not read; the sound comes from g_findDragHit.
        if (ImGui::AcceptDragDropPayload("MATERIAL_FILE"))
            FindActOn(g_findDragHit);
        ImGui::EndDragDropTarget();
    }
    ImGui::PopStyleColor();
}

} // namespace

// [SECTION] the tab

void DrawEventsTab(ImDrawList* drawList, const UILayout& layout)
{
    InspectorFrame& f = g_inspectorFrame;
    f = InspectorFrame();
    BeginPinsFrame();
    // ImGui reads a child size of zero as "fill the remaining space", so a collapsed layout is
    // held at 1.
    const float width = std::max(layout.panelHalfW, 1.0f), height = std::max(layout.topH, 1.0f);

    // An export holds the session: the inspector is inert, the list is not.
    const bool inert = ui.exportRunning;
    if (inert)
        ImGui::BeginDisabled();
    ImGui::BeginChild("##inspector", ImVec2(width, height), false,
                      ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
    // Both globals are put back once the scroll child ends, so the panel on the right is drawn
    // with the caller's values.
    const bool savedCap = g_capMaterial;
    const ImU32 savedSurface = g_capSurface;
    g_frameHook = CapMaterialFrame;
    g_capMaterial = true;
    g_capSurface = Col::PanelDark;

    const ImVec2 a = ImGui::GetWindowPos(), b(a.x + width, a.y + height);
    ImDrawList* dl = drawList ? drawList : ImGui::GetWindowDrawList();
    DrawInspectorBackground(dl, a, b);
    DrawInspectorDropHighlight(dl, a, b);

    ImGui::SetCursorPos(ImVec2(0, 0));
    // Only this inner child scrolls; the background and drop outline are placed from the outer one
    // and stay still.
    ImGui::BeginChild("##inspscroll", ImVec2(width, height), false, 0);
    f.origin = ImVec2(ImGui::GetWindowPos().x - ImGui::GetScrollX(), ImGui::GetWindowPos().y - ImGui::GetScrollY());
    f.view = ChooseInspectorView(ui.selectedEvents, ui.selectionAnchor, Commands::Events().size());
    if (ui.smallFont)
        ImGui::PushFont(ui.smallFont);
    // The frame height follows the current font, so this has to come after the small font is
    // pushed.
    f.metrics = InspectorMetricsFor(layout.fontSize, width, ImGui::GetFrameHeight());
    switch (f.view) {
    case InspectorView::Single: DrawSingleView(ui.selectionAnchor, f.metrics, height); break;
    case InspectorView::Batch: DrawBatchView(f.metrics, height); break;
    case InspectorView::Empty: DrawEmptyView(width, height); break;
    }
    if (ui.smallFont)
        ImGui::PopFont();
    // Refers to the current window, so it must be read before EndChild.
    f.scrollMaxY = ImGui::GetScrollMaxY();
    ImGui::EndChild();
    g_capMaterial = savedCap;
    g_capSurface = savedSurface;
    // Runs between the two EndChild calls so the drop button belongs to the outer child and covers
    // it whole, whatever the scroll.
    DrawInspectorMaterialDrop(width, height);
    ImGui::EndChild();
    if (inert)
        ImGui::EndDisabled();
    f.drawn = true;

    ImGui::SameLine(0.0f, 0.0f);
    if (ui.findOpen) {
        // The list is not drawn in this branch; clearing its record keeps the previous frame's
        // rows from being reported as current.
        g_eventListFrame = EventListFrame();
        DrawMaterialPanel(drawList, layout.panelRestW, height);
        return;
    }
    // Hidden: no click may give the keyboard to the face.
    g_materialRectMin[0] = g_materialRectMin[1] = 0.0f;
    // A maximum below the minimum makes a rectangle that contains no point.
    g_materialRectMax[0] = g_materialRectMax[1] = -1.0f;
    DrawEventList(layout.panelRestW, height, layout.fontSize);
}

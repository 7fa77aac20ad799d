// [SECTION] numbers and edits
// [SECTION] chips
// [SECTION] the lane
#include "ui/inspector/InspectorRows.h"
#include "ui/inspector/BedLayersCard.h"

#include "model/EditCommands.h"
#include "model/Engine.h"
#include "model/GeneratorServices.h"
#include "model/ShapeSwitch.h"
#include "model/UIState.h"
#include "model/Undo.h"
#include "picture/VideoPlayer.h"
#include "ui/events/CurveEditor.h"
#include "ui/events/DragUndo.h"
#include "ui/widgets/CapMaterial.h"
#include "ui/widgets/CommandServices.h"
#include "ui/widgets/Palette.h"
#include "ui/widgets/Surfaces.h"
#include "ui/widgets/TextFit.h"

#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

// The event whose sync point is dragged (-1 none), and the Scatter whose lane
// is edited with the button down (-1 none): one gesture each at a time.
int s_draggingSyncEvent = -1;
int s_scLaneEditing = -1;

// Listed from left to right. The lane passes them on reversed, because chips are laid out from the
// right edge.
const ShapeType kFigShapes[] = {ShapeType::Spot, ShapeType::Bloom, ShapeType::Contour};
const ShapeType kGrdShapes[] = {ShapeType::Fill, ShapeType::Bed};
// Indexed by the value of IntensityMode.
const char* const kScModes[] = {"Arc", "Flat", "Drawn"};

// Starts at 0, so a curve with no positive value has a peak of 0.
float IntensityPeak(const Curve& c)
{
    float peak = 0.0f;
    for (float v : c)
        if (v > peak) // NaN never raises it
            peak = v;
    return peak;
}

// Moves a Scatter's time back to its start and drops the sync offset, so
// the event keeps its place when its curve stops following the peak.
void IntensityLaneDropSync(SyncEvent& ev)
{
    // The start is time less syncOffset, so the time must move before the offset is cleared. An
    // event at 10.0 with offset 0.5 becomes one at 9.5 with offset 0, and still starts at 9.5.
    ev.time -= ev.syncOffset;
    ev.syncOffset = 0.0f;
}

} // namespace

// The undo gesture is ended only if a sync drag had armed it. Clearing the Scatter index also
// drops its pending simulation, since after an undo that index may name another event.
void ResetInspectorDrags()
{
    if (s_draggingSyncEvent >= 0)
        DragUndoEnd();
    s_draggingSyncEvent = -1;
    s_scLaneEditing = -1;
    ResetBedCardDrag();
}

// [SECTION] numbers and edits

float DraggedIntensityScale(float scale, float d, float h)
{
    // A drag over the full lane height is worth 2.0. With scale 1.0, d = -30 and h = 120 the
    // result is 1.5. The height is taken as at least 1 so the division holds.
    const float v = scale - 2.0f * d / std::max(h, 1.0f);
    return std::isnan(v) ? 0.0f : std::clamp(v, 0.0f, 2.0f);
}

float ScatterRate(float v)
{
    v = std::isnan(v) ? 0.0f : std::clamp(v, 0.0f, 1.0f);
    // Zero gives exactly 0, 0.5 gives (9 - 1) x 12.5 = 100 and 1 gives 80 x 12.5 = 1000 sounds per
    // second, so the lower half of the lane resolves slow rates finely.
    return (std::pow(81.0f, v) - 1.0f) * 12.5f;
}

float ScatterPeakRate(const Curve& intensity, float scale)
{
    const float v = IntensityPeak(intensity) * scale;
    return ScatterRate(std::isnan(v) ? 0.0f : std::clamp(v, 0.0f, 1.0f));
}

// A peak of 0.8 gives 0.625. A peak of 0.1 would need 5 and stops at 2, so it reaches only 0.2. A
// practically empty curve is treated as peak 1 to avoid dividing by zero, which gives 0.5.
float ScatterScaleForPeak(const Curve& intensity)
{
    float peak = IntensityPeak(intensity);
    if (peak <= 0.0001f)
        peak = 1.0f;
    return std::min(2.0f, 0.5f / peak);
}

void SetScatterIntensityMode(int ei, int mode)
{
    // The refusals come before PushUndo, so clicking the current mode leaves no undo step.
    if (!Commands::ValidEvent(ei) || mode < 0 || mode > 2 || Commands::Events()[(size_t)ei].shape != ShapeType::Scatter ||
        (int)Commands::Events()[(size_t)ei].intensityMode == mode)
        return;
    PushUndo();
    {
        // The guard covers the writes to the curve and its fields and ends before the simulation
        // is started.
        CurveWriteGuard curves;
        SyncEvent& ev = eng.events[(size_t)ei];
        ev.intensityMode = (IntensityMode)mode;
        if (mode == 0) {
            // An arc needs its peak strictly inside the event, so an offset of 0, of the full
            // duration or NaN moves to the middle: 2 s for a 4 s event. This is settled before the
            // rebuild.
            if (!(ev.syncOffset > 0.0f && ev.syncOffset < ev.duration))
                ev.syncOffset = 0.5f * ev.duration;
            ev.RebuildFromShape();
            ev.intensityScale = 0.5f;
        } else if (mode == 1) {
            // A level of 0.5 at scale 1 is a steady 100 sounds per second.
            ev.intensity.fill(0.5f);
            ev.intensityScale = 1.0f;
            IntensityLaneDropSync(ev);
        } else {
            // The curve and its scale stay as they are; only the time anchor moves to the start.
            IntensityLaneDropSync(ev);
        }
    }
    ScatterAfterPhysicsEdit(ei);
}

void ResetIntensityScale(int ei)
{
    if (!Commands::ValidEvent(ei))
        return;
    if (Commands::Events()[(size_t)ei].shape == ShapeType::Scatter) {
        PushUndo();
        SyncEvent& ev = eng.events[(size_t)ei];
        ev.intensityScale = ScatterScaleForPeak(ev.intensity);
        ScatterAfterPhysicsEdit(ei);
        return;
    }
    // Writes and marks the project only on a real change, so repeating the double-click has no
    // effect.
    if (Commands::Events()[(size_t)ei].intensityScale != 1.0f) {
        eng.events[(size_t)ei].intensityScale = 1.0f;
        ui.projectModified = true;
    }
}

// [SECTION] chips

namespace {

// Lives for one frame: the layout step fills it before the curve is handled, and the drawing and
// click loops read it afterwards.
struct IntensityChip {
    ImVec2 min, max;
    const char* label = "";
    int value = 0; // the shape or mode it stands for
    bool hovered = false;
    bool clicked = false;
};

// Lays chips out from the right edge leftwards, each an invisible button.
int LayIntensityChips(ImVec2 pos, float width, const char* const* labels, const int* values, int count,
                      const char* idFormat, IntensityChip* out, bool* anyHovered)
{
    // The first label ends up rightmost. With pos.x 0, width 200 and labels 20 px wide, the chips
    // span 168 to 194 and then 140 to 166, leaving 2 px between them.
    float x = pos.x + width - 4.0f;
    const float textH = ImGui::GetTextLineHeight();
    for (int k = 0; k < count; k++) {
        IntensityChip& c = out[k];
        c.label = labels[k];
        c.value = values[k];
        const float w = std::ceil(ImGui::CalcTextSize(c.label).x);
        x -= w + 8.0f;
        c.min = ImVec2(x, pos.y + 2.0f);
        c.max = ImVec2(x + w + 6.0f, pos.y + 3.0f + textH);
        char id[32];
        // The id comes from the value and not from the position, so it stays with its shape or
        // mode.
        std::snprintf(id, sizeof(id), idFormat, c.value);
        ImGui::SetCursorScreenPos(c.min);
        c.clicked = SafeInvisibleButton(id, ImVec2(c.max.x - c.min.x, c.max.y - c.min.y));
        // A chip held down still counts as hovered when the mouse slides off it, which keeps the
        // curve from taking over the drag.
        c.hovered = ImGui::IsItemHovered() || ImGui::IsItemActive();
        // Only ever raised here; the caller starts it at false.
        if (c.hovered)
            *anyHovered = true;
    }
    return count;
}

void DrawIntensityChips(ImDrawList* dl, const IntensityChip* chips, int count, int current)
{
    for (int k = count - 1; k >= 0; k--) {
        const IntensityChip& c = chips[k];
        const bool on = c.value == current;
        // The panel-coloured backing dims the curve under the label. The lighter tint for a
        // current or hovered chip goes over it.
        dl->AddRectFilled(c.min, c.max, Col::WithAlpha(Col::Panel, on || c.hovered ? 0xEB : 0xBE), 3.0f);
        if (on || c.hovered)
            dl->AddRectFilled(c.min, c.max, Col::WithAlpha(Col::Text, on ? 0x1E : 0x10), 3.0f);
        dl->AddText(ImVec2(c.min.x + 3.0f, c.min.y + 0.5f), on ? Col::Text : Col::WithAlpha(Col::TextDim, 0xC8),
                    c.label);
    }
}

} // namespace

// [SECTION] the lane

float DrawIntensityLane(int ei, ImDrawList* dl, ImVec2 pos, ImVec2 size, float alpha)
{
    // The order of the steps matters. Chip buttons are laid before the curve so they get the
    // mouse, yet chips and marker are drawn after it so they lie on top. A change of shape waits
    // until the very end because the steps between rely on the shape read here.
    if (!Commands::ValidEvent(ei))
        return 0.0f;
    const ImGuiIO& io = ImGui::GetIO();
    // Checked whatever event is shown, because the button may have been released while the dragged
    // event's lane was not drawn. It closes the undo gesture armed at the press.
    if (s_draggingSyncEvent >= 0 && !ImGui::IsMouseDown(ImGuiMouseButton_Left)) {
        s_draggingSyncEvent = -1;
        DragUndoEnd();
    }

    const SyncEvent& ev0 = Commands::Events()[(size_t)ei];
    const ShapeType shape = ev0.shape;
    const bool muted = ev0.muted;
    const bool fig = shape == ShapeType::Spot || shape == ShapeType::Bloom || shape == ShapeType::Contour;
    const bool grd = shape == ShapeType::Fill || shape == ShapeType::Bed;
    const bool scatter = shape == ShapeType::Scatter;

    // 1-2. Chips, laid out now so they win the hover over the curve.
    bool chipsHovered = false;
    IntensityChip family[3], modes[3];
    int familyCount = 0, modeCount = 0;
    if (!muted && (fig || grd)) {
        const char* labels[3];
        int values[3];
        const int n = fig ? 3 : 2;
        for (int k = 0; k < n; k++) {
            const ShapeType s = fig ? kFigShapes[n - 1 - k] : kGrdShapes[n - 1 - k];
            labels[k] = kShapeNames[(int)s];
            values[k] = (int)s;
        }
        familyCount = LayIntensityChips(pos, size.x, labels, values, n, "##famshape%d", family, &chipsHovered);
    }
    if (!muted && scatter) {
        // Reversed for the layout from the right, so the chips read Arc, Flat, Drawn.
        const int values[3] = {2, 1, 0};
        const char* labels[3] = {kScModes[2], kScModes[1], kScModes[0]};
        modeCount = LayIntensityChips(pos, size.x, labels, values, 3, "##scmode%d", modes, &chipsHovered);
    }

    // 3. The sync point.
    const CurvePlot plot = CurvePlotRect(pos, size);
    const float plotW = std::max(1.0f, plot.max.x - plot.min.x);
    // The minimum duration also protects the division below.
    const bool hasSync = ev0.intensityMode == IntensityMode::FollowsPeak && ev0.duration > 0.001f;
    float syncX = 0.0f;
    bool syncHovered = false;
    if (hasSync) {
        // An offset of 0.5 s in a 2 s event lies a quarter of the way along the plot. NaN goes to
        // the left edge.
        const float u = ev0.syncOffset / ev0.duration;
        syncX = plot.min.x + plotW * (std::isnan(u) ? 0.0f : u);
        // The marker can be grabbed less than 6 px to either side over the full lane height,
        // except where a chip is hovered.
        syncHovered = !chipsHovered && std::fabs(io.MousePos.x - syncX) < 6.0f && io.MousePos.y >= pos.y &&
                      io.MousePos.y < pos.y + size.y &&
                      ImGui::IsWindowHovered(ImGuiHoveredFlags_AllowWhenBlockedByActiveItem);
    }
    const bool syncDragged = s_draggingSyncEvent == ei;

    // 4. The curve.
    if (grd && ev0.intensityMode != IntensityMode::Drawn)
        eng.events[(size_t)ei].intensityMode = IntensityMode::Drawn;
    // Without a drag pointer the curve reports no vertical drag, so pressing a chip or the marker
    // does not scale it as well. Fill and Bed have just been set to Drawn, so only chips hold them
    // back.
    const bool withhold = chipsHovered || (!grd && (syncHovered || syncDragged));
    float drag = 0.0f;
    const float scale = Commands::Events()[(size_t)ei].intensityScale;
    const bool painted = EditableCurve("##cI", eng.events[(size_t)ei].intensity, Col::Intensity, dl, fig, false, pos,
                                       size, 0.0f, scale, alpha, withhold ? nullptr : &drag, nullptr, 0, true);
    // Refers to the last item submitted, so it must follow the curve before another item is added.
    const bool laneHovered = ImGui::IsItemHovered();
    const bool doubleClicked = laneHovered && ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left) && !syncDragged;
    if (scatter && painted) {
        SyncEvent& ev = eng.events[(size_t)ei];
        // Tests the mode before it is overwritten: only a curve that was following the peak still
        // has an offset to drop.
        if (ev.intensityMode == IntensityMode::FollowsPeak)
            IntensityLaneDropSync(ev);
        ev.intensityMode = IntensityMode::Drawn;
    }

    // 5. A Scatter's rates.
    if (scatter) {
        const SyncEvent& ev = Commands::Events()[(size_t)ei];
        if (laneHovered && !chipsHovered)
            ThemedTooltip("Peak %.0f/s", ScatterPeakRate(ev.intensity, ev.intensityScale));
        const float fs = ImGui::GetFontSize();
        const float ph = plot.max.y - plot.min.y;
        // Each position is 1 less the curve value that ScatterRate turns into the rate. For 10 per
        // second 81^v must be 1.8, so v is about 0.134 and the mark sits at 0.866 from the top.
        const struct {
            const char* text;
            float at;
        } marks[] = {{"1000/s", 0.0f}, {"100/s", 0.5f}, {"10/s", 0.866f}};
        const ImU32 c = Col::WithAlpha(Col::Text, (int)(80.0f * alpha));
        for (const auto& mk : marks) {
            float y = plot.min.y + mk.at * ph - 0.5f * fs;
            // Keeps the text 2 px inside the lane; in a very low lane the upper limit wins.
            y = std::max(pos.y + 2.0f, std::min(y, pos.y + size.y - fs - 2.0f));
            dl->AddText(ImVec2(pos.x + 5.0f, y), c, mk.text);
        }
    }

    // 6. The vertical drag scales the curve.
    if (drag != 0.0f) {
        SyncEvent& ev = eng.events[(size_t)ei];
        // Applied to the current scale on each frame of the drag, so a scale stopped at 0 or 2
        // responds as soon as the mouse turns back.
        ev.intensityScale = DraggedIntensityScale(ev.intensityScale, drag, size.y);
        if (fig)
            ev.locked = false;
        ui.projectModified = true;
    }
    // 7.
    if (doubleClicked)
        ResetIntensityScale(ei);
    // 8. Playback follows a Fill's or Bed's scale without a rebuild.
    if (grd)
        PushIntensityGainToCache(ei);

    // 9. Family chips.
    int chosenShape = -1;
    // The choice is only noted here and carried out at the end of the function.
    if (familyCount > 0) {
        const int current = (int)Commands::Events()[(size_t)ei].shape;
        DrawIntensityChips(dl, family, familyCount, current);
        for (int k = 0; k < familyCount; k++)
            if (family[k].clicked && family[k].value != current)
                chosenShape = family[k].value;
    }
    if (chipsHovered)
        ImGui::SetMouseCursor(ImGuiMouseCursor_Arrow);

    // 10. The sync point's handle: press, drag, drawing.
    if (hasSync && Commands::ValidEvent(ei)) {
        // A new drag cannot start with Alt held, on a muted event or during blocking work.
        const bool mayPress = syncHovered && !io.KeyAlt && !muted && !BlockingWorkRuns();
        if (mayPress) {
            ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeEW);
            if (ImGui::IsMouseClicked(ImGuiMouseButton_Left)) {
                // Arming happens at the press, while DragUndoBeforeChange is reached only when the
                // offset differs.
                DragUndoArm();
                s_draggingSyncEvent = ei;
            }
        }
        if (s_draggingSyncEvent == ei) {
            ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeEW);
            float t = (io.MousePos.x - plot.min.x) / plotW;
            // Clamped so the offset stays between 0 and the duration even with the mouse outside
            // the lane. A quarter of the way along a 4 s event gives 1 s.
            t = std::isnan(t) ? 0.0f : std::clamp(t, 0.0f, 1.0f);
            const SyncEvent& ev = Commands::Events()[(size_t)ei];
            const float offset = ev.duration * t;
            if (offset != ev.syncOffset) {
                DragUndoBeforeChange();
                {
                    CurveWriteGuard curves;
                    SyncEvent& e = eng.events[(size_t)ei];
                    e.syncOffset = offset;
                    // A Spot keeps its curve; other shapes are rebuilt for the new offset.
                    if (e.shape != ShapeType::Spot)
                        e.RebuildFromShape();
                }
                if (!ui.playing) {
                    // The drag leaves the event's time alone, so while stopped the playhead and
                    // picture rest on that moment and only the event's start shifts.
                    ui.playhead = Commands::Events()[(size_t)ei].time;
                    if (video.loaded)
                        VideoSeek(video, ui.playhead);
                }
            }
        }
        // Worked out again after the drag, so the marker is drawn at this frame's offset and not
        // the previous one.
        const SyncEvent& ev = Commands::Events()[(size_t)ei];
        const float u = ev.duration > 0.0f ? ev.syncOffset / ev.duration : 0.0f;
        syncX = plot.min.x + plotW * (std::isnan(u) ? 0.0f : u);
    }
    ImVec2 innerMin, innerMax;
    RecessContentRect(SnapPx(pos), SnapPx(ImVec2(pos.x + size.x, pos.y + size.y)), &innerMin, &innerMax);
    // Drawn after the curve and before the marker, which stays on top.
    DrawRecessOver(dl, innerMin, innerMax, false);
    if (hasSync) {
        const float px = DevicePixel();
        // Muted is tested first, so a muted event's marker stays dim even under the mouse.
        const ImU32 c = muted ? Col::WithAlpha(Col::TextDim, 0x28)
                        : (syncHovered || s_draggingSyncEvent == ei) ? Col::MarkerSel
                                                                      : Col::MarkerCol;
        dl->AddRectFilled(ImVec2(syncX - 1.0f, pos.y + px), ImVec2(syncX + 1.0f, pos.y + size.y - px), c);
        dl->AddTriangleFilled(ImVec2(syncX - 4.0f, pos.y), ImVec2(syncX + 4.0f, pos.y), ImVec2(syncX, pos.y + 5.0f), c);
    }

    // 11. Scatter mode chips.
    if (modeCount > 0 && Commands::ValidEvent(ei)) {
        DrawIntensityChips(dl, modes, modeCount, (int)Commands::Events()[(size_t)ei].intensityMode);
        for (int k = 0; k < modeCount; k++)
            if (modes[k].clicked)
                SetScatterIntensityMode(ei, modes[k].value);
    }

    // 12. A Scatter is simulated again once per gesture, at the release.
    if (ImGui::IsMouseDown(ImGuiMouseButton_Left)) {
        // Remembers the event while the button is down; the costly simulation is left to the
        // release.
        if (scatter && (drag != 0.0f || painted || s_draggingSyncEvent == ei))
            s_scLaneEditing = ei;
    } else if (s_scLaneEditing >= 0) {
        // The stored index is used and not ei, since another event may be shown by the time of the
        // release.
        const int edited = s_scLaneEditing;
        s_scLaneEditing = -1;
        ScatterAfterPhysicsEdit(edited);
    }

    // Comes last, because changing the shape would invalidate what the steps above worked out for
    // the old one.
    if (chosenShape >= 0)
        ChangeEventShape(ei, (ShapeType)chosenShape, true, false);
    return hasSync ? syncX : 0.0f;
}

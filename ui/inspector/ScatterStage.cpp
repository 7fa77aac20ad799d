/*
 * Draws the scatter stage of the inspector, a side view of the live simulation with voice and
 * attack buttons on top and a draggable weight column at its left. Each draw resets
 * g_scatterStageFrame, ticks the shared preview, then paints its fading and current runs, flashes
 * and clock mark, and records the resulting geometry and counts in that frame struct. Edits come
 * after the drawing that uses the event: button clicks push an undo step and change the event at
 * once, while a weight drag writes the curve as it moves and asks for a build on release.
 */
#include "ui/inspector/ScatterStage.h"

#include "model/EditCommands.h"
#include "model/Engine.h"
#include "model/GeneratorServices.h"
#include "model/MainWindowHooks.h"
#include "model/UIState.h"
#include "model/Undo.h"
#include "ui/events/DragUndo.h"
#include "ui/events/WeightCoverage.h"
#include "ui/events/CurveLane.h"
#include "ui/widgets/CommandServices.h"
#include "ui/widgets/Palette.h"
#include "ui/widgets/Surfaces.h"
#include "ui/widgets/WeightColors.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>

ScatterStageFrame g_scatterStageFrame;

// The stored value is clamped because it indexes the label and tooltip tables. Stepping starts
// from the value shown, so a stored 7 shows as 2 and goes on to 0.
int ScatterAttackShown(int stored) { return std::clamp(stored, 0, 2); }
int ScatterAttackNext(int stored) { return (ScatterAttackShown(stored) + 1) % 3; }

// Size grows with about the cube root of mass, and a lower float control makes it larger. Mass 1
// at float control 0 gives 3.6 pixels up to 1.5 units deep and 0.775 * 3.6 = 2.79 at depth 7.5.
// The cap of 4.5 applies before perspective, the floor of 0.8 after it. Negative mass counts as 0,
// since a fractional power of it would be NaN.
float ScatterParticleRadius(float depth, float mass, float floatControl)
{
    const float s = ScatterPerspective(depth);
    const float f = 1.0f + 2.6f * (1.0f - floatControl);
    return std::max(0.8f, (0.45f * s + 0.55f) * std::min(4.5f, std::pow(std::max(mass, 0.0f), 0.33f) * f));
}

// A whole particle at the front gets 230 and at depth 7.5 gets 0.7 * 230 = 161; fragments start
// from 150. The result is not clamped here, so callers pass it through StageAlpha.
float ScatterParticleAlpha(float depth, bool fragment, float fadeIn)
{
    return (0.6f * ScatterPerspective(depth) + 0.4f) * (fragment ? 150.0f : 230.0f) * fadeIn;
}

// The ring widens as its energy fades: with radius 10 it is 5.5 at energy 1 and 14.5 at energy
// 0.1. A result of -1 means that there is no ring to draw.
float ScatterFlashRingRadius(float energy, float radius)
{
    const float r = (1.6f - energy) * radius;
    return r >= 0.5f ? r - 0.5f : -1.0f;
}

namespace {

// The finite test comes first because converting NaN to int is undefined behaviour.
int StageAlpha(float a) { return std::isfinite(a) ? (int)std::clamp(a, 0.0f, 255.0f) : 0; }

ImU32 StageFrameColour()
{
    const ImU32 c = Col::FrameHover;
    // Each channel is capped at 215 before 40 is added, so the sum stops at 255 and cannot carry
    // into the neighbouring channel: 100 becomes 140 and 230 becomes 255. Alpha is kept as it is.
    auto ch = [c](int shift) { return (ImU32)(std::min<int>((int)((c >> shift) & 0xFF), 215) + 40) << shift; };
    return ch(IM_COL32_R_SHIFT) | ch(IM_COL32_G_SHIFT) | ch(IM_COL32_B_SHIFT) | (c & IM_COL32_A_MASK);
}

// A small pressable box at a screen rectangle; the cursor is put back.
bool StageButton(const char* id, ImVec2 min, ImVec2 max, bool* hovered, bool* held = nullptr)
{
    const ImVec2 saved = ImGui::GetCursorScreenPos();
    ImGui::SetCursorScreenPos(min);
    // Dear ImGui does not accept an invisible button of zero size, hence the minimum of one pixel.
    // The hover and active queries refer to the last submitted item, so they must follow it before
    // another item is added.
    const bool pressed = ImGui::InvisibleButton(id, ImVec2(std::max(1.0f, max.x - min.x), std::max(1.0f, max.y - min.y)));
    *hovered = ImGui::IsItemHovered();
    if (held)
        *held = ImGui::IsItemActive();
    ImGui::SetCursorScreenPos(saved);
    return pressed;
}

void StageDisc(ImDrawList* dl, ImVec2 c, float r, ImU32 colour)
{
    // Skips non-finite geometry, so a bad simulation value costs one disc and puts no NaN vertices
    // in the draw list.
    if (std::isfinite(c.x) && std::isfinite(c.y) && std::isfinite(r))
        dl->AddCircleFilled(c, r, colour, 8);
}

void DrawStageFlashes(ImDrawList* dl, const std::vector<ScatterPreviewFlash>& flashes, bool swarm, float left,
                      float ground, float xs, float hs, ImU32 weight, float opacity, int& rings)
{
    for (const ScatterPreviewFlash& f : flashes) {
        // Simulation height grows upwards and screen y downwards, so height is subtracted from the
        // ground line.
        const ImVec2 c(left + f.x * xs, ground - f.height * hs);
        if (swarm) {
            const float r = 1.5f + 1.5f * f.energy;
            if (r >= 0.5f)
                StageDisc(dl, c, r, Col::WithAlpha(weight, StageAlpha(255.0f * f.energy * opacity)));
        }
        const float ring = ScatterFlashRingRadius(f.energy, f.radius);
        if (ring < 0.0f)
            continue;
        const ImU32 col = Col::WithAlpha(Col::Accent, StageAlpha(200.0f * f.energy * opacity));
        if (ring < 0.5f) {
            dl->AddRectFilled(c, ImVec2(c.x + 1.0f, c.y + 1.0f), col);
        } else {
            ImVec2 pts[12];
            // The ring is a closed polygon of 12 points, 30 degrees apart.
            for (int i = 0; i < 12; i++) {
                const float a = 2.0f * std::numbers::pi_v<float> * (float)i / 12.0f;
                pts[i] = ImVec2(c.x + std::cos(a) * ring, c.y + std::sin(a) * ring);
            }
            dl->AddPolyline(pts, 12, col, ImDrawFlags_Closed, 1.2f);
        }
        rings++;
    }
}

void DrawStageControls(const SyncEvent& event, int ei, ImDrawList* dl, ImVec2 sMin, ImVec2 sMax, float opacity)
{
    ScatterStageFrame& fr = g_scatterStageFrame;
    const char* voices[2] = {"Fall", "Swarm"};
    // Any non-zero stored voice shows as Swarm.
    const int voice = event.scatterVoice != 0 ? 1 : 0;
    float x = sMin.x + 4.0f;
    int clicked = -1;
    for (int i = 0; i < 2; i++) {
        // Each box is its label plus 4 pixels of padding at either side, and the next one starts 2
        // pixels after it, so the layout follows the font.
        const ImVec2 ts = ImGui::CalcTextSize(voices[i]);
        const ImVec2 bMin(x, sMin.y + 3.0f), bMax(x + ts.x + 8.0f, sMin.y + 3.0f + ts.y + 4.0f);
        fr.voiceMin[i] = bMin;
        fr.voiceMax[i] = bMax;
        char id[16];
        snprintf(id, sizeof(id), "##scvoice%d", i);
        bool hovered = false;
        // A click on the voice already in use is ignored and leaves no undo step.
        if (StageButton(id, bMin, bMax, &hovered) && i != voice)
            clicked = i;
        const bool current = i == voice;
        if (current || hovered)
            dl->AddRectFilled(bMin, bMax, Col::WithAlpha(Col::Text, StageAlpha((current ? 30.0f : 16.0f) * opacity)),
                              3.0f);
        const ImU32 tc = current ? Col::WithAlpha(Col::Text, StageAlpha(235.0f * opacity))
                                 : Col::WithAlpha(Col::TextDim, StageAlpha(190.0f * opacity));
        dl->AddText(ImVec2(bMin.x + 4.0f, bMin.y + 2.0f), tc, voices[i]);
        x = bMax.x + 2.0f;
    }

    // Sized for the widest label, so the button keeps its place and width while clicks step
    // through the values.
    float widest = 0.0f;
    for (const char* a : kAttack)
        widest = std::max(widest, ImGui::CalcTextSize(a).x);
    const float w = widest + 8.0f;
    const ImVec2 aMin(sMax.x - 4.0f - w, sMin.y + 3.0f), aMax(sMax.x - 4.0f, sMin.y + 3.0f + ImGui::GetTextLineHeight() + 1.0f);
    fr.attackMin = aMin;
    fr.attackMax = aMax;
    bool aHovered = false;
    const bool attackClicked = StageButton("##scattack", aMin, aMax, &aHovered);
    const int shown = ScatterAttackShown(event.scatterAttack);
    dl->AddRectFilled(aMin, aMax, Col::WithAlpha(Col::Text, StageAlpha((aHovered ? 38.0f : 30.0f) * opacity)), 3.0f);
    const ImVec2 ls = ImGui::CalcTextSize(kAttack[shown]);
    dl->AddText(ImVec2(std::floor((aMin.x + aMax.x - ls.x) * 0.5f), std::floor((aMin.y + aMax.y - ls.y) * 0.5f)),
                Col::WithAlpha(Col::Text, StageAlpha(235.0f * opacity)), kAttack[shown]);
    if (aHovered)
        ImGui::SetTooltip("%s", kAttackTip[shown]);

    // Changes after drawing: `event` may be the session's own element.
    if (clicked >= 0 && !EditBlockedByWorker()) {
        // The undo step is taken before the write so that it holds the old voice. The event is
        // then reached by index through eng, since the parameter is const.
        PushUndo();
        eng.events[(size_t)ei].scatterVoice = clicked;
        ui.projectModified = true;
        ScatterAfterPhysicsEdit(ei);
    }
    if (attackClicked && !EditBlockedByWorker()) {
        PushUndo();
        eng.events[(size_t)ei].scatterAttack = ScatterAttackNext(event.scatterAttack);
        ui.projectModified = true;
        ScatterAfterPhysicsEdit(ei);
    }
}

void DrawWeightColumn(const SyncEvent& event, int ei, ImDrawList* dl, ImVec2 cMin, ImVec2 cMax, float opacity)
{
    ScatterStageFrame& fr = g_scatterStageFrame;
    // One mean weight sets both the column's colour and the height of its level.
    const float mean = Scatter::MeanWeight(event);
    const ImU32 weight = Col::WeightColor(mean);
    if (((Col::CurveBg >> IM_COL32_A_SHIFT) & 0xFF) != 0)
        dl->AddRectFilled(cMin, cMax, Col::WithAlpha(Col::CurveBg, StageAlpha((float)((Col::CurveBg >> 24) & 0xFF) * opacity)),
                          2.0f);
    const ImVec2 iMin(cMin.x + 1.0f, cMin.y + 1.0f), iMax(cMax.x - 1.0f, cMax.y - 1.0f);
    const float ih = std::max(0.0f, iMax.y - iMin.y), iw = std::max(0.0f, iMax.x - iMin.x);
    dl->PushClipRect(iMin, iMax, true);
    // The coverage may be absent or not valid; the column then shows only its level.
    if (const WeightCoverage* cov = WeightCoverageFor(event); cov && cov->valid)
        CoverageRail(dl, iMin.x + 1.0f, iMin.y, ih, std::max(3.0f, iw - 3.0f), cov->values, kCoverageBands, opacity);
    const float w = std::isnan(mean) ? 0.0f : std::clamp(mean, 0.0f, 1.0f);
    // A weight of 0.25 in a column 80 pixels high puts the level 20 pixels above the bottom. The
    // clamp keeps it 0.9 pixels, half the line's thickness, from either end, so the level stays
    // visible at 0 and 1.
    float y = iMax.y - w * ih;
    y = std::max(iMin.y + 0.9f, std::min(iMax.y - 0.9f, y));
    fr.levelY = y;
    dl->AddRectFilled(ImVec2(iMin.x, y), iMax, Col::WithAlpha(weight, StageAlpha(68.0f * opacity)));
    dl->AddLine(ImVec2(iMin.x + 0.5f, y + 0.5f), ImVec2(iMax.x + 0.5f, y + 0.5f),
                Col::WithAlpha(weight, StageAlpha(235.0f * opacity)), 1.8f);
    dl->PopClipRect();

    // Corners: the panel shows through outside the rounding.
    const ImU32 panel = Col::WithAlpha(Col::Panel, StageAlpha((float)((Col::Panel >> 24) & 0xFF) * opacity));
    const float pi = std::numbers::pi_v<float>;
    const ImVec2 corners[4] = {cMin, ImVec2(cMax.x, cMin.y), cMax, ImVec2(cMin.x, cMax.y)};
    // With screen y pointing down, angles run clockwise: the wedge at the top left sweeps from
    // right to down, and each following corner starts a quarter turn later. All four wedges
    // therefore lie inside the box.
    const float starts[4] = {0.0f, 0.5f * pi, pi, 1.5f * pi};
    for (int i = 0; i < 4; i++) {
        dl->PathLineTo(corners[i]);
        dl->PathArcTo(corners[i], 2.0f, starts[i], starts[i] + 0.5f * pi, 4);
        dl->PathFillConvex(panel);
    }
    dl->AddRect(cMin, cMax, IM_COL32(0, 0, 0, StageAlpha(170.0f * opacity)), 2.0f, 0, 1.0f);

    bool hovered = false, held = false;
    // The item queries below, for activation and release, refer to this button, so no other item
    // may be submitted in between.
    StageButton("##scatterweight", cMin, cMax, &hovered, &held);
    // Pressing only arms the undo; the step itself belongs to the first real change, so a press
    // that alters nothing does not reach DragUndoBeforeChange.
    if (ImGui::IsItemActivated())
        DragUndoArm();
    if (hovered || held)
        ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeNS);
    if (held && !EditBlockedByWorker()) {
        // The bottom of the column is 0 and the top is 1, and a mouse outside it is clamped to the
        // nearer end. The divisor is at least 1, so a flat column cannot divide by zero.
        const float v = std::clamp((cMax.y - ImGui::GetIO().MousePos.y) / std::max(1.0f, cMax.y - cMin.y), 0.0f, 1.0f);
        const float nv = std::isnan(v) ? 0.0f : v;
        const SyncEvent& e = Commands::Events()[(size_t)ei];
        // Compares everything the drag would write, so holding the mouse still writes nothing
        // after the first frame. A locked event counts as a change even at the same weight,
        // because the drag also unlocks it.
        bool change = e.weightCenter != nv || e.weightOffset != 0.0f || e.locked;
        for (float p : e.weight)
            change = change || p != nv;
        if (change) {
            DragUndoBeforeChange();
            {
                // The inner block limits the guard to the write of the curve itself; it is
                // released before the other fields are set.
                CurveWriteGuard guard;
                eng.events[(size_t)ei].weight.fill(nv);
            }
            SyncEvent& m = eng.events[(size_t)ei];
            // The curve is now flat at nv, so the centre takes the same value and the offset
            // returns to 0. Dragging to the middle leaves every point at 0.5, centre 0.5 and
            // offset 0.
            m.weightCenter = nv;
            m.weightOffset = 0.0f;
            m.locked = false;
        }
    }
    if (ImGui::IsItemDeactivated()) {
        // The event is re-cast once, when the drag ends.
        ui.pendingBuild = BuildRequest::OneEvent;
        ui.pendingBuildEvent = ei;
        ui.projectModified = true;
        DragUndoEnd();
    }
}

} // namespace

// Draws one run and returns its dot count; an empty or dead run gives 0. Fall particles too faint
// to show are skipped and not counted. xs and hs are pixels per simulation unit, measured from the
// left edge and up from the ground.
int DrawScatterStageRun(const ScatterRun& run, ImDrawList* dl, float left, float ground, float xs, float hs,
                        ImU32 weightColour, float floatControl, float opacity)
{
    if (!dl || !run.Live())
        return 0;
    const Scatter::Sim& sim = *run.sim;
    int drawn = 0;
    if (!sim.swarm) {
        const float fc = Scatter::Clamp01(floatControl);
        for (const Scatter::Particle& p : sim.particles) {
            // A particle fades in over its dropIn time: at age 0.1 with dropIn 0.4 it has a
            // quarter of its alpha. Without a dropIn it is at full strength at once, which also
            // avoids a division by zero.
            const float fade = p.dropIn > 0.0f ? std::min(1.0f, p.age / p.dropIn) : 1.0f;
            const int a = StageAlpha(ScatterParticleAlpha(p.depth, p.fragment, fade) * opacity);
            if (a <= 0)
                continue;
            StageDisc(dl, ImVec2(left + p.x * xs, ground - p.y * hs), ScatterParticleRadius(p.depth, p.heft, fc),
                      Col::WithAlpha(weightColour, a));
            drawn++;
        }
        return drawn;
    }
    ForEachLiveCreature(sim, 4000, [&](const Scatter::Creature& c, float presence, float age) {
        // The bobbing can take a creature below 0; it is held at the ground line instead of
        // sinking under it.
        const float h = std::max(0.0f, ScatterCreatureHeight(c, age));
        const float r = std::min(3.5f, 1.2f * std::pow(std::max(c.size, 0.0f), 0.33f)) + 0.6f;
        StageDisc(dl, ImVec2(left + ScatterCreatureX(c, age) * xs, ground - h * hs), r,
                  Col::WithAlpha(weightColour, StageAlpha(130.0f * presence)));
        drawn++;
    });
    return drawn;
}

void DrawScatterStage(const SyncEvent& event, int eventIndex, ImDrawList* drawList, ImVec2 pos, ImVec2 size,
                      float opacity)
{
    ScatterStageFrame& fr = g_scatterStageFrame;
    // Cleared before the early return, so a stage that is not drawn leaves drawn false and no
    // stale rectangles.
    fr = ScatterStageFrame();
    // Written as negated comparisons so that a NaN size is refused too.
    if (!drawList || !Commands::ValidEvent(eventIndex) || !(size.x >= 1.0f) || !(size.y >= 1.0f))
        return;
    opacity = std::isfinite(opacity) ? std::clamp(opacity, 0.0f, 1.0f) : 1.0f;
    ImDrawList* dl = drawList;
    const ImGuiStyle& st = ImGui::GetStyle();
    const float colW = std::max(14.0f, 1.25f * ImGui::GetFontSize());
    fr.columnMin = pos;
    fr.columnMax = ImVec2(pos.x + colW, pos.y + size.y);
    const float left = pos.x + colW + st.ItemSpacing.x, right = pos.x + size.x;
    const float top = pos.y, bottom = pos.y + size.y;
    const float ground = bottom - 6.0f;
    // The stage spans 10 simulation units across and 4 up, with 6 pixels kept below the ground and
    // 4 above the top. At a width of 300 pixels one unit is 30, so x = 5 falls in the middle.
    const float xs = (right - left) / 10.0f, hs = (ground - top - 4.0f) / 4.0f;
    fr.drawn = true;
    fr.ground = ground;

    // Ticked before anything is read, so the runs, flashes and flags below belong to this frame.
    // If the same event was already ticked in this frame, the call changes nothing.
    ScatterPreviewTick(event, eventIndex);
    const ScatterPreview& p = g_scPreview;

    const ImVec2 sMin = SnapPx(ImVec2(left, top)), sMax = SnapPx(ImVec2(right, bottom));
    fr.stageMin = sMin;
    fr.stageMax = sMax;
    if (sMax.x > sMin.x) {
        const ImU32 frame = StageFrameColour();
        if ((frame & IM_COL32_A_MASK) != 0)
            dl->AddRectFilled(sMin, sMax, Col::WithAlpha(frame, StageAlpha((float)(frame >> 24) * opacity)), 3.0f);
        const float px = DevicePixel();
        // Inset by one device pixel, which leaves the fill beneath visible as a thin border.
        dl->AddRectFilled(ImVec2(sMin.x + px, sMin.y + px), ImVec2(sMax.x - px, sMax.y - px),
                          Col::WithAlpha(Col::Bg, StageAlpha((float)(Col::Bg >> 24) * opacity)), 3.0f - px);

        // Dots and rings can reach past the stage, so they are clipped to it; the clip is popped
        // before the buttons are drawn.
        dl->PushClipRect(sMin, sMax, true);
        dl->AddLine(ImVec2(left + 2.0f, ground), ImVec2(right - 2.0f, ground),
                    Col::WithAlpha(Col::TextDim, StageAlpha(120.0f * opacity)), 1.0f);
        const ImU32 weight = Col::WeightColor(Scatter::MeanWeight(event));
        const float floatControl = p.controls.floatAmount;
        if (!p.hidden) {
            // Older runs go first so that the current one is painted over them.
            for (const ScatterRun& run : p.fading)
                fr.dots += DrawScatterStageRun(run, dl, left, ground, xs, hs, weight, floatControl, opacity);
            fr.dots += DrawScatterStageRun(p.current, dl, left, ground, xs, hs, weight, floatControl, opacity);
        }
        DrawStageFlashes(dl, p.flashes, p.controls.swarm != 0, left, ground, xs, hs, weight, opacity, fr.flashes);
        if (p.current.Live()) {
            // While locked to the transport the mark follows the playhead, since a seek may need
            // several ticks and the simulation can lag behind. When looping it follows the
            // simulation's clock.
            const double t = (p.following || p.scrubbingInRange)
                                 ? (double)ui.playhead - (double)(event.time - event.syncOffset)
                                 : p.current.sim->clock;
            // With the event starting at 3, a duration of 2 and the playhead at 3.5, the mark
            // stands at a quarter of the width. Times in the lead-in stay at the left edge and
            // times in the tail at the right.
            const double frac = std::clamp(t / std::max(0.05, (double)event.duration), 0.0, 1.0);
            const float x = left + (float)(std::isfinite(frac) ? frac : 0.0) * (right - left);
            fr.clockX = x;
            dl->AddLine(ImVec2(x, bottom - 1.5f), ImVec2(x, bottom - 3.5f),
                        Col::WithAlpha(Col::TextDim, StageAlpha(160.0f * opacity)), 1.0f);
        }
        if (ScatterJobPendingFor(eventIndex)) {
            const ImVec2 ts = ImGui::CalcTextSize("updating");
            dl->AddText(ImVec2(sMax.x - 6.0f - ts.x, sMax.y - 6.0f - ts.y),
                        Col::WithAlpha(Col::TextDim, StageAlpha(140.0f * opacity)), "updating");
            fr.updating = true;
        }
        dl->PopClipRect();
        DrawStageControls(event, eventIndex, dl, sMin, sMax, opacity);
    }
    // The buttons may just have edited the event, so the index is checked again and the element
    // fetched anew instead of reusing the parameter.
    if (Commands::ValidEvent(eventIndex))
        DrawWeightColumn(Commands::Events()[(size_t)eventIndex], eventIndex, dl, fr.columnMin, fr.columnMax, opacity);
}

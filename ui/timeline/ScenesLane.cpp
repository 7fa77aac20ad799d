// [SECTION] edge maths
// [SECTION] drawing
// [SECTION] gestures
#include "ui/timeline/ScenesLane.h"

#include "model/Engine.h"
#include "model/SceneEdits.h"
#include "model/UIState.h"
#include "model/Undo.h"
#include "picture/VideoPlayer.h"
#include "ui/events/DragUndo.h"
#include "ui/timeline/EventOrder.h"
#include "ui/timeline/SceneBackground.h"
#include "ui/timeline/SceneMenu.h"
#include "ui/timeline/Timeline.h"
#include "ui/widgets/Fonts.h"
#include "ui/widgets/Palette.h"
#include "ui/widgets/TextFit.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

// Drag and hint state that has to survive between frames, as the lane is drawn and its input read
// afresh in each one.
ScenesLaneState g_scenesLane;

namespace {

bool ScnValid(int s) { return s >= 0 && s < (int)eng.scenes.size(); }

bool ScnBusy() { return ui.busyRunning.load(std::memory_order_relaxed) || ui.exportRunning; }

// One frame in seconds, the shortest length an edge drag leaves a scene: 0.04 s at a snap rate of
// 25.
float ScnFrame(float fps) { return 1.0f / SnapRate(fps); }

// Selecting a scene moves a stopped playhead to its start and gives new
// events its keywords.
void ScnGoTo(int s)
{
    const Scene& sc = eng.scenes[(size_t)s];
    ui.activeScene = s;
    if (!ui.playing) {
        ui.playhead = sc.inTime;
        // The picture is moved along with the playhead, otherwise it would still show the old
        // time.
        if (video.loaded)
            VideoSeek(video, sc.inTime);
    }
    // A scene without keywords leaves those chosen earlier in place.
    if (sc.keywords[0])
        CopyText(ui.newEventKeywords, sc.keywords);
}

ImU32 ScnMix(ImU32 bg, ImU32 c, float w)
{
    // Starts from full alpha and blends only the three colour bytes, so the result is opaque
    // whatever alpha the inputs have. A channel of 40 mixed with 200 at weight 0.28 gives 28.8 +
    // 56 = 84.8, rounded to 85.
    ImU32 out = 0xFF000000u;
    for (int sh = 0; sh < 24; sh += 8) {
        const float a = (float)((bg >> sh) & 0xFF), b = (float)((c >> sh) & 0xFF);
        out |= (ImU32)std::lround(a * (1.0f - w) + b * w) << sh;
    }
    return out;
}

float ScnTextW(const char* s) { return ImGui::CalcTextSize(s).x; }

} // namespace

// [SECTION] edge maths

void ResetScenesLaneDrag()
{
    ScenesLaneState& st = g_scenesLane;
    // Ends the undo bracket armed by the press on an edge. Drawing a new scene arms none, so it
    // must not end one here.
    if (st.draggingSceneEdge >= 0)
        DragUndoEnd();
    st.draggingSceneEdge = -1;
    st.draggingScenePartner = -1;
    st.draggingSceneOut = false;
    st.sceneDragCreating = false;
    ui.workAreaHandleDrag = 0;
}

// Looks for an edge less than 4 px from x. An in edge wins a tie and an out edge needs to be
// strictly nearer, so where scene 0 ends and scene 1 starts at the same pixel the result is the in
// edge of scene 1. With no edge in reach the hit keeps its default, which callers test with scene
// >= 0.
SceneEdgeHit NearestSceneEdge(const TimelineView& v, const std::vector<Scene>& scenes, float x)
{
    SceneEdgeHit hit;
    float best = 4.0f;
    for (int s = 0; s < (int)scenes.size(); s++) {
        const float din = std::fabs(TimeToX(v, scenes[(size_t)s].inTime) - x);
        if (din < 4.0f && (hit.scene < 0 || din <= best)) {
            hit = {s, false};
            best = din;
        }
        const float dout = std::fabs(TimeToX(v, scenes[(size_t)s].outTime) - x);
        if (dout < 4.0f && (hit.scene < 0 || dout < best)) {
            hit = {s, true};
            best = dout;
        }
    }
    return hit;
}

// Finds the scene that touches the given edge with its opposite edge, within half a frame: 0.02 s
// at 25 fps, and the same when fps is not positive. The first match in list order wins, and -1
// means the edge stands alone.
int32_t SceneEdgePartner(const std::vector<Scene>& scenes, int32_t scene, bool out, float fps)
{
    if (scene < 0 || scene >= (int)scenes.size())
        return -1;
    const float half = fps > 0.0f ? 0.5f / fps : 0.02f;
    const float edge = out ? scenes[(size_t)scene].outTime : scenes[(size_t)scene].inTime;
    for (int s = 0; s < (int)scenes.size(); s++) {
        if (s == scene)
            continue;
        const float other = out ? scenes[(size_t)s].inTime : scenes[(size_t)s].outTime;
        if (std::fabs(other - edge) <= half)
            return s;
    }
    return -1;
}

float DragSceneEdge(std::vector<Scene>& scenes, int32_t scene, bool out, int32_t partner, float t, float fps)
{
    // Every branch keeps at least this much of each scene it changes, so a drag cannot empty or
    // invert one.
    const float m = ScnFrame(fps);
    Scene& sc = scenes[(size_t)scene];
    // A partner index that is out of range or names the scene itself counts as no partner.
    const bool paired = partner >= 0 && partner < (int)scenes.size() && partner != scene;
    if (out) {
        if (paired) {
            Scene& p = scenes[(size_t)partner];
            // The shared boundary is limited by the partner's far edge first and by this scene's
            // start second. With scenes at 2 to 5 s and 5 to 8 s and m = 0.04, a pointer at 9 s
            // puts both edges at 7.96, and one at 1 s puts both at 2.04.
            t = std::min(p.outTime - m, t);
            sc.outTime = p.inTime = std::max(sc.inTime + m, t);
        } else {
            sc.outTime = std::max(sc.inTime + m, t);
        }
    } else {
        if (paired) {
            Scene& p = scenes[(size_t)partner];
            // The mirror case: the boundary stays one frame after the partner's start, then one
            // frame before this scene's end.
            t = std::max(p.inTime + m, t);
            sc.inTime = p.outTime = std::min(sc.outTime - m, t);
        } else {
            sc.inTime = std::min(sc.outTime - m, t);
        }
    }
    return t;
}

void DrawScenesLane(ImDrawList* dl, TimelineFrame& f)
{
    ScenesLaneState& st = g_scenesLane;
    TimelineView& v = f.view;
    const float top = f.sceneLaneTop, h = f.sceneLaneHeight, bottom = top + h;
    const float left = v.trackLeft, right = v.trackLeft + v.trackWidth;
    const float fontSize = ImGui::GetFontSize();
    const float nameY = top + (h - fontSize) / 2.0f;
    const ImVec2 mouse = ImGui::GetMousePos();
    const bool pointerInLane = mouse.y >= top && mouse.y < bottom;

    // [SECTION] drawing
    dl->AddRectFilled(ImVec2(left, top), ImVec2(right, bottom), Col::SceneLaneBg);
    // Cleared each frame and set again only when the "+" is drawn, because the press handler
    // further down relies on it.
    st.workAreaAffordance = false;
    // In this state the lane shows just its background: no gestures, name field, menu or
    // background popup run.
    if (f.traceBlocking)
        return;
    if (!ui.dropHovering)
        ui.externalDragScene = -1;
    // The scene list can change between frames, so indices kept from an earlier frame are checked
    // before anything uses them. A lost scene ends the drag; a lost partner lets it go on with the
    // single edge.
    if (!ScnValid(st.draggingSceneEdge)) {
        if (st.draggingSceneEdge >= 0)
            ResetScenesLaneDrag();
    } else if (st.draggingScenePartner >= (int)eng.scenes.size()) {
        st.draggingScenePartner = -1;
    }
    if (ui.sceneRenameIndex >= (int)eng.scenes.size())
        ui.sceneRenameIndex = -1;

    const int n = (int)eng.scenes.size();
    const std::string menuGlyph = Utf8(0xF142);
    const float menuGlyphW = ScnTextW(menuGlyph.c_str());
    for (int i = 0; i < n; i++) {
        const Scene& sc = eng.scenes[(size_t)i];
        const float xin = TimeToX(v, sc.inTime), xout = TimeToX(v, sc.outTime);
        if (!(xout > left && xin < right))
            continue;
        const float x0 = std::max(left, xin), x1 = std::min(right, xout);
        // The right end is left out, so a pointer on a shared boundary is inside one scene and not
        // both.
        const bool inside = mouse.x >= x0 && mouse.x < x1 && pointerInLane;
        if (ui.dropHovering && inside)
            ui.externalDragScene = i;
        const ImU32 col = SceneColor(i);
        const bool selected = i == ui.activeScene;
        dl->AddRectFilled(ImVec2(x0, top), ImVec2(x1, bottom), ScnMix(Col::SceneLaneBg, col, selected ? 0.55f : 0.28f));
        // The start line is drawn only when the real start is in view; a scene cut off by the left
        // side of the track gets none.
        if (xin >= left && xin <= right) {
            const float ex = std::floor(xin);
            dl->AddRectFilled(ImVec2(ex, top), ImVec2(ex + 1.0f, bottom), col | 0xFF000000u);
        }
        if (selected)
            dl->AddRect(ImVec2(x0 + 0.5f, top + 0.5f), ImVec2(x1 - 0.5f, bottom - 0.5f), col | 0xFF000000u);
        if (ui.dropHovering && i == ui.externalDragScene)
            dl->AddRect(ImVec2(x0 + 1.5f, top + 1.5f), ImVec2(x1 - 1.5f, bottom - 1.5f), Col::WithAlpha(Col::Accent, 200),
                        4.0f, 0, 2.0f);
        const bool renaming = i == ui.sceneRenameIndex;
        const float tw = std::ceil(ScnTextW(sc.name));
        // Centres the name but keeps it 3 px from the left edge, and the next test drops it when
        // it does not fit. From 100 to 160 px, a 50 px name starts at 105 and is drawn; a 58 px
        // name would start at 103, end at 161 and is left out.
        const float tx = std::max(x0 + 3.0f, (x0 + x1 - tw) / 2.0f);
        if (!renaming && x1 - 2.0f > tw + tx)
            dl->AddText(ImVec2(tx, nameY), selected ? Col::Text : Col::WithAlpha(Col::Text, 210), sc.name);
        if (!renaming && inside) {
            // The bright zone begins 4 px left of the glyph, at x1 - menuGlyphW - 12. The press
            // handler tests the same position, so the two have to change together.
            const float gx = x1 - menuGlyphW - 8.0f;
            dl->AddText(ImVec2(gx, nameY), mouse.x >= gx - 4.0f ? Col::Text : Col::WithAlpha(Col::TextDim, 160),
                        menuGlyph.c_str());
        }
    }

    // Drawing a new scene.
    if (st.sceneDragCreating && ImGui::IsMouseDown(ImGuiMouseButton_Left)) {
        // Clamped like the release further down, so the preview shows the range that will be
        // created. The inner max keeps the upper bound from falling below the lower one, which
        // std::clamp does not allow.
        const float t = std::clamp(SnapToFrame(XToTime(v, mouse.x), v.fps), st.sceneDragLeftBound,
                                   std::max(st.sceneDragLeftBound, st.sceneDragRightBound));
        const float lo = std::min(st.sceneDragAnchor, t), hi = std::max(st.sceneDragAnchor, t);
        if (hi - lo >= ScnFrame(v.fps)) {
            const ImVec2 a(std::max(left, TimeToX(v, lo)), top), b(std::min(right, TimeToX(v, hi)), bottom);
            dl->AddRectFilled(a, b, Col::WithAlpha(Col::Accent, 40));
            dl->AddRect(a, b, Col::WithAlpha(Col::AccentBright, 180));
        }
    }

    // Previous and next while zoomed to a scene.
    if (ui.sceneZoomSavedView[0] >= 0.0f && ScnValid(ui.activeScene) && n >= 2) {
        // Both targets are -1 when there is no neighbour: prev by subtraction at scene 0, next by
        // the explicit test at the last scene. Such an arrow is drawn dim and gets no button.
        const int prev = ui.activeScene - 1, next = ui.activeScene + 1 < n ? ui.activeScene + 1 : -1;
        const std::string gp = Utf8(0xF137), gn = Utf8(0xF138);
        const float bw = h + 24.0f;
        struct Arrow {
            const char* id;
            const std::string& glyph;
            float gx, bx;
            int target;
        };
        const Arrow arrows[2] = {{"##scPrev", gp, left + 12.0f, left, prev},
                                 {"##scNext", gn, right - ScnTextW(gn.c_str()) - 12.0f, right - h - 24.0f, next}};
        for (const Arrow& a : arrows) {
            dl->AddText(ImVec2(a.gx, nameY),
                        a.target >= 0 ? Col::WithAlpha(Col::Text, 160) : Col::WithAlpha(Col::TextDim, 40),
                        a.glyph.c_str());
            if (a.target < 0)
                continue;
            // These buttons are submitted before the lane's own, so a press on an arrow makes the
            // arrow the active item and does not count as a press on the scene below it.
            ImGui::SetCursorScreenPos(ImVec2(a.bx, top));
            const bool clicked = ImGui::InvisibleButton(a.id, ImVec2(bw, h));
            if (ImGui::IsItemHovered()) {
                dl->AddText(ImVec2(a.gx, nameY), Col::Text, a.glyph.c_str());
                ThemedTooltip("%s", eng.scenes[(size_t)a.target].name);
            }
            if (clicked) {
                const Scene& sc = eng.scenes[(size_t)a.target];
                // The saved view is left alone while stepping between scenes, so zooming out later
                // returns to the view from before the first zoom.
                ui.viewStart = sc.inTime;
                ui.viewSpan = sc.outTime - sc.inTime;
                ScnGoTo(a.target);
            }
        }
    }

    // The work area's "+".
    float plusX0 = 0.0f, plusX1 = 0.0f;
    const bool workArea = ui.workAreaIn >= 0.0f && ui.workAreaOut >= 0.0f && ui.workAreaIn < ui.workAreaOut;
    // The offer to turn the work area into a scene appears only with no scene selected, none
    // already matching both points within 0.01 s, and more than 20 px of it visible.
    if (workArea && !ScnValid(ui.activeScene)) {
        bool matched = false;
        for (const Scene& sc : eng.scenes)
            matched |= std::fabs(sc.inTime - ui.workAreaIn) < 0.01f && std::fabs(sc.outTime - ui.workAreaOut) < 0.01f;
        plusX0 = std::clamp(TimeToX(v, ui.workAreaIn), left, right);
        plusX1 = std::clamp(TimeToX(v, ui.workAreaOut), left, right);
        if (!matched && plusX1 - plusX0 > 20.0f) {
            st.workAreaAffordance = true;
            const bool hov = mouse.x >= plusX0 && mouse.x <= plusX1 && pointerInLane;
            if (hov)
                dl->AddRectFilled(ImVec2(plusX0, top), ImVec2(plusX1, bottom), Col::WithAlpha(Col::Accent, 15));
            dl->AddRect(ImVec2(plusX0 + 0.5f, top + 0.5f), ImVec2(plusX1 - 0.5f, bottom - 0.5f),
                        hov ? Col::WithAlpha(Col::AccentBright, 140) : Col::WithAlpha(Col::Accent, 60));
            dl->AddText(ImVec2(0.5f * (plusX0 + plusX1 - ScnTextW("+")), nameY),
                        hov ? Col::WithAlpha(Col::AccentBright, 240) : Col::WithAlpha(Col::Accent, 140), "+");
        }
    }

    // Label and the "Draw scenes" toggle.
    ImFont* lf = ui.smallFont ? ui.smallFont : ImGui::GetFont();
    const float lfSize = lf->FontSize * 0.9f;
    const float labelW = lf->CalcTextSizeA(lfSize, FLT_MAX, 0.0f, "Scenes").x;
    dl->AddText(lf, lfSize, ImVec2(f.labelX + 4.0f, top + (h - lfSize) / 2.0f), Col::TextMid, "Scenes");
    {
        const std::string g = Utf8(0xE131);
        const float gx = f.labelX + 4.0f + labelW + 6.0f, gw = ScnTextW(g.c_str());
        const bool over = mouse.x >= gx - 2.0f && mouse.x <= gx + gw + 4.0f && pointerInLane;
        dl->AddText(ImVec2(gx, nameY),
                    ui.sceneDrawArmed ? Col::AccentBright
                    : over            ? Col::WithAlpha(Col::TextMid, 200)
                                      : Col::WithAlpha(Col::TextDim, 100),
                    g.c_str());
        ImGui::SetCursorScreenPos(ImVec2(gx - 2.0f, top));
        if (ImGui::InvisibleButton("##scArm", ImVec2(std::ceil(gw) + 6.0f, h)))
            ui.sceneDrawArmed = !ui.sceneDrawArmed;
        if (ImGui::IsItemHovered())
            ThemedTooltip("Draw scenes");
    }
    if (ui.sceneDrawArmed)
        dl->AddRect(ImVec2(left - 1.0f, top - 1.0f), ImVec2(right + 1.0f, bottom + 1.0f),
                    Col::WithAlpha(Col::Accent, 140), 3.0f, 0, 2.0f);

    // [SECTION] gestures
    // While a name field is open the lane is no item, so the field (drawn
    // over it later) takes the pointer and a click beside it commits it.
    const bool renaming = ScnValid(ui.sceneRenameIndex);
    // Stays false while a name is being edited, which switches off the hint and all press handling
    // below.
    bool hovered = false;
    if (!renaming) {
        ImGui::SetCursorScreenPos(ImVec2(left, top));
        ImGui::InvisibleButton("##scenelane", ImVec2(v.trackWidth, h),
                               ImGuiButtonFlags_MouseButtonLeft | ImGuiButtonFlags_MouseButtonRight);
        hovered = ImGui::IsItemHovered();
    }

    // The hint over an empty lane.
    {
        const float dt = ImGui::GetIO().DeltaTime;
        const bool rise = n == 0 && hovered && ui.sceneDrawArmed;
        // Fades at 4 per second, so the hint takes a quarter of a second to appear or vanish. It
        // rises only over an empty, armed lane.
        st.sceneHintAlpha = std::clamp(st.sceneHintAlpha + (rise ? 4.0f : -4.0f) * dt, 0.0f, 1.0f);
        if (st.sceneHintAlpha > 0.0f && st.sceneHintAlpha < 1.0f)
            ui.animating = true;
        if (st.sceneHintAlpha > 0.01f) {
            const char* hint = "Drag to create a scene";
            const ImVec2 sz = lf->CalcTextSizeA(lf->FontSize, FLT_MAX, 0.0f, hint);
            dl->AddText(lf, lf->FontSize, ImVec2(0.5f * (left + right - sz.x), top + 0.5f * (h - sz.y)),
                        Col::WithAlpha(Col::TextDim, (int)std::floor(120.0f * st.sceneHintAlpha)), hint);
        }
    }

    // Edge drag in progress.
    if (st.draggingSceneEdge >= 0) {
        // The release is noticed by polling the button, so the drag also ends when the pointer has
        // left the lane.
        if (!ImGui::IsMouseDown(ImGuiMouseButton_Left)) {
            ResetScenesLaneDrag();
        } else {
            const int e = st.draggingSceneEdge, p = st.draggingScenePartner;
            float t = SnapToFrame(XToTime(v, mouse.x), v.fps);
            bool pulled = false;
            // Another scene's edge less than 8 px away overrides the frame snap, and the first one
            // found in list order is taken. The dragged scene and its partner are skipped, or the
            // edge would stick to its own position.
            for (int s = 0; s < n && !pulled; s++) {
                if (s == e || s == p)
                    continue;
                for (float edge : {eng.scenes[(size_t)s].inTime, eng.scenes[(size_t)s].outTime})
                    if (std::fabs(TimeToX(v, edge) - mouse.x) < 8.0f) {
                        t = edge;
                        pulled = true;
                        break;
                    }
            }
            // The move is tried on a copy. That shows whether anything changed and leaves the old
            // scenes in place until DragUndoBeforeChange has run; a press without movement neither
            // touches undo nor marks the project modified.
            std::vector<Scene> next = eng.scenes;
            const float at = DragSceneEdge(next, e, st.draggingSceneOut, p, t, v.fps);
            bool changed = false;
            for (int s = 0; s < n; s++)
                changed |= next[(size_t)s].inTime != eng.scenes[(size_t)s].inTime ||
                           next[(size_t)s].outTime != eng.scenes[(size_t)s].outTime;
            if (changed) {
                DragUndoBeforeChange();
                eng.scenes = std::move(next);
                ui.projectModified = true;
            }
            // A stopped playhead follows the drag, and the comparison avoids a seek in frames
            // where the time stays the same.
            if (!ui.playing && ui.playhead != at) {
                ui.playhead = at;
                if (video.loaded)
                    VideoSeek(video, at);
            }
            ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeEW);
        }
    }

    // Drawing a scene: the release.
    if (st.sceneDragCreating) {
        ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeEW);
        if (!ImGui::IsMouseDown(ImGuiMouseButton_Left)) {
            const float frame = ScnFrame(v.fps);
            const float t = std::clamp(SnapToFrame(XToTime(v, mouse.x), v.fps), st.sceneDragLeftBound,
                                       std::max(st.sceneDragLeftBound, st.sceneDragRightBound));
            const float lo = std::min(st.sceneDragAnchor, t), hi = std::max(st.sceneDragAnchor, t);
            // A scene needs two frames, 0.08 s at 25 fps. The small allowance keeps a drag of
            // exactly two frames from failing through float rounding.
            if (hi - lo >= 2.0f * frame - 1e-5f) {
                PushUndo();
                Scene sc;
                snprintf(sc.name, sizeof(sc.name), "Scene %d", n + 1);
                sc.inTime = lo;
                sc.outTime = hi;
                InsertSceneSorted(eng, sc);
                // Sorted insertion can put the scene anywhere in the list, so its index is found
                // again by its times before it is selected and named.
                for (int s = 0; s < (int)eng.scenes.size(); s++)
                    if (std::fabs(eng.scenes[(size_t)s].inTime - lo) < 0.001f &&
                        std::fabs(eng.scenes[(size_t)s].outTime - hi) < 0.001f)
                        ui.activeScene = s;
                // Passing true marks the scene as new, which makes the name field ask for the
                // background popup once the name is committed.
                OpenSceneNameField(ui.activeScene, true);
                // Drawing is armed for one scene at a time; a drag too short to create one leaves
                // it armed.
                ui.sceneDrawArmed = false;
                ui.projectModified = true;
            } else if (ScnValid(ui.activeScene)) {
                // A click or a tiny drag in the gap works as a deselect: the selection, the work
                // area and the remembered zoom are all dropped.
                ui.activeScene = -1;
                ui.workAreaIn = ui.workAreaOut = -1.0f;
                ui.sceneZoomSavedView[0] = ui.sceneZoomSavedView[1] = -1.0f;
            }
            st.sceneDragCreating = false;
        }
    }

    // The cursor over an edge, or the armed lane's.
    if (hovered && !renaming && st.draggingSceneEdge < 0 && !st.sceneDragCreating) {
        if (NearestSceneEdge(v, eng.scenes, mouse.x).scene >= 0)
            ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeEW);
        else if (ui.sceneDrawArmed)
            ImGui::SetMouseCursor(ImGuiMouseCursor_TextInput);
    }

    // A left press.
    if (hovered && !renaming && ImGui::IsMouseClicked(ImGuiMouseButton_Left)) {
        const bool busy = ScnBusy();
        bool done = false;
        if (!busy && st.workAreaAffordance && mouse.x >= plusX0 && mouse.x <= plusX1)
            MakeSceneFromWorkArea();
        if (!busy) {
            // Edges are tested before scene bodies, since a point on an edge also lies inside a
            // scene and would otherwise select it.
            const SceneEdgeHit e = NearestSceneEdge(v, eng.scenes, mouse.x);
            if (e.scene >= 0) {
                DragUndoArm();
                st.draggingSceneEdge = e.scene;
                st.draggingSceneOut = e.out;
                // The partner is looked up once at the press and kept, so two touching scenes stay
                // joined for the whole drag.
                st.draggingScenePartner = SceneEdgePartner(eng.scenes, e.scene, e.out, v.fps);
                done = true;
            }
        }
        int hit = -1;
        for (int s = 0; s < (int)eng.scenes.size() && !done && hit < 0; s++) {
            const float xin = TimeToX(v, eng.scenes[(size_t)s].inTime), xout = TimeToX(v, eng.scenes[(size_t)s].outTime);
            if (mouse.x >= xin && mouse.x <= xout)
                hit = s;
        }
        // An edge grab uses up the press, so it neither selects nor deselects anything.
        if (done) {
        } else if (hit >= 0) {
            const float x1 = std::min(right, TimeToX(v, eng.scenes[(size_t)hit].outTime));
            if (mouse.x >= x1 - menuGlyphW - 12.0f && mouse.x <= x1) {
                ui.activeScene = hit;
                ImGui::OpenPopup("##sceneCtx");
            } else if (hit == ui.activeScene) {
                const Scene& sc = eng.scenes[(size_t)hit];
                // Tested before the zoom toggle, so the second press of a double click opens the
                // name field instead of toggling the zoom again.
                if (ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left)) {
                    OpenSceneNameField(hit, false);
                } else if (ui.sceneZoomSavedView[0] >= 0.0f) {
                    ui.viewStart = ui.sceneZoomSavedView[0];
                    ui.viewSpan = ui.sceneZoomSavedView[1];
                    ui.sceneZoomSavedView[0] = ui.sceneZoomSavedView[1] = -1.0f;
                } else {
                    // The view is saved before it is replaced, and a saved start of 0 or more also
                    // marks the zoom as on. From a view at 0 spanning 60 s, a scene at 10 to 25 s
                    // gives start 10 and span 15; the next click brings back 0 and 60.
                    ui.sceneZoomSavedView[0] = ui.viewStart;
                    ui.sceneZoomSavedView[1] = ui.viewSpan;
                    ui.viewStart = sc.inTime;
                    ui.viewSpan = sc.outTime - sc.inTime;
                }
            } else {
                // Selecting a different scene keeps the current view and forgets the saved one, so
                // the next click on that scene zooms in.
                ui.sceneZoomSavedView[0] = ui.sceneZoomSavedView[1] = -1.0f;
                ScnGoTo(hit);
            }
        } else if (ui.sceneDrawArmed && !busy) {
            const float t = SnapToFrame(XToTime(v, mouse.x), v.fps);
            // Finds the gap around the press: the latest scene end at or before t and the earliest
            // scene start at or after it. With scenes at 0 to 4 s and 10 to 12 s, a press at 6 s
            // allows 4 to 10 s. Without a neighbour the limits are 0 and the total duration.
            float lo = 0.0f, hi = v.totalDuration;
            bool anyLo = false, anyHi = false;
            for (const Scene& sc : eng.scenes) {
                if (sc.outTime <= t && (!anyLo || sc.outTime > lo)) {
                    lo = sc.outTime;
                    anyLo = true;
                }
                if (sc.inTime >= t && (!anyHi || sc.inTime < hi)) {
                    hi = sc.inTime;
                    anyHi = true;
                }
            }
            st.sceneDragLeftBound = lo;
            st.sceneDragRightBound = hi;
            st.sceneDragAnchor = std::clamp(t, lo, std::max(lo, hi));
            st.sceneDragCreating = true;
            ui.sceneRenameIndex = -1;
        } else if (!ui.sceneDrawArmed && ScnValid(ui.activeScene)) {
            // With drawing off, a press on empty lane clears the selection and the saved zoom but
            // leaves the work area set.
            ui.activeScene = -1;
            ui.sceneZoomSavedView[0] = ui.sceneZoomSavedView[1] = -1.0f;
        }
    }

    // A right press: the scene under the pointer, then the menu.
    if (hovered && !renaming && ImGui::IsMouseClicked(ImGuiMouseButton_Right)) {
        // Where two scenes share the pressed pixel, the first in the list is chosen. A press on
        // empty lane keeps the current selection, and the menu then acts on that scene.
        for (int s = 0; s < (int)eng.scenes.size(); s++)
            if (mouse.x >= TimeToX(v, eng.scenes[(size_t)s].inTime) && mouse.x <= TimeToX(v, eng.scenes[(size_t)s].outTime)) {
                ui.activeScene = s;
                break;
            }
        ImGui::OpenPopup("##sceneCtx");
    }

    // The order matters: the field lies over the lane drawn above, and the background popup comes
    // last so that a request from a committed name or from the menu opens it in the same frame.
    DrawSceneRenameField(f);
    DrawSceneMenu(f);
    DrawSceneBackgroundPopup(f);
}

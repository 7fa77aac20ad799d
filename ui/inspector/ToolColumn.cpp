/*
 * Draws the column of tool buttons at the inspector's right edge and the scene crossfade row, and
 * carries out what their clicks ask for. DrawToolColumn places scale tuning and draw mode at the
 * top; Fill and Bed events also get a lower group for tracing the picture and linking a scene,
 * folded into one menu button when height is short. The click functions write to the events in eng
 * and, for retuning, start or request a cache rebuild. Layout results go into g_toolColumnFrame,
 * which DrawToolColumn resets, so the crossfade row has to be drawn after it for its entries to
 * last.
 */
#include "ui/inspector/ToolColumn.h"

#include "ui/events/DragUndo.h"

#include "audio/cache/AudioMixerState.h"
#include "model/EditCommands.h"
#include "model/Engine.h"
#include "model/MainWindowHooks.h"
#include "model/PictureTrace.h"
#include "model/UIState.h"
#include "model/Undo.h"
#include "ui/events/DrawMode.h"
#include "ui/events/CurveLane.h"
#include "ui/widgets/CapMaterial.h"
#include "ui/widgets/CommandServices.h"
#include "ui/widgets/Kit.h"
#include "ui/widgets/Palette.h"
#include "ui/widgets/StyleScopes.h"
#include "ui/widgets/TextFit.h"

#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>

ToolColumnFrame g_toolColumnFrame;

namespace {

const char* const kToolIconScaleTune = "\xef\x80\x81"; // U+F001
const char* const kToolIconDrawMode = "\xef\x8c\x83";  // U+F303
const char* const kToolIconScene = "\xee\x84\xb1";     // U+E131
const char* const kToolIconTrace = "\xef\x85\x80";     // U+F140
const char* const kToolIconMore = "\xef\x85\x81";      // U+F141

// Button positions are window coordinates that scroll with the content, while the draw list wants
// screen coordinates, so the scroll offset has to come off.
ImVec2 ToolColumnToScreen(ImVec2 p)
{
    const ImVec2 w = ImGui::GetWindowPos();
    return ImVec2(w.x + p.x - ImGui::GetScrollX(), w.y + p.y - ImGui::GetScrollY());
}

// A trace column at row position x (rows per second times movie time), read
// between the two rows around it; before the first row the slope of the first
// two carries on backwards. NaN when x is not finite.
float TraceColumnAt(const PictureTrace& trace, int column, double x)
{
    // The trace must hold at least one row; TracePictureToCurves checks this before calling.
    const int n = (int)trace.frames.size();
    if (!std::isfinite(x))
        return NAN;
    int k, k2;
    if (x < 0.0) {
        k = 0;
        // A single row has no slope, so both ends are that row and the result is constant.
        k2 = n == 1 ? n - 1 : 1;
    } else {
        // Past the last row k and k2 coincide, which holds the last value instead of extending the
        // slope.
        k = Num::ClampToInt<int>(std::floor(x), 0, n - 1);
        k2 = std::min(k + 1, n - 1);
    }
    const float a = trace.frames[(size_t)k].features[column];
    const float b = trace.frames[(size_t)k2].features[column];
    // For rows 0.2 and 0.4, x = 0.5 gives 0.3 and x = -0.5 gives 0.1.
    return (float)((double)a + ((double)b - (double)a) * (x - (double)k));
}

bool ToolColumnButton(const char* icon, const char* id, ImVec2 pos, float bs)
{
    char label[64];
    std::snprintf(label, sizeof(label), "%s%s", icon, id);
    ImGui::SetCursorPos(pos);
    return Kit::Button(label, ImVec2(bs, bs));
}

// The scene entries shared by the scene-link popup and the More tools submenu.
void ToolColumnSceneItems(int ei, bool asMenu)
{
    const SyncEvent& ev = Commands::Events()[(size_t)ei];
    // The range test matters here: a link beyond the scene list ticks no entry and offers no
    // Unlink.
    const bool linked = EventSceneLinked(ev);
    const int current = linked ? ev.sceneLink : -1;
    if (linked) {
        const bool unlink = asMenu ? ImGui::MenuItem("Unlink") : ImGui::Selectable("Unlink");
        if (unlink)
            LinkEventToScene(ei, -1);
        ImGui::Separator();
    }
    for (size_t s = 0; s < eng.scenes.size(); ++s) {
        // Scenes may share a name, so the index keeps their ImGui IDs distinct.
        ImGui::PushID((int)s);
        const char* name = eng.scenes[s].name;
        const bool chosen = asMenu ? ImGui::MenuItem(name, nullptr, (int)s == current)
                                   : ImGui::Selectable(name, (int)s == current);
        if (chosen)
            LinkEventToScene(ei, (int)s);
        ImGui::PopID();
    }
}

void DrawScaleTuneButton(int ei, const InspectorMetrics& m, ImVec2 pos)
{
    const int value = Commands::Events()[(size_t)ei].scaleTuneOverride;
    const bool off = value >= 2;
    InspBtnStyle style;
    ImGui::PushStyleColor(ImGuiCol_Text, off ? Col::TextDim : Col::Text);
    if (off)
        ImGui::PushStyleColor(ImGuiCol_Button, Col::FrameBg);
    if (ToolColumnButton(kToolIconScaleTune, "##scaletune", pos, m.bs))
        ScaleTuneClick(ei);
    if (ImGui::IsItemHovered())
        ThemedTooltip("Tune to scale: %s", off ? "Off" : "Follow Project");
    // The count relies on off having been read before the click; ScaleTuneClick may already have
    // changed the event's value by now.
    ImGui::PopStyleColor(off ? 2 : 1);
}

void DrawDrawModeButton(int ei, const InspectorMetrics& m, ImVec2 pos)
{
    // Held in a local because the click flips ui.drawMode, while the pops at the end must match
    // the pushes made before it.
    const bool on = ui.drawMode;
    const bool enabled = EventHasDrawableCurve(Commands::Events()[(size_t)ei]);
    InspBtnStyle style;
    const bool savedLatch = g_capLatched;
    g_capLatched = on;
    if (on) {
        ImGui::PushStyleColor(ImGuiCol_Button, Col::WithAlpha(Col::Accent, 0x82));
        ImGui::PushStyleColor(ImGuiCol_ButtonHovered, Col::WithAlpha(Col::Accent, 0xAF));
        ImGui::PushStyleColor(ImGuiCol_ButtonActive, Col::WithAlpha(Col::Accent, 0xAF));
        ImGui::PushStyleColor(ImGuiCol_Text, Col::Text);
    } else {
        ImGui::PushStyleColor(ImGuiCol_Text, Col::WithAlpha(Col::TextDim, 0xAA));
    }
    if (!enabled)
        ImGui::BeginDisabled();
    if (ToolColumnButton(kToolIconDrawMode, "##drawmode", pos, m.bs))
        InspectorDrawModeClick();
    if (!enabled)
        ImGui::EndDisabled();
    if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
        ThemedTooltip("%s", on ? "Exit draw mode (D)" : "Draw mode (D)");
    ImGui::PopStyleColor(on ? 4 : 1);
    g_capLatched = savedLatch;
}

void DrawSceneLinkButton(int ei, const InspectorMetrics& m, ImVec2 pos)
{
    const bool none = eng.scenes.empty();
    {
        // The inner scope ends the button style before the popup begins, so the popup is drawn
        // with PopupStyle alone.
        InspBtnStyle style;
        if (none)
            ImGui::BeginDisabled();
        if (ToolColumnButton(kToolIconScene, "##scenelink", pos, m.bs))
            ImGui::OpenPopup("##scenelinkpop");
        if (none)
            ImGui::EndDisabled();
    }
    if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) {
        const SyncEvent& ev = Commands::Events()[(size_t)ei];
        if (EventSceneLinked(ev))
            ThemedTooltip("Linked: %s", eng.scenes[(size_t)ev.sceneLink].name);
        else
            ThemedTooltip("Link to scene");
    }
    PopupStyle popup;
    if (ImGui::BeginPopup("##scenelinkpop")) {
        if (Commands::ValidEvent(ei))
            ToolColumnSceneItems(ei, false);
        ImGui::EndPopup();
    }
}

void DrawTraceButton(int ei, const InspectorMetrics& m, ImVec2 pos)
{
    const bool enabled = TracePictureAvailable();
    InspBtnStyle style;
    if (!enabled)
        ImGui::BeginDisabled();
    if (ToolColumnButton(kToolIconTrace, "##sample", pos, m.bs))
        TracePictureToCurves(ei);
    if (!enabled)
        ImGui::EndDisabled();
    if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
        ThemedTooltip("Trace picture");
}

void DrawMoreToolsButton(int ei, const InspectorMetrics& m, ImVec2 pos)
{
    {
        InspBtnStyle style;
        if (ToolColumnButton(kToolIconMore, "##ctxovf", pos, m.bs))
            ImGui::OpenPopup("##ctxovfpop");
    }
    if (ImGui::IsItemHovered())
        ThemedTooltip("More tools");
    PopupStyle popup;
    if (ImGui::BeginPopup("##ctxovfpop")) {
        // Both entries repeat the actions of the separate buttons and are greyed under the same
        // conditions.
        if (ImGui::MenuItem("Trace picture to curves", nullptr, false, TracePictureAvailable()))
            TracePictureToCurves(ei);
        if (ImGui::BeginMenu("Link to scene", !eng.scenes.empty())) {
            if (Commands::ValidEvent(ei))
                ToolColumnSceneItems(ei, true);
            ImGui::EndMenu();
        }
        ImGui::EndPopup();
    }
}

} // namespace

// Tests whether the draw mode button plus a gap ends above the trace button, which sits two steps
// over the bottom row. With buttons of 24, a gap of 4 and scaleTuneY 36, the upper pair ends at
// 92, so bottomRowY must be at least 148.
bool ToolColumnGroupFits(float scaleTuneY, float bottomRowY, float bs, float gap)
{
    const float step = bs + gap;
    return std::round(scaleTuneY) + 2.0f * step <= bottomRowY - 2.0f * step;
}

void ScaleTuneClick(int primary)
{
    if (!Commands::ValidEvent(primary))
        return;
    PushUndo();
    // The primary event decides and the selected ones take its new value, so a mixed selection
    // becomes uniform. Values below 2 turn into 2 and others into 0; a stored 1 is therefore not
    // restored by a second click.
    const int value = Commands::Events()[(size_t)primary].scaleTuneOverride < 2 ? 2 : 0;
    eng.events[(size_t)primary].scaleTuneOverride = value;
    for (int i : ui.selectedEvents)
        if (i != primary && Commands::ValidEvent(i))
            eng.events[(size_t)i].scaleTuneOverride = value;
    ui.projectModified = true;
    bool anyResults;
    {
        // The lock covers just the size query and is released before any rebuild is started.
        std::lock_guard<std::recursive_mutex> lock(eng.resultsMutex);
        anyResults = eng.results.size() > 0;
    }
    if (!anyResults)
        return;
    // While a job is running the retune is left as a flag instead of starting a second rebuild
    // beside it.
    if (ui.busyRunning.load())
        ui.pendingRetune = true;
    else
        RebuildCacheAsync("Retuning\xe2\x80\xa6", false);
}

void InspectorDrawModeClick()
{
    if (ui.drawMode)
        EndDrawMode();
    else
        StartDrawModeOnSelection();
}

// Code that indexes eng.scenes by sceneLink relies on this test, which also treats an index past
// the end of the list as unlinked.
bool EventSceneLinked(const SyncEvent& ev)
{
    return ev.sceneLink >= 0 && (size_t)ev.sceneLink < eng.scenes.size();
}

// A scene index out of range, such as -1, removes the link and leaves the lock alone. A valid one
// also sets the lock: on for a Bed, off for other shapes.
void LinkEventToScene(int ei, int scene)
{
    if (!Commands::ValidEvent(ei))
        return;
    SyncEvent& ev = eng.events[(size_t)ei];
    if (scene < 0 || (size_t)scene >= eng.scenes.size()) {
        ev.sceneLink = -1;
    } else {
        ev.sceneLink = scene;
        ev.locked = ev.shape == ShapeType::Bed;
    }
    ui.projectModified = true;
}

std::string SceneCrossfadeText(int frames, float fieldWidth)
{
    char text[48];
    // Only 1 takes the singular, so zero reads "0 frames". If the text and its padding exceed the
    // field, the short form such as "12f" replaces it.
    std::snprintf(text, sizeof(text), frames == 1 ? "%d frame" : "%d frames", frames);
    const float need = ImGui::CalcTextSize(text).x + 2.0f * ImGui::GetStyle().FramePadding.x;
    if (need > fieldWidth)
        std::snprintf(text, sizeof(text), "%df", frames);
    return text;
}

// ImGui's drag limits do not bind typed values unless AlwaysClamp is set, so the range is enforced
// again before storing.
int ClampSceneCrossfade(int frames)
{
    return std::clamp(frames, 0, 120);
}

bool TracePictureAvailable()
{
    return ui.optical.frames.size() >= 2 && ui.pictureTraceMode == 1;
}

void TracePictureToCurves(int ei)
{
    if (!Commands::ValidEvent(ei))
        return;
    const PictureTrace& trace = ui.optical;
    const double rate = trace.fps;
    // The negated comparison also catches a NaN rate. Without a usable trace the curves are still
    // written, as a flat 0.05 for intensity and 0.3 for weight.
    const bool noTrace = trace.frames.empty() || !(rate > 0.0);
    const SyncEvent& ev = Commands::Events()[(size_t)ei];
    const double t0 = ev.time, d = ev.duration;
    Curve weight{}, intensity{};
    for (int i = 0; i < kCurvePoints; i++) {
        // Point i lies i/255 of the way through the event. For one starting at 2 s and lasting 4 s
        // at 10 rows per second, point 0 reads row 20 and point 255 row 60.
        const double x = (t0 + (double)i * d / 255.0) * rate;
        const float composite = noTrace ? NAN : TraceColumnAt(trace, FrameAnalysis::kComposite, x);
        const float brightness = noTrace ? 0.0f : TraceColumnAt(trace, FrameAnalysis::kBrightness, x);
        // Composite is doubled, so 0.3 becomes 0.6 and anything from 0.5 up saturates at 1. NaN is
        // tested first because std::clamp would let it through into the curve.
        intensity[(size_t)i] = std::isnan(composite) ? 0.05f : std::clamp(2.0f * composite, 0.05f, 1.0f);
        const float w = 0.3f + 0.5f * brightness;
        weight[(size_t)i] = std::isnan(w) ? 0.05f : std::clamp(w, 0.05f, 0.95f);
    }
    {
        // Both curves are finished in locals beforehand, so the guard spans only the two
        // assignments.
        CurveWriteGuard curves;
        SyncEvent& out = eng.events[(size_t)ei];
        out.weight = weight;
        out.intensity = intensity;
    }
    eng.events[(size_t)ei].locked = false;
    ui.projectModified = true;
}

void DrawToolColumn(int ei, const InspectorMetrics& m, float y1, float panelHeight)
{
    ToolColumnFrame& f = g_toolColumnFrame;
    // Reset before the validity test, so an invalid event leaves a record that says nothing was
    // drawn.
    f = ToolColumnFrame();
    if (!Commands::ValidEvent(ei))
        return;
    const float step = m.bs + m.gap;
    const float x = m.pad + m.contentWidth - m.bs;
    f.scaleTuneY = y1 + step;
    f.drawModeY = y1 + 2.0f * step;
    DrawScaleTuneButton(ei, m, ImVec2(x, f.scaleTuneY));
    // The index is tested again after a button has run its click action, before the event is read
    // once more.
    if (!Commands::ValidEvent(ei))
        return;
    DrawDrawModeButton(ei, m, ImVec2(x, f.drawModeY));
    f.drawn = true;

    const ShapeType shape = Commands::Events()[(size_t)ei].shape;
    if (shape != ShapeType::Fill && shape != ShapeType::Bed)
        return;
    const float bottomY = panelHeight - m.pad - m.bs;
    // The group is stacked upwards from the bottom row. With a panel height of 300, pad 8, buttons
    // of 24 and a gap of 4, bottomY is 268, the scene link sits at 240 and the trace button at
    // 212.
    f.sceneLinkY = bottomY - step;
    f.traceY = bottomY - 2.0f * step;
    const bool fits = ToolColumnGroupFits(f.scaleTuneY, bottomY, m.bs, m.gap);
    const float top = fits ? f.traceY : f.sceneLinkY;
    f.lineY = top - m.gap;
    // The half pixel puts the one-pixel line on a pixel centre, so it is not smeared over two
    // rows.
    const ImVec2 a = ToolColumnToScreen(ImVec2(x + 2.0f, std::floor(f.lineY) + 0.5f));
    const ImVec2 b = ToolColumnToScreen(ImVec2(x + m.bs - 2.0f, std::floor(f.lineY) + 0.5f));
    ImGui::GetWindowDrawList()->AddLine(a, b, Col::BorderLight, 1.0f);
    if (fits) {
        DrawTraceButton(ei, m, ImVec2(x, f.traceY));
        if (Commands::ValidEvent(ei))
            DrawSceneLinkButton(ei, m, ImVec2(x, f.sceneLinkY));
        f.groupDrawn = true;
    } else {
        // The menu button takes the scene link's place, the lower of the two slots.
        DrawMoreToolsButton(ei, m, ImVec2(x, f.sceneLinkY));
        f.moreToolsDrawn = true;
    }
}

void DrawSceneCrossfadeRow(int ei, const InspectorMetrics& m, float panelHeight)
{
    if (!Commands::ValidEvent(ei))
        return;
    const SyncEvent& ev = Commands::Events()[(size_t)ei];
    if ((ev.shape != ShapeType::Fill && ev.shape != ShapeType::Bed) || !EventSceneLinked(ev))
        return;
    const float bs = m.bs, gap = m.gap;
    // One step above the bottom row, the same height as the scene link button in the tool column.
    const float y = panelHeight - m.pad - bs - (bs + gap);
    // The bottom row's cell grid.
    const float W = std::max(m.contentWidth - 3.0f * (bs + gap), 2.0f * bs);
    // Three equal cells: the scene name spans the first two with the gap between them, the
    // crossfade field takes the third. A content width of 300 with buttons of 24 and gaps of 4
    // gives W = 216 and cells of about 69.3.
    const float c = (W - 2.0f * gap) / 3.0f;
    const float frameH = ImGui::GetFrameHeight();
    const ImGuiStyle& st = ImGui::GetStyle();

    const ImVec2 a = ToolColumnToScreen(ImVec2(m.pad, y));
    const ImVec2 b(a.x + 2.0f * c + gap, a.y + frameH);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    // The hook may paint the frame itself; the plain rectangle is used when there is no hook or it
    // returns false.
    if (!(g_frameHook && g_frameHook(dl, a, b, Col::FrameHover, 3.0f, kFrameDrag, false, false)))
        dl->AddRectFilled(a, b, Col::FrameHover, 3.0f);
    std::string label = std::string(kToolIconScene) + " " + eng.scenes[(size_t)ev.sceneLink].name;
    label = FitWithEllipsis(label.c_str(), (b.x - a.x) - 2.0f * st.FramePadding.x);
    const float th = ImGui::GetTextLineHeight();
    dl->AddText(ImVec2(a.x + st.FramePadding.x, a.y + std::floor((frameH - th) * 0.5f)), Col::TextMid, label.c_str());

    ImGui::SetCursorPos(ImVec2(m.pad + 2.0f * (c + gap), y));
    ImGui::SetNextItemWidth(c);
    // The field edits a copy, so the event still holds its old value when DragUndoBeforeChange
    // runs.
    int value = ev.sceneCrossfade;
    const std::string text = SceneCrossfadeText(value, c);
    g_toolColumnFrame.crossfadeText = text;
    g_toolColumnFrame.crossfadeDrawn = true;
    // The field shows the count through its own text (no % left to format).
    const bool changed = Kit::DragInt("##scenexf", &value, 0.2f, 0, 120, text.c_str(), ImGuiSliderFlags_None);
    if (ImGui::IsItemActivated())
        DragUndoArm();
    if (changed && Commands::ValidEvent(ei)) {
        DragUndoBeforeChange();
        eng.events[(size_t)ei].sceneCrossfade = ClampSceneCrossfade(value);
        ui.projectModified = true;
    }
    if (ImGui::IsItemDeactivated())
        DragUndoEnd();
    if (ImGui::IsItemHovered())
        ThemedTooltip("Crossfade");
}

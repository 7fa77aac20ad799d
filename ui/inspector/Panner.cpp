// [SECTION] values and callbacks
// [SECTION] geometry
// [SECTION] the view
#include "ui/inspector/Panner.h"

#include "audio/cache/AudioMixerState.h"
#include "model/Engine.h"
#include "model/UIState.h"
#include "model/Undo.h"
#include "ui/inspector/PanPad.h"
#include "ui/widgets/CommandServices.h"
#include "ui/widgets/Palette.h"
#include "ui/widgets/WeightColors.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <numbers>

// Reset at the start of each DrawPanView call, so its run and particle counts cover one frame.
PannerFrame g_pannerFrame;

// [SECTION] values and callbacks

PanPadValues PanPadValuesOf(const SyncEvent& ev)
{
    PanPadValues v;
    // An automatic pan shows the defaults of PanPadValues, whatever numbers the event still holds.
    if (!ev.panManual)
        return v;
    v.x = std::isnan(ev.panX) ? -1.0f : std::clamp(ev.panX, -1.0f, 1.0f);
    // Unlike x, where NaN goes to the left edge, a y that isn't finite goes to the front.
    v.y = std::isfinite(ev.panY) ? std::clamp(ev.panY, -1.0f, 1.0f) : 1.0f;
    v.height = std::isnan(ev.panZ) ? 0.0f : std::clamp(ev.panZ, 0.0f, 1.0f);
    return v;
}

// Colours the pad by the event's mean weight. The offset is added and the result clamped before
// averaging, so weights 0.9 and 0.3 with an offset of 0.2 count as 1.0 and 0.5. A NaN counts as 0
// but still takes its place in the divisor.
ImU32 PanPadColour(const SyncEvent& ev)
{
    double sum = 0.0;
    for (float w : ev.weight) {
        const float v = w + ev.weightOffset;
        sum += std::isnan(v) ? 0.0f : std::clamp(v, 0.0f, 1.0f);
    }
    return Col::WithAlpha(Col::WeightColor((float)(sum / (double)ev.weight.size())), 0xFF);
}

// Places the event's cached blocks again after its pan has changed, so write the event first. It
// locks mixer.cacheMutex, which isn't recursive: a caller already holding it would deadlock.
void PushEventPanToCache(int ei)
{
    if (!Commands::ValidEvent(ei))
        return;
    const SyncEvent& ev = Commands::Events()[(size_t)ei];
    std::lock_guard<std::mutex> lock(mixer.cacheMutex);
    for (CachedAudio& b : mixer.blocks)
        if (b.eventIndex == ei)
            AudioMixerState::ResolveBlockPlacement(b, &ev);
}

namespace {

// The pan was automatic: it becomes manual at front centre first.
void PannerMakeManual(SyncEvent& ev, bool clearHeight)
{
    // A pan that is already manual keeps its place and height. Otherwise clearHeight decides
    // whether an old panZ survives: a move clears it, while a height edit overwrites it straight
    // away.
    if (ev.panManual)
        return;
    ev.panManual = true;
    ev.panX = 0.0f;
    ev.panY = 1.0f;
    if (clearHeight)
        ev.panZ = 0.0f;
}

void PannerAfterChange(int ei)
{
    PushEventPanToCache(ei);
    ui.projectModified = true;
}

} // namespace

// Writes to the selection anchor and not to an index handed in. It pushes no undo step, because
// PanPad calls DragUndoBeforeChange before this callback.
void OnEventPanMove(float x, float y)
{
    const int ei = ui.selectionAnchor;
    if (!Commands::ValidEvent(ei))
        return;
    SyncEvent& ev = eng.events[(size_t)ei];
    PannerMakeManual(ev, true);
    ev.panX = x;
    ev.panY = y;
    PannerAfterChange(ei);
}

void OnEventPanReset()
{
    const int ei = ui.selectionAnchor;
    // An event that is already automatic leaves here, so repeated right clicks add no empty undo
    // steps.
    if (!Commands::ValidEvent(ei) || !Commands::Events()[(size_t)ei].panManual)
        return;
    // PanPad records nothing for its reset click, so the step is pushed here, before the fields
    // change.
    PushUndo();
    SyncEvent& ev = eng.events[(size_t)ei];
    ev.panManual = false;
    ev.panX = 0.0f;
    ev.panY = 1.0f;
    ev.panZ = 0.0f;
    PannerAfterChange(ei);
}

void OnEventPanHeight(float height)
{
    const int ei = ui.selectionAnchor;
    if (!Commands::ValidEvent(ei))
        return;
    SyncEvent& ev = eng.events[(size_t)ei];
    PannerMakeManual(ev, false);
    ev.panZ = height;
    PannerAfterChange(ei);
}

// [SECTION] geometry

PanPadArea PanPadAreaFor(const InspectorMetrics& m, float panelHeight)
{
    PanPadArea a;
    // These are window coordinates; DrawPanView adds the window's position. A button row is left
    // free above and below, and a button's width on the right.
    a.min = ImVec2(m.pad, m.pad + m.bs + m.gap);
    a.max = ImVec2(m.pad + m.contentWidth - m.bs - m.gap, panelHeight - m.pad - m.bs - m.gap);
    const float w = a.max.x - a.min.x, h = a.max.y - a.min.y;
    // The 18 px are the height strip with its gap, and 8 px are left as a margin: an area 260 wide
    // and 200 high gives min(200, 242) / 2 - 8 = 92.
    a.radius = std::min(h, w - 18.0f) * 0.5f - 8.0f;
    a.padShown = a.radius > 16.0f;
    return a;
}

PadParticleMark PlacePadParticle(const ScatterPreviewFlash& p, ImVec2 c, float ri, float ox, float oy)
{
    PadParticleMark k;
    // Centred on 5 and widened so that 20 units span the well's half side: p.x 7.5 gives u 10,
    // half the reach to the right of the pan.
    const float u = (p.x - 5.0f) * 4.0f;
    const float d = std::max(p.depth, 0.5f);
    // The fraction of a scaled sine serves as a repeatable scatter value in 0..1. It depends on
    // depth alone, so a particle whose depth doesn't change keeps its vertical place between
    // frames.
    const float s = std::sin(d * 127.1f + 311.7f) * 43758.547f;
    const float jitter = s - std::floor(s);
    const float x = std::clamp(ox + std::clamp(u / 20.0f, -1.0f, 1.0f), -1.0f, 1.0f);
    const float y = std::clamp(oy + 2.0f * jitter - 1.0f, -1.0f, 1.0f);
    k.pos = ImVec2(c.x + x * ri, c.y - y * ri);
    // The ring widens as energy fades: with p.radius 1 it goes from 1.36 at energy 1 to 1.96 at
    // energy 0.
    const float r = (1.6f - p.energy) * p.radius * 0.6f + 1.0f;
    // The negated test also turns away NaN, returning before alpha and drawn are worked out.
    if (!(r >= 1.0f))
        return k;
    k.arcRadius = r - 0.5f;
    // Full strength within 1.5 units, then falling towards 0.4: at a distance of 9.5 it is 0.6 / 2
    // + 0.4 = 0.7.
    const float near = 0.6f / (std::max(std::hypot(u, d) - 1.5f, 0.0f) * 0.125f + 1.0f) + 0.4f;
    const float a = near * p.energy * 190.0f;
    // Tested before the cast, because converting NaN or infinity to int is undefined.
    k.alpha = std::isfinite(a) ? (int)std::clamp(a, 0.0f, 255.0f) : 0;
    k.drawn = k.alpha > 0 && std::isfinite(k.pos.x) && std::isfinite(k.pos.y);
    return k;
}

ListenerRing ListenerRingFor(ImVec2 c, float ri, float ox, float oy)
{
    ListenerRing ring;
    const float m = std::max(0.1f * ri, 4.5f);
    ring.radius = m + 1.5f;
    // The same inset PanPad gives its puck, so the ring stays centred on it near the edges and
    // lies 1.5 px outside its full size.
    const float inset = 3.5f + m;
    // Unlike std::clamp, this stays defined when a tiny well puts lo above hi; lo then wins.
    auto keep = [](float v, float lo, float hi) { return std::max(lo, std::min(hi, v)); };
    ring.centre = ImVec2(keep(c.x + ox * ri, c.x - ri + inset, c.x + ri - inset),
                         keep(c.y - oy * ri, c.y - ri + inset, c.y + ri - inset));
    return ring;
}

// [SECTION] the view

namespace {

void DrawPannerScatterPreview(ImVec2 c, float ri, const PanPadValues& v, ImU32 colour)
{
    PannerFrame& f = g_pannerFrame;
    ImDrawList* dl = ImGui::GetWindowDrawList();
    f.innerRadius = ri;
    const ScatterPreview& p = g_scPreview;
    dl->PushClipRect(ImVec2(c.x - ri, c.y - ri), ImVec2(c.x + ri, c.y + ri), true);
    const ImU32 runColour = Col::WithAlpha(colour, 0xDC);
    // Hiding the preview drops the runs alone; the flashes below and the listener ring are still
    // drawn. Fading runs go first so the current one lies on top.
    if (!p.hidden) {
        for (const ScatterRun& run : p.fading)
            if (run.Live()) {
                DrawScatterPreviewRun(run, dl, c, ri, v.x, v.y, runColour);
                f.runsDrawn++;
            }
        if (p.current.Live()) {
            DrawScatterPreviewRun(p.current, dl, c, ri, v.x, v.y, runColour);
            f.runsDrawn++;
        }
    }
    for (const ScatterPreviewFlash& q : p.flashes) {
        const PadParticleMark k = PlacePadParticle(q, c, ri, v.x, v.y);
        if (!k.drawn)
            continue;
        ImVec2 pts[10];
        for (int s = 0; s <= 9; s++) {
            // Ten points 36 degrees apart cover 324 degrees, and the closing edge supplies the
            // last 36, making an even ten-sided ring.
            const float a = 1.8f * std::numbers::pi_v<float> * (float)s / 9.0f;
            pts[s] = ImVec2(k.pos.x + std::cos(a) * k.arcRadius, k.pos.y + std::sin(a) * k.arcRadius);
        }
        dl->AddPolyline(pts, 10, Col::WithAlpha(Col::Accent, k.alpha), ImDrawFlags_Closed, 1.0f);
        f.particlesDrawn++;
    }
    dl->PopClipRect();
    f.ring = ListenerRingFor(c, ri, v.x, v.y);
    dl->AddCircle(f.ring.centre, f.ring.radius, Col::WithAlpha(Col::Text, 0x96), 48, 1.2f);
    f.listener = true;
}

} // namespace

void DrawPanView(int ei, const InspectorMetrics& m, float panelHeight, bool muted)
{
    PannerFrame& f = g_pannerFrame;
    // Cleared before the index check, so an invalid event leaves drawn false.
    f = PannerFrame();
    if (!Commands::ValidEvent(ei))
        return;
    const ImVec2 win = ImGui::GetWindowPos();
    PanPadArea a = PanPadAreaFor(m, panelHeight);
    a.min = ImVec2(win.x + a.min.x, win.y + a.min.y);
    a.max = ImVec2(win.x + a.max.x, win.y + a.max.y);
    f.area = a;
    f.drawn = true;
    ImDrawList* dl = ImGui::GetWindowDrawList();
    // The card is drawn even when the area is too small for the pad.
    DrawPanCard(dl, a.min, a.max);
    if (!a.padShown)
        return;
    const SyncEvent ev = Commands::Events()[(size_t)ei]; // a copy: the callbacks write the event
    const PanPadValues v = PanPadValuesOf(ev);
    const ImU32 colour = PanPadColour(ev);
    f.values = v;
    f.colour = colour;
    const ImVec2 centre((a.min.x + a.max.x) * 0.5f, (a.min.y + a.max.y) * 0.5f);
    const ImVec2 saved = ImGui::GetCursorPos();
    // The preview steps before the pad draws, so the pad shows this frame's run.
    if (ev.shape == ShapeType::Scatter)
        ScatterPreviewTick(ev, ei);
    // Disabling blocks the pad's items and lowers the style alpha that PanPad applies to its own
    // drawing.
    if (muted)
        ImGui::BeginDisabled();
    PanPad(centre, a.radius, "##spacepan", v.x, v.y, v.height, OnEventPanMove, OnEventPanReset, OnEventPanHeight,
           colour);
    if (muted)
        ImGui::EndDisabled();
    ImGui::SetCursorPos(saved);
    f.padDrawn = true;
    // PanPad moves its centre to make room for the strip, so the preview takes the place from its
    // frame, which holds this pad's values only after the call above.
    f.disc = g_panPadFrame.centre;
    if (ev.shape == ShapeType::Scatter)
        DrawPannerScatterPreview(f.disc, g_panPadFrame.r, v, colour);
    if (muted) {
        // Painted last, so the veil covers the card, the pad and the preview alike.
        dl->AddRectFilled(a.min, a.max, Col::WithAlpha(Col::Panel, 0x96), 4.0f);
        f.veiled = true;
    }
}

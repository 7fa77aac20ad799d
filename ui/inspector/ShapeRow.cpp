// [SECTION] live writes into the cached blocks
// [SECTION] shape row
#include "ui/inspector/InspectorRows.h"
#include "ui/inspector/PinsButton.h"

#include "audio/cache/AudioMixerState.h"
#include "model/AlloyToggle.h"
#include "model/Engine.h"
#include "model/UIState.h"
#include "model/Undo.h"
#include "ui/timeline/EventsLane.h"
#include "ui/widgets/CapMaterial.h"
#include "ui/widgets/CommandServices.h"
#include "ui/widgets/Fonts.h"
#include "ui/widgets/Kit.h"
#include "ui/widgets/Palette.h"
#include "ui/widgets/StyleScopes.h"
#include "ui/widgets/TextFit.h"

#include <imgui.h>

#include <algorithm>
#include <mutex>
#include <string>

// [SECTION] live writes into the cached blocks

void PushEventMuteToCache(int ei)
{
    // Applies an event's mute flag to its cached blocks, so that a toggle is heard without waiting
    // for a new cache. The cache mutex is taken while the results lock may still be held, so code
    // that needs both must keep that order.
    if (!Commands::ValidEvent(ei))
        return;
    const bool muted = Commands::Events()[(size_t)ei].muted;
    // A job may hold the layers for long: muting needs none of them, so it
    // is heard at once; unmuting then waits for the job's own cache update.
    std::unique_lock<std::recursive_mutex> results(eng.resultsMutex, std::try_to_lock);
    const LayerList* rs = results.owns_lock() ? &eng.results.View() : nullptr;
    // Without the layers only a mute can go through: unmuting has to know which layers are muted
    // in their own right.
    if (!rs && !muted)
        return;
    std::lock_guard<std::mutex> lock(mixer.cacheMutex);
    for (CachedAudio& b : mixer.blocks) {
        if (b.eventIndex != ei)
            continue;
        // With the layers at hand, a block is silent if the event or its own layer is muted, so
        // unmuting an event leaves a separately muted layer silent. A block whose resultIndex lies
        // outside the list keeps its old flag.
        if (!rs)
            b.muted = true;
        else if (b.resultIndex >= 0 && b.resultIndex < (int)rs->size())
            b.muted = muted || (*rs)[(size_t)b.resultIndex].muted;
    }
}

// Copies intensityScale of a Fill or Bed into automationScale of the event's cached blocks. It
// does nothing while blocking work runs, which is also what makes the unlocked read below
// permissible, so the early return must stay ahead of that loop.
void PushIntensityGainToCache(int ei)
{
    if (!Commands::ValidEvent(ei) || BlockingWorkRuns())
        return;
    const SyncEvent& ev = Commands::Events()[(size_t)ei];
    if (ev.shape != ShapeType::Fill && ev.shape != ShapeType::Bed)
        return;
    const float scale = ev.intensityScale;
    // Only this thread writes the blocks while no job runs, so reading them
    // unlocked is safe; the lock is taken only for a write.
    bool differs = false;
    for (const CachedAudio& b : mixer.blocks)
        if (b.eventIndex == ei && b.automationScale != scale) {
            differs = true;
            break;
        }
    // With equal values the call ends here without touching the mutex, which keeps repeated calls
    // cheap.
    if (!differs)
        return;
    std::lock_guard<std::mutex> lock(mixer.cacheMutex);
    for (CachedAudio& b : mixer.blocks)
        if (b.eventIndex == ei)
            b.automationScale = scale;
}

// Flips the flag first and pushes it afterwards, because PushEventMuteToCache reads the new state
// back from the event.
void ToggleEventMute(int ei)
{
    if (!Commands::ValidEvent(ei))
        return;
    eng.events[(size_t)ei].muted = !Commands::Events()[(size_t)ei].muted;
    eng.mixGeneration++;
    ui.projectModified = true;
    PushEventMuteToCache(ei);
}

// [SECTION] shape row

namespace {

// The latched look reaches Kit::Button through the global g_capLatched. The old value is put back
// afterwards, otherwise buttons drawn later would inherit this one's state.
bool ShapeRowIconButton(const char* label, float bs, ImU32 text, bool latched)
{
    ImGui::PushStyleColor(ImGuiCol_Text, text);
    const bool savedLatched = g_capLatched;
    g_capLatched = latched;
    const bool clicked = Kit::Button(label, ImVec2(bs, bs));
    g_capLatched = savedLatched;
    ImGui::PopStyleColor();
    return clicked;
}

// ImGui hides the text from ## on but hashes the whole label, so the suffix keeps buttons with
// equal glyphs apart. A label whose glyph changes, such as the lock's, also gets a new ID.
std::string ShapeRowLabel(uint32_t glyph, const char* id) { return Utf8(glyph) + id; }

} // namespace

// ImGui has already added ItemSpacing.y below the previous item; this swaps it for the inspector's
// own gap. With a spacing of 4 and a gap of 6, a cursor at 104 moves to 106.
void PlaceInspectorRow(const InspectorMetrics& m)
{
    ImGui::SetCursorPosX(m.pad);
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() - ImGui::GetStyle().ItemSpacing.y + m.gap);
}

// Draws the buttons from left to right and returns the mute state as it stands after this frame's
// click, or false for an invalid event. Compact mode stops after the lock.
bool DrawShapeRow(int ei, const InspectorMetrics& m, bool compact)
{
    if (!Commands::ValidEvent(ei))
        return false;
    const float bs = m.bs;
    const ImGuiStyle& st = ImGui::GetStyle();
    ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 3.0f);

    // Mute: always live, shows the shape.
    bool muted = Commands::Events()[(size_t)ei].muted;
    {
        ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(st.FramePadding.y, st.FramePadding.y));
        ImGui::PushStyleColor(ImGuiCol_Button, Col::FrameHover);
        ImGui::PushStyleColor(ImGuiCol_ButtonHovered, Col::FrameActive);
        ImGui::PushStyleColor(ImGuiCol_ButtonActive, Col::FrameActive);
        ImGui::PushStyleColor(ImGuiCol_Text, muted ? Col::WithAlpha(Col::TextDim, 0x6E) : Col::Text);
        const std::string label =
            ShapeRowLabel(ShapeGlyph((int32_t)Commands::Events()[(size_t)ei].shape), "##shapemute");
        if (Kit::Button(label.c_str(), ImVec2(bs, bs))) {
            ToggleEventMute(ei);
            // Read again after the toggle, so the rest of the row greys out or wakes up in the
            // same frame as the click.
            muted = Commands::Events()[(size_t)ei].muted;
        }
        if (ImGui::IsItemHovered())
            ThemedTooltip("%s", muted ? "Unmute (M)" : "Mute (M)");
        ImGui::PopStyleColor(4);
        ImGui::PopStyleVar();
    }
    // Begins after the mute button, which has to stay clickable to unmute. The matching
    // EndDisabled tests the same local, so muted must not change between the two.
    if (muted)
        ImGui::BeginDisabled();

    const SyncEvent& ev = Commands::Events()[(size_t)ei];
    const bool clipOrBed = ev.shape == ShapeType::Clip || ev.shape == ShapeType::Bed;
    const bool busy = ui.busyRunning.load(std::memory_order_relaxed);

    // Lock.
    ImGui::SameLine(0.0f, m.gap);
    {
        InspBtnStyle style;
        if (clipOrBed) {
            ImGui::BeginDisabled();
            Kit::Button(ShapeRowLabel(0xF023, "##lock").c_str(), ImVec2(bs, bs));
            ImGui::EndDisabled();
            // AllowWhenDisabled would also bring up tooltips in a row greyed by mute, hence the
            // extra test on muted here and on the other buttons that use this flag.
            if (!muted && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
                ThemedTooltip("Locked");
        } else {
            const bool locked = ev.locked;
            // A scene link takes precedence over the lock state in the colour; the glyph and the
            // latched look still tell locked from unlocked.
            const ImU32 text = ev.sceneLink >= 0 ? Col::AccentSubtle
                               : locked          ? Col::Text
                                                 : Col::WithAlpha(Col::TextDim, 0xAA);
            if (ShapeRowIconButton(ShapeRowLabel(locked ? 0xF023 : 0xF09C, "##lock").c_str(), bs, text, locked)) {
                eng.events[(size_t)ei].locked = !locked;
                ui.projectModified = true;
            }
            if (ImGui::IsItemHovered())
                ThemedTooltip("%s", locked ? "Unlock" : "Lock");
        }
    }

    if (!compact && Commands::ValidEvent(ei)) {
        // Rebuild.
        ImGui::SameLine(0.0f, m.gap);
        {
            InspBtnStyle style;
            const bool enabled = eng.built && !clipOrBed && !busy;
            if (!enabled)
                ImGui::BeginDisabled();
            const bool clicked = Kit::Button(ShapeRowLabel(0xF021, "##revise").c_str(), ImVec2(bs, bs));
            if (!enabled)
                ImGui::EndDisabled();
            if (!clipOrBed && !muted && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
                ThemedTooltip("Rebuild");
            if (clicked) {
                // The undo step is taken before the lock and the scatter seed change, so that
                // undoing brings both back. No build starts here: the request and its event index
                // are left in ui.
                PushUndo();
                SyncEvent& e = eng.events[(size_t)ei];
                e.locked = false;
                if (e.shape == ShapeType::Scatter)
                    e.scatterSeed = 0;
                ui.pendingBuild = BuildRequest::OneEvent;
                ui.pendingBuildEvent = ei;
            }
        }
        // Hero.
        ImGui::SameLine(0.0f, m.gap);
        {
            InspBtnStyle style;
            const bool hero = Commands::Events()[(size_t)ei].hero;
            if (ShapeRowIconButton(ShapeRowLabel(0xF621, "##hero").c_str(), bs,
                                   hero ? Col::Hero : Col::WithAlpha(Col::TextDim, 0xAA), hero)) {
                // As with Rebuild, undo comes before the change and the follow-up work is only
                // requested, here as a rearrange instead of a build of one event.
                PushUndo();
                eng.events[(size_t)ei].hero = !hero;
                ui.pendingBuild = BuildRequest::Rearrange;
            }
            if (ImGui::IsItemHovered())
                ThemedTooltip("%s", hero ? "Clear Hero" : "Hero");
        }
        // Alloy, for the shapes that can be alloyed.
        const ShapeType shape = Commands::Events()[(size_t)ei].shape;
        if (shape == ShapeType::Spot || shape == ShapeType::Bloom || shape == ShapeType::Contour) {
            ImGui::SameLine(0.0f, m.gap);
            InspBtnStyle style;
            const bool alloy = Commands::Events()[(size_t)ei].alloy;
            const bool enabled = eng.built && !busy;
            if (!enabled)
                ImGui::BeginDisabled();
            const bool clicked = ShapeRowIconButton(ShapeRowLabel(0xE06E, "##alloy").c_str(), bs,
                                                    alloy ? Col::Pinned : Col::WithAlpha(Col::TextDim, 0xAA), alloy);
            if (!enabled)
                ImGui::EndDisabled();
            if (!muted && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
                ThemedTooltip("Alloy");
            if (clicked)
                ToggleAlloyFor({ei}, !alloy);
        }
        // Pins: one gap and one button left of the tool column.
        if (Commands::ValidEvent(ei) && PinsButtonShown(Commands::Events()[(size_t)ei])) {
            ImGui::SameLine(0.0f, m.gap);
            // Right-aligned against the tool column, but never moved left over the buttons already
            // drawn. With pad 8, content width 300, buttons of 24 and a gap of 4 the target is
            // 256, so the button ends at 280, one gap before the column at 284.
            ImGui::SetCursorPosX(std::max(ImGui::GetCursorPosX(), m.pad + m.contentWidth - 2.0f * bs - m.gap));
            DrawPinsButton(ei, bs);
        }
    }

    ImGui::PopStyleVar();
    if (muted)
        ImGui::EndDisabled();
    return muted;
}

/*
 * Draws the bar with the shape buttons, the transport cluster and the monitor, lock and build
 * controls, and holds the actions behind them. Draw measures the groups first, decides whether the
 * shape buttons have room for their names, and draws the toolbar before the cluster, whose centre
 * depends on where the toolbar ended. Clicks pass through StillClick and then change the shared
 * ui, eng and mixer state directly or through Commands. What must outlast a frame, such as the
 * timecode edit, the fader drag and the animations, sits in g_state, while s_barRects keeps the
 * screen rectangles of the last drawing for LastRects.
 */
#include "ui/window/TransportBar.h"

#include "audio/cache/AudioMixerState.h"
#include "documents/EventPreset.h"
#include "documents/PresetPlacing.h"
#include "library/LibraryState.h"
#include "model/EditCommands.h"
#include "model/Engine.h"
#include "model/MainWindowHooks.h"
#include "model/RenderCacheServices.h"
#include "model/ShapeType.h"
#include "model/ShellServices.h"
#include "model/Timecode.h"
#include "model/UIState.h"
#include "model/Undo.h"
#include "picture/VideoPlayer.h"
#include "ui/window/Commands.h"
#include "ui/window/MainLayout.h"
#include "ui/timeline/EventsLane.h"
#include "ui/widgets/CapMaterial.h"
#include "ui/widgets/Fonts.h"
#include "ui/widgets/Kit.h"
#include "ui/widgets/Meters.h"
#include "ui/widgets/Palette.h"
#include "ui/widgets/StyleScopes.h"
#include "ui/widgets/TextFit.h"
#include "ui/widgets/TimecodeInput.h"

#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace TransportBar {

State g_state;

namespace {

Rects s_barRects;


// The toolbar's shape buttons, left to right, in three segmented groups.
const ShapeType tbShapes[6] = {ShapeType::Spot, ShapeType::Bloom, ShapeType::Contour,
                               ShapeType::Fill, ShapeType::Bed,   ShapeType::Scatter};
// Members of a group must stand next to each other, since DrawToolbar reaches them as first + i. A
// group can hold three at most, the size of its pressed array, with one more slot in edges for the
// right-hand border.
const int tbGroupOf[6] = {0, 0, 0, 1, 1, 2};
// Runs parallel to tbShapes. Draw measures the widest label from entry 2 and the literal name
// Contour, so a reordering has to be carried over there.
const uint32_t tbIcons[6] = {0xE800, 0xE801, 0xE802, 0xE803, 0xE804, 0xE806};

constexpr uint32_t kGlyphPlaceClip = 0xF067, kGlyphRecipes = 0xF682;
constexpr uint32_t kGlyphPause = 0xF28B, kGlyphPlay = 0xF144, kGlyphStop = 0xF28D;
constexpr uint32_t kGlyphBack = 0xF048, kGlyphForward = 0xF051;
constexpr uint32_t kGlyphMuted = 0xF6A9, kGlyphSpeaker = 0xF028;
constexpr uint32_t kGlyphLocked = 0xF023, kGlyphUnlocked = 0xF09C;

float ClampToTimeline(float t)
{
    // A NaN or infinite time becomes 0, as std::clamp would pass a NaN through. The bounds must be
    // in order, so the timeline length may not be negative.
    return std::isfinite(t) ? std::clamp(t, 0.0f, Commands::TimelineLength()) : 0.0f;
}

// A click: released over the item it was pressed on, without dragging (the
// library's drag threshold), and no drag-and-drop running.
bool StillClick(bool released)
{
    const ImGuiIO& io = ImGui::GetIO();
    const float slack = io.MouseDragThreshold;
    // The library keeps the greatest drag distance squared, so the threshold is squared too: with
    // a threshold of 6, a press that strayed 5 points gives 25 <= 36 and still counts as a click.
    return released && io.MouseDragMaxDistanceSqr[0] <= slack * slack && !GImGui->DragDropActive;
}

void Set(ImVec2& min, ImVec2& max, ImVec2 a, ImVec2 b) { min = a, max = b; }

void Tooltip(const char* text)
{
    // The text goes in as an argument, so a percent sign in it is not read as a format.
    ThemedTooltip("%s", text);
}

// [SECTION] toolbar

void DrawToolbar(ImDrawList* dl, ImVec2 origin, float fh, float g, float buttonW, bool labels, ImU32 strong,
                 ImU32 normal, bool onDark, float cy, float* end)
{
    // The same condition as Shortcuts::InTraceReview: while proposals or imported markers are
    // under review, the toolbar is greyed out. Each way out of this function has to close the
    // disabled block again.
    const bool disabled = ui.activeTab == 1 && (ui.opticalValid.load() || !ui.importedMarkerRows.empty());
    if (disabled)
        ImGui::BeginDisabled();
    const float top = cy - fh * 0.5f;
    float x = origin.x + 12.0f;
    char glyph[5];
    for (int group = 0; group < 3; group++) {
        if (group > 0)
            x += 3.0f * g;
        float edges[4];
        int first = -1, count = 0, hovered = -1, held = -1;
        for (int b = 0; b < 6; b++) {
            if (tbGroupOf[b] != group)
                continue;
            if (first < 0)
                first = b;
            // The left edge of each segment; after the loop edges[count] closes the group on the
            // right. With x = 12 and a width of 24, a group of three gets 12, 36, 60 and 84.
            edges[count] = x + (float)count * buttonW;
            count++;
        }
        edges[count] = x + (float)count * buttonW;
        // Hit testing first: the group is drawn under the labels with the
        // hovered and held segment.
        bool pressed[3] = {};
        for (int i = 0; i < count; i++) {
            const int b = first + i;
            char id[16];
            snprintf(id, sizeof id, "##shp%d", b);
            ImGui::SetCursorScreenPos(ImVec2(edges[i], top));
            // Only noted here and acted on after the group is drawn, so the shape action can't
            // change state halfway through the drawing.
            pressed[i] = StillClick(SafeInvisibleButton(id, ImVec2(buttonW, fh)));
            if (ImGui::IsItemHovered())
                hovered = i;
            if (ImGui::IsItemActive())
                held = i;
            const char* name = kShapeNames[(int)tbShapes[b]];
            if (ImGui::IsItemHovered()) {
                char tip[64];
                if (tbShapes[b] == ShapeType::Bed)
                    snprintf(tip, sizeof tip, "Add %s", name);
                else
                    snprintf(tip, sizeof tip, "Add %s (%d)", name, b < 4 ? b + 1 : 5);
                Tooltip(tip);
            }
            Set(s_barRects.shapeMin[b], s_barRects.shapeMax[b], ImVec2(edges[i], top),
                ImVec2(edges[i] + buttonW, top + fh));
        }
        // Drawn after the hit testing of the whole group and before its labels, since the draw
        // list paints in the order of the calls.
        DrawCapGroup(dl, ImVec2(edges[0], top), fh, edges, count, hovered, held, onDark);
        for (int i = 0; i < count; i++) {
            const int b = first + i;
            const ImU32 colour = i == hovered || i == held ? strong : normal;
            const ImVec2 mn(edges[i], top), mx(edges[i + 1], top + fh);
            Utf8Into(tbIcons[b], glyph);
            if (labels) {
                char text[48];
                snprintf(text, sizeof text, "%s  %s", glyph, kShapeNames[(int)tbShapes[b]]);
                const ImVec2 ts = ImGui::CalcTextSize(text);
                dl->AddText(ImVec2(std::round((mn.x + mx.x - ts.x) * 0.5f), std::round(cy - ts.y * 0.5f)), colour,
                            text);
            } else {
                DrawIconCentered(dl, mn, mx, glyph, colour, 0.0f);
            }
        }
        for (int i = 0; i < count; i++)
            if (pressed[i])
                PressShape(first + i);
        // The next group starts from the right border of this one, plus the gap added at the top
        // of the loop.
        x = edges[count];
    }

    // Place Clip and Recipes: cap buttons sized to their glyph.
    const ImGuiStyle& st = ImGui::GetStyle();
    Utf8Into(kGlyphPlaceClip, glyph);
    // Draw computes the same width for its estimate of the expanded toolbar. If the two formulas
    // drift apart, the names may be shown where they don't fit.
    const float placeW = std::max(fh, 2.0f * st.FramePadding.x + ImGui::CalcTextSize(glyph).x);
    x += 3.0f * g;
    if (StillClick(CapButton("##placeMaterial", ImVec2(x, top), ImVec2(placeW, fh), glyph, onDark)))
        PlaceClipAtPlayhead();
    if (ImGui::IsItemHovered())
        Tooltip("Place Clip");
    Set(s_barRects.placeMin, s_barRects.placeMax, ImVec2(x, top), ImVec2(x + placeW, top + fh));
    x += placeW + 3.0f * g;

    Utf8Into(kGlyphRecipes, glyph);
    const float recipesW = std::max(fh, 2.0f * st.FramePadding.x + ImGui::CalcTextSize(glyph).x);
    const bool opening = StillClick(CapButton("##presetRecall", ImVec2(x, top), ImVec2(recipesW, fh), glyph, onDark));
    if (opening)
        ImGui::OpenPopup("##toolbarPresets");
    // Taken before x moves on, so the popup opens 2 points below the left edge of the Recipes
    // button.
    const ImVec2 popupAt(x, top + fh + 2.0f);
    if (ImGui::IsItemHovered())
        Tooltip("Recipes");
    Set(s_barRects.recipesMin, s_barRects.recipesMax, ImVec2(x, top), ImVec2(x + recipesW, top + fh));
    x += recipesW;
    *end = x - origin.x;

    // The recipes and chains at the playhead.
    if (!ImGui::IsPopupOpen("##toolbarPresets")) {
        // The early return skips building the menu lines in frames without the popup, but it still
        // has to balance BeginDisabled.
        if (disabled)
            ImGui::EndDisabled();
        return;
    }
    const float F = ImGui::GetFontSize();
    const float popupW = std::max(14.0f * F, 180.0f);
    // Set only in the frame of the click; later frames leave the popup where it is.
    if (opening)
        ImGui::SetNextWindowPos(popupAt);
    // Equal minimum and maximum widths fix the width, while the height follows the content up to
    // half the display. At a font size of 13 the width is max(182, 180) = 182.
    ImGui::SetNextWindowSizeConstraints(ImVec2(popupW, 0.0f),
                                        ImVec2(popupW, std::max(ImGui::GetIO().DisplaySize.y * 0.5f, 1.0f)));
    PopupStyle popupStyle;
    if (ImGui::BeginPopup("##toolbarPresets", ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_AlwaysAutoResize)) {
        const ImVec4 dim = ImGui::ColorConvertU32ToFloat4(Col::TextDim);
        const ImVec4 header = ImGui::ColorConvertU32ToFloat4(Col::WithAlpha(Col::TextDim, (int)(0.47f * 255.0f)));
        // -1 means nothing was chosen; 0 is a valid index, hence the >= 0 tests below.
        int placeRecipe = -1, placeChain = -1;
        for (const MenuLine& line : PresetMenu()) {
            switch (line.kind) {
            case MenuLine::Empty: ImGui::TextColored(dim, "%s", line.text.c_str()); break;
            case MenuLine::Header:
                ImGui::TextColored(header, "%s", line.text.c_str());
                ImGui::Separator();
                break;
            case MenuLine::Space: ImGui::Dummy(ImVec2(0.0f, 4.0f)); break;
            case MenuLine::Recipe:
            case MenuLine::Chain:
                // Recipes and chains both count from 0, so chains are shifted to keep the IDs
                // apart: recipe 3 gets 3 and chain 3 gets 10003. This holds for fewer than 10000
                // recipes.
                ImGui::PushID(line.kind == MenuLine::Chain ? line.index + 10000 : line.index);
                if (ImGui::Selectable(line.text.c_str()))
                    (line.kind == MenuLine::Chain ? placeChain : placeRecipe) = line.index;
                ImGui::PopID();
                break;
            }
        }
        ImGui::EndPopup();
        // Placed after the lists are walked, so nothing changes under them.
        if (placeRecipe >= 0)
            PlaceRecipeAtPlayhead(placeRecipe);
        if (placeChain >= 0)
            PlaceChainAtPlayhead(placeChain);
    }
    if (disabled)
        ImGui::EndDisabled();
}

// [SECTION] transport cluster

struct ClusterSizes {
    // Sizes shared by the layout in Draw and the drawing in DrawTransport, so both work from the
    // same numbers.
    float play, stop, step, gapPlay, gapTc, tcW, width;
};

ClusterSizes MeasureCluster(float F)
{
    ClusterSizes c;
    // Each size follows the font but has a lower limit: at F = 13 the play button would be 20.8
    // and is held at 26, at F = 20 it is 32.
    c.play = std::max(1.6f * F, 26.0f);
    c.stop = std::max(1.25f * F, 20.0f);
    c.step = std::max(1.35f * F, 22.0f);
    c.gapPlay = std::max(0.4f * F, 6.0f);
    c.gapTc = std::max(0.5f * F, 8.0f);
    // The timecode is drawn in the heading font, so it has to be measured in it as well.
    if (ui.headingFont)
        ImGui::PushFont(ui.headingFont);
    c.tcW = std::ceil(ImGui::CalcTextSize("00:00:00:00").x);
    if (ui.headingFont)
        ImGui::PopFont();
    // The terms stand in the order in which DrawTransport advances. A control added there has to
    // be added here too, or the cluster is no longer centred.
    c.width = c.play + c.gapPlay + c.stop + c.gapPlay + c.step + c.gapTc + c.tcW + c.gapTc + c.step;
    return c;
}

// A square glyph button without a frame; returns a click.
bool GlyphButton(ImDrawList* dl, const char* id, ImVec2 min, float size, uint32_t code, ImU32 colour,
                 ImU32 hoverColour, ImFont* font)
{
    ImGui::SetCursorScreenPos(min);
    // Hit testing comes before the drawing so that the glyph takes its hover colour in the same
    // frame.
    const bool clicked = StillClick(SafeInvisibleButton(id, ImVec2(size, size)));
    const bool hovered = ImGui::IsItemHovered() || ImGui::IsItemActive();
    char glyph[5];
    Utf8Into(code, glyph);
    // The font changes only the glyph; the clickable square keeps the given size.
    if (font)
        ImGui::PushFont(font);
    DrawIconCentered(dl, min, ImVec2(min.x + size, min.y + size), glyph, hovered ? hoverColour : colour, 0.0f);
    if (font)
        ImGui::PopFont();
    return clicked;
}

void DrawTransport(ImDrawList* dl, const ClusterSizes& c, float x, float cy)
{
    float at = x;
    ImVec2 mn(at, std::round(cy - c.play * 0.5f));
    // The glyph follows ui.playing as it stood before the click, so a press shows its new glyph in
    // the next frame.
    if (GlyphButton(dl, "##play", mn, c.play, ui.playing ? kGlyphPause : kGlyphPlay, Col::ToolbarText,
                    Col::ToolbarTextMid, ui.headingFont))
        Commands::PlayStop();
    Set(s_barRects.playMin, s_barRects.playMax, mn, ImVec2(mn.x + c.play, mn.y + c.play));
    at += c.play + c.gapPlay;

    mn = ImVec2(at, std::round(cy - c.stop * 0.5f));
    if (GlyphButton(dl, "##stop", mn, c.stop, kGlyphStop, Col::ToolbarTextDim, Col::ToolbarTextMid, nullptr))
        Stop();
    Set(s_barRects.stopMin, s_barRects.stopMax, mn, ImVec2(mn.x + c.stop, mn.y + c.stop));
    at += c.stop + c.gapPlay;

    mn = ImVec2(at, std::round(cy - c.step * 0.5f));
    if (GlyphButton(dl, "##fback", mn, c.step, kGlyphBack, Col::ToolbarTextMid, Col::ToolbarText, nullptr))
        StepFrame(-1);
    Set(s_barRects.backMin, s_barRects.backMax, mn, ImVec2(mn.x + c.step, mn.y + c.step));
    at += c.step + c.gapTc;

    // The timecode, or the field it is typed into.
    if (ui.headingFont)
        ImGui::PushFont(ui.headingFont);
    const float fontH = ImGui::GetFontSize();
    const ImVec2 tcMin(at, std::round(cy - fontH * 0.5f));
    Set(s_barRects.tcMin, s_barRects.tcMax, tcMin, ImVec2(at + c.tcW, tcMin.y + fontH));
    if (!g_state.tcEdit) {
        char tc[32];
        // The playhead counts from the start of the timeline, so the start timecode is added for
        // display, and ApplyTimecodeEntry takes it off again. Values below zero or not finite are
        // shown as zero.
        const double shown = std::max(0.0, (double)ui.playhead + (double)eng.startTC);
        Timecode::FormatSeconds(std::isfinite(shown) ? shown : 0.0, std::max((double)eng.fps, 1.0), eng.dropFrame, tc,
                                sizeof tc);
        dl->AddText(tcMin, Col::ToolbarText, tc);
        ImGui::SetCursorScreenPos(tcMin);
        if (StillClick(SafeInvisibleButton("##tcLocate", ImVec2(c.tcW, fontH)))) {
            // The click only switches the state; the input field takes this place from the next
            // frame on, starting with the timecode that was on show.
            g_state.tcEdit = true;
            g_state.tcFocus = true;
            g_state.tcFrames = 0;
            snprintf(g_state.tcBuf, sizeof g_state.tcBuf, "%s", tc);
        }
        if (ImGui::IsItemHovered())
            ImGui::SetMouseCursor(ImGuiMouseCursor_TextInput);
    } else {
        State& e = g_state;
        const ImGuiStyle& st = ImGui::GetStyle();
        ImGui::SetCursorScreenPos(ImVec2(at, std::round(cy - ImGui::GetFrameHeight() * 0.5f)));
        ImGui::SetNextItemWidth(2.0f * st.FramePadding.x + c.tcW);
        // Focus is requested once, in the first frame of the field. Asking in every frame would
        // pull the focus back whenever the user tried to leave.
        if (e.tcFocus) {
            ImGui::SetKeyboardFocusHere();
            e.tcFocus = false;
            e.tcSelAll = true;
        }
        const ImGuiInputTextFlags flags = ImGuiInputTextFlags_EnterReturnsTrue | ImGuiInputTextFlags_AutoSelectAll |
                                          ImGuiInputTextFlags_CallbackCharFilter |
                                          ImGuiInputTextFlags_CallbackAlways;
        const bool entered = Kit::InputText("##tcEdit", e.tcBuf, sizeof e.tcBuf, flags, TimecodeInputFilter,
                                            &e.tcSelAll);
        // Counts the frames the field has been open. The first two are excused from the test for
        // an inactive field below, because the requested focus may not have arrived yet.
        e.tcFrames++;
        if (entered) {
            // The result is not used: the field closes either way, and text that doesn't parse
            // leaves the playhead where it was.
            ApplyTimecodeEntry(e.tcBuf);
            // placeholder
            e.tcEdit = false;
        } else if (ImGui::IsItemDeactivated() || (!ImGui::IsItemActive() && e.tcFrames > 2)) {
            // Focus went elsewhere: the typed text is dropped.
            e.tcEdit = false;
        }
    }
    if (ui.headingFont)
        ImGui::PopFont();
    at += c.tcW + c.gapTc;

    mn = ImVec2(at, std::round(cy - c.step * 0.5f));
    if (GlyphButton(dl, "##ffwd", mn, c.step, kGlyphForward, Col::ToolbarTextMid, Col::ToolbarText, nullptr))
        StepFrame(1);
    Set(s_barRects.fwdMin, s_barRects.fwdMax, mn, ImVec2(mn.x + c.step, mn.y + c.step));
}

// [SECTION] right-hand controls

struct RightSizes {
    float buildW, faderLen, meterSlot, speakerW;
};

// Measured in the font current at the call, so Draw calls it with the small font already pushed,
// the one the speaker is drawn in.
RightSizes MeasureRight(float F)
{
    RightSizes r;
    r.buildW = std::max(7.5f * F, 80.0f);
    r.faderLen = std::max(5.0f * F, 60.0f);
    r.meterSlot = std::max(3.0f * F, 40.0f);
    char glyph[5];
    Utf8Into(kGlyphSpeaker, glyph);
    // Measured from the unmuted glyph and used for both, so muting doesn't shift the layout.
    r.speakerW = std::ceil(ImGui::CalcTextSize(glyph).x);
    return r;
}

void DrawMonitor(ImDrawList* dl, const RightSizes& r, float F, float fh, float right, float cy, bool light)
{
    // Right to left: Build, the lock toggle, the meter slot, the fader, the
    // speaker; 8 points between the meters and the fader and before the speaker.
    const float lockX = right - r.buildW - fh;
    const float meterX = lockX - r.meterSlot;
    const float faderX = meterX - 8.0f - r.faderLen;
    const float speakerX = faderX - 8.0f - r.speakerW;
    const float gain = mixer.monitorGain;
    const bool muted = mixer.monitorMuted;
    // Gain and level are read before the controls run: the tooltip shows the value from the start
    // of the frame, whereas the knob is placed from a fresh reading further down.
    const float db = MonitorDb(gain);
    char tip[48];
    if (muted)
        snprintf(tip, sizeof tip, "Monitor muted");
    else
        snprintf(tip, sizeof tip, "Monitor: %+.1f dB", db);

    // Speaker (mute).
    char glyph[5];
    Utf8Into(muted ? kGlyphMuted : kGlyphSpeaker, glyph);
    // Mute comes before boost. 1.0009 is about 0.008 dB above unity, a margin that keeps rounding
    // from showing as a boost.
    const ImU32 speakerColour = muted             ? Col::WithAlpha(Col::Mute, 235)
                                : gain > 1.0009f ? Col::WithAlpha(Col::Accent, 255)
                                                  : Col::WithAlpha(Col::ToolbarText, 180);
    const float glyphH = ImGui::GetFontSize();
    const ImVec2 sMin(speakerX, std::round(cy - glyphH * 0.5f)), sMax(speakerX + r.speakerW, sMin.y + glyphH);
    DrawIconCentered(dl, sMin, sMax, glyph, speakerColour, 0.0f);
    ImGui::SetCursorScreenPos(ImVec2(sMin.x - 3.0f, sMin.y - 2.0f));
    if (StillClick(SafeInvisibleButton("##monMute", ImVec2(r.speakerW + 6.0f, glyphH + 4.0f))))
        mixer.monitorMuted = !mixer.monitorMuted;
    if (ImGui::IsItemHovered())
        Tooltip(tip);
    Set(s_barRects.speakerMin, s_barRects.speakerMax, ImVec2(sMin.x - 3.0f, sMin.y - 2.0f),
        ImVec2(sMax.x + 3.0f, sMax.y + 2.0f));

    // Fader: 50 dB over its length, 0 dB at 60 %.
    const float knobW = std::max(1.1f * F, 16.0f) + 4.0f;
    const float knobH = std::round(0.62f * knobW);
    // The hit area reaches half a knob past each end of the track, so the knob can be grabbed at
    // both extremes.
    const ImVec2 fMin(faderX - knobW * 0.5f, std::round(cy - knobH * 0.5f));
    ImGui::SetCursorScreenPos(fMin);
    SafeInvisibleButton("##monitorTr", ImVec2(r.faderLen + knobW, knobH));
    const bool fHovered = ImGui::IsItemHovered(), fHeld = ImGui::IsItemActive();
    State& s = g_state;
    // The drag starts from the current level, which may have been changed elsewhere since the last
    // one.
    if (ImGui::IsItemActivated()) {
        s.faderDb = db;
        s.faderMoved = false;
    }
    if (fHeld) {
        const float dx = ImGui::GetIO().MouseDelta.x;
        if (dx != 0.0f) {
            // The running level stays unsnapped in faderDb, and only the gain goes through the
            // snap to 0 dB in FaderGain. Were the level read back from the gain, small steps of
            // 0.5 dB from 0 would snap back each time and the knob would stick there.
            s.faderDb = FaderDrag(s.faderDb, dx, r.faderLen);
            mixer.monitorGain = FaderGain(s.faderDb);
            s.faderMoved = true;
        }
    }
    // A double click returns to unity gain and saves at once. Clearing faderMoved keeps the
    // release from saving again unless the mouse moves the fader after that.
    if ((fHovered || fHeld) && ImGui::IsMouseDoubleClicked(0)) {
        mixer.monitorGain = 1.0f;
        s.faderDb = 0.0f;
        s.faderMoved = false;
        SavePrefs();
    }
    // Preferences are saved once at the end of a drag, not in each frame of it, and not at all for
    // a press without movement.
    if (ImGui::IsItemDeactivated() && s.faderMoved) {
        s.faderMoved = false;
        SavePrefs();
    }
    if (fHovered || fHeld)
        Tooltip(tip);
    Set(s_barRects.faderMin, s_barRects.faderMax, fMin, ImVec2(fMin.x + r.faderLen + knobW, fMin.y + knobH));

    const float shownDb = MonitorDb(mixer.monitorGain);
    dl->AddLine(ImVec2(faderX, cy), ImVec2(faderX + r.faderLen, cy), Col::WithAlpha(Col::ToolbarText, 150), 1.0f);
    // Maps -30 to +20 dB onto the track: -30 dB gives 0, 0 dB gives 30 / 50 = 0.6 and +20 dB gives
    // 1.
    const float knobX = faderX + std::clamp((shownDb + 30.0f) / 50.0f, 0.0f, 1.0f) * r.faderLen;
    // The accent band marks only the boosted part, from the 0 dB point to the knob.
    if (mixer.monitorGain > 1.0009f)
        dl->AddRectFilled(ImVec2(faderX + 0.6f * r.faderLen, cy - 2.0f), ImVec2(knobX, cy + 2.0f),
                          Col::WithAlpha(Col::Accent, 60), 2.0f);
    DrawFaderCap(dl, ImVec2(knobX, cy), knobW, knobH, false, fHovered, fHeld, muted, light ? 0 : 1, true);

    // Output meters.
    const ImVec2 mMin(meterX + 4.0f, std::round(cy - fh * 0.5f + 4.0f)),
        mMax(meterX + r.meterSlot - 4.0f, std::round(cy + fh * 0.5f - 4.0f));
    DrawOutMeterCluster(dl, mMin, mMax, false);
    Set(s_barRects.meterMin, s_barRects.meterMax, mMin, mMax);
}

void DrawLockAndBuild(ImDrawList* dl, const RightSizes& r, float fh, float right, float cy, bool onDark, int locked,
                      int marked)
{
    const float top = cy - fh * 0.5f;
    const float buildX = right - r.buildW;
    const float lockX = buildX - fh;

    // Lock toggle: one segment.
    ImGui::SetCursorScreenPos(ImVec2(lockX, top));
    const bool lockClicked = StillClick(SafeInvisibleButton("##tblock", ImVec2(fh, fh)));
    const bool lHovered = ImGui::IsItemHovered(), lHeld = ImGui::IsItemActive();
    // One segment needs two borders. The index passed as hovered or held is therefore 0, or -1 for
    // none.
    const float edges[2] = {lockX, lockX + fh};
    DrawCapGroup(dl, ImVec2(lockX, top), fh, edges, 1, lHovered ? 0 : -1, lHeld ? 0 : -1, onDark);
    // The same precedence as PendingLockAction: a single locked event makes the button an unlock
    // button, and marks count only when nothing is locked.
    ImU32 lockColour = locked > 0  ? Col::WithAlpha(Col::Accent, 200)
                       : marked > 0 ? Col::WithAlpha(Col::TextDim, lHovered ? 200 : 120)
                                    : Col::WithAlpha(Col::TextDim, 60);
    char glyph[5];
    Utf8Into(locked > 0 ? kGlyphLocked : kGlyphUnlocked, glyph);
    DrawIconCentered(dl, ImVec2(lockX, top), ImVec2(lockX + fh, top + fh), glyph, lockColour, 0.0f);
    if (lHovered && (locked > 0 || marked > 0))
        Tooltip(locked > 0 ? "Unlock all" : "Lock again");
    if (lockClicked)
        RunLockToggle();
    Set(s_barRects.lockMin, s_barRects.lockMax, ImVec2(lockX, top), ImVec2(lockX + fh, top + fh));

    // Build, or Library while there is no library to build from.
    const bool noLibrary = sfxLib.libraries.empty();
    // An export or a trace greys the button out. A running busy job doesn't, but it makes the
    // click further down do nothing.
    const bool workRuns = ui.exportRunning.load() || ui.traceRunning.load();
    const int events = (int)eng.events.size();
    // With a library, at least one event has to be unlocked: 5 events with 5 locked disable the
    // button, 5 with 4 locked leave it enabled.
    const bool enabled = noLibrary ? !workRuns : events > 0 && locked < events && !workRuns;
    ImGui::SetCursorScreenPos(ImVec2(buildX, top));
    bool clicked = false, hovered = false;
    {
        if (ui.emphasisFont)
            ImGui::PushFont(ui.emphasisFont);
        AccentBtnStyle accent;
        ImGui::PushStyleColor(ImGuiCol_ButtonHovered, Col::AccentBright);
        // Computed after the emphasis font is pushed, so the text is centred vertically within the
        // height fh; the padding never goes below 0.
        ImGui::PushStyleVar(ImGuiStyleVar_FramePadding,
                            ImVec2(ImGui::GetStyle().FramePadding.x, std::max((fh - ImGui::GetFontSize()) * 0.5f, 0.0f)));
        if (!enabled)
            ImGui::BeginDisabled();
        // The text after ### alone makes the ID, so the button stays the same item when its label
        // changes between Library and Build.
        clicked = StillClick(Kit::Button(noLibrary ? "Library###build" : "Build###build", ImVec2(r.buildW, fh)));
        hovered = enabled && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled);
        if (!enabled)
            ImGui::EndDisabled();
        ImGui::PopStyleVar();
        ImGui::PopStyleColor();
        if (ui.emphasisFont)
            ImGui::PopFont();
    }
    const ImVec2 bMin(buildX, top), bMax(buildX + r.buildW, top + fh);
    Set(s_barRects.buildMin, s_barRects.buildMax, bMin, bMax);
    if (clicked && enabled && !ui.busyRunning.load()) {
        if (noLibrary)
            ui.activeTab = 2;
        else
            PressBuild();
    }

    // The glow around a hovered Build button.
    State& s = g_state;
    const float target = hovered ? 1.0f : 0.0f;
    const float dt = ImGui::GetIO().DeltaTime;
    // Closes a share of the remaining gap in each frame: at 60 frames per second 12 / 60 = 0.2, so
    // the glow goes 0, 0.2, 0.36. The limit of 1 keeps a long frame from overshooting.
    s.renderGlow += (target - s.renderGlow) * std::min(12.0f * std::max(dt, 0.0f), 1.0f);
    // Asks for further frames until the glow has practically settled; without this the fade could
    // stop halfway when no input arrives.
    if (std::fabs(s.renderGlow - target) > 0.004f)
        ui.animating = true;
    if (s.renderGlow > 0.02f) {
        // Three outlines, each 2 points wide and 2 points further out than the last, fade outwards
        // from alpha 42 to 16.
        const float grow[3] = {2.0f, 4.0f, 6.0f}, radius[3] = {5.0f, 7.0f, 9.0f}, alpha[3] = {42.0f, 29.0f, 16.0f};
        for (int i = 0; i < 3; i++)
            dl->AddRect(ImVec2(bMin.x - grow[i], bMin.y - grow[i]), ImVec2(bMax.x + grow[i], bMax.y + grow[i]),
                        Col::WithAlpha(Col::Accent, (int)(s.renderGlow * alpha[i])), radius[i], 0, 2.0f);
    }
}

} // namespace

// Screen coordinates from the latest Draw; they are not updated in frames that don't draw the bar.
const Rects& LastRects() { return s_barRects; }

// [SECTION] actions

void PressShape(int button)
{
    // The index is a position in tbShapes, not a ShapeType value. A bad index or a worker that
    // blocks editing makes the press do nothing.
    if (button < 0 || button >= 6 || EditBlockedByWorker())
        return;
    if (tbShapes[button] == ShapeType::Bed)
        PlaceBedAtPlayhead();
    else
        Commands::CreateCommand((int)tbShapes[button]);
}

// Lets digits be typed without separators, filled from the right: 1234 becomes 00001234 and then
// 00:00:12:34. Of more than eight digits the last eight count. Text with any other character, and
// empty or null text, goes on to the parser without this treatment.
std::string EntryText(const char* typed)
{
    const std::string text = typed ? typed : "";
    const bool digits = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!digits)
        return text;
    std::string d = text.size() > 8 ? text.substr(text.size() - 8) : text;
    d = std::string(8 - d.size(), '0') + d;
    char out[16];
    // Each %.2s takes two characters from its offset, so d has to be exactly eight long.
    snprintf(out, sizeof out, "%.2s:%.2s:%.2s:%.2s", d.c_str(), d.c_str() + 2, d.c_str() + 4, d.c_str() + 6);
    return out;
}

bool ApplyTimecodeEntry(const char* typed)
{
    const std::string text = EntryText(typed);
    double r = std::max((double)eng.fps, 1.0);
    // std::max hands a NaN in its first argument through, and an infinite rate passes as well, so
    // both are replaced by 24 here.
    if (!std::isfinite(r))
        r = 24.0;
    const Timecode::Rate rate = Timecode::RateFromFps(r, eng.dropFrame);
    int64_t frames = 0;
    // Returns before anything is written, so a failed entry has no effect on the playhead.
    if (!Timecode::Parse(text.c_str(), rate, frames, nullptr))
        return false;
    // The entry is an absolute timecode: with a start of 3600 seconds, 01:00:10:00 at 25 frames
    // per second lands at 10 seconds. An entry before the start is negative and is clamped to 0.
    const double seconds = Timecode::FramesToSeconds(frames, rate) - (double)eng.startTC;
    ui.playhead = ClampToTimeline((float)seconds);
    Commands::FollowPlayhead();
    return true;
}

void StepFrame(int direction)
{
    // The clamp stops the step at both ends, so stepping back from 0 stays at 0.
    ui.playhead = ClampToTimeline(ui.playhead + (float)direction * Commands::FrameSeconds());
}

// Returns to the start of the timeline, not to where playback began. The UI, the mixer and the
// picture each keep their own position, so all three are set here.
void Stop()
{
    ui.playing = false;
    ui.playhead = 0.0f;
    // The mixer is told to stop before its playhead is moved.
    mixer.playing.store(false, std::memory_order_relaxed);
    ReseatMixerPlayhead(0.0f);
    if (video.loaded) {
        VideoPause(video);
        VideoSeek(video, 0.0f);
    }
}

LockAction PendingLockAction()
{
    bool marked = false;
    for (const SyncEvent& e : eng.events.View()) {
        // One locked event settles the answer, whatever marks came before it, so the walk can end
        // here.
        if (e.locked)
            return LockAction::UnlockAll;
        marked |= e.relockMark != 0;
    }
    return marked ? LockAction::LockAgain : LockAction::None;
}

// Toggles between unlocking everything and locking the same events again. Unlocking leaves a mark
// on the events that were locked; the next press locks exactly the marked ones and removes the
// marks.
void RunLockToggle()
{
    const LockAction action = PendingLockAction();
    if (action == LockAction::None)
        return;
    // Comes after the test for None, so a press with nothing to do leaves no undo step, and before
    // the first change, so undo gets the old state.
    PushUndo("Lock All");
    const size_t n = eng.events.size();
    for (size_t i = 0; i < n; i++) {
        const bool locked = eng.events.View()[i].locked;
        const bool marked = eng.events.View()[i].relockMark != 0;
        if (action == LockAction::UnlockAll) {
            // True for an event that is locked or marked. A locked one becomes unlocked with a
            // mark; one that is unlocked but still marked from earlier loses the mark, so that
            // only this round's events are locked again.
            if (locked != marked || locked) {
                SyncEvent& e = eng.events[i];
                e.relockMark = locked ? 1 : 0;
                e.locked = false;
            }
        } else if (marked) {
            SyncEvent& e = eng.events[i];
            e.locked = true;
            e.relockMark = 0;
        }
    }
}

void DropStaleRelockMarks()
{
    int locked = 0, marked = 0;
    // The counts are discarded; the call is made for the clearing that CountLocks does on the way.
    CountLocks(locked, marked);
}

// Counts locked events and those waiting to be locked again. It also writes: a mark on an event
// that is locked by now is out of date and is cleared, so no event enters both counts.
void CountLocks(int& locked, int& marked)
{
    // One pass: the records are large, so each extra walk over a film's
    // events costs a cache miss per event.
    locked = marked = 0;
    const size_t n = eng.events.size();
    for (size_t i = 0; i < n; i++) {
        const SyncEvent& e = eng.events.View()[i];
        locked += e.locked ? 1 : 0;
        if (!e.relockMark)
            continue;
        // Reads go through View(), and the writable access is used only for an event that really
        // changes.
        if (e.locked)
            eng.events[i].relockMark = 0;
        else
            marked++;
    }
}

bool HasRelockMark(int event)
{
    // An index out of range, negative ones included, simply has no mark.
    return event >= 0 && (size_t)event < eng.events.size() && eng.events.View()[(size_t)event].relockMark != 0;
}

// Only reads, so unlike CountLocks it includes marks on events that are locked.
int RelockMarkCount()
{
    int n = 0;
    for (const SyncEvent& e : eng.events.View())
        n += e.relockMark ? 1 : 0;
    return n;
}

void PressBuild()
{
    if (ui.busyRunning.load() || eng.events.empty())
        return;
    std::vector<int32_t> unlocked;
    const std::vector<SyncEvent>& events = eng.events.View();
    for (size_t i = 0; i < events.size(); i++)
        if (!events[i].locked)
            unlocked.push_back((int32_t)i);
    // With nothing locked, the ordinary build command does the work. Otherwise just the unlocked
    // events are requested: of events 0 to 3 with 1 locked, the list is 0, 2, 3.
    if (unlocked.size() == events.size()) {
        Commands::BuildCommand();
        return;
    }
    // Nothing is left to build when all events are locked, and a list is not queued while an
    // export runs.
    if (unlocked.empty() || ui.exportRunning)
        return;
    PushUndo("Build");
    // The list is moved into place before the request that refers to it is set.
    ui.pendingBuildEvents = std::move(unlocked);
    ui.pendingBuild = BuildRequest::EventList;
}

float MonitorDb(float gain)
{
    // Keeps the logarithm away from zero and negative gains; a NaN fails the comparison too and
    // gives -30. A gain of 2 gives about 6 dB, and an infinite gain ends at the top, 20.
    const float db = gain > 0.0001f ? 20.0f * std::log10(gain) : -30.0f;
    return std::isfinite(db) ? std::clamp(db, -30.0f, 20.0f) : (gain > 1.0f ? 20.0f : -30.0f);
}

// Turns a fader level into a gain. Levels within 0.7 dB of zero snap to exactly unity, and the
// bottom of the range means silence: -30 dB gives 0, not 0.03.
float FaderGain(float db)
{
    if (!std::isfinite(db))
        db = 0.0f;
    db = std::clamp(db, -30.0f, 20.0f);
    if (std::fabs(db) < 0.7f)
        db = 0.0f;
    return db <= -29.95f ? 0.0f : std::pow(10.0f, db / 20.0f);
}

float FaderDrag(float db, float dx, float length)
{
    // Written as a negated comparison so that a NaN length is refused along with zero and negative
    // ones.
    if (!(length > 0.0f) || !std::isfinite(dx))
        return db;
    // The whole length spans 50 dB, so on a fader 100 points long a move of 10 points changes the
    // level by 5 dB.
    return std::clamp(db + dx * 50.0f / length, -30.0f, 20.0f);
}

float SmoothLevel(float level, float target, float dt)
{
    dt = std::max(dt, 0.0f);
    // Rises with a time constant of 15 ms and falls with one of 180 ms. For a frame of 16 ms that
    // closes about 66 % of the gap upwards but only about 9 % downwards. The exponential makes the
    // result independent of the frame rate.
    const float k = target > level ? 1.0f - std::exp(-dt / 0.015f) : 1.0f - std::exp(-dt / 0.18f);
    return level + (target - level) * k;
}

float g_masterLevel[2] = {0.0f, 0.0f};

void SmoothMasterLevels(float dt)
{
    const bool playing = mixer.playing.load(std::memory_order_relaxed);
    // While stopped the target is 0, so the meters fall off smoothly and ignore whatever peak was
    // stored last.
    const float l = playing ? mixer.outPeakL.load(std::memory_order_relaxed) : 0.0f;
    const float r = playing ? mixer.outPeakR.load(std::memory_order_relaxed) : 0.0f;
    g_masterLevel[0] = SmoothLevel(g_masterLevel[0], std::isfinite(l) ? l : 0.0f, dt);
    g_masterLevel[1] = SmoothLevel(g_masterLevel[1], std::isfinite(r) ? r : 0.0f, dt);
    // Keeps frames coming until the fall has died away; otherwise a meter could freeze partway
    // down after a stop.
    if (g_masterLevel[0] > 0.0005f || g_masterLevel[1] > 0.0005f)
        ui.keepAnimating = true;
}

void ResetForTests()
{
    g_state = State();
    g_masterLevel[0] = g_masterLevel[1] = 0.0f;
}

// Builds the popup's lines afresh from both preset lists. A recipe or chain line carries its
// position in its own list, which is what the placing calls take; the other lines carry -1. The
// positions hold only as long as the lists stay unchanged.
std::vector<MenuLine> PresetMenu()
{
    std::vector<MenuLine> lines;
    if (g_eventPresets.empty() && g_groupPresets.empty()) {
        lines.push_back({MenuLine::Empty, "No recipes or chains saved", -1});
        return lines;
    }
    if (!g_eventPresets.empty()) {
        lines.push_back({MenuLine::Header, "Recipes", -1});
        for (int i = 0; i < (int)g_eventPresets.size(); i++) {
            const EventPreset& r = g_eventPresets[(size_t)i];
            // A shape value outside the known range is drawn with the nearest valid glyph instead
            // of indexing past the end.
            const int shape = std::clamp((int)r.shape, 0, kShapeCount - 1);
            char icon[5];
            Utf8Into(ShapeGlyph(shape), icon);
            char label[128];
            // Dear ImGui doesn't show what follows ##; it only goes into the item's ID.
            snprintf(label, sizeof label, "%s  %s##r%d", icon, r.name, shape);
            lines.push_back({MenuLine::Recipe, label, i});
        }
    }
    // The gap is wanted only between two sections, not above or below a single one.
    if (!g_eventPresets.empty() && !g_groupPresets.empty())
        lines.push_back({MenuLine::Space, "", -1});
    if (!g_groupPresets.empty()) {
        lines.push_back({MenuLine::Header, "Chains", -1});
        for (int i = 0; i < (int)g_groupPresets.size(); i++)
            lines.push_back({MenuLine::Chain, ChainLabel(g_groupPresets[(size_t)i].name,
                                                         (int)g_groupPresets[(size_t)i].events.size()), i});
    }
    return lines;
}

// Gives texts such as "Night, 1 event" and "Night, 3 events"; 0 takes the plural as well. Longer
// names are cut to fit the buffer.
std::string ChainLabel(const std::string& name, int count)
{
    char text[160];
    snprintf(text, sizeof text, "%s, %d event%s", name.c_str(), count, count == 1 ? "" : "s");
    return text;
}

// [SECTION] the bar

void Draw(const UILayout& l)
{
    ImGui::SetCursorPos(ImVec2(0.0f, l.titleH + l.topH));
    ImGui::PushStyleColor(ImGuiCol_ChildBg, Col::Toolbar);
    ImGui::BeginChild("##transport", ImVec2(l.width, l.transportH), false,
                      ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
    // The child window has taken its background colour in BeginChild, so the colour can be dropped
    // before the contents are drawn.
    ImGui::PopStyleColor();
    {
        // Lives until the end of this inner block, so its scope closes before EndChild.
        CapLookScope capLook;
        ImDrawList* dl = ImGui::GetWindowDrawList();
        const ImVec2 o = ImGui::GetWindowPos();
        const float W = l.width, H = l.transportH, F = l.fontSize;
        s_barRects.barMin = o;
        s_barRects.barMax = ImVec2(o.x + W, o.y + H);
        dl->AddRectFilled(o, s_barRects.barMax, Col::Toolbar);
        dl->AddLine(ImVec2(o.x, o.y + 0.5f), ImVec2(o.x + W, o.y + 0.5f), Col::Border);
        dl->AddLine(ImVec2(o.x, o.y + H - 0.5f), ImVec2(o.x + W, o.y + H - 0.5f), Col::Border);

        // Judges the toolbar's brightness by its green channel alone, and picks dark or light text
        // from that.
        const bool light = ((Col::Toolbar >> IM_COL32_G_SHIFT) & 0xFF) >= 128;
        const int alpha = (int)(ImGui::GetStyle().Alpha * 255.0f);
        const ImU32 strong = light ? IM_COL32(0x19, 0x19, 0x19, alpha) : IM_COL32(0xFF, 0xFF, 0xFF, alpha);
        const ImU32 normal = light ? IM_COL32(0x19, 0x19, 0x19, alpha) : IM_COL32(0xED, 0xED, 0xED, alpha);
        const bool onDark = !light;

        if (ui.smallFont)
            ImGui::PushFont(ui.smallFont);
        ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 3.0f);
        const ImGuiStyle& st = ImGui::GetStyle();
        const float fh = 2.0f * st.FramePadding.y + ImGui::GetFontSize();
        const float g = 0.25f * F;
        const float cy = std::round(o.y + H * 0.5f);
        const float dt = ImGui::GetIO().DeltaTime;

        // Expansion of the shape buttons from icons to icon and name.
        char glyph[5];
        Utf8Into(tbIcons[2], glyph);
        char widest[32];
        snprintf(widest, sizeof widest, "%s  Contour", glyph);
        const float wLab = 2.0f * st.FramePadding.x + std::ceil(ImGui::CalcTextSize(widest).x);
        Utf8Into(kGlyphPlaceClip, glyph);
        const float placeW = std::max(fh, 2.0f * st.FramePadding.x + ImGui::CalcTextSize(glyph).x);
        Utf8Into(kGlyphRecipes, glyph);
        const float recipesW = std::max(fh, 2.0f * st.FramePadding.x + ImGui::CalcTextSize(glyph).x);
        // The right end the toolbar would have with names shown: margin, six labelled buttons, two
        // group gaps and the two glyph buttons with theirs. It has to follow the steps of x in
        // DrawToolbar.
        const float E = recipesW + 3.0f * g + placeW + 6.0f * g + 6.0f * wLab + 3.0f * g + 12.0f;
        const RightSizes right = MeasureRight(F);
        // The left end of the right-hand controls, measured from the bar's own left edge; the 16
        // is the two gaps of 8 in DrawMonitor.
        const float L = W - right.buildW - 12.0f - fh - right.faderLen - right.meterSlot - right.speakerW - 16.0f;
        const ClusterSizes cluster = MeasureCluster(F);
        const float expandedStart = std::max(W * 0.5f, (E + L) * 0.5f) - cluster.width * 0.5f;
        // Judged from the fully expanded width, not the current one. Otherwise the animation would
        // change its own condition and the buttons could swing back and forth.
        const float target = expandedStart >= E + 3.0f * g ? 1.0f : 0.0f;
        State& s = g_state;
        s.shapeExpand = StepTabExpand(s.shapeExpand, target, dt);
        if (s.shapeExpand != target)
            ui.animating = true;
        // Names appear only once the buttons are a little over halfway open; until then the icons
        // stand in the growing segments.
        const bool labels = s.shapeExpand > 0.55f;
        s_barRects.labelsShown = labels;
        const float iconW = std::round(fh);
        const float buttonW = iconW + s.shapeExpand * (wLab - iconW);

        float toolbarEnd = 0.0f;
        DrawToolbar(dl, o, fh, g, buttonW, labels, strong, normal, onDark, cy, &toolbarEnd);

        // The cluster sits in the middle of the bar unless the toolbar pushes it right: with W =
        // 1600, a toolbar ending at 700 and L = 1200, the middle of the free space is 950, which
        // wins over 800.
        const float centre = std::max(W * 0.5f, (toolbarEnd + L) * 0.5f);
        DrawTransport(dl, cluster, std::round(o.x + centre - cluster.width * 0.5f), cy);

        // Once per frame before the right-hand controls.
        int locked = 0, marked = 0;
        CountLocks(locked, marked);
        // Advances the levels by this frame's time, so a second call in the same frame would make
        // the meters move too fast.
        SmoothMasterLevels(dt);
        const float rightEdge = o.x + W - 12.0f;
        DrawMonitor(dl, right, F, fh, rightEdge, cy, light);
        DrawLockAndBuild(dl, right, fh, rightEdge, cy, onDark, locked, marked);

        ImGui::PopStyleVar();
        if (ui.smallFont)
            ImGui::PopFont();
    }
    ImGui::EndChild();
}

} // namespace TransportBar

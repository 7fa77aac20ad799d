// The Mixer panel: bus, Reference and Master strips, the pinned picture
// controls, and the frame that holds the REVERB section (MixerReverb.cpp).
//
// [SECTION] state
// [SECTION] picture controls (pinned)
// [SECTION] strips
// [SECTION] panel
#include "ui/panels/MixerPanel.h"

#include "audio/output/OutMeters.h"
#include "model/Engine.h"
#include "model/ShellServices.h"
#include "model/TrackLayout.h"
#include "model/UIState.h"
#include "model/Undo.h"
#include "picture/PictureStatus.h"
#include "picture/VideoPlayer.h"
#include "platform/NumText.h"
#include "ui/widgets/BusColor.h"
#include "ui/widgets/CommandServices.h"
#include "ui/widgets/CapMaterial.h"
#include "ui/widgets/Meters.h"
#include "ui/widgets/Palette.h"
#include "ui/widgets/Surfaces.h"
#include "ui/widgets/TextFit.h"
#include "ui/widgets/UILayout.h"

#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace Mixer {

// [SECTION] state

std::function<bool()> g_savePrefs = [] { return SavePrefs(); };

// One state for the whole panel, built on first use. The helpers below fetch it by reference, so a
// change by one is seen by the next in the same frame.
PanelState& State()
{
    static PanelState s_mixPanel;
    return s_mixPanel;
}

// Also puts the default preference saver back in case a test replaced it.
void ResetForTests()
{
    State() = PanelState();
    g_savePrefs = [] { return SavePrefs(); };
}

} // namespace Mixer

namespace {

constexpr float kMixFaderCapW = 19.0f, kMixFaderCapH = 30.0f;
// Values and labels are paired by position; the assertion below stops the build if their counts
// differ.
const float kMixScaleDb[] = {0.0f, -6.0f, -12.0f, -24.0f, -48.0f};
const char* const kMixScaleLabels[] = {"0", "-6", "-12", "-24", "-48"};
static_assert(std::size(kMixScaleDb) == std::size(kMixScaleLabels));

void MixMarkModified() { ui.projectModified = true; }

// The movie follows the Reference strip: silent while muted, else its gain.
void MixFollowReference()
{
    // Called after the Reference strip's gain or mute changes, as the movie's volume is pushed and
    // not read from the mixer. Without a loaded movie there is nothing to set.
    if (video.loaded)
        VideoSetVolume(video, mixer.refMuted ? 0.0f : (float)mixer.refGain);
}

// [SECTION] picture controls (pinned)

void MixPictureControls(ImDrawList* dl, ImVec2 p0, float width, float headerEnd)
{
    PictureStatus status;
    PE_GetStatus(status);
    const ImVec2 backMin(p0.x + width - 36.0f, p0.y + 6.0f);
    ImGui::SetCursorScreenPos(backMin);
    // Only posts the command tag; the switch itself isn't made here.
    if (SafeInvisibleButton("##pictureback", ImVec2(20, 20)))
        ui.pendingMenuTag = Cmd::PictureOutput;
    const bool backHovered = ImGui::IsItemHovered();
    DrawIconCentered(dl, backMin, ImVec2(backMin.x + 20, backMin.y + 20), "\xEF\x89\xAC",
                     Col::WithAlpha(Col::Accent, backHovered ? 255 : 190), ImGui::GetFontSize());
    if (backHovered)
        ThemedTooltip("Picture back (V)");
    // The controls are placed from right to left: this is the right edge still free, and it moves
    // left past each item drawn.
    float right = backMin.x - 12.0f;

    if (ui.pictureOutputShown) {
        PE_GetStatus(status);
        const uint64_t now = status.counters[1];
        // Drops are counted from the moment the output was shown: 120 now against 100 then gives
        // 20. A counter below its starting value gives 0 instead of wrapping round.
        const uint64_t dropped = now > ui.pictureDroppedAtShow ? now - ui.pictureDroppedAtShow : 0;
        if (dropped > 0) {
            const std::string t = Num::CFormat("%llu dropped", (unsigned long long)dropped);
            const float tw = ImGui::CalcTextSize(t.c_str()).x;
            dl->AddText(ImVec2(right - tw, p0.y + 10.0f), Col::Accent, t.c_str());
            right -= tw + 12.0f;
        }
    }

    // Value 1 is draft; any other value shows as native, and a click on it switches to draft.
    const char* quality = ui.pictureQuality == 1 ? "DRAFT" : "NATIVE";
    const ImVec2 qs = ImGui::CalcTextSize(quality);
    const ImVec2 qMin(right - qs.x, p0.y + 10.0f);
    ImGui::SetCursorScreenPos(qMin);
    if (SafeInvisibleButton("##picturequality", qs)) {
        ui.pictureQuality = ui.pictureQuality == 1 ? 0 : 1;
        // Goes through the replaceable hook so that the choice is stored at once and tests can
        // intercept it.
        Mixer::g_savePrefs();
    }
    dl->AddText(qMin, ImGui::IsItemHovered() ? Col::Text : Col::TextMid, quality);

    if (status.displayName[0]) {
        const char* name = status.displayName;
        const float from = headerEnd + 42.0f, to = qMin.x - 12.0f;
        // The name takes what is left between the header and the quality label, and is left out
        // when that is 20 px or less.
        if (to - from > 20.0f) {
            const float tw = ImGui::CalcTextSize(name).x;
            // A name that fits is aligned to the right. A longer one starts at the left limit and
            // the clip rectangle cuts off its end.
            const float x = std::max(from, to - tw);
            const ImVec4 clip(from, p0.y, to, p0.y + 28.0f);
            dl->AddText(ImGui::GetFont(), ImGui::GetFontSize(), ImVec2(x, p0.y + 10.0f), Col::TextDim, name, nullptr,
                        0.0f, &clip);
        }
    }
}

// [SECTION] strips

struct MixStrip {
    // Borrowed, not copied: the text must stay valid while the strip is drawn.
    const char* name = "";
    int32_t index = 0;   // bus; kReferenceStrip; kMasterStrip
    // Keys the drag offset and the double-click marks in the panel state, whereas index names the
    // widgets and tells buses from the other two strips.
    int32_t slot = 0;    // position among this frame's strips
    // These point at the live mixer values, so the controls write straight through. Gain and mute
    // must be set for every strip; a null solo or send leaves that control out.
    Relaxed<float>* gain = nullptr;
    Relaxed<bool>* mute = nullptr;
    Relaxed<bool>* solo = nullptr;
    Relaxed<float>* send = nullptr;
    float maxGain = 1.0f;
    // Null draws no level meter. Master takes its own meter branch before this is looked at.
    const AudioMixerState::StripMeter* meter = nullptr;
    ImU32 colour = 0;
};

void MixScale(ImDrawList* dl, float trackX, float top, float height, float stripLeft, float maxGain)
{
    ImFont* font = ImGui::GetFont();
    const float size = ImGui::GetFontSize() * 0.9f;
    for (size_t k = 0; k < std::size(kMixScaleDb); k++) {
        // Uses the fader's own law, so a mark lines up with the cap at that gain. With unity at
        // 0.8, the -12 mark sits at (1 - 0.2) * 0.8 = 0.64.
        const float pos = Mixer::FaderPos(std::pow(10.0f, kMixScaleDb[k] / 20.0f), maxGain);
        // Whole pixels plus a half keep the one-pixel line sharp.
        const float y = std::round(top + (1.0f - pos) * height) + 0.5f;
        const bool zero = k == 0;
        dl->AddLine(ImVec2(trackX - 7.0f, y), ImVec2(trackX - 3.0f, y), Col::WithAlpha(Col::TextDim, zero ? 180 : 140));
        const ImVec2 ts = font->CalcTextSizeA(size, FLT_MAX, 0.0f, kMixScaleLabels[k]);
        const float x = trackX - 9.0f - ts.x;
        // On narrow strips a label that would cross the left edge is dropped, but its tick stays.
        if (x >= stripLeft + 1.0f)
            dl->AddText(font, size, ImVec2(x, y - ts.y * 0.5f), Col::WithAlpha(Col::TextDim, zero ? 160 : 120),
                        kMixScaleLabels[k]);
    }
}

// Edits the bus name in place of the label. The text lives in the panel state, as only one bus can
// be renamed at a time.
void MixRenameField(const MixStrip& s, ImVec2 at, float w)
{
    Mixer::PanelState& st = Mixer::State();
    char id[32];
    std::snprintf(id, sizeof id, "##mixrn%d", s.index);
    ImGui::SetCursorScreenPos(at);
    ImGui::SetNextItemWidth(w);
    // The focus is requested once; asking every frame would stop the user from clicking away.
    if (st.renameFocus) {
        ImGui::SetKeyboardFocusHere();
        st.renameFocus = false;
    }
    // Selects the whole name on the first callback, then clears the flag. The cleared flag also
    // shows that the field has been active, which the test for a lost keyboard below depends on.
    auto selectAll = [](ImGuiInputTextCallbackData* data) -> int {
        bool* flag = (bool*)data->UserData;
        if (*flag) {
            data->SelectAll();
            *flag = false;
        }
        return 0;
    };
    const bool entered = ImGui::InputText(id, st.renameBuf, sizeof st.renameBuf,
                                          ImGuiInputTextFlags_EnterReturnsTrue | ImGuiInputTextFlags_CallbackAlways,
                                          selectAll, &st.renameSelAll);
    const bool active = ImGui::IsItemActive();
    // Enter, or the field lost the keyboard (it has had it once the focus
    // request was served), settles the name.
    if (entered || (!active && !ImGui::IsItemActivated() && !st.renameSelAll) || ImGui::IsItemDeactivated()) {
        // Marks the project as modified only when RenameBus reports true.
        if (RenameBus(eng.trackLayout, st.rename, st.renameBuf))
            MixMarkModified();
        // Closes the field whatever RenameBus answered; the strip draws its label again next
        // frame.
        st.rename = -1;
    }
}

// Handles the fader's input first and draws the cap afterwards. A press stores the grab offset,
// movement sets the gain, and a double click resets it to unity.
void MixFader(ImDrawList* dl, const MixStrip& s, float cx, float top, float height, bool dimmed, float valueY,
              float stripX, float stripW)
{
    Mixer::PanelState& st = Mixer::State();
    const ImGuiIO& io = ImGui::GetIO();
    char id[32];
    std::snprintf(id, sizeof id, "##fader%d", s.index);
    const float half = kMixFaderCapH * 0.5f;
    // The hit area reaches half a cap beyond both ends of the track, so the cap can be grabbed
    // anywhere at its lowest and highest positions.
    ImGui::SetCursorScreenPos(ImVec2(cx - kMixFaderCapW * 0.5f - 1.0f, top - half));
    SafeInvisibleButton(id, ImVec2(kMixFaderCapW + 2.0f, height + kMixFaderCapH));
    const bool active = ImGui::IsItemActive(), hovered = ImGui::IsItemHovered();
    // Position 1 is at the top, while screen y grows downwards, hence the inversion.
    const float capY = top + (1.0f - Mixer::FaderPos(*s.gain, s.maxGain)) * height;
    if (ImGui::IsItemActivated() || (hovered && io.MouseDoubleClicked[0])) {
        if (io.MouseDoubleClicked[0]) {
            *s.gain = 1.0f;
            // Blocks dragging for the rest of this press; otherwise a small movement during the
            // second click would overwrite the reset gain.
            st.dblClickReset = s.slot;
            MixMarkModified();
            if (s.index == Mixer::kReferenceStrip)
                MixFollowReference();
        } else {
            // Keeps the distance between pointer and cap centre, so a press 5 px below the centre
            // doesn't make the cap jump by 5 px when the drag starts.
            st.dragOffset[s.slot] = io.MousePos.y - capY;
        }
    } else if (active && st.dblClickReset != s.slot && io.MouseDelta.y != 0.0f) {
        const float y = io.MousePos.y - st.dragOffset[s.slot] - top;
        // The clamp lets the pointer leave the track without passing its ends, and the lower limit
        // on height avoids a division by zero.
        const float p = 1.0f - std::clamp(y / std::max(height, 1.0f), 0.0f, 1.0f);
        *s.gain = Mixer::GainFromPos(p, s.maxGain);
        MixMarkModified();
        if (s.index == Mixer::kReferenceStrip)
            MixFollowReference();
    }
    // The mark is lifted once the button is released, and only by the strip that set it.
    if (!ImGui::IsItemActive() && st.dblClickReset == s.slot)
        st.dblClickReset = -1;
    // Worked out again from the gain, so the cap shows this frame's change and not the position
    // from before the input.
    const float shownY = top + (1.0f - Mixer::FaderPos(*s.gain, s.maxGain)) * height;
    DrawFaderCap(dl, ImVec2(cx, shownY), kMixFaderCapW, kMixFaderCapH, true, hovered, active, dimmed, -1, true);
    if (hovered || active) {
        const std::string t = Mixer::GainText(*s.gain);
        const float tw = ImGui::CalcTextSize(t.c_str()).x;
        dl->AddText(ImVec2(stripX + (stripW - tw) * 0.5f, valueY), Col::TextDim, t.c_str());
    }
}

// Draws the reverb send as a small horizontal fader. With the reverb off it shows zero and takes
// no input, but the stored send is kept.
void MixSend(ImDrawList* dl, const MixStrip& s, float stripX, float W, float y, bool reverbOn)
{
    Mixer::PanelState& st = Mixer::State();
    const ImGuiIO& io = ImGui::GetIO();
    // A fifth of the width on each side, at least 12 px: a strip of 76 gets 15 and a groove of 46,
    // a strip of 46 gets 12 and a groove of 22.
    const float inset = std::max(std::round(0.2f * W), 12.0f);
    const float ww = std::max(W - 2.0f * inset, 12.0f);
    const ImVec2 wMin(stripX + inset, y), wMax(stripX + inset + ww, y + 5.0f);
    ImVec2 iMin, iMax;
    DrawRecess(dl, wMin, wMax, 2.0f, Col::Lane, false, &iMin, &iMax);
    float send = *s.send;
    const float shown = reverbOn ? std::clamp(send, 0.0f, 1.0f) : 0.0f;
    if (shown > 0.0f)
        dl->AddRectFilled(iMin, ImVec2(iMin.x + (iMax.x - iMin.x) * shown, iMax.y), Col::WithAlpha(Col::ReverbOn, 160),
                          2.0f);
    bool hovered = false, active = false;
    if (reverbOn) {
        char id[32];
        std::snprintf(id, sizeof id, "##send%d", s.index);
        // The groove is only 5 px high, so the hit area is extended to 17 px and by 5 px at each
        // end.
        ImGui::SetCursorScreenPos(ImVec2(wMin.x - 5.0f, wMin.y - 6.0f));
        SafeInvisibleButton(id, ImVec2(ww + 10.0f, 17.0f));
        hovered = ImGui::IsItemHovered();
        active = ImGui::IsItemActive();
        // Taken on the press, before the send is written, so the undo state holds the old value
        // and a whole drag is one step.
        if (ImGui::IsItemActivated())
            PushUndo();
        if (ImGui::IsItemActivated() && io.MouseDoubleClicked[0]) {
            *s.send = 0.2f;
            // As with the fader, this keeps the held second click from dragging the send away from
            // its reset value.
            st.sendDblClick = s.slot;
            MixMarkModified();
        } else if (active && st.sendDblClick != s.slot) {
            *s.send = std::clamp((io.MousePos.x - wMin.x) / ww, 0.0f, 1.0f);
            MixMarkModified();
        }
        if (!active && st.sendDblClick == s.slot)
            st.sendDblClick = -1;
        if (hovered || active)
            ThemedTooltip("Reverb: %.0f%%", (double)(*s.send * 100.0f));
        // Read again so that the cap below follows a change made in this frame.
        send = *s.send;
    }
    const float v = reverbOn ? std::clamp(send, 0.0f, 1.0f) : 0.0f;
    DrawFaderCap(dl, ImVec2(wMin.x + ww * v, (wMin.y + wMax.y) * 0.5f), 11.0f, 7.0f, false, hovered, active, !reverbOn,
                 -1, false);
}

// Draws one strip from top to bottom and handles its controls. The optional parts depend on the
// pointers in s and on its index, so buses, Reference and Master share this code.
void MixStripDraw(ImDrawList* dl, const MixStrip& s, float x, float top, float W, float bottom, bool reverbOn)
{
    Mixer::PanelState& st = Mixer::State();
    const ImGuiIO& io = ImGui::GetIO();
    DrawRaisedCard(dl, ImVec2(x, top), ImVec2(x + W, bottom), Col::PanelLight, 4.0f, true);
    // Only buses have a colour bar, and a colour with zero alpha leaves it out.
    if (s.index >= 0 && (s.colour >> 24) != 0)
        dl->AddRectFilled(ImVec2(x + 4.0f, top + 4.0f), ImVec2(x + W - 4.0f, top + 7.0f), s.colour, 1.5f);
    // Affects only how the name and the fader cap look; the controls of a dimmed strip still work.
    const bool dimmed = Mixer::StripDimmed(s.index, *s.mute, mixer);

    // Name, or the rename field while this bus is renamed.
    const float nameY = top + 9.0f;
    if (s.index >= 0 && st.rename == s.index) {
        MixRenameField(s, ImVec2(x + 2.0f, nameY - 2.0f), W - 4.0f);
    } else {
        const std::string name = Mixer::FitStripName(s.name, W - 4.0f, s.index == Mixer::kReferenceStrip,
                                                     [](const char* t) { return ImGui::CalcTextSize(t).x; });
        const float tw = ImGui::CalcTextSize(name.c_str()).x;
        dl->AddText(ImVec2(x + (W - tw) * 0.5f, nameY), dimmed ? Col::TextDim : Col::Text, name.c_str());
        if (s.index >= 0) {
            char id[32];
            std::snprintf(id, sizeof id, "##mixname%d", s.index);
            ImGui::SetCursorScreenPos(ImVec2(x, top + 4.0f));
            SafeInvisibleButton(id, ImVec2(W, 24.0f));
            // The bound keeps the read of the layout's bus inside the buses in use.
            if (ImGui::IsItemHovered() && io.MouseDoubleClicked[0] && s.index < eng.trackLayout.busCount) {
                std::snprintf(st.renameBuf, sizeof st.renameBuf, "%s", eng.trackLayout.buses[s.index].name);
                // The field replaces the label from the next frame on, and MixRenameField then
                // consumes the two flags below.
                st.rename = s.index;
                st.renameFocus = true;
                st.renameSelAll = true;
            }
        }
    }

    // Fader track, scale and meter. A cap at the top of its travel reaches
    // half its height above the track (Reference at unity, a bus at its
    // maximum): the track starts low enough that the cap stays under the name.
    const float trackTop =
        std::max(top + 26.0f, std::round(nameY + ImGui::GetFontSize() + 2.0f + kMixFaderCapH * 0.5f));
    // The 64 px below the track hold the gain text, the mute and solo buttons from 42 to 24 px
    // above the bottom, and the send at 14 px. A low panel still gets a track of at least 30 px.
    const float trackBottom = std::max(bottom - 64.0f, trackTop + 30.0f);
    const float trackH = trackBottom - trackTop;
    // Moved 2 px left of the centre, as the meter stands to the right of the track.
    const float cx = std::round(x + W * 0.5f) - 2.0f;
    DrawMeterWell(dl, ImVec2(cx - 2.0f, trackTop), ImVec2(cx + 2.0f, trackBottom), 1.5f);
    dl->AddRectFilled(ImVec2(cx - 1.0f, trackTop), ImVec2(cx + 1.0f, trackBottom), Col::Lane, 2.0f);
    MixScale(dl, cx - 8.0f, trackTop, trackH, x, s.maxGain);
    if (s.index == Mixer::kMasterStrip) {
        const int channels = OutMeters::st.meterCount;
        // Three or more output channels get a wider cluster: a strip of 76 gives 46 px, a strip of
        // 46 gives 26 px.
        const float mw = channels >= 3 ? std::clamp(W - 20.0f, 24.0f, 46.0f) : 9.0f;
        // Pulls a wide cluster to the left where needed, so that it ends at least 3 px inside the
        // strip.
        const float mx = std::min(cx + 12.0f, x + W - 3.0f - mw);
        DrawMeterWell(dl, ImVec2(mx, trackTop), ImVec2(mx + mw, trackBottom), 1.5f);
        DrawOutMeterCluster(dl, ImVec2(mx, trackTop), ImVec2(mx + mw, trackBottom), true);
    } else if (s.meter) {
        const float mx = cx + 12.0f;
        DrawMeterWell(dl, ImVec2(mx, trackTop), ImVec2(mx + 6.0f, trackBottom), 1.5f);
        // One bar serves both channels and shows the louder one.
        const float level = Mixer::MeterPos(std::max(s.meter->smoothL, s.meter->smoothR));
        const float h = level * trackH;
        if (h > 0.5f)
            dl->AddRectFilled(ImVec2(mx, trackBottom - h), ImVec2(mx + 6.0f, trackBottom), Col::MeterLevel, 2.0f);
        const float peak = Mixer::MeterPos(std::max(s.meter->peakL, s.meter->peakR));
        if (peak > 0.01f) {
            const float py = std::round(trackBottom - peak * trackH);
            dl->AddRectFilled(ImVec2(mx, py), ImVec2(mx + 6.0f, py + 1.0f), Col::MeterPeak);
        }
    }
    MixFader(dl, s, cx, trackTop, trackH, dimmed, trackBottom + 2.0f, x, W);

    // Mute and solo.
    const float by = trackBottom + 22.0f;
    // Two 18 px buttons with a 2 px gap, or a single one; either way the group is centred.
    const float pairW = s.solo ? 38.0f : 18.0f;
    const float bx = x + std::round((W - pairW) * 0.5f);
    char id[32];
    std::snprintf(id, sizeof id, "##m%d", s.index);
    if (QuietToggle(id, "M", ImVec2(bx, by), ImVec2(18, 18), *s.mute, Col::Mute, Col::MuteText)) {
        *s.mute = !*s.mute;
        if (s.index == Mixer::kReferenceStrip)
            MixFollowReference();
    }
    if (s.solo) {
        std::snprintf(id, sizeof id, "##s%d", s.index);
        if (QuietToggle(id, "S", ImVec2(bx + 20.0f, by), ImVec2(18, 18), *s.solo, Col::Solo, Col::SoloText))
            *s.solo = !*s.solo;
    }
    if (s.send)
        MixSend(dl, s, x, W, bottom - 14.0f, reverbOn);
}

// Draws the bar and moves the scroll offset. The strips have been placed by the time it runs, so a
// drag here shows in the next frame.
void MixBusScrollbar(ImDrawList* dl, ImVec2 at, const Mixer::StripPlan& plan, int32_t busCount)
{
    Mixer::PanelState& st = Mixer::State();
    const float visible = plan.busAreaW, total = 49.0f * (float)busCount;
    // The thumb is to the bar as the visible part is to all buses: 235 px of 392 give about 141
    // px. It is held between 24 px and the bar's length.
    const float thumb = std::min(std::max(visible / std::max(total, 1.0f) * visible, 24.0f), visible);
    dl->AddRectFilled(at, ImVec2(at.x + visible, at.y + 8.0f), Col::WithAlpha(Col::FrameBg, 180), 3.0f);
    const float t = plan.scrollMax > 0.0f ? st.busScrollX / plan.scrollMax : 0.0f;
    const float tx = at.x + t * (visible - thumb);
    dl->AddRectFilled(ImVec2(tx, at.y), ImVec2(tx + thumb, at.y + 8.0f), Col::WithAlpha(Col::TextDim, 200), 3.0f);
    ImGui::SetCursorScreenPos(at);
    SafeInvisibleButton("##busscroll", ImVec2(visible, 8.0f));
    // A thumb as long as the bar leaves no travel, and the division below would be by zero.
    if (ImGui::IsItemActive() && visible > thumb) {
        // Centres the thumb on the pointer, so a press anywhere on the bar jumps there.
        const float f = (ImGui::GetIO().MousePos.x - at.x - thumb * 0.5f) / (visible - thumb);
        st.busScrollX = std::clamp(f, 0.0f, 1.0f) * plan.scrollMax;
    }
}

} // namespace

// [SECTION] panel

void DrawMixerPanel(ImDrawList* /*drawList*/, const UILayout& layout, float width, bool pinned)
{
    // A frame runs in a fixed order: meters are advanced, the layout is planned and the scroll
    // offset corrected, then the strips are drawn, and the reverb section fills what remains.
    Mixer::PanelState& st = Mixer::State();
    const ImGuiIO& io = ImGui::GetIO();
    // At least one pixel each way, because ImGui reads a zero child size as "use the remaining
    // space".
    const ImVec2 size(std::max(width, 1.0f), std::max(layout.topH, 1.0f));
    ImGui::PushStyleColor(ImGuiCol_ChildBg, Col::Panel);
    // The two ids give the pinned and the ordinary panel separate ImGui windows.
    ImGui::BeginChild(pinned ? "##mixer_pinned" : "##mixer_panel", size, false,
                      ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
    ImGui::PopStyleColor();
    CapLookScope capLook;
    // Read once, so that BeginDisabled and EndDisabled stay paired even if the export ends while
    // the panel is being drawn.
    const bool exporting = ui.exportRunning.load();
    if (exporting)
        ImGui::BeginDisabled();
    if (ui.smallFont)
        ImGui::PushFont(ui.smallFont);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const ImVec2 p0 = ImGui::GetWindowPos();
    const ImVec2 p1(p0.x + size.x, p0.y + size.y);
    dl->AddRectFilled(p0, p1, Col::Panel);
    dl->AddText(ImVec2(p0.x + 16.0f, p0.y + 10.0f), Col::TextMid, "MIXER");
    const float headerEnd = p0.x + 16.0f + ImGui::CalcTextSize("MIXER").x;
    if (pinned)
        MixPictureControls(dl, p0, size.x, headerEnd);

    // Meter ballistics, once per frame before anything is drawn.
    const TrackLayout& tl = eng.trackLayout;
    // The mixer's arrays hold kMaxBuses entries, so the count is limited before it indexes them.
    const int32_t busCount = std::clamp(tl.busCount, 0, (int32_t)AudioMixerState::kMaxBuses);
    const bool playing = mixer.playing.load(std::memory_order_relaxed);
    const float dt = io.DeltaTime;
    bool lit = false;
    for (int b = 0; b < busCount; b++) {
        // While playback is stopped the input is zero, so the meters fall back smoothly instead of
        // freezing.
        const float l = playing ? mixer.busPeakL[b].load(std::memory_order_relaxed) : 0.0f;
        const float r = playing ? mixer.busPeakR[b].load(std::memory_order_relaxed) : 0.0f;
        // MeterStep stands on the left of the "or" because it must run for every bus; the other
        // way round, one lit meter would stop the rest from moving.
        lit = Mixer::MeterStep(mixer.busMeter[b], l, r, dt) || lit;
    }
    {
        const float l = playing ? mixer.outPeakL.load(std::memory_order_relaxed) : 0.0f;
        const float r = playing ? mixer.outPeakR.load(std::memory_order_relaxed) : 0.0f;
        lit = Mixer::MeterStep(mixer.masterMeter, l, r, dt) || lit;
    }
    // Asks for further frames only while a meter is still visible, so the decay finishes and the
    // panel can then rest.
    if (lit)
        ui.keepAnimating = true;

    const bool reference = video.loaded && video.hasAudio;
    // Corrects st.busScrollX as well, so this must come before the wheel, the strips and the
    // scrollbar use it.
    const Mixer::StripPlan plan = Mixer::StripLayout(size.x, busCount, reference, st.busScrollX);
    const ImVec2 c0(p0.x + 16.0f, p0.y + 28.0f);
    // The extra 10 px make room for the scrollbar: a 2 px gap and 8 px of height.
    const float stripBottom = p1.y - 12.0f - (plan.scrolls && busCount > 0 ? 10.0f : 0.0f);
    // Loaded once, so all strips of a frame agree on whether the reverb is on. Without a reverb
    // unit the default parameters apply.
    const ReverbParams rv = mixer.reverbUnit ? mixer.reverbUnit->params.Load() : ReverbParams();
    const float W = plan.scrolls ? 46.0f : plan.stripW;

    // Bus strips, clipped to their area while they scroll.
    if (st.rename >= busCount)
        st.rename = -1;
    const ImVec2 areaMin(c0.x, c0.y), areaMax(c0.x + plan.busAreaW, stripBottom + 12.0f);
    if (plan.scrolls) {
        // Clips drawing and also ImGui's hit tests, so a half-hidden strip can't be clicked
        // outside the bus area.
        ImGui::PushClipRect(areaMin, areaMax, true);
        const ImVec2 m = io.MousePos;
        const bool over = m.x >= areaMin.x && m.x < areaMax.x && m.y >= areaMin.y && m.y < areaMax.y;
        // One wheel notch moves by one strip. This happens before the strips are placed, so they
        // follow in the same frame.
        if (over && ImGui::IsWindowHovered() && (io.MouseWheel != 0.0f || io.MouseWheelH != 0.0f))
            st.busScrollX = std::clamp(st.busScrollX - (io.MouseWheel + io.MouseWheelH) * 49.0f, 0.0f, plan.scrollMax);
    }
    for (int32_t j = 0; j < busCount; j++) {
        // j is the place on screen and b the bus shown there. Values, names and widget ids follow
        // b; the drag slot follows j.
        const int32_t b = Mixer::StripBus(tl, j);
        MixStrip s;
        s.name = tl.buses[b].name;
        s.index = b;
        s.slot = j;
        s.gain = &mixer.busGain[b];
        s.mute = &mixer.busMute[b];
        s.solo = &mixer.busSolo[b];
        s.send = &mixer.busReverbSend[b];
        s.maxGain = Mixer::kBusMaxGain;
        s.meter = &mixer.busMeter[b];
        s.colour = BusColor(tl.buses[b].colorIdx);
        const float x = c0.x + (float)j * plan.busPitch - st.busScrollX;
        // Strips wholly outside the area are skipped, input included.
        if (plan.scrolls && (x + W < areaMin.x || x > areaMax.x))
            continue;
        ImGui::PushID(j);
        MixStripDraw(dl, s, x, c0.y, W, stripBottom, rv.enabled);
        ImGui::PopID();
    }
    if (plan.scrolls) {
        // Pairs with the PushClipRect above under the same condition. The scrollbar lies below the
        // strips and is drawn without their clip.
        ImGui::PopClipRect();
        if (busCount > 0)
            MixBusScrollbar(dl, ImVec2(c0.x, stripBottom + 2.0f), plan, busCount);
    }

    // Slots continue after the buses, so no two strips share drag state: with 4 buses Reference
    // gets 4 and Master 5, or Master gets 4 when there is no Reference.
    int32_t slot = busCount;
    if (reference) {
        MixStrip s;
        // Solo, send and meter stay null, so this strip shows only its fader and mute button.
        s.name = "Reference";
        s.index = Mixer::kReferenceStrip;
        s.slot = slot++;
        s.gain = &mixer.refGain;
        s.mute = &mixer.refMuted;
        s.maxGain = Mixer::kRefMaxGain;
        MixStripDraw(dl, s, c0.x + plan.refX, c0.y, plan.stripW, stripBottom, rv.enabled);
    }
    {
        MixStrip s;
        s.name = "Master";
        s.index = Mixer::kMasterStrip;
        s.slot = slot;
        s.gain = &mixer.masterGain;
        s.mute = &mixer.masterMuted;
        s.maxGain = Mixer::kMasterMaxGain;
        // Master is drawn from the output meters; this one is stepped above, where its decay also
        // counts towards keeping the animation going.
        s.meter = &mixer.masterMeter;
        MixStripDraw(dl, s, c0.x + plan.masterX, c0.y, plan.stripW, stripBottom, rv.enabled);
    }

    if (plan.reverbW > 1.0f)
        Mixer::DrawReverbSection(dl, ImVec2(c0.x + plan.reverbX, c0.y), ImVec2(c0.x + plan.reverbX + plan.reverbW, p1.y - 12.0f));

    // The pinned mixer answers the Mixer command with a short outline.
    if (ui.mixerFlashUntil > ImGui::GetTime())
        dl->AddRect(ImVec2(p0.x + 1.0f, p0.y + 1.0f), ImVec2(p1.x - 1.0f, p1.y - 1.0f), Col::Accent, 0.0f, 0, 2.0f);

    // Font, disabled state and child window are closed in the reverse order of their opening, as
    // ImGui's stacks require.
    if (ui.smallFont)
        ImGui::PopFont();
    if (exporting)
        ImGui::EndDisabled();
    ImGui::EndChild();
}

/*
 * Checks the level meters from layout through ballistics to drawing, and the fader cap. Layout and
 * level mapping are pure functions tested on numbers. The ballistics read the global mixer,
 * advance by a frame number and a time step, and keep their result in OutMeters::st. The drawing
 * tests render frames through the ImGui harness and look for the colours and bounds of what was
 * drawn, so a part is recognised by its exact colour and alpha.
 */
#include "ui/widgets/Meters.h"

#include "audio/cache/AudioMixerState.h"
#include "audio/output/OutMeters.h"
#include "model/UIState.h"
#include "ui/widgets/Palette.h"
#include "tests/support/ImGuiHarness.h"

#include <imgui_internal.h>

#include <gtest/gtest.h>

#include <cmath>

namespace {

// Translates the layout into names: order maps a drawing position to a channel index, and the name
// table is indexed by channel, not by position.
std::vector<std::string> Names(const MeterLayout& m)
{
    std::vector<std::string> out;
    for (int i = 0; i < m.n; i++) out.push_back(kMeterChannelNames[m.order[i]]);
    return out;
}

// Looks through ImGui's internal window list. A tooltip window stays in the list after use and is
// hidden while it is first being sized, so being in the list is not enough: it must be active and
// not hidden.
bool TooltipShown()
{
    for (ImGuiWindow* w : GImGui->Windows)
        if ((w->Flags & ImGuiWindowFlags_Tooltip) && w->Active && !w->Hidden) return true;
    return false;
}

} // namespace

TEST(Meters, LayoutOrdersChannelsAndSpacesGroups)
{
    // Two bars of 9 px and a gap of 2 px fill the 20 px exactly.
    MeterLayout st = LayoutMeters(2, 20);
    EXPECT_EQ(Names(st), (std::vector<std::string>{"L", "R"}));
    EXPECT_FLOAT_EQ(st.offset[1] - (st.offset[0] + st.thickness), 2.0f);
    EXPECT_FLOAT_EQ(st.thickness, 9.0f);

    MeterLayout five1 = LayoutMeters(6, 40);
    EXPECT_EQ(Names(five1), (std::vector<std::string>{"L", "C", "R", "Ls", "Rs", "LFE"}));
    float gaps[5];
    // A gap is measured from the right edge of one bar to the left edge of the next. The wider
    // gaps of 3 px set the surrounds and the LFE apart from the front channels.
    for (int i = 0; i < 5; i++) gaps[i] = five1.offset[i + 1] - (five1.offset[i] + five1.thickness);
    EXPECT_FLOAT_EQ(gaps[0], 1.0f);
    EXPECT_FLOAT_EQ(gaps[1], 1.0f);
    EXPECT_FLOAT_EQ(gaps[2], 3.0f); // before Ls
    EXPECT_FLOAT_EQ(gaps[3], 1.0f);
    EXPECT_FLOAT_EQ(gaps[4], 3.0f); // before the LFE
    // Centred: equal margins.
    EXPECT_NEAR(five1.offset[0], 40 - (five1.offset[5] + five1.thickness), 1e-4);

    MeterLayout twelve = LayoutMeters(12, 6);
    // With twelve channels the LFE is no longer last: it sits at position 7 and the top channels
    // follow it.
    EXPECT_EQ(Names(twelve).back(), "Rtr");
    EXPECT_EQ(Names(twelve)[7], "LFE");
    EXPECT_FLOAT_EQ(twelve.thickness, 1.0f); // at least a pixel even when it overflows
    EXPECT_EQ(LayoutMeters(0, 10).n, 0);
}

TEST(Meters, LevelsMapFromMinus48To0dB)
{
    // Half of full scale is about -6.02 dB, and (48 - 6.02) / 48 of 100 px is 87.46.
    EXPECT_NEAR(MeterLength(0.5f, 100.0f), 87.46f, 0.05f);
    // About -50.5 dB, below the bottom of the scale, so the length is clamped to zero and does not
    // go negative.
    EXPECT_EQ(MeterLength(0.003f, 100.0f), 0.0f);
    EXPECT_EQ(MeterLength(2.0f, 100.0f), 100.0f);
    // A NaN level must come out as an empty bar, since NaN would otherwise pass through ordinary
    // comparisons into the coordinates.
    EXPECT_EQ(MeterLength(NAN, 100.0f), 0.0f);
    // About -47.96 dB, just inside the scale, which gives roughly 0.09 px.
    EXPECT_NEAR(MeterLength(0.004f, 100.0f), 0.1f, 0.2f);
}

TEST(Meters, FiveOneDrawsADimmerLfeAndNamesTheHoveredChannel)
{
    ImGuiHarness h;
    float levels[12], peaks[12];
    for (int i = 0; i < 12; i++) levels[i] = peaks[i] = 0.5f;
    h.MoveMouse(121, 150); // over the first bars of a cluster at 120..160
    // Hover counts from the second frame, a tooltip shows from its second.
    for (int frame = 0; frame < 3; frame++)
        h.Frame([&] { DrawMeterBars(ImGui::GetWindowDrawList(), ImVec2(120, 100), ImVec2(160, 200), true, 6, levels, peaks, 0); });
    // The alpha tells the bars apart: 130 is the dimmed LFE, 220 the other channels. The ceiling
    // has its normal colour because the last argument, the over, is 0.
    EXPECT_TRUE(h.HasColour(Col::WithAlpha(Col::MeterLevel, 130)));
    EXPECT_TRUE(h.HasColour(Col::WithAlpha(Col::MeterLevel, 220)));
    EXPECT_TRUE(h.HasColour(Col::WithAlpha(Col::MeterPeak, 140)));
    EXPECT_TRUE(h.HasColour(Col::MeterCeiling));
    EXPECT_TRUE(TooltipShown());

    // Stereo shows no tooltip; an over turns the ceiling to the warning colour.
    for (int frame = 0; frame < 3; frame++)
        h.Frame([&] { DrawMeterBars(ImGui::GetWindowDrawList(), ImVec2(120, 100), ImVec2(160, 200), true, 2, levels, peaks, 0.5f); });
    EXPECT_FALSE(TooltipShown());
    EXPECT_FALSE(h.HasColour(Col::WithAlpha(Col::MeterLevel, 130)));
    EXPECT_TRUE(h.HasColour(Col::MeterWarn));
}

TEST(Meters, BallisticsAdvanceOncePerFrameAndHoldPeaks)
{
    OutMeters::Reset();
    mixer.playing = true;
    mixer.meterChannels = 2;
    mixer.meterPeak[0] = 1.0f;
    const float dt = 1.0f / 60.0f;
    OutMeters::Update(1, dt);
    // The rise is exponential with a time constant of 0.015 s: a step of 1/60 s covers about 0.67
    // of the way to the new level.
    float a = 1.0f - std::exp(-dt / 0.015f);
    EXPECT_NEAR(OutMeters::st.meterLevel[0], a, 1e-6);
    EXPECT_EQ(OutMeters::st.meterHeld[0], 1.0f);
    // The frame number is the guard: a second caller in the same frame must not advance the meters
    // twice.
    OutMeters::Update(1, dt); // same frame: nothing moves
    EXPECT_NEAR(OutMeters::st.meterLevel[0], a, 1e-6);

    mixer.meterPeak[0] = 0.0f;
    ui.requestFrame = false;
    OutMeters::Update(2, dt);
    // The fall is much slower, with a constant of 0.28 s, so one frame takes off about 6 % of the
    // level.
    float r = 1.0f - std::exp(-dt / 0.28f);
    EXPECT_NEAR(OutMeters::st.meterLevel[0], a * (1 - r), 1e-6);
    // A falling meter has to ask for another frame, or it would freeze when nothing else causes a
    // redraw.
    EXPECT_TRUE(ui.requestFrame);
    // The peak holds for 1.5 s, then falls by 3 dt of itself per frame.
    int64_t frame = 3;
    // Frame 2 and these 88 make 89 steps, about 1.48 s, so the peak is still held. The two steps
    // that follow pass 1.5 s whichever way the float sum rounds.
    for (; frame < 3 + 88; frame++) OutMeters::Update(frame, dt);
    EXPECT_EQ(OutMeters::st.meterHeld[0], 1.0f);
    for (int k = 0; k < 2; k++) OutMeters::Update(frame++, dt);
    EXPECT_LT(OutMeters::st.meterHeld[0], 1.0f);

    // With no channels reported the meter still counts one.
    mixer.meterChannels = 0;
    OutMeters::Update(frame++, dt);
    EXPECT_EQ(OutMeters::st.meterCount, 1);
    // The mixer is global, so playback is switched off and the meter state cleared for the tests
    // that follow.
    mixer.playing = false;
    mixer.meterChannels = 2;
    OutMeters::Reset();
}

TEST(Meters, FaderCapFollowsItsThemeArgument)
{
    ImGuiHarness h;
    ImU32 bg = Col::Bg;
    // The background is made light while the call below passes 1 and expects the dark-surface
    // table, which proves that the cap goes by its argument and not by the palette.
    Col::Bg = 0xFFE0E0E0u; // a light palette
    h.Frame([] { DrawFaderCap(ImGui::GetWindowDrawList(), ImVec2(50, 50), 20, 36, true, false, false, false, 1, true); });
    EXPECT_TRUE(h.HasColour(Col::CapOnDark[Col::CapFace]));
    EXPECT_TRUE(h.HasColour(Col::CapOnDark[Col::CapMark]));
    // Here -1 selects the light-surface table, and the cap is hovered and disabled at once: the
    // face takes the hover shade, the grip mark the disabled one.
    h.Frame([] { DrawFaderCap(ImGui::GetWindowDrawList(), ImVec2(50, 50), 20, 36, true, true, false, true, -1, true); });
    EXPECT_TRUE(h.HasColour(Col::CapOnLight[Col::CapFaceHover]));
    EXPECT_TRUE(h.HasColour(Col::CapOnLight[Col::CapMarkDisabled]));
    Col::Bg = bg;
    // Held: the body rises a pixel (top edge 32 -> 31), the shadow drops to
    // 3 px below (bottom edge 68 -> 71). Their opaque vertices sit half the
    // one-pixel fringe inside those edges.
    h.Frame([] { DrawFaderCap(ImGui::GetWindowDrawList(), ImVec2(50, 50), 20, 36, true, false, true, false, 1, false); });
    ImVec4 body = h.BoundsOf(Col::CapOnDark[Col::CapFaceHeld]);
    EXPECT_NEAR(body.y, 31.0f + 0.5f, ImGuiHarness::kFringeSlack);
    ImVec4 shadow = h.BoundsOf(IM_COL32(0, 0, 0, 120));
    EXPECT_NEAR(shadow.w, 71.0f - 0.5f, ImGuiHarness::kFringeSlack);
    EXPECT_FALSE(h.HasColour(Col::CapOnDark[Col::CapMark])); // no grip asked
}

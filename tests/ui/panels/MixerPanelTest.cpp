// The Mixer panel: strip layout, fader law, meter ballistics, dimming, names,
// the reverb macro and knobs, and the strips, rename field, picture controls
// and reverb section driven on headless frames.
#include "ui/panels/MixerPanel.h"

#include "audio/output/ReverbUnit.h"
#include "model/Engine.h"
#include "model/TrackLayout.h"
#include "model/UIState.h"
#include "model/Undo.h"
#include "picture/PictureStatus.h"
#include "picture/VideoPlayer.h"
#include "ui/window/Commands.h"
#include "ui/window/MainLayout.h"
#include "ui/widgets/Palette.h"
#include "ui/widgets/Theme.h"
#include "tests/support/ImGuiHarness.h"
#include "tests/support/TestSession.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

namespace {

// [SECTION] plain functions

TEST(MixerStripLayout, PlacesStripsScrollsAndClamps)
{
    struct Case {
        float width;
        int buses;
        bool reference;
        float stripW;
        bool scrolls;
        float masterX, refX;
    };
    // S = 0.58 x (width - 32); raw w = (S - ((ci - 1) x 3 + 9)) / n.
    const Case cases[] = {
        {1280.0f, 3, false, 76.0f, false, 723.84f - 76.0f, 723.84f - 82.0f},
        {1280.0f, 3, true, 76.0f, false, 723.84f - 76.0f, 723.84f - 161.0f},
        // 16 buses at 900 px: raw w = (503.44 - 54) / 17 = 26.4, under 46.
        {900.0f, 16, true, 46.0f, true, 503.44f - 46.0f, 503.44f - 101.0f},
        // Raw w just above the floor: the strips fill the share.
        {700.0f, 5, false, (387.44f - 21.0f) / 6.0f, false, 387.44f - (387.44f - 21.0f) / 6.0f, 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.width);
        SCOPED_TRACE(c.buses);
        float scroll = 1e6f;
        const Mixer::StripPlan p = Mixer::StripLayout(c.width, c.buses, c.reference, scroll);
        EXPECT_NEAR(p.stripW, c.stripW, 1e-3f);
        EXPECT_EQ(p.scrolls, c.scrolls);
        EXPECT_NEAR(p.masterX, c.masterX, 1e-3f);
        if (c.refX != 0.0f) {
            EXPECT_NEAR(p.refX, c.refX, 1e-3f);
        }
        EXPECT_NEAR(p.reverbX, p.share + 8.0f, 1e-3f);
        EXPECT_NEAR(p.reverbX + p.reverbW, c.width - 32.0f, 1e-3f);
        if (c.scrolls) {
            // Reference and Master stay right of the bus area; the scroll is
            // clamped to what the 49 px pitch leaves hidden.
            EXPECT_EQ(p.busPitch, 49.0f);
            EXPECT_LE(p.busAreaW + 3.0f, p.refX + 1e-3f);
            EXPECT_NEAR(p.scrollMax, 49.0f * (float)c.buses - p.busAreaW, 1e-3f);
            EXPECT_FLOAT_EQ(scroll, p.scrollMax);
        } else {
            EXPECT_EQ(scroll, 0.0f);
            EXPECT_NEAR(p.busPitch, p.stripW + 3.0f, 1e-4f);
        }
    }
    // Very wide: strips held at 76, buses packed at the left.
    float scroll = 0.0f;
    const Mixer::StripPlan wide = Mixer::StripLayout(4000.0f, 2, false, scroll);
    EXPECT_EQ(wide.stripW, 76.0f);
    EXPECT_EQ(wide.busPitch, 79.0f);
    // Nonsense widths give the narrowest strips, never NaN.
    const Mixer::StripPlan bad = Mixer::StripLayout(NAN, 3, false, scroll);
    EXPECT_EQ(bad.stripW, 46.0f);
    EXPECT_EQ(scroll, 0.0f);
}

TEST(MixerStripLayout, BusOrderFallsBackToThePositionForOutOfRangeEntries)
{
    TrackLayout tl;
    tl.busCount = 3;
    tl.busOrder[0] = 2;
    tl.busOrder[1] = 7;  // past the bus count
    tl.busOrder[2] = -1; // negative
    EXPECT_EQ(Mixer::StripBus(tl, 0), 2);
    EXPECT_EQ(Mixer::StripBus(tl, 1), 1);
    EXPECT_EQ(Mixer::StripBus(tl, 2), 2);
}

TEST(MixerFaderLaw, RoundTripsAndPinsItsMarks)
{
    for (float maxGain : {Mixer::kBusMaxGain, Mixer::kMasterMaxGain, Mixer::kRefMaxGain}) {
        const float top = 20.0f * std::log10(maxGain);
        for (float db = -59.0f; db <= std::min(6.0f, top); db += 0.25f) {
            const float g = std::pow(10.0f, db / 20.0f);
            const float back = 20.0f * std::log10(Mixer::GainFromPos(Mixer::FaderPos(g, maxGain), maxGain));
            ASSERT_NEAR(back, db, 1e-4f) << "max " << maxGain;
        }
        EXPECT_NEAR(Mixer::FaderPos(std::pow(10.0f, -60.0f / 20.0f), maxGain), 0.0f, 1e-6f);
        EXPECT_NEAR(Mixer::FaderPos(maxGain, maxGain), 1.0f, 1e-6f);
    }
    EXPECT_NEAR(Mixer::FaderPos(1.0f, Mixer::kBusMaxGain), 0.8f, 1e-6f);
    EXPECT_NEAR(Mixer::FaderPos(1.0f, Mixer::kMasterMaxGain), 0.8f, 1e-6f);
    EXPECT_NEAR(Mixer::FaderPos(1.0f, Mixer::kRefMaxGain), 1.0f, 1e-6f);
    // Bottom: tiny, zero, negative and non-finite gains; positions at the floor.
    for (float g : {0.0009f, 0.0f, -1.0f, NAN, INFINITY})
        EXPECT_EQ(Mixer::FaderPos(g, Mixer::kBusMaxGain), 0.0f) << g;
    EXPECT_EQ(Mixer::GainFromPos(0.001f, Mixer::kBusMaxGain), 0.0f);
    EXPECT_EQ(Mixer::GainFromPos(NAN, Mixer::kBusMaxGain), 0.0f);
    EXPECT_EQ(Mixer::GainText(0.0009f), "-inf");
    EXPECT_EQ(Mixer::GainText(std::pow(10.0f, -59.5f / 20.0f)), "-inf");
    EXPECT_EQ(Mixer::GainText(1.0f), "0.0");
    EXPECT_EQ(Mixer::GainText(0.5f), "-6.0");
}

TEST(MixerMeters, AttackReleaseAndASharedHold)
{
    const float dt = 1.0f / 60.0f;
    AudioMixerState::StripMeter m;
    // Attack: 15 ms time constant; release 280 ms.
    Mixer::MeterStep(m, 1.0f, 0.0f, dt);
    EXPECT_NEAR(m.smoothL, 1.0f - std::exp(-dt / 0.015f), 1e-6f);
    const float before = m.smoothL;
    Mixer::MeterStep(m, 0.0f, 0.0f, dt);
    EXPECT_NEAR(m.smoothL, before * std::exp(-dt / 0.28f), 1e-6f);

    // The 1.5 s hold is counted down once per channel: 0.75 s for a stereo strip.
    AudioMixerState::StripMeter h;
    Mixer::MeterStep(h, 0.5f, 0.0f, dt);
    int frames = 0;
    while (h.peakL == 0.5f && frames < 1000) {
        Mixer::MeterStep(h, 0.0f, 0.0f, dt);
        frames++;
    }
    EXPECT_NEAR((float)frames * dt, 0.75f, 1.5f * dt);

    // New peaks on the left keep the right channel's peak held.
    AudioMixerState::StripMeter s;
    Mixer::MeterStep(s, 0.1f, 0.6f, dt);
    for (int i = 0; i < 200; i++)
        Mixer::MeterStep(s, 0.1f + 0.001f * (float)(i + 1), 0.0f, dt);
    EXPECT_EQ(s.peakR, 0.6f);

    // Lit while anything is above 0.0005; non-finite input counts as silence.
    AudioMixerState::StripMeter q;
    EXPECT_FALSE(Mixer::MeterStep(q, NAN, INFINITY, dt));
    EXPECT_TRUE(Mixer::MeterStep(q, 0.001f, 0.0f, dt));
    for (int i = 0; i < 2000 && Mixer::MeterStep(q, 0.0f, 0.0f, dt); i++) {}
    EXPECT_FALSE(Mixer::MeterStep(q, 0.0f, 0.0f, dt));
}

TEST(MixerDimming, SoloIsDecidedOverAllSixteenFlags)
{
    ResetSessionForTest();
    EXPECT_FALSE(Mixer::StripDimmed(0, false, mixer));
    EXPECT_TRUE(Mixer::StripDimmed(0, true, mixer));
    mixer.busSolo[1] = true;
    EXPECT_TRUE(Mixer::StripDimmed(0, false, mixer));
    EXPECT_FALSE(Mixer::StripDimmed(1, false, mixer));
    EXPECT_FALSE(Mixer::StripDimmed(Mixer::kReferenceStrip, false, mixer));
    EXPECT_FALSE(Mixer::StripDimmed(Mixer::kMasterStrip, false, mixer));
    mixer.busSolo[1] = false;
    // A solo on a bus past the layout's three still dims every bus.
    mixer.busSolo[15] = true;
    for (int b = 0; b < 3; b++)
        EXPECT_TRUE(Mixer::StripDimmed(b, false, mixer));
    ResetSessionForTest();
}

TEST(MixerNames, ShortensToWholeCharactersWithTwoDots)
{
    auto measure = [](const char* t) { return 6.0f * (float)std::strlen(t); }; // 6 px a byte
    EXPECT_EQ(Mixer::FitStripName("FX A", 30.0f, false, measure), "FX A");
    EXPECT_EQ(Mixer::FitStripName("Ambience", 30.0f, false, measure), "Amb..");
    EXPECT_EQ(Mixer::FitStripName("Ambience", 1.0f, false, measure), "A..");
    EXPECT_EQ(Mixer::FitStripName("Reference", 30.0f, true, measure), "Ref");
    // "é" is two bytes: the cut never splits it.
    EXPECT_EQ(Mixer::FitStripName("\xC3\xA9t\xC3\xA9s", 30.0f, false, measure), "\xC3\xA9t..");
    EXPECT_EQ(Mixer::FitStripName("\xC3\xA9t\xC3\xA9s", 1.0f, false, measure), "\xC3\xA9..");
}

TEST(MixerRenameBus, EmptyKeepsTheNameAndLongNamesAreCut)
{
    TrackLayout tl;
    EXPECT_FALSE(RenameBus(tl, 0, ""));
    EXPECT_FALSE(RenameBus(tl, 0, nullptr));
    EXPECT_STREQ(tl.buses[0].name, "FX A");
    EXPECT_FALSE(RenameBus(tl, 5, "Far")); // past the bus count
    EXPECT_TRUE(RenameBus(tl, 1, "Drums"));
    EXPECT_STREQ(tl.buses[1].name, "Drums");
    std::string longName(30, 'x');
    longName += "\xC3\xA9\xC3\xA9"; // a two-byte character across byte 31
    EXPECT_TRUE(RenameBus(tl, 2, longName.c_str()));
    EXPECT_EQ(std::string(tl.buses[2].name), std::string(30, 'x'));
}

TEST(MixerReverbMacro, MorphsBetweenAnchorsAndNamesTheNearest)
{
    ReverbParams p;
    Mixer::ReverbMacro(0.375f, p);
    EXPECT_NEAR(p.size, 0.5f, 1e-6f);
    EXPECT_NEAR(p.decay, 0.225f, 1e-6f);
    EXPECT_NEAR(p.damping, 0.3f, 1e-6f);
    EXPECT_NEAR(p.preDelay, 0.0125f, 1e-6f);
    EXPECT_NEAR(p.diffusion, 0.7f, 1e-6f);
    EXPECT_NEAR(p.modulation, 0.025f, 1e-6f);
    EXPECT_EQ(Mixer::ReverbLabel(0.375f, true), "Warehouse  38%");
    Mixer::ReverbMacro(1.0f, p);
    const Mixer::ReverbAnchor& sky = Mixer::kReverbMacroAnchors[4];
    EXPECT_EQ(p.size, sky.size);
    EXPECT_EQ(p.damping, sky.damping);
    EXPECT_EQ(p.modulation, sky.modulation);
    EXPECT_EQ(Mixer::ReverbLabel(1.0f, true), "Sky  100%");
    EXPECT_EQ(Mixer::ReverbLabel(0.375f, false), "Off");
    // A drag across the whole picture moves the macro by half; 250 px of knob cover the range.
    EXPECT_NEAR(Mixer::MacroStep(0.25f, 300.0f, 300.0f), 0.75f, 1e-6f);
    EXPECT_EQ(Mixer::MacroStep(0.9f, 300.0f, 300.0f), 1.0f);
    EXPECT_NEAR(Mixer::KnobStep(0.0f, -250.0f), 1.0f, 1e-6f);
    EXPECT_NEAR(Mixer::KnobStep(0.5f, 25.0f), 0.4f, 1e-6f);
    EXPECT_EQ(Mixer::KnobText(Mixer::kReverbKnobs[3], 0.015f), "15");
    EXPECT_EQ(Mixer::KnobText(Mixer::kReverbKnobs[0], 0.5f), "50");
}

// [SECTION] the panel on headless frames

constexpr float kPanelW = 1000.0f;

struct MixerPanelTest : ::testing::Test {
    ImGuiHarness h{ImVec2(1100, 600)};
    UILayout layout;
    size_t undoBefore = 0;
    int prefsSaved = 0;
    float textH = 0.0f; // the panel's font size

    void SetUp() override
    {
        ResetSessionForTest();
        Mixer::ResetForTests();
        Mixer::g_savePrefs = [this] {
            prefsSaved++;
            return true;
        };
        layout.topH = 500.0f;
        Frame(); // the panel's windows exist before the first click
        textH = TextH();
        ui.projectModified = false;
        undoBefore = g_undoStack.size();
    }
    void TearDown() override
    {
        Mixer::ResetForTests();
        ResetSessionForTest();
    }

    std::function<void()> Body(bool pinned = false)
    {
        return [this, pinned] { DrawMixerPanel(ImGui::GetWindowDrawList(), layout, kPanelW, pinned); };
    }
    void Frame(bool pinned = false) { h.Frame(Body(pinned)); }
    void Click(float x, float y, bool pinned = false) { h.Click(x, y, Body(pinned)); }

    // Geometry of the 1000 px panel with three buses and no Reference:
    // strips 76 px on a 79 px pitch from x 16 and y 28, the name 9 px below
    // the strip top, the track from under the name and a half cap to 424.
    static constexpr float kStripTop = 28.0f, kTrackBottom = 424.0f;
    static float StripX(int j) { return 16.0f + 79.0f * (float)j; }
    static float FaderX(int j) { return std::round(StripX(j) + 38.0f) - 2.0f; }
    float TrackTop() const
    {
        return std::max(kStripTop + 26.0f, std::round(kStripTop + 9.0f + textH + 2.0f + 15.0f));
    }
    float CapY(float gain, float maxGain = Mixer::kBusMaxGain) const
    {
        const float top = TrackTop();
        return top + (1.0f - Mixer::FaderPos(gain, maxGain)) * (kTrackBottom - top);
    }
    // Dear ImGui floors the mouse position: sends are placed on whole pixels
    // (the well starts 15 px in and is 46 px wide).
    static float SendX(int j, int px) { return StripX(j) + 15.0f + (float)px; }
    static constexpr float kSendY = 476.0f;

    // The panel's text height; the frame that measures it skips the panel,
    // so one more panel frame follows.
    float TextH()
    {
        float t = 0.0f;
        h.Frame([&] {
            if (ui.smallFont)
                ImGui::PushFont(ui.smallFont);
            t = ImGui::GetFontSize();
            if (ui.smallFont)
                ImGui::PopFont();
        });
        Frame();
        return t;
    }
};

TEST_F(MixerPanelTest, FaderDoubleClickResetsWithoutDraggingAndADragKeepsTheCapUnderTheMouse)
{
    mixer.busGain[0] = 0.25f;
    const float y = CapY(0.25f) - 100.0f; // well above the cap
    Click(FaderX(0), y);
    EXPECT_FLOAT_EQ(mixer.busGain[0], 0.25f); // a press alone does not jump
    h.MouseDown();
    Frame();
    EXPECT_FLOAT_EQ(mixer.busGain[0], 1.0f);
    EXPECT_TRUE(ui.projectModified);
    h.MoveMouse(FaderX(0), y + 40.0f);
    Frame();
    EXPECT_FLOAT_EQ(mixer.busGain[0], 1.0f); // the same press does not drag
    h.MouseUp();
    Frame();

    // Grab the cap 3 px below its centre and drag down 37 px.
    const float grab = CapY(1.0f) + 3.0f;
    h.MoveMouse(FaderX(0), grab);
    Frame();
    h.MouseDown();
    Frame();
    h.MoveMouse(FaderX(0), grab + 37.0f);
    Frame();
    EXPECT_NEAR(CapY(mixer.busGain[0]), CapY(1.0f) + 37.0f, 0.01f);
    h.MouseUp();
    Frame();
    EXPECT_EQ(g_undoStack.size(), undoBefore); // faders record no undo step
}

TEST_F(MixerPanelTest, SendDragIsOneUndoStepAndDoubleClickGivesTwentyPercent)
{
    h.MoveMouse(SendX(1, 23), kSendY);
    Frame();
    h.MouseDown();
    Frame();
    EXPECT_NEAR(mixer.busReverbSend[1], 0.5f, 1e-6f);
    for (int k = 1; k <= 5; k++) {
        h.MoveMouse(SendX(1, 23 + 2 * k), kSendY);
        Frame();
    }
    h.MouseUp();
    Frame();
    EXPECT_NEAR(mixer.busReverbSend[1], 33.0f / 46.0f, 1e-6f);
    EXPECT_EQ(g_undoStack.size(), undoBefore + 1);
    EXPECT_TRUE(ui.projectModified);

    Click(SendX(1, 40), kSendY);
    h.MouseDown();
    Frame();
    EXPECT_FLOAT_EQ(mixer.busReverbSend[1], 0.2f);
    h.MoveMouse(SendX(1, 28), kSendY);
    Frame();
    EXPECT_FLOAT_EQ(mixer.busReverbSend[1], 0.2f); // holding the second click does not drag
    h.MouseUp();
    Frame();
}

TEST_F(MixerPanelTest, RenameSelectsAllAndSettlesByEnterOrFocusLoss)
{
    const float nx = StripX(0) + 38.0f, ny = 28.0f + 12.0f;
    auto startRename = [&] {
        for (int i = 0; i < 30; i++) // no earlier click counts toward the double-click
            Frame();
        Click(nx, ny);
        Click(nx, ny);
        Frame();
        Frame();
        ASSERT_EQ(Mixer::State().rename, 0);
    };
    startRename();
    h.Type("Drums"); // replaces the selected text
    Frame();
    h.KeyDown(ImGuiKey_Enter);
    Frame();
    h.KeyUp(ImGuiKey_Enter);
    Frame();
    EXPECT_STREQ(eng.trackLayout.buses[0].name, "Drums");
    EXPECT_EQ(Mixer::State().rename, -1);
    EXPECT_TRUE(ui.projectModified);

    // Cut to nothing: the old name stays.
    ui.projectModified = false;
    startRename();
    h.KeyDown(ImGuiKey_Backspace);
    Frame();
    h.KeyUp(ImGuiKey_Backspace);
    h.KeyDown(ImGuiKey_Enter);
    Frame();
    h.KeyUp(ImGuiKey_Enter);
    Frame();
    EXPECT_STREQ(eng.trackLayout.buses[0].name, "Drums");
    EXPECT_FALSE(ui.projectModified);

    // A click elsewhere stores the text.
    startRename();
    h.Type("Hits");
    Frame();
    Click(600.0f, 590.0f);
    Frame();
    EXPECT_STREQ(eng.trackLayout.buses[0].name, "Hits");
    EXPECT_EQ(Mixer::State().rename, -1);
    EXPECT_EQ(g_undoStack.size(), undoBefore);
}

TEST_F(MixerPanelTest, ReferenceMuteSilencesTheMovieAndUnmuteRestoresTheGain)
{
    video.loaded = true;
    video.hasAudio = true;
    mixer.refGain = 0.5f;
    // Four strips before Master: Reference sits at S - 2W - 9 from x 16.
    const float S = 0.58f * (kPanelW - 32.0f);
    const float refX = 16.0f + S - 2.0f * 76.0f - 9.0f;
    const float mx = refX + std::round((76.0f - 18.0f) * 0.5f) + 9.0f, my = 424.0f + 22.0f + 9.0f;
    Click(mx, my);
    EXPECT_TRUE(mixer.refMuted);
    EXPECT_EQ(video.volume, 0.0f);
    Click(mx, my);
    EXPECT_FALSE(mixer.refMuted);
    EXPECT_FLOAT_EQ(video.volume, 0.5f);
}

// Reference at unity and a bus at its maximum sit at the top of their
// travel; their caps still stay under the strip names.
TEST_F(MixerPanelTest, ACapAtTheTopOfItsTravelLeavesTheNameUncovered)
{
    video.loaded = true;
    video.hasAudio = true;
    mixer.refGain = 1.0f;
    mixer.busGain[1] = Mixer::kBusMaxGain;
    Frame();
    const ImU32 rim = (IsDarkColour(Col::Bg) ? Col::CapOnDark : Col::CapOnLight)[Col::CapRim];
    const ImVec4 caps = h.BoundsOf(rim);
    ASSERT_LT(caps.y, caps.w) << "no cap drawn";
    EXPECT_GE(caps.y, kStripTop + 9.0f + textH);
    EXPECT_NEAR(CapY(Mixer::kBusMaxGain), TrackTop(), 1e-4f);
    video.loaded = video.hasAudio = false;
}

TEST_F(MixerPanelTest, SoloAndMuteButtonsFlipTheirFlags)
{
    const float bx = StripX(2) + 19.0f; // the 38 px pair centred in 76
    Click(bx + 9.0f, 455.0f);
    EXPECT_TRUE(mixer.busMute[2]);
    Click(bx + 29.0f, 455.0f);
    EXPECT_TRUE(mixer.busSolo[2]);
    EXPECT_TRUE(Mixer::StripDimmed(0, false, mixer));
}

TEST_F(MixerPanelTest, PinnedControlsPostPictureBackAndSaveTheQuality)
{
    ui.pictureOutputShown = true;
    ui.pictureDroppedAtShow = 5;
    PictureStatus st;
    st.counters[1] = 12;
    std::snprintf(st.displayName, sizeof st.displayName, "%s", "Studio TV");
    PE_SetStatus(st);
    // "7 dropped" ends 12 px left of the picture-back button, the quality
    // toggle 12 px left of that.
    float droppedW = 0.0f, qualityW = 0.0f, textH = 0.0f;
    h.Frame([&] {
        if (ui.smallFont)
            ImGui::PushFont(ui.smallFont);
        droppedW = ImGui::CalcTextSize("7 dropped").x;
        qualityW = ImGui::CalcTextSize("NATIVE").x;
        textH = ImGui::GetFontSize();
        if (ui.smallFont)
            ImGui::PopFont();
    });
    Frame(true); // the pinned panel's window exists before the clicks
    Click(kPanelW - 26.0f, 16.0f, true);
    EXPECT_EQ(ui.pendingMenuTag, Cmd::PictureOutput);
    ui.pendingMenuTag = 0;

    const float qRight = kPanelW - 36.0f - 12.0f - droppedW - 12.0f;
    Click(qRight - qualityW * 0.5f, 10.0f + textH * 0.5f, true);
    EXPECT_EQ(ui.pictureQuality, 1);
    EXPECT_EQ(prefsSaved, 1);
}

TEST_F(MixerPanelTest, ReverbMacroKnobsAndPower)
{
    // Section geometry at 1000 px.
    const float S = 0.58f * (kPanelW - 32.0f);
    const float sx = 16.0f + S + 8.0f, sr = kPanelW - 16.0f;
    const float iw = sr - sx - 12.0f;
    const float picY = 28.0f + 22.0f + 10.0f, picX = sx + 6.0f + iw * 0.5f;
    mixer.reverbMacro = 0.25f;

    // Macro: a drag across the whole picture moves it by 0.5.
    h.MoveMouse(picX - iw * 0.25f, picY);
    Frame();
    h.MouseDown();
    Frame();
    for (int k = 1; k <= 4; k++) {
        h.MoveMouse(picX - iw * 0.25f + iw * 0.25f * (float)k, picY);
        Frame();
    }
    h.MouseUp();
    Frame();
    // Within the whole pixels the mouse moves by.
    EXPECT_NEAR(mixer.reverbMacro, 0.75f, 2.0f / iw);
    ReverbParams p = mixer.reverbUnit->params.Load();
    EXPECT_NEAR(p.size, Mixer::kReverbMacroAnchors[3].size, 2.0f / iw);
    const float macroAfter = mixer.reverbMacro;
    EXPECT_TRUE(ui.projectModified);

    // Knobs: Pre-Dly (second row, first) double-clicks to 15 ms; Size drags
    // up 125 px for half the range.
    const float th = TextH();
    const float picH = std::clamp(iw * 0.4f, 24.0f, 64.0f);
    const float r = std::min((iw - 12.0f) / 6.0f, 15.0f);
    const float rowTop = 28.0f + 22.0f + picH + 4.0f + th + 8.0f;
    const float rowH = 2.0f * r + th + 10.0f;
    const float k0x = sx + 6.0f + iw / 6.0f;
    p = mixer.reverbUnit->params.Load();
    p.preDelay = 0.1f;
    mixer.reverbUnit->params.Store(p);
    for (int i = 0; i < 30; i++) // no earlier click counts toward the double-click
        Frame();
    Click(k0x, rowTop + r + rowH);
    Click(k0x, rowTop + r + rowH);
    EXPECT_NEAR(mixer.reverbUnit->params.Load().preDelay, 0.015f, 1e-6f);
    EXPECT_EQ(Mixer::KnobText(Mixer::kReverbKnobs[3], mixer.reverbUnit->params.Load().preDelay), "15");

    p = mixer.reverbUnit->params.Load();
    p.size = 0.0f;
    mixer.reverbUnit->params.Store(p);
    h.MoveMouse(k0x, rowTop + r);
    Frame();
    h.MouseDown();
    Frame();
    for (int k = 1; k <= 5; k++) {
        h.MoveMouse(k0x, rowTop + r - 25.0f * (float)k);
        Frame();
    }
    h.MouseUp();
    Frame();
    EXPECT_NEAR(mixer.reverbUnit->params.Load().size, 0.5f, 1e-4f);

    // Power off: knobs and macro are inert.
    Click(sr - 13.0f, 28.0f + 11.0f);
    EXPECT_FALSE(mixer.reverbUnit->params.Load().enabled);
    const ReverbParams off = mixer.reverbUnit->params.Load();
    h.MoveMouse(k0x, rowTop + r);
    Frame();
    h.MouseDown();
    Frame();
    h.MoveMouse(k0x, rowTop + r - 100.0f);
    Frame();
    h.MouseUp();
    h.MoveMouse(picX, picY);
    Frame();
    h.MouseDown();
    Frame();
    h.MoveMouse(picX + 100.0f, picY);
    Frame();
    h.MouseUp();
    Frame();
    EXPECT_EQ(mixer.reverbUnit->params.Load().size, off.size);
    EXPECT_EQ(mixer.reverbMacro, macroAfter);
    Click(sr - 13.0f, 28.0f + 11.0f);
    EXPECT_TRUE(mixer.reverbUnit->params.Load().enabled);
}

TEST_F(MixerPanelTest, OutlinedOnlyWhileTheFlashDeadlineLiesAhead)
{
    ImGui::SetCurrentContext(h.context);
    ui.mixerFlashUntil = ImGui::GetTime() + 0.3;
    Frame(true);
    EXPECT_TRUE(h.HasColour(Col::Accent));
    ui.mixerFlashUntil = ImGui::GetTime() - 0.01;
    Frame(true);
    EXPECT_FALSE(h.HasColour(Col::Accent));
}

TEST_F(MixerPanelTest, MetersAskForFramesAndScrollingKeepsMasterRight)
{
    mixer.playing = true;
    mixer.busPeakL[0] = 0.5f;
    ui.keepAnimating = false;
    Frame();
    EXPECT_TRUE(ui.keepAnimating);
    EXPECT_GT(mixer.busMeter[0].smoothL, 0.0f);
    mixer.playing = false;

    // Sixteen buses scroll by the wheel; the scroll stays in range.
    eng.trackLayout.busCount = 16;
    for (int b = 0; b < 16; b++)
        eng.trackLayout.busOrder[b] = b;
    layout.topH = 500.0f;
    h.MoveMouse(60.0f, 200.0f);
    Frame();
    ImGui::SetCurrentContext(h.context);
    ImGui::GetIO().MouseWheel = -3.0f;
    Frame();
    float scroll = 0.0f;
    const Mixer::StripPlan plan = Mixer::StripLayout(kPanelW, 16, false, scroll);
    ASSERT_TRUE(plan.scrolls);
    EXPECT_NEAR(Mixer::State().busScrollX, std::min(147.0f, plan.scrollMax), 1e-3f);
}

} // namespace

// The drawing rules on their own clock: the pacing gate, keep-alive frames,
// the caret blink, the interface zoom and the timer list the loop waits on.
#include "app/FramePacing.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace FramePacing;

namespace {

TEST(PacingGate, TwoIdleRequestsTwoMsApartGiveOneDeferredFrameAtOneThirtieth)
{
    GateState gate;
    const double t0 = 100.0;
    const double idleSince = 0.0; // no input for long
    // A fresh gate draws at once and remembers the time, so the requests below are measured from
    // t0.
    GateResult a = Gate(gate, t0, idleSince, false);
    EXPECT_TRUE(a.draw);
    GateResult b = Gate(gate, t0 + 0.002, idleSince, false);
    EXPECT_FALSE(b.draw);
    ASSERT_TRUE(b.schedule);
    EXPECT_NEAR(b.delay, 1.0 / 30.0 - 0.002, 1e-9); // about 31.3 ms after the second request
    // A third request while the deferred one is pending schedules nothing more.
    GateResult c = Gate(gate, t0 + 0.010, idleSince, false);
    EXPECT_FALSE(c.draw);
    EXPECT_FALSE(c.schedule);
    // The deferred redraw fires and draws.
    gate.timerPending = false;
    // The gate does not see the timer fire: whoever runs the timer clears timerPending first, as
    // done above. While it stays set, a refused request schedules nothing.
    EXPECT_TRUE(Gate(gate, t0 + 0.002 + b.delay, idleSince, false).draw);
}

TEST(PacingGate, IntervalAndNinetyFivePercentRule)
{
    struct Case {
        const char* what;
        double sinceDraw;
        double sinceInput;
        bool pictureDue;
        bool draws;
    };
    // The interval is 1/120 s when input came less than 0.25 s ago or a picture frame is due, and
    // 1/30 s otherwise. A request draws once 95 percent of it has passed, so one that comes
    // slightly early is not put off for another round.
    const Case cases[] = {
        {"8 ms after a frame, mouse moved 0.1 s ago", 0.008, 0.1, false, true}, // 0.95/120 = 7.9 ms
        {"7 ms after a frame, mouse moved 0.1 s ago", 0.007, 0.1, false, false},
        {"8 ms after a frame, idle, picture frame due", 0.008, 10.0, true, true},
        {"8 ms after a frame, idle", 0.008, 10.0, false, false},
        {"31.7 ms after a frame, idle", 0.0317, 10.0, false, true}, // 0.95/30 = 31.67 ms
        {"input exactly 0.25 s ago counts as idle", 0.010, 0.25, false, false},
    };
    for (const Case& c : cases) {
        GateState gate;
        gate.lastDrawTime = 50.0;
        const double now = 50.0 + c.sinceDraw;
        EXPECT_EQ(Gate(gate, now, now - c.sinceInput, c.pictureDue).draw, c.draws) << c.what;
    }
}

TEST(PacingGate, DeferredDelayIsWholeNanosecondsAndAtLeastOneMillisecond)
{
    GateState gate;
    gate.lastDrawTime = 10.0;
    // 7.5 ms into the fast interval: the 0.83 ms left is raised to 1 ms.
    GateResult r = Gate(gate, 10.0075, 10.0, false);
    ASSERT_TRUE(r.schedule);
    EXPECT_DOUBLE_EQ(r.delay, 0.001);
    gate = GateState();
    gate.lastDrawTime = 10.0;
    // Idle and 1 ms after a frame, 1/30 s - 1 ms leaves 32.3333... ms, which is no whole number of
    // nanoseconds. The check below therefore fails if the delay is passed on unrounded.
    r = Gate(gate, 10.001, 0.0, false);
    ASSERT_TRUE(r.schedule);
    EXPECT_EQ(std::floor(r.delay * 1e9), r.delay * 1e9);
}

// Only the time is set, so when KeepAlive still asks for a frame with these inputs, the request
// comes from the state's own count of extra frames.
KeepAliveInputs Idle(double now)
{
    KeepAliveInputs in;
    in.now = now;
    return in;
}

// Frames drawn after a frame with a reason (which asked for the next one),
// when nothing else asks.
int SettleFrames(KeepAliveState& st, double now)
{
    // The frame whose call returns false has been drawn too and is counted, so the result is one
    // more than the number of requests. The limit of 100 ends the loop if the state never settles.
    int frames = 0;
    bool more = true;
    while (more && frames < 100) {
        frames++;
        more = KeepAlive(st, Idle(now));
    }
    return frames;
}

TEST(KeepAlive, EachReasonKeepsFramesComingThenTheWindowSettles)
{
    struct Case {
        const char* what;
        // A plain function pointer holds these lambdas because they capture nothing; one with a
        // capture would not compile here.
        void (*set)(KeepAliveInputs&);
    };
    const Case reasons[] = {
        {"playing", [](KeepAliveInputs& i) { i.playingWithoutPicturePacer = true; }},
        {"blocking job", [](KeepAliveInputs& i) { i.busyJobActive = true; }},
        {"trace analysis", [](KeepAliveInputs& i) { i.traceRunning = true; }},
        {"animation", [](KeepAliveInputs& i) { i.animating = true; }},
        {"library scan", [](KeepAliveInputs& i) { i.libraryScanRunning = true; }},
        {"export", [](KeepAliveInputs& i) { i.exportRunning = true; }},
        {"redraw once", [](KeepAliveInputs& i) { i.redrawOnce = true; }},
        {"picture loading", [](KeepAliveInputs& i) { i.pictureLoading = true; }},
        {"timeline drag", [](KeepAliveInputs& i) { i.timelineDrag = true; }},
        {"drop hover", [](KeepAliveInputs& i) { i.dropHover = true; }},
        {"held item", [](KeepAliveInputs& i) { i.itemActive = true; }},
        {"popup", [](KeepAliveInputs& i) { i.popupOpen = true; }},
        {"input", [](KeepAliveInputs& i) { i.tookInput = true; }},
    };
    for (const Case& c : reasons) {
        KeepAliveState st;
        st.extraFrames = 0; // a window that had settled
        KeepAliveInputs in = Idle(5.0);
        c.set(in);
        EXPECT_TRUE(KeepAlive(st, in)) << c.what;
        EXPECT_EQ(SettleFrames(st, 5.0), kSettleFrames) << c.what;
        EXPECT_FALSE(KeepAlive(st, Idle(5.0))) << c.what << ": stays settled";
    }
}

TEST(KeepAlive, TypingInAFieldIsNotHeldAndLetsTheWindowSettle)
{
    KeepAliveState st;
    st.extraFrames = 0;
    KeepAliveInputs in = Idle(3.0);
    in.itemActive = true;
    // Same held item as in the reasons above, but this flag turns it into typing. Without the
    // exception, a focused field would keep the window drawing for as long as it had the focus.
    // The interaction time also keeps its negative starting value.
    in.wantTextInput = true;
    EXPECT_FALSE(KeepAlive(st, in));
    EXPECT_LT(st.lastInteractionTime, 0.0);
}

TEST(KeepAlive, PointerActivityCountsAsInteraction)
{
    const struct {
        const char* what;
        void (*set)(KeepAliveInputs&);
    } cases[] = {
        {"button down", [](KeepAliveInputs& i) { i.anyMouseDown = true; }},
        {"moved", [](KeepAliveInputs& i) { i.mouseMoved = true; }},
        {"wheel", [](KeepAliveInputs& i) { i.wheelMoved = true; }},
        {"held item", [](KeepAliveInputs& i) { i.itemActive = true; }},
    };
    for (const auto& c : cases) {
        KeepAliveState st;
        KeepAliveInputs in = Idle(42.0);
        c.set(in);
        // The return value is left aside, since only the recorded time matters here. An active
        // item counts even with no button down and no movement.
        KeepAlive(st, in);
        EXPECT_EQ(st.lastInteractionTime, 42.0) << c.what;
    }
}

TEST(CaretTick, BlinksEveryFourthTickWhileTyping)
{
    // The count lives with the caller and is carried from tick to tick. Redraws fall on ticks 4, 8
    // and 12, and without typing the count stays at 0, so the next typing starts a full wait.
    int tick = 0;
    std::string pattern;
    for (int i = 0; i < 12; i++)
        pattern += CaretTick(tick, true) ? 'x' : '.';
    EXPECT_EQ(pattern, "...x...x...x"); // a redraw every 400 ms
    int idle = 0;
    for (int i = 0; i < 8; i++)
        EXPECT_FALSE(CaretTick(idle, false));
    EXPECT_EQ(idle, 0);
}

TEST(UpkeepPeriod, RunsAtMostOncePerPeriod)
{
    // A start far in the past makes the first call due. The refused calls must leave the value
    // alone: if the one at 1.20 had moved it, 1.25 would be only 0.05 s later and not due.
    double last = -1e9;
    EXPECT_TRUE(PeriodDue(last, 1.00, kAudioUpkeepPeriod));
    EXPECT_FALSE(PeriodDue(last, 1.10, kAudioUpkeepPeriod));
    EXPECT_FALSE(PeriodDue(last, 1.20, kAudioUpkeepPeriod));
    EXPECT_TRUE(PeriodDue(last, 1.25, kAudioUpkeepPeriod));
    EXPECT_EQ(last, 1.25);
}

// Physical size of a display with this diagonal and aspect, in millimetres.
void PhysicalSize(double inches, double aspectW, double aspectH, float& wMM, float& hMM)
{
    const double diag = inches * 25.4;
    // Scales the aspect so that its diagonal has the wanted length. For 27 inches at 16:9, 685.8
    // mm / 18.36 = 37.36, which gives about 598 by 336 mm.
    const double k = diag / std::hypot(aspectW, aspectH);
    wMM = (float)(aspectW * k);
    hMM = (float)(aspectH * k);
}

TEST(InterfaceZoom, AutomaticZoomFromPhysicalSize)
{
    struct Case {
        const char* what;
        double inches, aw, ah;
        float wPts, hPts;
        float zoom;
    };
    // Density alone does not decide the zoom: the laptop has about 128 points per inch and stays
    // at 1, while the 27-inch display has about 109 and gets 1.25.
    const Case cases[] = {
        {"27-inch 2560x1440", 27.0, 16, 9, 2560, 1440, 1.25f},
        {"13.3-inch laptop 1440x900", 13.3, 16, 10, 1440, 900, 1.0f},
        {"24-inch 1920x1200", 24.0, 16, 10, 1920, 1200, 1.0f},
        {"32-inch 3840x2160", 32.0, 16, 9, 3840, 2160, 1.75f},
        {"43-inch 7680x4320", 43.0, 16, 9, 7680, 4320, 2.0f}, // capped
        {"7-inch panel: too small to judge", 7.0, 16, 9, 1920, 1080, 1.0f},
    };
    for (const Case& c : cases) {
        float w, h;
        PhysicalSize(c.inches, c.aw, c.ah, w, h);
        EXPECT_FLOAT_EQ(AutoZoom(w, h, c.wPts, c.hPts), c.zoom) << c.what;
    }
    // Sizes a display cannot have (missing, tiny, or not numbers) keep 1.
    EXPECT_FLOAT_EQ(AutoZoom(0, 0, 2560, 1440), 1.0f);
    EXPECT_FLOAT_EQ(AutoZoom(40, 20, 2560, 1440), 1.0f);
    // Comparisons with NaN are false, so a test that only asks whether a size is too small would
    // let this one through.
    EXPECT_FLOAT_EQ(AutoZoom(NAN, 300, 2560, 1440), 1.0f);
    EXPECT_FLOAT_EQ(AutoZoom(600, 340, 0, 0), 1.0f);
}

TEST(InterfaceZoom, PreferencePercentageIsClampedAndZeroMeansAutomatic)
{
    // Percentages are held between 50 and 250, and a positive one overrides the automatic zoom in
    // the second argument. Zero and below take the automatic zoom, which itself falls back to 1
    // when it is not a number.
    EXPECT_FLOAT_EQ(EffectiveZoom(30, 1.25f), 0.5f);
    EXPECT_FLOAT_EQ(EffectiveZoom(300, 1.25f), 2.5f);
    EXPECT_FLOAT_EQ(EffectiveZoom(125, 1.0f), 1.25f);
    EXPECT_FLOAT_EQ(EffectiveZoom(0, 1.25f), 1.25f);
    EXPECT_FLOAT_EQ(EffectiveZoom(-5, 1.5f), 1.5f);
    EXPECT_FLOAT_EQ(EffectiveZoom(0, NAN), 1.0f);
}

TEST(InterfaceZoom, MinimumWindowSizeFollowsZoomButFitsTheScreen)
{
    int w, h;
    MinWindowSize(1.0f, 1920, 1080, w, h);
    EXPECT_EQ(w, 960);
    EXPECT_EQ(h, 540);
    // The base of 960 by 540 would double to 1920 by 1080, so the limit of 90 percent applies to
    // both sides: 1728 and 972.
    MinWindowSize(2.0f, 1920, 1080, w, h);
    EXPECT_EQ(w, 1728); // 90 % of the screen, not 1920
    EXPECT_EQ(h, 972);
}

TEST(TimerList, OrdersByDeadlineAndReschedulingMovesAnEntry)
{
    TimerList t;
    EXPECT_TRUE(std::isinf(t.NextDeadline()));
    t.Schedule(TimerId::Upkeep, 2.0);
    t.Schedule(TimerId::Gate, 1.5);
    EXPECT_DOUBLE_EQ(t.NextDeadline(), 1.5);
    t.Schedule(TimerId::Gate, 3.0); // moved, not added
    EXPECT_EQ(t.entries.size(), 2u);
    EXPECT_DOUBLE_EQ(t.NextDeadline(), 2.0);

    TimerId id;
    // Nothing is due at 1.9, so the entries stay and id is not to be read. At 3.5 both are due,
    // and each call removes one, the earliest deadline first: Upkeep at 2.0, then Gate at 3.0.
    EXPECT_FALSE(t.PopDue(1.9, id));
    ASSERT_TRUE(t.PopDue(3.5, id));
    EXPECT_EQ(id, TimerId::Upkeep);
    ASSERT_TRUE(t.PopDue(3.5, id));
    EXPECT_EQ(id, TimerId::Gate);
    EXPECT_FALSE(t.PopDue(3.5, id));
    t.Schedule(TimerId::Gate, 1.0);
    t.Cancel(TimerId::Gate);
    EXPECT_FALSE(t.Pending(TimerId::Gate));
}

TEST(TimerList, WaitIsZeroForAWantedFrameElseUntilTheNextTimer)
{
    TimerList t;
    t.Schedule(TimerId::Upkeep, 10.1);
    EXPECT_DOUBLE_EQ(WaitSeconds(t, 10.0, true), 0.0);
    // Compared with a tolerance because 10.1 has no exact binary form, so the difference is not
    // exactly 0.1.
    EXPECT_NEAR(WaitSeconds(t, 10.0, false), 0.1, 1e-12);
    EXPECT_DOUBLE_EQ(WaitSeconds(t, 10.5, false), 0.0); // overdue: no negative wait
}

} // namespace

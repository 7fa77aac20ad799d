/*
 * Tests the logic behind an interactive EQ plot: filter response and curve points, the mapping
 * between pixels and Hz or dB, hit testing, mouse gestures, and the text fields. Bands are
 * numbered 0 for the low cut, 1 and 2 for the bells and 3 for the high cut, and a cut at 0 Hz is
 * off. For gestures, a small rig feeds one input per frame to Gesture, which works on the first
 * event's EQ and keeps its drag state between frames. When a frame yields a change, the rig stores
 * it in that event, and Commit copies the touched band to the other selected events.
 */
#include "ui/inspector/EQModel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <vector>

namespace {

using EQ = SyncEvent::EventEQ;

// Spans x 10 to 610 and y 20 to 220. The middle, y 120, is 0 dB and the top is +20 dB, so one dB
// is 5 px.
EQModel::Plot TestPlot()
{
    EQModel::Plot p;
    p.left = 10.0f;
    p.top = 20.0f;
    p.width = 600.0f;
    p.height = 200.0f;
    return p;
}

// An independent reference: evaluates the section's transfer function on the unit circle at z =
// e^(jw), with the leading denominator coefficient taken as 1. nr and ni are the real and
// imaginary parts of the numerator, dr and di those of the denominator. The factor is 10, not 20,
// because the squared magnitudes are divided without taking a root.
double DirectBiquadDb(const DeconEQ::Biquad& s, double hz, double rate)
{
    const double w = 2.0 * M_PI * hz / rate;
    const double c1 = std::cos(w), s1 = std::sin(w), c2 = std::cos(2 * w), s2 = std::sin(2 * w);
    const double nr = s.b0 + s.b1 * c1 + s.b2 * c2, ni = -s.b1 * s1 - s.b2 * s2;
    const double dr = 1.0 + s.a1 * c1 + s.a2 * c2, di = -s.a1 * s1 - s.a2 * s2;
    return 10.0 * std::log10((nr * nr + ni * ni) / (dr * dr + di * di));
}

TEST(EQModel, ResponseMatchesDirectBiquadEvaluation)
{
    EQ eq;
    eq.lowCut = 80.0f;
    eq.highCut = 9000.0f;
    eq.bell1 = {400.0f, -5.0f, 2.0f};
    eq.bell2 = {2500.0f, 7.0f, 0.8f};
    const double rate = 48000.0;
    const DeconEQ::BiquadChain chain = DeconEQ::Design(EQModel::ToSettings(eq), rate);
    // One section for each cut and each bell. The check also guards the loop below, since an empty
    // chain would give 0 dB on the reference side.
    ASSERT_EQ(chain.count, 4);
    for (int i = 0; i < 20; i++) {
        // Twenty points evenly spaced in log frequency: i = 0 gives 20 Hz and i = 19 gives 20 *
        // 1000 = 20000 Hz.
        const double hz = 20.0 * std::pow(1000.0, i / 19.0);
        double direct = 0.0;
        for (int s = 0; s < chain.count; s++)
            direct += DirectBiquadDb(chain.sections[s], hz, rate);
        EXPECT_NEAR(EQModel::ResponseDb(eq, hz, rate), direct, 0.01) << hz;
    }
}

// The view evaluates every curve over one shared grid; its points must be
// exactly the ones each point's own evaluation gives.
TEST(EQModel, SharedGridCurveEqualsPointwiseResponse)
{
    EQModel::Plot p = TestPlot();
    EQ full;
    full.lowCut = 80.0f;
    full.highCut = 9000.0f;
    full.bell1 = {400.0f, -5.0f, 2.0f};
    full.bell2 = {2500.0f, 7.0f, 0.8f};
    EQ steep;
    steep.lowCut = 2000.0f;
    steep.highCut = 2100.0f; // deep outside the pass band: the -20 dB clamp
    // At 22050 Hz the plot's right part, up to 20 kHz, lies above Nyquist (11025 Hz), so the two
    // ways must agree there as well.
    for (double rate : {22050.0, 48000.0, 96000.0})
        for (const EQ& eq : {full, steep}) {
            EQModel::CurveGrid grid;
            // The grid depends on the plot and the rate but not on the EQ, so one grid can serve
            // several curves. Curve has to get the same plot and rate the grid was made with.
            EQModel::MakeCurveGrid(p, rate, &grid);
            ImVec2 pts[EQModel::kCurvePoints];
            EQModel::Curve(eq, p, rate, grid, pts);
            const DeconEQ::BiquadChain chain = DeconEQ::Design(EQModel::ToSettings(eq), rate);
            for (int i = 0; i < EQModel::kCurvePoints; i++) {
                // The comparisons below are exact, so the order of the float operations matters:
                // dividing before multiplying by the width can round differently from the reverse.
                const float x = p.left + (float)i / (float)(EQModel::kCurvePoints - 1) * p.width;
                EXPECT_EQ(pts[i].x, x);
                EXPECT_EQ(pts[i].y, EQModel::YOfDb(p, EQModel::ResponseDb(chain, EQModel::HzOfX(p, x), rate)))
                    << rate << " Hz, point " << i;
            }
        }
}

TEST(EQModel, ResponseShapes)
{
    const EQModel::Plot p = TestPlot();
    // A new EQ designs nothing and draws the flat line.
    EQ flat;
    ImVec2 pts[EQModel::kCurvePoints];
    EQModel::Curve(flat, p, 48000.0, pts);
    for (const ImVec2& v : pts)
        EXPECT_EQ(v.y, p.MidY());
    EXPECT_FLOAT_EQ(pts[0].x, p.left);
    EXPECT_FLOAT_EQ(pts[EQModel::kCurvePoints - 1].x, p.Right());

    EQ bell;
    bell.bell1 = {1000.0f, 6.0f, 1.0f};
    EXPECT_NEAR(EQModel::ResponseDb(bell, 1000.0, 48000.0), 6.0, 0.1);

    // A bell at or above 0.45 x rate is left out by the design.
    EQ high;
    high.bell2 = {15000.0f, 6.0f, 1.0f};
    // 0.45 * 32000 = 14400 Hz, so a bell at 15000 Hz is dropped and the response stays flat in
    // spite of its 6 dB gain.
    EXPECT_NEAR(EQModel::ResponseDb(high, 15000.0, 32000.0), 0.0, 1e-9);

    // The -200 dB guard for a section that vanishes.
    DeconEQ::BiquadChain zero;
    zero.count = 1;
    zero.sections[0].b0 = 0.0;
    // With the numerator at zero the logarithm would be minus infinity. The finite -200 keeps
    // later arithmetic on the value usable.
    EXPECT_EQ(EQModel::ResponseDb(zero, 1000.0, 48000.0), -200.0);

    // Zero and negative rates both count as unknown and fall back to 48 kHz; a positive one passes
    // through.
    EXPECT_EQ(EQModel::RateOr48k(0), 48000.0);
    EXPECT_EQ(EQModel::RateOr48k(-5), 48000.0);
    EXPECT_EQ(EQModel::RateOr48k(96000), 96000.0);
}

TEST(EQModel, MappingRoundTripsAndClamps)
{
    const EQModel::Plot p = TestPlot();
    for (double hz : {20.0, 31.7, 440.0, 1000.0, 12345.0, 20000.0})
        EXPECT_NEAR(EQModel::HzOfX(p, EQModel::XOfHz(p, hz)) / hz, 1.0, 1e-6) << hz;
    EXPECT_FLOAT_EQ(EQModel::XOfHz(p, 20.0), p.left);
    EXPECT_NEAR(EQModel::XOfHz(p, 20000.0), p.Right(), 1e-3);
    EXPECT_FLOAT_EQ(EQModel::YOfDb(p, 0.0), p.MidY());
    // 40 dB is beyond the +20 dB at the top, so the point is clamped to the edge instead of
    // leaving the plot.
    EXPECT_FLOAT_EQ(EQModel::YOfDb(p, 40.0), p.top);
    // NaN gives a real coordinate, the bottom edge, so no NaN reaches the drawing code through the
    // y value.
    EXPECT_FLOAT_EQ(EQModel::YOfDb(p, NAN), p.Bottom());
}

TEST(EQModel, HandlesOfOffCutsSitAtTheEdges)
{
    const EQModel::Plot p = TestPlot();
    EQ eq;
    ImVec2 h[4];
    EQModel::Handles(eq, p, 48000.0, h);
    // An off cut stores 0 Hz, which has no place on an axis starting at 20 Hz. Its handle is
    // parked at the edge on the 0 dB line so that it can still be grabbed.
    EXPECT_EQ(h[0].x, p.left);
    EXPECT_EQ(h[0].y, p.MidY());
    EXPECT_EQ(h[3].x, p.Right());
    EXPECT_EQ(h[3].y, p.MidY());
    // 250 Hz is the frequency bell 1 has in a new EQ.
    EXPECT_FLOAT_EQ(h[1].x, EQModel::XOfHz(p, 250.0));
    eq.lowCut = 100.0f;
    EQModel::Handles(eq, p, 48000.0, h);
    EXPECT_FLOAT_EQ(h[0].x, EQModel::XOfHz(p, 100.0));
    EXPECT_GT(h[0].y, p.MidY()); // the response at the corner is below 0 dB
}

TEST(EQModel, HotBandOrderAndCutLines)
{
    const EQModel::Plot p = TestPlot();
    // The cut lines can be hit a little beyond the plot: 8 px above its top and 8 px below its
    // bottom.
    const float r = 5.0f, top = p.top - 8.0f, bottom = p.Bottom() + 8.0f;
    EQ eq;
    ImVec2 h[4] = {{100, 120}, {200, 120}, {200, 120}, {300, 120}};
    // Bells tie: bell 1 wins; a later handle only when strictly nearer.
    EXPECT_EQ(EQModel::HotBand(eq, h, p, r, top, bottom, ImVec2(200, 121)), 1);
    h[2] = {202, 120};
    // Bell 2 is 1 px away and bell 1 is 3 px away, both within reach, so the nearer one wins over
    // the lower index.
    EXPECT_EQ(EQModel::HotBand(eq, h, p, r, top, bottom, ImVec2(203, 120)), 2);
    // Bells before the cuts at equal distance.
    ImVec2 h2[4] = {{200, 120}, {200, 120}, {400, 120}, {500, 120}};
    EXPECT_EQ(EQModel::HotBand(eq, h2, p, r, top, bottom, ImVec2(200, 120)), 1);

    // Off cuts by their edges within max(r + 1, 5) = 6 px; the low cut on a tie.
    ImVec2 h3[4];
    EQModel::Handles(eq, p, 48000.0, h3);
    // The mouse is near the top while the handles sit at mid height, about 98 px lower, so only
    // the edge rule can produce a hit here.
    EXPECT_EQ(EQModel::HotBand(eq, h3, p, r, top, bottom, ImVec2(p.left + 5.5f, p.top + 2)), 0);
    EXPECT_EQ(EQModel::HotBand(eq, h3, p, r, top, bottom, ImVec2(p.left + 6.5f, p.top + 2)), -1);
    EXPECT_EQ(EQModel::HotBand(eq, h3, p, r, top, bottom, ImVec2(p.Right() - 3.0f, p.top + 2)), 3);
    // Close enough sideways, but 1 px below the lower end of the line, so nothing is hot.
    EXPECT_EQ(EQModel::HotBand(eq, h3, p, r, top, bottom, ImVec2(p.left + 3.0f, bottom + 1)), -1);
    // A narrow plot where both edges are in reach: tie to the low cut.
    EQModel::Plot narrow = p;
    narrow.width = 8.0f;
    EQModel::Handles(eq, narrow, 48000.0, h3);
    // The plot is 8 px wide, so its middle is 4 px from either edge and both are within the 6 px
    // reach.
    EXPECT_EQ(EQModel::HotBand(eq, h3, narrow, r, top, bottom, ImVec2(narrow.left + 4.0f, p.top + 2)), 0);
    // An on cut by its line, far above its handle.
    eq.lowCut = 200.0f;
    EQModel::Handles(eq, p, 48000.0, h3);
    // 4 px beside the line is within the same 6 px reach that applies to the edges of off cuts.
    EXPECT_EQ(EQModel::HotBand(eq, h3, p, r, top, bottom, ImVec2(h3[0].x + 4.0f, p.top + 1)), 0);
}

// Drives the reducer and Commit over three selected events the way DrawView does.
struct EQRig
{
    std::vector<SyncEvent> events = std::vector<SyncEvent>(3);
    std::vector<int> selected{0, 1, 2};
    // Carries the drag from frame to frame. Commit gets it as well, because a swap of the two
    // bells changes the number of the band being dragged.
    EQModel::DragState st;
    EQModel::Plot p = TestPlot();
    float r = 5.0f;
    int undoSteps = 0;
    int commits = 0;
    double now = 0.0;

    // One UI frame: pressed is set only on the frame the button goes down, active for as long as
    // it is held. A call with both false is a release or plain hovering. The mouse always counts
    // as hovering, and now is changed by the tests themselves.
    EQModel::Result Frame(ImVec2 mouse, bool pressed, bool active, bool alt = false, bool dbl = false,
                          float wheel = 0.0f)
    {
        EQModel::Input in;
        in.mouse = mouse;
        in.hovered = true;
        in.pressed = pressed;
        in.active = active;
        in.alt = alt;
        in.doubleClicked = dbl;
        in.wheel = wheel;
        in.now = now;
        EQModel::Result res =
            EQModel::Gesture(st, events[0].eq, p, r, p.top - 8, p.Bottom() + 8, 48000.0, in);
        // Counted before the change is stored, since an undo step has to capture the events as
        // they were.
        if (res.undo)
            undoSteps++;
        if (res.commit) {
            events[0].eq = res.eq;
            // Index 0 is the primary event, whose EQ was just updated. Commit spreads only
            // res.band from it to the rest of the selection.
            EQModel::Commit(events.data(), (int)events.size(), selected, 0, res.band, &st);
            commits++;
        }
        return res;
    }
    // Recomputed from the first event's current EQ on every call, so a position fetched before a
    // frame can be out of date after it.
    ImVec2 Handle(int band)
    {
        ImVec2 h[4];
        EQModel::Handles(events[0].eq, p, 48000.0, h);
        return h[band];
    }
};

TEST(EQGesture, BellDraggedPastTheOtherSwapsEverywhereAndStaysUnderTheMouse)
{
    EQRig rig;
    for (SyncEvent& e : rig.events) {
        e.eq.bell1 = {300.0f, 3.0f, 1.0f};
        e.eq.bell2 = {2000.0f, -4.0f, 2.0f};
    }
    const ImVec2 start = rig.Handle(1);
    rig.Frame(start, true, true);
    EXPECT_EQ(rig.st.drag, 1);
    // 80 % of the width is about 20 * 1000^0.8 = 5 kHz, well past bell 2 at 2 kHz.
    const ImVec2 to(rig.p.left + rig.p.width * 0.8f, start.y);
    rig.Frame(to, false, true);
    for (const SyncEvent& e : rig.events) {
        // The bells are kept in order of frequency, so passing the other one exchanges their
        // contents in each selected event. The dragged bell, known by its +3 dB gain, is now bell
        // 2.
        EXPECT_EQ(e.eq.bell1.freq, 2000.0f);
        EXPECT_EQ(e.eq.bell1.gain, -4.0f);
        EXPECT_GT(e.eq.bell2.freq, 2000.0f);
        EXPECT_EQ(e.eq.bell2.gain, 3.0f);
    }
    // The drag follows the bell to its new number. If it stayed at 1, the next move would pull the
    // wrong bell.
    EXPECT_EQ(rig.st.drag, 2);
    EXPECT_NEAR(rig.Handle(2).x, to.x, 1.0f);
    // Undo is asked for at the first change of a drag, so the whole drag is taken back in one step
    // however many frames it lasts.
    EXPECT_EQ(rig.undoSteps, 1);
    // A further move keeps dragging the same bell.
    rig.Frame(ImVec2(to.x + 10, to.y), false, true);
    EXPECT_NEAR(rig.Handle(2).x, to.x + 10, 1.0f);
    EXPECT_EQ(rig.undoSteps, 1);
}

TEST(EQGesture, CutsTurnOffAtTheEdgeStopAtEachOtherAndRound)
{
    EQRig rig;
    // Only the first event gets cuts. That the others show 333 Hz further down proves the band was
    // copied.
    rig.events[0].eq.lowCut = 100.0f;
    rig.events[0].eq.highCut = 5000.0f;
    ImVec2 h = rig.Handle(0);
    rig.Frame(h, true, true);
    ASSERT_EQ(rig.st.drag, 0);
    // 1 Hz rounding below 1 kHz.
    rig.Frame(ImVec2(EQModel::XOfHz(rig.p, 333.4), h.y), false, true);
    EXPECT_EQ(rig.events[0].eq.lowCut, 333.0f);
    EXPECT_EQ(rig.events[2].eq.lowCut, 333.0f);
    // 10 Hz rounding from 1 kHz.
    rig.Frame(ImVec2(EQModel::XOfHz(rig.p, 1234.0), h.y), false, true);
    EXPECT_EQ(rig.events[0].eq.lowCut, 1230.0f);
    // Stops at the high cut.
    rig.Frame(ImVec2(EQModel::XOfHz(rig.p, 9000.0), h.y), false, true);
    EXPECT_EQ(rig.events[0].eq.lowCut, 5000.0f);
    // Off at or below 20.8 Hz.
    rig.Frame(ImVec2(EQModel::XOfHz(rig.p, 20.5), h.y), false, true);
    EXPECT_EQ(rig.events[0].eq.lowCut, 0.0f);
    EXPECT_EQ(rig.events[1].eq.lowCut, 0.0f);
    // The button is up, which ends the drag. The mouse position of this frame changes nothing.
    rig.Frame(ImVec2(0, 0), false, false);
    EXPECT_EQ(rig.st.drag, -1);
    EXPECT_EQ(rig.undoSteps, 1);
    // Grabbed again at the left edge.
    rig.Frame(ImVec2(rig.p.left + 2.0f, rig.p.top + 3.0f), true, true);
    EXPECT_EQ(rig.st.drag, 0);
    rig.Frame(ImVec2(0, 0), false, false);

    // The high cut stops at the low cut and turns off at 19.2 kHz.
    rig.events[0].eq.lowCut = 400.0f;
    h = rig.Handle(3);
    rig.Frame(h, true, true);
    ASSERT_EQ(rig.st.drag, 3);
    rig.Frame(ImVec2(EQModel::XOfHz(rig.p, 100.0), h.y), false, true);
    EXPECT_EQ(rig.events[0].eq.highCut, 400.0f);
    rig.Frame(ImVec2(EQModel::XOfHz(rig.p, 19300.0), h.y), false, true);
    EXPECT_EQ(rig.events[0].eq.highCut, 0.0f);
}

TEST(EQGesture, DoubleClickResetsAndClickPlacesAFreeBell)
{
    EQRig rig;
    rig.events[0].eq.lowCut = 200.0f;
    rig.events[0].eq.bell1 = {500.0f, 6.0f, 3.0f};
    // Double-click on a bell: gain only.
    rig.Frame(rig.Handle(1), true, true, false, true);
    EXPECT_EQ(rig.events[0].eq.bell1.gain, 0.0f);
    EXPECT_EQ(rig.events[0].eq.bell1.freq, 500.0f);
    EXPECT_EQ(rig.events[0].eq.bell1.q, 3.0f);
    // The second event never had this bell at 500 Hz: a commit copies the whole band, not just the
    // gain that changed.
    EXPECT_EQ(rig.events[1].eq.bell1.freq, 500.0f);
    EXPECT_EQ(rig.st.drag, -1);
    rig.Frame(ImVec2(0, 0), false, false);
    // Double-click on a cut turns it off.
    rig.Frame(rig.Handle(0), true, true, false, true);
    EXPECT_EQ(rig.events[0].eq.lowCut, 0.0f);
    rig.Frame(ImVec2(0, 0), false, false);
    EXPECT_EQ(rig.undoSteps, 2);

    // Click on the empty plot: the nearer free bell in log distance comes under the mouse.
    rig.events[0].eq.bell1 = {250.0f, 0.0f, 1.0f};
    rig.events[0].eq.bell2 = {3000.0f, 0.0f, 1.0f};
    // A quarter of the height is 50 px above the middle, which at 5 px per dB is +10 dB. In
    // frequency, 2000 Hz is a factor of 1.5 from bell 2 but a factor of 8 from bell 1.
    const ImVec2 at(EQModel::XOfHz(rig.p, 2000.0), rig.p.MidY() - rig.p.height * 0.25f);
    // Placing changes the EQ on the press itself, so this frame alone takes an undo step, unlike a
    // press on an existing handle.
    rig.Frame(at, true, true);
    EXPECT_EQ(rig.events[0].eq.bell2.freq, 2000.0f);
    EXPECT_EQ(rig.events[0].eq.bell2.gain, 10.0f);
    EXPECT_EQ(rig.events[2].eq.bell2.gain, 10.0f);
    EXPECT_EQ(rig.st.drag, 2);
    EXPECT_EQ(rig.undoSteps, 3);
    rig.Frame(ImVec2(0, 0), false, false);
    // Bell 2 in use: bell 1 is the only free one and comes wherever the click is.
    const ImVec2 far(EQModel::XOfHz(rig.p, 8000.0), rig.p.MidY() + 30.0f);
    rig.Frame(far, true, true);
    EXPECT_EQ(rig.st.drag, 2); // the placed bell 1 went above bell 2: the drag followed the swap
    EXPECT_EQ(rig.events[0].eq.bell2.freq, 8000.0f);
    rig.Frame(ImVec2(0, 0), false, false);
    // Both in use: nothing.
    const EQ before = rig.events[0].eq;
    const int steps = rig.undoSteps;
    // Away from both bells and from the edges of the off cuts, so there is nothing to grab and no
    // free bell to place.
    rig.Frame(ImVec2(EQModel::XOfHz(rig.p, 60.0), rig.p.top + 5), true, true);
    EXPECT_EQ(rig.events[0].eq, before);
    EXPECT_EQ(rig.undoSteps, steps);
    EXPECT_EQ(rig.st.drag, -1);
}

TEST(EQGesture, AltSwitchesQModeWithoutAJumpAndPressAloneRecordsNothing)
{
    EQRig rig;
    rig.events[0].eq.bell1 = {500.0f, 6.0f, 1.0f};
    const ImVec2 h = rig.Handle(1);
    rig.Frame(h, true, true);
    // Held without moving: the result equals the current EQ, so no commit and no undo step may
    // come of it.
    rig.Frame(h, false, true);
    rig.Frame(ImVec2(0, 0), false, false);
    EXPECT_EQ(rig.undoSteps, 0);
    EXPECT_EQ(rig.commits, 0);

    rig.Frame(h, true, true);
    rig.Frame(ImVec2(h.x, h.y), false, true, true); // Alt down: anchors here, no jump
    EXPECT_EQ(rig.events[0].eq.bell1.q, 1.0f);
    rig.Frame(ImVec2(h.x + 40, h.y + 50), false, true, true);
    const float q = rig.events[0].eq.bell1.q;
    // The move multiplies Q by exp(0.6) = 1.822, and Q is rounded to two decimals, so 1.0 becomes
    // 1.82.
    EXPECT_NEAR(q, std::round(100.0f * std::exp(0.6f)) / 100.0f, 1e-5f);
    // While Alt is held only Q changes, although the mouse also moved 40 px sideways.
    EXPECT_EQ(rig.events[0].eq.bell1.freq, 500.0f);
    // Alt up: re-grabs, so the bell stays where it is until the mouse moves.
    rig.Frame(ImVec2(h.x + 40, h.y + 50), false, true, false);
    EXPECT_EQ(rig.events[0].eq.bell1.freq, 500.0f);
    EXPECT_EQ(rig.events[0].eq.bell1.gain, 6.0f);
    EXPECT_EQ(rig.events[0].eq.bell1.q, q);
    EXPECT_EQ(rig.events[2].eq.bell1.q, q);
    // Switching modes in the middle of a drag does not open a second undo step.
    EXPECT_EQ(rig.undoSteps, 1);
}

TEST(EQGesture, WheelBurstsShareOneStep)
{
    EQRig rig;
    rig.events[0].eq.bell1 = {500.0f, 6.0f, 1.0f};
    const ImVec2 h = rig.Handle(1);
    rig.now = 10.0;
    // The wheel acts on the bell under the mouse with no button held. One notch up takes Q from
    // 1.0 to 1.12.
    rig.Frame(h, false, false, false, false, 1.0f);
    EXPECT_EQ(rig.events[0].eq.bell1.q, 1.12f);
    EXPECT_EQ(rig.events[1].eq.bell1.q, 1.12f);
    // Half a second after the first notch still belongs to the same burst. The third notch, 0.7 s
    // after the second and 1.2 s after the first, starts a new step.
    rig.now = 10.5;
    rig.Frame(h, false, false, false, false, 1.0f);
    EXPECT_EQ(rig.undoSteps, 1);
    rig.now = 11.2;
    rig.Frame(h, false, false, false, false, -1.0f);
    EXPECT_EQ(rig.undoSteps, 2);
}

TEST(EQModel, CommitCopiesOnlyTheBandAndSkipsInvalidIndices)
{
    std::vector<SyncEvent> ev(3);
    ev[0].eq.lowCut = 90.0f;
    ev[0].eq.bell1 = {400.0f, 3.0f, 2.0f};
    ev[1].eq.highCut = 7000.0f;
    ev[2].eq.bell2 = {5000.0f, -3.0f, 4.0f};
    // 7 and -1 lie outside the three events. They have to be skipped, as using them would read or
    // write beyond the array.
    const std::vector<int> sel{0, 1, 2, 7, -1};
    // Returns the band's number after the copy, here still 1 because no bells swapped. The drag
    // state may be null when no gesture is running.
    EXPECT_EQ(EQModel::Commit(ev.data(), 3, sel, 0, 1, nullptr), 1);
    EXPECT_EQ(ev[1].eq.bell1.freq, 400.0f);
    EXPECT_EQ(ev[1].eq.bell1.q, 2.0f);
    EXPECT_EQ(ev[1].eq.lowCut, 0.0f);
    EXPECT_EQ(ev[1].eq.highCut, 7000.0f);
    EXPECT_EQ(ev[2].eq.bell2.gain, -3.0f);
    // An invalid primary does nothing.
    const EQ before = ev[1].eq;
    // Gives the low cut a value that would show up in the second event if the call went through.
    ev[0].eq.lowCut = 120.0f;
    EQModel::Commit(ev.data(), 3, sel, 9, 0, nullptr);
    EXPECT_EQ(ev[1].eq, before);
}

TEST(EQModel, ParseHz)
{
    struct Case
    {
        const char* text;
        bool ok;
        float value;
    };
    // A comma works as the decimal point, k or K multiplies by 1000, and a unit or spaces may
    // follow the number. 1e40 is a valid number but too large for a float, so it is refused like
    // inf.
    const Case cases[] = {{"1,2k", true, 1200.0f}, {"440 Hz", true, 440.0f}, {"2,5k", true, 2500.0f},
                          {"1.5 K", true, 1500.0f}, {"abc", false, 0.0f},   {"", false, 0.0f},
                          {"inf", false, 0.0f},      {"1e40", false, 0.0f}};
    for (const Case& c : cases) {
        // A marker that shows the output is left untouched on failure, so a caller can keep its
        // old value.
        float v = -1.0f;
        EXPECT_EQ(EQModel::ParseHz(c.text, &v), c.ok) << c.text;
        if (c.ok)
            EXPECT_EQ(v, c.value) << c.text;
        else
            EXPECT_EQ(v, -1.0f) << c.text;
    }
}

TEST(EQModel, FieldsFormatRangeAndApply)
{
    char buf[32];
    // Rounds to zero at one decimal, where plain printf formatting would give "-0.0".
    EQModel::FormatField(1, EQModel::FieldKind::Gain, -0.04f, false, buf, sizeof buf);
    EXPECT_STREQ(buf, "0.0 dB");
    EQModel::FormatField(1, EQModel::FieldKind::Gain, 3.26f, false, buf, sizeof buf);
    EXPECT_STREQ(buf, "+3.3 dB");
    // The flag selects the text for editing, which drops the unit. The display form also adds a
    // label to Q and a plus sign to positive gains.
    EQModel::FormatField(1, EQModel::FieldKind::Gain, -3.0f, true, buf, sizeof buf);
    EXPECT_STREQ(buf, "-3.0");
    EQModel::FormatField(2, EQModel::FieldKind::Q, 1.5f, false, buf, sizeof buf);
    EXPECT_STREQ(buf, "Q 1.50");
    EQModel::FormatField(2, EQModel::FieldKind::Freq, 440.0f, true, buf, sizeof buf);
    EXPECT_STREQ(buf, "440");
    EQModel::FormatField(0, EQModel::FieldKind::Freq, 0.0f, false, buf, sizeof buf);
    EXPECT_STREQ(buf, "Low cut");
    EQModel::FormatField(3, EQModel::FieldKind::Freq, 0.0f, false, buf, sizeof buf);
    EXPECT_STREQ(buf, "High cut");
    // An off cut shows its name when displayed but "Off" when edited, as the stored 0 would be no
    // meaningful frequency.
    EQModel::FormatField(3, EQModel::FieldKind::Freq, 0.0f, true, buf, sizeof buf);
    EXPECT_STREQ(buf, "Off");

    EQ eq;
    eq.highCut = 8000.0f;
    float lo, hi;
    EQModel::FieldRange(eq, 0, EQModel::FieldKind::Freq, &lo, &hi);
    EXPECT_EQ(lo, 20.0f);
    // The low cut's upper limit is the high cut's current frequency, so the two cannot cross
    // through typed values either.
    EXPECT_EQ(hi, 8000.0f);
    EQModel::FieldRange(eq, 3, EQModel::FieldKind::Freq, &lo, &hi);
    EXPECT_EQ(lo, 20.0f);
    // With the low cut off its stored 0 is not used as a limit, and the high cut gets the full
    // range of 20 Hz to 20 kHz.
    EXPECT_EQ(hi, 20000.0f);
    EQModel::FieldRange(eq, 2, EQModel::FieldKind::Freq, &lo, &hi);
    EXPECT_EQ(lo, 250.0f);
    EXPECT_EQ(hi, 16000.0f);
    EQModel::FieldRange(eq, 1, EQModel::FieldKind::Q, &lo, &hi);
    EXPECT_EQ(lo, 0.3f);
    EXPECT_EQ(hi, 6.0f);

    // "10" in the low cut clamps to 20 and turns the cut off.
    eq.lowCut = 100.0f;
    EXPECT_TRUE(EQModel::ApplyField(eq, 0, EQModel::FieldKind::Freq, 10.0f));
    EXPECT_EQ(eq.lowCut, 0.0f);
    // Clamped to 20 kHz first, which is past the 19.2 kHz point where the high cut turns off.
    EXPECT_TRUE(EQModel::ApplyField(eq, 3, EQModel::FieldKind::Freq, 25000.0f));
    EXPECT_EQ(eq.highCut, 0.0f);
    EXPECT_TRUE(EQModel::ApplyField(eq, 1, EQModel::FieldKind::Gain, -0.04f));
    // A comparison with 0.0f would also pass for negative zero, so the sign bit is checked
    // directly.
    EXPECT_FALSE(std::signbit(eq.bell1.gain));
    // NaN cannot be clamped into a range, so the value is refused and Q keeps its default of 1.
    EXPECT_FALSE(EQModel::ApplyField(eq, 1, EQModel::FieldKind::Q, NAN));
    EXPECT_EQ(eq.bell1.q, 1.0f);
}

} // namespace

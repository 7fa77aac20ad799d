/*
 * Maps an event's EQ to and from the plot and turns pointer and typed input into edits of it.
 * Bands are numbered 0 for the low cut, 1 and 2 for the bells and 3 for the high cut. Each frame
 * Gesture returns an edited copy without writing the event, so the caller must store that copy
 * before Commit carries the changed band to the other selected events. DragState lives across
 * frames, and Commit may renumber the band in it. Typed values go through ApplyField instead.
 */
#include "ui/inspector/EQModel.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace EQModel {

static const double kEqLn1000 = std::log(1000.0);

float XOfHz(const Plot& p, double hz)
{
    // The axis is logarithmic over three decades from 20 Hz to 20 kHz, so each decade takes a
    // third of the width: on a 300 px plot 200 Hz lies at 100 px and 2 kHz at 200 px.
    return p.left + (float)(p.width * std::log(hz / 20.0) / kEqLn1000);
}

double HzOfX(const Plot& p, float x)
{
    return 20.0 * std::exp(kEqLn1000 * (double)(x - p.left) / (double)p.width);
}

float YOfDb(const Plot& p, double db)
{
    // std::clamp would pass NaN through, so it is sent to the bottom of the plot first.
    if (std::isnan(db))
        db = -20.0;
    db = std::clamp(db, -20.0, 20.0);
    return p.MidY() - (float)(db / 20.0) * p.height * 0.5f;
}

bool Active(const SyncEvent::EventEQ& eq)
{
    return eq.lowCut > 0.0f || eq.highCut > 0.0f || eq.bell1.gain != 0.0f || eq.bell2.gain != 0.0f;
}

SyncEvent::EventEQ::Bell& BellOf(SyncEvent::EventEQ& eq, int band)
{
    return band == 2 ? eq.bell2 : eq.bell1;
}

const SyncEvent::EventEQ::Bell& BellOf(const SyncEvent::EventEQ& eq, int band)
{
    return band == 2 ? eq.bell2 : eq.bell1;
}

DeconEQ::Settings ToSettings(const SyncEvent::EventEQ& eq)
{
    DeconEQ::Settings s;
    s.lowCut = std::max(eq.lowCut, 0.0f);
    s.highCut = std::max(eq.highCut, 0.0f);
    s.bandCount = 0;
    s.bands[0] = s.bands[1] = DeconEQ::Band{1000.0f, 0.0f, 1.0f};
    if (eq.bell1.gain != 0.0f || eq.bell2.gain != 0.0f) {
        // Orders the bells by frequency for the filter only, leaving eq as it is. Once either bell
        // has gain both are passed on, so the band count is 0 or 2, never 1.
        const bool swap = eq.bell1.freq > eq.bell2.freq;
        const SyncEvent::EventEQ::Bell& a = swap ? eq.bell2 : eq.bell1;
        const SyncEvent::EventEQ::Bell& b = swap ? eq.bell1 : eq.bell2;
        s.bandCount = 2;
        s.bands[0] = DeconEQ::Band{a.freq, a.gain, a.q};
        s.bands[1] = DeconEQ::Band{b.freq, b.gain, b.q};
    }
    return s;
}

// The sum over the sections at the point z1 = e^-jw, z2 = e^-2jw.
static double EqResponseAt(const DeconEQ::BiquadChain& chain, std::complex<double> z1, std::complex<double> z2)
{
    double sum = 0.0;
    for (int i = 0; i < chain.count; i++) {
        const DeconEQ::Biquad& s = chain.sections[i];
        const double num = std::norm(s.b0 + s.b1 * z1 + s.b2 * z2);
        const double den = std::norm(1.0 + s.a1 * z1 + s.a2 * z2);
        // Written negated so that a NaN term, as well as a zero one, takes the -200 dB branch and
        // cannot reach the logarithm.
        if (!(num > 0.0) || !(den > 0.0))
            sum += -200.0;
        else
            sum += 10.0 * std::log10(num / den);
    }
    return sum;
}

static void EqUnitTerms(double hz, double rate, std::complex<double>* z1, std::complex<double>* z2)
{
    const double w = 2.0 * M_PI * hz / rate;
    *z1 = std::polar(1.0, -w);
    *z2 = std::polar(1.0, -2.0 * w);
}

double ResponseDb(const DeconEQ::BiquadChain& chain, double hz, double rate)
{
    std::complex<double> z1, z2;
    EqUnitTerms(hz, rate, &z1, &z2);
    return EqResponseAt(chain, z1, z2);
}

double ResponseDb(const SyncEvent::EventEQ& eq, double hz, double rate)
{
    return ResponseDb(DeconEQ::Design(ToSettings(eq), rate), hz, rate);
}

double RateOr48k(int rate)
{
    return rate > 0 ? (double)rate : 48000.0;
}

// Holds what depends on the plot and rate alone, so one grid can serve several curves. It must be
// rebuilt when either changes, or the points no longer match the plot.
void MakeCurveGrid(const Plot& p, double rate, CurveGrid* grid)
{
    for (int i = 0; i < kCurvePoints; i++) {
        const float x = p.left + (float)i / (float)(kCurvePoints - 1) * p.width;
        grid->x[i] = x;
        EqUnitTerms(HzOfX(p, x), rate, &grid->z1[i], &grid->z2[i]);
    }
}

void Curve(const SyncEvent::EventEQ& eq, const Plot& p, double rate, const CurveGrid& grid, ImVec2* out)
{
    const DeconEQ::BiquadChain chain = DeconEQ::Design(ToSettings(eq), rate);
    for (int i = 0; i < kCurvePoints; i++) {
        const float y = chain.count == 0 ? p.MidY() : YOfDb(p, EqResponseAt(chain, grid.z1[i], grid.z2[i]));
        out[i] = ImVec2(grid.x[i], y);
    }
}

void Curve(const SyncEvent::EventEQ& eq, const Plot& p, double rate, ImVec2* out)
{
    CurveGrid grid;
    MakeCurveGrid(p, rate, &grid);
    Curve(eq, p, rate, grid, out);
}

void Handles(const SyncEvent::EventEQ& eq, const Plot& p, double rate, ImVec2 out[4])
{
    out[1] = ImVec2(XOfHz(p, std::max(eq.bell1.freq, 1.0f)), YOfDb(p, eq.bell1.gain));
    out[2] = ImVec2(XOfHz(p, std::max(eq.bell2.freq, 1.0f)), YOfDb(p, eq.bell2.gain));
    // A cut's handle rides on the full response at its frequency, bells included, while a bell's
    // handle shows its own gain and may lie off the curve. A cut that is off parks at its side
    // edge on the 0 dB line.
    out[0] = eq.lowCut > 0.0f ? ImVec2(XOfHz(p, eq.lowCut), YOfDb(p, ResponseDb(eq, eq.lowCut, rate)))
                              : ImVec2(p.left, p.MidY());
    out[3] = eq.highCut > 0.0f ? ImVec2(XOfHz(p, eq.highCut), YOfDb(p, ResponseDb(eq, eq.highCut, rate)))
                               : ImVec2(p.Right(), p.MidY());
}

int HotBand(const SyncEvent::EventEQ& eq, const ImVec2 handles[4], const Plot& p, float r, float innerTop,
            float innerBottom, ImVec2 mouse)
{
    // The strict comparison below lets the earlier entry win a tie, so a bell lying exactly on a
    // cut handle stays reachable.
    static const int kEqHotOrder[4] = {1, 2, 0, 3};
    const float reach = (r + 5.0f) * (r + 5.0f);
    int best = -1;
    float bestD = reach;
    for (int band : kEqHotOrder) {
        const float dx = mouse.x - handles[band].x, dy = mouse.y - handles[band].y;
        const float d = dx * dx + dy * dy;
        if (d < bestD) {
            best = band;
            bestD = d;
        }
    }
    if (best >= 0)
        return best;
    if (mouse.y < innerTop || mouse.y > innerBottom)
        return -1;
    const float e = std::max(r + 1.0f, 5.0f);
    const float far = 1e30f;
    const float dLow = eq.lowCut > 0.0f ? std::fabs(mouse.x - handles[0].x)
                                         : (std::fabs(mouse.x - p.left) <= e ? 0.0f : far);
    const float dHigh = eq.highCut > 0.0f ? std::fabs(mouse.x - handles[3].x)
                                           : (std::fabs(mouse.x - p.Right()) <= e ? 0.0f : far);
    if (dLow <= e && dLow <= dHigh)
        return 0;
    if (dHigh <= e)
        return 3;
    return -1;
}

static float EqRoundHz(float f)
{
    return f < 1000.0f ? std::round(f) : std::round(f / 10.0f) * 10.0f;
}

static float EqFinite(float v, float fallback)
{
    return std::isfinite(v) ? v : fallback;
}

static float EqGainAt(const Plot& p, float y)
{
    float g = 20.0f * (p.MidY() - y) / (p.height * 0.5f);
    g = std::clamp(EqFinite(g, -kGainMax), -kGainMax, kGainMax);
    g = std::round(g * 10.0f) / 10.0f;
    return g == 0.0f ? 0.0f : g;
}

static float EqBellHz(double f)
{
    const float v = EqFinite((float)f, kFreqMin);
    return std::round(std::clamp(v, kFreqMin, kFreqMax));
}

static float EqRoundQ(float q)
{
    q = std::clamp(EqFinite(q, kQMin), kQMin, kQMax);
    return std::round(q * 100.0f) / 100.0f;
}

// Applies the position drag of `band` to eq.
static void EqDragPosition(SyncEvent::EventEQ& eq, int band, const Plot& p, ImVec2 at)
{
    const float x = std::clamp(at.x, p.left, p.Right());
    const double f = HzOfX(p, x);
    if (band == 0) {
        // The negated test also switches the cut off when f is NaN.
        if (!(f > kLowCutOffAt)) {
            eq.lowCut = 0.0f;
        } else {
            eq.lowCut = EqRoundHz(std::min((float)f, kFreqMax));
            // The cuts may meet but not cross: with the high cut at 5 kHz, dragging the low cut to
            // 6 kHz leaves it at 5 kHz.
            if (eq.highCut > 0.0f && eq.lowCut > eq.highCut)
                eq.lowCut = eq.highCut;
        }
    } else if (band == 3) {
        if (f >= kHighCutOffAt || !std::isfinite(f)) {
            eq.highCut = 0.0f;
        } else {
            eq.highCut = EqRoundHz(std::max((float)f, kFreqMin));
            if (eq.lowCut > 0.0f && eq.lowCut > eq.highCut)
                eq.highCut = eq.lowCut;
        }
    } else {
        SyncEvent::EventEQ::Bell& b = BellOf(eq, band);
        b.freq = EqBellHz(f);
        b.gain = EqGainAt(p, at.y);
    }
}

Result Gesture(DragState& st, const SyncEvent::EventEQ& eq, const Plot& p, float r, float innerTop,
               float innerBottom, double rate, const Input& in)
{
    Result res;
    res.eq = eq;
    ImVec2 h[4];
    Handles(eq, p, rate, h);
    const int hot = (in.hovered || in.active) ? HotBand(eq, h, p, r, innerTop, innerBottom, in.mouse) : -1;
    const bool isBell = [](int b) { return b == 1 || b == 2; }(hot);

    // A drag's first change records the step; a press that changes nothing records none.
    auto change = [&](int band) {
        if (res.eq != eq) {
            res.undo = !st.stepPushed;
            st.stepPushed = true;
            res.commit = true;
            res.band = band;
        }
    };

    if (!in.active && st.drag >= 0) {
        st.drag = -1;
        st.dragQ = false;
    }

    if (in.pressed) {
        // Each press opens a new undo step; the later frames of its drag commit without another.
        st.stepPushed = false;
        if (hot >= 0 && in.doubleClicked) {
            if (hot == 0)
                res.eq.lowCut = 0.0f;
            else if (hot == 3)
                res.eq.highCut = 0.0f;
            else
                BellOf(res.eq, hot).gain = 0.0f;
            st.band = hot;
            st.drag = -1;
            change(hot);
        } else if (hot >= 0) {
            st.drag = st.band = hot;
            if (hot == 1 || hot == 2) {
                // Keeping the distance from handle to pointer stops the handle from jumping:
                // pressed 3 px right of its centre, it stays 3 px left of the pointer during the
                // drag.
                st.grab = ImVec2(in.mouse.x - h[hot].x, in.mouse.y - h[hot].y);
                st.dragQ = in.alt;
                st.qAnchorY = in.mouse.y;
                st.q0 = BellOf(eq, hot).q;
            } else {
                st.dragQ = false;
                const bool byLine = std::fabs(in.mouse.y - h[hot].y) > r + 5.0f;
                st.grab = byLine ? ImVec2(in.mouse.x - h[hot].x, 0.0f)
                                 : ImVec2(in.mouse.x - h[hot].x, in.mouse.y - h[hot].y);
            }
        } else if (!in.alt) {
            // A press on empty plot takes up a bell without gain, if there is one, and goes on as
            // its drag. The nearest is judged by frequency ratio: at 500 Hz, free bells at 200 and
            // 1000 Hz are 2.5 and 2 times away, so the one at 1000 is taken.
            const double f = HzOfX(p, in.mouse.x);
            int pick = -1;
            double best = 1e300;
            for (int b = 1; b <= 2; b++) {
                const SyncEvent::EventEQ::Bell& bell = BellOf(eq, b);
                if (bell.gain != 0.0f)
                    continue;
                const double d = std::fabs(std::log(f / std::max((double)bell.freq, 1.0)));
                if (pick < 0 || d < best) {
                    pick = b;
                    best = d;
                }
            }
            if (pick > 0) {
                SyncEvent::EventEQ::Bell& bell = BellOf(res.eq, pick);
                bell.freq = EqBellHz(f);
                bell.gain = EqGainAt(p, in.mouse.y);
                bell.q = EqRoundQ(std::isfinite(bell.q) ? bell.q : 1.0f);
                st.drag = st.band = pick;
                st.grab = ImVec2(0.0f, 0.0f);
                st.dragQ = false;
                change(pick);
            }
        }
    } else if (in.active && st.drag >= 0) {
        const int band = st.drag;
        if (band == 1 || band == 2) {
            // Pressing or releasing Alt during a drag switches between Q and position. The anchor
            // is taken afresh from the current value, so neither jumps by the distance moved in
            // the other mode.
            if (in.alt != st.dragQ) {
                st.dragQ = in.alt;
                if (st.dragQ) {
                    st.qAnchorY = in.mouse.y;
                    st.q0 = BellOf(eq, band).q;
                } else {
                    st.grab = ImVec2(in.mouse.x - h[band].x, in.mouse.y - h[band].y);
                }
            }
        }
        // Q follows the total distance from the anchor instead of adding up per frame, so rounding
        // does not build up. Moving down 58 px about doubles it, as exp(0.012 x 58) is 2.0.
        if ((band == 1 || band == 2) && st.dragQ)
            BellOf(res.eq, band).q = EqRoundQ(st.q0 * std::exp(0.012f * (in.mouse.y - st.qAnchorY)));
        else
            EqDragPosition(res.eq, band, p, ImVec2(in.mouse.x - st.grab.x, in.mouse.y - st.grab.y));
        change(band);
    }

    if (in.hovered && in.wheel != 0.0f && isBell) {
        SyncEvent::EventEQ::Bell& bell = BellOf(res.eq, hot);
        const float q = EqRoundQ(bell.q * std::pow(1.12f, in.wheel));
        if (q != bell.q) {
            bell.q = q;
            // Each step restarts the timer, so a run of steps with gaps shorter than kWheelBurst
            // shares a single undo step.
            res.undo = st.wheelUndoAt < 0.0 || in.now - st.wheelUndoAt >= kWheelBurst;
            st.wheelUndoAt = in.now;
            st.band = hot;
            res.commit = true;
            res.band = hot;
        }
    }

    res.hot = st.drag >= 0 ? st.drag : hot;
    return res;
}

static void EqSwapBells(SyncEvent::EventEQ& eq)
{
    std::swap(eq.bell1, eq.bell2);
}

static int EqSwap12(int b)
{
    return b == 1 ? 2 : (b == 2 ? 1 : b);
}

// Puts the primary event's bells in frequency order, then copies only the edited band. Returns the
// band number after any swap, which the caller must use from then on. selected must hold each
// index once, as a repeat would swap that event's bells back.
int Commit(SyncEvent* events, int count, const std::vector<int>& selected, int primary, int band, DragState* st)
{
    if (primary < 0 || primary >= count)
        return band;
    SyncEvent::EventEQ& src = events[primary].eq;
    // Dragging bell 1 from 900 to 1100 Hz past bell 2 at 1000 makes it bell 2. The running drag is
    // renumbered so it stays with the same bell, and the other events swap too, so the copy below
    // lands on the bell the drag has been editing.
    if (src.bell1.freq > src.bell2.freq) {
        EqSwapBells(src);
        if (st) {
            st->drag = EqSwap12(st->drag);
            st->band = EqSwap12(st->band);
        }
        band = EqSwap12(band);
        for (int i : selected)
            if (i >= 0 && i < count && i != primary)
                EqSwapBells(events[i].eq);
    }
    for (int i : selected) {
        if (i < 0 || i >= count || i == primary)
            continue;
        SyncEvent::EventEQ& dst = events[i].eq;
        if (band == 0)
            dst.lowCut = src.lowCut;
        else if (band == 3)
            dst.highCut = src.highCut;
        else if (band == 1 || band == 2)
            BellOf(dst, band) = BellOf(src, band);
    }
    return band;
}

bool ParseHz(const char* text, float* out)
{
    if (!text)
        return false;
    // Text past 63 characters is cut off. A comma counts as the decimal point, so 1,5k gives 1500
    // but 1,500 gives 1.5.
    char buf[64];
    std::snprintf(buf, sizeof(buf), "%s", text);
    for (char* c = buf; *c; c++)
        if (*c == ',')
            *c = '.';
    char* end = nullptr;
    double v = std::strtod(buf, &end);
    if (end == buf || !std::isfinite(v))
        return false;
    while (*end == ' ')
        end++;
    // Only the first character after the number and its spaces matters: 2 kHz gives 2000, and
    // other trailing text is ignored.
    if (*end == 'k' || *end == 'K')
        v *= 1000.0;
    if (!std::isfinite((float)v))
        return false;
    *out = (float)v;
    return true;
}

// Each frequency is bounded by its neighbour, the other cut or the other bell, so a typed value
// cannot reverse their order. The inner limits keep lo at or below hi, which std::clamp in
// ApplyField requires.
void FieldRange(const SyncEvent::EventEQ& eq, int band, FieldKind kind, float* lo, float* hi)
{
    if (kind == FieldKind::Gain) {
        *lo = -kGainMax;
        *hi = kGainMax;
    } else if (kind == FieldKind::Q) {
        *lo = kQMin;
        *hi = kQMax;
    } else if (band == 0) {
        *lo = 20.0f;
        *hi = eq.highCut > 0.0f ? std::clamp(eq.highCut, 20.0f, 16000.0f) : 16000.0f;
    } else if (band == 3) {
        *lo = eq.lowCut > 0.0f ? std::clamp(eq.lowCut, 20.0f, 20000.0f) : 20.0f;
        *hi = 20000.0f;
    } else if (band == 1) {
        *lo = 20.0f;
        *hi = std::max(eq.bell2.freq, 20.0f);
    } else {
        *lo = std::min(eq.bell1.freq, 16000.0f);
        *hi = 16000.0f;
    }
}

void FormatField(int band, FieldKind kind, float value, bool narrow, char* out, int outSize)
{
    if (kind == FieldKind::Gain) {
        // A gain that would round to zero is printed as a constant, so no +0.0 or -0.0 appears.
        if (std::fabs(value) < 0.05f)
            std::snprintf(out, (size_t)outSize, narrow ? "%.1f" : "%.1f dB", 0.0);
        else
            std::snprintf(out, (size_t)outSize, narrow ? "%+.1f" : "%+.1f dB", (double)value);
    } else if (kind == FieldKind::Q) {
        std::snprintf(out, (size_t)outSize, narrow ? "%.2f" : "Q %.2f", (double)value);
    } else if ((band == 0 || band == 3) && !(value > 0.0f)) {
        std::snprintf(out, (size_t)outSize, "%s", narrow ? "Off" : (band == 0 ? "Low cut" : "High cut"));
    } else {
        std::snprintf(out, (size_t)outSize, narrow ? "%.0f" : "%.0f Hz", (double)value);
    }
}

bool ApplyField(SyncEvent::EventEQ& eq, int band, FieldKind kind, float value)
{
    if (!std::isfinite(value))
        return false;
    float lo = 0.0f, hi = 0.0f;
    FieldRange(eq, band, kind, &lo, &hi);
    value = std::clamp(value, lo, hi);
    if (kind == FieldKind::Gain) {
        float g = std::round(value * 10.0f) / 10.0f;
        BellOf(eq, band).gain = g == 0.0f ? 0.0f : g;
    } else if (kind == FieldKind::Q) {
        BellOf(eq, band).q = std::round(value * 100.0f) / 100.0f;
    } else {
        const float f = std::round(value);
        // The outer end of the range means off: 20 Hz or less typed for the low cut, or 20 kHz or
        // more for the high cut, stores 0.
        if (band == 0)
            eq.lowCut = f <= lo ? 0.0f : f;
        else if (band == 3)
            eq.highCut = f >= hi ? 0.0f : f;
        else
            BellOf(eq, band).freq = f;
    }
    return true;
}

} // namespace EQModel

#pragma once
// The event EQ editor's plain logic, kept apart from drawing so it can be run
// without a window: the plot mapping, the response of an EQ, handle places,
// the hot band under the mouse, the gesture reducer (press, drag, wheel) and
// the commit that spreads a changed band over the selection.
// Bands: 0 low cut, 1 bell 1, 2 bell 2, 3 high cut. UI thread only.
#include "dsp/DeconEQ.h"
#include "model/SyncEvent.h"

#include <imgui.h>

#include <complex>
#include <vector>

namespace EQModel {

constexpr int kCurvePoints = 160;
constexpr float kFreqMin = 20.0f;
constexpr float kFreqMax = 16000.0f;
constexpr float kLowCutOffAt = 20.8f;   // a low cut dragged at or below this turns off
constexpr float kHighCutOffAt = 19200.0f; // a high cut dragged at or above this turns off
constexpr float kGainMax = 18.0f;
constexpr float kQMin = 0.3f, kQMax = 6.0f;
constexpr double kWheelBurst = 0.6; // wheel changes closer than this share one undo step

// The plot area P.
struct Plot
{
    float left = 0.0f, top = 0.0f, width = 1.0f, height = 1.0f;
    float Right() const { return left + width; }
    float Bottom() const { return top + height; }
    float MidY() const { return top + height * 0.5f; }
};

// 20 Hz .. 20 kHz over the width, -20..+20 dB over the height (NaN at -20).
float XOfHz(const Plot& p, double hz);
double HzOfX(const Plot& p, float x);
float YOfDb(const Plot& p, double db);

bool Active(const SyncEvent::EventEQ& eq);
SyncEvent::EventEQ::Bell& BellOf(SyncEvent::EventEQ& eq, int band);
const SyncEvent::EventEQ::Bell& BellOf(const SyncEvent::EventEQ& eq, int band);

// The settings the response is drawn from: cuts at or above 0, the bells
// ordered by frequency and left out while both gains are 0.
DeconEQ::Settings ToSettings(const SyncEvent::EventEQ& eq);
// Sum over the designed sections at hz; a section whose numerator or
// denominator vanishes adds -200 dB.
double ResponseDb(const DeconEQ::BiquadChain& chain, double hz, double rate);
double ResponseDb(const SyncEvent::EventEQ& eq, double hz, double rate);
// The mixer's rate, 48 kHz when it has none.
double RateOr48k(int rate);
// The curve's sample points over a plot at a rate: each point's x and the
// unit-circle terms e^-jw, e^-2jw of its frequency. Every curve of a view
// shares them, so the view makes them once a frame, not once a curve.
struct CurveGrid
{
    float x[kCurvePoints];
    std::complex<double> z1[kCurvePoints], z2[kCurvePoints];
};
void MakeCurveGrid(const Plot& p, double rate, CurveGrid* grid);
// kCurvePoints screen points of the response over the plot's width; the grid
// form gives the same points as the one that makes its own.
void Curve(const SyncEvent::EventEQ& eq, const Plot& p, double rate, ImVec2* out);
void Curve(const SyncEvent::EventEQ& eq, const Plot& p, double rate, const CurveGrid& grid, ImVec2* out);

// Handle centres of bands 0..3; an off cut sits on its edge at 0 dB.
void Handles(const SyncEvent::EventEQ& eq, const Plot& p, double rate, ImVec2 out[4]);

// The band under the mouse: a handle within r + 5 (bells first, a later one
// only when strictly nearer), else a cut by its line within max(r + 1, 5) px
// while the mouse is inside the well's inner height (tie to the low cut).
int HotBand(const SyncEvent::EventEQ& eq, const ImVec2 handles[4], const Plot& p, float r, float innerTop,
            float innerBottom, ImVec2 mouse);

// The drag state that outlives a frame.
struct DragState
{
    int drag = -1;
    int band = 1;
    ImVec2 grab{0.0f, 0.0f};
    bool dragQ = false;
    float qAnchorY = 0.0f;
    float q0 = 1.0f;
    double wheelUndoAt = -1.0;
    bool stepPushed = false; // this press has recorded its undo step
};

struct Input
{
    ImVec2 mouse{0.0f, 0.0f};
    bool hovered = false;
    bool pressed = false;       // the plot became active this frame
    bool doubleClicked = false;
    bool active = false;        // the plot is held
    bool alt = false;
    float wheel = 0.0f;
    double now = 0.0;
};

struct Result
{
    SyncEvent::EventEQ eq;
    int hot = -1;       // band hot in the plot (dragged, else under the mouse)
    bool undo = false;  // record a step before storing eq
    bool commit = false;
    int band = -1;      // band to commit
};

// One frame of plot input over the primary's EQ.
Result Gesture(DragState& st, const SyncEvent::EventEQ& eq, const Plot& p, float r, float innerTop,
               float innerBottom, double rate, const Input& in);

// Swaps the bells of the primary (and the selection) when bell 1 went above
// bell 2, then copies `band` from the primary to the other valid selected
// events. Returns the band after a swap. Does nothing for an invalid primary.
// The caller marks the project modified and bumps the EQ generation.
int Commit(SyncEvent* events, int count, const std::vector<int>& selected, int primary, int band, DragState* st);

// "1,2k" -> 1200, "440 Hz" -> 440; false when no finite number starts the text.
bool ParseHz(const char* text, float* out);

// Field kinds and their ranges.
enum class FieldKind : int32_t { Freq = 0, Gain = 1, Q = 2 };
void FieldRange(const SyncEvent::EventEQ& eq, int band, FieldKind kind, float* lo, float* hi);
// Display text of a field value ("%+.1f dB", "Q %.2f", "%.0f Hz"; short
// forms when narrow; an off cut shows its name or "Off").
void FormatField(int band, FieldKind kind, float value, bool narrow, char* out, int outSize);
// A typed or dragged field value applied to the EQ; false for non-finite.
bool ApplyField(SyncEvent::EventEQ& eq, int band, FieldKind kind, float value);

} // namespace EQModel

#pragma once
// The Mixer panel: one strip per bus of the delivery layout, a Reference strip
// for the movie's own sound, the Master strip and the REVERB section. It edits
// the monitoring state in `mixer` directly (the render applies it) and the
// session only to rename buses. The decisions live in plain functions so tests
// reach them without a window; DrawMixerPanel wires them to widgets.
#include "audio/cache/AudioMixerState.h"
#include "dsp/ReverbParams.h"

#include <cstdint>
#include <functional>
#include <string>

struct TrackLayout;
struct UILayout;
struct ImDrawList;
struct ImVec2;

// The panel, docked (the Mixer tab's body) or pinned (in the picture area
// while the picture shows on another display); width wide, the layout's top
// row high. UI thread, once per frame.
void DrawMixerPanel(ImDrawList* drawList, const UILayout& layout, float width, bool pinned);

namespace Mixer {

constexpr int kReferenceStrip = -1;
constexpr int kMasterStrip = -2;
constexpr float kBusMaxGain = 2.0f;    // +6.02 dB
constexpr float kMasterMaxGain = 1.5f; // +3.52 dB
constexpr float kRefMaxGain = 1.0f;    // 0 dB at the top

// Where the strips and the reverb section sit for a panel width; x values are
// from the content's left edge (16 px in from the panel's).
struct StripPlan {
    int32_t strips = 0;       // buses + Reference + Master
    float share = 0.0f;       // width of the strip area
    float stripW = 0.0f;      // every strip's width
    bool scrolls = false;     // the buses scroll in their own area
    float busPitch = 0.0f;    // from one bus strip to the next
    float busAreaW = 0.0f;    // visible width of the bus strips
    float scrollMax = 0.0f;   // largest bus scroll
    float refX = 0.0f;        // Reference strip (when shown)
    float masterX = 0.0f;
    float reverbX = 0.0f;     // reverb section, from the content's left edge
    float reverbW = 0.0f;
};
// busScroll is clamped to the plan's range (0 when the buses do not scroll).
StripPlan StripLayout(float panelWidth, int32_t busCount, bool reference, float& busScroll);

// The bus that strip j shows: busOrder[j] when it names a bus, else j.
int32_t StripBus(const TrackLayout& layout, int32_t j);

// Fader law: -60 dB at the bottom, 0 dB at 80 % of the travel (at the top
// when the maximum is 0 dB), the maximum at the top, linear in dB on each
// side. Gains below 0.001 and non-finite values sit at the bottom; a
// position at or below 0.001 gives gain 0.
float FaderPos(float gain, float maxGain);
float GainFromPos(float pos, float maxGain);
// The value shown beside a fader: "%.1f" dB, or "-inf" at -59 dB and below.
std::string GainText(float gain);
// Height fraction of a meter for a linear level over -48..0 dBFS.
float MeterPos(float level);

// Advances one strip's meter by a frame of dt seconds with the newest peaks;
// true while anything is still lit (the panel then asks for frames).
bool MeterStep(AudioMixerState::StripMeter& meter, float inL, float inR, float dt);

// Whether a strip is drawn dimmed: muted, or a bus while another bus is
// soloed (over all 16 solo flags, also those past the layout's buses).
bool StripDimmed(int32_t index, bool muted, const AudioMixerState& m);

// A strip name that fits maxWidth: the longest prefix (whole characters, at
// least one) followed by ".."; Reference becomes "Ref".
std::string FitStripName(const char* name, float maxWidth, bool reference,
                         const std::function<float(const char*)>& measure);

// The reverb's five named spaces and the morph between them.
struct ReverbAnchor {
    const char* name;
    float size, decay, damping, preDelay, diffusion, modulation;
};
extern const ReverbAnchor kReverbMacroAnchors[5];
// The six parameters at macro value macro (0..1); enabled is left alone.
void ReverbMacro(float macro, ReverbParams& params);
// "Warehouse  38%", or "Off" while the reverb is off.
std::string ReverbLabel(float macro, bool enabled);
// A macro drag of dx pixels over a picture innerWidth wide.
float MacroStep(float macro, float dx, float innerWidth);
// A knob drag of dy pixels (up is negative) on a normalised value.
float KnobStep(float normalised, float dy);

// The knobs of the reverb section, in drawing order.
struct ReverbKnob {
    const char* id;
    const char* label;
    float ReverbParams::*field;
    float minimum, maximum;
    float reset; // double-click value
    bool millis; // shown in milliseconds, else percent of the range
};
extern const ReverbKnob kReverbKnobs[6];
// The value shown inside a knob: percent of its range, or milliseconds.
std::string KnobText(const ReverbKnob& knob, float value);

// Panel state kept between frames (tests read and reset it).
struct PanelState {
    float busScrollX = 0.0f;
    int32_t rename = -1;           // bus being renamed
    char renameBuf[32] = {};
    bool renameFocus = false;
    bool renameSelAll = false;
    int32_t dblClickReset = -1;    // strip slot whose fader a double-click reset; -1 none
    float dragOffset[AudioMixerState::kMaxBuses + 2] = {}; // per strip slot
    int32_t sendDblClick = -1;     // strip slot whose send a double-click reset
};
PanelState& State();
// Saves the preferences after the picture quality changed (a seam for tests).
extern std::function<bool()> g_savePrefs;
void ResetForTests();

// Applies the reverb settings the section edits to the render.
void StoreReverb(const ReverbParams& params);
// The REVERB section inside min..max (screen pixels); part of the panel's frame.
void DrawReverbSection(ImDrawList* drawList, ImVec2 min, ImVec2 max);

} // namespace Mixer

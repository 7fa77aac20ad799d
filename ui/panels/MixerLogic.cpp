// The mixer panel's decisions: strip layout, fader law, meter ballistics,
// names, and the reverb macro and knobs. No drawing here.
#include "ui/panels/MixerPanel.h"

#include "model/TrackLayout.h"
#include "platform/NumText.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace Mixer {

// Splits the width between strips and reverb. For width 532, 8 buses and no Reference: share is
// 290, raw is (290 - 30) / 9 = 28.9, so strips stay at 46 and scroll; the bus area is 235 wide and
// scrollMax is 392 - 235 = 157.
StripPlan StripLayout(float panelWidth, int32_t busCount, bool reference, float& busScroll)
{
    StripPlan p;
    if (!std::isfinite(panelWidth))
        panelWidth = 0.0f;
    busCount = std::clamp(busCount, 0, (int32_t)AudioMixerState::kMaxBuses);
    const int32_t ci = busCount + (reference ? 1 : 0);
    p.strips = ci + 1;
    p.share = std::max(0.58f * (panelWidth - 32.0f), 0.0f);
    // The gaps are 3 px between neighbouring strips and 9 px before Master; the rest is divided
    // evenly.
    const float raw = (p.share - ((float)(ci - 1) * 3.0f + 9.0f)) / (float)p.strips;
    p.stripW = std::clamp(raw, 46.0f, 76.0f);
    p.masterX = p.share - p.stripW;
    const float tail = reference ? 2.0f * p.stripW + 9.0f : p.stripW + 6.0f;
    p.refX = p.share - tail;
    // Tests the raw width, since the clamped one can't fall below 46.
    p.scrolls = raw < 46.0f;
    if (p.scrolls) {
        // The minimum strip width of 46 plus the 3 px gap.
        p.busPitch = 49.0f;
        p.busAreaW = std::max(p.share - tail - 3.0f, 46.0f);
        p.scrollMax = std::max(49.0f * (float)busCount - p.busAreaW, 0.0f);
        // busScroll is corrected in place, so an offset left from a narrower panel or more buses
        // can't point past the end.
        busScroll = std::isfinite(busScroll) ? std::clamp(busScroll, 0.0f, p.scrollMax) : 0.0f;
    } else {
        p.busPitch = p.stripW + 3.0f;
        p.busAreaW = p.share;
        busScroll = 0.0f;
    }
    p.reverbX = p.share + 8.0f;
    p.reverbW = std::max(panelWidth - 32.0f - p.reverbX, 0.0f);
    return p;
}

// Maps a strip position to its bus. An order entry outside the current buses falls back to the
// position itself.
int32_t StripBus(const TrackLayout& layout, int32_t j)
{
    if (j < 0 || j >= TrackLayout::kMaxBuses)
        return j;
    const int32_t b = layout.busOrder[j];
    return b >= 0 && b < layout.busCount ? b : j;
}

namespace {
// Where 0 dB sits on the fader: at 0.8 when the strip can boost by more than 0.5 dB, else at the
// top.
float MixUnityPos(float maxDb) { return maxDb > 0.5f ? 0.8f : 1.0f; }
} // namespace

// Below unity, 60 dB spread evenly over the travel up to u; above it, the boost fills the rest.
// With a maximum gain of 2, gain 1 gives 0.8, gain 0.5 gives about 0.72 and gain 2 gives 1.
float FaderPos(float gain, float maxGain)
{
    // The negated comparison also catches NaN. 0.001 is -60 dB, the bottom of the scale.
    if (!(gain >= 0.001f) || !std::isfinite(gain))
        return 0.0f;
    const float maxDb = 20.0f * std::log10(maxGain);
    const float u = MixUnityPos(maxDb);
    const float db = 20.0f * std::log10(gain);
    float p;
    if (db >= 0.0f && maxDb > 0.5f)
        p = u + (1.0f - u) * std::clamp(db / maxDb, 0.0f, 1.0f);
    else
        p = std::clamp((db / 60.0f + 1.0f) * u, 0.0f, u);
    return std::isfinite(p) ? p : 0.0f;
}

// The inverse of FaderPos, to be changed together with it. With unity at 0.8, position 0.4 gives
// (0.5 - 1) * 60 = -30 dB. The lowest thousandth of the travel gives true silence.
float GainFromPos(float pos, float maxGain)
{
    if (!(pos > 0.001f))
        return 0.0f;
    pos = std::min(pos, 1.0f);
    const float maxDb = 20.0f * std::log10(maxGain);
    const float u = MixUnityPos(maxDb);
    // When unity is at the top, u is 1 and the first branch would divide by zero; the maxDb test
    // keeps it out.
    const float db = maxDb > 0.5f && pos >= u ? (pos - u) / (1.0f - u) * maxDb : (pos / u - 1.0f) * 60.0f;
    const float g = std::pow(10.0f, db / 20.0f);
    return std::isfinite(g) ? g : 0.0f;
}

std::string GainText(float gain)
{
    if (!(gain > 0.001f) || !std::isfinite(gain))
        return "-inf";
    const float db = 20.0f * std::log10(gain);
    if (db <= -59.0f)
        return "-inf";
    return Num::CFormat("%.1f", (double)db);
}

// Maps -48 to 0 dB onto 0 to 1: level 0.5 is about -6 dB and gives 0.875.
float MeterPos(float level)
{
    if (!(level >= 0.004f) || !std::isfinite(level))
        return 0.0f;
    return std::clamp((20.0f * std::log10(level) + 48.0f) / 48.0f, 0.0f, 1.0f);
}

bool MeterStep(AudioMixerState::StripMeter& m, float inL, float inR, float dt)
{
    if (!std::isfinite(dt) || dt < 0.0f)
        dt = 0.0f;
    // Exponential smoothing keeps the speed independent of the frame rate. At 60 frames a second a
    // rise covers about 67% of the distance per frame, a fall about 6%.
    const float a = 1.0f - std::exp(-dt / 0.015f);
    const float r = 1.0f - std::exp(-dt / 0.28f);
    float* smooth[2] = {&m.smoothL, &m.smoothR};
    float* peak[2] = {&m.peakL, &m.peakR};
    const float in[2] = {inL, inR};
    bool lit = false;
    for (int c = 0; c < 2; c++) {
        const float x = std::isfinite(in[c]) ? std::max(in[c], 0.0f) : 0.0f;
        float& s = *smooth[c];
        float& pk = *peak[c];
        s += (x - s) * (x > s ? a : r);
        // One hold timer per strip, counted down once per channel: a new
        // peak on either channel holds both.
        if (x > pk) {
            pk = x;
            m.hold = 1.5f;
        } else {
            // With no new peak on either channel the timer loses 2 * dt per frame, so 1.5 lasts
            // about 0.75 seconds.
            m.hold -= dt;
            if (m.hold <= 0.0f)
                pk = std::max(pk * (1.0f - 3.0f * dt), 0.0f);
        }
        // Stays true until both smoothed levels and both peaks have decayed, which tells the
        // caller whether to keep animating.
        lit = lit || s > 0.0005f || pk > 0.0005f;
    }
    return lit;
}

// Mute dims any strip. Solo dims only the buses that aren't soloed; negative indexes, used for
// Reference and Master, ignore it.
bool StripDimmed(int32_t index, bool muted, const AudioMixerState& m)
{
    if (muted)
        return true;
    if (index < 0)
        return false;
    bool anySolo = false;
    for (int b = 0; b < AudioMixerState::kMaxBuses; b++)
        anySolo = anySolo || m.busSolo[b];
    return anySolo && !(index < AudioMixerState::kMaxBuses && m.busSolo[index]);
}

std::string FitStripName(const char* name, float maxWidth, bool reference,
                         const std::function<float(const char*)>& measure)
{
    if (!name)
        name = "";
    if (measure(name) <= maxWidth)
        return name;
    if (reference && std::strcmp(name, "Reference") == 0)
        return "Ref";
    const int len = (int)std::strlen(name);
    // Prefix ends on character boundaries only; at least one character stays.
    int first = 1;
    // UTF-8 continuation bytes have the form 10xxxxxx, so this steps to the end of the first
    // character.
    while (first < len && ((unsigned char)name[first] & 0xC0) == 0x80)
        first++;
    std::string best = std::string(name, (size_t)first) + "..";
    for (int n = first + 1; n < len; n++) {
        if (((unsigned char)name[n] & 0xC0) == 0x80)
            continue;
        std::string t = std::string(name, (size_t)n) + "..";
        // Stops at the first prefix that is too wide; the last one that fitted is returned, or the
        // one-character form if none did.
        if (measure(t.c_str()) > maxWidth)
            break;
        best = std::move(t);
    }
    return best;
}

// The anchors lie evenly along the macro, at 0, 0.25, 0.5, 0.75 and 1; ReverbMacro and ReverbLabel
// both rely on five entries.
const ReverbAnchor kReverbMacroAnchors[5] = {
    {"Booth", 0.0f, 0.0f, 0.0f, 0.0f, 0.4f, 0.0f},
    {"Room", 0.4f, 0.1f, 0.4f, 0.01f, 0.7f, 0.02f},
    {"Warehouse", 0.6f, 0.35f, 0.2f, 0.015f, 0.7f, 0.03f},
    {"Cathedral", 0.75f, 0.65f, 0.45f, 0.026f, 0.8f, 0.04f},
    {"Sky", 1.0f, 1.0f, 0.08f, 0.06f, 0.9f, 0.8f},
};

// Blends the two neighbouring anchors and writes only these six values of p. Macro 0.3 gives s =
// 1.2, so 80% Room and 20% Warehouse.
void ReverbMacro(float macro, ReverbParams& p)
{
    macro = std::isfinite(macro) ? std::clamp(macro, 0.0f, 1.0f) : 0.0f;
    const float s = 4.0f * macro;
    // Capped at 3 so that macro 1 ends with t = 1 on the last anchor instead of reading past the
    // table.
    const int k = std::min((int)std::floor(s), 3);
    const float t = s - (float)k;
    const ReverbAnchor& a = kReverbMacroAnchors[k];
    const ReverbAnchor& b = kReverbMacroAnchors[k + 1];
    p.size = a.size * (1.0f - t) + b.size * t;
    p.decay = a.decay * (1.0f - t) + b.decay * t;
    p.damping = a.damping * (1.0f - t) + b.damping * t;
    p.preDelay = a.preDelay * (1.0f - t) + b.preDelay * t;
    p.diffusion = a.diffusion * (1.0f - t) + b.diffusion * t;
    p.modulation = a.modulation * (1.0f - t) + b.modulation * t;
}

std::string ReverbLabel(float macro, bool enabled)
{
    if (!enabled)
        return "Off";
    macro = std::isfinite(macro) ? std::clamp(macro, 0.0f, 1.0f) : 0.0f;
    // Names the nearest anchor, not the lower one: 0.3 rounds to 1 and reads "Room  30%", while
    // 0.4 rounds to 2, Warehouse.
    const int k = std::clamp((int)std::lround(macro * 4.0f), 0, 4);
    return Num::CFormat("%s  %.0f%%", kReverbMacroAnchors[k].name, (double)(macro * 100.0f));
}

// The full range takes a drag of twice the inner width, so 10 px over a width of 100 adds 0.05.
float MacroStep(float macro, float dx, float innerWidth)
{
    if (!(innerWidth > 0.0f) || !std::isfinite(dx))
        return macro;
    return std::clamp(macro + dx / (2.0f * innerWidth), 0.0f, 1.0f);
}

// Screen y grows downwards, so dragging up raises the value; 250 px cover the full range.
float KnobStep(float n, float dy)
{
    if (!std::isfinite(dy))
        return n;
    return std::clamp(n - 0.004f * dy, 0.0f, 1.0f);
}

const ReverbKnob kReverbKnobs[6] = {
    {"##kSize", "Size", &ReverbParams::size, 0.0f, 1.0f, 0.5f, false},
    {"##kDecay", "Decay", &ReverbParams::decay, 0.0f, 1.0f, 0.5f, false},
    {"##kDamp", "Damp", &ReverbParams::damping, 0.0f, 1.0f, 0.5f, false},
    {"##kPreDly", "Pre-Dly", &ReverbParams::preDelay, 0.0f, 0.2f, 0.015f, true},
    {"##kDiffuse", "Density", &ReverbParams::diffusion, 0.0f, 1.0f, 0.5f, false},
    {"##kMod", "Mod", &ReverbParams::modulation, 0.0f, 1.0f, 0.5f, false},
};

// Millisecond knobs show the value times 1000, so 0.015 reads "15"; the others show their place in
// the range as a percentage.
std::string KnobText(const ReverbKnob& k, float value)
{
    if (k.millis)
        return Num::CFormat("%.0f", (double)(value * 1000.0f));
    const float n = std::clamp((value - k.minimum) / (k.maximum - k.minimum), 0.0f, 1.0f);
    return Num::CFormat("%.0f", (double)(std::isfinite(n) ? n * 100.0f : 0.0f));
}

} // namespace Mixer

/*
 * Converts the reverb settings and the two spatial amounts to preference lines and back. The
 * reverb values live in the caller's struct, the amounts in atomics of Spatial. Writer and reader
 * spell each key separately, so a key changed in one must change in the other, or its saved value
 * is lost on loading.
 */
#include "app/SpatialPrefs.h"

#include "dsp/Spatial.h"
#include "platform/NumText.h"

#include <cmath>

namespace {

// The isfinite test keeps an infinity or NaN out of the settings, whatever the parser accepts.
bool ParseFinite(std::string_view text, double& v) { return Num::ParseDouble(text, v) && std::isfinite(v); }

} // namespace

void AppendSpatialPrefs(std::string& out, const ReverbParams& p)
{
    out += Num::CFormat("reverbEnabled=%d\n", p.enabled ? 1 : 0);
    out += Num::CFormat("reverbSize=%.3f\n", p.size);
    out += Num::CFormat("reverbDecay=%.3f\n", p.decay);
    out += Num::CFormat("reverbDamping=%.3f\n", p.damping);
    // Four decimals matter here: a pre-delay of 0.0125 survives, where three would store 0.013.
    out += Num::CFormat("reverbPreDelay=%.4f\n", p.preDelay);
    out += Num::CFormat("reverbDiffusion=%.3f\n", p.diffusion);
    out += Num::CFormat("reverbModulation=%.3f\n", p.modulation);
    out += Num::CFormat("spatialAmount=%.4f\n", Spatial::g_amount.load(std::memory_order_relaxed));
    out += Num::CFormat("spatialDiffuse=%.4f\n", Spatial::g_diffuse.load(std::memory_order_relaxed));
}

bool ReadSpatialPref(std::string_view key, std::string_view value, ReverbParams& p)
{
    struct Field { const char* key; float ReverbParams::*member; };
    static const Field kFields[] = {
        {"reverbSize", &ReverbParams::size},           {"reverbDecay", &ReverbParams::decay},
        {"reverbDamping", &ReverbParams::damping},     {"reverbPreDelay", &ReverbParams::preDelay},
        {"reverbDiffusion", &ReverbParams::diffusion}, {"reverbModulation", &ReverbParams::modulation},
    };
    double v = 0.0;
    for (const Field& f : kFields) {
        if (key != f.key) continue;
        // A bad value still counts as handled; the member keeps what it had.
        if (ParseFinite(value, v)) p.*f.member = (float)v;
        return true;
    }
    if (key == "reverbEnabled") {
        long long n = 0;
        // Any non-zero integer means on, so "2" enables the reverb.
        if (Num::ParseInt64(value, n)) p.enabled = n != 0;
        return true;
    }
    if (key == "spatialAmount" || key == "spatialDiffuse") {
        if (ParseFinite(value, v))
            (key == "spatialAmount" ? Spatial::g_amount : Spatial::g_diffuse).store((float)v, std::memory_order_relaxed);
        return true;
    }
    return false;
}

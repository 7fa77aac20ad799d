#pragma once
// The preference lines of the reverb settings and the spatial amounts, as
// SavePrefs writes them ("key=value" per line) and LoadPrefs reads them.
#include "dsp/ReverbParams.h"

#include <string>
#include <string_view>

// Appends "reverbEnabled=%d", "reverbSize=%.3f", "reverbDecay", "reverbDamping",
// "reverbPreDelay=%.4f", "reverbDiffusion", "reverbModulation", then
// "spatialAmount=%.4f" and "spatialDiffuse=%.4f" from the Spatial globals, one
// line each.
void AppendSpatialPrefs(std::string& out, const ReverbParams& p);

// Takes one preference line's key and value. Returns true when the key is one
// of the above; p or the Spatial globals change only for a value that parses
// as a finite number.
bool ReadSpatialPref(std::string_view key, std::string_view value, ReverbParams& p);

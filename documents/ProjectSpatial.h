#pragma once
// The project document's spatial and reverb settings: the "reverb" object,
// the "spatialAmount" and "spatialDiffuse" keys, and the pan-law conversion
// the event reader applies to pans saved under the older polar law. Readers
// test each member's type and keep the current value otherwise.
#include "dsp/ReverbParams.h"
#include "model/JsonValue.h"
#include "model/JsonWriter.h"

// One reverb send per bus slot.
constexpr int kReverbGroupSends = 16;

// Writes "reverb": { "enabled", "size", "decay", "damping", "preDelay",
// "diffusion", "modulation", "groupSends" } as a member of the open object.
void WriteReverbObject(JsonWriter& w, const ReverbParams& p, const float (&groupSends)[kReverbGroupSends]);
// Reads the object written above; members that are missing, of the wrong
// type or not finite keep their value in p and groupSends (may be null,
// else kReverbGroupSends values).
void ReadReverbObject(const JsonValue& reverb, ReverbParams& p, float* groupSends);

// Writes "spatialAmount" and "spatialDiffuse" from Spatial::g_amount and
// Spatial::g_diffuse as members of the open object.
void WriteSpatialSettings(JsonWriter& w);
// Sets Spatial::g_amount and Spatial::g_diffuse from a project object;
// a missing or non-finite key leaves its global unchanged.
void ReadSpatialSettings(const JsonValue& project);

// The event reader's step for a manual pan: unless the event's "panLaw" is
// a number whose integer part is above 1 or its "shape" is 4 (Scatter),
// (panX, panY) was saved under the polar law and is converted to the square law.
void ConvertLegacyEventPan(const JsonValue& event, float& panX, float& panY);

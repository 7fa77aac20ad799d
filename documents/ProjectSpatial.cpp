/*
 * Moves the reverb and spatial settings between the live values and the project document. The
 * readers start from the current values and replace only what the document validly supplies, so a
 * partial document changes only part of the settings. The two spatial values live in atomics
 * shared through Spatial.
 */
#include "documents/ProjectSpatial.h"

#include "dsp/Spatial.h"
#include "platform/NumConv.h"

#include <cmath>

namespace {

// The caller passes the current value in and keeps it unless a finite number is found. No range is
// applied here.
void ReadFloat(const JsonValue& obj, const char* key, float& value)
{
    const JsonValue& v = obj[key];
    if (v.IsNumber() && std::isfinite(v.number))
        value = (float)v.number;
}

} // namespace

void WriteReverbObject(JsonWriter& w, const ReverbParams& p, const float (&groupSends)[kReverbGroupSends])
{
    w.Key("reverb");
    w.BeginObject();
    w.Key("enabled");
    w.ValBool(p.enabled);
    w.Key("size");
    w.ValFloat(p.size);
    w.Key("decay");
    w.ValFloat(p.decay);
    w.Key("damping");
    w.ValFloat(p.damping);
    w.Key("preDelay");
    w.ValFloat(p.preDelay);
    w.Key("diffusion");
    w.ValFloat(p.diffusion);
    w.Key("modulation");
    w.ValFloat(p.modulation);
    w.Key("groupSends");
    // The position in the array is the bus slot, so sends are written even when zero.
    w.BeginArray();
    for (float send : groupSends)
        w.ArrFloat(send);
    w.EndArray();
    w.EndObject();
}

void ReadReverbObject(const JsonValue& reverb, ReverbParams& p, float* groupSends)
{
    if (!reverb.IsObject())
        return;
    p.enabled = reverb["enabled"].BoolOr(p.enabled);
    ReadFloat(reverb, "size", p.size);
    ReadFloat(reverb, "decay", p.decay);
    ReadFloat(reverb, "damping", p.damping);
    ReadFloat(reverb, "preDelay", p.preDelay);
    ReadFloat(reverb, "diffusion", p.diffusion);
    ReadFloat(reverb, "modulation", p.modulation);
    // A bad element keeps its own send and does not shift the later ones; elements past
    // kReverbGroupSends are ignored.
    const JsonValue& sends = reverb["groupSends"];
    if (groupSends && sends.IsArray())
        for (size_t i = 0; i < sends.items.size() && i < (size_t)kReverbGroupSends; i++)
            if (sends.items[i].IsNumber() && std::isfinite(sends.items[i].number))
                groupSends[i] = (float)sends.items[i].number;
}

void WriteSpatialSettings(JsonWriter& w)
{
    w.Key("spatialAmount");
    w.ValFloat(Spatial::g_amount.load(std::memory_order_relaxed));
    w.Key("spatialDiffuse");
    w.ValFloat(Spatial::g_diffuse.load(std::memory_order_relaxed));
}

void ReadSpatialSettings(const JsonValue& project)
{
    // Loaded first so that a missing key stores back the value already there.
    float amount = Spatial::g_amount.load(std::memory_order_relaxed);
    float diffuse = Spatial::g_diffuse.load(std::memory_order_relaxed);
    ReadFloat(project, "spatialAmount", amount);
    ReadFloat(project, "spatialDiffuse", diffuse);
    Spatial::g_amount.store(amount, std::memory_order_relaxed);
    Spatial::g_diffuse.store(diffuse, std::memory_order_relaxed);
}

void ConvertLegacyEventPan(const JsonValue& event, float& panX, float& panY)
{
    const JsonValue& law = event["panLaw"];
    // A missing or non-numeric "panLaw" falls through to the conversion, as 1 does; 2 leaves the
    // pans alone.
    if (law.IsNumber() && Num::ToInt<int32_t>(law.number) > 1)
        return;
    const JsonValue& shape = event["shape"];
    if (shape.IsNumber() && Num::ToInt<int32_t>(shape.number) == 4)
        return;
    Spatial::PanFromPolarLaw(panX, panY);
}

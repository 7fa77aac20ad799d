/*
 * Turns one event into JSON keys and back, and writes the table of file references that goes with
 * a document. WriteEventFields and ReadEventFields mirror each other, so a key left out by the
 * first must equal the default the second assumes. Both call themselves for the events in
 * bounceSource, and both send file paths through MapPath. The reader depends on its order: shape
 * and alloy are settled before the preAlloy layers, and the pin lists are complete before
 * SyncPinIds runs.
 */
#include "documents/EventFields.h"

#include "documents/JsonRead.h"
#include "documents/ProjectSpatial.h"
#include "model/FileResolver.h"
#include "platform/NumText.h"

#include <cinttypes>
#include <cmath>
#include <cstring>
#include <memory>

using namespace JsonRead;

std::string MapPath(const PathMap& map, const std::string& path)
{
    // The map is tested as well as the path, because calling an empty std::function throws.
    if (path.empty() || !map)
        return path;
    return map(path);
}



void WriteCurve(JsonWriter& w, const char* key, const Curve& c, bool exact)
{
    w.Key(key);
    // Nine significant digits bring any float back bit for bit; four keep the text short, so
    // 0.123456 is stored as 0.1235.
    const char* fmt = exact ? "%.9g" : "%.4g";
    w.out += '[';
    w.RawNumbers(fmt, c.data(), c.size());
    w.out += ']';
    // The brackets and numbers went straight into the output text, so the comma due before the
    // next key has to be noted by hand.
    w.needComma = true;
}

void ReadCurve(const JsonValue& value, Curve& c)
{
    // Returning here for an empty array also guarantees that n is at least 1 below, which c[n - 1]
    // relies on.
    if (!value.IsArray() || value.items.empty()) {
        c.fill(0.5f);
        return;
    }
    const size_t n = value.items.size() < (size_t)kCurvePoints ? value.items.size() : (size_t)kCurvePoints;
    for (size_t i = 0; i < n; i++)
        c[i] = (float)value.items[i].NumberOr(0.5);
    // With [0.2, 0.8] the first point is 0.2 and all points from the second to the end are 0.8.
    for (size_t i = n; i < (size_t)kCurvePoints; i++)
        c[i] = c[n - 1];
}

// "[a,b,c]" with "%.6g" on the key's line.
static void WriteInlineTriple(JsonWriter& w, const char* key, float a, float b, float c)
{
    w.Key(key);
    w.out += '[';
    w.RawNumber("%.6g", a);
    w.out += ',';
    w.RawNumber("%.6g", b);
    w.out += ',';
    w.RawNumber("%.6g", c);
    w.out += ']';
    w.needComma = true;
}

void ScatterToJson(JsonWriter& w, const SyncEvent& e)
{
    // These keys are written whatever their values. The seed is not among them; WriteEventFields
    // adds it in two parts right after this call.
    w.Key("scatterDensity");
    w.ValFloat(e.scatterDensity);
    w.Key("scatterThrow");
    w.ValFloat(e.scatterThrow);
    w.Key("scatterBounce");
    w.ValFloat(e.scatterBounce);
    w.Key("scatterFloat");
    w.ValFloat(e.scatterFloat);
    w.Key("scatterSwarmFloat");
    w.ValFloat(e.scatterSwarmFloat);
    w.Key("scatterWidth");
    w.ValFloat(e.scatterWidth);
    w.Key("scatterLength");
    w.ValFloat(e.scatterLength);
    w.Key("scatterVoice");
    w.ValInt(e.scatterVoice);
    w.Key("scatterSounds");
    w.ValInt(e.scatterSounds);
    w.Key("scatterRhythm");
    w.ValFloat(e.scatterRhythm);
    w.Key("scatterLife");
    w.ValFloat(e.scatterLife);
    w.Key("scatterSpeed");
    w.ValFloat(e.scatterSpeed);
    w.Key("scatterAttack");
    w.ValInt(e.scatterAttack);
}

void ScatterFromJson(const JsonValue& obj, SyncEvent& e, int isScatter)
{
    e.scatterDensity = Clamped(obj, "scatterDensity", 20.0f, 1.0f, 1000.0f, 1.0f);
    e.scatterThrow = Clamped(obj, "scatterThrow", 1.0f, 0.0f, 1.0f, 0.0f);
    e.scatterBounce = Clamped(obj, "scatterBounce", 0.0f, 0.0f, 0.9f, 0.0f);
    e.scatterWidth = Clamped(obj, "scatterWidth", 0.7f, 0.0f, 1.0f, 0.0f);
    e.scatterLength = Clamped(obj, "scatterLength", 0.5f, 0.02f, 4.0f, 0.02f);
    const JsonValue& voice = obj["scatterVoice"];
    // Any number above zero counts as voice 1, and a missing or mistyped key as 0. This must be
    // settled before the float amounts below, which choose their branch by it.
    e.scatterVoice = voice.IsNumber() && voice.number > 0.0 ? 1 : 0;
    e.scatterSounds = IntClamped(obj, "scatterSounds", 0, 0, 12);
    e.scatterRhythm = Clamped(obj, "scatterRhythm", 0.0f, 0.0f, 1.0f, 0.0f);
    e.scatterLife = Clamped(obj, "scatterLife", 0.5f, 0.0f, 1.0f, 0.0f);
    e.scatterSpeed = Clamped(obj, "scatterSpeed", 0.5f, 0.0f, 1.0f, 0.0f);
    // A document without this key gets attack 1 if its shape is Scatter and 0 otherwise.
    e.scatterAttack = IntClamped(obj, "scatterAttack", isScatter ? 1 : 0, 0, 2);

    // The two float amounts are read together: documents older than the
    // swarm amount kept one value for whichever voice mode was on.
    const double f = Number(obj, "scatterFloat", -1.0);
    // The default of -1 makes a missing key look like a negative one, so both count as not set.
    const bool fSet = f >= 0.0; // false for NaN too
    const double fNonNeg = fSet ? f : 0.0;
    const JsonValue& swarm = obj["scatterSwarmFloat"];
    if (swarm.IsNumber() && swarm.number >= 0.0) {
        // A valid swarm amount means the two values were stored separately, so neither is derived
        // from the voice mode. Both are capped at 1.
        e.scatterFloat = (float)std::fmin(fNonNeg, 1.0);
        e.scatterSwarmFloat = (float)std::fmin(swarm.number, 1.0);
    } else if (e.scatterVoice == 1) {
        // Voice 1 with a lone scatterFloat of 0.3 gives the swarm 0.3 and leaves scatterFloat at
        // 0. If that key is absent too, the swarm amount becomes 1.
        e.scatterFloat = 0.0f;
        e.scatterSwarmFloat = (float)std::fmin(fSet ? f : 1.0, 1.0);
    } else {
        // With voice 0 the lone value stays where it is: 0.3 gives scatterFloat 0.3, and the swarm
        // amount takes its default of 1.
        e.scatterFloat = (float)std::fmin(fNonNeg, 1.0);
        e.scatterSwarmFloat = 1.0f;
    }
}

void WriteEventFields(JsonWriter& w, const SyncEvent& e, const PathMap& map)
{
    // Decides two things further down: whether the scatter parameters and seed are written, and
    // whether the weight and intensity curves keep full precision.
    const bool scatter = e.shape == ShapeType::Scatter;
    w.Key("time");
    w.ValFloat(e.time);
    w.Key("duration");
    w.ValFloat(e.duration);
    w.Key("spread");
    w.ValFloat(e.spread);
    w.Key("weightCenter");
    w.ValFloat(e.weightCenter);
    w.Key("intensityScale");
    w.ValFloat(e.intensityScale);
    w.Key("weightOffset");
    w.ValFloat(e.weightOffset);
    w.Key("syncOffset");
    w.ValFloat(e.syncOffset);
    w.Key("shape");
    w.ValInt((int32_t)e.shape);
    w.Key("intensityMode");
    w.ValInt((int32_t)e.intensityMode);
    w.Key("userShapeIdx");
    w.ValInt(e.userShapeIdx);
    w.Key("locked");
    w.ValBool(e.locked);
    if (e.muted) {
        w.Key("muted");
        w.ValBool(true);
    }
    w.Key("hero");
    w.ValBool(e.hero);
    // Flags and signature travel together, since the reader looks at the signature only when the
    // flags are above zero.
    if (e.conformFlags != 0) {
        w.Key("conformFlags");
        w.ValInt(e.conformFlags);
        w.Key("conformSig");
        // Stored as sixteen hex digits in a string, because a double holds whole numbers exactly
        // only up to 2^53 and this value uses 64 bits.
        w.ValStr(Num::CFormat("%016" PRIx64, e.conformSig));
    }
    if (e.weightAny) {
        w.Key("weightAny");
        w.ValBool(true);
    }
    w.Key("fmtOverride");
    w.ValInt(e.fmtOverride);
    w.Key("gain");
    w.ValFloat(e.gain);
    w.Key("alloy");
    w.ValBool(e.alloy);
    w.Key("alloyMorph");
    w.ValFloat(e.alloyMorph);
    // The id and the offset describe the shape file, so they are written only when there is one.
    if (!e.alloyShapeFile.empty()) {
        w.Key("alloyShapeFile");
        w.ValStr(MapPath(map, e.alloyShapeFile));
        if (!e.alloyShapeId.empty()) {
            w.Key("alloyShapeId");
            w.ValStr(e.alloyShapeId);
        }
        w.Key("alloyShapeOffset");
        w.ValFloat(e.alloyShapeOffset);
    }
    // The reader applies the same test and ignores these layers when alloy is off, so writing them
    // then would serve nothing.
    if (e.alloy && e.preAlloy && !e.preAlloy->empty()) {
        w.Key("preAlloyStart");
        w.ValFloat(e.preAlloyStart);
        w.Key("preAlloyDur");
        w.ValFloat(e.preAlloyDur);
        w.Key("preAlloy");
        w.BeginArray();
        for (const ResultBlock& b : *e.preAlloy) {
            w.BeginObject();
            // The layers go out without uid and without slices or hits; each gets a new uid when
            // it is read.
            WriteResultFields(w, b, map, false, false);
            w.EndObject();
        }
        w.EndArray();
    }
    if (e.lastAlloySeed != 0) {
        w.Key("lastAlloySeed");
        w.ValInt(e.lastAlloySeed);
    }
    // Smaller amounts are dropped and read back as 0, so 0.0005 does not survive a round trip.
    if (e.pitchVariation > 0.001f) {
        w.Key("pitchVariation");
        w.ValFloat(e.pitchVariation);
    }
    if (e.scaleTuneOverride != 0) {
        w.Key("scaleTuneOverride");
        w.ValInt(e.scaleTuneOverride);
    }
    if (e.fillLayers > 0) {
        w.Key("fillLayers");
        w.ValInt(e.fillLayers);
    }
    if (scatter) {
        // The seed is split so that no document needs a number above 2^31 - 1.
        ScatterToJson(w, e);
        // A seed of 0x80000005 is written as 5 here with true in scatterSeedHi, and the reader
        // joins the two again.
        w.Key("scatterSeed");
        w.ValInt(e.scatterSeed & 0x7FFFFFFFu);
        w.Key("scatterSeedHi");
        // Written even when false, because the reader takes the presence of this boolean as the
        // sign that the seed was split.
        w.ValBool(e.scatterSeed > 0x7FFFFFFFu);
    }
    // A negative send means none was set, and the reader's default of -1 restores that. Zero is a
    // real amount and is written.
    if (e.reverbSend >= 0.0f) {
        w.Key("reverbSend");
        w.ValFloat(e.reverbSend);
    }
    w.Key("groupOverride");
    w.ValInt(e.groupOverride);
    if (e.panManual) {
        w.Key("panManual");
        w.ValBool(true);
        w.Key("panX");
        w.ValFloat(e.panX);
        w.Key("panY");
        w.ValFloat(e.panY);
        if (e.panZ > 0.0001f) {
            w.Key("panZ");
            w.ValFloat(e.panZ);
        }
        w.Key("panLaw");
        w.ValInt(2);
    }
    const SyncEvent::EventEQ& eq = e.eq;
    if (eq.lowCut > 0.0f) {
        w.Key("eqLowCut");
        w.ValFloat(eq.lowCut);
    }
    if (eq.highCut > 0.0f) {
        w.Key("eqHighCut");
        w.ValFloat(eq.highCut);
    }
    // The triple is left out only when all three numbers are exactly at their defaults. One
    // changed number writes all of them, since ReadBell takes nothing shorter than three elements.
    if (!(eq.bell1.freq == 250.0f && eq.bell1.gain == 0.0f && eq.bell1.q == 1.0f))
        WriteInlineTriple(w, "eqBell1", eq.bell1.freq, eq.bell1.gain, eq.bell1.q);
    if (!(eq.bell2.freq == 3000.0f && eq.bell2.gain == 0.0f && eq.bell2.q == 1.0f))
        WriteInlineTriple(w, "eqBell2", eq.bell2.freq, eq.bell2.gain, eq.bell2.q);
    // A bell with zero gain does not count as acting, whatever its frequency or q. Bypass on an
    // equaliser that changes nothing is therefore not stored and reads back as off.
    const bool eqActs = eq.lowCut > 0.0f || eq.highCut > 0.0f || eq.bell1.gain != 0.0f || eq.bell2.gain != 0.0f;
    if (eq.bypass && eqActs) {
        w.Key("eqBypass");
        w.ValBool(true);
    }
    // Zero is a valid link, only negative values mean none. Without a link the crossfade is not
    // stored, and reads back as 1.
    if (e.sceneLink >= 0) {
        w.Key("sceneLink");
        w.ValInt(e.sceneLink);
        w.Key("sceneCrossfade");
        w.ValInt(e.sceneCrossfade);
    }
    if (e.sceneFill) {
        w.Key("sceneFill");
        // This must stay a number: the reader checks for a number and would take a JSON true as
        // off.
        w.ValInt(1);
    }
    w.Key("keywords");
    w.ValStr(FieldText(e.keywords));
    if (e.pinned && e.pinnedFile[0]) {
        w.Key("pinnedFile");
        w.ValStr(MapPath(map, std::string(FieldText(e.pinnedFile))));
        if (!e.pinnedFileId.empty()) {
            w.Key("pinnedFileId");
            w.ValStr(e.pinnedFileId);
        }
    }
    if (e.exactLayers) {
        w.Key("exactLayers");
        w.ValBool(true);
    }
    // The ids, loop flags and weights are lists that run alongside pinnedFiles, so they are
    // written only when that list has entries.
    if (!e.pinnedFiles.empty()) {
        w.Key("pinnedFiles");
        w.BeginArray();
        for (const std::string& p : e.pinnedFiles)
            w.ArrStr(MapPath(map, p));
        w.EndArray();
        if (!e.pinnedFileIds.empty()) {
            w.Key("pinnedFileIds");
            w.BeginArray();
            for (const std::string& id : e.pinnedFileIds)
                w.ArrStr(id);
            w.EndArray();
        }
        if (!e.bedLayerLoop.empty()) {
            w.Key("bedLayerLoop");
            w.BeginArray();
            for (uint8_t loop : e.bedLayerLoop)
                w.ArrFloat(loop);
            w.EndArray();
        }
        if (!e.bedLayerWeight.empty()) {
            w.Key("bedLayerWeight");
            w.BeginArray();
            for (float weight : e.bedLayerWeight)
                w.ArrFloat(weight);
            w.EndArray();
        }
    }
    if (e.shape == ShapeType::Clip) {
        // A negative weight means not set and is left out; the reader puts -1 back.
        if (e.clipWeight >= 0.0f) {
            w.Key("clipWeight");
            w.ValFloat(e.clipWeight);
        }
        w.Key("clipSourceOffset");
        w.ValFloat(e.clipSourceOffset);
        w.Key("clipSourceDuration");
        w.ValFloat(e.clipSourceDuration);
        w.Key("clipFadeIn");
        w.ValFloat(e.clipFadeIn);
        w.Key("clipFadeOut");
        w.ValFloat(e.clipFadeOut);
        // A rate within 0.001 of normal speed is left out and reads back as exactly 1.
        if (std::fabs(e.clipPitchRate - 1.0f) > 0.001f) {
            w.Key("clipPitchRate");
            w.ValFloat(e.clipPitchRate);
        }
        if (e.clipReverse) {
            w.Key("clipReverse");
            w.ValBool(true);
        }
    }
    if (e.folder[0]) {
        w.Key("folder");
        w.ValStr(FieldText(e.folder));
    }
    if (e.libFilter[0]) {
        w.Key("libFilter");
        w.ValStr(FieldText(e.libFilter));
    }
    if (e.presetName[0]) {
        w.Key("presetName");
        w.ValStr(FieldText(e.presetName));
    }
    // Scatter events store both curves with nine digits, so every point is read back exactly;
    // other shapes make do with four.
    WriteCurve(w, "weight", e.weight, scatter);
    WriteCurve(w, "intensity", e.intensity, scatter);
    if (e.hasTraceGain) {
        w.Key("hasTraceGain");
        w.ValBool(true);
        WriteCurve(w, "traceGain", e.traceGain, false);
    }
    if (!e.bounceSource.empty()) {
        w.Key("bounceSource");
        w.BeginArray();
        for (const SyncEvent& src : e.bounceSource) {
            w.BeginObject();
            // Each source event is written in full by the same function and with the same path
            // map, so nested bounces keep their own sources.
            WriteEventFields(w, src, map);
            w.EndObject();
        }
        w.EndArray();
    }
}

// The object's "shape" is the number 4 (Scatter), whatever the reader makes of it.
static bool ShapeIsScatter(const JsonValue& obj)
{
    const JsonValue& s = obj["shape"];
    return s.IsNumber() && Num::ToInt<int32_t>(s.number) == (int32_t)ShapeType::Scatter;
}

// A clip value under its key, else under its older "place" key, else the fallback.
static double ClipValue(const JsonValue& obj, const char* key, const char* legacyKey, double fallback)
{
    const JsonValue& v = obj[key];
    // A number under the newer key wins even when it is 0 or negative; the caller does the range
    // checks.
    if (v.IsNumber())
        return v.number;
    return Number(obj, legacyKey, fallback);
}

static void ReadBell(const JsonValue& arr, SyncEvent::EventEQ::Bell& bell, float defaultFreq)
{
    // A missing or short array leaves the bell as the event was constructed with it, not zeroed.
    if (!arr.IsArray() || arr.items.size() < 3)
        return;
    // Elements that are not numbers are replaced one at a time: ["x", 3, 2] with a default of 250
    // gives 250, 3 and 2. Limits are applied later, by eq.Clamp() in the caller.
    bell.freq = (float)arr.items[0].NumberOr(defaultFreq);
    bell.gain = (float)arr.items[1].NumberOr(0.0);
    bell.q = (float)arr.items[2].NumberOr(1.0);
}

void ReadEventFields(SyncEvent& e, const JsonValue& obj, const PathMap& map, bool legacyShapeTwo,
                     int shapeIndexLimit)
{
    e.time = NumF(obj, "time", 0.0f);
    e.duration = NumF(obj, "duration", 1.0f);
    e.spread = NumF(obj, "spread", 0.3f);
    e.weightCenter = NumF(obj, "weightCenter", 0.3f);
    e.intensityScale = NumF(obj, "intensityScale", 1.0f);
    e.weightOffset = NumF(obj, "weightOffset", 0.0f);
    e.syncOffset = NumF(obj, "syncOffset", 0.0f);

    const int32_t shape = Int(obj, "shape", 0);
    // The range is checked before the cast, so an unknown number becomes Spot instead of an enum
    // value without a meaning.
    e.shape = shape >= 0 && shape < kShapeCount ? (ShapeType)shape : ShapeType::Spot;
    if (legacyShapeTwo && shape == 2) {
        // The first versions numbered shapes differently: their 2 is a Bloom
        // made an alloy.
        e.shape = ShapeType::Bloom;
        // This only sets the default for the "alloy" key read further down. A document that holds
        // that key as a boolean still decides for itself.
        e.alloy = true;
    }
    e.intensityMode = (IntensityMode)IntClamped(obj, "intensityMode", 0, 0, 2);
    e.userShapeIdx = Int(obj, "userShapeIdx", -1);
    e.locked = Bool(obj, "locked", false);
    e.muted = Bool(obj, "muted", false);
    e.hero = Bool(obj, "hero", false);

    const int32_t flags = Int(obj, "conformFlags", 0);
    // Negative flags are treated as none, and the signature then stays 0 even if the document has
    // one.
    e.conformFlags = flags > 0 ? flags : 0;
    e.conformSig = 0;
    if (e.conformFlags > 0) {
        const std::string& sig = Text(obj, "conformSig");
        e.conformSig = sig.empty() ? 0 : (uint64_t)strtoull(sig.c_str(), nullptr, 16);
    }
    e.weightAny = Bool(obj, "weightAny", false);
    const JsonValue& fmt = obj["fmtOverride"];
    if (fmt.IsNumber()) {
        const int32_t f = Num::ToInt<int32_t>(fmt.number);
        // Only the sign counts, so 5 becomes 1 and -3 becomes -1. Without a number here, the older
        // "stereo" key gives 1 for true and -1 for anything else.
        e.fmtOverride = (int8_t)(f > 0 ? 1 : (f < 0 ? -1 : 0));
    } else {
        e.fmtOverride = obj["stereo"].BoolOr(false) ? 1 : -1;
    }
    e.gain = Clamped(obj, "gain", 1.0f, 0.0f, 1.0f, 0.0f);
    e.alloy = Bool(obj, "alloy", e.alloy);
    e.alloyMorph = NumF(obj, "alloyMorph", 1.0f);
    e.alloyShapeFile = MapPath(map, Text(obj, "alloyShapeFile"));
    e.alloyShapeId = Text(obj, "alloyShapeId");
    e.alloyShapeOffset = NumF(obj, "alloyShapeOffset", 0.0f);

    e.preAlloy.reset();
    const JsonValue& pre = obj["preAlloy"];
    if (e.alloy && pre.IsArray() && !pre.items.empty()) {
        // The pins are looked up in the JSON because e.pinnedFiles is filled only later in this
        // function.
        const JsonValue& pins = obj["pinnedFiles"];
        const bool noPins = !(pins.IsArray() && !pins.items.empty());
        const bool settleTransient = e.shape == ShapeType::Spot && noPins;
        auto list = std::make_shared<LayerList>();
        list->reserve(pre.items.size());
        for (const JsonValue& item : pre.items) {
            ResultBlock b; // takes a fresh uid; stored uids of kept layers are never read
            ReadResultFields(b, item, map);
            if (b.legacyTransient) {
                // The mark is cleared in every case, but it turns into syncTransient only for a
                // Spot event without a list of pinned files.
                b.legacyTransient = false;
                if (settleTransient)
                    b.syncTransient = true;
            }
            list->push_back(std::move(b));
        }
        e.preAlloy = std::move(list);
        e.preAlloyStart = NumF(obj, "preAlloyStart", 0.0f);
        e.preAlloyDur = NumF(obj, "preAlloyDur", 0.0f);
    }

    e.lastAlloySeed = Int(obj, "lastAlloySeed", 0);
    e.pitchVariation = Clamped(obj, "pitchVariation", 0.0f, 0.0f, 1.0f, 0.0f);
    e.scaleTuneOverride = IntClamped(obj, "scaleTuneOverride", 0, 0, 2);
    e.fillLayers = IntClamped(obj, "fillLayers", 0, 0, 24);
    const bool isScatter = ShapeIsScatter(obj);
    ScatterFromJson(obj, e, isScatter ? 1 : 0);
    const JsonValue& seed = obj["scatterSeed"];
    // A seed that is missing, not a number, or 1 or less comes out as 1.
    e.scatterSeed = 1;
    if (seed.IsNumber() && seed.number > 1.0)
        e.scatterSeed = Num::ToInt<uint32_t>(seed.number);
    const JsonValue& seedHi = obj["scatterSeedHi"];
    e.legacyScatterSeed = false;
    if (seedHi.IsBool()) {
        // The top bit is put back after the lower 31 are in place: 5 with true gives 0x80000005.
        if (seedHi.boolean)
            e.scatterSeed |= 0x80000000u;
    } else if (isScatter) {
        // A scatter event without the boolean holds its seed as one whole number, and this flag
        // keeps that fact with the event.
        e.legacyScatterSeed = true;
    }

    e.reverbSend = NumF(obj, "reverbSend", -1.0f);
    e.groupOverride = Int(obj, "groupOverride", -1);
    e.panManual = Bool(obj, "panManual", false) == true;
    if (e.panManual) {
        e.panX = Clamped(obj, "panX", 0.0f, -1.0f, 1.0f, -1.0f);
        const JsonValue& y = obj["panY"];
        // Unlike a plain clamp this sends both infinities to 1, so a negative one does not end up
        // at -1.
        e.panY = y.IsNumber() && std::isfinite(y.number) ? ClampNaN(y.number, -1.0f, 1.0f, 1.0f) : 1.0f;
        e.panZ = Clamped(obj, "panZ", 0.0f, 0.0f, 1.0f, 0.0f);
        ConvertLegacyEventPan(obj, e.panX, e.panY);
    } else {
        // Without manual panning any stored position is ignored and the event gets the fixed
        // position 0, 1, 0.
        e.panX = 0.0f;
        e.panY = 1.0f;
        e.panZ = 0.0f;
    }

    e.eq.lowCut = NumF(obj, "eqLowCut", 0.0f);
    e.eq.highCut = NumF(obj, "eqHighCut", 0.0f);
    ReadBell(obj["eqBell1"], e.eq.bell1, 250.0f);
    ReadBell(obj["eqBell2"], e.eq.bell2, 3000.0f);
    e.eq.bypass = Bool(obj, "eqBypass", false);
    // Runs after both cuts and both bells are in, because they were taken from the document
    // without limits.
    e.eq.Clamp();

    e.sceneLink = Int(obj, "sceneLink", -1);
    e.sceneCrossfade = IntClamped(obj, "sceneCrossfade", 1, 0, 120);
    const JsonValue& fill = obj["sceneFill"];
    e.sceneFill = fill.IsNumber() && Num::ToInt<int32_t>(fill.number) != 0;
    TextInto(e.keywords, Text(obj, "keywords"));

    e.pinned = false;
    e.pinnedFile[0] = '\0';
    e.pinnedFileId.clear();
    // The test below sees the mapped path. A map that returns an empty text therefore drops the
    // pin together with its id.
    const std::string single = MapPath(map, Text(obj, "pinnedFile"));
    if (!single.empty()) {
        TextInto(e.pinnedFile, single);
        e.pinned = true;
        e.pinnedFileId = Text(obj, "pinnedFileId");
    }
    e.exactLayers = Bool(obj, "exactLayers", false);

    e.pinnedFiles.clear();
    e.pinnedFileIds.clear();
    e.bedLayerLoop.clear();
    e.bedLayerWeight.clear();
    const JsonValue& files = obj["pinnedFiles"];
    if (files.IsArray())
        for (const JsonValue& f : files.items) {
            std::string p = MapPath(map, f.TextOr(std::string()));
            if (!p.empty())
                e.pinnedFiles.push_back(std::move(p));
        }
    // Caps the three lists below, so none of them gets more entries than there are files.
    const size_t pins = e.pinnedFiles.size();
    const JsonValue& ids = obj["pinnedFileIds"];
    if (ids.IsArray())
        for (size_t i = 0; i < ids.items.size() && i < pins; i++)
            e.pinnedFileIds.push_back(ids.items[i].TextOr(std::string()));
    const JsonValue& loops = obj["bedLayerLoop"];
    if (loops.IsArray())
        for (size_t i = 0; i < loops.items.size() && i < pins; i++) {
            const JsonValue& v = loops.items[i];
            e.bedLayerLoop.push_back(v.IsNumber() && Num::ToInt<int32_t>(v.number) != 0 ? 1 : 0);
        }
    const JsonValue& weights = obj["bedLayerWeight"];
    if (weights.IsArray())
        for (size_t i = 0; i < weights.items.size() && i < pins; i++) {
            // Earlier writers stored 0.5 for a weight nobody had measured.
            const JsonValue& v = weights.items[i];
            // -1 stands for a weight not measured. A stored 0.8 is kept, 3 becomes 1, NaN becomes
            // 0, and 0.5 or a negative number leaves -1.
            float weight = -1.0f;
            if (v.IsNumber() && !(v.number < 0.0) && v.number != 0.5)
                weight = std::isnan(v.number) ? 0.0f : (float)std::fmin(v.number, 1.0);
            e.bedLayerWeight.push_back(weight);
        }
    // A list of files alone is enough to make the event pinned. Otherwise a single pinned file is
    // turned into a list of one, except for a Clip, which keeps only pinnedFile.
    if (!e.pinnedFiles.empty())
        e.pinned = true;
    else if (e.pinned && e.pinnedFile[0] && e.shape != ShapeType::Clip)
        e.pinnedFiles.push_back(std::string(FieldText(e.pinnedFile))); // documents that knew one pinned file
    // Comes last among the pin steps, since the branch above may just have added a file without an
    // id.
    e.SyncPinIds();

    TextInto(e.folder, Text(obj, "folder"));
    TextInto(e.libFilter, Text(obj, "libFilter"));
    TextInto(e.presetName, Text(obj, "presetName"));

    const double offset = ClipValue(obj, "clipSourceOffset", "placeSourceOffset", 0.0);
    const double length = ClipValue(obj, "clipSourceDuration", "placeSourceDuration", 0.0);
    const double fadeIn = ClipValue(obj, "clipFadeIn", "placeFadeIn", -1.0);
    const double fadeOut = ClipValue(obj, "clipFadeOut", "placeFadeOut", -1.0);
    // Offset and duration fall back to 0 when negative or not finite. The fades fall back to -1
    // instead, because a fade of 0 is a valid setting.
    e.clipSourceOffset = std::isfinite(offset) && offset > 0.0 ? (float)offset : 0.0f;
    e.clipSourceDuration = std::isfinite(length) && length > 0.0 ? (float)length : 0.0f;
    e.clipFadeIn = std::isfinite(fadeIn) && fadeIn >= 0.0 ? (float)fadeIn : -1.0f;
    e.clipFadeOut = std::isfinite(fadeOut) && fadeOut >= 0.0 ? (float)fadeOut : -1.0f;
    e.clipWeight = NumF(obj, "clipWeight", -1.0f);
    const double rate = Number(obj, "clipPitchRate", 1.0);
    // An infinite rate becomes 1, not the upper limit; finite ones are held between 0.25 and 4, so
    // 8 reads as 4.
    e.clipPitchRate = ClampNaN(std::isfinite(rate) ? rate : 1.0, 0.25f, 4.0f, 1.0f);
    e.clipReverse = Bool(obj, "clipReverse", false);

    ReadCurve(obj["weight"], e.weight);
    ReadCurve(obj["intensity"], e.intensity);
    e.hasTraceGain = Bool(obj, "hasTraceGain", false);
    // When the flag is off the curve is not touched, so its values mean something only together
    // with hasTraceGain.
    if (e.hasTraceGain)
        ReadCurve(obj["traceGain"], e.traceGain);

    e.bounceSource.clear();
    const JsonValue& bounce = obj["bounceSource"];
    if (bounce.IsArray()) {
        e.bounceSource.reserve(bounce.items.size());
        for (const JsonValue& item : bounce.items) {
            // Each source starts as a new event, because some fields, such as the bells, keep
            // their constructed values when their keys are absent.
            SyncEvent src;
            ReadEventFields(src, item, map, legacyShapeTwo, shapeIndexLimit);
            e.bounceSource.push_back(std::move(src));
        }
    }

    // -1 is the only "none" the rest of the program tests for.
    if (e.userShapeIdx >= shapeIndexLimit || e.userShapeIdx < 0)
        e.userShapeIdx = -1;
}

void WriteFileRefs(JsonWriter& w, const std::set<std::string>& ids,
                   const std::function<std::string(const std::string&)>& pathOf)
{
    if (ids.empty())
        return;
    FileResolver& resolver = GetFileResolver();
    w.Key("fileRefs");
    w.BeginArray();
    // The set yields each id once and in sorted order, so the same ids always give the same
    // sequence of entries.
    for (const std::string& id : ids) {
        FileRef ref;
        // An id the resolver does not know still gets an entry, with an empty path and neither
        // hash nor size. pathOf is called only for known ones.
        const bool known = resolver.Lookup(id, ref);
        w.BeginObject();
        w.Key("id");
        w.ValStr(id);
        if (known && ref.hash != 0) {
            w.Key("hash");
            w.ValStr(Num::CFormat("%016" PRIx64, ref.hash));
        }
        if (known && ref.size != 0) {
            w.Key("size");
            // Size is written as decimal text for the same reason as the hash: a 64-bit number may
            // not fit a double exactly.
            w.ValStr(Num::CFormat("%" PRIu64, ref.size));
        }
        w.Key("path");
        w.ValStr(known ? pathOf(ref.path) : std::string());
        w.EndObject();
    }
    w.EndArray();
}

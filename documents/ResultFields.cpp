/*
 * Writes one result layer as members of an open JSON object and reads such an object back into a
 * ResultBlock. WriteResultFields puts out the common fields first and then those of the layer's
 * procMode; ReadResultFields follows the same split, so the mode must be known before its own data
 * is read. Members are mostly left out when they hold the value the reader assumes for a missing
 * one, so a default changed on one side must change on the other. Numbers are checked or limited
 * on reading, and file paths pass through a PathMap in both directions.
 */
#include "documents/EventFields.h"

#include "documents/JsonRead.h"
#include "model/FileResolver.h"
#include "platform/NumText.h"

#include <algorithm>
#include <cmath>
#include <cstring>

using namespace JsonRead;


// A gain curve as one line: "[v,v,...]" with "%.6g".
static void WriteInlineFloats(JsonWriter& w, const char* key, const float* values, int count)
{
    // The array text goes straight into w.out, past the writer's own bookkeeping. needComma is
    // therefore set by hand, or the next key would follow without a comma.
    w.Key(key);
    w.out += '[';
    // A negative count would turn into a huge size_t, so it writes an empty array instead.
    w.RawNumbers("%.6g", values, count > 0 ? (size_t)count : 0);
    w.out += ']';
    w.needComma = true;
}

static void WriteAlloySource(JsonWriter& w, const char* key, const ResultBlock::AlloySource& s, const PathMap& map)
{
    w.Key(key);
    w.BeginObject();
    w.Key("filepath");
    w.ValStr(MapPath(map, s.filepath));
    if (!s.fileId.empty()) {
        w.Key("fileId");
        w.ValStr(s.fileId);
    }
    w.Key("offset");
    w.ValFloat(s.offset);
    w.Key("duration");
    w.ValFloat(s.duration);
    w.Key("name");
    w.ValStr(s.name);
    w.EndObject();
}

// Slices and hits: flat inline arrays, values exact so a reloaded layer holds
// the same simulation as the saved one.
static void WriteSimulation(JsonWriter& w, const ResultBlock& b)
{
    // Each slice is four numbers: source, start, length, weight. ReadSimulation steps through the
    // array in fours and relies on this order. Nine significant digits bring a float back exactly.
    w.Key("scatterSlices");
    w.out += '[';
    bool first = true;
    for (const Scatter::Slice& s : b.scatterSlices()) {
        if (!first)
            w.out += ',';
        first = false;
        w.RawNumber("%.6g", s.source);
        w.out += ',';
        w.RawNumber("%.9g", s.start);
        w.out += ',';
        w.RawNumber("%.9g", s.length);
        w.out += ',';
        w.RawNumber("%.9g", s.weight);
    }
    w.out += ']';
    w.needComma = true;
    w.Key("scatterSliceLen");
    w.ValFloat(b.scatterSliceLen());
    w.Key("scatterAttack");
    w.ValInt(b.scatterAttack());
    w.Key("scatterHitStride");
    // Tells the reader how many numbers make one hit. Without this member ReadSimulation assumes
    // rows of 7 and would cut the array in the wrong places.
    w.ValInt(kScatterHitStride);
    w.Key("scatterHits");
    w.out += '[';
    // Rows go to the writer a block at a time, as one number list: the
    // source index is a whole number below 2^16, which "%.9g" writes as
    // "%.6g" does.
    constexpr size_t kRowsPerBlock = 64;
    float rows[kRowsPerBlock * kScatterHitStride];
    for (size_t at = 0; at < b.scatterHits().size(); at += kRowsPerBlock) {
        // The last block may be short: 150 hits are written as 64, 64 and 22 rows.
        const size_t count = std::min(kRowsPerBlock, b.scatterHits().size() - at);
        float* r = rows;
        for (size_t i = 0; i < count; i++, r += kScatterHitStride) {
            const ScatterHit& h = b.scatterHits()[at + i];
            // Pans lie within -1 to 1, so a value below -1.5 can only be the mark for a hit that
            // does not move. ReadSimulation restores the mark when both pans agree.
            const float panEnd = h.panEnd < -1.5f ? h.pan : h.panEnd; // not moving: the start pan again
            // The column positions are the file format: ReadSimulation fetches each value by its
            // index, 0 for time up to 12 for densityDuck. A new column belongs at the end, with
            // the stride raised and the new width accepted by the reader.
            const float row[kScatterHitStride] = {h.time, h.sliceStart, h.sliceLen,   h.gain,       h.rate,
                                                  h.pan,  (float)h.source, panEnd,     h.depth,      h.lateral,
                                                  h.lateralEnd, h.height, h.densityDuck};
            std::memcpy(r, row, sizeof(row));
        }
        // RawNumbers separates only the numbers of one call, so the comma between two blocks is
        // added here.
        if (at > 0)
            w.out += ',';
        w.RawNumbers("%.9g", rows, count * kScatterHitStride);
    }
    w.out += ']';
    w.needComma = true;
}

// withSimulation false leaves out a Scatter layer's slices and hits, but its lane and sources are
// still written. ReadResultFields does not read the uid back.
void WriteResultFields(JsonWriter& w, const ResultBlock& b, const PathMap& map, bool withUid, bool withSimulation)
{
    if (withUid) {
        w.Key("uid");
        w.ValInt(b.uid);
    }
    w.Key("name");
    w.ValStr(b.name);
    w.Key("filepath");
    w.ValStr(MapPath(map, b.filepath));
    if (!b.fileId.empty()) {
        w.Key("fileId");
        w.ValStr(b.fileId);
    }
    w.Key("sourceOffset");
    w.ValFloat(b.sourceOffset);
    w.Key("sourceDuration");
    w.ValFloat(b.sourceDuration);
    w.Key("startTime");
    w.ValFloat(b.startTime);
    w.Key("duration");
    w.ValFloat(b.duration);
    w.Key("weight");
    w.ValFloat(b.weight);
    w.Key("eventIdx");
    w.ValInt(b.eventIdx);
    w.Key("track");
    w.ValInt(b.track);
    w.Key("group");
    w.ValInt(b.group);
    w.Key("groupTrack");
    w.ValInt(b.groupTrack);
    w.Key("procMode");
    w.ValInt((int32_t)b.procMode);
    w.Key("fadeIn");
    w.ValFloat(b.fadeIn);
    w.Key("fadeOut");
    w.ValFloat(b.fadeOut);
    w.Key("audioSyncOffset");
    w.ValFloat(b.audioSyncOffset);
    // Mode 2 always states the flag: a reader that finds none treats the
    // layer as written before the flag existed.
    if (b.syncTransient || b.procMode == ProcMode::TransientAligned) {
        w.Key("syncTransient");
        w.ValBool(b.syncTransient);
    }
    if (b.xfadeOut) {
        w.Key("xfadeOut");
        w.ValBool(true);
    }
    if (b.packRow >= 0) {
        w.Key("packRow");
        w.ValInt(b.packRow);
    }
    w.Key("fmt");
    w.ValInt(b.fmt);
    // A srcFmt equal to fmt is left out and comes back as -1, not as the same number.
    if (b.srcFmt >= 0 && b.srcFmt != b.fmt) {
        w.Key("srcFmt");
        w.ValInt(b.srcFmt);
    }
    // Follows from fmt. The reader looks at it only when "fmt" is missing, negative or not a
    // number.
    w.Key("stereo");
    w.ValBool(b.fmt != 0);
    w.Key("muted");
    w.ValBool(b.muted);
    if (b.foldPin != 0) {
        w.Key("foldPin");
        w.ValInt(b.foldPin);
    }
    if (b.foldTarget >= 0) {
        w.Key("foldTarget");
        w.ValInt(b.foldTarget);
    }
    if (b.fillLoop) {
        w.Key("fillLoop");
        w.ValBool(true);
    }
    w.Key("layerGain");
    w.ValFloat(b.layerGain);
    // Values this close to the default are dropped: a volume of 1.0005 is not written and reads
    // back as exactly 1. The gain and pitch tests below work the same way.
    if (std::fabs(b.userVolume - 1.0f) > 0.001f) {
        w.Key("userVolume");
        w.ValFloat(b.userVolume);
    }
    if (std::fabs(b.normGain - 1.0f) > 0.001f) {
        w.Key("normGain");
        w.ValFloat(b.normGain);
    }
    if (std::fabs(b.pitchShift) > 0.001f) {
        w.Key("pitchShift");
        w.ValFloat(b.pitchShift);
    }
    if (std::fabs(b.pitchVarShift) > 0.001f) {
        w.Key("pitchVarShift");
        w.ValFloat(b.pitchVarShift);
    }
    if (b.reversed) {
        w.Key("reversed");
        w.ValBool(true);
    }
    if (std::fabs(b.deconOffset) > 0.0001f) {
        w.Key("deconOffset");
        w.ValFloat(b.deconOffset);
    }
    // A negative srcW means there is none; the reader puts -1 for the missing member.
    if (b.srcW >= 0.0f) {
        w.Key("srcW");
        w.ValFloat(b.srcW);
    }
    if (b.support) {
        w.Key("support");
        w.ValBool(true);
    }
    // The fixed lengths here are those the reader checks. It stretches a short intGain, but
    // refuses a fillGain below 128 values or a deconGain below 32.
    if (b.hasIntGain)
        WriteInlineFloats(w, "intGain", b.intGain, 256);
    if (b.hasFillGain)
        WriteInlineFloats(w, "fillGain", b.fillGain, 128);
    if (b.hasDeconGain)
        WriteInlineFloats(w, "deconGain", b.deconGain, 32);

    switch (b.procMode) {
    case ProcMode::Fill:
        // This leaves the whole function, not just the switch, so a field added after the switch
        // would be missing for Fill layers without chunks.
        if (b.fillChunks.empty())
            return;
        w.Key("fillChunks");
        w.out += '[';
        for (size_t i = 0; i < b.fillChunks.size(); i++) {
            const ResultBlock::FillChunkInfo& c = b.fillChunks[i];
            if (i)
                w.out += ',';
            w.out += Num::CFormat("{\"s\": %d,\"l\": %d,\"x\": %d}", (int)c.s, (int)c.l, (int)c.x);
        }
        w.out += ']';
        w.needComma = true;
        break;
    case ProcMode::Alloy:
        w.Key("alloyTilt");
        w.ValFloat(b.alloyTilt);
        if (b.alloySeed != 0) {
            w.Key("alloySeed");
            w.ValInt(b.alloySeed);
        }
        if (b.alloyIntLead) {
            w.Key("alloyIntLead");
            w.ValBool(true);
        }
        if (b.hasAlloyW)
            WriteInlineFloats(w, "alloyW", b.alloyW, 32);
        WriteAlloySource(w, "alloyMid", b.alloyMid(), map);
        WriteAlloySource(w, "alloyHigh", b.alloyHigh(), map);
        WriteAlloySource(w, "alloyEnv", b.alloyEnv(), map);
        break;
    case ProcMode::Scatter:
        if (b.scatterLane() != 0) {
            w.Key("scatterLane");
            w.ValInt(b.scatterLane());
        }
        w.Key("scatterSources");
        w.BeginArray();
        for (const ScatterSource& s : b.scatterSources()) {
            w.BeginObject();
            w.Key("filepath");
            w.ValStr(MapPath(map, s.filepath));
            // Left out when empty; the reader then takes an id from the file itself.
            if (!s.fileId.empty()) {
                w.Key("fileId");
                w.ValStr(s.fileId);
            }
            w.Key("name");
            w.ValStr(s.name);
            w.EndObject();
        }
        w.EndArray();
        if (withSimulation)
            WriteSimulation(w, b);
        break;
    default: break;
    }
}

// A source without an id gets one from its file, so it can be found after a move.
static std::string IdOrAcquired(const std::string& id, const std::string& path)
{
    if (!id.empty() || path.empty())
        return id;
    return GetFileResolver().Acquire(path).id;
}

static void ReadAlloySource(const JsonValue& v, ResultBlock::AlloySource& s, const PathMap& map)
{
    if (!v.IsObject())
        return;
    // The path is mapped before the id is settled below, because a missing id is taken from the
    // file at the mapped path.
    s.filepath = MapPath(map, Text(v, "filepath"));
    s.offset = NumF(v, "offset", 0.0f);
    s.duration = NumF(v, "duration", 0.0f);
    s.name = Text(v, "name");
    s.fileId = IdOrAcquired(Text(v, "fileId"), s.filepath);
}

// A number element or its fallback.
static double Elem(const JsonValue& arr, size_t i, double fallback)
{
    return i < arr.items.size() ? arr.items[i].NumberOr(fallback) : fallback;
}

// The array must not be empty, since n - 1 would wrap around; ReadResultFields checks this before
// calling.
static void ReadIntGain(const JsonValue& arr, ResultBlock& b)
{
    const size_t n = arr.items.size();
    b.hasIntGain = true;
    // A longer curve is not squeezed: its first 256 values are used and the rest ignored.
    if (n >= 256) {
        for (int i = 0; i < 256; i++)
            b.intGain[i] = ClampNaN(Elem(arr, (size_t)i, 1.0), 0.0f, 1.0f, 0.0f);
        return;
    }
    // Shorter curves are stretched over the 256 points.
    const int maxJ = n >= 2 ? (int)n - 2 : 0;
    for (int i = 0; i < 256; i++) {
        // p is the place of point i in the stored curve, and the result is a mix of its two
        // neighbours. With 3 stored values, i = 51 gives p = 0.4, so 60% of the first and 40% of
        // the second.
        const double p = (double)i / 255.0 * (double)(n - 1);
        int j = (int)p;
        // Keeps j + 1 inside the curve at the last point. With 3 values, i = 255 gives p = 2; j
        // drops to 1 and the mix is then wholly the third value. With a single value p stays 0, so
        // the fallback for its absent neighbour has no weight.
        if (j > maxJ)
            j = maxJ;
        const double a = Elem(arr, (size_t)j, 1.0);
        const double c = Elem(arr, (size_t)j + 1, 1.0);
        b.intGain[i] = ClampNaN(a + (c - a) * (p - j), 0.0f, 1.0f, 0.0f);
    }
}

// With exact set the array must hold precisely count values; otherwise extra ones are ignored. The
// size is checked before anything is written, so on false out is untouched. An element that is not
// a number becomes notNumber and does not spoil the rest of the curve.
static bool ReadFixedCurve(const JsonValue& arr, float* out, size_t count, bool exact, float lo, float hi,
                           float notNumber)
{
    if (!arr.IsArray() || arr.items.size() < count || (exact && arr.items.size() != count))
        return false;
    for (size_t i = 0; i < count; i++) {
        const JsonValue& v = arr.items[i];
        out[i] = v.IsNumber() ? ClampNaN(v.number, lo, hi, 0.0f) : notNumber;
    }
    return true;
}

static void ReadSimulation(const JsonValue& obj, ResultBlock::ScatterParts& sc)
{
    // The sources must already be in sc, because slices and hits that point outside them are
    // dropped. With no sources, none survive.
    const size_t sources = sc.sources.size();
    const JsonValue& slices = obj["scatterSlices"];
    if (slices.IsArray() && slices.items.size() >= 4) {
        // Whole groups only: 10 numbers give 2 slices and the last two are ignored.
        size_t groups = slices.items.size() / 4;
        if (groups > (size_t)kMaxScatterSlices)
            groups = (size_t)kMaxScatterSlices;
        for (size_t g = 0; g < groups; g++) {
            const size_t at = g * 4;
            const int64_t src = Num::ToInt<int64_t>(Elem(slices, at, 0.0));
            if (src < 0 || (size_t)src >= sources)
                continue;
            Scatter::Slice s;
            s.source = (int32_t)src;
            const double start = Elem(slices, at + 1, 0.0);
            s.start = std::isnan(start) || start < 0.0 ? 0.0f : (float)start;
            s.length = ClampNaN(Elem(slices, at + 2, 0.0), 0.0f, 10.0f, 0.0f);
            s.weight = ClampNaN(Elem(slices, at + 3, 0.5), 0.0f, 1.0f, 0.0f);
            sc.slices.push_back(s);
        }
    }
    sc.sliceLen = NumF(obj, "scatterSliceLen", 0.0f);
    sc.attack = IntClamped(obj, "scatterAttack", 1, 0, 2);

    // These are the row widths that can be read. Any other width, or none, is taken as 7, the
    // narrowest, which still covers the columns up to the source index.
    int stride = Int(obj, "scatterHitStride", 7);
    if (stride != 7 && stride != 8 && stride != 11 && stride != 12 && stride != 13)
        stride = 7;
    const JsonValue& hits = obj["scatterHits"];
    if (!hits.IsArray())
        return;
    // An incomplete last row is dropped: 30 numbers at 13 per row give 2 hits.
    size_t count = hits.items.size() / (size_t)stride;
    if (count > (size_t)kMaxScatterHits)
        count = (size_t)kMaxScatterHits;
    sc.hits.reserve(count);
    for (size_t h = 0; h < count; h++) {
        const size_t at = h * (size_t)stride;
        // The test against stride keeps a narrow row from reading into the next one. A row of 7
        // thus gets depth 0 and densityDuck 1 from the fallbacks instead of the following hit's
        // time and offset.
        auto col = [&](int c, double fallback) { return c < stride ? Elem(hits, at + (size_t)c, fallback) : fallback; };
        // Checked before the cast to uint16_t further down, which would otherwise fold a negative
        // or too large index onto a wrong source.
        const int64_t src = Num::ToInt<int64_t>(col(6, 0.0));
        if (src < 0 || (size_t)src >= sources)
            continue;
        ScatterHit hit;
        const double t = col(0, 0.0), off = col(1, 0.0);
        hit.time = std::isnan(t) || t < 0.0 ? 0.0f : (float)t;
        hit.sliceStart = std::isnan(off) || off < 0.0 ? 0.0f : (float)off;
        hit.sliceLen = ClampNaN(col(2, 0.0), 0.0f, 10.0f, 0.0f);
        hit.gain = ClampNaN(col(3, 1.0), 0.0f, 4.0f, 0.0f);
        hit.rate = ClampNaN(col(4, 1.0), 0.25f, 4.0f, 0.25f);
        hit.pan = ClampNaN(col(5, 0.0), -1.0f, 1.0f, -1.0f);
        hit.source = (uint16_t)src;
        // The mark for a hit that does not move; the writer tests for anything below -1.5. It
        // stays when the stored end pan matches the start: 0.25 and 0.25 leave -9, while 0.25 and
        // 0.5 set 0.5.
        hit.panEnd = -9.0f;
        if (stride >= 8) {
            const float end = ClampNaN(col(7, hit.pan), -1.0f, 1.0f, -1.0f);
            if (std::fabs(end - hit.pan) > 1e-4f)
                hit.panEnd = end;
        }
        hit.depth = ClampNaN(col(8, 0.0), 0.0f, 1000.0f, 0.0f);
        hit.lateral = ClampNaN(col(9, 0.0), -1000.0f, 1000.0f, -1000.0f);
        hit.lateralEnd = ClampNaN(col(10, 0.0), -1000.0f, 1000.0f, -1000.0f);
        hit.height = ClampNaN(col(11, 0.0), 0.0f, 100.0f, 0.0f);
        hit.densityDuck = ClampNaN(col(12, 1.0), 0.25f, 1.0f, 0.25f);
        // Not among the stored columns, so it starts at zero.
        hit.attackTime = 0.0f;
        sc.hits.push_back(hit);
    }
}

void ReadResultFields(ResultBlock& b, const JsonValue& obj, const PathMap& map)
{
    b.name = Text(obj, "name");
    b.filepath = MapPath(map, Text(obj, "filepath"));
    b.fileId = Text(obj, "fileId");
    b.sourceOffset = NumF(obj, "sourceOffset", 0.0f);
    b.sourceDuration = NumF(obj, "sourceDuration", 0.0f);
    b.startTime = NumF(obj, "startTime", 0.0f);
    b.duration = NumF(obj, "duration", 0.0f);
    b.weight = NumF(obj, "weight", 0.0f);
    b.eventIdx = Int(obj, "eventIdx", 0);
    b.track = Int(obj, "track", 0);
    b.group = Int(obj, "group", 0);
    b.groupTrack = Int(obj, "groupTrack", 0);
    // Limited before the cast, so a stored 9 becomes mode 4. It is read ahead of legacyTransient
    // and the switch below, which both depend on it.
    b.procMode = (ProcMode)IntClamped(obj, "procMode", 0, 0, 4);
    // Has to stay a reference: a missing member is recognised below by its address, that of the
    // shared JsonNull() value. A copy would have another address, and a stored null could not be
    // told apart by value.
    const JsonValue& sync = obj["syncTransient"];
    b.syncTransient = sync.BoolOr(false);
    // A missing member (not merely a mistyped one) marks a layer written
    // before the flag existed.
    b.legacyTransient = &sync == &JsonNull() && b.procMode == ProcMode::TransientAligned;
    b.fadeIn = NumF(obj, "fadeIn", 0.01f);
    b.fadeOut = NumF(obj, "fadeOut", 0.05f);
    b.audioSyncOffset = NumF(obj, "audioSyncOffset", 0.0f);
    b.xfadeOut = Bool(obj, "xfadeOut", false);
    b.packRow = (int16_t)IntClamped(obj, "packRow", -1, -1, 1023);
    // A usable "fmt" wins and is limited to 0 to 3, so 5 becomes 3. Otherwise the "stereo" flag
    // decides between 1 and 0.
    const JsonValue& fmt = obj["fmt"];
    if (fmt.IsNumber() && !(fmt.number < 0.0))
        b.fmt = Num::ClampToInt<int32_t>(fmt.number, 0, 3);
    else
        b.fmt = obj["stereo"].BoolOr(false) ? 1 : 0;
    const int32_t srcFmt = Int(obj, "srcFmt", -1);
    // Out of range counts as not stored; it is not pulled to the nearest format as fmt is.
    b.srcFmt = srcFmt >= 0 && srcFmt <= 3 ? srcFmt : -1;
    b.muted = Bool(obj, "muted", false);
    b.foldPin = (int8_t)IntClamped(obj, "foldPin", 0, 0, 2);
    b.foldTarget = Int(obj, "foldTarget", -1);
    b.fillLoop = Bool(obj, "fillLoop", false);
    b.layerGain = NumF(obj, "layerGain", 1.0f);
    b.userVolume = Clamped(obj, "userVolume", 1.0f, 0.0f, 2.0f, 0.0f);
    b.normGain = Clamped(obj, "normGain", 1.0f, 0.001f, 8.0f, 0.001f);
    b.pitchShift = Clamped(obj, "pitchShift", 0.0f, -24.0f, 24.0f, -24.0f);
    b.pitchVarShift = Clamped(obj, "pitchVarShift", 0.0f, -24.0f, 24.0f, -24.0f);
    b.reversed = Bool(obj, "reversed", false);
    b.deconOffset = NumF(obj, "deconOffset", 0.0f);
    b.srcW = NumF(obj, "srcW", -1.0f);
    b.support = Bool(obj, "support", false);

    const JsonValue& intGain = obj["intGain"];
    // Cleared first because b may hold values from earlier use, and ReadIntGain only ever sets it.
    b.hasIntGain = false;
    if (intGain.IsArray() && !intGain.items.empty())
        ReadIntGain(intGain, b);
    b.hasFillGain = ReadFixedCurve(obj["fillGain"], b.fillGain, 128, false, 0.0f, 2.8f, 1.0f);
    b.hasDeconGain = ReadFixedCurve(obj["deconGain"], b.deconGain, 32, false, 0.0f, 1.0f, 1.0f);

    b.fillChunks.clear();
    // Empties what an earlier use of b left behind, whichever mode is read now. Edit() is called
    // only where parts are already stored.
    if (b.scatterParts.Stored()) {
        ResultBlock::ScatterParts& sc = b.scatterParts.Edit();
        sc.sources.clear();
        sc.slices.clear();
        sc.hits.clear();
    }
    b.hasAlloyW = false;
    switch (b.procMode) {
    case ProcMode::Fill: {
        const JsonValue& chunks = obj["fillChunks"];
        if (!chunks.IsArray())
            break;
        b.fillChunks.reserve(chunks.items.size());
        for (const JsonValue& c : chunks.items) {
            ResultBlock::FillChunkInfo chunk;
            chunk.s = IntClamped(c, "s", 0, 0, 1 << 28);
            chunk.l = IntClamped(c, "l", 0, 0, 1 << 28);
            // Read after l because l is its upper limit: with l = 100, a stored x of 150 becomes
            // 100.
            chunk.x = IntClamped(c, "x", 0, 0, chunk.l);
            b.fillChunks.push_back(chunk);
        }
        break;
    }
    case ProcMode::Alloy: {
        b.alloyTilt = Clamped(obj, "alloyTilt", 0.0f, -1.0f, 1.0f, -1.0f);
        b.alloySeed = Int(obj, "alloySeed", 0);
        b.alloyIntLead = Bool(obj, "alloyIntLead", false);
        // Unlike the gain curves above, this one must have exactly 32 values, otherwise hasAlloyW
        // stays false.
        b.hasAlloyW = ReadFixedCurve(obj["alloyW"], b.alloyW, 32, true, 0.0f, 1.0f, 0.5f);
        ResultBlock::AlloySources& parts = b.alloySources.Edit();
        ReadAlloySource(obj["alloyMid"], parts.mid, map);
        ReadAlloySource(obj["alloyHigh"], parts.high, map);
        ReadAlloySource(obj["alloyEnv"], parts.env, map);
        break;
    }
    case ProcMode::Scatter: {
        ResultBlock::ScatterParts& sc = b.scatterParts.Edit();
        sc.lane = IntClamped(obj, "scatterLane", 0, 0, 64);
        const JsonValue& sources = obj["scatterSources"];
        if (sources.IsArray()) {
            // Sources past the limit are dropped, and ReadSimulation then also drops the slices
            // and hits that refer to them.
            const size_t n = sources.items.size() < (size_t)kMaxScatterSources ? sources.items.size()
                                                                                 : (size_t)kMaxScatterSources;
            sc.sources.reserve(n);
            for (size_t i = 0; i < n; i++) {
                const JsonValue& s = sources.items[i];
                ScatterSource src;
                src.filepath = MapPath(map, Text(s, "filepath"));
                src.name = Text(s, "name");
                src.fileId = IdOrAcquired(Text(s, "fileId"), src.filepath);
                sc.sources.push_back(std::move(src));
            }
        }
        // Comes after the sources are filled, since every slice and hit is checked against their
        // number.
        ReadSimulation(obj, sc);
        break;
    }
    default: break;
    }
    // A layer read from a document starts without a history.
    b.history.clear();
    b.historyPos = -1;
}

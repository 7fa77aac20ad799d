/*
 * Converts recipes and chains between their structs and JSON text. A writer opens the document
 * with a shared header, adds its keys and closes it with RecipeFilesFinish; a reader parses the
 * whole text, takes each field with a fallback and then resolves the pinned files. Reading has
 * side effects: it hands ids, hashes and sizes to the global file resolver, which the writers and
 * PresetPinsFingerprinted later ask for them. A chain event holds a whole EventPreset, so both
 * formats share the field, clip, pin list and scatter helpers, and a change to one of those
 * changes both.
 */
#include "documents/presets/RecipeFiles.h"

#include "documents/EventFields.h"
#include "documents/JsonRead.h"
#include "documents/PresetPlacing.h"
#include "documents/ProjectFile.h"
#include "documents/ShareableFields.h"
#include "model/FileResolver.h"
#include "model/JsonValue.h"
#include "model/JsonWriter.h"
#include "model/KnownLocations.h"
#include "platform/Files.h"
#include "platform/NumConv.h"
#include "platform/NumText.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string_view>

namespace {

// Written into each file. A file with a higher number is still loaded, after a message on stderr.
constexpr int kRecipeFormatVersion = 1;

// [SECTION] writing

std::string RecipeFilesHashText(uint64_t hash) { return Num::CFormat("%016llx", (unsigned long long)hash); }
// Hash and size travel as text because JSON numbers are read as doubles here, which hold whole
// numbers exactly only up to 2^53.
std::string RecipeFilesSizeText(uint64_t size) { return Num::CFormat("%llu", (unsigned long long)size); }

// The header every file opens with; the document's first line feed goes.
void RecipeFilesHeader(JsonWriter& w, const char* format, std::string_view name)
{
    // Leaves the object open, so the keys a builder writes next land beside these.
    // RecipeFilesFinish closes it.
    w.BeginObject();
    w.Key("format");
    w.ValStr(format);
    w.Key("formatVersion");
    w.ValInt(kRecipeFormatVersion);
    w.Key("createdBy");
    w.ValStr(kAppVersionText);
    w.Key("name");
    w.ValStr(name);
}

// Must be the last call on the writer: it closes the header's object and moves the text out.
std::string RecipeFilesFinish(JsonWriter& w)
{
    w.EndObject();
    if (!w.out.empty() && w.out[0] == '\n')
        w.out.erase(0, 1);
    return std::move(w.out);
}

void RecipeFilesFloatList(JsonWriter& w, const char* key, const std::vector<float>& values)
{
    w.Key(key);
    w.BeginArray();
    for (float v : values)
        w.ArrFloat(v);
    w.EndArray();
}

// The clip's pinned file and settings, written only for a Clip with a file.
void RecipeFilesClipKeys(JsonWriter& w, const EventPreset& p, bool withWeight)
{
    w.Key("pinnedFile");
    w.ValStr(ExportFileName(p.pinnedFile));
    if (!p.pinnedFileId.empty()) {
        w.Key("pinnedFileId");
        w.ValStr(p.pinnedFileId);
        FileRef ref;
        // A resolver without a content key for the id leaves both keys out.
        if (GetFileResolver().Lookup(p.pinnedFileId, ref) && ref.hash != 0) {
            w.Key("pinnedFileHash");
            w.ValStr(RecipeFilesHashText(ref.hash));
            w.Key("pinnedFileSize");
            w.ValStr(RecipeFilesSizeText(ref.size));
        }
    }
    w.Key("clipSourceOffset");
    w.ValFloat(p.clipSourceOffset);
    w.Key("clipSourceDuration");
    w.ValFloat(p.clipSourceDuration);
    w.Key("clipFadeIn");
    w.ValFloat(p.clipFadeIn);
    w.Key("clipFadeOut");
    w.ValFloat(p.clipFadeOut);
    // A rate within 0.001 of 1 is left out and comes back as exactly 1 from the reader's fallback:
    // 1.0005 is dropped, 1.01 is written.
    if (std::fabs(p.clipPitchRate - 1.0f) > 0.001f) {
        w.Key("clipPitchRate");
        w.ValFloat(p.clipPitchRate);
    }
    if (p.clipReverse) {
        w.Key("clipReverse");
        w.ValBool(true);
    }
    // A negative weight means unknown. The key is then left out, and the recipe reader's fallback
    // of -1 restores it. Chains pass withWeight as false, and their reader does not look for the
    // key.
    if (withWeight && p.clipWeight >= 0.0f) {
        w.Key("clipWeight");
        w.ValFloat(p.clipWeight);
    }
}

// "pinnedFiles" and, when asked, the three id lists (each id's hash and
// size from the resolver, zeros for an id it does not know).
void RecipeFilesPinLists(JsonWriter& w, const EventPreset& p, bool idLists)
{
    w.Key("pinnedFiles");
    w.BeginArray();
    for (const std::string& f : p.pinnedFiles)
        w.ArrStr(ExportFileName(f));
    w.EndArray();
    if (!idLists)
        return;
    // One entry per id, so the hash and size lists match the id list by index. That is why an
    // unknown id still gets its zeros here, while the single clip can simply leave the keys out.
    std::vector<FileRef> refs(p.pinnedFileIds.size());
    for (size_t i = 0; i < refs.size(); i++)
        if (!GetFileResolver().Lookup(p.pinnedFileIds[i], refs[i]))
            refs[i] = FileRef();
    w.Key("pinnedFileIds");
    w.BeginArray();
    for (const std::string& id : p.pinnedFileIds)
        w.ArrStr(id);
    w.EndArray();
    w.Key("pinnedFileHashes");
    w.BeginArray();
    for (const FileRef& r : refs)
        w.ArrStr(RecipeFilesHashText(r.hash));
    w.EndArray();
    w.Key("pinnedFileSizes");
    w.BeginArray();
    for (const FileRef& r : refs)
        w.ArrStr(RecipeFilesSizeText(r.size));
    w.EndArray();
}

void RecipeFilesBedLists(JsonWriter& w, const EventPreset& p)
{
    // Each list is left out on its own when empty, and the reader then leaves that field empty as
    // well.
    if (!p.bedLayerLoop.empty()) {
        w.Key("bedLayerLoop");
        w.BeginArray();
        for (uint8_t loop : p.bedLayerLoop)
            w.ArrFloat(loop);
        w.EndArray();
    }
    if (!p.bedLayerWeight.empty())
        RecipeFilesFloatList(w, "bedLayerWeight", p.bedLayerWeight);
}

void RecipeFilesFloatKey(JsonWriter& w, const char* key, float v)
{
    w.Key(key);
    w.ValFloat(v);
}

void RecipeFilesIntKey(JsonWriter& w, const char* key, int64_t v)
{
    w.Key(key);
    w.ValInt(v);
}

// [SECTION] reading

// Hex digits from the start of the text; 0 when it starts with none.
uint64_t RecipeFilesHexValue(const std::string& text)
{
    uint64_t v = 0;
    for (char c : text) {
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            break;
        // Each digit moves the earlier ones up four bits: "2a" gives 2, then 2 * 16 + 10 = 42.
        // Past sixteen digits the first ones drop off the top.
        v = (v << 4) | (uint64_t)d;
    }
    return v;
}

// Decimal digits from the start of the text ("12ab" is 12, "ab" is 0);
// saturates rather than wraps.
uint64_t RecipeFilesDecimalValue(const std::string& text)
{
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            break;
        const uint64_t d = (uint64_t)(c - '0');
        // The test runs before the multiplication, which could wrap. UINT64_MAX ends in 5, so
        // after 1844674407370955161 a digit 5 still fits and a 6 saturates. Once saturated, the
        // value stays there whatever digits follow.
        v = v > (UINT64_MAX - d) / 10 ? UINT64_MAX : v * 10 + d;
    }
    return v;
}

// The string of an array element; empty for anything else.
const std::string& RecipeFilesItemText(const JsonValue& list, size_t i)
{
    // Static, because the function returns a reference that must outlive the call.
    static const std::string s_empty;
    return i < list.items.size() ? list.items[i].TextOr(s_empty) : s_empty;
}

// Asks about presence only: a key whose value is null or of an unexpected type counts too.
bool RecipeFilesHasKey(const JsonValue& o, std::string_view key)
{
    for (const auto& m : o.members)
        if (m.first == key)
            return true;
    return false;
}

// "formatVersion" wins when it is a number, then the older key "version". The result 0 means that
// the file gives neither as a number.
int RecipeFilesVersion(const JsonValue& doc)
{
    const JsonValue& v = doc["formatVersion"];
    if (v.IsNumber())
        return Num::ToInt<int32_t>(v.number);
    const JsonValue& old = doc["version"];
    return old.IsNumber() ? Num::ToInt<int32_t>(old.number) : 0;
}

// N comes from the field itself, so a char array in the structs can be resized without a change at
// the calls.
template <size_t N>
void RecipeFilesTextInto(char (&dst)[N], const JsonValue& obj, const char* key)
{
    JsonRead::TextInto(dst, JsonRead::Text(obj, key));
}

// The settings a recipe file and a chain event share (steps 3 to 7 of the
// reading): everything but the name, the pinned files and the curves.
void RecipeFilesCommonFields(const JsonValue& o, EventPreset& p)
{
    RecipeFilesTextInto(p.keywords, o, "keywords");
    // A missing shape reads as the value 1. A number outside 0 to kShapeCount - 1, as a newer
    // build might write, becomes Spot, so the cast does not produce a value outside the known
    // shapes.
    const int32_t shape = JsonRead::Int(o, "shape", 1);
    p.shape = shape >= 0 && shape < kShapeCount ? (ShapeType)shape : ShapeType::Spot;
    p.intensityMode = (IntensityMode)JsonRead::IntClamped(o, "intensityMode", 0, 0, 2);
    p.duration = JsonRead::NumF(o, "duration", 2.0f);
    // Needs the duration first, since its fallback is half of it: a file with duration 3 and no
    // sync offset gets 1.5, and one with neither gets 1.
    p.syncOffset = JsonRead::NumF(o, "syncOffset", p.duration * 0.5f);
    p.spread = JsonRead::NumF(o, "spread", 0.3f);
    p.weightCenter = JsonRead::NumF(o, "weightCenter", 0.5f);
    p.intensityScale = JsonRead::NumF(o, "intensityScale", 1.0f);
    p.weightOffset = JsonRead::NumF(o, "weightOffset", 0.0f);
    p.alloyMorph = JsonRead::NumF(o, "alloyMorph", 0.35f);
    p.pitchVariation = JsonRead::Clamped(o, "pitchVariation", 0.0f, 0.0f, 1.0f, 0.0f);
    p.reverbSend = JsonRead::NumF(o, "reverbSend", -1.0f);
    p.gain = JsonRead::NumF(o, "gain", 1.0f);
    p.fillLayers = JsonRead::IntClamped(o, "fillLayers", 0, 0, 24);
    p.groupOverride = JsonRead::Int(o, "groupOverride", -1);
    p.weightAny = JsonRead::Bool(o, "weightAny", false);
    ScatterFromJson(o, p);
    // Only the sign of a number counts: 5 becomes 1, -3 becomes -1 and 0 stays 0. Without a number
    // the boolean "stereo" decides, and a file with neither key ends at -1.
    const JsonValue& fmt = o["fmtOverride"];
    if (fmt.IsNumber()) {
        const int32_t t = Num::ToInt<int32_t>(fmt.number);
        p.fmtOverride = (int8_t)(t > 0 ? 1 : (t < 0 ? -1 : 0));
    } else {
        p.fmtOverride = JsonRead::Bool(o, "stereo", false) ? 1 : -1;
    }
}

// The clip's pinned file and settings (step 9). legacy reads the older
// "place..." keys and "clipWeight", which chain events never carried.
void RecipeFilesClipFields(const JsonValue& o, EventPreset& p, bool legacy, bool& folders)
{
    // Cut before anything else, so the id is acquired for a text that fits the field with its
    // terminator.
    std::string path = JsonRead::Text(o, "pinnedFile");
    if (path.size() > sizeof(p.pinnedFile) - 1)
        path.resize(sizeof(p.pinnedFile) - 1);
    // Tested before the path is resolved, because the flag describes the text in the file and
    // ResolveExportedPathsIn may replace it. The flag is only ever raised, so one call cannot undo
    // what an earlier pin or event found.
    folders = folders || IsAbsolutePathStr(path);
    std::string id = JsonRead::Text(o, "pinnedFileId");
    FileResolver& resolver = GetFileResolver();
    if (id.empty() && !path.empty())
        id = resolver.Acquire(path).id;
    // Decided by the presence of the hash key, since the writer leaves hash and size out when the
    // resolver had none. It comes before ResolveExportedPathsIn, so the resolver has been given
    // the file's hash and size by the time the path is looked for.
    if (!id.empty() && RecipeFilesHasKey(o, "pinnedFileHash")) {
        FileRef ref;
        ref.id = id;
        ref.path = path;
        ref.hash = RecipeFilesHexValue(JsonRead::Text(o, "pinnedFileHash"));
        ref.size = RecipeFilesDecimalValue(JsonRead::Text(o, "pinnedFileSize"));
        resolver.RegisterKnown(ref);
    }
    ResolveExportedPathsIn(path, id);
    JsonRead::TextInto(p.pinnedFile, path);
    p.pinnedFileId = id;
    // The current key wins if it is a number; otherwise a recipe tries the older key. With only
    // "placeFadeIn": 0.2 a recipe gets 0.2, while a chain event gets the fallback -1.
    auto number = [&](const char* key, const char* older, float missing) {
        const JsonValue& v = o[key];
        if (v.IsNumber())
            return (float)v.number;
        return legacy ? JsonRead::NumF(o, older, missing) : missing;
    };
    p.clipSourceOffset = number("clipSourceOffset", "placeSourceOffset", 0.0f);
    p.clipSourceDuration = number("clipSourceDuration", "placeSourceDuration", 0.0f);
    p.clipFadeIn = number("clipFadeIn", "placeFadeIn", -1.0f);
    p.clipFadeOut = number("clipFadeOut", "placeFadeOut", -1.0f);
    p.clipPitchRate = JsonRead::NumF(o, "clipPitchRate", 1.0f);
    p.clipReverse = JsonRead::Bool(o, "clipReverse", false);
    // A chain event keeps the struct's default weight, as its writer stores none.
    if (legacy)
        p.clipWeight = JsonRead::NumF(o, "clipWeight", -1.0f);
}

// The pinned lists (step 11) and the bed lists (step 12). acquire fills an
// empty id from the file when it can be read (recipes; chains keep it empty).
void RecipeFilesPinnedLists(const JsonValue& o, EventPreset& p, bool acquire, bool& folders)
{
    const JsonValue& files = o["pinnedFiles"];
    for (const JsonValue& f : files.items)
        if (f.IsString() && !f.text.empty())
            p.pinnedFiles.push_back(f.text);
    const JsonValue& ids = o["pinnedFileIds"];
    const size_t n = p.pinnedFiles.size();
    for (size_t i = 0; i < n && i < ids.items.size(); i++)
        p.pinnedFileIds.push_back(RecipeFilesItemText(ids, i));
    // Pads with empty ids, so the loops below can index both lists up to n. Three files with one
    // id give that id and two empty ones.
    p.pinnedFileIds.resize(n);
    FileResolver& resolver = GetFileResolver();
    const JsonValue& hashes = o["pinnedFileHashes"];
    const JsonValue& sizes = o["pinnedFileSizes"];
    for (size_t i = 0; i < n; i++) {
        if (p.pinnedFileIds[i].empty() && acquire)
            p.pinnedFileIds[i] = resolver.Acquire(p.pinnedFiles[i]).id;
        // Without an id there is nothing to register the file under. This happens to chain pins,
        // whose ids are not acquired here.
        if (p.pinnedFileIds[i].empty())
            continue;
        FileRef ref;
        ref.id = p.pinnedFileIds[i];
        ref.path = p.pinnedFiles[i];
        // A missing or non-text entry reads as empty text and so as 0, the same value the writer
        // stores for an id the resolver does not know.
        ref.hash = RecipeFilesHexValue(RecipeFilesItemText(hashes, i));
        ref.size = RecipeFilesDecimalValue(RecipeFilesItemText(sizes, i));
        resolver.RegisterKnown(ref);
    }
    // A second loop, so that every id of the list has been registered before the first path is
    // resolved. The folder test again comes before the path may change.
    for (size_t i = 0; i < n; i++) {
        folders = folders || IsAbsolutePathStr(p.pinnedFiles[i]);
        ResolveExportedPathsIn(p.pinnedFiles[i], p.pinnedFileIds[i]);
    }

    const JsonValue& loops = o["bedLayerLoop"];
    // Entries past the number of pinned files are ignored, and a shorter list is not padded. A
    // number such as 2 becomes 1; an entry that is not a number becomes 0.
    for (size_t i = 0; i < loops.items.size() && i < n; i++) {
        const JsonValue& v = loops.items[i];
        p.bedLayerLoop.push_back(v.IsNumber() && Num::ToInt<int64_t>(v.number) != 0 ? 1 : 0);
    }
    const JsonValue& weights = o["bedLayerWeight"];
    // Examples: 0.8 stays, 1.7 becomes 1, -0.2 becomes -1 and NaN becomes 0. NaN must be tested
    // first: it fails both comparisons, and std::min(NaN, 1.0) would hand it on. Like the loops,
    // the list is cut at the number of pinned files but not padded.
    for (size_t i = 0; i < weights.items.size() && i < n; i++) {
        const JsonValue& v = weights.items[i];
        float w = -1.0f; // a weight the file does not give is unknown
        if (v.IsNumber()) {
            // 0.5 was what older builds stored for "not analysed".
            if (std::isnan(v.number))
                w = 0.0f;
            else if (v.number < 0.0 || v.number == 0.5)
                w = -1.0f;
            else
                w = (float)std::min(v.number, 1.0);
        }
        p.bedLayerWeight.push_back(w);
    }
}

void RecipeFilesNewerMessage(const char* what, const std::string& path, int version)
{
    if (version > kRecipeFormatVersion)
        std::fprintf(stderr, "%s '%s' was saved by a newer version (format %d, this build supports %d). Loading what we can.\n",
                     what, path.c_str(), version, kRecipeFormatVersion);
}

// One (path, id) pair of PresetPinsFingerprinted.
bool RecipeFilesPinKnown(const std::string& path, const std::string& id)
{
    // With no path there is no pin to lose, so the answer is true; a path without an id can never
    // be matched by content, so it is false. This is not a pure test, since the Relink below can
    // change what the resolver holds.
    if (path.empty())
        return true;
    if (id.empty())
        return false;
    FileResolver& resolver = GetFileResolver();
    FileRef ref;
    if (resolver.Lookup(id, ref) && ref.hash != 0)
        return true;
    // An id without a content key may adopt the file the old text named, if
    // it is still there; Relink refuses a file of other content.
    if (!IsAbsolutePathStr(path) || resolver.Relink(id, path) != FileResolver::kRelinkDone)
        return false;
    // A finished relink does not by itself show that a content key exists, so the hash is looked
    // up again.
    FileRef again;
    return resolver.Lookup(id, again) && again.hash != 0;
}

} // namespace

// [SECTION] shared pieces

bool IsAbsolutePathStr(const std::string& text) { return !text.empty() && text[0] == '/'; }

// Writes every scatter key, whatever its value. The reader relies on this: "scatterSwarmFloat" is
// how it tells a file with two floats from one with a single float.
void ScatterToJson(JsonWriter& w, const EventPreset& p)
{
    RecipeFilesFloatKey(w, "scatterDensity", p.scatterDensity);
    RecipeFilesFloatKey(w, "scatterThrow", p.scatterThrow);
    RecipeFilesFloatKey(w, "scatterBounce", p.scatterBounce);
    RecipeFilesFloatKey(w, "scatterFloat", p.scatterFloat);
    RecipeFilesFloatKey(w, "scatterSwarmFloat", p.scatterSwarmFloat);
    RecipeFilesFloatKey(w, "scatterWidth", p.scatterWidth);
    RecipeFilesFloatKey(w, "scatterLength", p.scatterLength);
    RecipeFilesIntKey(w, "scatterVoice", p.scatterVoice);
    RecipeFilesIntKey(w, "scatterSounds", p.scatterSounds);
    RecipeFilesFloatKey(w, "scatterRhythm", p.scatterRhythm);
    RecipeFilesFloatKey(w, "scatterLife", p.scatterLife);
    RecipeFilesFloatKey(w, "scatterSpeed", p.scatterSpeed);
    RecipeFilesIntKey(w, "scatterAttack", p.scatterAttack);
}

void ScatterFromJson(const JsonValue& o, EventPreset& p)
{
    p.scatterDensity = JsonRead::Clamped(o, "scatterDensity", 20.0f, 1.0f, 1000.0f, 1.0f);
    p.scatterThrow = JsonRead::Clamped(o, "scatterThrow", 1.0f, 0.0f, 1.0f, 0.0f);
    p.scatterBounce = JsonRead::Clamped(o, "scatterBounce", 0.0f, 0.0f, 0.9f, 0.0f);
    p.scatterWidth = JsonRead::Clamped(o, "scatterWidth", 0.7f, 0.0f, 1.0f, 0.0f);
    p.scatterLength = JsonRead::Clamped(o, "scatterLength", 0.5f, 0.02f, 4.0f, 0.02f);
    // Read before the two floats, because the fallback for older files depends on it.
    p.scatterVoice = JsonRead::Int(o, "scatterVoice", 0) > 0 ? 1 : 0;
    p.scatterSounds = JsonRead::IntClamped(o, "scatterSounds", 0, 0, 12);
    p.scatterRhythm = JsonRead::Clamped(o, "scatterRhythm", 0.0f, 0.0f, 1.0f, 0.0f);
    p.scatterLife = JsonRead::Clamped(o, "scatterLife", 0.5f, 0.0f, 1.0f, 0.0f);
    p.scatterSpeed = JsonRead::Clamped(o, "scatterSpeed", 0.5f, 0.0f, 1.0f, 0.0f);
    p.scatterAttack = JsonRead::IntClamped(o, "scatterAttack", 0, 0, 2);
    // Older files kept one float for whichever voice the recipe had.
    const double f = JsonRead::Number(o, "scatterFloat", -1.0);
    // A non-negative swarm float means that the file gives both values. Otherwise the single float
    // goes to the recipe's own voice and the other takes its default: 0.4 with voice 1 gives 0 and
    // 0.4, with voice 0 it gives 0.4 and 1. A missing or negative single float becomes 1 for voice
    // 1 and 0 for voice 0. Results are capped at 1.
    const JsonValue& s = o["scatterSwarmFloat"];
    if (s.IsNumber() && s.number >= 0.0) {
        p.scatterFloat = (float)std::min(1.0, f >= 0.0 ? f : 0.0);
        p.scatterSwarmFloat = (float)std::min(1.0, s.number);
    } else if (p.scatterVoice == 1) {
        p.scatterFloat = 0.0f;
        p.scatterSwarmFloat = (float)std::min(1.0, f >= 0.0 ? f : 1.0);
    } else {
        p.scatterFloat = (float)std::min(1.0, f >= 0.0 ? f : 0.0);
        p.scatterSwarmFloat = 1.0f;
    }
}

// [SECTION] recipe files

std::string ReadPresetText(const std::string& path)
{
    // A FIFO or device in the folder would block the refresh; an oversized
    // file is not ours.
    std::string text;
    // The type test has to come first, so that a FIFO is never opened. Failure returns empty text,
    // which a caller cannot tell from an empty file.
    if (!Files::IsRegularFile(path) || !Files::ReadFile(path, text, kPresetTextMaxBytes))
        return std::string();
    return text;
}

std::string BuildEventPresetJSON(const EventPreset& p)
{
    JsonWriter w;
    RecipeFilesHeader(w, "TarnwellRecipe", JsonRead::FieldText(p.name));
    w.Key("keywords");
    w.ValStr(JsonRead::FieldText(p.keywords));
    RecipeFilesIntKey(w, "shape", (int)p.shape);
    RecipeFilesIntKey(w, "intensityMode", (int)p.intensityMode);
    RecipeFilesFloatKey(w, "duration", p.duration);
    RecipeFilesFloatKey(w, "syncOffset", p.syncOffset);
    RecipeFilesFloatKey(w, "spread", p.spread);
    RecipeFilesFloatKey(w, "weightCenter", p.weightCenter);
    RecipeFilesFloatKey(w, "intensityScale", p.intensityScale);
    RecipeFilesFloatKey(w, "weightOffset", p.weightOffset);
    // Left out when false, which is also the reader's fallback. The same holds for pitchVariation
    // below: 0.0005 is dropped and reads back as 0.
    if (p.weightAny) {
        w.Key("weightAny");
        w.ValBool(true);
    }
    RecipeFilesFloatKey(w, "alloyMorph", p.alloyMorph);
    if (p.pitchVariation > 0.001f)
        RecipeFilesFloatKey(w, "pitchVariation", p.pitchVariation);
    RecipeFilesFloatKey(w, "reverbSend", p.reverbSend);
    RecipeFilesIntKey(w, "fillLayers", p.fillLayers);
    ScatterToJson(w, p);
    RecipeFilesIntKey(w, "groupOverride", p.groupOverride);
    RecipeFilesIntKey(w, "fmtOverride", p.fmtOverride);
    // Both conditions count, so a pinned file left over from a time when the recipe was a Clip is
    // not saved with another shape.
    if (p.shape == ShapeType::Clip && p.pinnedFile[0])
        RecipeFilesClipKeys(w, p, true);
    if (p.libFilter[0]) {
        w.Key("libFilter");
        w.ValStr(JsonRead::FieldText(p.libFilter));
    }
    // Recipes keep the lists for any shape. Without ids the three id lists are left out, and the
    // reader acquires ids from the files. The bed lists are written only beside files, because the
    // reader cuts them at the number of pinned files.
    if (!p.pinnedFiles.empty()) {
        RecipeFilesPinLists(w, p, !p.pinnedFileIds.empty());
        RecipeFilesBedLists(w, p);
    }
    WriteCurve(w, "weight", p.weight, false);
    WriteCurve(w, "intensity", p.intensity, false);
    return RecipeFilesFinish(w);
}

// Both out pointers may be null. Each field has a fallback, so a document that lacks keys still
// gives a usable recipe of defaults instead of an error.
EventPreset ParseEventPresetText(const std::string& text, const std::string& path, bool* pinsHaveFolders,
                                 int* fileVersion)
{
    EventPreset p;
    p.sourcePath = path;
    const JsonValue doc = ParseJsonDocument(text);
    const int version = RecipeFilesVersion(doc);
    RecipeFilesNewerMessage("Recipe", path, version);
    RecipeFilesTextInto(p.name, doc, "name");
    RecipeFilesCommonFields(doc, p);
    if (fileVersion)
        *fileVersion = version;
    bool folders = false;
    // The shape was set by RecipeFilesCommonFields, so that call has to stay above this test.
    if (p.shape == ShapeType::Clip)
        RecipeFilesClipFields(doc, p, true, folders);
    RecipeFilesTextInto(p.libFilter, doc, "libFilter");
    RecipeFilesPinnedLists(doc, p, true, folders);
    ReadCurve(doc["weight"], p.weight);
    ReadCurve(doc["intensity"], p.intensity);
    // Set last, when both the clip and the pinned lists have had their chance to raise the flag.
    if (pinsHaveFolders)
        *pinsHaveFolders = folders;
    return p;
}

// Stops at the first pin without a content key, so later pins are then neither checked nor
// relinked. The single clip counts only for the Clip shape, as the writer saves it for no other; a
// recipe without pins passes.
bool PresetPinsFingerprinted(const EventPreset& p)
{
    if (p.shape == ShapeType::Clip && !RecipeFilesPinKnown(p.pinnedFile, p.pinnedFileId))
        return false;
    static const std::string s_noId;
    for (size_t i = 0; i < p.pinnedFiles.size(); i++)
        if (!RecipeFilesPinKnown(p.pinnedFiles[i], i < p.pinnedFileIds.size() ? p.pinnedFileIds[i] : s_noId))
            return false;
    return true;
}

// The clip's id comes first, then those of the list in order. The shape is not considered, and an
// id used twice appears twice.
std::vector<std::string> PresetPinIds(const EventPreset& p)
{
    std::vector<std::string> ids;
    if (!p.pinnedFileId.empty())
        ids.push_back(p.pinnedFileId);
    for (const std::string& id : p.pinnedFileIds)
        if (!id.empty())
            ids.push_back(id);
    return ids;
}

// [SECTION] chain files

std::string BuildGroupPresetJSON(const char* name, const std::vector<GroupPresetEvent>& events)
{
    JsonWriter w;
    RecipeFilesHeader(w, "TarnwellChain", name ? std::string_view(name) : std::string_view());
    // "[" stays on the key's line and each event opens on a line of its own.
    w.Key("events");
    // Opens the array by hand. EndArray closes it below, so the depth must rise here to balance,
    // and needComma is cleared so that no comma precedes the first event.
    w.out += '[';
    w.depth++;
    w.needComma = false;
    for (const GroupPresetEvent& ce : events) {
        const EventPreset& p = ce.preset;
        w.BeginObject();
        // Both times come from the chain event. The preset's own syncOffset is not written, and
        // the reader sets it to 0.
        RecipeFilesFloatKey(w, "relTime", ce.relTime);
        RecipeFilesFloatKey(w, "syncOffset", ce.syncOffset);
        w.Key("keywords");
        w.ValStr(JsonRead::FieldText(p.keywords));
        RecipeFilesIntKey(w, "shape", (int)p.shape);
        RecipeFilesIntKey(w, "intensityMode", (int)p.intensityMode);
        RecipeFilesFloatKey(w, "duration", p.duration);
        RecipeFilesFloatKey(w, "spread", p.spread);
        RecipeFilesFloatKey(w, "weightCenter", p.weightCenter);
        RecipeFilesFloatKey(w, "intensityScale", p.intensityScale);
        RecipeFilesFloatKey(w, "weightOffset", p.weightOffset);
        RecipeFilesFloatKey(w, "alloyMorph", p.alloyMorph);
        if (p.pitchVariation > 0.001f)
            RecipeFilesFloatKey(w, "pitchVariation", p.pitchVariation);
        RecipeFilesFloatKey(w, "reverbSend", p.reverbSend);
        RecipeFilesFloatKey(w, "gain", p.gain);
        RecipeFilesIntKey(w, "fillLayers", p.fillLayers);
        ScatterToJson(w, p);
        RecipeFilesIntKey(w, "groupOverride", p.groupOverride);
        RecipeFilesIntKey(w, "fmtOverride", p.fmtOverride);
        w.Key("hero");
        w.ValBool(ce.hero);
        // Taken from the chain event and not from its preset; on reading, both get the same value.
        if (ce.weightAny) {
            w.Key("weightAny");
            w.ValBool(true);
        }
        w.Key("alloy");
        w.ValBool(ce.alloy);
        if (p.shape == ShapeType::Clip && p.pinnedFile[0])
            RecipeFilesClipKeys(w, p, false);
        // Unlike recipes, only a Bed stores the lists here, and the id lists are written even when
        // no ids are held. The reader has the same Bed test and pads missing ids with empty ones
        // instead of acquiring them.
        if (p.shape == ShapeType::Bed && !p.pinnedFiles.empty()) {
            RecipeFilesPinLists(w, p, true);
            RecipeFilesBedLists(w, p);
        }
        if (p.libFilter[0]) {
            w.Key("libFilter");
            w.ValStr(JsonRead::FieldText(p.libFilter));
        }
        WriteCurve(w, "weight", p.weight, false);
        WriteCurve(w, "intensity", p.intensity, false);
        w.EndObject();
    }
    w.EndArray();
    return RecipeFilesFinish(w);
}

GroupPreset ParseGroupPresetText(const std::string& text, const std::string& path, bool* pinsHaveFolders,
                                 int* fileVersion)
{
    GroupPreset chain;
    chain.sourcePath = path;
    const JsonValue doc = ParseJsonDocument(text);
    const int version = RecipeFilesVersion(doc);
    RecipeFilesNewerMessage("Chain", path, version);
    if (fileVersion)
        *fileVersion = version;
    RecipeFilesTextInto(chain.name, doc, "name");
    // Shared by all events, so one absolute path in one of them marks the whole chain.
    bool folders = false;
    const JsonValue& events = doc["events"];
    // Without an events array the result is a chain with its name and no events.
    if (events.IsArray()) {
        chain.events.reserve(events.items.size());
        for (const JsonValue& o : events.items) {
            GroupPresetEvent ce;
            EventPreset& p = ce.preset;
            ce.relTime = JsonRead::NumF(o, "relTime", 0.0f);
            ce.syncOffset = JsonRead::NumF(o, "syncOffset", 0.0f);
            // Also reads "syncOffset" into the preset, since the key has the same name in both
            // formats; the value is reset just below. It must run before weightAny is copied and
            // the shape is tested.
            RecipeFilesCommonFields(o, p);
            // The event's own sync offset is the one used; the recipe's stays.
            p.syncOffset = 0.0f;
            ce.hero = JsonRead::Bool(o, "hero", false);
            ce.weightAny = p.weightAny;
            ce.alloy = JsonRead::Bool(o, "alloy", false);
            // The shape selects what is read, matching the writer: lists for a Bed, the single
            // file for a Clip. Pin keys under another shape are ignored.
            if (p.shape == ShapeType::Bed)
                RecipeFilesPinnedLists(o, p, false, folders);
            if (p.shape == ShapeType::Clip)
                RecipeFilesClipFields(o, p, false, folders);
            RecipeFilesTextInto(p.libFilter, o, "libFilter");
            ReadCurve(o["weight"], p.weight);
            ReadCurve(o["intensity"], p.intensity);
            chain.events.push_back(std::move(ce));
        }
    }
    if (pinsHaveFolders)
        *pinsHaveFolders = folders;
    return chain;
}

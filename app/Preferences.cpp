/*
 * Turns the settings held in ui, eng, mixer and some globals into "key=value" lines and back. One
 * table drives both directions: BuildText walks it in order, printing plain rows from the field
 * they point at and handing Custom rows to WriteCustom; LoadText cuts text into lines, and
 * ReadLine sets a plain field or passes the key to ReadCustom. FinishLoad has to follow the last
 * line, because it settles what depends on several lines or on live state, such as the update
 * notice, audio device and libraries. SavePrefs and LoadPrefs add the file handling around this.
 */
#include "app/Preferences.h"

#include "app/BusTemplateStore.h"
#include "app/Version.h"
#include "audio/cache/AudioMixerState.h"
#include "audio/output/AudioOutput.h"
#include "audio/output/ReverbUnit.h"
#include "dsp/DeconEQSpectrum.h"
#include "dsp/Spatial.h"
#include "export/DeliverySwitches.h"
#include "library/ChannelInterpretation.h"
#include "library/LibPref.h"
#include "library/LibraryState.h"
#include "library/MultiMonoAssembly.h"
#include "model/AtomicWriteFile.h"
#include "model/Engine.h"
#include "model/ShellServices.h"
#include "model/UIState.h"
#include "platform/Files.h"
#include "platform/NumText.h"
#include "platform/UserDirs.h"
#include "ui/widgets/Theme.h"
#include "ui/widgets/WeightColors.h"

#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <unordered_map>

// [SECTION] key table
// One row per key in the order SavePrefs writes them. Plain numbers and
// switches are read and written from the row; Custom rows name keys whose
// writing or reading has its own rule below.

namespace {

// Bool, Int and Float rows are handled by generic code in BuildText and ReadLine; a Custom row has
// no field and must have its own branch in WriteCustom, or it writes nothing.
enum class Kind { Bool, Int, Float, Custom };

struct Key {
    const char* name;
    Kind kind;
    void* field;            // bool*, int32_t* or float*
    const char* format;     // Float: printf format of the value
    // Applied on reading only; writing prints the field as it stands, even when it lies outside
    // this range.
    double lo, hi;          // Int and Float: the read clamp
    // Needed because NaN compares false with both bounds and would slip through the clamp. In the
    // rows below it equals lo.
    double nanTo;           // Float: what NaN reads as
};

// The reverb settings live in the mixer's hand-over; the table reads and
// writes this copy, taken before writing and stored after reading.
ReverbParams s_reverb;
// The bus sends as plain floats for the key table; copied from and to the
// mixer around every read and write, like the reverb settings.
float s_prefSends[AudioMixerState::kMaxBuses] = {};

// What the end of loading needs from the lines read.
struct LoadState {
    // Kept until FinishLoad, which compares them with the libraries already loaded.
    std::vector<LibPref> libraries; // "library" and "libraryEx", in file order
    bool sawRunVersion = false;
    std::string lastRunVersion;
};
// Filled line by line in ReadCustom and emptied again by FinishLoad. It is shared without a lock,
// as are s_reverb and s_prefSends, so loads and saves must not overlap.
LoadState s_load;

Key B(const char* name, bool* f) { return {name, Kind::Bool, f, nullptr, 0, 0, 0}; }
Key I(const char* name, int32_t* f, int lo, int hi) { return {name, Kind::Int, f, nullptr, (double)lo, (double)hi, 0}; }
Key F(const char* name, float* f, const char* fmt, double lo, double hi, double nanTo)
{
    return {name, Kind::Float, f, fmt, lo, hi, nanTo};
}
// Names a row without a field. The name need not be a full key: "chmap.", "tm_" and
// "updateAvailable" each stand for a group of lines whose keys begin with that text.
Key C(const char* name) { return {name, Kind::Custom, nullptr, nullptr, 0, 0, 0}; }

// The table is built on the first call and stays unchanged afterwards, so pointers to its rows
// remain valid; ReadLine's index relies on that. Its rows hold addresses inside ui, eng, mixer and
// the copies above, so those objects must not move.
const std::vector<Key>& Keys()
{
    // Row order is line order in the saved text, and reading acts on lines as they come. For
    // example, fontSizePreset stands before boldFonts, whose reading applies the current preset
    // again. The three reverbSend rows index s_prefSends directly, so kMaxBuses must be at least
    // 3.
    static const std::vector<Key> s_keys = {
        F("handleDuration", &ui.handleDuration, "%.2f", 0.01, 60, 0.01),
        B("handleFullSource", &ui.handleFullSource),
        F("avSyncOffsetMs", &ui.avSyncOffsetMs, "%.2f", -500, 500, -500),
        B("pictureExternal", &ui.pictureOnExternalDisplay),
        C("pictureDisplayId"),
        C("pictureQuality"),
        F("pictureOutputOffsetMs", &ui.pictureOutputOffsetMs, "%.2f", -250, 250, -250),
        C("pictureEngineDisabled"),
        F("fadeInDuration", &ui.fadeInDuration, "%.3f", 0, 30, 0),
        F("fadeOutDuration", &ui.fadeOutDuration, "%.3f", 0, 30, 0),
        B("exportAAFMarkers", &ui.exportAAFMarkers),
        B("exportAAFVolAuto", &ui.exportAAFVolAuto),
        B("exportAAFSourceChannels", &ui.exportAAFSourceChannels),
        B("exportAAFMultichannelTracks", &ui.exportAAFMultichannelTracks),
        B("exportSessionREAPER", &ui.exportSessionREAPER),
        B("exportSessionPTX", &ui.exportSessionPTX),
        B("exportFormatAAF", &ui.exportFormatAAF),
        B("exportFormatWAV", &ui.exportFormatWAV),
        B("exportWavMixdown", &ui.exportWavMixdown),
        B("exportWavStems", &ui.exportWavStems),
        I("exportWavLayout", &ui.exportWavLayout, 0, 3),
        I("exportWavLUFSIndex", &ui.exportWavLUFSIndex, 0, 4),
        C("exportSpatialMode"),
        C("spatialAmount"),
        C("spatialDiffuse"),
        C("audioApi"),
        C("audioDevice"),
        C("audioBufferFrames"),
        I("monitorLayout", &ui.monitorLayout, 0, 2),
        C("monitorBinaural"),
        F("monitorGain", &mixer.monitorGain, "%.4f", 0, 10, 0),
        F("previewTrimDb", &mixer.previewTrimDb, "%.2f", -24, 12, -24),
        C("chmap."),
        B("exportWavTracks", &ui.exportWavTracks),
        B("exportWavClips", &ui.exportWavClips),
        B("exportReverbStem", &ui.exportReverbStem),
        I("varCount", &ui.varCount, 1, 999),
        C("varChannels"),
        C("varSampleRate"),
        C("varBitDepth"),
        B("varReverb", &ui.varReverb),
        B("varLoop", &ui.varLoop),
        B("varShowAdvanced", &ui.varShowAdvanced),
        C("varNameStyle"),
        B("varNormalize", &ui.varNormalize),
        I("varNormalizeDb", &ui.varNormalizeDb, -24, 0),
        C("projectSampleRate"),
        C("maxEventDuration"),
        B("protectSilence", &ui.protectSilence),
        B("chainsImportAsGroup", &ui.chainsImportAsGroup),
        B("embedPrintToken", &ui.embedPrintToken),
        B("writeProvenanceFile", &ui.writeProvenanceFile),
        C("confidentialDelivery"),
        C("extendShortSources"),
        C("channelOrderFallback"),
        B("showSpectralHeatmap", &ui.showSpectralHeatmap),
        I("scaleType", &eng.scaleType, 0, 16),
        I("scaleRoot", &eng.scaleRoot, 0, 11),
        I("pitchShiftProb", &eng.pitchShiftProb, 0, 100),
        I("freqShiftIntensity", &eng.freqShiftIntensity, 0, 100),
        I("reverseProb", &eng.reverseProb, 0, 100),
        C("fontSizePreset"),
        B("fontSizeAuto", &ui.fontSizeAuto),
        C("interfaceSizePct"),
        C("boldFonts"),
        C("theme"),
        B("colorByWeight", &ui.colorByWeight),
        B("showAdvancedInspector", &ui.showAdvancedInspector),
        I("lastIntensityMode", &ui.lastIntensityMode, 0, 2),
        B("autoSaveEnabled", &ui.autoSaveEnabled),
        B("audioFocusLatched", &ui.audioFocusLatched),
        B("systemFileDialogs", &ui.systemFileDialogs),
        C("autoSaveInterval"),
        C("weightColorLow"),
        C("weightColorMid"),
        C("weightColorHigh"),
        B("reverbEnabled", &s_reverb.enabled),
        F("reverbSize", &s_reverb.size, "%.3f", 0, 1, 0),
        F("reverbDecay", &s_reverb.decay, "%.3f", 0, 1, 0),
        F("reverbDamping", &s_reverb.damping, "%.3f", 0, 1, 0),
        F("reverbPreDelay", &s_reverb.preDelay, "%.4f", 0, 0.2, 0),
        F("reverbDiffusion", &s_reverb.diffusion, "%.3f", 0, 1, 0),
        F("reverbModulation", &s_reverb.modulation, "%.3f", 0, 1, 0),
        F("reverbMacro", &mixer.reverbMacro, "%.3f", 0, 1, 0),
        F("reverbSend0", &s_prefSends[0], "%.3f", 0, 1, 0),
        F("reverbSend1", &s_prefSends[1], "%.3f", 0, 1, 0),
        F("reverbSend2", &s_prefSends[2], "%.3f", 0, 1, 0),
        C("tm_"),
        B("showLauncherOnStartup", &ui.showLauncherOnStartup),
        B("updateCheckEnabled", &ui.updateCheckEnabled),
        C("dismissedUpdateVersion"),
        C("lastUpdateCheck"),
        C("lastRunVersion"),
        C("updateAvailable"),
        C("recentProject"),
        C("libraryEx"),
    };
    return s_keys;
}

// [SECTION] number and text rules

// The leading decimal integer of text as atoi reads it (0 when there is none),
// saturated instead of overflowing.
long long LeadingInt(const char* s)
{
    while (*s == ' ' || *s == '\t' || *s == '\n' || *s == '\v' || *s == '\f' || *s == '\r')
        s++;
    // The sign is consumed here and applied at the end, so negative numbers saturate at -kMax.
    bool neg = false;
    if (*s == '+' || *s == '-')
        neg = *s++ == '-';
    long long v = 0;
    constexpr long long kMax = std::numeric_limits<long long>::max();
    for (; *s >= '0' && *s <= '9'; s++) {
        const int d = *s - '0';
        // Tests before multiplying, so the sum can't overflow. kMax ends in 807: with v at
        // 922337203685477580, a next digit of 7 still fits exactly, while an 8 gives kMax. Once
        // there, further digits leave it at kMax.
        v = v > (kMax - d) / 10 ? kMax : v * 10 + d;
    }
    return neg ? -v : v;
}

// Narrows by saturating rather than by dropping high bits: "3000000000" reads as 2147483647, not
// as a negative number.
int32_t LeadingInt32(const char* s)
{
    const long long v = LeadingInt(s);
    return v < INT32_MIN ? INT32_MIN : v > INT32_MAX ? INT32_MAX : (int32_t)v;
}

// The leading number as atof reads it ("nan" and "inf" included); 0 when none.
double LeadingDouble(const char* s) { return Num::StrToD(s, nullptr); }

// Clamps in double before narrowing, so "inf" becomes hi and "-inf" becomes lo. NaN is caught
// first, as neither comparison would stop it.
float ReadFloat(const char* s, double lo, double hi, double nanTo)
{
    const double v = LeadingDouble(s);
    if (std::isnan(v)) return (float)nanTo;
    return (float)(v < lo ? lo : v > hi ? hi : v);
}

bool IsOneOf(int32_t v, std::initializer_list<int32_t> allowed)
{
    for (int32_t a : allowed)
        if (v == a)
            return true;
    return false;
}

// Texts from outside (an update notice) never break the line structure.
std::string Flatten(std::string s)
{
    // The cast matters where char is signed: bytes of 128 and up, as in UTF-8 text, would
    // otherwise count as below 32 and be blanked. "2.0\nbeta" becomes "2.0 beta".
    for (char& c : s)
        if ((unsigned char)c < 32 || (unsigned char)c == 127)
            c = ' ';
    return s;
}

// Also false for an empty text, so the caller leaves the whole line out instead of writing a key
// without a value.
bool FitsOnALine(const std::string& s) { return !s.empty() && s.find_first_of("=\n\r") == std::string::npos; }

// "#RRGGBB" in either case; false leaves the colour alone.
bool ReadColour(const char* s, uint32_t& colour)
{
    unsigned r = 0, g = 0, b = 0;
    if (sscanf(s, "#%02x%02x%02x", &r, &g, &b) != 3)
        return false;
    colour = (r & 0xFF) | ((g & 0xFF) << 8) | ((b & 0xFF) << 16) | (255u << 24);
    return true;
}

// The inverse of ReadColour, lowest byte first. Alpha is dropped, so a translucent colour comes
// back opaque.
void WriteColour(std::string& out, const char* key, uint32_t c)
{
    out += Num::CFormat("%s=#%02X%02X%02X\n", key, c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF);
}

// [SECTION] writing

void WriteTrainedModel(std::string& out)
{
    // Without a valid model the single line "tm_valid=0" is written. Loading that clears the flag
    // and leaves the other model fields as they are.
    const VideoTrainedModel& m = ui.trainedModel;
    out += Num::CFormat("tm_valid=%d\n", m.tm_valid ? 1 : 0);
    if (!m.tm_valid)
        return;
    out += Num::CFormat("tm_totalSpots=%d\n", m.tm_totalSpots);
    for (int i = 0; i < 5; i++) out += Num::CFormat("tm_w%d=%.6f\n", i, m.tm_w[i]);
    out += Num::CFormat("tm_defaultCompositeMean=%.6f\n", m.tm_defaultCompositeMean);
    out += Num::CFormat("tm_thresholdScale=%.6f\n", m.tm_thresholdScale);
    out += Num::CFormat("tm_subtleScale=%.6f\n", m.tm_subtleScale);
    out += Num::CFormat("tm_spotCutoff=%.6f\n", m.tm_spotCutoff);
    out += Num::CFormat("tm_gainA=%.6f\n", m.tm_gainA);
    out += Num::CFormat("tm_gainB=%.6f\n", m.tm_gainB);
    out += Num::CFormat("tm_weightBias=%.6f\n", m.tm_weightBias);
    out += Num::CFormat("tm_spotDurScale=%.6f\n", m.tm_spotDurScale);
    out += Num::CFormat("tm_sweepDurScale=%.6f\n", m.tm_sweepDurScale);
    out += Num::CFormat("tm_minGap=%.6f\n", m.tm_minGap);
    out += Num::CFormat("tm_posCount=%d\n", m.tm_posCount);
    for (int i = 0; i < 5; i++) out += Num::CFormat("tm_posMean%d=%.6f\n", i, m.tm_posMean[i]);
    out += Num::CFormat("tm_negCount=%d\n", m.tm_negCount);
    for (int i = 0; i < 5; i++) out += Num::CFormat("tm_negMean%d=%.6f\n", i, m.tm_negMean[i]);
}

// Writes "libraryEx=folder|include|bus", for instance "libraryEx=/sfx|1|2", which ParseLibraryEx
// takes apart. Loaded libraries come first, then the deferred ones, so saving before a scan has
// begun does not lose them.
void WriteLibraries(std::string& out)
{
    auto line = [&](const std::string& folder, bool include, int32_t bus) {
        // A folder name holding a line feed cannot be stored as one line.
        if (folder.empty() || folder.find('\n') != std::string::npos)
            return;
        out += "libraryEx=" + folder + Num::CFormat("|%d|%d\n", include ? 1 : 0, bus);
    };
    for (const SFXLibrary& lib : sfxLib.libraries)
        line(lib.folder, lib.include, lib.bus);
    // Libraries named in the file whose scan has not started yet stay named.
    for (const LibPref& p : g_deferredLibPaths) {
        // A deferred entry whose folder text equals that of a loaded library is skipped, so the
        // loaded library's include and bus are the ones stored. The comparison is exact, including
        // letter case.
        bool loaded = false;
        for (const SFXLibrary& lib : sfxLib.libraries)
            loaded = loaded || lib.folder == p.path;
        if (!loaded)
            line(p.path, p.include, p.bus);
    }
}

// Picks the writing rule by row name. A name without a branch writes nothing and gives no error,
// so a new Custom row needs a branch here and, if it is to be read back, one in ReadCustom.
void WriteCustom(std::string& out, const std::string& key)
{
    if (key == "pictureDisplayId") {
        out += Num::CFormat("pictureDisplayId=%llu\n", (unsigned long long)ui.pictureDisplayId);
    } else if (key == "pictureQuality") {
        out += Num::CFormat("pictureQuality=%d\n", ui.pictureQuality);
    } else if (key == "pictureEngineDisabled") {
        // Written only when set; with no line in the file, loading leaves the flag at its current
        // value.
        if (ui.pictureEngineDisabled)
            out += "pictureEngineDisabled=1\n";
    } else if (key == "exportSpatialMode") {
        const float amount = Spatial::g_amount.load(std::memory_order_relaxed);
        const float diffuse = Spatial::g_diffuse.load(std::memory_order_relaxed);
        // The mode is derived from the live amounts, not from ui.exportSpatialMode. Values up to
        // 0.0001 count as off and diffuse wins: amount 0.5 with diffuse 0 gives 1, any diffuse
        // above the threshold gives 2, and both off gives 0.
        const int mode = (amount <= 0.0001f && diffuse <= 0.0001f) ? 0 : diffuse > 0.0001f ? 2 : 1;
        out += Num::CFormat("exportSpatialMode=%d\n", mode);
    } else if (key == "spatialAmount") {
        out += Num::CFormat("spatialAmount=%.4f\n", Spatial::g_amount.load(std::memory_order_relaxed));
    } else if (key == "spatialDiffuse") {
        out += Num::CFormat("spatialDiffuse=%.4f\n", Spatial::g_diffuse.load(std::memory_order_relaxed));
    } else if (key == "audioApi" || key == "audioDevice") {
        const std::string& v = key == "audioApi" ? ui.audioApi : ui.audioDevice;
        if (FitsOnALine(v))
            out += key + "=" + v + "\n";
    } else if (key == "audioBufferFrames") {
        out += Num::CFormat("audioBufferFrames=%d\n", ui.audioBufferFrames);
    } else if (key == "monitorBinaural") {
        out += Num::CFormat("monitorBinaural=%d\n", mixer.monitorBinaural ? 1 : 0);
    } else if (key == "chmap.") {
        for (const auto& [name, map] : g_audioOutput.monitorChannelMaps) {
            // Reading splits a line at its first '=', so a name holding one would come back cut
            // short, and a line feed would split the entry in two. Such maps are left out.
            if (name.find_first_of("=\n") != std::string::npos)
                continue;
            // Channel numbers are joined by commas in map order, as in "chmap.Name=0,1,3".
            out += "chmap." + name + "=";
            for (size_t i = 0; i < map.size(); i++)
                out += (i ? "," : "") + std::to_string(map[i]);
            out += "\n";
        }
    } else if (key == "varChannels" || key == "varSampleRate" || key == "varBitDepth" || key == "varNameStyle") {
        const int32_t v = key == "varChannels" ? ui.varChannels
                          : key == "varSampleRate" ? ui.varSampleRate
                          : key == "varBitDepth" ? ui.varBitDepth : ui.varNameStyle;
        out += key + Num::CFormat("=%d\n", v);
    } else if (key == "projectSampleRate") {
        out += Num::CFormat("projectSampleRate=%d\n", ui.projectSampleRate);
    } else if (key == "maxEventDuration") {
        // One decimal is kept, so a value of 2.34 comes back as 2.3.
        out += Num::CFormat("maxEventDuration=%.1f\n", eng.maxEventDuration);
    } else if (key == "confidentialDelivery") {
        out += Num::CFormat("confidentialDelivery=%d\n", ui.confidentialDelivery ? 1 : 0);
    } else if (key == "extendShortSources") {
        out += Num::CFormat("extendShortSources=%d\n", ui.extendShortSources ? 1 : 0);
    } else if (key == "channelOrderFallback") {
        out += Num::CFormat("channelOrderFallback=%d\n", Downmix::g_fallbackOrder.load(std::memory_order_relaxed));
    } else if (key == "fontSizePreset") {
        out += Num::CFormat("fontSizePreset=%d\n", ui.fontPreset);
    } else if (key == "interfaceSizePct") {
        out += Num::CFormat("interfaceSizePct=%d\n", ui.interfaceSizePct);
    } else if (key == "boldFonts") {
        out += Num::CFormat("boldFonts=%d\n", ui.boldFonts ? 1 : 0);
    } else if (key == "theme") {
        out += Num::CFormat("theme=%d\n", ClampTheme(g_currentTheme));
    } else if (key == "autoSaveInterval") {
        out += Num::CFormat("autoSaveInterval=%.0f\n", ui.autoSaveInterval);
    } else if (key == "weightColorLow") {
        WriteColour(out, "weightColorLow", g_weightLow);
    } else if (key == "weightColorMid") {
        WriteColour(out, "weightColorMid", g_weightMid);
    } else if (key == "weightColorHigh") {
        WriteColour(out, "weightColorHigh", g_weightHigh);
    } else if (key == "tm_") {
        WriteTrainedModel(out);
    } else if (key == "dismissedUpdateVersion") {
        if (!ui.dismissedUpdateVersion.empty())
            out += "dismissedUpdateVersion=" + Flatten(ui.dismissedUpdateVersion) + "\n";
    } else if (key == "lastUpdateCheck") {
        out += Num::CFormat("lastUpdateCheck=%lld\n", (long long)ui.lastUpdateCheck);
    } else if (key == "lastRunVersion") {
        // Stores the running version, not the one read from the file, so that the next load can
        // tell whether the version has changed.
        out += std::string("lastRunVersion=") + kAppVersion + "\n";
    } else if (key == "updateAvailable") {
        if (!ui.updateInfo)
            return;
        const UIState::UpdateInfo& u = *ui.updateInfo;
        // The version has to come first: reading it starts a fresh notice, which would discard any
        // page, date or note read before it. Notes get one line apiece and keep their order.
        out += "updateAvailableVersion=" + Flatten(u.version) + "\n";
        if (!u.pageUrl.empty()) out += "updateAvailablePageUrl=" + Flatten(u.pageUrl) + "\n";
        if (!u.date.empty()) out += "updateAvailableDate=" + Flatten(u.date) + "\n";
        for (const std::string& note : u.notes)
            out += "updateAvailableNote=" + Flatten(note) + "\n";
    } else if (key == "recentProject") {
        for (size_t i = 0; i < ui.recentProjects.size(); i++) {
            // Applies the same test as reading, so an entry that loading would refuse is not
            // written.
            if (!UIState::IsRecentPathUsable(ui.recentProjects[i])) {
                printf("[SavePrefs] Skipping unusable recent project entry %d\n", (int)i);
                continue;
            }
            out += "recentProject=" + ui.recentProjects[i] + "\n";
        }
    } else if (key == "libraryEx") {
        WriteLibraries(out);
    }
}

// [SECTION] reading

UIState::UpdateInfo& Notice()
{
    if (!ui.updateInfo)
        ui.updateInfo.emplace();
    return *ui.updateInfo;
}

// Returns true when the key belongs to the model, even if its value was refused. ReadCustom sends
// it the keys that no other branch claims and ignores the result.
bool ReadTrainedModel(const std::string& key, const char* v)
{
    VideoTrainedModel& m = ui.trainedModel;
    // NaN and infinity are refused and the old value stays; there is no range clamp here, unlike
    // in the table's Float rows.
    auto finite = [&](float& f) {
        const double d = LeadingDouble(v);
        if (std::isfinite(d)) f = (float)d;
    };
    // Counts can't go below zero: "-3" reads as 0, and huge numbers stop at the int32_t maximum.
    auto count = [&](int32_t& n) {
        const int32_t x = LeadingInt32(v);
        n = x < 0 ? 0 : x;
    };
    struct Named { const char* name; float* f; };
    const Named floats[] = {
        {"tm_defaultCompositeMean", &m.tm_defaultCompositeMean}, {"tm_thresholdScale", &m.tm_thresholdScale},
        {"tm_subtleScale", &m.tm_subtleScale}, {"tm_spotCutoff", &m.tm_spotCutoff}, {"tm_gainA", &m.tm_gainA},
        {"tm_gainB", &m.tm_gainB}, {"tm_weightBias", &m.tm_weightBias}, {"tm_spotDurScale", &m.tm_spotDurScale},
        {"tm_sweepDurScale", &m.tm_sweepDurScale}, {"tm_minGap", &m.tm_minGap},
    };
    for (const Named& n : floats)
        if (key == n.name) {
            finite(*n.f);
            return true;
        }
    if (key == "tm_valid") m.tm_valid = LeadingInt(v) != 0;
    else if (key == "tm_totalSpots") count(m.tm_totalSpots);
    else if (key == "tm_posCount") count(m.tm_posCount);
    else if (key == "tm_negCount") count(m.tm_negCount);
    else {
        // tm_w0..4, tm_posMean0..4, tm_negMean0..4
        for (int i = 0; i < 5; i++) {
            if (key == "tm_w" + std::to_string(i)) { finite(m.tm_w[i]); return true; }
            if (key == "tm_posMean" + std::to_string(i)) { finite(m.tm_posMean[i]); return true; }
            if (key == "tm_negMean" + std::to_string(i)) { finite(m.tm_negMean[i]); return true; }
        }
        return false;
    }
    return true;
}

// Splits at the first two bars: "/sfx|0|2" gives path "/sfx", include false and bus 2. The number
// readers stop at the first non-digit, so "0|2" reads as 0 without being cut out first. With fewer
// than two bars, include and bus both keep their LibPref defaults.
LibPref ParseLibraryEx(const std::string& value)
{
    LibPref p;
    const size_t a = value.find('|');
    p.path = value.substr(0, a);
    if (a == std::string::npos)
        return p;
    const size_t b = value.find('|', a + 1);
    if (b == std::string::npos)
        return p;
    p.include = LeadingInt(value.c_str() + a + 1) != 0;
    p.bus = LeadingInt32(value.c_str() + b + 1);
    return p;
}

// Receives the keys that are not plain table rows, including those of older files. Values are
// clamped or matched to a list here because a file may have been edited by hand; some branches
// also pass the setting on to the globals or calls that depend on it.
void ReadCustom(const std::string& key, const std::string& value)
{
    const char* v = value.c_str();
    if (key == "pictureDisplayId") {
        unsigned long long id = 0;
        // Read digit by digit because the id is an unsigned 64-bit value, and LeadingInt would
        // stop at the signed maximum. Text that does not begin with a digit gives 0.
        for (const char* p = v; *p >= '0' && *p <= '9'; p++)
            id = id * 10 + (unsigned)(*p - '0');
        ui.pictureDisplayId = id;
    } else if (key == "pictureQuality") {
        ui.pictureQuality = LeadingInt(v) > 0 ? 1 : 0;
    } else if (key == "pictureEngineDisabled") {
        ui.pictureEngineDisabled = LeadingInt(v) != 0;
    } else if (key == "exportSpatialMode") {
        const long long m = LeadingInt(v);
        ui.exportSpatialMode = m < 0 ? 0 : m > 2 ? 2 : (int32_t)m;
    } else if (key == "audioApi") {
        ui.audioApi = value;
    } else if (key == "audioDevice") {
        ui.audioDevice = value;
    } else if (key == "audioBufferFrames") {
        // Held in ui for now; ApplyAudioPrefs sends it to the output once api, device and buffer
        // size have all been read.
        ui.audioBufferFrames = AudioOutput::SnapBufferFrames(LeadingInt32(v));
    } else if (key == "monitorBinaural") {
        mixer.monitorBinaural = LeadingInt(v) != 0;
    } else if (key == "varChannels") {
        const int32_t c = LeadingInt32(v);
        // An unlisted count such as 3 becomes 1.
        ui.varChannels = IsOneOf(c, {1, 2, 4, 6, 8, 12}) ? c : 1;
    } else if (key == "varSampleRate") {
        const int32_t r = LeadingInt32(v);
        ui.varSampleRate = IsOneOf(r, {44100, 48000, 88200, 96000}) ? r : 48000;
    } else if (key == "varBitDepth") {
        ui.varBitDepth = LeadingInt32(v) == 16 ? 16 : 24;
    } else if (key == "varNameStyle") {
        ui.varNameStyle = LeadingInt32(v) == 1 ? 1 : 0;
    } else if (key == "projectSampleRate") {
        const int32_t r = LeadingInt32(v);
        // Unlike varSampleRate, which falls back to 48000, an unlisted rate leaves the project's
        // current rate alone.
        if (IsOneOf(r, {44100, 48000, 88200, 96000}))
            ui.projectSampleRate = r;
    } else if (key == "maxEventDuration") {
        const double d = LeadingDouble(v);
        // Clamps to 0.1 to 600, with NaN going to the lower end.
        eng.maxEventDuration = (std::isnan(d) || d < 0.1) ? 0.1f : d > 600.0 ? 600.0f : (float)d;
    } else if (key == "confidentialDelivery") {
        ui.confidentialDelivery = LeadingInt(v) != 0;
        // Both switches hold the inverse of the setting and must change along with it:
        // "confidentialDelivery=1" stores false in each.
        g_embedSourceData.store(!ui.confidentialDelivery);
        g_bwfStampPrints.store(!ui.confidentialDelivery);
    } else if (key == "extendShortSources") {
        ui.extendShortSources = LeadingInt(v) != 0;
        // The atomic copy is kept equal to the ui field, so the two never differ after a load.
        g_extendShortSources.store(ui.extendShortSources);
    } else if (key == "channelOrderFallback") {
        Downmix::SetFallbackOrderFromPref(v);
    } else if (key == "fontSizePreset") {
        const long long p = LeadingInt(v);
        ui.ApplyFontPreset(p < 0 ? 0 : p > 2 ? 2 : (int)p);
    } else if (key == "interfaceSizePct") {
        const long long p = LeadingInt(v);
        // Zero is a value of its own and passes unclamped; anything else lands in 50 to 250. So 0
        // stays 0, 30 becomes 50 and 400 becomes 250.
        ui.interfaceSizePct = p == 0 ? 0 : p < 50 ? 50 : p > 250 ? 250 : (int32_t)p;
    } else if (key == "boldFonts") {
        ui.boldFonts = LeadingInt(v) != 0;
        // Applies the current preset again now that boldFonts has changed. In a saved file
        // fontSizePreset comes earlier, so this is already the stored preset.
        ui.ApplyFontPreset(ui.fontPreset);
    } else if (key == "theme") {
        const long long t = LeadingInt(v);
        ApplyTheme(t < 0 ? 0 : t > 6 ? 6 : (int)t);
        // ImGui keeps its style in the current context, so the style is set up only when there is
        // one. The theme itself is applied either way.
        if (ImGui::GetCurrentContext())
            SetupStyle();
    } else if (key == "autoSaveInterval") {
        const double d = LeadingDouble(v);
        // Clamps to 30 to 3600, and NaN becomes 30.
        ui.autoSaveInterval = (std::isnan(d) || d < 30.0) ? 30.0f : d > 3600.0 ? 3600.0f : (float)d;
    } else if (key == "weightColorLow") {
        ReadColour(v, g_weightLow);
    } else if (key == "weightColorMid") {
        ReadColour(v, g_weightMid);
    } else if (key == "weightColorHigh") {
        ReadColour(v, g_weightHigh);
    } else if (key == "dismissedUpdateVersion") {
        ui.dismissedUpdateVersion = value;
    } else if (key == "lastUpdateCheck") {
        ui.lastUpdateCheck = LeadingInt(v);
    } else if (key == "lastRunVersion") {
        s_load.sawRunVersion = true;
        s_load.lastRunVersion = value;
    } else if (key == "updateAvailableVersion") {
        // A notice starts at its version line; the lines after it fill it.
        ui.updateInfo.emplace();
        ui.updateInfo->version = value;
    } else if (key == "updateAvailablePageUrl") {
        Notice().pageUrl = value;
    } else if (key == "updateAvailableDate") {
        Notice().date = value;
    } else if (key == "updateAvailableNote") {
        Notice().notes.push_back(value);
    } else if (key == "recentProject") {
        // Appends in file order up to ten entries, dropping unusable paths and repeats. The list
        // is not cleared first, so a second load adds only what is missing.
        if (UIState::IsRecentPathUsable(value) && ui.recentProjects.size() < 10 &&
            std::find(ui.recentProjects.begin(), ui.recentProjects.end(), value) == ui.recentProjects.end())
            ui.recentProjects.push_back(value);
    } else if (key == "libraryEx") {
        s_load.libraries.push_back(ParseLibraryEx(value));
    } else if (key == "library") {
        // The older form: a folder, included, any bus.
        LibPref p;
        p.path = value;
        s_load.libraries.push_back(p);
    } else if (key.compare(0, 6, "chmap.") == 0) {
        std::vector<int> map;
        size_t pos = 0;
        // Empty items are skipped: "1,,2" gives 1 and 2. The <= lets an empty value make one
        // harmless pass; it yields no channels, and the existing map for that name is then kept.
        while (pos <= value.size()) {
            size_t comma = value.find(',', pos);
            if (comma == std::string::npos) comma = value.size();
            if (comma > pos)
                map.push_back(LeadingInt32(value.substr(pos, comma - pos).c_str()));
            pos = comma + 1;
        }
        if (!map.empty())
            g_audioOutput.monitorChannelMaps[key.substr(6)] = std::move(map);
    } else {
        ReadTrainedModel(key, v);
    }
    // spatialAmount and spatialDiffuse are written for information only;
    // the older keys ("exportDeconEQ", "maxBackups", "recentsRepaired" and the
    // like) and every unknown key have no effect.
}

// Looks the key up among the plain rows and otherwise leaves it to ReadCustom. Keys must match
// exactly, including letter case and spaces.
void ReadLine(const std::string& key, const std::string& value)
{
    // Built once, on the first line read. It points into the table from Keys(), and Custom rows
    // stay out so that their keys take the ReadCustom path.
    static const std::unordered_map<std::string, const Key*> s_index = [] {
        std::unordered_map<std::string, const Key*> m;
        for (const Key& k : Keys())
            if (k.kind != Kind::Custom)
                m[k.name] = &k;
        return m;
    }();
    const auto it = s_index.find(key);
    if (it == s_index.end()) {
        ReadCustom(key, value);
        return;
    }
    const Key& k = *it->second;
    const char* v = value.c_str();
    switch (k.kind) {
    case Kind::Bool: *(bool*)k.field = LeadingInt(v) != 0; break;
    case Kind::Int: {
        const long long n = LeadingInt(v);
        *(int32_t*)k.field = (int32_t)(n < k.lo ? (long long)k.lo : n > k.hi ? (long long)k.hi : n);
        break;
    }
    case Kind::Float: *(float*)k.field = ReadFloat(v, k.lo, k.hi, k.nanTo); break;
    case Kind::Custom: break;
    }
}

// Lines of at most kMaxLineBytes bytes, as a fixed line buffer reads them: a
// longer line comes in pieces, each handled as a line; a NUL ends a piece's text.
void ReadLines(const std::string& text)
{
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = pos;
        // Stops at a line feed or at the byte limit. If the limit is reached just before the line
        // feed, that line feed becomes the next piece by itself and is dropped for having no '='.
        // With a limit of 4, "ab=1\n" would come as "ab=1" and then "\n".
        while (end < text.size() && end - pos < Prefs::kMaxLineBytes && text[end] != '\n')
            end++;
        if (end < text.size() && text[end] == '\n' && end - pos < Prefs::kMaxLineBytes)
            end++; // the line feed belongs to this piece
        std::string piece = text.substr(pos, end - pos);
        pos = end;
        const size_t nul = piece.find('\0');
        if (nul != std::string::npos)
            piece.resize(nul);
        // Splits at the first '=', so a value may hold more of them, as a project path can. Pieces
        // without one, such as blank lines or the tail of an overlong line, are ignored.
        const size_t eq = piece.find('=');
        if (eq == std::string::npos)
            continue;
        std::string value = piece.substr(eq + 1);
        const size_t nl = value.find('\n');
        if (nl != std::string::npos)
            value.resize(nl);
        ReadLine(piece.substr(0, eq), value);
    }
}

void ApplyAudioPrefs();

// The steps that follow the last line.
void FinishLoad(bool fileRead)
{
    // Drops a stored notice about a version that is not newer than the running one, as happens
    // once the update has been installed.
    if (ui.updateInfo && CompareVersions(ui.updateInfo->version.c_str(), kAppVersion) <= 0)
        ui.updateInfo.reset();
    if (!s_load.sawRunVersion || s_load.lastRunVersion != kAppVersion)
        ui.lastUpdateCheck = 0; // check again after an upgrade

    // Spatial processing always starts off.
    ui.exportSpatialAmount = 0.0f;
    ui.exportSpatialDiffuse = 0.0f;
    Spatial::g_amount.store(0.0f, std::memory_order_relaxed);
    Spatial::g_diffuse.store(0.0f, std::memory_order_relaxed);

    // Without a file there are no stored choices to apply, so the output keeps its present device.
    if (fileRead)
        ApplyAudioPrefs();

    // Automatic size wins over the stored preset, so this must come after the font lines have been
    // read.
    if (ui.fontSizeAuto)
        ui.ApplyFontPreset(1);
    if (!ui.recentProjects.empty())
        ui.recentMenuDirty = true;
    // Overrides the line just read, so the heatmap is off after each load whatever the file says.
    ui.showSpectralHeatmap = false;

    // Stored include and bus go straight onto a library that is already loaded; the rest join the
    // deferred list, which WriteLibraries also reads.
    for (const LibPref& p : s_load.libraries) {
        SFXLibrary* loaded = nullptr;
        for (SFXLibrary& lib : sfxLib.libraries)
            if (!lib.folder.empty() && lib.folder == p.path)
                loaded = &lib;
        if (loaded) {
            loaded->include = p.include;
            loaded->bus = p.bus;
        } else {
            // Replaces an entry for the same folder instead of adding a second one. Loading twice
            // therefore makes no duplicates, and if the file names a folder twice, the later line
            // wins.
            auto same = std::find_if(g_deferredLibPaths.begin(), g_deferredLibPaths.end(),
                                     [&](const LibPref& d) { return d.path == p.path; });
            if (same != g_deferredLibPaths.end())
                *same = p;
            else
                g_deferredLibPaths.push_back(p);
        }
    }
    // Leaves nothing behind for a later load to pick up.
    s_load = LoadState();
}

// The stored device choices go to the output, and what the output really uses
// comes back into the settings. Without an audio back end (no sound system)
// the stored choices stay as they were for the next start.
void ApplyAudioPrefs()
{
    AudioOutput& out = g_audioOutput;
    if (!out.rt)
        return;
    out.ApplyPreferredDevice(ui.audioApi, ui.audioDevice);
    const int snapped = AudioOutput::SnapBufferFrames(ui.audioBufferFrames);
    // rt is tested again because the code does not count on the back end outlasting the device
    // change. An unchanged buffer size is not set a second time.
    if (out.rt && snapped != out.requestedBufferFrames)
        out.SetBufferFrames(snapped);
    // From here ui holds what the output reports, so the next save stores that and not the earlier
    // wish. The device name is empty if the back end has gone.
    ui.audioApi = Platform::AudioApiName(out.api);
    ui.audioDevice = out.rt ? out.CurrentDeviceName() : std::string();
    ui.audioBufferFrames = snapped;

    const bool haveDevice = out.rt && out.deviceIndex >= 0 && out.deviceIndex < (int)out.devices.size();
    int deviceChannels = haveDevice ? out.devices[(size_t)out.deviceIndex].outputChannels : 2;
    // Keeps the count in 2 to 12, and no valid device counts as stereo. A mono device gives 2 and
    // a 32-channel one gives 12.
    deviceChannels = deviceChannels < 2 ? 2 : deviceChannels > 12 ? 12 : deviceChannels;
    // Binaural monitoring takes precedence over the layout; ui.monitorLayout is left untouched and
    // so is still saved.
    if (mixer.monitorBinaural) {
        mixer.ConfigureBinaural(2);
        out.SetMonitorChannels(deviceChannels);
    } else if (ui.monitorLayout == 1 || ui.monitorLayout == 2) {
        // Layout 1 asks for 6 channels and layout 2 for 12. An 8-channel device keeps layout 1,
        // but a stereo device puts the layout back to 0 with 2 channels, and the next save then
        // stores 0.
        out.SetMonitorChannels(ui.monitorLayout == 1 ? 6 : 12);
        if (deviceChannels <= 2) {
            ui.monitorLayout = 0;
            out.SetMonitorChannels(deviceChannels);
        }
    } else {
        out.SetMonitorChannels(deviceChannels);
    }
    // Comes last on all three paths, when the channel count is settled and the "chmap." lines are
    // already in monitorChannelMaps.
    ApplyMonitorChannelMap();
}

} // namespace

namespace Prefs {

// Refreshes the copies the table points at, then prints the rows in order. Without a reverb unit
// s_reverb keeps what was last loaded, so stored reverb settings survive a save.
std::string BuildText()
{
    if (mixer.reverbUnit)
        s_reverb = mixer.reverbUnit->params.Load();
    for (int b = 0; b < AudioMixerState::kMaxBuses; b++)
        s_prefSends[b] = mixer.busReverbSend[b];
    std::string out;
    for (const Key& k : Keys()) {
        switch (k.kind) {
        case Kind::Bool: out += Num::CFormat("%s=%d\n", k.name, *(const bool*)k.field ? 1 : 0); break;
        case Kind::Int: out += Num::CFormat("%s=%d\n", k.name, *(const int32_t*)k.field); break;
        case Kind::Float: {
            char fmt[32];
            // Joins key and value into one format: "%.2f" becomes "%s=%.2f\n". The doubled percent
            // sign keeps %s for the second formatting step.
            snprintf(fmt, sizeof fmt, "%%s=%s\n", k.format);
            out += Num::CFormat(fmt, k.name, (double)*(const float*)k.field);
            break;
        }
        case Kind::Custom: WriteCustom(out, k.name); break;
        }
    }
    return out;
}

// Applies a whole preferences text to the live state. The copies are filled from the mixer first,
// so a key missing from the text, or a bus without a table row, gets its current value back when
// they are stored.
void LoadText(const std::string& text)
{
    s_load = LoadState();
    if (mixer.reverbUnit)
        s_reverb = mixer.reverbUnit->params.Load();
    for (int b = 0; b < AudioMixerState::kMaxBuses; b++)
        s_prefSends[b] = mixer.busReverbSend[b];
    ReadLines(text);
    // Stored in one go after the last line, so the reverb unit does not see a half-read set of
    // values.
    if (mixer.reverbUnit)
        mixer.reverbUnit->params.Store(s_reverb);
    for (int b = 0; b < AudioMixerState::kMaxBuses; b++)
        mixer.busReverbSend[b] = s_prefSends[b];
    FinishLoad(true);
}

} // namespace Prefs

// False means the write failed. Having no preferences path counts as success, since there is
// nowhere to save to.
bool SavePrefs()
{
    const std::string path = GetPrefsPath();
    if (path.empty())
        return true;
    const std::string text = Prefs::BuildText();
    // The result is not looked at here; if the folder is still missing, the write below fails and
    // reports it.
    Files::MakeDirs(Files::DirName(path));
    if (!AtomicWriteFile(path, text)) {
        printf("[SavePrefs] write failed - kept the previous prefs file\n");
        return false;
    }
    return true;
}

// Sets the starting state that the file does not hold, then applies the file if it can be read.
// The order matters: FinishLoad may start using the audio output, so the mixer flags are set
// before it.
void LoadPrefs()
{
    // What the file does not keep starts the same every time: blocks may
    // give up their samples and stream from pages, and a full build evicts
    // what lies outside the residency window as it goes.
    mixer.liveBlocks = true;
    mixer.pagedStreaming = true;
    mixer.evictDuringBuild = true;
    mixer.deconEQOn = false;
    mixer.deconBypassWanted = false;
    DeconEQ::g_measureSpectra.store(false);
    const std::string content = GetUserContentDir();
    if (!content.empty())
        MultiMonoAssembly::SetOutputDir(content + "/Multichannel");

    // Done before the path check, so the bus templates are loaded even when there is no
    // preferences file.
    LoadBusTemplateStore();

    const std::string path = GetPrefsPath();
    std::string text;
    // With no path or no readable file the current settings stand, and just the closing steps run.
    // LoadText is skipped here, so s_load has to be cleared by hand.
    if (path.empty() || !Files::ReadFile(path, text, Prefs::kMaxFileBytes)) {
        s_load = LoadState();
        FinishLoad(false);
        return;
    }
    Prefs::LoadText(text);
}

/*
 * Turns track, clip and file names into the labels that join returned clips to delivered prints,
 * by cutting suffixes and comparing fixed words, case included. The name functions keep no state.
 * ReconformLegLabel depends on a clip key its caller has already worked out, and
 * ReconformFromLedger overwrites fields of a provenance the caller owns.
 */
#include "conform/reconform/ReconformNames.h"

#include <cfloat>
#include <cmath>
#include <cstddef>

namespace {

bool NamesIsDigit(char c) { return c >= '0' && c <= '9'; }
bool NamesIsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool NamesIsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

} // namespace

std::string ReconformTrackBaseName(const std::string& trackName)
{
    std::string s = trackName;
    // Up to three characters after the last dot go with it, letters or not: "Amb.LFE" and "Amb.12"
    // both become "Amb", while "Amb.wave" keeps its four.
    const size_t dot = s.rfind('.');
    if (dot != std::string::npos && s.size() - dot - 1 <= 3)
        s.resize(dot);
    size_t end = s.size();
    while (end > 0 && (s[end - 1] == ' ' || NamesIsDigit(s[end - 1])))
        end--;
    // A name of numbers alone ("123") is a name, not a suffix.
    if (end > 0)
        s.resize(end);
    end = s.size();
    while (end > 0 && (s[end - 1] == ' ' || s[end - 1] == '-'))
        end--;
    s.resize(end);
    return s.empty() ? trackName : s;
}

bool ReconformIsHostPiece(const std::string& clipName)
{
    if (clipName.rfind("Sample accurate edit", 0) == 0)
        return true;
    if (clipName.rfind("Fade", 0) != 0)
        return false;
    // The scan starts past the four letters of "Fade", so "Fade" and "Fade 12" pass and "Fade In"
    // stops at the I.
    for (size_t i = 4; i < clipName.size(); i++)
        if (!NamesIsBlank(clipName[i]) && !NamesIsDigit(clipName[i]))
            return false;
    return true;
}

bool ReconformIsReverbStemName(const std::string& name)
{
    std::string s = name;
    // Cutting at the last ".wav" also drops a seat suffix behind it, so "Reverb.wav.L" is compared
    // as "Reverb".
    const size_t wav = s.rfind(".wav");
    if (wav != std::string::npos)
        s.resize(wav);
    return s == "Reverb" || s == "Reverb.L" || s == "Reverb.R";
}

std::string ReconformLegLabel(const std::string& name, const std::string& clipKey)
{
    if (clipKey.empty() || name.compare(0, clipKey.size(), clipKey) != 0)
        return {};
    const std::string rest = name.substr(clipKey.size());
    const size_t w = rest.find(".wav");
    if (w == std::string::npos)
        return rest;
    const size_t d = rest.rfind('.');
    // w + 3 is the v of ".wav", so only a dot behind the extension counts: "_2.wav.LFE" gives
    // ".LFE", and "_2.wav" gives "_2".
    if (d > w + 3) {
        const size_t n = rest.size() - d - 1;
        bool letters = n >= 1 && n <= 3;
        for (size_t i = d + 1; letters && i < rest.size(); i++)
            letters = NamesIsLetter(rest[i]);
        if (letters)
            return rest.substr(d);
    }
    return rest.substr(0, w);
}

void ReconformFromLedger(ReconformProvenance& provenance, const RenderManifest& manifest)
{
    provenance.source = 0;
    provenance.aafExport = manifest.operation == "export_aaf";
    // A record from outside may hold any double; one beyond float is no start.
    const double t0 = manifest.t0;
    provenance.t0 = std::isfinite(t0) && std::fabs(t0) <= FLT_MAX ? (float)t0 : 0.0f;
    provenance.events = manifest.events;
    provenance.results = manifest.results;
    provenance.printId = manifest.printId;
    provenance.outputPath = manifest.outputPath;
    provenance.deliveredClips = manifest.deliveredClips;
    provenance.originBuses = manifest.originBuses;
    provenance.shapeHome = manifest.shapeHome;
}

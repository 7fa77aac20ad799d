#include "conform/reconform/ProToolsSessionInfo.h"

#include "export/interchange/ImportText.h"
#include "platform/NumConv.h"
#include "platform/NumText.h"
#include "platform/Utf8.h"

#include <algorithm>
#include <cmath>
#include <map>

namespace SessionInfoText {

namespace {

bool SiBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

char SiUpper(char c) { return (c >= 'a' && c <= 'z') ? (char)(c - 'a' + 'A') : c; }

std::string SiUpperText(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        c = SiUpper(c);
    return out;
}

// Whitespace removed and letters upper-cased, so "T R A C K  L I S T I N G"
// and "Track Listing" compare alike.
std::string SiCompact(std::string_view line)
{
    std::string out;
    out.reserve(line.size());
    for (char c : line)
        if (!(c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'))
            out.push_back(SiUpper(c));
    return out;
}

bool SiHasDigitFirst(std::string_view field) { return !field.empty() && field[0] >= '0' && field[0] <= '9'; }

int32_t SiInt32(std::string_view text)
{
    return (int32_t)std::clamp<int64_t>(ImportText::LeadingInteger(text), INT32_MIN, INT32_MAX);
}

std::vector<std::string> SiFields(std::string_view line)
{
    std::vector<std::string> fields;
    size_t from = 0;
    while (true) {
        const size_t tab = line.find('\t', from);
        fields.push_back(SiTrim(line.substr(from, tab == std::string_view::npos ? std::string_view::npos : tab - from)));
        if (tab == std::string_view::npos)
            break;
        from = tab + 1;
    }
    return fields;
}

} // namespace

std::string SiTrim(std::string_view text)
{
    size_t b = 0, e = text.size();
    while (b < e && SiBlank(text[b]))
        b++;
    while (e > b && SiBlank(text[e - 1]))
        e--;
    return std::string(text.substr(b, e - b));
}

bool SiHeaderValue(std::string_view line, std::string_view key, std::string& value)
{
    if (line.substr(0, key.size()) != key)
        return false;
    std::string_view rest = line.substr(key.size());
    const size_t tab = rest.find('\t');
    if (tab != std::string_view::npos)
        rest = rest.substr(tab);
    value = SiTrim(rest);
    return true;
}

bool SiIsFadeRow(std::string_view name)
{
    return name.size() >= 2 && name[0] == '(' && SiUpperText(name).find("FADE") != std::string::npos;
}

double SiTimecodeToSeconds(std::string_view text, const Timecode::Rate& rate)
{
    std::string tc = SiTrim(text);
    std::replace(tc.begin(), tc.end(), ';', ':');
    int64_t parts[4] = {};
    size_t i = 0;
    for (int n = 0; n < 4; n++) {
        if (n > 0) {
            if (i >= tc.size() || tc[i] != ':')
                return -1.0;
            i++;
        }
        size_t used = 0;
        const int64_t v = ImportText::LeadingInteger(std::string_view(tc).substr(i), &used);
        if (used == 0)
            return -1.0;
        // Bounded so the frame count below cannot overflow on a hostile row.
        parts[n] = std::clamp<int64_t>(v, -1000000, 1000000);
        i += used;
    }
    const int64_t nominal = rate.nominal < 1 ? 1 : rate.nominal;
    const int64_t minutes = parts[0] * 60 + parts[1];
    int64_t frames = (minutes * 60 + parts[2]) * nominal + parts[3];
    if (rate.dropFrame && nominal > 14)
        frames -= (minutes - minutes / 10) * (nominal / 15);
    return Timecode::FramesToSeconds(frames, rate);
}

bool ReadText(std::string_view text, AafImportSession& session)
{
    double sampleRate = 48000.0;
    double fps = 24.0;
    bool drop = false;
    std::string startText;
    bool nameSeen = false;
    bool inListing = false;
    int32_t track = -1;
    std::string trackName;
    bool headerSeen = false;
    std::map<int32_t, uint64_t> eventGroups;
    uint64_t nextGroup = 1;
    bool timesNotTimecode = false;

    ImportText::LineCursor cursor{text};
    std::string_view raw;
    std::string value;
    while (cursor.Next(raw)) {
        std::string_view line = raw;
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);

        if (SiHeaderValue(line, "SESSION NAME:", value)) {
            session.name = value;
            nameSeen = true;
            continue;
        }
        if (SiHeaderValue(line, "SAMPLE RATE:", value)) {
            const double r = ImportText::LeadingNumber(value);
            // Clamped before any conversion: a rate of 1e308 would turn every
            // clip time into an overflowing sample count.
            sampleRate = (std::isnan(r) || r <= 0.0) ? 48000.0 : std::clamp(r, kMinSampleRate, kMaxSampleRate);
            continue;
        }
        if (SiHeaderValue(line, "TIMECODE FORMAT:", value)) {
            const double f = ImportText::LeadingNumber(value);
            if (f > 0.0)
                fps = std::clamp(f, kMinFps, kMaxFps);
            const std::string upper = SiUpperText(value);
            if (upper.find("DROP") != std::string::npos && upper.find("NON-DROP") == std::string::npos &&
                upper.find("NON DROP") == std::string::npos && upper.find("NONDROP") == std::string::npos)
                drop = true;
            continue;
        }
        if (SiHeaderValue(line, "SESSION START TIMECODE:", value)) {
            startText = value;
            if (value.find(';') != std::string::npos)
                drop = true;
            continue;
        }

        const std::string compact = SiCompact(line);
        if (compact == "TRACKLISTING") {
            inListing = true;
            continue;
        }
        if (compact.find("LISTING") != std::string::npos && compact.find("TRACK") == std::string::npos) {
            inListing = false;
            continue;
        }
        if (!inListing)
            continue;

        if (SiHeaderValue(line, "TRACK NAME:", value)) {
            session.tracks.push_back(value);
            track = (int32_t)session.tracks.size() - 1;
            trackName = value;
            eventGroups.clear();
            headerSeen = false;
            continue;
        }
        if (line.substr(0, 7) == "CHANNEL") {
            headerSeen = true;
            continue;
        }
        if (track < 0 || !headerSeen)
            continue;

        const std::vector<std::string> fields = SiFields(line);
        if (fields.size() < 6 || !SiHasDigitFirst(fields[0]))
            continue;
        const int32_t channel = SiInt32(fields[0]);
        const int32_t event = SiInt32(fields[1]);
        const std::string& name = fields[2];
        if (name.empty() || SiIsFadeRow(name))
            continue;
        const Timecode::Rate rate = Timecode::RateFromFps(fps, drop);
        const double start = SiTimecodeToSeconds(fields[3], rate);
        if (start < 0.0) {
            timesNotTimecode = true;
            continue;
        }
        const double end = SiTimecodeToSeconds(fields[4], rate);
        const double duration = end > start ? end - start : SiTimecodeToSeconds(fields[5], rate);

        uint64_t group;
        const auto found = eventGroups.find(event);
        if (found != eventGroups.end()) {
            group = found->second;
        } else {
            group = nextGroup++;
            eventGroups[event] = group;
        }

        AafImportClip clip;
        clip.trackIndex = track;
        clip.trackName = trackName;
        clip.sourceName = name;
        clip.clipName = name;
        clip.rate = sampleRate;
        clip.start = Num::RoundToInt<int64_t>(start * sampleRate);
        clip.length = Num::RoundToInt<int64_t>(std::max(duration, 0.0) * sampleRate);
        clip.channel = (int32_t)std::clamp<int64_t>((int64_t)channel - 1, INT32_MIN, INT32_MAX);
        clip.group = (int64_t)group;
        clip.sourceOffsetKnown = false;
        session.clips.push_back(std::move(clip));
    }

    const Timecode::Rate rate = Timecode::RateFromFps(fps, drop);
    if (!startText.empty()) {
        const double s = SiTimecodeToSeconds(startText, rate);
        if (s >= 0.0)
            session.startSeconds = s;
    }
    if (!nameSeen)
        return false;

    // One row alone is a mono clip, not one channel of a multichannel clip.
    std::map<int64_t, int> perGroup;
    for (const AafImportClip& c : session.clips)
        if (c.group >= 0)
            perGroup[c.group]++;
    for (AafImportClip& c : session.clips) {
        if (c.group >= 0 && perGroup[c.group] == 1) {
            c.group = -1;
            c.channel = -1;
        }
    }

    if (timesNotTimecode)
        session.messages.push_back(
            "session info: clip times are not timecode - export the session info with Time Code as the time format");
    char summary[160];
    Num::CFormatTo(summary, sizeof summary, "session info: %d track(s), %d clip(s), %g fps%s",
                   (int)session.tracks.size(), (int)session.clips.size(), fps, rate.dropFrame ? " DF" : "");
    session.messages.push_back(summary);
    return true;
}

} // namespace SessionInfoText

bool ReadProToolsSessionInfo(const std::string& path, AafImportSession& session)
{
    session.path = path;
    std::string text;
    if (!ImportText::Read(path, text))
        return false;
    // The export writes UTF-8 or Mac Roman; text that is not valid UTF-8 is the latter.
    if (!Utf8Text::IsValid(text))
        text = ImportText::MacRomanToUtf8(text);
    return SessionInfoText::ReadText(text, session);
}

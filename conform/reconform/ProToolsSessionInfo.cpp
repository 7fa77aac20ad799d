/*
 * Turns a Pro Tools session info text export into the tracks and clips of an AafImportSession.
 * ReadProToolsSessionInfo loads the file and brings it to UTF-8; ReadText then walks it line by
 * line, taking header values first and clip rows once the track listing has begun. Each row is
 * split at its tabs and its times are read by SiReadTime with the sample rate and frame rate known
 * so far, so those header lines have to come before the rows. Shifting times by the session start
 * and dissolving groups of one row wait until the last line has been read.
 */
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
    // Clamped before the cast, so an oversized number cannot wrap round into some other channel or
    // event number.
    return (int32_t)std::clamp<int64_t>(ImportText::LeadingInteger(text), INT32_MIN, INT32_MAX);
}

// Decimal digits from at, moved past them; false when there are none. Held
// far below int64's range, so sums of them cannot overflow.
bool SiDigits(std::string_view text, size_t& at, int64_t& value)
{
    const size_t from = at;
    value = 0;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; at++)
        value = std::min<int64_t>(value * 10 + (text[at] - '0'), (int64_t)1 << 50);
    return at > from;
}

// The digits after a decimal point as the fraction they write (".5" and
// ".50" alike); 0 when there are none.
double SiFraction(std::string_view digits)
{
    double value = 0.0, scale = 0.1;
    // Each digit weighs a tenth of the one before, so "25" gives 0.2 + 0.05; digits after the
    // ninth are ignored.
    for (size_t i = 0; i < digits.size() && digits[i] >= '0' && digits[i] <= '9' && i < 9; i++, scale /= 10.0)
        value += (digits[i] - '0') * scale;
    return value;
}

std::vector<std::string> SiFields(std::string_view line)
{
    std::vector<std::string> fields;
    size_t from = 0;
    while (true) {
        const size_t tab = line.find('\t', from);
        // An empty field between two tabs is kept as an empty string, so later columns hold their
        // index; a line without tabs gives one field.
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
    // The value starts at the first tab after the key, so text between the two is dropped; without
    // a tab it is all that follows the key. value is left alone when the key does not match.
    const size_t tab = rest.find('\t');
    if (tab != std::string_view::npos)
        rest = rest.substr(tab);
    value = SiTrim(rest);
    return true;
}

bool SiIsFadeRow(std::string_view name)
{
    // The bracket must come first: "(fade in)" is a fade row, while a clip named "Fade (1)" is
    // not.
    return name.size() >= 2 && name[0] == '(' && SiUpperText(name).find("FADE") != std::string::npos;
}

// Returns -1 when one of the four numbers or a separator between them is missing. Callers take a
// negative result as unreadable.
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
    double subframes = 0.0;
    if (i < tc.size() && tc[i] == '.')
        subframes = SiFraction(std::string_view(tc).substr(i + 1));
    const int64_t nominal = rate.nominal < 1 ? 1 : rate.nominal;
    const int64_t minutes = parts[0] * 60 + parts[1];
    int64_t frames = (minutes * 60 + parts[2]) * nominal + parts[3];
    // Drop-frame numbering skips labels at each minute except every tenth. At nominal 30,
    // 00:10:00;00 counts 18000 frames less (10 - 1) * 2, which is 17982.
    if (rate.dropFrame && nominal > 14)
        frames -= (minutes - minutes / 10) * (nominal / 15);
    return Timecode::FramesToSeconds(frames, rate) + subframes * Timecode::FramesToSeconds(1, rate);
}

// The punctuation decides the format: a '+' means feet and frames, three colons a timecode, no
// colon a plain sample count, and one or two colons with a point minutes and seconds. All but the
// timecode count from the session start and are flagged so, for ReadText to shift later. Bars and
// beats, written with '|', are refused.
bool SiReadTime(std::string_view text, const Timecode::Rate& rate, SiTime& out)
{
    out = SiTime();
    const std::string t = SiTrim(text);
    if (t.empty() || t.find('|') != std::string::npos)
        return false;
    size_t at = 0;
    int64_t whole = 0;
    if (t.find('+') != std::string::npos) {
        int64_t feet = 0, frames = 0;
        // The order of the tests matters: at is moved past the '+' only after that character has
        // been checked.
        if (!SiDigits(t, at, feet) || at >= t.size() || t[at] != '+' || !SiDigits(t, ++at, frames))
            return false;
        double sub = 0.0;
        if (at < t.size() && t[at] == '.')
            sub = SiFraction(std::string_view(t).substr(at + 1));
        else if (at != t.size())
            return false;
        out.seconds = ((double)feet * kFramesPerFoot + (double)frames + sub) / kFilmFps;
        out.fromSessionStart = true;
        return true;
    }
    // Semicolons count as colons here so that a drop-frame timecode is recognised; the minutes and
    // seconds branch below accepts ':' alone.
    const size_t colons = (size_t)std::count_if(t.begin(), t.end(), [](char c) { return c == ':' || c == ';'; });
    if (colons == 3) {
        out.seconds = SiTimecodeToSeconds(t, rate);
        return out.seconds >= 0.0;
    }
    if (colons == 0) {
        if (!SiDigits(t, at, whole) || at != t.size())
            return false;
        out.samples = whole;
        out.fromSessionStart = true;
        return true;
    }
    // min:sec, "m:ss.mmm" (an hour and more may come as "h:mm:ss.mmm").
    if (colons > 2 || t.find('.') == std::string::npos)
        return false;
    double seconds = 0.0;
    for (size_t part = 0; part <= colons; part++) {
        if (!SiDigits(t, at, whole))
            return false;
        // Each part carries the earlier ones up by sixty: "1:02:03.5" goes 1, 62, 3723, and the
        // fraction makes it 3723.5.
        seconds = seconds * 60.0 + (double)whole;
        if (part < colons) {
            if (at >= t.size() || t[at] != ':')
                return false;
            at++;
        }
    }
    if (at >= t.size() || t[at] != '.')
        return false;
    out.seconds = seconds + SiFraction(std::string_view(t).substr(at + 1));
    out.fromSessionStart = true;
    return true;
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
    // Maps an event number to its group within the current track. It is cleared at each track
    // name, so equal event numbers on two tracks stay apart, while nextGroup runs on and keeps
    // groups distinct over the whole session.
    std::map<int32_t, uint64_t> eventGroups;
    uint64_t nextGroup = 1;
    bool timesNotTimecode = false;
    // Clips whose times count from the session start, which is only known
    // once the whole header is read.
    std::vector<size_t> fromSessionStart;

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
            // Zero, negative and NaN values fail this test and leave the rate as it was.
            if (f > 0.0)
                fps = std::clamp(f, kMinFps, kMaxFps);
            const std::string upper = SiUpperText(value);
            // "Non-Drop" contains "DROP" too, so its spellings have to be ruled out before the
            // flag is set.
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
        // Another section's heading ends the track listing, for example "M A R K E R S  L I S T I
        // N G", which compacts to "MARKERSLISTING".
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
            // Rows count only below the column headings, which keeps the lines between a track's
            // name and its headings from being read as clips.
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
        SiTime start, end, duration;
        if (!SiReadTime(fields[3], rate, start)) {
            timesNotTimecode = true;
            continue;
        }
        // The end is used only when it has the same origin as the start and both are sample counts
        // or both are not. Otherwise the subtraction below could mix a timecode with a time
        // counted from the session start.
        const bool haveEnd = SiReadTime(fields[4], rate, end) && end.fromSessionStart == start.fromSessionStart &&
                             (end.samples >= 0) == (start.samples >= 0);
        const bool haveDuration = SiReadTime(fields[5], rate, duration);

        uint64_t group;
        const auto found = eventGroups.find(event);
        // Rows of one track that share an event number are the channels of one clip and get the
        // same group.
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
        // Samples stay whole counts, so a text in samples lands to the sample.
        auto inSamples = [sampleRate](const SiTime& t) {
            return t.samples >= 0 ? t.samples : Num::RoundToInt<int64_t>(t.seconds * sampleRate);
        };
        clip.start = inSamples(start);
        const int64_t endAt = haveEnd ? inSamples(end) : 0;
        // Start 48000 and end 96000 give 48000. An end at or before the start falls back to the
        // duration column, and without a readable duration the length is 0.
        clip.length = haveEnd && endAt > clip.start ? endAt - clip.start
                      : haveDuration                ? std::max<int64_t>(inSamples(duration), 0)
                                                    : 0;
        // Taken before the push, so it is the index this clip is about to get. An index stays
        // valid when the vector reallocates, which a pointer would not.
        if (start.fromSessionStart)
            fromSessionStart.push_back(session.clips.size());
        // The listing counts channels from 1, the clip from 0. Widening first keeps INT32_MIN - 1
        // from overflowing.
        clip.channel = (int32_t)std::clamp<int64_t>((int64_t)channel - 1, INT32_MIN, INT32_MAX);
        clip.group = (int64_t)group;
        clip.sourceOffsetKnown = false;
        session.clips.push_back(std::move(clip));
    }

    const Timecode::Rate rate = Timecode::RateFromFps(fps, drop);
    double startSeconds = 0.0;
    if (!startText.empty()) {
        const double s = SiTimecodeToSeconds(startText, rate);
        if (s >= 0.0)
            startSeconds = session.startSeconds = s;
    }
    // A session starting at 01:00:00:00 at 24 fps and 48000 Hz has zero = 172800000, so a clip
    // listed at sample 0 moves there. Without a readable start timecode the shift is 0.
    const int64_t zero = Num::RoundToInt<int64_t>(startSeconds * sampleRate);
    for (size_t i : fromSessionStart) {
        AafImportClip& c = session.clips[i];
        // zero is never negative, because a negative start was refused above, so an overflow can
        // only go upwards.
        if (__builtin_add_overflow(c.start, zero, &c.start))
            c.start = INT64_MAX;
    }
    // The session name line is what marks the text as a session info export. Tracks and clips
    // gathered by then are still in session when this returns false.
    if (!nameSeen)
        return false;

    // One row alone is a mono clip, not one channel of a multichannel clip.
    std::map<int64_t, int> perGroup;
    for (const AafImportClip& c : session.clips)
        if (c.group >= 0)
            perGroup[c.group]++;
    for (AafImportClip& c : session.clips) {
        // Has to wait for the complete count, since a clip's second channel may come in a later
        // row. Both group and channel go to -1, so nothing still presents the clip as one part of
        // several.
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
    // Set before reading, so the session carries its path even when the file cannot be read.
    session.path = path;
    std::string text;
    if (!ImportText::Read(path, text))
        return false;
    // The export writes UTF-8 or Mac Roman; text that is not valid UTF-8 is the latter.
    if (!Utf8Text::IsValid(text))
        text = ImportText::MacRomanToUtf8(text);
    return SessionInfoText::ReadText(text, session);
}

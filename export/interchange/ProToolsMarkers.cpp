#include "export/interchange/ProToolsMarkers.h"

#include "export/interchange/ImportText.h"
#include "export/interchange/MarkerFileReader.h"
#include "model/Engine.h"
#include "model/Timecode.h"
#include "platform/Utf8.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace {

bool PtContains(std::string_view line, std::string_view what) { return line.find(what) != std::string_view::npos; }

std::string PtLower(std::string_view s)
{
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = (char)(c - 'A' + 'a');
    return out;
}

// The text after the line's first ':', trimmed.
std::string PtHeaderValue(std::string_view line)
{
    const size_t colon = line.find(':');
    return colon == std::string_view::npos ? std::string() : MarkerFileReader::TrimBlanks(line.substr(colon + 1));
}

// The fields of a row between its tabs, untrimmed (views into line).
std::vector<std::string_view> PtFields(std::string_view line)
{
    std::vector<std::string_view> out;
    size_t i = 0;
    for (;;) {
        const size_t tab = line.find('\t', i);
        const size_t stop = tab == std::string_view::npos ? line.size() : tab;
        out.push_back(line.substr(i, stop - i));
        if (tab == std::string_view::npos)
            break;
        i = tab + 1;
    }
    return out;
}

// Columns of the markers section. The header row names them; a name it lacks
// falls back to the position of the eight-column export.
struct PtColumns {
    int location = 1, timeReference = 2, units = 3, name = 4, comment = -1;
    int count = 0; // fields of the header row
    // Pro Tools pads every field but the last to a fixed width of characters
    // and the header row shows the widths; a name with tabs or line feeds of
    // its own is found by them (0: the header is not padded).
    std::vector<size_t> widths;
    bool padded = false;
};

// Characters of UTF-8 text (a line break written as CR LF counts once).
size_t PtChars(std::string_view s)
{
    size_t n = 0;
    for (size_t i = 0; i < s.size(); i++) {
        if (((unsigned char)s[i] & 0xC0) == 0x80)
            continue;
        if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n')
            continue;
        n++;
    }
    return n;
}

// The byte offset `chars` characters after `from`, or npos when the text
// ends first.
size_t PtAfterChars(std::string_view s, size_t from, size_t chars)
{
    size_t i = from;
    while (chars > 0) {
        if (i >= s.size())
            return std::string_view::npos;
        if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n')
            i++;
        i++;
        while (i < s.size() && ((unsigned char)s[i] & 0xC0) == 0x80)
            i++;
        chars--;
    }
    return i;
}

PtColumns PtColumnsOfHeader(std::string_view line)
{
    PtColumns c;
    const std::vector<std::string_view> raw = PtFields(line);
    c.count = (int)raw.size();
    for (int i = 0; i < (int)raw.size(); i++) {
        const std::string f = MarkerFileReader::TrimBlanks(raw[(size_t)i]);
        c.widths.push_back(PtChars(raw[(size_t)i]));
        if (f == "LOCATION")
            c.location = i;
        else if (f == "TIME REFERENCE")
            c.timeReference = i;
        else if (f == "UNITS")
            c.units = i;
        else if (f == "NAME")
            c.name = i;
        else if (f == "COMMENTS")
            c.comment = i;
    }
    c.padded = c.name >= 1 && c.name + 1 < c.count && c.widths[(size_t)c.name] > 4 &&
               raw[(size_t)c.name].back() == ' ';
    return c;
}

// One marker row cut into trimmed fields at the header's columns.
struct PtRow {
    std::vector<std::string> fields;
    const std::string& At(int i) const
    {
        static const std::string s_empty;
        return i >= 0 && (size_t)i < fields.size() ? fields[(size_t)i] : s_empty;
    }
};

// Whether a line starts a row in Pro Tools' own padded layout: under a padded
// header every field before the name fills at least its column's width.
// Rows written by other tools (fields cut to their text) are read by tabs.
bool PtPaddedRowStart(std::string_view line, const PtColumns& c)
{
    if (!c.padded)
        return false;
    size_t at = 0;
    for (int i = 0; i < c.name; i++) {
        const size_t tab = line.find('\t', at);
        if (tab == std::string_view::npos)
            return false;
        if (i > 0 && PtChars(line.substr(at, tab - at)) < c.widths[(size_t)i])
            return false;
        at = tab + 1;
    }
    return MarkerFileReader::TrimBlanks(line.substr(0, line.find('\t'))) != "";
}

// A padded row's fields: those before the name end at tabs; the name and the
// padded columns after it are as wide as their column, or longer with no
// padding at all, and end at the tab there; the last column takes the rest.
// complete is false while the text ends inside a padded column (a line feed
// in a name: the row goes on on the next line).
std::vector<std::string_view> PtPaddedFields(std::string_view text, const PtColumns& c, bool& complete)
{
    std::vector<std::string_view> out;
    complete = false;
    size_t at = 0;
    for (int i = 0; i < c.name; i++) {
        const size_t tab = text.find('\t', at);
        if (tab == std::string_view::npos)
            return out;
        out.push_back(text.substr(at, tab - at));
        at = tab + 1;
    }
    for (int i = c.name; i + 1 < c.count; i++) {
        size_t end = PtAfterChars(text, at, c.widths[(size_t)i]);
        if (end == std::string_view::npos) {
            out.push_back(text.substr(at));
            return out;
        }
        if (text[end] != '\t')
            end = text.find('\t', end);
        if (end == std::string_view::npos) {
            out.push_back(text.substr(at));
            return out;
        }
        out.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    out.push_back(text.substr(at));
    complete = true;
    return out;
}

// A line that carries on the last column of the row above (a comment with a
// line feed): every field before that column is blank. Gives the text.
bool PtContinuation(std::string_view line, const PtColumns& c, std::string_view& more)
{
    if (!c.padded || c.count < 2)
        return false;
    size_t at = 0;
    for (int i = 0; i + 1 < c.count; i++) {
        const size_t tab = line.find('\t', at);
        if (tab == std::string_view::npos || !MarkerFileReader::TrimBlanks(line.substr(at, tab - at)).empty())
            return false;
        at = tab + 1;
    }
    more = line.substr(at);
    return true;
}

// One marker row cut into trimmed fields at the header's columns. A row in
// Pro Tools' padded layout is cut by the column widths, so tabs and line
// feeds inside a name or a comment stay in it; `more` are the lines that
// carry its comment on. Any other row is cut at its tabs: one with more
// fields than the header (beyond empty trailing ones) gives the extra fields
// back to the name, so the fields after it stay under their columns.
PtRow PtRowOf(std::string_view line, const PtColumns& c, const std::vector<std::string_view>& more = {})
{
    PtRow row;
    if (PtPaddedRowStart(line, c)) {
        bool complete = false;
        for (std::string_view f : PtPaddedFields(line, c, complete))
            row.fields.push_back(MarkerFileReader::TrimBlanks(f));
        for (std::string_view m : more) {
            const std::string t = MarkerFileReader::TrimBlanks(m);
            std::string& last = row.fields.back();
            if (!t.empty())
                last += last.empty() ? t : "\n" + t;
        }
        return row;
    }
    std::vector<std::string_view> raw = PtFields(line);
    while (c.count > 0 && (int)raw.size() > c.count && MarkerFileReader::TrimBlanks(raw.back()).empty())
        raw.pop_back();
    const int extra = c.count > 0 && c.name >= 0 ? (int)raw.size() - c.count : 0;
    for (int i = 0; i < (int)raw.size(); i++) {
        if (extra > 0 && i == c.name) {
            // The name's own tabs: one view from its first field to its last.
            const std::string_view last = raw[(size_t)(i + extra)];
            const size_t from = (size_t)(raw[(size_t)i].data() - line.data());
            const size_t to = (size_t)(last.data() - line.data()) + last.size();
            row.fields.push_back(MarkerFileReader::TrimBlanks(line.substr(from, to - from)));
            i += extra;
            continue;
        }
        row.fields.push_back(MarkerFileReader::TrimBlanks(raw[(size_t)i]));
    }
    return row;
}

// The whole field as one integer (sscanf "%lld" on a trimmed field: leading
// digits are enough).
bool PtSampleCount(const std::string& field, int64_t& samples)
{
    size_t used = 0;
    samples = ImportText::LeadingInteger(field, &used);
    return used > 0;
}

// A location in the main counter's other forms: "m:ss.mmm" (minutes and
// seconds) or a bare sample count, both from the session start. Bars|beats
// ("3| 3| 000") and feet+frames read as neither.
bool PtRelativeLocation(const std::string& field, int32_t sampleRate, double& seconds)
{
    if (field.empty())
        return false;
    const size_t colon = field.find(':');
    if (colon == std::string::npos) {
        for (char c : field)
            if (c < '0' || c > '9')
                return false;
        if (sampleRate <= 0)
            return false;
        seconds = (double)ImportText::LeadingInteger(field) / (double)sampleRate;
        return true;
    }
    if (field.find(':', colon + 1) != std::string::npos)
        return false;
    size_t usedMin = 0, usedSec = 0;
    const int64_t minutes = ImportText::LeadingInteger(std::string_view(field).substr(0, colon), &usedMin);
    const std::string_view rest = std::string_view(field).substr(colon + 1);
    const double secs = ImportText::LeadingNumber(rest, &usedSec);
    if (usedMin != colon || usedSec != rest.size() || minutes < 0 || !(secs >= 0.0) || field[0] == '-')
        return false;
    seconds = (double)minutes * 60.0 + secs;
    return true;
}

} // namespace

namespace ProToolsMarkers {

bool LocationFrames(std::string_view label, float fps, bool drop, int64_t& frames)
{
    int parts[4] = {};
    int count = 0;
    size_t i = 0;
    while (count < 4) {
        size_t used = 0;
        const int64_t v = ImportText::LeadingInteger(label.substr(i), &used);
        if (used == 0)
            break;
        parts[count++] = (int)std::clamp<int64_t>(v, 0, 1000000);
        i += used;
        // ':' between the fields; before the frames also the drop-frame ';'
        // and the '.' or ',' some exports use.
        if (i >= label.size() || count == 4)
            break;
        const char sep = label[i];
        if (!(sep == ':' || (count == 3 && (sep == ';' || sep == '.' || sep == ','))))
            break;
        i++;
    }
    if (count < 3)
        return false;
    const Timecode::Rate rate = Timecode::RateFromFps(fps > 0.0f ? fps : 25.0f, drop);
    Timecode::Label l;
    l.hours = parts[0];
    l.minutes = parts[1];
    l.seconds = parts[2];
    l.frames = parts[3];
    frames = Timecode::FramesOfLabel(l, rate);
    return true;
}

double FramesToSeconds(int64_t frames, float fps, bool drop)
{
    return Timecode::FramesToSeconds(frames, Timecode::RateFromFps(fps > 0.0f ? fps : 25.0f, drop));
}

} // namespace ProToolsMarkers

namespace {

struct PtSession {
    int32_t sampleRate = 48000;
    float fps = 25.0f;
    bool drop = false;
    std::string startLabel; // the session's start timecode, when the file gives one
};

// Where a row lands on the project's timeline, or false when it has no time
// there: a bars|beats row without a usable location, or a marker before the
// project's start.
bool PtRowTime(const PtRow& row, const PtColumns& c, const PtSession& s, double projectStart, float& time)
{
    // The sample column and the relative counters count from the session's
    // start; the project starts at its own timecode.
    int64_t startFrames = 0;
    const double sessionStart = ProToolsMarkers::LocationFrames(s.startLabel, s.fps, s.drop, startFrames)
                                    ? ProToolsMarkers::FramesToSeconds(startFrames, s.fps, s.drop)
                                    : projectStart;
    const std::string& location = row.At(c.location);
    const bool ticks = PtLower(row.At(c.units)) == "ticks";
    double at = 0.0;
    int64_t samples = 0, frames = 0;
    double relative = 0.0;
    if (!ticks && PtSampleCount(row.At(c.timeReference), samples) && s.sampleRate > 0)
        at = sessionStart + (double)samples / (double)s.sampleRate;
    else if (ProToolsMarkers::LocationFrames(location, s.fps, s.drop, frames))
        at = ProToolsMarkers::FramesToSeconds(frames, s.fps, s.drop);
    else if (ticks && PtRelativeLocation(location, s.sampleRate, relative))
        at = sessionStart + relative;
    else if (ticks)
        return false;
    else
        at = projectStart; // an unreadable location still makes its marker, at the start
    const double t = at - projectStart;
    // Half a millisecond of slack: a marker on the start's own frame stays.
    if (!(t > -0.0005))
        return false;
    time = (float)std::max(t, 0.0);
    return true;
}

} // namespace

void Engine::ParseProToolsPreview(const std::string& path, float fps, float startSeconds,
                                  std::vector<ParsedImportMarker>& markers, std::vector<ParsedImportScene>* scenes,
                                  const std::vector<std::string>& vocabulary, int* skipped)
{
    markers.clear();
    if (scenes)
        scenes->clear();
    if (skipped)
        *skipped = 0;
    std::string text;
    if (!ImportText::Read(path, text))
        return;
    if (!Utf8Text::IsValid(text))
        text = ImportText::MacRomanToUtf8(text);
    const double projectStart = std::isfinite(startSeconds) ? (double)startSeconds : 0.0;

    PtSession session;
    session.fps = fps;
    bool inMarkers = false, headerSeen = false;
    PtColumns columns;

    auto addRow = [&](std::string_view rowText, const std::vector<std::string_view>& more) {
        const PtRow row = PtRowOf(rowText, columns, more);
        const std::string& name = row.At(columns.name);
        if (row.fields.size() < 5 || name.empty())
            return;
        const std::string& comment = columns.comment >= 0 ? row.At(columns.comment)
                                                          : row.At(row.fields.size() >= 8 ? 7 : -1);
        float time = 0.0f;
        if (!PtRowTime(row, columns, session, projectStart, time)) {
            if (skipped)
                (*skipped)++;
            return;
        }

        std::vector<std::string> parts;
        for (size_t i = 0;;) {
            const size_t comma = name.find(',', i);
            const size_t stop = comma == std::string::npos ? name.size() : comma;
            parts.push_back(MarkerFileReader::TrimBlanks(std::string_view(name).substr(i, stop - i)));
            if (comma == std::string::npos)
                break;
            i = comma + 1;
        }
        if (scenes && PtLower(parts[0]) == "scene") {
            ParsedImportScene scene;
            scene.time = time;
            if (parts.size() > 1)
                ImportText::CopyField(scene.name, parts[1]);
            std::string note;
            for (size_t i = 2; i < parts.size(); i++) {
                if (!note.empty())
                    note += ' ';
                note += parts[i];
            }
            if (!comment.empty()) {
                if (!note.empty())
                    note += ' ';
                note += comment;
            }
            ImportText::CopyField(scene.note, note);
            scenes->push_back(scene);
            return;
        }
        ParsedImportMarker marker;
        ParseMarkerName(name.c_str(), vocabulary, marker);
        marker.time = time;
        marker.include = true;
        ImportText::CopyField(marker.name, name);
        if (!comment.empty()) {
            std::string keywords = marker.keywords;
            if (!keywords.empty())
                keywords += ' ';
            keywords += comment;
            ImportText::CopyField(marker.keywords, keywords);
        }
        markers.push_back(marker);
    };

    // A name with a line feed in it splits its row: the row is short of the
    // header's fields, and its next lines carry the rest. Lines are joined
    // while the joined row still has no more fields than the header. A row
    // in the padded layout is joined until its name's column has ended, and
    // takes the lines after it that carry its comment on.
    std::string_view pending;
    bool pendingPadded = false, pendingComplete = false;
    std::vector<std::string_view> pendingMore;
    auto fieldCount = [](std::string_view v) { return (int)std::count(v.begin(), v.end(), '\t') + 1; };
    auto flush = [&] {
        if (!pending.empty())
            addRow(pending, pendingMore);
        pending = {};
        pendingPadded = pendingComplete = false;
        pendingMore.clear();
    };
    auto paddedComplete = [&](std::string_view v) {
        bool complete = false;
        PtPaddedFields(v, columns, complete);
        return complete;
    };

    ImportText::LineCursor cursor{text};
    std::string_view line;
    while (cursor.Next(line)) {
        const bool title = PtContains(line, "M A R K E R S  L I S T I N G") || PtContains(line, "MARKERS LISTING");
        const bool end = PtContains(line, "T R A C K") || PtContains(line, "P L U G-I N S") || PtContains(line, "O N L I N E");
        if (!pending.empty()) {
            const size_t from = (size_t)(pending.data() - text.data());
            const std::string_view joined(text.data() + from, (size_t)(line.data() - text.data()) + line.size() - from);
            std::string_view more;
            if (title || end || PtPaddedRowStart(line, columns)) {
                // A new row or section ends the one before, whole or not.
            } else if (pendingPadded && !pendingComplete) {
                pending = joined;
                pendingComplete = paddedComplete(joined);
                continue;
            } else if (pendingPadded) {
                if (PtContinuation(line, columns, more)) {
                    pendingMore.push_back(more);
                    continue;
                }
            } else if (fieldCount(joined) <= columns.count) {
                pending = joined;
                if (fieldCount(joined) == columns.count)
                    flush();
                continue;
            }
            flush();
        }

        if (PtContains(line, "SAMPLE RATE:")) {
            const double rate = ImportText::LeadingNumber(PtHeaderValue(line));
            if (rate > 0.0)
                session.sampleRate = (int32_t)std::min(rate, (double)std::numeric_limits<int32_t>::max());
        }
        if (PtContains(line, "TIMECODE FORMAT:")) {
            const std::string value = PtHeaderValue(line);
            size_t used = 0;
            const double f = ImportText::LeadingNumber(value, &used);
            if (used > 0 && f > 0.0)
                session.fps = (float)f;
            const std::string lower = PtLower(value);
            session.drop = PtContains(lower, "drop") && !PtContains(lower, "non");
        }
        if (PtContains(line, "SESSION START TIMECODE:"))
            session.startLabel = PtHeaderValue(line);

        if (title) {
            inMarkers = true;
            headerSeen = false;
            continue;
        }
        if (!inMarkers || line.empty())
            continue;
        if (end)
            return;
        if (!headerSeen) {
            if (PtContains(line, "#") && PtContains(line, "LOCATION")) {
                headerSeen = true;
                columns = PtColumnsOfHeader(line);
            }
            continue;
        }
        if (PtPaddedRowStart(line, columns)) {
            pending = line;
            pendingPadded = true;
            pendingComplete = paddedComplete(line);
            continue;
        }
        const int n = fieldCount(line);
        if (n < columns.count && n > columns.name && columns.name >= 0) {
            pending = line;
            continue;
        }
        addRow(line, {});
    }
    flush();
}

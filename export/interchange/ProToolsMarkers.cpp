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
};

PtColumns PtColumnsOfHeader(std::string_view line)
{
    PtColumns c;
    const std::vector<std::string_view> raw = PtFields(line);
    c.count = (int)raw.size();
    for (int i = 0; i < (int)raw.size(); i++) {
        const std::string f = MarkerFileReader::TrimBlanks(raw[(size_t)i]);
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
    return c;
}

// One marker row cut into trimmed fields at the header's columns. A name may
// hold tabs of its own: a row with more fields than the header (beyond empty
// trailing ones) gives the extra fields back to the name, so the fields
// after it stay under their columns.
struct PtRow {
    std::vector<std::string> fields;
    const std::string& At(int i) const
    {
        static const std::string s_empty;
        return i >= 0 && (size_t)i < fields.size() ? fields[(size_t)i] : s_empty;
    }
};

PtRow PtRowOf(std::string_view line, const PtColumns& c)
{
    std::vector<std::string_view> raw = PtFields(line);
    while (c.count > 0 && (int)raw.size() > c.count && MarkerFileReader::TrimBlanks(raw.back()).empty())
        raw.pop_back();
    PtRow row;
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

    auto addRow = [&](std::string_view rowText) {
        const PtRow row = PtRowOf(rowText, columns);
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
    // while the joined row still has no more fields than the header.
    std::string_view pending;
    auto fieldCount = [](std::string_view v) { return (int)std::count(v.begin(), v.end(), '\t') + 1; };
    auto flush = [&] {
        if (!pending.empty())
            addRow(pending);
        pending = {};
    };

    ImportText::LineCursor cursor{text};
    std::string_view line;
    while (cursor.Next(line)) {
        const bool title = PtContains(line, "M A R K E R S  L I S T I N G") || PtContains(line, "MARKERS LISTING");
        const bool end = PtContains(line, "T R A C K") || PtContains(line, "P L U G-I N S") || PtContains(line, "O N L I N E");
        if (!pending.empty()) {
            if (!title && !end) {
                const size_t from = (size_t)(pending.data() - text.data());
                const std::string_view joined(text.data() + from, (size_t)(line.data() - text.data()) + line.size() - from);
                if (fieldCount(joined) <= columns.count) {
                    pending = joined;
                    if (fieldCount(joined) == columns.count)
                        flush();
                    continue;
                }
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
        const int n = fieldCount(line);
        if (n < columns.count && n > columns.name && columns.name >= 0) {
            pending = line;
            continue;
        }
        addRow(line);
    }
    flush();
}

#include "export/interchange/ProToolsMarkers.h"

#include "export/interchange/ImportText.h"
#include "export/interchange/MarkerFileReader.h"
#include "model/Engine.h"
#include "model/Timecode.h"
#include "platform/Utf8.h"

#include <algorithm>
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

std::vector<std::string> PtFields(std::string_view line)
{
    std::vector<std::string> out;
    size_t i = 0;
    for (;;) {
        const size_t tab = line.find('\t', i);
        const size_t stop = tab == std::string_view::npos ? line.size() : tab;
        out.push_back(MarkerFileReader::TrimBlanks(line.substr(i, stop - i)));
        if (tab == std::string_view::npos)
            break;
        i = tab + 1;
    }
    return out;
}

// Columns of the markers section. The header row names them; a name it lacks
// falls back to the position of the eight-column export.
struct PtColumns {
    int location = 1, timeReference = 2, name = 4, comment = -1;
};

PtColumns PtColumnsOfHeader(std::string_view line)
{
    PtColumns c;
    const std::vector<std::string> f = PtFields(line);
    for (int i = 0; i < (int)f.size(); i++) {
        if (f[(size_t)i] == "LOCATION")
            c.location = i;
        else if (f[(size_t)i] == "TIME REFERENCE")
            c.timeReference = i;
        else if (f[(size_t)i] == "NAME")
            c.name = i;
        else if (f[(size_t)i] == "COMMENTS")
            c.comment = i;
    }
    return c;
}

const std::string& PtField(const std::vector<std::string>& f, int i)
{
    static const std::string s_empty;
    return i >= 0 && (size_t)i < f.size() ? f[(size_t)i] : s_empty;
}

// The whole field as one integer (sscanf "%lld" on a trimmed field: leading
// digits are enough).
bool PtSampleCount(const std::string& field, int64_t& samples)
{
    size_t used = 0;
    samples = ImportText::LeadingInteger(field, &used);
    return used > 0;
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

void Engine::ParseProToolsPreview(const std::string& path, float fps, std::vector<ParsedImportMarker>& markers,
                                  std::vector<ParsedImportScene>* scenes, const std::vector<std::string>& vocabulary)
{
    markers.clear();
    if (scenes)
        scenes->clear();
    std::string text;
    if (!ImportText::Read(path, text))
        return;
    if (!Utf8Text::IsValid(text))
        text = ImportText::MacRomanToUtf8(text);

    int32_t sampleRate = 48000;
    bool drop = false;
    std::string startLabel; // the session's start timecode, when the file gives one
    bool inMarkers = false, headerSeen = false;
    PtColumns columns;
    ImportText::LineCursor cursor{text};
    std::string_view line;
    while (cursor.Next(line)) {
        if (PtContains(line, "SAMPLE RATE:")) {
            const double rate = ImportText::LeadingNumber(PtHeaderValue(line));
            if (rate > 0.0)
                sampleRate = (int32_t)std::min(rate, (double)std::numeric_limits<int32_t>::max());
        }
        if (PtContains(line, "TIMECODE FORMAT:")) {
            const std::string value = PtHeaderValue(line);
            size_t used = 0;
            const double f = ImportText::LeadingNumber(value, &used);
            if (used > 0 && f > 0.0)
                fps = (float)f;
            const std::string lower = PtLower(value);
            drop = PtContains(lower, "drop") && !PtContains(lower, "non");
        }
        if (PtContains(line, "SESSION START TIMECODE:"))
            startLabel = PtHeaderValue(line);

        if (PtContains(line, "M A R K E R S  L I S T I N G") || PtContains(line, "MARKERS LISTING")) {
            inMarkers = true;
            headerSeen = false;
            continue;
        }
        if (!inMarkers || line.empty())
            continue;
        if (PtContains(line, "T R A C K") || PtContains(line, "P L U G-I N S") || PtContains(line, "O N L I N E"))
            return;
        if (!headerSeen) {
            if (PtContains(line, "#") && PtContains(line, "LOCATION")) {
                headerSeen = true;
                columns = PtColumnsOfHeader(line);
            }
            continue;
        }

        const std::vector<std::string> f = PtFields(line);
        const std::string& name = PtField(f, columns.name);
        if (f.size() < 5 || name.empty())
            continue;
        const std::string& comment =
            columns.comment >= 0 ? PtField(f, columns.comment) : (f.size() >= 8 ? f[7] : PtField(f, -1));

        float time = 0.0f;
        int64_t samples = 0;
        int64_t frames = 0, startFrames = 0;
        if (PtSampleCount(PtField(f, columns.timeReference), samples) && sampleRate > 0) {
            time = (float)samples / (float)sampleRate;
        } else if (ProToolsMarkers::LocationFrames(PtField(f, columns.location), fps, drop, frames)) {
            // The sample column counts from the session start: so does this.
            if (ProToolsMarkers::LocationFrames(startLabel, fps, drop, startFrames) && frames >= startFrames)
                frames -= startFrames;
            time = (float)ProToolsMarkers::FramesToSeconds(frames, fps, drop);
        }

        const std::vector<std::string> parts = [&] {
            std::vector<std::string> out;
            size_t i = 0;
            for (;;) {
                const size_t comma = name.find(',', i);
                const size_t stop = comma == std::string::npos ? name.size() : comma;
                out.push_back(MarkerFileReader::TrimBlanks(std::string_view(name).substr(i, stop - i)));
                if (comma == std::string::npos)
                    break;
                i = comma + 1;
            }
            return out;
        }();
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
            continue;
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
    }
}

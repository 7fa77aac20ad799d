/*
 * Collects marker and region records from a project's text and passes them on in time order.
 * ReadRppMarkersText walks the lines with a block depth count and cuts only candidates directly
 * inside the project block. A region enters the list when its first line is met, and a map from id
 * to list index lets a later line fill in its end. Engine::ParseReaperMarkers then sorts the
 * records and hands on each name with a length, or -1 for a point.
 */
#include "export/interchange/ReaperMarkers.h"

#include "export/interchange/ImportText.h"
#include "export/interchange/MarkerFileReader.h"
#include "export/interchange/RppTokens.h"
#include "model/Engine.h"
#include "platform/FloatOrder.h"

#include <algorithm>
#include <limits>
#include <unordered_map>

namespace {

int32_t RppMarkerInt(const std::string& token)
{
    const int64_t v = ImportText::LeadingInteger(token);
    // Clamped while still 64 bits wide; a bare narrowing cast could turn a huge number into the id
    // of another region.
    return (int32_t)std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max());
}

// atof's reading: leading blanks skipped, then a number or 0.
double RppMarkerNumber(const std::string& token)
{
    size_t b = 0;
    while (b < token.size() && (token[b] == ' ' || token[b] == '\t'))
        b++;
    return ImportText::LeadingNumber(std::string_view(token).substr(b));
}

} // namespace

bool ReadRppMarkersText(std::string_view text, std::vector<RppMarker>& markers)
{
    markers.clear();
    std::unordered_map<int32_t, size_t> open; // region id -> its record
    // The header line is itself a '<' line and raises this to 0, the depth of the project's own
    // lines.
    int64_t depth = -1;
    bool headerRead = false;
    ImportText::LineCursor cursor{text};
    std::string_view raw;
    while (cursor.Next(raw)) {
        size_t b = 0, e = raw.size();
        while (b < e && (raw[b] == ' ' || raw[b] == '\t' || raw[b] == '\r'))
            b++;
        while (e > b && (raw[e - 1] == ' ' || raw[e - 1] == '\t' || raw[e - 1] == '\r'))
            e--;
        if (b == e)
            continue;
        const std::string_view line = raw.substr(b, e - b);
        if (!headerRead) {
            if (line.substr(0, 15) != "<REAPER_PROJECT")
                return false;
            headerRead = true;
        }
        if (line[0] == '<') {
            depth++;
            continue;
        }
        if (line == ">") {
            depth--;
            continue;
        }
        if (line[0] == '|' || depth != 0)
            continue;
        // Only lines that can begin with the MARKER token are cut: a
        // project's other lines can be long.
        if (line[0] != 'M' && line[0] != '"' && line[0] != '\'' && line[0] != '`')
            continue;
        const std::vector<std::string> t = RppTokens(line);
        if (t.size() < 3 || t[0] != "MARKER")
            continue;
        RppMarker m;
        m.id = RppMarkerInt(t[1]);
        m.start = m.end = RppMarkerNumber(t[2]);
        if (t.size() > 3)
            m.name = t[3];
        const int32_t flags = t.size() > 4 ? RppMarkerInt(t[4]) : 0;
        // Bit 0 marks a region line, opening or closing; a line too short to have flags counts as
        // a point.
        if ((flags & 1) == 0) {
            markers.push_back(std::move(m));
            continue;
        }
        const auto it = open.find(m.id);
        if (it != open.end()) {
            // Only the end is taken from the closing line, and never one before the start. Erasing
            // the id lets a third line with the same number open a new region.
            RppMarker& r = markers[it->second];
            r.end = std::max(r.start, m.start);
            open.erase(it);
            continue;
        }
        m.region = true;
        // An index stays valid when the vector reallocates, which a pointer would not. It is taken
        // before the push, so it is the new record's position.
        open[m.id] = markers.size();
        markers.push_back(std::move(m));
    }
    // Still false here when the text held nothing but blank lines.
    return headerRead;
}

bool ReadRppMarkers(const std::string& path, std::vector<RppMarker>& markers)
{
    markers.clear();
    std::string text;
    if (!ImportText::Read(path, text))
        return false;
    return ReadRppMarkersText(text, markers);
}

bool Engine::ParseReaperMarkers(const std::string& path, std::vector<ParsedImportMarker>& markers,
                                std::vector<ParsedImportScene>* scenes, const std::vector<std::string>& vocabulary)
{
    markers.clear();
    if (scenes)
        scenes->clear();
    std::vector<RppMarker> read;
    if (!ReadRppMarkers(path, read))
        return false;
    // Stable, so records with equal starts keep their file order. A plain < would not be a valid
    // ordering for the sort if a start were NaN.
    std::stable_sort(read.begin(), read.end(),
                     [](const RppMarker& a, const RppMarker& b) { return Num::LessNanLast(a.start, b.start); });
    for (const RppMarker& m : read) {
        const float length = m.region ? (float)(m.end - m.start) : -1.0f;
        AddImportedMarkerName(ImportText::ValidUtf8(m.name), (float)m.start, length, vocabulary, markers, scenes);
    }
    return true;
}

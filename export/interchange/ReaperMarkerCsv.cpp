/*
 * Turns an exported marker and region table into the program's imported markers. The parse skips
 * lines until one looks like a header, cuts each later line into fields, converts the time fields
 * to seconds and gathers the usable rows in a local list. Whether the start time is subtracted
 * depends on all rows, so the names are handed on in a second pass, in file order.
 */
#include "export/interchange/ReaperMarkerCsv.h"

#include "export/interchange/ImportText.h"
#include "model/Engine.h"

namespace {

struct CsvMarkerRow {
    std::string name;
    double start = 0.0; // s, never negative
    double end = 0.0;   // s, never before start
    bool region = false;
};

// Finds both words anywhere in the line, in either ASCII case. It only detects the header: the
// columns are read by fixed position whatever their order here.
bool CsvLineIsHeader(std::string_view line)
{
    std::string lower(line);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z')
            c = (char)(c - 'A' + 'a');
    return lower.find("name") != std::string::npos && lower.find("start") != std::string::npos;
}

// A time without a sign: digits, at most one '.', pieces between ':'.
double CsvUnsignedTime(std::string_view text, float fps)
{
    int dots = 0, colons = 0;
    for (const char c : text) {
        if (c == '.')
            dots++;
        else if (c == ':')
            colons++;
        else if (c < '0' || c > '9')
            return -1.0;
    }
    if (dots > 1)
        return -1.0;
    double pieces[4] = {};
    double total = 0.0;
    size_t i = 0;
    for (int k = 0;; k++) {
        const size_t colon = text.find(':', i);
        const size_t stop = colon == std::string_view::npos ? text.size() : colon;
        const double v = ImportText::LeadingNumber(text.substr(i, stop - i));
        if (k < 4)
            pieces[k] = v;
        // Each colon multiplies what was read so far by sixty: "1:02:03.5" runs 1, 62, 3723.5.
        total = total * 60.0 + v;
        if (colon == std::string_view::npos)
            break;
        i = colon + 1;
    }
    // With exactly three colons the last piece counts frames: "0:01:10:12" at 24 fps is 70 + 12 /
    // 24 = 70.5 s.
    if (colons == 3) {
        const double rate = fps > 0.0f ? (double)fps : 25.0;
        return pieces[0] * 3600.0 + pieces[1] * 60.0 + pieces[2] + pieces[3] / rate;
    }
    return total;
}

} // namespace

std::vector<std::string> SplitCsvLine(std::string_view line)
{
    std::vector<std::string> out;
    std::string field;
    bool quoted = false;
    for (size_t i = 0; i < line.size(); i++) {
        const char c = line[i];
        if (quoted) {
            if (c == '"') {
                if (i + 1 < line.size() && line[i + 1] == '"') {
                    field += '"';
                    i++;
                } else {
                    quoted = false;
                }
            } else {
                field += c;
            }
        } else if (c == '\n' || c == '\r') {
            continue;
        } else if (c == '"') {
            // Quotes may open in mid-field and are dropped: ab"c,d"e is the single field abc,de.
            quoted = true;
        } else if (c == ',') {
            out.push_back(std::move(field));
            // A moved-from string has an unspecified value, so it is cleared before the next field
            // is collected.
            field.clear();
        } else {
            field += c;
        }
    }
    // No comma follows the last field; this also gives an empty line its one empty field.
    out.push_back(std::move(field));
    return out;
}

double ParseCsvTime(std::string_view text, float fps)
{
    size_t b = 0, e = text.size();
    while (e > b && text[e - 1] == ' ')
        e--;
    while (b < e && text[b] == ' ')
        b++;
    if (b == e)
        return -1.0;
    text = text.substr(b, e - b);
    if (text[0] == '-') {
        if (text.size() == 1)
            return -1.0;
        // The sign is removed first because CsvUnsignedTime refuses '-' and keeps negative results
        // for failure; "-1:30" gives -90.
        const double t = CsvUnsignedTime(text.substr(1), fps);
        return t < 0.0 ? -1.0 : -t;
    }
    return CsvUnsignedTime(text, fps);
}

bool Engine::ParseReaperMarkerCSV(const std::string& path, float fps, float startSeconds,
                                  std::vector<ParsedImportMarker>& markers, std::vector<ParsedImportScene>* scenes,
                                  const std::vector<std::string>& vocabulary)
{
    markers.clear();
    if (scenes)
        scenes->clear();
    std::string text;
    if (!ImportText::Read(path, text))
        return false;
    ImportText::LineCursor cursor{text};
    std::string_view line;
    bool header = false;
    while (!header && cursor.Next(line))
        header = CsvLineIsHeader(line);
    if (!header)
        return false;

    std::vector<CsvMarkerRow> rows;
    while (cursor.Next(line)) {
        std::vector<std::string> f = SplitCsvLine(line);
        // Field 1 is the name and field 2 the start, both required; field 3, the end, may be
        // absent.
        if (f.size() < 3 || f[1].empty())
            continue;
        const double start = ParseCsvTime(f[2], fps);
        if (!(start >= 0.0))
            continue;
        const double end = f.size() > 3 ? ParseCsvTime(f[3], fps) : -1.0;
        CsvMarkerRow row;
        row.start = start;
        // A missing, unreadable or earlier end falls back to the start, so the length is never
        // negative.
        row.end = end > start ? end : start;
        // A first field beginning with R makes a region even at zero length; other rows need an
        // end after their start.
        row.region = !f[0].empty() && (f[0][0] == 'R' || f[0][0] == 'r') ? true : end > start;
        row.name = ImportText::ValidUtf8(f[1]);
        rows.push_back(std::move(row));
    }
    if (rows.empty())
        return true;
    // The start is subtracted only when no row lies before it. With a start of 3600, rows at 3605
    // and 3700 become 5 and 100; a further row at 10 would leave all three unchanged.
    bool shift = startSeconds > 0.0f;
    for (size_t i = 0; i < rows.size() && shift; i++)
        shift = rows[i].start >= (double)startSeconds;
    const double offset = shift ? (double)startSeconds : 0.0;
    markers.reserve(rows.size());
    for (const CsvMarkerRow& r : rows) {
        const float length = r.region ? (float)(r.end - r.start) : -1.0f;
        AddImportedMarkerName(r.name, (float)(r.start - offset), length, vocabulary, markers, scenes);
    }
    return true;
}

/*
 * Picks the reader for a marker file and turns marker names into markers and scenes.
 * ParseMarkerFile empties the outputs, then hands over to g_reader if one is set, or else to the
 * reader KindOfPath chooses. AddImportedMarkerName takes one name with its time, splits off scenes
 * by their first comma field, and passes other names to ParseMarkerName, which sorts the words
 * into recipe, shape, band weight and keywords. Word matching folds ASCII letters only, so other
 * characters must match byte for byte.
 */
#include "export/interchange/MarkerFileReader.h"

#include "export/interchange/ImportText.h"
#include "model/Engine.h"

namespace MarkerFileReader {

// Empty until something is assigned, which ParseMarkerFile takes as no override.
Reader g_reader;

Kind KindOfPath(const std::string& path)
{
    // The dot must belong to the file name: in "a.csv/list" it is the folder's, so the path counts
    // as having no extension.
    const size_t dot = path.rfind('.');
    if (dot == std::string::npos || path.find_first_of("/\\", dot) != std::string::npos)
        return Kind::ProToolsText;
    std::string ext = path.substr(dot);
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z')
            c = (char)(c - 'A' + 'a');
    if (ext == ".rpp")
        return Kind::ReaperProject;
    if (ext == ".csv")
        return Kind::ReaperCsv;
    // The fallback for ".txt", unknown extensions and none at all, so an unfamiliar file is tried
    // as a Pro Tools text.
    return Kind::ProToolsText;
}

} // namespace MarkerFileReader

namespace {

bool MarkerNameIsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// ASCII letters only, whatever the process locale.
std::string MarkerNameLower(std::string_view s)
{
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = (char)(c - 'A' + 'a');
    return out;
}

// Tokens of text cut at any of the separators; empty tokens dropped.
std::vector<std::string_view> MarkerNameTokens(std::string_view text, std::string_view separators)
{
    // The tokens are views, so the text behind them must outlive them; ParseMarkerName keeps
    // trimmed and tail alive until its keywords are joined.
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < text.size()) {
        const size_t end = text.find_first_of(separators, i);
        const size_t stop = end == std::string_view::npos ? text.size() : end;
        if (stop > i)
            out.push_back(text.substr(i, stop - i));
        // With no separator left, stop is the text's size, so i passes the end and the loop stops.
        i = stop + 1;
    }
    return out;
}

// Byte-for-byte equal after ASCII lower-casing, without copying either side
// (the recipe list is walked for every marker).
bool MarkerNameSameLower(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); i++) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = (char)(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = (char)(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

// Index into kMarkerBands, or -1 when the word is no band. The argument must already be
// lower-cased, and the table's words too, or they cannot match.
int MarkerNameBand(const std::string& lower)
{
    for (int b = 0; b < (int)std::size(Engine::kMarkerBands); b++)
        if (lower == Engine::kMarkerBands[b].word)
            return b;
    return -1;
}

// Fields of text cut at every ',', each trimmed; empty fields kept.
std::vector<std::string> MarkerNameCommaFields(std::string_view text)
{
    std::vector<std::string> out;
    size_t i = 0;
    // Runs at least once, so even an empty text gives one empty field and callers may read
    // fields[0] unchecked. "a,,b" gives "a", "" and "b".
    for (;;) {
        const size_t comma = text.find(',', i);
        const size_t stop = comma == std::string_view::npos ? text.size() : comma;
        out.push_back(MarkerFileReader::TrimBlanks(text.substr(i, stop - i)));
        if (comma == std::string_view::npos)
            break;
        i = comma + 1;
    }
    return out;
}

} // namespace

std::string MarkerFileReader::TrimBlanks(std::string_view text)
{
    size_t b = 0, e = text.size();
    while (b < e && MarkerNameIsBlank(text[b]))
        b++;
    while (e > b && MarkerNameIsBlank(text[e - 1]))
        e--;
    return std::string(text.substr(b, e - b));
}

void Engine::ParseMarkerFile(const std::string& path, float fps, float startSeconds,
                             std::vector<ParsedImportMarker>& markers, std::vector<ParsedImportScene>* scenes,
                             const std::vector<std::string>& vocabulary, int* skipped)
{
    markers.clear();
    if (scenes)
        scenes->clear();
    // Only the Pro Tools reader is passed skipped; with the other readers or g_reader the caller
    // keeps this 0.
    if (skipped)
        *skipped = 0;
    if (MarkerFileReader::g_reader) {
        MarkerFileReader::g_reader(path, fps, startSeconds, markers, scenes, vocabulary);
        return;
    }
    switch (MarkerFileReader::KindOfPath(path)) {
    // The project reader gets neither fps nor startSeconds, while the other two get both.
    case MarkerFileReader::Kind::ReaperProject: ParseReaperMarkers(path, markers, scenes, vocabulary); break;
    case MarkerFileReader::Kind::ReaperCsv:
        ParseReaperMarkerCSV(path, fps, startSeconds, markers, scenes, vocabulary);
        break;
    case MarkerFileReader::Kind::ProToolsText:
        ParseProToolsPreview(path, fps, startSeconds, markers, scenes, vocabulary, skipped);
        break;
    }
}

void Engine::ParseMarkerName(const char* text, const std::vector<std::string>& vocabulary, ParsedImportMarker& marker)
{
    // Defaults come first, so a blank name still leaves these four fields defined. Time, name,
    // include and region length are not touched here; the caller sets them.
    marker.shape = ShapeType::Spot;
    marker.weightCenter = 0.3f;
    marker.keywords[0] = '\0';
    marker.recipe[0] = '\0';
    // A null text is replaced by an empty view, since building a string_view from a null pointer
    // is undefined.
    const std::string trimmed = MarkerFileReader::TrimBlanks(text ? std::string_view(text) : std::string_view());
    if (trimmed.empty())
        return;

    std::vector<std::string_view> keywords;
    // A recipe must fill everything before the first comma, or the whole name when there is none.
    // A recipe followed by more words without a comma is therefore read in the free form below.
    const size_t comma = trimmed.find(',');
    const std::string head = comma == std::string::npos ? trimmed : MarkerFileReader::TrimBlanks(std::string_view(trimmed).substr(0, comma));
    const std::string tail = comma == std::string::npos ? std::string() : MarkerFileReader::TrimBlanks(std::string_view(trimmed).substr(comma + 1));
    const std::string* recipe = nullptr;
    // The first match wins, and the marker gets the vocabulary's spelling instead of the one typed
    // in the file.
    for (const std::string& word : vocabulary) {
        if (MarkerNameSameLower(word, head)) {
            recipe = &word;
            break;
        }
    }

    if (recipe) {
        // Recipe form: only a band word may follow; commas stay inside tokens.
        ImportText::CopyField(marker.recipe, *recipe);
        bool bandSeen = false;
        for (std::string_view token : MarkerNameTokens(tail, " \t")) {
            // After the first band word the lookup is switched off, so a second one is kept as a
            // keyword.
            const int band = bandSeen ? -1 : MarkerNameBand(MarkerNameLower(token));
            if (band >= 0) {
                marker.weightCenter = kMarkerBands[band].weightCenter;
                bandSeen = true;
            } else {
                keywords.push_back(token);
            }
        }
    } else {
        // Free form: at most one shape and one band are taken, in either order, and later ones
        // become keywords. The shape is tried first, so a word in both tables counts as the shape
        // while none has been seen.
        bool shapeSeen = false, bandSeen = false;
        for (std::string_view token : MarkerNameTokens(trimmed, " \t,")) {
            const std::string lower = MarkerNameLower(token);
            bool taken = false;
            if (!shapeSeen) {
                for (size_t s = 0; s < std::size(kMarkerShapeWords) && !taken; s++) {
                    if (lower == kMarkerShapeWords[s]) {
                        marker.shape = kMarkerShapeValues[s];
                        taken = true;
                    }
                }
                // An unsupported shape word is dropped from the keywords and uses up the one
                // shape, but marker.shape stays Spot.
                for (size_t s = 0; s < std::size(kUnsupportedShapeWords) && !taken; s++)
                    taken = lower == kUnsupportedShapeWords[s];
                shapeSeen = taken;
            }
            if (!taken && !bandSeen) {
                const int band = MarkerNameBand(lower);
                if (band >= 0) {
                    marker.weightCenter = kMarkerBands[band].weightCenter;
                    bandSeen = taken = true;
                }
            }
            if (!taken)
                keywords.push_back(token);
        }
    }

    // Joined with single spaces, whatever blanks stood between the words in the name.
    std::string joined;
    for (std::string_view k : keywords) {
        if (!joined.empty())
            joined += ' ';
        joined += k;
    }
    ImportText::CopyField(marker.keywords, joined);
}

void Engine::AddImportedMarkerName(const std::string& text, float time, float length,
                                   const std::vector<std::string>& vocabulary,
                                   std::vector<ParsedImportMarker>& markers, std::vector<ParsedImportScene>* scenes)
{
    // Only a text of no bytes is dropped; one made of blanks still adds a marker with the default
    // shape and weight.
    if (text.empty())
        return;
    const std::vector<std::string> fields = MarkerNameCommaFields(text);
    // The whole first field must be the word, so "Scene 2, Hall" is an ordinary marker. Without a
    // scenes list, "scene, Hall" becomes a marker as well.
    if (scenes && MarkerNameLower(fields[0]) == "scene") {
        ParsedImportScene scene;
        scene.time = time;
        if (fields.size() > 1)
            ImportText::CopyField(scene.name, fields[1]);
        std::string note;
        // Fields from the third on form the note: "Scene, Hall, dark, cold" gives the name "Hall"
        // and the note "dark cold".
        for (size_t i = 2; i < fields.size(); i++) {
            if (!note.empty())
                note += ' ';
            note += fields[i];
        }
        ImportText::CopyField(scene.note, note);
        scenes->push_back(scene);
        return;
    }
    ParsedImportMarker marker;
    ParseMarkerName(text.c_str(), vocabulary, marker);
    marker.time = time;
    marker.include = true;
    // A zero or negative length, or a NaN, leaves regionLength at the value the struct starts
    // with.
    if (length > 0.0f)
        marker.regionLength = length;
    // The name keeps the full text, including the words already taken as shape, band or recipe.
    ImportText::CopyField(marker.name, text);
    markers.push_back(marker);
}

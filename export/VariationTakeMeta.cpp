/*
 * Turns the source files of a variation take into descriptive metadata. GatherVariationTakeMeta
 * feeds names, library descriptions and event keywords into one VarTakeGather, whose sets drop
 * repeats while its vectors keep the order found. After the last text is in, it settles the
 * classification, which may need the complete token list, and joins the description and keywords.
 * BuildVariationIXML and CutTakeDescription work on plain strings and share no state with the
 * gathering.
 */
#include "export/VariationTakeMeta.h"

#include "casting/KeywordQuery.h"
#include "library/LibraryState.h"
#include "library/UCS.h"
#include "model/Engine.h"
#include "model/ResultBlock.h"
#include "model/TextCodecs.h"
#include "platform/Files.h"

#include <cctype>

// Bytes of 128 and above are classed as the code point of that value: none
// of them is a letter or digit in the C locale the program runs in.
static bool VtmAlnum(unsigned char c) { return c < 128 && std::isalnum(c); }
static bool VtmDigit(unsigned char c) { return c >= '0' && c <= '9'; }

static std::string VtmLower(std::string s)
{
    // The cast keeps bytes of 128 and above from reaching tolower as negative values, for which
    // its behaviour is undefined.
    for (char& c : s)
        c = (char)std::tolower((unsigned char)c);
    return s;
}

static std::string VtmUpper(std::string s)
{
    for (char& c : s)
        c = (char)std::toupper((unsigned char)c);
    return s;
}

// Runs of letters and digits, in their own case.
static std::vector<std::string> VtmRuns(const std::string& text)
{
    std::vector<std::string> runs;
    std::string run;
    for (unsigned char c : text) {
        if (VtmAlnum(c)) {
            run += (char)c;
        } else if (!run.empty()) {
            runs.push_back(run);
            run.clear();
        }
    }
    // A text that ends in a letter or digit has no separator after it to close its last run.
    if (!run.empty())
        runs.push_back(run);
    return runs;
}

static bool VtmHasDigit(const std::string& s)
{
    for (unsigned char c : s)
        if (VtmDigit(c))
            return true;
    return false;
}

void VarTakeGather::AddTakeTokens(const std::string& text)
{
    for (const std::string& run : VtmRuns(text)) {
        if (run.size() < 2)
            continue;
        const std::string t = VtmLower(run);
        // The set decides whether the token is new; the vector keeps the order found.
        if (tokenSet.insert(t).second)
            meta.tokens.push_back(t);
    }
}

void VarTakeGather::AddTakePhrase(const std::string& text)
{
    std::string word, phrase;
    // Set when the current word held an underscore. The underscore itself is not stored, so
    // without the flag "door_slam" would pass as "doorslam".
    bool underscore = false;
    auto endWord = [&]() {
        // Repeated blanks arrive here as empty words. "Metal Hit 03" keeps "Metal Hit", and
        // "door_slam heavy" keeps "heavy".
        if (!word.empty() && !VtmHasDigit(word) && !underscore && !UCS::findCatID(word)) {
            if (!phrase.empty())
                phrase += ' ';
            phrase += word;
        }
        word.clear();
        underscore = false;
    };
    for (char c : text) {
        if (c == ' ' || c == '\t')
            endWord();
        else if (c == '_')
            underscore = true;
        else
            word += c;
    }
    endWord();
    phrase = TrimBlanks(phrase);
    if (phrase.size() < 2)
        return;
    // The key ignores case but the phrase keeps its own, so of "Metal Hit" and "metal hit" the
    // first one found is listed.
    if (phraseKeys.insert(VtmLower(phrase)).second)
        phrases.push_back(phrase);
}

void VarTakeGather::AddTakeWords(const std::string& text)
{
    for (std::string run : VtmRuns(text)) {
        if (run.size() < 3 || VtmHasDigit(run) || UCS::findCatID(run))
            continue;
        std::string key = VtmLower(run);
        if (!wordKeys.insert(key).second)
            continue;
        // Capitalised after the key has gone into the set, which must hold the lower-case form:
        // "METAL" is stored as "metal" and listed as "Metal". The length test above guarantees a
        // first letter.
        key[0] = (char)std::toupper((unsigned char)key[0]);
        words.push_back(key);
    }
}

// The merged description of the analysed file a block plays; empty while a
// scan may be changing the library.
static std::string VtmLibraryText(const ResultBlock& b)
{
    if (sfxLib.scanning.load())
        return std::string();
    for (const SFXLibrary& lib : sfxLib.libraries)
        for (const AudioFileInfo& f : lib.files)
            if ((!b.fileId.empty() && f.fileId == b.fileId) || (!b.filepath.empty() && f.path == b.filepath))
                return f.description;
    return std::string();
}

VarTakeMeta GatherVariationTakeMeta(const LayerList& blocks, const std::set<int32_t>& selection)
{
    VarTakeGather g;
    for (const ResultBlock& b : blocks) {
        if (!selection.count(b.eventIdx) || b.muted)
            continue;
        // A source file used by several blocks counts once, so the CatID counts below are votes of
        // files, not of blocks.
        const std::string key = b.fileId.empty() ? b.name : b.fileId;
        if (key.empty() || !g.filesSeen.insert(key).second)
            continue;
        const std::string stem = Files::StemName(b.name.empty() ? b.filepath : b.name);
        if (stem.empty())
            continue;
        // When "DOORWood" is a known CatID, "DOORWood_Slam heavy" gives that prefix and the rest
        // "Slam heavy". With an unknown prefix the rest stays the whole stem.
        const size_t cut = stem.find_first_of(" -_");
        const std::string prefix = stem.substr(0, cut);
        std::string rest = stem;
        if (const UCSEntry* row = UCS::findCatID(prefix)) {
            const std::string id = row->catID;
            size_t k = 0;
            while (k < g.catIDs.size() && g.catIDs[k] != id)
                k++;
            if (k == g.catIDs.size()) {
                g.catIDs.push_back(id);
                g.catCounts.push_back(0);
            }
            g.catCounts[k]++;
            // Without a separator the CatID is the whole stem. The test is needed because npos + 1
            // wraps to 0 and would return the stem again.
            rest = cut == std::string::npos ? std::string() : stem.substr(cut + 1);
        }
        const std::string libText = VtmLibraryText(b);
        if (!libText.empty()) {
            g.AddTakeTokens(libText);
            size_t from = 0;
            // Each piece between commas becomes a phrase of its own. A trailing comma leaves an
            // empty last piece, which adds nothing.
            for (;;) {
                const size_t comma = libText.find(',', from);
                const std::string piece = libText.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
                g.AddTakePhrase(piece);
                g.AddTakeWords(piece);
                if (comma == std::string::npos)
                    break;
                from = comma + 1;
            }
        } else {
            g.AddTakeTokens(rest);
            std::string rest2 = rest;
            // AddTakePhrase drops words that hold an underscore, so "Slam_heavy" has to become
            // "Slam heavy" first.
            for (char& c : rest2)
                if (c == '_' || c == '-')
                    c = ' ';
            g.AddTakePhrase(TrimBlanks(rest2));
            g.AddTakeWords(rest2);
        }
    }
    for (int32_t i : selection) {
        if (i < 0 || i >= (int32_t)eng.events.size() || !eng.events[(size_t)i].keywords[0])
            continue;
        for (const KeywordToken& t : TokenizeKeywords(eng.events[(size_t)i].keywords)) {
            if (t.kind == 2)
                continue;
            g.AddTakeWords(t.text);
            g.AddTakeTokens(t.text);
        }
    }

    VarTakeMeta& m = g.meta;
    int best = -1;
    bool tie = false;
    for (size_t k = 0; k < g.catIDs.size(); k++) {
        // A new leader clears the tie: counts of 1, 1, 2 choose the third CatID, while 2, 2, 1
        // choose none.
        if (best < 0 || g.catCounts[k] > g.catCounts[(size_t)best]) {
            best = (int)k;
            tie = false;
        } else if (g.catCounts[k] == g.catCounts[(size_t)best]) {
            tie = true;
        }
    }
    if (best >= 0 && !tie)
        m.fileCatID = g.catIDs[(size_t)best];
    const UCSEntry* row = m.fileCatID.empty() ? nullptr : UCS::findCatID(m.fileCatID);
    if (row) {
        m.catID = row->catID;
        m.category = row->category;
        m.subCategory = row->subCategory;
    } else {
        // With no clear winner among the file names, the gathered tokens choose the
        // classification, event keywords included.
        const UCS::Result r = UCS::match(m.tokens);
        m.catID = r.catID;
        m.category = r.category;
        m.subCategory = r.subCategory;
    }
    m.description = "Tarnwell variation";
    // Lists each CatID found, including those that lost the vote or tied.
    for (const std::string& id : g.catIDs)
        m.description += ", " + id;
    for (const std::string& p : g.phrases)
        m.description += ", " + p;
    for (const std::string& id : g.catIDs)
        m.keywords += (m.keywords.empty() ? "" : ", ") + id;
    for (const std::string& w : g.words)
        m.keywords += (m.keywords.empty() ? "" : ", ") + w;
    return m;
}

static std::string VtmEscape(const std::string& s)
{
    std::string out;
    out.reserve(s.size());
    // One pass over the input, so the ampersands of the entities written here are not escaped
    // again.
    for (char c : s) {
        switch (c) {
        case '"': out += "&quot;"; break;
        case '&': out += "&amp;"; break;
        case '\'': out += "&apos;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        default: out += c;
        }
    }
    return out;
}

std::string BuildVariationIXML(const std::string& description, const std::string& keywords, const std::string& catID,
                               const std::string& category, const std::string& subCategory)
{
    std::string x = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<BWFXML>\n  <IXML_VERSION>1.5</IXML_VERSION>\n"
                    "  <PROJECT>Tarnwell</PROJECT>\n  <USER>\n";
    x += "    <Description>" + VtmEscape(description) + "</Description>\n";
    if (!keywords.empty())
        x += "    <Keywords>" + VtmEscape(keywords) + "</Keywords>\n";
    if (!catID.empty())
        x += "    <CatID>" + VtmEscape(catID) + "</CatID>\n";
    // Upper-cased before escaping; the other way round "&amp;" would become "&AMP;", which XML
    // does not define.
    if (!category.empty())
        x += "    <Category>" + VtmEscape(VtmUpper(category)) + "</Category>\n";
    if (!subCategory.empty())
        x += "    <SubCategory>" + VtmEscape(VtmUpper(subCategory)) + "</SubCategory>\n";
    x += "    <Designer>Tarnwell</Designer>\n  </USER>\n</BWFXML>\n";
    return x;
}

std::string CutTakeDescription(const std::string& description)
{
    if (description.size() < 256)
        return description;
    // A separator starting at byte 255 at the latest leaves at most 255 bytes. If the last one in
    // reach lies at byte 20, the text is cut at 255 bytes instead of shrinking to 20.
    size_t at = description.rfind(", ", 255);
    if (at != std::string::npos && at > 32)
        return description.substr(0, at);
    return description.substr(0, 255);
}

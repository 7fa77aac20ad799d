#include "library/UCSSynonyms.h"

#include "library/UCS.h"
#include "platform/TextRules.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <vector>

namespace {

// What the synonym checks need of each catalogue row, worked out once: a
// library's index reads it for every record.
struct SynonymRows {
    std::unordered_map<std::string, int> byCatID; // lower case; the first row of an id
    std::vector<std::string> text;                // per row: synonymText
    std::vector<std::vector<std::string>> categoryWords;

    SynonymRows()
    {
        text.resize((size_t)kUCSCatalogSize);
        categoryWords.resize((size_t)kUCSCatalogSize);
        for (int i = 0; i < kUCSCatalogSize; i++) {
            const UCSEntry& row = kUCSCatalog[i];
            byCatID.emplace(Text::LowerAscii(row.catID), i);
            std::string s(row.synonyms);
            std::replace(s.begin(), s.end(), '|', ' ');
            while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
                s.pop_back();
            text[(size_t)i] = std::move(s);
            UCS::addWords(row.category, categoryWords[(size_t)i]);
            UCS::addWords(row.subCategory, categoryWords[(size_t)i]);
        }
    }
};

const SynonymRows& Rows()
{
    static const SynonymRows s_rows;
    return s_rows;
}

size_t RowIndex(const UCSEntry& row) { return (size_t)(&row - kUCSCatalog); }

} // namespace

namespace UCS {

const UCSEntry* rowOfName(std::string_view name)
{
    const size_t cut = name.find_first_of(" -._");
    const std::string_view id = name.substr(0, cut);
    // CatIDs are short: anything longer is not one, and is not folded.
    if (id.size() < 3 || id.size() > 24)
        return nullptr;
    const SynonymRows& rows = Rows();
    auto it = rows.byCatID.find(Text::LowerAscii(id));
    if (it == rows.byCatID.end())
        return nullptr;
    const UCSEntry* row = &kUCSCatalog[it->second];
    return std::strcmp(row->catShort, "DSGN") == 0 ? nullptr : row;
}

const std::string& synonymText(const UCSEntry& row) { return Rows().text[RowIndex(row)]; }

UCSSynonyms synonymsIn(std::string_view name, std::string_view keywords)
{
    UCSSynonyms s;
    s.row = rowOfName(name);
    if (!s.row)
        return s;
    const std::string& text = synonymText(*s.row);
    if (text.empty() || text.size() > keywords.size())
        return s;
    const size_t at = keywords.rfind(text);
    if (at != std::string_view::npos) {
        s.begin = at;
        s.end = at + text.size();
    }
    return s;
}

bool isCategoryWord(std::string_view word, const UCSEntry& row)
{
    const std::string lower = Text::LowerAscii(word);
    for (const std::string& w : Rows().categoryWords[RowIndex(row)])
        if (stemEq(lower, w))
            return true;
    return false;
}

} // namespace UCS

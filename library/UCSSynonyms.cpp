#include "library/UCSSynonyms.h"

#include "library/UCS.h"
#include "platform/TextRules.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

// What the synonym checks need of each catalogue row, worked out once: a
// library's word index reads it for every record.
struct SynonymRows {
    std::vector<std::pair<std::string, int>> byCatID; // lower case, sorted; the first row of an id
    std::vector<std::string> text;                    // per row: synonymText
    std::vector<std::vector<std::string>> categoryWords;

    SynonymRows()
    {
        text.resize((size_t)kUCSCatalogSize);
        categoryWords.resize((size_t)kUCSCatalogSize);
        for (int i = 0; i < kUCSCatalogSize; i++) {
            const UCSEntry& row = kUCSCatalog[i];
            byCatID.emplace_back(Text::LowerAscii(row.catID), i);
            std::string s(row.synonyms);
            std::replace(s.begin(), s.end(), '|', ' ');
            while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
                s.pop_back();
            text[(size_t)i] = std::move(s);
            UCS::addWords(row.category, categoryWords[(size_t)i]);
            UCS::addWords(row.subCategory, categoryWords[(size_t)i]);
        }
        // Equal ids keep catalogue order, so the first row of an id is found.
        std::stable_sort(byCatID.begin(), byCatID.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
    }
};

const SynonymRows& Rows()
{
    static const SynonymRows s_rows;
    return s_rows;
}

size_t RowIndex(const UCSEntry& row) { return (size_t)(&row - kUCSCatalog); }

// Short words folded to lower case into buf, without allocating: the index
// asks of every record and every run of its synonyms. Null when too long.
constexpr size_t kFoldedRoom = 32;
const char* FoldedInto(std::string_view word, char (&buf)[kFoldedRoom])
{
    if (word.size() > kFoldedRoom)
        return nullptr;
    for (size_t i = 0; i < word.size(); i++)
        buf[i] = Text::LowerAscii(word[i]);
    return buf;
}

} // namespace

namespace UCS {

const UCSEntry* rowOfName(std::string_view name)
{
    const size_t cut = name.find_first_of(" -._");
    const std::string_view id = name.substr(0, cut);
    char buf[kFoldedRoom];
    const char* folded = id.size() >= 3 ? FoldedInto(id, buf) : nullptr;
    if (!folded)
        return nullptr; // CatIDs are short
    const std::string_view key(folded, id.size());
    const auto& ids = Rows().byCatID;
    auto it = std::lower_bound(ids.begin(), ids.end(), key,
                               [](const std::pair<std::string, int>& a, std::string_view b) { return a.first < b; });
    if (it == ids.end() || it->first != key)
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
    char buf[kFoldedRoom];
    const char* folded = FoldedInto(word, buf);
    if (!folded)
        return false; // no category word is that long
    const std::string_view lower(folded, word.size());
    for (const std::string& w : Rows().categoryWords[RowIndex(row)])
        if (stemEq(lower, w))
            return true;
    return false;
}

} // namespace UCS

#pragma once
// Where a file's keywords hold the synonyms of its UCS category. The analysis
// merges the synonym list of the CatID a name starts with into the keywords
// (a metal impact gets "slam", "clang", "bash" and fifty more): casting counts
// a word found only there as weaker than one of the file's own texts. Pure;
// the lookup tables are made once, on first use, on any thread.
#include <cstddef>
#include <string>
#include <string_view>

struct UCSEntry;

struct UCSSynonyms {
    const UCSEntry* row = nullptr; // the name's category; null for none or a designed sound
    size_t begin = 0;              // the synonyms' place in the keywords, [begin, end);
    size_t end = 0;                // empty when they are not there
    bool Any() const { return row != nullptr && end > begin; }
};

namespace UCS {

// The row of the CatID a file name starts with (the run before the first
// blank, '-', '.' or '_'), as the analysis reads it; null for none and for
// designed sounds (DSGN), whose category says nothing about the source.
const UCSEntry* rowOfName(std::string_view name);
// The row's synonym list as the analysis merges it into the keywords: bars
// as blanks, trailing blanks dropped.
const std::string& synonymText(const UCSEntry& row);
// The row of name and the last place its synonym text stands in keywords.
UCSSynonyms synonymsIn(std::string_view name, std::string_view keywords);
// Whether word (ASCII case ignored) is a word of the row's category or
// subcategory, or one of them with a plural ending: a file's category is its
// own, also where only the synonym list spells the word ("door" of "doors").
bool isCategoryWord(std::string_view word, const UCSEntry& row);

} // namespace UCS

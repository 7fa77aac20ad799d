#pragma once
// The descriptive metadata of one variation take (description, keywords and
// UCS classification) gathered from the take's source files, their library
// descriptions and the events' keywords, and the iXML text made of it. Runs on
// the variations job's thread; reads the session and the library, changes
// neither, and cannot fail.
#include "model/LayerListFwd.h"

#include <cstdint>
#include <set>
#include <string>
#include <vector>


struct VarTakeMeta {
    std::vector<std::string> tokens; // lower-case keyword tokens, each once, in order found
    std::string fileCatID;           // the CatID the file names name most; empty when none or tied
    std::string description;
    std::string keywords;
    std::string catID;
    std::string category;    // lower case, as the catalogue gives it
    std::string subCategory; // lower case
};

// The working state of one gathering; the text functions add to it.
struct VarTakeGather {
    VarTakeMeta meta;
    std::set<std::string> filesSeen;
    std::vector<std::string> catIDs; // first-found order
    std::vector<int> catCounts;      // parallel to catIDs
    std::vector<std::string> phrases;
    std::set<std::string> phraseKeys;
    std::vector<std::string> words;
    std::set<std::string> wordKeys;
    std::set<std::string> tokenSet;

    // Runs of letters and digits, lower-cased; those of 2 or more bytes once.
    void AddTakeTokens(const std::string& text);
    // At most one phrase: the text's words without those holding a digit or
    // an underscore and without CatIDs; new by its lower-case key.
    void AddTakePhrase(const std::string& text);
    // Runs of 3 or more letters without digits, not CatIDs, capitalised, new
    // by their lower-case key.
    void AddTakeWords(const std::string& text);
};


// Everything but the reverb and loop additions, which the caller appends.
// blocks: the take's result blocks; selection: the selected event indices.
VarTakeMeta GatherVariationTakeMeta(const LayerList& blocks, const std::set<int32_t>& selection);

// The take's iXML document; values escaped, category and subcategory upper-cased.
std::string BuildVariationIXML(const std::string& description, const std::string& keywords, const std::string& catID,
                               const std::string& category, const std::string& subCategory);

// The description as a 256-byte broadcast field holds it: texts of 256 bytes
// or more cut at the last ", " starting at or before byte 255 when that lies
// past byte 32, else at 255 bytes.
std::string CutTakeDescription(const std::string& description);

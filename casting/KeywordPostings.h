#pragma once
// Keyword values of a whole pool read from a word index of the libraries
// instead of from every record's texts. A cast pass matches hundreds of
// queries against pools of 100k files: each query then costs the records that
// hold its words, not a text scan of the pool. The index of a library is built
// once for its file list and kept while the list stands; records changed in
// place since (SFXLibrary::changedRecords) are read directly.
#include "casting/KeywordQuery.h"

#include <vector>

struct AudioFileInfo;
struct LibraryState;

namespace KeywordPostings {

// Whether the index can answer the query: every word of 2 characters or more
// is made of ASCII letters only (no "*"), and there are at most 16 such words.
bool CanAnswer(const std::vector<KeywordToken>& tokens);

// out[i] = KeywordValue of pool[i] for tokens, the values a scan of the texts
// gives. False, out untouched, when the index cannot answer the query or a
// pool file is not a record of lib's libraries.
bool Fill(const LibraryState& lib, const std::vector<const AudioFileInfo*>& pool,
          const std::vector<KeywordToken>& tokens, std::vector<float>& out);

// Test hook: when set, Fill declines every query, so tests compare a pass
// through the index with one through the text scan. False in the program.
extern bool g_declineAll;

// Drops the kept indexes (tests, and memory once the libraries are gone).
void Clear();

} // namespace KeywordPostings

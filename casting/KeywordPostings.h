#pragma once
// Keyword values of a whole pool read from a word index of the libraries
// instead of from every record's texts. A cast pass matches hundreds of
// queries against pools of 100k files: each query then costs the records that
// hold its words, not a text scan of the pool. The index of a library is built
// once for its file list and kept while the list stands; records changed in
// place since (SFXLibrary::changedRecords) are read directly.
#include "casting/KeywordQuery.h"

#include <cstdint>
#include <vector>

struct AudioFileInfo;
struct LibraryState;

namespace KeywordPostings {

// Whether the index can answer the query: every word of 2 characters or more
// is made of ASCII letters only (no "*"), and there are at most 16 such words.
bool CanAnswer(const std::vector<KeywordToken>& tokens);

// out[i] = KeywordValue of pool[i] for tokens, the values a scan of the texts
// gives, and with tiers the files' keyword tiers (MatchKeywords; PoolTiers
// keeps them only when mixed). False, out and tiers untouched, when the index
// cannot answer the query or a pool file is not a record of lib's libraries.
bool Fill(const LibraryState& lib, const std::vector<const AudioFileInfo*>& pool,
          const std::vector<KeywordToken>& tokens, std::vector<float>& out, PoolTiers* tiers = nullptr);
// The same with the pool's KeywordPoolHash given (a pass hashes its pools
// once).
bool Fill(const LibraryState& lib, const std::vector<const AudioFileInfo*>& pool, uint64_t poolHash,
          const std::vector<KeywordToken>& tokens, std::vector<float>& out, PoolTiers* tiers = nullptr);

// A pool file whose value may differ from the query's value for a file that
// holds none of its words.
struct Change {
    uint32_t at; // pool position
    float value;
    uint8_t tier; // the file's keyword tier; every file not listed has tier 0
};
// The values of Fill as that common value (none) and the files that may
// differ from it, in no particular order; null when Fill would decline, or
// when the pool holds a record twice. The list is the thread's own and stands
// until its next call.
const std::vector<Change>* Sparse(const LibraryState& lib, const std::vector<const AudioFileInfo*>& pool,
                                  uint64_t poolHash, const std::vector<KeywordToken>& tokens, float& none);

// Test hook: when set, Fill declines every query, so tests compare a pass
// through the index with one through the text scan. False in the program.
extern bool g_declineAll;

// Drops the kept indexes (tests, and memory once the libraries are gone).
void Clear();

} // namespace KeywordPostings

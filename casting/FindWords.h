#pragma once
// Query words as bit sets of a library's records: from the library's word
// index where it has one (the records changed in place since its build read
// directly), else from every record's texts. A word's sets are kept for the
// next searches in the library's word cache until the library changes.
#include "casting/FindIndexData.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct SFXLibrary;

namespace FindWords {

using FindBits::Bits;

struct WordSet {
    std::string word;
    Bits n, p, o; // in the name, in the path, in the keywords or description
    Bits any;     // in any of them: what narrowing the matches reads
    // As the first word of a query: the names that begin with it, and those
    // that are it (or it and "."), taken when first asked for.
    mutable bool bonus = false;
    mutable Bits prefix, exact;
};

// Fills the word's `any` set; records changed since the build are first

// The words kept from recent searches of one library, newest last.
struct WordCache {
    uint64_t stamp = 0; // the library's changeStamp the words belong to
    std::vector<std::shared_ptr<const WordSet>> sets;
};

// One library as a search reads it: its records, its index (null: every
// record is read directly) and the records changed in place since the
// index's build, by place and as a list.
struct LibView {
    const SFXLibrary& lib;
    const FindIndex::Data* ix;
    const Bits& dirty;
    const std::vector<uint32_t>& dirtyList;
    uint32_t n;
    uint32_t words;
};

// A record's place in the sets of a search: its place in the index's name
// order, or the record itself without an index.
inline uint32_t PlaceOf(const LibView& s, uint32_t r) { return s.ix ? s.ix->placeOf[r] : r; }
inline uint32_t RecordAt(const LibView& s, uint32_t place) { return s.ix ? s.ix->recOf[place] : place; }

// m &= any ^ flip over the words of a set, and the number of bits left: the
// pass that narrows the matches by each query word.
uint64_t NarrowCount(uint64_t* __restrict m, const uint64_t* __restrict any, uint64_t flip, size_t words);

// The word's sets kept in cache (null when none or not kept).
std::shared_ptr<const WordSet> CachedWord(const WordCache* cache, const std::string& w);

// The word's sets over every record, kept in cache when one is given.
std::shared_ptr<const WordSet> GetWord(const LibView& s, WordCache* cache, const std::string& w);

// The word's sets over the given places only, read from their records: once
// the other words leave few matches, a word costs what it is tested on. Not
// kept, as it holds nothing of the other records.
std::shared_ptr<const WordSet> WordOnPlaces(const LibView& s, const std::string& w, const Bits& places);

// Adds the records of every token that holds w, found through the tokens
// holding the pair of bytes `pair`, to the three sets (name, path, other).
// `also`, when not pair, is a second pair the tokens must hold.
void GatherTokens(const FindIndex::Data& ix, uint32_t pair, std::string_view w, uint64_t* const bits[3], uint32_t also);

// The buckets of the pieces around each separator of a lower-case run: the
// byte before or after it with it, and the three bytes ending, centred on or
// starting at it. A word's own pieces are pieces of every run that holds it.
void GramBuckets(std::string_view run, std::vector<uint32_t>& out);

} // namespace FindWords

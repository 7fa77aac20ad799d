#pragma once
// Scoring and ranking of a search's matches in one library, with the scores a
// plain scan of the records gives: by reading the records, or from the word
// sets and the index's name order without reading them, by key or tier by
// tier.
#include "casting/FindIndex.h"
#include "casting/FindWords.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace FindRank {

using FindBits::Bits;
using FindWords::LibView;

constexpr int kMaxTierWords = 3;
constexpr uint32_t kMaxTierNameLen = 400; // 0.02 x length stays under the smallest score step of 10

// The text score of a tier total (the sum of word levels and name bonus) and
// a name length: the sums of TextScore are whole numbers, exact in a float,
// so this is the same float.
inline float ScoreOf(uint64_t total, uint32_t nameLen)
{
    float score = (float)total;
    score -= 0.02f * (float)nameLen;
    return score;
}

// The include words of a query and their sets in one library.
struct Query {
    const std::vector<std::string>& include;
    std::vector<const FindWords::WordSet*> inc;
};

struct Keyed {
    uint64_t key;
    uint32_t r;     // the record whose name breaks ties
    uint32_t extra;
};

// The text score of a matching record, with the same operations in the same
// order as a plain scan, so equal inputs give equal floats.
float TextScore(const Query& q, uint32_t pl, const AudioFileInfo& f);

// The same score for a place unchanged since the build, from the sets and
// the name length the index keeps, without reading the record: the first
// word's name sets stand for the test of the name's start. prefix and exact
// are those of the first include word (unused without one).
float TextScoreAt(const Query& q, uint32_t pl, const Bits& prefix, const Bits& exact, uint32_t nameLen);

// A scan's step for one matching file: new candidate, or a set's candidate raised.
void AddFile(int32_t li, const AudioFileInfo& f, float score, const FindIndex::FitFn* fit,
             std::unordered_map<uint64_t, int32_t>& setCand, std::vector<FindIndex::Cand>& out, int32_t& total);

// The records whose lower-case name begins with w (prefix) and those whose
// name is w or begins with w and "." (exact).
void NameBonus(const LibView& s, const std::string& w, Bits& prefix, Bits& exact);

// The best `keep` plain records of the matches by score, found tier by tier:
// a tier is one sum of word levels and name bonus; within it the length term
// and the name order follow the places, so a tier's best are its lowest
// places and the walk stops once they are found. Records changed since the
// build join by their own names.
void RankPlainByTier(const LibView& s, const Query& q, const Bits& m, const Bits& prefix, const Bits& exact, size_t keep,
                     std::vector<uint32_t>& best);

// A record's place in the ranking without reading it: its tier (sum of word
// levels and name bonus) above, then shorter names higher. Within one library
// (names under 400 bytes) a higher key means a higher score.
uint64_t RankKey(const LibView& s, const Query& q, const Bits& prefix, const Bits& exact, uint32_t pl, uint32_t r);

// Keeps the best `keep` of items, by key and then by name, the names ranked
// by the index (records unchanged since the build): no record is read.
void SelectByKey(const LibView& s, std::vector<Keyed>& items, size_t keep);

// A middling number of matches is ranked by key: for records unchanged since
// the build the place breaks ties of tier, so no name is read. Clean matches
// are keyed by tier and place alone and counted per tier (every total is a
// multiple of 10) into perTier, which every library of the search adds to: the
// tier that the best `keep` of all of them reach down to then picks them in
// one pass (KeepByKey). Records are looked up only for the kept, as a lookup
// per match misses the cache at every one. Changed records go to `changed`
// with their keys, uncounted: they are ranked apart by their names.
// plainCount: the matches outside sets.
void KeyPlain(const LibView& s, const Query& q, const Bits& m, const Bits& prefix, const Bits& exact,
              size_t plainCount, std::vector<uint64_t>& items, std::vector<uint32_t>& perTier,
              std::vector<Keyed>& changed);

// The tier counts' edge for the best `keep`: every match above tier `edge`
// is kept, and the best `atEdge` of the edge tier.
void KeyEdge(const std::vector<uint32_t>& perTier, size_t keep, size_t& edge, size_t& atEdge);

// Keeps the keyed items of one library that can rank among the best: above
// the edge tier, and the lowest places of the edge tier (the items come in
// place order, and within a tier a lower place ranks higher).
void KeepByKey(std::vector<uint64_t>& items, size_t edge, size_t atEdge);

} // namespace FindRank

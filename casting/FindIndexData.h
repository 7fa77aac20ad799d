#pragma once
// The immutable word index of one library, built off the UI thread from a
// copy of its records' texts (FindIndexBuild) and read by the search
// (FindWords, FindRank): for every word of the four text fields (runs of
// letters, digits and non-ASCII bytes, ASCII-lower-cased) the records that
// hold it in the name, else in the path, else in the keywords or description
// (a record is listed in the first class only: the search needs no more);
// the same for every run between blanks that holds a separator ("door_slam",
// "01.wav"), for every token beside a separator ("gust" before "_") and every
// two tokens joined by one, for every separator with the byte either side of
// it ("r_s"); for every byte the records that hold it in each of those; the
// records by lower-case name.
#include "casting/FindBits.h"
#include "platform/TextRules.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace FindIndex {

// The field classes of a record's texts.
constexpr int kName = 0, kPath = 1, kOther = 2; // keywords or description

struct Data {
    uint64_t listStamp = 0;
    size_t logPos = 0;
    uint32_t count = 0;
    uint32_t words = 0; // 64-bit words of a bit set of the records
    uint32_t maxNameLen = 0;
    std::string vocab;               // every token once, back to back
    std::vector<uint32_t> tokStart;  // tokens + 1
    std::vector<uint32_t> biStart;   // pair of bytes -> the tokens that hold it
    std::vector<uint32_t> biTok;
    std::vector<uint32_t> postStart[3]; // token -> records holding it in each field class (while building)
    std::vector<uint32_t> posts[3];
    std::vector<int32_t> denseSlot[3];  // common tokens keep a bit set instead: its slot, or -1
    // What a search reads of a token, side by side: a word's tokens are spread
    // over the whole vocabulary, and each costs a cache line here rather than
    // one per array. The text start's top bit marks a token kept dense in some
    // field class. Tokens + 1.
    struct Tok {
        uint32_t text;
        uint32_t post[3];
    };
    static constexpr uint32_t kTokDense = 1u << 31;
    std::vector<Tok> tokInfo;
    std::vector<uint64_t> denseBits;
    // Runs between blanks that hold a separator ("door_slam", ".wav"), lower-
    // cased, with their records, and the runs by the short pieces around their
    // separators: a word with a separator is looked up among the runs that
    // hold its rarest piece, without reading a record.
    std::string chunkText;
    std::vector<uint32_t> chunkStart;       // runs + 1 (while building)
    std::vector<uint32_t> chunkPostStart[3]; // run -> places holding it in each field class (while building)
    // What a search reads of a run, side by side: a candidate run costs one or
    // two cache lines here. The text start's top bit marks a run kept dense
    // in some field class. Runs + 1.
    struct Run {
        uint32_t text;
        uint32_t post[3];
    };
    static constexpr uint32_t kRunDense = 1u << 31;
    std::vector<Run> runInfo;
    std::vector<uint32_t> chunkPosts[3];
    std::vector<int32_t> chunkDense[3];      // common runs keep a bit set in denseBits: its slot, or -1
    std::vector<uint32_t> gramStart;         // piece bucket -> the runs that hold such a piece
    std::vector<uint32_t> gramChunk;
    // Tokens by the separator right before or right after them (".wav" holds
    // the token "wav" after "."; "gust_" holds "gust" before "_"), with their
    // places. A word that is one separator and then the start of a token, or
    // the end of a token and then one separator, is the union of one range of
    // these, found by a search: common ones ("wav" after ".") are bit sets.
    std::vector<uint64_t> edgeKey; // token << 9 | side << 8 | separator
    std::vector<uint32_t> edgePostStart[3];
    std::vector<uint32_t> edgePosts[3];
    std::vector<int32_t> edgeDense[3]; // slot in denseBits, or -1
    // Per side, the edges by separator and then token text (the side before
    // a separator by the text read backwards, so a range shares an ending).
    std::vector<uint32_t> edgeOrder[2];
    // Two tokens joined by one separator ("gust" "_" "roar"), by the edges of
    // either side, with their places: a word that is the end of a token, one
    // separator and the start of a token ("gust_r") is the union of the joins
    // of one range of edges whose token across the separator begins (ends) so.
    std::vector<uint32_t> joinEdges; // per join: its edge before the separator, then after it
    std::vector<uint32_t> joinPostStart[3];
    std::vector<uint32_t> joinPosts[3];
    std::vector<int32_t> joinDense[3]; // slot in denseBits, or -1
    // Per edge, its joins by the text of the token across the separator (read
    // backwards for an edge after it, so a range shares an ending). Edges + 1.
    std::vector<uint32_t> edgeJoinStart;
    std::vector<uint32_t> edgeJoins;
    // Every separator with the byte either side of it ("r_s" in "door_slam"),
    // lower-cased, with its places: a word of three bytes whose middle one is
    // a separator is exactly one of these, found by its key.
    std::vector<uint64_t> triLookup; // key << 32 | id, by key
    std::vector<uint32_t> triPostStart[3];
    std::vector<uint32_t> triPosts[3];
    std::vector<int32_t> triDense[3]; // slot in denseBits, or -1
    std::vector<int32_t> pairSlot;      // pairs of bytes costly to gather: their three sets, or -1
    std::vector<uint64_t> pairBits;
    int32_t byteSlot[256];
    std::vector<uint64_t> byteBits;  // per byte slot, three bit sets (name, path, other)
    // Every set and list of the index numbers records by their place in the
    // ranking's name order (name length, then name bytes, then record), not by
    // record: the first members of a set in that numbering are the ones ranked
    // highest, so the best of a tier are its lowest bits and no name is read.
    std::vector<uint32_t> recOf;     // place -> record
    std::vector<uint32_t> placeOf;   // record -> place
    std::string lowerNames;          // names, lower-cased, back to back in byLower order
    std::vector<uint32_t> nameStart; // by position in byLower, + 1
    std::vector<uint32_t> byLower;   // places by lower-case name
    std::vector<uint16_t> nameLen;   // by place, at most 65535
    std::vector<uint32_t> nameRank;  // by place: its name's rank in byte order (ties by place), which
                                     // breaks ties of score without reading names
    std::vector<uint32_t> setMembers; // records in a multichannel set, in record order
    std::vector<uint32_t> setPlace;   // and their places
    std::vector<uint32_t> setGroup;   // each one's set, numbered from 0
    uint32_t groupCount = 0;
    std::vector<uint64_t> groupOf;    // set members by group, then order: their groups
    std::vector<uint32_t> byGroup;    // and the records
    FindBits::Bits plain;                       // places of records outside sets

    // The lower-case name at position i of byLower.
    std::string_view LowerName(size_t i) const
    {
        return std::string_view(lowerNames).substr(nameStart[i], nameStart[i + 1] - nameStart[i]);
    }
    const uint64_t* ByteSet(int slot, int cls) const { return byteBits.data() + ((size_t)slot * 3 + cls) * words; }
    const uint64_t* DenseSet(int slot) const { return denseBits.data() + (size_t)slot * words; }
    const uint64_t* PairSet(int slot, int cls) const { return pairBits.data() + ((size_t)slot * 3 + cls) * words; }

    size_t Bytes() const;
};

// The sides of a token's edge: the token comes after its separator, or
// before it.
constexpr uint32_t kTokenAfter = 0, kTokenBefore = 1;

// Hash buckets of the pieces around separators (FindWords::GramBuckets).
constexpr uint32_t kGramBuckets = 1u << 18;

// A byte that can stand next to a token inside a query word: neither a word
// byte nor a blank.
inline bool IsEdgeSeparator(unsigned char c) { return !Text::IsSearchWordByte(c) && !Text::IsQueryBlank((char)c); }

// An edge's token text.
inline std::string_view EdgeToken(const Data& ix, uint32_t e)
{
    const uint32_t t = (uint32_t)(ix.edgeKey[e] >> 9);
    return std::string_view(ix.vocab.data() + ix.tokStart[t], ix.tokStart[t + 1] - ix.tokStart[t]);
}

// Text order, or the order of the texts read backwards.
inline int CompareEdgeText(std::string_view a, std::string_view b, bool backwards)
{
    if (!backwards)
        return a.compare(b);
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 1; i <= n; i++) {
        const unsigned char x = (unsigned char)a[a.size() - i], y = (unsigned char)b[b.size() - i];
        if (x != y)
            return x < y ? -1 : 1;
    }
    return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

} // namespace FindIndex

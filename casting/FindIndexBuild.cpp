/*
 * Turns a snapshot of one library's texts into a finished, read-only index, and counts the memory
 * such an index holds. Build first fixes the place numbering, then scans each record once to
 * intern its words, runs, edges, joins and separator triples into forward lists by record. Later
 * phases invert those lists into ascending lists of places or, for common items, bit sets in one
 * shared pool. The phases depend on their order: each drops or reshapes working arrays that
 * earlier ones still read, and the sets for costly byte pairs come near the end because they are
 * gathered from the finished token lists.
 */
#include "casting/FindIndexBuild.h"

#include "casting/FindWords.h"
#include "casting/TokenTable.h"

#include <algorithm>
#include <numeric>
#include <unordered_map>

namespace FindIndex {

// Adds up capacities rather than sizes, so room that was reserved but not filled is counted too.
// The fixed arrays inside the struct come in through sizeof. A vector added to Data has to be
// added here as well, or the reported total falls short.
size_t Data::Bytes() const
{
    size_t b = sizeof(*this) + vocab.capacity() + lowerNames.capacity();
    b += chunkText.capacity();
    b += runInfo.capacity() * sizeof(Run);
    b += tokInfo.capacity() * sizeof(Tok);
    for (const auto* v : {&chunkStart, &chunkPostStart[0], &chunkPostStart[1], &chunkPostStart[2], &chunkPosts[0],
                          &chunkPosts[1], &chunkPosts[2], &gramStart, &gramChunk})
        b += v->capacity() * sizeof(uint32_t);
    for (const auto& v : chunkDense)
        b += v.capacity() * sizeof(int32_t);
    b += edgeKey.capacity() * sizeof(uint64_t);
    for (int c = 0; c < 3; c++)
        b += (edgePostStart[c].capacity() + edgePosts[c].capacity() + edgeDense[c].capacity()) * sizeof(uint32_t);
    b += (edgeOrder[0].capacity() + edgeOrder[1].capacity()) * sizeof(uint32_t);
    b += triLookup.capacity() * sizeof(uint64_t);
    for (int c = 0; c < 3; c++)
        b += (joinPostStart[c].capacity() + joinPosts[c].capacity() + joinDense[c].capacity()) * sizeof(uint32_t);
    b += (joinEdges.capacity() + edgeJoinStart.capacity() + edgeJoins.capacity()) * sizeof(uint32_t);
    for (int c = 0; c < 3; c++)
        b += (triPostStart[c].capacity() + triPosts[c].capacity() + triDense[c].capacity()) * sizeof(uint32_t);
    for (const auto* v : {&tokStart, &biStart, &biTok, &postStart[0], &postStart[1], &postStart[2], &posts[0],
                          &posts[1], &posts[2], &nameStart, &byLower, &recOf, &placeOf, &nameRank, &setMembers,
                          &setPlace, &setGroup, &byGroup})
        b += v->capacity() * sizeof(uint32_t);
    b += nameLen.capacity() * sizeof(uint16_t);
    b += (byteBits.capacity() + plain.capacity() + groupOf.capacity() + denseBits.capacity() +
          pairBits.capacity()) * sizeof(uint64_t);
    b += pairSlot.capacity() * sizeof(int32_t);
    for (const auto& v : denseSlot)
        b += v.capacity() * sizeof(int32_t);
    return b;
}

} // namespace FindIndex

namespace FindIndexBuild {

using FindBits::Set;
using FindIndex::CompareEdgeText;
using FindIndex::Data;
using FindIndex::EdgeToken;
using FindIndex::IsEdgeSeparator;
using FindIndex::kGramBuckets;
using FindIndex::kName;
using FindIndex::kOther;
using FindIndex::kPath;
using FindIndex::kTokenAfter;
using FindIndex::kTokenBefore;

namespace {

// A record's item is listed in the first field class that holds it only:
// the search reads the path only where the name does not hold a word, and
// the other texts only where neither does, so the sets of a word from these
// lists are as good, and names repeated in paths and keywords cost nothing.
// seen[c][id] is the record (+ 1) last listed for the item in class c.
bool InHigherClass(const std::vector<uint32_t> (&seen)[3], int c, uint32_t id, uint32_t r)
{
    // Works because the scan visits the name, then the path, then the other texts of one record,
    // so the marks of the lower-numbered classes are complete when a later class asks. Storing r +
    // 1 leaves 0 to mean that the item was not listed yet. All three arrays must be long enough
    // for id, which is why the callers grow them together.
    for (int h = 0; h < c; h++)
        if (seen[h][id] == r + 1)
            return true;
    return false;
}

// Lists of the index are filled once: room for exactly what they will hold,
// not the doubling of a growing vector. start: the items' ranges of places;
// those of denseMin or more become bit sets, the others are kept in a list.
void ReserveExactly(Data& d, const std::vector<uint32_t>& start, uint32_t items, uint32_t denseMin,
                    std::vector<uint32_t>& kept)
{
    size_t dense = 0, listed = 0;
    for (uint32_t t = 0; t < items; t++) {
        const uint32_t len = start[t + 1] - start[t];
        if (len >= denseMin)
            dense++;
        else
            listed += len;
    }
    // The pool is shared by all kinds of items and all classes, so the room is added to what
    // earlier calls already put there.
    d.denseBits.reserve(d.denseBits.size() + dense * d.words);
    kept.reserve(listed);
}

// Item -> places in each field class, from each record's items in record
// order, by a counting sort that keeps place order. An item held by one
// record in 32 or more costs no more as a bit set than as a list, and is
// merged into a query word's set a word at a time: it is kept in denseBits.
void BuildItemPostings(Data& d, uint32_t items, std::vector<uint32_t> (&fwd)[3], std::vector<uint32_t> (&fwdStart)[3],
                       std::vector<uint32_t> (&keptStart)[3], std::vector<uint32_t> (&kept)[3],
                       std::vector<int32_t> (&dense)[3])
{
    // With 10,000 records the limit is 312: a list of 312 places takes 1,248 bytes and a bit set
    // of 157 words takes 1,256. The floor of 64 keeps short lists as lists in small libraries.
    const uint32_t denseMin = std::max<uint32_t>(64, d.count / 32);
    for (int c = 0; c < 3; c++) {
        // Counts go one slot up so that the running sum turns them into start offsets: items held
        // 2, 0 and 3 times give 0, 2, 2, 5, and item t owns start[t] up to start[t + 1].
        std::vector<uint32_t> start((size_t)items + 1, 0);
        for (uint32_t t : fwd[c]) start[t + 1]++;
        for (uint32_t t = 0; t < items; t++) start[t + 1] += start[t];
        // A separate set of write cursors, because start is read again below for the ranges.
        std::vector<uint32_t> at(start.begin(), start.end() - 1);
        std::vector<uint32_t> posts(fwd[c].size());
        // Walking by place instead of by record number is what leaves each item's list in
        // ascending order. A record has an item at most once per class in its forward list, so the
        // lists hold no duplicates.
        for (uint32_t pl = 0; pl < d.count; pl++) {
            const uint32_t r = d.recOf[pl];
            for (uint32_t i = fwdStart[c][r]; i < fwdStart[c][r + 1]; i++)
                posts[at[fwd[c][i]]++] = pl;
        }
        // Assigning an empty vector gives the memory back, which clear() would not do. The forward
        // lists are therefore used up by this call.
        fwd[c] = std::vector<uint32_t>();
        fwdStart[c] = std::vector<uint32_t>();
        dense[c].assign(items, -1);
        keptStart[c].assign(1, 0);
        keptStart[c].reserve((size_t)items + 1);
        kept[c].clear();
        ReserveExactly(d, start, items, denseMin, kept[c]);
        for (uint32_t t = 0; t < items; t++) {
            const uint32_t b = start[t], e = start[t + 1];
            if (e - b >= denseMin) {
                // The slot counts whole bit sets from the start of the shared pool, so slots of
                // tokens, runs, edges, joins and triples do not collide. The pointer below is
                // taken after the resize, since growing the pool may move it.
                dense[c][t] = (int32_t)(d.denseBits.size() / d.words);
                d.denseBits.resize(d.denseBits.size() + d.words, 0);
                uint64_t* bits = d.denseBits.data() + (size_t)dense[c][t] * d.words;
                for (uint32_t i = b; i < e; i++) Set(bits, posts[i]);
            } else {
                kept[c].insert(kept[c].end(), posts.begin() + b, posts.begin() + e);
            }
            // Pushed for dense items too. Their range in the kept list is then empty, so a reader
            // has to look at the dense slot before taking an empty range to mean that no record
            // holds the item.
            keptStart[c].push_back((uint32_t)kept[c].size());
        }
    }
}

// The search order of one side's edges: by separator, then by token text.
bool FindEdgeBefore(const Data& ix, uint32_t a, uint32_t b, bool backwards)
{
    // The low 8 bits of an edge key are the separator byte, as packed by addEdge. Sorting by it
    // first puts all edges of one separator side by side, with their token texts in order inside
    // that stretch.
    const uint32_t sa = (uint32_t)(ix.edgeKey[a] & 255), sb = (uint32_t)(ix.edgeKey[b] & 255);
    if (sa != sb)
        return sa < sb;
    return CompareEdgeText(EdgeToken(ix, a), EdgeToken(ix, b), backwards) < 0;
}

} // namespace

// Returns null both when cancelled and when the library is too large for 32-bit offsets, so a
// caller must not read null as an empty library. An empty snapshot still gives an index, with zero
// words per bit set. The snapshot must stay unchanged until the return, since its texts and group
// numbers are read in place up to the last steps. The cancel flag is polled between phases and
// inside the longer loops, and a partly built index is simply dropped.
std::shared_ptr<const Data> Build(const Snapshot& s, const std::atomic<bool>& cancel)
{
    // Offsets are 32-bit: a library past that is searched by a plain scan.
    if (s.bytes >= UINT32_MAX / 2 || (uint64_t)s.count * 64 >= UINT32_MAX)
        return nullptr;
    auto d = std::make_shared<Data>();
    const uint32_t n = s.count;
    d->listStamp = s.listStamp;
    d->logPos = s.logPos;
    d->count = n;
    // Words per bit set, rounded up: 64 records need 1 word and 65 need 2.
    d->words = (n + 63) / 64;
    d->tokStart.push_back(0);
    for (int& slot : d->byteSlot) slot = -1;
    TextIntern::TokenTable table;
    // The table writes straight into the index's own text and offset arrays, so token t is the
    // bytes from tokStart[t] to tokStart[t + 1]. The leading 0 pushed above gives the first token
    // its start.
    table.text = &d->vocab;
    table.start = &d->tokStart;
    TextIntern::TokenTable chunkTable;
    d->chunkStart.push_back(0);
    chunkTable.text = &d->chunkText;
    chunkTable.start = &d->chunkStart;

    // The name order first: every set below is numbered by it.
    d->recOf.resize(n);
    std::iota(d->recOf.begin(), d->recOf.end(), 0u);
    // Shorter names come first, then byte order in the original case: "Zip", "Door", "door" get
    // places 0, 1 and 2. The record number settles equal names, because std::sort does not keep
    // the order of equals and the numbering must be the same on each build.
    std::sort(d->recOf.begin(), d->recOf.end(), [&](uint32_t a, uint32_t b) {
        const std::string_view x = s.Field(a, 0), y = s.Field(b, 0);
        if (x.size() != y.size()) return x.size() < y.size();
        const int cmp = x.compare(y);
        return cmp != 0 ? cmp < 0 : a < b;
    });
    // The inverse of recOf. The scan runs by record but the sets are numbered by place, so both
    // directions are needed throughout.
    d->placeOf.resize(n);
    for (uint32_t i = 0; i < n; i++)
        d->placeOf[d->recOf[i]] = i;
    {
        // A second order by bytes alone, without the length, stored per place. Of the names "b"
        // (place 0) and "aa" (place 1), "aa" sorts first here, so nameRank is 1 for place 0 and 0
        // for place 1.
        std::vector<uint32_t> byName(n);
        std::iota(byName.begin(), byName.end(), 0u);
        std::sort(byName.begin(), byName.end(), [&](uint32_t a, uint32_t b) {
            const int cmp = s.Field(d->recOf[a], 0).compare(s.Field(d->recOf[b], 0));
            return cmp != 0 ? cmp < 0 : a < b;
        });
        d->nameRank.resize(n);
        for (uint32_t i = 0; i < n; i++)
            d->nameRank[byName[i]] = i;
    }
    if (cancel.load(std::memory_order_relaxed))
        return nullptr;

    // Each record's tokens per field class, once each, in record order.
    std::vector<uint32_t> fwd[3], fwdStart[3], lastSeen[3];
    std::vector<uint32_t> chunkFwd[3], chunkFwdStart[3], chunkSeen[3];
    for (int c = 0; c < 3; c++) {
        // The token offsets are pushed at the start of each record with one closing push after the
        // scan, while the other kinds begin with a 0 and push at each record's end. Both ways give
        // n + 1 offsets, and BuildItemPostings reads r and r + 1 alike.
        fwdStart[c].reserve((size_t)n + 1);
        chunkFwdStart[c].reserve((size_t)n + 1);
        chunkFwdStart[c].push_back(0);
    }
    std::vector<uint32_t> edgeFwd[3], edgeFwdStart[3], edgeSeen[3];
    std::unordered_map<uint64_t, uint32_t> edgeIds;
    for (int c = 0; c < 3; c++) {
        edgeFwdStart[c].reserve((size_t)n + 1);
        edgeFwdStart[c].push_back(0);
    }
    auto addEdge = [&](int c, uint32_t r, uint32_t t, uint32_t side, unsigned char sep) {
        // Token, side and separator are packed so that each can be taken back out with shifts:
        // token 5 on side 1 of '_' (95) gives 2560 + 256 + 95 = 2911. The side has to fit in the
        // one bit at position 8.
        const uint64_t key = (uint64_t)t << 9 | side << 8 | sep;
        const auto found = edgeIds.try_emplace(key, (uint32_t)d->edgeKey.size());
        if (found.second)
            d->edgeKey.push_back(key);
        const uint32_t e = found.first->second;
        // Grown for all three classes at once, since InHigherClass reads the lower classes at the
        // same id. The extra half keeps the number of resizes low while new ids arrive one by one.
        if (e >= edgeSeen[c].size()) {
            for (auto& l : edgeSeen) l.resize((size_t)e + 1 + e / 2, 0);
        }
        if (edgeSeen[c][e] != r + 1 && !InHigherClass(edgeSeen, c, e, r)) {
            edgeSeen[c][e] = r + 1;
            edgeFwd[c].push_back(e);
        }
        // The id is returned even if the record was already listed for this edge, because the
        // caller needs it to form joins.
        return e;
    };
    // Two tokens joined by one separator, by their edges on either side of it.
    std::vector<uint32_t> joinFwd[3], joinFwdStart[3], joinSeen[3];
    std::unordered_map<uint64_t, uint32_t> joinIds;
    for (int c = 0; c < 3; c++) {
        joinFwdStart[c].reserve((size_t)n + 1);
        joinFwdStart[c].push_back(0);
    }
    // The two edge ids of join j are kept next to each other, at 2 * j for the token before the
    // separator and 2 * j + 1 for the one after. The id is worked out before the pair is appended,
    // so it equals the number of joins so far.
    auto addJoin = [&](int c, uint32_t r, uint32_t before, uint32_t after) {
        const auto found = joinIds.try_emplace((uint64_t)before << 32 | after, (uint32_t)d->joinEdges.size() / 2);
        if (found.second) {
            d->joinEdges.push_back(before);
            d->joinEdges.push_back(after);
        }
        const uint32_t j = found.first->second;
        if (j >= joinSeen[c].size()) {
            for (auto& l : joinSeen) l.resize((size_t)j + 1 + j / 2, 0);
        }
        if (joinSeen[c][j] != r + 1 && !InHigherClass(joinSeen, c, j, r)) {
            joinSeen[c][j] = r + 1;
            joinFwd[c].push_back(j);
        }
    };
    // A separator with its neighbours by a flat table: (before, separator,
    // after), the separators numbered densely.
    uint8_t sepIndex[256];
    uint32_t seps = 0;
    // Bytes that are no separator also get 0, the number of the first separator, so the table may
    // be asked about real separators only. addTri's caller tests for that first.
    for (int b = 0; b < 256; b++)
        sepIndex[b] = IsEdgeSeparator((unsigned char)b) ? (uint8_t)seps++ : 0;
    std::vector<uint32_t> triIds((size_t)256 * seps * 256, UINT32_MAX);
    std::vector<uint32_t> triKeys; // id -> (before << 16 | separator << 8 | after)
    std::vector<uint32_t> triFwd[3], triFwdStart[3], triSeen[3];
    for (int c = 0; c < 3; c++) {
        triFwdStart[c].reserve((size_t)n + 1);
        triFwdStart[c].push_back(0);
    }
    auto addTri = [&](int c, uint32_t r, unsigned char before, unsigned char sep, unsigned char after) {
        // A direct index in place of a hash lookup, as this runs for nearly every separator in the
        // texts. The reference stays valid because triIds is not resized during the scan. New ids
        // go up by one, so the seen arrays grow by exactly one entry.
        uint32_t& id = triIds[((size_t)before * seps + sepIndex[sep]) * 256 + after];
        if (id == UINT32_MAX) {
            id = (uint32_t)triKeys.size();
            triKeys.push_back((uint32_t)before << 16 | (uint32_t)sep << 8 | after);
            for (auto& l : triSeen) l.resize(triKeys.size(), 0);
        }
        if (triSeen[c][id] != r + 1 && !InHigherClass(triSeen, c, id, r)) {
            triSeen[c][id] = r + 1;
            triFwd[c].push_back(id);
        }
    };
    std::string tok, chunk;
    d->nameStart.reserve((size_t)n + 1);
    for (uint32_t r = 0; r < n; r++) {
        // Polled once per 4,096 records, so that cancelling takes effect soon without an atomic
        // read for each record.
        if ((r & 4095) == 0 && cancel.load(std::memory_order_relaxed))
            return nullptr;
        // One bit per byte value, 256 bits for each class. They are collected for the whole record
        // first, so that the class rule can be applied to all bytes together afterwards.
        uint64_t present[3][4] = {};
        for (int c = 0; c < 3; c++)
            fwdStart[c].push_back((uint32_t)fwd[c].size());
        for (int f = 0; f < 4; f++) {
            const int c = f == 0 ? kName : f == 1 ? kPath : kOther;
            const std::string_view text = s.Field(r, f);
            const char* p = text.data();
            const size_t len = text.size();
            if (f == 0) {
                // For now the lower-case names and their offsets lie in record order. They are
                // rewritten in sorted order near the end, and the steps in between count on the
                // record order.
                d->nameStart.push_back((uint32_t)d->lowerNames.size());
                for (size_t i = 0; i < len; i++) d->lowerNames += Text::LowerAscii(p[i]);
                d->maxNameLen = std::max(d->maxNameLen, (uint32_t)len);
            }
            uint32_t joinFrom = UINT32_MAX; // the edge of a token before one separator and a word byte
            size_t joinAt = 0;              // where the token after it starts
            for (size_t i = 0; i <= len; i++) {
                const unsigned char b = i < len ? (unsigned char)Text::LowerAscii(p[i]) : 0;
                if (i < len)
                    present[c][b >> 6] |= 1ull << (b & 63);
                if (i < len && Text::IsSearchWordByte(b)) {
                    tok += (char)b;
                    continue;
                }
                // Reached at every byte that is not part of a word and once more at i == len,
                // which closes a token that runs to the end of the field. An empty tok means two
                // such bytes in a row, or a field that begins or ends with one.
                if (tok.empty())
                    continue;
                const uint32_t t = table.Intern(tok);
                const size_t first = i - tok.size();
                tok.clear();
                uint32_t after = UINT32_MAX, before = UINT32_MAX;
                if (first > 0 && IsEdgeSeparator((unsigned char)p[first - 1]))
                    after = addEdge(c, r, t, kTokenAfter, (unsigned char)p[first - 1]);
                if (i < len && IsEdgeSeparator((unsigned char)p[i]))
                    before = addEdge(c, r, t, kTokenBefore, (unsigned char)p[i]);
                // In "gust_roar", "gust" ends at 4 and the byte at 5 belongs to a word, so
                // joinFrom is its edge and joinAt is 5. "roar" then starts at 5 and the join is
                // recorded. The after edge exists here, because the byte before the token is the
                // separator that was already tested. In "gust__roar" the byte after the first '_'
                // is no word byte, so no join is made.
                if (joinFrom != UINT32_MAX && first == joinAt)
                    addJoin(c, r, joinFrom, after);
                joinFrom = UINT32_MAX;
                if (before != UINT32_MAX && i + 1 < len && Text::IsSearchWordByte((unsigned char)p[i + 1])) {
                    joinFrom = before;
                    joinAt = i + 1;
                }
                if (t >= lastSeen[c].size()) {
                    for (auto& l : lastSeen) l.resize((size_t)t + 1 + t / 2, 0);
                }
                if (lastSeen[c][t] != r + 1 && !InHigherClass(lastSeen, c, t, r)) {
                    lastSeen[c][t] = r + 1;
                    fwd[c].push_back(t);
                }
            }
            // Starts at 1 and stops before the last byte so that both neighbours exist; writing
            // the test as j + 1 < len also holds for an empty field. A neighbour may itself be a
            // separator but not a blank, as a query word cannot span one.
            for (size_t j = 1; j + 1 < len; j++)
                if (IsEdgeSeparator((unsigned char)p[j]) && !Text::IsQueryBlank(p[j - 1]) && !Text::IsQueryBlank(p[j + 1]))
                    addTri(c, r, (unsigned char)Text::LowerAscii(p[j - 1]), (unsigned char)p[j],
                           (unsigned char)Text::LowerAscii(p[j + 1]));
            // Runs between blanks that hold a separator: a query word never
            // holds a blank, so it lies inside one such run or in none.
            for (size_t i = 0; i < len;) {
                while (i < len && Text::IsQueryBlank(p[i])) i++;
                const size_t b = i;
                bool sep = false;
                while (i < len && !Text::IsQueryBlank(p[i])) {
                    // Any byte that is not a word byte counts here, which is wider than the
                    // separators used for edges and triples.
                    sep = sep || !Text::IsSearchWordByte((unsigned char)p[i]);
                    i++;
                }
                // A run made of word bytes alone is a single token and is found through the
                // tokens. A run of one byte, such as the dash in "a - b", is covered by the sets
                // kept for each byte.
                if (!sep || i - b < 2)
                    continue;
                chunk.clear();
                for (size_t k = b; k < i; k++) chunk += Text::LowerAscii(p[k]);
                const uint32_t t = chunkTable.Intern(chunk);
                if (t >= chunkSeen[c].size()) {
                    for (auto& l : chunkSeen) l.resize((size_t)t + 1 + t / 2, 0);
                }
                if (chunkSeen[c][t] != r + 1 && !InHigherClass(chunkSeen, c, t, r)) {
                    chunkSeen[c][t] = r + 1;
                    chunkFwd[c].push_back(t);
                }
            }
        }
        for (int c = 0; c < 3; c++) {
            chunkFwdStart[c].push_back((uint32_t)chunkFwd[c].size());
            edgeFwdStart[c].push_back((uint32_t)edgeFwd[c].size());
            triFwdStart[c].push_back((uint32_t)triFwd[c].size());
            joinFwdStart[c].push_back((uint32_t)joinFwd[c].size());
        }
        // The same rule as InHigherClass, applied to bytes: if 'x' is in both the name and the
        // path, only the name keeps it.
        for (int q = 0; q < 4; q++) {
            present[kPath][q] &= ~present[kName][q];
            present[kOther][q] &= ~(present[kName][q] | present[kPath][q]);
        }
        for (int c = 0; c < 3; c++) {
            for (int q = 0; q < 4; q++) {
                uint64_t x = present[c][q];
                while (x) {
                    // Takes the lowest set bit and then clears it, so the loop runs once per
                    // distinct byte. The count of trailing zeros is undefined for 0, which the
                    // loop condition rules out.
                    const int b = q * 64 + __builtin_ctzll(x);
                    x &= x - 1;
                    // Room for a byte is made when it first turns up: three bit sets in a row, one
                    // per class. A slot left at -1 means that no record holds the byte in these
                    // fields.
                    if (d->byteSlot[b] < 0) {
                        d->byteSlot[b] = (int32_t)(d->byteBits.size() / ((size_t)3 * d->words));
                        d->byteBits.resize(d->byteBits.size() + (size_t)3 * d->words, 0);
                    }
                    Set(d->byteBits.data() + ((size_t)d->byteSlot[b] * 3 + c) * d->words, d->placeOf[r]);
                }
            }
        }
    }
    d->nameStart.push_back((uint32_t)d->lowerNames.size());
    for (int c = 0; c < 3; c++)
        fwdStart[c].push_back((uint32_t)fwd[c].size());
    const uint32_t tokens = (uint32_t)d->tokStart.size() - 1;

    // Token -> records, by a counting sort that keeps record order.
    for (int c = 0; c < 3; c++) {
        lastSeen[c] = std::vector<uint32_t>();
        std::vector<uint32_t>& start = d->postStart[c];
        start.assign((size_t)tokens + 1, 0);
        for (uint32_t t : fwd[c]) start[t + 1]++;
        for (uint32_t t = 0; t < tokens; t++) start[t + 1] += start[t];
        std::vector<uint32_t> at(start.begin(), start.end() - 1);
        d->posts[c].resize(fwd[c].size());
        // The same inversion as in BuildItemPostings, again by place so that each token's list
        // comes out ascending.
        for (uint32_t pl = 0; pl < n; pl++) {
            const uint32_t r = d->recOf[pl];
            for (uint32_t i = fwdStart[c][r]; i < fwdStart[c][r + 1]; i++)
                d->posts[c][at[fwd[c][i]]++] = pl;
        }
        fwd[c] = std::vector<uint32_t>();
        fwdStart[c] = std::vector<uint32_t>();
        if (cancel.load(std::memory_order_relaxed))
            return nullptr;

        // A token held by one record in 32 or more costs no more as a bit set
        // than as a list, and is merged into a query word's set a word at a time.
        const uint32_t denseMin = std::max<uint32_t>(64, n / 32);
        std::vector<int32_t>& slot = d->denseSlot[c];
        slot.assign(tokens, -1);
        std::vector<uint32_t> kept;
        std::vector<uint32_t> keptStart(1, 0);
        keptStart.reserve((size_t)tokens + 1);
        ReserveExactly(*d, start, tokens, denseMin, kept);
        for (uint32_t t = 0; t < tokens; t++) {
            const uint32_t b = start[t], e = start[t + 1];
            if (e - b >= denseMin) {
                slot[t] = (int32_t)(d->denseBits.size() / d->words);
                d->denseBits.resize(d->denseBits.size() + d->words, 0);
                uint64_t* bits = d->denseBits.data() + (size_t)slot[t] * d->words;
                for (uint32_t i = b; i < e; i++) Set(bits, d->posts[c][i]);
            } else {
                kept.insert(kept.end(), d->posts[c].begin() + b, d->posts[c].begin() + e);
            }
            keptStart.push_back((uint32_t)kept.size());
        }
        // From here the offsets refer to the shortened lists, in which dense tokens have an empty
        // range. The full list and its offsets are gone after this.
        d->posts[c] = std::move(kept);
        start = std::move(keptStart);
    }
    d->tokInfo.resize((size_t)tokens + 1);
    for (uint32_t t = 0; t <= tokens; t++) {
        // Packs a token's text offset and its three list offsets together, so one lookup gives
        // both. The flag shares the field with the text offset, so a reader has to mask it off,
        // also when taking the next entry as the end. It says that some class is dense; denseSlot
        // tells which. The extra last entry carries no flag and closes the ranges of the last
        // token.
        Data::Tok& info = d->tokInfo[t];
        info.text = d->tokStart[t];
        for (int c = 0; c < 3; c++) {
            info.post[c] = d->postStart[c][t];
            if (t < tokens && d->denseSlot[c][t] >= 0)
                info.text |= Data::kTokDense;
        }
    }
    for (auto& v : d->postStart)
        v = std::vector<uint32_t>();

    // Runs with separators -> places, and piece buckets -> runs.
    {
        const uint32_t runs = (uint32_t)d->chunkStart.size() - 1;
        for (auto& l : chunkSeen) l = std::vector<uint32_t>();
        BuildItemPostings(*d, runs, chunkFwd, chunkFwdStart, d->chunkPostStart, d->chunkPosts, d->chunkDense);
        if (cancel.load(std::memory_order_relaxed))
            return nullptr;
        d->gramStart.assign((size_t)kGramBuckets + 1, 0);
        std::vector<uint32_t> grams;
        // Run twice per run of text, once to count and once to fill, so it must give the same
        // buckets both times. Duplicates are removed so that a run appears once in a bucket even
        // if several of its pieces fall there.
        auto runGrams = [&](uint32_t t) {
            const uint32_t from = d->chunkStart[t], to = d->chunkStart[t + 1];
            FindWords::GramBuckets(std::string_view(d->chunkText).substr(from, to - from), grams);
            std::sort(grams.begin(), grams.end());
            grams.erase(std::unique(grams.begin(), grams.end()), grams.end());
        };
        uint64_t gramTotal = 0;
        for (uint32_t t = 0; t < runs; t++) {
            runGrams(t);
            gramTotal += grams.size();
            for (uint32_t g : grams) d->gramStart[g + 1]++;
        }
        // Summed in 64 bits and tested before the counts are added up below, where a 32-bit offset
        // could wrap round.
        if (gramTotal >= UINT32_MAX)
            return nullptr; // past 32-bit offsets: the plain scan
        for (uint32_t g = 0; g < kGramBuckets; g++) d->gramStart[g + 1] += d->gramStart[g];
        std::vector<uint32_t> at(d->gramStart.begin(), d->gramStart.end() - 1);
        d->gramChunk.resize(d->gramStart[kGramBuckets]);
        for (uint32_t t = 0; t < runs; t++) {
            runGrams(t);
            for (uint32_t g : grams) d->gramChunk[at[g]++] = t;
        }
        d->runInfo.resize((size_t)runs + 1);
        for (uint32_t t = 0; t <= runs; t++) {
            Data::Run& run = d->runInfo[t];
            run.text = d->chunkStart[t];
            for (int c = 0; c < 3; c++) {
                run.post[c] = d->chunkPostStart[c][t];
                if (t < runs && d->chunkDense[c][t] >= 0)
                    run.text |= Data::kRunDense;
            }
        }
        d->chunkStart = std::vector<uint32_t>();
        for (auto& v : d->chunkPostStart)
            v = std::vector<uint32_t>();
    }
    if (cancel.load(std::memory_order_relaxed))
        return nullptr;

    // Edges -> places (common ones as bit sets), and the edges in search order.
    {
        const uint32_t edges = (uint32_t)d->edgeKey.size();
        edgeIds = std::unordered_map<uint64_t, uint32_t>();
        for (auto& l : edgeSeen) l = std::vector<uint32_t>();
        BuildItemPostings(*d, edges, edgeFwd, edgeFwdStart, d->edgePostStart, d->edgePosts, d->edgeDense);
        // Bit 8 of the key is the side, so it picks the order the edge belongs to. The two orders
        // together hold each edge once.
        for (uint32_t e = 0; e < edges; e++)
            d->edgeOrder[(d->edgeKey[e] >> 8) & 1].push_back(e);
        const Data& ix = *d;
        // A token after a separator is compared from its start and one before it from its end, so
        // the comparison begins at the bytes next to the separator in both cases.
        std::sort(d->edgeOrder[kTokenAfter].begin(), d->edgeOrder[kTokenAfter].end(), [&ix](uint32_t a, uint32_t b) {
            return FindEdgeBefore(ix, a, b, false);
        });
        std::sort(d->edgeOrder[kTokenBefore].begin(), d->edgeOrder[kTokenBefore].end(), [&ix](uint32_t a, uint32_t b) {
            return FindEdgeBefore(ix, a, b, true);
        });
    }
    if (cancel.load(std::memory_order_relaxed))
        return nullptr;

    // Joins -> places, and each edge's joins by the text of the token across
    // the separator: forwards for an edge before it, backwards for one after.
    {
        const uint32_t joins = (uint32_t)(d->joinEdges.size() / 2);
        const uint32_t edges = (uint32_t)d->edgeKey.size();
        joinIds = std::unordered_map<uint64_t, uint32_t>();
        for (auto& l : joinSeen) l = std::vector<uint32_t>();
        BuildItemPostings(*d, joins, joinFwd, joinFwdStart, d->joinPostStart, d->joinPosts, d->joinDense);
        d->edgeJoinStart.assign((size_t)edges + 1, 0);
        // Each join is counted under both of its edges, so edgeJoins has two entries per join, the
        // same number as joinEdges. A join of edges 3 and 7 is listed under 3 and under 7.
        for (uint32_t e : d->joinEdges) d->edgeJoinStart[e + 1]++;
        for (uint32_t e = 0; e < edges; e++) d->edgeJoinStart[e + 1] += d->edgeJoinStart[e];
        std::vector<uint32_t> at(d->edgeJoinStart.begin(), d->edgeJoinStart.end() - 1);
        d->edgeJoins.resize(d->joinEdges.size());
        for (uint32_t j = 0; j < joins; j++)
            for (int side = 0; side < 2; side++)
                d->edgeJoins[at[d->joinEdges[2 * j + side]]++] = j;
        const Data& ix = *d;
        for (uint32_t e = 0; e < edges; e++) {
            const bool before = ((ix.edgeKey[e] >> 8) & 1) == kTokenBefore;
            // For the edge of "gust" before '_', the joins are ordered by the token after it
            // ("roar"), read forwards. For the edge of "roar", they are ordered by "gust", read
            // backwards.
            const uint32_t other = before ? 1 : 0; // the joins' edge across the separator
            std::sort(d->edgeJoins.begin() + ix.edgeJoinStart[e], d->edgeJoins.begin() + ix.edgeJoinStart[e + 1],
                      [&](uint32_t a, uint32_t b) {
                          return CompareEdgeText(EdgeToken(ix, ix.joinEdges[2 * a + other]),
                                                 EdgeToken(ix, ix.joinEdges[2 * b + other]), !before) < 0;
                      });
        }
    }
    if (cancel.load(std::memory_order_relaxed))
        return nullptr;

    // Separators with their neighbours -> places.
    {
        const uint32_t tris = (uint32_t)triKeys.size();
        triIds = std::vector<uint32_t>();
        for (auto& l : triSeen) l = std::vector<uint32_t>();
        BuildItemPostings(*d, tris, triFwd, triFwdStart, d->triPostStart, d->triPosts, d->triDense);
        // Key in the high half and id in the low half, so sorting the plain numbers sorts by key
        // and a binary search finds the id. "r_s" has the key 0x725F73; with id 7 the entry is
        // 0x00725F7300000007.
        d->triLookup.reserve(tris);
        for (uint32_t t = 0; t < tris; t++)
            d->triLookup.push_back((uint64_t)triKeys[t] << 32 | t);
        std::sort(d->triLookup.begin(), d->triLookup.end());
    }
    if (cancel.load(std::memory_order_relaxed))
        return nullptr;

    // Pair of bytes -> tokens holding it, to find the tokens a query word lies in.
    {
        d->biStart.assign(65537, 0);
        std::vector<uint32_t> pairs;
        // "banana" gives "ba", "an" and "na" once each, so a token is listed once per pair. A
        // token of one byte gives no pair and cannot be found through this table.
        auto tokenPairs = [&](uint32_t t) {
            pairs.clear();
            const char* p = d->vocab.data() + d->tokStart[t];
            const size_t len = d->tokStart[t + 1] - d->tokStart[t];
            for (size_t i = 0; i + 1 < len; i++)
                pairs.push_back((uint32_t)((unsigned char)p[i] << 8 | (unsigned char)p[i + 1]));
            std::sort(pairs.begin(), pairs.end());
            pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
        };
        for (uint32_t t = 0; t < tokens; t++) {
            tokenPairs(t);
            for (uint32_t k : pairs) d->biStart[k + 1]++;
        }
        for (size_t k = 0; k < 65536; k++) d->biStart[k + 1] += d->biStart[k];
        std::vector<uint32_t> at(d->biStart.begin(), d->biStart.end() - 1);
        d->biTok.resize(d->biStart[65536]);
        for (uint32_t t = 0; t < tokens; t++) {
            tokenPairs(t);
            for (uint32_t k : pairs) d->biTok[at[k]++] = t;
        }
    }
    if (cancel.load(std::memory_order_relaxed))
        return nullptr;

    // Name orders: by lower-case name for the prefix bonus, by length then bytes
    // for the length term and the name order of the ranking.
    d->byLower.resize(n);
    std::iota(d->byLower.begin(), d->byLower.end(), 0u);
    // LowerName is asked by record number here, which holds only while the names lie in record
    // order.
    std::sort(d->byLower.begin(), d->byLower.end(), [&](uint32_t a, uint32_t b) {
        const std::string_view x = d->LowerName(a), y = d->LowerName(b);
        return x != y ? x < y : a < b;
    });
    {
        // Kept in sorted order, so a prefix range is read front to back.
        std::string sorted;
        std::vector<uint32_t> start;
        sorted.reserve(d->lowerNames.size());
        start.reserve((size_t)n + 1);
        d->nameLen.resize(n);
        // Lengths must be taken before nameStart is replaced below. They are stored by place and
        // capped to fit 16 bits, so a name of 70,000 bytes counts as 65,535.
        for (uint32_t r = 0; r < n; r++)
            d->nameLen[d->placeOf[r]] = (uint16_t)std::min<uint32_t>(65535, d->nameStart[r + 1] - d->nameStart[r]);
        for (uint32_t r : d->byLower) {
            start.push_back((uint32_t)sorted.size());
            sorted += d->LowerName(r);
        }
        start.push_back((uint32_t)sorted.size());
        // From here on, entry i of nameStart is the i-th name in byLower's order and no longer
        // record i. Anything that needs a name by record has to come before this.
        d->lowerNames = std::move(sorted);
        d->nameStart = std::move(start);
        // Done last, as the loop above still used these entries as record numbers. Afterwards
        // byLower[i] is the place of the i-th sorted name.
        for (uint32_t& r : d->byLower)
            r = d->placeOf[r];
    }

    d->plain.assign(d->words, 0);
    std::unordered_map<uint64_t, uint32_t> groupIds;
    for (uint32_t r = 0; r < n; r++) {
        // Group 0 means that the record belongs to no set. Members get a small group number in the
        // order the groups are first met: groups 90, 40, 90 become 0, 1, 0. The three set arrays
        // run in parallel, in record order.
        if (s.mmGroup[r] != 0) {
            d->setMembers.push_back(r);
            d->setPlace.push_back(d->placeOf[r]);
            d->setGroup.push_back(groupIds.try_emplace(s.mmGroup[r], (uint32_t)groupIds.size()).first->second);
        } else {
            Set(d->plain, d->placeOf[r]);
        }
    }
    d->groupCount = (uint32_t)groupIds.size();
    // Two-letter words whose tokens are many or common cost too much to gather
    // on a keystroke: their sets are kept whole. A token costs its places and
    // the reading of its text and lists, which outweighs the few places of a
    // rare one.
    constexpr uint64_t kTokenReadCost = 8;
    d->pairSlot.assign(65536, -1);
    std::vector<uint32_t> costly;
    // With 100,000 records a bit set has 1,563 words and the limit is 12,500. A token that is
    // dense in all three classes costs 8 + 3 * 1,563 = 4,697, so three of them make a pair costly.
    // So do 1,600 tokens of one place each, at 9 apiece.
    for (uint32_t k = 0; k < 65536; k++) {
        uint64_t cost = 0;
        for (uint32_t i = d->biStart[k]; i < d->biStart[k + 1]; i++) {
            const uint32_t t = d->biTok[i];
            cost += kTokenReadCost;
            for (int c = 0; c < 3; c++)
                cost += d->denseSlot[c][t] >= 0 ? d->words : d->tokInfo[t + 1].post[c] - d->tokInfo[t].post[c];
        }
        if (cost >= std::max<uint64_t>(4096, n / 8))
            costly.push_back(k);
    }
    // The number of sets is known by now, so the exact room is reserved and the pool does not move
    // or double while it is filled.
    d->pairBits.reserve(costly.size() * 3 * (size_t)d->words);
    for (uint32_t k : costly) {
        if (cancel.load(std::memory_order_relaxed))
            return nullptr;
        const int32_t slot = (int32_t)(d->pairBits.size() / ((size_t)3 * d->words));
        d->pairBits.resize(d->pairBits.size() + (size_t)3 * d->words, 0);
        d->pairSlot[k] = slot;
        // Splits the pair number back into its two bytes, high byte first as tokenPairs packed
        // them.
        const char pair[2] = {(char)(k >> 8), (char)(k & 255)};
        uint64_t* bits[3];
        for (int c = 0; c < 3; c++)
            bits[c] = d->pairBits.data() + ((size_t)slot * 3 + c) * d->words;
        // Reads the index while it is still being built, so the pair lists and the token lists and
        // bit sets have to be complete before this loop.
        FindWords::GatherTokens(*d, k, std::string_view(pair, 2), bits, k);
    }

    d->byGroup = d->setMembers;
    // Puts the members of a group side by side, in record order within the group. groupOf repeats
    // the group's own number beside each member, so a binary search in it gives the range of one
    // set in byGroup.
    std::sort(d->byGroup.begin(), d->byGroup.end(), [&](uint32_t a, uint32_t b) {
        return s.mmGroup[a] != s.mmGroup[b] ? s.mmGroup[a] < s.mmGroup[b] : a < b;
    });
    for (uint32_t r : d->byGroup)
        d->groupOf.push_back(s.mmGroup[r]);
    // This pool grew byte by byte without a reservation, so it may hold spare room that the
    // finished index has no use for.
    d->byteBits.shrink_to_fit();
    return d;
}

} // namespace FindIndexBuild

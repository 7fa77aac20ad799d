/*
 * Scores the matches of one library from bit sets indexed by place, and picks the best without
 * sorting them all. NameBonus has to fill prefix and exact first, as the tier sums and keys read
 * both. There are two ways to the best: RankPlainByTier walks the tiers from the highest down
 * until it has enough, while KeyPlain, KeyEdge and KeepByKey run in that order to key the matches,
 * find the cut and apply it. Records changed since the build take a separate path throughout,
 * because their places no longer reflect their names.
 */
#include "casting/FindRank.h"

#include "casting/FindText.h"
#include "library/SFXLibrary.h"
#include "platform/FloatOrder.h"

#include <algorithm>

namespace FindRank {

using FindBits::Pop;
using FindBits::Set;
using FindBits::Test;
using FindIndex::Cand;
using FindIndex::Data;
using FindIndex::FitFn;
using FindText::StartsWithCI;
using FindWords::PlaceOf;
using FindWords::WordSet;

namespace {


// Shorter names come first, so "zap.wav" goes before "alarm.wav"; equal lengths go by bytes. The
// record number settles identical names, so two different records never compare as equal.
bool NameBefore(const AudioFileInfo& a, uint32_t ra, const AudioFileInfo& b, uint32_t rb)
{
    if (a.name.size() != b.name.size()) return a.name.size() < b.name.size();
    const int cmp = a.name.compare(b.name);
    return cmp != 0 ? cmp < 0 : ra < rb;
}

// A matching place's tier: the sum of its word levels and name bonus.
int TierOf(const Query& q, const Bits& prefix, const Bits& exact, uint32_t pl)
{
    // The name is tested before the path, so a word found in both counts 100 once. A word in
    // neither set counts 30 untested, so pl has to be a match already. One word in the name, one
    // in the path and an exact name give 100 + 60 + 130 = 290.
    int total = 0;
    for (const WordSet* ws : q.inc)
        total += Test(ws->n, pl) ? 100 : Test(ws->p, pl) ? 60 : 30;
    if (!q.inc.empty())
        total += Test(exact, pl) ? 130 : Test(prefix, pl) ? 50 : 0;
    return total;
}

// The keys of the clean plain matches of one word of the sets, for K query
// words: the tier in tens is 3 per word, 7 more in the name, 3 more in the
// path only, 13 for the exact name, 5 for its start only. Without branches
// and with the word's sets in registers: a middling number of matches has
// each level unpredictable. The tiers are counted afterwards: an increment
// per key in this loop waits on the one before whenever two share a tier.
template <int K>
uint64_t* KeyWord(uint64_t x, size_t w, const uint64_t (&name)[K], const uint64_t (&path)[K], uint64_t exact,
                  uint64_t prefix, uint64_t* __restrict item)
{
    // The low half of a key is UINT32_MAX minus the place (w * 64 + b), so a lower place gives a
    // higher key. RankKey puts a name length there instead, so the low halves of the two kinds of
    // key can't be compared.
    const uint32_t last = UINT32_MAX - (uint32_t)(w * 64);
    while (x) {
        const uint32_t b = (uint32_t)__builtin_ctzll(x);
        x &= x - 1;
        // Each term is added on its own, so the caller must pass sets that don't overlap. With two
        // words, one in the name and one in the path, and a name that starts with the first: 6 + 7
        // + 3 + 5 = 21, which is 100 + 60 + 50 in tens.
        uint32_t tens = 3 * K + 13 * (uint32_t)((exact >> b) & 1) + 5 * (uint32_t)((prefix >> b) & 1);
#pragma GCC unroll 4
        for (int i = 0; i < K; i++)
            tens += 7 * (uint32_t)((name[i] >> b) & 1) + 3 * (uint32_t)((path[i] >> b) & 1);
        *item++ = (uint64_t)(tens * 10) << 32 | (uint64_t)(last - b);
    }
    return item;
}

template <int K>
uint64_t* KeyWords(const LibView& s, const Query& q, const Bits& m, const Bits& prefix, const Bits& exact,
                   uint64_t* __restrict item, std::vector<Keyed>& changed)
{
    const uint64_t* names[K];
    const uint64_t* paths[K];
    for (int i = 0; i < K; i++) {
        names[i] = q.inc[(size_t)i]->n.data();
        paths[i] = q.inc[(size_t)i]->p.data();
    }
    const uint64_t* plain = s.ix->plain.data();
    const uint64_t* dirtySet = s.dirty.data();
    for (size_t w = 0; w < s.words; w++) {
        uint64_t x = m[w] & plain[w];
        if (!x)
            continue;
        const uint64_t dirty = x & dirtySet[w];
        if (dirty) {
            // Changed matches leave x before keying, as their place says nothing about their
            // present name; they get a key by name length instead.
            x &= ~dirty;
            for (uint64_t y = dirty; y; y &= y - 1) {
                const uint32_t pl = (uint32_t)(w * 64 + (size_t)__builtin_ctzll(y));
                const uint32_t r = s.ix->recOf[pl];
                changed.push_back({RankKey(s, q, prefix, exact, pl, r), r, 0});
            }
        }
        uint64_t name[K], path[K];
#pragma GCC unroll 4
        for (int i = 0; i < K; i++) {
            name[i] = names[i][w];
            // Places that hold the word in the name are taken out of the path set, or KeyWord
            // would add both 7 and 3 for them. The prefix set loses its exact places below for the
            // same reason.
            path[i] = paths[i][w] & ~name[i];
        }
        const uint64_t ex = exact[w];
        item = KeyWord<K>(x, w, name, path, ex, prefix[w] & ~ex, item);
    }
    return item;
}

// Adds the tiers of keys to the counts, in four interleaved counts so that
// keys of one tier in a row do not wait on each other.
void CountTiers(const uint64_t* item, const uint64_t* end, std::vector<uint32_t>& perTier)
{
    const size_t tiers = perTier.size();
    std::vector<uint32_t> counts(4 * tiers, 0);
    for (; item + 4 <= end; item += 4) {
        // The slot is the total divided by 10, so perTier needs a slot for the highest total:
        // three words in an exact name make 430, which is slot 43.
        counts[(size_t)(item[0] >> 32) / 10]++;
        counts[tiers + (size_t)(item[1] >> 32) / 10]++;
        counts[2 * tiers + (size_t)(item[2] >> 32) / 10]++;
        counts[3 * tiers + (size_t)(item[3] >> 32) / 10]++;
    }
    for (; item < end; item++)
        counts[(size_t)(*item >> 32) / 10]++;
    // The sums are added to what perTier holds, so counts from earlier calls stay.
    for (size_t t = 0; t < tiers; t++)
        perTier[t] += counts[t] + counts[tiers + t] + counts[2 * tiers + t] + counts[3 * tiers + t];
}

} // namespace

float TextScore(const Query& q, uint32_t pl, const AudioFileInfo& f)
{
    float score = 0.0f;
    for (const WordSet* ws : q.inc) {
        if (Test(ws->n, pl)) score += 100.0f;
        else if (Test(ws->p, pl)) score += 60.0f;
        else score += 30.0f;
    }
    // Only the first include word earns the name bonus; the others count by level alone.
    if (!q.include.empty()) {
        const std::string& w = q.include[0];
        if (StartsWithCI(f.name, w)) {
            score += 50.0f;
            // The lengths are compared first, so the byte after the word is read only when the
            // name is longer. For the single word "rain", "rain.wav" scores 100 + 50 + 80 - 0.16 =
            // 229.84, while "rain_01.wav" gets no 80 and scores 149.78.
            if (f.name.size() == w.size() || f.name[w.size()] == '.')
                score += 80.0f;
        }
    }
    score -= 0.02f * (float)f.name.size();
    return score;
}

float TextScoreAt(const Query& q, uint32_t pl, const Bits& prefix, const Bits& exact, uint32_t nameLen)
{
    float score = 0.0f;
    for (const WordSet* ws : q.inc) {
        if (Test(ws->n, pl)) score += 100.0f;
        else if (Test(ws->p, pl)) score += 60.0f;
        else score += 30.0f;
    }
    // The exact set is looked at only inside the prefix test, as in TextScore, so an exact bit
    // without its prefix bit adds nothing.
    if (!q.include.empty() && Test(prefix, pl)) {
        score += 50.0f;
        if (Test(exact, pl))
            score += 80.0f;
    }
    score -= 0.02f * (float)nameLen;
    return score;
}

void AddFile(int32_t li, const AudioFileInfo& f, float score, const FitFn* fit,
             std::unordered_map<uint64_t, int32_t>& setCand, std::vector<Cand>& out, int32_t& total)
{
    bool inPool = false;
    float fitScore = 0.0f;
    if (fit)
        fit->fn(fit->ctx, f, fitScore, inPool);
    if (f.mmGroup != 0) {
        // The stored index is the one the push below will fill. An index stays valid when out
        // grows, but out must not be reordered or shortened between calls that share setCand.
        auto [it, fresh] = setCand.try_emplace(f.mmGroup, (int32_t)out.size());
        if (!fresh) {
            // The text and fit scores are raised separately, so they can come from different files
            // of the set, while the file and li stay those of the first one seen. Returning here
            // keeps total a count of candidates, not of files.
            Cand& c = out[(size_t)it->second];
            if (Num::GreaterNanLast(score, c.textScore)) c.textScore = score;
            if (Num::GreaterNanLast(fitScore, c.fitScore)) c.fitScore = fitScore;
            if (inPool) c.inPool = true;
            return;
        }
    }
    out.push_back({&f, li, score, fitScore, inPool});
    total++;
}

void NameBonus(const LibView& s, const std::string& w, Bits& prefix, Bits& exact)
{
    const Data& ix = *s.ix;
    // Gives the first position in the sorted names that is not below p, or ix.count when all are
    // below it.
    auto first = [&](std::string_view p) {
        size_t lo = 0, hi = ix.count;
        while (lo < hi) {
            const size_t mid = (lo + hi) / 2;
            if (ix.LowerName(mid) < p) lo = mid + 1;
            else hi = mid;
        }
        return lo;
    };
    // The names that begin with p are one run of the sorted names: its end is
    // found by halving too, so a common prefix costs no comparison per name.
    auto range = [&](std::string_view p, Bits& bits) {
        size_t lo = first(p), hi = ix.count;
        const size_t from = lo;
        while (lo < hi) {
            const size_t mid = (lo + hi) / 2;
            // Each name is cut to the length of p, so every name that begins with p compares equal
            // to it. For "rain", the names "rain", "rain.wav" and "rainy" all pass, and "raven",
            // cut to "rave", ends the run.
            if (ix.LowerName(mid).substr(0, p.size()) <= p) lo = mid + 1;
            else hi = mid;
        }
        for (size_t i = from; i < lo; i++)
            Set(bits, ix.byLower[i]);
    };
    range(w, prefix);
    range(w + ".", exact);
    // Equal names lie next to each other, so the loop goes on until the name differs and marks
    // every duplicate.
    for (size_t i = first(w); i < ix.count && ix.LowerName(i) == w; i++)
        Set(exact, ix.byLower[i]);
    // The sorted names are those of the build, so whatever they gave a changed record is wiped
    // here. This has to come before the loop below, which sets the same places from the present
    // names.
    for (size_t k = 0; k < s.words; k++) {
        prefix[k] &= ~s.dirty[k];
        exact[k] &= ~s.dirty[k];
    }
    for (uint32_t r : s.dirtyList) {
        const std::string& name = s.lib.files[r].name;
        if (StartsWithCI(name, w)) {
            Set(prefix, PlaceOf(s, r));
            if (name.size() == w.size() || name[w.size()] == '.')
                Set(exact, PlaceOf(s, r));
        }
    }
}

void RankPlainByTier(const LibView& s, const Query& q, const Bits& m, const Bits& prefix, const Bits& exact, size_t keep,
                     std::vector<uint32_t>& best)
{
    const Data& ix = *s.ix;
    // There can be at most kMaxTierWords words, as the arrays below have that fixed size.
    const size_t k = q.inc.size();
    struct Combo {
        int total;
        int level[kMaxTierWords];
        int bonus;
    };
    static const int kLevel[3] = {100, 60, 30};
    static const int kBonus[3] = {130, 50, 0};

    // Which levels and bonuses occur among the matches at all, in one pass:
    // most combinations of a query of several words are empty.
    uint64_t seenLevel[kMaxTierWords][3] = {}, seenBonus[3] = {};
    // Changed records are not masked out here, so a tier that only they reach still gets a
    // combination and is visited below. For each word the three level masks don't overlap, so a
    // place falls into one level at most.
    for (size_t w = 0; w < s.words; w++) {
        const uint64_t x = m[w] & ix.plain[w];
        for (size_t i = 0; i < k; i++) {
            const uint64_t n = q.inc[i]->n[w], p = q.inc[i]->p[w], o = q.inc[i]->o[w];
            seenLevel[i][0] |= x & n;
            seenLevel[i][1] |= x & p & ~n;
            seenLevel[i][2] |= x & o & ~n & ~p;
        }
        seenBonus[0] |= x & exact[w];
        seenBonus[1] |= x & prefix[w] & ~exact[w];
        seenBonus[2] |= x & ~prefix[w];
    }

    std::vector<Combo> combos;
    int levels[kMaxTierWords] = {};
    // Without include words there is no name bonus, which leaves one combination with a total of
    // 0.
    const int bonusKinds = k > 0 ? 3 : 1;
    while (true) {
        // Each level is checked over the whole library, so a combination can pass although no
        // single place has all its levels. Such a combination just finds nothing in the walk
        // below.
        bool seen = true;
        for (size_t i = 0; i < k; i++)
            seen = seen && seenLevel[i][levels[i]] != 0;
        for (int b = 0; b < bonusKinds && seen; b++) {
            Combo c{};
            c.bonus = k > 0 ? b : 2;
            if (seenBonus[c.bonus] == 0)
                continue;
            c.total = kBonus[c.bonus];
            for (size_t i = 0; i < k; i++) {
                c.level[i] = levels[i];
                c.total += kLevel[levels[i]];
            }
            combos.push_back(c);
        }
        // Counts levels up like the digits of a base 3 number: with two words, {2, 0} is followed
        // by {0, 1}. When every digit has rolled over, i reaches k and all combinations are done.
        size_t i = 0;
        while (i < k && ++levels[i] == 3) levels[i++] = 0;
        if (i == k)
            break;
    }
    // Brings equal totals together, so that the walk below can take them as one tier: name then
    // path and path then name both make 160.
    std::stable_sort(combos.begin(), combos.end(), [](const Combo& a, const Combo& b) { return a.total > b.total; });

    // Changed records that match, with their tiers.
    std::vector<std::pair<int, uint32_t>> changed;
    for (uint32_t r : s.dirtyList) {
        const uint32_t pl = ix.placeOf[r];
        if (Test(m, pl) && Test(ix.plain, pl))
            changed.push_back({TierOf(q, prefix, exact, pl), r});
    }

    std::vector<uint32_t> picked;
    for (size_t g = 0; g < combos.size() && best.size() < keep;) {
        size_t end = g;
        while (end < combos.size() && combos[end].total == combos[g].total) end++;
        // Whatever best already holds counts towards keep.
        const size_t need = keep - best.size();
        picked.clear();
        for (size_t w = 0; w < s.words && picked.size() < need; w++) {
            const uint64_t base = m[w] & ix.plain[w] & ~s.dirty[w];
            if (!base)
                continue;
            // All combinations of the tier are joined before any place is picked. Taking them one
            // after another would put a later place of one combination ahead of an earlier place
            // of the next.
            uint64_t tier = 0;
            for (size_t c = g; c < end; c++) {
                const Combo& cb = combos[c];
                uint64_t x = base;
                for (size_t i = 0; i < k && x; i++) {
                    const uint64_t n = q.inc[i]->n[w], p = q.inc[i]->p[w], o = q.inc[i]->o[w];
                    x &= cb.level[i] == 0 ? n : cb.level[i] == 1 ? (p & ~n) : (o & ~n & ~p);
                }
                if (k > 0)
                    x &= cb.bonus == 0 ? exact[w] : cb.bonus == 1 ? (prefix[w] & ~exact[w]) : ~prefix[w];
                tier |= x;
            }
            while (tier && picked.size() < need) {
                picked.push_back(ix.recOf[w * 64 + (size_t)__builtin_ctzll(tier)]);
                tier &= tier - 1;
            }
        }
        const size_t cleanCount = picked.size();
        // Changed records join even when the clean ones already fill the need, since one of their
        // names can come before a clean name. The clean picks are the lowest places of the tier,
        // so no clean record left out could make the cut.
        for (const auto& [total, r] : changed)
            if (total == combos[g].total)
                picked.push_back(r);
        g = end;
        if (picked.size() > cleanCount) {
            // Changed records have no place in the name order: their names decide.
            auto before = [&](uint32_t a, uint32_t b) { return NameBefore(s.lib.files[a], a, s.lib.files[b], b); };
            // Sorting by name reads records, so it is done only when a changed record joined;
            // otherwise the picks are already in place order.
            const size_t take = std::min(need, picked.size());
            std::partial_sort(picked.begin(), picked.begin() + (ptrdiff_t)take, picked.end(), before);
            picked.resize(take);
        }
        best.insert(best.end(), picked.begin(), picked.end());
    }
}

uint64_t RankKey(const LibView& s, const Query& q, const Bits& prefix, const Bits& exact, uint32_t pl, uint32_t r)
{
    const uint64_t total = (uint64_t)TierOf(q, prefix, exact, pl);
    // The index keeps the name length from the build, so a changed record's length is read from
    // the record itself.
    const uint32_t len = Test(s.dirty, pl) ? (uint32_t)s.lib.files[r].name.size() : (uint32_t)s.ix->nameLen[pl];
    // The total fills the high half, so no name length can outweigh a tier. A total of 210 with a
    // name of 8 bytes gives 210 above and 4294967287 below.
    return total << 32 | (uint64_t)(UINT32_MAX - len);
}

void SelectByKey(const LibView& s, std::vector<Keyed>& items, size_t keep)
{
    // Items that already fit are left in the order they came, so callers can't count on a sorted
    // result.
    if (items.size() <= keep)
        return;
    auto higher = [](const Keyed& a, const Keyed& b) { return a.key > b.key; };
    // Puts the key of rank keep at position keep - 1 without a full sort. This needs keep to be at
    // least 1.
    std::nth_element(items.begin(), items.begin() + (ptrdiff_t)(keep - 1), items.end(), higher);
    const uint64_t edge = items[keep - 1].key;
    std::vector<Keyed> kept, level;
    // Keys above the edge are all in, and only those equal to it compete for the places left. With
    // keep 3 and keys 9, 7, 7, 7, 5 the edge is 7: the 9 is kept and two of the three 7s are
    // chosen by name.
    for (const Keyed& it : items) {
        if (it.key > edge)
            kept.push_back(it);
        else if (it.key == edge)
            level.push_back(it);
    }
    const size_t take = keep - kept.size();
    const Data& ix = *s.ix;
    std::partial_sort(level.begin(), level.begin() + (ptrdiff_t)take, level.end(), [&](const Keyed& a, const Keyed& b) {
        return ix.nameRank[ix.placeOf[a.r]] < ix.nameRank[ix.placeOf[b.r]];
    });
    kept.insert(kept.end(), level.begin(), level.begin() + (ptrdiff_t)take);
    items = std::move(kept);
}

void KeyPlain(const LibView& s, const Query& q, const Bits& m, const Bits& prefix, const Bits& exact,
              size_t plainCount, std::vector<uint64_t>& items, std::vector<uint32_t>& perTier,
              std::vector<Keyed>& changed)
{
    const size_t k = q.inc.size();
    // The loops write through a bare pointer with no bounds check, so plainCount must be no less
    // than the number of clean matches. The vector is cut to the keys really written afterwards,
    // as changed matches write none.
    items.resize(plainCount);
    uint64_t* item = items.data();
    if (k >= 1 && k <= 3) {
        if (k == 1) item = KeyWords<1>(s, q, m, prefix, exact, item, changed);
        else if (k == 2) item = KeyWords<2>(s, q, m, prefix, exact, item, changed);
        else item = KeyWords<3>(s, q, m, prefix, exact, item, changed);
        items.resize((size_t)(item - items.data()));
        CountTiers(items.data(), items.data() + items.size(), perTier);
        return;
    }
    // Handles no words or more than three. Each word has its name set at 2 * i and its path set at
    // 2 * i + 1, reloaded for every 64 places.
    std::vector<uint64_t> level(2 * k);
    for (size_t w = 0; w < s.words; w++) {
        uint64_t x = m[w] & s.ix->plain[w];
        if (!x)
            continue;
        const uint64_t dirty = x & s.dirty[w];
        x &= ~dirty;
        for (uint64_t y = dirty; y; y &= y - 1) {
            const uint32_t pl = (uint32_t)(w * 64 + (size_t)__builtin_ctzll(y));
            const uint32_t r = s.ix->recOf[pl];
            changed.push_back({RankKey(s, q, prefix, exact, pl, r), r, 0});
        }
        for (size_t i = 0; i < k; i++) {
            level[2 * i] = q.inc[i]->n[w];
            level[2 * i + 1] = q.inc[i]->p[w];
        }
        const uint64_t ex = exact[w], pre = prefix[w];
        while (x) {
            const int b = __builtin_ctzll(x);
            x &= x - 1;
            uint32_t total = 0;
            for (size_t i = 0; i < k; i++)
                total += (level[2 * i] >> b) & 1 ? 100 : (level[2 * i + 1] >> b) & 1 ? 60 : 30;
            if (k > 0)
                total += (ex >> b) & 1 ? 130 : (pre >> b) & 1 ? 50 : 0;
            perTier[total / 10]++;
            *item++ = (uint64_t)total << 32 | (uint64_t)(UINT32_MAX - (uint32_t)(w * 64 + (size_t)b));
        }
    }
    items.resize((size_t)(item - items.data()));
}

void KeyEdge(const std::vector<uint32_t>& perTier, size_t keep, size_t& edge, size_t& atEdge)
{
    size_t above = 0;
    // Starts at the highest tier, so perTier must not be empty. With keep 10 and counts of 4 in
    // tier 23, 3 in tier 21 and 8 in tier 16, the walk stops at edge 16 with 7 above and atEdge 3.
    edge = perTier.size() - 1;
    while (edge > 0 && above + perTier[edge] < keep) above += perTier[edge--];
    // With fewer than keep matches in all, the walk ends at tier 0 and atEdge can exceed the count
    // there, which keeps everything.
    atEdge = keep > above ? keep - above : 0;
}

void KeepByKey(std::vector<uint64_t>& items, size_t edge, size_t atEdge)
{
    // Without branches: whether a key is kept is as unpredictable as its tier.
    const uint64_t edgeTotal = (uint64_t)edge * 10;
    // The write position never passes the one being read, so the items are packed in place and
    // keep their order.
    size_t kept = 0;
    for (uint64_t key : items) {
        const uint64_t total = key >> 32;
        const size_t at = total == edgeTotal;
        const size_t take = (size_t)(total > edgeTotal) | (at & (size_t)(atEdge > 0));
        // Every key is written, but one that isn't taken is overwritten by the next because kept
        // doesn't move.
        items[kept] = key;
        kept += take;
        // Only a taken key of the edge tier uses up the quota, which therefore stops at 0 and
        // can't wrap. The quota is a copy, so each call starts with the full atEdge and several
        // libraries together can keep more than keep.
        atEdge -= at & take;
    }
    items.resize(kept);
}
} // namespace FindRank

#include "casting/FindIndex.h"

#include "casting/FindIndexBuilder.h"
#include "casting/FindRank.h"
#include "casting/FindWords.h"
#include "library/LibraryState.h"

#include "platform/FloatOrder.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <unordered_map>

namespace FindIndex {

Limits g_limits;

namespace {

using FindBits::Bits;
using FindBits::ForEach;
using FindBits::Pop;
using FindBits::Set;
using FindBits::Test;
using FindRank::AddFile;
using FindRank::KeepByKey;
using FindRank::KeyEdge;
using FindRank::Keyed;
using FindRank::KeyPlain;
using FindRank::kMaxTierNameLen;
using FindRank::kMaxTierWords;
using FindRank::NameBonus;
using FindRank::RankKey;
using FindRank::RankPlainByTier;
using FindRank::SelectByKey;
using FindRank::TextScore;
using FindRank::TextScoreAt;
using FindWords::LibView;
using FindWords::RecordAt;
using FindWords::WordSet;

// Per-search bit sets, kept between searches (UI thread only): a fresh one
// of a million records is a mapping, page faults and an unmapping each time.
Bits s_prefixBits, s_exactBits;

// Below this many matches a further word is read from the matching records.
constexpr size_t kNarrowMax = 1024;

struct LibState {
    uint64_t listStamp = 0;
    std::shared_ptr<const Data> index;   // built for listStamp, or null
    size_t logPos = 0;                   // changedRecords already marked dirty
    Bits dirty;                          // places of records changed since the build: read directly
    std::vector<uint32_t> dirtyList;     // and the records
    bool building = false;               // a build for listStamp is queued or running
    std::unique_ptr<FindIndexBuild::Snapshot> copying; // the texts being copied for the next build
    bool failed = false;                 // the build gave nothing: stay on the plain scan
    FindWords::WordCache cache;          // recent query words
};

std::vector<LibState> s_states; // by library position

// Changed records read directly cost a little on every search; past this many
// the index is rebuilt.
size_t DirtyLimit(size_t n) { return 512 + n / 2048; }

const Bits s_noDirty;
const std::vector<uint32_t> s_noDirtyList;

// The view of library lib at position li for a search.
LibView ViewOf(const SFXLibrary& lib, const Data* ix, const LibState* st)
{
    const uint32_t n = (uint32_t)lib.files.size();
    return LibView{lib, ix, st ? st->dirty : s_noDirty, st ? st->dirtyList : s_noDirtyList, n, (n + 63) / 64};
}

} // namespace

void SetMembers(int32_t li, const SFXLibrary& lib, uint64_t group, std::vector<uint32_t>& records)
{
    records.clear();
    const LibState* st = li >= 0 && (size_t)li < s_states.size() && s_states[(size_t)li].listStamp == lib.listStamp
                             ? &s_states[(size_t)li] : nullptr;
    const Data* ix = st && st->index && st->index->count == lib.files.size() ? st->index.get() : nullptr;
    if (!ix) {
        for (size_t i = 0; i < lib.files.size(); i++)
            if (lib.files[i].mmGroup == group)
                records.push_back((uint32_t)i);
        return;
    }
    auto it = std::lower_bound(ix->groupOf.begin(), ix->groupOf.end(), group);
    for (; it != ix->groupOf.end() && *it == group; ++it)
        records.push_back(ix->byGroup[(size_t)(it - ix->groupOf.begin())]);
}

namespace {

// One included library's part of a search, between its matching and its
// ranking: the ranking method is chosen by the matches of all libraries.
struct LibMatch {
    int32_t li = 0;
    const SFXLibrary* lib = nullptr;
    LibState* st = nullptr;
    const Data* ix = nullptr;
    uint32_t n = 0;
    size_t matches = 0;
    // Held here: a long query may push its own first words out of the cache.
    std::vector<std::shared_ptr<const WordSet>> held;
    // Ranked from the index, without reading records: the candidates below,
    // each list best first once the search trims them. Otherwise the
    // library's candidates went to the search's loose ones.
    bool ranked = false;
    bool byKey = false;             // plain matches keyed; else `best`, tier by tier
    const Bits* prefix = nullptr;   // the first word's name bonus sets
    const Bits* exact = nullptr;
    std::vector<uint32_t> best;     // the best plain records, by tiers
    std::vector<Keyed> sets;        // sets: the best member's key, first member, group
    std::vector<uint32_t> setTop;   // by group: the place of its best matching member
    std::vector<Keyed> changed;     // plain records changed since the build, keyed
};

// The matches and ranking keys of each library of one search, kept between
// searches for the same reason as the other per-search sets.
std::vector<Bits> s_matchPool;
std::vector<std::vector<uint64_t>> s_keyPool;

// The matches of one library, word by word: the words kept from earlier
// searches first, so a new word that comes after few matches is read on
// those alone.
void MatchLibrary(LibMatch& lm, Bits& m, const std::vector<std::string>& include,
                  const std::vector<std::string>& exclude)
{
    const uint32_t n = lm.n;
    LibState* st = lm.st;
    if (st && st->cache.stamp != lm.lib->changeStamp) {
        st->cache.sets.clear();
        st->cache.stamp = lm.lib->changeStamp;
    }
    FindWords::WordCache* cache = st ? &st->cache : nullptr;
    const LibView s = ViewOf(*lm.lib, lm.ix, st);
    m.assign(s.words, ~0ull);
    if (n % 64)
        m.back() = (1ull << (n % 64)) - 1;
    size_t matches = n;
    const size_t words = include.size() + exclude.size();
    std::vector<std::shared_ptr<const WordSet>>& held = lm.held;
    held.assign(words, nullptr);
    for (int pass = 0; pass < 2; pass++) {
        for (size_t i = 0; i < words; i++) {
            const bool inc = i < include.size();
            const std::string& w = inc ? include[i] : exclude[i - include.size()];
            if (held[i])
                continue;
            held[i] = FindWords::CachedWord(cache, w);
            if (!held[i] && pass == 0)
                continue;
            if (!held[i])
                held[i] = matches <= kNarrowMax ? FindWords::WordOnPlaces(s, w, m) : FindWords::GetWord(s, cache, w);
            matches = (size_t)FindWords::NarrowCount(m.data(), held[i]->any.data(), inc ? 0 : ~0ull, s.words);
        }
    }
    lm.matches = matches;
}

// One library's candidates. allMatches: the matches of every library of the
// search, which chooses the method. Read from the records (with a fit, without
// an index, or for few matches), every candidate goes to `loose`, in a scan's
// order. Ranked from the index, the library keeps its candidates in lm for the
// search to trim: plain matches keyed into `keyed` or the best by tiers; sets,
// and records changed since the build. Keyed candidates' tiers are counted in
// perTier, which every library of the search adds to.
void RankLibrary(LibMatch& lm, const Bits& m, const std::vector<std::string>& include, const FitFn* fit,
                 size_t keep, size_t allMatches, std::vector<uint64_t>& keyed, std::vector<uint32_t>& perTier,
                 std::vector<Cand>& loose, int32_t& total)
{
    const int32_t li = lm.li;
    const SFXLibrary& lib = *lm.lib;
    const uint32_t n = lm.n;
    const LibState* st = lm.st;
    const Data* ix = lm.ix;
    const size_t matches = lm.matches;
    const std::vector<std::shared_ptr<const WordSet>>& held = lm.held;
    const LibView s = ViewOf(lib, ix, st);
    FindRank::Query q{include, {}};
    for (size_t i = 0; i < include.size(); i++)
        q.inc.push_back(held[i].get());
    bool ranked = !fit && ix && allMatches > g_limits.enumerateMax && ix->maxNameLen < kMaxTierNameLen &&
                  st->dirtyList.size() <= DirtyLimit(n) * 4;
    if (ranked)
        for (uint32_t r : st->dirtyList)
            ranked = ranked && lib.files[r].name.size() < kMaxTierNameLen;
    lm.ranked = ranked;
    if (!ranked) {
        // In record order, as a scan meets them: a set's candidate is its first
        // matching member.
        std::unordered_map<uint64_t, int32_t> setCand;
        std::vector<std::pair<uint32_t, uint32_t>> found; // record, place
        found.reserve(matches);
        ForEach(m, [&](uint32_t pl) { found.push_back({RecordAt(s, pl), pl}); });
        if (ix)
            std::sort(found.begin(), found.end());
        for (const auto& [r, pl] : found) {
            const AudioFileInfo& f = lib.files[r];
            AddFile(li, f, TextScore(q, pl, f), fit, setCand, loose, total);
        }
        return;
    }

    const size_t k = q.inc.size();
    if (k > 0) {
        // Kept with the word: typing on after it asks for them again.
        const WordSet& first = *held[0];
        if (!first.bonus) {
            first.prefix.assign(s.words, 0);
            first.exact.assign(s.words, 0);
            NameBonus(s, q.include[0], first.prefix, first.exact);
            first.bonus = true;
        }
        lm.prefix = &first.prefix;
        lm.exact = &first.exact;
    } else {
        s_prefixBits.assign(s.words, 0);
        s_exactBits.assign(s.words, 0);
        lm.prefix = &s_prefixBits;
        lm.exact = &s_exactBits;
    }
    const Bits& prefix = *lm.prefix;
    const Bits& exact = *lm.exact;
    lm.byKey = allMatches <= g_limits.keyRankMax || k > (size_t)kMaxTierWords;

    // Sets fold as a scan folds them: a set's candidate is its first matching
    // member, its score the best of its matching members'.
    lm.sets.clear();
    if (!ix->setMembers.empty()) {
        std::vector<uint32_t> first(ix->groupCount, UINT32_MAX);
        std::vector<uint64_t> topKey(ix->groupCount);
        lm.setTop.resize(ix->groupCount);
        for (size_t i = 0; i < ix->setMembers.size(); i++) {
            const uint32_t pl = ix->setPlace[i];
            if (!Test(m, pl))
                continue;
            const uint32_t r = ix->setMembers[i];
            const uint32_t g = ix->setGroup[i];
            const uint64_t key = RankKey(s, q, prefix, exact, pl, r);
            if (first[g] == UINT32_MAX) {
                first[g] = r;
                lm.setTop[g] = pl;
                topKey[g] = key;
                lm.sets.push_back({0, r, g});
            } else if (key > topKey[g]) {
                lm.setTop[g] = pl;
                topKey[g] = key;
            }
        }
        total += (int32_t)lm.sets.size();
        // A set whose first member changed since the build is ordered by its
        // name, read: it joins the loose candidates.
        size_t kept = 0;
        for (Keyed& it : lm.sets) {
            it.key = topKey[it.extra];
            if (Test(st->dirty, ix->placeOf[it.r])) {
                const uint32_t b = lm.setTop[it.extra];
                loose.push_back({&lib.files[it.r], li, TextScore(q, b, lib.files[ix->recOf[b]]), 0.0f, false});
                continue;
            }
            lm.sets[kept++] = it;
        }
        lm.sets.resize(kept);
        if (lm.byKey)
            for (const Keyed& it : lm.sets) perTier[(size_t)(it.key >> 32) / 10]++;
        else
            SelectByKey(s, lm.sets, keep);
    }

    // The plain records, by key or tier by tier.
    size_t plainCount = 0;
    for (size_t w = 0; w < s.words; w++)
        plainCount += (size_t)Pop(m[w] & ix->plain[w]);
    total += (int32_t)plainCount;
    lm.best.clear();
    lm.changed.clear();
    if (lm.byKey) {
        KeyPlain(s, q, m, prefix, exact, plainCount, keyed, perTier, lm.changed);
        for (const Keyed& it : lm.changed) perTier[(size_t)(it.key >> 32) / 10]++;
    } else {
        RankPlainByTier(s, q, m, prefix, exact, keep, lm.best);
    }
}

// The best-first candidates of one library ranked from the index, trimmed to
// those that can rank among the search's best: above the tier `edge` of the
// counts of every library ranked by key, and the best `atEdge` of it. Plain
// matches and sets are ordered without reading a record (ties of score by
// the index's name ranks); changed records go to `loose`.
void RankedCandidates(LibMatch& lm, const std::vector<std::string>& include, size_t keep, size_t edge, size_t atEdge,
                      std::vector<uint64_t>& keyed, std::vector<Cand>& out, std::vector<Cand>& loose)
{
    const Data& ix = *lm.ix;
    const SFXLibrary& lib = *lm.lib;
    FindRank::Query q{include, {}};
    for (size_t w = 0; w < include.size(); w++)
        q.inc.push_back(lm.held[w].get());
    const Bits& prefix = *lm.prefix;
    const Bits& exact = *lm.exact;
    auto above = [&](uint64_t key, size_t& atEdgeLeft) {
        const size_t tier = (size_t)(key >> 32) / 10;
        if (tier > edge)
            return true;
        if (tier < edge || atEdgeLeft == 0)
            return false;
        atEdgeLeft--;
        return true;
    };

    // The plain matches in the order of the ranking: by key (tier, then place).
    std::vector<Cand> plain;
    if (lm.byKey) {
        KeepByKey(keyed, edge, atEdge);
        std::sort(keyed.begin(), keyed.end(), std::greater<uint64_t>());
        plain.reserve(keyed.size());
        for (uint64_t key : keyed) {
            const uint32_t pl = UINT32_MAX - (uint32_t)key;
            plain.push_back({&lib.files[ix.recOf[pl]], lm.li, TextScoreAt(q, pl, prefix, exact, ix.nameLen[pl]),
                             0.0f, false});
        }
        // Few, and ordered by their names: every one that reaches the edge tier.
        for (const Keyed& it : lm.changed) {
            if ((size_t)(it.key >> 32) / 10 < edge)
                continue;
            const AudioFileInfo& f = lib.files[it.r];
            loose.push_back({&f, lm.li, TextScore(q, ix.placeOf[it.r], f), 0.0f, false});
        }
    } else {
        plain.reserve(lm.best.size());
        for (uint32_t r : lm.best) {
            const uint32_t pl = ix.placeOf[r];
            const AudioFileInfo& f = lib.files[r];
            if (Test(lm.st->dirty, pl))
                loose.push_back({&f, lm.li, TextScore(q, pl, f), 0.0f, false});
            else
                plain.push_back({&f, lm.li, TextScoreAt(q, pl, prefix, exact, ix.nameLen[pl]), 0.0f, false});
        }
    }

    // The sets in the same order, ties by their first members' names.
    std::vector<Keyed>& sets = lm.sets;
    const auto rankOf = [&](const AudioFileInfo* f) { return ix.nameRank[ix.placeOf[(size_t)(f - lib.files.data())]]; };
    std::sort(sets.begin(), sets.end(), [&](const Keyed& a, const Keyed& b) {
        if (a.key != b.key)
            return a.key > b.key;
        return ix.nameRank[ix.placeOf[a.r]] < ix.nameRank[ix.placeOf[b.r]];
    });
    std::vector<Cand> setCands;
    size_t left = atEdge;
    for (const Keyed& it : sets) {
        if (lm.byKey && !above(it.key, left))
            break;
        const uint32_t b = lm.setTop[it.extra];
        const float score = Test(lm.st->dirty, b) ? TextScore(q, b, lib.files[ix.recOf[b]])
                                                  : TextScoreAt(q, b, prefix, exact, ix.nameLen[b]);
        setCands.push_back({&lib.files[it.r], lm.li, score, 0.0f, false});
    }

    // Both lists merged: equal scores by name rank, which is the names' order.
    out.clear();
    out.reserve(std::min(keep, plain.size() + setCands.size()));
    size_t i = 0, j = 0;
    while (out.size() < keep && (i < plain.size() || j < setCands.size())) {
        bool takePlain = j == setCands.size();
        if (!takePlain && i < plain.size()) {
            const Cand& a = plain[i];
            const Cand& b = setCands[j];
            takePlain = a.textScore != b.textScore ? a.textScore > b.textScore : rankOf(a.file) < rankOf(b.file);
        }
        out.push_back(takePlain ? plain[i++] : setCands[j++]);
    }
}

// The search's order of candidates without a fit: higher text score, then
// name.
bool BetterCand(const Cand& a, const Cand& b)
{
    if (Num::GreaterNanLast(a.textScore, b.textScore)) return true;
    if (Num::GreaterNanLast(b.textScore, a.textScore)) return false;
    return a.file->name < b.file->name;
}

// Appends the best `keep` of several best-first lists to out, best first:
// names are compared only between heads of equal score.
void MergeBest(std::vector<std::vector<Cand>>& lists, size_t keep, std::vector<Cand>& out)
{
    struct Head {
        const Cand* at;
        const Cand* end;
    };
    std::vector<Head> heads;
    for (const std::vector<Cand>& l : lists)
        if (!l.empty())
            heads.push_back({l.data(), l.data() + l.size()});
    auto worse = [](const Head& a, const Head& b) { return BetterCand(*b.at, *a.at); };
    std::make_heap(heads.begin(), heads.end(), worse);
    size_t taken = 0;
    while (!heads.empty() && taken < keep) {
        std::pop_heap(heads.begin(), heads.end(), worse);
        Head& h = heads.back();
        out.push_back(*h.at++);
        taken++;
        if (h.at == h.end) {
            heads.pop_back();
            continue;
        }
        __builtin_prefetch(h.at->file);
        std::push_heap(heads.begin(), heads.end(), worse);
    }
}

} // namespace

void SearchLibraries(const std::vector<int32_t>& libraries, const std::vector<std::string>& include,
                     const std::vector<std::string>& exclude, const FitFn* fit, size_t keep, std::vector<Cand>& out,
                     int32_t& total)
{
    const std::vector<SFXLibrary>& libs = sfxLib.libraries;
    std::vector<LibMatch> parts;
    parts.reserve(libraries.size());
    for (int32_t li : libraries) {
        if (li < 0 || (size_t)li >= libs.size() || libs[(size_t)li].files.empty())
            continue;
        LibMatch lm;
        lm.li = li;
        lm.lib = &libs[(size_t)li];
        lm.n = (uint32_t)lm.lib->files.size();
        lm.st = (size_t)li < s_states.size() && s_states[(size_t)li].listStamp == lm.lib->listStamp
                    ? &s_states[(size_t)li] : nullptr;
        lm.ix = lm.st && lm.st->index && lm.st->index->count == lm.n ? lm.st->index.get() : nullptr;
        parts.push_back(std::move(lm));
    }
    if (s_matchPool.size() < parts.size()) {
        s_matchPool.resize(parts.size());
        s_keyPool.resize(parts.size());
    }
    size_t allMatches = 0;
    for (size_t i = 0; i < parts.size(); i++) {
        MatchLibrary(parts[i], s_matchPool[i], include, exclude);
        allMatches += parts[i].matches;
    }
    // One count of the tiers for every library ranked by key: the best
    // `keep` of all of them decide which are kept.
    std::vector<uint32_t> perTier((100 * include.size() + 130) / 10 + 1, 0);
    std::vector<Cand> loose;
    for (size_t i = 0; i < parts.size(); i++)
        RankLibrary(parts[i], s_matchPool[i], include, fit, keep, allMatches, s_keyPool[i], perTier, loose, total);
    if (fit) {
        // Ranked by the fit first: every candidate goes.
        out.insert(out.end(), loose.begin(), loose.end());
        return;
    }
    size_t edge = 0, atEdge = 0;
    FindRank::KeyEdge(perTier, keep, edge, atEdge);
    std::vector<std::vector<Cand>> lists(1);
    for (size_t i = 0; i < parts.size(); i++) {
        if (!parts[i].ranked)
            continue;
        lists.emplace_back();
        RankedCandidates(parts[i], include, keep, edge, atEdge, s_keyPool[i], lists.back(), loose);
    }
    const size_t looseKeep = std::min(keep, loose.size());
    std::partial_sort(loose.begin(), loose.begin() + (ptrdiff_t)looseKeep, loose.end(), BetterCand);
    loose.resize(looseKeep);
    lists[0] = std::move(loose);
    MergeBest(lists, keep, out);
}

bool Copying();

void Prepare()
{
    std::vector<std::shared_ptr<const Data>> done;
    std::vector<uint64_t> failed;
    FindIndexBuilder::TakeResults(done, failed);
    const std::vector<SFXLibrary>& libs = sfxLib.libraries;
    // States follow their library by its list stamp when libraries move.
    std::vector<LibState> states(libs.size());
    std::vector<bool> taken(s_states.size(), false);
    for (size_t li = 0; li < libs.size(); li++) {
        size_t from = SIZE_MAX;
        if (li < s_states.size() && s_states[li].listStamp == libs[li].listStamp)
            from = li;
        for (size_t j = 0; j < s_states.size() && from == SIZE_MAX; j++)
            if (!taken[j] && s_states[j].listStamp == libs[li].listStamp)
                from = j;
        if (from != SIZE_MAX && !taken[from]) {
            taken[from] = true;
            states[li] = std::move(s_states[from]);
        } else {
            states[li].listStamp = libs[li].listStamp;
        }
    }
    // The builder frees what was thrown out.
    for (size_t j = 0; j < s_states.size(); j++) {
        if (taken[j])
            continue;
        FindIndexBuilder::Discard(std::move(s_states[j].index));
        if (s_states[j].copying)
            FindIndexBuilder::Discard(std::shared_ptr<const void>(std::move(s_states[j].copying)));
    }
    s_states = std::move(states);
    size_t budget = g_limits.copyBytes;
    const auto copyStart = std::chrono::steady_clock::now();

    for (uint64_t stamp : failed)
        for (LibState& st : s_states)
            if (st.listStamp == stamp) {
                st.failed = true;
                st.building = false;
            }
    for (std::shared_ptr<const Data>& d : done) {
        for (size_t li = 0; li < libs.size(); li++) {
            LibState& st = s_states[li];
            if (st.listStamp != d->listStamp || d->count != libs[li].files.size())
                continue;
            FindIndexBuilder::Discard(std::move(st.index));
            st.index = d;
            st.building = false;
            st.logPos = d->logPos;
            st.dirty.assign(d->words, 0);
            st.dirtyList.clear();
            st.cache.sets.clear();
        }
    }

    for (size_t li = 0; li < libs.size(); li++) {
        const SFXLibrary& lib = libs[li];
        LibState& st = s_states[li];
        if (st.index && st.logPos < lib.changedRecords.size()) {
            for (size_t i = st.logPos; i < lib.changedRecords.size(); i++) {
                const uint32_t r = lib.changedRecords[i];
                if (r < st.index->count && !Test(st.dirty, st.index->placeOf[r])) {
                    Set(st.dirty, st.index->placeOf[r]);
                    st.dirtyList.push_back(r);
                }
            }
            st.logPos = lib.changedRecords.size();
            st.cache.sets.clear();
        }
        const bool stale = !st.index || st.dirtyList.size() > DirtyLimit(lib.files.size());
        if (stale && !st.building && !st.failed && !lib.files.empty() && budget > 0) {
            if (!st.copying)
                st.copying = std::make_unique<FindIndexBuild::Snapshot>();
            if (FindIndexBuilder::ContinueSnapshot(lib, *st.copying, budget, copyStart)) {
                std::vector<uint64_t> live;
                for (const LibState& other : s_states)
                    live.push_back(other.listStamp);
                st.building = true;
                if (!FindIndexBuilder::Enqueue(std::move(st.copying), live))
                    st.failed = true;
            }
        }
    }
    if (!Copying())
        FindIndexBuilder::CopiesEnded(); // the touched spares go back to the system, off this thread
}

void Stop()
{
    FindIndexBuilder::Stop();
    for (LibState& st : s_states)
        st.building = false;
}

bool Copying()
{
    for (const LibState& st : s_states)
        if (st.copying)
            return true;
    return false;
}

void WaitForBuilds()
{
    while (true) {
        Prepare();
        bool pending = false, copying = false;
        for (const LibState& st : s_states) {
            pending = pending || (st.building && !st.failed);
            copying = copying || st.copying;
        }
        if (copying)
            continue;
        if (!pending)
            return;
        if (!FindIndexBuilder::WaitForResult()) {
            // Nothing will arrive (a build was dropped): let the next Prepare ask again.
            for (LibState& st : s_states)
                st.building = false;
        }
    }
}

void DropWordCaches()
{
    for (LibState& st : s_states)
        st.cache.sets.clear();
}

size_t MemoryBytes()
{
    size_t b = 0;
    for (const LibState& st : s_states)
        if (st.index)
            b += st.index->Bytes();
    return b;
}
} // namespace FindIndex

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

// A candidate with its name's rank, which orders equal scores within a library.
struct RankedItem {
    uint64_t key;
    uint32_t rank;
    uint32_t r;
};

// One list of candidates best first for the merge of a search, each made when
// the merge reaches it: a library ranked from the index (its plain matches
// by key or by tiers, merged with its sets, equal scores by the index's name
// ranks), or the loose candidates, already made and ranked.
struct RankedStream {
    const LibMatch* lm = nullptr; // null: the loose candidates
    FindRank::Query q;
    const uint64_t* key = nullptr; // by key: the plain matches' keys, best first
    const uint64_t* keyEnd = nullptr;
    const uint32_t* best = nullptr; // by tiers: the plain records, best first
    const uint32_t* bestEnd = nullptr;
    std::vector<RankedItem> sets; // best first
    size_t set = 0, setEnd = 0;
    const Cand* loose = nullptr;
    const Cand* looseEnd = nullptr;
    bool plainMade = false, setMade = false, headIsPlain = false;
    Cand plainCand, setCand;
    uint32_t plainRank = 0, setRank = 0;

    explicit RankedStream(const std::vector<std::string>& include) : q{include, {}} {}

    bool MakePlain()
    {
        if (plainMade)
            return true;
        const Data& ix = *lm->ix;
        const SFXLibrary& lib = *lm->lib;
        uint32_t pl = 0;
        if (key != keyEnd) {
            pl = UINT32_MAX - (uint32_t)*key;
            plainCand = {&lib.files[ix.recOf[pl]], lm->li, FindRank::ScoreOf(*key >> 32, ix.nameLen[pl]), 0.0f, false};
            key++;
        } else if (best != bestEnd) {
            pl = ix.placeOf[*best];
            plainCand = {&lib.files[*best], lm->li, TextScoreAt(q, pl, *lm->prefix, *lm->exact, ix.nameLen[pl]), 0.0f,
                         false};
            best++;
        } else {
            return false;
        }
        plainRank = ix.nameRank[pl];
        plainMade = true;
        return true;
    }

    bool MakeSet()
    {
        if (setMade)
            return true;
        if (set == setEnd)
            return false;
        const RankedItem& it = sets[set++];
        setCand = {&lm->lib->files[it.r], lm->li, FindRank::ScoreOf(it.key >> 32, UINT32_MAX - (uint32_t)it.key), 0.0f,
                   false};
        setRank = it.rank;
        setMade = true;
        return true;
    }

    // The best candidate not yet taken, or null.
    const Cand* Head()
    {
        if (!lm)
            return loose != looseEnd ? loose : nullptr;
        const bool plain = MakePlain(), aSet = MakeSet();
        if (!plain && !aSet)
            return nullptr;
        headIsPlain = !aSet || (plain && (plainCand.textScore != setCand.textScore
                                              ? plainCand.textScore > setCand.textScore
                                              : plainRank < setRank));
        return headIsPlain ? &plainCand : &setCand;
    }

    void Pop()
    {
        if (!lm)
            loose++;
        else if (headIsPlain)
            plainMade = false;
        else
            setMade = false;
    }
};

// Sets up the stream of one library ranked from the index, trimmed to the
// candidates that can rank among the search's best: above the tier `edge` of
// the counts of every library ranked by key, and the best `atEdge` of it.
// Changed records go to `loose`, as their names order them.
void RankedCandidates(LibMatch& lm, size_t edge, size_t atEdge, std::vector<uint64_t>& keyed, RankedStream& out,
                      std::vector<Cand>& loose)
{
    const Data& ix = *lm.ix;
    const SFXLibrary& lib = *lm.lib;
    out.lm = &lm;
    for (size_t w = 0; w < out.q.include.size(); w++)
        out.q.inc.push_back(lm.held[w].get());
    const uint64_t edgeTotal = (uint64_t)edge * 10;
    auto tierOf = [](uint64_t key) { return (size_t)(key >> 32) / 10; };

    if (lm.byKey) {
        KeepByKey(keyed, edge, atEdge);
        std::sort(keyed.begin(), keyed.end(), std::greater<uint64_t>());
        out.key = keyed.data();
        out.keyEnd = keyed.data() + keyed.size();
        // Few, and ordered by their names: every one that reaches the edge tier.
        for (const Keyed& it : lm.changed) {
            if ((it.key >> 32) < edgeTotal)
                continue;
            const AudioFileInfo& f = lib.files[it.r];
            loose.push_back({&f, lm.li, TextScore(out.q, ix.placeOf[it.r], f), 0.0f, false});
        }
    } else {
        // Changed records out, the clean ones kept in their order.
        size_t kept = 0;
        for (uint32_t r : lm.best) {
            const uint32_t pl = ix.placeOf[r];
            if (Test(lm.st->dirty, pl)) {
                const AudioFileInfo& f = lib.files[r];
                loose.push_back({&f, lm.li, TextScore(out.q, pl, f), 0.0f, false});
                continue;
            }
            lm.best[kept++] = r;
        }
        lm.best.resize(kept);
        out.best = lm.best.data();
        out.bestEnd = lm.best.data() + lm.best.size();
    }

    // The sets in the same order, ties by their first members' names; by key,
    // those that reach the edge tier, and of it the best `atEdge`.
    for (const Keyed& it : lm.sets)
        if (!lm.byKey || (it.key >> 32) >= edgeTotal)
            out.sets.push_back({it.key, ix.nameRank[ix.placeOf[it.r]], it.r});
    std::sort(out.sets.begin(), out.sets.end(), [](const RankedItem& a, const RankedItem& b) {
        return a.key != b.key ? a.key > b.key : a.rank < b.rank;
    });
    size_t atEdgeLeft = atEdge;
    out.setEnd = 0;
    while (out.setEnd < out.sets.size()) {
        if (lm.byKey && tierOf(out.sets[out.setEnd].key) == edge) {
            if (atEdgeLeft == 0)
                break;
            atEdgeLeft--;
        }
        out.setEnd++;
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

// Appends the best `keep` of the streams to out, best first: names are
// compared only between heads of equal score.
void MergeBest(std::vector<RankedStream>& streams, size_t keep, std::vector<Cand>& out)
{
    std::vector<RankedStream*> heads;
    for (RankedStream& st : streams)
        if (st.Head())
            heads.push_back(&st);
    auto worse = [](RankedStream* a, RankedStream* b) { return BetterCand(*b->Head(), *a->Head()); };
    std::make_heap(heads.begin(), heads.end(), worse);
    size_t taken = 0;
    while (!heads.empty() && taken < keep) {
        std::pop_heap(heads.begin(), heads.end(), worse);
        RankedStream* st = heads.back();
        out.push_back(*st->Head());
        st->Pop();
        taken++;
        const Cand* next = st->Head();
        if (!next) {
            heads.pop_back();
            continue;
        }
        __builtin_prefetch(next->file);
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
    std::vector<RankedStream> streams;
    streams.reserve(parts.size() + 1);
    streams.emplace_back(include);
    for (size_t i = 0; i < parts.size(); i++) {
        if (!parts[i].ranked)
            continue;
        streams.emplace_back(include);
        RankedCandidates(parts[i], edge, atEdge, s_keyPool[i], streams.back(), loose);
    }
    const size_t looseKeep = std::min(keep, loose.size());
    std::partial_sort(loose.begin(), loose.begin() + (ptrdiff_t)looseKeep, loose.end(), BetterCand);
    loose.resize(looseKeep);
    streams[0].loose = loose.data();
    streams[0].looseEnd = loose.data() + loose.size();
    MergeBest(streams, keep, out);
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

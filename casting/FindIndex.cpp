#include "casting/FindIndex.h"

#include "casting/FindIndexBuilder.h"
#include "casting/FindRank.h"
#include "casting/FindWords.h"
#include "library/LibraryState.h"

#include <algorithm>
#include <chrono>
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
    // Ranked by key: the keyed plain matches, kept once the tier counts of
    // every library are in.
    bool byKey = false;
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

// The candidates of one library's matches. allMatches: the matches of every
// library of the search, which chooses between ranking by key and by tiers.
// Plain matches ranked by key are left in `keyed`, their tiers counted in
// perTier, for the search to keep once every library is counted.
void RankLibrary(LibMatch& lm, const Bits& m, const std::vector<std::string>& include, const FitFn* fit,
                 size_t keep, size_t allMatches, std::vector<uint64_t>& keyed, std::vector<uint32_t>& perTier,
                 std::vector<Cand>& out, int32_t& total)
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
    std::unordered_map<uint64_t, int32_t> setCand;
    bool tiers = !fit && ix && matches > g_limits.enumerateMax && ix->maxNameLen < kMaxTierNameLen &&
                 st->dirtyList.size() <= DirtyLimit(n) * 4;
    if (tiers)
        for (uint32_t r : st->dirtyList)
            tiers = tiers && lib.files[r].name.size() < kMaxTierNameLen;
    if (!tiers) {
        // In record order, as a scan meets them: a set's candidate is its first
        // matching member.
        std::vector<std::pair<uint32_t, uint32_t>> found; // record, place
        found.reserve(matches);
        ForEach(m, [&](uint32_t pl) { found.push_back({RecordAt(s, pl), pl}); });
        if (ix)
            std::sort(found.begin(), found.end());
        for (const auto& [r, pl] : found) {
            const AudioFileInfo& f = lib.files[r];
            AddFile(li, f, TextScore(q, pl, f), fit, setCand, out, total);
        }
        return;
    }

    const size_t k = q.inc.size();
    const Bits* prefixOf = &s_prefixBits;
    const Bits* exactOf = &s_exactBits;
    if (k > 0) {
        // Kept with the word: typing on after it asks for them again.
        const WordSet& first = *held[0];
        if (!first.bonus) {
            first.prefix.assign(s.words, 0);
            first.exact.assign(s.words, 0);
            NameBonus(s, q.include[0], first.prefix, first.exact);
            first.bonus = true;
        }
        prefixOf = &first.prefix;
        exactOf = &first.exact;
    } else {
        s_prefixBits.assign(s.words, 0);
        s_exactBits.assign(s.words, 0);
    }
    const Bits& prefix = *prefixOf;
    const Bits& exact = *exactOf;

    // Sets fold as a scan folds them: a set's candidate is its first matching
    // member, its score the best of its matching members'.
    if (!ix->setMembers.empty()) {
        std::vector<uint32_t> first(ix->groupCount, UINT32_MAX), top(ix->groupCount);
        std::vector<uint64_t> topKey(ix->groupCount);
        std::vector<Keyed> sets;
        for (size_t i = 0; i < ix->setMembers.size(); i++) {
            const uint32_t pl = ix->setPlace[i];
            if (!Test(m, pl))
                continue;
            const uint32_t r = ix->setMembers[i];
            const uint32_t g = ix->setGroup[i];
            const uint64_t key = RankKey(s, q, prefix, exact, pl, r);
            if (first[g] == UINT32_MAX) {
                first[g] = r;
                top[g] = pl;
                topKey[g] = key;
                sets.push_back({0, r, g});
            } else if (key > topKey[g]) {
                top[g] = pl;
                topKey[g] = key;
            }
        }
        total += (int32_t)sets.size();
        for (Keyed& it : sets)
            it.key = topKey[it.extra];
        SelectByKey(s, sets, keep);
        for (const Keyed& it : sets) {
            const uint32_t b = top[it.extra];
            out.push_back({&lib.files[it.r], li, TextScore(q, b, lib.files[ix->recOf[b]]), 0.0f, false});
        }
    }

    // The plain records, by key or tier by tier.
    size_t plainCount = 0;
    for (size_t w = 0; w < s.words; w++)
        plainCount += (size_t)Pop(m[w] & ix->plain[w]);
    total += (int32_t)plainCount;
    std::vector<uint32_t> best;
    lm.byKey = allMatches <= g_limits.keyRankMax || k > (size_t)kMaxTierWords;
    if (lm.byKey)
        KeyPlain(s, q, m, prefix, exact, keep, plainCount, keyed, perTier, best);
    else
        RankPlainByTier(s, q, m, prefix, exact, keep, best);
    // Names longer than the index's lengths hold are read from their records.
    const bool lengthsHeld = ix->maxNameLen <= UINT16_MAX;
    for (uint32_t r : best) {
        const AudioFileInfo& f = lib.files[r];
        const uint32_t pl = ix->placeOf[r];
        const float score = lengthsHeld && !Test(st->dirty, pl) ? TextScoreAt(q, pl, prefix, exact, ix->nameLen[pl])
                                                                : TextScore(q, pl, f);
        out.push_back({&f, li, score, 0.0f, false});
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
    for (size_t i = 0; i < parts.size(); i++)
        RankLibrary(parts[i], s_matchPool[i], include, fit, keep, allMatches, s_keyPool[i], perTier, out, total);
    size_t edge = 0, atEdge = 0;
    KeyEdge(perTier, keep, edge, atEdge);
    for (size_t i = 0; i < parts.size(); i++) {
        const LibMatch& lm = parts[i];
        if (!lm.byKey)
            continue;
        std::vector<uint64_t>& items = s_keyPool[i];
        KeepByKey(items, edge, atEdge);
        FindRank::Query q{include, {}};
        for (size_t w = 0; w < include.size(); w++)
            q.inc.push_back(lm.held[w].get());
        // Keyed items are places unchanged since the build.
        const Data& ix = *lm.ix;
        const bool lengthsHeld = ix.maxNameLen <= UINT16_MAX;
        const Bits* prefix = include.empty() ? nullptr : &lm.held[0]->prefix;
        const Bits* exact = include.empty() ? nullptr : &lm.held[0]->exact;
        for (uint64_t key : items) {
            const uint32_t pl = UINT32_MAX - (uint32_t)key;
            const AudioFileInfo& f = lm.lib->files[ix.recOf[pl]];
            const float score = lengthsHeld && prefix ? TextScoreAt(q, pl, *prefix, *exact, ix.nameLen[pl])
                                                      : TextScore(q, pl, f);
            out.push_back({&f, lm.li, score, 0.0f, false});
        }
    }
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

#include "casting/KeywordPostings.h"

#include "casting/TokenTable.h"
#include "library/AudioFileInfo.h"
#include "library/LibraryState.h"
#include "library/UCSSynonyms.h"
#include "platform/TextRules.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

namespace {

// A query word of ASCII letters matches a text exactly where it equals, case
// folded, a whole run of ASCII letters of it: the word's ends must not touch a
// letter. So a record's runs of letters stand for its texts.
struct PostingsOfLibrary {
    const AudioFileInfo* base = nullptr;
    size_t count = 0;
    uint64_t listStamp = 0;
    // The words, numbered as first seen; the table points at vocab and starts.
    std::string vocab;
    std::vector<uint32_t> starts = std::vector<uint32_t>(1, 0u);
    TextIntern::TokenTable wordIds;
    // Per word: record * 4 + its best degree in the record (kDegreeSynonym,
    // kDegreeText or kDegreeName), ascending; word w's from postings[first[w]]
    // up to postings[first[w + 1]].
    std::vector<uint32_t> first;
    std::vector<uint32_t> postings;
    std::span<const uint32_t> Of(uint32_t word) const
    {
        return {postings.data() + first[word], postings.data() + first[word + 1]};
    }
};

// Two bits per query word hold its degree (kDegreeNone .. kDegreeName); the
// top bit marks a record changed since the index was built, read directly.
constexpr int kPostingsMaxWords = 15;
constexpr uint32_t kPostingsReadDirectly = 0x80000000u;
// Up to this many words, the value of each combination of degrees is worked
// out up front (4 ^ words of them).
constexpr size_t kPostingsTableWords = 4;

// The postings as the records' texts are read, in record order: a word's
// latest posting is found through its own entry, and every posting is
// appended to one list (sorted by word once all are read), so a run of
// letters costs its word's entry, not a list of its own to grow.
struct PostingsBuild {
    struct Latest {
        uint32_t record = UINT32_MAX;
        uint32_t at = 0; // its posting's place in value
    };
    std::vector<Latest> latest; // per word
    std::vector<uint32_t> word, value; // per posting, as read
    std::string run;
};

// Adds record r's runs of letters of one text at degree: one posting per
// word and record, with the best degree of its runs. Runs of a category's
// synonym list (synonymsOf) are weak unless they name the category itself.
void AddRunsOfLetters(std::string_view text, uint32_t degree, uint32_t r, PostingsOfLibrary& ix, PostingsBuild& b,
                      const UCSEntry* synonymsOf = nullptr)
{
    const char* p = text.data();
    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        if (!Text::IsAsciiLetter((unsigned char)p[i])) {
            i++;
            continue;
        }
        const size_t from = i;
        while (i < n && Text::IsAsciiLetter((unsigned char)p[i]))
            i++;
        const size_t len = i - from;
        if (len < 2)
            continue; // no query word under 2 letters matches
        b.run.resize(len);
        for (size_t k = 0; k < len; k++)
            b.run[k] = Text::LowerAscii(p[from + k]);
        const uint32_t id = ix.wordIds.Intern(b.run);
        if (id == b.latest.size())
            b.latest.emplace_back();
        const uint32_t d = synonymsOf && !UCS::isCategoryWord(b.run, *synonymsOf) ? (uint32_t)kDegreeSynonym : degree;
        PostingsBuild::Latest& last = b.latest[id];
        if (last.record == r) {
            uint32_t& v = b.value[last.at];
            if ((v & 3u) < d)
                v = (v & ~3u) | d;
        } else {
            last.record = r;
            last.at = (uint32_t)b.value.size();
            b.word.push_back(id);
            b.value.push_back(r * 4 + d);
        }
    }
}

std::shared_ptr<const PostingsOfLibrary> BuildPostings(const SFXLibrary& lib)
{
    auto ix = std::make_shared<PostingsOfLibrary>();
    ix->wordIds.text = &ix->vocab;
    ix->wordIds.start = &ix->starts;
    ix->base = lib.files.data();
    ix->count = lib.files.size();
    ix->listStamp = lib.listStamp;
    PostingsBuild b;
    for (size_t r = 0; r < lib.files.size(); r++) {
        const AudioFileInfo& f = lib.files[r];
        AddRunsOfLetters(f.name, kDegreeName, (uint32_t)r, *ix, b);
        AddRunsOfLetters(f.path, kDegreeText, (uint32_t)r, *ix, b);
        AddRunsOfLetters(f.description, kDegreeText, (uint32_t)r, *ix, b);
        const std::string_view k = f.keywords;
        const UCSSynonyms syn = UCS::synonymsIn(f.name, k);
        if (syn.Any()) {
            AddRunsOfLetters(k.substr(0, syn.begin), kDegreeText, (uint32_t)r, *ix, b);
            AddRunsOfLetters(k.substr(syn.begin, syn.end - syn.begin), kDegreeText, (uint32_t)r, *ix, b, syn.row);
            AddRunsOfLetters(k.substr(syn.end), kDegreeText, (uint32_t)r, *ix, b);
        } else {
            AddRunsOfLetters(k, kDegreeText, (uint32_t)r, *ix, b);
        }
    }
    // By word, each word's in the order read (ascending records).
    const size_t words = b.latest.size();
    ix->first.assign(words + 1, 0u);
    for (uint32_t w : b.word)
        ix->first[w + 1]++;
    for (size_t w = 0; w < words; w++)
        ix->first[w + 1] += ix->first[w];
    ix->postings.resize(b.value.size());
    std::vector<uint32_t> next(ix->first.begin(), ix->first.end() - 1);
    for (size_t k = 0; k < b.value.size(); k++)
        ix->postings[next[b.word[k]]++] = b.value[k];
    return ix;
}

std::mutex s_postingsMutex;
std::vector<std::shared_ptr<const PostingsOfLibrary>> s_postingsKept; // newest last

constexpr size_t kPostingsKeep = 8;

// Drops kept indexes of file lists that libs no longer hold (a rescan or a
// removed library): each holds tens of megabytes for a large library.
void DropPostingsNotIn(const std::vector<SFXLibrary>& libs)
{
    std::lock_guard<std::mutex> lock(s_postingsMutex);
    auto gone = [&libs](const std::shared_ptr<const PostingsOfLibrary>& ix) {
        for (const SFXLibrary& l : libs)
            if (ix->base == l.files.data() && ix->count == l.files.size() && ix->listStamp == l.listStamp)
                return false;
        return true;
    };
    s_postingsKept.erase(std::remove_if(s_postingsKept.begin(), s_postingsKept.end(), gone), s_postingsKept.end());
}

std::shared_ptr<const PostingsOfLibrary> PostingsFor(const SFXLibrary& lib)
{
    {
        std::lock_guard<std::mutex> lock(s_postingsMutex);
        for (size_t k = 0; k < s_postingsKept.size(); k++) {
            const auto& ix = s_postingsKept[k];
            if (ix->base == lib.files.data() && ix->count == lib.files.size() && ix->listStamp == lib.listStamp) {
                std::shared_ptr<const PostingsOfLibrary> found = ix;
                s_postingsKept.erase(s_postingsKept.begin() + (ptrdiff_t)k);
                s_postingsKept.push_back(found);
                return found;
            }
        }
    }
    // Built outside the lock: another thread may build the same one meanwhile,
    // which costs time, not correctness.
    std::shared_ptr<const PostingsOfLibrary> ix = BuildPostings(lib);
    std::lock_guard<std::mutex> lock(s_postingsMutex);
    if (s_postingsKept.size() >= kPostingsKeep)
        s_postingsKept.erase(s_postingsKept.begin());
    s_postingsKept.push_back(ix);
    return ix;
}

// MatchKeywords from the degrees of the query's long words, packed two bits
// each in query order.
KeywordMatch MatchOfDegrees(uint32_t pack, const std::vector<KeywordToken>& tokens)
{
    KeywordMatch m;
    KeywordFold fold;
    int w = 0;
    for (const KeywordToken& t : tokens) {
        if (!IsLongToken(t)) {
            if (t.kind == 1) {
                m.value = -1.0f;
                return m;
            }
            continue;
        }
        const int d = (int)((pack >> (2 * w++)) & 3u);
        if (!FoldKeywordDegree(t, d, fold)) {
            m.value = -1.0f;
            return m;
        }
    }
    m.value = KeywordValueOfSum(fold.n, fold.s);
    m.tier = KeywordTierOf(fold);
    return m;
}

// Where the pool's files sit among the records of the libraries. A pass asks
// hundreds of queries of the same few pools: this walk of the whole pool is
// made once per pool, and a query then costs the records holding its words.
struct PoolPlaces {
    const void* data = nullptr;
    size_t size = 0;
    uint64_t hash = 0;
    std::vector<std::pair<const AudioFileInfo*, size_t>> spans; // each library's file list as seen
    bool inLibraries = false; // every pool file is a record of one library
    bool once = false;        // and no record stands twice in the pool
    std::vector<uint8_t> used;                // per library: the pool holds some of its records
    std::vector<std::vector<uint32_t>> placeOf; // per library and record: pool position + 1, 0 when absent
    uint64_t seen = 0;
};

constexpr size_t kPlacesKept = 4;

// The places of pool, made or found among the thread's last few pools. The
// pool is known by its storage, size and hash, the libraries by their file
// lists' storage and sizes: the same pointers in the same lists give the same
// places.
const PoolPlaces& PlacesOf(const std::vector<SFXLibrary>& libs, const std::vector<const AudioFileInfo*>& pool,
                           uint64_t poolHash)
{
    thread_local std::vector<PoolPlaces> s_places;
    thread_local uint64_t s_clock = 0;
    auto sameLibs = [&libs](const PoolPlaces& p) {
        if (p.spans.size() != libs.size())
            return false;
        for (size_t k = 0; k < libs.size(); k++)
            if (p.spans[k].first != libs[k].files.data() || p.spans[k].second != libs[k].files.size())
                return false;
        return true;
    };
    for (PoolPlaces& p : s_places)
        if (p.data == (const void*)pool.data() && p.size == pool.size() && p.hash == poolHash && sameLibs(p)) {
            p.seen = ++s_clock;
            return p;
        }
    if (s_places.size() < kPlacesKept)
        s_places.emplace_back();
    PoolPlaces& p = *std::min_element(s_places.begin(), s_places.end(),
                                      [](const PoolPlaces& x, const PoolPlaces& y) { return x.seen < y.seen; });
    p.data = pool.data();
    p.size = pool.size();
    p.hash = poolHash;
    p.seen = ++s_clock;
    p.spans.clear();
    for (const SFXLibrary& l : libs)
        p.spans.emplace_back(l.files.data(), l.files.size());
    p.inLibraries = true;
    p.once = true;
    p.used.assign(libs.size(), 0);
    p.placeOf.resize(libs.size());
    for (size_t k = 0; k < libs.size(); k++)
        p.placeOf[k].clear();
    size_t last = libs.size();
    for (size_t i = 0; i < pool.size(); i++) {
        const AudioFileInfo* f = pool[i];
        auto holds = [f](const SFXLibrary& l) {
            return !l.files.empty() && f >= l.files.data() && f < l.files.data() + l.files.size();
        };
        if (last >= libs.size() || !holds(libs[last])) {
            last = libs.size();
            for (size_t k = 0; k < libs.size() && k < 0xFFFF; k++)
                if (holds(libs[k])) {
                    last = k;
                    break;
                }
            if (last == libs.size()) {
                p.inLibraries = false;
                return p;
            }
        }
        std::vector<uint32_t>& at = p.placeOf[last];
        if (at.empty())
            at.assign(libs[last].files.size(), 0u);
        uint32_t& slot = at[(size_t)(f - libs[last].files.data())];
        if (slot != 0 || i >= UINT32_MAX)
            p.once = false;
        slot = (uint32_t)(i + 1);
        p.used[last] = 1;
    }
    return p;
}

std::vector<std::string> IndexWordsOf(const std::vector<KeywordToken>& tokens)
{
    std::vector<std::string> words;
    for (const KeywordToken& t : tokens)
        if (IsLongToken(t))
            words.push_back(Text::LowerAscii(t.text));
    return words;
}

// Every pool file's value through per-record degrees: for pools that hold a
// record more than once.
void FillEveryFile(const std::vector<SFXLibrary>& libs, const PoolPlaces& places,
                   const std::vector<const AudioFileInfo*>& pool, const std::vector<KeywordToken>& tokens,
                   std::vector<float>& out, PoolTiers* tiers)
{
    const std::vector<std::string> words = IndexWordsOf(tokens);
    std::vector<std::vector<uint32_t>> packs(libs.size());
    std::vector<std::shared_ptr<const PostingsOfLibrary>> held(libs.size());
    for (size_t k = 0; k < libs.size(); k++) {
        if (!places.used[k])
            continue;
        const SFXLibrary& l = libs[k];
        held[k] = PostingsFor(l);
        const PostingsOfLibrary& ix = *held[k];
        std::vector<uint32_t>& pack = packs[k];
        pack.assign(l.files.size(), 0);
        for (size_t w = 0; w < words.size(); w++) {
            const uint32_t id = ix.wordIds.Find(words[w]);
            if (id == TextIntern::TokenTable::kNone)
                continue;
            for (uint32_t p : ix.Of(id))
                pack[p / 4] |= (p & 3u) << (2 * w);
        }
        for (uint32_t r : l.changedRecords)
            if (r < pack.size())
                pack[r] |= kPostingsReadDirectly;
    }

    const KeywordMatch none = MatchOfDegrees(0, tokens);
    out.resize(pool.size());
    TierSpread spread;
    if (tiers)
        tiers->of.resize(pool.size());
    size_t k = 0;
    for (size_t i = 0; i < pool.size(); i++) {
        const AudioFileInfo& f = *pool[i];
        if (!(&f >= libs[k].files.data() && &f < libs[k].files.data() + libs[k].files.size()))
            for (k = 0; k < libs.size(); k++)
                if (!libs[k].files.empty() && &f >= libs[k].files.data() &&
                    &f < libs[k].files.data() + libs[k].files.size())
                    break;
        const uint32_t pack = packs[k][(size_t)(&f - libs[k].files.data())];
        KeywordMatch m = none;
        if (pack & kPostingsReadDirectly)
            m = MatchKeywords(KeywordFields{f.name, f.path, f.description, f.keywords}, tokens);
        else if (pack != 0)
            m = MatchOfDegrees(pack, tokens);
        out[i] = m.value;
        if (tiers) {
            tiers->of[i] = m.tier;
            spread.See(m.value, m.tier);
        }
    }
    if (tiers)
        tiers->mixed = spread.mixed;
}

} // namespace

namespace KeywordPostings {

bool g_declineAll = false;

bool CanAnswer(const std::vector<KeywordToken>& tokens)
{
    int words = 0;
    for (const KeywordToken& t : tokens) {
        if (!IsLongToken(t))
            continue;
        for (char c : t.text)
            if (!Text::IsAsciiLetter((unsigned char)c))
                return false;
        words++;
    }
    return words <= kPostingsMaxWords;
}

bool Fill(const LibraryState& lib, const std::vector<const AudioFileInfo*>& pool,
          const std::vector<KeywordToken>& tokens, std::vector<float>& out, PoolTiers* tiers)
{
    return Fill(lib, pool, KeywordPoolHash(pool), tokens, out, tiers);
}

bool Fill(const LibraryState& lib, const std::vector<const AudioFileInfo*>& pool, uint64_t poolHash,
          const std::vector<KeywordToken>& tokens, std::vector<float>& out, PoolTiers* tiers)
{
    if (g_declineAll || !CanAnswer(tokens))
        return false;
    const PoolPlaces& places = PlacesOf(lib.libraries, pool, poolHash);
    if (!places.inLibraries)
        return false;
    if (!places.once) {
        DropPostingsNotIn(lib.libraries);
        FillEveryFile(lib.libraries, places, pool, tokens, out, tiers);
        return true;
    }
    float none = 0.0f;
    const std::vector<Change>* changes = Sparse(lib, pool, poolHash, tokens, none);
    if (!changes)
        return false;
    out.assign(pool.size(), none);
    for (const Change& c : *changes)
        out[c.at] = c.value;
    if (tiers) {
        TierSpread spread;
        for (const Change& c : *changes)
            spread.See(c.value, c.tier);
        tiers->mixed = spread.mixed;
        if (spread.mixed) {
            tiers->of.assign(pool.size(), 0);
            for (const Change& c : *changes)
                tiers->of[c.at] = c.tier;
        }
    }
    return true;
}

const std::vector<Change>* Sparse(const LibraryState& lib, const std::vector<const AudioFileInfo*>& pool,
                                  uint64_t poolHash, const std::vector<KeywordToken>& tokens, float& none)
{
    if (g_declineAll || !CanAnswer(tokens))
        return nullptr;
    const std::vector<SFXLibrary>& libs = lib.libraries;
    const PoolPlaces& places = PlacesOf(libs, pool, poolHash);
    if (!places.inLibraries || !places.once)
        return nullptr;
    const std::vector<std::string> words = IndexWordsOf(tokens);

    DropPostingsNotIn(libs);

    // Degrees of the pool files that hold a query word or were changed
    // since the index was built; every other file has the value of none.
    thread_local std::vector<uint32_t> s_pack; // 0 between calls
    thread_local std::vector<uint32_t> s_touched;
    thread_local std::vector<Change> s_changes;
    if (s_pack.size() < pool.size())
        s_pack.resize(pool.size(), 0u);
    s_touched.clear();
    uint32_t* pack = s_pack.data();
    auto mark = [&](uint32_t at, uint32_t bits) {
        if (pack[at] == 0)
            s_touched.push_back(at);
        pack[at] |= bits;
    };
    for (size_t k = 0; k < libs.size(); k++) {
        if (!places.used[k])
            continue;
        const SFXLibrary& l = libs[k];
        const std::shared_ptr<const PostingsOfLibrary> held = PostingsFor(l);
        const PostingsOfLibrary& ix = *held;
        const uint32_t* placeOf = places.placeOf[k].data();
        for (size_t w = 0; w < words.size(); w++) {
            const uint32_t id = ix.wordIds.Find(words[w]);
            if (id == TextIntern::TokenTable::kNone)
                continue;
            for (uint32_t p : ix.Of(id)) {
                const uint32_t at = placeOf[p / 4];
                if (at != 0)
                    mark(at - 1, (p & 3u) << (2 * w));
            }
        }
        for (uint32_t r : l.changedRecords)
            if (r < l.files.size() && placeOf[r] != 0)
                mark(placeOf[r] - 1, kPostingsReadDirectly);
    }

    none = MatchOfDegrees(0, tokens).value;
    // A query of a few words has few combinations of degrees: each one's
    // value is worked out once, not once per file.
    thread_local std::vector<KeywordMatch> s_matchOf;
    const bool table = words.size() <= kPostingsTableWords;
    if (table) {
        s_matchOf.resize((size_t)1 << (2 * words.size()));
        for (uint32_t p = 0; p < (uint32_t)s_matchOf.size(); p++)
            s_matchOf[p] = MatchOfDegrees(p, tokens);
    }
    s_changes.resize(s_touched.size());
    for (size_t k = 0; k < s_touched.size(); k++) {
        const uint32_t at = s_touched[k];
        const uint32_t bits = pack[at];
        pack[at] = 0;
        KeywordMatch m;
        if (bits & kPostingsReadDirectly) {
            const AudioFileInfo& f = *pool[at];
            m = MatchKeywords(KeywordFields{f.name, f.path, f.description, f.keywords}, tokens);
        } else {
            m = table ? s_matchOf[bits] : MatchOfDegrees(bits, tokens);
        }
        s_changes[k] = {at, m.value, m.tier};
    }
    return &s_changes;
}

void Clear()
{
    std::lock_guard<std::mutex> lock(s_postingsMutex);
    s_postingsKept.clear();
}

} // namespace KeywordPostings

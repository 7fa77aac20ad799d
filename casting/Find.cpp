#include "casting/Find.h"

#include "casting/KeywordQuery.h"
#include "casting/ScoreFile.h"
#include "library/LibraryState.h"
#include "library/MultiMono.h"
#include "model/Engine.h"
#include "model/UIState.h"
#include "platform/FloatOrder.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

char g_findQuery[kFindQueryBytes] = {};
bool g_findSearchPending = false;
std::vector<FindHit> g_findHits;
int32_t g_findTotal = 0;
int32_t g_findSel = 0;

static inline char Lower(char c) { return (c >= 'A' && c <= 'Z') ? (char)(c - 'A' + 'a') : c; }
static inline bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Whether a lower-case word occurs in text, ignoring ASCII case.
static bool ContainsCI(std::string_view text, std::string_view word)
{
    const size_t n = word.size();
    if (n == 0)
        return true;
    if (n > text.size())
        return false;
    const char c0 = word[0];
    const char c1 = (c0 >= 'a' && c0 <= 'z') ? (char)(c0 - 'a' + 'A') : c0;
    const char* p = text.data();
    const char* last = p + (text.size() - n);
    for (; p <= last; p++) {
        if (*p != c0 && *p != c1)
            continue;
        size_t i = 1;
        while (i < n && Lower(p[i]) == word[i]) i++;
        if (i == n)
            return true;
    }
    return false;
}

static bool StartsWithCI(std::string_view text, std::string_view word)
{
    if (word.size() > text.size())
        return false;
    for (size_t i = 0; i < word.size(); i++)
        if (Lower(text[i]) != word[i])
            return false;
    return true;
}

// [SECTION] word index
// A linear scan of 100k records costs tens of milliseconds, too much for a
// keystroke. Each library keeps an index from the words of its files' four
// text fields (runs of letters, digits and non-ASCII bytes, ASCII-lower-cased)
// to the files that hold them. A query word can only occur in a field when each
// of its runs lies inside one word of that field, so the index narrows the
// files to a superset of the matches and the usual tests decide; results equal
// those of the scan.

static inline bool IsWordByte(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c >= 0x80;
}

struct FindIndex {
    uint64_t changeStamp = 0; // the library's when the index was built
    size_t count = 0;
    std::string vocab;                // every word once, each followed by '\n'
    std::vector<uint32_t> wordStart;  // offset of each word in vocab
    std::vector<uint32_t> postStart;  // word -> its files, in CSR form
    std::vector<uint32_t> posts;
};

static void BuildIndex(FindIndex& ix, const std::vector<AudioFileInfo>& files, uint64_t changeStamp)
{
    ix = FindIndex();
    ix.changeStamp = changeStamp;
    ix.count = files.size();
    std::unordered_map<std::string, uint32_t> ids;
    std::vector<std::vector<uint32_t>> lists;
    std::vector<uint32_t> seen; // last file index that added each word
    std::string word;
    for (size_t fi = 0; fi < files.size(); fi++) {
        const AudioFileInfo& f = files[fi];
        for (const std::string* text : {&f.name, &f.path, &f.keywords, &f.description}) {
            const std::string& t = *text;
            for (size_t i = 0; i < t.size();) {
                while (i < t.size() && !IsWordByte((unsigned char)t[i])) i++;
                word.clear();
                while (i < t.size() && IsWordByte((unsigned char)t[i])) word += Lower(t[i++]);
                if (word.empty())
                    continue;
                auto [it, fresh] = ids.try_emplace(word, (uint32_t)lists.size());
                if (fresh) {
                    lists.emplace_back();
                    seen.push_back(UINT32_MAX);
                    ix.wordStart.push_back((uint32_t)ix.vocab.size());
                    ix.vocab += word;
                    ix.vocab += '\n';
                }
                if (seen[it->second] != (uint32_t)fi) {
                    seen[it->second] = (uint32_t)fi;
                    lists[it->second].push_back((uint32_t)fi);
                }
            }
        }
    }
    ix.postStart.reserve(lists.size() + 1);
    size_t total = 0;
    for (const auto& l : lists) total += l.size();
    ix.posts.reserve(total);
    for (const auto& l : lists) {
        ix.postStart.push_back((uint32_t)ix.posts.size());
        ix.posts.insert(ix.posts.end(), l.begin(), l.end());
    }
    ix.postStart.push_back((uint32_t)ix.posts.size());
}

// The files that may hold every include word, in file order; false when the
// words give the index nothing to narrow by (every file is then a candidate).
static bool IndexCandidates(const FindIndex& ix, const std::vector<std::string>& include,
                            std::vector<uint32_t>& mark, std::vector<uint32_t>& out)
{
    std::vector<std::string> runs;
    for (const std::string& w : include) {
        for (size_t i = 0; i < w.size();) {
            while (i < w.size() && !IsWordByte((unsigned char)w[i])) i++;
            size_t b = i;
            while (i < w.size() && IsWordByte((unsigned char)w[i])) i++;
            if (i > b)
                runs.push_back(w.substr(b, i - b));
        }
    }
    if (runs.empty())
        return false;
    mark.assign(ix.count, 0);
    uint32_t level = 0;
    for (const std::string& run : runs) {
        // Every word of the vocabulary that contains the run.
        size_t from = 0;
        while (true) {
            const size_t at = ix.vocab.find(run, from);
            if (at == std::string::npos)
                break;
            const size_t word = (size_t)(std::upper_bound(ix.wordStart.begin(), ix.wordStart.end(), (uint32_t)at) -
                                         ix.wordStart.begin()) - 1;
            for (uint32_t p = ix.postStart[word]; p < ix.postStart[word + 1]; p++)
                if (mark[ix.posts[p]] == level)
                    mark[ix.posts[p]] = level + 1;
            const size_t next = word + 1 < ix.wordStart.size() ? ix.wordStart[word + 1] : ix.vocab.size();
            from = next; // one hit per word is enough
        }
        level++;
    }
    out.clear();
    for (size_t i = 0; i < ix.count; i++)
        if (mark[i] == level)
            out.push_back((uint32_t)i);
    return true;
}

static std::vector<FindIndex> s_findIndex; // by library position

// The event whose casting fit the search reports.
struct FindEventContext {
    const SyncEvent* ev = nullptr;
    std::vector<KeywordToken> tokens;
    std::unordered_set<std::string_view> pool;
    float wantedWeight = -1.0f;
    float intensity = 0.5f;
};

static int FindBusById(const TrackLayout& tl, int busId)
{
    if (busId < 0)
        return -1;
    const int n = std::clamp(tl.busCount, 0, TrackLayout::kMaxBuses);
    for (int b = 0; b < n; b++)
        if (tl.buses[b].busId == busId)
            return b;
    return -1;
}

static int EventBus(const SyncEvent& ev, const TrackLayout& tl)
{
    const int count = std::clamp(tl.busCount, 0, TrackLayout::kMaxBuses);
    if (count == 0)
        return 0;
    int bus = FindBusById(tl, ev.groupOverride);
    if (bus >= 0)
        return bus;
    if (IsValidShape(ev.shape)) {
        bus = FindBusById(tl, tl.shapeHome[(int)ev.shape]);
        if (bus >= 0)
            return bus;
    }
    if (ev.shape == ShapeType::Fill) {
        const int b = tl.busOrder[count - 1];
        return (b >= 0 && b < count) ? b : count - 1;
    }
    const int b = tl.busOrder[0];
    return (b >= 0 && b < count) ? b : 0;
}

static bool MakeEventContext(FindEventContext& ctx, std::vector<const AudioFileInfo*>& poolFiles)
{
    const int sel = ui.selectionAnchor;
    if (sel < 0 || sel >= (int)eng.events.size())
        return false;
    const SyncEvent& ev = eng.events[sel];
    if (ev.shape == ShapeType::Clip || ev.shape == ShapeType::Bed)
        return false;
    ctx.ev = &ev;
    ctx.tokens = TokenizeKeywords(ev.keywords);
    const int bus = EventBus(ev, eng.trackLayout);
    poolFiles = Engine::BuildFilePool(sfxLib, bus, ev.libFilter[0] ? ev.libFilter : nullptr);
    ctx.pool.reserve(poolFiles.size());
    for (const AudioFileInfo* f : poolFiles)
        ctx.pool.insert(f->path);

    if (ev.weightAny) {
        ctx.wantedWeight = -1.0f;
    } else {
        float pos = ev.duration > 0.0f ? ev.syncOffset / ev.duration : 0.5f;
        if (std::isnan(ev.duration) || std::isnan(pos))
            pos = 0.0f;
        pos = std::clamp(pos, 0.0f, 1.0f);
        const float x = pos * 255.0f;
        const int i = std::clamp((int)x, 0, 254);
        const float frac = x - (float)i;
        float w = ev.weight[i] + (ev.weight[i + 1] - ev.weight[i]) * frac + ev.weightOffset;
        ctx.wantedWeight = std::isnan(w) ? 0.0f : std::clamp(w, 0.0f, 1.0f);
    }
    float peak = 0.5f;
    for (float v : ev.intensity)
        if (v > peak)
            peak = v;
    const float a = peak * ev.intensityScale;
    ctx.intensity = std::isnan(a) ? 0.0f : std::clamp(a, 0.0f, 1.0f);
    return true;
}

// Why casting would pass the file over; empty when it would not.
static std::string ReasonFor(const FindEventContext& ctx, const AudioFileInfo& f, bool inPool)
{
    if (!inPool)
        return "Not in palette";
    if (eng.IsBannedInfo(f))
        return "Banned";
    if (ctx.tokens.empty()) {
        if (ctx.wantedWeight >= 0.0f && std::fabs(f.weight - (0.8f * ctx.wantedWeight + 0.1f)) > 0.4f)
            return "Wrong weight";
        return std::string();
    }
    for (const KeywordToken& t : ctx.tokens) {
        if (t.text.size() < 2)
            continue;
        int level = 0;
        if (MatchWordCI(f.name, t.text)) level = 3;
        else if (MatchWordCI(f.path, t.text) || MatchWordCI(f.description, t.text)) level = 2;
        else if (MatchWordCI(f.keywords, t.text)) level = 2;
        if (t.kind == 2 && level > 0)
            return "-" + t.text;
        if (t.kind == 1 && level == 0)
            return "Needs +" + t.text;
    }
    return std::string();
}

void FindRunSearch()
{
    struct Cand {
        const AudioFileInfo* file = nullptr;
        int32_t library = 0;
        float textScore = 0.0f;
        float fitScore = 0.0f;
        bool inPool = false;
    };

    g_findSearchPending = false;
    g_findHits.clear();
    g_findSel = 0;
    g_findTotal = 0;

    // Query words.
    std::string q(g_findQuery, strnlen(g_findQuery, sizeof(g_findQuery)));
    for (char& c : q)
        c = Lower(c);
    std::vector<std::string> include, exclude;
    for (size_t i = 0; i < q.size();) {
        while (i < q.size() && IsBlank(q[i])) i++;
        size_t b = i;
        while (i < q.size() && !IsBlank(q[i])) i++;
        if (i == b)
            continue;
        std::string w = q.substr(b, i - b);
        if (w.size() >= 2 && w[0] == '+')
            include.push_back(w.substr(1));
        else if (w.size() >= 2 && w[0] == '-')
            exclude.push_back(w.substr(1));
        else
            include.push_back(std::move(w));
    }
    if (include.empty() && exclude.empty())
        return;

    FindEventContext ctx;
    std::vector<const AudioFileInfo*> poolFiles;
    const bool hasEvent = MakeEventContext(ctx, poolFiles);
    // Casting's own scorer, prepared once for the whole search.
    const ScoreQuery fitQuery = hasEvent ? MakeScoreQuery(ctx.wantedWeight, ctx.ev->duration, ctx.ev->shape,
                                                          ctx.tokens, ctx.intensity, nullptr, -1.0f, 0)
                                         : ScoreQuery();

    // Scoring.
    std::vector<Cand> cands;
    std::unordered_map<uint64_t, int32_t> setCand; // mmGroup -> candidate, per library
    static std::vector<uint32_t> s_mark, s_narrow;
    if (s_findIndex.size() != sfxLib.libraries.size())
        s_findIndex.resize(sfxLib.libraries.size());
    for (size_t li = 0; li < sfxLib.libraries.size(); li++) {
        const SFXLibrary& lib = sfxLib.libraries[li];
        if (!lib.include)
            continue;
        setCand.clear();
        bool narrowed = false;
        if (!include.empty()) {
            FindIndex& ix = s_findIndex[li];
            if (ix.changeStamp != lib.changeStamp || ix.count != lib.files.size())
                BuildIndex(ix, lib.files, lib.changeStamp);
            narrowed = IndexCandidates(ix, include, s_mark, s_narrow);
        }
        const size_t visits = narrowed ? s_narrow.size() : lib.files.size();
        for (size_t vi = 0; vi < visits; vi++) {
            const AudioFileInfo& f = lib.files[narrowed ? s_narrow[vi] : vi];
            bool skip = false;
            for (const std::string& w : exclude) {
                if (ContainsCI(f.name, w) || ContainsCI(f.path, w) || ContainsCI(f.keywords, w) ||
                    ContainsCI(f.description, w)) {
                    skip = true;
                    break;
                }
            }
            if (skip)
                continue;
            float score = 0.0f;
            for (const std::string& w : include) {
                if (ContainsCI(f.name, w)) score += 100.0f;
                else if (ContainsCI(f.path, w)) score += 60.0f;
                else if (ContainsCI(f.keywords, w)) score += 30.0f;
                else if (ContainsCI(f.description, w)) score += 30.0f;
                else { skip = true; break; }
            }
            if (skip)
                continue;
            if (!include.empty()) {
                const std::string& w = include[0];
                if (StartsWithCI(f.name, w)) {
                    score += 50.0f;
                    if (f.name.size() == w.size() || f.name[w.size()] == '.')
                        score += 80.0f;
                }
            }
            score -= 0.02f * (float)f.name.size();

            bool inPool = false;
            float fit = 0.0f;
            if (hasEvent && ctx.pool.count(f.path)) {
                inPool = true;
                fit = ScoreFileFor(fitQuery, f, nullptr);
            }

            if (f.mmGroup != 0) {
                auto [it, fresh] = setCand.try_emplace(f.mmGroup, (int32_t)cands.size());
                if (!fresh) {
                    Cand& c = cands[it->second];
                    if (Num::GreaterNanLast(score, c.textScore)) c.textScore = score;
                    if (Num::GreaterNanLast(fit, c.fitScore)) c.fitScore = fit;
                    if (inPool) c.inPool = true;
                    continue;
                }
            }
            cands.push_back({&f, (int32_t)li, score, fit, inPool});
            g_findTotal++;
        }
    }

    // Ranking: the best n, best first.
    auto better = [hasEvent](const Cand& a, const Cand& b) {
        if (hasEvent) {
            if (Num::GreaterNanLast(a.fitScore, b.fitScore)) return true;
            if (Num::GreaterNanLast(b.fitScore, a.fitScore)) return false;
        }
        if (Num::GreaterNanLast(a.textScore, b.textScore)) return true;
        if (Num::GreaterNanLast(b.textScore, a.textScore)) return false;
        return a.file->name < b.file->name;
    };
    const size_t n = std::min(cands.size(), (size_t)kFindMaxHits);
    std::partial_sort(cands.begin(), cands.begin() + (ptrdiff_t)n, cands.end(), better);
    cands.resize(n);

    // Members of the kept sets, one pass over each library that has any.
    std::unordered_map<uint64_t, std::vector<MultiMonoAssembly::Member>> setMembers; // key: library ^ group
    auto setKey = [](int32_t lib, uint64_t group) { return group * 0x9e3779b97f4a7c15ull ^ (uint64_t)lib; };
    for (const Cand& c : cands)
        if (c.file->mmGroup != 0)
            setMembers[setKey(c.library, c.file->mmGroup)];
    if (!setMembers.empty()) {
        std::vector<bool> seen(sfxLib.libraries.size(), false);
        for (const Cand& c : cands) {
            if (c.file->mmGroup == 0 || seen[c.library])
                continue;
            seen[c.library] = true;
            for (const AudioFileInfo& o : sfxLib.libraries[c.library].files) {
                if (o.mmGroup == 0)
                    continue;
                auto it = setMembers.find(setKey(c.library, o.mmGroup));
                if (it != setMembers.end())
                    it->second.push_back({o.path, o.fileId, o.mmRole});
            }
        }
    }

    // Hits.
    std::vector<FindHit> hits;
    hits.reserve(n);
    for (const Cand& c : cands) {
        const AudioFileInfo& f = *c.file;
        const SFXLibrary& lib = sfxLib.libraries[c.library];
        FindHit h;
        h.path = f.path;
        h.name = f.name;
        h.fileId = f.fileId;
        h.library = lib.name;
        h.duration = f.duration;
        h.weight = std::isnan(f.weight) ? 0.0f : std::clamp(f.weight, 0.0f, 1.0f);
        h.channels = f.channels;
        h.textScore = c.textScore;
        h.fitScore = c.fitScore;
        if (hasEvent)
            h.reason = ReasonFor(ctx, f, c.inPool);
        if (f.mmGroup != 0) {
            std::vector<MultiMonoAssembly::Member> members = setMembers[setKey(c.library, f.mmGroup)];
            if (members.size() >= 2) {
                MultiMonoAssembly::SortByRole(members);
                std::string base;
                if (MultiMono::ParseRole(h.name, base) >= 0)
                    h.name = base;
                h.path = members[0].path;
                h.fileId = members[0].fileId;
                h.channels = (int32_t)members.size();
                h.members = std::move(members);
            }
        }
        hits.push_back(std::move(h));
    }
    g_findHits = std::move(hits);
}

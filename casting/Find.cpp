/*
 * Splits the typed query into wanted and excluded words, has FindIndex collect matching candidates
 * from the included libraries, orders them and turns the best into FindHit rows in the globals. If
 * the selected event can supply a casting context, its pool, keyword tokens, wanted weight and
 * intensity are gathered first. That context then serves twice: a callback scores each candidate's
 * fit with it during the search, and afterwards it yields the reason shown on a hit.
 * FindIndex::Prepare runs before the search so that the index states match the current libraries.
 */
#include "casting/Find.h"

#include "casting/FindIndex.h"
#include "casting/KeywordQuery.h"
#include "casting/ScoreFile.h"
#include "library/LibraryState.h"
#include "library/MultiMono.h"
#include "model/Engine.h"
#include "model/UIState.h"
#include "platform/FloatOrder.h"
#include "platform/TextRules.h"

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


// The event whose casting fit the search reports.
struct FindEventContext {
    const SyncEvent* ev = nullptr;
    std::vector<KeywordToken> tokens;
    // Views into the path strings of the library records, so the set is valid only while those
    // records stay in place.
    std::unordered_set<std::string_view> pool;
    // -1 means any weight will do, which also switches off the weight check in ReasonFor.
    float wantedWeight = -1.0f;
    float intensity = 0.5f;
};

// Returns the position in tl.buses, not the id. A negative id means no bus and is turned away
// before it can match a slot.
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

// Tries the event's own override, then the home bus of its shape. Failing both, Fill takes the
// last bus in display order and other shapes the first; an order entry out of range falls back to
// the last or first position itself.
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

// False with no valid selection or for a Clip or Bed event, and the search then ranks by text
// alone. On success ctx points into eng.events, which must not change while ctx is in use.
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
        // The wanted weight is read from the curve at the sync point. With duration 4 and
        // syncOffset 1, pos is 0.25 and x 63.75, so the value lies three quarters of the way from
        // weight[63] to weight[64].
        float pos = ev.duration > 0.0f ? ev.syncOffset / ev.duration : 0.5f;
        // A NaN would pass through the clamp below and make the cast to int undefined.
        if (std::isnan(ev.duration) || std::isnan(pos))
            pos = 0.0f;
        pos = std::clamp(pos, 0.0f, 1.0f);
        const float x = pos * 255.0f;
        // Stopping at 254 keeps i + 1 inside the curve; at pos 1 the fraction becomes 1 and gives
        // weight[255] exactly.
        const int i = std::clamp((int)x, 0, 254);
        const float frac = x - (float)i;
        float w = ev.weight[i] + (ev.weight[i + 1] - ev.weight[i]) * frac + ev.weightOffset;
        ctx.wantedWeight = std::isnan(w) ? 0.0f : std::clamp(w, 0.0f, 1.0f);
    }
    // Starting at 0.5 makes that the floor before scaling; NaN points fail the comparison and are
    // skipped.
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
    // Weight is judged only when the event has no keywords. A wanted weight of 1 centres on 0.9,
    // so files below about 0.5 are reported.
    if (ctx.tokens.empty()) {
        if (ctx.wantedWeight >= 0.0f && std::fabs(f.weight - (0.8f * ctx.wantedWeight + 0.1f)) > 0.4f)
            return "Wrong weight";
        return std::string();
    }
    // The first token that fails gives the reason: an excluded word found in any of the fields, or
    // a required word found in none.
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

// With an event selected: pool membership and casting's fit of one file.
struct EventFitContext {
    const FindEventContext* event = nullptr;
    ScoreQuery query; // casting's own scorer, prepared once for the whole search
};

// Called by the index through FitFn, hence the untyped context. A file outside the pool gets 0
// without being scored.
static void EventFit(void* ctx, const AudioFileInfo& f, float& fit, bool& inPool)
{
    const EventFitContext& c = *(const EventFitContext*)ctx;
    inPool = c.event->pool.count(f.path) != 0;
    fit = inPool ? ScoreFileFor(c.query, f, nullptr) : 0.0f;
}

void FindRunSearch()
{
    using Cand = FindIndex::Cand;

    // Old results go first, so an empty query leaves an empty list.
    g_findSearchPending = false;
    g_findHits.clear();
    g_findSel = 0;
    g_findTotal = 0;

    // Query words.
    std::string q(g_findQuery, strnlen(g_findQuery, sizeof(g_findQuery)));
    for (char& c : q)
        c = Text::LowerAscii(c);
    std::vector<std::string> include, exclude;
    for (size_t i = 0; i < q.size();) {
        while (i < q.size() && Text::IsQueryBlank(q[i])) i++;
        size_t b = i;
        while (i < q.size() && !Text::IsQueryBlank(q[i])) i++;
        if (i == b)
            continue;
        std::string w = q.substr(b, i - b);
        // "+rain -wind door" includes rain and door and excludes wind. A lone "+" or "-" is too
        // short to be a prefix and is searched as a word.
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
    EventFitContext fitContext;
    fitContext.event = &ctx;
    if (hasEvent)
        fitContext.query = MakeScoreQuery(ctx.wantedWeight, ctx.ev->duration, ctx.ev->shape, ctx.tokens, ctx.intensity,
                                          nullptr, -1.0f, 0);
    // Holds pointers to fitContext and, through it, ctx, so both must outlive SearchLibraries.
    const FindIndex::FitFn fit{&fitContext, EventFit};

    // Scoring: the libraries give their candidates, all of them with an event
    // (the fit decides the order), else the best 200, ranked.
    FindIndex::Prepare();
    std::vector<int32_t> included;
    for (size_t li = 0; li < sfxLib.libraries.size(); li++)
        if (sfxLib.libraries[li].include)
            included.push_back((int32_t)li);
    std::vector<Cand> cands;
    FindIndex::SearchLibraries(included, include, exclude, hasEvent ? &fit : nullptr, kFindMaxHits, cands,
                               g_findTotal);

    // Ranking: the best n, best first.
    auto better = [hasEvent](const Cand& a, const Cand& b) {
        // Each score is compared both ways, so equal scores fall through to the next key and the
        // name settles ties.
        if (hasEvent) {
            if (Num::GreaterNanLast(a.fitScore, b.fitScore)) return true;
            if (Num::GreaterNanLast(b.fitScore, a.fitScore)) return false;
        }
        if (Num::GreaterNanLast(a.textScore, b.textScore)) return true;
        if (Num::GreaterNanLast(b.textScore, a.textScore)) return false;
        return a.file->name < b.file->name;
    };
    const size_t n = std::min(cands.size(), (size_t)kFindMaxHits);
    // Without an event the candidates already arrive trimmed and ordered, and the sort is skipped.
    // With one, all of them arrive and only the best n need ordering; g_findTotal still counts the
    // rest.
    if (cands.size() > n || !std::is_sorted(cands.begin(), cands.end(), better))
        std::partial_sort(cands.begin(), cands.begin() + (ptrdiff_t)n, cands.end(), better);
    cands.resize(n);

    // Members of the kept sets, from the index.
    std::unordered_map<uint64_t, std::vector<MultiMonoAssembly::Member>> setMembers; // key: library ^ group
    // The library is part of the key because equal group values in two libraries are different
    // sets.
    auto setKey = [](int32_t lib, uint64_t group) { return group * 0x9e3779b97f4a7c15ull ^ (uint64_t)lib; };
    std::vector<uint32_t> records;
    for (const Cand& c : cands) {
        if (c.file->mmGroup == 0)
            continue;
        auto [it, fresh] = setMembers.try_emplace(setKey(c.library, c.file->mmGroup));
        if (!fresh)
            continue;
        const SFXLibrary& lib = sfxLib.libraries[(size_t)c.library];
        // Fetches the whole set, including members that did not match the query themselves.
        FindIndex::SetMembers(c.library, lib, c.file->mmGroup, records);
        for (uint32_t r : records) {
            const AudioFileInfo& o = lib.files[r];
            it->second.push_back({o.path, o.fileId, o.mmRole});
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
        // A set takes its path, id and channel count from its members in role order, while
        // duration, weight and reason stay those of the candidate file. A group with a single
        // member remains a plain hit.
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

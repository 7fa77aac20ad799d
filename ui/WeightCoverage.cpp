#include "ui/WeightCoverage.h"

#include "casting/KeywordQuery.h"
#include "library/LibraryState.h"
#include "model/Engine.h"
#include "model/SyncEvent.h"
#include "model/UIState.h"
#include "platform/Seams.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>

std::vector<WeightCoverage> g_coverage;
int64_t g_coverageUse = 0;

namespace {

constexpr int kCoverageCacheMax = 64;
constexpr size_t kCoverageSeenMax = 256;
constexpr int kCoverageSampleTarget = 20000;
constexpr double kCoverageSettle = 0.25; // s the keywords stay still before a build
constexpr double kCoverageRetry = 2.0;   // s a busy or empty record is kept

struct CoverageSeen {
    float time = 0.0f, duration = 0.0f;
    std::string keywords;
    std::string settledKeywords;
    double lastKeywordChange = -1e9;
};

std::unordered_map<const SyncEvent*, CoverageSeen> s_seen;
std::vector<const AudioFileInfo*> s_pool;
int32_t s_poolBus = -1;
std::string s_poolFilter;
int64_t s_poolSize = -1;
uint64_t s_poolStamp = 0;
bool s_wasBusy = false;
int64_t s_coverageBuilds = 0;

WeightCoverage* FindCoverage(int32_t bus, int64_t total, const std::string& keywords, const char* filter)
{
    for (WeightCoverage& c : g_coverage)
        if (c.busIndex == bus && c.poolFiles == total && c.keywords == keywords && c.libFilter == filter)
            return &c;
    return nullptr;
}

bool CoverageWordFound(const AudioFileInfo& f, const std::string& word)
{
    return MatchWordCI(f.name, word) || MatchWordCI(f.keywords, word) || MatchWordCI(f.path, word) ||
           MatchWordCI(f.description, word);
}

// Required words first and excluded words last: most files of a pool fail on
// the plain words, and those never pay for the exclusions.
bool FilePassesKeywords(const AudioFileInfo& f, const std::vector<KeywordToken>& tokens)
{
    bool anyWanted = false, anyFound = false;
    for (const KeywordToken& t : tokens) {
        if (t.kind != 1)
            continue;
        if (!IsLongToken(t) || !CoverageWordFound(f, t.text))
            return false; // a required word too short to match fails everything
        anyWanted = anyFound = true;
    }
    for (const KeywordToken& t : tokens) {
        if (t.kind != 0 || !IsLongToken(t))
            continue;
        anyWanted = true;
        if (!anyFound && CoverageWordFound(f, t.text))
            anyFound = true;
    }
    if (anyWanted && !anyFound)
        return false;
    for (const KeywordToken& t : tokens)
        if (t.kind == 2 && IsLongToken(t) && CoverageWordFound(f, t.text))
            return false;
    return true;
}

// The records of a large pool lie far apart: fetch the next ones' texts while
// this one is matched.
void PrefetchCoverageRecord(const AudioFileInfo* f)
{
    __builtin_prefetch(f->name.data());
    __builtin_prefetch(f->keywords.data());
    __builtin_prefetch(f->path.data());
    __builtin_prefetch(f->description.data());
}

// Which file lists the pool's pointers point into: a rescan that keeps the
// file count still replaces the records the pool points at.
uint64_t CoverageListStamp()
{
    uint64_t h = 1469598103934665603ull;
    auto mix = [&h](uint64_t v) { h = (h ^ v) * 1099511628211ull; };
    for (const SFXLibrary& lib : sfxLib.libraries) {
        mix(lib.listStamp);
        mix((uint64_t)(uintptr_t)lib.files.data());
        mix(lib.files.size());
        mix(lib.include ? 1u : 0u);
        mix((uint64_t)(int64_t)lib.bus);
    }
    return h;
}

void BuildCoverage(WeightCoverage& c, const SyncEvent& ev, int32_t bus, int64_t total, double now)
{
    s_coverageBuilds++;
    std::fill(std::begin(c.values), std::end(c.values), 0.0f);
    c.keywords = ev.keywords;
    c.libFilter = ev.libFilter;
    c.busIndex = bus;
    c.poolFiles = total;
    const uint64_t stamp = CoverageListStamp();
    if (s_poolBus != bus || s_poolFilter != c.libFilter || s_poolSize != total || s_poolStamp != stamp) {
        s_pool = Engine::BuildFilePool(sfxLib, bus, c.libFilter.empty() ? nullptr : c.libFilter.c_str());
        s_poolBus = bus;
        s_poolFilter = c.libFilter;
        s_poolSize = total;
        s_poolStamp = stamp;
    }
    const std::vector<KeywordToken> tokens = TokenizeKeywords(ev.keywords);
    const size_t step = std::max<size_t>(1, s_pool.size() / kCoverageSampleTarget);
    int counts[kCoverageBands] = {};
    int64_t passed = 0;
    const size_t n = s_pool.size();
    for (size_t i = 0; i < n; i += step) {
        if (i + 4 * step < n)
            __builtin_prefetch(s_pool[i + 4 * step]);
        if (i + 2 * step < n && s_pool[i + 2 * step])
            PrefetchCoverageRecord(s_pool[i + 2 * step]);
        const AudioFileInfo* f = s_pool[i];
        if (!f || !FilePassesKeywords(*f, tokens))
            continue;
        counts[CoverageBandOf(f->weight)]++;
        passed++;
    }
    const int most = *std::max_element(std::begin(counts), std::end(counts));
    for (int k = 0; k < kCoverageBands; k++)
        c.values[k] = most > 0 ? (float)counts[k] / (float)most : 0.0f;
    c.matchedFiles = (int32_t)std::min<int64_t>(passed * (int64_t)step, INT32_MAX);
    c.valid = c.matchedFiles > 0;
    c.builtAt = now;
}

} // namespace

int CoverageBandOf(float weight)
{
    if (std::isnan(weight))
        return 0;
    const float x = std::clamp((weight - 0.1f) / 0.8f, 0.0f, 1.0f) * 39.0f + 0.5f;
    return std::clamp((int)x, 0, kCoverageBands - 1);
}

const WeightCoverage* WeightCoverageFor(const SyncEvent& ev)
{
    if (ev.shape == ShapeType::Clip || ev.shape == ShapeType::Bed)
        return nullptr;
    const double now = Seams::MonoSeconds();
    int64_t total = 0;
    for (const SFXLibrary& lib : sfxLib.libraries)
        if (lib.include)
            total += (int64_t)lib.files.size();
    const int32_t bus = eng.BusForEvent(ev);

    // A scan or a picture trace that just ended may have changed every file's
    // words or weights: everything cached is stale.
    const bool busy = sfxLib.scanning.load(std::memory_order_relaxed) || ui.traceRunning;
    if (!busy && s_wasBusy)
        g_coverage.clear();
    s_wasBusy = busy;

    if (s_seen.size() > kCoverageSeenMax)
        s_seen.clear();
    auto [it, added] = s_seen.try_emplace(&ev);
    CoverageSeen& seen = it->second;
    if (added || seen.time != ev.time || seen.duration != ev.duration) {
        // A new event, or the address now names another one.
        seen.time = ev.time;
        seen.duration = ev.duration;
        seen.keywords = seen.settledKeywords = ev.keywords;
        seen.lastKeywordChange = -1e9;
    } else if (seen.keywords != ev.keywords) {
        seen.keywords = ev.keywords;
        seen.lastKeywordChange = now;
    }

    WeightCoverage* c = FindCoverage(bus, total, ev.keywords, ev.libFilter);
    if (c && ((!busy && c->valid) || now - c->builtAt < kCoverageRetry)) {
        // Reused as it is.
    } else if (now - seen.lastKeywordChange < kCoverageSettle) {
        // Still typing: show what the previous words had, build nothing.
        ui.requestFrame = true;
        WeightCoverage* prev = FindCoverage(bus, total, seen.settledKeywords, ev.libFilter);
        if (!prev || !prev->valid)
            return nullptr;
        prev->lastUse = ++g_coverageUse;
        return prev;
    } else {
        if (!c) {
            if ((int)g_coverage.size() > kCoverageCacheMax - 1) {
                auto oldest = std::min_element(g_coverage.begin(), g_coverage.end(),
                    [](const WeightCoverage& a, const WeightCoverage& b) { return a.lastUse < b.lastUse; });
                g_coverage.erase(oldest);
            }
            g_coverage.emplace_back();
            c = &g_coverage.back();
        }
        BuildCoverage(*c, ev, bus, total, now);
    }
    seen.settledKeywords = ev.keywords;
    c->lastUse = ++g_coverageUse;
    return c->valid ? c : nullptr;
}

int64_t WeightCoverageBuildCount() { return s_coverageBuilds; }

void ResetWeightCoverage()
{
    g_coverage.clear();
    g_coverageUse = 0;
    s_seen.clear();
    s_pool.clear();
    s_poolBus = -1;
    s_poolFilter.clear();
    s_poolSize = -1;
    s_poolStamp = 0;
    s_wasBusy = false;
    s_coverageBuilds = 0;
}

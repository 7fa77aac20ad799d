#include "ui/events/WeightCoverage.h"

#include "casting/KeywordQuery.h"
#include "library/LibraryState.h"
#include "model/Engine.h"
#include "model/SyncEvent.h"
#include "model/UIState.h"
#include "platform/Seams.h"
#include "platform/TextRules.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string_view>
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

std::string s_sampleText;          // the sampled files' texts (see TakeCoverageSample)
std::vector<size_t> s_sampleEnd;   // end of each sampled file's text in s_sampleText
std::vector<uint8_t> s_sampleBand; // each sampled file's weight band
size_t s_sampleStep = 1;
uint64_t s_sampleStamp = 0;
bool s_sampleValid = false; // false: take the sample again before the next build

WeightCoverage* FindCoverage(int32_t bus, int64_t total, const std::string& keywords, const char* filter)
{
    for (WeightCoverage& c : g_coverage)
        if (c.busIndex == bus && c.poolFiles == total && c.keywords == keywords && c.libFilter == filter)
            return &c;
    return nullptr;
}

// One keyword as the sampled texts are matched against it: the same rules
// as MatchWordCI (a leading or trailing "*" lifts the word-edge test, a core
// under 2 characters never matches), its core already lower-cased.
struct CoverageWord {
    std::string core;
    bool anyBefore = false, anyAfter = false;
    bool usable = false;
    bool isLong = false; // IsLongToken
    int kind = 0;
};

CoverageWord CoverageWordOf(const KeywordToken& t)
{
    CoverageWord w;
    w.kind = t.kind;
    w.isLong = IsLongToken(t);
    std::string_view core = t.text;
    if (core.empty())
        return w;
    w.anyBefore = core.front() == '*';
    core.remove_prefix(w.anyBefore ? 1 : 0);
    w.anyAfter = !core.empty() && core.back() == '*';
    if (w.anyAfter)
        core.remove_suffix(1);
    w.core = Text::LowerAscii(core);
    w.usable = w.core.size() >= 2;
    return w;
}

// Whether w occurs as a word in one sampled file's lowered text. The file's
// fields are joined by NULs, which no word holds and which count as word
// edges, so a hit here is a hit in one of the fields.
bool CoverageWordIn(const char* text, size_t len, const CoverageWord& w)
{
    const size_t n = w.core.size();
    if (!w.usable || n > len)
        return false;
    const char* const end = text + len;
    const char* const stop = end - n + 1;
    const char first = w.core[0];
    const char* rest = w.core.data() + 1;
    for (const char* p = text; (p = (const char*)std::memchr(p, first, (size_t)(stop - p))) != nullptr; p++) {
        if (std::memcmp(p + 1, rest, n - 1) != 0)
            continue;
        if (!w.anyBefore && p > text && Text::IsAsciiLetter((unsigned char)p[-1]))
            continue;
        if (!w.anyAfter && p + n < end && Text::IsAsciiLetter((unsigned char)p[n]))
            continue;
        return true;
    }
    return false;
}

// Required words first and excluded words last: most files of a pool fail on
// the plain words, and those never pay for the exclusions.
bool SampledFilePasses(const char* text, size_t len, const std::vector<CoverageWord>& words)
{
    bool anyWanted = false, anyFound = false;
    for (const CoverageWord& w : words) {
        if (w.kind != 1)
            continue;
        if (!w.isLong || !CoverageWordIn(text, len, w))
            return false; // a required word too short to match fails everything
        anyWanted = anyFound = true;
    }
    for (const CoverageWord& w : words) {
        if (w.kind != 0 || !w.isLong)
            continue;
        anyWanted = true;
        if (!anyFound && CoverageWordIn(text, len, w))
            anyFound = true;
    }
    if (anyWanted && !anyFound)
        return false;
    for (const CoverageWord& w : words)
        if (w.kind == 2 && w.isLong && CoverageWordIn(text, len, w))
            return false;
    return true;
}

// The records of a large pool lie far apart: fetch the next ones' texts while
// this one is copied.
void PrefetchCoverageRecord(const AudioFileInfo* f)
{
    __builtin_prefetch(f->name.data());
    __builtin_prefetch(f->keywords.data());
    __builtin_prefetch(f->path.data());
    __builtin_prefetch(f->description.data());
}

// What changed in any record since the sample was taken (every writer of
// records reports to its library).
uint64_t CoverageRecordStamp()
{
    uint64_t h = 1469598103934665603ull;
    for (const SFXLibrary& lib : sfxLib.libraries)
        h = (h ^ lib.changeStamp) * 1099511628211ull;
    return h;
}

// The sampled files of the pool, their four texts lowered and laid end to
// end, and their weight bands. Every keyword build of the same pool reads the
// same files: reading them here once turns each build into one pass over
// contiguous text instead of four scattered strings per file.
void TakeCoverageSample()
{
    s_sampleText.clear();
    s_sampleEnd.clear();
    s_sampleBand.clear();
    const size_t n = s_pool.size();
    const size_t step = std::max<size_t>(1, n / kCoverageSampleTarget);
    s_sampleEnd.reserve(n / step + 1);
    s_sampleBand.reserve(n / step + 1);
    auto append = [](const std::string& field) {
        const size_t at = s_sampleText.size();
        s_sampleText.resize(at + field.size() + 1);
        char* out = s_sampleText.data() + at;
        for (char c : field)
            *out++ = Text::LowerAscii(c);
        *out = '\0';
    };
    for (size_t i = 0; i < n; i += step) {
        if (i + 4 * step < n)
            __builtin_prefetch(s_pool[i + 4 * step]);
        if (i + 2 * step < n && s_pool[i + 2 * step])
            PrefetchCoverageRecord(s_pool[i + 2 * step]);
        const AudioFileInfo* f = s_pool[i];
        if (!f)
            continue;
        append(f->name);
        append(f->keywords);
        append(f->path);
        append(f->description);
        s_sampleEnd.push_back(s_sampleText.size());
        s_sampleBand.push_back((uint8_t)CoverageBandOf(f->weight));
    }
    s_sampleStep = step;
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
    const bool poolChanged =
        s_poolBus != bus || s_poolFilter != c.libFilter || s_poolSize != total || s_poolStamp != stamp;
    if (poolChanged) {
        s_pool = Engine::BuildFilePool(sfxLib, bus, c.libFilter.empty() ? nullptr : c.libFilter.c_str());
        s_poolBus = bus;
        s_poolFilter = c.libFilter;
        s_poolSize = total;
        s_poolStamp = stamp;
    }
    // A scan or a trace may rewrite records without a new stamp while it runs:
    // then every build reads them afresh.
    const bool busy = sfxLib.scanning.load(std::memory_order_relaxed) || ui.traceRunning;
    const uint64_t recordStamp = CoverageRecordStamp();
    if (poolChanged || !s_sampleValid || s_sampleStamp != recordStamp || busy) {
        TakeCoverageSample();
        s_sampleStamp = recordStamp;
    }
    s_sampleValid = !busy;

    std::vector<CoverageWord> words;
    for (const KeywordToken& t : TokenizeKeywords(ev.keywords))
        words.push_back(CoverageWordOf(t));
    const size_t step = s_sampleStep;
    int counts[kCoverageBands] = {};
    int64_t passed = 0;
    const char* const text = s_sampleText.data();
    size_t begin = 0;
    for (size_t k = 0; k < s_sampleEnd.size(); k++) {
        const size_t end = s_sampleEnd[k];
        if (SampledFilePasses(text + begin, end - 1 - begin, words)) {
            counts[s_sampleBand[k]]++;
            passed++;
        }
        begin = end;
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
    s_sampleText = std::string();
    s_sampleEnd = std::vector<size_t>();
    s_sampleBand = std::vector<uint8_t>();
    s_sampleStep = 1;
    s_sampleStamp = 0;
    s_sampleValid = false;
}

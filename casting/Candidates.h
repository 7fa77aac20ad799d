#pragma once
// Choosing files for a layer: the scored candidates of a pool (found by
// Engine::FindCandidates, model/Engine.h), the penalty for reusing a source
// region, and a file's sound character as a vector for comparisons.
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

struct AudioFileInfo;

struct FileCandidate {
    const AudioFileInfo* file = nullptr;
    float score = 0.0f; // after usage penalties
};

namespace CandidateSearch {
// Test hook: score every pool file, also those the keyword mask already rules
// out, so tests compare the shortcut with the full scan. False in the program.
extern bool g_scoreEveryFile;
// Whether a search's head scans its list sixteen buckets at a time (AVX2);
// set at start-up where the processor has AVX2. Tests turn it off to check
// the eight-at-a-time scan gives the same head.
extern bool g_wideBucketScan;
} // namespace CandidateSearch

struct Engine;
struct LibraryState;

namespace ScoreFieldCache {
// While a scope is open on a thread, that thread's candidate searches keep
// copies of the analysis values of the library records they score, and score
// later searches from the copies: a pass scores the thousands of matches of a
// common word again for every layer, and the records are kilobytes apart.
// Open it around one cast, while the records stay as they are; copies made
// under an earlier scope are never used. Scopes may nest. With caster, its
// searches also keep each file's usage factor: the caster's usage counts and
// recast avoidance must stand still while the scope is open.
struct Scope {
    explicit Scope(const LibraryState& lib, const Engine* caster = nullptr);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
};
} // namespace ScoreFieldCache

// Every sort of candidates in casting: best first, NaN ahead of all.
bool CandidateBefore(const FileCandidate& a, const FileCandidate& b);
// Sorts in candidate order, keeping the order of equal scores.
void SortCandidates(std::vector<FileCandidate>& list);

// A search's variation: for j below m / 4, one of list[m + j..] drawn with
// chances by score (seed stepped once per draw) is swapped to m + j.
void DrawVariety(std::vector<FileCandidate>& list, size_t m, uint32_t& seed);
// A search's head from its whole list (m at least 1 and below the list's
// length): sorted, DrawVariety(m), m + m / 4 kept, sorted again.
void HeadWithVariety(std::vector<FileCandidate>& list, size_t m, uint32_t& seed);

// A source region already cast, for reuse penalties.
struct UsedSegment {
    std::string identity;  // MultiMonoAssembly::SetIdentity of the file
    float offset = 0.0f;   // in the source, seconds
    float length = 0.0f;   // seconds
    float time = 0.0f;     // timeline time it was cast for, seconds
    uint64_t groupKey = 0; // multichannel-set key, 0 for none
};

// The session's used segments by identity, each sound's in the order they
// were cast: a candidate's reuse penalty then costs what its own sound has
// been used, not what the whole session holds (a film reel holds tens of
// thousands). A pass builds this afresh from every layer, so a segment keeps
// no copy of its identity: the sound's key holds it once.
// The sounds lie in a list in the order first used, found by an open
// addressing table of their identities' hashes: no node per sound to make
// and free on every pass (a one-event recast builds this from every layer).
struct SessionSegments {
    struct Sound {
        std::string identity;
        std::vector<UsedSegment> uses; // identity left empty
    };
    std::deque<Sound> sounds; // a sound's place never moves
    std::vector<size_t> hashes; // of each sound's identity
    std::vector<uint32_t> slots; // sound + 1, 0 when empty; a power of two long
    size_t count = 0;

    // Room for this many sounds without growing the table.
    void Reserve(size_t sounds);
    void Add(UsedSegment s);
    // One sound's segments in cast order (identity empty), null when it has
    // none.
    const std::vector<UsedSegment>* Of(const std::string& identity) const;
    size_t size() const { return count; }

private:
    // The slot holding identity, or the empty slot where it would go.
    size_t SlotOf(const std::string& identity, size_t hash) const;
};

// Keeps a layer's search to the files that match most of the event's words:
// the best keyword tier (KeywordTierOf) among the files it could take decides,
// and a lower tier is searched only when that one has none left (all banned,
// excluded, silent, or taken already). Only searches with words to match are
// kept so; the weight narrowing of the branches then acts within the tier.
struct CandidateTiers {
    // Files the event plays already (by set identity or set key) and its
    // pinned paths with their set members: a layer never takes them, so
    // they hold no tier for it. Either may be null.
    const std::vector<UsedSegment>* eventSegments = nullptr;
    const std::unordered_set<std::string>* pinned = nullptr;
    bool Takes(const AudioFileInfo& f) const;
};

// Multiplier 0..1 for casting path at timeline time: 0 when the event already
// uses the file (or its set), less the more often and the nearer in time the
// session uses it.
float SegmentReusePenalty(const std::string& path, const std::vector<UsedSegment>& eventSegments,
                          const std::vector<UsedSegment>& sessionSegments, float time, uint64_t groupKey);
float SegmentReusePenalty(const std::string& path, const std::vector<UsedSegment>& eventSegments,
                          const SessionSegments& sessionSegments, float time, uint64_t groupKey);

// Five band shares, brightness, high share, noisiness, flatness, harmonic
// share, crest / 20, peak-to-RMS / 20, energy centroid, flux.
struct SoundFeatures {
    float v[14] = {};
};

// One weight for the five band shares, then one per other feature.
struct SoundWeights {
    float w[10] = {};
};

SoundFeatures SoundFeaturesOf(const AudioFileInfo& file);
float SoundDistance(const SoundFeatures& a, const SoundFeatures& b, const SoundWeights& weights);

#pragma once
// Casting's score of one library file for a layer of an event: keywords,
// spectral fit to the wanted weight, band occupancy, length, character, shape
// and tone. 0 means the file must not be used; higher is better. The library
// search scores its hits with the same function.
#include "casting/CharCalibration.h"
#include "casting/KeywordQuery.h"
#include "model/ShapeType.h"

#include <atomic>
#include <cstddef>
#include <memory>
#include <vector>

struct AudioFileInfo;

// What a score depends on besides the file, prepared once for a whole pool.
struct ScoreQuery {
    float weightTarget = -1.0f; // 0..1, negative for none
    float duration = 0.0f;      // wanted length, seconds
    ShapeType shape = ShapeType::Spot;
    const std::vector<KeywordToken>* tokens = nullptr;
    float intensity = 0.0f;     // 0..1
    float profile[5] = {};      // band occupancy, low to high
    bool hasProfile = false;
    float toneTarget = -1.0f;   // negative for none
    int chosen = 0;

    // Derived.
    bool hasTarget = false;
    bool positiveWords = false; // a plain or required long token
    float kw = 50.0f;
    float floor = 0.01f;
    float centre = 0.5f;        // 0.8 weightTarget + 0.1
    float target[5] = {};       // wanted band shares
    float targetMax = 0.0f;
    // The band-complement terms of the profile, per band (hasFill false when
    // the profile is too faint to count): what a file's bands are weighed by.
    bool hasFill = false;
    float fillKeep[5] = {};  // 1 - the band's share of the loudest occupancy
    float fillU[5] = {};     // the band's part in the wanted spectrum
    bool clashes[5] = {};    // the band is over half the loudest occupancy
    float clashSq[5] = {};   // how far over, squared
    float clashV[5] = {};    // how much a clash there counts
    std::shared_ptr<const CharCalibration> calib;
};

// tokens must outlive the query.
ScoreQuery MakeScoreQuery(float weightTarget, float duration, ShapeType shape, const std::vector<KeywordToken>& tokens,
                          float intensity, const float* profile, float toneTarget, int chosen);

// kwValue: the file's keyword value from a pool's mask, or null to compute it.
float ScoreFileFor(const ScoreQuery& q, const AudioFileInfo& file, const float* kwValue);

// What a score needs of a record, with every part that depends on the record
// alone (and the calibration) worked out once: a cast scores the thousands of
// matches of a common word again for every layer, and the records are
// kilobytes apart. Each part is the value the score's formula forms at that
// step, so scores from a copy and from the record are the same bits.
struct ScoreFields {
    float weight = 0.0f;
    float bandEnergy[5] = {};
    float share[5] = {};     // of the band energy, 0.2 each when there is almost none
    float duration = 0.0f;
    float high = 0.0f;       // character wanted at full intensity
    float low = 0.0f;        // and at none
    float tone = 0.0f;       // ToneOf
    float spotAttack = 0.0f; // the Spot shape's attack term
    float bloom = 0.0f;      // the Bloom and Contour shape terms, summed
    float fill[4] = {};      // the Fill shape terms after the length term
    float scatter = 0.0f;    // the Scatter shape terms, summed
    bool silent = false;     // IsDigitalSilence of the record
};
// cal: the calibration the scores will be made with (a query's calib).
ScoreFields ScoreFieldsOf(const AudioFileInfo& file, const CharCalibration& cal);
// ScoreFileFor over the copy, the same bits; kwValue the file's keyword value
// (ignored without tokens). The copy must be made with q's calibration.
float ScoreFieldsFor(const ScoreQuery& q, const ScoreFields& file, float kwValue);

// A file's score values as columns: a search that scores the same few
// thousand files again and again reads them side by side instead of
// gathering each file's copy. Files lie in blocks of eight, each block its
// eight files' columns one after the other (ScoreColumnAt): one stream to
// write and read, not one per column. The floats of ScoreFields in order.
namespace ScoreColumn {
enum : int {
    Weight,
    Energy,
    Share = Energy + 5,
    Duration = Share + 5,
    High,
    Low,
    Tone,
    SpotAttack,
    Bloom,
    Fill,
    Scatter = Fill + 4,
    Count
};
}
constexpr size_t kScoreColumnBlock = 8 * (size_t)ScoreColumn::Count; // floats a block
inline size_t ScoreColumnAt(size_t k, int c)
{
    return (k / 8) * kScoreColumnBlock + (size_t)c * 8 + k % 8;
}
void ScoreColumnsPut(float* cols, size_t k, const ScoreFields& f);
// That of eight files, at k..k+7 (k a multiple of 8).
void ScoreColumnsPut8(float* cols, size_t k, const ScoreFields* const f[8]);
// ScoreFieldsFor of files 0..n-1 of the columns (n a multiple of 8),
// kwValue[k] each file's keyword value, its terms found on the way: the same
// bits as one by one. With kept (4 * n floats, in blocks of eight like the
// columns) and keptOut (n + 8 bytes) the terms are put there, or read from
// there when known (put by a search with the same terms key, ScoreTermsKey,
// over the same columns).
void ScoreColumnsFor(const ScoreQuery& q, const float* cols, const float* kwValue, size_t n, float* out,
                     float* kept = nullptr, uint8_t* keptOut = nullptr, bool known = false);

// What a query's weight terms depend on besides the file, as one key: the
// centre of its wanted weight, whether it has one, positive words, any words.
uint64_t ScoreTermsKey(const ScoreQuery& q);

// The parts of a score that depend on the record and the wanted weight alone
// (the query's centre, and whether it has positive words and any words): its
// exponentials and roots. Searches for the same weight may keep them.
struct WeightTerms {
    bool out = false; // too far from the wanted weight: scores 0
    float K = 1.0f;   // closeness to the wanted weight
    float S = 0.0f;   // spectral fit
    float E = 0.0f;   // the words' cap on the closing factor (with words)
    float R = 0.0f;   // root of the fits' product (with a target)
};
WeightTerms WeightTermsOf(const ScoreQuery& q, const ScoreFields& file);
// WeightTermsOf of four files at once, each the same bits as one by one.
void WeightTermsOf4(const ScoreQuery& q, const ScoreFields* const files[4], WeightTerms out[4]);
// std::exp of each of four floats, the same bits as std::exp here (test hook).
void ScoreExp4(const float x[4], float out[4]);
// ScoreFieldsFor with the file's terms for q already found.
float ScoreFieldsFor(const ScoreQuery& q, const ScoreFields& file, float kwValue, const WeightTerms& terms);
// That of four files at once, each the same bits as one by one.
void ScoreFieldsFor4(const ScoreQuery& q, const ScoreFields* const files[4], const float kwValue[4],
                     const WeightTerms* const terms[4], float out[4]);

// The same of eight files at once: in eight-lane (AVX2) registers where the
// processor has them, else as two fours. Each lane does the four-lane forms'
// operations in the same order, so the bits do not depend on which runs;
// tests turn g_scoreEightLanes off to check exactly that.
extern std::atomic<bool> g_scoreEightLanes;
void WeightTermsOf8(const ScoreQuery& q, const ScoreFields* const files[8], WeightTerms out[8]);
void ScoreFieldsFor8(const ScoreQuery& q, const ScoreFields* const files[8], const float kwValue[8],
                     const WeightTerms* const terms[8], float out[8]);
void ScoreExp8(const float x[8], float out[8]);

// weightTarget 0..1 or negative for none; duration the wanted length in seconds;
// intensity 0..1; profile five band occupancies (low to high) or null;
// toneTarget negative for none; chosen the layers already chosen; kwValue the
// file's keyword value when known, or null to compute it here.
float ScoreFile(const AudioFileInfo& file, float weightTarget, float duration, ShapeType shape,
                const std::vector<KeywordToken>& tokens, float intensity, const float* profile,
                float toneTarget, int chosen, const float* kwValue);

// How tonal (0) or noisy (1) a file sounds, for contrast between layers.
float ToneOf(const AudioFileInfo& file);

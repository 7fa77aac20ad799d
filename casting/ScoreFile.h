#pragma once
// Casting's score of one library file for a layer of an event: keywords,
// spectral fit to the wanted weight, band occupancy, length, character, shape
// and tone. 0 means the file must not be used; higher is better. The library
// search scores its hits with the same function.
#include "casting/CharCalibration.h"
#include "casting/KeywordQuery.h"
#include "model/ShapeType.h"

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
    std::shared_ptr<const CharCalibration> calib;
};

// tokens must outlive the query.
ScoreQuery MakeScoreQuery(float weightTarget, float duration, ShapeType shape, const std::vector<KeywordToken>& tokens,
                          float intensity, const float* profile, float toneTarget, int chosen);

// kwValue: the file's keyword value from a pool's mask, or null to compute it.
float ScoreFileFor(const ScoreQuery& q, const AudioFileInfo& file, const float* kwValue);

// The analysis values a score reads, copied out of a record: records are
// kilobytes apart, so searches that score the same files again read these
// instead.
struct ScoreFields {
    float weight = 0.0f;
    float bandEnergy[5] = {};
    float duration = 0.0f;
    float crestDb = 0.0f;
    float attackTime = 0.0f;
    float flux = 0.0f;
    float timeCentroid = 0.0f;
    float zeroCross = 0.0f;
    float harmonicity = 0.0f;
    float flatness = 0.0f;
    float pitchConfidence = 0.0f;
    bool silent = false; // IsDigitalSilence of the record
};
ScoreFields ScoreFieldsOf(const AudioFileInfo& file);
// ScoreFileFor over the copy, the same bits; kwValue the file's keyword value
// (ignored without tokens).
float ScoreFieldsFor(const ScoreQuery& q, const ScoreFields& file, float kwValue);

// weightTarget 0..1 or negative for none; duration the wanted length in seconds;
// intensity 0..1; profile five band occupancies (low to high) or null;
// toneTarget negative for none; chosen the layers already chosen; kwValue the
// file's keyword value when known, or null to compute it here.
float ScoreFile(const AudioFileInfo& file, float weightTarget, float duration, ShapeType shape,
                const std::vector<KeywordToken>& tokens, float intensity, const float* profile,
                float toneTarget, int chosen, const float* kwValue);

// How tonal (0) or noisy (1) a file sounds, for contrast between layers.
float ToneOf(const AudioFileInfo& file);

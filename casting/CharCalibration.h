#pragma once
// How crest factor, attack time and spectral change are spread over the
// included libraries, so casting judges a file's character against the user's
// own material rather than fixed scales. Built on the casting thread; the
// library search reads it on the UI thread, so it is published whole and
// readers hold a snapshot.
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

struct SFXLibrary;

struct CharCalibration {
    static constexpr int kPoints = 129;
    // Where to start looking for a value in each of 256 equal slices of a
    // table's range, so ranking a pool's files does not walk the table.
    struct Index {
        float lo = 0.0f;
        float scale = 0.0f; // 0: no index, search the whole table
        uint8_t start[257] = {};
    };
    float crest[kPoints] = {};  // quantiles of crestDb
    float attack[kPoints] = {}; // quantiles of attackTime over files with an attack
    float flux[kPoints] = {};   // quantiles of flux
    bool valid = false;         // crest and flux hold data
    uint64_t signature = 0;     // of the included libraries the tables came from
    bool attackValid = false;   // attack holds data
    Index crestIndex, attackIndex, fluxIndex;
};

// Fewer included files than this leave the calibration invalid; fewer files
// with an attack time leave the attack table empty.
constexpr size_t kCharCalibMinFiles = 64;

class CharCalibrationStore {
public:
    // The current tables; never null.
    std::shared_ptr<const CharCalibration> Load() const;
    void Publish(std::shared_ptr<const CharCalibration> calib);

private:
    mutable std::mutex m_mutex;
    std::shared_ptr<const CharCalibration> m_current;
};

extern CharCalibrationStore g_charCalib;

// Rebuilds g_charCalib when the included libraries, their names or file counts
// changed since the last build.
void BuildCharCalibration(const std::vector<SFXLibrary>& libraries);

// Where x falls in a 129-point ascending table, 0..1 (0 for NaN): 0 at or
// below the first entry, 1 at or above the last, else i / 128 for the first
// entry i not below x.
float CalibrationRank(const float* table, float x);
// The same rank, found through the table's index.
float CalibrationRank(const float* table, const CharCalibration::Index& index, float x);
// Builds the index of an ascending table of finite values.
void BuildCalibrationIndex(const float* table, CharCalibration::Index& index);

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
    float crest[kPoints] = {};  // quantiles of crestDb
    float attack[kPoints] = {}; // quantiles of attackTime over files with an attack
    float flux[kPoints] = {};   // quantiles of flux
    bool valid = false;         // crest and flux hold data
    uint64_t signature = 0;     // of the included libraries the tables came from
    bool attackValid = false;   // attack holds data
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

// Where x falls in a 129-point ascending table, 0..1 (0 for NaN).
float CalibrationRank(const float* table, float x);

#pragma once
// Masking-reduction EQ solver: given every block of the timeline with its
// spectrum, level over time and role, proposes per block at most a low cut and
// two cutting bells that clear room for the higher-priority blocks it masks,
// while protecting the block's loudest bands and overall loudness. A pure
// function of its input; a cancel test lets a newer request stop it (the
// result is then all flat and marked cancelled).
#include "dsp/DeconEQ.h"
#include "dsp/DeconEQSpectrum.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace DeconEQ {

// A smaller number is a higher priority; above 4 counts as Bed.
enum : int32_t { kRoleHero = 1, kRoleNormal = 2, kRoleSupport = 3, kRoleBed = 4 };

struct Clip {
    int32_t role = kRoleNormal;
    int32_t eventIdx = -1;
    double start = 0.0;
    double length = 0.0;
    std::shared_ptr<const Spectrum> spectrum;
    std::vector<float> gainDb; // one per spectrum frame: level change in dB
};

struct Params {
    double clearanceCapDb = 6.0;
    double audibleRangeDb = 20.0;
    double blameShare = 0.8;
    double demandPercentile = 0.75;
    double minCutDb = 1.0;
    double maxCutBedDb = 6.0;
    double maxCutSupportDb = 4.5;
    double maxCutNormalDb = 3.0;
    double protectedShare = 0.4;
    double maxProtectedCutDb = 3.0;
    double maxLoudnessLossDb = 1.5;
    double maxLowCutHz = 125.0;
    double maxLowCutShare = 0.15;
    double minBenefitDb = 0.5;
    double maxSlots = 20000.0;
    std::function<bool()> cancel; // may be empty; must be cheap and thread-safe
};

struct Result {
    std::vector<Settings> settings; // one per clip, flat where no EQ
    std::vector<float> benefitDb;   // clearance gained by the clip's EQ, 0 where none
    double clearanceBefore = 0.0;
    double clearanceAfter = 0.0;
    int32_t eqCount = 0;
    bool cancelled = false;
};

Result Compute(const std::vector<Clip>& clips, const Params& params);

// Bark value of a band's exact centre.
double BandBark(int band);

// Threshold of hearing and the 60-phon contour (ISO 226:2003) on the band grid,
// extended to 16 and 20 kHz; weightDb = 60 - phon60Db.
struct HearingTable {
    double thresholdDb[kBandCount];
    double phon60Db[kBandCount];
    double weightDb[kBandCount];
};
const HearingTable& HearingTables();

// Sound pressure level of the equal-loudness contour `phon` at the ISO 226
// frequency index i (0 = 20 Hz .. 28 = 12.5 kHz).
double Iso226Spl(int i, double phon);

namespace detail {

struct Active {
    int32_t clip = -1;
    float levels[kBandCount];
    double power = 0.0;
};

struct FrameNeed {
    float demand[kBandCount];
    double importance = 0.0;
};

struct Region {
    int32_t lo = 0;
    int32_t hi = 0;
    double score = 0.0;
};

// Band levels in dB SPL of a clip at a timeline time; false when the clip is
// not sounding there.
bool LevelsAt(const Clip& clip, double time, float* levels);

// Masking intensity that masker band m at level L with tonality t produces in
// target band k.
double Spread(int maskerBand, double level, double tonality, int targetBand);

// The slot grid with the clips sounding in each slot. `responses` arguments
// are per-clip EQ responses (clips x 31 dB) or null for none.
struct Evaluator {
    const std::vector<Clip>& clips;
    const Params& params;
    std::vector<int32_t> role;
    double slotStart = 0.0;
    double slotLength = 0.1;
    int32_t slotCount = 0;
    std::vector<std::vector<Active>> slots;
    std::vector<int32_t> first; // per clip, -1 when it never sounds
    std::vector<int32_t> last;

    Evaluator(const std::vector<Clip>& clips, const Params& params);

    // Whether clip `masker` may be blamed for masking clip `target`.
    bool Masks(int masker, int target) const;
    bool HasMasker(const std::vector<Active>& actives, int a) const;
    void Excite(const std::vector<Active>& actives, const double* responses, std::vector<double>& out) const;
    // Clearance of active a; weight is its power (0 when nothing is audible).
    // With demand (actives x 31) and blamed (actives) it also collects blame.
    double Frame(const std::vector<Active>& actives, int a, const std::vector<double>& excitation,
                 const double* responses, float* demand, std::vector<char>* blamed, double& weight) const;
    double Clearance(const double* responses, int first, int last, int focus) const;
};

} // namespace detail
} // namespace DeconEQ

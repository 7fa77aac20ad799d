#pragma once
// An event's EQ kept as a clip effect of the session: the settings in the
// terms of a four-band EQ with two filters, written as normalised parameter
// values into a copy of the session's default clip-effects entry, shared by
// clips whose settings come out identical, and linked from the clip by ID.
#include "dsp/DeconEQ.h"
#include "export/protools/PtxFile.h"

#include <cstdint>
#include <random>
#include <string>

namespace Ptx {

constexpr uint16_t kClipEffectsTable = 0x4400;
constexpr uint16_t kClipEffectsLink = 0x4403;
constexpr uint64_t kDefaultClipEffects = 0x9D1A2856F993BA7Aull;
constexpr uint32_t kEffectsParamTag = 0x00017870;

struct ClipEQBand {
    double gain = 0;      // dB
    double frequency = 0; // Hz
    double Q = 0.5;
};

struct ClipEQ {
    ClipEQBand bands[4] = {{0, 41.2, 0.5}, {0, 329, 0.5}, {0, 2600, 0.5}, {0, 10500, 0.5}};
    bool filter1In = false;
    double filter1Frequency = 20.6;
    bool filter2In = false;
    double filter2Frequency = 21000;
};

// All or nothing (under Atomically). parts, when given, is searched for the
// default entry after the session.
bool SetClipEQ(File& session, uint32_t clipIndex, const ClipEQ& eq, std::mt19937& rng, std::string* note = nullptr,
               const File* parts = nullptr);
bool SetClipEQImpl(File& session, uint32_t clipIndex, const ClipEQ& eq, std::mt19937& rng, std::string* note,
                   const File* parts);

} // namespace Ptx

// The event's EQ at the session's rate; bells and cuts the clip effect cannot
// hold (at or above 0.45 of the rate, or doing nothing) are left out.
Ptx::ClipEQ PtxClipEQ(const DeconEQ::Settings& settings, int sampleRate);

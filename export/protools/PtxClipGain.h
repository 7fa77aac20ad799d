#pragma once
// A clip's gain and clip-gain automation as a gain line of the session: as few
// breakpoints in dB as keep the line within a quarter dB of the 64-point
// curve, written into the clip gain table and linked from the clip's record.
#include "export/aaf/AAFClipAutomation.h"
#include "export/protools/PtxFile.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Ptx {

constexpr uint16_t kGainTable = 0x2637;
constexpr uint32_t kGainLineTag = 0x00014601;

struct GainPoint {
    uint32_t position = 0; // frames from the start of the placed part
    float gain = 0;        // dB, -144 to +36
};

// All or nothing (under Atomically). start: the clip's start in its file.
bool SetClipGain(File& session, uint32_t clipIndex, uint64_t start, const std::vector<GainPoint>& points,
                 std::string* note = nullptr);
bool SetClipGainImpl(File& session, uint32_t clipIndex, uint64_t start, const std::vector<GainPoint>& points,
                     std::string* note);

} // namespace Ptx

// The gain line of the placed part [offset, offset + length) of a clip of
// clipLength frames; empty when the clip needs none.
std::vector<Ptx::GainPoint> PtxGainLine(float gain, const AAFClipAutomation* automation, int64_t clipLength,
                                        int64_t offset, int64_t length);

#pragma once
// The session's sample rate and every count that depends on it, rewritten in
// one splice set. Only 44.1, 48, 96 and 192 kHz are written.
#include "export/protools/PtxFile.h"

#include <cstdint>
#include <string>

namespace Ptx {

// The rate of the first complete sample-rate record, 0 when there is none.
uint32_t SessionSampleRate(const File& session);

// All or nothing (under Atomically). Setting the rate a session already has
// changes nothing and writes no note, once its records passed the checks.
bool SetSampleRate(File& session, uint32_t rate, std::string* note = nullptr);
bool SetSampleRateImpl(File& session, uint32_t rate, std::string* note);

} // namespace Ptx

#pragma once
// The session's start (frame, timecode rate, drop-frame separators in the
// start record and the displays) and its creator record (product, version,
// platform), each edited in one splice set of records the template holds.
#include "export/protools/PtxFile.h"
#include "export/protools/PtxSplices.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Ptx {

bool SetSessionStart(File& session, int32_t rateCode, bool dropFrame, uint32_t startFrame, std::string* note = nullptr);
bool SetSessionStartImpl(File& session, int32_t rateCode, bool dropFrame, uint32_t startFrame, std::string* note);

// Appends the changes that turn the displays' timecode texts to drop frame;
// applies nothing. False (with error set) when the displays are not as expected.
bool DropFrameStrings(File& session, std::vector<Splice>& splices);

// platform is "MacOS" or "Windows" exactly.
bool SetCreator(File& session, const std::string& product, const std::string& version, const std::string& platform,
                std::string* note = nullptr);
bool SetCreatorImpl(File& session, const std::string& product, const std::string& version,
                    const std::string& platform, std::string* note);

} // namespace Ptx

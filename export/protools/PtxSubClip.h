#pragma once
// A clip the export places on a track, as a named range of one audio file
// already in the session: a copy of a sub-clip record from the session or the
// parts template with its name, file, range, ID and object number rewritten.
#include "export/protools/PtxFile.h"

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace Ptx {

// The range as a sub-clip's name record holds it: a 5-byte head giving the
// byte widths, then start, length, start, start with the fewest bytes each.
// Empty when a value is too wide for the head.
std::vector<uint8_t> SubClipGeometry(uint64_t start, uint64_t length);

// All or nothing (under Atomically). start and length in sample frames of the
// file; clipIndex receives the new clip's index in the clip list.
bool AddSubClip(File& session, uint32_t fileIndex, uint64_t start, uint64_t length, const std::string& name,
                std::mt19937& rng, uint32_t& clipIndex, std::string* note = nullptr, const File* parts = nullptr);
bool AddSubClipImpl(File& session, uint32_t fileIndex, uint64_t start, uint64_t length, const std::string& name,
                    std::mt19937& rng, uint32_t& clipIndex, std::string* note, const File* parts);

} // namespace Ptx

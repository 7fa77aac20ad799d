#pragma once
// Walks the chunks of a RIFF or RF64 WAVE file held in memory, so tests can
// check where a writer put each chunk, its size and pad, and the header
// sizes. Sizes of RF64 data chunks are taken from ds64 when they say 0xFFFFFFFF.
#include <cstdint>
#include <string>
#include <vector>

namespace WavChunks {

struct Chunk {
    std::string id;
    uint64_t offset = 0; // of the 8-byte header
    uint32_t size32 = 0; // as written in the header
    uint64_t size = 0;   // the body's length (ds64's for an RF64 data chunk)
};

struct Walk {
    bool ok = false;           // "RIFF"/"RF64" and "WAVE", every header whole
    std::string container;     // "RIFF" or "RF64"
    uint32_t size32 = 0;       // bytes 4..7
    uint64_t ds64Riff = 0, ds64Data = 0;
    std::vector<Chunk> chunks;
    std::string error;         // why ok is false

    const Chunk* Find(const std::string& id) const;
};

Walk Read(const std::string& bytes);

uint16_t Le16(const std::string& b, size_t at);
uint32_t Le32(const std::string& b, size_t at);
uint64_t Le64(const std::string& b, size_t at);

} // namespace WavChunks

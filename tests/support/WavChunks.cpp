/*
 * Lists the chunks of a WAVE image in one pass that starts at byte 12, after the 12-byte file
 * header. A ds64 chunk has to come before the data chunk for its 64-bit length to be used. On an
 * error, the chunks gathered so far stay in the result and ok stays false.
 */
#include "tests/support/WavChunks.h"

namespace WavChunks {

// The caller makes sure at + 1 lies inside b. The casts stop bytes from 0x80 up from
// sign-extending.
uint16_t Le16(const std::string& b, size_t at)
{
    return (uint16_t)((unsigned char)b[at] | ((unsigned char)b[at + 1] << 8));
}

uint32_t Le32(const std::string& b, size_t at)
{
    return (uint32_t)Le16(b, at) | ((uint32_t)Le16(b, at + 2) << 16);
}

uint64_t Le64(const std::string& b, size_t at)
{
    return (uint64_t)Le32(b, at) | ((uint64_t)Le32(b, at + 4) << 32);
}

const Chunk* Walk::Find(const std::string& id) const
{
    for (const Chunk& c : chunks)
        if (c.id == id)
            return &c;
    return nullptr;
}

Walk Read(const std::string& bytes)
{
    Walk w;
    if (bytes.size() < 12 || (bytes.compare(0, 4, "RIFF") != 0 && bytes.compare(0, 4, "RF64") != 0) ||
        bytes.compare(8, 4, "WAVE") != 0) {
        w.error = "not a WAVE file";
        return w;
    }
    w.container = bytes.substr(0, 4);
    w.size32 = Le32(bytes, 4);
    uint64_t pos = 12;
    bool haveDs64 = false;
    while (pos < bytes.size()) {
        if (pos + 8 > bytes.size()) {
            w.error = "a chunk header runs past the end";
            return w;
        }
        Chunk c;
        c.id = bytes.substr(pos, 4);
        c.offset = pos;
        c.size32 = Le32(bytes, pos + 4);
        c.size = c.size32;
        if (c.id == "ds64" && c.size32 >= 16 && pos + 24 <= bytes.size()) {
            w.ds64Riff = Le64(bytes, pos + 8);
            w.ds64Data = Le64(bytes, pos + 16);
            haveDs64 = true;
        }
        if (c.id == "data" && c.size32 == 0xFFFFFFFFu && haveDs64)
            c.size = w.ds64Data;
        w.chunks.push_back(c);
        // The pad is skipped but not counted in size: 5 bytes at 12 put the next header at 26.
        pos += 8 + c.size + (c.size & 1);
    }
    if (pos != bytes.size()) {
        w.error = "the last chunk runs past the end";
        return w;
    }
    w.ok = true;
    return w;
}

} // namespace WavChunks

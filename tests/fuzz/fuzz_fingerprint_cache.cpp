// The fingerprint cache reader over any bytes. The first byte picks whether
// the header is forced to agree (magic, version, thumbnail size), so the
// texts, the block table and zlib are reached as well; the rest is the file.
// Whatever it reads back must hold exactly 576 bytes a frame.
#include "conform/FingerprintCache.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const bool forceHeader = data[0] & 1;
    std::vector<uint8_t> bytes(data + 1, data + size);
    if (forceHeader && bytes.size() >= 10) {
        const uint8_t head[10] = {'T', 'W', 'F', 'P', 1, 0, 32, 0, 18, 0};
        std::memcpy(bytes.data(), head, sizeof head);
    }
    PictureConform::Fingerprint fp;
    PictureFingerprint::FileKey key;
    const bool withKey = data[0] & 2;
    if (PictureFingerprint::DecodeCacheFile(bytes.data(), bytes.size(), withKey ? &key : nullptr, fp)) {
        if (fp.thumbs.size() != fp.filled.size() * PictureConform::kThumbBytes)
            std::abort();
        if (fp.fps.num == 0 || fp.fps.den == 0)
            std::abort();
    }
    return 0;
}

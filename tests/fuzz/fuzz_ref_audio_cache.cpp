// The reference-audio cache reader over any file: the first byte picks how
// much of the header is made to agree with the key (so the path and sample
// reads are reached too); the rest is the cache file as stored.
#include "picture/RefAudioCache.h"
#include "platform/Files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

uint64_t FuzzGetLE(const uint8_t* p, int bytes)
{
    uint64_t v = 0;
    for (int i = 0; i < bytes; i++)
        v |= (uint64_t)p[i] << (8 * i);
    return v;
}

void FuzzPutLE(uint8_t* p, uint64_t v, int bytes)
{
    for (int i = 0; i < bytes; i++)
        p[i] = (uint8_t)(v >> (8 * i));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    static char dir[] = "/tmp/fuzz_ref_audio_cacheXXXXXX";
    if (!mkdtemp(dir))
        std::abort();
    setenv("HOME", dir, 1);
    setenv("XDG_CACHE_HOME", (std::string(dir) + "/cache").c_str(), 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const uint8_t mode = data[0];
    std::vector<uint8_t> file(data + 1, data + size);
    RefAudioCache::Key key;
    key.path = "/movies/a.mov";
    key.size = 1000;
    key.mtime = 7;
    if ((mode & 1) && file.size() >= 44) {
        // The key the header names, and its stored path when it fits.
        const uint32_t n = (uint32_t)FuzzGetLE(file.data() + 40, 4);
        key.size = FuzzGetLE(file.data() + 24, 8);
        key.mtime = (int64_t)FuzzGetLE(file.data() + 32, 8);
        key.path.assign(n <= file.size() - 44 ? (const char*)file.data() + 44 : "", n <= file.size() - 44 ? n : 0);
        if (mode & 2) {
            // Frames that fill the file exactly, past the magic and version.
            std::memcpy(file.data(), "TWRA", 4);
            FuzzPutLE(file.data() + 4, 1, 4);
            FuzzPutLE(file.data() + 8, 48000, 4);
            FuzzPutLE(file.data() + 16, (file.size() - 44 - key.path.size()) / 4, 8);
        }
    }
    RefAudioCache::MakeKey(nullptr, key); // refused, key unchanged
    const std::string name = RefAudioCache::FileFor(key);
    Files::MakeDirs(RefAudioCache::Dir());
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return 0;
    if (!file.empty() && ::write(fd, file.data(), file.size()) != (ssize_t)file.size()) {
        ::close(fd);
        return 0;
    }
    ::close(fd);
    std::vector<int16_t> samples;
    int32_t rate = 0;
    bool capped = false;
    std::atomic<bool> cancel{(mode & 4) != 0};
    std::atomic<float> progress{0.0f};
    RefAudioCache::Read(key, samples, rate, capped, &cancel, &progress);
    ::unlink(name.c_str());
    return 0;
}

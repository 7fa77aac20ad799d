// Sidecars of assembled files lie on disk beside them and may be damaged or
// hand-edited: any bytes must read without crashing, and every member read
// has a path.
#include "library/MultiMonoAssembly.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // A fresh assembled path per input: the reader caches by path.
    static uint64_t s_n = 0;
    const std::string path = "/tmp/fuzz_members_" + std::to_string(getpid()) + "_" + std::to_string(s_n++ % 8192) + ".wav";
    const std::string side = MultiMonoAssembly::SidecarOf(path);
    FILE* f = fopen(side.c_str(), "wb");
    if (!f)
        return 0;
    fwrite(data, 1, size, f);
    fclose(f);
    for (const MultiMonoAssembly::Member& m : MultiMonoAssembly::MembersOf(path))
        if (m.path.empty())
            abort();
    unlink(side.c_str());
    return 0;
}

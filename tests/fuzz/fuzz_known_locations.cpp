// libFuzzer harness for the known-locations file: any bytes load without
// crashing, and every stored record has an id and a path.
#include "model/KnownLocations.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    LoadKnownLocationsText(std::string((const char*)data, size));
    for (const auto& kv : KnownLocations())
        if (kv.first.empty() || kv.second.path.empty())
            __builtin_trap();
    return 0;
}

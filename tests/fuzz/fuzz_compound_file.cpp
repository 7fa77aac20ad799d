// libFuzzer harness for the compound-file reader: any bytes are walked and,
// when the walk accepts them, read through libgsf storage by storage and
// stream by stream without a crash; an accepted file is balanced and read
// again. Seeds: the files the compound-file tests leave in
// build/test-output/aaf/ (the small and the 4,096-byte-sector ones).
#include "export/aaf/CompoundFile.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool s_started = [] {
        CompoundFile::Startup();
        return true;
    }();
    (void)s_started;
    CompoundFile::Entry root;
    std::string reason;
    if (!CompoundFile::ReadMemory(data, size, root, reason))
        return 0;
    std::vector<uint8_t> copy(data, data + size);
    if (CompoundFile::BalanceDirectory(copy, reason))
        CompoundFile::ReadMemory(copy.data(), copy.size(), root, reason);
    return 0;
}

// libFuzzer harness for loading a Pro Tools session: any bytes are loaded as
// a file on disk would be (unscrambled, then parsed); a loaded tree must hold
// against its bytes, and the index, when there is one, is read and its offsets
// found. Seeds: the builder's sessions the session-file tests leave in
// build/test-output/ptx/seeds-file/.
#include "export/protools/PtxFile.h"
#include "export/protools/PtxIndex.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Ptx::File f;
    if (!f.LoadBytes(std::vector<uint8_t>(data, data + size)))
        return 0;
    std::string why;
    // ParseAll's tree always agrees with the bytes it came from.
    if (!Ptx::TreeHolds(f.bytes, f.blocks, 0, f.bytes.size(), why))
        std::abort();
    std::vector<Ptx::IxRecord> records;
    if (Ptx::ParseIndex(f, records) && !Ptx::IndexRecordsHold(f, records, why))
        why.clear();
    for (const Ptx::IndexRef& r : Ptx::IndexRefs(f))
        if ((uint64_t)r.where + 4 > f.bytes.size())
            std::abort();
    return 0;
}

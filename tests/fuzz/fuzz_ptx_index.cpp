// libFuzzer harness for the session index: the input is a session's bytes as
// held in memory (body already unscrambled), so mutations reach the index
// rather than the scrambling. The index is read, written back and compared,
// and its offsets are found by the record layout and by the byte scan; every
// offset found must lie inside the index block. Seeds: the
// builder's sessions in build/test-output/ptx/seeds-plain/.
#include "export/protools/PtxFile.h"
#include "export/protools/PtxIndex.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 20)
        return 0;
    Ptx::File f;
    f.bytes.assign(data, data + size);
    f.blocks = Ptx::ParseAll(f.bytes);
    std::vector<Ptx::IxRecord> records;
    if (Ptx::ParseIndex(f, records)) {
        const Ptx::Block* ix = Ptx::IndexBlock(f);
        const std::vector<uint8_t> body = Ptx::SerializeIndex(records);
        // What reads by the layout writes back to the same bytes.
        if (body.size() != ix->End() - ix->offset - 9 ||
            !std::equal(body.begin(), body.end(), f.bytes.begin() + ix->offset + 9))
            std::abort();
    }
    const Ptx::Block* ix = Ptx::IndexBlock(f);
    for (const Ptx::IndexRef& r : Ptx::IndexRefs(f))
        if (!ix || r.where < ix->offset + 9 || (uint64_t)r.where + 4 > ix->End())
            std::abort();
    return 0;
}

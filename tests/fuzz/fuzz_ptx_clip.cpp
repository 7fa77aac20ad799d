// libFuzzer harness for the edits that read a clip's neighbours: the clip
// gain table, the clip effects table and its parameters, the creator record,
// the fade list, channels and their placement leaves. The input is a
// session's bytes as held in memory (body already unscrambled), also used as
// the parts template. Every edit must refuse or apply without a crash; a
// refusal leaves bytes and tree as they were, and an edit that applies leaves
// a tree that holds. Seeds: the sessions the clip gain, clip EQ and placement
// tests leave in build/test-output/ptx/seeds-clip/.
#include "export/protools/PtxClipEQ.h"
#include "export/protools/PtxClipGain.h"
#include "export/protools/PtxFile.h"
#include "export/protools/PtxPlace.h"
#include "tests/fuzz/FuzzPtx.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 29)
        return 0;
    Ptx::File f;
    f.bytes.assign(data, data + size);
    f.blocks = Ptx::ParseAll(f.bytes);
    std::string why;
    if (f.blocks.empty() || !Ptx::TreeHolds(f.bytes, f.blocks, 0, f.bytes.size(), why))
        return 0;
    const Ptx::File donors = f;
    std::mt19937 rng(1);
    FuzzPtx::Step(f, [&] { return Ptx::SetClipGain(f, 0, 10, {{0, -6.0f}, {100, 0.0f}}); });
    Ptx::ClipEQ eq;
    eq.bands[1] = {6, 1000, 2.9};
    eq.filter2In = true;
    eq.filter2Frequency = 18000;
    FuzzPtx::Step(f, [&] { return Ptx::SetClipEQ(f, 1, eq, rng, nullptr, &donors); });
    std::vector<Ptx::PlaceItem> items(3);
    items[0].kind = 1, items[0].position = 10, items[0].length = 480, items[0].slope = 1;
    items[1].kind = 0, items[1].position = 10, items[1].colour = 3;
    items[2].kind = 3, items[2].position = 900, items[2].length = 1000, items[2].offset = 500;
    for (uint32_t channel : {0u, 1u})
        FuzzPtx::Step(f, [&] { return Ptx::PlaceOn(f, "Dialog", channel, items, nullptr, &donors); });
    return 0;
}

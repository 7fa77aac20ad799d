// libFuzzer harness for the editing operations that read the session-wide
// records: the input is a session's bytes as held in memory (body already
// unscrambled), parsed, then given a sample rate, a drop-frame start, a
// creator and a new place. Every operation must refuse or apply without a
// crash; a refusal leaves bytes and tree as they were, and an edit that
// applies leaves a tree that holds. Seeds: the builder's sessions the record
// and location tests leave in build/test-output/ptx/seeds-records/.
#include "export/protools/PtxFile.h"
#include "export/protools/PtxLocation.h"
#include "export/protools/PtxSampleRate.h"
#include "export/protools/PtxSessionStart.h"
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
    (void)Ptx::SessionSampleRate(f);
    FuzzPtx::Step(f, [&] { return Ptx::SetSampleRate(f, 44100); });
    FuzzPtx::Step(f, [&] { return Ptx::SetSessionStart(f, 5, true, 107892); });
    FuzzPtx::Step(f, [&] { return Ptx::SetCreator(f, "Tarnwell", "1.0", "Windows"); });
    Ptx::Location l;
    l.volume = l.volumeName = "Work";
    l.mountPath = "/mnt/work";
    l.folders = {"X", "Y"};
    l.fileName = "New.ptx";
    l.volumeDate = 0xD0D1D2D3;
    std::mt19937 rng(1);
    FuzzPtx::Step(f, [&] { return Ptx::Relocate(f, l, rng, 0xE1E2E3E4); });
    return 0;
}

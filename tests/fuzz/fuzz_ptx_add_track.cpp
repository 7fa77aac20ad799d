// libFuzzer harness for adding a track: the input's first byte picks whether
// the rest is the session (body already unscrambled) or the donor template,
// the other side being the test builder's. Every call must refuse or apply
// without a crash; a refusal leaves the session's bytes and tree as they were,
// and an add that applies leaves a tree that holds. Seeds: the builder's
// sessions the add-track tests leave in build/test-output/ptx/seeds-tracks/.
#include "export/protools/PtxAddTrack.h"
#include "export/protools/PtxFile.h"
#include "tests/support/PtxBuilder.h"
#include "tests/fuzz/FuzzPtx.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

Ptx::File FzAddBuilt(const PtxBuild::TracksDesc& d)
{
    Ptx::File f;
    f.LoadBytes(PtxBuild::Build(PtxBuild::TracksSession(d)).scrambled);
    return f;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 30)
        return 0;
    Ptx::File input;
    input.bytes.assign(data + 1, data + size);
    input.blocks = Ptx::ParseAll(input.bytes);
    std::string why;
    if (input.blocks.empty() || !Ptx::TreeHolds(input.bytes, input.blocks, 0, input.bytes.size(), why))
        return 0;
    static const Ptx::File s_template = FzAddBuilt(PtxBuild::TracksTemplate());
    static const Ptx::File s_session = FzAddBuilt(PtxBuild::ThreeTracks());
    const bool inputIsSession = data[0] & 1;
    Ptx::File session = inputIsSession ? input : s_session;
    const Ptx::File& donor = inputIsSession ? s_template : input;
    static const char* kDonors[] = {"Audio 1", "Audio 2", "Audio 12", "Folder 1"};
    const char* donorName = kDonors[(data[0] >> 1) & 3];
    const std::string folder = (data[0] & 8) ? "Fz 0" : ""; // the first add, renamed
    std::mt19937 rng(data[0]);
    for (int i = 0; i < 2; i++) {
        const std::vector<uint8_t> bytes = session.bytes;
        const std::vector<Ptx::Block> tree = session.blocks;
        const std::string name = "Fz " + std::to_string(i);
        if (Ptx::AddTrack(session, donor, donorName, name, folder, (data[0] & 16) ? 7 : std::optional<int16_t>{}, rng,
                          0x01020304u)) {
            if (!Ptx::TreeHolds(session.bytes, session.blocks, 0, session.bytes.size(), why))
                std::abort();
        } else if (session.bytes != bytes || !FuzzPtx::TreeEqual(session.blocks, tree)) {
            std::abort();
        }
    }
    return 0;
}

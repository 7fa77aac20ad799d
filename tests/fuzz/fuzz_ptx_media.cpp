// libFuzzer harness for the editing operations that copy donors out of a
// session or template: the input is a session's bytes as held in memory (body
// already unscrambled), parsed, then given an audio file (the input itself as
// the parts template), a sub-clip and two markers (the input as the markers
// template). Every operation must refuse or apply without a crash; a refusal
// leaves bytes and tree as they were, and an edit that applies leaves a tree
// that holds. Seeds: the builder's sessions the audio-file, sub-clip and
// marker tests leave in build/test-output/ptx/seeds-media/.
#include "export/protools/PtxAudioFile.h"
#include "export/protools/PtxFile.h"
#include "export/protools/PtxMarkers.h"
#include "export/protools/PtxSubClip.h"
#include "tests/fuzz/FuzzPtx.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// A mono 24-bit 48 kHz WAV header claiming 1,000 frames, without a UMID.
std::string FzMediaWav()
{
    const std::string path = "/tmp/fuzz_ptx_media_" + std::to_string(getpid()) + ".wav";
    std::vector<uint8_t> b;
    auto le = [&](uint32_t v, int n) {
        for (int i = 0; i < n; i++)
            b.push_back((uint8_t)(v >> (8 * i)));
    };
    auto tag = [&](const char* t) {
        for (int i = 0; i < 4; i++)
            b.push_back((uint8_t)t[i]);
    };
    tag("RIFF");
    le(0, 4);
    tag("WAVE");
    tag("fmt ");
    le(16, 4);
    le(1, 2), le(1, 2), le(48000, 4), le(144000, 4), le(3, 2), le(24, 2);
    tag("data");
    le(3000, 4);
    for (int i = 0; i < 16; i++)
        b.push_back(0);
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f) {
        std::fwrite(b.data(), 1, b.size(), f);
        std::fclose(f);
    }
    return path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::string s_wav = FzMediaWav();
    if (size < 29)
        return 0;
    Ptx::File f;
    f.bytes.assign(data, data + size);
    f.blocks = Ptx::ParseAll(f.bytes);
    std::string why;
    if (f.blocks.empty() || !Ptx::TreeHolds(f.bytes, f.blocks, 0, f.bytes.size(), why))
        return 0;
    const Ptx::File donors = f;
    (void)Ptx::FileIndexOf(f, "a.wav");
    Ptx::Location l;
    l.volume = l.volumeName = "Work";
    l.mountPath = "/mnt/work";
    l.folders = {"X", "Y"};
    l.fileName = "New.ptx";
    l.volumeDate = 0xD0D1D2D3;
    std::mt19937 rng(1);
    uint32_t clip = 0;
    FuzzPtx::Step(f, [&] { return Ptx::AddAudioFile(f, s_wav, rng, clip, nullptr, &donors, &l, true); });
    FuzzPtx::Step(f, [&] { return Ptx::AddSubClip(f, 0, 0x12345, 0x10000, "Cue", rng, clip, nullptr, &donors); });
    const std::vector<Ptx::Marker> markers = {{0, "A"}, {-5, "B"}};
    FuzzPtx::Step(f, [&] { return Ptx::AddMarkers(f, donors, markers, rng); });
    return 0;
}

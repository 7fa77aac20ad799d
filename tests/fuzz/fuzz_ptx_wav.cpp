// libFuzzer harness for the WAV header reading of the session writer: the
// input is a WAV file's bytes, written to a scratch file and read back by
// WavFrameCount and the fuller head reading AddAudioFile uses, then offered
// to a session as a new audio file. Nothing may crash or read out of bounds;
// a frame count needs a data chunk, and a refusal leaves the session's bytes.
// Seeds: the delivered files of every layout and the hand-made headers the
// audio-file tests leave in build/test-output/ptx/seeds-wav/.
#include "export/protools/PtxAudioFile.h"
#include "tests/support/PtxBuilder.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::string s_path = "/tmp/fuzz_ptx_wav_" + std::to_string(getpid()) + ".wav";
    static const std::vector<uint8_t> s_session = PtxBuild::Build(PtxBuild::PartsTemplate()).scrambled;
    FILE* f = std::fopen(s_path.c_str(), "wb");
    if (!f)
        return 0;
    if (size)
        std::fwrite(data, 1, size, f);
    std::fclose(f);

    const uint32_t frames = Ptx::WavFrameCount(s_path);
    const Ptx::WavHead h = Ptx::ReadWavHead(s_path);
    if (frames != (h.isWav && h.hasData ? h.frames : 0))
        std::abort();
    if (h.hasData && (h.dataAt < 20 || h.dataAt > size))
        std::abort();

    Ptx::File session;
    if (!session.LoadBytes(s_session))
        std::abort();
    const std::vector<uint8_t> before = session.bytes;
    std::mt19937 rng(1);
    uint32_t clip = 0;
    if (!Ptx::AddAudioFile(session, s_path, rng, clip, nullptr, nullptr, nullptr, true) && session.bytes != before)
        std::abort();
    return 0;
}

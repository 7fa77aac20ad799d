// The whole analysis of a sound file over arbitrary bytes: libsndfile's header
// parsing, the bext, RIFF string and iXML reads, and the signal measures.
#include "library/AnalyzeAudioFile.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static std::string path = "/tmp/fuzz_analyze_audio_file_" + std::to_string(getpid()) + ".wav";
    static AnalysisScratch scratch;
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    AudioFileInfo info;
    (void)AnalyzeAudioFile(path, info, &scratch);
    return 0;
}

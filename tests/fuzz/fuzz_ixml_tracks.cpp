// Track names and labels from iXML text and the RIFF/RF64 chunk walk over arbitrary bytes.
#include "library/ChannelInterpretation.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    int channels = 1 + data[0] % 16;
    std::string text((const char*)data + 1, size - 1);
    (void)Downmix::TrackNamesFromIXML(text, channels);
    (void)Downmix::TrackLabelsFromIXML(text, channels);

    static std::string path = "/tmp/fuzz_ixml_tracks_" + std::to_string(getpid()) + ".wav";
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
        (void)Downmix::ReadIXMLTrackNames(path, channels);
    }
    return 0;
}

// The Pro Tools session-info text reader over any text. Every clip must sit
// on a track it names, with a length that is not negative, and a read of a
// text with a session name always ends in its summary line.
#include "conform/reconform/ProToolsSessionInfo.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    AafImportSession s;
    const bool named = SessionInfoText::ReadText(std::string_view((const char*)data, size), s);
    for (const AafImportClip& c : s.clips) {
        if (c.trackIndex < 0 || (size_t)c.trackIndex >= s.tracks.size() || c.trackName != s.tracks[c.trackIndex])
            std::abort();
        if (c.length < 0 || !(c.rate >= SessionInfoText::kMinSampleRate && c.rate <= SessionInfoText::kMaxSampleRate))
            std::abort();
        if ((c.group < 0) != (c.channel < 0) && c.group < 0)
            std::abort();
    }
    if (named && (s.messages.empty() || s.messages.back().rfind("session info: ", 0) != 0))
        std::abort();
    return 0;
}

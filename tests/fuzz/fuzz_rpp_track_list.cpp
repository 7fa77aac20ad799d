// REAPER project text through the token splitter, the track reader and the
// folders-to-declarations pass (lane formats taken from the channel count so
// no files are opened).
#include "export/interchange/TrackListImport.h"

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text((const char*)data, size);
    (void)RppTokens(text);
    std::vector<RppTrack> tracks;
    if (!ReadRppTracks("<REAPER_PROJECT\n" + text, tracks))
        return 0;
    const std::vector<ImportedBusDecl> decls =
        RppFoldersToDecls(tracks, [](const RppTrack& t) { return t.channels > 7 ? 3 : t.channels >= 6 ? 2 : t.channels == 1 ? 0 : 1; });
    (void)DeclsToTemplate(decls, "fuzz");
    return 0;
}

// REAPER project text through the marker reader and the record builder.
// Seed with tests/export/interchange/markers/*.rpp.
#include "export/interchange/ImportText.h"
#include "export/interchange/ReaperMarkers.h"
#include "model/Engine.h"
#include "platform/Utf8.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

// Reads REAPER markers and has the engine turn each into marker and scene records, all added to
// the same two lists. Text the reader refuses ends the run early. It aborts if a checked name,
// keyword, recipe or note in those lists is not valid UTF-8.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text((const char*)data, size);
    std::vector<RppMarker> read;
    if (!ReadRppMarkersText(text, read))
        return 0;
    std::vector<ParsedImportMarker> markers;
    std::vector<ParsedImportScene> scenes;
    const std::vector<std::string> words = {"Door Heavy"};
    // A region passes its length and a plain marker -1: a region from 2.0 to 5.5 gives 3.5.
    for (const RppMarker& m : read)
        Engine::AddImportedMarkerName(ImportText::ValidUtf8(m.name), (float)m.start,
                                      m.region ? (float)(m.end - m.start) : -1.0f, words, markers, &scenes);
    for (const ParsedImportMarker& m : markers)
        if (!Utf8Text::IsValid(m.name) || !Utf8Text::IsValid(m.keywords) || !Utf8Text::IsValid(m.recipe))
            abort();
    for (const ParsedImportScene& s : scenes)
        if (!Utf8Text::IsValid(s.name) || !Utf8Text::IsValid(s.note))
            abort();
    return 0;
}

// Any bytes as a REAPER marker CSV and as a Pro Tools session text, read from
// a file the way the import reads them; every name must come out valid UTF-8.
// Seed with tests/export/interchange/markers/*.csv and *.txt.
#include "export/interchange/ReaperMarkerCsv.h"
#include "model/Engine.h"
#include "platform/Utf8.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::string FuzzMarkerPath(const char* ext)
{
    static std::string s_dir;
    if (s_dir.empty()) {
        // In memory where there is one: the harness writes a file per run.
        char shm[] = "/dev/shm/fuzz_markers_XXXXXX";
        char tmp[] = "/tmp/fuzz_markers_XXXXXX";
        s_dir = mkdtemp(shm) ? shm : mkdtemp(tmp) ? tmp : "/tmp";
    }
    return s_dir + "/in" + ext;
}

void FuzzMarkerCheck(const std::vector<ParsedImportMarker>& markers, const std::vector<ParsedImportScene>& scenes)
{
    for (const ParsedImportMarker& m : markers)
        if (!Utf8Text::IsValid(m.name) || !Utf8Text::IsValid(m.keywords) || !Utf8Text::IsValid(m.recipe))
            abort();
    for (const ParsedImportScene& s : scenes)
        if (!Utf8Text::IsValid(s.name) || !Utf8Text::IsValid(s.note))
            abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text((const char*)data, size);
    (void)SplitCsvLine(text);
    (void)ParseCsvTime(text, 25.0f);
    const std::vector<std::string> words = {"Door Heavy"};
    for (const char* ext : {".csv", ".txt"}) {
        const std::string path = FuzzMarkerPath(ext);
        FILE* f = std::fopen(path.c_str(), "wb");
        if (!f)
            return 0;
        std::fwrite(data, 1, size, f);
        std::fclose(f);
        std::vector<ParsedImportMarker> markers;
        std::vector<ParsedImportScene> scenes;
        Engine::ParseMarkerFile(path, 25.0f, 3600.0f, markers, &scenes, words);
        FuzzMarkerCheck(markers, scenes);
    }
    return 0;
}

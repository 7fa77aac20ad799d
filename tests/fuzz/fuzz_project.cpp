// The project reader over arbitrary bytes: the damage pre-scan, the document
// checks, the event and layer field readers, and a save of whatever loaded.
#include "documents/EventFields.h"
#include "documents/ProjectFile.h"
#include "documents/ProjectReader.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static std::string path = "/tmp/fuzz_project_" + std::to_string(getpid()) + ".twproj";
    const std::string text((const char*)data, size);
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    Engine e;
    ProjectLoadResult r = LoadProject(path, e);
    if (r.ok) {
        std::string saved;
        SaveProject(path, ProjectSaveParams(e), &saved);
    }
    // The field readers on their own, whatever the document around them.
    const JsonValue doc = ParseJsonDocument(text);
    SyncEvent ev;
    ReadEventFields(ev, doc, PathMap(), size & 1, 4);
    ResultBlock b;
    ReadResultFields(b, doc, PathMap());
    return 0;
}

// Plain track lists and Pro Tools session texts through the line reader:
// the input is cut at line feeds as the file import does, and every bus it
// declares must be well formed.
#include "export/interchange/TrackListImport.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t i = 0; i <= size; i++)
        if (i == size || data[i] == '\n') {
            lines.emplace_back((const char*)data + start, i - start);
            start = i + 1;
        }
    bool found = false;
    const std::vector<ImportedBusDecl> decls = TrackListFromLines(lines, found);
    if (found != !decls.empty())
        std::abort();
    for (const ImportedBusDecl& d : decls) {
        if (d.name.empty() || d.groups.empty() || d.groups.size() > 8)
            std::abort();
        for (const TrackSlot& s : d.groups)
            if (s.n < 1 || s.fmt < 0 || s.fmt > 3 || std::strlen(s.label) > 23)
                std::abort();
    }
    return 0;
}

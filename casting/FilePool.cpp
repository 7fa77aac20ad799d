#include "library/LibraryState.h"
#include "library/MultiMonoAssembly.h"
#include "model/Engine.h"

#include <algorithm>
#include <cstring>

bool Engine::LibNameMatchesFilter(const std::string& name, const char* filter)
{
    if (!filter || !*filter)
        return true;
    const char* p = filter;
    while (true) {
        const char* end = std::strchr(p, ',');
        const char* stop = end ? end : p + std::strlen(p);
        const char* b = p;
        const char* e = stop;
        while (b < e && *b == ' ') b++;
        while (e > b && e[-1] == ' ') e--;
        if (e > b && name.size() == (size_t)(e - b) && std::memcmp(name.data(), b, name.size()) == 0)
            return true;
        if (!end)
            return false;
        p = end + 1;
    }
}

std::vector<const AudioFileInfo*> Engine::BuildFilePool(const LibraryState& lib, int bus, const char* filter)
{
    std::vector<const AudioFileInfo*> pool;
    if (filter && std::strcmp(filter, "~none~") == 0)
        return pool;
    for (const SFXLibrary& l : lib.libraries) {
        if (!l.include)
            continue;
        if (!(bus < 0 || l.bus < 0 || l.bus == bus))
            continue;
        bool named = LibNameMatchesFilter(l.name, filter);
        for (size_t i = 0; !named && i < l.previousNames.size(); i++)
            named = LibNameMatchesFilter(l.previousNames[i], filter);
        if (!named)
            continue;
        for (const AudioFileInfo& f : l.files) {
            if (f.mmGroup != 0) {
                std::vector<MultiMonoAssembly::Member> set = MultiMonoAssembly::SetOf(f.path);
                if (set.size() > 1 && set[0].path != f.path)
                    continue;
            }
            pool.push_back(&f);
        }
    }
    return pool;
}

bool Engine::IsBannedInfo(const AudioFileInfo& file) const
{
    if (!file.fileId.empty() &&
        std::find(bannedFileIds.begin(), bannedFileIds.end(), file.fileId) != bannedFileIds.end())
        return true;
    return std::find(bannedFiles.begin(), bannedFiles.end(), file.path) != bannedFiles.end();
}

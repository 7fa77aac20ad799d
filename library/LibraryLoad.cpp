// Start-up: loading every library file of the data folder.
#include "library/LibraryState.h"

#include "library/LibraryFile.h"
#include "library/LibrarySummary.h"
#include "platform/Files.h"
#include "platform/Seams.h"
#include "platform/UserDirs.h"

#include <algorithm>
#include <filesystem>
#include <sys/stat.h>
#include <system_error>

namespace fs = std::filesystem;

static constexpr double kStaleCheckpointSeconds = 604800.0; // 7 days

void LibraryState::Init()
{
    dataDir = GetAppDataDir();
    if (!dataDir.empty())
        Files::MakeDirs(dataDir);
    LoadAll();
}

// Last-write time in seconds since the epoch; false when it cannot be read.
static bool FileWriteSeconds(const std::string& path, double& seconds)
{
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        return false;
    seconds = (double)st.st_mtim.tv_sec + (double)st.st_mtim.tv_nsec * 1e-9;
    return true;
}

void LibraryState::LoadAll()
{
    while (!libraries.empty())
        libraries.pop_back();
    if (dataDir.empty())
        return;

    std::vector<fs::path> entries;
    {
        std::error_code ec;
        fs::directory_iterator it(dataDir, ec), end;
        for (; !ec && it != end; it.increment(ec))
            entries.push_back(it->path());
    }
    // A stable order whatever the file system lists first.
    std::sort(entries.begin(), entries.end());

    std::vector<std::string> loadedFrom;
    std::vector<std::string> checkpoints;
    for (const fs::path& entry : entries) {
        try {
            const std::string ext = entry.extension().string();
            if (ext == ".twlib") {
                SFXLibrary lib;
                if (!LoadLibrary(entry.string(), lib))
                    continue;
                lib.name = entry.stem().string();
                // Two files whose names differ only in case are one library on a
                // case-insensitive disk; here they are one only when the file
                // system says they are the same file (a hard link).
                bool duplicate = false;
                for (size_t i = 0; i < libraries.size() && !duplicate; i++) {
                    std::error_code ec;
                    duplicate = EqualsNoCase(libraries[i].name, lib.name) &&
                                fs::equivalent(loadedFrom[i], entry, ec) && !ec;
                }
                if (duplicate)
                    continue;
                BuildLibrarySummary(lib);
                libraries.push_back(std::move(lib));
                loadedFrom.push_back(entry.string());
            } else if (ext == ".scanning") {
                checkpoints.push_back(entry.string());
            }
        } catch (...) {
            // One bad entry never stops the others.
        }
    }

    const double now = Seams::WallSeconds();
    for (const std::string& cp : checkpoints) {
        try {
            const std::string stem = fs::path(cp).stem().string();
            const std::string suffix = ".twlib";
            if (stem.size() < 7 || stem.compare(stem.size() - suffix.size(), suffix.size(), suffix) != 0)
                continue;
            const std::string libName = stem.substr(0, stem.size() - suffix.size());
            bool owned = false;
            for (const SFXLibrary& lib : libraries)
                owned = owned || EqualsNoCase(lib.name, libName);
            if (owned)
                continue;
            double written = 0.0;
            if (FileWriteSeconds(cp, written) && now - written > kStaleCheckpointSeconds) {
                std::error_code ec;
                fs::remove(cp, ec);
            }
        } catch (...) {
        }
    }

    keywordIndex.dirty = true;
    tagIndexDirty = true;
    weightDistDirty = true;
    keywordIndex.Rebuild(libraries);
    RefreshInterpretMap();
}


#include "library/LibraryState.h"

#include "library/ChannelInterpretation.h"
#include "library/LibraryFile.h"
#include "library/LibrarySummary.h"
#include "library/MultiMonoAssembly.h"
#include "platform/Files.h"
#include "platform/Seams.h"
#include "platform/UserDirs.h"

#include <algorithm>
#include <filesystem>
#include <sys/stat.h>
#include <system_error>

namespace fs = std::filesystem;

LibraryState sfxLib;

static constexpr double kStaleCheckpointSeconds = 604800.0; // 7 days

LibraryState::LibraryState()
{
    tagIndex.max_load_factor(1.0f);
}

LibraryState::~LibraryState()
{
    StopWorkers();
}

void LibraryState::StopWorkers()
{
    scanning.store(false);
    fingerprinting.store(false);
    if (scanThread.joinable())
        scanThread.join();
    if (fpThread.joinable())
        fpThread.join();
}

void LibraryState::Init()
{
    dataDir = UserDirs::DataDir();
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

int SFXLibrary::FindFileIndex(const std::string& fileId, const std::string& path) const
{
    const AudioFileInfo* first = files.empty() ? nullptr : files.data();
    if (!lookup || lookup->builtFrom != first || lookup->builtCount != files.size()) {
        auto fresh = std::make_shared<FileLookup>();
        fresh->builtFrom = first;
        fresh->builtCount = files.size();
        fresh->byId.reserve(files.size());
        fresh->byPath.reserve(files.size());
        for (size_t i = 0; i < files.size(); i++) {
            if (!files[i].fileId.empty())
                fresh->byId.try_emplace(files[i].fileId, (int32_t)i);
            fresh->byPath.try_emplace(files[i].path, (int32_t)i);
        }
        lookup = std::move(fresh);
    }
    int candidate = -1;
    if (!fileId.empty()) {
        auto it = lookup->byId.find(fileId);
        if (it != lookup->byId.end())
            candidate = it->second;
    }
    auto pit = lookup->byPath.find(path);
    if (pit != lookup->byPath.end() && (candidate < 0 || pit->second < candidate))
        candidate = pit->second;
    if (candidate < 0)
        return -1;
    if (candidate < (int)files.size()) {
        const AudioFileInfo& f = files[candidate];
        if ((!fileId.empty() && f.fileId == fileId) || f.path == path)
            return candidate;
    }
    // A record was changed in place: the lookup is stale.
    lookup.reset();
    for (size_t i = 0; i < files.size(); i++)
        if ((!fileId.empty() && files[i].fileId == fileId) || files[i].path == path)
            return (int)i;
    return -1;
}

void LibraryState::EnsureTagIndex()
{
    if (!tagIndexDirty)
        return;
    tagIndex.clear();
    for (size_t i = 0; i < libraries.size(); i++) {
        const std::vector<AudioFileInfo>& files = libraries[i].files;
        for (size_t j = 0; j < files.size(); j++) {
            const AudioFileInfo& f = files[j];
            auto [it, fresh] = tagIndex.try_emplace(f.path);
            TagEntry& e = it->second;
            e.channels = f.channels;
            e.layoutClass = f.layoutClass;
            e.mmGroup = f.mmGroup;
            e.mmRole = f.mmRole;
            if (fresh) {
                e.interpret = f.interpret;
                e.libraryIndex = (int32_t)i;
                e.fileIndex = (int32_t)j;
            }
        }
    }
    tagIndexDirty = false;
}

AudioFileInfo* LibraryState::FindFileInfo(const std::string& path)
{
    if (path.empty())
        return nullptr;
    EnsureTagIndex();
    auto it = tagIndex.find(path);
    if (it == tagIndex.end())
        return nullptr;
    const TagEntry& e = it->second;
    if (e.libraryIndex >= 0 && e.libraryIndex < (int)libraries.size()) {
        std::vector<AudioFileInfo>& files = libraries[e.libraryIndex].files;
        if (e.fileIndex >= 0 && e.fileIndex < (int)files.size() && files[e.fileIndex].path == path)
            return &files[e.fileIndex];
    }
    tagIndexDirty = true;
    for (SFXLibrary& lib : libraries)
        for (AudioFileInfo& f : lib.files)
            if (f.path == path)
                return &f;
    return nullptr;
}

std::string LibraryState::LayoutNameForPath(const std::string& path)
{
    if (path.empty())
        return std::string();
    EnsureTagIndex();
    auto it = tagIndex.find(path);
    if (it == tagIndex.end())
        return std::string();
    const TagEntry& e = it->second;
    int interp = 0;
    {
        std::lock_guard<std::mutex> lock(Downmix::g_interpretMtx);
        if (!Downmix::g_interpretByPath.empty()) {
            auto m = Downmix::g_interpretByPath.find(path);
            if (m != Downmix::g_interpretByPath.end())
                interp = m->second;
        }
    }
    if (interp == 2)
        return std::to_string(e.channels) + "ch";
    if (interp == 3)
        return "ambisonic";
    int cls = e.layoutClass;
    if (cls == -1 || interp == 1) {
        Downmix::Layout layout = Downmix::Resolve(nullptr, e.channels, Downmix::g_fallbackOrder, interp);
        cls = Downmix::ClassOfLayout(layout, e.channels);
    }
    return Downmix::LayoutClassName((Downmix::LayoutClass)cls, e.channels);
}

bool LibraryState::SetFileInterpret(const std::string& path, int interpretation)
{
    bool any = false;
    for (SFXLibrary& lib : libraries) {
        bool changed = false;
        for (AudioFileInfo& f : lib.files) {
            if (f.path == path && f.interpret != interpretation) {
                f.interpret = interpretation;
                changed = true;
            }
        }
        if (changed && !dataDir.empty())
            SaveLibrary(lib, LibraryFilePath(lib.name));
        any = any || changed;
    }
    if (!any)
        return false;
    RefreshInterpretMap();
    tagIndexDirty = true;
    weightDistDirty = true;
    return true;
}

void LibraryState::RefreshInterpretMap()
{
    std::unordered_map<std::string, int> map;
    for (const SFXLibrary& lib : libraries) {
        for (const AudioFileInfo& f : lib.files) {
            const int v = f.interpret != 0 ? f.interpret : lib.paletteInterpret;
            if (v != 0)
                map[f.path] = v;
        }
    }
    std::lock_guard<std::mutex> lock(Downmix::g_interpretMtx);
    Downmix::g_interpretByPath = std::move(map);
}

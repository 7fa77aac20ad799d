/*
 * Tracks changes to a library's records with stamps, and finds records by id or path. Single edits
 * are listed one by one; larger changes replace the list stamp, so a reader that sees a new one
 * must start over. The search keeps a lazily built lookup that it may replace even from a const
 * call, and it checks each hit against the record itself.
 */
#include "library/SFXLibrary.h"

#include <algorithm>
#include <atomic>

uint64_t SFXLibrary::NewChangeStamp()
{
    // Scan threads build libraries too.
    static std::atomic<uint64_t> s_next{1};
    // Relaxed order is enough: callers need distinct numbers, and the counter publishes no other
    // data.
    return s_next.fetch_add(1, std::memory_order_relaxed);
}

void SFXLibrary::RecordChanged(size_t index)
{
    changeStamp = NewChangeStamp();
    // Past this many, rebuilding whatever is derived costs less than updating it
    // record by record.
    const size_t cap = std::max<size_t>(4096, files.size() / 8);
    // Up to 32,768 files the cap is 4,096 entries; with 80,000 files it is 10,000. An index
    // outside the list is handled as a change of the whole list.
    if (index >= files.size() || changedRecords.size() >= cap) {
        FilesChanged();
        return;
    }
    changedRecords.push_back((uint32_t)index);
}

void SFXLibrary::FilesChanged()
{
    listStamp = NewChangeStamp();
    changeStamp = listStamp;
    changedRecords.clear();
}

void SFXLibrary::SettingsChanged()
{
    changeStamp = NewChangeStamp();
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
    // The lookup holds the first of duplicate ids or paths, and the lower index wins here, so the
    // answer agrees with the linear scan below.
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

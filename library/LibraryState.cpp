/*
 * Keeps the shared library state usable by several threads and quick to search. Casts take counted
 * holds under castHoldMutex, and changes to the records wait until the count is back at zero. Path
 * lookups go through tagIndex, which is rebuilt on the first lookup after its dirty flag is set.
 * Both workers are stopped through their flags before the state is destroyed.
 */
#include "library/LibraryState.h"

#include "model/InitOrder.h"

// Outlives the UI state and is outlived by the session and the file resolver.
LibraryState sfxLib TW_INIT_ORDER(TW_INIT_LIBRARY);

LibraryState::LibraryState()
{
    tagIndex.max_load_factor(1.0f);
}

LibraryState::~LibraryState()
{
    // The worker threads use this object's members, so they must be gone before the members are
    // destroyed.
    StopWorkers();
}

void LibraryState::StopWorkers()
{
    // Both flags drop before either wait, so the two workers wind down side by side.
    scanning.store(false);
    fingerprinting.store(false);
    scanWorker.Stop();
    fpWorker.Stop();
}

bool LibraryState::HoldForCasting()
{
    // Under the lock StartScan sets the flag under: no scan can start
    // between the check and the hold.
    std::lock_guard<std::mutex> lock(castHoldMutex);
    if (scanning.load())
        return false;
    castHolds++;
    return true;
}

void LibraryState::ReleaseCasting()
{
    std::lock_guard<std::mutex> lock(castHoldMutex);
    // A release without a hold is ignored, so the count can't go negative; only the last release
    // wakes the waiters.
    if (castHolds > 0 && --castHolds == 0)
        castHoldsGone.notify_all();
}

void LibraryState::WaitForCasting()
{
    std::unique_lock<std::mutex> lock(castHoldMutex);
    if (castHolds == 0)
        return;
    castWaits.fetch_add(1);
    castHoldsGone.wait(lock, [this] { return castHolds == 0; });
    castWaits.fetch_sub(1);
}

bool LibraryState::HeldForCasting()
{
    std::lock_guard<std::mutex> lock(castHoldMutex);
    return castHolds > 0;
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
            // A path held by several libraries gets one entry: the first record sets its location
            // and interpretation, while later ones overwrite the channel, layout and group facts.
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
    // The indices may be out of date if the lists changed without the dirty flag, so the range and
    // the path are both checked before use.
    if (e.libraryIndex >= 0 && e.libraryIndex < (int)libraries.size()) {
        std::vector<AudioFileInfo>& files = libraries[e.libraryIndex].files;
        if (e.fileIndex >= 0 && e.fileIndex < (int)files.size() && files[e.fileIndex].path == path)
            return &files[e.fileIndex];
    }
    // The entry was stale: the next lookup rebuilds the index, and this one is answered by a full
    // search.
    tagIndexDirty = true;
    for (SFXLibrary& lib : libraries)
        for (AudioFileInfo& f : lib.files)
            if (f.path == path)
                return &f;
    return nullptr;
}


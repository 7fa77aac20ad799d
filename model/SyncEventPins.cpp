/*
 * Keeps an event's pinned paths and their file ids parallel, so that equal positions belong
 * together. An id that is not supplied is acquired from the resolver, and adding or removing a pin
 * brings the pinned flag in line with the list.
 */
#include "model/FileResolver.h"
#include "model/SyncEvent.h"

#include <cstring>

// Pinned-file ids come from the resolver, which takes its own lock; callers
// hold no other lock here.

void SyncEvent::SyncPinIds()
{
    pinnedFileIds.resize(pinnedFiles.size());
    for (size_t i = 0; i < pinnedFiles.size(); i++)
        if (pinnedFileIds[i].empty() && !pinnedFiles[i].empty())
            pinnedFileIds[i] = GetFileResolver().Acquire(pinnedFiles[i]).id;
    if (pinnedFile[0] && pinnedFileId.empty()) {
        // strnlen stops at the end of the array, so a full field without a terminator is not read
        // past.
        const std::string path(pinnedFile, strnlen(pinnedFile, sizeof(pinnedFile)));
        pinnedFileId = GetFileResolver().Acquire(path).id;
    }
}

void SyncEvent::AddPin(const std::string& path, const std::string& fileId)
{
    for (const std::string& p : pinnedFiles) {
        if (p == path) {
            pinned = !pinnedFiles.empty();
            return;
        }
    }
    // Keep the ids parallel to the paths before appending.
    if (pinnedFileIds.size() < pinnedFiles.size())
        pinnedFileIds.resize(pinnedFiles.size());
    pinnedFiles.push_back(path);
    pinnedFileIds.push_back(fileId.empty() ? GetFileResolver().Acquire(path).id : fileId);
    pinned = true;
}

void SyncEvent::RemovePin(const std::string& path)
{
    // Runs from the back so that an erase does not shift entries still to be checked.
    for (size_t i = pinnedFiles.size(); i-- > 0;) {
        if (pinnedFiles[i] != path)
            continue;
        pinnedFiles.erase(pinnedFiles.begin() + (long)i);
        // The id list can be shorter than the path list until SyncPinIds has run.
        if (i < pinnedFileIds.size())
            pinnedFileIds.erase(pinnedFileIds.begin() + (long)i);
    }
    pinned = !pinnedFiles.empty();
}

#pragma once
// A folder's entries read on a worker, so a slow or dead folder (a network
// mount that stopped answering) never stalls a frame: the UI takes what has
// arrived each frame and shows it while the rest comes in.
//
// Each Start begins a new job; a job still running is told to stop and left
// to finish on its own worker, and a fresh worker takes the new one, so one
// folder that hangs in the kernel does not hold up the next. Entries arrive
// in batches in directory order; the complete list then replaces them sorted
// (folders first, then names in natural, case-insensitive order).
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct FolderEntry {
    std::string name;
    bool isDir = false;      // following links
    bool hidden = false;     // name starts with "."
    int64_t size = -1;       // bytes; -1 unknown or a folder
    int64_t mtime = 0;       // seconds since the epoch, 0 unknown
};

// What the path given to Start turned out to be.
enum class FolderKind {
    Pending,  // not known yet
    Folder,   // listed (or being listed)
    File,     // a file, not a folder: nothing listed
    Missing,  // nothing by that name
    Error,    // could not be read: message says why
};

struct FolderListing {
    FolderListing();
    ~FolderListing();
    FolderListing(const FolderListing&) = delete;
    FolderListing& operator=(const FolderListing&) = delete;

    // Lists path (hidden entries too when showHidden). Any thread may not call
    // this: UI thread only, as everything below.
    void Start(const std::string& path, bool showHidden);
    // Takes what the worker has produced since the last call into the fields
    // below; true when anything changed.
    bool Update();
    // Tells the running job to stop; its entries stay as they are.
    void Cancel();
    // Cancel, and back to nothing listed.
    void Reset();

    std::string path;
    FolderKind kind = FolderKind::Pending;
    std::vector<FolderEntry> entries;
    bool complete = false; // every entry is in and sorted
    std::string message;   // for Error

    struct Job;
    std::shared_ptr<Job> job;
};

// The natural order of names: case-insensitive, runs of digits compared by
// value ("Take 2" before "Take 10").
bool NaturalLess(const std::string& a, const std::string& b);
// Folders first, then NaturalLess.
void SortEntries(std::vector<FolderEntry>& entries);

// Tests: the number of listing workers made so far.
int FolderListingWorkersForTests();

// Per-frame upkeep on the UI thread: merging finished scans, the scan queue,
// the folder check, and the once-per-run fingerprint pass with its results.
#include "library/LibraryState.h"

#include "library/LibraryFile.h"
#include "model/FileResolver.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

// True when a and b name one file on disk (a case-insensitive file system, a
// hard link); false when either is missing or they are different files.
static bool SameFileOnDisk(const std::string& a, const std::string& b)
{
    std::error_code ec;
    const bool same = fs::equivalent(a, b, ec);
    return same && !ec;
}

static void MergePending(LibraryState& st)
{
    bool merged = false;
    std::vector<SFXLibrary> finished;
    {
        // Taken out first so no disk write happens under the lock.
        std::lock_guard<std::mutex> lock(st.pendingMutex);
        finished.swap(st.pending);
    }
    {
        if (!finished.empty()) {
            st.keywordIndex.dirty = true;
            st.tagIndexDirty = true;
            st.weightDistDirty = true;
        }
        for (SFXLibrary& p : finished) {
            int match = -1;
            for (size_t i = 0; i < st.libraries.size() && match < 0; i++) {
                const SFXLibrary& q = st.libraries[i];
                if (p.folder.empty() ? q.name == p.name
                                     : !q.savedPalette && LibraryState::SameFolderPath(q.folder, p.folder))
                    match = (int)i;
            }
            if (match >= 0 && st.libraries[match].name != p.name) {
                const SFXLibrary& q = st.libraries[match];
                const std::string written = st.LibraryFilePath(p.name);
                p.name = q.name;
                p.previousNames = q.previousNames;
                p.SettingsChanged();
                if (!st.dataDir.empty()) {
                    const std::string target = st.LibraryFilePath(p.name);
                    // The old file goes only when it is a different file from the
                    // one just saved; names differing in case may be one file.
                    if (SaveLibrary(p, target) && !SameFileOnDisk(written, target)) {
                        std::error_code ec;
                        fs::remove(written, ec);
                    }
                }
            }
            st.mergedScans.emplace_back(p.name, (int32_t)p.files.size());
            if (match >= 0)
                st.libraries[match] = std::move(p);
            else
                st.libraries.push_back(std::move(p));
            merged = true;
        }
    }
    if (st.keywordIndex.dirty)
        st.keywordIndex.Rebuild(st.libraries);
    if (merged)
        st.RefreshInterpretMap();
}

static bool FolderMissing(const std::string& folder)
{
    if (folder.empty())
        return false;
    std::error_code ec;
    const fs::file_status s = fs::status(folder, ec);
    return ec || !fs::is_directory(s);
}

static void ApplyFingerprints(LibraryState& st)
{
    const std::vector<LibraryState::FingerprintResult> results = st.fpResults.Take();
    for (const LibraryState::FingerprintResult& r : results) {
        for (SFXLibrary& lib : st.libraries) {
            if (lib.name != r.libraryName)
                continue;
            for (size_t i = 0; i < lib.files.size(); i++) {
                AudioFileInfo& f = lib.files[i];
                if (f.path == r.path && f.fileId.empty()) {
                    f.fileId = r.fileId;
                    f.contentHash = r.contentHash;
                    f.fileSize = r.fileSize;
                    lib.lookup.reset();
                    lib.RecordChanged(i);
                }
            }
            if (std::find(st.fpSaveList.begin(), st.fpSaveList.end(), lib.name) == st.fpSaveList.end())
                st.fpSaveList.push_back(lib.name);
        }
    }
}

void LibraryState::PollPending(double now)
{
    // A cast that holds the library reads the records: what would change
    // them waits for a frame without a hold. The lock stays over the
    // changes so no hold begins halfway through them.
    bool held = false;
    {
        std::lock_guard<std::mutex> lock(castHoldMutex);
        held = castHolds > 0;
        if (!held) {
            MergePending(*this);
            ApplyFingerprints(*this);
        }
    }

    if (!held && !scanning.load() && !heldScans.empty()) {
        const HeldScan s = heldScans.front();
        heldScans.erase(heldScans.begin());
        StartScan(s.folder, s.include, s.bus, s.reanalyse);
    }
    if (!held && !scanning.load() && !scanQueue.empty()) {
        const std::string folder = scanQueue.front();
        scanQueue.erase(scanQueue.begin());
        if (!scanQueueNames.empty())
            scanQueueNames.erase(scanQueueNames.begin());
        StartScan(folder, true, -1, false);
    }

    if (now > 0.0) {
        if (lastFolderCheck == 0.0)
            lastFolderCheck = now;
        if (now - lastFolderCheck > LibraryScan::kFolderCheckSeconds) {
            lastFolderCheck = now;
            for (SFXLibrary& lib : libraries)
                lib.folderMissing = FolderMissing(lib.folder);
            if (!fpStarted && !scanning.load()) {
                fpStarted = true;
                StartFingerprintPass();
            }
        }
    }

    if (!held && !fingerprinting.load() && !fpSaveList.empty()) {
        if (fpResults.Empty()) {
            if (!dataDir.empty())
                for (const SFXLibrary& lib : libraries)
                    if (std::find(fpSaveList.begin(), fpSaveList.end(), lib.name) != fpSaveList.end())
                        SaveLibrary(lib, LibraryFilePath(lib.name));
            fpSaveList.clear();
        }
    }
}

struct FingerprintJob {
    std::string libraryName;
    std::string path;
};

static void FingerprintThreadMain(LibraryState* st, std::vector<FingerprintJob> jobs)
{
    for (const FingerprintJob& job : jobs) {
        if (!st->fingerprinting.load())
            break;
        try {
            uint64_t hash = 0, size = 0;
            if (!ComputeFileFingerprint(job.path, hash, size))
                continue;
            const FileRef ref = GetFileResolver().AcquireWithFingerprint(job.path, hash, size);
            LibraryState::FingerprintResult r;
            r.libraryName = job.libraryName;
            r.path = job.path;
            r.fileId = ref.id;
            r.contentHash = hash;
            r.fileSize = size;
            st->fpResults.Push(std::move(r));
        } catch (...) {
            // One file that fails leaves its record without id; the next run tries again.
        }
    }
    st->fingerprinting.store(false);
}

void LibraryState::StartFingerprintPass()
{
    if (fingerprinting.load())
        return;
    std::vector<FingerprintJob> jobs;
    for (const SFXLibrary& lib : libraries)
        for (const AudioFileInfo& f : lib.files)
            if (f.fileId.empty() || f.contentHash == 0)
                jobs.push_back({lib.name, f.path});
    if (jobs.empty())
        return;
    fingerprinting.store(true);
    fpWorker.Join();
    if (!fpWorker.Start([this, jobs = std::move(jobs)]() mutable { FingerprintThreadMain(this, std::move(jobs)); },
                        [this] { fingerprinting.store(false); }))
        fingerprinting.store(false);
}

// The background scan: one folder into one library, on scanWorker and a pool
// of threads it joins itself, reusing the records of unchanged files and checkpointing as it goes.
#include "library/LibraryState.h"

#include "library/AnalyzeAudioFile.h"
#include "library/LibraryFile.h"
#include "library/LibrarySummary.h"
#include "library/MultiMono.h"
#include "library/MultiMonoAssembly.h"
#include "model/FileResolver.h"
#include "model/ShellServices.h"
#include "platform/ForkJoin.h"
#include "platform/Seams.h"
#include "platform/TextRules.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

namespace fs = std::filesystem;

namespace LibraryScan {
void (*g_fileProcessed)(int32_t processed) = nullptr;
} // namespace LibraryScan

static const char* const kUnreadableName = "(unreadable file name)";

bool IsSupportedAudioExt(const std::string& ext)
{
    // Entries must be lower case with the dot, because the extension is lowered and then compared
    // whole.
    static const char* const kExts[] = {".wav", ".aif", ".aiff", ".caf", ".w64", ".rf64", ".snd",
                                        ".au",  ".raw", ".sd2",  ".paf", ".iff", ".svx"};
    const std::string lower = Text::LowerAscii(ext);
    for (const char* e : kExts)
        if (lower == e)
            return true;
    return false;
}

// Cuts the text to cap - 1 bytes so the terminator fits: 200 bytes into a 128-byte buffer keep
// 127. cap must be at least 1.
static void SetText(char* dst, size_t cap, const std::string& text)
{
    const size_t n = std::min(text.size(), cap - 1);
    memcpy(dst, text.data(), n);
    dst[n] = '\0';
}

// Gives the placeholder when the path has no file name part or its conversion throws, so callers
// always get text to show.
static std::string FileNameOf(const std::string& path)
{
    try {
        std::string name = fs::path(path).filename().string();
        return name.empty() ? std::string(kUnreadableName) : name;
    } catch (...) {
        return kUnreadableName;
    }
}

// What one scan keeps while it runs; owned by the scan thread.
struct ScanRun {
    LibraryState* state = nullptr;
    std::string folder;
    std::string name;
    std::string checkpointPath;
    std::vector<std::string> paths;
    // Slot i belongs to paths[i] and is written only by the worker that claimed i, so the slots
    // need no lock.
    std::vector<AudioFileInfo> results;
    // done[i] is raised with release order after results[i] is written; a reader that sees it with
    // acquire order may read the record while other workers go on. It stays false for an
    // unreadable file.
    std::unique_ptr<std::atomic<bool>[]> done;
    // Filled before the workers start and only read afterwards, which is why they can search it
    // without a lock.
    std::unordered_map<std::string, AudioFileInfo> reuse;
    // Paths whose reusable record came from an earlier checkpoint; WriteCheckpoint carries these
    // forward.
    std::unordered_set<std::string> fromCheckpoint;
    // Guards the workers' appends to the state's unreadableFiles.
    std::mutex unreadableMutex;
    // Next path to claim. It can end above the number of paths, since each worker that runs out
    // still adds one.
    std::atomic<int32_t> nextIndex{0};
    std::atomic<int32_t> processed{0};
    std::atomic<double> lastCheckpoint{0.0};
    std::atomic<bool> checkpointBusy{false};
};

// Saves the finished results plus the earlier checkpoint's records for files this run hasn't
// finished. If a checkpoint held 500 files and this run stops after 100 of them, the other 400 are
// written again instead of being lost. Records known only from the old index are left out, as that
// index stays on disk. Runs on a worker during the scan, and on the scan thread after a stop.
static void WriteCheckpoint(ScanRun& run)
{
    SFXLibrary tmp;
    tmp.folder = run.folder;
    tmp.name = run.name;
    tmp.include = true;
    tmp.bus = -1;
    const size_t n = run.paths.size();
    for (size_t i = 0; i < n; i++) {
        // Pairs with the release store in WorkerLoop; without it the record could be copied half
        // written.
        if (run.done[i].load(std::memory_order_acquire)) {
            tmp.files.push_back(run.results[i]);
        } else if (run.fromCheckpoint.count(run.paths[i])) {
            auto it = run.reuse.find(run.paths[i]);
            if (it != run.reuse.end())
                tmp.files.push_back(it->second);
        }
    }
    // With nothing to save, a checkpoint already on disk is left as it is.
    if (!tmp.files.empty())
        SaveLibrary(tmp, run.checkpointPath);
}

// The unchanged-file test: same size and modification time as the held record.
static bool Unchanged(const std::string& path, const AudioFileInfo& held)
{
    // A time of 0, here or from the file below, counts as unknown, so the file is analysed again.
    if (held.mtime == 0)
        return false;
    std::error_code ec;
    const uintmax_t size = fs::file_size(path, ec);
    if (ec)
        return false;
    const int64_t mtime = FileMTimeEpoch(path);
    return mtime != 0 && (uint64_t)size == held.fileSize && mtime == held.mtime;
}

// Runs on several threads at once. Each turn claims one path, reuses or analyses it, then reports
// progress. Clearing scanning ends the loop between files, so a file already begun is still
// finished and counted.
static void WorkerLoop(ScanRun& run)
{
    // One per worker and reused from file to file; it must not be shared between threads.
    AnalysisScratch scratch;
    LibraryState& st = *run.state;
    const int32_t n = (int32_t)run.paths.size();
    while (st.scanning.load()) {
        // The atomic add gives each index to exactly one worker, which is what makes the unlocked
        // write to results[i] sound.
        const int32_t i = run.nextIndex.fetch_add(1);
        if (i >= n)
            break;
        const std::string& path = run.paths[i];
        auto held = run.reuse.find(path);
        if (held != run.reuse.end() && Unchanged(path, held->second)) {
            run.results[i] = held->second;
            const AudioFileInfo& r = run.results[i];
            // A reused record skips the analysis, so its id, path, hash and size are made known to
            // the file resolver here.
            if (!r.fileId.empty()) {
                FileRef ref;
                ref.id = r.fileId;
                ref.path = path;
                ref.hash = r.contentHash;
                ref.size = r.fileSize;
                GetFileResolver().RegisterKnown(ref);
            }
            run.done[i].store(true, std::memory_order_release);
        } else {
            bool ok = false;
            // An exception from one file is turned into "unreadable", so it neither escapes the
            // thread nor ends the scan for the rest.
            try {
                AudioFileInfo fresh;
                ok = AnalyzeAudioFile(path, fresh, &scratch);
                if (ok)
                    run.results[i] = std::move(fresh);
            } catch (...) {
                ok = false;
            }
            if (ok) {
                run.done[i].store(true, std::memory_order_release);
            } else {
                std::lock_guard<std::mutex> lock(run.unreadableMutex);
                st.unreadableFiles.push_back(FileNameOf(path));
            }
        }

        // Failed files count too, so processed reaches n exactly when every path was handled.
        // ScanThreadMain relies on that to tell a finished scan from a stopped one.
        const int32_t count = run.processed.fetch_add(1) + 1;
        st.scanDone.store(count);
        st.scanProgress.store((float)count / (float)n);
        if (LibraryScan::g_fileProcessed)
            LibraryScan::g_fileProcessed(count);

        // The exchange must stay last: it raises the busy flag as a side effect, and the flag is
        // lowered only inside the block. Tested earlier, it would stay raised whenever no
        // checkpoint was due, and none would be written again.
        if (!run.checkpointPath.empty() &&
            Seams::MonoSeconds() - run.lastCheckpoint.load() >= LibraryScan::kCheckpointSeconds &&
            !run.checkpointBusy.exchange(true)) {
            // A failed checkpoint doesn't stop the scan; the next attempt comes after another full
            // interval.
            try {
                WriteCheckpoint(run);
            } catch (...) {
            }
            run.lastCheckpoint.store(Seams::MonoSeconds());
            run.checkpointBusy.store(false);
        }
    }
}

// With 8 hardware threads, scanThreads 4 gives 4 workers, but 16 is above 7 and is ignored, giving
// 8. The result is capped by the number of files, so 3 files get at most 3 workers. An unknown
// thread count is taken as 4.
int LibraryState::ScanWorkerCount(int32_t fileCount) const
{
    int t = (int)Seams::HardwareThreads();
    if (t <= 0)
        t = 4;
    if (scanThreads >= 1 && scanThreads <= t - 1)
        t = scanThreads;
    return std::min<int>(fileCount, t);
}

// Walks folder for supported files; false (with message) when the walk failed
// or was stopped.
static bool WalkFolder(LibraryState& st, const std::string& folder, std::vector<std::string>& paths,
                       std::vector<std::string>& unreadable, std::string& message)
{
    std::error_code ec;
    // Folders that deny access are passed over instead of failing the walk.
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
    for (;;) {
        // Tested before the end check, because a failed increment also turns the iterator into the
        // end one; the other way round a broken walk would pass for a complete one.
        if (ec) {
            message = "Scan interrupted: " + ec.message() + " - nothing was changed";
            return false;
        }
        if (!st.scanning.load()) {
            message = "Scan cancelled - nothing was changed";
            return false;
        }
        if (it == end)
            break;
        // Turning a path into a string can throw for names the narrow encoding can't hold. Such an
        // entry is noted under the placeholder and the walk goes on.
        try {
            std::error_code fe;
            // fe is kept apart from ec, so an entry that can't be queried is skipped without
            // ending the walk.
            if (it->is_regular_file(fe) && !fe && IsSupportedAudioExt(it->path().extension().string()))
                paths.push_back(it->path().string());
        } catch (...) {
            unreadable.push_back(kUnreadableName);
        }
        it.increment(ec);
    }
    return true;
}

// Body of the scan thread: walk the folder, gather reusable records, run the workers, then save
// the library and queue it in pending. A failed walk or a stopped scan queues nothing. Strings are
// taken by value because the thread outlives the call that started it.
static void ScanThreadMain(LibraryState* statePtr, std::string folder, std::string name, bool include, int32_t bus,
                           bool reanalyse, std::string libPath)
{
    LibraryState& st = *statePtr;
    auto run = std::make_unique<ScanRun>();
    run->state = &st;
    run->folder = folder;
    run->name = name;

    SFXLibrary lib;
    lib.folder = folder;
    lib.name = name;
    lib.include = include;
    lib.bus = bus;
    st.unreadableFiles.clear();
    st.scanMessage[0] = '\0';

    try {
        std::vector<std::string> unreadable;
        std::string message;
        const bool walked = WalkFolder(st, folder, run->paths, unreadable, message);
        {
            std::lock_guard<std::mutex> lock(run->unreadableMutex);
            st.unreadableFiles.insert(st.unreadableFiles.end(), unreadable.begin(), unreadable.end());
        }
        if (!walked) {
            SetText(st.scanMessage, sizeof(st.scanMessage), message);
        } else if (!run->paths.empty()) {
            const int32_t n = (int32_t)run->paths.size();
            st.scanTotal.store(n);
            // Directory order is unspecified; sorting gives the library the same file order on
            // each scan.
            std::sort(run->paths.begin(), run->paths.end());

            bool stopKeepsIndex = false;
            if (!libPath.empty()) {
                SFXLibrary old;
                // An index that loads changes two things: its settings carry over to the new
                // library, and a stopped scan can report that the previous index is kept.
                if (LoadLibrary(libPath, old)) {
                    stopKeepsIndex = true;
                    lib.paletteInterpret = old.paletteInterpret;
                    lib.mmDisableGrouping = old.mmDisableGrouping;
                    lib.previousNames = old.previousNames;
                    if (old.fileVersion < kLibraryFileVersion) {
                        printf("[Library] %s was written by schema v%d (current v%d) - re-analysing every file.\n",
                               name.c_str(), old.fileVersion, kLibraryFileVersion);
                        fflush(stdout);
                    } else if (!reanalyse) {
                        for (AudioFileInfo& f : old.files)
                            run->reuse.try_emplace(f.path, std::move(f));
                    }
                }
                run->checkpointPath = libPath + ".scanning";
                if (!reanalyse) {
                    SFXLibrary cp;
                    // The checkpoint's path comes from the library name, not the folder, so the
                    // folder stored inside must match before its records are used. One from
                    // another schema version is ignored.
                    if (LoadLibrary(run->checkpointPath, cp) && cp.fileVersion == kLibraryFileVersion &&
                        LibraryState::SameFolderPath(cp.folder, folder)) {
                        for (AudioFileInfo& f : cp.files) {
                            // The path has to be copied here, before the record is moved from on
                            // the next line.
                            run->fromCheckpoint.insert(f.path);
                            // Unlike try_emplace above, this replaces, so the checkpoint's record
                            // wins over the index's for the same path.
                            run->reuse.insert_or_assign(f.path, std::move(f));
                        }
                    }
                }
            }

            // Sized before the workers start, because growing the vector while they write would
            // move their slots.
            run->results.resize(n);
            run->done.reset(new std::atomic<bool>[n]);
            // Before C++20 a new array of atomics starts uninitialised, so each flag is set
            // explicitly.
            for (int32_t i = 0; i < n; i++)
                run->done[i].store(false);

            const int workers = st.ScanWorkerCount(n);
            // Starts the first interval now; left at 0, the very first file could already trigger
            // a checkpoint.
            run->lastCheckpoint.store(Seams::MonoSeconds());
            // Several files go to worker threads while the scan thread waits
            // (task 0 is its own); one worker means the scan thread does it.
            if (workers < 2)
                WorkerLoop(*run);
            else
                ForkJoin((size_t)workers + 1, [&](size_t k) {
                    if (k > 0)
                        WorkerLoop(*run);
                });

            // The workers have ended by now, so the count is final. Fewer than n means scanning
            // was cleared midway.
            const int32_t processed = run->processed.load();
            if (processed < n) {
                if (!run->checkpointPath.empty()) {
                    try {
                        WriteCheckpoint(*run);
                    } catch (...) {
                    }
                }
                char text[256];
                snprintf(text, sizeof(text),
                         stopKeepsIndex ? "Scan stopped after %d of %d files - previous index kept. Rescan to resume."
                                        : "Scan stopped after %d of %d files - library not added. Scan again to resume.",
                         (int)processed, (int)n);
                SetText(st.scanMessage, sizeof(st.scanMessage), text);
            } else {
                st.scanDone.store(n);
                st.scanProgress.store(1.0f);
                lib.scanned = (int64_t)Seams::WallSeconds();
                // Files that couldn't be read have no done flag and are left out; their names are
                // already in unreadableFiles.
                for (int32_t i = 0; i < n; i++)
                    if (run->done[i].load(std::memory_order_acquire))
                        lib.files.push_back(std::move(run->results[i]));
                LibraryState::RegroupLibrary(lib);
                if (!lib.files.empty() && !libPath.empty()) {
                    // Saving comes before the move into pending, which empties lib. The checkpoint
                    // is deleted only once the index is written, so after a failed save the next
                    // scan can still pick up its records.
                    if (SaveLibrary(lib, libPath)) {
                        std::error_code ec;
                        fs::remove(run->checkpointPath, ec);
                    } else {
                        SetText(st.scanMessage, sizeof(st.scanMessage),
                                "Couldn't save the index for " + name + " - the scan is loaded, but not saved");
                    }
                }
                if (!lib.files.empty()) {
                    // pending is shared with the UI thread, which takes finished libraries from
                    // it, so it is touched only under its mutex.
                    std::lock_guard<std::mutex> lock(st.pendingMutex);
                    st.pending.push_back(std::move(lib));
                }
            }
        }
    } catch (...) {
        // Out of memory or a thread that could not start: the library list stays as it was.
        if (st.scanMessage[0] == '\0')
            SetText(st.scanMessage, sizeof(st.scanMessage), "Scan interrupted: out of resources - nothing was changed");
    }
    // The run is freed and the results are handed over before the flag drops, so a scan that ends
    // by itself shows as running until its work is complete.
    run.reset();
    st.scanning.store(false);
    // An idle window draws no frames: the merge and the scan's notes wait
    // for the next one.
    WakeUI();
}

// Raises scanning on the calling thread, before the worker exists, so a second call returns at
// once. The progress fields are reset between the flag and the start, when no scan thread can be
// writing them.
void LibraryState::StartScan(const std::string& folder, bool include, int32_t bus, bool reanalyse)
{
    if (scanning.load())
        return;
    // A stopped scan has its flag cleared before its thread ends, so the old thread is waited for
    // before its fields are used again.
    scanWorker.Join();
    // Named before the flag is raised: a running scan's name counts as taken.
    const std::string name = LibraryNameForFolder(folder);
    {
        // HoldForCasting tests the flag under this same mutex, so either it sees the scan or this
        // call sees the hold; both can't go ahead.
        std::lock_guard<std::mutex> lock(castHoldMutex);
        if (castHolds > 0) {
            heldScans.push_back({folder, include, bus, reanalyse});
            return;
        }
        scanning.store(true);
    }
    scanName = name;
    scanProgress.store(0.0f);
    scanDone.store(0);
    scanTotal.store(0);
    const std::string trimmed = Text::StripTrailingSeparators(folder);
    const size_t cut = trimmed.find_last_of("/\\");
    // "/audio/Foley/" is shown as "Foley". A one-character path such as "/" is kept whole, since
    // nothing would follow the cut.
    const std::string label = (cut == std::string::npos || trimmed.size() == 1) ? trimmed : trimmed.substr(cut + 1);
    SetText(scanFolderLabel, sizeof(scanFolderLabel), label);
    const bool started = scanWorker.Start(
        [this, folder, name = scanName, include, bus, reanalyse, path = LibraryFilePath(scanName)]() {
            ScanThreadMain(this, folder, name, include, bus, reanalyse, path);
        },
        [this] { scanning.store(false); });
    // ScanThreadMain didn't run, so nothing else would lower the flag, and later calls would all
    // return at the top.
    if (!started) {
        SetText(scanMessage, sizeof(scanMessage), "Scan interrupted: couldn't start the scan - nothing was changed");
        scanning.store(false);
    }
}

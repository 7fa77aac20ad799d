#pragma once
// Every library the user has, in one global owned by the UI thread (sfxLib):
// loading at start-up, the lookups from a path or file id to a library record,
// the per-path tag index, library names and palettes, and the publication of
// the users' channel interpretations to the audio readers.
#include "library/KeywordIndex.h"
#include "library/SFXLibrary.h"
#include "platform/Worker.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

// Per-path channel and location facts.
struct TagEntry {
    int32_t channels = 0;
    int32_t layoutClass = -1;
    uint64_t mmGroup = 0;
    int32_t mmRole = -1;
    int32_t interpret = 0;
    int32_t libraryIndex = -1;
    int32_t fileIndex = -1;
};

// Outcome of relinking a library to a new folder.
struct RelinkResult {
    bool ok = false;
    int32_t found = 0;
    int32_t total = 0;
    std::string message;
};

// Whether a file extension (dot included, any letter case) is one the scan takes.
bool IsSupportedAudioExt(const std::string& ext);

namespace LibraryScan {
// Test hook: called by the thread that processed a file, with the processed
// count so far. Null in the program.
extern void (*g_fileProcessed)(int32_t processed);
// Seconds between checkpoint writes.
constexpr double kCheckpointSeconds = 60.0;
// Seconds between checks that the library folders still exist.
constexpr double kFolderCheckSeconds = 5.0;
} // namespace LibraryScan

struct LibraryState {
    struct FingerprintResult {
        std::string libraryName;
        std::string path;
        std::string fileId;
        uint64_t contentHash = 0;
        uint64_t fileSize = 0;
    };

    std::vector<SFXLibrary> libraries;
    KeywordIndex keywordIndex;
    std::unordered_map<std::string, TagEntry> tagIndex;
    bool tagIndexDirty = true;
    mutable std::vector<float> weightDist; // weights of included libraries, ascending
    mutable bool weightDistDirty = true;
    std::atomic<bool> scanning{false};
    std::atomic<float> scanProgress{0.0f};
    std::atomic<float> paletteProgress{-1.0f};
    std::vector<std::pair<std::string, int32_t>> mergedScans;
    std::atomic<int32_t> scanDone{0};
    std::atomic<int32_t> scanTotal{0};
    std::string scanName;
    char scanFolderLabel[128] = {};
    Worker scanWorker{"library scan"}; // stopped by clearing scanning
    int32_t scanThreads = 16;
    std::atomic<bool> fingerprinting{false};
    Worker fpWorker{"fingerprint pass"}; // stopped by clearing fingerprinting
    WorkerQueue<FingerprintResult> fpResults;
    std::vector<std::string> fpSaveList;
    bool fpStarted = false;
    std::mutex pendingMutex;
    std::vector<SFXLibrary> pending;
    std::string dataDir;
    std::vector<std::string> scanQueue;
    std::vector<std::string> scanQueueNames;
    std::vector<std::string> unreadableFiles;
    char scanMessage[256] = {};
    double lastFolderCheck = 0.0;
    // A cast off the UI thread outside a blocking job (the recipe preview)
    // reads the records while the UI thread keeps the library up: while it
    // holds the library no scan starts and neither a finished scan nor a
    // fingerprint lands in the records. The count is guarded by the mutex;
    // scans asked for meanwhile wait in heldScans (UI thread only).
    struct HeldScan {
        std::string folder;
        bool include = true;
        int32_t bus = -1;
        bool reanalyse = false;
    };
    std::mutex castHoldMutex;
    int32_t castHolds = 0;
    std::condition_variable castHoldsGone; // signalled when the count reaches 0
    std::atomic<int32_t> castWaits{0};     // changes waiting in WaitForCasting now
    std::vector<HeldScan> heldScans;

    LibraryState();
    ~LibraryState();
    LibraryState(const LibraryState&) = delete;
    LibraryState& operator=(const LibraryState&) = delete;

    // After a library's file list changed: multichannel sets grouped (or the
    // grouping cleared when switched off) and registered, summary rebuilt.
    static void RegroupLibrary(SFXLibrary& lib);
    // Changes when a library is added or removed or its file count changes;
    // the background checks compare it instead of the lists themselves.
    uint64_t FileCountSignature() const;
    // Rebuilds weightDist (ascending weights of included libraries, NaN last)
    // when marked dirty.
    void EnsureWeightDist() const;
    // Start-up: dataDir from the per-user data folder (created), then LoadAll.
    void Init();
    // Replaces libraries with the library files in dataDir and removes stale
    // scan checkpoints.
    void LoadAll();
    // Clears the scanning and fingerprinting flags and joins both workers.
    void StopWorkers();
    // False, holding nothing, while a scan runs; else the records stay as
    // they are until ReleaseCasting. Any thread.
    bool HoldForCasting();
    void ReleaseCasting();
    bool HeldForCasting();
    // A change of the records from the UI thread (rename, relink, remove, the
    // Library tab's settings) waits here until no cast holds the library, so
    // it never lands under a cast that reads them. Returns at once when none
    // does. Never called on a thread that holds the library itself.
    void WaitForCasting();

    // Scan.
    // Starts scanning folder into a library on scanWorker; nothing while a
    // scan runs. While a cast holds the library the scan waits and starts
    // from the upkeep once the hold ends.
    void StartScan(const std::string& folder, bool include, int32_t bus, bool reanalyse);
    // Workers a scan of fileCount files starts (below 2: the scan thread does the work).
    int ScanWorkerCount(int32_t fileCount) const;

    // Upkeep, once per frame on the UI thread; now = UI clock in seconds.
    void PollPending(double now);
    void StartFingerprintPass();

    // Maintenance from the Library tab.
    bool RenameLibrary(int index, const std::string& newName, std::string& message);
    RelinkResult RelinkLibrary(int index, const std::string& newFolder, bool busy);
    void RemoveLibrary(int index, bool busy);

    // The record of path across all libraries, or null; valid until libraries
    // or that library's files change. A caller that writes through it reports
    // the change (SFXLibrary::RecordChanged).
    AudioFileInfo* FindFileInfo(const std::string& path);
    // Display name of the channel layout of a library file; empty when unknown.
    std::string LayoutNameForPath(const std::string& path);
    // Sets the interpretation of every record with path and saves the changed
    // libraries; true when anything changed.
    bool SetFileInterpret(const std::string& path, int interpretation);
    // Republishes path -> interpretation for the audio readers.
    void RefreshInterpretMap();
    void EnsureTagIndex();
    // Where a library of name is stored: dataDir/name.twlib (empty without dataDir).
    std::string LibraryFilePath(const std::string& name) const;

    // Names.
    static bool EqualsNoCase(const std::string& a, const std::string& b);
    static std::string SanitizeLibraryName(const std::string& name);
    static bool SameFolderPath(const std::string& a, const std::string& b);
    bool LibraryNameTaken(const std::string& name, int exceptIndex);
    std::string UniqueLibraryName(const std::string& base, int exceptIndex);
    std::string UniquePaletteName(const std::string& name);
    std::string LibraryNameForFolder(const std::string& folder);

    // Builds, appends and saves a palette library from paths; its file count,
    // 0 when none of the paths gave a file (nothing is added then).
    int BuildProjectPalette(const std::vector<std::string>& paths, const std::string& projectPath,
                            const std::string& name);
};

constexpr int kMaxLibraryNameBytes = 120;

extern LibraryState sfxLib;

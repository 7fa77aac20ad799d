#pragma once
// One library: a scanned folder or a saved palette, with its analysed files and
// the settings stored in its library file.
#include "library/AudioFileInfo.h"

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

struct SFXLibrary {
    // Lazily built index of files by id and by path; rebuilt when the file list
    // moved or changed size, dropped by whoever edits paths or ids in place.
    struct FileLookup {
        const AudioFileInfo* builtFrom = nullptr;
        size_t builtCount = 0;
        std::unordered_map<std::string, int32_t> byId;
        std::unordered_map<std::string, int32_t> byPath;
    };

    std::string folder;          // empty for a palette
    std::string name;            // unique (ASCII case-insensitive); the library file's stem
    std::vector<AudioFileInfo> files;
    bool include = true;         // takes part in casting and search (not stored)
    int32_t bus = -1;            // -1 = any bus (not stored)
    std::string summary;
    std::string topics;
    std::string layoutSummary;
    int64_t scanned = 0;         // seconds since the epoch, 0 = never
    bool folderMissing = false;
    bool savedPalette = false;
    int32_t paletteInterpret = 0; // default ChannelInterpretation of the files, 0 = none
    bool mmDisableGrouping = false;
    std::vector<std::string> previousNames;
    int32_t fileVersion = 0;     // version read from the library file, 0 = none
    mutable std::shared_ptr<FileLookup> lookup;

    // Change tracking for what is derived from the records (Find's word index).
    // Every writer of records reports here, so a text rewritten in place is
    // seen even when its length and buffer stay the same. Stamps come from one
    // process-wide counter: no two libraries share one unless one is a copy of
    // the other.
    uint64_t listStamp = NewChangeStamp();  // new when the file list is replaced, resized or regrouped
    uint64_t changeStamp = listStamp;       // new on every change
    std::vector<uint32_t> changedRecords;   // records changed in place since listStamp, oldest first

    static uint64_t NewChangeStamp();
    // One record's fields changed in place.
    void RecordChanged(size_t index);
    // The file list was replaced, grew, shrank or was reordered, or records
    // changed in numbers too large to list.
    void FilesChanged();
    // Library settings changed (name, include, bus); records are untouched.
    void SettingsChanged();

    // Index of the record with fileId, else with path; -1 when none. Rebuilds
    // the lookup on demand, so it must not run on one library from two threads.
    int FindFileIndex(const std::string& fileId, const std::string& path) const;
};

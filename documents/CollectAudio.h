#pragma once
// Gathering a session's audio into its project folder on a save: every sound
// file the session uses gets a copy in the folder "Audio" beside the project
// file, and the document names the copy ("Audio/Rain.wav") instead of the
// source. Copies are made at once or by one background copier; what this
// process collected is remembered per source file, so an unchanged file is
// neither copied nor compared again. Copies never overwrite anything: a name
// taken by a different file moves on to "Rain_2.wav", "Rain_3.wav", ...; a
// file of the same content already there is reused.
#include "platform/Worker.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

struct Engine;

// What was collected for one source file, for the life of the process.
struct CollectedAudioMemo {
    std::string name; // the copy's file name in the "Audio" folder
    uint64_t size = 0; // the source's size when it was collected
    std::filesystem::file_time_type modified; // its last-write time then (compared exactly)
};

// The memos by key: the weakly canonical "Audio" folder, '|', and the source
// path as the session stores it. Guarded by CollectedAudioMemoMutex().
std::unordered_map<std::string, CollectedAudioMemo>& CollectedAudioMemos();
std::mutex& CollectedAudioMemoMutex();

// The one background copier. Its mutex guards everything but the atomics and
// is never held during file work or together with the memo mutex.
struct AudioCollector {
    struct Item {
        std::string path;
        std::string fileId; // may be empty
    };
    struct Job {
        std::string audioDir;
        std::string keyPrefix;
        std::vector<Item> items;
    };

    std::mutex mutex;
    std::condition_variable wake; // a job was queued, or stop
    std::condition_variable idle; // a job finished (tests and exit wait on it)
    std::deque<Job> jobs;
    std::set<std::string> pending; // keys queued or being copied
    std::set<std::string> failed;  // keys whose copy failed in this process: never queued again
    bool working = false;          // a job is being copied
    std::vector<std::string> lastFailedPaths; // sources of the last job that were not copied
    Worker worker{"audio collector"};
    std::atomic<bool> stop{false};
    std::atomic<int32_t> completedJobs{0};
    std::string lastCollectedDir; // "Audio" folder of the last finished job

    AudioCollector() = default;
    ~AudioCollector();
    AudioCollector(const AudioCollector&) = delete;
    AudioCollector& operator=(const AudioCollector&) = delete;
};

// Created on first use.
AudioCollector& GetAudioCollector();
// Whether it was created (the per-frame poll does nothing before).
bool AudioCollectorExists();

// Collects the session's source files into projectFolder/"Audio"; returns,
// per source path, the stored path ("Audio/" and the copy's path inside that
// folder). Paths absent from the map keep their stored path: missing
// sources, failed copies and, with inBackground, files left to the
// background copier (the re-save after it finished stores their copies).
std::map<std::string, std::string> CollectAudioFiles(const Engine& engine, const std::string& projectFolder,
                                                      bool inBackground);

// The copier's thread body; returns when stopped.
void AudioCollectorRun();

// UI thread, once per frame: after the copier finished a batch for the open
// project, saves the project again (only without unsaved changes) so the
// document names the new copies; reports files that could not be copied.
void PollAudioCollector();

// Tests: waits until no job is queued or being copied; false after
// timeoutMs.
bool WaitAudioCollectorIdle(int timeoutMs);
// Tests: forgets the memos and the failed keys.
void ForgetCollectedAudioForTest();

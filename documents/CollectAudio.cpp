/*
 * Copies the audio files a session refers to into the project's "Audio" folder and reports the
 * path to store for each. CollectAudioFiles settles a source from its memo, from its place inside
 * the folder, or by a copy made directly or queued for AudioCollectorRun on the worker thread.
 * Both routes choose names, copy, and record results through the same helpers. A background copy
 * reaches the document in a second pass: the finished job raises completedJobs, PollAudioCollector
 * notices and saves again, and that save finds the memos. Queue state and memos have separate
 * mutexes, taken one at a time.
 */
#include "documents/CollectAudio.h"

#include "documents/ProjectSave.h"
#include "model/Engine.h"
#include "model/FileResolver.h"
#include "model/MainWindowHooks.h"
#include "model/UIState.h"
#include "platform/Files.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <stdio.h>
#include <system_error>
#include <unistd.h>

namespace fs = std::filesystem;

static constexpr size_t kCopyBuffer = 4194304; // 4 MiB
static constexpr const char* kTempSuffix = ".twcopy";

// The returned reference is to the shared map itself, used by the saving thread and the copier, so
// callers hold CollectedAudioMemoMutex() for as long as they use it or an iterator into it.
std::unordered_map<std::string, CollectedAudioMemo>& CollectedAudioMemos()
{
    static std::unordered_map<std::string, CollectedAudioMemo> s_memos;
    return s_memos;
}

std::mutex& CollectedAudioMemoMutex()
{
    static std::mutex s_mutex;
    return s_mutex;
}

// Kept apart from the collector so that AudioCollectorExists can ask without constructing it,
// which calling GetAudioCollector would do.
static std::atomic<AudioCollector*> g_collectorCreated{nullptr};

AudioCollector& GetAudioCollector()
{
    static AudioCollector s_collector;
    g_collectorCreated.store(&s_collector, std::memory_order_release);
    return s_collector;
}

bool AudioCollectorExists()
{
    return g_collectorCreated.load(std::memory_order_acquire) != nullptr;
}

// stop is raised under the mutex so that the copier, between testing its wait condition and
// falling asleep, cannot miss it. Both conditions are then notified and the worker stopped while
// the queue, sets and conditions it uses still exist.
AudioCollector::~AudioCollector()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        stop.store(true);
    }
    wake.notify_all();
    idle.notify_all();
    worker.Stop();
    g_collectorCreated.store(nullptr, std::memory_order_release);
}

// [SECTION] the shared steps

// The source's size and last-write time; false when either cannot be read.
static bool SourceStamp(const std::string& path, uint64_t& size, fs::file_time_type& modified)
{
    // Two error codes, because a successful second call would clear the failure of the first.
    std::error_code ec, ec2;
    size = fs::file_size(path, ec);
    modified = fs::last_write_time(path, ec2);
    return !ec && !ec2;
}

// Stamps the source before taking the lock, so no file access happens under the memo mutex. A
// source that cannot be stamped leaves no memo, and a later save examines it afresh.
static void RememberCopy(const std::string& key, const std::string& source, const std::string& name)
{
    uint64_t size = 0;
    fs::file_time_type modified;
    if (!SourceStamp(source, size, modified))
        return;
    std::lock_guard<std::mutex> lock(CollectedAudioMemoMutex());
    CollectedAudioMemos()[key] = CollectedAudioMemo{name, size, modified};
}

// Makes the copy known to the file resolver under the id the session already uses for the source.
// A source without an id is left unregistered.
static void RegisterCopy(const std::string& fileId, const fs::path& copy)
{
    if (fileId.empty())
        return;
    FileRef ref;
    ref.id = fileId;
    ref.path = copy.string();
    GetFileResolver().RegisterKnown(ref);
}

// The longest copy name the folder takes: its file-name limit less the
// temporary suffix the copy is written under first.
static size_t CopyNameLimit(const fs::path& audioDir)
{
    // pathconf gives -1 both on error and where there is no limit; either way, and for values
    // above 4096, 255 is used. Less the 7 bytes of the suffix, that leaves 248 for the copy's
    // name.
    long max = pathconf(audioDir.c_str(), _PC_NAME_MAX);
    if (max <= 0 || max > 4096)
        max = 255;
    return (size_t)max - strlen(kTempSuffix);
}

// stem + suffix + ext in at most limit bytes. The stem gives way, cut before
// a UTF-8 character it would split; an extension too long to leave room is
// treated as part of the stem.
static std::string FitCopyName(std::string stem, std::string ext, const std::string& suffix, size_t limit)
{
    if (suffix.size() + ext.size() >= limit) {
        stem += ext;
        ext.clear();
    }
    // With a limit of 248, suffix "_2" and extension ".wav", the stem may take 242 bytes.
    const size_t room = limit > suffix.size() + ext.size() ? limit - suffix.size() - ext.size() : 0;
    if (stem.size() > room) {
        size_t cut = room;
        // Bytes of the form 10xxxxxx continue a character, so the cut moves back to its first byte
        // and drops it whole. With room for 5 bytes and a two-byte character at offsets 4 and 5,
        // the cut goes from 5 to 4.
        while (cut > 0 && ((unsigned char)stem[cut] & 0xC0) == 0x80)
            cut--;
        stem.resize(cut);
    }
    return stem + suffix + ext;
}

// How many names one source may try before it counts as failed.
static constexpr int kMaxCopyNameTries = 10000;

// Picks the copy's name in the "Audio" folder: the source's own name, else
// name_2, name_3, ..., each shortened to the folder's name limit. A name
// that is taken (claimed in this pass, or held by a different file) moves
// on; a file there with the source's content is reused (needCopy false).
// Nothing that is there is ever overwritten. Empty when no name was free
// within the bound, or when stop was raised.
static std::string ChooseCopyName(const std::string& source, const fs::path& audioDir,
                                  const std::set<std::string>& taken, bool& needCopy,
                                  const std::atomic<bool>* stop = nullptr, const std::atomic<bool>* cancel = nullptr)
{
    const fs::path src(source);
    const std::string stem = src.stem().string();
    const std::string ext = src.extension().string();
    const size_t limit = CopyNameLimit(audioDir);
    // The source is fingerprinted at most once, and only when a regular file already holds a
    // candidate name; a source whose first name is free is not read here.
    bool haveSourcePrint = false, sourceReadable = false;
    uint64_t sourceHash = 0, sourceSize = 0;
    std::string candidate = FitCopyName(stem, ext, std::string(), limit);
    // The counter belongs to the next candidate: the first round tries the plain name and then
    // builds "_2". The 10000 rounds thus end with a try of "_10000".
    for (int counter = 2; counter <= kMaxCopyNameTries + 1; counter++) {
        if ((stop && stop->load()) || (cancel && cancel->load()))
            return std::string();
        if (!candidate.empty() && !taken.count(candidate)) {
            std::error_code ec;
            // symlink_status looks at the entry itself, so a dangling link counts as a taken name.
            // Links, folders and entries whose state cannot be read are neither free nor reusable,
            // and the search moves on.
            const fs::file_status st = fs::symlink_status(audioDir / candidate, ec);
            if (st.type() == fs::file_type::not_found) {
                needCopy = true;
                return candidate;
            }
            if (st.type() == fs::file_type::regular) {
                if (!haveSourcePrint) {
                    sourceReadable = ComputeFileFingerprint(source, sourceHash, sourceSize);
                    haveSourcePrint = true;
                }
                uint64_t hash = 0, size = 0;
                if (sourceReadable && ComputeFileFingerprint((audioDir / candidate).string(), hash, size) &&
                    hash == sourceHash && size == sourceSize) {
                    needCopy = false;
                    return candidate;
                }
            }
        }
        candidate = FitCopyName(stem, ext, "_" + std::to_string(counter), limit);
    }
    return std::string();
}

// Streams source into dest through dest + ".twcopy", which is then moved to
// dest only when dest is still free. On any failure the temporary file goes,
// dest is untouched and error says why. stop, when given, abandons the copy.
static bool CopyThroughTemp(const std::string& source, const fs::path& dest, const std::atomic<bool>* stop,
                            const std::atomic<bool>* cancel, std::string& error)
{
    const std::string temp = dest.string() + kTempSuffix;
    std::error_code ec;
    fs::remove(temp, ec); // a leftover of an earlier run (a link is removed, not followed)
    FILE* in = fopen(source.c_str(), "rb");
    // O_EXCL and O_NOFOLLOW make the open fail if anything has appeared at the temporary name
    // since the removal above, instead of writing into it.
    const int outFd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    FILE* out = outFd >= 0 ? fdopen(outFd, "wb") : nullptr;
    if (!in || !out) {
        error = strerror(errno);
        if (in)
            fclose(in);
        if (out)
            fclose(out);
        else if (outFd >= 0)
            close(outFd);
        // Only a temporary file this call created is removed; a failed open made none.
        if (outFd >= 0)
            fs::remove(temp, ec);
        return false;
    }
    std::unique_ptr<char[]> buffer(new char[kCopyBuffer]());
    bool ok = true;
    for (;;) {
        // Tested once per buffer, so a stop waits for at most one 4 MiB read and write.
        if ((stop && stop->load()) || (cancel && cancel->load())) {
            error = "stopped";
            ok = false;
            break;
        }
        const size_t got = fread(buffer.get(), 1, kCopyBuffer, in);
        if (got > 0 && fwrite(buffer.get(), 1, got, out) != got) {
            error = strerror(errno);
            ok = false;
            break;
        }
        // A short read means the end or an error, and ferror tells which. A 10 MiB file ends on
        // its third read, of 2 MiB; one of exactly 8 MiB ends on a third read of 0 bytes.
        if (got < kCopyBuffer) {
            if (ferror(in)) {
                error = strerror(errno);
                ok = false;
            }
            break;
        }
    }
    fclose(in);
    // A full disk can show only when the buffered tail is written.
    if (fclose(out) != 0 && ok) {
        error = strerror(errno);
        ok = false;
    }
    // The temporary file lies in the same folder as dest, so this is a move within one filesystem
    // and dest appears only with its full content. RENAME_NOREPLACE makes the kernel refuse if
    // another file took the name during the copy.
    if (ok && renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, dest.c_str(), RENAME_NOREPLACE) != 0) {
        // Filesystems without the no-replace move: dest was free when the name
        // was chosen.
        if (errno == EINVAL && !fs::exists(fs::symlink_status(dest, ec)) && rename(temp.c_str(), dest.c_str()) == 0) {
        } else {
            error = strerror(errno);
            ok = false;
        }
    }
    if (!ok)
        fs::remove(temp, ec);
    return ok;
}

// [SECTION] gathering

// Every (path, file id) the session references, each path once, in byte
// order; a later id for a path replaces an earlier one.
static std::map<std::string, std::string> GatherSources(const Engine& engine)
{
    // The byte order decides who gets the plain name: of new sources "/a/Rain.wav" and
    // "/b/Rain.wav" with different content, the first is considered for "Rain.wav" before the
    // second.
    std::map<std::string, std::string> sources;
    auto add = [&sources](const std::string& path, const std::string& id) {
        if (path.empty())
            return;
        // The entry is made even without an id, so such a file is still collected; an empty id
        // does not replace one found earlier.
        std::string& slot = sources[path];
        if (!id.empty())
            slot = id;
    };
    // Two readings of a block. With withAlloy, the alloy layers count only in Alloy mode and the
    // scatter sources only in Scatter mode. Without it, used for the blocks kept in preAlloy, the
    // scatter sources count in every mode and the alloy layers are left out.
    auto addBlock = [&add](const ResultBlock& b, bool withAlloy) {
        add(b.filepath, b.fileId);
        if (withAlloy && b.procMode == ProcMode::Alloy) {
            add(b.alloyMid().filepath, b.alloyMid().fileId);
            add(b.alloyHigh().filepath, b.alloyHigh().fileId);
            add(b.alloyEnv().filepath, b.alloyEnv().fileId);
        }
        if (withAlloy ? b.procMode == ProcMode::Scatter : true)
            for (const ScatterSource& s : b.scatterSources())
                add(s.filepath, s.fileId);
    };
    auto addPins = [&add](const SyncEvent& ev) {
        if (ev.pinned && ev.pinnedFile[0])
            add(std::string(ev.pinnedFile, strnlen(ev.pinnedFile, sizeof(ev.pinnedFile))), ev.pinnedFileId);
        // The two lists are matched by index, and the id list may be shorter; a file beyond its
        // end is added with an empty id.
        for (size_t i = 0; i < ev.pinnedFiles.size(); i++)
            add(ev.pinnedFiles[i], i < ev.pinnedFileIds.size() ? ev.pinnedFileIds[i] : std::string());
    };
    for (const ResultBlock& b : engine.results.View())
        addBlock(b, true);
    for (const SyncEvent& ev : engine.events.View()) {
        addPins(ev);
        if (ev.preAlloy)
            for (const ResultBlock& b : *ev.preAlloy)
                addBlock(b, false);
        // Bounced events can hold bounced events in turn. An explicit stack walks them to any
        // depth without recursion, and only their pins are gathered. The pointers stay valid
        // because the session is not changed during the walk.
        std::vector<const SyncEvent*> stack;
        for (const SyncEvent& s : ev.bounceSource)
            stack.push_back(&s);
        while (!stack.empty()) {
            const SyncEvent* s = stack.back();
            stack.pop_back();
            addPins(*s);
            for (const SyncEvent& inner : s->bounceSource)
                stack.push_back(&inner);
        }
    }
    return sources;
}

// [SECTION] collecting

std::map<std::string, std::string> CollectAudioFiles(const Engine& engine, const std::string& projectFolder,
                                                      bool inBackground)
{
    std::map<std::string, std::string> mapped;
    const std::map<std::string, std::string> sources = GatherSources(engine);
    const fs::path audioDir = fs::path(projectFolder) / "Audio";
    std::error_code ec;
    fs::create_directories(audioDir, ec);
    // Canonical, so that different spellings of one project folder lead to the same memo keys.
    const fs::path canonicalDir = fs::weakly_canonical(audioDir, ec);
    const std::string prefix = canonicalDir.string() + "|";

    std::set<std::string> claimed;
    std::vector<AudioCollector::Item> batch;
    for (const auto& [path, fileId] : sources) {
        const std::string key = prefix + path;
        // The memo is copied out so that the file checks below run without the lock.
        std::optional<CollectedAudioMemo> memo;
        {
            std::lock_guard<std::mutex> lock(CollectedAudioMemoMutex());
            auto it = CollectedAudioMemos().find(key);
            if (it != CollectedAudioMemos().end())
                memo = it->second;
        }
        // A memo counts only if no other source in this pass has its name, the source's size and
        // time are unchanged, and the copy is still there. When just the name is claimed, the memo
        // is kept and the source goes on to the steps below.
        if (memo && !claimed.count(memo->name)) {
            uint64_t size = 0;
            fs::file_time_type modified;
            std::error_code ec2;
            if (SourceStamp(path, size, modified) && size == memo->size && modified == memo->modified &&
                fs::is_regular_file(canonicalDir / memo->name, ec2)) {
                mapped[path] = "Audio/" + memo->name;
                claimed.insert(memo->name);
                continue;
            }
            // The memo no longer fits the source or its copy. After an edit to "Rain.wav", for
            // instance, the old copy differs in content, so the source goes on to a new name.
            std::lock_guard<std::mutex> lock(CollectedAudioMemoMutex());
            CollectedAudioMemos().erase(key);
        }
        std::error_code ec3;
        if (!fs::exists(fs::status(path, ec3)))
            continue;
        // A source already in the folder is named where it lies and not copied: "Audio/sub/a.wav"
        // keeps its subfolder in the stored path. Its bare file name is claimed.
        const fs::path source = fs::weakly_canonical(path, ec3);
        if (!ec3 && Files::PathIsInside(source.string(), canonicalDir.string())) {
            const fs::path inside = source.lexically_relative(canonicalDir);
            mapped[path] = "Audio/" + inside.generic_string();
            claimed.insert(inside.filename().string());
            continue;
        }
        if (inBackground) {
            AudioCollector& c = GetAudioCollector();
            std::lock_guard<std::mutex> lock(c.mutex);
            // A key that failed earlier or is still under way is not queued again. In each of
            // these cases the path stays out of the result, so the document keeps the source's own
            // path for now.
            if (!c.failed.count(key) && !c.pending.count(key)) {
                c.pending.insert(key);
                batch.push_back({path, fileId});
            }
            continue;
        }
        bool needCopy = false;
        // No stop flags are passed on this direct route, so it runs to its end on the calling
        // thread.
        const std::string name = ChooseCopyName(path, canonicalDir, claimed, needCopy);
        if (name.empty()) {
            printf("[Project] Failed to collect %s: no free name in the Audio folder\n", path.c_str());
            continue;
        }
        claimed.insert(name);
        std::string error;
        if (needCopy && !CopyThroughTemp(path, canonicalDir / name, nullptr, nullptr, error)) {
            printf("[Project] Failed to collect %s: %s\n", path.c_str(), error.c_str());
            continue;
        }
        mapped[path] = "Audio/" + name;
        RememberCopy(key, path, name);
        RegisterCopy(fileId, canonicalDir / name);
    }

    if (!batch.empty()) {
        AudioCollector& c = GetAudioCollector();
        std::unique_lock<std::mutex> lock(c.mutex);
        // The collector is shutting down and would not take the job, so the keys marked pending
        // above are released.
        if (c.stop.load()) {
            for (const AudioCollector::Item& item : batch)
                c.pending.erase(prefix + item.path);
            return mapped;
        }
        c.jobs.push_back({canonicalDir.string(), prefix, std::move(batch)});
        if (!c.worker.Running()) {
            // Released before Start because the wake callback locks this same mutex, which a
            // thread must not lock twice. The job is already queued, so the new body finds it on
            // its first test.
            lock.unlock();
            // The wake takes the collector's mutex so a waiting body cannot
            // miss it.
            c.worker.Start(AudioCollectorRun, [&c]() {
                { std::lock_guard<std::mutex> l(c.mutex); }
                c.wake.notify_all();
            });
        } else {
            lock.unlock();
        }
        c.wake.notify_one();
    }
    return mapped;
}

// [SECTION] the background copier

void AudioCollectorRun()
{
    AudioCollector& c = GetAudioCollector();
    for (;;) {
        AudioCollector::Job job;
        {
            std::unique_lock<std::mutex> lock(c.mutex);
            c.wake.wait(lock, [&c]() { return c.stop.load() || c.worker.Cancelled() || !c.jobs.empty(); });
            // Stop and cancel win over waiting jobs, which then stay in the queue.
            if (c.stop.load() || c.worker.Cancelled())
                return;
            job = std::move(c.jobs.front());
            c.jobs.pop_front();
            // Set under the same lock that took the job off the queue; otherwise
            // WaitAudioCollectorIdle could see an empty queue and no work while this job is in
            // hand.
            c.working = true;
        }
        const fs::path audioDir(job.audioDir);
        std::error_code ec;
        fs::create_directories(audioDir, ec);
        // Names already recorded for this folder count as taken, so that a second source of the
        // same content gets a copy of its own. CollectAudioFiles lets one source per pass use a
        // memo's name, and a shared copy would be refused to the other.
        std::set<std::string> used;
        {
            std::lock_guard<std::mutex> lock(CollectedAudioMemoMutex());
            for (const auto& [key, memo] : CollectedAudioMemos())
                if (key.compare(0, job.keyPrefix.size(), job.keyPrefix) == 0)
                    used.insert(memo.name);
        }
        std::vector<std::string> failedPaths;
        bool abandoned = false;
        for (size_t i = 0; i < job.items.size(); i++) {
            if (c.stop.load() || c.worker.Cancelled()) {
                abandoned = true;
                // Unfinished items may be queued again by a later save.
                std::lock_guard<std::mutex> lock(c.mutex);
                for (size_t j = i; j < job.items.size(); j++)
                    c.pending.erase(job.keyPrefix + job.items[j].path);
                break;
            }
            const AudioCollector::Item& item = job.items[i];
            const std::string key = job.keyPrefix + item.path;
            bool ok = false;
            std::error_code ec2;
            if (fs::exists(fs::status(item.path, ec2))) {
                bool needCopy = false;
                const std::string name =
                    ChooseCopyName(item.path, audioDir, used, needCopy, &c.stop, &c.worker.cancel);
                // Stands for the case of an empty name; CopyThroughTemp replaces it with its own
                // reason when the copy fails.
                std::string error = "no free name in the Audio folder";
                ok = !name.empty() &&
                     (!needCopy || CopyThroughTemp(item.path, audioDir / name, &c.stop, &c.worker.cancel, error));
                if (ok) {
                    used.insert(name);
                    RememberCopy(key, item.path, name);
                    RegisterCopy(item.fileId, audioDir / name);
                } else if (c.stop.load() || c.worker.Cancelled()) {
                    // Stopped, not failed: the check at the loop's top
                    // leaves this item for a later save.
                    i--;
                    // For the first item the decrement wraps below 0 and the loop's increment
                    // brings it back to 0, which is well defined for size_t.
                    continue;
                } else {
                    printf("[Project] Failed to collect %s: %s\n", item.path.c_str(), error.c_str());
                }
            }
            // A source that no longer exists also lands here, without a line printed.
            if (!ok)
                failedPaths.push_back(item.path);
            // The key leaves pending only after RememberCopy ran, so it still counts as under way
            // until the memo is there. A failed key changes sets under one lock and is never seen
            // in neither.
            std::lock_guard<std::mutex> lock(c.mutex);
            c.pending.erase(key);
            if (!ok)
                c.failed.insert(key);
        }
        {
            std::lock_guard<std::mutex> lock(c.mutex);
            c.working = false;
            // An abandoned job leaves the previous job's folder and failures in place, as the poll
            // is not told of it.
            if (!abandoned) {
                c.lastCollectedDir = job.audioDir;
                c.lastFailedPaths = std::move(failedPaths);
            }
        }
        // Raised after the folder and failures are stored, so a poll that sees the new count also
        // finds the results.
        if (!abandoned)
            c.completedJobs.fetch_add(1);
        c.idle.notify_all();
        if (abandoned)
            return;
    }
}

bool WaitAudioCollectorIdle(int timeoutMs)
{
    AudioCollector& c = GetAudioCollector();
    std::unique_lock<std::mutex> lock(c.mutex);
    // Also ends when the worker is not running, even with jobs still queued, since nothing would
    // then work them off and the wait would only run into its timeout.
    return c.idle.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                           [&c]() { return (c.jobs.empty() && !c.working) || !c.worker.Running(); });
}

// Takes the two mutexes one after the other, never nested. Jobs already queued are not removed.
void ForgetCollectedAudioForTest()
{
    {
        std::lock_guard<std::mutex> lock(CollectedAudioMemoMutex());
        CollectedAudioMemos().clear();
    }
    AudioCollector& c = GetAudioCollector();
    std::lock_guard<std::mutex> lock(c.mutex);
    c.failed.clear();
    c.pending.clear();
}

// [SECTION] the per-frame poll

void PollAudioCollector()
{
    static int32_t s_seen = 0;
    if (!AudioCollectorExists())
        return;
    AudioCollector& c = GetAudioCollector();
    const int32_t done = c.completedJobs.load();
    // s_seen is left alone here, so a batch that finishes during an export or a blocking job, or
    // with no project path, is picked up in a later frame.
    if (done == s_seen || ui.projectPath.empty() || ui.busyRunning.load() || ui.exportRunning)
        return;
    s_seen = done;
    std::string dir;
    std::vector<std::string> failed;
    {
        std::lock_guard<std::mutex> lock(c.mutex);
        dir = c.lastCollectedDir;
        // The swap empties the collector's list, so each failure is reported once.
        failed.swap(c.lastFailedPaths);
    }
    std::error_code ec;
    const fs::path ours = fs::path(ui.projectPath).parent_path() / "Audio";
    // Compares the folders on disk and not their spelling, as the collector's path is canonical
    // and the project's may not be. A batch for a project other than the open one ends here
    // without a note or a save.
    if (!fs::equivalent(dir, ours, ec) || ec)
        return;
    if (!failed.empty()) {
        std::string detail;
        // The detail lists at most 20 paths: 23 failures give 20 lines and "… and 3 more".
        for (size_t i = 0; i < failed.size() && i < 20; i++)
            detail += (i ? "\n" : "") + failed[i];
        if (failed.size() > 20)
            detail += "\n… and " + std::to_string(failed.size() - 20) + " more";
        PostNote(std::to_string(failed.size()) + (failed.size() == 1 ? " sound was" : " sounds were") +
                     " not copied into the project - the project keeps their original paths",
                 NoteKind::Attention, "collect-audio", detail);
    }
    // Saving now would also store edits the user has not saved. With such edits the document waits
    // for the next save, and the memos are kept until then.
    if (!ui.projectModified)
        DoSaveProject(ui.projectPath);
}

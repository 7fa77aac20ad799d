/*
 * Lists a folder on a pooled worker thread and passes the entries to the UI thread through a job
 * guarded by a mutex. Start makes the job and gives it to an idle worker. ListJob finds out what
 * the path is, hands entries over in batches and finally publishes one sorted list. Update, called
 * by the UI, moves what has arrived into the public fields. Cancelling raises a flag and drops the
 * UI's reference, while the worker's own reference keeps the job alive until its run ends.
 */
#include "platform/FolderListing.h"

#include "platform/Window.h"
#include "platform/Worker.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

// path and showHidden are set before the worker starts and only read afterwards, so they need no
// lock.
struct FolderListing::Job {
    std::string path;
    bool showHidden = false;
    std::atomic<bool> cancel{false};

    std::mutex mutex; // guards everything below
    FolderKind kind = FolderKind::Pending;
    std::vector<FolderEntry> batch;  // arrived since the UI last took them
    std::vector<FolderEntry> sorted; // the whole list, once finished
    bool finished = false;
    std::string message;
};

namespace {

// Workers are made on demand and kept: one that hangs on a dead folder stays
// busy while the others serve the next folders.
std::vector<std::unique_ptr<Worker>>& Pool()
{
    // Held by pointer so a Worker keeps its address when the vector grows: running bodies hold a
    // raw Worker*, and nothing here removes one.
    static std::vector<std::unique_ptr<Worker>> s_pool;
    return s_pool;
}

Worker* IdleWorker()
{
    for (auto& w : Pool())
        if (!w->Running())
            return w.get();
    Pool().push_back(std::make_unique<Worker>("folder listing"));
    return Pool().back().get();
}

// How often a running listing hands its entries over and wakes the UI.
constexpr size_t kBatchEntries = 2048;
constexpr auto kBatchInterval = std::chrono::milliseconds(30);

// Sets kind, message and finished under one lock, so Update cannot see finished together with an
// old kind or message.
void Finish(FolderListing::Job& job, FolderKind kind, const std::string& message)
{
    std::lock_guard<std::mutex> lock(job.mutex);
    job.kind = kind;
    job.message = message;
    job.finished = true;
}

// Runs on the worker. The lock is taken just for short hand-overs, never around a file-system
// call, so a hanging folder cannot block Update.
void ListJob(FolderListing::Job& job, const Worker& worker)
{
    auto stopped = [&]() { return job.cancel.load(std::memory_order_relaxed) || worker.Cancelled(); };
    struct stat st;
    if (stat(job.path.c_str(), &st) != 0) {
        const int err = errno;
        // ENOTDIR means a parent in the path is not a folder, as in "a.txt/b", so it counts as
        // missing too.
        Finish(job, err == ENOENT || err == ENOTDIR ? FolderKind::Missing : FolderKind::Error, strerror(err));
        return;
    }
    if (!S_ISDIR(st.st_mode)) {
        Finish(job, FolderKind::File, "");
        return;
    }
    {
        std::lock_guard<std::mutex> lock(job.mutex);
        job.kind = FolderKind::Folder;
    }
    Window::Wake();
    // O_DIRECTORY makes the open fail if the path stopped being a folder after the stat. Once
    // fdopendir succeeds, dir owns fd and closedir closes both.
    const int fd = open(job.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* dir = fd >= 0 ? fdopendir(fd) : nullptr;
    if (!dir) {
        // Saved before close, which may overwrite errno.
        const int err = errno;
        if (fd >= 0)
            close(fd);
        Finish(job, FolderKind::Error, strerror(err));
        Window::Wake();
        return;
    }
    // Keeps every entry for the final sort, while pending holds just those not yet handed over.
    std::vector<FolderEntry> all;
    std::vector<FolderEntry> pending;
    auto lastHandOver = std::chrono::steady_clock::now();
    while (!stopped()) {
        errno = 0;
        const dirent* d = readdir(dir);
        if (!d)
            break;
        const char* name = d->d_name;
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
            continue;
        FolderEntry e;
        e.name = name;
        e.hidden = name[0] == '.';
        if (e.hidden && !job.showHidden)
            continue;
        // Links are followed: a link to a folder is a folder to open.
        struct stat es;
        if (fstatat(dirfd(dir), name, &es, 0) == 0) {
            e.isDir = S_ISDIR(es.st_mode);
            e.size = e.isDir ? -1 : (int64_t)es.st_size;
            e.mtime = (int64_t)es.st_mtime;
        } else {
            // Reached for a dangling link, for example: size stays -1 and mtime 0, and only the
            // type from the directory entry is used.
            e.isDir = d->d_type == DT_DIR;
        }
        pending.push_back(e);
        all.push_back(std::move(e));
        const auto now = std::chrono::steady_clock::now();
        // Checked only when an entry arrives: the 2048th pending one triggers a hand-over, as does
        // the first to come 30 ms or more after the last.
        if (pending.size() >= kBatchEntries || now - lastHandOver >= kBatchInterval) {
            {
                std::lock_guard<std::mutex> lock(job.mutex);
                for (FolderEntry& p : pending)
                    job.batch.push_back(std::move(p));
            }
            pending.clear();
            lastHandOver = now;
            Window::Wake();
        }
    }
    closedir(dir);
    if (stopped())
        return;
    // Sorted before taking the lock, so Update does not wait for a long sort.
    SortEntries(all);
    {
        std::lock_guard<std::mutex> lock(job.mutex);
        // The sorted list already holds these entries, and also those still in pending.
        job.batch.clear();
        job.sorted = std::move(all);
        job.finished = true;
    }
    Window::Wake();
}

// Returns -1, 0 or 1. "Take 2" against "Take 10": the digit runs have lengths 1 and 2, so the
// first is smaller. Runs are never converted to numbers, so long ones cannot overflow. "a01" and
// "a1" tie by value and the plain comparison at the end puts "a01" first.
int CompareNatural(const std::string& a, const std::string& b)
{
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        const unsigned char ca = (unsigned char)a[i], cb = (unsigned char)b[j];
        const bool da = ca >= '0' && ca <= '9', db = cb >= '0' && cb <= '9';
        if (da && db) {
            // Compare the runs of digits by value: skip leading zeros, then
            // the longer run is larger, then the first differing digit.
            size_t ia = i, jb = j;
            while (ia < a.size() && a[ia] == '0')
                ia++;
            while (jb < b.size() && b[jb] == '0')
                jb++;
            size_t ea = ia, eb = jb;
            while (ea < a.size() && a[ea] >= '0' && a[ea] <= '9')
                ea++;
            while (eb < b.size() && b[eb] >= '0' && b[eb] <= '9')
                eb++;
            if (ea - ia != eb - jb)
                return ea - ia < eb - jb ? -1 : 1;
            for (size_t k = 0; k < ea - ia; k++)
                if (a[ia + k] != b[jb + k])
                    return a[ia + k] < b[jb + k] ? -1 : 1;
            i = ea;
            j = eb;
            continue;
        }
        // Only ASCII letters are folded; other bytes compare by their unsigned value.
        const unsigned char la = (ca >= 'A' && ca <= 'Z') ? ca + 32 : ca;
        const unsigned char lb = (cb >= 'A' && cb <= 'Z') ? cb + 32 : cb;
        if (la != lb)
            return la < lb ? -1 : 1;
        i++;
        j++;
    }
    // One name ran out first and is the smaller: "Take" comes before "Take 2".
    if (i < a.size() || j < b.size())
        return i < a.size() ? 1 : -1;
    // Equal but for case or leading zeros: a stable, total order all the same.
    return a < b ? -1 : (b < a ? 1 : 0);
}

} // namespace

bool NaturalLess(const std::string& a, const std::string& b) { return CompareNatural(a, b) < 0; }

void SortEntries(std::vector<FolderEntry>& entries)
{
    std::sort(entries.begin(), entries.end(), [](const FolderEntry& x, const FolderEntry& y) {
        if (x.isDir != y.isDir)
            return x.isDir;
        return CompareNatural(x.name, y.name) < 0;
    });
}

int FolderListingWorkersForTests() { return (int)Pool().size(); }

FolderListing::FolderListing() = default;

FolderListing::~FolderListing() { Cancel(); }

void FolderListing::Start(const std::string& folder, bool showHidden)
{
    Cancel();
    path = folder;
    kind = FolderKind::Pending;
    entries.clear();
    complete = false;
    message.clear();
    auto j = std::make_shared<Job>();
    j->path = folder;
    j->showHidden = showHidden;
    job = j;
    Worker* w = IdleWorker();
    // The job is shared with the body, so the UI may drop it at any time.
    if (!w->Start([j, w]() { ListJob(*j, *w); })) {
        // Reported through the fields at once, since with no job left Update has nothing to
        // deliver.
        kind = FolderKind::Error;
        message = "no thread could be started to read it";
        complete = true;
        job.reset();
    }
}

// Does not wait for the worker, so one stuck in the kernel cannot stall the UI. Batches not yet
// taken are lost with the job.
void FolderListing::Cancel()
{
    if (job)
        job->cancel.store(true, std::memory_order_relaxed);
    job.reset();
}

void FolderListing::Reset()
{
    Cancel();
    path.clear();
    kind = FolderKind::Pending;
    entries.clear();
    complete = false;
    message.clear();
}

bool FolderListing::Update()
{
    // Held here: the job may be let go below while its lock is held.
    const std::shared_ptr<Job> j = job;
    if (!j)
        return false;
    std::lock_guard<std::mutex> lock(j->mutex);
    bool changed = j->kind != kind;
    kind = j->kind;
    if (!j->batch.empty()) {
        for (FolderEntry& e : j->batch)
            entries.push_back(std::move(e));
        j->batch.clear();
        changed = true;
    }
    if (j->finished) {
        // Replaces the batches gathered so far instead of adding to them, so no entry shows twice.
        if (kind == FolderKind::Folder)
            entries = std::move(j->sorted);
        message = j->message;
        complete = true;
        changed = true;
        job.reset();
    }
    return changed;
}

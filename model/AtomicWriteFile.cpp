#include "model/AtomicWriteFile.h"

#include "platform/Files.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <thread>
#include <unistd.h>

namespace AtomicWrite {
bool (*g_stepHook)(Step step, const std::string& tempPath) = nullptr;
}

static std::atomic<uint32_t> g_tempCounter{0};

static bool InjectedFailure(AtomicWrite::Step step, const std::string& tempPath)
{
    return AtomicWrite::g_stepHook && AtomicWrite::g_stepHook(step, tempPath);
}

std::string UniqueTempPath(const std::string& path)
{
    unsigned thread = (unsigned)(std::hash<std::thread::id>()(std::this_thread::get_id()) & 0xFFFF);
    uint32_t n = g_tempCounter.fetch_add(1, std::memory_order_relaxed);
    // The process id keeps two running instances apart; the counter keeps calls apart.
    return path + ".tmp" + std::to_string((long)getpid()) + "_" + std::to_string(thread) + "_" +
           std::to_string(n);
}

// fsync that counts "not supported here" as done: only a real write-back
// failure means the data may not be on the disk.
static bool SyncOrUnsupported(int fd)
{
    if (Files::SyncFd(fd))
        return true;
    return errno == EINVAL || errno == ENOTSUP;
}

static bool FinishRename(const std::string& tempPath, const std::string& path)
{
    if (InjectedFailure(AtomicWrite::Step::Rename, tempPath) || rename(tempPath.c_str(), path.c_str()) != 0) {
        unlink(tempPath.c_str());
        return false;
    }
    // The new name is in place; a folder that cannot be flushed only weakens
    // crash safety, so it does not turn the write into a failure.
    if (!InjectedFailure(AtomicWrite::Step::SyncDir, tempPath))
        Files::SyncDir(Files::DirName(path));
    return true;
}

bool AtomicFinalize(const std::string& tempPath, const std::string& path)
{
    int fd = open(tempPath.c_str(), O_RDWR | O_CLOEXEC);
    if (fd >= 0) {
        bool synced = !InjectedFailure(AtomicWrite::Step::SyncFile, tempPath) && SyncOrUnsupported(fd);
        close(fd);
        if (!synced) {
            unlink(tempPath.c_str());
            return false;
        }
    }
    return FinishRename(tempPath, path);
}

static bool WriteAll(int fd, const char* p, size_t n)
{
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += w;
        n -= (size_t)w;
    }
    return true;
}

bool AtomicWriteFile(const std::string& path, std::string_view text)
{
    if (path.empty())
        return false;
    std::string tempPath;
    int fd = -1;
    // O_EXCL never reuses a name; a leftover from a crashed run with the same
    // process id just moves on to the next counter value.
    for (int attempt = 0; attempt < 16 && fd < 0; attempt++) {
        tempPath = UniqueTempPath(path);
        if (InjectedFailure(AtomicWrite::Step::Open, tempPath))
            return false;
        fd = open(tempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST)
            return false;
    }
    if (fd < 0)
        return false;
    bool ok = !InjectedFailure(AtomicWrite::Step::Write, tempPath) && WriteAll(fd, text.data(), text.size());
    ok = ok && !InjectedFailure(AtomicWrite::Step::SyncFile, tempPath) && SyncOrUnsupported(fd);
    if (close(fd) != 0)
        ok = false;
    if (!ok) {
        unlink(tempPath.c_str());
        return false;
    }
    return FinishRename(tempPath, path);
}

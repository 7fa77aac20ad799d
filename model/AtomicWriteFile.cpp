#include "model/AtomicWriteFile.h"

#include "platform/FileOps.h"
#include "platform/Files.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <thread>
#include <unistd.h>

static std::atomic<uint32_t> g_tempCounter{0};

std::string UniqueTempPath(const std::string& path)
{
    unsigned thread = (unsigned)(std::hash<std::thread::id>()(std::this_thread::get_id()) & 0xFFFF);
    uint32_t n = g_tempCounter.fetch_add(1, std::memory_order_relaxed);
    // The process id keeps two running instances apart; the counter keeps calls apart.
    return path + ".tmp" + std::to_string((long)getpid()) + "_" + std::to_string(thread) + "_" +
           std::to_string(n);
}

static bool FinishRename(const std::string& tempPath, const std::string& path)
{
    if (!FileOps::Rename(tempPath, path)) {
        ::unlink(tempPath.c_str());
        return false;
    }
    // The new name is in place; a folder that cannot be flushed only weakens
    // crash safety, so it does not turn the write into a failure.
    FileOps::SyncDir(Files::DirName(path));
    return true;
}

bool AtomicFinalize(const std::string& tempPath, const std::string& path)
{
    FileOps::File f;
    if (FileOps::Open(f, tempPath, O_RDWR)) {
        bool synced = FileOps::Sync(f);
        FileOps::Close(f);
        if (!synced) {
            ::unlink(tempPath.c_str());
            return false;
        }
    }
    return FinishRename(tempPath, path);
}

bool AtomicWriteFile(const std::string& path, std::string_view text)
{
    if (path.empty())
        return false;
    FileOps::File f;
    // O_EXCL never reuses a name; a leftover from a crashed run with the same
    // process id just moves on to the next counter value.
    for (int attempt = 0; attempt < 16 && !f.IsOpen(); attempt++) {
        if (!FileOps::Open(f, UniqueTempPath(path), O_WRONLY | O_CREAT | O_EXCL, 0666) && errno != EEXIST)
            return false;
    }
    if (!f.IsOpen())
        return false;
    const std::string tempPath = f.path;
    bool ok = FileOps::Write(f, text.data(), text.size());
    ok = ok && FileOps::Sync(f);
    if (!FileOps::Close(f))
        ok = false;
    if (!ok) {
        ::unlink(tempPath.c_str());
        return false;
    }
    return FinishRename(tempPath, path);
}

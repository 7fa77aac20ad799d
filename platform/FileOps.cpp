/*
 * Runs the system calls behind a test seam: an operation first passes its kind and path to
 * FileOpsFault, and a hit makes it fail with errno set. A File carries its descriptor and path
 * from Open through the reads, writes and syncs to Close, which resets the descriptor so that a
 * second Close does nothing. StartWriteBack bypasses the seam, and Close still releases the
 * descriptor when a fault is injected. The hooks are plain globals without a lock, so set them
 * before other threads use these functions.
 */
#include "platform/FileOps.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace FileOps {

static constexpr size_t kWriteChunk = 1 << 20;

bool (*g_faultHook)(Op op, const std::string& path) = nullptr;
bool (*g_freeBytesHook)(const std::string& dir, uint64_t* bytes) = nullptr;

static bool FileOpsFault(Op op, const std::string& path)
{
    if (!g_faultHook || !g_faultHook(op, path))
        return false;
    errno = op == Op::Write ? ENOSPC : EIO;
    return true;
}

bool Open(File& f, const std::string& path, int flags, int mode)
{
    // Reset first, so a failed Open leaves f closed. A File that still holds a descriptor must be
    // closed before it is opened again.
    f.fd = -1;
    f.path = path;
    if (path.empty()) {
        errno = ENOENT;
        return false;
    }
    if (FileOpsFault(Op::Open, path))
        return false;
    do {
        f.fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    } while (f.fd < 0 && errno == EINTR);
    return f.fd >= 0;
}

bool Write(File& f, const void* data, size_t n)
{
    // Asked once per Write, not per chunk, so a test counts calls whatever their size.
    if (FileOpsFault(Op::Write, f.path))
        return false;
    // At most 1 MiB a call: from 2 MiB up the page cache takes folios of
    // high order for the file, and finding them costs several times the
    // copy (a 39 MB write: 15 ms in 1 MiB calls, 75 ms in one).
    const char* p = (const char*)data;
    while (n > 0) {
        ssize_t w = ::write(f.fd, p, n < kWriteChunk ? n : kWriteChunk);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // A 2.5 MiB buffer goes out as 1, 1 and 0.5 MiB; a short write just moves the next start.
        // On failure the earlier pieces stay in the file.
        p += w;
        n -= (size_t)w;
    }
    return true;
}

int64_t Read(File& f, void* data, size_t n)
{
    if (FileOpsFault(Op::Read, f.path))
        return -1;
    for (;;) {
        // A short count is returned as it is and 0 means end of file, so a caller that needs all n
        // bytes must loop.
        ssize_t r = ::read(f.fd, data, n);
        if (r < 0 && errno == EINTR) continue;
        return (int64_t)r;
    }
}

int64_t Seek(File& f, int64_t offset, int whence)
{
    if (FileOpsFault(Op::Seek, f.path))
        return -1;
    return (int64_t)::lseek(f.fd, (off_t)offset, whence);
}

bool Sync(File& f)
{
    if (FileOpsFault(Op::Sync, f.path))
        return false;
    if (::fsync(f.fd) == 0)
        return true;
    return errno == EINVAL || errno == ENOTSUP;
}

bool SyncData(File& f)
{
    if (FileOpsFault(Op::Sync, f.path))
        return false;
    if (::fdatasync(f.fd) == 0)
        return true;
    return errno == EINVAL || errno == ENOTSUP;
}

void StartWriteBack(File& f)
{
    // Offset 0 with length 0 covers the whole file to its end.
    if (f.fd >= 0)
        ::sync_file_range(f.fd, 0, 0, SYNC_FILE_RANGE_WRITE);
}

bool Close(File& f)
{
    if (f.fd < 0)
        return true;
    const bool fault = FileOpsFault(Op::Close, f.path);
    // Linux releases the descriptor even when close reports an error, so it is
    // never retried.
    const bool ok = ::close(f.fd) == 0;
    f.fd = -1;
    if (fault) {
        // Set again because the real close ran after the hook and may have changed errno.
        errno = EIO;
        return false;
    }
    return ok;
}

bool Rename(const std::string& from, const std::string& to)
{
    if (FileOpsFault(Op::Rename, from))
        return false;
    return ::rename(from.c_str(), to.c_str()) == 0;
}

bool Unlink(const std::string& path)
{
    if (FileOpsFault(Op::Unlink, path))
        return false;
    return ::unlink(path.c_str()) == 0 || errno == ENOENT;
}

bool MkDir(const std::string& path, int mode)
{
    if (FileOpsFault(Op::MkDir, path))
        return false;
    if (::mkdir(path.c_str(), (mode_t)mode) == 0)
        return true;
    struct stat st;
    // stat follows links, so a link to a folder counts as done, while a plain file of that name is
    // a failure.
    return errno == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool RmDir(const std::string& path)
{
    if (FileOpsFault(Op::RmDir, path))
        return false;
    return ::rmdir(path.c_str()) == 0;
}

bool SyncDir(const std::string& dir)
{
    const std::string d = dir.empty() ? std::string(".") : dir;
    if (FileOpsFault(Op::SyncDir, d))
        return false;
    int fd = ::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = ::fsync(fd) == 0 || errno == EINVAL || errno == ENOTSUP;
    ::close(fd);
    return ok;
}

bool FreeBytes(const std::string& dir, uint64_t* bytes)
{
    const std::string d = dir.empty() ? std::string(".") : dir;
    if (FileOpsFault(Op::FreeSpace, d))
        return false;
    if (g_freeBytesHook)
        return g_freeBytesHook(d, bytes);
    struct statvfs vs;
    if (::statvfs(d.c_str(), &vs) != 0)
        return false;
    // Widened before multiplying so the product cannot wrap in a narrower type: 1000 blocks of
    // 4096 bytes give 4,096,000.
    if (bytes) *bytes = (uint64_t)vs.f_bavail * (uint64_t)vs.f_frsize;
    return true;
}

} // namespace FileOps

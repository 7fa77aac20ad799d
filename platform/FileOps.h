#pragma once
// The file operations that writers of delivered and stored files go through
// (open, read, write, seek, flush, close, rename, unlink, mkdir, rmdir and the
// free-space query), so a test can make any one of them fail at its k-th call.
// Each returns false (or -1) with errno set on failure, as the system call
// would; nothing here prints.
#include <cstddef>
#include <cstdint>
#include <string>

namespace FileOps {

// The first five keep the numbers the atomic writer's steps had.
enum class Op : int32_t { Open = 0, Write, Sync, Rename, SyncDir, Read, Seek, Close, Unlink, MkDir, RmDir, FreeSpace, COUNT };

// An open file and the path it was opened under (for the test seam).
struct File {
    int fd = -1;
    std::string path;
    bool IsOpen() const { return fd >= 0; }
};

// open(2) with O_CLOEXEC added.
bool Open(File& f, const std::string& path, int flags, int mode = 0666);
// Writes all n bytes (EINTR and short writes retried).
bool Write(File& f, const void* data, size_t n);
// Reads up to n bytes; returns the count, or -1.
int64_t Read(File& f, void* data, size_t n);
// lseek(2); returns the new offset, or -1.
int64_t Seek(File& f, int64_t offset, int whence);
// fsync that counts "not supported on this file system" as done: only a real
// write-back failure means the data may not be on the disk.
bool Sync(File& f);
// fdatasync under the same rules and fault point as Sync: the data and what
// reading it back needs (its size, its blocks) are on the disk after it.
bool SyncData(File& f);
// Starts writing the file's changed pages to the disk without waiting for
// them, so that a later SyncData finds them written. A hint only: it cannot
// fail, and the test seam does not see it.
void StartWriteBack(File& f);
// Closes the descriptor whatever happens; false when close reported an error.
bool Close(File& f);
bool Rename(const std::string& from, const std::string& to);
// ENOENT counts as done: the file is gone either way.
bool Unlink(const std::string& path);
// EEXIST of a folder counts as done.
bool MkDir(const std::string& path, int mode = 0777);
bool RmDir(const std::string& path);
// Flushes a folder's entries so renames inside it survive a crash.
bool SyncDir(const std::string& dir);
// Bytes available to the user on the volume of dir (f_bavail x f_frsize).
bool FreeBytes(const std::string& dir, uint64_t* bytes);

// Test seam: called before each operation with the path it works on; returning
// true makes that operation fail as if the system call had (ENOSPC for a
// write, EIO otherwise). nullptr in production.
extern bool (*g_faultHook)(Op op, const std::string& path);
// Test seam for the free-space value: when set it answers FreeBytes.
extern bool (*g_freeBytesHook)(const std::string& dir, uint64_t* bytes);

} // namespace FileOps

#pragma once
// Lock files beside open projects, this installation's identity and the file
// that keeps unsaved untitled work.
//
// A lock is the project path plus ".lock", plain text written in place:
// "pid=<decimal>\ninstall=<16 lower-case hex digits>\n". Readers also accept a
// "host=" line (older locks without an installation id). The untitled-recovery
// file gets a lock of the same text beside it.
//
// The held lock path is `ui.lockFilePath` (the lock this instance wrote last for
// a named project). The UI thread and the autosave worker both write locks, so
// every access goes through `ui.lockFilePathMutex`; the functions here take it.
#include <string>

// What a lock says about the project beside it.
namespace LockClass {
enum : int {
    None = 0,          // no lock, an unreadable one, or this process's own
    Stale = 1,         // its holder is gone, its pid is unusable, or it names nobody
    OtherInstance = 2, // another running process of this installation on this computer
    OtherInstall = 3,  // another installation or another computer
};
} // namespace LockClass

// The LockClass of the lock beside projectPath. A live process counts as the
// holder only when its name (/proc/PID/comm) is this program's: as root the
// liveness probe succeeds for every pid, and pids are reused.
int ClassifyProjectLock(const std::string& projectPath);

// Removes the temporary files that writers of this computer left beside
// projectPath when they died mid-save ("<name>.tmp<pid>_<thread>_<n>", see
// UniqueTempPath), and those of the project's backups and pre-conform
// snapshots in the Backups folder beside it: those whose process is gone. Nothing is removed while
// the project's lock names another computer or installation, whose writer
// cannot be probed, nor files of this process or of a running copy of this
// program. Returns how many were removed.
int RemoveStaleProjectTemps(const std::string& projectPath);

// This installation's id: read once from "install_id" in the application data
// folder, minted and stored there when missing or malformed. Safe from any
// thread; the first call decides for the life of the process.
std::string ThisInstallId();

// This process's untitled-recovery file: "Recovery/Untitled.recovery.twproj" in
// the application data folder, or "Recovery/Untitled-<pid>.recovery.twproj"
// while another running instance holds the shared one. Empty when there is no
// application data folder (nothing is cached then). The first non-empty answer
// holds for the life of the process. Safe from any thread.
std::string GetUntitledRecoveryPath();

// Writes the lock of projectPath and records it as the held lock; a different
// lock held before is deleted first. A lock that cannot be created is skipped
// silently (it is still recorded as held).
void WriteLockFile(const std::string& projectPath);
// Writes the lock of the untitled-recovery file; the held lock is unchanged.
void WriteUntitledRecoveryLock();
// Deletes the untitled-recovery file and its lock.
void RemoveUntitledRecovery();
// Deletes the held lock file and forgets it (new project, opening as untitled,
// quitting).
void ReleaseHeldLock();
// The held lock path, read under its mutex.
std::string HeldLockPath();

// The exact lock text this process writes.
std::string LockFileText();

namespace ProjectLocks {
// Tests only: forgets the cached installation id and recovery path so the next
// call computes them again.
void ForgetCachedForTest();
} // namespace ProjectLocks

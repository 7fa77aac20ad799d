#include "documents/ProjectLocks.h"

#include "documents/ProjectBackups.h"

#include "model/AtomicWriteFile.h"
#include "model/FileResolver.h"
#include "model/UIState.h"
#include "platform/Files.h"
#include "platform/UserDirs.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// [SECTION] process test

// The name the kernel keeps for a process (at most 15 bytes), empty when it
// cannot be read.
static std::string ProcessName(const std::string& procComm)
{
    // /proc files report a size of 0, so read them as a stream.
    char buf[64];
    int fd = open(procComm.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::string();
    ssize_t n = read(fd, buf, sizeof(buf) - 1);
    close(fd);
    if (n <= 0) return std::string();
    std::string name(buf, (size_t)n);
    while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
    return name;
}

static const std::string& OwnProcessName()
{
    static const std::string s_name = ProcessName("/proc/self/comm");
    return s_name;
}

// The stored pid against the running processes. kill() takes a pid_t: a
// stored value outside 1..INT_MAX would wrap to 0 or a negative number, which
// probes a whole process group or every process, so those never reach it.
static int ProcessTest(int64_t pid)
{
    if (pid == (int64_t)getpid()) return LockClass::None;
    if (pid <= 0 || pid > INT_MAX) return LockClass::Stale;
    if (kill((pid_t)pid, 0) != 0 && errno != EPERM) return LockClass::Stale;
    // The pid is taken, but as root the probe succeeds for any process and a
    // crashed holder's pid may have been given to another program since.
    // Another copy of this program carries the same name; a name that cannot
    // be read (a hidden /proc) leaves the probe's answer standing.
    std::string name = ProcessName("/proc/" + std::to_string((long long)pid) + "/comm");
    if (!name.empty() && !OwnProcessName().empty() && name != OwnProcessName()) return LockClass::Stale;
    return LockClass::OtherInstance;
}

// [SECTION] reading a lock

// "pid=" value: leading white space and one sign, then digits up to the first
// non-digit; no digits read 0. Saturates instead of overflowing.
static int64_t ParsePid(const char* s)
{
    while (*s == ' ' || *s == '\t' || *s == '\n' || *s == '\v' || *s == '\f' || *s == '\r') s++;
    bool negative = false;
    if (*s == '+' || *s == '-') negative = (*s++ == '-');
    int64_t v = 0;
    for (; *s >= '0' && *s <= '9'; s++) {
        if (v > (INT64_MAX - 9) / 10) {
            v = INT64_MAX;
            continue;
        }
        v = v * 10 + (*s - '0');
    }
    return negative ? -v : v;
}

static std::string HostName()
{
    char buf[256] = {};
    if (gethostname(buf, sizeof(buf) - 1) != 0) return std::string();
    buf[255] = 0;
    return buf;
}

int ClassifyProjectLock(const std::string& projectPath)
{
    // Only a regular file is read: a FIFO planted at the lock's name would
    // block the open.
    FILE* f = Files::OpenInput(projectPath + ".lock");
    if (!f) return LockClass::None;
    int64_t pid = 0;
    std::string install, host;
    char line[512];
    while (fgets(line, sizeof(line), f)) {
        size_t n = strlen(line);
        while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) line[--n] = 0;
        if (strncmp(line, "pid=", 4) == 0)
            pid = ParsePid(line + 4);
        else if (strncmp(line, "install=", 8) == 0)
            install = line + 8;
        else if (strncmp(line, "host=", 5) == 0)
            host = line + 5;
    }
    fclose(f);
    if (!install.empty()) return install != ThisInstallId() ? LockClass::OtherInstall : ProcessTest(pid);
    if (!host.empty()) return host != HostName() ? LockClass::OtherInstall : ProcessTest(pid);
    return LockClass::Stale;
}

// [SECTION] temporaries of dead writers

// The pid of "<base>.tmp<pid>_<thread>_<n>", or -1 when name is not one.
static int64_t TempWriterPid(const std::string& name, const std::string& base)
{
    const std::string prefix = base + ".tmp";
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) return -1;
    int64_t pid = 0;
    int field = 0;
    bool digits = false;
    for (size_t i = prefix.size(); i < name.size(); i++) {
        const char c = name[i];
        if (c >= '0' && c <= '9') {
            if (field == 0 && pid < INT64_MAX / 10 - 10) pid = pid * 10 + (c - '0');
            digits = true;
        } else if (c == '_' && digits && field < 2) {
            field++;
            digits = false;
        } else {
            return -1;
        }
    }
    return field == 2 && digits ? pid : -1;
}

// The names in dir of temporaries whose writer is gone; ours(name) gives the
// file a temporary of that name was written for, empty when it is none of ours.
template <class Ours>
static std::vector<std::string> DeadWriterTemps(const std::string& dir, Ours&& ours)
{
    std::vector<std::string> gone;
    DIR* d = opendir(dir.empty() ? "." : dir.c_str());
    if (!d) return gone;
    while (dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        const std::string base = ours(name);
        const int64_t pid = base.empty() ? -1 : TempWriterPid(name, base);
        if (pid >= 0 && ProcessTest(pid) == LockClass::Stale) gone.push_back(name);
    }
    closedir(d);
    return gone;
}

static int RemoveDeadWriterTemps(const std::string& dir, const std::vector<std::string>& names)
{
    int removed = 0;
    for (const std::string& name : names) {
        const std::string path = (dir.empty() ? std::string() : dir + "/") + name;
        struct stat st;
        // Only files: a folder or link planted at such a name is left alone.
        if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && unlink(path.c_str()) == 0) {
            printf("[Project] Removed a temporary file left by an interrupted save: %s\n", path.c_str());
            removed++;
        }
    }
    return removed;
}

int RemoveStaleProjectTemps(const std::string& projectPath)
{
    if (projectPath.empty() || ClassifyProjectLock(projectPath) == LockClass::OtherInstall) return 0;
    const std::string dir = Files::DirName(projectPath);
    const std::string base = Files::BaseName(projectPath);
    int removed = RemoveDeadWriterTemps(dir, DeadWriterTemps(dir, [&](const std::string&) { return base; }));

    // The project's backups and pre-conform snapshots are saved the same way
    // into Backups; a snapshot's name changes every minute, so its temporary
    // is never met by a later save of the same name. Only this project's
    // names are taken: another project's writer may live on another computer.
    const std::string backups = (dir.empty() || dir == "." ? std::string() : dir + "/") + "Backups";
    if (Files::BaseName(dir) == "Backups" || !Files::IsDirectory(backups)) return removed;
    std::vector<std::string> slots;
    for (int n = 1; n <= kBackupSlots; n++)
        slots.push_back(Files::BaseName(GetBackupPath(projectPath, n)));
    const std::string snapshot = Files::StemName(projectPath) + ".pre-conform-";
    const auto ours = [&](const std::string& name) {
        const size_t at = name.rfind(".twproj.tmp");
        if (at == std::string::npos) return std::string();
        const std::string saved = name.substr(0, at + 7);
        if (saved.compare(0, snapshot.size(), snapshot) == 0) return saved;
        for (const std::string& slot : slots)
            if (saved == slot) return saved;
        return std::string();
    };
    return removed + RemoveDeadWriterTemps(backups, DeadWriterTemps(backups, ours));
}

// [SECTION] installation id and recovery path

// Both are computed once; the autosave worker may ask first, so the first
// computation is serialised.
static std::mutex s_identityMutex;
static std::string s_installId;
static std::string s_recoveryPath;

static bool IsInstallId(const std::string& s)
{
    if (s.size() != 16) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

static std::string InstallIdLocked()
{
    if (!s_installId.empty()) return s_installId;
    std::string dir = GetAppDataDir();
    if (!dir.empty()) {
        std::string text;
        if (Files::ReadFile(Files::Join(dir, "install_id"), text, 4096)) {
            std::string first = text.substr(0, text.find('\n'));
            if (IsInstallId(first)) s_installId = first;
        }
    }
    if (s_installId.empty()) {
        s_installId = MintFileId();
        // A failed write only means the next start mints another id.
        if (!dir.empty() && Files::MakeDirs(dir)) AtomicWriteFile(Files::Join(dir, "install_id"), s_installId + "\n");
    }
    return s_installId;
}

std::string ThisInstallId()
{
    std::lock_guard<std::mutex> lock(s_identityMutex);
    return InstallIdLocked();
}

std::string GetUntitledRecoveryPath()
{
    // Classifying the shared file's lock asks for the installation id: take
    // the id first so the lock is not needed twice.
    std::string id = ThisInstallId();
    (void)id;
    {
        std::lock_guard<std::mutex> lock(s_identityMutex);
        if (!s_recoveryPath.empty()) return s_recoveryPath;
    }
    std::string dir = GetAppDataDir();
    if (dir.empty()) return std::string();
    std::string folder = Files::Join(dir, "Recovery");
    Files::MakeDirs(folder);
    std::string candidate = Files::Join(folder, "Untitled.recovery.twproj");
    std::string chosen = candidate;
    if (ClassifyProjectLock(candidate) == LockClass::OtherInstance)
        chosen = Files::Join(folder, "Untitled-" + std::to_string((long)getpid()) + ".recovery.twproj");
    std::lock_guard<std::mutex> lock(s_identityMutex);
    // Two first callers may both have looked; the first to get here decides.
    if (s_recoveryPath.empty()) s_recoveryPath = chosen;
    return s_recoveryPath;
}

namespace ProjectLocks {
void ForgetCachedForTest()
{
    std::lock_guard<std::mutex> lock(s_identityMutex);
    s_installId.clear();
    s_recoveryPath.clear();
}
} // namespace ProjectLocks

// [SECTION] writing locks

std::string LockFileText()
{
    char buf[64];
    snprintf(buf, sizeof(buf), "pid=%d\ninstall=%s\n", (int)getpid(), ThisInstallId().c_str());
    return buf;
}

// Written in place: a lock is tiny and is read only for its two lines.
// Non-blocking, so a FIFO planted at the lock's name fails instead of hanging;
// never through a link planted there, which could name any file of the user.
static void WriteLockText(const std::string& lockPath, const std::string& text)
{
    int fd = open(lockPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return;
    const char* p = text.data();
    size_t n = text.size();
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;
        p += w;
        n -= (size_t)w;
    }
    close(fd);
}

void WriteLockFile(const std::string& projectPath)
{
    std::string lockPath = projectPath + ".lock";
    std::string text = LockFileText();
    std::lock_guard<std::mutex> lock(ui.lockFilePathMutex);
    if (!ui.lockFilePath.empty() && ui.lockFilePath != lockPath) unlink(ui.lockFilePath.c_str());
    WriteLockText(lockPath, text);
    ui.lockFilePath = lockPath;
}

void WriteUntitledRecoveryLock()
{
    std::string r = GetUntitledRecoveryPath();
    if (r.empty()) return;
    WriteLockText(r + ".lock", LockFileText());
}

void RemoveUntitledRecovery()
{
    std::string r = GetUntitledRecoveryPath();
    if (r.empty()) return;
    unlink(r.c_str());
    unlink((r + ".lock").c_str());
}

void ReleaseHeldLock()
{
    std::lock_guard<std::mutex> lock(ui.lockFilePathMutex);
    if (!ui.lockFilePath.empty()) unlink(ui.lockFilePath.c_str());
    ui.lockFilePath.clear();
}

std::string HeldLockPath()
{
    std::lock_guard<std::mutex> lock(ui.lockFilePathMutex);
    return ui.lockFilePath;
}

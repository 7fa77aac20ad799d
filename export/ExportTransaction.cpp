// The export transaction: writers' temporaries, the run journal and its log,
// and the recovery that undoes or completes a run a crash interrupted.
//
// Why the bytes never go to a final name directly: a crash or power loss in
// the middle of a delivery must leave the earlier delivery whole or the new
// one whole. So every file is written beside its final name, the earlier
// files stay in place while the run writes, and keeping the run is a short
// sequence of renames written down first in a log in the delivery folder.
#include "export/ExportCleanup.h"
#include "export/ExportRunJournal.h"
#include "export/ExportWriteFailures.h"

#include "documents/PrintLedger.h"
#include "model/AtomicWriteFile.h"
#include "model/TextCodecs.h"
#include "platform/Files.h"
#include "platform/UserDirs.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

ExportCleanup* g_exportCleanup = nullptr;
ExportRunJournal* g_exportRun = nullptr;

static constexpr const char* kExportPartialSuffix = ".tw-partial";
static constexpr const char* kExportLogHeader = "tarnwell-export-journal 1\n";
// Logs are small (a line per file); anything bigger is not ours.
static constexpr uint64_t kExportLogMaxBytes = 64ull << 20;
// Runs that share a folder at once (exports into sibling folders the runs
// create, whose logs live in their common parent) each take a log name of
// their own: the plain one, then ".2" and on.
static constexpr int kExportLogNamesMax = 64;

std::string ExportPartialPath(const std::string& finalPath)
{
    return finalPath + kExportPartialSuffix;
}

std::string ExportCurrentPath(const std::string& finalPath)
{
    const std::string partial = ExportPartialPath(finalPath);
    return Files::IsRegularFile(partial) ? partial : finalPath;
}

// [SECTION] small helpers

// lstat: a dangling link at a final name still counts as something to set aside.
static bool TxPathExists(const std::string& path)
{
    struct stat st;
    return !path.empty() && ::lstat(path.c_str(), &st) == 0;
}

// The log outlives the process, so its paths must not depend on the working folder.
static std::string TxAbsolute(const std::string& path)
{
    if (path.empty() || path[0] == '/')
        return path;
    std::error_code ec;
    std::filesystem::path p = std::filesystem::absolute(path, ec);
    return ec ? path : p.string();
}

static bool TxEndsWith(const std::string& s, const char* suffix)
{
    const size_t n = std::char_traits<char>::length(suffix);
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

static uint64_t TxFnv(const std::string& s)
{
    uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : s) {
        h ^= c;
        h *= 0x100000001b3ull;
    }
    return h;
}

// [SECTION] folders named in the application data folder, so start-up finds them

static std::string TxRegistryDir()
{
    const std::string data = GetAppDataDir();
    return data.empty() ? std::string() : data + "/Deliveries";
}

static std::string TxRegistryFile(const std::string& folder)
{
    const std::string dir = TxRegistryDir();
    if (dir.empty())
        return {};
    char name[32];
    std::snprintf(name, sizeof(name), "%016llx.folder", (unsigned long long)TxFnv(folder));
    return dir + "/" + name;
}

// A run that start-up could not find would leave its temporaries after a
// crash, so a failure here refuses the write. Without a data folder (no HOME)
// only the recovery before the next run into the folder is left.
static bool TxRegisterFolder(const std::string& folder)
{
    const std::string file = TxRegistryFile(folder);
    if (file.empty())
        return true;
    Files::MakeDirs(TxRegistryDir());
    if (AtomicWriteFile(file, folder))
        return true;
    printf("[Export] could not note %s for recovery after a crash\n", folder.c_str());
    return false;
}

static void TxUnregisterFolder(const std::string& folder)
{
    const std::string file = TxRegistryFile(folder);
    if (!file.empty())
        FileOps::Unlink(file);
}

// [SECTION] logs of live runs
//
// A run holds its log locked (flock) from the moment it makes it until it is
// gone. The lock goes with the process, so a log nobody holds is a crash's
// leftover, and one that is held belongs to a run still writing (another
// window, another export beside this one): recovery leaves such a log, its
// files and the folder's temporaries alone.

static std::string TxLogName(int n)
{
    return n == 0 ? std::string(kExportJournalName) : std::string(kExportJournalName) + "." + std::to_string(n + 1);
}

static bool TxIsLogName(const std::string& name)
{
    const size_t base = std::char_traits<char>::length(kExportJournalName);
    if (name.compare(0, base, kExportJournalName) != 0)
        return false;
    if (name.size() == base)
        return true;
    if (name.size() < base + 2 || name[base] != '.')
        return false;
    for (size_t i = base + 1; i < name.size(); i++)
        if (name[i] < '0' || name[i] > '9')
            return false;
    return true;
}

// The logs in folder, by name.
static std::vector<std::string> TxLogsIn(const std::string& folder)
{
    std::vector<std::string> logs;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir)
        return logs;
    while (struct dirent* ent = ::readdir(dir))
        if (TxIsLogName(ent->d_name))
            logs.push_back(folder + "/" + ent->d_name);
    ::closedir(dir);
    std::sort(logs.begin(), logs.end());
    return logs;
}

// Opens the log at path and takes its lock without waiting: the descriptor
// (the caller closes it, which lets the lock go), or -1 with held set when a
// living run holds it, or -1 with held clear when it cannot be opened.
static int TxTakeLog(const std::string& path, bool& held)
{
    held = false;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -1;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        held = errno == EWOULDBLOCK;
        ::close(fd);
        return -1;
    }
    return fd;
}

static bool TxCreateLockedLog(const std::string& folder, FileOps::File& log, std::string& logPath);

// [SECTION] undoing and completing a planned keep

namespace {
// Dropped: a file of the run that the keep removes again (a channel file a
// later writer joined); an earlier file of its name is set aside and removed.
enum class TxKind : char { New = 'N', Replaced = 'R', Unprotected = 'U', Dropped = 'X' };

struct TxEntry {
    TxKind kind = TxKind::New;
    std::string finalPath, tempPath, asidePath;
};

struct TxLog {
    std::vector<std::string> temps, dirs;
    std::vector<TxEntry> entries;
    std::vector<ExportLoggedPrint> prints;
    bool kept = false;
};
} // namespace

// Takes the prints of a run that is undone back out of the ledger.
static bool TxForgetPrints(const std::vector<ExportLoggedPrint>& prints)
{
    bool ok = true;
    for (const ExportLoggedPrint& p : prints)
        ok = LedgerForgetPrint(p.printId, p.createdUTC) && ok;
    return ok;
}

static bool TxIsPrintId(const std::string& id)
{
    return id.size() == 32 && std::all_of(id.begin(), id.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

static bool TxRemoveFolder(const std::string& dir)
{
    if (FileOps::RmDir(dir))
        return true;
    // A folder someone else put files into stays; that is no failure.
    return errno == ENOTEMPTY || errno == EEXIST || errno == ENOENT;
}

// Puts every earlier file back and removes every new file, temporary and
// folder of the run. Each step checks what is on the disk, so running it again
// after a crash in the middle finishes the job. False when something stayed.
static bool TxUndo(const TxLog& log)
{
    bool ok = true;
    for (size_t i = log.entries.size(); i-- > 0;) {
        const TxEntry& e = log.entries[i];
        switch (e.kind) {
        case TxKind::Replaced:
            if (TxPathExists(e.asidePath) && !FileOps::Rename(e.asidePath, e.finalPath)) {
                printf("[Export] Cancel: could not restore %s (kept as %s)\n", e.finalPath.c_str(), e.asidePath.c_str());
                ok = false;
            }
            ok = FileOps::Unlink(e.tempPath) && ok;
            break;
        case TxKind::New:
            // No earlier file: whatever is at the final name came from this run.
            if (TxPathExists(e.tempPath))
                ok = FileOps::Unlink(e.tempPath) && ok;
            else if (TxPathExists(e.finalPath))
                ok = FileOps::Unlink(e.finalPath) && ok;
            break;
        case TxKind::Unprotected:
            ok = FileOps::Unlink(e.tempPath) && ok;
            break;
        case TxKind::Dropped:
            if (!e.asidePath.empty() && TxPathExists(e.asidePath) && !FileOps::Rename(e.asidePath, e.finalPath)) {
                printf("[Export] Cancel: could not restore %s (kept as %s)\n", e.finalPath.c_str(), e.asidePath.c_str());
                ok = false;
            }
            ok = FileOps::Unlink(e.tempPath) && ok;
            break;
        }
    }
    for (const std::string& t : log.temps)
        ok = FileOps::Unlink(t) && ok;
    for (size_t i = log.dirs.size(); i-- > 0;)
        ok = TxRemoveFolder(log.dirs[i]) && ok;
    return ok;
}

// Finishes a keep whose renames were all made: set-aside copies go.
static bool TxComplete(const TxLog& log)
{
    bool ok = true;
    for (const TxEntry& e : log.entries) {
        if (e.kind == TxKind::Dropped) {
            ok = FileOps::Unlink(e.tempPath) && ok;
            if (!e.asidePath.empty() && !FileOps::Unlink(e.asidePath))
                ok = false;
            continue;
        }
        if (TxPathExists(e.tempPath) && !FileOps::Rename(e.tempPath, e.finalPath))
            ok = false;
        if (e.kind == TxKind::Replaced && !FileOps::Unlink(e.asidePath)) {
            printf("[Export] could not remove the replaced %s\n", e.asidePath.c_str());
            ok = false;
        }
    }
    for (const std::string& t : log.temps)
        ok = FileOps::Unlink(t) && ok;
    return ok;
}

static bool TxSyncFolders(const std::vector<TxEntry>& entries)
{
    std::set<std::string> dirs;
    for (const TxEntry& e : entries)
        dirs.insert(Files::DirName(e.finalPath));
    bool ok = true;
    for (const std::string& d : dirs)
        ok = FileOps::SyncDir(d) && ok;
    return ok;
}

// The writers close their temporaries without waiting for the disk (they
// only start the write-back); every file is made durable here, once, before
// any of them is renamed into place, so a crash after a rename never finds a
// final name whose data did not reach the disk. A temporary that is gone is
// left to the rename that follows. False with errno set and the path named
// when one could not be flushed.
static bool TxSyncTemps(const std::vector<std::string>& temps, std::string& failed)
{
    for (const std::string& t : temps) {
        FileOps::File f;
        if (!FileOps::Open(f, t, O_RDONLY | O_NOFOLLOW)) {
            if (errno == ENOENT)
                continue;
            failed = t;
            return false;
        }
        const bool synced = FileOps::SyncData(f);
        const int err = errno;
        const bool closed = FileOps::Close(f);
        if (!synced || !closed) {
            if (!synced)
                errno = err;
            failed = t;
            return false;
        }
    }
    return true;
}

// The failure reason of a flush that failed: the disk-full wording when the
// disk is full.
static std::string TxSyncFailReason(int err, const std::string& temp)
{
    if (err == ENOSPC || err == EDQUOT)
        return DescribeWriteFailure(temp, "disk full");
    return "the delivered files could not be written to the disk";
}

static std::string TxEntryLine(const TxEntry& e)
{
    std::string line = "P\t";
    line += (char)e.kind;
    line += "\t" + TsvEscape(e.finalPath) + "\t" + TsvEscape(e.tempPath) + "\t" + TsvEscape(e.asidePath) + "\n";
    return line;
}

// Only whole lines count: a line cut by a crash was never acted on, since
// every step waits for its line to reach the disk.
static TxLog TxParseLog(const std::string& text, const std::string& folder)
{
    TxLog log;
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            break;
        const std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        std::vector<std::string> f;
        size_t a = 0;
        for (;;) {
            const size_t t = line.find('\t', a);
            f.push_back(TsvUnescape(std::string_view(line).substr(a, t == std::string::npos ? std::string::npos : t - a)));
            if (t == std::string::npos)
                break;
            a = t + 1;
        }
        // A print names no file: only a print id and a time, which the
        // ledger turns into a path of its own.
        if (f[0] == "L") {
            if (f.size() == 3 && TxIsPrintId(f[1]))
                log.prints.push_back({f[1], f[2]});
            continue;
        }
        // Nothing outside the log's own folder is ever touched.
        bool inside = true;
        for (size_t k = f[0] == "P" ? 2 : 1; k < f.size(); k++)
            if (!f[k].empty() && !Files::PathIsInside(f[k], folder))
                inside = false;
        if (!inside)
            continue;
        if (f[0] == "T" && f.size() == 2 && !f[1].empty())
            log.temps.push_back(f[1]);
        else if (f[0] == "D" && f.size() == 2 && !f[1].empty())
            log.dirs.push_back(f[1]);
        else if (f[0] == "K")
            log.kept = true;
        else if (f[0] == "P" && f.size() == 5 && f[1].size() == 1 && !f[2].empty() && !f[3].empty()) {
            TxEntry e;
            e.kind = (TxKind)f[1][0];
            if (e.kind != TxKind::New && e.kind != TxKind::Replaced && e.kind != TxKind::Unprotected &&
                e.kind != TxKind::Dropped)
                continue;
            if (e.kind == TxKind::Replaced && f[4].empty())
                continue;
            // Only names this program makes are ever renamed or deleted.
            const bool aside = e.kind == TxKind::Replaced || (e.kind == TxKind::Dropped && !f[4].empty());
            if (f[3] != ExportPartialPath(f[2]) || (aside && f[4].rfind(f[2] + ".tw-previous", 0) != 0))
                continue;
            e.finalPath = f[2];
            e.tempPath = f[3];
            e.asidePath = f[4];
            log.entries.push_back(e);
        }
    }
    // A log names temporaries only by their suffix; anything else is ignored.
    log.temps.erase(std::remove_if(log.temps.begin(), log.temps.end(),
                                   [](const std::string& t) { return !TxEndsWith(t, kExportPartialSuffix); }),
                    log.temps.end());
    return log;
}

// [SECTION] ExportCleanup

// A writer outside a run holds an empty log in each folder it writes in, as
// a run holds its own. The hold is bookkeeping of this process, made and
// removed with plain calls: it need not reach the disk (its lock lives in the
// kernel, and a log a crash left empty only names no run), and the writer's
// own file operations stay the only ones that can fail it part-way.
static bool TxHoldFolder(const std::string& folder, ExportCleanup::HeldLog& held)
{
    for (int n = 0, retries = 0; n < kExportLogNamesMax; n++) {
        const std::string path = folder + "/" + TxLogName(n);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0) {
            // Another run's log, living or a crash's: that is for recovery.
            if (errno == EEXIST)
                continue;
            return false;
        }
        // A recovery that took the empty log first removed it: make it again.
        struct stat st;
        if (::flock(fd, LOCK_EX) == 0 && ::fstat(fd, &st) == 0 && st.st_nlink > 0) {
            held.folder = folder;
            held.path = path;
            held.fd = fd;
            return true;
        }
        ::close(fd);
        if (++retries > kExportLogNamesMax)
            break;
        n--;
    }
    errno = EEXIST;
    return false;
}

// The held logs go while still locked, so no recovery acts on them in
// between; a folder another run still writes in stays named.
static void TxReleaseHeldFolders(ExportCleanup& c)
{
    for (ExportCleanup::HeldLog& h : c.heldLogs) {
        ::unlink(h.path.c_str());
        ::close(h.fd);
    }
    c.heldLogs.clear();
    for (const std::string& d : c.loggedFolders)
        if (TxLogsIn(d).empty())
            TxUnregisterFolder(d);
    c.loggedFolders.clear();
}

ExportCleanup::ExportCleanup() : m_previous(g_exportCleanup)
{
    g_exportCleanup = this;
}

ExportCleanup::~ExportCleanup()
{
    if (!committed)
        Rollback();
    if (g_exportCleanup == this)
        g_exportCleanup = m_previous;
}

void ExportCleanup::TrackFile(const std::string& path)
{
    if (!path.empty() && std::find(createdFiles.begin(), createdFiles.end(), path) == createdFiles.end())
        createdFiles.push_back(path);
}

void ExportCleanup::TrackDir(const std::string& path)
{
    if (!path.empty() && std::find(createdDirs.begin(), createdDirs.end(), path) == createdDirs.end())
        createdDirs.push_back(path);
}

void ExportCleanup::PrepareOverwrite(const std::string& path)
{
    if (!TxPathExists(path) || unprotectedPaths.count(path))
        return;
    for (const auto& pair : replacedFiles)
        if (pair.first == path)
            return;
    replacedFiles.push_back({path, std::string()});
}

static bool TxIsReplacedTarget(const ExportCleanup& c, const std::string& path)
{
    for (const auto& pair : c.replacedFiles)
        if (pair.first == path)
            return true;
    return false;
}

void ExportCleanup::DropAtKeep(const std::string& path)
{
    if (!path.empty() && std::find(droppedFiles.begin(), droppedFiles.end(), path) == droppedFiles.end())
        droppedFiles.push_back(path);
}

void ExportCleanup::NameSaveFailure(const std::string& path, const std::string& what)
{
    if (path.empty() || what.empty())
        return;
    for (auto& pair : saveFailures)
        if (pair.first == path) {
            pair.second = what;
            return;
        }
    saveFailures.push_back({path, what});
}

// What a writer named for path's failure to be put in place; empty when none.
static std::string TxSaveFailure(const std::vector<std::pair<std::string, std::string>>& named,
                                 const std::string& path)
{
    for (const auto& pair : named)
        if (pair.first == path)
            return pair.second;
    return {};
}

void ExportCleanup::Discard(const std::string& path)
{
    if (path.empty())
        return;
    const std::string temp = ExportPartialPath(path);
    FileOps::Unlink(temp);
    createdFiles.erase(std::remove(createdFiles.begin(), createdFiles.end(), path), createdFiles.end());
    replacedFiles.erase(std::remove_if(replacedFiles.begin(), replacedFiles.end(),
                                       [&](const std::pair<std::string, std::string>& p) { return p.first == path; }),
                        replacedFiles.end());
    if (g_exportRun)
        g_exportRun->ForgetTemp(temp);
}

bool ExportCleanup::Commit()
{
    committed = true;
    if (g_exportRun) {
        ExportRunJournal& run = *g_exportRun;
        for (const std::string& f : createdFiles)
            if (!unprotectedPaths.count(f) && !TxIsReplacedTarget(*this, f) &&
                std::find(run.files.begin(), run.files.end(), f) == run.files.end())
                run.files.push_back(f);
        for (const std::string& d : createdDirs)
            run.folders.push_back(d);
        for (const auto& pair : replacedFiles)
            run.replacedFiles.push_back(pair);
        replacedFiles.clear();
        for (const std::string& f : droppedFiles)
            if (std::find(run.drops.begin(), run.drops.end(), f) == run.drops.end())
                run.drops.push_back(f);
        droppedFiles.clear();
        for (const auto& pair : saveFailures)
            run.saveFailures.push_back({TxAbsolute(pair.first), pair.second});
        saveFailures.clear();
        return true;
    }
    // Outside a run each file replaces its earlier version in one rename.
    std::vector<std::string> targets;
    for (const std::string& f : createdFiles)
        targets.push_back(f);
    for (const auto& pair : replacedFiles)
        if (std::find(targets.begin(), targets.end(), pair.first) == targets.end())
            targets.push_back(pair.first);
    std::vector<std::string> temps;
    for (const std::string& f : targets)
        temps.push_back(ExportPartialPath(f));
    std::string unsynced;
    if (!TxSyncTemps(temps, unsynced)) {
        const int err = errno;
        printf("[Export] %s could not be written to the disk - nothing was put in place\n", unsynced.c_str());
        NoteExportFailReason(TxSyncFailReason(err, unsynced));
        // Nothing was renamed: dropping the new files is the whole undo.
        committed = false;
        Rollback();
        committed = true;
        droppedFiles.clear();
        return false;
    }
    bool ok = true;
    std::set<std::string> dirs;
    for (const std::string& f : targets) {
        const std::string temp = ExportPartialPath(f);
        if (!FileOps::Rename(temp, f)) {
            printf("[Export] could not put %s in place\n", f.c_str());
            const std::string what = TxSaveFailure(saveFailures, f);
            if (!what.empty())
                NoteExportFailReason(DescribeWriteFailure(f, what));
            FileOps::Unlink(temp);
            ok = false;
        }
        dirs.insert(Files::DirName(f));
    }
    // Files dropped at keep go only once everything else is in place.
    if (ok)
        for (const std::string& f : droppedFiles) {
            FileOps::Unlink(f);
            dirs.insert(Files::DirName(f));
        }
    droppedFiles.clear();
    for (const std::string& d : dirs)
        FileOps::SyncDir(d);
    replacedFiles.clear();
    TxReleaseHeldFolders(*this);
    return ok;
}

void ExportCleanup::Rollback()
{
    if (committed)
        return;
    int removedCount = 0, restored = 0;
    for (const std::string& f : createdFiles) {
        if (unprotectedPaths.count(f) || TxIsReplacedTarget(*this, f))
            continue;
        if (g_exportRun)
            g_exportRun->removed.insert(f);
        if (FileOps::Unlink(ExportPartialPath(f)))
            removedCount++;
    }
    // The earlier files never moved: dropping the new bytes restores them.
    for (size_t i = replacedFiles.size(); i-- > 0;) {
        const std::string& target = replacedFiles[i].first;
        if (g_exportRun)
            g_exportRun->removed.insert(target);
        FileOps::Unlink(ExportPartialPath(target));
        restored++;
    }
    // The held logs go before the folders this writer made, which may hold them.
    TxReleaseHeldFolders(*this);
    for (size_t i = createdDirs.size(); i-- > 0;)
        TxRemoveFolder(createdDirs[i]);
    printf("[Export] Rollback: removed %d files, restored %d previous\n", removedCount, restored);
    createdFiles.clear();
    createdDirs.clear();
    replacedFiles.clear();
}

// [SECTION] writers' helpers

// Names temp for recovery before it exists: in the run's log, or outside a
// run by holding the folder of finalPath.
static bool TxLogPartial(const std::string& finalPath, const std::string& temp)
{
    if (g_exportRun) {
        if (!g_exportRun->LogTemp(temp))
            return false;
    } else if (g_exportCleanup) {
        const std::string folder = TxAbsolute(Files::DirName(finalPath));
        auto& logged = g_exportCleanup->loggedFolders;
        if (std::find(logged.begin(), logged.end(), folder) == logged.end()) {
            // Named for start-up, then held as a run holds its log: an
            // empty log, locked until the writer's files are in place or
            // gone, so another window's recovery leaves its temporaries
            // alone while a crash still leaves them to it. An earlier
            // run's log is left for the recovery that knows it.
            ExportCleanup::HeldLog held;
            if (!TxRegisterFolder(folder) || !TxHoldFolder(folder, held))
                return false;
            g_exportCleanup->heldLogs.push_back(held);
            logged.push_back(folder);
        }
    }
    return true;
}

bool ExportOpenPartial(const std::string& finalPath, FileOps::File& f)
{
    f = FileOps::File{};
    if (finalPath.empty()) {
        errno = ENOENT;
        return false;
    }
    const std::string temp = ExportPartialPath(finalPath);
    if (!TxLogPartial(finalPath, temp))
        return false;
    // A stale temporary of a crashed run makes the exclusive open fail: it
    // goes, and the open is tried once more.
    const int flags = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW;
    if (!FileOps::Open(f, temp, flags, 0666) &&
        (errno != EEXIST || !FileOps::Unlink(temp) || !FileOps::Open(f, temp, flags, 0666)))
        return false;
    if (g_exportCleanup) {
        g_exportCleanup->PrepareOverwrite(finalPath);
        g_exportCleanup->TrackFile(finalPath);
    }
    return true;
}

bool ExportClaimPartial(const std::string& finalPath, const std::string& scratch)
{
    if (finalPath.empty() || (!scratch.empty() && !TxEndsWith(scratch, kExportPartialSuffix))) {
        errno = EINVAL;
        return false;
    }
    const std::string temp = ExportPartialPath(finalPath);
    if (!TxLogPartial(finalPath, temp) || (!scratch.empty() && !TxLogPartial(finalPath, scratch)))
        return false;
    // The writer's own exclusive create refuses anything left under the name.
    if (!FileOps::Unlink(temp))
        return false;
    if (g_exportCleanup) {
        g_exportCleanup->PrepareOverwrite(finalPath);
        g_exportCleanup->TrackFile(finalPath);
    }
    return true;
}

bool ExportClosePartial(FileOps::File& f)
{
    bool ok = FileOps::Sync(f);
    return FileOps::Close(f) && ok;
}

bool ExportClosePartialForKeep(FileOps::File& f)
{
    FileOps::StartWriteBack(f);
    return FileOps::Close(f);
}

bool ExportMakeDir(const std::string& dir)
{
    if (dir.empty())
        return false;
    if (Files::IsDirectory(dir))
        return true;
    if (g_exportRun && !g_exportRun->LogDir(dir))
        return false;
    if (!FileOps::MkDir(dir, 0777))
        return false;
    if (g_exportCleanup)
        g_exportCleanup->TrackDir(dir);
    return true;
}

// [SECTION] ExportRunJournal

ExportRunJournal::ExportRunJournal(std::string deliveryFolder) : folder(TxAbsolute(deliveryFolder)) {}

ExportRunJournal::~ExportRunJournal()
{
    if (!finished)
        Finish(true);
    FileOps::Close(log);
}

bool ExportRunJournal::OpenLog(const std::string& nearPath)
{
    if (log.IsOpen())
        return true;
    if (folder.empty())
        folder = Files::DirName(TxAbsolute(nearPath));
    // A delivery folder the run creates itself: the log lives above it.
    while (!Files::IsDirectory(folder) && folder != "/" && folder != ".")
        folder = Files::DirName(folder);
    if (RecoverDeliveryFolder(folder))
        undidEarlierRun = true;
    // Named for start-up before the log exists, so a crash at any later
    // point is found.
    if (!TxRegisterFolder(folder) || !CreateLockedLog())
        return false;
    if (!AppendLog(kExportLogHeader) || !FileOps::SyncDir(folder)) {
        FileOps::Unlink(logPath);
        FileOps::Close(log);
        return false;
    }
    return true;
}

bool ExportRunJournal::CreateLockedLog()
{
    return TxCreateLockedLog(folder, log, logPath);
}

// Makes a log under a free name in folder and takes its lock (held until
// the file is closed): a living run's log sends it to the next name.
static bool TxCreateLockedLog(const std::string& folder, FileOps::File& log, std::string& logPath)
{
    for (int n = 0, retries = 0; n < kExportLogNamesMax; n++) {
        const std::string path = folder + "/" + TxLogName(n);
        if (!FileOps::Open(log, path, O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0666)) {
            if (errno != EEXIST)
                return false;
            // A log recovery could not clear still describes an earlier
            // run; only a living run's log sends this one to the next name.
            bool held = false;
            const int fd = TxTakeLog(path, held);
            if (fd >= 0)
                ::close(fd);
            if (!held) {
                errno = EEXIST;
                return false;
            }
            continue;
        }
        // Locked before a byte is in it: a recovery that takes the lock
        // first finds an empty log of no run and removes it; then this run
        // makes its log again.
        struct stat st;
        if (::flock(log.fd, LOCK_EX) == 0 && ::fstat(log.fd, &st) == 0 && st.st_nlink > 0) {
            logPath = path;
            return true;
        }
        FileOps::Close(log);
        if (++retries > kExportLogNamesMax) {
            errno = EAGAIN;
            return false;
        }
        n--;
    }
    errno = EEXIST;
    return false;
}

bool ExportRunJournal::AppendLog(const std::string& lines)
{
    if (!log.IsOpen()) {
        errno = EBADF;
        return false;
    }
    return FileOps::Write(log, lines.data(), lines.size()) && FileOps::Sync(log);
}

bool ExportRunJournal::LogTemp(const std::string& tempPath)
{
    const std::string abs = TxAbsolute(tempPath);
    if (!OpenLog(abs) || !AppendLog("T\t" + TsvEscape(abs) + "\n"))
        return false;
    loggedTemps.push_back(abs);
    return true;
}

bool ExportRunJournal::LogDir(const std::string& dir)
{
    const std::string abs = TxAbsolute(dir);
    if (!OpenLog(abs) || !AppendLog("D\t" + TsvEscape(abs) + "\n"))
        return false;
    loggedDirs.push_back(abs);
    return true;
}

void ExportRunJournal::ForgetTemp(const std::string& tempPath)
{
    const std::string abs = TxAbsolute(tempPath);
    loggedTemps.erase(std::remove(loggedTemps.begin(), loggedTemps.end(), abs), loggedTemps.end());
}

bool ExportRunJournal::LogPrints(const std::vector<ExportLoggedPrint>& prints)
{
    if (finished || !log.IsOpen())
        return false;
    std::string lines;
    for (const ExportLoggedPrint& p : prints) {
        if (!TxIsPrintId(p.printId))
            return false;
        lines += "L\t" + p.printId + "\t" + TsvEscape(p.createdUTC) + "\n";
    }
    if (!AppendLog(lines))
        return false;
    loggedPrints.insert(loggedPrints.end(), prints.begin(), prints.end());
    return true;
}

void ExportRunJournal::DropLog(bool removeLog)
{
    // The log goes while its lock is still held, so no recovery acts on it
    // in between.
    if (removeLog && !logPath.empty() && FileOps::Unlink(logPath)) {
        FileOps::SyncDir(folder);
        // Another run still writing here keeps the folder named.
        if (TxLogsIn(folder).empty())
            TxUnregisterFolder(folder);
    }
    FileOps::Close(log);
}

bool ExportRunJournal::Finish(bool keep)
{
    if (finished)
        return result;
    finished = true;
    TxLog plan;
    plan.temps = loggedTemps;
    plan.dirs = loggedDirs;

    if (!keep) {
        // Nothing was moved: dropping the new files and folders is the whole cancel.
        bool ok = true;
        for (const std::string& f : files)
            ok = FileOps::Unlink(ExportPartialPath(f)) && ok;
        for (size_t i = replacedFiles.size(); i-- > 0;)
            ok = FileOps::Unlink(ExportPartialPath(replacedFiles[i].first)) && ok;
        for (size_t i = folders.size(); i-- > 0;)
            ok = TxRemoveFolder(folders[i]) && ok;
        ok = TxUndo(plan) && ok;
        ok = TxForgetPrints(loggedPrints) && ok;
        loggedPrints.clear();
        DropLog(ok);
        files.clear();
        drops.clear();
        saveFailures.clear();
        folders.clear();
        replacedFiles.clear();
        result = true;
        return result;
    }

    auto isDrop = [&](const std::string& p) { return std::find(drops.begin(), drops.end(), p) != drops.end(); };
    std::vector<std::string> targets;
    for (const std::string& f : files)
        if (!isDrop(f))
            targets.push_back(f);
    for (const auto& pair : replacedFiles)
        if (!isDrop(pair.first) && std::find(targets.begin(), targets.end(), pair.first) == targets.end())
            targets.push_back(pair.first);
    std::set<std::string> asides;

    for (const std::string& target : targets) {
        TxEntry e;
        e.finalPath = TxAbsolute(target);
        e.tempPath = ExportPartialPath(e.finalPath);
        if (!TxPathExists(e.tempPath)) {
            printf("[Export] %s was handed over without its data - left out\n", e.finalPath.c_str());
            removed.insert(target);
            continue;
        }
        if (TxPathExists(e.finalPath)) {
            e.kind = TxKind::Unprotected;
            for (int d = 0; d <= 99; d++) {
                std::string candidate = e.finalPath + ".tw-previous" + (d > 0 ? std::to_string(d) : std::string());
                if (TxPathExists(candidate) || asides.count(candidate))
                    continue;
                e.kind = TxKind::Replaced;
                e.asidePath = candidate;
                asides.insert(candidate);
                break;
            }
            if (e.kind == TxKind::Unprotected)
                printf("[Export] could not set aside the existing %s - it will be overwritten, and a failed export "
                       "will leave it in place\n",
                       e.finalPath.c_str());
        }
        plan.entries.push_back(e);
    }
    for (const std::string& drop : drops) {
        TxEntry e;
        e.kind = TxKind::Dropped;
        e.finalPath = TxAbsolute(drop);
        e.tempPath = ExportPartialPath(e.finalPath);
        if (TxPathExists(e.finalPath))
            for (int d = 0; d <= 99; d++) {
                std::string candidate = e.finalPath + ".tw-previous" + (d > 0 ? std::to_string(d) : std::string());
                if (TxPathExists(candidate) || asides.count(candidate))
                    continue;
                e.asidePath = candidate;
                asides.insert(candidate);
                break;
            }
        // An earlier file that cannot be set aside stays where it is.
        plan.entries.push_back(e);
        removed.insert(drop);
    }

    bool ok = true;
    // The entry whose own rename failed, -1 when another step did.
    size_t failedEntry = (size_t)-1;
    int syncErr = 0;
    if (!plan.entries.empty()) {
        std::vector<std::string> temps;
        for (const TxEntry& e : plan.entries)
            if (e.kind != TxKind::Dropped)
                temps.push_back(e.tempPath);
        std::string unsynced;
        if (!TxSyncTemps(temps, unsynced)) {
            syncErr = errno;
            printf("[Export] %s could not be written to the disk\n", unsynced.c_str());
            NoteExportFailReason(TxSyncFailReason(syncErr, unsynced));
            ok = false;
        }
    }
    if (ok && !plan.entries.empty()) {
        std::string lines;
        for (const TxEntry& e : plan.entries)
            lines += TxEntryLine(e);
        ok = OpenLog(plan.entries[0].finalPath) && AppendLog(lines);
        for (size_t i = 0; ok && i < plan.entries.size(); i++)
            if (plan.entries[i].kind == TxKind::Replaced ||
                (plan.entries[i].kind == TxKind::Dropped && !plan.entries[i].asidePath.empty()))
                if (!(ok = FileOps::Rename(plan.entries[i].finalPath, plan.entries[i].asidePath)))
                    failedEntry = i;
        for (size_t i = 0; ok && i < plan.entries.size(); i++)
            if (plan.entries[i].kind != TxKind::Dropped)
                if (!(ok = FileOps::Rename(plan.entries[i].tempPath, plan.entries[i].finalPath)))
                    failedEntry = i;
        // The kept mark must not reach the disk before the renames do.
        ok = ok && TxSyncFolders(plan.entries) && AppendLog("K\n");
    }
    if (!ok) {
        const int err = errno;
        const std::string failedPath = failedEntry < plan.entries.size() ? plan.entries[failedEntry].finalPath : "";
        const std::string named = TxSaveFailure(saveFailures, failedPath);
        bool undone = TxUndo(plan);
        undone = TxForgetPrints(loggedPrints) && undone;
        loggedPrints.clear();
        DropLog(undone);
        for (const std::string& t : targets)
            removed.insert(t);
        printf("[Export] the delivery could not be put in place - %s\n",
               undone ? "the earlier files are back" : "the rest is undone at the next start");
        if (err == ENOSPC)
            NoteExportFailReason(DescribeWriteFailure(targets.empty() ? folder : targets[0], "disk full"));
        else if (!named.empty())
            NoteExportFailReason(DescribeWriteFailure(failedPath, named));
        else
            NoteExportFailReason("the delivered files could not be put in place");
        files.clear();
        drops.clear();
        saveFailures.clear();
        folders.clear();
        replacedFiles.clear();
        result = false;
        return result;
    }
    replacedFiles.clear();
    for (const TxEntry& e : plan.entries)
        if (e.kind == TxKind::Replaced)
            replacedFiles.push_back({e.finalPath, e.asidePath});
    loggedPrints.clear();
    DropLog(TxComplete(plan));
    files.clear();
    drops.clear();
    saveFailures.clear();
    folders.clear();
    replacedFiles.clear();
    result = true;
    return result;
}

// [SECTION] recovery

// Temporaries in dir, by path.
static std::vector<std::string> TxStraysIn(const std::string& d)
{
    std::vector<std::string> strays;
    DIR* dir = ::opendir(d.c_str());
    if (!dir)
        return strays;
    while (struct dirent* ent = ::readdir(dir)) {
        const std::string name = ent->d_name;
        if (TxEndsWith(name, kExportPartialSuffix) && Files::IsRegularFile(d + "/" + name))
            strays.push_back(d + "/" + name);
    }
    ::closedir(dir);
    return strays;
}

bool RecoverDeliveryFolder(const std::string& folderIn)
{
    const std::string folder = TxAbsolute(folderIn);
    if (!Files::IsDirectory(folder))
        return false;
    bool undone = false, ok = true, live = false, unread = false;
    // The temporaries are listed before the logs are looked at: a living
    // run makes and locks its log before its first temporary, so any of its
    // temporaries listed here has a held log below.
    std::vector<std::string> strays = TxStraysIn(folder);
    std::vector<std::string> deadDirs;
    for (const std::string& logPath : TxLogsIn(folder)) {
        bool held = false;
        const int fd = TxTakeLog(logPath, held);
        if (fd < 0) {
            if (held) {
                live = true;
            } else if (TxPathExists(logPath)) {
                printf("[Export] could not open the export log %s\n", logPath.c_str());
                unread = true;
            }
            continue;
        }
        // The lock is kept until the log is gone, so no one else starts on it.
        std::string text, err;
        if (!Files::ReadFile(logPath, text, kExportLogMaxBytes, &err)) {
            printf("[Export] could not read the export log %s (%s)\n", logPath.c_str(), err.c_str());
            ::close(fd);
            unread = true;
            continue;
        }
        const TxLog log = TxParseLog(text, folder);
        bool done = false;
        if (log.kept) {
            done = TxComplete(log);
        } else {
            done = TxUndo(log);
            done = TxForgetPrints(log.prints) && done;
            undone = undone || !log.temps.empty() || !log.entries.empty();
        }
        if (done && FileOps::Unlink(logPath))
            FileOps::SyncDir(folder);
        else
            ok = false;
        ::close(fd);
        for (const std::string& d : log.dirs)
            if (Files::IsDirectory(d))
                deadDirs.push_back(d);
        // A writer's own scratch beside a logged temporary (the copy that
        // puts a multichannel file's mask in place) is named like one but
        // never logged, and the run may have written into a folder it did
        // not make: the folders its temporaries lie in are swept too, but
        // not one that holds a log of its own (that run's recovery knows it).
        for (const std::string& t : log.temps) {
            const std::string d = Files::DirName(t);
            if (Files::IsDirectory(d) && std::find(deadDirs.begin(), deadDirs.end(), d) == deadDirs.end() &&
                (d == folder || TxLogsIn(d).empty()))
                deadDirs.push_back(d);
        }
        printf("[Export] %s an interrupted export in %s\n", log.kept ? "completed" : "undid", folder.c_str());
    }
    if (live) {
        // A run is writing here: the temporaries may be its own, and it
        // forgets the folder itself when it ends.
        printf("[Export] an export is under way in %s - its files are left alone\n", folder.c_str());
        return undone;
    }
    // The temporaries of a log that could not be read may be a kept run's
    // new files: they wait for a later recovery that can read it.
    if (unread)
        return undone;
    // Temporaries no log names: an export outside a run, or one cut short
    // before it could log them.
    for (const std::string& d : deadDirs)
        for (const std::string& t : TxStraysIn(d))
            strays.push_back(t);
    for (const std::string& t : strays)
        ok = FileOps::Unlink(t) && ok;
    if (ok)
        TxUnregisterFolder(folder);
    return undone;
}

std::vector<std::string> RecoverInterruptedDeliveries()
{
    std::vector<std::string> undone;
    const std::string dir = TxRegistryDir();
    if (dir.empty())
        return undone;
    DIR* d = ::opendir(dir.c_str());
    if (!d)
        return undone;
    std::vector<std::string> entries;
    while (struct dirent* ent = ::readdir(d)) {
        const std::string name = ent->d_name;
        if (TxEndsWith(name, ".folder"))
            entries.push_back(dir + "/" + name);
        else if (name.find(".folder.tmp") != std::string::npos)
            FileOps::Unlink(dir + "/" + name); // a registration cut short by a crash
    }
    ::closedir(d);
    std::sort(entries.begin(), entries.end());
    for (const std::string& entry : entries) {
        std::string folder;
        if (!Files::ReadFile(entry, folder, 4096) || folder.empty() || folder[0] != '/' ||
            !Files::IsDirectory(folder)) {
            // A folder that is gone has nothing left to recover.
            FileOps::Unlink(entry);
            continue;
        }
        if (RecoverDeliveryFolder(folder))
            undone.push_back(folder);
    }
    return undone;
}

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
#include <sys/stat.h>

ExportCleanup* g_exportCleanup = nullptr;
ExportRunJournal* g_exportRun = nullptr;

static constexpr const char* kExportPartialSuffix = ".tw-partial";
static constexpr const char* kExportLogHeader = "tarnwell-export-journal 1\n";
// Logs are small (a line per file); anything bigger is not ours.
static constexpr uint64_t kExportLogMaxBytes = 64ull << 20;

std::string ExportPartialPath(const std::string& finalPath)
{
    return finalPath + kExportPartialSuffix;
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
    bool kept = false;
};
} // namespace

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
        return true;
    }
    // Outside a run each file replaces its earlier version in one rename.
    std::vector<std::string> targets;
    for (const std::string& f : createdFiles)
        targets.push_back(f);
    for (const auto& pair : replacedFiles)
        if (std::find(targets.begin(), targets.end(), pair.first) == targets.end())
            targets.push_back(pair.first);
    bool ok = true;
    std::set<std::string> dirs;
    for (const std::string& f : targets) {
        const std::string temp = ExportPartialPath(f);
        if (!FileOps::Rename(temp, f)) {
            printf("[Export] could not put %s in place\n", f.c_str());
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
    for (const std::string& d : loggedFolders)
        TxUnregisterFolder(d);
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
    for (size_t i = createdDirs.size(); i-- > 0;)
        TxRemoveFolder(createdDirs[i]);
    printf("[Export] Rollback: removed %d files, restored %d previous\n", removedCount, restored);
    createdFiles.clear();
    createdDirs.clear();
    replacedFiles.clear();
    for (const std::string& d : loggedFolders)
        TxUnregisterFolder(d);
    loggedFolders.clear();
}

// [SECTION] writers' helpers

bool ExportOpenPartial(const std::string& finalPath, FileOps::File& f)
{
    f = FileOps::File{};
    if (finalPath.empty()) {
        errno = ENOENT;
        return false;
    }
    const std::string temp = ExportPartialPath(finalPath);
    if (g_exportRun) {
        if (!g_exportRun->LogTemp(temp))
            return false;
    } else if (g_exportCleanup) {
        const std::string folder = TxAbsolute(Files::DirName(finalPath));
        auto& logged = g_exportCleanup->loggedFolders;
        if (std::find(logged.begin(), logged.end(), folder) == logged.end()) {
            if (!TxRegisterFolder(folder))
                return false;
            logged.push_back(folder);
        }
    }
    // A stale temporary of a crashed run would make the exclusive open fail.
    if (!FileOps::Unlink(temp))
        return false;
    if (!FileOps::Open(f, temp, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0666))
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
    logPath = folder + "/" + kExportJournalName;
    if (!TxRegisterFolder(folder))
        return false;
    // A log recovery could not clear still describes an earlier run.
    if (!FileOps::Open(log, logPath, O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_NOFOLLOW, 0666))
        return false;
    if (!AppendLog(kExportLogHeader) || !FileOps::SyncDir(folder)) {
        FileOps::Close(log);
        FileOps::Unlink(logPath);
        return false;
    }
    return true;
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

void ExportRunJournal::DropLog(bool removeLog)
{
    FileOps::Close(log);
    if (!removeLog || logPath.empty())
        return;
    if (FileOps::Unlink(logPath)) {
        FileOps::SyncDir(folder);
        TxUnregisterFolder(folder);
    }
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
        DropLog(ok);
        files.clear();
        drops.clear();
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
    if (!plan.entries.empty()) {
        std::string lines;
        for (const TxEntry& e : plan.entries)
            lines += TxEntryLine(e);
        ok = OpenLog(plan.entries[0].finalPath) && AppendLog(lines);
        for (size_t i = 0; ok && i < plan.entries.size(); i++)
            if (plan.entries[i].kind == TxKind::Replaced ||
                (plan.entries[i].kind == TxKind::Dropped && !plan.entries[i].asidePath.empty()))
                ok = FileOps::Rename(plan.entries[i].finalPath, plan.entries[i].asidePath);
        for (size_t i = 0; ok && i < plan.entries.size(); i++)
            if (plan.entries[i].kind != TxKind::Dropped)
                ok = FileOps::Rename(plan.entries[i].tempPath, plan.entries[i].finalPath);
        // The kept mark must not reach the disk before the renames do.
        ok = ok && TxSyncFolders(plan.entries) && AppendLog("K\n");
    }
    if (!ok) {
        const int err = errno;
        const bool undone = TxUndo(plan);
        DropLog(undone);
        for (const std::string& t : targets)
            removed.insert(t);
        printf("[Export] the delivery could not be put in place - %s\n",
               undone ? "the earlier files are back" : "the rest is undone at the next start");
        NoteExportFailReason(err == ENOSPC ? DescribeWriteFailure(targets.empty() ? folder : targets[0], "disk full")
                                           : "the delivered files could not be put in place");
        files.clear();
        drops.clear();
        folders.clear();
        replacedFiles.clear();
        result = false;
        return result;
    }
    replacedFiles.clear();
    for (const TxEntry& e : plan.entries)
        if (e.kind == TxKind::Replaced)
            replacedFiles.push_back({e.finalPath, e.asidePath});
    DropLog(TxComplete(plan));
    files.clear();
    drops.clear();
    folders.clear();
    replacedFiles.clear();
    result = true;
    return result;
}

// [SECTION] recovery

bool RecoverDeliveryFolder(const std::string& folderIn)
{
    const std::string folder = TxAbsolute(folderIn);
    if (!Files::IsDirectory(folder))
        return false;
    const std::string logPath = folder + "/" + kExportJournalName;
    bool undone = false, ok = true;
    TxLog log;
    if (TxPathExists(logPath)) {
        std::string text, err;
        if (!Files::ReadFile(logPath, text, kExportLogMaxBytes, &err)) {
            printf("[Export] could not read the export log %s (%s)\n", logPath.c_str(), err.c_str());
            return false;
        }
        log = TxParseLog(text, folder);
        if (log.kept) {
            ok = TxComplete(log);
        } else {
            ok = TxUndo(log);
            undone = !log.temps.empty() || !log.entries.empty();
        }
        if (ok && FileOps::Unlink(logPath))
            FileOps::SyncDir(folder);
        else
            ok = false;
        printf("[Export] %s an interrupted export in %s\n", log.kept ? "completed" : "undid", folder.c_str());
    }
    // Temporaries no log names: an export outside a run, or one cut short
    // before it could log them.
    std::vector<std::string> dirs = {folder};
    for (const std::string& d : log.dirs)
        if (Files::IsDirectory(d))
            dirs.push_back(d);
    for (const std::string& d : dirs) {
        DIR* dir = ::opendir(d.c_str());
        if (!dir)
            continue;
        std::vector<std::string> strays;
        while (struct dirent* ent = ::readdir(dir)) {
            const std::string name = ent->d_name;
            if (TxEndsWith(name, kExportPartialSuffix) && Files::IsRegularFile(d + "/" + name))
                strays.push_back(d + "/" + name);
        }
        ::closedir(dir);
        for (const std::string& s : strays)
            ok = FileOps::Unlink(s) && ok;
    }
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

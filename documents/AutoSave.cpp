#include "documents/AutoSave.h"

#include "documents/ProjectBackups.h"
#include "documents/ProjectLocks.h"
#include "documents/ProjectSave.h"
#include "model/AtomicWriteFile.h"
#include "platform/FileOps.h"
#include "platform/Files.h"

#include <cerrno>
#include <cstdio>
#include <exception>
#include <fcntl.h>
#include <unistd.h>

Worker g_autoSaveThread{"autosave"};
std::atomic<bool> g_autoSaveRunning{false};
std::atomic<int32_t> g_autoSaveResult{-1};

// Writes all of text to a new temporary file and flushes it to the disk;
// false on any failure of the open, the writes, the flush or the close.
static bool WriteTemporary(const std::string& temp, const std::string& text)
{
    FileOps::File f;
    if (!FileOps::Open(f, temp, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0644)) return false;
    // A film's document is hundreds of megabytes: it goes out in pieces that
    // leave the page cache behind them.
    constexpr size_t kPieceBytes = 8u << 20;
    Files::WriteBehind behind;
    behind.fd = f.fd;
    bool ok = true;
    size_t at = 0;
    do {
        const size_t n = text.size() - at < kPieceBytes ? text.size() - at : kPieceBytes;
        ok = FileOps::Write(f, text.data() + at, n);
        at += n;
        if (ok) behind.Advance(at);
    } while (ok && at < text.size());
    // A full disk may only show at the flush.
    ok = ok && FileOps::Sync(f);
    if (!FileOps::Close(f)) ok = false;
    return ok;
}

bool RunAutoSaveJob(const AutoSaveJob& job)
{
    if (!job.text || job.target.empty()) return false;
    Files::MakeDirs(Files::DirName(job.target));
    const std::string temp = job.target + ".tmp";
    // The backups move only once the new text is safely on the disk, so a
    // run that fails (a full disk) leaves every backup where it was.
    if (!WriteTemporary(temp, *job.text)) {
        unlink(temp.c_str());
        return false;
    }
    if (job.untitled) {
        // Flushes to the disk and renames over the target; removes the
        // temporary file when it fails.
        if (!AtomicFinalize(temp, job.target)) return false;
        WriteUntitledRecoveryLock();
        return true;
    }
    // The oldest slot is held aside until slot 1 is in place, so a failed
    // rename can put every slot back.
    const std::string oldest = GetBackupPath(job.projectPath, kBackupSlots);
    const std::string held = oldest + ".old";
    const bool haveOldest = rename(oldest.c_str(), held.c_str()) == 0;
    RotateBackups(job.projectPath);
    if (!AtomicFinalize(temp, job.target)) {
        for (int n = 2; n <= kBackupSlots; n++)
            rename(GetBackupPath(job.projectPath, n).c_str(), GetBackupPath(job.projectPath, n - 1).c_str());
        if (haveOldest) rename(held.c_str(), oldest.c_str());
        return false;
    }
    if (haveOldest) unlink(held.c_str());
    WriteLockFile(job.projectPath);
    return true;
}

bool StartAutoSaveJob(AutoSaveJob job)
{
    if (g_autoSaveRunning.load(std::memory_order_acquire)) return false;
    // The previous worker has cleared the flag as its last action; its
    // thread is joined by Start.
    g_autoSaveRunning.store(true, std::memory_order_release);
    bool started = g_autoSaveThread.Start([job = std::move(job)]() {
        bool ok = false;
        try {
            ok = RunAutoSaveJob(job);
        } catch (const std::exception& e) {
            printf("[Thread] %s failed: %s\n", "autosave", e.what());
            fflush(stdout);
        } catch (...) {
            printf("[Thread] %s failed (unknown exception)\n", "autosave");
            fflush(stdout);
        }
        g_autoSaveResult.store(ok ? 1 : 0, std::memory_order_release);
        g_autoSaveRunning.store(false, std::memory_order_release);
    });
    if (!started) g_autoSaveRunning.store(false, std::memory_order_release);
    return started;
}

bool DoAutoSaveAsync(const std::string& projectPath)
{
    if (g_autoSaveRunning.load(std::memory_order_acquire)) return false;
    const bool untitled = projectPath.empty();
    std::string target = untitled ? GetUntitledRecoveryPath() : GetBackupPath(projectPath, 1);
    if (target.empty()) return false;
    // Serialised here, on the UI thread, so the worker never reads the live
    // session; the text is handed over without a copy. The buffer is kept
    // for the next run: a film's document is hundreds of megabytes, and
    // touching that much fresh memory costs more than writing the text. The
    // last worker finished reading it before it cleared the running flag.
    static std::shared_ptr<std::string> s_text;
    if (!s_text) s_text = std::make_shared<std::string>();
    if (!SaveProject(projectPath, LiveProjectSaveParams(), s_text.get())) return false;
    return StartAutoSaveJob(AutoSaveJob{s_text, std::move(target), projectPath, untitled});
}

int32_t TakeAutoSaveResult()
{
    return g_autoSaveResult.exchange(-1, std::memory_order_acq_rel);
}

void JoinAutoSave()
{
    g_autoSaveThread.Join();
}

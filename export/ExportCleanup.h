#pragma once
// The transaction of one export writer. A writer writes every file under a
// temporary name beside its final one (ExportOpenPartial) and leaves earlier
// files where they are; Commit puts the new files in place at once outside a
// run, or hands them to the run's journal, which puts the whole delivery in
// place when the run is kept. A writer destroyed without Commit rolls back:
// its temporaries and the folders it made are removed, earlier files stay.
#include "platform/FileOps.h"

#include <set>
#include <string>
#include <utility>
#include <vector>

struct ExportCleanup {
    std::vector<std::string> createdFiles; // final paths, in creation order
    std::vector<std::string> createdDirs;
    // (target, set-aside) for each file that replaces an earlier one. The
    // set-aside name is chosen when the run is kept, so it is empty here.
    std::vector<std::pair<std::string, std::string>> replacedFiles;
    // Targets whose earlier file could not be set aside (known at keep time).
    std::set<std::string> unprotectedPaths;
    // Files of this run that the keep removes again (channel files joined
    // into one); nothing happens to them when the writer rolls back.
    std::vector<std::string> droppedFiles;
    // (final path, what failed) for files whose writer names its own failure
    // when the file cannot be put in place ("the project could not be
    // saved"); other files get the keep's general reason.
    std::vector<std::pair<std::string, std::string>> saveFailures;
    bool committed = false;
    // The writer's temporaries are left to the system's write-back until the
    // keep flushes them, rather than sent to the disk as they close: a
    // REAPER session joins most of its channel files into others and drops
    // them at the keep, so their bytes need never reach the disk.
    bool lazyWriteBack = false;
    // Folders named for start-up recovery while this writer works outside a
    // run; forgotten again once its files are in place or removed.
    std::vector<std::string> loggedFolders;
    // The empty log this writer holds locked in each of those folders, as a
    // run holds its own, so that recovery leaves its temporaries alone.
    struct HeldLog {
        std::string folder, path;
        int fd = -1;
    };
    std::vector<HeldLog> heldLogs;

    // Publishes itself in g_exportCleanup; the destructor rolls back when not
    // committed and restores the previous pointer.
    ExportCleanup();
    ~ExportCleanup();
    ExportCleanup(const ExportCleanup&) = delete;
    ExportCleanup& operator=(const ExportCleanup&) = delete;

    void TrackFile(const std::string& path);
    void TrackDir(const std::string& path);
    // Records that path holds an earlier file this writer replaces (at most
    // once per transaction). The earlier file stays in place until the keep.
    void PrepareOverwrite(const std::string& path);
    // Asks that path end as no file when this writer's files are kept: an
    // earlier file of that name is set aside and removed with the others.
    void DropAtKeep(const std::string& path);
    // Names what failed when path cannot be put in place: the reason is then
    // DescribeWriteFailure(path, what), outside a run at Commit, inside one
    // at the keep.
    void NameSaveFailure(const std::string& path, const std::string& what);
    // Takes back a file this writer made that must not be delivered (half of
    // a group whose other files failed): its temporary goes now and the
    // writer and the run forget it. An earlier file of that name stays.
    void Discard(const std::string& path);
    // Success. Outside a run the new files are renamed into place now; false
    // when one could not be (that file's earlier version stays).
    bool Commit();
    // Removes this writer's temporaries and new folders; earlier files are
    // untouched. Nothing once committed.
    void Rollback();

private:
    ExportCleanup* m_previous = nullptr;
};

// The writer under way on the export job's thread, null when none.
extern ExportCleanup* g_exportCleanup;

// Where a writer's bytes go until the file is put in place.
std::string ExportPartialPath(const std::string& finalPath);
// Where a file written earlier in this run can be read now: its temporary
// while one exists (not kept yet), else the final path.
std::string ExportCurrentPath(const std::string& finalPath);

// Opens the temporary file of finalPath for reading and writing (a stale one
// removed first; never follows a link) and registers it with g_exportCleanup
// (as replacing an earlier file, or as new) and with the run's journal.
// False with errno set when it cannot be opened or logged.
bool ExportOpenPartial(const std::string& finalPath, FileOps::File& f);
// Flushes and closes a temporary file; false when the data may not be on disk.
bool ExportClosePartial(FileOps::File& f);
// ExportOpenPartial for a writer that creates the temporary of finalPath
// itself: logged, cleared of a stale file and registered the same way, but
// not opened. scratch (ending ".tw-partial"; may be empty) is a name of the
// writer's own that it writes first and renames to the temporary; it is
// logged too, so a crash between the two leaves nothing behind either.
bool ExportClaimPartial(const std::string& finalPath, const std::string& scratch);
// Closes a temporary file without waiting for the disk, having started its
// write-back: the keep (Commit outside a run, the run's Finish inside one)
// flushes every temporary before it renames any into place. For writers of
// many files, where one flush each would cost more than the writing; false
// when the close reported an error.
bool ExportClosePartialForKeep(FileOps::File& f);
// Creates a folder (not its parents) for a writer, logged so a crash cannot
// leave it behind, and tracked by g_exportCleanup. True when it exists after.
bool ExportMakeDir(const std::string& dir);

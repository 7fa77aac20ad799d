#pragma once
// The journal of one export run. Committed writers hand their files to it;
// Finish keeps the delivery whole or undoes it whole. While the run writes, a
// log in the delivery folder (named in the application data folder) lists
// every temporary and folder it makes; keeping adds the plan of renames and a
// kept mark, so a crash at any point is undone or completed by
// RecoverDeliveryFolder at the next start.
#include "platform/FileOps.h"

#include <set>
#include <string>
#include <utility>
#include <vector>

// A print the run recorded in the prints ledger before its keep.
struct ExportLoggedPrint {
    std::string printId, createdUTC;
};

struct ExportRunJournal {
    std::vector<std::string> files;   // final paths handed over by committed writers
    std::vector<std::string> folders; // folders they created
    std::vector<std::pair<std::string, std::string>> replacedFiles; // (target, set-aside)
    std::vector<std::string> drops; // files the keep removes (ExportCleanup::DropAtKeep)
    // (final path, what failed): a keep that fails at putting that file in
    // place gives DescribeWriteFailure(path, what) (ExportCleanup::NameSaveFailure).
    std::vector<std::pair<std::string, std::string>> saveFailures;
    // Paths a writer's rollback or a failed keep removed; the job drops them
    // from its written files, the levelling skips them.
    std::set<std::string> removed;
    bool finished = false;
    // The delivery folder that holds the log; the folder of the first file
    // written when left empty.
    std::string folder;

    explicit ExportRunJournal(std::string deliveryFolder = {});
    ~ExportRunJournal(); // Finish(true) when nothing finished the run
    ExportRunJournal(const ExportRunJournal&) = delete;
    ExportRunJournal& operator=(const ExportRunJournal&) = delete;

    // Ends the run once. keep: every handed-over file goes in place, earlier
    // files are set aside and then deleted; when any step fails the run is
    // undone whole and false returned. !keep: every new file and folder goes,
    // earlier files stay. Later calls return the first call's answer.
    bool Finish(bool keep);

    // Log lines the transaction's helpers append before making a temporary or
    // a folder. False when the log cannot be written.
    bool LogTemp(const std::string& tempPath);
    bool LogDir(const std::string& dir);
    // A temporary removed again before its writer finished; the log keeps
    // its line, which recovery reads as a file already gone.
    void ForgetTemp(const std::string& tempPath);
    // The prints the run records in the ledger before its keep, so the keep
    // confirms them: a run that is undone, here or by the recovery after a
    // crash, takes them back out (LedgerForgetPrint). False, logging
    // nothing, when no file was logged yet or the log cannot be written.
    bool LogPrints(const std::vector<ExportLoggedPrint>& prints);

    // Set when an interrupted earlier run in the folder was undone before
    // this one wrote; the export job posts the note.
    bool undidEarlierRun = false;

private:
    FileOps::File log;
    std::string logPath;
    std::vector<std::string> loggedTemps, loggedDirs;
    std::vector<ExportLoggedPrint> loggedPrints;
    bool result = true;

    bool OpenLog(const std::string& nearPath);
    // Makes the log under a free name in folder, locked for the run's life.
    bool CreateLockedLog();
    bool AppendLog(const std::string& lines);
    // Closes the log; removeLog: deletes it and forgets the folder (nothing
    // left to recover).
    void DropLog(bool removeLog);
};

// The run under way on the export job's thread, null outside a run (set and
// restored by the export job).
extern ExportRunJournal* g_exportRun;

// The log's name inside a delivery folder.
inline constexpr const char* kExportJournalName = ".tw-export-journal";

// Undoes or completes an interrupted run in folder (an undone run's logged
// prints leave the ledger) and deletes stray temporaries there; a log a living run holds (another window's export) is
// left alone, and so are the folder's temporaries then. Returns true when a
// run was undone (the caller posts one note naming the folder).
bool RecoverDeliveryFolder(const std::string& folder);
// Recovers every folder named in the application data folder; returns the
// folders where a run was undone.
std::vector<std::string> RecoverInterruptedDeliveries();

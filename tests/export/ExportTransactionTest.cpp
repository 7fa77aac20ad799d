/*
 * Exercises the export's file transaction on real scratch folders, comparing whole folder
 * snapshots. Writers inside an ExportCleanup fill temporaries. With a run set in g_exportRun,
 * Commit leaves them waiting until the journal's Finish puts them in place or undoes them; with
 * none set, Commit puts them in place itself. Failures come from FileOps hooks, size limits, small
 * volumes and killed child processes, and recovery must then leave one whole delivery and an empty
 * registry. The hooks and g_exportRun are globals, so they have to be cleared before the objects
 * or checks that follow depend on them.
 */
#include "documents/PrintIdentity.h"
#include "documents/PrintLedger.h"
#include "documents/presets/LedgerStore.h"
#include "export/ExportCleanup.h"
#include "export/ExportRunJournal.h"
#include "export/ExportWriteFailures.h"

#include "platform/FileOps.h"
#include "platform/Files.h"
#include "platform/UserDirs.h"
#include "tests/support/TestEnv.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <dirent.h>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Tree = std::map<std::string, std::string>; // relative path -> content digest ("/" ends a folder)

// Size and a 64-bit FNV-1a of the bytes: equal trees hold the same bytes, and
// a failure prints short lines.
std::string Digest(const std::string& bytes)
{
    uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : bytes) h = (h ^ c) * 0x100000001b3ull;
    // The longest text is 20 digits, a colon, 16 hex digits and the terminator, 38 bytes, so it
    // fits.
    char text[48];
    snprintf(text, sizeof(text), "%zu:%016llx", bytes.size(), (unsigned long long)h);
    return text;
}

// Walks the folder depth first. rel starts empty and grows by "/name", which gives keys such as
// "/Tracks/t1.wav". A folder that cannot be opened adds nothing, so a missing root gives an empty
// tree.
void ListTree(const std::string& root, const std::string& rel, Tree& out)
{
    DIR* d = opendir((root + rel).c_str());
    if (!d) return;
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        const std::string r = rel + "/" + name;
        if (Files::IsDirectory(root + r)) {
            // Folders get an entry of their own with an empty value, so an empty folder left
            // behind also makes two trees differ.
            out[r + "/"] = "";
            ListTree(root, r, out);
        } else {
            out[r] = Digest(TestEnv::ReadBytes(root + r));
        }
    }
    closedir(d);
}

Tree Snapshot(const std::string& root)
{
    Tree t;
    ListTree(root, "", t);
    return t;
}

// Joins the paths without their digests, for failure messages that show which files were there.
std::string Names(const Tree& t)
{
    std::string s;
    for (auto& [k, v] : t) s += k + " ";
    return s;
}

std::string Payload(char c, size_t n) { return std::string(n, c); }

// A writer as the WAV writers write: into the temporary, in pieces, closed
// for the keep to flush; or flushed at once, as the session writers do.
bool WriteDelivered(const std::string& path, const std::string& bytes, bool flushNow = false)
{
    FileOps::File f;
    if (!ExportOpenPartial(path, f)) return false;
    bool ok = true;
    // Writes 4,096 bytes at a time, so 40,000 bytes take ten writes, the last of 3,136. That gives
    // the fault and kill tests points in the middle of a file. Empty content makes no write at
    // all.
    for (size_t at = 0; ok && at < bytes.size(); at += 4096)
        ok = FileOps::Write(f, bytes.data() + at, std::min<size_t>(4096, bytes.size() - at));
    // The close comes first in the expression so that it also runs after a failed write; with ok
    // in front, the file would stay open.
    return (flushNow ? ExportClosePartial(f) : ExportClosePartialForKeep(f)) && ok;
}

// Lists what is left under the Deliveries folder of the app data, skipping dot names. A folder
// that does not exist counts as empty. The tests expect entries while a writer is at work and none
// once its files are settled.
std::vector<std::string> RegistryEntries()
{
    std::vector<std::string> out;
    DIR* d = opendir((GetAppDataDir() + "/Deliveries").c_str());
    if (!d) return out;
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') out.push_back(e->d_name);
    closedir(d);
    return out;
}

// The earlier delivery and the new one of the interrupted-run tests: two files
// replaced, one new in a subfolder the run creates.
struct Delivery {
    std::string dir;
    // The two states a run may end in. before is read from the disk after Reset; after is spelled
    // out by hand, so it does not depend on a run having worked.
    Tree before, after;

    explicit Delivery(const std::string& hint) : dir(TestEnv::MakeScratchDir(hint))
    {
        Reset();
        before = Snapshot(dir);
        after = {{"/mix.wav", Digest(Payload('A', 40000))}, {"/stem.wav", Digest(Payload('B', 30000))},
                 {"/Tracks/", ""}, {"/Tracks/t1.wav", Digest(Payload('C', 20000))}};
    }
    // Puts the two earlier files back and removes Tracks, and nothing else. A temporary left by an
    // earlier round would therefore stay and show up in the next snapshot. Old and new contents
    // differ in both letter and length.
    void Reset()
    {
        std::filesystem::remove_all(dir + "/Tracks");
        TestEnv::WriteBytes(dir + "/mix.wav", Payload('a', 35000));
        TestEnv::WriteBytes(dir + "/stem.wav", Payload('b', 25000));
    }
    // One export run; a failed writer cancels it. True when the run was kept.
    bool Run()
    {
        // The global points at this local journal, so it is cleared below before the function
        // returns.
        ExportRunJournal run(dir);
        g_exportRun = &run;
        g_exportFailReason.clear();
        bool ok;
        {
            // The writer lives in its own scope: if a write fails, it is destroyed without Commit
            // and rolls its part back before Finish is called.
            ExportCleanup c;
            ok = WriteDelivered(dir + "/mix.wav", Payload('A', 40000)) &&
                 WriteDelivered(dir + "/stem.wav", Payload('B', 30000));
            if (ok) c.Commit();
        }
        if (ok) {
            ExportCleanup c;
            // The second writer starts only after the first one committed. It makes the subfolder
            // itself and flushes its file at the close, so one run covers both ways of closing.
            ok = ExportMakeDir(dir + "/Tracks") && WriteDelivered(dir + "/Tracks/t1.wav", Payload('C', 20000), true);
            if (ok) c.Commit();
        }
        // Finish is called for a failed run too, because it does the undoing. It answers true when
        // a cancel went through, so ok is needed again to tell a kept run from a cancelled one.
        const bool kept = run.Finish(ok) && ok;
        g_exportRun = nullptr;
        return kept;
    }
    // After the next start's recovery: one delivery or the other, whole.
    void ExpectWhole(bool kept, const std::string& what)
    {
        // Recovery has to run before the snapshot, since it is what clears up after a run that
        // died.
        const std::vector<std::string> undone = RecoverInterruptedDeliveries();
        EXPECT_LE(undone.size(), 1u) << what; // at most one note, naming this folder
        if (kept) EXPECT_TRUE(undone.empty()) << what;
        const Tree now = Snapshot(dir);
        // A run reported as kept must show the new delivery. Otherwise either one is accepted,
        // because a process can die after the last file went in place and before it could report
        // so.
        if (kept) EXPECT_EQ(now, after) << what << ": " << Names(now);
        else EXPECT_TRUE(now == before || now == after) << what << ": " << Names(now);
        EXPECT_TRUE(RegistryEntries().empty()) << what;
    }
};

// State of FailAtK: operations seen so far, the number of the first one to fail counted from 1,
// and whether those after it fail too.
int g_opCount = 0;
int g_failAt = 0;
bool g_failOnwards = false;

// Answering true makes the operation fail. With g_failAt 3, only the third operation fails, or the
// third and every later one when g_failOnwards is set.
bool FailAtK(FileOps::Op, const std::string&)
{
    ++g_opCount;
    return g_failOnwards ? g_opCount >= g_failAt : g_opCount == g_failAt;
}

uint64_t g_freeBytes = 0;
bool FixedFree(const std::string&, uint64_t* bytes)
{
    *bytes = g_freeBytes;
    return true;
}
// Stands for a query that fails, as opposed to one that reports zero bytes free.
bool FailedFree(const std::string&, uint64_t*) { return false; }

// The reset also runs after an ASSERT has left a test early, when a hook may still be set and
// g_exportRun may point at a journal that is gone.
struct TransactionTest : ::testing::Test {
    void TearDown() override
    {
        FileOps::g_faultHook = nullptr;
        FileOps::g_freeBytesHook = nullptr;
        g_exportRun = nullptr;
        g_exportFailReason.clear();
    }
};

} // namespace

// Runs a table of cases through one journal and one committed writer each. The folder is prepared,
// written to and then kept or cancelled by Finish, and its contents are compared with the tree the
// case expects.
TEST_F(TransactionTest, EdgeCasesOfOneRun)
{
    struct Case {
        const char* what;
        void (*prepare)(const std::string& dir);
        void (*write)(const std::string& dir); // inside one committed writer
        bool keep;
        // Gives the contents as plain text; the loop below turns them into digests before
        // comparing.
        Tree (*expect)(const std::string& dir);
        const char* printed; // a line the run must print, or null
    };
    const Case cases[] = {
        {"leftover .tw-previous is kept, the new earlier copy goes to .tw-previous1",
         [](const std::string& d) {
             TestEnv::WriteBytes(d + "/a.wav", "old");
             TestEnv::WriteBytes(d + "/a.wav.tw-previous", "crash leftover");
         },
         [](const std::string& d) {
             // When the new file goes in place the earlier one sits at .tw-previous1.
             FileOps::g_faultHook = [](FileOps::Op op, const std::string& p) {
                 // The suffix ".tw-partial" is 11 characters long, and the hook is given the path
                 // a rename starts from. The lambda captures nothing, so it works out the final
                 // name from that path. It answers false each time and so only watches.
                 if (op == FileOps::Op::Rename && p.size() > 11 && p.compare(p.size() - 11, 11, ".tw-partial") == 0) {
                     const std::string fin = p.substr(0, p.size() - 11);
                     EXPECT_EQ(TestEnv::ReadBytes(fin + ".tw-previous1"), "old");
                     EXPECT_EQ(TestEnv::ReadBytes(fin + ".tw-previous"), "crash leftover");
                 }
                 return false;
             };
             EXPECT_TRUE(WriteDelivered(d + "/a.wav", "new"));
         },
         true,
         [](const std::string&) { return Tree{{"/a.wav", "new"}, {"/a.wav.tw-previous", "crash leftover"}}; },
         nullptr},
        {"a second PrepareOverwrite of one path sets it aside once",
         [](const std::string& d) { TestEnv::WriteBytes(d + "/a.wav", "old"); },
         [](const std::string& d) {
             g_exportCleanup->PrepareOverwrite(d + "/a.wav");
             g_exportCleanup->PrepareOverwrite(d + "/a.wav");
             EXPECT_TRUE(WriteDelivered(d + "/a.wav", "new"));
             // After the first call a.wav is already set aside, so the second call, and the
             // writer's own preparation, must not add another entry.
             EXPECT_EQ(g_exportCleanup->replacedFiles.size(), 1u);
         },
         true, [](const std::string&) { return Tree{{"/a.wav", "new"}}; }, nullptr},
        {"all 100 set-aside names taken: replaced directly",
         [](const std::string& d) {
             TestEnv::WriteBytes(d + "/a.wav", "old");
             // The first name has no number and the rest run from 1 to 99, which makes 100 names
             // in all.
             for (int i = 0; i < 100; i++)
                 TestEnv::WriteBytes(d + "/a.wav.tw-previous" + (i ? std::to_string(i) : ""), "taken");
         },
         [](const std::string& d) { EXPECT_TRUE(WriteDelivered(d + "/a.wav", "new")); }, true,
         [](const std::string&) {
             Tree t{{"/a.wav", "new"}};
             for (int i = 0; i < 100; i++) t["/a.wav.tw-previous" + (i ? std::to_string(i) : "")] = "taken";
             return t;
         },
         "could not set aside the existing"},
        {"cancel removes new files and folders, earlier files stay",
         [](const std::string& d) { TestEnv::WriteBytes(d + "/a.wav", "old"); },
         [](const std::string& d) {
             // The writer commits here, so it is Finish(false) that has to undo the work: the new
             // file, the folder and the file inside it.
             EXPECT_TRUE(WriteDelivered(d + "/a.wav", "new"));
             EXPECT_TRUE(ExportMakeDir(d + "/Stems"));
             EXPECT_TRUE(WriteDelivered(d + "/Stems/s.wav", "stem"));
         },
         false, [](const std::string&) { return Tree{{"/a.wav", "old"}}; }, nullptr},
        {"a kept run leaves nothing but the delivery",
         [](const std::string& d) { TestEnv::WriteBytes(d + "/a.wav", "old"); },
         [](const std::string& d) {
             EXPECT_TRUE(WriteDelivered(d + "/a.wav", "new"));
             EXPECT_TRUE(ExportMakeDir(d + "/Stems"));
             EXPECT_TRUE(WriteDelivered(d + "/Stems/s.wav", "stem"));
         },
         true, [](const std::string&) { return Tree{{"/a.wav", "new"}, {"/Stems/", ""}, {"/Stems/s.wav", "stem"}}; },
         nullptr},
    };
    for (const Case& c : cases) {
        const std::string dir = TestEnv::MakeScratchDir("tx");
        c.prepare(dir);
        testing::internal::CaptureStdout();
        {
            ExportRunJournal run(dir);
            g_exportRun = &run;
            {
                // The writer's scope closes before Finish, so the journal decides over work that
                // is already committed.
                ExportCleanup writer;
                c.write(dir);
                writer.Commit();
            }
            // Finish is expected to answer true for the cancelled case as well, as the cancel
            // itself went through.
            EXPECT_TRUE(run.Finish(c.keep)) << c.what;
            g_exportRun = nullptr;
        }
        FileOps::g_faultHook = nullptr;
        const std::string out = testing::internal::GetCapturedStdout();
        if (c.printed) EXPECT_NE(out.find(c.printed), std::string::npos) << c.what << "\n" << out;
        Tree want;
        // Keys that end in a slash keep the empty value ListTree gives to folders; the others are
        // digested.
        for (auto& [k, v] : c.expect(dir)) want[k] = k.back() == '/' ? v : Digest(v);
        EXPECT_EQ(Snapshot(dir), want) << c.what << ": " << Names(Snapshot(dir));
        EXPECT_TRUE(RegistryEntries().empty()) << c.what;
    }
}

// Two writers share one run. The first commits and the second is destroyed without Commit, so only
// the second one's files are taken back while the run goes on and can still be kept.
TEST_F(TransactionTest, AFailedWriterRollsBackItsOwnPartAtOnce)
{
    const std::string dir = TestEnv::MakeScratchDir("tx");
    TestEnv::WriteBytes(dir + "/old.wav", "old");
    ExportRunJournal run(dir);
    g_exportRun = &run;
    {
        ExportCleanup kept;
        ASSERT_TRUE(WriteDelivered(dir + "/kept.wav", "kept"));
        kept.Commit();
    }
    testing::internal::CaptureStdout();
    {
        ExportCleanup failing;
        ASSERT_TRUE(WriteDelivered(dir + "/n1.wav", "1"));
        ASSERT_TRUE(WriteDelivered(dir + "/n2.wav", "2"));
        ASSERT_TRUE(WriteDelivered(dir + "/old.wav", "replacement"));
        // Unwound without Commit.
    }
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[Export] Rollback: removed 2 files, restored 1 previous"), std::string::npos) << out;
    // The three names of the failed writer are noted in the run, including old.wav, whose earlier
    // content is back in place.
    EXPECT_EQ(run.removed, (std::set<std::string>{dir + "/n1.wav", dir + "/n2.wav", dir + "/old.wav"}));
    // The run can still be kept and delivers what the first writer committed.
    EXPECT_TRUE(run.Finish(true));
    g_exportRun = nullptr;
    EXPECT_EQ(Snapshot(dir), (Tree{{"/kept.wav", Digest("kept")}, {"/old.wav", Digest("old")}}));
}

// Half of a group taken back at once: its temporary goes, the kept run
// never names it, and an earlier file of its name stays, in a run or outside.
TEST_F(TransactionTest, DiscardTakesBackOneFileAndKeepsTheEarlierOne)
{
    for (bool inRun : {true, false}) {
        SCOPED_TRACE(inRun ? "in a run" : "outside a run");
        const std::string dir = TestEnv::MakeScratchDir("tx-discard");
        TestEnv::WriteBytes(dir + "/pair.L.wav", "earlier left");
        // Held by pointer so that the same steps run with a journal and without one.
        std::unique_ptr<ExportRunJournal> run;
        if (inRun) {
            run = std::make_unique<ExportRunJournal>(dir);
            g_exportRun = run.get();
        }
        {
            ExportCleanup c;
            ASSERT_TRUE(WriteDelivered(dir + "/pair.L.wav", "new left"));
            ASSERT_TRUE(WriteDelivered(dir + "/new.L.wav", "new only"));
            ASSERT_TRUE(WriteDelivered(dir + "/kept.wav", "kept"));
            c.Discard(dir + "/pair.L.wav");
            c.Discard(dir + "/new.L.wav");
            // Checked before Commit, because Discard has to delete the temporaries at once and not
            // leave them for the end of the run.
            EXPECT_FALSE(Files::IsRegularFile(ExportPartialPath(dir + "/pair.L.wav")));
            EXPECT_FALSE(Files::IsRegularFile(ExportPartialPath(dir + "/new.L.wav")));
            // The lists hold final names, not temporary ones. With both discarded files gone from
            // them, Commit deals with kept.wav alone.
            EXPECT_EQ(c.createdFiles, std::vector<std::string>{dir + "/kept.wav"});
            EXPECT_TRUE(c.replacedFiles.empty());
            EXPECT_TRUE(c.Commit());
        }
        if (run) {
            EXPECT_EQ(run->files, std::vector<std::string>{dir + "/kept.wav"});
            EXPECT_TRUE(run->Finish(true));
            g_exportRun = nullptr;
        }
        EXPECT_EQ(Snapshot(dir), (Tree{{"/kept.wav", Digest("kept")}, {"/pair.L.wav", Digest("earlier left")}}));
        EXPECT_TRUE(RecoverInterruptedDeliveries().empty());
    }
}

TEST_F(TransactionTest, OutsideARunCommitPutsFilesInPlaceAtOnce)
{
    const std::string dir = TestEnv::MakeScratchDir("tx");
    TestEnv::WriteBytes(dir + "/b.wav", "old");
    {
        ExportCleanup bounce;
        ASSERT_TRUE(WriteDelivered(dir + "/b.wav", "new"));
        EXPECT_EQ(TestEnv::ReadBytes(dir + "/b.wav"), "old"); // untouched while writing
        // The registry has an entry while the temporary is still being held, so a crash at this
        // point could be found at the next start.
        EXPECT_FALSE(RegistryEntries().empty());
        EXPECT_TRUE(bounce.Commit());
    }
    EXPECT_EQ(Snapshot(dir), (Tree{{"/b.wav", Digest("new")}}));
    EXPECT_TRUE(RegistryEntries().empty());
    {
        // Destroyed without Commit: c.wav must not appear, and b.wav from the first writer stays
        // as it was.
        ExportCleanup bounce;
        ASSERT_TRUE(WriteDelivered(dir + "/c.wav", "new"));
    }
    EXPECT_EQ(Snapshot(dir), (Tree{{"/b.wav", Digest("new")}}));
}

// The writers close their files without a flush each; the keep flushes
// every one of them before it renames the first into place, in a run and
// outside one, and a flush that fails puts nothing in place.
std::vector<std::pair<FileOps::Op, std::string>> g_txOps;
std::string g_txFailSyncOf;
// Notes each operation in the order it is asked for, then fails only the flush of the one chosen
// path.
bool TxRecordOps(FileOps::Op op, const std::string& path)
{
    g_txOps.push_back({op, path});
    return op == FileOps::Op::Sync && path == g_txFailSyncOf;
}

// Records the order of the file operations and checks that each temporary was flushed before the
// first of them was renamed. The variant with a failing flush must leave the folder as it was.
TEST_F(TransactionTest, EveryFileIsOnTheDiskBeforeAnyIsPutInPlace)
{
    for (bool inRun : {true, false})
        for (bool failOne : {false, true}) {
            SCOPED_TRACE(std::string(inRun ? "in a run" : "outside a run") + (failOne ? ", a flush fails" : ""));
            const std::string dir = TestEnv::MakeScratchDir("tx-flush");
            TestEnv::WriteBytes(dir + "/a.wav", "old a");
            const Tree before = Snapshot(dir);
            std::unique_ptr<ExportRunJournal> run;
            if (inRun) {
                run = std::make_unique<ExportRunJournal>(dir);
                g_exportRun = run.get();
            }
            const std::vector<std::string> finals = {dir + "/a.wav", dir + "/b.wav", dir + "/Sub/c.wav"};
            g_txOps.clear();
            // The failing file is the second of three, so one flush has already been asked for or
            // is still to come whichever end the keep starts from.
            g_txFailSyncOf = failOne ? ExportPartialPath(finals[1]) : std::string();
            g_exportFailReason.clear();
            FileOps::g_faultHook = TxRecordOps;
            testing::internal::CaptureStdout();
            bool committed;
            {
                ExportCleanup c;
                ASSERT_TRUE(WriteDelivered(finals[0], "new a"));
                ASSERT_TRUE(WriteDelivered(finals[1], "new b"));
                ASSERT_TRUE(ExportMakeDir(dir + "/Sub"));
                ASSERT_TRUE(WriteDelivered(finals[2], "new c"));
                committed = c.Commit();
            }
            // In a run the result is known only after Finish; outside one Commit has already put
            // the files in place or failed.
            const bool kept = run ? run->Finish(true) : committed;
            const std::string out = testing::internal::GetCapturedStdout();
            FileOps::g_faultHook = nullptr;
            g_exportRun = nullptr;
            // The journal is destroyed before recovery is called below, after the global that
            // pointed at it was cleared.
            run.reset();

            // Where each temporary was flushed and where the first went in place.
            size_t firstRename = g_txOps.size();
            std::map<std::string, size_t> flushed;
            for (size_t i = 0; i < g_txOps.size(); i++) {
                const auto& [op, path] = g_txOps[i];
                // Only the first flush of a path counts, so a later repeat cannot hide it or move
                // it behind a rename.
                if (op == FileOps::Op::Sync && !flushed.count(path)) flushed[path] = i;
                // Counts renames that start from a temporary. Setting the earlier a.wav aside is a
                // rename too, but it starts from the final name and is left out.
                if (op == FileOps::Op::Rename && path.size() > 11 &&
                    path.compare(path.size() - 11, 11, ".tw-partial") == 0)
                    firstRename = std::min(firstRename, i);
            }
            if (!failOne) {
                EXPECT_TRUE(kept);
                for (const std::string& f : finals) {
                    ASSERT_TRUE(flushed.count(ExportPartialPath(f))) << f;
                    EXPECT_LT(flushed[ExportPartialPath(f)], firstRename) << f;
                }
                // firstRename starts at the number of operations, meaning none was found. Without
                // this check the order tests above would pass even if no file had been put in
                // place.
                EXPECT_LT(firstRename, g_txOps.size());
                EXPECT_EQ(Snapshot(dir), (Tree{{"/a.wav", Digest("new a")}, {"/b.wav", Digest("new b")},
                                               {"/Sub/", ""}, {"/Sub/c.wav", Digest("new c")}}));
            } else {
                EXPECT_FALSE(kept);
                EXPECT_EQ(firstRename, g_txOps.size()) << "nothing was renamed into place";
                EXPECT_EQ(g_exportFailReason, "the delivered files could not be written to the disk");
                EXPECT_NE(out.find(ExportPartialPath(finals[1]) + " could not be written to the disk"),
                          std::string::npos)
                    << out;
                EXPECT_EQ(Snapshot(dir), before) << Names(Snapshot(dir));
            }
            EXPECT_TRUE(RecoverInterruptedDeliveries().empty());
            EXPECT_TRUE(RegistryEntries().empty());
        }
}

// A reader inside the run sees the new bytes while they wait under the
// temporary name, the earlier file once they are kept or rolled back.
TEST_F(TransactionTest, CurrentPathFollowsTheFileThroughTheRun)
{
    const std::string dir = TestEnv::MakeScratchDir("tx");
    TestEnv::WriteBytes(dir + "/b.wav", "old");
    // A file the run has not written is its own current path, even when it does not exist.
    EXPECT_EQ(ExportCurrentPath(dir + "/none.wav"), dir + "/none.wav");
    {
        // There is no Commit in this scope, so its end rolls the new bytes back and the path must
        // lead to the earlier file again.
        ExportCleanup bounce;
        ASSERT_TRUE(WriteDelivered(dir + "/b.wav", "new"));
        EXPECT_EQ(TestEnv::ReadBytes(ExportCurrentPath(dir + "/b.wav")), "new");
        EXPECT_EQ(ExportCurrentPath(dir + "/b.wav"), ExportPartialPath(dir + "/b.wav"));
    }
    EXPECT_EQ(ExportCurrentPath(dir + "/b.wav"), dir + "/b.wav");
    EXPECT_EQ(TestEnv::ReadBytes(ExportCurrentPath(dir + "/b.wav")), "old");
}

TEST_F(TransactionTest, OutsideARunTheWriterHoldsItsFolderAgainstRecovery)
{
    // A bounce writing while another window starts up (or a run recovers the
    // folder before it writes): its temporary stays and it commits. Into a
    // folder holding an earlier run's log too, which it leaves for recovery.
    for (bool staleLog : {false, true}) {
        SCOPED_TRACE(staleLog ? "beside a crashed run's log" : "alone");
        const std::string dir = TestEnv::MakeScratchDir("tx-hold");
        TestEnv::WriteBytes(dir + "/b.wav", "old");
        if (staleLog)
            TestEnv::WriteBytes(dir + "/" + kExportJournalName, "");
        {
            ExportCleanup bounce;
            ASSERT_TRUE(WriteDelivered(dir + "/b.wav", "new"));
            // The live writer holds the folder, so recovery has to answer false and touch nothing.
            // The sweep over all registered folders in the next line must pass it by as well.
            EXPECT_FALSE(RecoverDeliveryFolder(dir));
            RecoverInterruptedDeliveries();
            EXPECT_TRUE(Files::Exists(ExportPartialPath(dir + "/b.wav"))) << "the live temporary was left alone";
            EXPECT_TRUE(bounce.Commit());
        }
        EXPECT_EQ(Snapshot(dir), (Tree{{"/b.wav", Digest("new")}})) << "no log and no temporary left";
        EXPECT_TRUE(RegistryEntries().empty());

        // A writer that dies before its commit leaves its temporary and its
        // log unheld: the next start clears both.
        const pid_t pid = fork();
        if (pid == 0) {
            ExportCleanup crashed;
            // _exit skips destructors, so the ExportCleanup does not roll back and the temporary
            // and log stay on the disk as after a crash.
            _exit(WriteDelivered(dir + "/c.wav", "lost") ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        // More than b.wav is there: what the dead writer left is still in the folder until the
        // next recovery.
        EXPECT_GT(Snapshot(dir).size(), 1u);
        EXPECT_FALSE(RegistryEntries().empty());
        RecoverInterruptedDeliveries();
        EXPECT_EQ(Snapshot(dir), (Tree{{"/b.wav", Digest("new")}}));
        EXPECT_TRUE(RegistryEntries().empty());
    }
}

// The preflight below fails and has a reason of its own, but the one noted first must stay, since
// it tells what went wrong to begin with.
TEST_F(TransactionTest, FirstFailureReasonIsKept)
{
    NoteExportFailReason("");
    EXPECT_EQ(g_exportFailReason, "");
    NoteExportFailReason("the AAF writer failed");
    FileOps::g_freeBytesHook = FixedFree;
    // 1 MiB, well under the 64 MiB the preflight asks for, so it refuses.
    g_freeBytes = 1 << 20;
    EXPECT_FALSE(ExportPreflightDiskSpace("/", "WAV delivery"));
    EXPECT_EQ(g_exportFailReason, "the AAF writer failed");
}

// Pins two limits on both sides. Below 256 MiB a failed write is described as a full disk; below
// 64 MiB the preflight refuses to start. At exactly 64 MiB the description already says full while
// the preflight still passes. The printed figure is rounded: one byte under 256 MiB reads 256 MB.
TEST_F(TransactionTest, FreeSpaceThresholds)
{
    struct Case {
        uint64_t free;
        bool (*hook)(const std::string&, uint64_t*);
        const char* described;
        bool preflight;
    };
    const Case cases[] = {
        {100ull << 20, FixedFree, "disk full (100 MB free)", true},
        {(256ull << 20) - 1, FixedFree, "disk full (256 MB free)", true},
        {256ull << 20, FixedFree, "write failed", true},
        {(64ull << 20) - 1, FixedFree, "disk full (64 MB free)", false},
        {64ull << 20, FixedFree, "disk full (64 MB free)", true},
        {3ull << 20, FixedFree, "disk full (3 MB free)", false},
        {0, FailedFree, "write failed", true},
    };
    for (const Case& c : cases) {
        // Cleared for each case, because a reason noted earlier would not be replaced.
        g_exportFailReason.clear();
        g_freeBytes = c.free;
        FileOps::g_freeBytesHook = c.hook;
        EXPECT_EQ(DescribeWriteFailure("/x/out.wav", "write failed"), c.described) << c.free;
        EXPECT_EQ(ExportPreflightDiskSpace("/x", "WAV delivery"), c.preflight) << c.free;
        if (!c.preflight)
            EXPECT_EQ(g_exportFailReason, std::string(c.described) + " - WAV delivery refused before writing anything");
    }
    // The query itself failing lets the write go ahead.
    FileOps::g_freeBytesHook = FixedFree;
    // Zero bytes would be refused if they were believed. The fault on the query itself comes
    // first, so the preflight passes and the description stays the plain one.
    g_freeBytes = 0;
    FileOps::g_faultHook = [](FileOps::Op op, const std::string&) { return op == FileOps::Op::FreeSpace; };
    EXPECT_TRUE(ExportPreflightDiskSpace("/x", "WAV delivery"));
    EXPECT_EQ(DescribeWriteFailure("/x/out.wav", "write failed"), "write failed");
}

TEST(SanitizePathComponent, MakesOneSafeName)
{
    std::string twoByte;
    // 200 characters of two bytes each, 400 bytes. The cap counts bytes, and a cap of 151 falls
    // inside the 76th character, so the cut goes back to 150 bytes and leaves no half character.
    for (int i = 0; i < 200; i++) twoByte += "\xc3\xa9";
    // In the rows below a forbidden character turns into one underscore, so six in a row give six.
    // A name with nothing left becomes a single underscore. Device names are matched without
    // regard to case and get the underscore before the extension, as in Com3_.txt, while COM0 and
    // COM10 pass unchanged.
    struct Case {
        std::string in;
        size_t cap;
        std::string want;
    } cases[] = {
        {"a:b/c?", 100, "a_b_c_"},
        {"   ", 100, "_"},
        {"", 100, "_"},
        {"x<>|\"*\\y", 100, "x______y"},
        {"tab\there\x7f", 100, "tab_here\x7f"},
        {twoByte, 150, twoByte.substr(0, 150)},
        {twoByte, 151, twoByte.substr(0, 150)},
        {"Take 1. . ", 100, "Take 1"},
        {"aux", 100, "aux_"},
        {"Com3.txt", 100, "Com3_.txt"},
        {"con.wav", 100, "con_.wav"},
        {"LPT1", 100, "LPT1_"},
        {"nul .wav", 100, "nul _.wav"},
        {"COM0", 100, "COM0"},
        {"COM10", 100, "COM10"},
        {"-rf", 100, "_rf"},
        {"--help.wav", 100, "_-help.wav"},
        {"..", 100, "_"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SanitizePathComponent(c.in, c.cap), c.want) << c.in;
}

// Fails the first file operation of a run, then the second, and so on, once as a single fault and
// once with every later operation failing too. After each run recovery must leave one whole
// delivery.
TEST_F(TransactionTest, InterruptedAtEveryFileOperation)
{
    for (bool onwards : {false, true}) {
        Delivery d(onwards ? "every-k-onwards" : "every-k");
        bool completed = false;
        for (int k = 1; k < 400 && !completed; k++) {
            // Runs while no hook is set, so the folder is rebuilt without counted or failing
            // operations.
            d.Reset();
            g_opCount = 0;
            g_failAt = k;
            g_failOnwards = onwards;
            FileOps::g_faultHook = FailAtK;
            testing::internal::CaptureStdout();
            const bool kept = d.Run();
            // Taken out before ExpectWhole, whose recovery stands for the next start and must run
            // without faults.
            FileOps::g_faultHook = nullptr;
            testing::internal::GetCapturedStdout();
            // Fewer than k operations means that no fault was reached. If a run makes 50, the
            // rounds 1 to 50 each meet one and round 51 ends the loop.
            completed = g_opCount < k;
            d.ExpectWhole(kept, (onwards ? "onwards k=" : "k=") + std::to_string(k));
            if (HasFailure()) return;
        }
        // Fails if 399 rounds were not enough to get past the last operation, which would leave
        // some of them untested.
        EXPECT_TRUE(completed);
    }
}

TEST_F(TransactionTest, UnderAFileSizeLimit)
{
    Delivery d("fsize");
    // The new mix.wav of 40,000 bytes is written first and is over each of these limits. At 35,000
    // its first eight pieces, 32,768 bytes, still fit and the ninth crosses the limit.
    for (rlim_t limit : {rlim_t(0), rlim_t(10), rlim_t(4096), rlim_t(25000), rlim_t(35000)}) {
        d.Reset();
        // The limit is set in a child process, since a lowered hard limit cannot in general be
        // raised again and would hold for the tests that follow.
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // By default this signal ends the process. Ignored, it lets the write return an error,
            // so the run takes its own failure path.
            signal(SIGXFSZ, SIG_IGN);
            struct rlimit rl = {limit, limit};
            setrlimit(RLIMIT_FSIZE, &rl);
            freopen("/dev/null", "w", stdout);
            // Leaves without running the test framework's exit code in the child. Run has already
            // done its rollback by then, and the result travels in the exit status.
            _exit(d.Run() ? 0 : 1);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 1) << limit; // every limit is below one of the files
        d.ExpectWhole(false, "limit " + std::to_string(limit));
        // Stricter than ExpectWhole, which accepts either delivery for a run that was not kept:
        // here it has to be the earlier one.
        EXPECT_EQ(Snapshot(d.dir), d.before) << limit;
    }
}

TEST_F(TransactionTest, KilledAtRandomPoints)
{
    Delivery d("kill");
    // How long one run takes here, so the kills spread over all of it.
    const auto t0 = std::chrono::steady_clock::now();
    testing::internal::CaptureStdout();
    // This timed run leaves the new delivery in the folder, which is why each later round begins
    // with Reset.
    ASSERT_TRUE(d.Run());
    testing::internal::GetCapturedStdout();
    const double runUs = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();

    // A run killed before it starts leaves the old delivery and one left to
    // finish the new: both sides of the keep, whatever the machine's load.
    for (const bool letFinish : {false, true}) {
        d.Reset();
        // The child waits on this pipe before it starts the run, so the parent decides whether the
        // run begins at all, without relying on timing.
        int gate[2];
        ASSERT_EQ(pipe(gate), 0);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            freopen("/dev/null", "w", stdout);
            // Without closing its own copy of the write end, the child would not see the end of
            // the pipe if the parent went away, and would wait for ever.
            close(gate[1]);
            char go = 0;
            if (read(gate[0], &go, 1) != 1)
                _exit(2);
            _exit(d.Run() ? 0 : 1);
        }
        close(gate[0]);
        int status = 0;
        if (letFinish) {
            ASSERT_EQ(write(gate[1], "g", 1), 1);
            waitpid(pid, &status, 0);
        } else {
            // The gate was not opened, so the child cannot have begun the run when it is killed.
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
        close(gate[1]);
        const bool finished = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        EXPECT_EQ(finished, letFinish);
        d.ExpectWhole(finished, letFinish ? "left to finish" : "killed before the run");
        // ExpectWhole takes either delivery for an unfinished run. This line pins it down: the
        // earlier one if the child was killed, the new one if it was left to finish.
        EXPECT_EQ(Snapshot(d.dir) == d.before, !letFinish);
    }

    // Kills at random times in between each leave one whole delivery. Where
    // they land depends on the machine's load, so their spread is reported,
    // not held.
    std::mt19937 rng(1234);
    int old = 0, fresh = 0;
    // A fifth longer than the measured run, so that some of the kills come after the keep.
    double spread = runUs * 1.2;
    for (int i = 0; i < 200; i++) {
        // From round 60 on, every 20 rounds the range is corrected. No new delivery so far means
        // the kills come too early, so it doubles; no old one means they come too late, so it
        // halves.
        if (i >= 60 && i % 20 == 0) {
            if (fresh == 0) spread *= 2.0;
            if (old == 0) spread *= 0.5;
        }
        d.Reset();
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            freopen("/dev/null", "w", stdout);
            _exit(d.Run() ? 0 : 1);
        }
        std::uniform_real_distribution<double> delay(0.0, spread);
        usleep((useconds_t)delay(rng));
        // The child may have ended by now. Its process id stays taken until waitpid collects it,
        // so the signal cannot reach another process.
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        // Only a child that got to report success counts as kept. One killed after the keep but
        // before its exit may show either delivery.
        const bool finished = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        d.ExpectWhole(finished, "kill " + std::to_string(i));
        const Tree now = Snapshot(d.dir);
        (now == d.before ? old : fresh)++;
        if (HasFailure()) return;
    }
    printf("[Transaction] random kills: %d left the old delivery, %d the new\n", old, fresh);
}

TEST_F(TransactionTest, IntoAVolumeThatFillsUp)
{
    Delivery d("tmpfs");
    // Each size runs in a child with its own mount namespace: the small volume
    // is mounted over the delivery folder there and checked there.
    int refused = 0, outcomes = 0, kept = 0;
    // Twenty sizes. In 4 KiB pages the earlier files take 64 KiB and the new ones 92, and both lie
    // side by side until the keep, 156 KiB before any log. So 72 KiB holds the earlier delivery
    // but not the run, and 224 KiB holds both.
    for (int kib = 72; kib <= 224; kib += 8) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            freopen("/dev/null", "w", stdout);
            // Tries a mount namespace alone first, which needs privileges, then one inside a new
            // user namespace. Exit code 2 reports that neither was allowed.
            if (unshare(CLONE_NEWNS) != 0 && unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) _exit(2);
            // Makes the mounts private, so that the small volume does not spread back to the
            // parent's namespace.
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
            const std::string opts = "size=" + std::to_string(kib) + "k";
            if (mount("tmpfs", d.dir.c_str(), "tmpfs", 0, opts.c_str()) != 0) _exit(2);
            // The new volume is empty, so the earlier delivery has to be written into it. Exit
            // code 3 reports that this did not work.
            d.Reset();
            if (Snapshot(d.dir) != d.before) _exit(3);
            const bool wasKept = d.Run();
            // Recovery and the check run in the child because the volume can be seen only in its
            // namespace.
            RecoverInterruptedDeliveries();
            const Tree now = Snapshot(d.dir);
            // Code 10 is a kept run with the new delivery and 11 a refused one with the earlier
            // delivery. Codes 4 and 5 are the same two outcomes with the wrong files in the
            // folder.
            if (wasKept) _exit(now == d.after ? 10 : 4);
            _exit(now == d.before ? 11 : 5);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status)) << kib;
        const int code = WEXITSTATUS(status);
        if (code == 2) {
            refused++;
            continue;
        }
        EXPECT_TRUE(code == 10 || code == 11) << kib << " KiB: exit " << code;
        outcomes++;
        kept += code == 10;
    }
    EXPECT_TRUE(RegistryEntries().empty());
    // Skipped only if no size could be tried. If some were refused and others ran, the checks
    // below still apply.
    if (refused > 0 && outcomes == 0)
        GTEST_SKIP() << "mounting a tmpfs was refused here (no mount namespace)";
    // The sizes span both sides: some runs do not fit, the largest do.
    EXPECT_GT(kept, 0);
    EXPECT_LT(kept, outcomes);
}

// A run killed while a writer's own scratch copy lay beside its temporary,
// in a subfolder the run did not make: the next start removes the copy with
// the temporary. A subfolder that holds a log of its own is another run's and
// stays as it is.
TEST_F(TransactionTest, RecoverySweepsTheFoldersOfTheRunsTemporaries)
{
    const std::string dir = TestEnv::MakeScratchDir("tx-sweep");
    const std::string audio = dir + "/Reel/Audio Files";
    const std::string other = dir + "/Other";
    TestEnv::WriteBytes(audio + "/door.wav", "earlier door");
    TestEnv::WriteBytes(other + "/" + kExportJournalName, "");
    const std::string temp = ExportPartialPath(audio + "/door.wav");
    // The scratch copy is a temporary made from the temporary's own name. The log below does not
    // name it, so recovery can find it only by looking through the folder of a logged temporary.
    const std::string scratch = ExportPartialPath(temp + ".tmp");
    const std::string otherTemp = ExportPartialPath(other + "/x.wav");
    TestEnv::WriteBytes(temp, "half a door");
    TestEnv::WriteBytes(scratch, "half a copy");
    const std::string otherStray = ExportPartialPath(other + "/y.wav");
    TestEnv::WriteBytes(otherTemp, "this run's, in another run's folder");
    TestEnv::WriteBytes(otherStray, "another run's");
    // A log written by hand: a header line, then one T line for each temporary, with a tab before
    // the path. The scratch copy and y.wav's temporary are left out on purpose of the test.
    TestEnv::WriteBytes(dir + "/" + kExportJournalName,
                        "tarnwell-export-journal 1\nT\t" + temp + "\nT\t" + otherTemp + "\n");
    testing::internal::CaptureStdout();
    // Nothing holds this folder, so the recovery goes through, unlike for the live writer in the
    // test above.
    EXPECT_TRUE(RecoverDeliveryFolder(dir));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(Snapshot(dir + "/Reel"), (Tree{{"/Audio Files/", ""}, {"/Audio Files/door.wav", Digest("earlier door")}}));
    // The logged temporary there went with the undo; the rest is left to
    // that folder's own log.
    EXPECT_FALSE(Files::Exists(otherTemp));
    // The Other folder has a log of its own, so a temporary there that this log does not name must
    // stay.
    EXPECT_TRUE(Files::Exists(otherStray));
    EXPECT_TRUE(Files::Exists(other + "/" + kExportJournalName));
}

namespace {
std::string g_failRenameFrom;
// Fails a rename by the path it starts from. A temporary's path therefore stops the move into
// place, and a final path stops the setting aside of the earlier file.
bool FailRenameFrom(FileOps::Op op, const std::string& path)
{
    return op == FileOps::Op::Rename && path == g_failRenameFrom;
}
} // namespace

// A writer names its own failure to be put in place: a keep that fails at
// that file's renames (setting its earlier file aside, or the temporary onto
// its name) gives that reason, any other file the general one; outside a run
// Commit gives it.
TEST_F(TransactionTest, AFileThatCannotBePutInPlaceGivesItsWritersReason)
{
    struct Case {
        const char* what;
        bool inRun;
        // Joined to the folder later. This works because the temporary's name is the final name
        // with a suffix, so the folder can go in front afterwards.
        std::string failFrom; // relative to the folder
        std::string reason;
    };
    const Case cases[] = {
        {"the project's temporary", true, ExportPartialPath("/p.RPP"), "the project could not be saved"},
        {"the earlier project set aside", true, "/p.RPP", "the project could not be saved"},
        {"another file", true, ExportPartialPath("/a.wav"), "the delivered files could not be put in place"},
        {"outside a run", false, ExportPartialPath("/p.RPP"), "the project could not be saved"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string dir = TestEnv::MakeScratchDir("tx-save-failure");
        TestEnv::WriteBytes(dir + "/p.RPP", "earlier project");
        TestEnv::WriteBytes(dir + "/a.wav", "earlier audio");
        const Tree before = Snapshot(dir);
        g_exportFailReason.clear();
        std::unique_ptr<ExportRunJournal> run;
        if (c.inRun) {
            run = std::make_unique<ExportRunJournal>(dir);
            g_exportRun = run.get();
        }
        bool ok;
        testing::internal::CaptureStdout();
        {
            ExportCleanup c1;
            ok = WriteDelivered(dir + "/a.wav", "new audio") && WriteDelivered(dir + "/p.RPP", "new project");
            c1.NameSaveFailure(dir + "/p.RPP", "the project could not be saved");
            // Set after both files were written, so the fault can only strike the renames done by
            // the keep.
            g_failRenameFrom = dir + c.failFrom;
            FileOps::g_faultHook = FailRenameFrom;
            // In a run Commit leaves the files under their temporary names and the fault shows up
            // in Finish. Outside a run Commit does the renames and fails itself.
            ok = ok && c1.Commit();
            if (run)
                ok = run->Finish(ok) && ok;
            FileOps::g_faultHook = nullptr;
        }
        testing::internal::GetCapturedStdout();
        g_exportRun = nullptr;
        EXPECT_FALSE(ok);
        EXPECT_EQ(g_exportFailReason, c.reason);
        if (c.inRun)
            EXPECT_EQ(Snapshot(dir), before) << Names(Snapshot(dir));
        else
            EXPECT_EQ(TestEnv::ReadBytes(dir + "/p.RPP"), "earlier project");
        EXPECT_FALSE(Files::Exists(ExportPartialPath(dir + "/p.RPP")));
    }
}

// Prints recorded in the ledger before the keep and named in the run's log
// stay when the run is kept and leave the ledger when it is undone: by a
// cancel, by a keep that fails, or by the recovery after a crash.
TEST_F(TransactionTest, PrintsLoggedBeforeTheKeepLeaveTheLedgerWhenTheRunIsUndone)
{
    enum class End { Keep, Cancel, FailedKeep, Crash };
    for (End end : {End::Keep, End::Cancel, End::FailedKeep, End::Crash}) {
        SCOPED_TRACE((int)end);
        const std::string dir = TestEnv::MakeScratchDir("tx-prints");
        TestEnv::WriteBytes(dir + "/mix.wav", "earlier");
        // A new identity for each ending, so the lookups by token count only this round's print.
        const PrintIdentity id = MintPrintIdentity();
        ASSERT_TRUE(id.Valid());
        auto run = [&] {
            ExportRunJournal journal(dir);
            g_exportRun = &journal;
            bool ok;
            {
                ExportCleanup c;
                ok = WriteDelivered(dir + "/mix.wav", "new") && c.Commit();
            }
            PrintRecordInput in;
            in.operation = "export_mixdown";
            in.outputPath = dir + "/mix.wav";
            PrintFingerprint taken;
            // The fingerprint is read from the temporary, as the final name still holds the
            // earlier bytes. The log names the print before the ledger records it: a crash between
            // the two leaves a log entry without a record, and not a record that no log could take
            // back.
            ok = ok && LedgerFingerprintPrint(ExportPartialPath(in.outputPath), taken) &&
                 journal.LogPrints({{id.printId, taken.createdUTC}}) &&
                 !LedgerRecordPrint(id, in, nullptr, &taken).empty();
            // Ends the child with the journal and its files as they are. No destructor runs, so
            // the undoing is left to recovery.
            if (end == End::Crash)
                _exit(ok ? 0 : 1);
            if (end == End::FailedKeep) {
                g_failRenameFrom = ExportPartialPath(dir + "/mix.wav");
                FileOps::g_faultHook = FailRenameFrom;
            }
            // Finish(false) answers true: the cancel itself went through.
            const bool kept = journal.Finish(end != End::Cancel && ok) && end != End::Cancel;
            FileOps::g_faultHook = nullptr;
            g_exportRun = nullptr;
            return ok && kept;
        };
        if (end == End::Crash) {
            // Text still in the buffer would be copied into the child by the fork and printed
            // twice, once when the child reopens its stdout.
            std::fflush(stdout);
            const pid_t pid = fork();
            if (pid == 0) {
                if (!freopen("/dev/null", "w", stdout))
                    _exit(2);
                // Does not come back in this case, because the lambda ends the process itself.
                run();
            }
            int st = 0;
            waitpid(pid, &st, 0);
            ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
            EXPECT_EQ(LedgerFindByToken(id.printToken).size(), 1u) << "recorded before the crash";
            testing::internal::CaptureStdout();
            RecoverInterruptedDeliveries();
            testing::internal::GetCapturedStdout();
        } else {
            testing::internal::CaptureStdout();
            const bool kept = run();
            testing::internal::GetCapturedStdout();
            EXPECT_EQ(kept, end == End::Keep);
        }
        EXPECT_EQ(TestEnv::ReadBytes(dir + "/mix.wav"), end == End::Keep ? "new" : "earlier");
        EXPECT_EQ(LedgerFindByToken(id.printToken).size(), end == End::Keep ? 1u : 0u);
        // The run is already settled, so a second recovery must find nothing to undo, and the line
        // below checks that it leaves the ledger unchanged.
        EXPECT_TRUE(RecoverInterruptedDeliveries().empty());
        EXPECT_EQ(LedgerFindByToken(id.printToken).size(), end == End::Keep ? 1u : 0u);
    }
}

// The per-frame upkeep (merging scans, the scan queue, the folder check, the
// fingerprint pass) and renaming, relinking and removing libraries.
#include "library/LibraryFile.h"
#include "library/LibraryState.h"
#include "platform/Seams.h"
#include "tests/support/TestEnv.h"
#include "tests/support/WavFixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

namespace fs = std::filesystem;

namespace {

// The scan hook below is a lambda without captures, so it reaches the state through this global.
// It is atomic because the hook runs while the scan does; null makes the hook do nothing.
std::atomic<LibraryState*> g_renameState{nullptr};

// Gives each test a LibraryState with its own scratch data directory, apart from the root that
// holds audio folders. Tests play the UI thread: they join a worker to wait for it, then call
// PollPending with invented times to apply what it left behind.
struct UpkeepFixture : ::testing::Test {
    LibraryState st;
    std::string root;

    void SetUp() override
    {
        st.dataDir = TestEnv::MakeScratchDir("data");
        root = TestEnv::MakeScratchDir("root");
    }
    void TearDown() override
    {
        // Workers stop before the hook and its state pointer are cleared, since a scan still
        // running could call the one and read the other.
        st.StopWorkers();
        LibraryScan::g_fileProcessed = nullptr;
        g_renameState = nullptr;
    }

    std::string MakeFolder(const std::string& name, int files)
    {
        const std::string dir = root + "/" + name;
        fs::create_directories(dir);
        for (int i = 0; i < files; i++) {
            WavFixture::Spec spec;
            spec.frames = 4800;
            // The tone rises by 50 Hz per file (300, 350, 400), so the files within one folder
            // differ in content.
            spec.gen = WavFixture::Sine(300.0 + 50.0 * i, 48000.0);
            EXPECT_TRUE(WavFixture::Write(dir + "/s" + std::to_string(i) + ".wav", spec));
        }
        return dir;
    }

    // Runs one scan from start to merge. The join only ends the scan; the library appears in
    // st.libraries once PollPending has taken the result over.
    void ScanAndMerge(const std::string& folder)
    {
        // The second and third arguments end up as the new library's include flag and bus.
        st.StartScan(folder, true, -1, false);
        st.scanWorker.Join();
        st.PollPending(0.0);
    }

    // A library of count records under folder (files need not exist).
    SFXLibrary MakeLibrary(const std::string& name, const std::string& folder, int count)
    {
        SFXLibrary lib;
        lib.name = name;
        lib.folder = folder;
        for (int i = 0; i < count; i++) {
            AudioFileInfo f;
            // The extra "sub" level lets the relink test see that the part of a path below the
            // library folder is kept.
            f.path = folder + "/sub/f" + std::to_string(i) + ".wav";
            f.name = "f" + std::to_string(i);
            f.mtime = 1;
            lib.files.push_back(f);
        }
        return lib;
    }
};

// The rescan starts while the library is called Foley and is overtaken by a rename to Doors. The
// merge must still find the library, keep the new name, save under it and delete the file the scan
// wrote under the old one.
TEST_F(UpkeepFixture, RenameDuringScanMergesUnderCurrentName)
{
    const std::string folder = MakeFolder("Foley", 3);
    ScanAndMerge(folder);
    ASSERT_EQ(st.libraries.size(), 1u);
    ASSERT_EQ(st.libraries[0].name, "Foley");

    // The rename lands while the rescan runs (the UI thread waits meanwhile).
    g_renameState = &st;
    LibraryScan::g_fileProcessed = [](int32_t processed) {
        LibraryState* s = g_renameState.load();
        // Acting only on the first of the three files makes the rename happen once, with the scan
        // still under way.
        if (s && processed == 1) {
            std::string msg;
            EXPECT_TRUE(s->RenameLibrary(0, "Doors", msg));
        }
    };
    st.StartScan(folder, true, -1, true);
    st.scanWorker.Join();
    LibraryScan::g_fileProcessed = nullptr;
    ASSERT_TRUE(fs::exists(st.dataDir + "/Foley.twlib")); // the scan wrote its own name
    // Drops the entry of the first scan, so the single entry checked below can only come from the
    // rescan.
    st.mergedScans.clear();
    st.PollPending(0.0);
    ASSERT_EQ(st.libraries.size(), 1u);
    EXPECT_EQ(st.libraries[0].name, "Doors");
    ASSERT_EQ(st.libraries[0].previousNames.size(), 1u);
    EXPECT_EQ(st.libraries[0].previousNames[0], "Foley");
    EXPECT_FALSE(fs::exists(st.dataDir + "/Foley.twlib"));
    SFXLibrary saved;
    ASSERT_TRUE(LoadLibrary(st.dataDir + "/Doors.twlib", saved));
    EXPECT_EQ(saved.files.size(), 3u);
    ASSERT_EQ(st.mergedScans.size(), 1u);
    EXPECT_EQ(st.mergedScans[0].first, "Doors");
    EXPECT_EQ(st.mergedScans[0].second, 3);
}

TEST_F(UpkeepFixture, MergeDeletesOldFileOnlyWhenItIsAnotherFile)
{
    // Names differing only in case are two files here: the scan's one goes.
    st.libraries.push_back(MakeLibrary("Rain", "/x/Rain", 1));
    // The folder is the same as that of "Rain", so the result replaces its records, and the
    // library's name wins over the scan's. The checks need a case-sensitive disk, where Rain.twlib
    // and rain.twlib can exist side by side.
    SFXLibrary p = MakeLibrary("rain", "/x/Rain", 2);
    ASSERT_TRUE(SaveLibrary(p, st.dataDir + "/rain.twlib"));
    st.pending.push_back(p);
    st.PollPending(0.0);
    EXPECT_EQ(st.libraries[0].name, "Rain");
    EXPECT_EQ(st.libraries[0].files.size(), 2u);
    EXPECT_TRUE(fs::exists(st.dataDir + "/Rain.twlib"));
    EXPECT_FALSE(fs::exists(st.dataDir + "/rain.twlib"));

    // A path that leads to the saved file is the same file: it stays.
    st.libraries.push_back(MakeLibrary("Wind", "/x/Wind", 1));
    ASSERT_TRUE(SaveLibrary(st.libraries[1], st.dataDir + "/Wind.twlib"));
    fs::create_symlink("Wind.twlib", st.dataDir + "/Gust.twlib");
    // The trailing slash does not keep this folder from matching "/x/Wind". The name Gust leads
    // through the link to Wind.twlib, so whether there is an old file to delete is decided by the
    // file itself, not by its name.
    st.pending.push_back(MakeLibrary("Gust", "/x/Wind/", 3));
    st.PollPending(0.0);
    ASSERT_EQ(st.libraries.size(), 2u);
    EXPECT_EQ(st.libraries[1].name, "Wind");
    EXPECT_EQ(st.libraries[1].files.size(), 3u);
    EXPECT_TRUE(fs::is_symlink(st.dataDir + "/Gust.twlib"));
}

// Three results meet two libraries. "Dir" skips the palette and is appended, "Named" replaces its
// namesake and goes from 1 to 4 records, and "named" differs in case and is appended, which makes
// four libraries.
TEST_F(UpkeepFixture, MergeMatchingRules)
{
    SFXLibrary palette = MakeLibrary("Pal", "/x/Dir", 1);
    palette.savedPalette = true;
    st.libraries.push_back(palette);
    st.libraries.push_back(MakeLibrary("Named", "", 1));
    // A folder scan never replaces a saved palette of the same folder.
    st.pending.push_back(MakeLibrary("Dir", "/x/Dir", 2));
    // A library without folder is matched by exact name only.
    st.pending.push_back(MakeLibrary("Named", "", 4));
    st.pending.push_back(MakeLibrary("named", "", 5));
    st.PollPending(0.0);
    ASSERT_EQ(st.libraries.size(), 4u);
    EXPECT_EQ(st.libraries[0].files.size(), 1u);
    EXPECT_EQ(st.libraries[1].files.size(), 4u);
    EXPECT_EQ(st.libraries[2].name, "Dir");
    EXPECT_EQ(st.libraries[3].name, "named");
    ASSERT_EQ(st.mergedScans.size(), 3u);
    EXPECT_TRUE(st.pending.empty());
    // The flag is already down when the PollPending that merged three results returns.
    EXPECT_FALSE(st.keywordIndex.dirty);
}

TEST_F(UpkeepFixture, QueuedFoldersScanInOrder)
{
    const std::string a = MakeFolder("A", 1), b = MakeFolder("B", 2), c = MakeFolder("C", 1), d = MakeFolder("D", 2);
    st.StartScan(a, true, -1, false);
    // scanQueue and scanQueueNames are parallel lists: entry i of one belongs to entry i of the
    // other, so both must grow and shrink together.
    for (const std::string& f : {b, c, d}) {
        st.scanQueue.push_back(f);
        st.scanQueueNames.push_back(fs::path(f).filename().string());
    }
    // Each round waits for the running scan, then lets PollPending merge it and move the queue
    // along. The limit of ten rounds ends the loop even if the queue never empties.
    for (int i = 0; i < 10 && (st.scanWorker.Joinable() || !st.scanQueue.empty()); i++) {
        if (st.scanWorker.Joinable())
            st.scanWorker.Join();
        st.PollPending(0.0);
        EXPECT_EQ(st.scanQueue.size(), st.scanQueueNames.size());
    }
    ASSERT_EQ(st.mergedScans.size(), 4u);
    const char* order[] = {"A", "B", "C", "D"};
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(st.mergedScans[i].first, order[i]);
    EXPECT_EQ(st.libraries.size(), 4u);
}

// The times trace the interval. Zero and negative times leave lastFolderCheck at 0, and 10.0 sets
// it without flagging the folder, though that is already gone. 15.0 is exactly five seconds later
// and not enough; 15.5 is, and flags it.
TEST_F(UpkeepFixture, FolderCheckEveryFiveSeconds)
{
    const std::string dir = root + "/Lib";
    fs::create_directories(dir);
    st.libraries.push_back(MakeLibrary("Lib", dir, 0));
    st.libraries.push_back(MakeLibrary("Pal", "", 0));
    fs::remove(dir);
    st.PollPending(0.0);
    st.PollPending(-3.0);
    EXPECT_EQ(st.lastFolderCheck, 0.0);
    EXPECT_FALSE(st.libraries[0].folderMissing);
    st.PollPending(10.0);
    EXPECT_EQ(st.lastFolderCheck, 10.0);
    st.PollPending(15.0); // not beyond 5 seconds yet
    EXPECT_FALSE(st.libraries[0].folderMissing);
    st.PollPending(15.5);
    EXPECT_TRUE(st.libraries[0].folderMissing);
    // A library without a folder has nothing to look for and is not flagged.
    EXPECT_FALSE(st.libraries[1].folderMissing);
    EXPECT_TRUE(st.fpStarted);
    fs::create_directories(dir);
    // 5.5 seconds after the check at 15.5, so another one is due and sees the folder again.
    st.PollPending(21.0);
    EXPECT_FALSE(st.libraries[0].folderMissing);
}

TEST_F(UpkeepFixture, FingerprintPassRunsOnceAndSavesOnce)
{
    const std::string folder = MakeFolder("Prints", 3);
    SFXLibrary lib;
    lib.name = "Prints";
    lib.folder = folder;
    for (int i = 0; i < 3; i++) {
        AudioFileInfo f;
        f.path = folder + "/s" + std::to_string(i) + ".wav";
        lib.files.push_back(f);
    }
    // This file is never written to disk. The pass must get past it, leave its id empty and still
    // save the library.
    AudioFileInfo gone;
    gone.path = folder + "/gone.wav";
    lib.files.push_back(gone);
    // An id without a content key is fingerprinted but keeps its record.
    lib.files[2].fileId = "00000000000000aa";
    st.libraries.push_back(lib);

    // The first call only sets the base time; the second comes 5.5 seconds later, which makes the
    // folder check due and starts the pass with it.
    st.PollPending(1.0);
    st.PollPending(6.5);
    ASSERT_TRUE(st.fpStarted);
    ASSERT_TRUE(st.fpWorker.Joinable());
    st.fpWorker.Join();
    EXPECT_FALSE(st.fingerprinting.load());
    // The pass may have ended within the frame that started it; either way the
    // frame after it has applied every result and written the library.
    st.PollPending(7.0);
    const SFXLibrary& q = st.libraries[0];
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(q.files[i].fileId.size(), 16u);
        EXPECT_NE(q.files[i].contentHash, 0u);
        EXPECT_EQ(q.files[i].fileSize, fs::file_size(q.files[i].path));
    }
    EXPECT_EQ(q.files[2].fileId, "00000000000000aa");
    EXPECT_EQ(q.files[2].contentHash, 0u);
    EXPECT_TRUE(q.files[3].fileId.empty());
    EXPECT_TRUE(st.fpSaveList.empty());
    SFXLibrary saved;
    ASSERT_TRUE(LoadLibrary(st.dataDir + "/Prints.twlib", saved));
    EXPECT_EQ(saved.files[0].fileId, q.files[0].fileId);

    // Never a second pass in this run.
    fs::remove(st.dataDir + "/Prints.twlib");
    // Both calls come more than five seconds after the check before them, so folder checks are due
    // again. The index file was deleted first, so a further save would show by bringing it back.
    st.PollPending(20.0);
    st.PollPending(30.0);
    EXPECT_FALSE(st.fpWorker.Joinable());
    EXPECT_FALSE(fs::exists(st.dataDir + "/Prints.twlib"));
}

TEST_F(UpkeepFixture, RenameMessages)
{
    st.libraries.push_back(MakeLibrary("Foley", "/x/Foley", 1));
    st.libraries.push_back(MakeLibrary("Doors", "/x/Doors", 1));
    ASSERT_TRUE(SaveLibrary(st.libraries[0], st.dataDir + "/Foley.twlib"));
    // The .scanning marker belongs to the library's index file and has to move along when the
    // library is renamed.
    ASSERT_TRUE(TestEnv::WriteBytes(st.dataDir + "/Foley.twlib.scanning", "x"));
    std::string msg = "stale";

    EXPECT_FALSE(st.RenameLibrary(0, "", msg));
    EXPECT_EQ(msg, "Library name not changed - name is empty or invalid");
    // The name it already has is no change: the call returns false but clears the message, as
    // there is nothing to report.
    EXPECT_FALSE(st.RenameLibrary(0, "Foley", msg));
    EXPECT_EQ(msg, "");
    EXPECT_FALSE(st.RenameLibrary(5, "Other", msg));

    // Doors is taken by the second library, so a number is added and the call still succeeds; the
    // message tells the user which name was given.
    EXPECT_TRUE(st.RenameLibrary(0, "Doors", msg));
    EXPECT_EQ(msg, "Renamed to \"Doors 2\" - \"Doors\" is already used");
    EXPECT_EQ(st.libraries[0].name, "Doors 2");
    EXPECT_EQ(st.libraries[0].previousNames, std::vector<std::string>{"Foley"});
    EXPECT_FALSE(fs::exists(st.dataDir + "/Foley.twlib"));
    EXPECT_TRUE(fs::exists(st.dataDir + "/Doors 2.twlib"));
    EXPECT_FALSE(fs::exists(st.dataDir + "/Foley.twlib.scanning"));
    EXPECT_TRUE(fs::exists(st.dataDir + "/Doors 2.twlib.scanning"));

    // Case only: a case-sensitive disk holds two files, so the old one goes.
    EXPECT_TRUE(st.RenameLibrary(0, "doors 2", msg));
    // The library's own old name does not count as taken, so "doors 2" gets no number and the
    // message stays empty.
    EXPECT_EQ(msg, "");
    EXPECT_TRUE(fs::exists(st.dataDir + "/doors 2.twlib"));
    EXPECT_FALSE(fs::exists(st.dataDir + "/Doors 2.twlib"));

    // A save that fails keeps everything.
    LibraryState bad;
    // The directory does not exist, so saving under the new name fails and the rename has to leave
    // both the name and previousNames as they were.
    bad.dataDir = root + "/no/such/dir";
    bad.libraries.push_back(MakeLibrary("Keep", "/x/Keep", 1));
    EXPECT_FALSE(bad.RenameLibrary(0, "New", msg));
    EXPECT_EQ(msg, "Couldn't save \"New\" - library keeps the name \"Keep\"");
    EXPECT_EQ(bad.libraries[0].name, "Keep");
    EXPECT_TRUE(bad.libraries[0].previousNames.empty());

    // No data directory is set here; the rename still succeeds and records the old name.
    LibraryState memoryOnly;
    memoryOnly.libraries.push_back(MakeLibrary("Mem", "/x/Mem", 1));
    EXPECT_TRUE(memoryOnly.RenameLibrary(0, "Mem2", msg));
    EXPECT_EQ(memoryOnly.libraries[0].previousNames, std::vector<std::string>{"Mem"});
}

// Relinking moves a library to a new folder only if at least half of its records are found there.
// Found records get the new path, the others keep their old one and are reported as missing.
TEST_F(UpkeepFixture, RelinkNeedsHalfTheFiles)
{
    const std::string oldDir = root + "/Old/Lib";
    const std::string newDir = root + "/New/Lib";
    st.libraries.push_back(MakeLibrary("Lib", oldDir, 10));
    // The path shares the leading characters "Old/Lib" with the folder but lies in Lib2. It still
    // counts towards the total of 10, though it can't be found by relinking.
    st.libraries[0].files[9].path = root + "/Old/Lib2/x.wav"; // not below the folder
    st.libraries[0].folderMissing = true;

    auto makeFound = [&](int n) {
        for (int i = 0; i < n; i++)
            ASSERT_TRUE(TestEnv::WriteBytes(newDir + "/sub/f" + std::to_string(i) + ".wav", "x"));
    };
    makeFound(4);
    // The trailing slash must affect neither the search nor the name Lib in the message. 4 of 10
    // is below half, so the folder stays as it was.
    RelinkResult r = st.RelinkLibrary(0, newDir + "/", false);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.found, 4);
    EXPECT_EQ(r.total, 10);
    EXPECT_EQ(r.message, "Only 4 of 10 files found in Lib - library not relinked");
    EXPECT_EQ(st.libraries[0].folder, oldDir);

    // The last argument says that an export or build is running; relinking is then refused with a
    // message of its own.
    r = st.RelinkLibrary(0, newDir, true);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, "Wait for the current export or build to finish, then relink");
    r = st.RelinkLibrary(3, newDir, false);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, "");

    // The fifth file brings the count to 5 of 10, and exactly half is enough.
    makeFound(5);
    fs::create_directories(root + "/New/Lib2");
    ASSERT_TRUE(TestEnv::WriteBytes(root + "/New/Lib2/x.wav", "x"));
    // Lib2/x.wav now exists next to the new folder. Replacing the bare text "Old/Lib" without
    // minding the folder boundary would find it too and report 6 files instead of 5.
    r = st.RelinkLibrary(0, newDir + "/", false);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.message, "Relinked Lib: 5 of 10 files found (5 still missing)");
    EXPECT_EQ(st.libraries[0].folder, newDir);
    EXPECT_EQ(st.libraries[0].files[0].path, newDir + "/sub/f0.wav");
    EXPECT_EQ(st.libraries[0].files[5].path, oldDir + "/sub/f5.wav");
    EXPECT_EQ(st.libraries[0].files[9].path, root + "/Old/Lib2/x.wav");
    EXPECT_FALSE(st.libraries[0].folderMissing);
    EXPECT_GT(st.libraries[0].scanned, 0);
    SFXLibrary saved;
    ASSERT_TRUE(LoadLibrary(st.dataDir + "/Lib.twlib", saved));
    EXPECT_EQ(saved.folder, newDir);

    // With no records the half rule holds at 0 of 0, so the relink goes through although nothing
    // is found.
    st.libraries.push_back(MakeLibrary("Empty", "/x/Empty", 0));
    r = st.RelinkLibrary(1, "/y/Empty", false);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.message, "Relinked Empty: 0 of 0 files found");

    LibraryState bad;
    bad.dataDir = root + "/no/such/dir";
    bad.libraries.push_back(MakeLibrary("B", oldDir, 1));
    // Unlike a rename, a relink stands when the save fails: the result is ok and the message
    // carries the failure.
    r = bad.RelinkLibrary(0, newDir, false);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.message, "Relinked B: 1 of 1 files found - couldn't save the library index");
}

TEST_F(UpkeepFixture, RemoveDeletesIndexAndMarker)
{
    st.libraries.push_back(MakeLibrary("A", "/x/A", 1));
    st.libraries.push_back(MakeLibrary("B", "/x/B", 1));
    ASSERT_TRUE(SaveLibrary(st.libraries[0], st.dataDir + "/A.twlib"));
    ASSERT_TRUE(TestEnv::WriteBytes(st.dataDir + "/A.twlib.scanning", "x"));
    // With true as second argument nothing is removed, and neither is it for the index 7 further
    // down. The same index 0 is removed once the argument is false.
    st.RemoveLibrary(0, true);
    EXPECT_EQ(st.libraries.size(), 2u);
    st.RemoveLibrary(7, false);
    EXPECT_EQ(st.libraries.size(), 2u);
    // Lowered by hand, so the raised flag below can only come from the removal.
    st.keywordIndex.dirty = false;
    st.RemoveLibrary(0, false);
    ASSERT_EQ(st.libraries.size(), 1u);
    EXPECT_EQ(st.libraries[0].name, "B");
    EXPECT_TRUE(st.keywordIndex.dirty);
    EXPECT_FALSE(fs::exists(st.dataDir + "/A.twlib"));
    EXPECT_FALSE(fs::exists(st.dataDir + "/A.twlib.scanning"));
}

} // namespace

// A cast off the UI thread holds the records still: a finished scan and a
// fingerprint wait, a scan asked for waits with its settings, and all of
// them go on at the first frame after the hold.
TEST_F(UpkeepFixture, AHoldForCastingKeepsTheRecordsStill)
{
    const std::string finished = MakeFolder("Finished", 1);
    const std::string asked = MakeFolder("Asked", 2);
    st.StartScan(finished, true, -1, false);
    // The scan has ended but was not polled, so its result is still waiting to be merged when the
    // hold begins.
    st.scanWorker.Join();
    SFXLibrary own = MakeLibrary("Own", root + "/own", 1);
    st.libraries.push_back(own);
    st.fpResults.Push({"Own", own.files[0].path, "00000000000000bb", 7, 9});

    ASSERT_TRUE(st.HoldForCasting());
    ASSERT_TRUE(st.HoldForCasting()) << "holds add up";
    // The request is kept instead of started. Its include flag false and bus 3 differ from the
    // other scan's, so their arrival at the end shows that the settings were kept with it.
    st.StartScan(asked, false, 3, true);
    EXPECT_FALSE(st.scanning.load());
    EXPECT_FALSE(st.scanWorker.Joinable());
    st.ReleaseCasting();
    // One of the two holds is still in place, so three frames change nothing: one library, no id,
    // no scan.
    for (int frame = 0; frame < 3; frame++)
        st.PollPending(0.0);
    ASSERT_EQ(st.libraries.size(), 1u);
    EXPECT_TRUE(st.libraries[0].files[0].fileId.empty());
    EXPECT_FALSE(st.scanning.load());

    st.ReleaseCasting();
    EXPECT_FALSE(st.HeldForCasting());
    // This single frame merges Finished, puts the waiting id into the record of Own and starts the
    // scan of Asked.
    st.PollPending(0.0);
    ASSERT_EQ(st.libraries.size(), 2u);
    EXPECT_EQ(st.libraries[1].name, "Finished");
    EXPECT_EQ(st.libraries[0].files[0].fileId, "00000000000000bb");
    ASSERT_TRUE(st.scanWorker.Joinable()) << "the scan asked for during the hold starts";
    st.scanWorker.Join();
    st.PollPending(0.0);
    ASSERT_EQ(st.libraries.size(), 3u);
    EXPECT_EQ(st.libraries[2].name, "Asked");
    EXPECT_FALSE(st.libraries[2].include);
    EXPECT_EQ(st.libraries[2].bus, 3);
    EXPECT_TRUE(st.heldScans.empty());

    // The flag is set by hand in place of a real scan. The refused hold must not be counted, or
    // HeldForCasting would stay true with no release to follow.
    st.scanning = true;
    EXPECT_FALSE(st.HoldForCasting()) << "no hold while a scan runs";
    st.scanning = false;
    EXPECT_FALSE(st.HeldForCasting());
}

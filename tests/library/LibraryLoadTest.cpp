/*
 * Checks what LoadAll takes from the data folder, what it deletes there and what state it leaves
 * for the indexes. The tests write real files into a scratch folder, point dataDir at it and then
 * call LoadAll, which replaces the library list even when no folder is set. Checkpoint ages are
 * measured against a pinned wall clock, so SetAge and WallClockPin have to be used together.
 */
#include "library/ChannelInterpretation.h"
#include "library/LibraryFile.h"
#include "library/LibraryState.h"
#include "platform/Seams.h"
#include "platform/UserDirs.h"
#include "tests/support/TestEnv.h"

#include <gtest/gtest.h>

#include <sys/time.h>
#include <unistd.h>

namespace {

const double kNow = 1800000000.0;
double PinnedNow() { return kNow; }

// Counts back from kNow rather than from the real clock, so the age is right only while
// WallClockPin is in place. A failed ASSERT leaves just this helper; the calling test goes on.
void SetAge(const std::string& path, double days)
{
    struct timeval tv[2];
    tv[0].tv_sec = tv[1].tv_sec = (time_t)(kNow - days * 86400.0);
    tv[0].tv_usec = tv[1].tv_usec = 0;
    ASSERT_EQ(utimes(path.c_str(), tv), 0) << path;
}

// Goes through LibraryFileText so the files have the format the loader reads. No library name is
// set: the tests expect it from the file name, as "Rain" from Rain.twlib.
std::string LibraryText(const std::string& folder, const std::vector<std::string>& paths, int channels = 2)
{
    SFXLibrary lib;
    lib.folder = folder;
    for (const std::string& p : paths) {
        AudioFileInfo f;
        f.path = p;
        f.name = "file";
        f.channels = channels;
        lib.files.push_back(f);
    }
    return LibraryFileText(lib);
}

// The destructor puts the seam back even when a failed ASSERT returns from the test early, so the
// pinned time cannot leak into later tests.
struct WallClockPin {
    WallClockPin() { Seams::g_wallSeconds = PinnedNow; }
    ~WallClockPin() { Seams::g_wallSeconds = nullptr; }
};

} // namespace

TEST(LibraryLoad, LoadsLibraryFilesAndRemovesStaleCheckpoints)
{
    WallClockPin pin;
    LibraryState st;
    st.dataDir = TestEnv::MakeScratchDir("data");
    const std::string d = st.dataDir + "/";
    ASSERT_TRUE(TestEnv::WriteBytes(d + "Rain.twlib", LibraryText("/sfx/Rain", {"/sfx/Rain/Drops Heavy.wav"})));
    ASSERT_TRUE(TestEnv::WriteBytes(d + "Doors.twlib", LibraryText("/sfx/Doors", {"/sfx/Doors/Slam.wav"})));
    ASSERT_TRUE(TestEnv::WriteBytes(d + "Empty.twlib", LibraryText("", {})));   // fails to load
    ASSERT_TRUE(TestEnv::WriteBytes(d + "notes.txt", "x"));
    const char* checkpoints[] = {"rain.twlib.scanning", "Gone.twlib.scanning", "Fresh.twlib.scanning",
                                 "Old.scanning", ".twlib.scanning"};
    for (const char* cp : checkpoints)
        ASSERT_TRUE(TestEnv::WriteBytes(d + cp, "partial"));
    SetAge(d + "rain.twlib.scanning", 30);
    // 7.01 and 6.99 days lie about 14 minutes on either side of seven days, so this pair brackets
    // the age limit.
    SetAge(d + "Gone.twlib.scanning", 7.01);
    SetAge(d + "Fresh.twlib.scanning", 6.99);
    SetAge(d + "Old.scanning", 30);
    SetAge(d + ".twlib.scanning", 30);

    st.libraries.resize(3); // replaced whole
    st.LoadAll();
    ASSERT_EQ(st.libraries.size(), 2u);
    // Sorted by name, not by the order of writing: Rain was written first.
    EXPECT_EQ(st.libraries[0].name, "Doors");
    EXPECT_EQ(st.libraries[1].name, "Rain");
    EXPECT_EQ(st.libraries[1].folder, "/sfx/Rain");
    EXPECT_EQ(st.libraries[1].summary.substr(0, 7), "1 files");
    EXPECT_EQ(st.libraries[1].layoutSummary, "1 stereo");

    EXPECT_TRUE(access((d + "rain.twlib.scanning").c_str(), F_OK) == 0);  // a loaded library's, any case
    EXPECT_FALSE(access((d + "Gone.twlib.scanning").c_str(), F_OK) == 0); // orphaned and old
    EXPECT_TRUE(access((d + "Fresh.twlib.scanning").c_str(), F_OK) == 0);
    EXPECT_TRUE(access((d + "Old.scanning").c_str(), F_OK) == 0);         // not a library checkpoint
    EXPECT_TRUE(access((d + ".twlib.scanning").c_str(), F_OK) == 0);      // stem too short

    EXPECT_FALSE(st.keywordIndex.dirty);
    std::vector<const char*> out;
    // The records are all named "file", so the word "Drops" must come from the path. LoadAll has
    // already rebuilt this index, while the tag index and weight distribution are just marked
    // stale.
    st.keywordIndex.Complete("dro", out, 8);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_STREQ(out[0], "Drops");
    EXPECT_TRUE(st.tagIndexDirty);
    EXPECT_TRUE(st.weightDistDirty);
}

TEST(LibraryLoad, HardLinkedCaseVariantsLoadOnce)
{
    LibraryState st;
    st.dataDir = TestEnv::MakeScratchDir("links");
    const std::string d = st.dataDir + "/";
    ASSERT_TRUE(TestEnv::WriteBytes(d + "Foley.twlib", LibraryText("/sfx/Foley", {"/sfx/Foley/a.wav"})));
    // The link gives one file two names that differ in case, so a comparison of names alone cannot
    // tell this pair from Wind and WIND, which are separate files. It needs a file system that
    // distinguishes case; elsewhere the link call fails.
    ASSERT_EQ(link((d + "Foley.twlib").c_str(), (d + "foley.twlib").c_str()), 0);
    ASSERT_TRUE(TestEnv::WriteBytes(d + "Wind.twlib", LibraryText("/sfx/Wind", {"/sfx/Wind/a.wav"})));
    ASSERT_TRUE(TestEnv::WriteBytes(d + "WIND.twlib", LibraryText("/other/Wind", {"/other/Wind/a.wav"})));
    st.LoadAll();
    ASSERT_EQ(st.libraries.size(), 3u); // Foley once; the two distinct Wind files both
    EXPECT_EQ(st.libraries[0].name, "Foley");
}

TEST(LibraryLoad, NothingWithoutADataFolder)
{
    LibraryState st;
    st.libraries.resize(2);
    st.LoadAll();
    EXPECT_TRUE(st.libraries.empty());

    SFXLibrary lib;
    lib.name = "X";
    lib.files.push_back(AudioFileInfo());
    lib.files[0].path = "/x.wav";
    st.libraries.push_back(lib);
    EXPECT_TRUE(st.SetFileInterpret("/x.wav", 2)); // changed in memory, nothing saved
    EXPECT_EQ(st.libraries[0].files[0].interpret, 2);
}

TEST(LibraryLoad, InitUsesTheApplicationDataFolder)
{
    LibraryState st;
    // Init sets dataDir and leaves the folder present on disk, but loads no library; that takes a
    // separate LoadAll.
    st.Init();
    EXPECT_EQ(st.dataDir, GetAppDataDir());
    EXPECT_FALSE(st.dataDir.empty());
    EXPECT_TRUE(st.libraries.empty());
    EXPECT_EQ(access(st.dataDir.c_str(), F_OK), 0);
}


/*
 * Tests numbered backups kept in a Backups folder beside the project, where slot 1 is the newest.
 * RotateBackups moves each existing slot up by one and drops the oldest, which leaves slot 1 free
 * for the caller to write, so a backup is always a rotation followed by a write to slot 1. The
 * tests give each slot its own text and follow that text to see where a file went. The expected
 * values assume ten slots.
 */
#include "documents/ProjectBackups.h"

#include "platform/Files.h"
#include "tests/support/TestEnv.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// The slots that exist, each identified by the text it holds.
std::vector<std::string> SlotContents(const std::string& project)
{
    // Index equals slot number, so entry 0 stays unused. The extra entry at the end looks one past
    // the last slot and would expose a rotation that pushed the oldest file there instead of
    // dropping it.
    std::vector<std::string> out(kBackupSlots + 2);
    for (int n = 1; n <= kBackupSlots + 1; n++)
        if (Files::Exists(GetBackupPath(project, n))) out[n] = TestEnv::ReadBytes(GetBackupPath(project, n));
    return out;
}

// Sets access and modification time to a whole second, so that two files can be given exactly
// equal times without waiting.
void SetMTime(const std::string& path, long sec)
{
    struct timespec t[2] = {{sec, 0}, {sec, 0}};
    utimensat(AT_FDCWD, path.c_str(), t, 0);
}

} // namespace

TEST(ProjectBackups, Names)
{
    EXPECT_EQ(GetBackupPath("/p/Rain/Rain.twproj", 1), "/p/Rain/Backups/Rain.backup1.twproj");
    EXPECT_EQ(GetBackupPath("/p/Rain/Rain.twproj", 10), "/p/Rain/Backups/Rain.backup10.twproj");
    // Just the last extension is taken off; earlier dots belong to the stem.
    EXPECT_EQ(GetBackupPath("/p/Rain.v2.twproj", 3), "/p/Backups/Rain.v2.backup3.twproj");
    EXPECT_EQ(GetBackupPath("Rain.twproj", 1), "Backups/Rain.backup1.twproj") << "relative to the working folder";
    // Without the extension the whole name is the stem, and the backup still gets .twproj.
    EXPECT_EQ(GetBackupPath("/Rain", 2), "/Backups/Rain.backup2.twproj");
}

TEST(ProjectBackups, LongStemsKeepTenDistinctNamesWithin255Bytes)
{
    // 300 bytes of stem, the last characters two-byte UTF-8, so a cut at a
    // fixed byte count would split one.
    std::string stem = std::string(236, 'r');
    // For slot 10 the suffix takes 16 bytes, which leaves 239 of 255 for the stem. After 236
    // single bytes that falls in the middle of the second two-byte character, so the cut has to
    // move back to a character boundary.
    for (int i = 0; i < 30; i++) stem += "\xc3\xa9"; // é
    const std::string dir = TestEnv::MakeScratchDir("longstem");
    const std::string project = dir + "/" + stem + ".twproj";
    std::set<std::string> names;
    for (int n = 1; n <= kBackupSlots; n++) {
        std::string name = Files::BaseName(GetBackupPath(project, n));
        EXPECT_LE(name.size(), 255u) << n;
        EXPECT_NE(name.find(".backup" + std::to_string(n) + ".twproj"), std::string::npos) << name;
        // 0xC3 is the first byte of the two-byte character; standing right before the suffix it
        // would have lost its second half.
        EXPECT_NE((unsigned char)name[name.find(".backup") - 1], 0xC3) << "split character";
        names.insert(name);
    }
    EXPECT_EQ(names.size(), (size_t)kBackupSlots);

    // Eleven backups written through rotation keep the last ten.
    for (int i = 1; i <= 11; i++) {
        RotateBackups(project);
        ASSERT_TRUE(TestEnv::WriteBytes(GetBackupPath(project, 1), "run " + std::to_string(i))) << i;
    }
    std::vector<std::string> slots = SlotContents(project);
    // Slot 1 holds run 11 and slot 10 holds run 2; run 1 was pushed out by the eleventh rotation.
    for (int n = 1; n <= kBackupSlots; n++) EXPECT_EQ(slots[n], "run " + std::to_string(12 - n));
}

TEST(ProjectBackups, RotationTable)
{
    struct Case {
        const char* name;
        std::vector<int> before;
        // Runs parallel to before: with 1, 2, 4 going to 2, 3, 5, the empty slot 3 becomes an
        // empty slot 4.
        std::vector<int> after; // the slot each earlier slot's content ends in, 0: dropped
    } cases[] = {
        {"all ten", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, {2, 3, 4, 5, 6, 7, 8, 9, 10, 0}},
        {"gaps stay gaps", {1, 2, 4}, {2, 3, 5}},
        {"only the oldest", {10}, {0}},
        {"only slot 9", {9}, {10}},
        {"none", {}, {}},
    };
    for (const Case& c : cases) {
        const std::string dir = TestEnv::MakeScratchDir("rotate");
        const std::string project = dir + "/Rain.twproj";
        // Created just for cases with files, so the empty case shows that rotation makes the
        // folder itself.
        if (!c.before.empty()) Files::MakeDirs(dir + "/Backups");
        for (int n : c.before) TestEnv::WriteBytes(GetBackupPath(project, n), "slot " + std::to_string(n));
        RotateBackups(project);
        EXPECT_TRUE(Files::IsDirectory(dir + "/Backups")) << c.name;
        std::vector<std::string> want(kBackupSlots + 2);
        for (size_t i = 0; i < c.before.size(); i++)
            if (c.after[i]) want[c.after[i]] = "slot " + std::to_string(c.before[i]);
        // Compares the empty slots too, so a file that was copied and not moved, or left in its
        // old slot, fails here.
        EXPECT_EQ(SlotContents(project), want) << c.name;
        EXPECT_FALSE(HasBackups(project)) << c.name << ": slot 1 is free";
    }
    RotateBackups(""); // nothing, and no "Backups" in the working folder
    EXPECT_FALSE(Files::Exists("Backups/.backup2.twproj"));
}

TEST(ProjectBackups, HasBackupsAndNewerTest)
{
    const std::string dir = TestEnv::MakeScratchDir("newer");
    const std::string project = dir + "/Rain.twproj";
    EXPECT_FALSE(HasBackups(project));
    TestEnv::WriteBytes(GetBackupPath(project, 2), "2");
    EXPECT_FALSE(HasBackups(project)) << "only slot 2";
    Files::MakeDirs(GetBackupPath(project, 1));
    EXPECT_TRUE(HasBackups(project)) << "any kind of entry";
    // The folder has to go before a regular file can be written under the same name.
    rmdir(GetBackupPath(project, 1).c_str());

    const std::string backup = GetBackupPath(project, 1);
    TestEnv::WriteBytes(backup, "b");
    // The backup stays at 2000 while the project moves through 1000, 2000 and 3000, covering
    // older, equal and newer.
    SetMTime(backup, 2000);
    EXPECT_FALSE(BackupIsNewerThanProject(project, backup)) << "project missing";
    TestEnv::WriteBytes(project, "p");
    SetMTime(project, 1000);
    EXPECT_TRUE(BackupIsNewerThanProject(project, backup));
    SetMTime(project, 2000);
    EXPECT_FALSE(BackupIsNewerThanProject(project, backup)) << "equal is not newer";
    SetMTime(project, 3000);
    EXPECT_FALSE(BackupIsNewerThanProject(project, backup));
    EXPECT_FALSE(BackupIsNewerThanProject(project, dir + "/none.twproj")) << "backup missing";
}

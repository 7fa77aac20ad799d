/*
 * Checks the pin list of an event, where paths and file ids are two parallel lists that must keep
 * matching positions through every add, remove and sync. AddPin and RemovePin also maintain the
 * pinned flag, and SyncPinIds repairs ids that are missing or left over. Files are written to a
 * scratch directory when an id has to come from the resolver; otherwise plain made-up paths are
 * enough.
 */
#include "model/FileResolver.h"
#include "model/SyncEvent.h"
#include "tests/support/TestEnv.h"

#include <gtest/gtest.h>

namespace {

std::string MakeFile(const std::string& dir, const char* name, const std::string& bytes)
{
    const std::string path = dir + "/" + name;
    EXPECT_TRUE(TestEnv::WriteBytes(path, bytes));
    return path;
}

TEST(Pins, AddAndRemove)
{
    const std::string dir = TestEnv::MakeScratchDir("pins");
    const std::string a = MakeFile(dir, "a.wav", "aaaa");
    const std::string b = MakeFile(dir, "b.wav", "bbbbbb");

    SyncEvent ev;
    // An empty id asks AddPin to obtain one itself, which needs a readable file.
    ev.AddPin(a, "");
    ASSERT_EQ(ev.pinnedFiles.size(), 1u);
    ASSERT_EQ(ev.pinnedFileIds.size(), 1u);
    EXPECT_EQ(ev.pinnedFileIds[0].size(), 16u); // acquired from the resolver
    EXPECT_TRUE(ev.pinned);

    ev.AddPin(b, "00000000000000bb");
    EXPECT_EQ(ev.pinnedFileIds[1], "00000000000000bb");

    // Cleared by hand to show that adding a path already in the list still sets the flag, even
    // though the list and the first id stay as they were.
    ev.pinned = false;
    ev.AddPin(a, "ffffffffffffffff"); // already pinned: nothing added
    EXPECT_EQ(ev.pinnedFiles.size(), 2u);
    EXPECT_EQ(ev.pinnedFileIds[0].size(), 16u);
    EXPECT_NE(ev.pinnedFileIds[0], "ffffffffffffffff");
    EXPECT_TRUE(ev.pinned);

    ev.AddPin(dir + "/missing.wav", ""); // unreadable: pinned without an id
    EXPECT_EQ(ev.pinnedFiles.size(), 3u);
    EXPECT_EQ(ev.pinnedFileIds[2], "");

    ev.RemovePin(dir + "/missing.wav");
    ev.RemovePin(a);
    ASSERT_EQ(ev.pinnedFiles.size(), 1u);
    EXPECT_EQ(ev.pinnedFiles[0], b);
    EXPECT_EQ(ev.pinnedFileIds[0], "00000000000000bb");
    EXPECT_TRUE(ev.pinned);
    ev.RemovePin(b);
    EXPECT_TRUE(ev.pinnedFiles.empty());
    EXPECT_TRUE(ev.pinnedFileIds.empty());
    EXPECT_FALSE(ev.pinned);
    // A flag without any pins is a possible state, and removing an unknown path has to clear it.
    ev.pinned = true;
    ev.RemovePin("/nothing"); // no pins at all: only clears the flag
    EXPECT_FALSE(ev.pinned);
}

TEST(Pins, RemoveEveryDuplicateWithItsId)
{
    SyncEvent ev;
    ev.pinnedFiles = {"/x", "/y", "/x", "/z"};
    // Paths 0 and 2 go, and ids "1" and "3" go with them. "2" stays with "/y", and "/z" had no id
    // to begin with, so the erase must not reach past the shorter list.
    ev.pinnedFileIds = {"1", "2", "3"}; // shorter than the paths
    ev.RemovePin("/x");
    EXPECT_EQ(ev.pinnedFiles, (std::vector<std::string>{"/y", "/z"}));
    EXPECT_EQ(ev.pinnedFileIds, (std::vector<std::string>{"2"}));
    EXPECT_TRUE(ev.pinned);
}

TEST(Pins, AddKeepsIdsParallelWhenTheListWasShort)
{
    SyncEvent ev;
    ev.pinnedFiles = {"/x", "/y"};
    ev.pinnedFileIds = {"1"};
    // The missing id of "/y" has to be filled first; otherwise the new id would land at index 1
    // and belong to the wrong path.
    ev.AddPin("/z", "0000000000000003");
    ASSERT_EQ(ev.pinnedFileIds.size(), 3u);
    EXPECT_EQ(ev.pinnedFileIds[2], "0000000000000003");
}

TEST(Pins, SyncPinIds)
{
    const std::string dir = TestEnv::MakeScratchDir("pinsync");
    const std::string a = MakeFile(dir, "a.wav", "one");
    const std::string b = MakeFile(dir, "b.wav", "two!");
    const std::string c = MakeFile(dir, "c.wav", "three");
    SyncEvent ev;
    ev.pinnedFiles = {a, b, c};
    // Three kinds of slot: an empty id, one already set and one absent. Only the first and last
    // are acquired from the files.
    ev.pinnedFileIds = {"", "00000000000000b0"};
    // The single pinned file is also in the list, so both must end up with the same id.
    CopyText(ev.pinnedFile, c.c_str());
    ev.SyncPinIds();
    ASSERT_EQ(ev.pinnedFileIds.size(), 3u);
    EXPECT_EQ(ev.pinnedFileIds[0].size(), 16u);
    EXPECT_EQ(ev.pinnedFileIds[1], "00000000000000b0"); // kept
    EXPECT_EQ(ev.pinnedFileIds[2].size(), 16u);
    EXPECT_EQ(ev.pinnedFileId, ev.pinnedFileIds[2]); // same file, same id
    EXPECT_EQ(GetFileResolver().Resolve(ev.pinnedFileIds[0]), a);

    // Now the ids are the longer list, and the sync has to shorten it to match the paths.
    ev.pinnedFiles.pop_back(); // extra ids are dropped
    ev.SyncPinIds();
    EXPECT_EQ(ev.pinnedFileIds.size(), 2u);
}

} // namespace

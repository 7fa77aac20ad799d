/*
 * Exercises the atomic file writer on real scratch folders. New contents go to a uniquely named
 * temp file, which is then renamed over the target, so a reader finds either the old or the new
 * contents. A fault hook records the steps and can make one of them fail. After each outcome the
 * tests list the folder as well as reading the target, because a leftover temp file is also a
 * failure.
 */
#include "platform/FileOps.h"
#include "model/AtomicWriteFile.h"
#include "tests/support/TestEnv.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <dirent.h>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// readdir gives names in no fixed order, so they are sorted before comparing. A folder that cannot
// be opened gives the same empty list as an empty one.
static std::vector<std::string> ListDir(const std::string& dir)
{
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (strcmp(e->d_name, ".") && strcmp(e->d_name, ".."))
                names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

TEST(AtomicWriteFile, WritesBytesUnchangedAndReplacesTheTarget)
{
    std::string dir = TestEnv::MakeScratchDir();
    std::string path = dir + "/doc.json";
    // The explicit length keeps the bytes after the embedded zero. The \r\n pair would reveal any
    // newline translation.
    std::string bytes("a\0b\r\n\xff", 6);
    ASSERT_TRUE(AtomicWriteFile(path, bytes));
    EXPECT_EQ(TestEnv::ReadBytes(path), bytes);
    ASSERT_TRUE(AtomicWriteFile(path, "second"));
    EXPECT_EQ(TestEnv::ReadBytes(path), "second");
    ASSERT_TRUE(AtomicWriteFile(path, ""));
    // stat is used here because it tells an empty file from a missing one, and the size alone must
    // be 0.
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(ListDir(dir), std::vector<std::string>{"doc.json"});
}

TEST(AtomicWriteFile, MissingFolderFailsAndCreatesNothing)
{
    std::string dir = TestEnv::MakeScratchDir();
    EXPECT_FALSE(AtomicWriteFile(dir + "/nope/doc.json", "x"));
    EXPECT_TRUE(ListDir(dir).empty());
    EXPECT_FALSE(AtomicWriteFile("", "x"));
}

TEST(AtomicWriteFile, RenameOntoAFolderFailsWithoutLeftovers)
{
    std::string dir = TestEnv::MakeScratchDir();
    // A file cannot be renamed onto a folder, so the failure comes at the very last step, when the
    // temp file already exists and has to be removed.
    ASSERT_EQ(mkdir((dir + "/target").c_str(), 0755), 0);
    EXPECT_FALSE(AtomicWriteFile(dir + "/target", "x"));
    EXPECT_EQ(ListDir(dir), std::vector<std::string>{"target"});
}

TEST(AtomicWriteFile, TempNamesCarryProcessThreadAndCounter)
{
    std::string a = UniqueTempPath("/x/doc");
    std::string b = UniqueTempPath("/x/doc");
    std::string prefix = "/x/doc.tmp" + std::to_string(getpid()) + "_";
    ASSERT_EQ(a.compare(0, prefix.size(), prefix), 0) << a;
    ASSERT_EQ(b.compare(0, prefix.size(), prefix), 0) << b;
    // Same thread part, counter one apart.
    size_t ua = a.rfind('_'), ub = b.rfind('_');
    EXPECT_EQ(a.substr(0, ua), b.substr(0, ub));
    // The number after the last underscore is the counter. It differs by exactly one because
    // nothing else asks for a temp name between the two calls.
    EXPECT_EQ(std::stoul(b.substr(ub + 1)), std::stoul(a.substr(ua + 1)) + 1);
}

static std::vector<FileOps::Op> g_steps;
static FileOps::Op g_failStep;
static bool g_tempExistedAtSync;

// Runs at every step of a write. Returning true makes that step fail; the recorded order and the
// check for the temp file are kept in the statics above.
static bool RecordAndFail(FileOps::Op step, const std::string& temp)
{
    g_steps.push_back(step);
    if (step == FileOps::Op::Sync)
        g_tempExistedAtSync = access(temp.c_str(), F_OK) == 0;
    return step == g_failStep;
}

// Installs the hook for one scope and clears the steps of the previous use. The destructor removes
// it even when an ASSERT leaves the test early.
struct HookScope {
    HookScope(FileOps::Op fail) { g_steps.clear(); g_failStep = fail; FileOps::g_faultHook = RecordAndFail; }
    ~HookScope() { FileOps::g_faultHook = nullptr; }
};

TEST(AtomicWriteFile, FlushesFileBeforeAndFolderAfterTheRename)
{
    std::string dir = TestEnv::MakeScratchDir();
    // -1 is meant to equal no step, so the hook only records.
    HookScope hook((FileOps::Op)-1);
    g_tempExistedAtSync = false;
    ASSERT_TRUE(AtomicWriteFile(dir + "/f", "data"));
    using S = FileOps::Op;
    // Syncing the file before the rename means a crash cannot leave the new name on unwritten
    // data. Syncing the folder afterwards makes the rename itself durable.
    EXPECT_EQ(g_steps, (std::vector<S>{S::Open, S::Write, S::Sync, S::Close, S::Rename, S::SyncDir}));
    EXPECT_TRUE(g_tempExistedAtSync);
}

TEST(AtomicWriteFile, InjectedFailureKeepsOldFileAndLeavesNoTemp)
{
    using S = FileOps::Op;
    // SyncDir could not be in this list: it comes after the rename, when the old contents are
    // already replaced.
    for (S fail : {S::Open, S::Write, S::Sync, S::Rename}) {
        std::string dir = TestEnv::MakeScratchDir();
        std::string path = dir + "/doc";
        ASSERT_TRUE(AtomicWriteFile(path, "old contents"));
        {
            HookScope hook(fail);
            EXPECT_FALSE(AtomicWriteFile(path, "new contents that never land")) << (int)fail;
        }
        EXPECT_EQ(TestEnv::ReadBytes(path), "old contents") << (int)fail;
        EXPECT_EQ(ListDir(dir), std::vector<std::string>{"doc"}) << (int)fail;
    }
}

TEST(AtomicWriteFile, FinalizeRenamesAStreamedTempAndRemovesItOnFailure)
{
    std::string dir = TestEnv::MakeScratchDir();
    std::string path = dir + "/big";
    std::string temp = UniqueTempPath(path);
    ASSERT_TRUE(TestEnv::WriteBytes(temp, "streamed"));
    ASSERT_TRUE(AtomicFinalize(temp, path));
    EXPECT_EQ(TestEnv::ReadBytes(path), "streamed");
    EXPECT_EQ(ListDir(dir), std::vector<std::string>{"big"});

    ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0755), 0);
    temp = UniqueTempPath(dir + "/sub");
    ASSERT_TRUE(TestEnv::WriteBytes(temp, "x"));
    // The target is a folder, so the rename fails, and the streamed temp file must be gone
    // although the caller created it.
    EXPECT_FALSE(AtomicFinalize(temp, dir + "/sub"));
    EXPECT_EQ(ListDir(dir), (std::vector<std::string>{"big", "sub"}));
}

TEST(AtomicWriteFile, ConcurrentWritersOfOneTargetAllSucceed)
{
    std::string dir = TestEnv::MakeScratchDir();
    std::string path = dir + "/shared";
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&, t] {
            // Each thread writes its own letter at its own length, from 100 a's to 103 d's. Any
            // mix of two writers would show as a second letter in the file.
            for (int i = 0; i < 20; i++)
                ok += AtomicWriteFile(path, std::string(100 + t, 'a' + t));
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(ok.load(), 80);
    std::string got = TestEnv::ReadBytes(path);
    ASSERT_GE(got.size(), 100u);
    EXPECT_EQ(got, std::string(got.size(), got[0]));
    EXPECT_EQ(ListDir(dir), std::vector<std::string>{"shared"});
}

#include "platform/FileOps.h"

#include "tests/support/TestEnv.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>

TEST(FileOps, AnsweredLikeTheSystemCallsWithGoneAndPresentCountedAsDone)
{
    const std::string dir = TestEnv::MakeScratchDir("fileops");
    EXPECT_TRUE(FileOps::Unlink(dir + "/never-there"));
    EXPECT_TRUE(FileOps::MkDir(dir + "/sub"));
    EXPECT_TRUE(FileOps::MkDir(dir + "/sub")); // already a folder
    ASSERT_TRUE(TestEnv::WriteBytes(dir + "/file", "x"));
    EXPECT_FALSE(FileOps::MkDir(dir + "/file")); // a file is no folder
    uint64_t free = 0;
    EXPECT_TRUE(FileOps::FreeBytes(dir, &free));
    EXPECT_GT(free, 0u);
    EXPECT_FALSE(FileOps::FreeBytes(dir + "/missing", &free));

    FileOps::File f;
    ASSERT_TRUE(FileOps::Open(f, dir + "/out", O_RDWR | O_CREAT | O_EXCL));
    EXPECT_TRUE(FileOps::Write(f, "hello", 5));
    EXPECT_EQ(FileOps::Seek(f, 1, SEEK_SET), 1);
    char buf[8] = {};
    EXPECT_EQ(FileOps::Read(f, buf, sizeof(buf)), 4);
    EXPECT_STREQ(buf, "ello");
    EXPECT_TRUE(FileOps::Sync(f));
    EXPECT_TRUE(FileOps::Close(f));
    EXPECT_FALSE(f.IsOpen());
    EXPECT_FALSE(FileOps::Open(f, dir + "/out", O_RDWR | O_CREAT | O_EXCL));
    EXPECT_EQ(errno, EEXIST);
}

TEST(FileOps, TheFaultHookFailsTheOperationItNames)
{
    const std::string dir = TestEnv::MakeScratchDir("fileops");
    static std::vector<FileOps::Op> s_seen;
    s_seen.clear();
    FileOps::g_faultHook = [](FileOps::Op op, const std::string&) {
        s_seen.push_back(op);
        return op == FileOps::Op::Write;
    };
    FileOps::File f;
    ASSERT_TRUE(FileOps::Open(f, dir + "/out", O_WRONLY | O_CREAT));
    EXPECT_FALSE(FileOps::Write(f, "data", 4));
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_TRUE(FileOps::Close(f));
    FileOps::g_faultHook = nullptr;
    EXPECT_EQ(s_seen, (std::vector<FileOps::Op>{FileOps::Op::Open, FileOps::Op::Write, FileOps::Op::Close}));
    EXPECT_EQ(TestEnv::ReadBytes(dir + "/out"), "");
}

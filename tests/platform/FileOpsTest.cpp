/*
 * Drives the file operations against real files in scratch folders and checks their results, errno
 * after some refusals, and the bytes left on disk. A refusal is a false result whether the system
 * or the global fault hook caused it. The hook is shared by the whole process, so a test that sets
 * it puts it back to null before it ends.
 */
#include "platform/FileOps.h"

#include "tests/support/TestEnv.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <vector>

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
    // Eight zeroed bytes leave a terminator behind the four that are read, which the string
    // comparison needs.
    char buf[8] = {};
    EXPECT_EQ(FileOps::Read(f, buf, sizeof(buf)), 4);
    EXPECT_STREQ(buf, "ello");
    EXPECT_TRUE(FileOps::Sync(f));
    EXPECT_TRUE(FileOps::Close(f));
    EXPECT_FALSE(f.IsOpen());
    EXPECT_FALSE(FileOps::Open(f, dir + "/out", O_RDWR | O_CREAT | O_EXCL));
    EXPECT_EQ(errno, EEXIST);
}

// A write larger than one call's piece arrives whole and in order, pieces
// and a short tail alike.
TEST(FileOps, ALargeWriteArrivesWhole)
{
    const std::string dir = TestEnv::MakeScratchDir("fileops-large");
    std::vector<uint8_t> data(3 * (1 << 20) + 5);
    // 131 * i repeats every 256 bytes, so each megabyte would look the same without i >> 20. With
    // it byte 0 is 0 and byte 1048576 is 1, and swapped pieces show up.
    for (size_t i = 0; i < data.size(); i++)
        data[i] = (uint8_t)(i * 131 + (i >> 20));
    FileOps::File f;
    ASSERT_TRUE(FileOps::Open(f, dir + "/large", O_RDWR | O_CREAT | O_EXCL));
    ASSERT_TRUE(FileOps::Write(f, data.data(), data.size()));
    ASSERT_EQ(FileOps::Seek(f, 0, SEEK_SET), 0);
    // One byte of room too many, so that a file longer than what was written gives a wrong count
    // instead of passing.
    std::vector<uint8_t> back(data.size() + 1);
    size_t got = 0;
    // A read may return less than asked; the loop goes on until end of file (0) or an error
    // (negative).
    for (int64_t n; got < back.size() && (n = FileOps::Read(f, back.data() + got, back.size() - got)) > 0;)
        got += (size_t)n;
    EXPECT_TRUE(FileOps::Close(f));
    ASSERT_EQ(got, data.size());
    back.resize(got);
    EXPECT_TRUE(back == data);
}

TEST(FileOps, TheFaultHookFailsTheOperationItNames)
{
    const std::string dir = TestEnv::MakeScratchDir("fileops");
    // Static, so the lambda can reach it without a capture; it keeps its contents if the test is
    // repeated, hence the clear.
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
    // The open created the file, but the failed write left no byte in it.
    EXPECT_EQ(TestEnv::ReadBytes(dir + "/out"), "");
}

// The flush of a file's data answers to the same fault point as the full
// flush; starting its write-back is a hint the seam never sees.
TEST(FileOps, DataFlushIsASyncAndStartingWriteBackIsOnlyAHint)
{
    const std::string dir = TestEnv::MakeScratchDir("fileops");
    FileOps::File f;
    ASSERT_TRUE(FileOps::Open(f, dir + "/out", O_RDWR | O_CREAT | O_EXCL));
    ASSERT_TRUE(FileOps::Write(f, "data", 4));
    FileOps::StartWriteBack(f);
    EXPECT_TRUE(FileOps::SyncData(f));
    static std::vector<FileOps::Op> s_seen;
    // Recording starts only here, so the earlier open, write and sync are not in the list.
    s_seen.clear();
    FileOps::g_faultHook = [](FileOps::Op op, const std::string&) {
        s_seen.push_back(op);
        return op == FileOps::Op::Sync;
    };
    FileOps::StartWriteBack(f);
    EXPECT_FALSE(FileOps::SyncData(f));
    EXPECT_EQ(errno, EIO);
    FileOps::g_faultHook = nullptr;
    EXPECT_EQ(s_seen, std::vector<FileOps::Op>{FileOps::Op::Sync});
    EXPECT_TRUE(FileOps::Close(f));
    FileOps::StartWriteBack(f); // a closed file: nothing happens
    EXPECT_EQ(TestEnv::ReadBytes(dir + "/out"), "data");
}

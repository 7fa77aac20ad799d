#include "model/FileResolver.h"
#include "platform/Files.h"
#include "tests/support/TestEnv.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <thread>
#include <unistd.h>

namespace {

std::string Put(const std::string& path, const std::string& bytes)
{
    EXPECT_TRUE(TestEnv::WriteBytes(path, bytes));
    return path;
}

void Move(const std::string& from, const std::string& to)
{
    ASSERT_TRUE(Files::MakeDirs(Files::DirName(to)));
    ASSERT_EQ(rename(from.c_str(), to.c_str()), 0);
}

TEST(Relink, RelinkResults)
{
    FileResolver fr; // its own registry, whatever other tests registered
    const std::string dir = TestEnv::MakeScratchDir("relink");
    const std::string a = Put(dir + "/a.wav", "content A");
    const FileRef ref = fr.Acquire(a);
    ASSERT_FALSE(ref.id.empty());
    const std::string copy = Put(dir + "/copy.wav", "content A");
    const std::string other = Put(dir + "/other.wav", "content B!");

    EXPECT_EQ(fr.Relink(ref.id, other), FileResolver::kRelinkOtherContent);
    EXPECT_EQ(fr.Resolve(ref.id), a);
    EXPECT_EQ(fr.Relink(ref.id, dir + "/none.wav"), FileResolver::kRelinkUnreadable);
    EXPECT_EQ(fr.Relink("00000000deadbeef", copy), FileResolver::kRelinkUnknownId);
    EXPECT_EQ(fr.Relink(ref.id, copy), FileResolver::kRelinkDone);
    EXPECT_EQ(fr.Resolve(ref.id), copy);

    // Without a content key any readable file is taken, with its key.
    fr.RegisterKnown(FileRef{"00000000000000a1", dir + "/lost.wav", 0, 0});
    EXPECT_EQ(fr.Relink("00000000000000a1", other), FileResolver::kRelinkDone);
    FileRef got;
    ASSERT_TRUE(fr.Lookup("00000000000000a1", got));
    EXPECT_NE(got.hash, 0u);
    EXPECT_EQ(got.path, other);

    // Force: other content is accepted and remembered locations are gone.
    EXPECT_EQ(fr.RelinkForce(ref.id, dir + "/none.wav"), FileResolver::kRelinkUnreadable);
    EXPECT_EQ(fr.RelinkForce("00000000deadbeef", other), FileResolver::kRelinkUnknownId);
    EXPECT_EQ(fr.RelinkForce(ref.id, other), FileResolver::kRelinkDone);
    {
        std::lock_guard<std::mutex> lock(fr.mutex);
        EXPECT_TRUE(fr.entries[ref.id].locations.empty());
    }
    EXPECT_EQ(fr.Resolve(ref.id), other);
}

TEST(Relink, RelinkAllCountsOnce)
{
    FileResolver fr; // its own registry, whatever other tests registered
    const std::string dir = TestEnv::MakeScratchDir("relink");
    const std::string a = Put(dir + "/a.wav", "relink all");
    const FileRef ref = fr.Acquire(a);
    Move(a, dir + "/away/a.wav");
    EXPECT_EQ(fr.RelinkAll(), 0);
    EXPECT_EQ(fr.Resolve(ref.id), "");
    Move(dir + "/away/a.wav", a);
    EXPECT_EQ(fr.RelinkAll(), 1);
    EXPECT_EQ(fr.RelinkAll(), 0);
    EXPECT_EQ(fr.Resolve(ref.id), a);
}

bool AcceptWav(const std::string& ext) { return ext == ".wav"; }

TEST(Relink, FolderHealsByContentAndExactName)
{
    FileResolver fr; // its own registry, whatever other tests registered
    const std::string dir = TestEnv::MakeScratchDir("relink");
    const std::string a = Put(dir + "/old/door.wav", "door slam bytes");
    const FileRef ref = fr.Acquire(a);
    // Two entries without a content key, known only by name.
    fr.RegisterKnown(FileRef{"00000000000000b1", dir + "/old/Rain.wav", 0, 0});
    fr.RegisterKnown(FileRef{"00000000000000b2", dir + "/old/wind.wav", 0, 0});

    const std::string lib = dir + "/library";
    Move(a, lib + "/sub/renamed door.WAV");
    Put(lib + "/sub/rain.wav", "not the same name");      // differs in case only
    Put(lib + "/deep/er/wind.wav", "wind by name");
    Put(lib + "/wind.txt", "rejected extension");
    // A folder link back up must not be walked.
    ASSERT_EQ(symlink(dir.c_str(), (lib + "/loop").c_str()), 0);

    EXPECT_EQ(fr.RelinkFolder(lib, AcceptWav), 2);
    EXPECT_EQ(fr.Resolve(ref.id), lib + "/sub/renamed door.WAV");
    EXPECT_EQ(fr.Resolve("00000000000000b2"), lib + "/deep/er/wind.wav");
    EXPECT_EQ(fr.Resolve("00000000000000b1"), "");
    FileRef wind;
    ASSERT_TRUE(fr.Lookup("00000000000000b2", wind));
    EXPECT_NE(wind.hash, 0u);
}

TEST(Relink, FolderWithNothingMissingDoesNotWalk)
{
    FileResolver fr; // its own registry, whatever other tests registered
    const std::string dir = TestEnv::MakeScratchDir("relink");
    fr.Acquire(Put(dir + "/here.wav", "present"));
    // Nothing in this registry is missing: a folder that does not exist is
    // never looked at.
    EXPECT_EQ(fr.RelinkFolder(dir + "/no such folder"), 0);
    Put(dir + "/lib/x.wav", "present");
    EXPECT_EQ(fr.RelinkFolder(dir + "/lib"), 0);
}

} // namespace

namespace {

// The folder walk runs as a background job while the UI thread resolves.
TEST(Relink, FolderWalkBesideResolves)
{
    FileResolver fr; // its own registry, whatever other tests registered
    const std::string dir = TestEnv::MakeScratchDir("relink");
    std::vector<FileRef> refs;
    for (int i = 0; i < 6; i++) {
        const std::string p = Put(dir + "/old/f" + std::to_string(i) + ".wav", "bytes " + std::to_string(i));
        refs.push_back(fr.Acquire(p));
        Move(p, dir + "/new/sub" + std::to_string(i % 2) + "/g" + std::to_string(i) + ".wav");
    }
    int healed = 0;
    std::thread job([&]() { healed = fr.RelinkFolder(dir + "/new"); });
    for (int k = 0; k < 200; k++)
        fr.Resolve(refs[k % refs.size()].id);
    job.join();
    EXPECT_EQ(healed, 6);
    for (const FileRef& r : refs)
        EXPECT_FALSE(fr.Resolve(r.id).empty());
}

} // namespace

namespace {

std::atomic<bool> s_relinkStop{false};
bool AcceptThenStop(const std::string&)
{
    s_relinkStop.store(true);
    return true;
}

// Any folder may be searched: the kernel's live views are passed over, and a
// cancelled walk keeps what it healed before the cancel.
TEST(Relink, FolderWalkSkipsPseudoFileSystemsAndStopsOnCancel)
{
    FileResolver fr;
    const std::string dir = TestEnv::MakeScratchDir("relink");
    std::vector<FileRef> refs;
    for (const char* n : {"a", "b"}) {
        const std::string p = Put(dir + "/old/" + n + ".wav", std::string("bytes of ") + n);
        refs.push_back(fr.Acquire(p));
        Move(p, dir + "/new/" + n + ".wav");
    }
    for (const char* pseudo : {"/proc", "/sys", "/dev"})
        EXPECT_EQ(fr.RelinkFolder(pseudo, nullptr, nullptr), 0) << pseudo;

    std::atomic<bool> stopNow{true};
    EXPECT_EQ(fr.RelinkFolder(dir + "/new", nullptr, &stopNow), 0);
    EXPECT_EQ(fr.Resolve(refs[0].id), "");

    // The accept test of a.wav raises the flag: a.wav is still taken, b.wav not.
    s_relinkStop.store(false);
    EXPECT_EQ(fr.RelinkFolder(dir + "/new", AcceptThenStop, &s_relinkStop), 1);
    EXPECT_EQ(fr.Resolve(refs[0].id), dir + "/new/a.wav");
    EXPECT_EQ(fr.Resolve(refs[1].id), "");
}

} // namespace

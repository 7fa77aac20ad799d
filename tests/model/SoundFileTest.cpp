/*
 * Tries OpenSoundFile on one good path and several bad ones, then builds SoundFileReader objects
 * on the same kinds of path. The second test counts the process's descriptors before and after
 * three rounds of readers, so a handle left open by a destructor or a failed open shows as a
 * higher count.
 */
#include "model/SoundFile.h"
#include "tests/support/TestEnv.h"
#include "tests/support/WavFixture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>

TEST(OpenSoundFile, OpensRegularSoundFilesAndRefusesEverythingElse)
{
    std::string dir = TestEnv::MakeScratchDir("sound");
    WavFixture::Spec sp;
    sp.frames = 100;
    ASSERT_TRUE(WavFixture::Write(dir + "/a.wav", sp));
    ASSERT_TRUE(TestEnv::WriteBytes(dir + "/junk.wav", "RIFF junk"));
    // Nothing opens the write end, so a plain blocking open for reading would hang here.
    ASSERT_EQ(mkfifo((dir + "/fifo.wav").c_str(), 0600), 0);

    SF_INFO info;
    SNDFILE* f = OpenSoundFile(dir + "/a.wav", info);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(info.frames, 100);
    sf_close(f);
    // The empty suffix leaves the directory's own path, which must be refused too.
    for (const char* bad : {"/junk.wav", "/fifo.wav", "/missing.wav", ""})
        EXPECT_EQ(OpenSoundFile(dir + bad, info), nullptr) << bad; // the FIFO must not block
}

// Open descriptors of this process.
static int OpenFds()
{
    int n = 0;
    // Walking this directory opens a descriptor of its own; both calls count it, so it cancels out
    // in the comparison.
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)e;
        n++;
    }
    return n;
}

TEST(SoundFileReader, ClosesOnEveryWayOut)
{
    std::string dir = TestEnv::MakeScratchDir("reader");
    WavFixture::Spec sp;
    sp.frames = 64;
    sp.channels = 2;
    ASSERT_TRUE(WavFixture::Write(dir + "/a.wav", sp));
    ASSERT_TRUE(TestEnv::WriteBytes(dir + "/junk.wav", "RIFF junk"));

    const int before = OpenFds();
    for (int round = 0; round < 3; round++) {
        SoundFileReader good(dir + "/a.wav");
        ASSERT_NE(good.sf, nullptr);
        EXPECT_EQ(good.info.channels, 2);
        EXPECT_EQ(good.info.frames, 64);
        SoundFileReader junk(dir + "/junk.wav"); // a regular file that is no sound
        EXPECT_EQ(junk.sf, nullptr);
        SoundFileReader missing(dir + "/missing.wav");
        EXPECT_EQ(missing.sf, nullptr);
        EXPECT_EQ(missing.info.frames, 0);
    }
    EXPECT_EQ(OpenFds(), before);
}

#include "model/SoundFile.h"
#include "tests/support/TestEnv.h"
#include "tests/support/WavFixture.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

TEST(OpenSoundFile, OpensRegularSoundFilesAndRefusesEverythingElse)
{
    std::string dir = TestEnv::MakeScratchDir("sound");
    WavFixture::Spec sp;
    sp.frames = 100;
    ASSERT_TRUE(WavFixture::Write(dir + "/a.wav", sp));
    ASSERT_TRUE(TestEnv::WriteBytes(dir + "/junk.wav", "RIFF junk"));
    ASSERT_EQ(mkfifo((dir + "/fifo.wav").c_str(), 0600), 0);

    SF_INFO info;
    SNDFILE* f = OpenSoundFile(dir + "/a.wav", info);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(info.frames, 100);
    sf_close(f);
    for (const char* bad : {"/junk.wav", "/fifo.wav", "/missing.wav", ""})
        EXPECT_EQ(OpenSoundFile(dir + bad, info), nullptr) << bad; // the FIFO must not block
}

// The audio diagnostics log: off unless asked for, one line a second at most
// while audio flows or the user scrubs, its format, and its rotation.
#include "audio/cache/AudioMixerState.h"
#include "platform/Files.h"
#include "platform/UserDirs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

namespace {

// Checks the diagnostics log by calling its writer with made-up times and reading the file back
// from disk. Each test builds a rig that deletes the log and its older generation and switches
// logging on, then raises the mixer's running counters. The writer reports differences from its
// last baseline, so its first call writes no line and every test that expects one has to make that
// call first.
std::string LogPath() { return GetAppDataDir() + "/Logs/Tarnwell_audio_diag.log"; }

std::vector<std::string> Lines(const std::string& path)
{
    std::vector<std::string> out;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// Each rig owns a fresh mixer state, so counters and baselines start anew, but the log path is
// shared: the tests must not run at the same time on one data directory.
struct Rig {
    std::unique_ptr<AudioMixerState> m = std::make_unique<AudioMixerState>();
    Rig()
    {
        std::error_code ec;
        // The error_code overload keeps a missing file from throwing.
        std::filesystem::remove(LogPath(), ec);
        std::filesystem::remove(LogPath() + ".1", ec);
        m->diagOverride = 1;
    }
    void Play(uint64_t buffers, uint64_t dropouts)
    {
        // The counters only grow; the writer works out what is new since its last baseline.
        m->renderCalls += buffers;
        m->renderDropouts += dropouts;
    }
};

} // namespace

TEST(AudioDiag, OffWritesNothing)
{
    Rig rig;
    rig.m->diagOverride = 0;
    for (int i = 0; i < 4; i++) {
        rig.Play(100, 3);
        rig.m->diagDirty = true;
        // Steps of 1.5 s rule out the one-second limit as the reason for the missing file. The
        // dirty flag is cleared even while logging is off.
        rig.m->MaybeWriteDiagLog(100.0 + 1.5 * i);
        EXPECT_FALSE(rig.m->diagDirty);
    }
    EXPECT_FALSE(Files::Exists(LogPath()));
}

TEST(AudioDiag, OneLineASecondWhileAudioFlowsOrTheUserScrubs)
{
    Rig rig;
    rig.m->evictLastMs = 0.126;
    rig.m->evictMaxMs = 3.5;
    rig.m->pendingRestores = 2;
    rig.m->restoresDone = 7;
    rig.m->MaybeWriteDiagLog(100.0); // the first call only takes the baselines
    EXPECT_FALSE(Files::Exists(LogPath()));

    rig.Play(90, 10);
    rig.m->restoresDone += 4;
    rig.m->MaybeWriteDiagLog(100.5);
    EXPECT_FALSE(Files::Exists(LogPath())) << "under a second";
    rig.m->MaybeWriteDiagLog(101.0);
    std::vector<std::string> lines = Lines(LogPath());
    ASSERT_EQ(lines.size(), 1u);
    // Time counts from the first call, 101.0 - 100.0. Dropouts are a share of both counts, 10 /
    // (90 + 10), and restores is the growth from 7 to 11. Figures the test does not set are
    // matched only as digits.
    const std::regex format(R"(t=1\.00s buffers=90 dropouts=10 \(10\.00%\) restores=4 )"
                            R"(evictPass\[last=0\.13ms max=3\.50ms\] pendingRestores=2 )"
                            R"(pages\[\d+\.\d/\d+MB in=\d+ sources=\d+ queued=\d+ read=\+\d+ missed=\+\d+\] )"
                            R"(analysis\[hits=\+\d+\])");
    EXPECT_TRUE(std::regex_match(lines[0], format)) << lines[0];

    // Half a second later nothing; a second later with nothing played
    // nothing either, but the baseline moves on.
    rig.m->MaybeWriteDiagLog(101.5);
    // One second after the line at 101.0 the baseline moves to 102.0 without writing. That is why
    // 102.6 is still too early and 103.0 is not.
    rig.m->MaybeWriteDiagLog(102.0);
    rig.Play(5, 5);
    rig.m->MaybeWriteDiagLog(102.6);
    EXPECT_EQ(Lines(LogPath()).size(), 1u);
    rig.m->MaybeWriteDiagLog(103.0);
    lines = Lines(LogPath());
    ASSERT_EQ(lines.size(), 2u);
    // rfind with position 0 is a prefix test. Here 5 / (5 + 5) gives 50 %.
    EXPECT_EQ(lines[1].rfind("t=3.00s buffers=5 dropouts=5 (50.00%) restores=0 ", 0), 0u) << lines[1];

    // A scrub writes a line without buffers.
    rig.m->diagDirty = true;
    rig.m->MaybeWriteDiagLog(104.0);
    lines = Lines(LogPath());
    ASSERT_EQ(lines.size(), 3u);
    // With no buffers at all the share is printed as 0.00 rather than divided by zero.
    EXPECT_EQ(lines[2].rfind("t=4.00s buffers=0 dropouts=0 (0.00%) restores=0 ", 0), 0u) << lines[2];
    EXPECT_FALSE(rig.m->diagDirty);

    // The main window's device and picture summary sits before the stream part.
    rig.m->diagExtraLine = [] { return std::string("device[pulse 48000/512] sync[ok]"); };
    rig.Play(1, 0);
    rig.m->MaybeWriteDiagLog(105.0);
    lines = Lines(LogPath());
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_NE(lines[3].find("pendingRestores=2 device[pulse 48000/512] sync[ok] pages["), std::string::npos)
        << lines[3];
}

TEST(AudioDiag, ALogPastTwoMegabytesStartsAfresh)
{
    Rig rig;
    ASSERT_TRUE(Files::MakeDirs(GetAppDataDir() + "/Logs"));
    {
        std::ofstream big(LogPath(), std::ios::binary);
        // One byte over the limit is enough to rotate. The enclosing block closes both streams, so
        // the data is on disk before the writer looks at the size.
        big << std::string(AudioMixerState::kDiagLogMaxBytes + 1, 'x');
        std::ofstream older(LogPath() + ".1", std::ios::binary);
        older << "older generation\n";
    }
    rig.m->MaybeWriteDiagLog(10.0);
    rig.Play(10, 0);
    rig.m->MaybeWriteDiagLog(11.0);
    // The size shows that the big log took the place of the older generation; only one is kept.
    EXPECT_EQ(std::filesystem::file_size(LogPath() + ".1"), AudioMixerState::kDiagLogMaxBytes + 1);
    const std::vector<std::string> lines = Lines(LogPath());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("t=1.00s buffers=10 ", 0), 0u);

    // Exactly at the limit it is kept.
    rig.Play(10, 0);
    {
        std::ofstream fill(LogPath(), std::ios::binary | std::ios::trunc);
        fill << std::string(AudioMixerState::kDiagLogMaxBytes, 'y');
    }
    rig.m->MaybeWriteDiagLog(12.0);
    // The new line was appended, taking the file past the limit, and the older generation kept its
    // size. Rotation would come with a later write, since the size is checked before appending.
    EXPECT_GT(std::filesystem::file_size(LogPath()), AudioMixerState::kDiagLogMaxBytes);
    EXPECT_EQ(std::filesystem::file_size(LogPath() + ".1"), AudioMixerState::kDiagLogMaxBytes + 1);
}

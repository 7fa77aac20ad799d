/*
 * Checks a new record's defaults, the joining of text pieces and the reading of a file's
 * modification time, each test on its own data.
 */
#include "library/AudioFileInfo.h"

#include "tests/support/TestEnv.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

TEST(AudioFileInfo, FreshRecordDefaults)
{
    AudioFileInfo info;
    EXPECT_TRUE(info.path.empty() && info.fileId.empty());
    EXPECT_EQ(info.mmRole, -1);
    EXPECT_EQ(info.layoutClass, -1);
    // Note 0 is valid in MIDI, so an unset note needs a value outside 0 to 127.
    EXPECT_EQ(info.midiNote, -1);
    EXPECT_FLOAT_EQ(info.rmsDb, -100.0f);
    EXPECT_FLOAT_EQ(info.centroid, 0.5f);
    EXPECT_FLOAT_EQ(info.weight, 0.5f);
    EXPECT_FLOAT_EQ(info.timeCentroid, 0.5f);
    for (float b : info.bandEnergy)
        EXPECT_EQ(b, 0.0f);

    AudioFileInfo copy = info;
    // A write to the copy must not reach the original's bands.
    copy.bandEnergy[2] = 1.0f;
    EXPECT_EQ(info.bandEnergy[2], 0.0f);
}

TEST(AudioFileInfo, MergeTextCases)
{
    struct Case { const char* target; const char* piece; const char* expect; };
    const Case cases[] = {
        {"", "rain", "rain"},
        {"rain", "on roof", "rain on roof"},
        {"rain on roof", "on roof", "rain on roof"},  // already contained
        {"Rain", "rain", "Rain rain"},                // case-sensitive
        {"rain", "wind \t\r\n ", "rain wind"},        // trailing white space dropped
        {"rain", "  wind", "rain   wind"},            // leading white space stays
        {"rain", " \n\t", "rain"},                    // empty after trimming
        {"rain", "", "rain"},
        {"", "   ", ""},
    };
    for (const Case& c : cases) {
        // MergeText edits its target in place. A join adds one space, so "rain" and "  wind" end
        // up three spaces apart.
        std::string t = c.target;
        MergeText(t, c.piece);
        EXPECT_EQ(t, c.expect) << "target '" << c.target << "' piece '" << c.piece << "'";
    }
}

TEST(AudioFileInfo, FileMTimeEpoch)
{
    const std::string dir = TestEnv::MakeScratchDir("mtime");
    const std::string path = dir + "/a.wav";
    TestEnv::WriteBytes(path, std::string("x"));
    struct utimbuf tb;
    // The times differ by 123 s, so returning the access time would fail below.
    tb.actime = 1700000000;
    tb.modtime = 1700000123;
    ASSERT_EQ(utime(path.c_str(), &tb), 0);
    EXPECT_EQ(FileMTimeEpoch(path), 1700000123);
    // Failure gives 0, the same value as a file stamped exactly at the epoch.
    EXPECT_EQ(FileMTimeEpoch(dir + "/missing.wav"), 0);
    EXPECT_EQ(FileMTimeEpoch(""), 0);
}

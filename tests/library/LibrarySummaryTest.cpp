/*
 * Builds small in-memory libraries and compares the summary, layout and topic strings derived from
 * their records with exact expected text. Names, durations, channel counts and band energies are
 * set by hand, and most tests wrap the records into a library before calling BuildLibrarySummary
 * or BuildLayoutSummary. The results land in fields of the library itself, so the tests read them
 * back from there. Because whole strings are compared, a change in wording, order or separators
 * fails a test.
 */
#include "library/LibrarySummary.h"
#include "library/SFXLibrary.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// The default of one second puts a record in the medium duration class. Band energies and
// layoutClass keep what AudioFileInfo gives them, so a test sets them itself where they matter.
AudioFileInfo File(const std::string& name, float duration = 1.0f, int channels = 2)
{
    AudioFileInfo f;
    f.name = name;
    f.path = "/lib/" + name + ".wav";
    f.duration = duration;
    f.channels = channels;
    return f;
}

SFXLibrary WithFiles(std::vector<AudioFileInfo> files)
{
    SFXLibrary lib;
    lib.files = std::move(files);
    return lib;
}

} // namespace

TEST(LibrarySummary, EmptyLibraryHasNoTexts)
{
    SFXLibrary lib;
    // Stale text is planted first, so the test can tell a cleared field from one that was never
    // written.
    lib.summary = "old";
    lib.layoutSummary = "old";
    lib.topics = "kept";
    BuildLibrarySummary(lib);
    EXPECT_EQ(lib.summary, "");
    EXPECT_EQ(lib.layoutSummary, "");
    EXPECT_EQ(lib.topics, "kept");
}

TEST(LibrarySummary, LayoutCountsInFixedOrder)
{
    std::vector<AudioFileInfo> files;
    files.push_back(File("a", 1, 6));          // -1 with 6 channels: 5.1 by count
    files.push_back(File("b", 1, 7));          // no recognised layout: multi
    files.push_back(File("c", 1, 0));          // no channels: mono
    files.push_back(File("d", 1, 2));
    files.push_back(File("e", 1, 2));
    files.push_back(File("f", 1, 9));          // nine unlabelled channels read as ambisonic
    files.push_back(File("g", 1, 7));
    files.back().layoutClass = 0;              // the file's map was not a layout
    files.push_back(File("h", 1, 2));
    // A set layoutClass wins over the channel count: this two-channel record is the one 7.1.4, and
    // stereo stays at 2 from d and e.
    files.back().layoutClass = 9;
    SFXLibrary lib = WithFiles(files);
    BuildLayoutSummary(lib);
    EXPECT_EQ(lib.layoutSummary, "1 mono, 2 stereo, 1 5.1, 1 7.1.4, 1 ambisonic, 2 multi");
}

TEST(LibrarySummary, FileCountsCarryThousandsSeparators)
{
    EXPECT_EQ(FormatFileCount(999), "999");
    EXPECT_EQ(FormatFileCount(1000), "1,000");
    EXPECT_EQ(FormatFileCount(1234567), "1,234,567");
    SFXLibrary lib;
    // A default record with no duration set counts as transient.
    lib.files.resize(1);
    BuildLibrarySummary(lib);
    EXPECT_EQ(lib.summary, "1 files, mostly transient"); // one file, no singular
}

TEST(LibrarySummary, SpectralBalanceAndEnvelope)
{
    {   // Normalised 0.2, 1.0, 0.65, 0.9, 0.1: mid-range is next to low-end.
        std::vector<AudioFileInfo> files(2, File("x"));
        const float bands[5] = {0.1f, 0.5f, 0.325f, 0.45f, 0.05f};
        for (auto& f : files)
            for (int k = 0; k < 5; k++)
                f.bandEnergy[k] = bands[k];
        SFXLibrary lib = WithFiles(files);
        BuildLibrarySummary(lib);
        // Only the two strongest bands are named, at 1.0 and 0.9 of the peak; the one at 0.65 is
        // left out.
        EXPECT_EQ(lib.summary, "2 files, low-end and bright, mostly medium");
    }
    {
        std::vector<AudioFileInfo> files(1, File("x"));
        // The bands run from 0.80 to 0.96, so the weakest is still about 0.83 of the strongest and
        // no band stands out.
        for (int k = 0; k < 5; k++)
            files[0].bandEnergy[k] = 0.8f + 0.04f * (float)k;
        SFXLibrary lib = WithFiles(files);
        BuildLibrarySummary(lib);
        EXPECT_EQ(lib.summary, "1 files, balanced, mostly medium");
    }
    {   // 70 % short, 30 % long.
        std::vector<AudioFileInfo> files;
        for (int i = 0; i < 7; i++)
            files.push_back(File("s", 0.2f));
        for (int i = 0; i < 3; i++)
            files.push_back(File("l", 3.0f));
        SFXLibrary lib = WithFiles(files);
        BuildLibrarySummary(lib);
        EXPECT_EQ(lib.summary, "10 files, mostly transient, sustained");
    }
    {   // A tie between short and medium, nothing long.
        // The values sit on the class limits: 0.49 is short, 0.5 and 2.99 are medium, while 3.0 in
        // the block above is long. With two records each, neither class earns "mostly".
        std::vector<AudioFileInfo> files = {File("s", 0.1f), File("s", 0.49f), File("m", 0.5f), File("m", 2.99f)};
        SFXLibrary lib = WithFiles(files);
        BuildLibrarySummary(lib);
        EXPECT_EQ(lib.summary, "4 files, transient, medium");
    }
}

TEST(LibrarySummary, TopicsFromCategoriesAndWords)
{
    std::vector<AudioFileInfo> files;
    for (int i = 0; i < 4; i++)
        files.push_back(File("AIRBlow_Gust Wind " + std::to_string(i), 0.2f));
    for (int i = 0; i < 3; i++)
        files.push_back(File("DSGNBoom_Big Slam", 0.2f));  // designed: no category
    files.push_back(File("xx 01 the sfx fx ab", 0.2f));   // short, digits, stop words
    files.push_back(File("Wind", 0.2f));
    files.push_back(File("Air Air Air", 0.2f));          // the category title again, as a word
    SFXLibrary lib = WithFiles(files);
    BuildLibrarySummary(lib);
    EXPECT_EQ(lib.topics.substr(0, 3), "Air");
    EXPECT_EQ(lib.topics.find("Designed"), std::string::npos);
    EXPECT_EQ(lib.topics.find("Sfx"), std::string::npos);
    EXPECT_EQ(lib.topics.find("Boom"), std::string::npos);
    EXPECT_NE(lib.topics.find("Wind"), std::string::npos);
    EXPECT_NE(lib.topics.find("Gust"), std::string::npos);
    // The category comes first, then words by how many names hold them: Wind 5, Gust 4, Big and
    // Slam 3 each.
    EXPECT_EQ(lib.topics, "Air, Wind, Gust, Big, Slam");
    EXPECT_EQ(lib.summary, "10 files, mostly transient, " + lib.topics);
    // At most six phrases, and a word equal to a category title appears once.
    size_t commas = 0;
    for (char c : lib.topics)
        commas += c == ',';
    EXPECT_LE(commas, 5u);
    // The search starts at 1 to skip the Air that opens the text, so a hit would be a repeat.
    EXPECT_EQ(lib.topics.find("Air", 1), std::string::npos);
}

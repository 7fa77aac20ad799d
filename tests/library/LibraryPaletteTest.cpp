/*
 * Checks how BuildProjectPalette turns a project's list of sound paths into a new library. Real
 * WAV files are written to a scratch folder, because paths missing on disk are dropped, as are
 * empty and repeated ones. A path that a loaded library already holds gets a copy of that record,
 * and the others are analysed. The result is appended to libraries, and saved when dataDir is set.
 */
#include "library/LibraryFile.h"
#include "library/LibraryState.h"
#include "tests/support/TestEnv.h"
#include "tests/support/WavFixture.h"

#include <gtest/gtest.h>

TEST(LibraryPalette, BuildsFromDistinctExistingPaths)
{
    LibraryState st;
    st.dataDir = TestEnv::MakeScratchDir("palette");
    const std::string dir = TestEnv::MakeScratchDir("sounds");
    WavFixture::Spec spec;
    spec.frames = 9600;
    spec.gen = WavFixture::Sine(440.0, 48000.0);
    ASSERT_TRUE(WavFixture::Write(dir + "/one.wav", spec));
    ASSERT_TRUE(WavFixture::Write(dir + "/two.wav", spec));

    SFXLibrary known;
    known.name = "Known";
    known.folder = dir;
    AudioFileInfo rec;
    rec.path = dir + "/known.wav";
    rec.name = "known";
    rec.weight = 0.123f;
    known.files.push_back(rec);
    st.libraries.push_back(known);

    // Six paths go in and two survive: the second one.wav, the empty string and the two files
    // absent from disk fall away, and the order of first appearance is kept.
    const int n = st.BuildProjectPalette({dir + "/one.wav", dir + "/known.wav", "", dir + "/one.wav",
                                          dir + "/missing.wav", dir + "/two.wav"},
                                         "/projects/Film Reel 3.twproj", "");
    // known.wav does not exist on disk, so it is skipped like any missing path.
    EXPECT_EQ(n, 2);
    ASSERT_EQ(st.libraries.size(), 2u);
    // The reference points into the vector, so it must not be used after a call that appends
    // another library.
    const SFXLibrary& pal = st.libraries[1];
    // With an empty name argument, the name comes from the project file without its extension,
    // plus " Palette".
    EXPECT_EQ(pal.name, "Film Reel 3 Palette");
    EXPECT_TRUE(pal.savedPalette);
    EXPECT_TRUE(pal.folder.empty());
    EXPECT_GT(pal.scanned, 0);
    EXPECT_EQ(pal.files[0].path, dir + "/one.wav");
    EXPECT_EQ(pal.files[1].path, dir + "/two.wav");
    EXPECT_FALSE(pal.layoutSummary.empty());
    // The value is back at -1 once the call returns, also when nothing was built, as checked in
    // the next test.
    EXPECT_EQ(st.paletteProgress.load(), -1.0f);
    EXPECT_TRUE(st.keywordIndex.dirty);

    SFXLibrary saved;
    ASSERT_TRUE(LoadLibrary(st.dataDir + "/Film Reel 3 Palette.twlib", saved));
    EXPECT_TRUE(saved.savedPalette);
    EXPECT_EQ(saved.files.size(), 2u);
}

TEST(LibraryPalette, CopiesLibraryRecordsAndCountsEachPathOnce)
{
    LibraryState st;
    const std::string dir = TestEnv::MakeScratchDir("sounds2");
    WavFixture::Spec spec;
    spec.frames = 9600;
    spec.gen = WavFixture::Sine(220.0, 48000.0);
    for (const char* n : {"/a.wav", "/b.wav", "/lib.wav"})
        ASSERT_TRUE(WavFixture::Write(dir + n, spec));
    SFXLibrary known;
    known.name = "Known";
    AudioFileInfo rec;
    rec.path = dir + "/lib.wav";
    rec.name = "lib";
    // An unusual weight marks the record, so a copy can be told from a fresh analysis of the same
    // file.
    rec.weight = 0.123f;
    known.files.push_back(rec);
    st.libraries.push_back(known);

    const int n = st.BuildProjectPalette({dir + "/a.wav", dir + "/a.wav", dir + "/lib.wav", dir + "/gone.wav",
                                          dir + "/b.wav"},
                                         "", "");
    EXPECT_EQ(n, 3);
    const SFXLibrary& pal = st.libraries.back();
    EXPECT_EQ(pal.name, "Palette");
    ASSERT_EQ(pal.files.size(), 3u);
    EXPECT_EQ(pal.files[1].weight, 0.123f); // copied with its analysis
    // No library knows a.wav, so a sample rate here shows that the file was analysed.
    EXPECT_GT(pal.files[0].sampleRate, 0.0f);

    // With no usable path the call returns 0 and adds no library, even though a name was given.
    EXPECT_EQ(st.BuildProjectPalette({dir + "/gone.wav", ""}, "", "Named"), 0);
    EXPECT_EQ(st.libraries.size(), 2u);
    EXPECT_EQ(st.paletteProgress.load(), -1.0f);
    EXPECT_EQ(st.BuildProjectPalette({}, "", ""), 0);
}

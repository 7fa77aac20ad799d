/*
 * Checks how a file's stored interpretation becomes a layout name and a value in the lookup behind
 * Downmix::InterpretationForPath. Records edited directly take effect through RefreshInterpretMap,
 * while SetFileInterpret updates the record, the lookup and the library file in one call. The
 * lookup is queried without a LibraryState, so it is shared between tests, and they keep to
 * different paths.
 */
#include "library/ChannelInterpretation.h"
#include "library/LibraryFile.h"
#include "library/LibraryState.h"
#include "tests/support/TestEnv.h"

#include <gtest/gtest.h>

#include <unistd.h>

TEST(LibraryInterpret, LayoutNamesFollowTheInterpretation)
{
    LibraryState st;
    st.libraries.resize(1);
    auto& files = st.libraries[0].files;
    for (const char* p : {"/six.wav", "/mapped.wav", "/seven.wav", "/mono.wav"})
        files.push_back(AudioFileInfo()), files.back().path = p;
    files[0].channels = 6;
    files[1].channels = 6;
    files[1].layoutClass = 5; // the file's own channel map said 5.0 + something
    files[2].channels = 7;
    files[3].channels = 1;
    // The records were filled in by hand, so the lookup must be rebuilt before names are asked
    // for; the SetFileInterpret calls below need no such step.
    st.RefreshInterpretMap();
    EXPECT_EQ(st.LayoutNameForPath("/six.wav"), "5.1");
    EXPECT_EQ(st.LayoutNameForPath("/mapped.wav"), "5.0");
    EXPECT_EQ(st.LayoutNameForPath("/seven.wav"), "7ch");
    EXPECT_EQ(st.LayoutNameForPath("/mono.wav"), "mono");
    EXPECT_EQ(st.LayoutNameForPath("/unknown.wav"), "");
    EXPECT_EQ(st.LayoutNameForPath(""), "");

    EXPECT_TRUE(st.SetFileInterpret("/six.wav", 2));
    EXPECT_EQ(st.LayoutNameForPath("/six.wav"), "6ch");
    EXPECT_TRUE(st.SetFileInterpret("/six.wav", 3));
    EXPECT_EQ(st.LayoutNameForPath("/six.wav"), "ambisonic");
    EXPECT_TRUE(st.SetFileInterpret("/mapped.wav", 1)); // surround: from the count alone
    EXPECT_EQ(st.LayoutNameForPath("/mapped.wav"), "5.1");
}

TEST(LibraryInterpret, UnchangedInterpretationSavesNothing)
{
    LibraryState st;
    st.dataDir = TestEnv::MakeScratchDir("interp");
    st.libraries.resize(2);
    st.libraries[0].name = "First";
    st.libraries[0].folder = "/a";
    st.libraries[0].files.push_back(AudioFileInfo());
    st.libraries[0].files[0].path = "/a/x.wav";
    st.libraries[0].files[0].interpret = 1;
    st.libraries[1].name = "Second";
    st.libraries[1].folder = "/b";
    // Both flags are lowered by hand so that the checks below can tell whether SetFileInterpret
    // raised them.
    st.tagIndexDirty = false;
    st.weightDistDirty = false;

    EXPECT_FALSE(st.SetFileInterpret("/a/x.wav", 1));
    // A path in no library gives false, just like a value that is already set.
    EXPECT_FALSE(st.SetFileInterpret("/missing.wav", 2));
    // access returns non-zero when the file is absent, which shows that no save took place.
    EXPECT_NE(access((st.dataDir + "/First.twlib").c_str(), F_OK), 0);
    EXPECT_FALSE(st.tagIndexDirty);

    EXPECT_TRUE(st.SetFileInterpret("/a/x.wav", 3));
    EXPECT_EQ(Downmix::InterpretationForPath("/a/x.wav"), 3);
    EXPECT_TRUE(st.tagIndexDirty);
    EXPECT_TRUE(st.weightDistDirty);
    SFXLibrary saved;
    ASSERT_TRUE(LoadLibrary(st.dataDir + "/First.twlib", saved));
    EXPECT_EQ(saved.files[0].interpret, 3);
    EXPECT_NE(access((st.dataDir + "/Second.twlib").c_str(), F_OK), 0); // unchanged library not saved
}

TEST(LibraryInterpret, PaletteDefaultPublishesForFilesWithoutTheirOwn)
{
    LibraryState st;
    st.libraries.resize(2);
    // The library's value fills in for records without their own: own.wav keeps 2 and default.wav
    // takes 3. later.wav would also get 3 here, but the second library's record replaces it with
    // 1.
    st.libraries[0].paletteInterpret = 3;
    for (const char* p : {"/p/own.wav", "/p/default.wav", "/p/later.wav"})
        st.libraries[0].files.push_back(AudioFileInfo()), st.libraries[0].files.back().path = p;
    st.libraries[0].files[0].interpret = 2;
    st.libraries[1].files.push_back(AudioFileInfo());
    st.libraries[1].files[0].path = "/p/later.wav";
    st.libraries[1].files[0].interpret = 1; // the last library visited wins
    st.RefreshInterpretMap();
    EXPECT_EQ(Downmix::InterpretationForPath("/p/own.wav"), 2);
    EXPECT_EQ(Downmix::InterpretationForPath("/p/default.wav"), 3);
    EXPECT_EQ(Downmix::InterpretationForPath("/p/later.wav"), 1);
    EXPECT_EQ(Downmix::InterpretationForPath("/p/none.wav"), 0);
}

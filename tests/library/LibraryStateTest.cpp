#include "library/LibraryState.h"

#include <gtest/gtest.h>

namespace {

AudioFileInfo Rec(const std::string& path, const std::string& id = "", int channels = 2)
{
    AudioFileInfo f;
    f.path = path;
    f.fileId = id;
    f.channels = channels;
    return f;
}

} // namespace

TEST(LibraryState, FindFileIndexPrefersTheEarlierOfIdAndPath)
{
    SFXLibrary lib;
    for (int i = 0; i < 8; i++)
        lib.files.push_back(Rec("/p" + std::to_string(i), "id" + std::to_string(i)));
    EXPECT_EQ(lib.FindFileIndex("id5", "/p2"), 2);
    EXPECT_EQ(lib.FindFileIndex("id2", "/p5"), 2);
    EXPECT_EQ(lib.FindFileIndex("id5", "/nowhere"), 5);
    EXPECT_EQ(lib.FindFileIndex("", "/p3"), 3);
    EXPECT_EQ(lib.FindFileIndex("nope", "/nowhere"), -1);
    ASSERT_TRUE(lib.lookup);

    // Records with an empty id are found by path only, never by an empty id.
    lib.files[6].fileId.clear();
    lib.lookup.reset();
    EXPECT_EQ(lib.FindFileIndex("", "/p6"), 6);
    EXPECT_EQ(lib.FindFileIndex("", "/nowhere"), -1);
}

TEST(LibraryState, FindFileIndexNoticesStaleLookups)
{
    SFXLibrary lib;
    for (int i = 0; i < 4; i++)
        lib.files.push_back(Rec("/p" + std::to_string(i), "id" + std::to_string(i)));
    EXPECT_EQ(lib.FindFileIndex("id1", ""), 1);

    // A relink changed a path in place without dropping the lookup.
    lib.files[1].path = "/moved";
    lib.files[1].fileId = "idX";
    lib.files[3].path = "/p1";
    EXPECT_EQ(lib.FindFileIndex("", "/p1"), 3);
    EXPECT_FALSE(lib.lookup); // dropped by the verification step
    EXPECT_EQ(lib.FindFileIndex("idX", "/moved"), 1);

    // A grown list is indexed again by itself.
    lib.files.push_back(Rec("/p4", "id4"));
    EXPECT_EQ(lib.FindFileIndex("id4", ""), 4);
    lib.files.pop_back();
    EXPECT_EQ(lib.FindFileIndex("id4", ""), -1);
}

TEST(LibraryState, FindFileInfoUsesTheFirstLibraryAndTagsTheLast)
{
    LibraryState st;
    st.libraries.resize(2);
    st.libraries[0].files = {Rec("/a.wav", "", 2), Rec("/shared.wav", "", 2)};
    st.libraries[1].files = {Rec("/shared.wav", "", 6)};
    st.libraries[1].files[0].layoutClass = 6;

    AudioFileInfo* f = st.FindFileInfo("/shared.wav");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f, &st.libraries[0].files[1]);
    const TagEntry& tag = st.tagIndex.at("/shared.wav");
    EXPECT_EQ(tag.channels, 6);
    EXPECT_EQ(tag.layoutClass, 6);
    EXPECT_EQ(tag.libraryIndex, 0);
    EXPECT_EQ(tag.fileIndex, 1);
    EXPECT_FALSE(st.tagIndexDirty);
    EXPECT_EQ(st.FindFileInfo(""), nullptr);
    EXPECT_EQ(st.FindFileInfo("/none.wav"), nullptr);

    // The first library's record moved away: the search falls back and marks the index.
    st.libraries[0].files.erase(st.libraries[0].files.begin());
    f = st.FindFileInfo("/shared.wav");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f, &st.libraries[0].files[0]);
    EXPECT_TRUE(st.tagIndexDirty);
}

// What is derived from records (the search's word index) follows the change
// stamps, so every writer of records must move them.
TEST(LibraryState, WritersOfRecordsMoveTheChangeStamps)
{
    LibraryState st;
    SFXLibrary a, b;
    EXPECT_NE(a.listStamp, b.listStamp); // never shared by two libraries
    for (int i = 0; i < 4; i++)
        a.files.push_back(Rec("/a/f" + std::to_string(i) + ".wav"));
    st.libraries.push_back(std::move(a));
    SFXLibrary& lib = st.libraries[0];

    uint64_t list = lib.listStamp, change = lib.changeStamp;
    lib.RecordChanged(2);
    lib.RecordChanged(0);
    EXPECT_EQ(lib.listStamp, list);
    EXPECT_GT(lib.changeStamp, change);
    EXPECT_EQ(lib.changedRecords, (std::vector<uint32_t>{2, 0}));

    list = lib.listStamp;
    change = lib.changeStamp;
    EXPECT_TRUE(st.SetFileInterpret("/a/f3.wav", 2));
    EXPECT_GT(lib.changeStamp, change);
    EXPECT_EQ(lib.changedRecords.back(), 3u);
    EXPECT_EQ(lib.listStamp, list);

    // Regrouping rewrites sets across the list.
    LibraryState::RegroupLibrary(lib);
    EXPECT_GT(lib.listStamp, list);
    EXPECT_TRUE(lib.changedRecords.empty());

    // The fingerprint pass lands ids into records in place.
    change = lib.changeStamp;
    {
        LibraryState::FingerprintResult r;
        r.libraryName = lib.name;
        r.path = "/a/f1.wav";
        r.fileId = "00000000000000f1";
        st.fpResults.Push(r);
    }
    st.PollPending(0.0);
    EXPECT_EQ(lib.files[1].fileId, "00000000000000f1");
    EXPECT_GT(lib.changeStamp, change);
    EXPECT_EQ(lib.changedRecords, (std::vector<uint32_t>{1}));

    // A rename changes no record but still counts as a change.
    change = lib.changeStamp;
    std::string message;
    EXPECT_TRUE(st.RenameLibrary(0, "Renamed", message));
    EXPECT_GT(lib.changeStamp, change);

    // Past the cap, the list counts as changed as a whole.
    list = lib.listStamp;
    for (int i = 0; i < 5000; i++)
        lib.RecordChanged(0);
    EXPECT_GT(lib.listStamp, list);
    EXPECT_LT(lib.changedRecords.size(), 5000u);
    list = lib.listStamp;
    lib.RecordChanged(99); // not a record: the list must have changed under it
    EXPECT_GT(lib.listStamp, list);
}

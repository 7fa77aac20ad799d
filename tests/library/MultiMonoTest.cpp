/*
 * Groups mono files into multichannel sets by the role suffix in their names and publishes the
 * sets for lookup by path. Most cases run on records built in memory: DetectGroups marks them with
 * a group key and a role, RegisterSets takes over those marks, and SetOf answers from the
 * registry, so detection must come first. SetsAmong goes another way and reads the headers of real
 * files. The registry is shared by the whole process, which is why the tests use folder names of
 * their own.
 */
#include "library/AudioFileInfo.h"
#include "library/MultiMono.h"
#include "library/MultiMonoAssembly.h"
#include "tests/support/TestEnv.h"
#include "tests/support/WavFixture.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

// Builds a record only; no file exists at the path. The defaults agree with each other, so a test
// changes just the one value it wants to be a mismatch.
AudioFileInfo Mono(const std::string& folder, const std::string& name, float rate = 48000.0f,
                   float duration = 1.0f, int channels = 1)
{
    AudioFileInfo f;
    f.path = folder + "/" + name + ".wav";
    f.name = name;
    f.sampleRate = rate;
    f.duration = duration;
    f.channels = channels;
    f.fileId = "id-" + name;
    return f;
}

} // namespace

TEST(MultiMono, ParseRoleReadsOnlyTheLastSeparator)
{
    // Roles run from 0 to 11, and -1 means none. The suffix after the last dot, dash or underscore
    // must be a whole role name in any case: Kick_L_take2 ends in take2 and fails, LFE1 is not
    // LFE, and .L fails for lack of a base.
    struct Case { const char* name; int role; const char* base; } cases[] = {
        {"Door_Slam.L", 0, "Door_Slam"}, {"Rain-lfe", 3, "Rain"}, {"Amb.ltr", 10, "Amb"},
        {"x.R", 1, "x"}, {"x_C", 2, "x"}, {"x.Ls", 4, "x"}, {"x.RS", 5, "x"}, {"x.Lrs", 6, "x"},
        {"x.Rrs", 7, "x"}, {"x-Ltf", 8, "x"}, {"x.rtf", 9, "x"}, {"a.b-Rtr", 11, "a.b"},
        {"Kick_L_take2", -1, ""}, {".L", -1, ""}, {"Door.", -1, ""}, {"Door_SL", -1, ""},
        {"DoorL", -1, ""}, {"", -1, ""}, {"x.LFE1", -1, ""},
    };
    for (const Case& c : cases) {
        std::string base;
        EXPECT_EQ(MultiMono::ParseRole(c.name, base), c.role) << c.name;
        // The base is checked only for names with a role; its content after a failed parse is not
        // part of the contract tested here.
        if (c.role >= 0) {
            EXPECT_EQ(base, c.base) << c.name;
        }
    }
}

TEST(MultiMono, GroupKeyIsSeededFnv1aAndNeverZero)
{
    // The text is folder, newline, base name. The fixed value pins both the seed and the hash, so
    // a change to either shows here.
    EXPECT_EQ(MultiMono::GroupKey("/lib/a\nx"), 0xf63d5650e4ff6225ull);
    // Zero marks a record without a group, so even an empty text must not hash to it.
    EXPECT_NE(MultiMono::GroupKey(""), 0u);
}

TEST(MultiMono, GroupsA51SetAndMarksEveryMember)
{
    std::vector<AudioFileInfo> files;
    for (const char* r : {"Rs", "L", "C", "LFE", "R", "Ls"})
        files.push_back(Mono("/lib/a", std::string("Door.") + r));
    files.push_back(Mono("/lib/a", "Other"));
    MultiMono::DetectGroups(files);
    // Roles in the order the files were added, Rs first: marking must not reorder the records.
    const int roles[] = {5, 0, 2, 3, 1, 4};
    for (int i = 0; i < 6; i++) {
        EXPECT_EQ(files[i].mmGroup, MultiMono::GroupKey("/lib/a\nDoor"));
        EXPECT_EQ(files[i].mmRole, roles[i]);
    }
    EXPECT_EQ(files[6].mmGroup, 0u);
    EXPECT_EQ(files[6].mmRole, -1);
}

TEST(MultiMono, RejectedGroupsMarkNothing)
{
    struct Case {
        const char* what;
        std::vector<AudioFileInfo> files;
    };
    // In the first row x.L and x_L share base x and role 0, so the role is ambiguous. The longer
    // file differs by 1/48000 s, so the length tolerance must be below one frame. The zero rows
    // agree with each other, which shows that agreement alone is not enough.
    std::vector<Case> cases = {
        {"repeated role", {Mono("/a", "x.L"), Mono("/a", "x_L"), Mono("/a", "x.R")}},
        {"rate mismatch", {Mono("/a", "x.L", 48000.0f), Mono("/a", "x.R", 44100.0f)}},
        {"one frame longer", {Mono("/a", "x.L", 48000.0f, 1.0f), Mono("/a", "x.R", 48000.0f, 1.0f + 1.0f / 48000.0f)}},
        {"stereo member", {Mono("/a", "x.L", 48000.0f, 1.0f, 2), Mono("/a", "x.R")}},
        {"lone mono", {Mono("/a", "x.L")}},
        {"zero length", {Mono("/a", "x.L", 48000.0f, 0.0f), Mono("/a", "x.R", 48000.0f, 0.0f)}},
        {"zero rate", {Mono("/a", "x.L", 0.0f), Mono("/a", "x.R", 0.0f)}},
    };
    for (Case& c : cases) {
        for (AudioFileInfo& f : c.files) {
            // Marks left from an earlier run; a rejected group must be reset to 0 and -1, not
            // merely skipped.
            f.mmGroup = 77;
            f.mmRole = 3;
        }
        MultiMono::DetectGroups(c.files);
        for (const AudioFileInfo& f : c.files) {
            EXPECT_EQ(f.mmGroup, 0u) << c.what << " " << f.name;
            EXPECT_EQ(f.mmRole, -1) << c.what << " " << f.name;
        }
    }
}

TEST(MultiMono, AnyTwoRolesInOneFolderMakeASetAndFoldersStayApart)
{
    // Roles 8 and 11 are no natural pair, yet two different roles suffice. The base x is the same
    // in both folders, so only the folder part of the key keeps the sets apart.
    std::vector<AudioFileInfo> files = {Mono("/a", "x.Ltf"), Mono("/a", "x.Rtr"), Mono("/b", "x.Ltf"),
                                        Mono("/b", "x.Rtr")};
    MultiMono::DetectGroups(files);
    EXPECT_NE(files[0].mmGroup, 0u);
    EXPECT_EQ(files[0].mmGroup, files[1].mmGroup);
    EXPECT_EQ(files[2].mmGroup, files[3].mmGroup);
    EXPECT_NE(files[0].mmGroup, files[2].mmGroup);
    EXPECT_EQ(files[1].mmRole, 11);
}

TEST(MultiMono, RegisterSetsPublishesSortedSetsAndReplacesEntries)
{
    std::vector<AudioFileInfo> files = {Mono("/reg", "y.R"), Mono("/reg", "y.C"), Mono("/reg", "y.L"),
                                        Mono("/reg", "solo")};
    MultiMono::DetectGroups(files);
    MultiMonoAssembly::RegisterSets(files);
    // Any member finds the whole set. It comes back sorted by role, 0, 1, 2, although the files
    // were given as R, C, L.
    auto set = MultiMonoAssembly::SetOf("/reg/y.C.wav");
    ASSERT_EQ(set.size(), 3u);
    EXPECT_EQ(set[0].path, "/reg/y.L.wav");
    EXPECT_EQ(set[0].fileId, "id-y.L");
    EXPECT_EQ(set[1].role, 1);
    EXPECT_EQ(set[2].role, 2);
    EXPECT_EQ(MultiMonoAssembly::SetOf("/reg/y.L.wav").size(), 3u);
    EXPECT_TRUE(MultiMonoAssembly::SetOf("/reg/solo.wav").empty());

    // Another library's set is left alone when this one is registered again.
    std::vector<AudioFileInfo> other = {Mono("/other", "z.L"), Mono("/other", "z.R")};
    MultiMono::DetectGroups(other);
    MultiMonoAssembly::RegisterSets(other);

    // Grouping switched off: the records are cleared and registering drops the entries.
    for (AudioFileInfo& f : files) {
        // These are the marks of an ungrouped record, so registering the same files again has to
        // remove what it published before.
        f.mmGroup = 0;
        f.mmRole = -1;
    }
    MultiMonoAssembly::RegisterSets(files);
    EXPECT_TRUE(MultiMonoAssembly::SetOf("/reg/y.C.wav").empty());
    EXPECT_TRUE(MultiMonoAssembly::SetOf("/reg/y.L.wav").empty());
    EXPECT_EQ(MultiMonoAssembly::SetOf("/other/z.R.wav").size(), 2u);
}

TEST(MultiMono, SetsAmongReadsHeadersOfLooseFiles)
{
    const std::string dir = TestEnv::MakeScratchDir("loose");
    WavFixture::Spec mono;
    mono.frames = 4800;
    WavFixture::Spec shorter = mono;
    shorter.frames = 4799;
    WavFixture::Spec stereo = mono;
    stereo.channels = 2;
    ASSERT_TRUE(WavFixture::Write(dir + "/a/x.R.wav", mono));
    ASSERT_TRUE(WavFixture::Write(dir + "/b.wav", mono));
    ASSERT_TRUE(WavFixture::Write(dir + "/a/x.L.wav", mono));
    ASSERT_TRUE(WavFixture::Write(dir + "/a/y.L.wav", mono));
    ASSERT_TRUE(WavFixture::Write(dir + "/a/y.R.wav", shorter));
    ASSERT_TRUE(WavFixture::Write(dir + "/a/z.L.wav", stereo));
    ASSERT_TRUE(WavFixture::Write(dir + "/a/z.R.wav", mono));
    ASSERT_TRUE(TestEnv::WriteBytes(dir + "/a/w.L.wav", "not audio"));
    ASSERT_TRUE(WavFixture::Write(dir + "/a/w.R.wav", mono));

    // Only x forms a set. The y files differ by one frame, z.L is stereo, w.L has no readable
    // header and so leaves w.R alone, b has no role, and the last path does not exist; each is
    // passed over without spoiling the rest.
    auto sets = MultiMonoAssembly::SetsAmong({dir + "/a/x.R.wav", dir + "/b.wav", dir + "/a/x.L.wav",
                                              dir + "/a/y.L.wav", dir + "/a/y.R.wav", dir + "/a/z.L.wav",
                                              dir + "/a/z.R.wav", dir + "/a/w.L.wav", dir + "/a/w.R.wav",
                                              dir + "/missing.L.wav"});
    ASSERT_EQ(sets.size(), 1u);
    ASSERT_EQ(sets[0].size(), 2u);
    // L comes first although x.R was listed before it. The file ids are empty because loose files
    // have no library record to take one from.
    EXPECT_EQ(sets[0][0].path, dir + "/a/x.L.wav");
    EXPECT_EQ(sets[0][1].path, dir + "/a/x.R.wav");
    EXPECT_TRUE(sets[0][0].fileId.empty());
    EXPECT_TRUE(MultiMonoAssembly::SetOf(dir + "/a/x.L.wav").empty()); // not registered
}

// Library scans register on their own thread while block workers look sets up.
TEST(MultiMono, RegistryServesReadersWhileSetsAreRegistered)
{
    std::vector<AudioFileInfo> files = {Mono("/thr", "t.L"), Mono("/thr", "t.R")};
    MultiMono::DetectGroups(files);
    // The thread reads files by reference, so the vector must stay unchanged and alive until the
    // join.
    std::thread writer([&] {
        for (int i = 0; i < 200; i++)
            MultiMonoAssembly::RegisterSets(files);
    });
    size_t seen = 0;
    for (int i = 0; i < 200; i++) {
        auto set = MultiMonoAssembly::SetOf("/thr/t.R.wav");
        // A reader may come before the first registration and get nothing, but it must never see
        // half a set.
        EXPECT_TRUE(set.empty() || set.size() == 2);
        seen += set.size();
    }
    writer.join();
    // After the join the last registration is complete, so an empty answer is no longer allowed.
    EXPECT_EQ(MultiMonoAssembly::SetOf("/thr/t.R.wav").size(), 2u);
    (void)seen;
}

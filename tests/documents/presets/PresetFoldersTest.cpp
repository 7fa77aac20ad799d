/*
 * Checks how the recipe and chain folders are read into the global preset lists, and which files a
 * refresh may delete or rewrite on the way. The fixture points both folder overrides at scratch
 * folders; a test then writes files, calls a refresh, and looks at the lists and at what is left
 * on disk. Codec, baking flag, tidy hook and lists are globals, so the fixture sets them up before
 * a test and puts them back afterwards. Files in an older form are tested through a codec with
 * replaced functions, steered by the statics declared before them.
 */
#include "documents/presets/PresetFolders.h"

#include "tests/support/TestEnv.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;

// Gives a preset that differs from the default in name and shape only; its built JSON serves as
// file content.
EventPreset NamedRecipe(const char* name, ShapeType shape = ShapeType::Spot)
{
    EventPreset r;
    CopyText(r.name, name);
    r.shape = shape;
    return r;
}

// The overrides have to be in place before any refresh, since they decide which folders are read
// and tidied.
struct PresetFoldersTest : ::testing::Test {
    std::string recipes, chains;
    void SetUp() override
    {
        recipes = TestEnv::MakeScratchDir("Recipes");
        chains = TestEnv::MakeScratchDir("Chains");
        g_presetsDirOverride = recipes;
        g_groupPresetsDirOverride = chains;
        // The rewrite test swaps functions inside the codec, so each test starts from the default
        // one.
        g_presetCodec = DefaultPresetCodec();
        g_previewBaking = false;
        g_presetTidyHook = nullptr;
    }
    void TearDown() override
    {
        g_presetsDirOverride.clear();
        g_groupPresetsDirOverride.clear();
        g_presetCodec = DefaultPresetCodec();
        g_previewBaking = false;
        g_presetTidyHook = nullptr;
        g_eventPresets.clear();
        g_groupPresets.clear();
    }
    // A failed write ends this helper only, not the test that called it.
    void Put(const std::string& name, const std::string& text) { ASSERT_TRUE(TestEnv::WriteBytes(recipes + "/" + name, text)); }
    // Follows links, so a link whose target is gone would count as missing.
    bool Has(const std::string& name) { return fs::exists(recipes + "/" + name); }
};

TEST_F(PresetFoldersTest, RecipesLoadSortedAndTheFolderIsTidied)
{
    Put("one.twrecipe", BuildEventPresetJSON(NamedRecipe("b")));
    Put("two.twrecipe", BuildEventPresetJSON(NamedRecipe("A")));
    Put("three.json", BuildEventPresetJSON(NamedRecipe("c")));
    Put("upper.JSON", BuildEventPresetJSON(NamedRecipe("upper")));
    Put("notes.txt", "keep me");
    Put("A_preview.wav", "RIFF");
    Put("gone_preview.wav", "RIFF");
    Put("half_preview.wav.tmp", "x");
    RefreshEventPresets();
    ASSERT_EQ(g_eventPresets.size(), 3u);
    EXPECT_STREQ(g_eventPresets[0].name, "A");
    EXPECT_STREQ(g_eventPresets[1].name, "b");
    EXPECT_STREQ(g_eventPresets[2].name, "c");
    EXPECT_EQ(g_eventPresets[2].sourcePath, recipes + "/three.json");
    EXPECT_TRUE(Has("notes.txt"));
    EXPECT_TRUE(Has("upper.JSON"));
    EXPECT_TRUE(Has("A_preview.wav"));
    EXPECT_FALSE(Has("gone_preview.wav"));
    EXPECT_FALSE(Has("half_preview.wav.tmp"));
}

// A file is deleted only if its name is some text followed by exactly _preview.wav or
// _preview.wav.tmp. "_preview.wav" has nothing in front, "take_preview.WAV" differs in case,
// "take_preview.wav.bak" goes on after the ending, and "take.wav.tmp" lacks the _preview part.
// A_preview.wav has the right form but belongs to the recipe A.
TEST_F(PresetFoldersTest, OnlyThePreviewsFilesAreTidiedTheUsersOwnStay)
{
    Put("a.twrecipe", BuildEventPresetJSON(NamedRecipe("A")));
    const char* const kept[] = {"my door slam.wav", "A.wav", "preview.wav", "_preview.wav", "take_preview.WAV",
                                "take_preview.wav.bak", "notes.tmp", "take.wav.tmp", "A_preview.wav"};
    for (const char* name : kept)
        Put(name, "mine");
    // The folder and the link both have a name that would be deleted if they were regular files
    // without a recipe.
    std::filesystem::create_directories(recipes + "/folder_preview.wav");
    // The link leads to a regular file, so a type check that followed it would wrongly allow the
    // deletion.
    std::filesystem::create_symlink(recipes + "/my door slam.wav", recipes + "/link_preview.wav");
    Put("gone_preview.wav", "RIFF");
    Put("gone_preview.wav.tmp", "RIFF");
    RefreshEventPresets();
    // Reading the content back also catches a file that was emptied or replaced under its old
    // name.
    for (const char* name : kept)
        EXPECT_EQ(TestEnv::ReadBytes(recipes + "/" + name), "mine") << name;
    EXPECT_TRUE(fs::is_directory(recipes + "/folder_preview.wav"));
    EXPECT_TRUE(fs::is_symlink(recipes + "/link_preview.wav"));
    EXPECT_FALSE(Has("gone_preview.wav"));
    EXPECT_FALSE(Has("gone_preview.wav.tmp"));
}

// A file that cannot be read as a recipe still gets an entry, so the list has one for each recipe
// file. The empty name sorts first, and sourcePath still tells which file the entry came from.
TEST_F(PresetFoldersTest, EmptyOrUnparsableFilesAreListedWithAnEmptyName)
{
    Put("empty.twrecipe", "");
    Put("junk.twrecipe", "not json");
    Put("z.twrecipe", BuildEventPresetJSON(NamedRecipe("z")));
    RefreshEventPresets();
    ASSERT_EQ(g_eventPresets.size(), 3u);
    EXPECT_STREQ(g_eventPresets[0].name, "");
    EXPECT_STREQ(g_eventPresets[1].name, "");
    EXPECT_STREQ(g_eventPresets[2].name, "z");
    EXPECT_FALSE(g_eventPresets[0].sourcePath.empty());
}

TEST_F(PresetFoldersTest, MissingFolderGivesEmptyLists)
{
    g_presetsDirOverride = recipes + "/nowhere";
    g_groupPresetsDirOverride = chains + "/nowhere";
    // The stale entry shows that a refresh of a missing folder empties the list instead of leaving
    // the old one.
    g_eventPresets.push_back(NamedRecipe("stale"));
    RefreshEventPresets();
    RefreshGroupPresets();
    EXPECT_TRUE(g_eventPresets.empty());
    EXPECT_TRUE(g_groupPresets.empty());
}

// With a bake under way from the start, the tidy is left out altogether, and even a finished
// preview without a recipe stays.
TEST_F(PresetFoldersTest, NothingIsDeletedWhileAPreviewBakes)
{
    Put("orphan_preview.wav", "RIFF");
    Put("a_preview.wav.tmp", "x");
    g_previewBaking = true;
    RefreshEventPresets();
    EXPECT_TRUE(Has("orphan_preview.wav"));
    EXPECT_TRUE(Has("a_preview.wav.tmp"));
}

TEST_F(PresetFoldersTest, APreviewStartedDuringTheTidyKeepsItsTempFile)
{
    Put("orphan_preview.wav", "RIFF");
    Put("a_preview.wav.tmp", "x");
    // The hook runs inside the refresh, after the first look at the flag; otherwise the orphan
    // would have stayed as in the test above. The flag must therefore be looked at again before a
    // temp file is removed, because a render may just have begun writing it.
    g_presetTidyHook = [](const std::string&) { g_previewBaking = true; };
    RefreshEventPresets();
    EXPECT_FALSE(Has("orphan_preview.wav")); // no render writes previews under this name
    EXPECT_TRUE(Has("a_preview.wav.tmp"));
}

// Characters outside the set are dropped, not replaced: "Rain #2.v3" loses # and the dot and
// becomes "Rain 2v3_preview". If nothing is left, "recipe" takes the name's place. Well-formed
// UTF-8 letters and emoji stay, and a dash at the start goes while one inside stays.
TEST(PresetPreviewName, KeepsLettersDigitsSpaceDashAndUnderscore)
{
    // Some literals are split before a "b" because a hex escape takes in every hex digit that
    // follows; unsplit, \x85b would be read as a single escape.
    const struct {
        const char* name;
        const char* preview;
    } cases[] = {
        {"Rain #2.v3", "Rain 2v3_preview"},
        {"#.", "recipe_preview"},
        {"", "recipe_preview"},
        {"door-slam_big", "door-slam_big_preview"},
        {"Pluie \xC3\xA9t\xC3\xA9", "Pluie \xC3\xA9t\xC3\xA9_preview"},
        {"\xE9\x9B\xA8\xF0\x9F\x8C\xA7", "\xE9\x9B\xA8\xF0\x9F\x8C\xA7_preview"}, // CJK and an emoji
        // No C1 control, broken or overlong sequence ("\xC0\xAF" is a '/'), no surrogate.
        {"a\xC2\x85" "b", "ab_preview"},
        {"a\xC0\xAF" "b\xFF", "ab_preview"},
        {"a\xED\xA0\x80" "b\xE9\x9B", "ab_preview"},
        {"-\xC3\xA9", "\xC3\xA9_preview"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PresetPreviewName(c.name), c.preview) << c.name;
}

// The rewrite rule over a codec whose answers the test chooses.
bool s_fingerprinted = true;
// When set, each build ends in a new number, 0, 1, 2 and so on, so two builds of the same preset
// never match and the round trip cannot be exact.
bool s_unstable = false;
int s_builds = 0;
// Gives the same answer for every recipe, so the test needs no real files with known fingerprints.
bool FakePins(const EventPreset&) { return s_fingerprinted; }
std::string FakeBuildRecipe(const EventPreset& r)
{
    std::string t = BuildEventPresetJSON(r);
    if (s_unstable)
        t += std::to_string(s_builds++);
    return t;
}
std::string FakeBuildChain(const char* name, const std::vector<GroupPresetEvent>& events)
{
    std::string t = BuildGroupPresetJSON(name, events);
    if (s_unstable)
        t += std::to_string(s_builds++);
    return t;
}

// Written by hand because the test needs a chosen version and a clip path with its folders, and
// BuildEventPresetJSON leaves the folders out.
std::string OldRecipeText(int version, const char* clip)
{
    return "{\"version\":" + std::to_string(version) +
           ",\"name\":\"Door\",\"shape\":5,\"pinnedFile\":\"" + clip + "\"}\n";
}
std::string OldChainText(int version, const char* clip)
{
    return "{\"version\":" + std::to_string(version) +
           ",\"name\":\"Doors\",\"events\":[{\"relTime\":0.5,\"shape\":5,\"pinnedFile\":\"" + clip + "\"}]}\n";
}

// A rewrite needs every condition at once: a version that is not newer, a clip path with folders,
// pins known by fingerprint, and a round trip that gives the same text. The first case meets all
// of them; each other case breaks a single one and must leave the files byte for byte as they
// were.
TEST_F(PresetFoldersTest, OldFilesAreRewrittenOnlyWhenTheRoundTripIsExact)
{
    // Three functions are replaced; the rest of the codec stays the default one from SetUp.
    g_presetCodec.recipePinsFingerprinted = FakePins;
    g_presetCodec.buildRecipe = FakeBuildRecipe;
    g_presetCodec.buildChain = FakeBuildChain;
    const struct {
        const char* label;
        int version;
        const char* clip;
        bool fingerprinted, unstable, rewritten;
    } cases[] = {
        {"v1 with folders", 1, "/sfx/door.wav", true, false, true},
        {"pins not known by fingerprint", 1, "/sfx/door.wav", false, false, false},
        {"round trip differs", 1, "/sfx/door.wav", true, true, false},
        {"newer version", 2, "/sfx/door.wav", true, false, false},
        {"no folders", 1, "door.wav", true, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        s_fingerprinted = c.fingerprinted;
        s_unstable = c.unstable;
        // The folders are made anew for each case, so a file rewritten in one round is not the
        // input of the next.
        fs::remove_all(recipes);
        fs::remove_all(chains);
        fs::create_directories(recipes);
        fs::create_directories(chains);
        const std::string recipeText = OldRecipeText(c.version, c.clip);
        const std::string chainText = OldChainText(c.version, c.clip);
        ASSERT_TRUE(TestEnv::WriteBytes(recipes + "/door.twrecipe", recipeText));
        ASSERT_TRUE(TestEnv::WriteBytes(chains + "/doors.twchain", chainText));

        ::testing::internal::CaptureStdout();
        RefreshEventPresets();
        RefreshGroupPresets();
        const std::string out = ::testing::internal::GetCapturedStdout();

        ASSERT_EQ(g_eventPresets.size(), 1u);
        ASSERT_EQ(g_groupPresets.size(), 1u);
        // The loaded records are the parsed ones either way.
        EXPECT_STREQ(g_eventPresets[0].pinnedFile, c.clip);
        ASSERT_EQ(g_groupPresets[0].events.size(), 1u);
        EXPECT_STREQ(g_groupPresets[0].events[0].preset.pinnedFile, c.clip);
        const std::string recipeNow = TestEnv::ReadBytes(recipes + "/door.twrecipe");
        const std::string chainNow = TestEnv::ReadBytes(chains + "/doors.twchain");
        if (c.rewritten) {
            // In this branch s_unstable is false, so the replaced builder gives the same text as
            // BuildEventPresetJSON and the two can be compared.
            EXPECT_EQ(recipeNow, BuildEventPresetJSON(g_eventPresets[0]));
            EXPECT_EQ(recipeNow.find("/sfx/"), std::string::npos);
            EXPECT_EQ(chainNow, BuildGroupPresetJSON(g_groupPresets[0].name, g_groupPresets[0].events));
            EXPECT_EQ(chainNow.find("/sfx/"), std::string::npos);
            EXPECT_NE(out.find("[Presets] recipe now names its files without folders: " + recipes + "/door.twrecipe\n"),
                      std::string::npos);
            EXPECT_NE(out.find("[Presets] chain now names its files without folders: " + chains + "/doors.twchain\n"),
                      std::string::npos);
        } else {
            EXPECT_EQ(recipeNow, recipeText);
            EXPECT_EQ(chainNow, chainText);
            EXPECT_EQ(out.find("[Presets]"), std::string::npos);
        }
    }
    // The fixture does not reset these two statics, so the test puts back their starting values
    // itself.
    s_unstable = false;
    s_fingerprinted = true;
}

// Chains follow the same rules as recipes: .twchain and .json are read, .txt is passed over, and
// an empty file is listed under an empty name that sorts first.
TEST_F(PresetFoldersTest, ChainsLoadSortedWithTheirEvents)
{
    GroupPreset b;
    CopyText(b.name, "beta");
    b.events.resize(2);
    b.events[1].relTime = 2.0f;
    GroupPreset a;
    CopyText(a.name, "Alpha");
    ASSERT_TRUE(TestEnv::WriteBytes(chains + "/b.twchain", BuildGroupPresetJSON(b.name, b.events)));
    ASSERT_TRUE(TestEnv::WriteBytes(chains + "/a.json", BuildGroupPresetJSON(a.name, a.events)));
    ASSERT_TRUE(TestEnv::WriteBytes(chains + "/empty.twchain", ""));
    ASSERT_TRUE(TestEnv::WriteBytes(chains + "/skip.txt", "x"));
    RefreshGroupPresets();
    ASSERT_EQ(g_groupPresets.size(), 3u);
    EXPECT_STREQ(g_groupPresets[0].name, "");
    EXPECT_STREQ(g_groupPresets[1].name, "Alpha");
    EXPECT_STREQ(g_groupPresets[2].name, "beta");
    ASSERT_EQ(g_groupPresets[2].events.size(), 2u);
    // The second event is checked because its time differs from the default, which shows that
    // events keep their order and values.
    EXPECT_FLOAT_EQ(g_groupPresets[2].events[1].relTime, 2.0f);
    // The count takes in the empty chain file as well, but not skip.txt, and so agrees with the
    // length of the list.
    EXPECT_EQ(GroupPresetFileCount(), 3);
}

} // namespace

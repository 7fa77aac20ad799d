/*
 * Exercises the delivery of demo content into a user folder, the recent projects list and the move
 * of old user files to a new folder. The demo tests build a small source tree and run Seed on
 * scratch folders, where a list of delivered keys decides what is copied again. The install test
 * goes through InstallDemoContent and the shared ui state, the preferences and the deferred
 * library paths, so it resets those it touches.
 */
#include "app/Preferences.h"
#include "app/UserContent.h"
#include "library/LibPref.h"
#include "model/ShellServices.h"
#include "model/UIState.h"
#include "platform/Files.h"
#include "platform/UserDirs.h"
#include "tests/support/TestEnv.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

namespace fs = std::filesystem;

namespace {

// A small demo tree: three projects, a library, a recipe, hidden entries and
// a launcher order naming B, then A.
std::string MakeDemoTree()
{
    const std::string src = TestEnv::MakeScratchDir("demo");
    TestEnv::WriteBytes(src + "/Projects/A/A.twproj", "{}");
    TestEnv::WriteBytes(src + "/Projects/B/B.twproj", "{}");
    TestEnv::WriteBytes(src + "/Projects/c/c.twproj", "{}");
    // A folder without a project file is still delivered and counted, but it adds no entry to the
    // projects of the result.
    TestEnv::WriteBytes(src + "/Projects/NoFile/readme.txt", "not a project");
    TestEnv::WriteBytes(src + "/Projects/.hidden/.hidden.twproj", "{}");
    TestEnv::WriteBytes(src + "/Libraries/Rain/drops.wav", "RIFF");
    TestEnv::WriteBytes(src + "/Libraries/.DS_Store", "x");
    TestEnv::WriteBytes(src + "/Recipes/Door.twrecipe", "{}");
    // Holds a comment, a blank line, a padded name and a name with no folder, all of which the
    // order has to get past.
    TestEnv::WriteBytes(src + "/launcher_order.txt", "# order\n\n  B  \nA\nMissing\n");
    return src;
}

std::string Name(const std::string& path) { return fs::path(path).filename().string(); }

} // namespace

TEST(DemoContent, SeedDeliversOnceInLauncherOrder)
{
    const std::string src = MakeDemoTree();
    const std::string dst = TestEnv::MakeScratchDir("content");
    const auto now = fs::file_time_type::clock::now();

    // The third argument is the restore switch: false respects the list of earlier deliveries. The
    // time is passed in so that the file stamps can be compared exactly.
    const DemoContent::SeedResult r = DemoContent::Seed(src, dst, false, now);
    EXPECT_EQ(r.count, 6); // 4 project folders, 1 library, 1 recipe
    ASSERT_EQ(r.projects.size(), 3u);
    // B and A follow the launcher order, and c, which it doesn't name, comes after them.
    EXPECT_EQ(Name(r.projects[0]), "B.twproj");
    EXPECT_EQ(Name(r.projects[1]), "A.twproj");
    EXPECT_EQ(Name(r.projects[2]), "c.twproj");
    EXPECT_EQ(fs::last_write_time(r.projects[0]), now);
    // Each project is stamped one minute older than the one before it, so sorting by newest file
    // first gives the launcher order.
    EXPECT_EQ(fs::last_write_time(r.projects[1]), now - std::chrono::minutes(1));
    EXPECT_EQ(fs::last_write_time(r.projects[2]), now - std::chrono::minutes(2));
    EXPECT_EQ(fs::last_write_time(dst + "/Libraries/Rain/drops.wav"), now);
    ASSERT_EQ(r.libraries.size(), 1u);
    EXPECT_EQ(r.libraries[0], dst + "/Libraries/Rain");
    EXPECT_FALSE(Files::Exists(dst + "/Projects/.hidden"));
    EXPECT_FALSE(Files::Exists(dst + "/Libraries/.DS_Store"));
    // One key for each top-level item, sorted by byte value, so the capital N of NoFile comes
    // before the small c.
    EXPECT_EQ(TestEnv::ReadBytes(dst + "/.demo_version"),
              "# Tarnwell demo items delivered\nLibraries/Rain\nProjects/A\nProjects/B\nProjects/NoFile\nProjects/c\n"
              "Recipes/Door.twrecipe\n");

    // A deleted item stays deleted; an item changed by the user is untouched.
    fs::remove_all(dst + "/Projects/A");
    TestEnv::WriteBytes(dst + "/Projects/B/B.twproj", "mine");
    // Every key is already in the list, so the count is 0 even though the folder of A is missing.
    EXPECT_EQ(DemoContent::Seed(src, dst, false, now).count, 0);
    EXPECT_FALSE(Files::Exists(dst + "/Projects/A"));

    // Restoring brings back only what is missing.
    const DemoContent::SeedResult restored = DemoContent::Seed(src, dst, true, now);
    // Restoring ignores the list but not the disk: A is missing and copied, while B exists and
    // keeps the user's bytes.
    EXPECT_EQ(restored.count, 1);
    EXPECT_TRUE(Files::Exists(dst + "/Projects/A/A.twproj"));
    EXPECT_EQ(TestEnv::ReadBytes(dst + "/Projects/B/B.twproj"), "mine");
}

TEST(DemoContent, AForeignListCountsAsAbsent)
{
    const std::string src = MakeDemoTree();
    const std::string dst = TestEnv::MakeScratchDir("content");
    // The first line is not the expected header, so the keys below it don't count. If they did, A
    // and B would be skipped and the count would be 3 instead of 5.
    TestEnv::WriteBytes(dst + "/.demo_version", "something else\nProjects/A\nProjects/B\n");
    TestEnv::WriteBytes(dst + "/Projects/c/c.twproj", "existing");
    const DemoContent::SeedResult r = DemoContent::Seed(src, dst, false, fs::file_time_type::clock::now());
    EXPECT_EQ(r.count, 5); // every missing target; c exists and is only listed
    EXPECT_EQ(TestEnv::ReadBytes(dst + "/Projects/c/c.twproj"), "existing");
    std::set<std::string> keys;
    // Seed has replaced the foreign file with a list that ReadDelivered accepts, and it names c
    // although c was not copied.
    ASSERT_TRUE(DemoContent::ReadDelivered(dst + "/.demo_version", keys));
    EXPECT_TRUE(keys.count("Projects/c"));
    EXPECT_TRUE(keys.count("Projects/A"));

    // No source folder, or no destination: nothing happens.
    EXPECT_EQ(DemoContent::Seed(src + "/missing", dst, true, {}).count, 0);
    EXPECT_EQ(DemoContent::Seed(src, "", true, {}).count, 0);
}

TEST(DemoContent, TextHelpers)
{
    EXPECT_EQ(DemoContent::Trim(" \t a b \r\n"), "a b");
    EXPECT_EQ(DemoContent::Trim(" \r\n"), "");
    struct Row { const char* a; const char* b; bool less; };
    // Case is ignored, so "abc" is not less than "ABC"; a prefix sorts before the longer text and
    // an empty string before everything else.
    const Row rows[] = {{"apple", "Banana", true}, {"Banana", "apple", false}, {"abc", "ABC", false},
                        {"ab", "ABC", true},       {"", "a", true},            {"a", "", false}};
    for (const Row& r : rows)
        EXPECT_EQ(DemoContent::LessNoCase(r.a, r.b), r.less) << r.a << " < " << r.b;
}

TEST(DemoContent, InstallRegistersLibrariesAndRecents)
{
    const std::string resources = TestEnv::MakeScratchDir("resources");
    // InstallDemoContent takes its source from the DemoContent folder below ui.resourcePath.
    fs::copy(MakeDemoTree(), resources + "/DemoContent", fs::copy_options::recursive);
    const std::string savedResources = ui.resourcePath;
    ui.resourcePath = resources;
    // An entry that is already there shows that the demo projects go in front of it and don't
    // replace it: three demos and this one make four.
    ui.recentProjects = {"/old/Old.twproj"};
    g_deferredLibPaths.clear();

    InstallDemoContent(false);
    const std::string content = GetUserContentDir();
    ASSERT_EQ(g_deferredLibPaths.size(), 1u);
    EXPECT_EQ(g_deferredLibPaths[0].path, content + "/Libraries/Rain");
    EXPECT_TRUE(g_deferredLibPaths[0].include);
    EXPECT_EQ(g_deferredLibPaths[0].bus, -1);
    ASSERT_EQ(ui.recentProjects.size(), 4u);
    EXPECT_EQ(Name(ui.recentProjects[0]), "B.twproj");
    EXPECT_EQ(ui.recentProjects[3], "/old/Old.twproj");
    // The recent list has also been written to the preferences, one recentProject line for each
    // path.
    EXPECT_NE(TestEnv::ReadBytes(GetPrefsPath()).find("recentProject=" + content + "/Projects/B/B.twproj\n"),
              std::string::npos);

    // Nothing new the second time: the list stays as it is.
    ui.recentProjects.clear();
    // All keys are now recorded as delivered, so no project is reported and the cleared list stays
    // empty.
    InstallDemoContent(false);
    EXPECT_TRUE(ui.recentProjects.empty());

    // Without HOME there is no content folder and nothing is delivered, not
    // even a deleted project that a restore would bring back.
    fs::remove_all(content + "/Projects/A");
    const std::string home = getenv("HOME");
    unsetenv("HOME");
    // Called with restore on, which would bring A back if a content folder were available. The
    // path in content was taken while HOME was still set, so the check below looks in the right
    // place.
    InstallDemoContent(true);
    setenv("HOME", home.c_str(), 1);
    EXPECT_TRUE(ui.recentProjects.empty());
    EXPECT_FALSE(Files::Exists(content + "/Projects/A"));

    // ui and the deferred paths are global, so they are put back for the tests that run later.
    ui.resourcePath = savedResources;
    g_deferredLibPaths.clear();
    ui.recentProjects.clear();
}

TEST(RecentProjects, AddKeepsTenNewestWithoutDuplicates)
{
    UIState& u = ui;
    u.recentProjects.clear();
    u.recentMenuDirty = false;
    // Eleven paths, 0 to 10, go into a list of ten: the newest, 10, is in front and 0 has dropped
    // off, which leaves 1 at the back.
    for (int i = 0; i < 11; i++)
        u.AddRecentProject("/p/" + std::to_string(i) + ".twproj");
    ASSERT_EQ(u.recentProjects.size(), 10u);
    EXPECT_EQ(u.recentProjects.front(), "/p/10.twproj");
    EXPECT_EQ(u.recentProjects.back(), "/p/1.twproj");
    EXPECT_TRUE(u.recentMenuDirty);
    // A path already in the list moves to the front instead of being added twice, so the size
    // stays 10.
    u.AddRecentProject("/p/5.twproj");
    EXPECT_EQ(u.recentProjects.front(), "/p/5.twproj");
    EXPECT_EQ(u.recentProjects.size(), 10u);

    struct Row { std::string path; bool usable; };
    // A usable path has a folder part, with either kind of slash, and no line feed or carriage
    // return, since the preferences keep one path per line. Other control characters, such as a
    // tab, are allowed.
    const Row rows[] = {{"", false}, {"NoFolder.twproj", false}, {"C:\\p\\A.twproj", true},
                        {"/p/line\nfeed.twproj", false}, {"/p/tab\there.twproj", true},
                        {std::string("/p/\x7f.twproj"), true}, {"/p/cr\r.twproj", false}};
    for (const Row& r : rows) {
        EXPECT_EQ(UIState::IsRecentPathUsable(r.path), r.usable) << r.path;
        u.recentProjects.clear();
        // Adding applies the same rule as IsRecentPathUsable, so an unusable path leaves the list
        // empty.
        u.AddRecentProject(r.path);
        EXPECT_EQ(u.recentProjects.size(), r.usable ? 1u : 0u) << r.path;
    }
    u.recentProjects.clear();
}

TEST(UserContent, MigrateMovesWhatIsNotTaken)
{
    const std::string root = TestEnv::MakeScratchDir("migrate");
    TestEnv::WriteBytes(root + "/old/a.json", "a");
    TestEnv::WriteBytes(root + "/old/b.json", "old b");
    TestEnv::WriteBytes(root + "/old/sub/c.json", "c");
    TestEnv::WriteBytes(root + "/new/deeper/b.json", "x"); // not the same name at the top
    TestEnv::WriteBytes(root + "/new/b.json", "new b");
    // a.json and the whole sub folder move; b.json is taken in the new folder, so neither copy is
    // changed.
    MigrateUserContent(root + "/old", root + "/new");
    EXPECT_EQ(TestEnv::ReadBytes(root + "/new/a.json"), "a");
    EXPECT_EQ(TestEnv::ReadBytes(root + "/new/b.json"), "new b");
    EXPECT_EQ(TestEnv::ReadBytes(root + "/new/sub/c.json"), "c");
    EXPECT_EQ(TestEnv::ReadBytes(root + "/old/b.json"), "old b"); // stays, so the old folder stays
    fs::remove(root + "/old/b.json");
    // The old folder has nothing left in it, and this second run removes it.
    MigrateUserContent(root + "/old", root + "/new");
    EXPECT_FALSE(Files::Exists(root + "/old"));
    MigrateUserContent("", root + "/new");               // nothing to do
    MigrateUserContent(root + "/nothing", root + "/x");  // nor here
    // A missing source doesn't even create the destination folder.
    EXPECT_FALSE(Files::Exists(root + "/x"));
}

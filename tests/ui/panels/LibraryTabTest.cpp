// The Library tab: drop intake, display order, selection, counts, the filter
// and path rewrites of rename and relink, removal, the menu's library saves,
// and the rows, menu and rename field on headless frames.
#include "ui/panels/LibraryTab.h"

#include "documents/EventPreset.h"
#include "library/LibraryState.h"
#include "model/Engine.h"
#include "model/UIState.h"
#include "platform/Worker.h"
#include "ui/window/MainLayout.h"
#include "ui/widgets/Palette.h"
#include "tests/support/ImGuiHarness.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestSession.h"

#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <sys/stat.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

// The entries in files are default-constructed, so only their number means anything. BandLib
// passes 0 and appends its own entries, because three blank files would otherwise dilute its band
// figures.
SFXLibrary NamedLib(const std::string& name, const std::string& folder = std::string(), size_t files = 3)
{
    SFXLibrary l;
    l.name = name;
    l.folder = folder;
    l.files.resize(files);
    return l;
}

// The tab works on process-wide state (sfxLib, ui, eng, the presets and the hooks), so the fixture
// resets it before and after each test. State a new test touches beyond this needs its own reset
// here.
struct LibraryTabTest : ::testing::Test {
    void SetUp() override
    {
        ResetSessionForTest();
        LibraryTab::ResetForTests();
        sfxLib.dataDir.clear();
        // The two queue lists run in parallel, path beside display name, so they are cleared
        // together.
        sfxLib.scanQueue.clear();
        sfxLib.scanQueueNames.clear();
        sfxLib.scanning.store(false);
        g_eventPresets.clear();
        savedPrefs = 0;
        // The hook counts the preference saves that a test causes. It captures this, which ties
        // its life to the fixture object.
        LibraryTab::g_savePrefs = [this] {
            savedPrefs++;
            return true;
        };
        ui.statusText.clear();
        ui.statusSeconds = 0.0f;
        ui.projectModified = false;
    }
    void TearDown() override
    {
        // The save hook holds a pointer to this fixture, which gtest destroys after the test, so
        // it must not stay installed.
        LibraryTab::g_savePrefs = nullptr;
        LibraryTab::g_pathUsable = RelinkPathUsable;
        sfxLib.scanning.store(false);
        g_eventPresets.clear();
        ResetSessionForTest();
    }
    int savedPrefs = 0;
};

// The panel is 600 wide in a 640 window, which leaves a 40-pixel strip that is inside the window
// but outside the panel. The drop-hover test relies on that strip.
UILayout PanelLayout()
{
    UILayout l;
    l.width = 640, l.height = 600, l.panelW = 600, l.topH = 560;
    return l;
}

// This reads the current ImGui window's draw list, so it runs only as a callback inside a harness
// frame.
void DrawTab() { DrawLibraryTab(ImGui::GetWindowDrawList(), PanelLayout()); }

// Where row r (display order) sits on a 600-wide panel at the harness origin.
struct RowGeom {
    float top, bottom, menuX, menuY, bodyX, bodyY;
};
// Font size and scrollbar width come from the current ImGui context, so call this inside a frame.
// The factors must agree with the rows the tab draws: with a 20-pixel font the rows are 52 high
// and start every 57, so row 2 begins 114 below the list top. If the tab's spacing changes and
// these do not, the clicks land on the wrong row.
RowGeom RowAt(int r)
{
    const float F = ImGui::GetFontSize();
    const float listTop = LibraryListTop(F);
    const float top = listTop + r * (2.85f * F);
    // This is the right edge of the rows: the panel width less a margin and half a scrollbar. The
    // menu button's centre is measured back from it.
    const float x1 = 600 - 0.6f * F - ImGui::GetStyle().ScrollbarSize * 0.5f;
    return {top, top + 2.6f * F, x1 - 0.7f * F - 4, top + 1.3f * F, 300.0f, top + 1.3f * F};
}

} // namespace

TEST_F(LibraryTabTest, DropIntakeStartsOneQueuesTheRestAndIgnoresKnownFolders)
{
    sfxLib.libraries.push_back(NamedLib("Foley", "/sfx/Foley/"));
    std::vector<std::string> started;
    // This stands in for starting a scan. It raises scanning, so the rest of the same drop meets a
    // scan already in progress.
    const auto start = [&](const std::string& f) {
        started.push_back(f);
        sfxLib.scanning.store(true);
    };
    // Trailing slashes do not make a folder new: both Foley spellings match the listed
    // "/sfx/Foley/", and the second Wind matches the one already queued. The paths come out
    // without their slashes, and the intake empties the vector it is given.
    std::vector<std::string> drop = {"/sfx/Foley", "/sfx/Foley//", "/sfx/Rain/", "/sfx/Wind", "/sfx/Wind/", "/sfx/Rain"};
    LibraryDropIntake(drop, sfxLib, start);
    EXPECT_TRUE(drop.empty());
    EXPECT_EQ(started, (std::vector<std::string>{"/sfx/Rain"}));
    // "/sfx/Rain" was started, not queued, so the later drop of it queues once.
    EXPECT_EQ(sfxLib.scanQueue, (std::vector<std::string>{"/sfx/Wind", "/sfx/Rain"}));
    EXPECT_EQ(sfxLib.scanQueueNames, (std::vector<std::string>{"Wind", "Rain"}));

    // During a scan a path is queued with its display name; a bare name is its own.
    drop = {"Loose"};
    LibraryDropIntake(drop, sfxLib, start);
    EXPECT_EQ(sfxLib.scanQueueNames.back(), "Loose");
    EXPECT_EQ(started.size(), 1u);
}

TEST_F(LibraryTabTest, DisplayOrderIgnoresCaseAndRebuildsOnlyOnNameChanges)
{
    std::vector<SFXLibrary> libs;
    libs.push_back(NamedLib("banana"));
    libs.push_back(NamedLib("Apple2"));
    libs.push_back(NamedLib("apple"));
    // The result holds indices into libs, not names. Ignoring case, "apple" sorts before "Apple2"
    // as its prefix; a plain byte comparison would put the capital first and give 1, 2, 0.
    EXPECT_EQ(DisplayOrder(libs), (std::vector<int32_t>{2, 1, 0}));

    // Names equal ignoring case keep their list order.
    std::vector<SFXLibrary> twins;
    twins.push_back(NamedLib("rain"));
    twins.push_back(NamedLib("Rain"));
    twins.push_back(NamedLib("RAIN"));
    EXPECT_EQ(DisplayOrder(twins), (std::vector<int32_t>{0, 1, 2}));

    // The cache rebuilds only when the signature of the names changes. The first call counts as
    // one rebuild, and the rename and the removal below bring the count to three.
    LibraryOrderCache cache;
    UpdateDisplayOrder(cache, libs);
    libs[0].include = false;       // toggle
    libs[1].files.resize(99);      // rescan
    libs[1].folder = "/new/place"; // relink
    UpdateDisplayOrder(cache, libs);
    EXPECT_EQ(cache.rebuilds, 1);
    libs[0].name = "Aardvark";     // rename
    EXPECT_EQ(UpdateDisplayOrder(cache, libs), (std::vector<int32_t>{0, 2, 1}));
    libs.pop_back();               // removal
    UpdateDisplayOrder(cache, libs);
    EXPECT_EQ(cache.rebuilds, 3);
    // Joined together, both lists spell "abc", so the signature has to mark where each name ends.
    // Otherwise such a change would leave a stale order on screen.
    EXPECT_NE(LibraryNameSignature({NamedLib("ab"), NamedLib("c")}), LibraryNameSignature({NamedLib("a"), NamedLib("bc")}));
}

TEST_F(LibraryTabTest, SelectionRangesOverTheDisplayOrderAndTogglesAnchor)
{
    // Each element is a library index and its position is the display row, so library 3 is on row
    // 0 and library 1 on row 3. A range runs over rows: from anchor 2 to 3 it also takes in
    // library 0, which lies between them on screen but not by number.
    const std::vector<int32_t> order = {3, 0, 2, 1};
    ui.libAnchor = -1;
    ui.LibSelectRange(2, order); // no anchor: that one alone, anchored
    EXPECT_EQ(ui.librarySelection, (std::set<int32_t>{2}));
    EXPECT_EQ(ui.libAnchor, 2);
    ui.LibSelectRange(3, order); // positions 0..2 of the order
    EXPECT_EQ(ui.librarySelection, (std::set<int32_t>{3, 0, 2}));
    // Extending a range leaves the anchor in place, so the next range is measured from the same
    // library.
    EXPECT_EQ(ui.libAnchor, 2);
    // Toggling moves the anchor to the toggled library even when the toggle deselects it.
    ui.LibToggleSelect(0);
    EXPECT_EQ(ui.librarySelection, (std::set<int32_t>{3, 2}));
    EXPECT_EQ(ui.libAnchor, 0);
    ui.LibToggleSelect(1);
    EXPECT_EQ(ui.librarySelection, (std::set<int32_t>{1, 2, 3}));
    ui.libAnchor = 7; // an anchor no longer listed starts over
    ui.LibSelectRange(1, order);
    EXPECT_EQ(ui.librarySelection, (std::set<int32_t>{1}));
    EXPECT_EQ(ui.libAnchor, 1);
}

TEST_F(LibraryTabTest, IncludeSpreadsOverASelectionItBelongsTo)
{
    for (const char* n : {"A", "B", "C", "D"})
        sfxLib.libraries.push_back(NamedLib(n));
    ui.librarySelection = {0, 1, 2};
    // Library 1 is part of the selection, so 0, 1 and 2 all take the new value, while 3 keeps its
    // own.
    LibraryTab::SetIncluded(1, false, true);
    for (int i = 0; i < 3; i++)
        EXPECT_FALSE(sfxLib.libraries[i].include) << i;
    EXPECT_TRUE(sfxLib.libraries[3].include);
    LibraryTab::SetIncluded(3, false, true); // unselected: only itself
    EXPECT_FALSE(sfxLib.libraries[3].include);
    LibraryTab::SetIncluded(0, true, true);
    EXPECT_TRUE(sfxLib.libraries[1].include && sfxLib.libraries[2].include);
    EXPECT_FALSE(sfxLib.libraries[3].include);
}

TEST_F(LibraryTabTest, FileCountsGroupThousandsAndDropTheSuffixWhenNarrow)
{
    // The cases sit on the edges: 999 and 1000 around the first comma, 1 for the singular, and
    // 1000001 because inner groups need their zeros, or it would read "1,0,1".
    const struct {
        int64_t n;
        const char* text;
    } cases[] = {{1234567, "1,234,567 files"}, {12345, "12,345 files"}, {1000, "1,000 files"},
                 {999, "999 files"},         {1, "1 file"},           {0, "0 files"},
                 {1000001, "1,000,001 files"}};
    for (const auto& c : cases)
        EXPECT_EQ(FileCountText(c.n, true), c.text) << c.n;
    // This measures one unit per character, so widths can be counted by hand. "12,345 files" has
    // 12 characters: it fits exactly in 12 and loses its suffix at 11.
    const auto chars = [](const std::string& s) { return (float)s.size(); };
    EXPECT_EQ(FileCountFitted(12345, 12.0f, chars), "12,345 files");
    EXPECT_EQ(FileCountFitted(12345, 11.0f, chars), "12,345");
}

TEST_F(LibraryTabTest, ReplaceInLibFilterRewritesTheOneItem)
{
    // When an item matches, the list is written out again without the blanks around its items, so
    // "Hits, Foley" loses its space. Without a match the text stays as it was.
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"Hits, Foley", "Impacts,Foley"},
        {"", ""},
        {"Foley", "Foley"},
        {" , Hits", "Impacts"},              // empty items before the first vanish
        {"Foley,,Hits", "Foley,,Impacts"},    // later ones stay
        {"hits,Hitsville", "hits,Hitsville"}, // exact and case-sensitive
    };
    for (const auto& c : cases) {
        char buf[512];
        snprintf(buf, sizeof buf, "%s", c.in);
        ReplaceInLibFilter(buf, sizeof buf, "Hits", "Impacts");
        EXPECT_STREQ(buf, c.out) << c.in;
    }
    // "Impacts,A" needs nine characters, but the buffer holds seven and the terminator, so the
    // second item is lost.
    char small[8] = "Hits,A";
    ReplaceInLibFilter(small, sizeof small, "Hits", "Impacts");
    EXPECT_STREQ(small, "Impacts"); // cut to the buffer
}

TEST_F(LibraryTabTest, RenameRewritesFiltersWithTheUniqueNameAndMarksModified)
{
    sfxLib.dataDir = TestEnv::MakeScratchDir("libs");
    sfxLib.libraries.push_back(NamedLib("Hits", "/sfx/Hits"));
    sfxLib.libraries.push_back(NamedLib("Impacts", "/sfx/Impacts"));
    eng.events.resize(2);
    snprintf(eng.events[0].libFilter, sizeof eng.events[0].libFilter, "Hits, Foley");
    snprintf(eng.events[1].libFilter, sizeof eng.events[1].libFilter, "Foley");
    g_eventPresets.resize(1);
    snprintf(g_eventPresets[0].libFilter, 512, "Hits");

    // An empty name and the unchanged name both settle without effect: no status, and the project
    // is not marked modified.
    LibraryTab::SettleRename(0, "");
    LibraryTab::SettleRename(0, "Hits");
    EXPECT_EQ(sfxLib.libraries[0].name, "Hits");
    EXPECT_TRUE(ui.statusText.empty());
    EXPECT_FALSE(ui.projectModified);

    // "Impacts" already belongs to the other library, so the name that results differs from the
    // one typed. The filters must receive the resulting name, or they would select the other
    // library.
    LibraryTab::SettleRename(0, "Impacts");
    const std::string now = sfxLib.libraries[0].name;
    ASSERT_NE(now, "Hits");
    ASSERT_NE(now, "Impacts"); // made unique by the library
    EXPECT_EQ(std::string(eng.events[0].libFilter), now + ",Foley");
    EXPECT_STREQ(eng.events[1].libFilter, "Foley");
    EXPECT_EQ(std::string(g_eventPresets[0].libFilter), now);
    EXPECT_TRUE(ui.projectModified);
    // A result of 0 from rfind with start position 0 means that the text begins with this prefix.
    EXPECT_EQ(ui.statusText.rfind("Renamed to ", 0), 0u) << ui.statusText;
    EXPECT_FLOAT_EQ(ui.statusSeconds, 6.0f);
}

TEST_F(LibraryTabTest, RemoveShiftsSelectionAnchorAndRename)
{
    std::set<int32_t> sel = {1, 2, 4};
    int32_t anchor = 4, rename = 3;
    // Indices above the removed one drop by one, and the removed one leaves the set: 1, 2, 4
    // becomes 1, 3. The anchor goes from 4 to 3 and the rename from 3 to 2.
    RemoveShift(2, sel, anchor, rename);
    EXPECT_EQ(sel, (std::set<int32_t>{1, 3}));
    EXPECT_EQ(anchor, 3);
    EXPECT_EQ(rename, 2);
    // Now the library being renamed is itself the one removed, so the rename ends with -1 instead
    // of passing to the library that moves into its place.
    RemoveShift(2, sel, anchor, rename);
    EXPECT_EQ(rename, -1);
    EXPECT_EQ(sel, (std::set<int32_t>{1, 2}));

    for (const char* n : {"A", "B", "C"})
        sfxLib.libraries.push_back(NamedLib(n));
    // While an export or build runs, a removal is refused with a status message. Nothing is
    // removed and no preferences are saved.
    ui.busyRunning.store(true);
    LibraryTab::RequestRemove(1);
    EXPECT_EQ(sfxLib.libraries.size(), 3u);
    EXPECT_EQ(ui.statusText, "Wait for the current export or build to finish, then remove the library");
    EXPECT_FLOAT_EQ(ui.statusSeconds, 4.0f);
    EXPECT_EQ(savedPrefs, 0);
    ui.busyRunning.store(false);
    ui.librarySelection = {0, 1, 2};
    // Only the requested library goes, although all three are selected. C moves down to index 1,
    // and the selection shrinks to the two that remain.
    LibraryTab::RequestRemove(1);
    ASSERT_EQ(sfxLib.libraries.size(), 2u);
    EXPECT_EQ(sfxLib.libraries[1].name, "C");
    EXPECT_EQ(ui.librarySelection, (std::set<int32_t>{0, 1}));
    EXPECT_EQ(savedPrefs, 1);
}

TEST_F(LibraryTabTest, RelinkTakesOnlyReadableRegularFiles)
{
    const std::string dir = TestEnv::MakeScratchDir("relink");
    ASSERT_TRUE(TestEnv::WriteBytes(dir + "/new/a.wav", "RIFF"));
    // Opening a FIFO for reading normally blocks until a writer appears, so the check has to tell
    // the file type without opening it. The call below runs on its own thread with a time limit
    // for that reason.
    ASSERT_EQ(mkfifo((dir + "/new/pipe.wav").c_str(), 0600), 0);
    const std::string oldF = dir + "/old", newF = dir + "/new";

    // A FIFO is neither opened (that would block) nor taken.
    auto pipe = std::async(std::launch::async, [&] { return RelinkPathUsable(newF + "/pipe.wav"); });
    ASSERT_EQ(pipe.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_FALSE(pipe.get());

    // A path is rewritten only if it lies under the old folder and its counterpart in the new one
    // is usable. A missing file, the FIFO and a path from another folder all keep their old text.
    const struct {
        std::string in, out;
    } cases[] = {
        {oldF + "/a.wav", newF + "/a.wav"},
        {oldF + "/missing.wav", oldF + "/missing.wav"},
        {oldF + "/pipe.wav", oldF + "/pipe.wav"},
        {dir + "/other/a.wav", dir + "/other/a.wav"},
    };
    for (const auto& c : cases) {
        std::string p = c.in;
        RelinkRewrite(p, oldF, newF, RelinkPathUsable);
        EXPECT_EQ(p, c.out) << c.in;
    }

    // The session: results, scatter sources, and a shared preAlloy list that
    // is replaced by an edited copy, never changed in place.
    eng.results.resize(1);
    eng.results[0].filepath = oldF + "/a.wav";
    eng.results[0].scatterParts.Edit().sources.push_back({oldF + "/a.wav", "", ""});
    // The test keeps its own pointer to this list, so it can compare the old list with the one the
    // event holds afterwards.
    auto shared = std::make_shared<const LayerList>(LayerList(1));
    const_cast<ResultBlock&>((*shared)[0]).alloySources.Edit().mid.filepath = oldF + "/a.wav";
    eng.events.resize(2);
    eng.events[0].preAlloy = shared;
    eng.events[1].alloyShapeFile = dir + "/elsewhere.wav";
    // The count of 3 is the result's path, its scatter source and the layer's mid source. The
    // shape file lies outside the old folder and is not counted.
    EXPECT_EQ(RelinkSessionPaths(eng, oldF, newF, RelinkPathUsable), 3);
    EXPECT_EQ(eng.results[0].filepath, newF + "/a.wav");
    EXPECT_EQ(eng.results[0].scatterSources()[0].filepath, newF + "/a.wav");
    // The event now points at a new list, while the old one still has its old path. Any other
    // holder of the shared list therefore sees no change.
    EXPECT_NE(eng.events[0].preAlloy, shared);
    EXPECT_EQ((*eng.events[0].preAlloy)[0].alloyMid().filepath, newF + "/a.wav");
    EXPECT_EQ((*shared)[0].alloyMid().filepath, oldF + "/a.wav");
}

// A cast off the UI thread (the recipe preview) holds the library: the
// tab's settings, renames and removals wait for it to let go.
TEST_F(LibraryTabTest, ChangesWaitWhileACastHoldsTheLibrary)
{
    for (const char* n : {"A", "B", "C"})
        sfxLib.libraries.push_back(NamedLib(n, std::string("/sfx/") + n));
    // The removal comes last and takes the highest index, so the indices used by the other changes
    // stay valid.
    const struct {
        const char* what;
        void (*change)();
    } changes[] = {
        {"include", [] { LibraryTab::SetIncluded(0, false, false); }},
        {"layout", [] { LibraryTab::SetChannelLayout(0, 1); }},
        {"separate files", [] { LibraryTab::ToggleSeparateFiles(0); }},
        {"rename", [] { LibraryTab::SettleRename(1, "Bee"); }},
        {"remove", [] { LibraryTab::RequestRemove(2); }},
    };
    for (const auto& c : changes) {
        SCOPED_TRACE(c.what);
        // The hold is taken anew for each change, because every round ends by releasing it.
        ASSERT_TRUE(sfxLib.HoldForCasting());
        std::atomic<bool> done{false};
        std::thread uiThread([&] {
            c.change();
            done.store(true);
        });
        // The loop ends when the change is counted as waiting, or when it finishes without having
        // waited. Without the second condition, a change that ignored the hold would leave the
        // test spinning forever.
        while (sfxLib.castWaits.load() == 0 && !done.load())
            std::this_thread::yield();
        EXPECT_FALSE(done.load()) << "changed under the cast";
        // The release has to come before the join: the thread is waiting for the hold, so joining
        // first would never return.
        sfxLib.ReleaseCasting();
        uiThread.join();
    }
    // Every change has taken effect by now, so the hold delays a change and does not discard it.
    EXPECT_FALSE(sfxLib.libraries[0].include);
    EXPECT_EQ(sfxLib.libraries[0].paletteInterpret, 1);
    EXPECT_TRUE(sfxLib.libraries[0].mmDisableGrouping);
    EXPECT_EQ(sfxLib.libraries[1].name, "Bee");
    EXPECT_EQ(sfxLib.libraries.size(), 2u);
}

TEST_F(LibraryTabTest, ChannelLayoutAndGroupingSaveInsideTheDataFolder)
{
    sfxLib.dataDir = TestEnv::MakeScratchDir("libidx");
    sfxLib.libraries.push_back(NamedLib("Rain", "/sfx/Rain"));
    sfxLib.libraries.push_back(NamedLib("../../escape", "/sfx/Esc"));
    LibraryTab::SetChannelLayout(0, 2);
    EXPECT_EQ(sfxLib.libraries[0].paletteInterpret, 2);
    EXPECT_TRUE(std::filesystem::exists(sfxLib.dataDir + "/Rain.twlib"));
    EXPECT_TRUE(ui.pendingCacheRebuild.load());
    LibraryTab::SetChannelLayout(0, 2); // unchanged: nothing asked
    LibraryTab::ToggleSeparateFiles(1);
    EXPECT_TRUE(sfxLib.libraries[1].mmDisableGrouping);
    // The two asks are the first layout change and the grouping toggle. Setting layout 2 a second
    // time added none.
    EXPECT_EQ(LibraryTab::g_cacheRebuildAsks, 2);
    // A name with separators is saved under its sanitised name, in the folder.
    const std::string p = LibraryIndexPathFor(sfxLib, "../../escape");
    // Used unchanged, this name would lead two levels above the data folder. The check on the
    // parent folder proves the index stays directly inside it.
    EXPECT_EQ(std::filesystem::path(p).parent_path(), std::filesystem::path(sfxLib.dataDir));
    EXPECT_TRUE(std::filesystem::exists(p));
    sfxLib.dataDir.clear();
    EXPECT_TRUE(LibraryIndexPathFor(sfxLib, "Rain").empty()); // no data folder, no save
}

TEST_F(LibraryTabTest, RowsShowMissingFoldersAndClicksSelect)
{
    sfxLib.libraries.push_back(NamedLib("Wind", "/sfx/Wind"));
    sfxLib.libraries.push_back(NamedLib("apple", "/sfx/apple"));
    SFXLibrary gone = NamedLib("Gone", "/sfx/Gone");
    gone.folderMissing = true;
    sfxLib.libraries.push_back(gone);
    ImGuiHarness h;
    h.Frame(DrawTab);
    EXPECT_TRUE(h.HasColour(IM_COL32(48, 36, 26, 255)));
    EXPECT_TRUE(h.HasColour(Col::Warning));
    // Order: apple (1), Gone (2), Wind (0).
    RowGeom r0{}, r2{};
    // The rows are measured inside a frame, where the font and style that RowAt reads are current.
    h.Frame([&] {
        DrawTab();
        r0 = RowAt(0);
        r2 = RowAt(2);
    });
    // The rows follow the display order but the selection stores library indices, so a click on
    // row 0 selects library 1.
    h.Click(r0.bodyX, r0.bodyY, DrawTab);
    EXPECT_EQ(ui.librarySelection, (std::set<int32_t>{1}));
    // The second flag turns the click into a range selection. Rows 0 to 2 cover all three
    // libraries, and the anchor stays at library 1.
    h.Modifiers(false, true, false);
    h.Click(r2.bodyX, r2.bodyY, DrawTab);
    h.Modifiers(false, false, false);
    EXPECT_EQ(ui.librarySelection, (std::set<int32_t>{0, 1, 2}));
    EXPECT_EQ(ui.libAnchor, 1);
    // The first flag makes the click a toggle. Row 2 is library 0, which leaves the selection yet
    // becomes the anchor.
    h.Modifiers(true, false, false);
    h.Click(r2.bodyX, r2.bodyY, DrawTab);
    h.Modifiers(false, false, false);
    EXPECT_EQ(ui.librarySelection, (std::set<int32_t>{1, 2}));
    EXPECT_EQ(ui.libAnchor, 0);
}

TEST_F(LibraryTabTest, RemoveArmsInTheMenuAndClosingDisarms)
{
    sfxLib.libraries.push_back(NamedLib("Alpha", "/sfx/Alpha"));
    sfxLib.libraries.push_back(NamedLib("Beta", "/sfx/Beta"));
    ImGuiHarness h;
    RowGeom r{};
    h.Frame([&] { r = RowAt(0); });
    // The order matters: the pointer must rest on the row for a frame before the button can be
    // clicked, and the frame after the click lets the popup draw itself before its window is
    // measured.
    const auto openMenu = [&] {
        h.MoveMouse(r.bodyX, r.bodyY);
        h.Frame(DrawTab); // hover shows the menu button
        h.Click(r.menuX, r.menuY, DrawTab);
        h.Frame(DrawTab);
        ImGuiContext& g = *h.context;
        EXPECT_EQ(g.OpenPopupStack.Size, 1);
        return g.OpenPopupStack.Size ? g.OpenPopupStack[0].Window : nullptr;
    };
    // This aims at the middle of the menu's last line of text, measured up from the bottom edge.
    // It finds the remove entry only while that entry stays last.
    const auto lastItem = [](ImGuiWindow* w) {
        return ImVec2(w->Pos.x + 20, w->Pos.y + w->Size.y - w->WindowPadding.y - ImGui::GetFontSize() * 0.5f);
    };
    ImGuiWindow* menu = openMenu();
    ASSERT_NE(menu, nullptr);
    ImVec2 remove = lastItem(menu);
    h.Click(remove.x, remove.y, DrawTab);
    EXPECT_EQ(h.context->OpenPopupStack.Size, 1); // kept open
    // The first choice only arms the removal and records the library index it applies to.
    EXPECT_EQ(LibraryTab::ConfirmRemoveIndexForTests(), 0);
    // A click elsewhere closes the menu and disarms it.
    h.Click(5, 550, DrawTab);
    h.Frame(DrawTab);
    EXPECT_EQ(h.context->OpenPopupStack.Size, 0);
    EXPECT_EQ(LibraryTab::ConfirmRemoveIndexForTests(), -1);
    EXPECT_EQ(sfxLib.libraries.size(), 2u);

    // Armed, then chosen again: removed, with the preferences written once.
    menu = openMenu();
    ASSERT_NE(menu, nullptr);
    remove = lastItem(menu);
    h.Click(remove.x, remove.y, DrawTab);
    h.Frame(DrawTab);
    // The position is measured again after a frame in the armed state, because it depends on the
    // popup's current size.
    remove = lastItem(h.context->OpenPopupStack[0].Window);
    h.Click(remove.x, remove.y, DrawTab);
    ASSERT_EQ(sfxLib.libraries.size(), 1u);
    EXPECT_EQ(sfxLib.libraries[0].name, "Beta");
    EXPECT_EQ(savedPrefs, 1);
}

TEST_F(LibraryTabTest, RenameFieldSettlesOnEnterAndRestoresOnEscape)
{
    sfxLib.libraries.push_back(NamedLib("Hits", "/sfx/Hits"));
    ImGuiHarness h;
    // The request is made by library name, and the tab finds the index itself. After two frames
    // the field is open and its pending focus request has been used up, so typed keys reach it.
    const auto start = [&](const char* name) {
        snprintf(ui.libraryNameRequest, sizeof ui.libraryNameRequest, "%s", name);
        ui.libraryNameRequested = true;
        h.Frame(DrawTab);
        h.Frame(DrawTab);
        EXPECT_EQ(ui.libRenameIndex, 0);
        EXPECT_FALSE(ui.libRenameFocus);
    };
    start("Hits");
    // The typed text replaces the old name instead of extending it: the Enter case below ends as
    // "Impacts", not "HitsImpacts".
    h.Type("Zap");
    h.Frame(DrawTab);
    // Press and release fall in separate frames, so ImGui sees the key go down before it comes up.
    h.KeyDown(ImGuiKey_Escape);
    h.Frame(DrawTab);
    h.KeyUp(ImGuiKey_Escape);
    h.Frame(DrawTab);
    EXPECT_EQ(ui.libRenameIndex, -1);
    EXPECT_EQ(sfxLib.libraries[0].name, "Hits");
    EXPECT_TRUE(ui.statusText.empty());

    start("Hits");
    h.Type("Impacts");
    h.Frame(DrawTab);
    h.KeyDown(ImGuiKey_Enter);
    h.Frame(DrawTab);
    h.KeyUp(ImGuiKey_Enter);
    h.Frame(DrawTab);
    EXPECT_EQ(ui.libRenameIndex, -1);
    EXPECT_EQ(sfxLib.libraries[0].name, "Impacts");

    // A click elsewhere settles with the typed text.
    start("Impacts");
    h.Type("Booms");
    h.Frame(DrawTab);
    // This point lies in the empty lower part of the panel, away from the single row, so the click
    // only takes the focus from the field.
    h.Click(5, 550, DrawTab);
    h.Frame(DrawTab);
    EXPECT_EQ(sfxLib.libraries[0].name, "Booms");
}

namespace {
// The folder doubles as the name, and each array of five floats becomes one file's band energies.
SFXLibrary BandLib(const std::string& folder, std::vector<std::array<float, 5>> files)
{
    SFXLibrary l = NamedLib(folder, folder, 0);
    for (const auto& b : files) {
        AudioFileInfo f;
        std::copy(b.begin(), b.end(), f.bandEnergy);
        l.files.push_back(f);
    }
    return l;
}
} // namespace

TEST_F(LibraryTabTest, CoverageSumsIncludedLibrariesAndRecomputesOnlyOnSignatureChanges)
{
    std::vector<SFXLibrary> libs;
    // The levels are not raw sums: these two files add up to 0, 1 and 2 in the first three bands,
    // yet the levels come out as 0, 0.5 and 1.
    libs.push_back(BandLib("/a", {{0, 0.5f, 1, 0, 0}, {0, 0.5f, 1, 0, 0}}));
    LibraryCoverage cov;
    UpdateCoverage(cov, libs);
    const float want[5] = {0, 0.5f, 1, 0, 0};
    for (int b = 0; b < 5; b++)
        EXPECT_FLOAT_EQ(cov.level[b], want[b]) << b;
    EXPECT_EQ(cov.files, 2);
    EXPECT_EQ(cov.libraries, 1);

    libs.push_back(BandLib("/b", {{1, 0, 0, 0, 0}}));
    UpdateCoverage(cov, libs);
    EXPECT_EQ(cov.recomputes, 2);
    // The folderMissing flag is not part of the coverage signature but include is, so only the
    // switch-off below causes the third recompute.
    libs[1].folderMissing = true; // a missing folder alone: not yet
    UpdateCoverage(cov, libs);
    EXPECT_EQ(cov.recomputes, 2);
    libs[1].include = false; // switched out: leaves the counts at once
    UpdateCoverage(cov, libs);
    EXPECT_EQ(cov.recomputes, 3);
    EXPECT_EQ(cov.libraries, 1);
    // Only "/b" had energy in the first band, so the level falls back to zero with it.
    EXPECT_FLOAT_EQ(cov.level[0], 0.0f);

    const auto chars = [](const std::string& s) { return (float)s.size(); };
    EXPECT_EQ(CoverageCaption(1, 1, 100, chars), "1 file, 1 palette");
    EXPECT_EQ(CoverageCaption(3, 2, 100, chars), "3 files, 2 palettes");
    // The full caption is 19 characters long and does not fit in 10, so the palette part goes and
    // the file count stays.
    EXPECT_EQ(CoverageCaption(3, 2, 10, chars), "3 files");
}

TEST_F(LibraryTabTest, BandProfilesFollowTheFileListAndScanTime)
{
    std::vector<SFXLibrary> libs;
    libs.push_back(BandLib("/a", {{0, 0.2f, 0.4f, 0, 0}, {0, 0.2f, 0.0f, 0, 0}}));
    libs.push_back(BandLib("/empty", {}));
    std::vector<PalAvgW> prof;
    // The return value is the number of profiles worked out in this call, here one for each
    // library.
    EXPECT_EQ(UpdateBandProfiles(prof, libs), 2);
    EXPECT_FLOAT_EQ(prof[0].level[1], 1.0f); // means 0.2 and 0.2: both largest
    EXPECT_FLOAT_EQ(prof[0].level[2], 1.0f);
    // A library without files gets all zeros, so neither the mean nor the scaling may divide by
    // zero.
    for (float v : prof[1].level)
        EXPECT_EQ(v, 0.0f);
    EXPECT_EQ(UpdateBandProfiles(prof, libs), 0); // steady frame: no walk
    // A profile depends on the files and not on whether the library is included, so the switch
    // causes no work.
    libs[0].include = false;
    EXPECT_EQ(UpdateBandProfiles(prof, libs), 0);
    libs[0].scanned = 42;
    EXPECT_EQ(UpdateBandProfiles(prof, libs), 1);
    libs[1].folder = "/moved";
    EXPECT_EQ(UpdateBandProfiles(prof, libs), 1);
    // The entry at index 0 was made for "/a", but "/moved" is there now. It is worked out again,
    // and the surplus entry is dropped.
    libs.erase(libs.begin()); // a removal shifts the entries; the later one no longer matches
    EXPECT_EQ(UpdateBandProfiles(prof, libs), 1);
    EXPECT_EQ(prof.size(), 1u);
}

TEST_F(LibraryTabTest, CoverageBlockNarrowsItsTitleThenItsLabels)
{
    // Every character is 7 pixels wide here, so "High" takes 28 and, with the 2 spare, needs 30.
    const auto chars = [](const std::string& s) { return 7.0f * (float)s.size(); };
    const struct {
        float panel;
        const char* title;
        int32_t labels;
    } cases[] = {
        {1000, "SPECTRAL COVERAGE", 0}, // W 213: "High" + 2 fits a 41-px step
        {500, "COVERAGE", 1},           // W 103: the initials
        {100, "COVERAGE", 1},           // W 80, at least
    };
    for (const auto& c : cases) {
        const CoverageLayout l = LayoutCoverage(c.panel, chars);
        EXPECT_STREQ(l.title, c.title) << c.panel;
        EXPECT_EQ(l.labels, c.labels) << c.panel;
    }
    const auto wide = [](const std::string& s) { return 30.0f * (float)s.size(); };
    // At 30 pixels a character even one initial is too wide for a fifth of the 80-pixel block, so
    // the labels take the step after initials.
    EXPECT_EQ(LayoutCoverage(100, wide).labels, 2);
    EXPECT_FLOAT_EQ(LayoutCoverage(100, chars).width, 80.0f);
    // A tiny level would give 0.027 pixels and is raised to 2 so that it stays visible. A level of
    // exactly zero still draws no bar.
    EXPECT_FLOAT_EQ(CoverageBarHeight(0.001f, 27.0f, true), 2.0f);
    EXPECT_FLOAT_EQ(CoverageBarHeight(0.5f, 27.0f, true), 13.5f);
    EXPECT_FLOAT_EQ(CoverageBarHeight(0.0f, 27.0f, true), 0.0f);
}

// A stand-in scan writes its progress on a worker while the tab draws the
// scan card; the card's cancel button stops it.
TEST_F(LibraryTabTest, ScanCardCancelStopsAWorkerWritingProgress)
{
    sfxLib.libraries.push_back(NamedLib("Foley", "/sfx/Foley"));
    sfxLib.scanQueue = {"/sfx/Rain"};
    sfxLib.scanQueueNames = {"Rain"};
    sfxLib.scanning.store(true);
    std::atomic<int32_t> steps{0};
    Worker scan("stand-in scan");
    ASSERT_TRUE(scan.Start([&] {
        // The loop ends as soon as the cancel button clears scanning. The cap is a backstop: two
        // million steps of at least 50 microseconds come to at least 100 seconds.
        for (int32_t i = 0; sfxLib.scanning.load(std::memory_order_acquire) && i < 2000000; i++) {
            sfxLib.scanDone.store(i);
            sfxLib.scanTotal.store(1000);
            sfxLib.scanProgress.store((float)(i % 1000) / 1000.0f);
            steps.store(i);
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    }));
    ImGuiHarness h;
    float x = 0, y = 0, qy = 0;
    h.Frame([&] {
        DrawTab();
        const float F = ImGui::GetFontSize();
        const float top = LibraryListTop(F);
        // The scan card takes the first row's place, so its button lies where RowAt puts a menu
        // button, and the queued folder's button is one row pitch below.
        x = 600 - 0.6f * F - ImGui::GetStyle().ScrollbarSize * 0.5f - 0.7f * F - 4;
        y = top + 1.3f * F;
        qy = y + 2.85f * F;
    });
    // This waits until the worker has really begun, so the frames that follow draw while the
    // progress values are changing.
    while (steps.load() < 10)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The queued folder's dismiss button drops it from both lists.
    h.Click(x, qy, DrawTab);
    EXPECT_TRUE(sfxLib.scanQueue.empty());
    EXPECT_TRUE(sfxLib.scanQueueNames.empty());
    h.Click(x, y, DrawTab);
    EXPECT_FALSE(sfxLib.scanning.load());
    // The join returns promptly only because the click has cleared the flag that the worker checks
    // at each step.
    scan.Join();
    // A loop that ran to its cap would leave steps at 1999999, so a smaller value proves that the
    // cancel stopped it.
    EXPECT_LT(steps.load(), 2000000 - 1);

    // An audio drag over the panel marks it as the drop's target.
    ui.dropHovering = true;
    ui.dragHasAudio = true;
    h.MoveMouse(300, 300);
    h.Frame(DrawTab);
    EXPECT_TRUE(ui.libraryDropHover);
    // This is in the strip right of the 600-wide panel, still inside the window, so the panel must
    // give up the drop.
    h.MoveMouse(620, 300);
    h.Frame(DrawTab);
    EXPECT_FALSE(ui.libraryDropHover);
    ui.dropHovering = ui.dragHasAudio = false;
}

TEST_F(LibraryTabTest, RelinkFailureIsAttentionAndSuccessMovesTheSessionPaths)
{
    const std::string dir = TestEnv::MakeScratchDir("relinklib");
    ASSERT_TRUE(TestEnv::WriteBytes(dir + "/moved/a.wav", "RIFF"));
    ASSERT_TRUE(TestEnv::WriteBytes(dir + "/moved/b.wav", "RIFF"));
    std::filesystem::create_directories(dir + "/empty");
    SFXLibrary lib = NamedLib("Foley", dir + "/gone/", 0);
    for (const char* f : {"a.wav", "b.wav"}) {
        AudioFileInfo info;
        info.path = dir + "/gone/" + f;
        lib.files.push_back(info);
    }
    lib.folderMissing = true;
    sfxLib.libraries.push_back(lib);
    eng.results.resize(1);
    eng.results[0].filepath = dir + "/gone/a.wav";

    std::string answer = dir + "/empty";
    // The lambda captures answer by reference, so assigning a new path below changes what the next
    // folder prompt returns.
    ui.chooseFolder = [&](const char*) { return answer; };
    LibraryTab::Relink(0);
    // The chosen folder holds neither file, so the relink is refused as a whole and the result
    // keeps its old path.
    EXPECT_EQ(ui.statusText.rfind("Only 0 of 2", 0), 0u) << ui.statusText;
    EXPECT_EQ(ui.attentionText, ui.statusText);
    EXPECT_FLOAT_EQ(ui.statusSeconds, 8.0f);
    EXPECT_EQ(eng.results[0].filepath, dir + "/gone/a.wav");
    EXPECT_FALSE(ui.projectModified);

    answer = dir + "/moved/";
    // This is cleared so that the later check can show that a successful relink raises no
    // attention text.
    ui.attentionText.clear();
    LibraryTab::Relink(0);
    // The chosen folder is stored without its trailing slash.
    EXPECT_TRUE(sfxLib.libraries[0].folder == dir + "/moved");
    EXPECT_EQ(eng.results[0].filepath, dir + "/moved/a.wav");
    EXPECT_TRUE(ui.projectModified);
    EXPECT_TRUE(ui.attentionText.empty());
    EXPECT_FLOAT_EQ(ui.statusSeconds, 8.0f);
    // The hook refers to the local answer, so it must be gone before the test returns.
    ui.chooseFolder = nullptr;
}

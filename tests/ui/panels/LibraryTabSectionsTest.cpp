// The Library tab's missing-source section (Relink All, Locate…, Locate
// folder…, Use anyway) and palette-save mode (collection, names, Save), on
// headless frames against the process-wide file registry.
#include "ui/panels/LibraryTab.h"

#include "library/LibraryState.h"
#include "library/MissingSources.h"
#include "model/Engine.h"
#include "model/FileResolver.h"
#include "model/MainWindowHooks.h"
#include "model/UIState.h"
#include "platform/Files.h"
#include "tests/support/ImGuiHarness.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestSession.h"
#include "tests/support/WavFixture.h"
#include "ui/window/FrameUpkeep.h"
#include "ui/window/MainLayout.h"
#include "ui/panels/MissingSourcesSection.h"
#include "ui/panels/PaletteSave.h"
#include "ui/widgets/Palette.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// Panel width 600 and top height 560 are repeated as plain numbers in SaveAt, which works out
// where the footer and the Cancel and Save buttons lie. Change them in both places, or the clicks
// miss.
UILayout SectionsLayout()
{
    UILayout l;
    l.width = 640, l.height = 600, l.panelW = 600, l.topH = 560;
    return l;
}

void DrawSections() { DrawLibraryTab(ImGui::GetWindowDrawList(), SectionsLayout()); }

// The registry outlives a test and knows files by content: each test's bytes
// carry its scratch folder so a repeated run meets none of the last one's.
std::string s_sectionsSalt;

// The salt is the same for a whole test, so two calls with equal bytes give two files of equal
// content. That is how a test makes the moved copy of a lost file. The salt must be set before the
// first call, which SetUp does.
std::string PutBytes(const std::string& path, const std::string& bytes)
{
    EXPECT_TRUE(TestEnv::WriteBytes(path, bytes + "|" + s_sectionsSalt));
    return path;
}

void MoveFile(const std::string& from, const std::string& to)
{
    ASSERT_TRUE(Files::MakeDirs(Files::DirName(to)));
    ASSERT_EQ(rename(from.c_str(), to.c_str()), 0);
}

// A registered file that then went missing, listed as a row.
UIState::MissingSourceRow LostFile(const std::string& dir, const std::string& name, const std::string& bytes)
{
    const std::string at = PutBytes(dir + "/was/" + name, bytes);
    // Acquire has to come before the unlink: the registry knows a file by its content, so it must
    // meet the bytes while they are still on disk. After that the id stays valid for the row
    // although the path is dead.
    const FileRef ref = GetFileResolver().Acquire(at);
    EXPECT_FALSE(ref.id.empty());
    EXPECT_EQ(unlink(at.c_str()), 0);
    UIState::MissingSourceRow row;
    row.fileId = ref.id;
    row.lastPath = at;
    row.name = name;
    row.eventCount = 1;
    return row;
}

// The centre of a compact button whose label starts at x, y.
ImVec2 SmallButtonAt(const char* label, float x, float y)
{
    // ImGui's small button drops the vertical frame padding but keeps the horizontal one. So the
    // width is the text plus two paddings, while the height is the font size alone. A label 50
    // wide with a padding of 4 gives a button 58 wide, with its centre at x + 29.
    const ImVec2 pad = ImGui::GetStyle().FramePadding;
    const float w = ImGui::CalcTextSize(label, nullptr, true).x + 2 * pad.x;
    return ImVec2(x + 0.5f * w, y + 0.5f * ImGui::GetFontSize());
}
float SmallButtonWidth(const char* label)
{
    return ImGui::CalcTextSize(label, nullptr, true).x + 2 * ImGui::GetStyle().FramePadding.x;
}

// Where the section's controls sit on the test panel (rows without a question
// above the one asked for).
struct SectionGeom {
    // Positions are in window pixels. useAnyway and cancelForce are filled in whether or not the
    // question is showing, so a click on them means something only while that row asks.
    float x0 = 0, rowTop = 0;
    ImVec2 relinkAll, locate, locateFolder, useAnyway, cancelForce;
};
SectionGeom SectionAt(int row, int rowCount)
{
    // The font size and text widths come from the running ImGui frame, so the tests call this
    // inside the frame callback. Line step, header and row heights come from the section's own
    // functions; the gaps of 2, 6 and 8 pixels and the line numbers within a row are repeated here
    // by hand.
    const float F = ImGui::GetFontSize();
    const float L = MissingLineStep(F);
    SectionGeom g;
    g.x0 = 0.6f * F;
    const float top = LibraryListTop(F) + 2.0f;
    char header[64];
    // Relink All stands to the right of this text, so its position depends on the header's exact
    // width, count included. rowCount must equal the number of rows listed. The row buttons do not
    // depend on it.
    snprintf(header, sizeof header, "\xef\x84\xa7  MISSING SOURCES (%d)", rowCount);
    g.relinkAll = SmallButtonAt("Relink All", g.x0 + ImGui::CalcTextSize(header).x + 8.0f, top);
    // Row heights are added up as rows without a question, so row 1 starts one plain row height
    // below row 0. An open question in an earlier row would push the later ones further down.
    g.rowTop = LibraryListTop(F) + MissingHeaderHeight(F) + row * MissingRowHeight(F, false);
    // Within a row the two Locate buttons start three line steps down, and the answers to the
    // question five steps down.
    g.locate = SmallButtonAt("Locate\xe2\x80\xa6", g.x0, g.rowTop + 3 * L);
    g.locateFolder = SmallButtonAt("Locate folder\xe2\x80\xa6", g.x0 + SmallButtonWidth("Locate\xe2\x80\xa6") + 6.0f,
                                   g.rowTop + 3 * L);
    g.useAnyway = SmallButtonAt("Use anyway", g.x0, g.rowTop + 5 * L);
    g.cancelForce = SmallButtonAt("Cancel", g.x0 + SmallButtonWidth("Use anyway") + 6.0f, g.rowTop + 5 * L);
    return g;
}

// The session, the library list, the relink flags and the hooks are process-wide, so they are
// reset before each test and again after it. Each test then starts from an empty library list and
// its own scratch folder, whatever ran before.
struct SectionsTest : ::testing::Test {
    void SetUp() override
    {
        ResetSessionForTest();
        LibraryTab::ResetForTests();
        FrameUpkeep::ResetForTests();
        g_relinkPending.store(false);
        g_relinkHealed.store(0);
        sfxLib.libraries.clear();
        sfxLib.dataDir.clear();
        sfxLib.scanning.store(false);
        ui.statusText.clear();
        ui.attentionText.clear();
        ui.doneText.clear();
        ui.statusSeconds = 0.0f;
        dir = TestEnv::MakeScratchDir("libsections");
        s_sectionsSalt = dir;
    }
    void TearDown() override
    {
        // A running job is finished first, because its completion can set the relink flags that
        // are cleared below. The hooks go next: the tests install lambdas that refer to their own
        // local variables, which no longer exist once the test body has returned.
        FinishBusyJobForTest();
        GetMainWindowHooks().startBusyWork = nullptr;
        ui.openFileDialog = nullptr;
        ui.chooseFolder = nullptr;
        g_relinkPending.store(false);
        g_relinkHealed.store(0);
        sfxLib.libraries.clear();
        sfxLib.dataDir.clear();
        LibraryTab::ResetForTests();
        ResetSessionForTest();
    }
    // The main window's next idle frame takes the hand-over; the cache
    // rebuild it starts for healed files is not wanted here.
    void Landing()
    {
        // Landings takes the pending flag and the healed count and turns them into the status
        // line, so a test must check the two atomics before it calls this.
        FrameUpkeep::Landings();
        FinishBusyJobForTest();
    }
    std::string dir;
    ImGuiHarness h;
};

} // namespace

// [SECTION] plain rules

TEST(MissingSourcesRules, UsageLineFileTypeAndOutcomes)
{
    // The palette part is left out at a count of 0 and also at -1, while the event part stays even
    // at 0. One is singular and the rest plural, for each count on its own.
    const struct {
        int32_t events, libraries;
        const char* text;
    } usage[] = {
        {2, 1, "used by 2 events, 1 palette"},
        {1, 0, "used by 1 event"},
        {1, 3, "used by 1 event, 3 palettes"},
        {0, -1, "used by 0 events"},
    };
    for (const auto& c : usage)
        EXPECT_EQ(MissingUsageLine(c.events, c.libraries), c.text);

    // The type is what follows the last dot of the last path component. The dot in "/sfx.old/door"
    // belongs to a folder and does not count, and a name with no dot or with nothing after it
    // falls back to wav.
    const struct {
        const char* path;
        const char* type;
    } types[] = {
        {"/sfx/door.aif", "aif"}, {"/sfx/door", "wav"},     {"/sfx.old/door", "wav"},
        {"/sfx/door.", "wav"},    {"door.flac", "flac"},     {"/a/b.tar.ogg", "ogg"},
    };
    for (const auto& c : types)
        EXPECT_EQ(LocateFileType(c.path), c.type) << c.path;

    // An id the registry does not know is reported like an unreadable file. Other content is the
    // one result kept apart from failure, since it leads to the Use anyway question.
    EXPECT_EQ(LocateOutcomeOf(FileResolver::kRelinkDone), LocateOutcome::Relinked);
    EXPECT_EQ(LocateOutcomeOf(FileResolver::kRelinkOtherContent), LocateOutcome::DifferentContent);
    EXPECT_EQ(LocateOutcomeOf(FileResolver::kRelinkUnreadable), LocateOutcome::Unreadable);
    EXPECT_EQ(LocateOutcomeOf(FileResolver::kRelinkUnknownId), LocateOutcome::Unreadable);
}

TEST(PaletteSaveRules, VocabularyHas212DistinctLowerCaseWords)
{
    // The word table ends in a null pointer. Walking to it and comparing the count with
    // kUcsVocabWords catches a word added without the constant, or the reverse. The words must be
    // lower case because names are matched without regard to case, as "Hit" and "HIT" are in the
    // group name test.
    std::set<std::string> seen;
    int32_t n = 0;
    for (const char* const* w = kUcsVocab; *w; w++, n++) {
        const std::string word = *w;
        EXPECT_TRUE(seen.insert(word).second) << "twice: " << word;
        EXPECT_TRUE(std::none_of(word.begin(), word.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) << word;
    }
    EXPECT_EQ(n, kUcsVocabWords);
    EXPECT_EQ(std::string(kUcsVocab[0]), "ambience");
    EXPECT_EQ(std::string(kUcsVocab[kUcsVocabWords - 1]), "tiny");
}

TEST(PaletteSaveRules, TokensSplitAtMarksAndCamelCase)
{
    using V = std::vector<std::string>;
    // Marks separate tokens and are dropped, and empty pieces between them vanish. A split also
    // falls where a lower-case letter meets an upper-case one, so "doorSLAM" parts after the r,
    // while "DOORSlam" has no such place. Digits stay with their letters, as in "v3". The
    // extension remains a token here; the group name ignores it later.
    const struct {
        const char* name;
        V tokens;
    } cases[] = {
        {"BigWhoosh_01.wav", V{"Big", "Whoosh", "01", "wav"}},
        {"metal hit(2)[v3]-x.WAV", V{"metal", "hit", "2", "v3", "x", "WAV"}},
        {"DOORSlam", V{"DOORSlam"}},  // an upper-case run is not split
        {"doorSLAM", V{"door", "SLAM"}},
        {"__a..b__", V{"a", "b"}},
        {"", V{}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PaletteFileTokens(c.name), c.tokens) << c.name;
}

TEST(PaletteSaveRules, GroupNameCountsVocabularyWords)
{
    using V = std::vector<std::string>;
    // Most counted first; ties keep the order first seen; at most three.
    EXPECT_EQ(PaletteGroupName(V{"metal", "Hit", "HIT", "door"}), "hit, metal, door");
    // All four words count once, so the order first seen decides and "fire", the fourth, falls
    // away.
    EXPECT_EQ(PaletteGroupName(V{"wind", "rain", "door", "fire"}), "wind, rain, door");
    // Too short, digits only, unknown words and the extension do not count.
    EXPECT_EQ(PaletteGroupName(V{"a", "01", "wav", "xyzzy"}), "Project Sounds");
    // No tokens at all gives the same fallback name as tokens that do not count.
    EXPECT_EQ(PaletteGroupName(V{}), "Project Sounds");
    EXPECT_EQ(PaletteGroupName(V{std::string(30, 'a'), "rain"}), "rain");

    // "Unassigned" is left out before the names are counted, so three groups with one of them
    // unassigned are joined as two. From three real names on, the first is kept and the others
    // become a number: 3 names give "+ 2 more".
    EXPECT_EQ(PaletteName({}), "");
    EXPECT_EQ(PaletteName({"Unassigned"}), "");
    EXPECT_EQ(PaletteName({"Doors"}), "Doors");
    EXPECT_EQ(PaletteName({"Doors", "Unassigned", "Wind"}), "Doors + Wind");
    EXPECT_EQ(PaletteName({"Doors", "Wind", "Rain"}), "Doors + 2 more");
}

TEST(PaletteSaveRules, CollectionGroupsByRecipeInFirstUse)
{
    // Groups come in the order the results first use them, not in event order: the first result
    // belongs to event 1, so "Wind" precedes "Doors". Files pinned on events join after the
    // results, and a path stays in the first group that took it.
    std::vector<SyncEvent> events(4);
    snprintf(events[0].presetName, sizeof events[0].presetName, "Doors");
    snprintf(events[1].presetName, sizeof events[1].presetName, "Wind");
    // Events 2 and 3 have no recipe.
    events[2].pinned = true;
    // The single pinned file counts only when the pinned flag is set. Event 3 has the flag off, so
    // its pinnedFile is ignored, but its pinnedFiles list counts without the flag.
    snprintf(events[2].pinnedFile, sizeof events[2].pinnedFile, "/p/BigWhoosh_01.wav");
    events[3].pinnedFiles = {"/p/metal_hit.wav", "/d/slam.wav"};
    events[3].pinned = false;
    snprintf(events[3].pinnedFile, sizeof events[3].pinnedFile, "/p/not pinned.wav");

    LayerList results(4);
    results[0].eventIdx = 1;
    results[0].filepath = "/w/gust.wav";
    results[1].eventIdx = 0;
    results[1].filepath = "/d/slam.wav";
    // "/w/gust.wav" already belongs to Wind through the first result, so it is not listed again
    // under Doors; only the knock is new.
    results[1].scatterParts.Edit().sources = {ScatterSource{"/w/gust.wav", "", ""},
                                              ScatterSource{"/d/knock.wav", "", ""}};
    // A silent result: its own file is out, its parts are in.
    results[2].eventIdx = 0;
    results[2].silent = true;
    results[2].filepath = "/d/unreadable.wav";
    results[2].alloySources.Edit().mid.filepath = "/d/mid.wav";
    results[2].alloySources.Edit().env.filepath = "/d/env.wav";
    // An index that names no event counts as no recipe.
    results[3].eventIdx = 9;
    // The empty path adds no file, so the group without a recipe holds just the pinned files.
    results[3].filepath = "";

    const PaletteGroups g = CollectPaletteGroups(results, events);
    ASSERT_EQ(g.names.size(), 3u);
    EXPECT_EQ(g.names[0], "Wind");
    EXPECT_EQ(g.paths[0], (std::vector<std::string>{"/w/gust.wav"}));
    EXPECT_EQ(g.names[1], "Doors");
    EXPECT_EQ(g.paths[1], (std::vector<std::string>{"/d/slam.wav", "/d/knock.wav", "/d/mid.wav", "/d/env.wav"}));
    // Names, paths, counts and ticks are parallel lists with one entry per group. Doors has four
    // files: slam, knock, mid and env. The pinned slam.wav is not counted again in the third
    // group, which leaves that one with two.
    EXPECT_EQ(g.counts, (std::vector<int32_t>{1, 4, 2}));
    EXPECT_EQ(g.checked, (std::vector<bool>{true, true, true}));
    // The files without a recipe: big, whoosh, metal and hit once each.
    EXPECT_EQ(g.paths[2], (std::vector<std::string>{"/p/BigWhoosh_01.wav", "/p/metal_hit.wav"}));
    // Four words tie at one count each and the name holds three, so the test accepts three
    // different words out of the four in whatever order, and does not fix which one is dropped.
    const std::set<std::string> words = {"big", "whoosh", "metal", "hit"};
    std::vector<std::string> parts;
    // Splits the name at ", ". For the last part no comma is found, so the end of the string
    // stands in and the next start lies past it: "big, hit" has 8 characters, the second part ends
    // at 8, the start becomes 10 and the loop stops.
    for (size_t at = 0; at <= g.names[2].size();) {
        size_t comma = g.names[2].find(", ", at);
        if (comma == std::string::npos)
            comma = g.names[2].size();
        parts.push_back(g.names[2].substr(at, comma - at));
        at = comma + 2;
    }
    EXPECT_EQ(parts.size(), 3u) << g.names[2];
    for (const std::string& p : parts)
        EXPECT_TRUE(words.count(p)) << g.names[2];
    EXPECT_EQ(std::set<std::string>(parts.begin(), parts.end()).size(), 3u) << g.names[2];

    PaletteGroups ticked = g;
    ticked.checked[1] = false;
    // Clearing Doors takes 4 of the 7 files away. The paths that remain keep the group order.
    EXPECT_EQ(ticked.TickedFiles(), 3);
    EXPECT_EQ(ticked.TickedPaths(), (std::vector<std::string>{"/w/gust.wav", "/p/BigWhoosh_01.wav", "/p/metal_hit.wav"}));

    std::vector<SyncEvent> plain(1);
    LayerList one(1);
    one[0].filepath = "/x/take 3.wav";
    EXPECT_EQ(CollectPaletteGroups(one, plain).names, (std::vector<std::string>{"Project Sounds"}));
}

// [SECTION] missing sources on headless frames

TEST_F(SectionsTest, LocateRelinksSameContentAndAsksForOtherContent)
{
    UIState::MissingSourceRow door = LostFile(dir, "door", "door slam bytes");
    door.eventCount = 2;
    door.libraryCount = 1;
    const UIState::MissingSourceRow wind = LostFile(dir, "wind.aif", "wind bytes");
    ui.missingSourceRows = {door, wind};
    // Same bytes as the lost "door" under another name and folder: content decides the match, not
    // the name.
    const std::string same = PutBytes(dir + "/found/door copy", "door slam bytes");
    const std::string other = PutBytes(dir + "/found/other.wav", "another sound");
    std::string answer = same;
    std::vector<std::pair<std::string, std::string>> asked;
    // The lambda reads answer by reference, so each later assignment to it sets what the next
    // click on Locate receives. An empty answer is a cancelled panel.
    ui.openFileDialog = [&](const char* title, const char* type) {
        asked.emplace_back(title, type);
        return answer;
    };

    SectionGeom g0, g1;
    h.Frame([&] {
        DrawSections();
        // g0 is used again further down with a single row listed. That holds because its locate,
        // useAnyway and cancelForce points do not depend on the row count; relinkAll would.
        g0 = SectionAt(0, 2);
        g1 = SectionAt(1, 2);
    });
    EXPECT_TRUE(h.HasColour(Col::Energy)); // the header
    EXPECT_GT(h.BoundsOf(Col::TextDim).w, g1.rowTop) << "both rows drawn";

    // A path without an extension offers wav; the same content heals at once,
    // and the row after it is not drawn in that frame.
    h.Click(g0.locate.x, g0.locate.y, DrawSections);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0], std::make_pair(std::string("Locate Missing File"), std::string("wav")));
    EXPECT_TRUE(g_relinkPending.load());
    // The count is of files, not of uses: door is used by two events and still counts as one.
    EXPECT_EQ(g_relinkHealed.load(), 1);
    EXPECT_EQ(GetFileResolver().Resolve(door.fileId), same);
    EXPECT_LT(h.BoundsOf(Col::TextDim).w, g1.rowTop) << "no row after the relink";
    Landing();
    EXPECT_EQ(ui.statusText, "Relinked 1 file");
    EXPECT_FALSE(g_relinkPending.load());

    // Other content asks; Cancel leaves the file missing.
    ui.missingSourceRows = {wind};
    // With door taken off the list, wind is now the first row, so the points in g0 apply to it.
    answer = other;
    h.Frame(DrawSections);
    h.Click(g0.locate.x, g0.locate.y, DrawSections);
    EXPECT_EQ(asked.back().second, "aif");
    // The open question is kept between frames as the file id and the chosen path. Nothing is
    // relinked until it is answered, so the pending flag stays down.
    EXPECT_EQ(MissingSection::ForceId(), wind.fileId);
    EXPECT_EQ(MissingSection::ForcePath(), other);
    EXPECT_FALSE(g_relinkPending.load());
    h.Frame(DrawSections);
    // The question draws in this colour too. The count taken here is compared with a frame after
    // Cancel, which must have fewer such vertices.
    const int energyWithQuestion = h.CountVertices(Col::Energy);
    h.Click(g0.cancelForce.x, g0.cancelForce.y, DrawSections);
    EXPECT_TRUE(MissingSection::ForceId().empty());
    EXPECT_TRUE(MissingSection::ForcePath().empty());
    h.Frame(DrawSections);
    EXPECT_LT(h.CountVertices(Col::Energy), energyWithQuestion);
    EXPECT_EQ(GetFileResolver().Resolve(wind.fileId), "");
    EXPECT_FALSE(g_relinkPending.load());

    // Use anyway relinks it to the chosen file.
    h.Click(g0.locate.x, g0.locate.y, DrawSections);
    // An assertion that ends the test, because the next click lands on Use anyway only if the
    // question is open again.
    ASSERT_EQ(MissingSection::ForceId(), wind.fileId);
    h.Frame(DrawSections);
    h.Click(g0.useAnyway.x, g0.useAnyway.y, DrawSections);
    EXPECT_TRUE(MissingSection::ForceId().empty());
    EXPECT_EQ(GetFileResolver().Resolve(wind.fileId), other);
    EXPECT_TRUE(g_relinkPending.load());
    EXPECT_EQ(g_relinkHealed.load(), 1);

    // A file that cannot be read, and a cancelled panel.
    g_relinkPending.store(false);
    // The flags are cleared by hand instead of through Landing, so that the last check shows
    // neither the unreadable file nor the cancelled panel asked for a hand-over.
    g_relinkHealed.store(0);
    ui.missingSourceRows = {LostFile(dir, "gone.wav", "gone bytes")};
    answer = dir + "/found"; // a folder
    h.Click(g0.locate.x, g0.locate.y, DrawSections);
    EXPECT_EQ(ui.attentionText, "Could not read the selected file");
    EXPECT_EQ(ui.statusText, "Could not read the selected file");
    EXPECT_FLOAT_EQ(ui.statusSeconds, 4.0f);
    answer.clear();
    ui.attentionText.clear();
    h.Click(g0.locate.x, g0.locate.y, DrawSections);
    EXPECT_TRUE(ui.attentionText.empty());
    EXPECT_FALSE(g_relinkPending.load());
}

TEST_F(SectionsTest, RelinkAllWithNothingToFindStillHandsOver)
{
    ui.missingSourceRows = {LostFile(dir, "lost.wav", "lost bytes")};
    // Files other tests left in the process-wide registry are settled first.
    GetFileResolver().RelinkAll();
    SectionGeom g;
    h.Frame([&] {
        DrawSections();
        g = SectionAt(0, 1);
    });
    h.Click(g.relinkAll.x, g.relinkAll.y, DrawSections);
    // The flag goes up even when nothing was healed. Without it the idle frame would have nothing
    // to report and the click would seem to do nothing.
    EXPECT_TRUE(g_relinkPending.load());
    EXPECT_EQ(g_relinkHealed.load(), 0);
    Landing();
    EXPECT_EQ(ui.statusText, "No matching files found");
    EXPECT_FLOAT_EQ(ui.statusSeconds, 4.0f);
}

TEST_F(SectionsTest, LocateFolderHealsEveryRowInTheTreeAndIsRefusedWhileBusy)
{
    const UIState::MissingSourceRow a = LostFile(dir, "a.wav", "first sound bytes");
    const UIState::MissingSourceRow b = LostFile(dir, "b.wav", "second sound bytes");
    ui.missingSourceRows = {a, b};
    const std::string tree = dir + "/tree";
    PutBytes(tree + "/x/y/moved a.wav", "first sound bytes");
    PutBytes(tree + "/z/B.WAV", "second sound bytes");
    // Holds b's bytes under an extension that is not audio. The id must resolve to B.WAV, which
    // also shows that the extension is matched in upper case.
    PutBytes(tree + "/z/notes.txt", "second sound bytes");
    // This link leads from inside the tree back to its top, so a walk that followed it would go
    // round in circles.
    ASSERT_EQ(symlink(tree.c_str(), (tree + "/x/loop").c_str()), 0);
    // Opening a fifo for reading blocks until someone writes to it, so the walk has to pass over
    // this entry despite its name, or the test would hang.
    ASSERT_EQ(mkfifo((tree + "/.wav").c_str(), 0644), 0);

    // A synchronous host: the job runs inside StartBusyWork.
    std::string label;
    bool cancellable = false;
    GetMainWindowHooks().startBusyWork = [&](const char* l, BusyJob job, bool c, float) {
        label = l;
        cancellable = c;
        ui.busyRunning.store(true);
        job();
    };
    std::string folderTitle;
    std::string answer = tree;
    ui.chooseFolder = [&](const char* title) {
        folderTitle = title ? title : "";
        return answer;
    };
    SectionGeom g;
    h.Frame([&] {
        DrawSections();
        g = SectionAt(0, 2);
    });
    h.Click(g.locateFolder.x, g.locateFolder.y, DrawSections);
    EXPECT_EQ(label, "Searching the folder\u2026");
    EXPECT_TRUE(cancellable);
    EXPECT_FALSE(folderTitle.empty());
    EXPECT_EQ(GetFileResolver().Resolve(a.fileId), tree + "/x/y/moved a.wav");
    EXPECT_EQ(GetFileResolver().Resolve(b.fileId), tree + "/z/B.WAV");
    // The completion hands the count over on the UI thread.
    EXPECT_FALSE(g_relinkPending.load());
    ui.busyRunning.store(false);
    FinishBusyJobForTest();
    EXPECT_TRUE(g_relinkPending.load());
    EXPECT_EQ(g_relinkHealed.load(), 2);

    // While a job or an export runs the click is refused before any panel.
    g_relinkPending.store(false);
    g_relinkHealed.store(0);
    // Both strings are emptied so that, still empty at the end, they prove that neither the folder
    // panel nor a job was started.
    label.clear();
    folderTitle.clear();
    ui.busyRunning.store(true);
    MissingSection::LocateFolder();
    EXPECT_EQ(ui.statusText, "Busy - try again in a moment");
    ui.busyRunning.store(false);
    ui.exportRunning.store(true);
    MissingSection::LocateFolder();
    EXPECT_EQ(ui.statusText, "Export in progress - edits wait until it finishes");
    EXPECT_FLOAT_EQ(ui.statusSeconds, 3.0f);
    ui.exportRunning.store(false);
    EXPECT_TRUE(label.empty());
    EXPECT_TRUE(folderTitle.empty());

    // A cancelled panel does nothing.
    answer.clear();
    MissingSection::LocateFolder();
    // The panel did open this time, so only the label is checked: an empty answer must not start a
    // job.
    EXPECT_TRUE(label.empty());
    EXPECT_FALSE(g_relinkPending.load());
}

// The folder walk runs on the busy thread while the UI thread relinks a file
// by hand and keeps drawing the rows (run under ThreadSanitizer too).
TEST_F(SectionsTest, FolderWalkBesideHandRelinksAndRedraws)
{
    std::vector<UIState::MissingSourceRow> rows;
    for (int i = 0; i < 24; i++) {
        const std::string name = "f" + std::to_string(i) + ".wav";
        rows.push_back(LostFile(dir, name, "sound bytes " + std::to_string(i)));
        // Every file has its own numbered content, so each row matches exactly one copy. The
        // copies are spread over four folders by i % 4: f6.wav goes to d2.
        PutBytes(dir + "/tree/d" + std::to_string(i % 4) + "/" + name, "sound bytes " + std::to_string(i));
    }
    const UIState::MissingSourceRow byHand = LostFile(dir, "hand.wav", "by hand");
    rows.push_back(byHand);
    ui.missingSourceRows = rows;
    // Lies outside the tree that is searched, so the walk cannot find it and cannot add it to its
    // count.
    const std::string handCopy = PutBytes(dir + "/elsewhere/hand.wav", "by hand");
    ui.chooseFolder = [&](const char*) { return dir + "/tree"; };
    MissingSection::LocateFolder(); // the default host starts the thread at once
    ASSERT_TRUE(ui.busyRunning.load());
    // Goes straight to the resolver while the walk may still be running. The healed count at the
    // end is therefore 24, the files of the tree, and not 25.
    EXPECT_EQ(GetFileResolver().Relink(byHand.fileId, handCopy), FileResolver::kRelinkDone);
    for (int k = 0; k < 5; k++)
        h.Frame(DrawSections);
    FinishBusyJobForTest();
    EXPECT_TRUE(g_relinkPending.load());
    EXPECT_EQ(g_relinkHealed.load(), 24);
    EXPECT_EQ(GetFileResolver().Resolve(byHand.fileId), handCopy);
}

// [SECTION] palette-save mode on headless frames

namespace {

struct SaveGeom {
    ImVec2 cancel, save, savePalette;
};
SaveGeom SaveAt()
{
    const float F = ImGui::GetFontSize();
    const float pad = 0.6f * F;
    // Cancel and Save share the panel width less the two side margins and a gap of 6. At a font
    // size of 13 the margin is 7.8 and each button is 289.2 wide, so the centres lie at 152.4 and
    // 447.6.
    const float half = (600.0f - 2.0f * pad - 6.0f) * 0.5f;
    const float y = pad * 0.7f + 1.6f * F + 0.5f * ImGui::GetFrameHeight();
    SaveGeom g;
    g.cancel = ImVec2(pad + 0.5f * half, y);
    g.save = ImVec2(pad + half + 6.0f + 0.5f * half, y);
    // The footer is measured up from the panel bottom at 560. Save Palette follows Add Folder
    // after a gap of 6, and the click goes 10 pixels inside its left edge, so its own width is not
    // needed.
    const float fy = 560.0f - (ImGui::GetFrameHeight() + 0.6f * F) + 0.3f * F;
    const float addW = ImGui::CalcTextSize("\xef\x99\x9e Add Folder").x + 2 * ImGui::GetStyle().FramePadding.x;
    g.savePalette = ImVec2(pad + addW + 6.0f + 10.0f, fy + 0.5f * ImGui::GetFrameHeight());
    return g;
}

} // namespace

TEST_F(SectionsTest, SavePaletteEntersTheModeAndSaves)
{
    sfxLib.dataDir = dir + "/data";
    ASSERT_TRUE(Files::MakeDirs(sfxLib.dataDir));
    // Writes real audio files, since a save in which no file is valid audio is refused.
    const auto wav = [&](const std::string& name) {
        return WavFixture::WriteFloat(dir + "/snd/" + name, 1, 48000, 0.2, WavFixture::Sine(440, 48000));
    };
    eng.events.resize(3);
    snprintf(eng.events[0].presetName, sizeof eng.events[0].presetName, "Doors");
    snprintf(eng.events[1].presetName, sizeof eng.events[1].presetName, "Wind");
    snprintf(eng.events[2].presetName, sizeof eng.events[2].presetName, "Rain");
    for (int i = 0; i < 3; i++) {
        ResultBlock r;
        r.eventIdx = i;
        r.filepath = wav("take" + std::to_string(i) + ".wav");
        eng.results.push_back(r);
    }

    // Without results the footer button does nothing, pinned files or not.
    LayerList keep = eng.results.View();
    // The results are held in keep and pushed back below, so the same session serves both the
    // refused click and the accepted one.
    eng.results.clear();
    eng.events[0].pinnedFiles = {wav("pinned.wav")};
    SaveGeom g;
    h.Frame([&] {
        DrawSections();
        g = SaveAt();
    });
    h.Click(g.savePalette.x, g.savePalette.y, DrawSections);
    h.Frame(DrawSections);
    EXPECT_FALSE(ui.libTriggerSave);
    EXPECT_FALSE(ui.paletteSaveMode);
    eng.events[0].pinnedFiles.clear();
    for (const ResultBlock& r : keep)
        eng.results.push_back(r);

    h.Click(g.savePalette.x, g.savePalette.y, DrawSections);
    // A raised libTriggerSave becomes save mode when the tab is drawn, so one more frame follows
    // the click before the mode is checked.
    h.Frame(DrawSections);
    ASSERT_TRUE(ui.paletteSaveMode);
    ASSERT_EQ(LibraryTab::SaveGroups().names, (std::vector<std::string>{"Doors", "Wind", "Rain"}));

    // Nothing ticked: Save is disabled.
    for (size_t k = 0; k < 3; k++)
        LibraryTab::SaveGroups().checked[k] = false;
    // SaveGroups gives access to the tab's live groups, not a copy: the ticks cleared through it
    // are the ones the Save button goes by.
    EXPECT_EQ(LibraryTab::SaveGroups().TickedFiles(), 0);
    h.Click(g.save.x, g.save.y, DrawSections);
    EXPECT_TRUE(ui.paletteSaveMode);
    EXPECT_TRUE(ui.doneText.empty());

    // Cancel, then Save Palette again: collected afresh, all ticked.
    h.Click(g.cancel.x, g.cancel.y, DrawSections);
    EXPECT_FALSE(ui.paletteSaveMode);
    // Cancel empties the groups, so the cleared ticks cannot carry over into the next round.
    EXPECT_TRUE(LibraryTab::SaveGroups().names.empty());
    ui.libTriggerSave = true;
    h.Frame(DrawSections);
    ASSERT_TRUE(ui.paletteSaveMode);
    EXPECT_EQ(LibraryTab::SaveGroups().checked, (std::vector<bool>{true, true, true}));

    // During a job the save waits and the mode stays.
    ui.busyRunning.store(true);
    // The refusal keeps both the mode and the groups, so the same click works as soon as the job
    // is over.
    h.Click(g.save.x, g.save.y, DrawSections);
    ui.busyRunning.store(false);
    EXPECT_EQ(ui.attentionText, "Palette not saved - wait for the export or build to finish");
    EXPECT_TRUE(ui.paletteSaveMode);

    h.Click(g.save.x, g.save.y, DrawSections);
    EXPECT_FALSE(ui.paletteSaveMode);
    ASSERT_EQ(sfxLib.libraries.size(), 1u);
    EXPECT_EQ(sfxLib.libraries[0].name, "Doors + 2 more");
    EXPECT_TRUE(sfxLib.libraries[0].savedPalette);
    EXPECT_EQ(ui.doneText, "Saved palette Doors + 2 more, 3 files");
    // The new palette is put straight into renaming: its index, its name in the edit buffer and a
    // request for focus. All three must be set together for the user to type over the suggested
    // name.
    EXPECT_EQ(ui.libRenameIndex, 0);
    EXPECT_STREQ(ui.libRenameBuf, "Doors + 2 more");
    EXPECT_TRUE(ui.libRenameFocus);
    EXPECT_TRUE(LibraryTab::SaveGroups().names.empty());
}

TEST_F(SectionsTest, SaveOutcomesWithoutFilesAndWithAHostileRecipeName)
{
    // Nothing to collect.
    eng.events.resize(1);
    eng.results.resize(1);
    ui.libTriggerSave = true;
    h.Frame(DrawSections);
    EXPECT_FALSE(ui.paletteSaveMode);
    // The request is used up even when there is nothing to collect; otherwise the message would
    // come back with every frame.
    EXPECT_FALSE(ui.libTriggerSave);
    EXPECT_EQ(ui.attentionText, "No audio files to save");

    // Only files that are gone: not saved, and the mode ends.
    eng.results[0].filepath = dir + "/gone.wav";
    ui.libTriggerSave = true;
    h.Frame(DrawSections);
    ASSERT_TRUE(ui.paletteSaveMode);
    // Collecting does not check the disk, so the mode starts with a dead path and the save finds
    // out. Unlike the refusal during a job, this one ends the mode, as trying again would not
    // help.
    LibraryTab::SavePalette();
    EXPECT_EQ(ui.attentionText, "Palette not saved - no valid audio files");
    EXPECT_FALSE(ui.paletteSaveMode);
    EXPECT_TRUE(sfxLib.libraries.empty());

    // A recipe name that climbs out of the data folder stays inside it.
    const std::string data = dir + "/xdg/data";
    ASSERT_TRUE(Files::MakeDirs(data));
    sfxLib.dataDir = data;
    // The data folder lies one level below xdg, so a name used unchanged as a file name would land
    // at xdg/x.twlib. The last check looks for exactly that file.
    snprintf(eng.events[0].presetName, sizeof eng.events[0].presetName, "../x");
    eng.results[0].filepath =
        WavFixture::WriteFloat(dir + "/snd/x.wav", 1, 48000, 0.2, WavFixture::Sine(220, 48000));
    ui.libTriggerSave = true;
    h.Frame(DrawSections);
    ASSERT_TRUE(ui.paletteSaveMode);
    LibraryTab::SavePalette();
    ASSERT_EQ(sfxLib.libraries.size(), 1u);
    // The name is read back from the library, so the test does not fix how the recipe name is
    // written, only where the file goes.
    EXPECT_EQ(ui.doneText, "Saved palette " + sfxLib.libraries[0].name + ", 1 file");
    int inside = 0;
    for (const auto& e : std::filesystem::directory_iterator(data))
        inside += e.path().extension() == ".twlib";
    EXPECT_EQ(inside, 1);
    std::error_code ec;
    // Searches the level above as well, so a palette file written beside the data folder instead
    // of in it fails the test under whatever name it has.
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir + "/xdg", ec)) {
        if (e.path().extension() == ".twlib") {
            EXPECT_EQ(e.path().parent_path().string(), data);
        }
    }
    EXPECT_FALSE(std::filesystem::exists(dir + "/xdg/x.twlib"));
}

// The recipe preview end to end: saves in a temporary home cast a recipe
// from a small scanned library on the preview thread and leave a 16-bit mono
// file beside the recipe; scans, the recipe refresh and the clean exit meet
// the running render.
#include "app/AppDelegate.h"
#include "documents/EventPreset.h"
#include "documents/PresetPlacing.h"
#include "documents/presets/PresetFolders.h"
#include "documents/presets/RecipePreview.h"
#include "library/LibraryState.h"
#include "model/ShellServices.h"
#include "model/SyncEvent.h"
#include "tests/support/SeamPins.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestShell.h"
#include "tests/support/WavFixture.h"
#include "tests/support/WorkGate.h"

#include <gtest/gtest.h>

#include <sndfile.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

// What the cast seam saw, in order.
std::mutex g_previewSeenMutex;
std::vector<SyncEvent> g_previewSeen;
// When set, the cast waits here.
WorkGate* g_previewGate = nullptr;
// Checked on the rendering thread at each cast (the caller's expectations).
void (*g_previewAtCast)(const SyncEvent& event) = nullptr;

void PreviewSeenCast(const SyncEvent& event)
{
    {
        std::lock_guard<std::mutex> lock(g_previewSeenMutex);
        g_previewSeen.push_back(event);
    }
    if (g_previewAtCast)
        g_previewAtCast(event);
    if (g_previewGate)
        g_previewGate->Hold();
}

std::vector<SyncEvent> PreviewCasts()
{
    std::lock_guard<std::mutex> lock(g_previewSeenMutex);
    return g_previewSeen;
}

struct PreviewFile {
    bool opened = false;
    SF_INFO info = {};
    std::vector<short> samples;
};

PreviewFile ReadPreview(const std::string& path)
{
    PreviewFile f;
    SNDFILE* sf = sf_open(path.c_str(), SFM_READ, &f.info);
    if (!sf)
        return f;
    f.opened = true;
    f.samples.resize((size_t)std::max<sf_count_t>(f.info.frames, 0));
    if (!f.samples.empty())
        f.samples.resize((size_t)sf_readf_short(sf, f.samples.data(), (sf_count_t)f.samples.size()));
    sf_close(sf);
    return f;
}

// Files named like our temporaries anywhere below dir.
int TempFilesBelow(const std::string& dir)
{
    int n = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().extension() == ".tmp")
            n++;
    return n;
}

struct RecipePreviewRun : ::testing::Test {
    // Casting mixes the calendar second and the run value into its draws.
    SeamPins::Clocks clocks;
    std::string recipes;

    void SetUp() override
    {
        recipes = GetPresetsDir();
        ASSERT_EQ(recipes, TestEnv::Home() + "/Tarnwell/Recipes");
        sfxLib.dataDir = TestEnv::MakeScratchDir("data");
        ScanSounds("Sounds", {{"Door Slam.wav", 220.0}, {"Door Knock.wav", 660.0}});
        sfxLib.PollPending(0.0);
        ASSERT_EQ(sfxLib.libraries.size(), 1u);
        ASSERT_EQ(sfxLib.libraries[0].files.size(), 2u);
        RecipePreview::g_castHook = PreviewSeenCast;
    }
    void TearDown() override
    {
        g_previewBakeThread.Join();
        RecipePreview::g_castHook = nullptr;
        g_previewAtCast = nullptr;
        g_previewGate = nullptr;
        {
            std::lock_guard<std::mutex> lock(g_previewSeenMutex);
            g_previewSeen.clear();
        }
        g_presetsDirOverride.clear();
        sfxLib.StopWorkers();
        sfxLib.libraries.clear();
        sfxLib.heldScans.clear();
        sfxLib.mergedScans.clear();
        {
            std::lock_guard<std::mutex> lock(sfxLib.pendingMutex);
            sfxLib.pending.clear();
        }
        sfxLib.keywordIndex.dirty = true;
        sfxLib.tagIndexDirty = true;
    }

    // A folder of one-second sounds (a tone that decays to silence) scanned
    // to its end on the real scan threads; merged by the next PollPending.
    static std::string ScanSounds(const std::string& name, const std::vector<std::pair<std::string, double>>& files)
    {
        const std::string folder = TestEnv::MakeScratchDir("sounds") + "/" + name;
        fs::create_directories(folder);
        for (const auto& [file, freq] : files) {
            WavFixture::Spec spec;
            spec.frames = 48000;
            spec.gen = [freq](int64_t f, int) {
                const double t = (double)f / 48000.0;
                return (float)(0.5 * std::exp(-4.0 * t) * std::sin(2.0 * M_PI * freq * t));
            };
            EXPECT_TRUE(WavFixture::Write(folder + "/" + file, spec));
        }
        sfxLib.StartScan(folder, true, -1, false);
        sfxLib.scanWorker.Join();
        return folder;
    }

    static EventPreset Recipe(const char* name, float duration = 2.0f)
    {
        EventPreset p;
        CopyText(p.name, name);
        CopyText(p.keywords, "door");
        p.duration = duration;
        p.weight.fill(0.5f);
        p.intensity.fill(0.8f);
        return p;
    }

    static void SaveAndWait(const EventPreset& p)
    {
        SaveEventPreset(p);
        g_previewBakeThread.Join();
    }
};

TEST_F(RecipePreviewRun, ASavedRecipeGetsASixteenBitMonoPreviewBesideIt)
{
    SaveAndWait(Recipe("Wind, gusty"));
    ASSERT_TRUE(fs::exists(recipes + "/Wind gusty.twrecipe"));
    const std::string path = recipes + "/Wind gusty_preview.wav";
    ASSERT_EQ(GetRecipePreviewPath(Recipe("Wind, gusty")), path);
    const PreviewFile f = ReadPreview(path);
    ASSERT_TRUE(f.opened) << path;
    EXPECT_EQ(f.info.samplerate, 48000);
    EXPECT_EQ(f.info.channels, 1);
    EXPECT_EQ(f.info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    ASSERT_GT(f.info.frames, 0);
    EXPECT_LE(f.info.frames, 3 * 48000) << "at most the recipe's length and a second";
    // Normalised: the loudest sample is 0.708 of full scale, give or take the dither.
    int peak = 0;
    for (short s : f.samples)
        peak = std::max(peak, std::abs((int)s));
    EXPECT_NEAR(peak, 0.708 * 32767.0, 2.0);
    EXPECT_FALSE(g_previewBaking.load());
    EXPECT_EQ(TempFilesBelow(TestEnv::Home()), 0);

    if (TestShell::HaveTool("sndfile-info")) {
        const std::string info = TestShell::Run("sndfile-info '" + path + "' 2>&1");
        EXPECT_NE(info.find("Sample Rate : 48000"), std::string::npos) << info;
        EXPECT_NE(info.find("Channels      : 1"), std::string::npos) << info;
        EXPECT_NE(info.find("WAVE_FORMAT_PCM"), std::string::npos) << info;
        EXPECT_NE(info.find("Bit Width     : 16"), std::string::npos) << info;
    }

    // A recipe read from another folder previews beside its file, and the
    // recipes folder gets nothing of it.
    const std::string team = TestEnv::MakeScratchDir("team");
    EventPreset there = Recipe("Team Door");
    there.sourcePath = team + "/Door.twrecipe";
    RecipePreview::Start(there);
    g_previewBakeThread.Join();
    EXPECT_TRUE(ReadPreview(team + "/Team Door_preview.wav").opened);
    EXPECT_FALSE(fs::exists(recipes + "/Team Door_preview.wav"));
}

// Names of other scripts keep their letters; names that still come to the
// same file name (punctuation only, or differing in it) take the next free
// name, with a preview of their own. Saving a recipe again replaces only
// its own file.
TEST_F(RecipePreviewRun, RecipesWhoseNamesShareAFileNameKeepApart)
{
    const char* const kWind = "\xd0\x92\xd0\xb5\xd1\x82\xd0\xb5\xd1\x80"; // Cyrillic
    const char* const kRain = "\xe9\x9b\xa8";                                 // CJK
    const struct {
        const char* name;
        const char* base;
    } saves[] = {
        {kWind, kWind}, {kRain, kRain}, {"!!!", "recipe"}, {"???", "recipe 2"}, {"Wind, gusty", "Wind gusty"},
        {"Wind gusty", "Wind gusty 2"}, {"!!!", "recipe"}, {"Wind gusty", "Wind gusty 2"},
    };
    // Each save lasts its own length, so each preview is told apart by its bytes.
    std::map<std::string, std::string> previewOf;
    float duration = 0.5f;
    for (const auto& c : saves) {
        SCOPED_TRACE(c.name);
        SaveAndWait(Recipe(c.name, duration += 0.25f));
        const std::string file = recipes + "/" + c.base + ".twrecipe";
        ASSERT_TRUE(fs::exists(file));
        EXPECT_STREQ(ParseEventPresetText(ReadPresetText(file), file, nullptr, nullptr).name, c.name);
        const PreviewFile f = ReadPreview(recipes + "/" + c.base + "_preview.wav");
        EXPECT_TRUE(f.opened);
        previewOf[c.name] = TestEnv::ReadBytes(recipes + "/" + c.base + "_preview.wav");
        for (const auto& [name, bytes] : previewOf)
            if (name != c.name) {
                EXPECT_NE(bytes, previewOf[c.name]) << name;
            }
    }
    RefreshEventPresets();
    ASSERT_EQ(g_eventPresets.size(), 6u);
    std::set<std::string> files, previews;
    for (const EventPreset& r : g_eventPresets) {
        SCOPED_TRACE(r.name);
        files.insert(r.sourcePath);
        const std::string preview = GetRecipePreviewPath(r);
        previews.insert(preview);
        // The tidy kept each one's preview, and it is that recipe's render.
        EXPECT_EQ(TestEnv::ReadBytes(preview), previewOf[r.name]);
    }
    EXPECT_EQ(files.size(), 6u);
    EXPECT_EQ(previews.size(), 6u);
}

TEST_F(RecipePreviewRun, TheEventLastsTheRecipeDurationHeldTo30Seconds)
{
    const struct {
        const char* name;
        float duration;
        float event;
    } cases[] = {
        {"Short", 0.1f, 0.3f},
        {"Long", 90.0f, 30.0f},
        {"Unknown", std::numeric_limits<float>::quiet_NaN(), 0.3f},
        {"Middle", 4.0f, 4.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EventPreset p = Recipe(c.name, c.duration);
        p.syncOffset = 0.25f;
        p.gain = 0.5f;
        const size_t before = PreviewCasts().size();
        SaveAndWait(p);
        const std::vector<SyncEvent> seen = PreviewCasts();
        ASSERT_EQ(seen.size(), before + 1);
        const SyncEvent& e = seen.back();
        EXPECT_FLOAT_EQ(e.duration, c.event);
        EXPECT_FLOAT_EQ(e.time, 0.25f) << "the recipe's sync offset places the event";
        EXPECT_FLOAT_EQ(e.syncOffset, 0.0f);
        EXPECT_FLOAT_EQ(e.gain, 0.5f);
        EXPECT_STREQ(e.presetName, c.name);
        const PreviewFile f = ReadPreview(recipes + "/" + c.name + "_preview.wav");
        ASSERT_TRUE(f.opened);
        EXPECT_GT(f.info.frames, 0);
        EXPECT_LE(f.info.frames, (sf_count_t)std::lround((c.event + 1.0f) * 48000.0f));
        EXPECT_LE(f.info.frames, 31 * 48000);
    }
}

TEST_F(RecipePreviewRun, AnOlderPreviewStaysUntilTheFinalRename)
{
    const std::string path = recipes + "/Door_preview.wav";
    ASSERT_TRUE(TestEnv::WriteBytes(path, "older preview"));
    g_previewAtCast = [](const SyncEvent&) {
        EXPECT_EQ(TestEnv::ReadBytes(GetPresetsDir() + "/Door_preview.wav"), "older preview");
    };
    SaveAndWait(Recipe("Door"));
    EXPECT_TRUE(ReadPreview(path).opened);
    EXPECT_EQ(TempFilesBelow(recipes), 0);

    // A rename that cannot replace what is there leaves it and no temporary.
    const std::string blocked = recipes + "/Gust_preview.wav";
    ASSERT_TRUE(TestEnv::WriteBytes(blocked + "/keep.txt", "mine"));
    g_previewAtCast = nullptr;
    SaveAndWait(Recipe("Gust"));
    EXPECT_EQ(PreviewCasts().size(), 2u) << "the render ran";
    EXPECT_EQ(TestEnv::ReadBytes(blocked + "/keep.txt"), "mine");
    EXPECT_EQ(TempFilesBelow(recipes), 0);
    EXPECT_TRUE(fs::exists(recipes + "/Gust.twrecipe"));
}

TEST_F(RecipePreviewRun, SavingWithoutAFolderOrWhileAScanRunsMakesNoPreview)
{
    // A scan running: the recipe is saved, nothing is cast or written.
    sfxLib.scanning = true;
    SaveAndWait(Recipe("Scanned"));
    sfxLib.scanning = false;
    EXPECT_TRUE(fs::exists(recipes + "/Scanned.twrecipe"));
    EXPECT_FALSE(fs::exists(recipes + "/Scanned_preview.wav"));
    EXPECT_TRUE(PreviewCasts().empty());
    EXPECT_FALSE(g_previewBaking.load());

    // A recipe file that cannot be written still gets its preview.
    ASSERT_TRUE(TestEnv::WriteBytes(recipes + "/Stuck.twrecipe/keep.txt", "mine"));
    EXPECT_FALSE(SaveEventPreset(Recipe("Stuck")));
    g_previewBakeThread.Join();
    EXPECT_TRUE(ReadPreview(recipes + "/Stuck_preview.wav").opened);

    // No content folder: nothing written, no thread started.
    const std::string home = TestEnv::Home();
    unsetenv("HOME");
    EXPECT_FALSE(SaveEventPreset(Recipe("Homeless")));
    EXPECT_FALSE(g_previewBakeThread.Joinable());
    setenv("HOME", home.c_str(), 1);
    EXPECT_EQ(PreviewCasts().size(), 1u);
    EXPECT_FALSE(fs::exists(recipes + "/Homeless.twrecipe"));
}

TEST_F(RecipePreviewRun, QuickSavesRenderOneAfterTheOther)
{
    // The second render starts only once the first one's file is in place.
    g_previewAtCast = [](const SyncEvent& e) {
        if (std::string(e.presetName) == "Second") {
            EXPECT_TRUE(fs::exists(GetPresetsDir() + "/First_preview.wav"));
        }
    };
    SaveEventPreset(Recipe("First"));
    SaveEventPreset(Recipe("Second"));
    // The second save waited for the first thread on this thread.
    EXPECT_TRUE(fs::exists(recipes + "/First_preview.wav"));
    g_previewBakeThread.Join();
    EXPECT_TRUE(ReadPreview(recipes + "/Second_preview.wav").opened);
    const std::vector<SyncEvent> seen = PreviewCasts();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_STREQ(seen[0].presetName, "First");
    EXPECT_STREQ(seen[1].presetName, "Second");
}

// Run under ThreadSanitizer too: the UI thread refreshes the recipes and
// keeps the library up each frame while the preview casts, a finished scan
// waits to land and another scan is asked for.
TEST_F(RecipePreviewRun, ScansWaitForTheCastWhileFramesGoOn)
{
    // A scan that ended but has not landed in the records yet.
    ScanSounds("Later", {{"Glass Break.wav", 440.0}});
    ASSERT_FALSE(sfxLib.scanning.load());
    const std::string asked = TestEnv::MakeScratchDir("asked") + "/Asked";
    fs::create_directories(asked);
    ASSERT_TRUE(WavFixture::Write(asked + "/Metal Hit.wav",
                                  WavFixture::FloatSpec(1, 48000, 4800, WavFixture::Sine(300.0, 48000.0))));
    ASSERT_TRUE(TestEnv::WriteBytes(recipes + "/Old_preview.wav.tmp", "left over"));

    WorkGate gate;
    g_previewGate = &gate;
    SaveEventPreset(Recipe("Wind"));
    gate.WaitEntered();

    sfxLib.StartScan(asked, true, -1, false);
    EXPECT_FALSE(sfxLib.scanning.load()) << "held back while the cast reads the library";
    EXPECT_EQ(sfxLib.heldScans.size(), 1u);
    for (int frame = 0; frame < 5; frame++) {
        RefreshEventPresets();
        sfxLib.PollPending(0.0);
        EXPECT_EQ(sfxLib.libraries.size(), 1u) << "nothing lands while the cast reads";
        EXPECT_FALSE(sfxLib.scanning.load());
    }
    EXPECT_TRUE(fs::exists(recipes + "/Old_preview.wav.tmp")) << "the tidy leaves temporaries while a preview renders";
    gate.Open();
    g_previewBakeThread.Join();
    EXPECT_TRUE(ReadPreview(recipes + "/Wind_preview.wav").opened);

    // The next frame lands the finished scan and starts the one asked for.
    sfxLib.PollPending(0.0);
    EXPECT_EQ(sfxLib.libraries.size(), 2u);
    EXPECT_TRUE(sfxLib.heldScans.empty());
    sfxLib.scanWorker.Join();
    sfxLib.PollPending(0.0);
    ASSERT_EQ(sfxLib.libraries.size(), 3u);
    EXPECT_EQ(sfxLib.libraries[2].name, "Asked");
    RefreshEventPresets();
    EXPECT_FALSE(fs::exists(recipes + "/Old_preview.wav.tmp"));

    // A scan under way when a preview starts: the preview casts nothing.
    static WorkGate s_scanGate;
    LibraryScan::g_fileProcessed = [](int32_t) { s_scanGate.Hold(); };
    sfxLib.StartScan(asked, true, -1, true);
    s_scanGate.WaitEntered();
    const size_t casts = PreviewCasts().size();
    SaveAndWait(Recipe("During"));
    EXPECT_EQ(PreviewCasts().size(), casts);
    EXPECT_FALSE(fs::exists(recipes + "/During_preview.wav"));
    s_scanGate.Open();
    sfxLib.scanWorker.Join();
    LibraryScan::g_fileProcessed = nullptr;
}

// Run under ThreadSanitizer too: a rename, relink or removal of a library
// asked for on the UI thread while the preview casts from the library waits
// until the cast lets the library go, then lands.
TEST_F(RecipePreviewRun, LibraryChangesWaitForACastingPreview)
{
    ScanSounds("Extra", {{"Door Creak.wav", 330.0}});
    sfxLib.PollPending(0.0);
    ASSERT_EQ(sfxLib.libraries.size(), 2u);
    const std::string moved = TestEnv::MakeScratchDir("moved") + "/Sounds";
    fs::copy(sfxLib.libraries[0].folder, moved, fs::copy_options::recursive);

    const struct {
        const char* what;
        std::function<void()> change;
        std::function<bool()> landed;
    } changes[] = {
        {"rename",
         [] {
             std::string message;
             sfxLib.RenameLibrary(0, "Renamed", message);
         },
         [] { return sfxLib.libraries[0].name == "Renamed"; }},
        {"relink", [&] { sfxLib.RelinkLibrary(0, moved, false); },
         [&] { return sfxLib.libraries[0].folder == moved; }},
        {"remove", [] { sfxLib.RemoveLibrary(1, false); }, [] { return sfxLib.libraries.size() == 1u; }},
    };
    int n = 0;
    for (const auto& c : changes) {
        SCOPED_TRACE(c.what);
        WorkGate gate;
        g_previewGate = &gate;
        const std::string name = "Gust " + std::to_string(++n);
        SaveEventPreset(Recipe(name.c_str()));
        gate.WaitEntered(); // the preview holds the library and is about to cast
        std::atomic<bool> done{false};
        std::thread uiThread([&] {
            c.change();
            done.store(true);
        });
        // Either the change waits for the cast, or it ran under it.
        while (sfxLib.castWaits.load() == 0 && !done.load())
            std::this_thread::yield();
        EXPECT_FALSE(done.load()) << "the change landed while the preview held the library";
        gate.Open();
        uiThread.join();
        g_previewBakeThread.Join();
        g_previewGate = nullptr;
        EXPECT_TRUE(c.landed());
        EXPECT_FALSE(sfxLib.HeldForCasting());
        EXPECT_TRUE(ReadPreview(recipes + "/" + name + "_preview.wav").opened);
    }
    // With no preview running a change does not wait.
    std::string message;
    EXPECT_TRUE(sfxLib.RenameLibrary(0, "Again", message));
    EXPECT_EQ(sfxLib.castWaits.load(), 0);
}

TEST_F(RecipePreviewRun, TheCleanExitJoinsARunningPreview)
{
    WorkGate gate;
    g_previewGate = &gate;
    SaveEventPreset(Recipe("Leaving"));
    gate.WaitEntered();
    std::thread exiting([] { PrepareCleanExit(); });
    gate.Open();
    exiting.join();
    EXPECT_FALSE(g_previewBakeThread.Joinable());
    EXPECT_TRUE(ReadPreview(recipes + "/Leaving_preview.wav").opened);
    const std::vector<std::string>& log = AppDelegate::CleanExitLog();
    const auto joined = std::find(log.begin(), log.end(), "recipe preview joined");
    ASSERT_NE(joined, log.end());
    EXPECT_LT(joined - log.begin(), std::find(log.begin(), log.end(), "library scan stopped") - log.begin());
}

} // namespace

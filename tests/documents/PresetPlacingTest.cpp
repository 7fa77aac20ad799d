/*
 * Places event and chain presets at the playhead of the global session and checks what that
 * changes. A test fills g_eventPresets or g_groupPresets, calls a placing function with an index
 * into that list, then reads eng.events, the selection in ui and the length of g_undoStack. The
 * fixture resets this shared state before and after a test, because the presets, the engine and
 * the flags outlive it. Name suggestion is tested on its own, from the selected events and a set
 * of names already taken.
 */
#include "documents/PresetPlacing.h"

#include "audio/cache/AudioMixerState.h"
#include "documents/EventPreset.h"
#include "library/LibraryState.h"
#include "model/Engine.h"
#include "model/UIState.h"
#include "model/Undo.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestSession.h"
#include "tests/support/WavFixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

struct PresetPlacingTest : ::testing::Test {
    void SetUp() override
    {
        ResetSessionForTest();
        g_eventPresets.clear();
        g_groupPresets.clear();
        // Expected event times count from here: a chain event with relTime 0.5 must land at 3.5,
        // and a plain recipe at 3.0.
        ui.playhead = 3.0f;
        ui.chainsImportAsGroup = true;
    }
    void TearDown() override
    {
        g_eventPresets.clear();
        g_groupPresets.clear();
        // The busy test ends with exportRunning still true; left set, it would make placing refuse
        // in whichever test runs next.
        ui.busyRunning = false;
        ui.exportRunning = false;
        ResetSessionForTest();
    }
};

EventPreset Recipe(const char* name, ShapeType shape)
{
    EventPreset r;
    CopyText(r.name, name);
    r.shape = shape;
    r.duration = 1.5f;
    // Differs from the 1.0 a placed recipe is expected to have, so a gain that leaked through
    // would show.
    r.gain = 0.7f;
    CopyText(r.keywords, "door slam");
    return r;
}

// Writes a mono sine file and returns its path. At 1000 frames per second the frame count is the
// length in milliseconds, so 0.75 s gives exactly 750 frames and the length read back has no
// rounding in it.
std::string ShortWav(const char* name, double seconds)
{
    WavFixture::Spec spec;
    spec.channels = 1;
    spec.rate = 1000;
    spec.frames = (int64_t)(seconds * spec.rate);
    spec.gen = WavFixture::Sine(50.0, spec.rate);
    return WavFixture::WriteChecked(TestEnv::MakeScratchDir("placing") + "/" + name, spec);
}

TEST_F(PresetPlacingTest, ARecipeLandsAtThePlayheadAsOneUndoStep)
{
    g_eventPresets = {Recipe("Door", ShapeType::Spot)};
    // Undo depth is compared with this starting value, so the test does not depend on what the
    // reset leaves on the stack.
    const size_t steps = g_undoStack.size();
    PlaceRecipeAtPlayhead(0);
    ASSERT_EQ(eng.events.size(), 1u);
    const SyncEvent& ev = eng.events[0];
    EXPECT_FLOAT_EQ(ev.time, 3.0f);
    EXPECT_FLOAT_EQ(ev.duration, 1.5f);
    EXPECT_FLOAT_EQ(ev.gain, 1.0f) << "a recipe's gain is not applied; only chains carry one";
    EXPECT_STREQ(ev.keywords, "door slam");
    EXPECT_STREQ(ev.presetName, "Door");
    EXPECT_EQ(ui.selectedEvents, std::set<int32_t>{0});
    EXPECT_EQ(g_undoStack.size(), steps + 1);

    // An index past the list, or negative, does nothing.
    PlaceRecipeAtPlayhead(1);
    PlaceRecipeAtPlayhead(-1);
    EXPECT_EQ(eng.events.size(), 1u);
    EXPECT_EQ(g_undoStack.size(), steps + 1);
}

TEST_F(PresetPlacingTest, AClipRecipeTakesItsResultLengthAndMovesThePlayPosition)
{
    EventPreset r = Recipe("Hit", ShapeType::Clip);
    const std::string wav = ShortWav("hit.wav", 0.75);
    CopyText(r.pinnedFile, wav.c_str());
    // Deliberately not the file's length: the placed event can get 0.75 s only by measuring the
    // pinned file.
    r.duration = 9.0f;
    g_eventPresets = {r};
    // Preset to a value that no seek to the playhead would produce, so the check below proves that
    // placing wrote it.
    mixer.pendingSeek = std::numeric_limits<int64_t>::lowest();
    PlaceRecipeAtPlayhead(0);
    ASSERT_EQ(eng.events.size(), 1u);
    EXPECT_TRUE(eng.events[0].locked);
    EXPECT_NEAR(eng.events[0].duration, 0.75f, 1e-4f);
    // The seek is in samples and goes to the start of the clip, not its end: 3 s at 48000 would be
    // 144000.
    EXPECT_EQ(mixer.pendingSeek.load(), (int64_t)(3.0 * mixer.sampleRate.load()));
}

TEST_F(PresetPlacingTest, ABedRecipeWithoutWeightsTakesThemFromTheLibraries)
{
    SFXLibrary lib;
    AudioFileInfo known;
    known.path = "/sfx/rain.wav";
    known.fileId = "00000000000000aa";
    known.weight = 1.7f; // clamped
    AudioFileInfo nan = known;
    // Same record under another path and id, with a weight that is not a number; placing must turn
    // that into 0 and not pass it on.
    nan.path = "/sfx/wind.wav";
    nan.fileId = "00000000000000bb";
    nan.weight = NAN;
    lib.files = {known, nan};
    lib.FilesChanged();
    sfxLib.libraries.push_back(lib);

    EventPreset bed = Recipe("Storm", ShapeType::Bed);
    // The three layers take three routes. The first has a path no library holds but a known id, so
    // 1.7 is found and clamped to 1. The second has no id and is found by path, giving 0 for its
    // NAN. The third matches neither way and gets -1.
    bed.pinnedFiles = {"/elsewhere/rain.wav", "/sfx/wind.wav", "/sfx/none.wav"};
    bed.pinnedFileIds = {"00000000000000aa", "", ""};
    EventPreset weighted = bed;
    CopyText(weighted.name, "Weighted");
    // One weight per pinned file is already present, so the library values are not consulted and
    // these arrive unchanged.
    weighted.bedLayerWeight = {0.2f, 0.3f, 0.4f};
    g_eventPresets = {bed, weighted};

    PlaceRecipeAtPlayhead(0);
    ASSERT_EQ(eng.events.size(), 1u);
    EXPECT_EQ(eng.events[0].bedLayerWeight, (std::vector<float>{1.0f, 0.0f, -1.0f}));
    EXPECT_TRUE(eng.events[0].locked);
    // The value is the index of the event just placed, here the first one.
    EXPECT_EQ(ui.pendingRecacheEvent, 0);

    PlaceRecipeAtPlayhead(1);
    ASSERT_EQ(eng.events.size(), 2u);
    EXPECT_EQ(eng.events[1].bedLayerWeight, (std::vector<float>{0.2f, 0.3f, 0.4f}));
    EXPECT_TRUE(eng.events[1].locked);
}

TEST_F(PresetPlacingTest, AChainPlacedThreeTimesMakesThreeGroups)
{
    GroupPreset chain;
    CopyText(chain.name, "X");
    GroupPresetEvent a;
    a.relTime = 0.5f;
    a.preset = Recipe("Spot", ShapeType::Spot);
    a.preset.pinnedFiles = {"/sfx/a.wav"}; // a Spot recipe's pins are dropped
    a.hero = true;
    GroupPresetEvent b;
    b.relTime = 2.0f;
    b.preset = Recipe("Clip", ShapeType::Clip);
    // The temporary string lives until the end of this statement, long enough for CopyText to take
    // its characters.
    CopyText(b.preset.pinnedFile, ShortWav("b.wav", 0.5).c_str());
    b.preset.clipWeight = 0.9f; // not taken
    b.preset.clipFadeIn = 0.05f;
    chain.events = {a, b};
    g_groupPresets = {chain};

    const size_t steps = g_undoStack.size();
    for (int i = 0; i < 3; i++)
        PlaceChainAtPlayhead(0);
    // A chain is one undo step however many events it holds: three placements add 3 steps but 6
    // events.
    EXPECT_EQ(g_undoStack.size(), steps + 3);
    ASSERT_EQ(eng.events.size(), 6u);
    // The first placement keeps the chain's name; later ones count up from 2 because the earlier
    // groups still exist.
    const char* groups[3] = {"X", "X 2", "X 3"};
    for (int i = 0; i < 3; i++) {
        // Events are appended in chain order, two per placement, so placement i owns indices 2i
        // and 2i + 1.
        const SyncEvent& spot = eng.events[(size_t)i * 2];
        const SyncEvent& clip = eng.events[(size_t)i * 2 + 1];
        EXPECT_STREQ(spot.folder, groups[i]);
        EXPECT_STREQ(clip.folder, groups[i]);
        EXPECT_TRUE(ui.linkedGroups.count(groups[i]));
        EXPECT_FLOAT_EQ(spot.time, 3.5f);
        EXPECT_FLOAT_EQ(clip.time, 5.0f);
        EXPECT_TRUE(spot.hero);
        EXPECT_TRUE(spot.pinnedFiles.empty());
        EXPECT_FALSE(spot.locked);
        EXPECT_TRUE(clip.locked);
        EXPECT_TRUE(clip.pinned);
        EXPECT_FLOAT_EQ(clip.clipWeight, SyncEvent().clipWeight);
        EXPECT_FLOAT_EQ(clip.clipFadeIn, 0.05f);
        EXPECT_NEAR(clip.duration, 0.5f, 1e-4f);
    }
    // Each placement replaces the selection, so just the last pair stays selected, with its first
    // event as the anchor.
    EXPECT_EQ(ui.selectedEvents, (std::set<int32_t>{4, 5}));
    EXPECT_EQ(ui.selectionAnchor, 4);
}

TEST_F(PresetPlacingTest, NothingChangesWhileBusyOrExporting)
{
    g_eventPresets = {Recipe("Door", ShapeType::Spot)};
    GroupPreset chain;
    CopyText(chain.name, "X");
    // One default event, so that the chain has something to place and an unchanged session is due
    // to the refusal.
    chain.events.resize(1);
    g_groupPresets = {chain};
    const struct {
        bool busy, exporting;
        const char* text;
    } cases[] = {
        {true, false, "Busy - try again in a moment"},
        {false, true, "Export in progress - edits wait until it finishes"},
    };
    for (const auto& c : cases) {
        ui.busyRunning = c.busy;
        ui.exportRunning = c.exporting;
        for (int chainCase = 0; chainCase < 2; chainCase++) {
            // Cleared before each call, so the message must come from this call and not from the
            // previous round.
            ui.statusText.clear();
            const size_t steps = g_undoStack.size();
            if (chainCase)
                PlaceChainAtPlayhead(0);
            else
                PlaceRecipeAtPlayhead(0);
            EXPECT_EQ(ui.statusText, c.text);
            EXPECT_TRUE(eng.events.empty());
            EXPECT_EQ(g_undoStack.size(), steps);
        }
        // A chain index past the list is ignored before the busy test.
        ui.statusText.clear();
        PlaceChainAtPlayhead(5);
        EXPECT_TRUE(ui.statusText.empty());
    }
}

TEST_F(PresetPlacingTest, SuggestedGroupNamesComeFromTheSelectionsTokens)
{
    EXPECT_EQ(SuggestGroupName({}, {}), "Group");
    EXPECT_EQ(SuggestGroupName({}, {"Group"}), "Group 2");
    // The suffix is the first free number, not a repeated one: with "Group" and "Group 2" taken
    // the result is "Group 3".
    EXPECT_EQ(SuggestGroupName({}, {"Group", "Group 2"}), "Group 3");

    eng.events.resize(1);
    CopyText(eng.events[0].keywords, "door metal creak");
    ui.selectedEvents = {0};
    const std::string name = SuggestGroupName({}, {});
    EXPECT_EQ(name, "Door Metal Creak");
    // Names built from keywords go through the same numbering as the fallback name.
    EXPECT_EQ(SuggestGroupName({}, {name}), name + " 2");
}

} // namespace

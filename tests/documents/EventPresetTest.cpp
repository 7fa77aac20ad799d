/*
 * Checks how a recipe is taken from an event, applied to another event and saved as a file, and
 * which fields cross over in each direction. The copying tests give the two sides different
 * values, so a field that fails to travel, or travels when it should stay, shows up. The saving
 * tests point g_presetsDirOverride at a scratch folder and save through SaveThenJoin, because a
 * save leaves work on g_previewBakeThread. That override, the known-file table and HOME belong to
 * the whole process, so they have to be put back before the next test runs.
 */
#include "documents/EventPreset.h"

#include "documents/PresetPlacing.h"
#include "documents/presets/PresetFolders.h"
#include "documents/presets/RecipePreview.h"
#include "model/FileResolver.h"
#include "model/KnownLocations.h"
#include "tests/documents/DocFixtures.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestSession.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// A recipe whose every field differs from the event fixture's.
EventPreset EventPresetTestRecipe(ShapeType shape)
{
    // The pins and the clip fields are left at their defaults. Tests that need them set them on
    // the returned copy.
    EventPreset p;
    CopyText(p.name, "Crash");
    CopyText(p.keywords, "glass crash");
    p.shape = shape;
    p.intensityMode = IntensityMode::EmptyFill;
    p.duration = 4.0f;
    p.syncOffset = 1.5f;
    p.spread = 0.9f;
    p.weightCenter = 0.1f;
    p.intensityScale = 1.4f;
    p.weightOffset = -0.2f;
    p.weightAny = false;
    p.alloyMorph = 0.3f;
    p.pitchVariation = 0.6f;
    p.reverbSend = 0.8f;
    p.gain = 0.25f;
    p.fillLayers = 9;
    p.scatterDensity = 300.0f;
    p.scatterThrow = 0.2f;
    p.scatterBounce = 0.6f;
    p.scatterFloat = 0.3f;
    p.scatterSwarmFloat = 0.4f;
    p.scatterWidth = 0.1f;
    p.scatterLength = 3.0f;
    p.scatterVoice = 1;
    p.scatterSounds = 7;
    p.scatterRhythm = 0.9f;
    p.scatterLife = 0.2f;
    p.scatterSpeed = 0.95f;
    p.scatterAttack = 2;
    p.groupOverride = 5;
    p.fmtOverride = 0;
    CopyText(p.libFilter, "Glass");
    // Two different constants, so a copy that swapped weight and intensity would fail the
    // comparisons.
    p.weight.fill(0.9f);
    p.intensity.fill(0.1f);
    return p;
}

// A save starts the preview render, which reads the recipes folder and
// HOME: the test changes neither before the render has ended.
bool SaveThenJoin(const EventPreset& p)
{
    // The result is kept across the join, which runs after a failed save as well. Callers may
    // therefore change the folder or HOME right after either outcome.
    const bool saved = SaveEventPreset(p);
    g_previewBakeThread.Join();
    return saved;
}

// Forgets the known files before and after each test, so a location recorded by one test cannot
// satisfy a lookup in another.
struct EventPresetTest : ::testing::Test {
    void SetUp() override { ForgetKnownFilesForTest(); }
    void TearDown() override
    {
        // Cleared here and not at the end of the test bodies, because a failed ASSERT returns
        // early and would leave the override pointing at that test's folder.
        g_presetsDirOverride.clear();
        ForgetKnownFilesForTest();
    }
};

TEST_F(EventPresetTest, ARecipeTakesTheEventsSettingsAndNothingElse)
{
    SyncEvent e = DocFixtures::RichEvent();
    // Two entries in each list, so the comparisons further down are not between empty lists.
    e.bedLayerLoop = {1, 0};
    e.bedLayerWeight = {0.2f, 0.3f};
    e.clipWeight = 0.4f; // not a clip: stays with the event
    const EventPreset p = PresetFromEvent(e);
    EXPECT_STREQ(p.name, "") << "the caller names it";
    EXPECT_FLOAT_EQ(p.gain, 1.0f) << "an event's gain is its own";
    EXPECT_TRUE(p.sourcePath.empty());
    EXPECT_STREQ(p.keywords, e.keywords);
    EXPECT_EQ(p.shape, e.shape);
    EXPECT_EQ(p.intensityMode, e.intensityMode);
    EXPECT_FLOAT_EQ(p.duration, e.duration);
    EXPECT_FLOAT_EQ(p.syncOffset, e.syncOffset);
    EXPECT_FLOAT_EQ(p.spread, e.spread);
    EXPECT_FLOAT_EQ(p.weightCenter, e.weightCenter);
    EXPECT_FLOAT_EQ(p.intensityScale, e.intensityScale);
    EXPECT_FLOAT_EQ(p.weightOffset, e.weightOffset);
    EXPECT_EQ(p.weightAny, e.weightAny);
    EXPECT_FLOAT_EQ(p.alloyMorph, e.alloyMorph);
    EXPECT_FLOAT_EQ(p.pitchVariation, e.pitchVariation);
    EXPECT_FLOAT_EQ(p.reverbSend, e.reverbSend);
    EXPECT_EQ(p.fillLayers, e.fillLayers);
    EXPECT_EQ(p.groupOverride, e.groupOverride);
    EXPECT_EQ(p.fmtOverride, e.fmtOverride);
    EXPECT_STREQ(p.libFilter, e.libFilter);
    EXPECT_EQ(p.pinnedFiles, e.pinnedFiles);
    EXPECT_EQ(p.pinnedFileIds, e.pinnedFileIds);
    EXPECT_EQ(p.bedLayerLoop, e.bedLayerLoop);
    EXPECT_EQ(p.bedLayerWeight, e.bedLayerWeight);
    EXPECT_EQ(p.weight, e.weight);
    EXPECT_EQ(p.intensity, e.intensity);
    // The event carries 0.4, but its shape is not Clip, so the recipe keeps -1, the value that
    // stands for no clip weight.
    EXPECT_FLOAT_EQ(p.clipWeight, -1.0f);

    // The clip settings travel only with a clip file.
    const struct {
        const char* file;
        bool travels;
    } clips[] = {{"/sfx/door.wav", true}, {"", false}};
    for (const auto& c : clips) {
        SCOPED_TRACE(c.file);
        // Starts from e, so clipWeight is already 0.4 here. The expectation on r.clipWeight below
        // relies on it.
        SyncEvent clip = e;
        clip.shape = ShapeType::Clip;
        CopyText(clip.pinnedFile, c.file);
        clip.pinnedFileId = "00000000000000c7";
        clip.clipSourceOffset = 1.0f;
        clip.clipFadeIn = 0.2f;
        clip.clipPitchRate = 1.5f;
        clip.clipReverse = true;
        const EventPreset r = PresetFromEvent(clip);
        EXPECT_STREQ(r.pinnedFile, c.file);
        // Without a file the id is dropped too, although the event still has one; a recipe never
        // ends up with an id and no path here.
        EXPECT_EQ(r.pinnedFileId, c.travels ? "00000000000000c7" : "");
        EXPECT_FLOAT_EQ(r.clipSourceOffset, c.travels ? 1.0f : 0.0f);
        // The fallbacks are not all zero: the offset goes back to 0, the fade to -1 and the pitch
        // rate to 1.
        EXPECT_FLOAT_EQ(r.clipFadeIn, c.travels ? 0.2f : -1.0f);
        EXPECT_FLOAT_EQ(r.clipPitchRate, c.travels ? 1.5f : 1.0f);
        EXPECT_EQ(r.clipReverse, c.travels);
        EXPECT_FLOAT_EQ(r.clipWeight, c.travels ? 0.4f : -1.0f);
    }
}

TEST_F(EventPresetTest, ApplyingARecipeLeavesTheEventsOwnSettings)
{
    const SyncEvent before = DocFixtures::RichEvent();
    SyncEvent e = before;
    // These are given values of their own, so that a recipe resetting them would be noticed as
    // well as one overwriting them.
    e.alloy = true;
    e.alloyShapeFile = "/sfx/shape.wav";
    e.alloyShapeId = "00000000000000a9";
    e.alloyShapeOffset = 0.5f;
    e.scatterSeed = 99;
    e.bounceSource.resize(2);
    // The snapshot is taken after the edits above and before the recipe is applied; the table of
    // kept fields compares against it.
    const SyncEvent own = e;
    const EventPreset p = EventPresetTestRecipe(ShapeType::Fill);
    ApplyPresetToEvent(e, p);

    // What travels.
    EXPECT_STREQ(e.presetName, "Crash");
    EXPECT_STREQ(e.keywords, "glass crash");
    EXPECT_EQ(e.shape, ShapeType::Fill);
    EXPECT_EQ(e.intensityMode, IntensityMode::EmptyFill);
    EXPECT_FLOAT_EQ(e.duration, 4.0f);
    EXPECT_FLOAT_EQ(e.syncOffset, 1.5f);
    EXPECT_FLOAT_EQ(e.spread, 0.9f);
    EXPECT_FLOAT_EQ(e.weightCenter, 0.1f);
    EXPECT_FLOAT_EQ(e.intensityScale, 1.4f);
    EXPECT_FLOAT_EQ(e.weightOffset, -0.2f);
    EXPECT_FALSE(e.weightAny);
    EXPECT_FLOAT_EQ(e.alloyMorph, 0.3f);
    EXPECT_FLOAT_EQ(e.pitchVariation, 0.6f);
    EXPECT_FLOAT_EQ(e.reverbSend, 0.8f);
    EXPECT_EQ(e.fillLayers, 9);
    EXPECT_FLOAT_EQ(e.scatterDensity, 300.0f);
    EXPECT_FLOAT_EQ(e.scatterSwarmFloat, 0.4f);
    EXPECT_EQ(e.scatterVoice, 1);
    EXPECT_EQ(e.scatterSounds, 7);
    EXPECT_EQ(e.scatterAttack, 2);
    EXPECT_EQ(e.groupOverride, 5);
    EXPECT_EQ(e.fmtOverride, 0);
    EXPECT_STREQ(e.libFilter, "Glass");
    EXPECT_EQ(e.weight, p.weight);
    EXPECT_EQ(e.intensity, p.intensity);
    EXPECT_TRUE(e.pinnedFiles.empty()) << "a recipe without pins clears the event's";
    EXPECT_TRUE(e.pinnedFileIds.empty());
    // RichEvent's pins are gone at this point, and the pinned flag has to follow the emptied list.
    EXPECT_FALSE(e.pinned);
    EXPECT_FALSE(e.locked) << "a recipe of another shape than Clip unlocks";

    // What stays with the event.
    const struct {
        const char* field;
        std::function<bool(const SyncEvent&)> same;
    } stays[] = {
        {"time", [&](const SyncEvent& x) { return x.time == own.time; }},
        {"gain", [&](const SyncEvent& x) { return x.gain == own.gain; }},
        {"muted", [&](const SyncEvent& x) { return x.muted == own.muted; }},
        {"hero", [&](const SyncEvent& x) { return x.hero == own.hero; }},
        {"alloy", [&](const SyncEvent& x) {
             // alloy is tested directly, since it was set to true before the snapshot.
             return x.alloy && x.alloyShapeFile == own.alloyShapeFile && x.alloyShapeId == own.alloyShapeId &&
                    x.alloyShapeOffset == own.alloyShapeOffset;
         }},
        {"seeds", [&](const SyncEvent& x) {
             return x.lastAlloySeed == own.lastAlloySeed && x.scatterSeed == own.scatterSeed;
         }},
        {"scaleTuneOverride", [&](const SyncEvent& x) { return x.scaleTuneOverride == own.scaleTuneOverride; }},
        {"panner", [&](const SyncEvent& x) {
             return x.panManual == own.panManual && x.panX == own.panX && x.panY == own.panY && x.panZ == own.panZ;
         }},
        {"eq", [&](const SyncEvent& x) { return x.eq == own.eq && x.eq.bypass == own.eq.bypass; }},
        {"scene link", [&](const SyncEvent& x) {
             return x.sceneLink == own.sceneLink && x.sceneCrossfade == own.sceneCrossfade && x.sceneFill == own.sceneFill;
         }},
        {"userShapeIdx", [&](const SyncEvent& x) { return x.userShapeIdx == own.userShapeIdx; }},
        {"exactLayers", [&](const SyncEvent& x) { return x.exactLayers == own.exactLayers; }},
        {"folder", [&](const SyncEvent& x) { return std::string(x.folder) == own.folder; }},
        {"trace gain", [&](const SyncEvent& x) { return x.hasTraceGain == own.hasTraceGain && x.traceGain == own.traceGain; }},
        {"bounce source", [&](const SyncEvent& x) { return x.bounceSource.size() == own.bounceSource.size(); }},
        {"conform marks", [&](const SyncEvent& x) {
             return x.conformFlags == own.conformFlags && x.conformSig == own.conformSig;
         }},
    };
    // EXPECT keeps the loop going, so one run reports every group that changed.
    for (const auto& s : stays)
        EXPECT_TRUE(s.same(e)) << s.field;
    (void)before;
}

TEST_F(EventPresetTest, ClipRecipesLockAndBringTheirClipSettings)
{
    const std::string dir = TestEnv::MakeScratchDir("apply");
    const std::string wav = dir + "/wind.wav";
    // The file has to exist with some content, because the ids further down are acquired from it.
    ASSERT_TRUE(TestEnv::WriteBytes(wav, std::string(700, 'w')));

    // A Clip recipe without a file keeps the event's file but takes the rest.
    SyncEvent e;
    e.shape = ShapeType::Clip;
    CopyText(e.pinnedFile, "/sfx/own.wav");
    e.pinnedFileId = "00000000000000e9";
    EventPreset clip = EventPresetTestRecipe(ShapeType::Clip);
    clip.clipSourceOffset = 0.5f;
    clip.clipSourceDuration = 2.0f;
    clip.clipFadeIn = 0.1f;
    clip.clipFadeOut = 0.2f;
    clip.clipPitchRate = 0.5f;
    clip.clipReverse = true;
    clip.clipWeight = 0.6f;
    // The recipe has no pinnedFile, so the event's path and id must survive as a pair while the
    // lock, the pin and the clip settings are still applied.
    ApplyPresetToEvent(e, clip);
    EXPECT_STREQ(e.pinnedFile, "/sfx/own.wav");
    EXPECT_EQ(e.pinnedFileId, "00000000000000e9");
    EXPECT_TRUE(e.locked);
    EXPECT_TRUE(e.pinned);
    EXPECT_FLOAT_EQ(e.clipSourceOffset, 0.5f);
    EXPECT_FLOAT_EQ(e.clipSourceDuration, 2.0f);
    EXPECT_FLOAT_EQ(e.clipFadeIn, 0.1f);
    EXPECT_FLOAT_EQ(e.clipFadeOut, 0.2f);
    EXPECT_FLOAT_EQ(e.clipPitchRate, 0.5f);
    EXPECT_TRUE(e.clipReverse);
    EXPECT_FLOAT_EQ(e.clipWeight, 0.6f);

    // With a file, the file travels; a Spot recipe then unlocks.
    CopyText(clip.pinnedFile, wav.c_str());
    // Acquired from the real file, so that the Bed case below can expect the same id for the same
    // path.
    clip.pinnedFileId = GetFileResolver().Acquire(wav).id;
    ApplyPresetToEvent(e, clip);
    EXPECT_STREQ(e.pinnedFile, wav.c_str());
    EXPECT_EQ(e.pinnedFileId, clip.pinnedFileId);
    // Applied to the same event, so the lock and the pin set by the Clip recipe are what has to be
    // cleared.
    ApplyPresetToEvent(e, EventPresetTestRecipe(ShapeType::Spot));
    EXPECT_FALSE(e.locked);
    EXPECT_FALSE(e.pinned);

    // Pins without ids get theirs from the files that can be read.
    EventPreset bed = EventPresetTestRecipe(ShapeType::Bed);
    // One readable file and one that does not exist, with pinnedFileIds left empty. The ids must
    // stay parallel to the paths: the missing file gets an empty id at index 1 and is not skipped.
    bed.pinnedFiles = {wav, dir + "/gone.wav"};
    ApplyPresetToEvent(e, bed);
    ASSERT_EQ(e.pinnedFileIds.size(), 2u);
    EXPECT_EQ(e.pinnedFileIds[0], clip.pinnedFileId);
    EXPECT_TRUE(e.pinnedFileIds[1].empty());
    EXPECT_TRUE(e.pinned);
}

TEST_F(EventPresetTest, SavedNamesKeepOnlyTheSafeCharacters)
{
    const std::string dir = TestEnv::MakeScratchDir("Recipes");
    g_presetsDirOverride = dir;
    // Unsafe characters are dropped, not replaced: "Door/Slam: big!" loses the slash, the colon
    // and the exclamation mark and becomes "DoorSlam big". Spaces and inner underscores stay,
    // while the leading dash of "-rf _x" goes. A name with nothing left falls back to "recipe".
    const struct {
        const char* name;
        const char* file;
    } cases[] = {
        {"Door/Slam: big!", "DoorSlam big.twrecipe"},
        {"?!.,", "recipe.twrecipe"},
        {"", "recipe.twrecipe"},
        // Cyrillic only: the letters stay.
        {"\xd0\x92\xd0\xb5\xd1\x82\xd0\xb5\xd1\x80", "\xd0\x92\xd0\xb5\xd1\x82\xd0\xb5\xd1\x80.twrecipe"},
        {"Caf\xc3\xa9 Noir", "Caf\xc3\xa9 Noir.twrecipe"},
        {"../../up", "up.twrecipe"},
        {"-rf _x", "rf _x.twrecipe"},
        {"--", "recipe.twrecipe"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the folder itself, so each save has to create it again, and the entry count
        // below covers this case alone.
        fs::remove_all(dir);
        EventPreset p;
        CopyText(p.name, c.name);
        EXPECT_TRUE(SaveThenJoin(p));
        ASSERT_TRUE(fs::exists(dir + "/" + c.file));
        // Counted after the join, so a leftover temporary would show as a second entry.
        EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
        // The cleaning affects the file name only. The text inside must give back the full name,
        // "Door/Slam: big!" included.
        const EventPreset back = ParseEventPresetText(ReadPresetText(dir + "/" + c.file), "", nullptr, nullptr);
        EXPECT_STREQ(back.name, c.name);
        // p has no sourcePath, so the preview path is built from the presets folder.
        EXPECT_EQ(GetRecipePreviewPath(p), dir + "/" + PresetSafeName(c.name) + "_preview.wav");
    }
    // A recipe read from another folder previews beside its file.
    EventPreset there;
    // The preview takes its name from the recipe and not from the recipe's file: Wind.twrecipe
    // holding "Wind, gusty" gives "Wind gusty_preview.wav".
    CopyText(there.name, "Wind, gusty");
    there.sourcePath = "/shared/team/Wind.twrecipe";
    EXPECT_EQ(GetRecipePreviewPath(there), "/shared/team/Wind gusty_preview.wav");
}

TEST_F(EventPresetTest, SavingRecordsThePinsAndFailsQuietly)
{
    const std::string dir = TestEnv::MakeScratchDir("Recipes");
    const std::string wav = TestEnv::MakeScratchDir("audio") + "/hit.wav";
    ASSERT_TRUE(TestEnv::WriteBytes(wav, std::string(1500, 'h')));
    EventPreset p = EventPresetTestRecipe(ShapeType::Clip);
    CopyText(p.pinnedFile, wav.c_str());
    p.pinnedFileId = GetFileResolver().Acquire(wav).id;
    g_presetsDirOverride = dir;
    // Erased so that the entry found after the save can only have been put there by the save.
    KnownLocations().erase(p.pinnedFileId);
    ASSERT_TRUE(SaveThenJoin(p));
    ASSERT_TRUE(KnownLocations().count(p.pinnedFileId));
    EXPECT_EQ(KnownLocations()[p.pinnedFileId].path, wav);

    // The folder is a file: nothing is written, nothing crashes.
    const std::string blocked = dir + "/blocked";
    // A regular file where the folder should be makes it impossible to create the recipe inside
    // it.
    ASSERT_TRUE(TestEnv::WriteBytes(blocked, "x"));
    g_presetsDirOverride = blocked;
    EXPECT_FALSE(SaveThenJoin(p));
    EXPECT_EQ(TestEnv::ReadBytes(blocked), "x");

    // No user content folder: nothing at all.
    g_presetsDirOverride.clear();
    // The override has to be empty first, or GetPresetsDir would not depend on HOME.
    const char* home = std::getenv("HOME");
    // Copied into a string, because the pointer from getenv may no longer be valid once the
    // environment changes.
    const std::string savedHome = home ? home : "";
    unsetenv("HOME");
    // Only EXPECT is used until HOME is set again; an ASSERT would return and leave the later
    // tests without it.
    EXPECT_EQ(GetPresetsDir(), "");
    EXPECT_FALSE(SaveThenJoin(p));
    EXPECT_EQ(GetRecipePreviewPath(p), "");
    setenv("HOME", savedHome.c_str(), 1);
}

} // namespace

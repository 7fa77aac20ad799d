// The Recipes button and popup: name suggestion, apply, save and delete,
// with the recipe files in the test's own Recipes folder.
#include "tests/support/ImGuiHarness.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestSession.h"
#include "tests/support/WavFixture.h"

#include "documents/EventPreset.h"
#include "documents/PresetPlacing.h"
#include "documents/presets/PresetFolders.h"
#include "documents/presets/RecipePreview.h"
#include "model/Engine.h"
#include "model/UIState.h"
#include "model/Undo.h"
#include "ui/inspector/EventsTab.h"
#include "ui/inspector/RecipesPanel.h"

#include "tests/ui/inspector/InspectorLayout.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Recipes are saved and listed through the real folder store, kept in the
// test's own Recipes folder.
bool RecipeStoreSave(const EventPreset& recipe) { return SaveEventPreset(recipe); }

// Shared set-up for the popup tests. Before a test the recipe folder is redirected to a scratch
// path and emptied, and the session and recipe list are reset, so a recipe can't carry over from
// one test to the next. The tests find buttons and rows through g_recipesPanelFrame, which
// reflects the last frame drawn, so a Draw has to come before its positions or flags are read.
struct RecipesPanelTest : ::testing::Test {
    ImGuiHarness h{ImVec2(1280, 800)};
    UILayout layout;

    void SetUp() override
    {
        ResetSessionForTest();
        ResetInspectorDrags();
        layout = InspectorTestLayout();
        // The override has to be in place before remove_all, because the next line deletes
        // whatever folder GetPresetsDir returns at that moment.
        g_presetsDirOverride = TestEnv::MakeScratchDir("recipes") + "/Recipes";
        std::filesystem::remove_all(GetPresetsDir());
        RefreshEventPresets();
    }
    void TearDown() override
    {
        // A save's preview render reads the folder until it ends.
        g_previewBakeThread.Join();
        g_presetsDirOverride.clear();
        g_eventPresets.clear();
        ResetSessionForTest();
    }
    // Returns the new event's index, which the recipe functions take as their handle. The event
    // lasts 1 s, a length the clip test relies on being replaced.
    int Add(ShapeType shape, float time = 4.0f)
    {
        SyncEvent ev;
        ev.shape = shape;
        ev.time = time;
        ev.duration = 1.0f;
        eng.events.push_back(ev);
        return (int)eng.events.size() - 1;
    }
    void Select(int i)
    {
        ui.selectedEvents = {i};
        ui.selectionAnchor = i;
    }
    void Draw()
    {
        h.Frame([&] { DrawEventsTab(ImGui::GetWindowDrawList(), layout); });
    }
    // Move, press and release get a frame each: ImGui works out hovering while it draws, and a
    // button normally fires on a release that follows a press seen in an earlier frame.
    void ClickAt(ImVec2 p)
    {
        h.MoveMouse(p.x, p.y);
        Draw();
        h.MouseDown(0);
        Draw();
        h.MouseUp(0);
        Draw();
    }
    // The first Draw fills in the button's position and the size bs, and half of bs in both
    // directions lands inside the button. The last Draw gives the popup a frame of its own after
    // the click.
    void OpenPopup()
    {
        Draw();
        const float bs = g_inspectorFrame.metrics.bs;
        ClickAt(ImVec2(g_recipesPanelFrame.buttonMin.x + 0.5f * bs, g_recipesPanelFrame.buttonMin.y + 0.5f * bs));
        Draw();
    }
    static EventPreset Recipe(const char* name, ShapeType shape)
    {
        EventPreset r;
        // snprintf cuts a long name to the size of the fixed buffer and still ends it with a zero.
        std::snprintf(r.name, sizeof(r.name), "%s", name);
        r.shape = shape;
        return r;
    }
    static const SyncEvent& Ev(int i) { return eng.events.View()[(size_t)i]; }
};

TEST(RecipeNames, UniqueNameCountsPastTakenOnes)
{
    std::vector<EventPreset> recipes(2);
    std::snprintf(recipes[0].name, sizeof(recipes[0].name), "X");
    std::snprintf(recipes[1].name, sizeof(recipes[1].name), "X 2");
    EXPECT_EQ(UniqueRecipeName("X", recipes), "X 3");
    EXPECT_EQ(UniqueRecipeName("x", recipes), "x") << "case-sensitive";
    EXPECT_EQ(UniqueRecipeName("Y", recipes), "Y");
}

TEST_F(RecipesPanelTest, SuggestionFallsBackToTheShapeNameAndOpeningFillsTheField)
{
    const int ei = Add(ShapeType::Scatter);
    Select(ei);
    ASSERT_EQ(SuggestRecipeName(ei), "Scatter");
    RecipeStoreSave(Recipe("Scatter", ShapeType::Scatter));
    // Reloads the list from the folder, so that the name just saved counts as taken when the popup
    // picks its suggestion.
    RefreshEventPresets();
    OpenPopup();
    EXPECT_TRUE(g_recipesPanelFrame.popupOpen);
    EXPECT_STREQ(g_presetSaveName, "Scatter 2");
}

TEST_F(RecipesPanelTest, ApplyKeepsTimeLocksABedAndIsRefusedWhileBusy)
{
    g_eventPresets = {Recipe("Room", ShapeType::Bed), Recipe("Hit", ShapeType::Spot)};
    const int ei = Add(ShapeType::Fill, 4.0f);
    ASSERT_TRUE(ApplyRecipeToEvent(ei, 0));
    EXPECT_FLOAT_EQ(Ev(ei).time, 4.0f);
    EXPECT_EQ(Ev(ei).shape, ShapeType::Bed);
    EXPECT_TRUE(Ev(ei).locked);
    EXPECT_STREQ(Ev(ei).presetName, "Room");
    EXPECT_EQ(g_undoStack.size(), 1u);

    // Busy refuses the second recipe outright: the event keeps the Bed shape and the undo stack
    // stays at the one step made by the first apply.
    ui.busyRunning = true;
    EXPECT_FALSE(ApplyRecipeToEvent(ei, 1));
    ui.busyRunning = false;
    EXPECT_EQ(Ev(ei).shape, ShapeType::Bed);
    EXPECT_EQ(g_undoStack.size(), 1u);
}

TEST_F(RecipesPanelTest, ARefusedRowClickStillClosesThePopup)
{
    g_eventPresets = {Recipe("Hit", ShapeType::Spot)};
    Select(Add(ShapeType::Fill));
    OpenPopup();
    ASSERT_TRUE(g_recipesPanelFrame.popupOpen);
    // Busy is set after the popup has opened, so the click does reach the row and it is the apply
    // that is refused.
    ui.busyRunning = true;
    ClickAt(g_recipesPanelFrame.firstRowCentre);
    ui.busyRunning = false;
    Draw();
    EXPECT_FALSE(g_recipesPanelFrame.popupOpen);
    EXPECT_EQ(Ev(0).shape, ShapeType::Fill);
}

TEST_F(RecipesPanelTest, AClipRecipeRecastsTheClipAtOnce)
{
    const std::string dir = TestEnv::MakeScratchDir("recipeclip");
    WavFixture::Spec sp;
    // 96,000 frames at 48 kHz make 2 s. A block longer than 1.5 s therefore shows that the clip's
    // own length was used and not the 1 s the event began with.
    sp.frames = 2 * 48000;
    sp.gen = WavFixture::Sine(440, 48000);
    const std::string wav = WavFixture::WriteChecked(dir + "/door.wav", sp);
    EventPreset r = Recipe("Door", ShapeType::Clip);
    std::snprintf(r.pinnedFile, sizeof(r.pinnedFile), "%s", wav.c_str());
    g_eventPresets = {r};
    const int ei = Add(ShapeType::Spot, 3.0f);
    ASSERT_TRUE(ApplyRecipeToEvent(ei, 0));
    int owned = 0;
    float duration = 0.0f;
    // Counts the event's blocks but takes the duration from the first: owned++ == 0 holds at the
    // first match alone, and && leaves the count untouched for blocks of other events.
    for (const ResultBlock& b : eng.results.View())
        if (b.eventIdx == ei && owned++ == 0)
            duration = b.duration;
    EXPECT_EQ(owned, 1);
    EXPECT_GT(duration, 1.5f);
    EXPECT_FLOAT_EQ(Ev(ei).duration, duration);
    EXPECT_FLOAT_EQ(Ev(ei).time, 3.0f);
}

TEST_F(RecipesPanelTest, SavingNamesTheEventAndAnEmptyNameSavesNothing)
{
    const int ei = Add(ShapeType::Spot);
    EXPECT_FALSE(SaveRecipeFromEvent(ei, ""));
    EXPECT_TRUE(g_eventPresets.empty());
    EXPECT_TRUE(SaveRecipeFromEvent(ei, "Whoosh"));
    ASSERT_EQ(g_eventPresets.size(), 1u);
    EXPECT_STREQ(g_eventPresets[0].name, "Whoosh");
    EXPECT_STREQ(Ev(ei).presetName, "Whoosh");
    // Saving writes the recipe's name into the event, yet it adds no undo step.
    EXPECT_TRUE(g_undoStack.empty());

    // Through the popup: an empty field only closes it.
    Select(ei);
    OpenPopup();
    // Opening the popup fills the field with a suggestion, so it has to be emptied after OpenPopup
    // and not before.
    g_presetSaveName[0] = 0;
    ClickAt(g_recipesPanelFrame.saveCentre);
    Draw();
    EXPECT_FALSE(g_recipesPanelFrame.popupOpen);
    EXPECT_EQ(g_eventPresets.size(), 1u);
}

TEST_F(RecipesPanelTest, DeletingTheLastRecipeLeavesEditModeAndShowsTheEmptyText)
{
    const int ei = Add(ShapeType::Spot);
    ASSERT_TRUE(SaveRecipeFromEvent(ei, "Only"));
    // Copied now, because the entry holding the path is gone from the list after the delete.
    const std::string file = g_eventPresets[0].sourcePath;
    Select(ei);
    OpenPopup();
    ClickAt(g_recipesPanelFrame.editCentre);
    ASSERT_TRUE(g_recipesPanelFrame.editMode);
    // In edit mode a click on a row deletes its recipe instead of applying it.
    ClickAt(g_recipesPanelFrame.firstRowCentre);
    Draw();
    EXPECT_TRUE(g_recipesPanelFrame.popupOpen) << "edit rows keep the popup open";
    EXPECT_FALSE(g_recipesPanelFrame.editMode);
    EXPECT_TRUE(g_recipesPanelFrame.emptyShown);
    EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(RecipesPanelTest, DeleteLeavesFilesOutsideTheRecipesFolderAlone)
{
    const std::string dir = TestEnv::MakeScratchDir("notrecipes");
    const std::string outside = dir + "/keep.twrecipe";
    std::ofstream(outside) << "x";
    std::filesystem::create_directories(GetPresetsDir());
    // As text this path begins with the Recipes folder, but its ".." step leads to the parent.
    // Comparing prefixes without resolving the path would take the file for a recipe inside the
    // folder.
    const std::string sneaky = GetPresetsDir() + "/../" + "keep2.twrecipe";
    std::ofstream(sneaky) << "x";
    EventPreset a = Recipe("A", ShapeType::Spot), b = Recipe("B", ShapeType::Spot);
    a.sourcePath = outside;
    b.sourcePath = sneaky;
    g_eventPresets = {a, b};
    DeleteRecipe(1);
    // The list is set again so that index 0 is surely recipe A, whatever the first call did to the
    // list.
    g_eventPresets = {a};
    DeleteRecipe(0);
    EXPECT_TRUE(std::filesystem::exists(outside));
    EXPECT_TRUE(std::filesystem::exists(sneaky));
}

} // namespace

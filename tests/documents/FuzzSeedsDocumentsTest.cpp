// Seeds for the project and recipe harnesses, made by the program's own
// writers: the rich session's project (every kind of event and layer, the
// picture trace, conform records) and an empty one; a recipe of each event
// and the chain of them all. The seeds and the committed corpus
// (tests/fuzz/corpus/) must read deep, so a run starts past the parsers'
// refusals.
#include "documents/EventPreset.h"
#include "documents/PresetPlacing.h"
#include "documents/ProjectFile.h"
#include "documents/ProjectReader.h"
#include "model/Engine.h"
#include "model/PictureTrace.h"

#include "tests/documents/DocFixtures.h"
#include "tests/support/FuzzSeeds.h"
#include "tests/support/TestEnv.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

void FdExpectProjectReadsDeep(const std::string& path, size_t events)
{
    SCOPED_TRACE(path);
    Engine e;
    const ProjectLoadResult r = LoadProject(path, e);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(e.events.size(), events);
}

// A recipe or a chain; the harness reads every seed as both.
void FdExpectRecipeReadsDeep(const std::string& path)
{
    SCOPED_TRACE(path);
    const std::string text = TestEnv::ReadBytes(path);
    int version = 0;
    if (path.size() > 8 && path.compare(path.size() - 8, 8, ".twchain") == 0) {
        const GroupPreset chain = ParseGroupPresetText(text, path, nullptr, &version);
        EXPECT_GT(version, 0);
        EXPECT_GE(chain.events.size(), 3u);
        return;
    }
    const EventPreset recipe = ParseEventPresetText(text, path, nullptr, &version);
    EXPECT_GT(version, 0);
    EXPECT_STRNE(recipe.name, "");
}

} // namespace

TEST(FuzzSeeds, TheDocumentWritersSeedsReadDeep)
{
    const std::string seeds = TestEnv::MakeScratchDir("document seeds");
    Engine e;
    DocFixtures::BuildRichSession(e);
    for (size_t i = 0; i < e.results.size(); i++)
        e.results[i].uid = 101 + (int32_t)i;
    PictureTrace trace;
    trace.duration = 60.0f;
    trace.numFrames = 3;
    trace.maxCompositeEnergy = 3.5f;
    trace.frames.resize(3);
    for (int k = 0; k < FrameAnalysis::kFeatures; k++)
        trace.frames[1].features[k] = 0.125f * (float)k;
    VideoDetectedEvent suggestion;
    suggestion.time = 2.5f;
    suggestion.type = 1;
    std::strcpy(suggestion.keywords, "door");
    trace.events = {suggestion};
    ProjectSaveParams p(e);
    p.videoPath = "/cut/reel1.mov";
    p.videoStartTime = 3600.0f;
    p.libraryPaths = {"/sfx/Doors", "/sfx/Amb"};
    p.projectDescription = "Reel 1";
    p.optical = &trace;
    std::string text;
    ASSERT_TRUE(SaveProject(seeds + "/p.twproj", p, &text));
    FdExpectProjectReadsDeep(FuzzSeeds::Put(seeds, "project", "rich.twproj", text), e.events.size());
    Engine empty;
    ASSERT_TRUE(SaveProject(seeds + "/p.twproj", ProjectSaveParams(empty), &text));
    FdExpectProjectReadsDeep(FuzzSeeds::Put(seeds, "project", "empty.twproj", text), 0);

    std::vector<GroupPresetEvent> chain;
    for (size_t i = 0; i < e.events.size(); i++) {
        const SyncEvent& ev = e.events.View()[i];
        EventPreset recipe = PresetFromEvent(ev);
        std::snprintf(recipe.name, sizeof recipe.name, "Seed %zu", i);
        FdExpectRecipeReadsDeep(
            FuzzSeeds::Put(seeds, "recipe", "seed_" + std::to_string(i) + ".twrecipe", BuildEventPresetJSON(recipe)));
        chain.push_back(ChainEventFromEvent(ev, 0.5f * (float)i));
    }
    FdExpectRecipeReadsDeep(FuzzSeeds::Put(seeds, "recipe", "all.twchain", BuildGroupPresetJSON("All", chain)));
}

TEST(FuzzSeeds, TheCommittedDocumentSeedsReadDeep)
{
    const std::vector<std::string> projects = FuzzSeeds::In(FuzzSeeds::CommittedDir("project"));
    EXPECT_FALSE(projects.empty()) << FuzzSeeds::CommittedDir("project");
    for (const std::string& f : projects) {
        Engine e;
        SCOPED_TRACE(f);
        EXPECT_TRUE(LoadProject(f, e).ok);
    }
    const std::vector<std::string> recipes = FuzzSeeds::In(FuzzSeeds::CommittedDir("recipe"));
    EXPECT_FALSE(recipes.empty()) << FuzzSeeds::CommittedDir("recipe");
    for (const std::string& f : recipes)
        FdExpectRecipeReadsDeep(f);
}
